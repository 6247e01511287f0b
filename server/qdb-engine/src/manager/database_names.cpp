/*
 * Decides which names a database may have and whether a directory already holds a database. The
 * name check and the file-name test work on strings alone. database_dir_exists chains them: first
 * the name, then the kind of the entry under the data root, then the directory's listing. Each
 * step runs only when the one before it passed, so a refused name is never joined into a path.
 */
#include "manager/database_names.h"

#include <array>

#include "storage/data_root.h"
#include "storage/log_format.h"
#include "text/unicode.h"

namespace qdb {
namespace {

constexpr std::size_t kMaxNameBytes = 63;

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_device_stem(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (std::string_view d : kPlain) {
    if (stem == d) return true;
  }
  // com1..com9 and lpt1..lpt9; com0 and longer stems are ordinary names.
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

}  // namespace

Result<> validate_database_name(std::string_view name) {
  // The empty test must come first, since front() and back() are undefined on an empty view.
  bool ok = !name.empty() && name.size() <= kMaxNameBytes && is_lower(name.front()) &&
            (is_lower(name.back()) || is_digit(name.back()));
  for (std::size_t i = 0; ok && i < name.size(); ++i) {
    const char c = name[i];
    ok = is_lower(c) || is_digit(c) || c == '.' || c == '_' || c == '-';
  }
  if (!ok) {
    return Unexpected(query_error(
        "invalid database name '{}': use 1..63 lowercase ASCII characters, start with a letter, end with a letter "
        "or digit, and use only letters, digits, '.', '_' or '-'",
        name));
  }
  // Without a dot, find returns npos and substr takes the whole name. So "con" and "con.data" are
  // both refused, while "console" and "data.con" pass.
  if (is_device_stem(name.substr(0, name.find('.')))) {
    return Unexpected(query_error("invalid database name '{}': reserved operating-system device name", name));
  }
  return {};
}

bool is_system_database(std::string_view name) { return name == kSystemDatabase || name == kSystemStreamsDatabase; }

bool is_database_file(std::string_view name) {
  return name == "storage.meta" || name == "storage.meta.tmp" || name == "snapshot.qdb" || name == "snapshot.tmp" ||
         name == "wal.legacy-v2" || is_commit_log_file(name);
}

bool holds_database_files(std::span<const std::string> names) {
  for (const std::string& n : names) {
    // One match is enough, whatever else the directory contains; an empty listing gives false.
    if (utf8_valid(n) && is_database_file(n)) return true;
  }
  return false;
}

Result<bool> probe_database_dir(FileSystem& fs, const std::string& path) {
  const std::vector<std::string> names = QDB_TRY(fs.list(path));
  return holds_database_files(names);
}

bool database_dir_exists(std::string_view name, std::string_view data_root) {
  if (!validate_database_name(name)) return false;
  const std::string path = path_join(data_root, name);
  auto kind = followed_entry_kind(path);
  if (!kind || *kind != EntryKind::Directory) return false;
  auto found = probe_database_dir(*posix_file_system(), path);
  return found && *found;
}

}  // namespace qdb
