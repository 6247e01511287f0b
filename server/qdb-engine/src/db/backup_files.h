// backup_files.h: the hand-over dump files of a durable database's "backup"
// subdirectory ("dump-{}-{}.qdb"), which a client fetches piece by piece and
// then deletes. Whatever path the client names, only a regular file with the
// extension "qdb" lying directly in that directory is served: the check is on
// the canonical path, and the file is reached through the file layer's
// confined view of the directory (FileSystem::beneath), without following a
// link, so a link swapped in after the check is refused too.
//
// Messages quote the path exactly as the caller gave it. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "storage/fs.h"
#include "util/error.h"
#include "value/shared.h"

namespace qdb {

// The most bytes one chunk read returns.
inline constexpr std::uint64_t kMaxDumpChunk = 33554432;

struct DumpChunk {
  SharedBytes bytes;
  std::uint64_t total_size = 0;
};

// The canonical path of the dump file `path` names in the backup directory of
// the database directory `db_dir` (none for a volatile database).
Result<std::string> resolve_backup_dump(FileSystem& fs, const std::optional<std::string>& db_dir,
                                        std::string_view path);
// Up to min(length, 32 MiB) bytes from the offset, and the file's size; no
// bytes at or past the end.
Result<DumpChunk> read_dump_chunk(FileSystem& fs, const std::optional<std::string>& db_dir, std::string_view path,
                                  std::uint64_t offset, std::uint64_t length);
Result<> delete_backup_dump(FileSystem& fs, const std::optional<std::string>& db_dir, std::string_view path);

}  // namespace qdb
