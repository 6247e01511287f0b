// file_dialog.h: the desktop's file chooser, asked through the XDG desktop
// portal (org.freedesktop.portal.FileChooser over the session bus) on the
// thread "qdbcorvane-files", so no frame waits while a dialog is open. Each
// request is answered once, on that thread, with the chosen path, none when
// the user cancels, or the reason the chooser could not be reached; the
// caller turns the answer into a message and asks for a frame.
// open() may be called from any thread; answers come in no fixed order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qdb::app {

// One dialog: open or save, where it starts, the name a save suggests, and
// its one filter (a display name and extensions without dots). No title.
struct FileDialogSpec {
  bool save = false;
  std::optional<std::string> folder;
  std::optional<std::string> file_name;
  std::string filter_name;
  std::vector<std::string> extensions;

  bool operator==(const FileDialogSpec&) const = default;
};

struct FileDialogAnswer {
  std::optional<std::string> path;   // none: cancelled (or failed)
  std::optional<std::string> error;  // the chooser could not be reached
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  virtual void open(FileDialogSpec spec, std::function<void(FileDialogAnswer)> answer) = 0;
};

// The portal's chooser; its thread ends (answering what is still open as
// cancelled) when the object goes.
std::unique_ptr<FileDialogs> portal_file_dialogs();

}  // namespace qdb::app
