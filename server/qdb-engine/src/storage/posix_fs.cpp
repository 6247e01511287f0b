// The FileSystem over POSIX calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "storage/confined_fs.h"
#include "storage/fs.h"
#include "storage/posix_calls.h"

namespace qdb {
namespace {

// Keeps the errno value in the error, which lets callers such as create_dirs tell one cause from
// another with is_os_error.
Unexpected os_error(int err, std::string_view path) { return Unexpected(EngineError::io_errno(err, path)); }

// Owns its descriptor and addresses it by explicit offsets, so reads and writes don't disturb a
// shared file position. The cached append offset is used without a lock, so the object itself
// doesn't order overlapping writes, appends and truncations.
class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override { close_fd(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  // Repeats short reads until the span is full or the file ends. A count below the span's size
  // therefore means end of file, which read_file relies on; reading past the end gives 0, not an
  // error.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t r = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return os_error(errno, path_);
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  }

  // pwrite may accept only part of the data, so the loop goes on from there: if 60 of 100 bytes at
  // offset 50 are taken, the next call writes 40 at 110. After an error, the bytes already
  // accepted stay in the file.
  Result<> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t r =
          ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return os_error(errno, path_);
      }
      // No progress and no errno to report; going round again could loop forever.
      if (r == 0) {
        return Unexpected(EngineError::io(fmt::format("write to {} accepted no bytes", path_)));
      }
      done += static_cast<std::size_t>(r);
    }
    // Keeps the cached end in step with direct writes: with the end at 100, writing 30 bytes at 90
    // moves it to 120, while a write that ends before 100 leaves it. If nothing has been appended
    // yet it stays unset.
    if (append_at_ && offset + data.size() > *append_at_) append_at_ = offset + data.size();
    return {};
  }

  Result<> append(std::span<const std::uint8_t> data) override {
    // Only the first append asks for the size; later ones use the cached end and don't notice
    // growth through another descriptor. When the write fails the cached end isn't moved, so the
    // next append starts at the same offset, over any partial bytes.
    if (!append_at_) append_at_ = QDB_TRY(size());
    const std::uint64_t at = *append_at_;
    QDB_TRY(write_at(at, data));
    append_at_ = at + data.size();
    return {};
  }

  Result<> sync() override {
    // Only an interruption is retried. After other errors Linux may no longer count the failed
    // pages as dirty, so a second fsync could succeed without the data having reached the disk.
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return os_error(errno, path_);
    }
    return {};
  }

  Result<> data_sync() override {
    // Unlike fsync, this may leave out metadata such as the modification time, but it does flush a
    // changed file size, which is needed to read appended data back.
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return os_error(errno, path_);
    }
    return {};
  }

  // Starts writing dirty pages without waiting for them, so it gives no durability by itself. A
  // length of 0 means through the end of the file.
  void start_writeback(std::uint64_t offset, std::uint64_t length) override {
    // Only a hint: a failure here shows again at the sync.
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
  }

  Result<std::uint64_t> size() const override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return os_error(errno, path_);
    return static_cast<std::uint64_t>(st.st_size);
  }

  Result<FileStatus> status() const override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return os_error(errno, path_);
    return status_of(st);
  }

  Result<> truncate(std::uint64_t length) override {
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return os_error(errno, path_);
    }
    // Without this, an append after cutting 100 bytes to 40 would still write at 100 and leave 60
    // zero bytes between.
    if (append_at_) append_at_ = length;
    return {};
  }

 private:
  int fd_;
  std::string path_;
  std::optional<std::uint64_t> append_at_;  // end of file as appends left it
};

// Holds a descriptor whose flock is already taken, as lock_descriptor does before constructing it.
class PosixLock final : public FileLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override { close_fd(fd_); }  // closing the descriptor drops the flock
  PosixLock(const PosixLock&) = delete;
  PosixLock& operator=(const PosixLock&) = delete;

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode,
                                     std::uint32_t perms = 0600) override {
    // Keeps the descriptor from leaking into programs started with exec.
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::Read: flags |= O_RDONLY; break;
      // Has no O_CREAT, so a missing file is an ENOENT error; only CreateExclusive makes a file,
      // and it fails with EEXIST if the name is taken. The permissions matter only then, and the
      // umask narrows them.
      case OpenMode::Write: flags |= O_RDWR; break;
      case OpenMode::CreateExclusive: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    }
    const int fd = open_retrying(path.c_str(), flags, static_cast<mode_t>(perms));
    if (fd < 0) return os_error(errno, path);
    return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path));
  }

  Result<> create_dir(const std::string& path, std::uint32_t perms = 0700) override {
    if (::mkdir(path.c_str(), static_cast<mode_t>(perms)) != 0) return os_error(errno, path);
    return {};
  }

  // Syncing a directory is what makes entries created, renamed or removed in it survive a crash;
  // syncing the file alone doesn't cover its name.
  Result<> sync_dir(const std::string& path) override {
    const int fd = open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return os_error(errno, path);
    while (::fsync(fd) != 0) {
      if (errno != EINTR) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        close_fd(fd);
        return os_error(err, path);
      }
    }
    close_fd(fd);
    return {};
  }

  Result<> rename(const std::string& from, const std::string& to) override {
    // Replaces an existing target atomically; rename_no_replace is the form that refuses to.
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno, fmt::format("{} -> {}", from, to));
    return {};
  }

  Result<> remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return os_error(errno, path);
    return {};
  }

  Result<> remove_dir(const std::string& path) override {
    if (::rmdir(path.c_str()) != 0) return os_error(errno, path);
    return {};
  }

  Result<std::vector<std::string>> list(const std::string& dir) override {
    const int fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return os_error(errno, dir);
    // Hands over the descriptor, which is closed there on success and failure alike.
    return list_directory_descriptor(fd, dir);
  }

  Result<std::uint64_t> file_size(const std::string& path) override {
    struct stat st;
    // Follows symbolic links, unlike entry_kind and stat below, which describe the link itself.
    if (::stat(path.c_str(), &st) != 0) return os_error(errno, path);
    return static_cast<std::uint64_t>(st.st_size);
  }

  Result<EntryKind> entry_kind(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      // Only ENOENT counts as missing; a denied or otherwise failed lookup stays an error, so it
      // can't be mistaken for absence. A dangling symbolic link exists and is reported as Other.
      if (errno == ENOENT) return EntryKind::Missing;
      return os_error(errno, path);
    }
    if (S_ISREG(st.st_mode)) return EntryKind::Regular;
    if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
    return EntryKind::Other;
  }

  Result<std::unique_ptr<FileLock>> lock(const std::string& path) override {
    // Creates the lock file when needed and never truncates it. Releasing the lock leaves the file
    // in place.
    const int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return os_error(errno, path);
    return lock_descriptor(fd, path);
  }

  Result<FileStatus> stat(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      // A missing path gives a default status, not an error.
      if (errno == ENOENT) return FileStatus{};
      return os_error(errno, path);
    }
    return status_of(st);
  }

  Result<> rename_no_replace(const std::string& from, const std::string& to) override {
    return rename_at_no_replace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), fmt::format("{} -> {}", from, to));
  }

  Result<> link(const std::string& from, const std::string& to) override {
    // Fails if the new name exists; on success both names refer to the same file.
    if (::link(from.c_str(), to.c_str()) != 0) return os_error(errno, fmt::format("{} -> {}", from, to));
    return {};
  }

  Result<std::string> canonical(const std::string& path) override {
    // c_str() ends at the first NUL for realpath, so a path containing one would resolve as its
    // shorter beginning.
    if (path.find('\0') != std::string::npos) return os_error(EINVAL, "path with a NUL byte");
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return os_error(errno, path);
    return std::string(buf);
  }

  Result<std::shared_ptr<FileSystem>> beneath(const std::string& dir) override {
    return std::shared_ptr<FileSystem>(QDB_TRY(ConfinedFileSystem::open_root(dir)));
  }
};

}  // namespace

FileStatus status_of(const struct stat& st) {
  FileStatus out;
  if (S_ISREG(st.st_mode)) {
    out.kind = EntryKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    out.kind = EntryKind::Directory;
  } else {
    out.kind = EntryKind::Other;
  }
  out.size = static_cast<std::uint64_t>(st.st_size);
  // The cast drops any part of the nanosecond time that is finer than the system clock's tick.
  out.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Inode numbers repeat across devices, so the pair is needed to identify a file.
  out.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  out.links = static_cast<std::uint64_t>(st.st_nlink);
  return out;
}

Result<> rename_at_no_replace(int from_dir, const char* from, int to_dir, const char* to, std::string_view name) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
  // These two codes can mean that the flag or the call isn't supported. Anything else, EEXIST
  // included, is the final answer.
  if (errno != EINVAL && errno != ENOSYS) return os_error(errno, name);
  // A file system without RENAME_NOREPLACE: checked just before instead.
  struct stat st;
  // Links aren't followed, so even a dangling one counts as an existing target.
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return os_error(EEXIST, name);
  if (errno != ENOENT) return os_error(errno, name);
  if (::renameat(from_dir, from, to_dir, to) != 0) return os_error(errno, name);
  return {};
}

Result<std::unique_ptr<FileLock>> lock_descriptor(int fd, std::string_view name) {
  // LOCK_NB makes a held lock fail at once instead of waiting. The lock belongs to this opening of
  // the file, so a second open in the same process conflicts too.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    close_fd(fd);
    return os_error(err, name);
  }
  return std::unique_ptr<FileLock>(std::make_unique<PosixLock>(fd));
}

Result<std::vector<std::string>> list_directory_descriptor(int fd, std::string_view name) {
  DIR* d = ::fdopendir(fd);
  // On success the directory stream owns the descriptor and closedir closes it; on failure it is
  // still open and must be closed here.
  if (d == nullptr) {
    const int err = errno;
    close_fd(fd);
    return os_error(err, name);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return os_error(err, name);
      return names;
    }
    const std::string_view name(e->d_name);
    // Copied, because the entry's buffer may be overwritten by the next readdir.
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

std::unique_ptr<File> posix_file_from_descriptor(int fd, std::string name) {
  return std::make_unique<PosixFile>(fd, std::move(name));
}

std::shared_ptr<FileSystem> posix_file_system() {
  // One instance for the whole process, created on first use; it has no members, so sharing it
  // shares no state.
  static const std::shared_ptr<FileSystem> fs = std::make_shared<PosixFileSystem>();
  return fs;
}

// Reads until a short chunk instead of asking for the size first. A file of 70000 bytes gives
// 65536 and then 4464, which ends the loop; one of exactly 65536 needs a second read that returns
// 0.
Result<std::vector<std::uint8_t>> FileSystem::read_file(const std::string& path) {
  auto file = QDB_TRY(open(path, OpenMode::Read));
  std::vector<std::uint8_t> out;
  std::uint64_t at = 0;
  for (;;) {
    constexpr std::size_t kChunk = 65536;
    out.resize(at + kChunk);
    const std::size_t got = QDB_TRY(file->read_at(at, std::span(out).subspan(at, kChunk)));
    at += got;
    if (got < kChunk) break;
  }
  // Cuts off the unused part of the last chunk.
  out.resize(at);
  return out;
}

// The fallback for file systems that don't override this, as are the status and link defaults
// below.
Result<> FileSystem::remove_dir(const std::string& path) { return os_error(ENOTSUP, path); }

Result<FileStatus> File::status() const { return os_error(ENOTSUP, "status of an open file"); }

// Built from the two narrower calls, so only the kind and, for a regular file, the size are filled
// in; the other fields keep their defaults.
Result<FileStatus> FileSystem::stat(const std::string& path) {
  FileStatus out;
  out.kind = QDB_TRY(entry_kind(path));
  if (out.kind == EntryKind::Regular) out.size = QDB_TRY(file_size(path));
  return out;
}

Result<> FileSystem::rename_no_replace(const std::string& from, const std::string& to) {
  if (QDB_TRY(entry_kind(to)) != EntryKind::Missing) return os_error(EEXIST, fmt::format("{} -> {}", from, to));
  return rename(from, to);
}

Result<> FileSystem::link(const std::string& from, const std::string& to) {
  return os_error(ENOTSUP, fmt::format("{} -> {}", from, to));
}

// Works from the top down through recursion. For a/b/c where only a exists, it makes b and syncs
// a, then makes c and syncs b, so each new entry is durable before anything is created beneath it.
Result<> FileSystem::create_dirs(const std::string& path, std::uint32_t perms) {
  auto size = file_size(path);
  if (size) return {};
  if (!is_os_error(size.error(), ENOENT)) return Unexpected(size.error());
  const std::string parent = parent_path(path);
  // The root and "." are their own parents, which ends the recursion.
  if (parent != path) QDB_TRY(create_dirs(parent, perms));
  auto made = create_dir(path, perms);
  if (!made) {
    if (is_os_error(made.error(), EEXIST)) return {};  // another creator won the race
    return made;
  }
  return sync_dir(parent);
}

// Checks again after an open reported no such file, so that a caller acts on absence only when a
// second lookup agrees.
Result<> confirm_missing(FileSystem& fs, const std::string& path) {
  if (QDB_TRY(fs.entry_kind(path)) == EntryKind::Missing) return {};
  return Unexpected(EngineError::io(
      fmt::format("{} could not be opened, yet exists: the open failed and may be retried; nothing was changed",
                  path)));
}

Result<> confirm_missing(FileSystem& fs, const std::string& path, const EngineError& e) {
  // Other errors pass through unchanged; only a claim of absence needs the second lookup.
  if (!is_os_error(e, ENOENT)) return Unexpected(e);
  return confirm_missing(fs, path);
}

std::string path_join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty directory gives the bare name, and a trailing slash isn't doubled: "/a/" and "b" give
  // "/a/b".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are already gone, so "/a/b/" gives "/a". A name without a slash gives ".",
  // and both "/a" and "/" give "/".
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // Empty parts and "." are skipped but ".." is kept: "a//./b/.." gives a, b and "..". The last
  // part sets the position past the size, which ends the loop.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view c = path.substr(at, end - at);
    if (!c.empty() && c != ".") out.emplace_back(c);
    at = end + 1;
  }
  return out;
}

}  // namespace qdb
