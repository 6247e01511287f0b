/*
 * Stateless probes and tree operations over the given FileSystem: two judge by entry names or
 * leading bytes, two delegate to remove_tree and tree_size.
 */
#include "db/directory_files.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "storage/confined_fs.h"

namespace qdb {

bool has_data_without_paged_store(FileSystem& fs, const std::string& dir) {
  // An entry of any kind here settles the answer; a failed lookup does not, and the listing
  // decides.
  if (const auto k = fs.entry_kind(path_join(dir, "nimbrel")); k && *k != EntryKind::Missing) return false;
  const auto names = fs.list(dir);
  // A directory that cannot be listed gives the same false as an empty one.
  if (!names) return false;
  for (const std::string& n : *names) {
    if (n == "snapshot.qdb" || n == "wal.log") return true;
    if (n.size() >= 4 && n.starts_with("wal-") && n.ends_with(".seg")) return true;
  }
  return false;
}

Result<bool> is_legacy_wal_file(FileSystem& fs, const std::string& path) {
  auto file = fs.open(path, OpenMode::Read);
  if (!file) {
    // Only a missing file is a plain no; other open failures reach the caller as errors.
    if (is_os_error(file.error(), ENOENT)) return false;
    return Unexpected(file.error());
  }
  std::uint8_t head[8];
  const std::size_t n = QDB_TRY((*file)->read_at(0, head));
  // With fewer than eight bytes read, the comparison below would use uninitialised parts of head.
  if (n < sizeof head) return false;
  static constexpr std::uint8_t kMagic[8] = {'Q', 'D', 'B', 'W', 'A', 'L', 0, 0};
  return std::equal(std::begin(head), std::end(head), std::begin(kMagic));
}

Result<> remove_dir_if_present(FileSystem& fs, const std::string& path) { return remove_tree(fs, path); }

std::uint64_t directory_size(FileSystem& fs, const std::string& path) { return tree_size(fs, path); }

}  // namespace qdb
