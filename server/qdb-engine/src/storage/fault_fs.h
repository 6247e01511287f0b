// fault_fs.h: FaultFileSystem, an in-memory FileSystem for tests that knows
// what was synced. It can fail the nth operation of a chosen type (EIO, ENOSPC,
// a torn short write, a failed sync, an operation that happened although it
// reports a failure), make every operation fail from some point on (the
// process is dying), and crash: drop every byte and every directory entry
// that was not synced, as a power cut would.
//
// Model: a file's bytes become durable at File::sync; a directory's entries
// (creations, renames, removals) at sync_dir of that directory. A crash puts
// every directory back to its durable entries and every file back to its
// durable bytes, releases all locks, and makes every handle opened before it
// fail with EIO. There are no symbolic links, so beneath() gives the lexical
// view of fs.h. Thread-safe (one lock around the whole tree).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/fs.h"

namespace qdb {

enum class FsOp : std::uint8_t {
  Open,      // open of an existing file (Read or Write)
  Create,    // open with CreateExclusive
  Read,      // File::read_at
  Write,     // File::write_at and File::append
  Sync,      // File::sync
  SyncDir,   // sync_dir
  Rename,
  Remove,
  List,
  Stat,      // file_size and File::size
  Truncate,  // File::truncate
  MkDir,     // create_dir
  Lock,
};
inline constexpr std::size_t kFsOpCount = 13;
const char* fs_op_name(FsOp op);

struct Fault {
  // Fault::on(FsOp::Sync, 2).error(ENOSPC): the second sync fails with ENOSPC.
  static Fault on(FsOp op, std::uint64_t nth = 1) {
    Fault f;
    f.op = op;
    f.nth = nth;
    return f;
  }
  Fault& with_error(int e) { error = e; return *this; }
  Fault& torn() { short_write = true; return *this; }
  Fault& on_path(std::string part) { path_part = std::move(part); return *this; }
  Fault& repeating() { sticky = true; return *this; }
  Fault& landing() { lands = true; return *this; }

  FsOp op = FsOp::Write;
  // Fires on the nth matching operation (1 = the next one), counted from the
  // moment the fault is added.
  std::uint64_t nth = 1;
  int error = EIO;
  // A write that fails after half of its bytes landed (a torn write).
  bool short_write = false;
  // Only operations on paths that contain this text count (empty: all).
  std::string path_part;
  // Keep failing every matching operation from the nth on.
  bool sticky = false;
  // The operation takes effect and then reports the error, as POSIX allows
  // of a rename, a removal or a sync that fails: for Rename, Remove, Write
  // (every byte lands), Sync and SyncDir; other operations fail as usual.
  bool lands = false;
};

class FaultFileSystem final : public FileSystem {
 public:
  FaultFileSystem();
  ~FaultFileSystem() override;

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode,
                                     std::uint32_t perms = 0600) override;
  Result<> create_dir(const std::string& path, std::uint32_t perms = 0700) override;
  Result<> sync_dir(const std::string& path) override;
  Result<> rename(const std::string& from, const std::string& to) override;
  Result<> remove(const std::string& path) override;
  Result<> remove_dir(const std::string& path) override;
  Result<std::vector<std::string>> list(const std::string& dir) override;
  Result<std::uint64_t> file_size(const std::string& path) override;
  Result<EntryKind> entry_kind(const std::string& path) override;
  Result<std::unique_ptr<FileLock>> lock(const std::string& path) override;
  // Counted as a Stat; the id tells directories and files apart while they
  // exist, and no modification time is kept.
  Result<FileStatus> stat(const std::string& path) override;

  void add_fault(Fault fault);
  void clear_faults();
  // After `ops` more operations of any kind, every operation fails with EIO
  // until crash(): nothing the dying process does reaches the disk.
  void die_after(std::uint64_t ops);
  // True once an operation was refused because the process is dying.
  bool dead() const;
  // Drops everything not synced; see the model above. Clears faults.
  void crash();

  // Operations seen (including failed ones) since construction.
  std::uint64_t count(FsOp op) const;
  std::uint64_t total_ops() const;

  struct Node;
  struct Dir;

 private:
  friend class FaultFile;
  friend class FaultLock;

  // Counts the operation and returns the errno of a fault that fires, or 0;
  // `short_write` is set when the fault asks for a torn write, `lands` when
  // the operation is to happen before it reports the error. Lock held.
  int check(FsOp op, const std::string& path, bool* short_write = nullptr, bool* lands = nullptr);

  mutable std::mutex mu_;
  std::shared_ptr<Dir> root_;
  std::vector<Fault> faults_;
  std::array<std::uint64_t, kFsOpCount> counts_{};
  std::uint64_t total_ = 0;
  bool dying_ = false;
  bool dead_ = false;
  std::uint64_t die_left_ = 0;
  std::uint64_t epoch_ = 1;  // raised by crash(); handles of older epochs are dead
  std::map<std::string, std::uint64_t> locks_;  // held lock paths, by epoch
};

}  // namespace qdb
