// file_chooser.h: the window's own file chooser, shown in place of the
// desktop's when the portal cannot be reached (no portal on the session bus,
// no bus at all). It offers what the portal's dialog does for our requests:
// a path field, the folder's entries (folders first, then the files the
// request's filter takes), parent and home, Enter to accept, Escape to
// cancel, and for a save the suggested name and a replace prompt.
//
// The state is plain data in AppState; the view draws it and sends
// ChooserMsg, applied by apply_chooser as a change of state that may ask for
// work. The work (listing the folder, looking at the path accepted) is file
// access, so it is done at the end of the frame by run_chooser_work.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/file_dialog.h"
#include "storage/fs.h"

namespace qdb::app {

struct ChooserEntry {
  std::string name;
  bool folder = false;
  bool operator==(const ChooserEntry&) const = default;
};

// A listing stops here: a folder of a million files must not make every
// frame draw (or the state hold) a million rows.
inline constexpr std::size_t kChooserEntryLimit = 5000;

struct FileChooser {
  FileDialogSpec spec;
  std::string home;
  std::string folder;  // absolute, the one listed
  std::string path;    // the path field: a name in the folder, or a path of its own
  std::vector<ChooserEntry> entries;
  std::size_t left_out = 0;            // entries past kChooserEntryLimit
  std::optional<std::string> error;    // why the folder or the path was refused
  std::optional<std::string> replace;  // a save's existing file, awaiting Replace
  enum class Work : std::uint8_t { None, List, Accept };
  Work work = Work::List;
  bool operator==(const FileChooser&) const = default;
};

namespace chooser_msg {
struct SetPath { std::string text; };
// Parent, home, a folder's row, or a folder typed into the field.
struct OpenFolder { std::string path; };
// A file's row: its name goes into the path field.
struct Pick { std::string name; };
struct Accept {};
struct Cancel {};
struct ConfirmReplace {};
struct KeepFile {};
}  // namespace chooser_msg

using ChooserMsg = std::variant<chooser_msg::SetPath, chooser_msg::OpenFolder, chooser_msg::Pick, chooser_msg::Accept,
                                chooser_msg::Cancel, chooser_msg::ConfirmReplace, chooser_msg::KeepFile>;

// Where the chooser opens: the request's folder, else home; a save's field
// holds its suggested name.
FileChooser open_chooser(FileDialogSpec spec, std::string home);

// Whether the request's filter takes the file name: it ends in "." and one
// of the extensions, letters compared without case. No extensions: any.
bool chooser_filter_takes(const FileDialogSpec& spec, std::string_view name);

// The field's text as an absolute path: "/…" as it is, "~" and "~/…" under
// home, anything else in the folder shown; "." and ".." folded lexically.
std::string chooser_path(const FileChooser& c, std::string_view text);

// The folder's entries as the chooser lists them: no hidden names (a leading
// "."), folders first, then the files the filter takes, each group by name.
struct ListedName {
  std::string name;
  bool folder = false;
};
void set_chooser_entries(FileChooser& c, std::vector<ListedName> names);

// What a message leaves to do: keep going, or end the request with this
// answer (a cancel is an answer without a path).
using ChooserOutcome = std::optional<FileDialogAnswer>;
ChooserOutcome apply_chooser(FileChooser& c, ChooserMsg m);

// The end of the frame's work: lists the folder, or looks at the accepted
// path (a folder is opened; a save over an existing file asks first; an open
// needs an existing file; a save needs an existing folder for the file).
ChooserOutcome run_chooser_work(FileChooser& c, FileSystem& fs);

}  // namespace qdb::app
