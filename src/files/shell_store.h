// shell_store.h: ShellStore, the key-value store that the window keeps
// between runs (GLFW and Dear ImGui bring none): texts under keys, such as
// the preferences line under "qdbcorvane.prefs". It lives in one JSON object
// file, replaced atomically on every save (files.h). A file that cannot be
// read or parsed starts the store empty; the next save replaces it, as the
// stored record is only ever rewritten whole.
// GUI thread only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "files/json.h"
#include "files/prefs.h"
#include "storage/fs.h"

namespace qdb::app {

inline constexpr std::string_view kShellStoreName = "shell.json";

class ShellStore {
 public:
  // Reads folder/shell.json; nothing is created until save().
  ShellStore(std::shared_ptr<FileSystem> fs, std::string folder);

  std::optional<std::string> get(std::string_view key) const;
  void set(std::string_view key, std::string text);
  // Writes the whole store; the error text names what failed.
  Fallible<> save() const;

 private:
  std::shared_ptr<FileSystem> fs_;
  std::string folder_;
  std::map<std::string, std::string, std::less<>> values_;
};

// The preferences stored under kPrefsKey, or the defaults when there is no
// store, nothing under the key, or an unreadable record.
Prefs load_prefs(const ShellStore* store);
// Puts the record's text under kPrefsKey and saves the store.
Fallible<> save_prefs(ShellStore& store, const Prefs& prefs);

}  // namespace qdb::app
