// confined_fs.h: ConfinedFileSystem, the file system of one directory's tree
// on the operating system, which nothing named through it can lead out of;
// and the tree walks (removal, size) done through such a tree.
//
// It owns a descriptor of its root directory, opened once. Every path is
// resolved beneath that descriptor: the directories on the way are opened
// with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has
// it, else one component at a time with O_NOFOLLOW, and the last component
// is reached with openat, mkdirat, renameat, unlinkat or fstatat relative to
// its directory's descriptor, never following a link. So:
// - a path is relative to the root, or absolute and lying under the root's
//   canonical path; "." is the root itself;
// - ".." and an absolute path elsewhere fail with EXDEV;
// - a symbolic link anywhere on the way fails with ELOOP (a link itself can
//   still be removed, listed and looked at with stat or entry_kind), and a
//   link swapped in after a check redirects nothing;
// - open reaches regular files only: a directory is EISDIR, anything else
//   (a FIFO, a device, a socket) EINVAL, so no open can block;
// - renaming or moving the root itself changes nothing for the holder: it
//   keeps working in the directory it opened.
// The root's own path is resolved when it is opened (the caller chose it;
// links in it are followed), and it is the prefix of every path that errors
// name. Thread-safe: the object holds nothing but the root's descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/fs.h"

namespace qdb {

class ConfinedFileSystem final : public FileSystem {
 public:
  // Opens the directory `root` (links in its own path followed).
  static Result<std::shared_ptr<ConfinedFileSystem>> open_root(const std::string& root);
  ~ConfinedFileSystem() override;
  ConfinedFileSystem(const ConfinedFileSystem&) = delete;
  ConfinedFileSystem& operator=(const ConfinedFileSystem&) = delete;

  // The root's canonical path, as it was when opened.
  const std::string& root() const { return root_; }
  // Whether walks may use openat2 (on by default, off for good once the
  // kernel says it lacks it); tests turn it off to run the component walk.
  static void use_openat2(bool on);

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode, std::uint32_t perms = 0600) override;
  Result<> create_dir(const std::string& path, std::uint32_t perms = 0700) override;
  Result<> sync_dir(const std::string& path) override;
  Result<> rename(const std::string& from, const std::string& to) override;
  Result<> rename_no_replace(const std::string& from, const std::string& to) override;
  Result<> remove(const std::string& path) override;
  Result<> remove_dir(const std::string& path) override;
  Result<std::vector<std::string>> list(const std::string& dir) override;
  // The entry's own size: a link is not followed.
  Result<std::uint64_t> file_size(const std::string& path) override;
  Result<EntryKind> entry_kind(const std::string& path) override;
  Result<std::unique_ptr<FileLock>> lock(const std::string& path) override;
  Result<FileStatus> stat(const std::string& path) override;
  // The root's path joined with the path's components (nothing beneath the
  // root is a link); ENOENT when nothing is there.
  Result<std::string> canonical(const std::string& path) override;
  // A subdirectory as a ConfinedFileSystem of its own, holding its own
  // descriptor.
  Result<std::shared_ptr<FileSystem>> beneath(const std::string& dir) override;

 private:
  struct Place;

  ConfinedFileSystem(int fd, std::string root);

  Result<Place> locate(const std::string& path) const;
  Result<int> open_directory(const std::vector<std::string>& parts, const std::string& shown) const;

  int fd_;
  std::string root_;
};

// The components of `path` beneath the root `root` (a canonical absolute
// path), without empty and "." ones: a relative path as it stands, an
// absolute one only when it lies under the root. EXDEV for ".." and for an
// absolute path elsewhere, EINVAL for a NUL byte.
Result<std::vector<std::string>> components_beneath(std::string_view root, std::string_view path);
// The root joined with components, as messages show a path.
std::string path_beneath(std::string_view root, const std::vector<std::string>& parts);

// The status code a refused client path carries at the head of its message.
inline constexpr std::string_view kClientPathErrorCode = "Quarvel.ClientError.Statement.ArgumentError";

// What a client hears when a path it named beneath a root cannot be used.
// The file layer's errors name the server's own directories; a path that
// leads out of the root, is missing, passes through a link, is a directory
// or no regular file, or may not be read is the client's fault and is told
// in its words instead: a Query error "{code}: {subject} '{given}':
// {reason}", `root` saying which root ("the import root"; empty for paths
// taken as written). Any other error is a fault of the server's storage and
// comes back unchanged, for the server's log (a server strips its
// directories from what it sends).
EngineError client_path_error(const EngineError& cause, std::string_view subject, std::string_view given,
                              std::string_view root);

// Removes the entry at `path` with everything beneath it; a symbolic link is
// removed as a link, never followed, and every step stays beneath the
// entry's parent directory (beneath()). A missing entry counts as removed;
// a tree deeper than 32 levels is refused.
Result<> remove_tree(FileSystem& fs, const std::string& path);
// The bytes of the regular files beneath the directory, links not followed;
// what cannot be listed or looked at counts 0.
std::uint64_t tree_size(FileSystem& fs, const std::string& dir);

}  // namespace qdb
