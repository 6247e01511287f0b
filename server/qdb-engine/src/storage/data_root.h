// data_root.h: DataRoot, the directory of an instance that holds one
// subdirectory per database, reached through a descriptor opened once.
//
// Every operation on an entry goes through that descriptor with openat-style
// calls that never follow a symbolic link in the entry's name, so a link
// planted in the data root (or a directory swapped for one) is refused rather
// than followed: a database directory is only ever a real directory directly
// inside the root. New directories get mode 0700.
//
// Thread-safe: the descriptor is only read after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/fs.h"
#include "util/error.h"

namespace qdb {

// The canonical absolute path of an existing path, symbolic links resolved;
// Io for a path holding a NUL byte, for one that does not exist, and for any
// other failure of the resolution.
Result<std::string> resolve_canonical_path(std::string_view path);
// What a path names, following symbolic links (stat): Missing when nothing
// is there.
Result<EntryKind> followed_entry_kind(std::string_view path);

// The identity of a directory, equal for two paths of the same directory.
struct DirIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const DirIdentity&) const = default;
};
// The identity of what the path names, links followed.
Result<DirIdentity> dir_identity(std::string_view path);

// An open directory inside the root; closes its descriptor when dropped.
class DirHandle {
 public:
  DirHandle(int fd, DirIdentity identity) : fd_(fd), identity_(identity) {}
  ~DirHandle();
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;

  const DirIdentity& identity() const { return identity_; }
  // The entry names, without "." and "..".
  Result<std::vector<std::string>> list() const;

 private:
  int fd_;
  DirIdentity identity_;
};

class DataRoot {
 public:
  // Opens the directory at a canonical path (resolve_canonical_path); Io
  // when it cannot be opened as a directory.
  static Result<std::unique_ptr<DataRoot>> open(const std::string& canonical);
  ~DataRoot();
  DataRoot(const DataRoot&) = delete;
  DataRoot& operator=(const DataRoot&) = delete;

  const std::string& path() const { return path_; }
  // "root/name"; the name must be a single component (no '/', not "." or "..").
  std::string entry_path(std::string_view name) const;

  // The names of the root's entries, without "." and "..".
  Result<std::vector<std::string>> list() const;
  // What the entry is, the entry itself and not what a link names.
  Result<EntryKind> entry_kind(std::string_view name) const;
  // Opens the entry as a directory; a symbolic link, or anything that is not
  // a directory, is refused (Io with ELOOP or ENOTDIR).
  Result<std::unique_ptr<DirHandle>> open_dir(std::string_view name) const;
  // Creates the directory (mode 0700) when the name is free and makes the
  // new entry durable; an existing entry is left as it is. Whether it was
  // created.
  Result<bool> make_dir(std::string_view name) const;
  // Removes the entry with everything below it, never following a link (a
  // link is removed, not what it names), then syncs the root. False when
  // nothing was there.
  Result<bool> remove_tree(std::string_view name) const;

 private:
  DataRoot(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<> check_name(std::string_view name) const;

  int fd_;
  std::string path_;
};

}  // namespace qdb
