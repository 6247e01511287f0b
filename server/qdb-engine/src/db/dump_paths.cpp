#include "db/dump_paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "storage/snapshot.h"
#include "storage/snapshot_writer.h"
#include "storage/storage_meta.h"

namespace qdb {

class DumpDir {
 public:
  DumpDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~DumpDir() { ::close(fd_); }
  DumpDir(const DumpDir&) = delete;
  DumpDir& operator=(const DumpDir&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

namespace {

std::atomic<std::uint64_t> g_dump_seq{0};

// The targets dumps of this process are writing: (device, inode of the
// directory, name). Two writers of one target would share its temporary.
std::mutex g_claims_mu;
std::set<std::tuple<dev_t, ino_t, std::string>>& claims() {
  static std::set<std::tuple<dev_t, ino_t, std::string>> c;
  return c;
}

Unexpected os_error(int err) { return Unexpected(EngineError::io_errno(err)); }

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

int retry_open(const auto& call) {
  for (;;) {
    const int fd = call();
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int open_dir_at(int at, const std::string& name) {
  return retry_open([&] { return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

Result<> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return {};
}

bool bare_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The components of a path, without empty ones and ".".
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view c = path.substr(at, end - at);
    if (!c.empty() && c != ".") out.emplace_back(c);
    at = end + 1;
  }
  return out;
}

// `rest` after `prefix`, when the path's components begin with it.
std::optional<std::vector<std::string>> strip_prefix(const std::vector<std::string>& path,
                                                     const std::vector<std::string>& prefix) {
  if (path.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), path.begin())) return std::nullopt;
  return std::vector<std::string>(path.begin() + static_cast<std::ptrdiff_t>(prefix.size()), path.end());
}

std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
  if (r == nullptr) return std::nullopt;
  return std::string(r.get());
}

std::string join(const std::string& dir, std::string_view name) {
  return dir == "/" ? fmt::format("/{}", name) : fmt::format("{}/{}", dir, name);
}

// Whether the entry may be replaced by a dump: absent (false), or a regular
// file that a snapshot writer made (true). A target must be a finished
// snapshot; a temporary may also be one the streaming writer left unfinished,
// which starts with zero bytes where the header goes.
Result<bool> check_replaceable(int dir, const std::string& name, const std::string& shown, bool temporary) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return os_error(errno);
  }
  auto refuse = [&]() -> Result<bool> {
    if (temporary) {
      return Unexpected(query_error("refusing to write a dump through {}: that name is taken by a file no dump wrote",
                                    shown));
    }
    return Unexpected(query_error("refusing to replace {}: it is not a snapshot or dump file", shown));
  };
  if (!S_ISREG(st.st_mode)) return refuse();
  Fd fd(retry_open([&] { return ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (fd.get() < 0) return os_error(errno);
  std::uint8_t head[kSnapshotMagic.size()] = {};
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::pread(fd.get(), head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  const bool magic = std::equal(head, head + got, kSnapshotMagic.begin());
  if (!temporary) {
    if (got == sizeof head && magic) return true;
    return refuse();
  }
  const bool zeros = std::all_of(head, head + got, [](std::uint8_t b) { return b == 0; });
  if (magic || zeros) return true;
  return refuse();
}

// The directory a dump writes into, reached by descriptor only.
class DirFileSystem final : public FileSystem {
 public:
  DirFileSystem(std::shared_ptr<DumpDir> dir, std::optional<std::string> keep_absent)
      : dir_(std::move(dir)), keep_absent_(std::move(keep_absent)) {}

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode, std::uint32_t perms = 0600) override {
    QDB_TRY(check_name(path));
    int flags = O_CLOEXEC | O_NOFOLLOW;
    switch (mode) {
      case OpenMode::Read: flags |= O_RDONLY; break;
      case OpenMode::Write: flags |= O_RDWR; break;
      case OpenMode::CreateExclusive: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    }
    const int fd = retry_open([&] { return ::openat(dir_->fd(), path.c_str(), flags, static_cast<mode_t>(perms)); });
    if (fd < 0) return os_error(errno);
    return posix_file_from_descriptor(fd, join(dir_->path(), path));
  }

  Result<> create_dir(const std::string& path, std::uint32_t perms = 0700) override {
    QDB_TRY(check_name(path));
    if (::mkdirat(dir_->fd(), path.c_str(), static_cast<mode_t>(perms)) != 0) return os_error(errno);
    return {};
  }

  Result<> sync_dir(const std::string& path) override {
    if (path != ".") return os_error(EINVAL);
    return sync_fd(dir_->fd());
  }

  Result<> rename(const std::string& from, const std::string& to) override {
    QDB_TRY(check_name(from));
    QDB_TRY(check_name(to));
    if (keep_absent_ && to == *keep_absent_) {
      // The target was absent when checked: whatever appeared since was not
      // checked, so it is not replaced.
      if (::renameat2(dir_->fd(), from.c_str(), dir_->fd(), to.c_str(), RENAME_NOREPLACE) == 0) return {};
      if (errno == EEXIST) {
        return Unexpected(query_error("refusing to replace {}: it appeared while the dump was written",
                                      join(dir_->path(), to)));
      }
      // A file system without RENAME_NOREPLACE gets the plain rename.
      if (errno != EINVAL && errno != ENOSYS) return os_error(errno);
    }
    if (::renameat(dir_->fd(), from.c_str(), dir_->fd(), to.c_str()) != 0) return os_error(errno);
    return {};
  }

  Result<> remove(const std::string& path) override {
    QDB_TRY(check_name(path));
    if (::unlinkat(dir_->fd(), path.c_str(), 0) != 0) return os_error(errno);
    return {};
  }

  Result<std::vector<std::string>> list(const std::string& dir) override {
    if (dir != ".") return os_error(EINVAL);
    const int fd = retry_open([&] { return ::openat(dir_->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return os_error(errno);
    return list_directory_descriptor(fd);
  }

  Result<std::uint64_t> file_size(const std::string& path) override {
    QDB_TRY(check_name(path));
    struct stat st {};
    if (::fstatat(dir_->fd(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
    return static_cast<std::uint64_t>(st.st_size);
  }

  Result<EntryKind> entry_kind(const std::string& path) override {
    QDB_TRY(check_name(path));
    struct stat st {};
    if (::fstatat(dir_->fd(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return EntryKind::Missing;
      return os_error(errno);
    }
    if (S_ISREG(st.st_mode)) return EntryKind::Regular;
    if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
    return EntryKind::Other;
  }

  Result<std::unique_ptr<FileLock>> lock(const std::string&) override { return os_error(ENOTSUP); }

 private:
  static Result<> check_name(const std::string& name) {
    if (!bare_name(name)) return os_error(EINVAL);
    return {};
  }

  std::shared_ptr<DumpDir> dir_;
  std::optional<std::string> keep_absent_;
};

}  // namespace

class DumpPlaceMaker {
 public:
  // Checks the target and its temporary in the open directory and claims
  // the target for this process.
  static Result<DumpPlace> make(Fd dir_fd, std::string dir_path, const std::string& name, std::string_view given) {
    const std::string path = join(dir_path, name);
    const bool existed = QDB_TRY(check_replaceable(dir_fd.get(), name, path, false));
    const std::string tmp = snapshot_temp_path(name);
    QDB_TRY(check_replaceable(dir_fd.get(), tmp, join(dir_path, tmp), true));
    struct stat st {};
    if (::fstat(dir_fd.get(), &st) != 0) return os_error(errno);
    DumpPlace place;
    place.dir_ = std::make_shared<DumpDir>(dir_fd.release(), std::move(dir_path));
    place.fs_ = std::make_shared<DirFileSystem>(place.dir_, existed ? std::nullopt : std::optional<std::string>(name));
    place.name_ = name;
    place.path_ = path;
    {
      std::lock_guard lock(g_claims_mu);
      if (!claims().emplace(st.st_dev, st.st_ino, name).second) {
        return Unexpected(query_error("a dump to `{}` is already running", given));
      }
    }
    place.claimed_ = true;
    return place;
  }

  static void release(DumpPlace& place) {
    if (!place.claimed_) return;
    struct stat st {};
    if (::fstat(place.dir_->fd(), &st) == 0) {
      std::lock_guard lock(g_claims_mu);
      claims().erase(std::make_tuple(st.st_dev, st.st_ino, place.name_));
    }
    place.claimed_ = false;
  }

  static int dir_fd(const DumpPlace& place) { return place.dir_->fd(); }
};

DumpPlace::DumpPlace(DumpPlace&& o) noexcept
    : dir_(std::move(o.dir_)),
      fs_(std::move(o.fs_)),
      name_(std::move(o.name_)),
      path_(std::move(o.path_)),
      claimed_(std::exchange(o.claimed_, false)) {}

DumpPlace& DumpPlace::operator=(DumpPlace&& o) noexcept {
  if (this != &o) {
    DumpPlaceMaker::release(*this);
    dir_ = std::move(o.dir_);
    fs_ = std::move(o.fs_);
    name_ = std::move(o.name_);
    path_ = std::move(o.path_);
    claimed_ = std::exchange(o.claimed_, false);
  }
  return *this;
}

DumpPlace::~DumpPlace() { DumpPlaceMaker::release(*this); }

FileSystem& DumpPlace::fs() const { return *fs_; }

Result<DumpPlace> place_backup_dump(const std::string& db_dir, std::string_view name) {
  if (!bare_name(name)) return Unexpected(query_error("`{}` is not a file name for the backup directory", name));
  Fd db(retry_open([&] { return ::open(db_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (db.get() < 0) return os_error(errno);
  const std::string backup(kBackupDirName);
  const std::string backup_path = join(db_dir, backup);
  Fd dir(open_dir_at(db.get(), backup));
  if (dir.get() < 0 && errno == ENOENT) {
    if (::mkdirat(db.get(), backup.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
    QDB_TRY(sync_fd(db.get()));
    dir = Fd(open_dir_at(db.get(), backup));
  }
  if (dir.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return Unexpected(query_error("the backup directory {} is a symbolic link or not a directory", backup_path));
    }
    return os_error(errno);
  }
  return DumpPlaceMaker::make(std::move(dir), backup_path, std::string(name), name);
}

Result<DumpPlace> place_dump(const std::optional<std::string>& dump_root, const std::optional<std::string>& db_dir,
                             std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return Unexpected(EngineError::io("file name contained an unexpected NUL byte"));
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return Unexpected(query_error("dump path `{}` names no file", path));
  const std::vector<std::string> parts = components(path);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
    return Unexpected(query_error("dump path `{}` may not contain '..'", path));
  }
  const bool absolute = path.front() == '/';

  // The live database's own backup directory takes dumps whatever the root.
  if (absolute && db_dir) {
    const std::vector<std::string> db_parts = components(*db_dir);
    const auto rest = strip_prefix(parts, db_parts);
    if (rest && rest->size() == 2 && (*rest)[0] == kBackupDirName) return place_backup_dump(*db_dir, rest->back());
  }
  if (!dump_root) {
    return Unexpected(query_error(
        "a dump to `{}` needs a dump root: set QDB_DUMP_ROOT to the directory that dumps may be written in", path));
  }
  const std::optional<std::string> root = canonical(*dump_root);
  if (!root) return Unexpected(EngineError::io(fmt::format("the dump root {} cannot be resolved", *dump_root)));
  std::vector<std::string> rel = parts;
  if (absolute) {
    auto rest = strip_prefix(parts, components(*root));
    if (!rest && dump_root->starts_with('/')) rest = strip_prefix(parts, components(*dump_root));
    if (!rest) return Unexpected(query_error("dump path `{}` is outside the dump root {}", path, *root));
    rel = std::move(*rest);
  }
  if (rel.empty()) return Unexpected(query_error("dump path `{}` names no file", path));

  std::optional<std::pair<dev_t, ino_t>> live;
  if (db_dir) {
    struct stat st {};
    if (::stat(db_dir->c_str(), &st) == 0) live.emplace(st.st_dev, st.st_ino);
  }
  // Inside a database directory only its backup subdirectory takes dumps,
  // checked before anything is created: `below` is what the path still
  // names under the directory `st` describes.
  auto check_database_dir = [&](const struct stat& st, bool has_meta, const std::string& dir_path,
                                const std::vector<std::string>& below) -> Result<> {
    const bool is_live = live && live->first == st.st_dev && live->second == st.st_ino;
    if (!is_live && !has_meta) return {};
    if (below.size() == 1) {
      return Unexpected(query_error(
          "refusing to write a dump directly inside the {}database directory {}; use a sibling path or a backup "
          "subdirectory",
          is_live ? "live " : "", dir_path));
    }
    if (below.size() != 2 || below[0] != kBackupDirName) {
      return Unexpected(query_error(
          "refusing to write a dump into {} inside the database directory {}; only its backup subdirectory takes dumps",
          join(dir_path, below[0]), dir_path));
    }
    return {};
  };
  const std::string meta_name(kStorageMetaName);
  auto check_at = [&](int fd, const std::string& dir_path, std::size_t level) -> Result<> {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error(errno);
    struct stat meta {};
    const bool has_meta = ::fstatat(fd, meta_name.c_str(), &meta, AT_SYMLINK_NOFOLLOW) == 0;
    return check_database_dir(st, has_meta, dir_path,
                              std::vector<std::string>(rel.begin() + static_cast<std::ptrdiff_t>(level), rel.end()));
  };
  // The root itself may lie inside a database directory.
  const std::vector<std::string> root_parts = components(*root);
  for (std::size_t depth = 0; depth < root_parts.size(); ++depth) {
    std::string ancestor = "/";
    for (std::size_t i = 0; i < depth; ++i) ancestor = join(ancestor, root_parts[i]);
    struct stat st {};
    if (::stat(ancestor.c_str(), &st) != 0) continue;
    struct stat meta {};
    const bool has_meta = ::lstat(join(ancestor, meta_name).c_str(), &meta) == 0;
    std::vector<std::string> below(root_parts.begin() + static_cast<std::ptrdiff_t>(depth), root_parts.end());
    below.insert(below.end(), rel.begin(), rel.end());
    QDB_TRY(check_database_dir(st, has_meta, ancestor, below));
  }

  Fd dir(retry_open([&] { return ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (dir.get() < 0) return os_error(errno);
  std::string dir_path = *root;
  std::size_t missing_from = rel.size() - 1;
  for (std::size_t i = 0; i + 1 < rel.size(); ++i) {
    QDB_TRY(check_at(dir.get(), dir_path, i));
    Fd next(open_dir_at(dir.get(), rel[i]));
    if (next.get() < 0) {
      if (errno == ENOENT) {
        missing_from = i;
        break;
      }
      if (errno == ELOOP || errno == ENOTDIR) {
        return Unexpected(query_error("dump path `{}` passes through {}, which is a symbolic link or not a directory",
                                      path, join(dir_path, rel[i])));
      }
      return os_error(errno);
    }
    dir = std::move(next);
    dir_path = join(dir_path, rel[i]);
  }
  if (missing_from == rel.size() - 1) QDB_TRY(check_at(dir.get(), dir_path, rel.size() - 1));
  for (std::size_t i = missing_from; i + 1 < rel.size(); ++i) {
    if (::mkdirat(dir.get(), rel[i].c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
    // The new entry must survive a crash, like the dump that lands in it.
    QDB_TRY(sync_fd(dir.get()));
    Fd next(open_dir_at(dir.get(), rel[i]));
    if (next.get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return Unexpected(query_error("dump path `{}` passes through {}, which is a symbolic link or not a directory",
                                      path, join(dir_path, rel[i])));
      }
      return os_error(errno);
    }
    dir = std::move(next);
    dir_path = join(dir_path, rel[i]);
  }
  return DumpPlaceMaker::make(std::move(dir), std::move(dir_path), rel.back(), path);
}

void prune_stale_dumps(const DumpPlace& place, std::chrono::seconds max_age, std::chrono::system_clock::time_point now) {
  const int dir = DumpPlaceMaker::dir_fd(place);
  const int fd = retry_open([&] { return ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return;
  const auto names = list_directory_descriptor(fd);
  if (!names) return;
  std::vector<std::string> stale;
  for (const std::string& entry : *names) {
    const std::string_view name(entry);
    if (name.size() <= 4 || !name.starts_with("dump-") || name == place.name()) continue;
    const std::size_t dot = name.rfind('.');
    const std::string_view ext = name.substr(dot + 1);
    if (dot == std::string_view::npos || (ext != "qdb" && ext != "tmp")) continue;
    struct stat st {};
    if (::fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file modified in the future is never old.
    if (modified <= now && now - modified >= max_age) stale.emplace_back(name);
  }
  for (const std::string& name : stale) (void)::unlinkat(dir, name.c_str(), 0);
}

std::string next_backup_dump_name(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  std::uint64_t ms = 0;
  if (since.count() > 0) {
    ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }
  const std::uint64_t seq = g_dump_seq.fetch_add(1, std::memory_order_relaxed) + 1;
  return fmt::format("dump-{}-{}-{}.qdb", ms, ::getpid(), seq);
}

}  // namespace qdb
