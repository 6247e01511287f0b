/*
 * Turns a path into a list of plain components, opens the directory holding the last one relative
 * to the root's descriptor, and makes the final system call with that directory's descriptor and
 * the bare name. Operations on one entry get there through locate; sync_dir, list and beneath need
 * the directory itself and open the whole component list. SubtreeView offers the same confinement
 * over another FileSystem by checking paths as text and passing them on whole. The tree walks at
 * the end start from beneath(), so they run over either kind. Descriptor walks share one
 * process-wide flag that says whether openat2 is still tried.
 */
#include "storage/confined_fs.h"

#include <linux/openat2.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "storage/posix_calls.h"

namespace qdb {
namespace {

Unexpected os_error(int err, std::string_view path) { return Unexpected(EngineError::io_errno(err, path)); }

// Joins the first `count` parts, which must not exceed parts.size(). There is no leading slash, so
// the result stays relative: {"a","b","c"} with count 2 gives "a/b", and count 0 gives "".
std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

// Set once openat2 turned out missing (ENOSYS: an older kernel, or a sandbox
// that does not pass it on); from then on every walk goes component by
// component.
std::atomic<bool> g_no_openat2{false};

// Opens the directory the components name (none empty, none "..") beneath
// the descriptor `root` without following any link: -1 with errno set when
// it fails, ELOOP for a link on the way.
int open_directory_beneath(int root, const std::vector<std::string>& parts) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // Opening "." yields a new descriptor of the root, so the caller can close what it gets here
  // without closing `root`.
  if (parts.empty()) return openat_retrying(root, ".", kFlags, 0);
  // Relaxed order is enough because the flag guards no other data: a thread that reads an old
  // value only makes one more openat2 call that fails.
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    const std::string rel = joined(parts, parts.size());
    // The braces zero the whole struct. The kernel rejects a nonzero mode when nothing is being
    // created, and it reads every byte of the size passed.
    open_how how{};
    how.flags = kFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename elsewhere raced the lookup; a few retries, then the
    // walk below, which cannot be raced out of the root either.
    for (int attempt = 0; attempt < 4; ++attempt) {
      const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // Each interruption or race uses up one of the four attempts. When they run out, control
      // falls through to the component walk with the flag untouched, so the next call tries
      // openat2 again.
      if (errno == EINTR || errno == EAGAIN) continue;
      // Any other failure is the answer itself, such as ENOENT or ELOOP, and errno is left as the
      // system call set it for the caller to read.
      if (errno != ENOSYS) return -1;
      g_no_openat2.store(true, std::memory_order_relaxed);
      break;
    }
  }
  OwnedFd current;
  // `at` only borrows: first the caller's root, which is never closed here, then the descriptor
  // that `current` owns.
  int at = root;
  for (const std::string& part : parts) {
    // O_NOFOLLOW guards only the last component of a path, so each part is opened by a call of its
    // own.
    OwnedFd next(openat_retrying(at, part.c_str(), kFlags | O_NOFOLLOW, 0));
    if (next.get() < 0) {
      // O_DIRECTORY meets a link before O_NOFOLLOW does: the kernel says
      // ENOTDIR where openat2 says ELOOP.
      const int err = errno;
      // errno is saved first because fstatat may overwrite it. A regular file on the way keeps
      // ENOTDIR; only a real link is turned into ELOOP, so both walks report the same code.
      struct stat st;
      const bool link =
          err == ENOTDIR && ::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      errno = link ? ELOOP : err;
      return -1;
    }
    // The previous directory has to stay open until this point, since the open above was made
    // relative to it.
    current = std::move(next);
    at = current.get();
  }
  // Ownership passes to the caller. `parts` is not empty here, so the loop ran and `current` holds
  // the last directory.
  return current.release();
}

}  // namespace

// The directory holding a path's last component, and that component ("."
// for the root itself).
struct ConfinedFileSystem::Place {
  OwnedFd parent;  // none when the parent is the root
  // Borrowed, either from `parent` or from the file system's own fd_, so it is valid only while
  // both the Place and the file system live. Moving a Place keeps the number valid, because
  // `parent` moves along with it.
  int dir = -1;
  std::string name;
  // The full path for messages; the system calls work from `dir` and `name` instead.
  std::string shown;
};

// Works on the text alone and never touches the disk. With root "/srv/q", the path "/srv/q/x//./y"
// first splits into srv, q, x, y; two components match the root and x, y are returned. An empty
// result stands for the root itself.
Result<std::vector<std::string>> components_beneath(std::string_view root, std::string_view path) {
  // A system call would stop reading at the NUL and act on a shorter name than the one checked
  // here.
  if (path.find('\0') != std::string_view::npos) {
    return os_error(EINVAL, fmt::format("a path beneath {} with a NUL byte", root));
  }
  std::vector<std::string> parts;
  // The bound is inclusive so that the last component, or an empty path, still gets its round. For
  // "a/b" the slash is found at 1, then taken as 3, the size; `at` becomes 4 and the loop ends.
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, slash - at);
    // Refused rather than cancelled against the part before it: "a/../b" equals "b" only as long
    // as a is not a link.
    if (part == "..") {
      const std::string shown = path.starts_with('/') ? std::string(path) : path_join(root, path);
      return os_error(EXDEV, fmt::format("{} leads out of {}", shown, root));
    }
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = slash + 1;
  }
  if (!path.starts_with('/')) return parts;
  std::size_t skip = 0;
  // Whole components are compared, not a string prefix, so "/srv/q2/x" is not taken to lie under
  // "/srv/q". A root of "/" has no components and admits every absolute path without "..".
  for (std::size_t at = 0; at <= root.size();) {
    const std::size_t slash = std::min(root.find('/', at), root.size());
    const std::string_view part = root.substr(at, slash - at);
    if (!part.empty() && part != ".") {
      // The size check comes first: the path "/srv" runs out of parts before the root "/srv/q"
      // does, and counts as outside.
      if (skip >= parts.size() || parts[skip] != part) {
        return os_error(EXDEV, fmt::format("{} lies outside {}", path, root));
      }
      ++skip;
    }
    at = slash + 1;
  }
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(skip));
  return parts;
}

std::string path_beneath(std::string_view root, const std::vector<std::string>& parts) {
  // The root alone is returned as it stands, with no slash added.
  if (parts.empty()) return std::string(root);
  return path_join(root, joined(parts, parts.size()));
}

// The wording is picked by errno alone and the cause's own text is dropped, which keeps the
// server's directories out of the reply. ENOENT with "the import root" ends in "there is no such
// file in the import root".
EngineError client_path_error(const EngineError& cause, std::string_view subject, std::string_view given,
                              std::string_view root) {
  const int err = cause.os_error();
  // Zero means that the error did not come from the operating system, so there is no code to
  // translate.
  if (err == 0) return cause;
  std::string reason;
  switch (err) {
    case EXDEV: reason = fmt::format("the path leads out of {}", root.empty() ? "its root" : root); break;
    case ENOENT: reason = root.empty() ? "there is no such file" : fmt::format("there is no such file in {}", root); break;
    case ENOTDIR: reason = "a directory on the way is a file"; break;
    case ELOOP: reason = "the path passes through a symbolic link, which is not followed"; break;
    case EISDIR: reason = "it is a directory"; break;
    case EINVAL: reason = "it is not a regular file"; break;
    case EACCES:
    case EPERM: reason = "permission denied"; break;
    case ENAMETOOLONG: reason = "the path is too long"; break;
    // Errors such as EIO or ENOSPC are not about the path the client gave, so they go back whole.
    default: return cause;
  }
  return query_error("{}: {} '{}': {}", kClientPathErrorCode, subject, given, reason);
}

// --- the confined file system over descriptors -----------------------------------------

ConfinedFileSystem::ConfinedFileSystem(int fd, std::string root) : fd_(fd), root_(std::move(root)) {}

// Acts on every instance in the process. Turning it on also clears a remembered ENOSYS; a kernel
// without openat2 then sets the flag again at the next walk below a root.
void ConfinedFileSystem::use_openat2(bool on) { g_no_openat2.store(!on, std::memory_order_relaxed); }

ConfinedFileSystem::~ConfinedFileSystem() { close_fd(fd_); }

Result<std::shared_ptr<ConfinedFileSystem>> ConfinedFileSystem::open_root(const std::string& root) {
  // The stored root must be canonical, because components_beneath compares absolute paths with it
  // as text.
  const std::string canonical = QDB_TRY(posix_file_system()->canonical(root));
  const int fd = open_retrying(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return os_error(errno, canonical);
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<ConfinedFileSystem>(new ConfinedFileSystem(fd, canonical));
}

// Resolves everything but the last component and does not check that this one exists, so create
// and rename targets can use it too. "a/b/c" opens "a/b" and leaves "c"; a plain "c" borrows fd_
// and opens nothing.
Result<ConfinedFileSystem::Place> ConfinedFileSystem::locate(const std::string& path) const {
  std::vector<std::string> parts = QDB_TRY(components_beneath(root_, path));
  Place place;
  // Built before the last component is moved out of `parts`, or messages would name the parent
  // directory instead.
  place.shown = path_beneath(root_, parts);
  if (parts.empty()) {
    place.dir = fd_;
    // With "." the *at calls work on the root itself: stat describes it, and opening it for
    // reading ends in EISDIR.
    place.name = ".";
    return place;
  }
  place.name = std::move(parts.back());
  parts.pop_back();
  if (parts.empty()) {
    place.dir = fd_;
    return place;
  }
  place.parent = OwnedFd(open_directory_beneath(fd_, parts));
  if (place.parent.get() < 0) return os_error(errno, place.shown);
  place.dir = place.parent.get();
  return place;
}

// The caller owns the descriptor returned: sync_dir wraps it, list hands it on and beneath gives
// it to a new object.
Result<int> ConfinedFileSystem::open_directory(const std::vector<std::string>& parts, const std::string& shown) const {
  const int fd = open_directory_beneath(fd_, parts);
  if (fd < 0) return os_error(errno, shown);
  return fd;
}

Result<std::unique_ptr<File>> ConfinedFileSystem::open(const std::string& path, OpenMode mode, std::uint32_t perms) {
  Place p = QDB_TRY(locate(path));
  // O_NONBLOCK: a FIFO swapped in opens without waiting for a writer, and
  // is refused below; it changes nothing for a regular file.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  switch (mode) {
    case OpenMode::Read: flags |= O_RDONLY; break;
    case OpenMode::Write: flags |= O_RDWR; break;
    // O_EXCL makes an existing name fail with EEXIST, even when it is a dangling link. Only this
    // mode creates, so `perms` has no effect in the other two, and a missing file there is ENOENT.
    case OpenMode::CreateExclusive: flags |= O_RDWR | O_CREAT | O_EXCL; break;
  }
  OwnedFd fd(openat_retrying(p.dir, p.name.c_str(), flags, static_cast<mode_t>(perms)));
  if (fd.get() < 0) return os_error(errno, p.shown);
  struct stat st;
  // The type is read from the open descriptor and not from the name, so it belongs to the very
  // file that is returned, whatever the name points at by now.
  if (::fstat(fd.get(), &st) != 0) return os_error(errno, p.shown);
  if (!S_ISREG(st.st_mode)) return os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, p.shown);
  return posix_file_from_descriptor(fd.release(), std::move(p.shown));
}

// Makes the last component only; a missing parent fails in locate. Nothing is synced here, so a
// caller that needs the new entry to be durable calls sync_dir on the parent.
Result<> ConfinedFileSystem::create_dir(const std::string& path, std::uint32_t perms) {
  const Place p = QDB_TRY(locate(path));
  if (::mkdirat(p.dir, p.name.c_str(), static_cast<mode_t>(perms)) != 0) return os_error(errno, p.shown);
  return {};
}

Result<> ConfinedFileSystem::sync_dir(const std::string& path) {
  const std::vector<std::string> parts = QDB_TRY(components_beneath(root_, path));
  const std::string shown = path_beneath(root_, parts);
  // Stays empty for the root, so that fd_ is used but not closed on return.
  OwnedFd owned;
  int fd = fd_;
  if (!parts.empty()) {
    owned = OwnedFd(QDB_TRY(open_directory(parts, shown)));
    fd = owned.get();
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return os_error(errno, shown);
  }
  return {};
}

// An existing target is replaced, as renameat does. Both places must outlive the call, since they
// own the directories it works in.
Result<> ConfinedFileSystem::rename(const std::string& from, const std::string& to) {
  const Place a = QDB_TRY(locate(from));
  const Place b = QDB_TRY(locate(to));
  if (::renameat(a.dir, a.name.c_str(), b.dir, b.name.c_str()) != 0) {
    return os_error(errno, fmt::format("{} -> {}", a.shown, b.shown));
  }
  return {};
}

Result<> ConfinedFileSystem::rename_no_replace(const std::string& from, const std::string& to) {
  const Place a = QDB_TRY(locate(from));
  const Place b = QDB_TRY(locate(to));
  return rename_at_no_replace(a.dir, a.name.c_str(), b.dir, b.name.c_str(), fmt::format("{} -> {}", a.shown, b.shown));
}

Result<> ConfinedFileSystem::remove(const std::string& path) {
  const Place p = QDB_TRY(locate(path));
  // Without AT_REMOVEDIR a directory is refused; remove_dir in turn takes nothing but an empty
  // directory.
  if (::unlinkat(p.dir, p.name.c_str(), 0) != 0) return os_error(errno, p.shown);
  return {};
}

Result<> ConfinedFileSystem::remove_dir(const std::string& path) {
  const Place p = QDB_TRY(locate(path));
  if (::unlinkat(p.dir, p.name.c_str(), AT_REMOVEDIR) != 0) return os_error(errno, p.shown);
  return {};
}

Result<std::vector<std::string>> ConfinedFileSystem::list(const std::string& dir) {
  const std::vector<std::string> parts = QDB_TRY(components_beneath(root_, dir));
  const std::string shown = path_beneath(root_, parts);
  // Even for the root this is a newly opened descriptor with a read position of its own, so
  // listings running at once do not disturb each other.
  return list_directory_descriptor(QDB_TRY(open_directory(parts, shown)), shown);
}

Result<std::uint64_t> ConfinedFileSystem::file_size(const std::string& path) {
  const Place p = QDB_TRY(locate(path));
  struct stat st;
  if (::fstatat(p.dir, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno, p.shown);
  return static_cast<std::uint64_t>(st.st_size);
}

Result<EntryKind> ConfinedFileSystem::entry_kind(const std::string& path) { return QDB_TRY(stat(path)).kind; }

Result<std::unique_ptr<FileLock>> ConfinedFileSystem::lock(const std::string& path) {
  const Place p = QDB_TRY(locate(path));
  // O_CREAT without O_EXCL lets the first caller create the lock file and later ones open the same
  // one.
  const int fd = openat_retrying(p.dir, p.name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno, p.shown);
  return lock_descriptor(fd, p.shown);
}

// A missing entry is a result here, not an error, and it is recognised twice: when a directory on
// the way is absent and when the last name is. A file in the place of a directory stays an error
// (ENOTDIR). entry_kind and canonical build on this.
Result<FileStatus> ConfinedFileSystem::stat(const std::string& path) {
  auto p = locate(path);
  if (!p) {
    // A directory missing on the way: the entry is missing too.
    if (is_os_error(p.error(), ENOENT)) return FileStatus{};
    return Unexpected(std::move(p.error()));
  }
  struct stat st;
  if (::fstatat(p->dir, p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return FileStatus{};
    return os_error(errno, p->shown);
  }
  return status_of(st);
}

Result<std::string> ConfinedFileSystem::canonical(const std::string& path) {
  const std::vector<std::string> parts = QDB_TRY(components_beneath(root_, path));
  const std::string shown = path_beneath(root_, parts);
  // stat serves only to prove that the entry exists; the answer comes from the text, so "a//./b"
  // under "/srv/q" gives "/srv/q/a/b".
  if (QDB_TRY(stat(path)).kind == EntryKind::Missing) return os_error(ENOENT, shown);
  return shown;
}

Result<std::shared_ptr<FileSystem>> ConfinedFileSystem::beneath(const std::string& dir) {
  const std::vector<std::string> parts = QDB_TRY(components_beneath(root_, dir));
  std::string shown = path_beneath(root_, parts);
  const int fd = QDB_TRY(open_directory(parts, shown));
  // The child needs nothing from this object afterwards and may outlive it. `shown` can serve as
  // its root because it is a canonical root plus components just opened without following a link.
  return std::shared_ptr<FileSystem>(new ConfinedFileSystem(fd, std::move(shown)));
}

// --- the lexical view of a file system without links -----------------------------------

namespace {

// `path` with "." and ".." resolved lexically, absolute; a relative path
// starts at the root.
std::string lexical_absolute(std::string_view path) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    at = slash + 1;
  }
  return path_beneath("/", parts);
}

// The tree beneath one directory of a file system that has no links (the
// test file system): containment is lexical, each path handed on whole.
class SubtreeView final : public FileSystem {
 public:
  SubtreeView(FileSystem& base, std::string root) : base_(base), root_(std::move(root)) {}

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode, std::uint32_t perms) override {
    return base_.open(QDB_TRY(full(path)), mode, perms);
  }
  Result<> create_dir(const std::string& path, std::uint32_t perms) override {
    return base_.create_dir(QDB_TRY(full(path)), perms);
  }
  Result<> sync_dir(const std::string& path) override { return base_.sync_dir(QDB_TRY(full(path))); }
  Result<> rename(const std::string& from, const std::string& to) override {
    return base_.rename(QDB_TRY(full(from)), QDB_TRY(full(to)));
  }
  Result<> rename_no_replace(const std::string& from, const std::string& to) override {
    return base_.rename_no_replace(QDB_TRY(full(from)), QDB_TRY(full(to)));
  }
  Result<> remove(const std::string& path) override { return base_.remove(QDB_TRY(full(path))); }
  Result<> remove_dir(const std::string& path) override { return base_.remove_dir(QDB_TRY(full(path))); }
  Result<std::vector<std::string>> list(const std::string& dir) override { return base_.list(QDB_TRY(full(dir))); }
  Result<std::uint64_t> file_size(const std::string& path) override { return base_.file_size(QDB_TRY(full(path))); }
  Result<EntryKind> entry_kind(const std::string& path) override { return base_.entry_kind(QDB_TRY(full(path))); }
  Result<std::unique_ptr<FileLock>> lock(const std::string& path) override { return base_.lock(QDB_TRY(full(path))); }
  Result<FileStatus> stat(const std::string& path) override { return base_.stat(QDB_TRY(full(path))); }
  Result<std::string> canonical(const std::string& path) override { return base_.canonical(QDB_TRY(full(path))); }
  Result<std::shared_ptr<FileSystem>> beneath(const std::string& dir) override {
    // The base gets the full path, so a view taken from a view refers to the base directly and not
    // through this one.
    return base_.beneath(QDB_TRY(full(dir)));
  }

 private:
  // Every operation passes its paths through here, and QDB_TRY returns before the base is called
  // when one is refused. Under the root "/db", "t/1" becomes "/db/t/1" and "../x" fails with
  // EXDEV.
  Result<std::string> full(const std::string& path) const {
    return path_beneath(root_, QDB_TRY(components_beneath(root_, path)));
  }

  // Borrowed, so the file system must outlive each view made from it, including those returned by
  // FileSystem::beneath.
  FileSystem& base_;
  std::string root_;
};

}  // namespace

// The default for file systems without links: resolves the path as text, then asks entry_kind
// whether anything is there.
Result<std::string> FileSystem::canonical(const std::string& path) {
  if (path.find('\0') != std::string::npos) return os_error(EINVAL, "path with a NUL byte");
  std::string out = lexical_absolute(path);
  if (QDB_TRY(entry_kind(out)) == EntryKind::Missing) return os_error(ENOENT, path);
  return out;
}

Result<std::shared_ptr<FileSystem>> FileSystem::beneath(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return os_error(EINVAL, "path with a NUL byte");
  std::string root = lexical_absolute(dir);
  // The kind is checked once, when the view is made; later calls through the view rely on the base
  // to report a directory that has since gone.
  switch (QDB_TRY(entry_kind(root))) {
    case EntryKind::Missing: return os_error(ENOENT, root);
    case EntryKind::Regular: return os_error(ENOTDIR, root);
    case EntryKind::Other: return os_error(ELOOP, root);
    case EntryKind::Directory: break;
  }
  return std::shared_ptr<FileSystem>(std::make_shared<SubtreeView>(*this, std::move(root)));
}

// --- tree walks ----------------------------------------------------------------------

namespace {

constexpr int kMaxTreeDepth = 32;

// An empty `dir` is the start of a walk. Adding a slash there would give "/name", an absolute path
// that a confined tree refuses as outside its root.
std::string child_of(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// Removes children before their directory, since only an empty one can be removed. The first error
// ends the walk, and what was already removed stays removed. The top entry has depth 0, so depth
// 32 is still handled and 33 is refused.
Result<> remove_entry(FileSystem& fs, const std::string& path, int depth) {
  // A store is a few levels deep; anything deeper is not ours to walk.
  if (depth > kMaxTreeDepth) {
    return Unexpected(EngineError::io(fmt::format("directory tree too deep to remove: {}", path)));
  }
  const EntryKind kind = QDB_TRY(fs.entry_kind(path));
  switch (kind) {
    case EntryKind::Missing:
      return {};
    case EntryKind::Directory: {
      for (const std::string& name : QDB_TRY(fs.list(path))) QDB_TRY(remove_entry(fs, child_of(path, name), depth + 1));
      auto r = fs.remove_dir(path);
      // ENOENT is no failure: something else removed the entry after it was looked up, which is
      // the wanted outcome.
      if (!r && !is_os_error(r.error(), ENOENT)) return r;
      return {};
    }
    case EntryKind::Regular:
    case EntryKind::Other: {
      // unlink removes a symbolic link itself, never its target.
      auto r = fs.remove(path);
      if (!r && !is_os_error(r.error(), ENOENT)) return r;
      return {};
    }
  }
  return {};
}

// An estimate that never fails: entries that vanish or cannot be read during the walk add nothing.
// A file with two hard links is counted once for each name.
std::uint64_t size_under(FileSystem& fs, const std::string& dir, int depth) {
  if (depth > kMaxTreeDepth) return 0;
  const auto names = fs.list(dir.empty() ? "." : dir);
  if (!names) return 0;
  std::uint64_t total = 0;
  for (const std::string& name : *names) {
    const std::string child = child_of(dir, name);
    const auto st = fs.stat(child);
    if (!st) continue;
    std::uint64_t add = 0;
    if (st->kind == EntryKind::Directory) {
      add = size_under(fs, child, depth + 1);
    } else if (st->kind == EntryKind::Regular) {
      add = st->size;
    }
    // Caps the sum instead of wrapping. With `total` 5 below UINT64_MAX and `add` 10, 10 > 5 holds
    // and the result is UINT64_MAX.
    total = add > UINT64_MAX - total ? UINT64_MAX : total + add;
  }
  return total;
}

}  // namespace

Result<> remove_tree(FileSystem& fs, const std::string& path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  const std::string name(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  // "a/b//" was trimmed to "a/b" and yields "b". "/" leaves an empty name, and "." or ".." names
  // no entry of its parent, so none of these can be removed.
  if (name.empty() || name == "." || name == "..") return os_error(EINVAL, path);
  // From here on only the bare name is used, relative to the parent opened once. `parent` keeps
  // that tree alive until the walk ends.
  auto parent = fs.beneath(parent_path(trimmed));
  if (!parent) {
    if (is_os_error(parent.error(), ENOENT)) return {};
    return Unexpected(std::move(parent.error()));
  }
  return remove_entry(**parent, name, 0);
}

std::uint64_t tree_size(FileSystem& fs, const std::string& dir) {
  const auto root = fs.beneath(dir);
  // A directory that cannot be opened gives 0, the same as an empty one.
  if (!root) return 0;
  return size_under(**root, "", 0);
}

}  // namespace qdb
