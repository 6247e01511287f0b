#include "db/dump_paths.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "storage/confined_fs.h"
#include "storage/fs.h"
#include "storage/snapshot.h"
#include "storage/snapshot_writer.h"
#include "storage/storage_meta.h"
#include "util/mutex.h"

namespace qdb {
namespace {

std::atomic<std::uint64_t> g_dump_seq{0};

// The targets dumps of this process are writing, by their directory's
// identity and the name. Two writers of one target would share its
// temporary.
struct Claims {
  std::mutex mu;
  std::set<std::string> held;
};
Claims& claims() {
  static Claims* c = new Claims();  // never destroyed: dumps may outlive statics
  return *c;
}

bool bare_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// `rest` after `prefix`, when the path's components begin with it.
std::optional<std::vector<std::string>> strip_prefix(const std::vector<std::string>& path,
                                                     const std::vector<std::string>& prefix) {
  if (path.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), path.begin())) return std::nullopt;
  return std::vector<std::string>(path.begin() + static_cast<std::ptrdiff_t>(prefix.size()), path.end());
}

std::string join(const std::string& dir, std::string_view name) {
  return dir == "/" ? fmt::format("/{}", name) : fmt::format("{}/{}", dir, name);
}

// What tells two directories apart: the file id where the file system has
// one, else the path.
std::string identity_key(const FileStatus& st, const std::string& path) {
  if (st.id) return fmt::format("{}:{}", st.id->device, st.id->inode);
  return path;
}

// A refusal of the client's dump path: its fault, told in its words.
template <class... A>
EngineError refused(fmt::format_string<A...> f, A&&... a) {
  return query_error("{}: {}", kClientPathErrorCode, fmt::format(f, std::forward<A>(a)...));
}

// The directory part of a path as written, with its slash ("" for none).
std::string_view written_dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// A link or something that is no directory where a directory was expected.
bool no_directory(const EngineError& e) { return is_os_error(e, ELOOP) || is_os_error(e, ENOTDIR); }

// Whether the entry may be replaced by a dump: absent (false), or a regular
// file that a snapshot writer made (true). A target must be a finished
// snapshot; a temporary may also be one the streaming writer left unfinished,
// which starts with zero bytes where the header goes.
Result<bool> check_replaceable(FileSystem& dir, const std::string& name, const std::string& shown, bool temporary) {
  const FileStatus st = QDB_TRY(dir.stat(name));
  if (st.kind == EntryKind::Missing) return false;
  auto refuse = [&]() -> Result<bool> {
    if (temporary) {
      return Unexpected(refused("refusing to write a dump through {}: that name is taken by a file no dump wrote", shown));
    }
    return Unexpected(refused("refusing to replace {}: it is not a snapshot or dump file", shown));
  };
  if (st.kind != EntryKind::Regular) return refuse();
  auto file = dir.open(name, OpenMode::Read);
  if (!file) {
    // Something else was swapped in since it was looked at.
    if (is_os_error(file.error(), ELOOP) || is_os_error(file.error(), EISDIR) || is_os_error(file.error(), EINVAL)) {
      return refuse();
    }
    return Unexpected(std::move(file.error()));
  }
  std::uint8_t head[kSnapshotMagic.size()] = {};
  const std::size_t got = QDB_TRY((*file)->read_at(0, head));
  const bool magic = std::equal(head, head + got, kSnapshotMagic.begin());
  if (!temporary) {
    if (got == sizeof head && magic) return true;
    return refuse();
  }
  const bool zeros = std::all_of(head, head + got, [](std::uint8_t b) { return b == 0; });
  if (magic || zeros) return true;
  return refuse();
}

// The directory a dump writes into, taking bare names only ("." is the
// directory itself); a rename onto a target that was absent when checked
// does not replace what appeared there since.
class DumpTargetFileSystem final : public FileSystem {
 public:
  DumpTargetFileSystem(std::shared_ptr<FileSystem> dir, std::string shown, std::optional<std::string> keep_absent)
      : dir_(std::move(dir)), shown_(std::move(shown)), keep_absent_(std::move(keep_absent)) {}

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode, std::uint32_t perms = 0600) override {
    QDB_TRY(check_name(path));
    return dir_->open(path, mode, perms);
  }
  Result<> create_dir(const std::string& path, std::uint32_t perms = 0700) override {
    QDB_TRY(check_name(path));
    return dir_->create_dir(path, perms);
  }
  Result<> sync_dir(const std::string& path) override {
    QDB_TRY(check_self(path));
    return dir_->sync_dir(".");
  }
  Result<> rename(const std::string& from, const std::string& to) override {
    QDB_TRY(check_name(from));
    QDB_TRY(check_name(to));
    if (!keep_absent_ || to != *keep_absent_) return dir_->rename(from, to);
    // The target was absent when checked: whatever appeared since was not
    // checked, so it is not replaced.
    auto r = dir_->rename_no_replace(from, to);
    if (!r && is_os_error(r.error(), EEXIST)) {
      return Unexpected(refused("refusing to replace {}{}: it appeared while the dump was written", shown_, to));
    }
    return r;
  }
  Result<> rename_no_replace(const std::string& from, const std::string& to) override {
    QDB_TRY(check_name(from));
    QDB_TRY(check_name(to));
    return dir_->rename_no_replace(from, to);
  }
  Result<> remove(const std::string& path) override {
    QDB_TRY(check_name(path));
    return dir_->remove(path);
  }
  Result<> remove_dir(const std::string& path) override {
    QDB_TRY(check_name(path));
    return dir_->remove_dir(path);
  }
  Result<std::vector<std::string>> list(const std::string& dir) override {
    QDB_TRY(check_self(dir));
    return dir_->list(".");
  }
  Result<std::uint64_t> file_size(const std::string& path) override {
    QDB_TRY(check_name(path));
    return dir_->file_size(path);
  }
  Result<EntryKind> entry_kind(const std::string& path) override {
    QDB_TRY(check_name(path));
    return dir_->entry_kind(path);
  }
  Result<FileStatus> stat(const std::string& path) override {
    QDB_TRY(check_name(path));
    return dir_->stat(path);
  }
  Result<std::unique_ptr<FileLock>> lock(const std::string& path) override { return refuse(path); }
  Result<std::string> canonical(const std::string& path) override { return refuse(path); }
  Result<std::shared_ptr<FileSystem>> beneath(const std::string& path) override { return refuse(path); }

 private:
  Unexpected refuse(const std::string& path) const {
    return Unexpected(EngineError::io_errno(ENOTSUP, shown_ + path));
  }
  Result<> check_name(const std::string& name) const {
    if (!bare_name(name)) return Unexpected(EngineError::io_errno(EINVAL, shown_ + name));
    return {};
  }
  Result<> check_self(const std::string& path) const {
    if (path != ".") return Unexpected(EngineError::io_errno(EINVAL, shown_ + path));
    return {};
  }

  std::shared_ptr<FileSystem> dir_;
  std::string shown_;  // the directory as the dump's caller wrote it, with its slash
  std::optional<std::string> keep_absent_;
};

}  // namespace

class DumpPlaceMaker {
 public:
  // Checks the target and its temporary in the directory and claims the
  // target for this process. Refusals name the target as `given` writes it.
  static Result<DumpPlace> make(std::shared_ptr<FileSystem> dir, std::string dir_path, const std::string& name,
                                std::string_view given) {
    const std::string path = join(dir_path, name);
    const std::string shown_dir(written_dir(given));
    const bool existed = QDB_TRY(check_replaceable(*dir, name, shown_dir + name, false));
    const std::string tmp = snapshot_temp_path(name);
    QDB_TRY(check_replaceable(*dir, tmp, shown_dir + tmp, true));
    const FileStatus st = QDB_TRY(dir->stat("."));
    DumpPlace place;
    place.claim_ = fmt::format("{}/{}", identity_key(st, dir_path), name);
    place.fs_ = std::make_shared<DumpTargetFileSystem>(std::move(dir), shown_dir,
                                                       existed ? std::nullopt : std::optional<std::string>(name));
    place.name_ = name;
    place.path_ = path;
    {
      Claims& c = claims();
      std::lock_guard lock(c.mu);
      if (!c.held.insert(place.claim_).second) return Unexpected(query_error("a dump to `{}` is already running", given));
    }
    place.claimed_ = true;
    return place;
  }

  static void release(DumpPlace& place) {
    if (!place.claimed_) return;
    Claims& c = claims();
    std::lock_guard lock(c.mu);
    c.held.erase(place.claim_);
    place.claimed_ = false;
  }
};

DumpPlace::DumpPlace(DumpPlace&& o) noexcept
    : fs_(std::move(o.fs_)),
      name_(std::move(o.name_)),
      path_(std::move(o.path_)),
      claim_(std::move(o.claim_)),
      claimed_(std::exchange(o.claimed_, false)) {}

DumpPlace& DumpPlace::operator=(DumpPlace&& o) noexcept {
  if (this != &o) {
    DumpPlaceMaker::release(*this);
    fs_ = std::move(o.fs_);
    name_ = std::move(o.name_);
    path_ = std::move(o.path_);
    claim_ = std::move(o.claim_);
    claimed_ = std::exchange(o.claimed_, false);
  }
  return *this;
}

DumpPlace::~DumpPlace() { DumpPlaceMaker::release(*this); }

FileSystem& DumpPlace::fs() const { return *fs_; }

Result<DumpPlace> place_backup_dump(FileSystem& fs, const std::string& db_dir, std::string_view name,
                                    std::string_view given) {
  if (given.empty()) given = name;
  if (!bare_name(name)) return Unexpected(refused("`{}` is not a file name for the backup directory", name));
  const std::shared_ptr<FileSystem> db = QDB_TRY(fs.beneath(db_dir));
  const std::string backup(kBackupDirName);
  const std::string backup_path = join(db_dir, backup);
  auto dir = db->beneath(backup);
  if (!dir && is_os_error(dir.error(), ENOENT)) {
    if (auto made = db->create_dir(backup, 0700); !made && !is_os_error(made.error(), EEXIST)) return Unexpected(made.error());
    QDB_TRY(db->sync_dir("."));
    dir = db->beneath(backup);
  }
  if (!dir) {
    if (no_directory(dir.error())) {
      return Unexpected(query_error("the backup directory of the database is a symbolic link or not a directory"));
    }
    return Unexpected(std::move(dir.error()));
  }
  return DumpPlaceMaker::make(std::move(*dir), backup_path, std::string(name), given);
}

namespace {

Result<DumpPlace> place_in_root(FileSystem& fs, const std::optional<std::string>& dump_root,
                                const std::optional<std::string>& db_dir, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return Unexpected(EngineError::io("file name contained an unexpected NUL byte"));
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return Unexpected(refused("dump path `{}` names no file", path));
  const std::vector<std::string> parts = path_components(path);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
    return Unexpected(refused("dump path `{}` may not contain '..'", path));
  }
  const bool absolute = path.front() == '/';

  // The live database's own backup directory takes dumps whatever the root.
  if (absolute && db_dir) {
    const std::vector<std::string> db_parts = path_components(*db_dir);
    const auto rest = strip_prefix(parts, db_parts);
    if (rest && rest->size() == 2 && (*rest)[0] == kBackupDirName) {
      return place_backup_dump(fs, *db_dir, rest->back(), path);
    }
  }
  if (!dump_root) {
    return Unexpected(query_error(
        "a dump to `{}` needs a dump root: set QDB_DUMP_ROOT to the directory that dumps may be written in", path));
  }
  const auto resolved = fs.canonical(*dump_root);
  if (!resolved) return Unexpected(EngineError::io(fmt::format("the dump root {} cannot be resolved", *dump_root)));
  const std::string& root = *resolved;
  std::vector<std::string> rel = parts;
  if (absolute) {
    auto rest = strip_prefix(parts, path_components(root));
    if (!rest && dump_root->starts_with('/')) rest = strip_prefix(parts, path_components(*dump_root));
    if (!rest) return Unexpected(refused("dump path `{}` is outside the dump root", path));
    rel = std::move(*rest);
  }
  if (rel.empty()) return Unexpected(refused("dump path `{}` names no file", path));

  std::optional<std::string> live;
  if (db_dir) {
    if (auto st = fs.stat(*db_dir); st && st->kind == EntryKind::Directory) live = identity_key(*st, *db_dir);
  }
  // Inside a database directory only its backup subdirectory takes dumps,
  // checked before anything is created: `below` is what the path still
  // names under the directory `key` identifies, and `where` that directory
  // in the words of the path as written.
  auto check_database_dir = [&](const std::string& key, bool has_meta, std::string_view where,
                                const std::vector<std::string>& below) -> Result<> {
    const bool is_live = live && *live == key;
    if (!is_live && !has_meta) return {};
    const std::string place = fmt::format("the {}database directory {}", is_live ? "live " : "", where);
    if (below.size() == 1) {
      return Unexpected(refused(
          "refusing to write dump `{}` directly inside {}; use a sibling path or a backup subdirectory", path, place));
    }
    if (below.size() != 2 || below[0] != kBackupDirName) {
      return Unexpected(
          refused("refusing to write dump `{}` inside {}; only its backup subdirectory takes dumps", path, place));
    }
    return {};
  };
  // The first `level` components of the path beneath the root, as written.
  const auto written = [&](std::size_t level) {
    std::string out;
    for (std::size_t i = 0; i < level; ++i) out = i == 0 ? rel[0] : join(out, rel[i]);
    return out;
  };
  const std::string meta_name(kStorageMetaName);
  const auto holds_meta = [&](FileSystem& dir, const std::string& name) {
    const auto kind = dir.entry_kind(name);
    return kind && *kind != EntryKind::Missing;
  };
  auto check_at = [&](FileSystem& dir, const std::string& dir_path, std::size_t level) -> Result<> {
    const FileStatus st = QDB_TRY(dir.stat("."));
    const std::string where = level == 0 ? std::string("that is the dump root") : fmt::format("`{}`", written(level));
    return check_database_dir(identity_key(st, dir_path), holds_meta(dir, meta_name), where,
                              std::vector<std::string>(rel.begin() + static_cast<std::ptrdiff_t>(level), rel.end()));
  };
  // The root itself may lie inside a database directory.
  const std::vector<std::string> root_parts = path_components(root);
  for (std::size_t depth = 0; depth < root_parts.size(); ++depth) {
    std::string ancestor = "/";
    for (std::size_t i = 0; i < depth; ++i) ancestor = join(ancestor, root_parts[i]);
    const auto st = fs.stat(ancestor);
    if (!st || st->kind == EntryKind::Missing) continue;
    std::vector<std::string> below(root_parts.begin() + static_cast<std::ptrdiff_t>(depth), root_parts.end());
    below.insert(below.end(), rel.begin(), rel.end());
    QDB_TRY(check_database_dir(identity_key(*st, ancestor), holds_meta(fs, join(ancestor, meta_name)),
                               "that holds the dump root", below));
  }

  auto through_link = [&](std::size_t level) {
    return Unexpected(refused("dump path `{}` passes through {}, which is a symbolic link or not a directory", path,
                              written(level + 1)));
  };
  std::shared_ptr<FileSystem> dir = QDB_TRY(fs.beneath(root));
  std::string dir_path = root;
  std::size_t missing_from = rel.size() - 1;
  for (std::size_t i = 0; i + 1 < rel.size(); ++i) {
    QDB_TRY(check_at(*dir, dir_path, i));
    auto next = dir->beneath(rel[i]);
    if (!next) {
      if (is_os_error(next.error(), ENOENT)) {
        missing_from = i;
        break;
      }
      if (no_directory(next.error())) return through_link(i);
      return Unexpected(std::move(next.error()));
    }
    dir = std::move(*next);
    dir_path = join(dir_path, rel[i]);
  }
  if (missing_from == rel.size() - 1) QDB_TRY(check_at(*dir, dir_path, rel.size() - 1));
  for (std::size_t i = missing_from; i + 1 < rel.size(); ++i) {
    if (auto made = dir->create_dir(rel[i], 0777); !made && !is_os_error(made.error(), EEXIST)) {
      return Unexpected(made.error());
    }
    // The new entry must survive a crash, like the dump that lands in it.
    QDB_TRY(dir->sync_dir("."));
    auto next = dir->beneath(rel[i]);
    if (!next) {
      if (no_directory(next.error())) return through_link(i);
      return Unexpected(std::move(next.error()));
    }
    dir = std::move(*next);
    dir_path = join(dir_path, rel[i]);
  }
  return DumpPlaceMaker::make(std::move(dir), std::move(dir_path), rel.back(), path);
}

}  // namespace

Result<DumpPlace> place_dump(FileSystem& fs, const std::optional<std::string>& dump_root,
                             const std::optional<std::string>& db_dir, std::string_view path) {
  auto place = place_in_root(fs, dump_root, db_dir, path);
  if (!place) return Unexpected(client_path_error(place.error(), "a dump cannot be written to", path, "the dump root"));
  return place;
}

namespace {

// The hand-over files read by a chunk lately, by canonical path: a follower
// fetching a snapshot keeps it from being pruned under it. Bounded: entries
// older than the stale age go at every note.
using Fetches = Mutex<std::map<std::string, std::chrono::system_clock::time_point>>;
Fetches& fetches() {
  static Fetches* f = new Fetches();  // never destroyed: dumps may outlive statics
  return *f;
}

bool digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_hand_over_dump_name(std::string_view name) {
  if (!name.starts_with("dump-") || !(name.ends_with(".qdb") || name.ends_with(".tmp"))) return false;
  std::string_view rest = name.substr(5, name.size() - 9);
  int groups = 0;
  for (;;) {
    const std::size_t dash = rest.find('-');
    if (!digits(rest.substr(0, dash))) return false;
    ++groups;
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  return groups == 2 || groups == 3;
}

void note_backup_dump_fetched(const std::string& path, std::chrono::system_clock::time_point now) {
  fetches().with([&](auto& last) {
    std::erase_if(last, [&](const auto& e) { return e.second <= now && now - e.second >= kStaleDumpAge; });
    last[path] = now;
  });
}

void prune_stale_dumps(const DumpPlace& place, std::chrono::seconds max_age, std::chrono::system_clock::time_point now) {
  FileSystem& dir = place.fs();
  const auto names = dir.list(".");
  if (!names) return;
  const std::string folder = parent_path(place.path());
  const auto old = [&](std::chrono::system_clock::time_point t) { return t <= now && now - t >= max_age; };
  std::vector<std::string> stale;
  for (const std::string& entry : *names) {
    const std::string_view name(entry);
    if (!is_hand_over_dump_name(name) || name == place.name()) continue;
    const auto st = dir.stat(entry);
    if (!st || st->kind != EntryKind::Regular || !st->modified || !old(*st->modified)) continue;
    const bool fetched_lately = fetches().with([&](const auto& last) {
      const auto it = last.find(path_join(folder, name));
      return it != last.end() && !old(it->second);
    });
    if (!fetched_lately) stale.emplace_back(name);
  }
  for (const std::string& name : stale) (void)dir.remove(name);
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
