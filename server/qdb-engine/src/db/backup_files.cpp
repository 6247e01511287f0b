#include "db/backup_files.h"

#include "db/dump_paths.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "storage/confined_fs.h"

namespace qdb {

namespace {

// The canonical path (links resolved); none when the path does not resolve
// or holds a NUL byte.
std::optional<std::string> canonical(FileSystem& fs, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  auto r = fs.canonical(std::string(path));
  if (!r) return std::nullopt;
  return std::move(*r);
}

// "x.qdb" but neither ".qdb" nor "x.QDB".
bool has_dump_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "qdb";
}

// A refusal of the caller's dump path: its fault, told in its words.
template <class... A>
EngineError refused(fmt::format_string<A...> f, A&&... a) {
  return query_error("{}: {}", kClientPathErrorCode, fmt::format(f, std::forward<A>(a)...));
}

EngineError not_a_dump(std::string_view given) {
  return refused("`{}` is not a dump file in this database's backup directory", given);
}

EngineError refused_path(const EngineError& e, std::string_view given) {
  return client_path_error(e, "dump", given, "the backup directory");
}

// A checked dump file: the backup directory, confined, and the name in it.
struct BackupFile {
  std::shared_ptr<FileSystem> dir;
  std::string name;
  std::string path;
};

Result<BackupFile> locate(FileSystem& fs, const std::optional<std::string>& db_dir, std::string_view path) {
  if (!db_dir) {
    return Unexpected(query_error("qdb.dumpToBackup needs a durable database: this one has no storage directory"));
  }
  const std::optional<std::string> backup = canonical(fs, *db_dir + "/backup");
  if (!backup) return Unexpected(refused("no dump at `{}`: the backup directory does not exist", path));
  const std::optional<std::string> file = canonical(fs, path);
  if (!file) return Unexpected(refused("no dump at `{}`", path));
  const std::size_t slash = file->rfind('/');
  const std::string_view parent = slash == 0 ? std::string_view("/") : std::string_view(*file).substr(0, slash);
  BackupFile out;
  out.name = file->substr(slash + 1);
  if (parent != *backup || !has_dump_extension(out.name)) return Unexpected(not_a_dump(path));
  auto dir = fs.beneath(*backup);
  if (!dir) return Unexpected(refused_path(dir.error(), path));
  out.dir = std::move(*dir);
  const auto kind = out.dir->entry_kind(out.name);
  if (!kind || *kind != EntryKind::Regular) return Unexpected(not_a_dump(path));
  out.path = *file;
  return out;
}

}  // namespace

Result<std::string> resolve_backup_dump(FileSystem& fs, const std::optional<std::string>& db_dir,
                                        std::string_view path) {
  return QDB_TRY(locate(fs, db_dir, path)).path;
}

Result<DumpChunk> read_dump_chunk(FileSystem& fs, const std::optional<std::string>& db_dir, std::string_view path,
                                  std::uint64_t offset, std::uint64_t length) {
  const BackupFile dump = QDB_TRY(locate(fs, db_dir, path));
  auto opened = dump.dir->open(dump.name, OpenMode::Read);
  if (!opened) {
    // Not a regular file any more: a link, a directory or a FIFO swapped in.
    const EngineError& e = opened.error();
    if (is_os_error(e, ELOOP) || is_os_error(e, EISDIR) || is_os_error(e, EINVAL)) return Unexpected(not_a_dump(path));
    return Unexpected(refused_path(e, path));
  }
  const std::unique_ptr<File> file = std::move(*opened);
  // A file being fetched is in use: the next dump's pruning leaves it.
  note_backup_dump_fetched(dump.path);
  DumpChunk out;
  out.total_size = QDB_TRY(file->size());
  if (offset >= out.total_size) return out;
  const auto want = static_cast<std::size_t>(std::min({length, out.total_size - offset, kMaxDumpChunk}));
  // Read straight into the value the row carries.
  std::optional<EngineError> failed;
  out.bytes = SharedBytes::filled(want, [&](std::span<std::uint8_t> into) -> std::size_t {
    auto got = file->read_at(offset, into);
    if (!got) {
      failed = std::move(got.error());
      return 0;
    }
    return *got;
  });
  if (failed) return Unexpected(std::move(*failed));
  if (out.bytes.size() < want) return Unexpected(EngineError::io(fmt::format("{} ended before its size", dump.path)));
  return out;
}

Result<> delete_backup_dump(FileSystem& fs, const std::optional<std::string>& db_dir, std::string_view path) {
  const BackupFile dump = QDB_TRY(locate(fs, db_dir, path));
  // The name is removed inside the confined directory: a link swapped in
  // after the check is removed itself, and nothing outside is reached.
  if (auto r = dump.dir->remove(dump.name); !r) return Unexpected(refused_path(r.error(), path));
  return {};
}

}  // namespace qdb
