/*
 * Packs a data folder into a gzip tar and puts such a file back, working only through files and
 * descriptors. For packing, archive_instance walks the folder with TreeWriter, libarchive hands
 * the compressed bytes to write_cb, and the finished partial file is renamed to its destination.
 * For restoring, bytes flow from FileSource through the gzip and tar readers into Unpacker, which
 * builds a staging folder. Only when that is complete is the old folder renamed aside and the
 * staged one renamed into its place, so the live folder is untouched until the last steps. Errors
 * travel up as text, and descriptors are closed by their owners on every return.
 */
#include "admin/archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "admin/transfer_tasks.h"
#include "storage/fs.h"
#include "storage/gzip_source.h"
#include "storage/tar_reader.h"

namespace qdb::app {
namespace {

// Owns one descriptor, with -1 meaning none. It is copyable by the language's rules, so keep it as
// a local and do not copy it: two copies would close the same number twice.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// --- writing -----------------------------------------------------------------

struct WriteSink {
  // Borrowed: archive_instance keeps the descriptor in its FdCloser and closes it itself.
  int fd = -1;
  int error = 0;  // errno of the first failed write
};

// The callback libarchive calls with each output block. It loops because write may take only part
// of the block: of 8192 bytes, a first call taking 5000 leaves 3192 for the next round. On failure
// errno is saved in the sink before returning -1, since libarchive would not have a text for it.
la_ssize_t write_cb(struct archive*, void* data, const void* buffer, size_t length) {
  auto* sink = static_cast<WriteSink*>(data);
  const auto* p = static_cast<const char*>(buffer);
  std::size_t left = length;
  while (left > 0) {
    const ssize_t n = ::write(sink->fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink->error = errno;
      return -1;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return static_cast<la_ssize_t>(length);
}

// Freeing an archive that is still open can make libarchive close it first, which may call
// write_cb once more. The sink and the descriptor must therefore outlive the archive;
// archive_instance gets this by declaring them before it.
struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Walks a tree depth first: add picks the kind of item, add_folder calls add again for what it
// holds, and add_file copies the contents. The archive and the sink are borrowed and must outlive
// the writer. The first failure ends the whole walk.
class TreeWriter {
 public:
  TreeWriter(struct archive* a, const WriteSink& sink) : a_(a), sink_(sink) {}

  // The item at the path (links followed) as the entry name, and below it.
  Fallible<> add(const std::string& path, const std::string& name) {
    struct stat sb{};
    // Because stat follows links, a link is stored as the file or folder it points to, with that
    // target's mode and times. A dangling link fails here and with it the whole archive.
    if (::stat(path.c_str(), &sb) != 0) return std::unexpected(fmt::format("{}: {}", path, errno_text(errno)));
    if (S_ISDIR(sb.st_mode)) {
      // A link back to a folder on the current path would recurse forever.
      const std::pair key{sb.st_dev, sb.st_ino};
      if (!on_path_.insert(key).second) return std::unexpected(fmt::format("{} links back to a folder above it", path));
      auto done = add_folder(path, name, sb);
      // Only the folders between the top and the current item stay in the set. A folder reached
      // twice by two sibling links is therefore no loop and is stored twice.
      on_path_.erase(key);
      return done;
    }
    if (!S_ISREG(sb.st_mode)) return std::unexpected(fmt::format("{} is neither a file nor a folder", path));
    return add_file(path, name, sb);
  }

 private:
  Fallible<> header(const std::string& name, const struct stat& sb, bool folder, std::uint64_t size) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), folder ? AE_IFDIR : AE_IFREG);
    // All twelve mode bits are recorded here, but Unpacker applies only the lower nine: an entry
    // stored as 04755 comes back as 0755.
    archive_entry_set_perm(e.get(), sb.st_mode & 07777);
    archive_entry_set_uid(e.get(), sb.st_uid);
    archive_entry_set_gid(e.get(), sb.st_gid);
    archive_entry_set_mtime(e.get(), sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
    // libarchive expects exactly this many content bytes after the header, which is what add_file
    // counts down to; a folder has none.
    archive_entry_set_size(e.get(), folder ? 0 : static_cast<la_int64_t>(size));
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return std::unexpected(failure());
    return {};
  }

  // Writes the folder's own entry before its contents, so that a reader meets each parent first.
  // Unpacker::finish relies on this order when it goes backwards.
  Fallible<> add_folder(const std::string& path, const std::string& name, const struct stat& sb) {
    if (auto h = header(name, sb, true, 0); !h) return h;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) return std::unexpected(fmt::format("{}: {}", path, errno_text(errno)));
    std::vector<std::string> names;
    // A null from readdir means either the end or a failure, and only errno tells them apart, so
    // it is cleared before the loop and checked after it.
    errno = 0;
    while (const dirent* d = ::readdir(dir.get())) {
      const std::string_view n = d->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    if (errno != 0) return std::unexpected(fmt::format("{}: {}", path, errno_text(errno)));
    // readdir gives names in no fixed order; sorting makes the order of entries the same for the
    // same tree.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (auto r = add(path + "/" + n, name + "/" + n); !r) return r;
    }
    return {};
  }

  Fallible<> add_file(const std::string& path, const std::string& name, const struct stat& sb) {
    FdCloser in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return std::unexpected(fmt::format("{}: {}", path, errno_text(errno)));
    const auto size = static_cast<std::uint64_t>(sb.st_size);
    if (auto h = header(name, sb, false, size); !h) return h;
    std::uint64_t left = size;
    while (left > 0) {
      // Reads no further than the size promised in the header, so bytes appended to the file
      // meanwhile are left out. A file of 100000 bytes takes a read of up to 65536 and then one of
      // up to 34464.
      const ssize_t n = ::read(in.fd, buffer_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(fmt::format("{}: {}", path, errno_text(errno)));
      // The header promised the size: a file that shrank meanwhile cannot
      // be written truthfully.
      if (n == 0) return std::unexpected(fmt::format("{} changed while it was archived", path));
      if (archive_write_data(a_, buffer_.data(), static_cast<std::size_t>(n)) < 0) return std::unexpected(failure());
      left -= static_cast<std::uint64_t>(n);
    }
    return {};
  }

  // The errno saved by write_cb comes first, as it names the real cause (a full disk, say);
  // libarchive's own text covers the rest, and the fixed text covers a null one.
  std::string failure() const {
    if (sink_.error != 0) return errno_text(sink_.error);
    const char* text = archive_error_string(a_);
    return text ? text : "the archive could not be written";
  }

  struct archive* a_;
  const WriteSink& sink_;
  // Device and inode together identify a folder whatever name or link led to it.
  std::set<std::pair<dev_t, ino_t>> on_path_;
  std::array<char, 65536> buffer_{};
};

// The canonical form of a path that may not exist yet: its deepest existing
// folder resolved, the rest appended.
std::string resolved(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return std::filesystem::weakly_canonical(abs, ec).string();
}

// Compares whole components, not just a prefix. "/srv/data/x" is inside "/srv/data", but
// "/srv/data2" is not, because the character after the prefix is '2' and not a separator. A folder
// ending in '/', such as the root itself, already carries its separator. Both paths should come
// from resolved, or links and ".." would mislead the comparison.
bool inside(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) &&
                            (folder.ends_with('/') || path[folder.size()] == '/'));
}

// --- reading -----------------------------------------------------------------

class FileSource final : public ArchiveByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    for (;;) {
      const ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(EngineError::io(errno_text(errno)));
    }
  }

 private:
  int fd_;
};

// What a small file claiming gigabytes is refused with.
constexpr std::string_view kUnpacksTooLarge = "it unpacks to more than the free disk space";

// The entry's name split into components, "./" and trailing separators
// dropped; none when the name may not be unpacked.
std::optional<std::vector<std::string>> entry_components(std::string_view name) {
  // An embedded NUL is refused because the names are later passed on as C strings, which would end
  // at it and so create a different name from the one checked.
  if (name.size() > kMaxArchiveName || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!archive_entry_name_is_safe(name)) return std::nullopt;
  return path_components(name);
}

// Creates entries below one open folder, addressing each from its parent's descriptor. Contents
// are written as entries arrive, while folder modes and times wait in folders_ until finish, which
// must be called after the last entry. The root descriptor is borrowed.
class Unpacker {
 public:
  explicit Unpacker(int root) : root_(root) {}
  ~Unpacker() {
    for (int fd : open_) ::close(fd);
  }

  Fallible<> folder(const std::vector<std::string>& parts, const TarEntry& e) {
    auto held = parent_of(parts);
    if (!held) return std::unexpected(std::move(held.error()));
    const int parent = *held;
    // An existing name is accepted, since an earlier entry may already have made this folder on
    // the way to its own parent. If a file holds the name instead, the open with O_DIRECTORY in
    // finish fails.
    if (::mkdirat(parent, parts.back().c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
    // Its own mode last: a read-only folder would refuse what goes inside.
    folders_.push_back(Folder{parts, e.mode & 0777, e.uid, e.gid, e.mtime});
    return {};
  }

  // Writes the entry the reader currently stands on, so it must be called before the reader moves
  // to the next one. The parts must not be empty.
  Fallible<> file(const std::vector<std::string>& parts, const TarEntry& e, TarReader& reader) {
    auto held = parent_of(parts);
    if (!held) return std::unexpected(std::move(held.error()));
    const int parent = *held;
    // O_EXCL makes a second entry of the same name fail instead of overwriting the first. The mode
    // stays 0600 until the contents are complete.
    FdCloser out{::openat(parent, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) return std::unexpected(fmt::format("{}: {}", join(parts), errno_text(errno)));
    for (;;) {
      auto n = reader.read(buffer_);
      if (!n) return std::unexpected(n.error().text());
      if (*n == 0) break;
      const auto* p = buffer_.data();
      std::size_t left = *n;
      while (left > 0) {
        const ssize_t w = ::write(out.fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return std::unexpected(fmt::format("{}: {}", join(parts), errno_text(errno)));
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
    // Has to follow the last write, which would set the modification time anew.
    apply_owner_and_times(out.fd, e.uid, e.gid, e.mtime);
    if (::fchmod(out.fd, e.mode & 0777) != 0) return std::unexpected(errno_text(errno));
    // Staged files reach the disk before the current data is moved aside.
    if (::fsync(out.fd) != 0) return std::unexpected(errno_text(errno));
    return {};
  }

  // Gives the folders their final owner, time and mode, last recorded first. With "data" and then
  // "data/db" recorded, "data/db" is done first; the other way round, a "data" without search
  // permission could no longer be passed through to reach it. Creating files changes a folder's
  // time as well, so this cannot run before everything is unpacked.
  Fallible<> finish() {
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      std::string path;
      for (const auto& p : it->parts) path = path.empty() ? p : path + "/" + p;
      FdCloser fd{::openat(root_, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
      if (fd.fd < 0) return std::unexpected(fmt::format("{}: {}", path, errno_text(errno)));
      apply_owner_and_times(fd.fd, it->uid, it->gid, it->mtime);
      if (::fchmod(fd.fd, it->mode) != 0) return std::unexpected(errno_text(errno));
      (void)::fsync(fd.fd);
    }
    return {};
  }

 private:
  struct Folder {
    std::vector<std::string> parts;
    std::uint32_t mode;
    std::int64_t uid, gid, mtime;
  };

  static std::string join(const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts) s = s.empty() ? p : s + "/" + p;
    return s;
  }

  // Results are ignored on purpose of keeping the restore going: a file system that refuses an
  // owner or a time does not fail it. UTIME_OMIT leaves the access time as it is.
  static void apply_owner_and_times(int fd, std::int64_t uid, std::int64_t gid, std::int64_t mtime) {
    // Owners come from another machine's accounts; only root may give them.
    if (::geteuid() == 0) (void)::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
    (void)::futimens(fd, times);
  }

  // The folder that holds the last component, every folder on the way
  // created when missing and opened without following links.
  Fallible<int> parent_of(const std::vector<std::string>& parts) {
    int at = root_;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (::mkdirat(at, parts[i].c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
      const int next = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return std::unexpected(fmt::format("{}: {}", parts[i], errno_text(errno)));
      open_.push_back(next);
      at = next;
    }
    return at;
  }

  int root_;
  std::vector<int> open_;  // closed with the unpacker
  std::vector<Folder> folders_;
  std::array<std::uint8_t, 65536> buffer_{};
};

// Has a resolution of one second, so two calls can give the same stamp. If the local time cannot
// be had, a zeroed value is formatted instead of failing.
std::string local_stamp() {
  const time_t t = ::time(nullptr);
  struct tm local{};
  if (::localtime_r(&t, &local) == nullptr) local = tm{};
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

// Best effort: a failure is swallowed, and a path that does not exist is no error. A link is
// removed itself, not what it points to.
void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Unpacks the gzip tar into the open staging folder.
Fallible<> unpack(int archive_fd, int staging_fd, std::uint64_t budget) {
  FileSource file(archive_fd);
  // The same budget goes to the gzip layer and to the tar reader, with the same text for going
  // over it.
  GzipSource gzip(file, budget, std::string(kUnpacksTooLarge));
  TarReaderOptions options;
  options.budget = budget;
  options.budget_message = std::string(kUnpacksTooLarge);
  TarReader reader(gzip, options);
  Unpacker unpacker(staging_fd);
  std::size_t entries = 0;
  for (;;) {
    auto next = reader.next();
    if (!next) return std::unexpected(next.error().text());
    if (!*next) break;
    ++entries;
    const TarEntry& e = **next;
    const auto parts = entry_components(e.path);
    if (!parts) return std::unexpected(fmt::format("the entry name \"{}\" may not be unpacked", e.path));
    // In tar, '0' and the older NUL both mark a regular file, and '7' a contiguous one, which is
    // treated the same.
    const bool is_file = e.type_flag == '0' || e.type_flag == '\0' || e.type_flag == '7';
    const bool is_folder = e.type_flag == '5';
    if ((!is_file && !is_folder) || e.sparse) {
      return std::unexpected(fmt::format("{} is a link or a special file, which an instance archive never holds", e.path));
    }
    // Already counted as an entry, so an archive of nothing but "./" passes the check for
    // emptiness below; restore_instance then refuses it for having no data folder.
    if (parts->empty()) continue;  // the archive's own "./"
    if (is_folder) {
      if (auto r = unpacker.folder(*parts, e); !r) return r;
    } else if (auto r = unpacker.file(*parts, e, reader); !r) {
      return r;
    }
  }
  // The reader must finish without error before the folders get their final modes, so a failure
  // here ends the unpacking first.
  if (auto f = reader.finish(); !f) return std::unexpected(f.error().text());
  if (entries == 0) return std::unexpected(std::string("the archive holds nothing"));
  return unpacker.finish();
}

}  // namespace

// Callers append suffixes to the result: with "/srv/data/" left as it is, a suffix would name
// something inside the folder instead of beside it. An empty path stays empty.
std::string normalised_folder(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

Fallible<std::uint64_t> archive_instance(const std::string& data_folder_in, const std::string& destination) {
  const std::string data_folder = normalised_folder(data_folder_in);
  struct stat sb{};
  if (::stat(data_folder.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    return std::unexpected(fmt::format("{} does not exist yet; start the instance once first", data_folder));
  }
  // The archive would grow while it packs itself.
  if (inside(resolved(destination), resolved(data_folder))) {
    return std::unexpected(fmt::format("an archive of {} cannot be written inside it", data_folder));
  }
  // Everything is written under this name and renamed only once complete, so the destination never
  // shows half an archive and a file already there survives a failure before the rename. O_TRUNC
  // discards what an earlier run left.
  const std::string partial = with_extension(destination, "partial");
  FdCloser out{::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (out.fd < 0) return std::unexpected(fmt::format("could not create {}: {}", partial, errno_text(errno)));
  (void)::fchmod(out.fd, 0600);  // an existing partial file keeps no wider mode

  WriteSink sink{out.fd, 0};
  std::unique_ptr<struct archive, ArchiveFree> a(archive_write_new());
  if (!a) return std::unexpected(std::string("out of memory"));
  const auto lib_error = [&]() -> std::string {
    if (sink.error != 0) return errno_text(sink.error);
    const char* t = archive_error_string(a.get());
    return t ? t : "the archive could not be written";
  };
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_filter_option(a.get(), "gzip", "compression-level", "6") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), 8192) != ARCHIVE_OK ||
      // No zero padding after the gzip trailer: a reader takes it for a
      // further, broken member.
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &sink, nullptr, write_cb, nullptr) != ARCHIVE_OK) {
    return std::unexpected(lib_error());
  }
  {
    TreeWriter tree(a.get(), sink);
    if (auto r = tree.add(data_folder, "data"); !r) {
      return std::unexpected(fmt::format("could not archive {}: {}", data_folder, r.error()));
    }
  }
  // Closing writes out the last compressed bytes and the gzip trailer through write_cb, so it must
  // come before fsync, and its result counts like that of a write.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return std::unexpected(lib_error());
  a.reset();
  if (::fsync(out.fd) != 0) return std::unexpected(errno_text(errno));
  // The exchange sets the holder to -1, so its destructor does not close the descriptor again. The
  // close is done by hand because some file systems report a failed write only here.
  if (::close(std::exchange(out.fd, -1)) != 0) return std::unexpected(errno_text(errno));
  if (::rename(partial.c_str(), destination.c_str()) != 0) return std::unexpected(errno_text(errno));
  (void)sync_parent_folder(destination);
  if (::stat(destination.c_str(), &sb) != 0) return std::unexpected(errno_text(errno));
  return static_cast<std::uint64_t>(sb.st_size);
}

// The order protects the current data: check the paths, open the archive, unpack into staging,
// check the result, move the old folder aside, move the new one in. An error before the move aside
// leaves the current folder as it was.
Fallible<std::optional<std::string>> restore_instance(const std::string& archive, const std::string& data_folder_in) {
  const std::string data_folder = normalised_folder(data_folder_in);
  const std::string staging = with_extension(data_folder, "restoring");
  // Clearing the staging folder must never reach the live data.
  if (inside(resolved(staging), resolved(data_folder))) {
    return std::unexpected(fmt::format("{} cannot be restored in place: its staging folder {} would be the data itself",
                                       data_folder, staging));
  }
  // Opened first: an archive that cannot be read leaves nothing behind.
  FdCloser in{::open(archive.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(fmt::format("could not open {}: {}", archive, errno_text(errno)));
  // Removes what an interrupted earlier restore left; files still there would make the exclusive
  // creation in Unpacker::file fail.
  remove_tree(staging);
  std::error_code ec;
  std::filesystem::create_directories(staging, ec);
  if (ec) return std::unexpected(ec.message());
  FdCloser staging_fd{::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (staging_fd.fd < 0) return std::unexpected(errno_text(errno));

  struct statvfs vfs{};
  std::uint64_t free = 0;
  // f_bavail counts the blocks open to ordinary users, without those reserved for root. If the
  // call fails, free stays 0 and so does the budget.
  if (::fstatvfs(staging_fd.fd, &vfs) == 0) free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  // With 100 MiB free the budget is 84 MiB; with 10 MiB it is 0, as the unsigned subtraction would
  // otherwise wrap round to a huge number.
  const std::uint64_t budget = free > kRestoreFreeReserve ? free - kRestoreFreeReserve : 0;
  if (auto r = unpack(in.fd, staging_fd.fd, budget); !r) {
    return std::unexpected(fmt::format("{} is not a Corvane archive: {}", archive, r.error()));
  }
  const std::string staged = staging + "/data";
  struct stat sb{};
  // lstat does not follow links, so only a real folder named "data" at the top is accepted.
  if (::lstat(staged.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    remove_tree(staging);
    return std::unexpected(fmt::format("{} is not a Corvane archive (no data folder)", archive));
  }
  (void)::fsync(staging_fd.fd);

  std::optional<std::string> aside;
  // lstat also finds a data folder that is itself a link; the rename below then moves the link and
  // not its target.
  if (::lstat(data_folder.c_str(), &sb) == 0) {
    aside = fmt::format("{}.before-restore-{}", data_folder, local_stamp());
    // RENAME_NOREPLACE lets the kernel refuse a name already taken, for example by another restore
    // in the same second, without a gap between check and move.
    if (::renameat2(AT_FDCWD, data_folder.c_str(), AT_FDCWD, aside->c_str(), RENAME_NOREPLACE) != 0) {
      return std::unexpected(fmt::format("could not move the current data aside: {}", errno_text(errno)));
    }
  }
  const auto parent = std::filesystem::path(data_folder).parent_path();
  // A bare relative name such as "data" has no parent part, and there is nothing to create for it.
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(ec.message());
  }
  if (::rename(staged.c_str(), data_folder.c_str()) != 0) return std::unexpected(errno_text(errno));
  (void)sync_parent_folder(data_folder);
  remove_tree(staging);
  // Empty when no data folder existed before.
  return aside;
}

}  // namespace qdb::app
