// dump_paths.h: where a dump may be written, and the file system it writes
// through once its place is checked.
//
// A dump path names a file inside the configured dump root (a relative path
// resolves against it, an absolute one must lie under it), or a file directly
// in the live database's backup directory. Refused: any "..", absolute paths
// elsewhere, every symbolic link on the way (none is followed, so none can
// lead out), and, inside any database directory, every place but its
// "backup" subdirectory. The whole path is checked before a missing directory
// is created. Every directory is reached through the file layer's confined
// view of the one above it (FileSystem::beneath), and the file only through
// the last one's, so a link swapped in after the check redirects nothing.
//
// A dump replaces only an earlier snapshot or dump file and reuses only a
// temporary file a snapshot writer left behind; while a DumpPlace lives, no
// other dump of this process can claim the same file.
//
// Thread-safe; a DumpPlace belongs to one dump at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/fs.h"
#include "util/error.h"

namespace qdb {

// The backup subdirectory of a database directory.
inline constexpr std::string_view kBackupDirName = "backup";
// Dumps and temporaries of the backup directory older than this are removed
// by the next dump into it.
inline constexpr std::chrono::seconds kStaleDumpAge{3600};

// A checked dump target: its directory, held open, and the file's name in it.
class DumpPlace {
 public:
  DumpPlace(DumpPlace&&) noexcept;
  DumpPlace& operator=(DumpPlace&&) noexcept;
  ~DumpPlace();

  // The target's directory as a FileSystem taking bare names only ("." is
  // the directory itself). A rename onto the target refuses to replace a
  // file that appeared after the check when there was none before.
  FileSystem& fs() const;
  const std::string& name() const { return name_; }
  // The directory's resolved path joined with the name.
  const std::string& path() const { return path_; }

 private:
  friend class DumpPlaceMaker;
  DumpPlace() = default;

  std::shared_ptr<FileSystem> fs_;
  std::string name_;
  std::string path_;
  std::string claim_;  // the key of this process's claim on the target
  bool claimed_ = false;
};

// Checks `path` as described above and creates the missing directories, all
// through `fs`; `db_dir` is the live database's canonical directory (none
// when volatile). A refusal is the caller's fault, told with the path as
// written and none of the server's directories (client_path_error).
Result<DumpPlace> place_dump(FileSystem& fs, const std::optional<std::string>& dump_root,
                             const std::optional<std::string>& db_dir, std::string_view path);
// The file `name` in the backup directory of `db_dir`, created (mode 0700:
// the dumps hold the whole database) when missing; a link in its place is
// refused. Refusals name the target as `given` (default: `name`).
Result<DumpPlace> place_backup_dump(FileSystem& fs, const std::string& db_dir, std::string_view name,
                                    std::string_view given = {});

// Removes from the place's directory the hand-over files no longer in use:
// regular files named as this system names them ("dump-" and two or three
// groups of digits joined by "-", then ".qdb" or ".tmp") that were last
// modified, and last fetched by a chunk read of this process, at least
// `max_age` before `now` (a file whose time the file system does not keep is
// never old). A user's own dump of another name, and a file a follower is
// still fetching, stay; nothing here fails.
void prune_stale_dumps(const DumpPlace& place, std::chrono::seconds max_age,
                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Notes that a chunk of the hand-over file at `path` (canonical) was read
// now, so pruning leaves it for another `max_age`.
void note_backup_dump_fetched(const std::string& path,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Whether the name is one a hand-over dump of this system gets.
bool is_hand_over_dump_name(std::string_view name);

// The name of a new dump in a backup directory:
// "dump-{milliseconds since the epoch}-{process id}-{sequence}.qdb". The
// sequence counts from 1 per process, so two dumps in the same millisecond
// never share a name (or the temporary derived from it).
std::string next_backup_dump_name(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace qdb
