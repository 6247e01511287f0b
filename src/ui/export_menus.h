// export_menus.h: the bodies of the result pane's "Export" menu and of the
// graph toolbar's "Save image" menu. They only record a request; the file
// dialog and the writing happen at the end of the frame. GUI thread only,
// drawn inside an open popup or menu.
#pragma once

#include <vector>

#include "shell/message.h"

namespace qdb::app {

// A hint, then "CSV…" and "JSON…": each asks for the rows of the current
// tab's query, run again, as that format.
void result_export_menu(std::vector<Message>& out);
// "PNG…" and "SVG…": the drawn graph of the current tab as that image.
void graph_image_menu(std::vector<Message>& out);

}  // namespace qdb::app
