/*
 * Works on the entries of one directory through a descriptor held for the life of a DataRoot. Each
 * operation that takes an entry name first passes it through check_name, then makes *at calls on
 * that descriptor, so the root's path serves for messages only once it is open. Creating or
 * removing an entry ends with a sync of the root. The free functions at the start are different:
 * they take whole paths and follow links.
 */
#include "storage/data_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "storage/posix_calls.h"

namespace qdb {
namespace {

// A tree deeper than this is not one a database wrote.
constexpr int kMaxRemoveDepth = 64;

Unexpected os_error(int err, std::string_view path) { return Unexpected(EngineError::io_errno(err, path)); }

Result<> check_no_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return Unexpected(EngineError::io("file name contained an unexpected NUL byte"));
  }
  return {};
}

// O_NOFOLLOW covers the last component only, so callers pass either a single name or a path
// already made canonical. The caller closes the result.
int open_dir_at(int at, const char* name) {
  int fd;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<std::vector<std::string>> list_fd(int fd, std::string_view path) {
  // The listing gets a duplicate to itself, so `fd` stays with the caller, who goes on using it.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return os_error(errno, path);
  return list_directory_descriptor(copy, path);
}

Result<> sync_fd(int fd, std::string_view path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return os_error(errno, path);
  }
  return {};
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  return EntryKind::Other;
}

// Empties the directory open at `fd`, depth first, without following links.
Result<> remove_entries(int fd, const std::string& path, int depth) {
  if (depth > kMaxRemoveDepth) return Unexpected(EngineError::io(fmt::format("directory {} nests too deeply to remove", path)));
  // All names are collected before the first removal, so deleting entries cannot upset a directory
  // read in progress.
  const std::vector<std::string> names = QDB_TRY(list_fd(fd, path));
  for (const std::string& name : names) {
    const std::string child = path_join(path, name);
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return os_error(errno, child);
    }
    int flags = 0;
    if (S_ISDIR(st.st_mode)) {
      const int sub = open_dir_at(fd, name.c_str());
      if (sub < 0) return os_error(errno, child);
      // Kept in a variable so that `sub` is closed before a failure is passed on; a QDB_TRY around
      // the call itself would return with it open.
      Result<> emptied = remove_entries(sub, child, depth + 1);
      ::close(sub);
      QDB_TRY(std::move(emptied));
      flags = AT_REMOVEDIR;
    }
    // An entry that has vanished since it was listed counts as removed.
    if (::unlinkat(fd, name.c_str(), flags) != 0 && errno != ENOENT) return os_error(errno, child);
  }
  return {};
}

}  // namespace

Result<std::string> resolve_canonical_path(std::string_view path) {
  QDB_TRY(check_no_nul(path));
  const std::string p(path);
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (resolved == nullptr) return os_error(errno, p);
  return std::string(resolved.get());
}

Result<EntryKind> followed_entry_kind(std::string_view path) {
  QDB_TRY(check_no_nul(path));
  const std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    // A link whose target is gone also ends here and counts as Missing, because stat looks at the
    // target.
    if (errno == ENOENT) return EntryKind::Missing;
    return os_error(errno, p);
  }
  return kind_of(st.st_mode);
}

Result<DirIdentity> dir_identity(std::string_view path) {
  QDB_TRY(check_no_nul(path));
  const std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return os_error(errno, p);
  // Inode numbers are unique only within one device, so both are needed to tell directories apart.
  return DirIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

DirHandle::~DirHandle() { ::close(fd_); }

Result<std::vector<std::string>> DirHandle::list() const { return list_fd(fd_, "database directory"); }

Result<std::unique_ptr<DataRoot>> DataRoot::open(const std::string& canonical) {
  QDB_TRY(check_no_nul(canonical));
  const int fd = open_dir_at(AT_FDCWD, canonical.c_str());
  if (fd < 0) return os_error(errno, canonical);
  return std::unique_ptr<DataRoot>(new DataRoot(fd, canonical));
}

DataRoot::~DataRoot() { ::close(fd_); }

// With a slash inside the name, the kernel would follow links in the earlier parts despite
// O_NOFOLLOW, and ".." would leave the root.
Result<> DataRoot::check_name(std::string_view name) const {
  QDB_TRY(check_no_nul(name));
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return Unexpected(EngineError::io(fmt::format("'{}' is not a single entry of the data root {}", name, path_)));
  }
  return {};
}

std::string DataRoot::entry_path(std::string_view name) const { return path_join(path_, name); }

Result<std::vector<std::string>> DataRoot::list() const { return list_fd(fd_, path_); }

Result<EntryKind> DataRoot::entry_kind(std::string_view name) const {
  QDB_TRY(check_name(name));
  // A string_view need not end in a NUL, which the system call requires, so the name is copied.
  const std::string n(name);
  struct stat st;
  if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryKind::Missing;
    return os_error(errno, entry_path(name));
  }
  return kind_of(st.st_mode);
}

Result<std::unique_ptr<DirHandle>> DataRoot::open_dir(std::string_view name) const {
  QDB_TRY(check_name(name));
  const std::string n(name);
  const int fd = open_dir_at(fd_, n.c_str());
  if (fd < 0) return os_error(errno, entry_path(name));
  // The identity is taken from the open descriptor, so it describes the directory the handle holds
  // even if the name is reused meanwhile.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    return os_error(err, entry_path(name));
  }
  return std::make_unique<DirHandle>(
      fd, DirIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
}

Result<bool> DataRoot::make_dir(std::string_view name) const {
  QDB_TRY(check_name(name));
  const std::string n(name);
  // There is no lookup beforehand: mkdirat decides in one step, so of two callers racing for a
  // name only one gets true.
  if (::mkdirat(fd_, n.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;
    return os_error(errno, entry_path(name));
  }
  QDB_TRY(sync_fd(fd_, path_));
  return true;
}

Result<bool> DataRoot::remove_tree(std::string_view name) const {
  QDB_TRY(check_name(name));
  const std::string n(name);
  const std::string path = entry_path(name);
  struct stat st;
  if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return os_error(errno, path);
  }
  int flags = 0;
  if (S_ISDIR(st.st_mode)) {
    const int sub = open_dir_at(fd_, n.c_str());
    if (sub < 0) return os_error(errno, path);
    // The entry itself is level 1, so directories down to level 64 are emptied and a deeper one
    // stops the removal with an error.
    Result<> emptied = remove_entries(sub, path, 1);
    ::close(sub);
    QDB_TRY(std::move(emptied));
    flags = AT_REMOVEDIR;
  }
  if (::unlinkat(fd_, n.c_str(), flags) != 0) {
    // Something else removed the entry after the lookup above, so this call reports false and
    // skips the sync.
    if (errno == ENOENT) return false;
    return os_error(errno, path);
  }
  QDB_TRY(sync_fd(fd_, path_));
  return true;
}

}  // namespace qdb
