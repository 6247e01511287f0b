// fs.h: the file layer of the storage engine. Every file the engine keeps on
// disk (pack files, manifests, the commit log, snapshots) is reached through a
// FileSystem, so tests can substitute one that fails chosen operations or
// forgets what was not synced (fault_fs.h).
//
// Durability is the caller's business: a file's bytes survive a crash once the
// file was synced; a created, renamed or removed directory entry survives once
// its directory was synced (sync_dir). Nothing here syncs behind the caller's
// back, except create_dirs, which syncs the parent of each directory it makes.
//
// Errors are EngineError Io values carrying the operating system's error number
// (os_error()), so callers can tell ENOENT or EEXIST apart, and naming the
// path they concern.
//
// A place that outside input may name (a dump, a restore, a backup file) is
// reached through beneath(): a file system of one directory's tree that no
// "..", absolute path or symbolic link leads out of (confined_fs.h).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qdb {

enum class OpenMode : std::uint8_t {
  Read,             // an existing file, read only
  Write,            // an existing file, read and write, never truncated
  CreateExclusive,  // a new file, read and write; EEXIST when the name is taken
};

// What a directory entry is, seen without following a symbolic link.
enum class EntryKind : std::uint8_t {
  Missing,
  Regular,
  Directory,
  Other,  // a symbolic link, a device, a socket...
};

// Which object a name reaches: two names of one directory share it.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  auto operator<=>(const FileId&) const = default;
};

// A directory entry itself, seen without following a symbolic link.
struct FileStatus {
  EntryKind kind = EntryKind::Missing;
  std::uint64_t size = 0;
  // When the file system keeps them.
  std::optional<std::chrono::system_clock::time_point> modified;
  std::optional<FileId> id;
  // The number of names the file has; 0 when the file system does not say.
  std::uint64_t links = 0;
};

// An open file. Positional reads may run on any number of threads at once;
// writes, appends and truncation belong to one writer at a time.
class File {
 public:
  virtual ~File() = default;

  // Reads up to out.size() bytes at the offset, repeating after short reads;
  // returns fewer only when the file ends first.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
  // Writes all bytes at the offset, repeating after short writes.
  virtual Result<> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
  // Writes all bytes at the end of the file.
  virtual Result<> append(std::span<const std::uint8_t> data) = 0;
  // Makes the file's bytes durable. A failure means bytes may be lost: it is
  // never to be retried as if they were safe.
  virtual Result<> sync() = 0;
  // Makes the file's bytes and its size durable, skipping metadata that
  // reading them back does not need (fdatasync). The same hazard as sync().
  virtual Result<> data_sync() { return sync(); }
  // Asks for the written bytes of the range to start going to the device
  // now, so that a later sync waits for less. Durable only through sync().
  virtual void start_writeback(std::uint64_t offset, std::uint64_t length) {
    (void)offset;
    (void)length;
  }
  virtual Result<std::uint64_t> size() const = 0;
  virtual Result<> truncate(std::uint64_t length) = 0;
  // The open file itself (fstat); ENOTSUP where the file system keeps no
  // identities (the test ones).
  virtual Result<FileStatus> status() const;
};

// An exclusive advisory lock, released when the object is destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Data files are created with mode 0600 unless the caller says otherwise.
  virtual Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode,
                                             std::uint32_t perms = 0600) = 0;
  // Creates one directory (its parent must exist); EEXIST when present.
  virtual Result<> create_dir(const std::string& path, std::uint32_t perms = 0700) = 0;
  // Makes the directory's entries durable.
  virtual Result<> sync_dir(const std::string& path) = 0;
  // Replaces `to` atomically when it exists.
  virtual Result<> rename(const std::string& from, const std::string& to) = 0;
  // Removes a file; ENOENT when it is not there.
  virtual Result<> remove(const std::string& path) = 0;
  // Removes an empty directory; ENOTEMPTY when it holds anything.
  virtual Result<> remove_dir(const std::string& path);
  // The names in a directory, without "." and "..", in no particular order.
  virtual Result<std::vector<std::string>> list(const std::string& dir) = 0;
  virtual Result<std::uint64_t> file_size(const std::string& path) = 0;
  // The entry itself (lstat): Missing when the name is not there, an error
  // only when looking fails otherwise.
  virtual Result<EntryKind> entry_kind(const std::string& path) = 0;
  // Takes an exclusive lock on the file, creating it (0600) when missing;
  // fails at once with EWOULDBLOCK when another holder has it.
  virtual Result<std::unique_ptr<FileLock>> lock(const std::string& path) = 0;
  // The entry itself (lstat), with what this file system knows of it; kind
  // Missing when the name is not there. The default knows kind and size.
  virtual Result<FileStatus> stat(const std::string& path);
  // As rename, but EEXIST when `to` exists; atomic where the file system can
  // (renameat2 RENAME_NOREPLACE), else checked just before.
  virtual Result<> rename_no_replace(const std::string& from, const std::string& to);
  // A second name `to` for the existing file `from` (EEXIST when `to`
  // exists). The default refuses with ENOTSUP, for file systems without
  // links (the test ones).
  virtual Result<> link(const std::string& from, const std::string& to);
  // The absolute path with ".", ".." and symbolic links resolved (realpath(3)), an error when it does not
  // resolve; the default resolves lexically, for file systems without links.
  virtual Result<std::string> canonical(const std::string& path);
  // The file system of the tree beneath the directory `dir` (confined_fs.h).
  // The default is a lexical view of this file system, for file systems
  // without links (the test one): it refers to this object, which must
  // outlive it.
  virtual Result<std::shared_ptr<FileSystem>> beneath(const std::string& dir);

  // The whole content of a file (read until end of file, so files that report
  // no size, as those under /proc and /sys, read whole too).
  Result<std::vector<std::uint8_t>> read_file(const std::string& path);
  // Creates a directory and its missing parents, syncing the parent of each one
  // it creates so the new entries survive a crash.
  Result<> create_dirs(const std::string& path, std::uint32_t perms = 0700);
};

// The file system of the operating system: pread/pwrite repeated over short
// transfers and EINTR, O_CLOEXEC on every descriptor, no mmap, no O_DIRECT.
std::shared_ptr<FileSystem> posix_file_system();

// "dir/name" (no separator doubled).
std::string path_join(std::string_view dir, std::string_view name);
// The directory part of a path: "a/b" for "a/b/c", "/" for "/c", "." for "c".
std::string parent_path(std::string_view path);
// The components of a path, without empty ones and ".": "a//./b/" gives
// "a", "b". ".." is kept; whether it may appear is the caller's rule.
std::vector<std::string> path_components(std::string_view path);

// True when the error is Io with the given operating-system error.
inline bool is_os_error(const EngineError& e, int err) {
  return e.kind() == EngineError::Kind::Io && e.os_error() == err;
}

// Success when nothing is at `path`. An open that answered ENOENT proves
// nothing (a racing rename, a network file system, a fault that passes): a
// file found there after all fails with an Io error saying that the open
// failed and may be retried, so that nothing calls it missing or builds on
// its absence.
Result<> confirm_missing(FileSystem& fs, const std::string& path);
// The same for an operation on `path` that failed with `e`: a failure other
// than ENOENT is passed on as it is.
Result<> confirm_missing(FileSystem& fs, const std::string& path, const EngineError& e);

}  // namespace qdb
