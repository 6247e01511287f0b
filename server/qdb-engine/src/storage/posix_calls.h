// posix_calls.h: the small pieces that the two file systems over POSIX calls
// (posix_fs.cpp and confined_fs.cpp) share. Nothing outside storage/ uses
// them: the rest of the engine reaches files through a FileSystem.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/fs.h"

namespace qdb {

// Closes a descriptor; a close error after a completed sync carries no news
// about the data, and retrying close on Linux is wrong, so it is ignored.
inline void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// open(2) repeated while a signal interrupts it.
inline int open_retrying(const char* path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

inline int openat_retrying(int dir, const char* path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::openat(dir, path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// A descriptor closed when it goes out of scope.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() { close_fd(fd_); }
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      close_fd(fd_);
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// What an lstat or fstat result says, as the file layer reports it.
FileStatus status_of(const struct stat& st);

// A File over a descriptor the caller opened (with openat, say); it closes
// the descriptor. `name` appears in its messages.
std::unique_ptr<File> posix_file_from_descriptor(int fd, std::string name);
// The entry names of an open directory descriptor, without "." and "..";
// the descriptor is closed. `name` appears in its messages.
Result<std::vector<std::string>> list_directory_descriptor(int fd, std::string_view name);

// Takes the exclusive flock of a descriptor the caller opened, failing at
// once with EWOULDBLOCK when another holder has it; the descriptor is closed
// with the lock, or at once when it fails. `name` appears in its messages.
Result<std::unique_ptr<FileLock>> lock_descriptor(int fd, std::string_view name);

// renameat2 with RENAME_NOREPLACE; on a file system without it, the target
// is checked just before a plain renameat. `name` appears in its messages.
Result<> rename_at_no_replace(int from_dir, const char* from, int to_dir, const char* to, std::string_view name);

}  // namespace qdb
