// The export menus: a press records one request and closes the menu, so one
// menu cannot record two in a frame.

#include "ui/export_menus.h"

#include <imgui.h>

#include "platform/theme.h"
#include "ui/widgets.h"
#include "ui/window.h"

namespace qdb::app {

namespace {

bool entry(const char* label) {
  const bool pressed = ImGui::Selectable(label);
  record_last_item(label);
  return pressed;
}

}  // namespace

void result_export_menu(std::vector<Message>& out) {
  const Palette& p = current_palette();
  text_label(plain_text("Runs the query again and writes every row.", 10.5f, p.text_muted));
  for (std::uint8_t format : {std::uint8_t{0}, std::uint8_t{1}}) {
    if (entry(format == 0 ? "CSV\u2026" : "JSON\u2026")) {
      out.push_back(msg::ChooseTransferFile{FileRequest{FileRequestKind::ExportRows, std::nullopt, "", format}});
    }
  }
}

void graph_image_menu(std::vector<Message>& out) {
  if (entry("PNG\u2026")) out.push_back(msg::SaveGraphImage{ImageFormat::Png});
  if (entry("SVG\u2026")) out.push_back(msg::SaveGraphImage{ImageFormat::Svg});
}

}  // namespace qdb::app
