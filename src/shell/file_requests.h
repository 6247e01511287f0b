// file_requests.h: what each file request of the window asks of the desktop's
// file chooser (open or save, starting folder, suggested name, filter) and
// which transfer a chosen path starts. Pure functions over the state; the
// frame opens the dialog and applies the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "admin/transfers.h"
#include "platform/file_dialog.h"

namespace qdb::app {

struct AppState;

// "{name}-{kind}-{%Y%m%d-%H%M%S}.{extension}" in local time.
std::string timestamped_file_name(std::string_view name, std::string_view kind, std::string_view extension,
                                  std::int64_t now_ms);

// The dialog of the request; none for the kinds whose views this build
// lacks (collection files).
std::optional<FileDialogSpec> file_dialog_spec(const AppState& state, const FileRequest& request);
// The transfer a chosen path starts; none for the kinds without one.
std::optional<TransferRequest> transfer_for(const AppState& state, const FileRequest& request, std::string path);

}  // namespace qdb::app
