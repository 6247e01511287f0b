/*
 * Keeps a whole file system in memory, with a live and a durable copy of file contents and of
 * directory entries, so that a power cut can be acted out. Operations change the live copy; a file
 * sync or a directory sync copies it to the durable one, and crash() puts the durable copy back.
 * Operations on paths and on open files take mu_ and pass through check(), which counts them and
 * decides whether an injected fault or a used-up operation budget makes them fail. crash() also
 * raises epoch_, which cuts off the files and locks handed out before it.
 */
#include "storage/fault_fs.h"

#include <algorithm>
#include <cerrno>

namespace qdb {

// The content of one file, apart from its name. Entries and open handles share it, so a file that
// was removed or replaced can still be read and written through a handle opened earlier.
struct FaultFileSystem::Node {
  std::vector<std::uint8_t> data;
  // What crash() puts back into data. Empty until the first sync, so a file whose name was made
  // durable but whose content was not comes back with length zero.
  std::vector<std::uint8_t> durable;
};

struct FaultFileSystem::Dir {
  // One of the two pointers is set, and which one tells a file from a directory.
  struct Entry {
    std::shared_ptr<Node> file;
    std::shared_ptr<Dir> dir;
  };
  std::map<std::string, Entry> entries;
  // The names as of the last sync_dir of this directory. The pointers are shared with entries, not
  // deep copies, so a removed file stays alive here until the removal is synced too.
  std::map<std::string, Entry> durable;
};

namespace {

using Dir = FaultFileSystem::Dir;
using Node = FaultFileSystem::Node;

Unexpected err(int e, std::string_view path) { return Unexpected(EngineError::io_errno(e, path)); }

// Empty components and "." are dropped, so "/a//./b/" gives {"a", "b"}, and "", "/" and "." all
// give an empty list, which callers take as the root. ".." is kept for walk and parent_of to
// refuse.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    // Without a further slash, find gives npos and min turns it into the end of the path, so the
    // last component needs no case of its own.
    const std::size_t j = std::min(path.find('/', i), path.size());
    if (j > i) {
      std::string part = path.substr(i, j - i);
      if (part != ".") parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  return parts;
}

// The directory at `parts`, or an errno.
std::shared_ptr<Dir> walk(const std::shared_ptr<Dir>& root, const std::vector<std::string>& parts,
                          std::size_t count, int* error) {
  std::shared_ptr<Dir> d = root;
  for (std::size_t i = 0; i < count; ++i) {
    // A Dir has no link to its parent, so ".." is refused instead of resolved.
    if (parts[i] == "..") {
      *error = EINVAL;
      return nullptr;
    }
    auto it = d->entries.find(parts[i]);
    if (it == d->entries.end()) {
      *error = ENOENT;
      return nullptr;
    }
    if (!it->second.dir) {
      *error = ENOTDIR;
      return nullptr;
    }
    d = it->second.dir;
  }
  return d;
}

// A null dir means the lookup failed and the errno was set.
struct Parent {
  std::shared_ptr<Dir> dir;
  std::string name;
};

// The directory holding the last component of a path, and that component.
Parent parent_of(const std::shared_ptr<Dir>& root, const std::string& path, int* error) {
  auto parts = split(path);
  // The root has no parent and no name, so it is refused here; operations that accept the root
  // must handle an empty list before they call this.
  if (parts.empty()) {
    *error = EINVAL;
    return {};
  }
  auto d = walk(root, parts, parts.size() - 1, error);
  if (!d) return {};
  // walk saw only the components before the last one, so the last needs its own check.
  if (parts.back() == "..") {
    *error = EINVAL;
    return {};
  }
  return {d, parts.back()};
}

// Goes back to the durable names first and then descends through those, so a directory whose
// removal was never synced is restored with its contents, and a file whose name was never synced
// is gone even if its content was. The Node and Dir objects stay the same; only what they hold
// changes.
void restore(Dir& d) {
  d.entries = d.durable;
  for (auto& [name, e] : d.entries) {
    if (e.file) e.file->data = e.file->durable;
    if (e.dir) restore(*e.dir);
  }
}

}  // namespace

const char* fs_op_name(FsOp op) {
  switch (op) {
    case FsOp::Open: return "open";
    case FsOp::Create: return "create";
    case FsOp::Read: return "read";
    case FsOp::Write: return "write";
    case FsOp::Sync: return "sync";
    case FsOp::SyncDir: return "sync_dir";
    case FsOp::Rename: return "rename";
    case FsOp::Remove: return "remove";
    case FsOp::List: return "list";
    case FsOp::Stat: return "stat";
    case FsOp::Truncate: return "truncate";
    case FsOp::MkDir: return "mkdir";
    case FsOp::Lock: return "lock";
  }
  return "?";
}

// An open handle. It reaches the content through its own reference to the node, so path_ serves
// only to match faults and to name errors, and stays the old name after a rename. It uses the file
// system's mutex and epoch through a plain pointer, so the file system must outlive it.
class FaultFile final : public File {
 public:
  FaultFile(FaultFileSystem* fs, std::shared_ptr<Node> node, std::string path, bool writable,
            std::uint64_t epoch)
      : fs_(fs), node_(std::move(node)), path_(std::move(path)), writable_(writable), epoch_(epoch) {}

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    std::lock_guard lock(fs_->mu_);
    if (stale()) return err(EIO, path_);
    if (int e = fs_->check(FsOp::Read, path_)) return err(e, path_);
    const auto& data = node_->data;
    // Past the end is a read of zero bytes, not an error; it also keeps the subtraction below from
    // wrapping. With 10 bytes of data, a read of 4 at offset 8 returns 2.
    if (offset >= data.size()) return std::size_t{0};
    const std::size_t n = std::min<std::uint64_t>(out.size(), data.size() - offset);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    return n;
  }

  Result<> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    std::lock_guard lock(fs_->mu_);
    return write_locked(offset, data);
  }

  Result<> append(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(fs_->mu_);
    // The end is read under the same lock as the write, so appends through two handles cannot land
    // on each other.
    return write_locked(node_->data.size(), data);
  }

  Result<> sync() override {
    std::lock_guard lock(fs_->mu_);
    if (stale()) return err(EIO, path_);
    bool lands = false;
    const int e = fs_->check(FsOp::Sync, path_, nullptr, &lands);
    // A fault with lands set takes effect and still reports failure: the content becomes durable
    // although the caller is told the sync failed. Other faults leave the durable copy as it was.
    if (e != 0 && !lands) return err(e, path_);
    // Covers the content only. The file's name survives a crash only once its directory was synced
    // as well.
    node_->durable = node_->data;
    if (e != 0) return err(e, path_);
    return {};
  }

  Result<std::uint64_t> size() const override {
    std::lock_guard lock(fs_->mu_);
    if (stale()) return err(EIO, path_);
    if (int e = fs_->check(FsOp::Stat, path_)) return err(e, path_);
    return static_cast<std::uint64_t>(node_->data.size());
  }

  // Counted as a Stat; one name, as there are no links, and the id that
  // stat() gives the file's names.
  Result<FileStatus> status() const override {
    std::lock_guard lock(fs_->mu_);
    if (stale()) return err(EIO, path_);
    if (int e = fs_->check(FsOp::Stat, path_)) return err(e, path_);
    FileStatus out;
    out.kind = EntryKind::Regular;
    out.size = node_->data.size();
    out.id = FileId{0, reinterpret_cast<std::uintptr_t>(node_.get())};
    out.links = 1;
    return out;
  }

  Result<> truncate(std::uint64_t length) override {
    std::lock_guard lock(fs_->mu_);
    if (stale()) return err(EIO, path_);
    if (!writable_) return err(EBADF, path_);
    if (int e = fs_->check(FsOp::Truncate, path_)) return err(e, path_);
    // Growing fills with zeros. The durable copy keeps its old length until the next sync.
    node_->data.resize(length);
    return {};
  }

 private:
  // True once a crash() came after this handle was opened. Reads epoch_, so the caller holds mu_.
  // It is asked before check, so calls on a stale handle are neither counted nor use up a fault.
  bool stale() const { return epoch_ != fs_->epoch_; }

  // Shared by write_at and append, which hold mu_ already.
  Result<> write_locked(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (stale()) return err(EIO, path_);
    if (!writable_) return err(EBADF, path_);
    bool torn = false;
    bool lands = false;
    const int e = fs_->check(FsOp::Write, path_, &torn, &lands);
    std::span<const std::uint8_t> landing = data;
    if (e != 0 && !lands) {
      if (!torn) return err(e, path_);
      // A torn write leaves its first half and reports the error: of 7 bytes, 3 land. If the fault
      // also has lands set, this branch is not reached and all the bytes land.
      landing = data.first(data.size() / 2);
    }
    auto& bytes = node_->data;
    // A write beyond the end fills the gap with zeros: 4 bytes at offset 12 of a 10-byte file make
    // it 16 long, with bytes 10 and 11 zero.
    if (offset + landing.size() > bytes.size()) bytes.resize(offset + landing.size());
    std::copy(landing.begin(), landing.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    if (e != 0) return err(e, path_);
    return {};
  }

  FaultFileSystem* fs_;
  std::shared_ptr<Node> node_;
  std::string path_;
  bool writable_;
  std::uint64_t epoch_;
};

// Holding this object is holding the lock; destroying it lets go. The destructor takes mu_ and
// reads locks_, so the file system must still exist then.
class FaultLock final : public FileLock {
 public:
  FaultLock(FaultFileSystem* fs, std::string path, std::uint64_t epoch)
      : fs_(fs), path_(std::move(path)), epoch_(epoch) {}
  ~FaultLock() override {
    std::lock_guard lock(fs_->mu_);
    auto it = fs_->locks_.find(path_);
    // After a crash the same path may have been locked anew under a later epoch; the comparison
    // keeps an older lock object from releasing that one.
    if (it != fs_->locks_.end() && it->second == epoch_) fs_->locks_.erase(it);
  }

 private:
  FaultFileSystem* fs_;
  std::string path_;
  std::uint64_t epoch_;
};

FaultFileSystem::FaultFileSystem() : root_(std::make_shared<Dir>()) {}
FaultFileSystem::~FaultFileSystem() = default;

// Returns 0 to go on or the errno to fail with; the caller holds mu_. The two flags are written
// only when a fault fires, so callers set them to false beforehand. An operation that passes no
// flags treats a fired fault as having had no effect.
int FaultFileSystem::check(FsOp op, const std::string& path, bool* short_write, bool* lands) {
  ++counts_[static_cast<std::size_t>(op)];
  ++total_;
  if (dying_) {
    // After die_after(2) two more operations get past this point, and the third and all later ones
    // fail with EIO. Returning before the loop means that faults do not count down any more, and
    // that lands stays false, so nothing takes effect.
    if (die_left_ == 0) {
      dead_ = true;
      return EIO;
    }
    --die_left_;
  }
  int fired = 0;
  for (auto it = faults_.begin(); it != faults_.end();) {
    Fault& f = *it;
    if (f.op != op || (!f.path_part.empty() && path.find(f.path_part) == std::string::npos)) {
      ++it;
      continue;
    }
    // With nth 3, two matching operations bring it down to 1 and the third fires. It then stays at
    // 1, so a sticky fault goes on firing at each later match.
    if (f.nth > 1) {
      --f.nth;
      ++it;
      continue;
    }
    // If several faults are due at once, the one added first decides the error and the flags. The
    // others still count down, and those that are due and not sticky are used up as well.
    if (fired == 0) {
      fired = f.error;
      if (short_write != nullptr) *short_write = f.short_write;
      if (lands != nullptr) *lands = f.lands;
    }
    if (f.sticky) {
      ++it;
    } else {
      it = faults_.erase(it);
    }
  }
  return fired;
}

Result<std::unique_ptr<File>> FaultFileSystem::open(const std::string& path, OpenMode mode,
                                                    std::uint32_t) {
  std::lock_guard lock(mu_);
  // An exclusive create is counted and matched as Create only, so a fault on Open does not hit it.
  const FsOp op = mode == OpenMode::CreateExclusive ? FsOp::Create : FsOp::Open;
  if (int e = check(op, path)) return err(e, path);
  int e = 0;
  Parent p = parent_of(root_, path, &e);
  if (!p.dir) return err(e, path);
  auto it = p.dir->entries.find(p.name);
  std::shared_ptr<Node> node;
  if (mode == OpenMode::CreateExclusive) {
    if (it != p.dir->entries.end()) return err(EEXIST, path);
    node = std::make_shared<Node>();
    // Only the live entries get the name: until sync_dir runs on the parent, a crash makes the
    // file disappear.
    p.dir->entries[p.name].file = node;
  } else {
    if (it == p.dir->entries.end()) return err(ENOENT, path);
    if (it->second.dir) return err(EISDIR, path);
    node = it->second.file;
  }
  return std::unique_ptr<File>(
      std::make_unique<FaultFile>(this, node, path, mode != OpenMode::Read, epoch_));
}

Result<> FaultFileSystem::create_dir(const std::string& path, std::uint32_t) {
  std::lock_guard lock(mu_);
  if (int e = check(FsOp::MkDir, path)) return err(e, path);
  int e = 0;
  Parent p = parent_of(root_, path, &e);
  if (!p.dir) return err(e, path);
  if (p.dir->entries.contains(p.name)) return err(EEXIST, path);
  p.dir->entries[p.name].dir = std::make_shared<Dir>();
  return {};
}

Result<> FaultFileSystem::sync_dir(const std::string& path) {
  std::lock_guard lock(mu_);
  bool lands = false;
  const int fired = check(FsOp::SyncDir, path, nullptr, &lands);
  if (fired != 0 && !lands) return err(fired, path);
  int e = 0;
  auto d = walk(root_, split(path), split(path).size(), &e);
  if (!d) return err(e, path);
  // Copies names and pointers of this one directory. The contents of its files, and the entries of
  // its subdirectories, need syncs of their own.
  d->durable = d->entries;
  // A landing fault is reported only at the end, so a real error such as a missing path takes
  // precedence over it.
  if (fired != 0) return err(fired, path);
  return {};
}

Result<> FaultFileSystem::rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  bool lands = false;
  const int fired = check(FsOp::Rename, from, nullptr, &lands);
  if (fired != 0 && !lands) return err(fired, from);
  int e = 0;
  Parent a = parent_of(root_, from, &e);
  if (!a.dir) return err(e, from);
  Parent b = parent_of(root_, to, &e);
  if (!b.dir) return err(e, from);
  auto it = a.dir->entries.find(a.name);
  if (it == a.dir->entries.end()) return err(ENOENT, from);
  // A copy, as the erase below destroys the original. It holds the file or directory alive in
  // between.
  auto entry = it->second;
  if (auto target = b.dir->entries.find(b.name); target != b.dir->entries.end()) {
    if (target->second.dir && !entry.dir) return err(EISDIR, from);
  }
  // Erased before the new name is set: in the other order, renaming a name to itself would delete
  // it. Both changes are live only, and each directory is synced separately. If just the target's
  // directory is synced before a crash, the file comes back under both names.
  a.dir->entries.erase(it);
  b.dir->entries[b.name] = std::move(entry);
  if (fired != 0) return err(fired, from);
  return {};
}

Result<> FaultFileSystem::remove(const std::string& path) {
  std::lock_guard lock(mu_);
  bool lands = false;
  const int fired = check(FsOp::Remove, path, nullptr, &lands);
  if (fired != 0 && !lands) return err(fired, path);
  int e = 0;
  Parent p = parent_of(root_, path, &e);
  if (!p.dir) return err(e, path);
  auto it = p.dir->entries.find(p.name);
  if (it == p.dir->entries.end()) return err(ENOENT, path);
  if (it->second.dir) return err(EISDIR, path);
  // Drops the live name only. A crash before the parent's sync_dir brings the file back, with its
  // last synced content.
  p.dir->entries.erase(it);
  if (fired != 0) return err(fired, path);
  return {};
}

Result<> FaultFileSystem::remove_dir(const std::string& path) {
  std::lock_guard lock(mu_);
  // Counted as Remove, so a fault set for file removal can fire here too.
  if (int e = check(FsOp::Remove, path)) return err(e, path);
  int e = 0;
  Parent p = parent_of(root_, path, &e);
  if (!p.dir) return err(e, path);
  auto it = p.dir->entries.find(p.name);
  if (it == p.dir->entries.end()) return err(ENOENT, path);
  if (!it->second.dir) return err(ENOTDIR, path);
  if (!it->second.dir->entries.empty()) return err(ENOTEMPTY, path);
  p.dir->entries.erase(it);
  return {};
}

Result<std::vector<std::string>> FaultFileSystem::list(const std::string& dir) {
  std::lock_guard lock(mu_);
  if (int e = check(FsOp::List, dir)) return err(e, dir);
  int e = 0;
  const auto parts = split(dir);
  auto d = walk(root_, parts, parts.size(), &e);
  if (!d) return err(e, dir);
  std::vector<std::string> names;
  // Names come in the map's sorted order, with subdirectories among them and without "." or "..".
  for (const auto& [name, entry] : d->entries) names.push_back(name);
  return names;
}

Result<std::uint64_t> FaultFileSystem::file_size(const std::string& path) {
  std::lock_guard lock(mu_);
  if (int e = check(FsOp::Stat, path)) return err(e, path);
  const auto parts = split(path);
  if (parts.empty()) return std::uint64_t{0};  // the root directory
  int e = 0;
  Parent p = parent_of(root_, path, &e);
  if (!p.dir) return err(e, path);
  auto it = p.dir->entries.find(p.name);
  if (it == p.dir->entries.end()) return err(ENOENT, path);
  if (it->second.dir) return std::uint64_t{0};
  return static_cast<std::uint64_t>(it->second.file->data.size());
}

Result<EntryKind> FaultFileSystem::entry_kind(const std::string& path) {
  std::lock_guard lock(mu_);
  if (int e = check(FsOp::Stat, path)) return err(e, path);
  const auto parts = split(path);
  if (parts.empty()) return EntryKind::Directory;  // the root directory
  int e = 0;
  Parent p = parent_of(root_, path, &e);
  if (!p.dir) {
    // A missing parent means the path itself is missing, which is an answer here and not an error.
    // A file in the middle of the path gives ENOTDIR and does fail.
    if (e == ENOENT) return EntryKind::Missing;
    return err(e, path);
  }
  auto it = p.dir->entries.find(p.name);
  if (it == p.dir->entries.end()) return EntryKind::Missing;
  return it->second.dir ? EntryKind::Directory : EntryKind::Regular;
}

Result<FileStatus> FaultFileSystem::stat(const std::string& path) {
  std::lock_guard lock(mu_);
  if (int e = check(FsOp::Stat, path)) return err(e, path);
  // The object's address serves as the identity. It survives renames and crashes, since those move
  // or restore entries but keep the object, and it matches what FaultFile::status reports.
  const auto identity = [](const void* p) { return FileId{0, reinterpret_cast<std::uintptr_t>(p)}; };
  FileStatus out;
  const auto parts = split(path);
  if (parts.empty()) {
    out.kind = EntryKind::Directory;
    out.id = identity(root_.get());
    return out;
  }
  int e = 0;
  Parent p = parent_of(root_, path, &e);
  if (!p.dir) {
    if (e == ENOENT) return out;
    return err(e, path);
  }
  auto it = p.dir->entries.find(p.name);
  if (it == p.dir->entries.end()) return out;
  if (it->second.dir) {
    out.kind = EntryKind::Directory;
    out.id = identity(it->second.dir.get());
  } else {
    out.kind = EntryKind::Regular;
    out.size = it->second.file->data.size();
    out.id = identity(it->second.file.get());
  }
  return out;
}

Result<std::unique_ptr<FileLock>> FaultFileSystem::lock(const std::string& path) {
  std::lock_guard lock(mu_);
  if (int e = check(FsOp::Lock, path)) return err(e, path);
  int e = 0;
  Parent p = parent_of(root_, path, &e);
  if (!p.dir) return err(e, path);
  auto it = p.dir->entries.find(p.name);
  if (it == p.dir->entries.end()) {
    // A missing lock file is created on the way, without counting a Create. Like other new names,
    // it is not durable until its directory is synced.
    p.dir->entries[p.name].file = std::make_shared<Node>();
  } else if (it->second.dir) {
    return err(EISDIR, path);
  }
  if (locks_.contains(path)) return err(EWOULDBLOCK, path);
  // The epoch marks which lock object may remove this entry.
  locks_[path] = epoch_;
  return std::unique_ptr<FileLock>(std::make_unique<FaultLock>(this, path, epoch_));
}

void FaultFileSystem::add_fault(Fault fault) {
  std::lock_guard lock(mu_);
  // Zero would otherwise behave like 1 in check; storing 1 keeps the count in one form.
  if (fault.nth == 0) fault.nth = 1;
  faults_.push_back(std::move(fault));
}

void FaultFileSystem::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void FaultFileSystem::die_after(std::uint64_t ops) {
  std::lock_guard lock(mu_);
  // Starts a fresh budget, also after an earlier one ran out. With 0, the very next operation
  // fails.
  dying_ = true;
  dead_ = false;
  die_left_ = ops;
}

bool FaultFileSystem::dead() const {
  std::lock_guard lock(mu_);
  // Set when an operation is refused, not when the budget reaches zero: after die_after(3) and
  // exactly three operations this is still false.
  return dead_;
}

// Acts out a power cut and the restart after it: unsynced changes are lost, and pending faults,
// the budget and all locks are cleared, so work can resume at once. The operation counters run on.
void FaultFileSystem::crash() {
  std::lock_guard lock(mu_);
  restore(*root_);
  faults_.clear();
  dying_ = false;
  dead_ = false;
  die_left_ = 0;
  locks_.clear();
  // Makes the handles opened so far stale. They still point at nodes that may be in use again, and
  // without this they could change the restored files.
  ++epoch_;
}

std::uint64_t FaultFileSystem::count(FsOp op) const {
  std::lock_guard lock(mu_);
  return counts_[static_cast<std::size_t>(op)];
}

std::uint64_t FaultFileSystem::total_ops() const {
  std::lock_guard lock(mu_);
  // Includes operations that check made fail, so the total of a trial run can bound the budgets
  // worth passing to die_after.
  return total_;
}

}  // namespace qdb
