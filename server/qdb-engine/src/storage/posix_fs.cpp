// The FileSystem over POSIX calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "storage/fs.h"

namespace qdb {
namespace {

Unexpected os_error(int err, std::string_view path) { return Unexpected(EngineError::io_errno(err, path)); }

// Closes a descriptor; a close error after a completed sync carries no news
// about the data, and retrying close on Linux is wrong, so it is ignored.
void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override { close_fd(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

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

  Result<> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t r =
          ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return os_error(errno, path_);
      }
      if (r == 0) {
        return Unexpected(EngineError::io(fmt::format("write to {} accepted no bytes", path_)));
      }
      done += static_cast<std::size_t>(r);
    }
    if (append_at_ && offset + data.size() > *append_at_) append_at_ = offset + data.size();
    return {};
  }

  Result<> append(std::span<const std::uint8_t> data) override {
    if (!append_at_) append_at_ = QDB_TRY(size());
    const std::uint64_t at = *append_at_;
    QDB_TRY(write_at(at, data));
    append_at_ = at + data.size();
    return {};
  }

  Result<> sync() override {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return os_error(errno, path_);
    }
    return {};
  }

  Result<> data_sync() override {
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return os_error(errno, path_);
    }
    return {};
  }

  Result<std::uint64_t> size() const override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return os_error(errno, path_);
    return static_cast<std::uint64_t>(st.st_size);
  }

  Result<> truncate(std::uint64_t length) override {
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return os_error(errno, path_);
    }
    if (append_at_) append_at_ = length;
    return {};
  }

 private:
  int fd_;
  std::string path_;
  std::optional<std::uint64_t> append_at_;  // end of file as appends left it
};

class PosixLock final : public FileLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override { close_fd(fd_); }  // closing the descriptor drops the flock
  PosixLock(const PosixLock&) = delete;
  PosixLock& operator=(const PosixLock&) = delete;

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode,
                                     std::uint32_t perms = 0600) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::Read: flags |= O_RDONLY; break;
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

  Result<> sync_dir(const std::string& path) override {
    const int fd = open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return os_error(errno, path);
    while (::fsync(fd) != 0) {
      if (errno != EINTR) {
        const int err = errno;
        close_fd(fd);
        return os_error(err, path);
      }
    }
    close_fd(fd);
    return {};
  }

  Result<> rename(const std::string& from, const std::string& to) override {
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
    return list_directory_descriptor(fd);
  }

  Result<std::uint64_t> file_size(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return os_error(errno, path);
    return static_cast<std::uint64_t>(st.st_size);
  }

  Result<EntryKind> entry_kind(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return EntryKind::Missing;
      return os_error(errno, path);
    }
    if (S_ISREG(st.st_mode)) return EntryKind::Regular;
    if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
    return EntryKind::Other;
  }

  Result<std::unique_ptr<FileLock>> lock(const std::string& path) override {
    const int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return os_error(errno, path);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close_fd(fd);
      return os_error(err, path);
    }
    return std::unique_ptr<FileLock>(std::make_unique<PosixLock>(fd));
  }
};

}  // namespace

Result<std::vector<std::string>> list_directory_descriptor(int fd) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    close_fd(fd);
    return os_error(err, "directory listing");
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return os_error(err, "directory listing");
      return names;
    }
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

std::unique_ptr<File> posix_file_from_descriptor(int fd, std::string name) {
  return std::make_unique<PosixFile>(fd, std::move(name));
}

std::shared_ptr<FileSystem> posix_file_system() {
  static const std::shared_ptr<FileSystem> fs = std::make_shared<PosixFileSystem>();
  return fs;
}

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
  out.resize(at);
  return out;
}

Result<> FileSystem::remove_dir(const std::string& path) { return os_error(ENOTSUP, path); }

Result<> FileSystem::create_dirs(const std::string& path, std::uint32_t perms) {
  auto size = file_size(path);
  if (size) return {};
  if (!is_os_error(size.error(), ENOENT)) return Unexpected(size.error());
  const std::string parent = parent_path(path);
  if (parent != path) QDB_TRY(create_dirs(parent, perms));
  auto made = create_dir(path, perms);
  if (!made) {
    if (is_os_error(made.error(), EEXIST)) return {};  // another creator won the race
    return made;
  }
  return sync_dir(parent);
}

std::string path_join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace qdb
