// Store replacement: the swap of a built store into "nimbrel", the exchange
// of a freshly opened database's contents into the running object, and
// compaction. The restores that end with them are in restore.cpp.
//
// Crash order of a swap: "nimbrel" becomes "nimbrel.old", "nimbrel.build"
// becomes "nimbrel", the directory is synced, then "nimbrel.old" goes. The
// open finishes or undoes whatever a crash interrupted: a lone
// "nimbrel.old" is renamed back, one beside "nimbrel" is removed, and a
// leftover "nimbrel.build" is removed.
#include <memory>

#include "db/database.h"
#include "db/restore.h"
#include "db/contents.h"
#include "db/open_directories.h"
#include "paged/paged_graph.h"
#include "db/checkpoint.h"
#include "db/directory_files.h"
#include "db/index_readers.h"

namespace qdb {
namespace {

constexpr std::uint64_t kMaxCompactPasses = 64;
constexpr std::uint64_t kMaxReportedBytes = static_cast<std::uint64_t>(INT64_MAX);

bool present(FileSystem& fs, const std::string& path) {
  const auto k = fs.entry_kind(path);
  return k && *k != EntryKind::Missing;
}

}  // namespace

Result<> Restores::reopen_store_after_restore(const std::string& dir, const std::string& built) {
  QDB_TRY(db_.checkpoints().finish_background_flush(true));
  // The old store's files are renamed below: nothing may hold them open.
  c_->graph_ = GraphStore();
  c_->paged_ = nullptr;
  c_->label_index_ = InMemoryLabelIndex();
  const std::string live = path_join(dir, "nimbrel");
  const std::string old = path_join(dir, "nimbrel.old");
  QDB_TRY(remove_dir_if_present(*db_.fs_, old));
  if (present(*db_.fs_, live)) QDB_TRY(db_.fs_->rename(live, old));
  QDB_TRY(db_.fs_->rename(built, live));
  // The new store must be the durable "nimbrel" before the log that the old
  // one needed can be reset.
  QDB_TRY(db_.fs_->sync_dir(dir));
  QDB_TRY(remove_dir_if_present(*db_.fs_, old));
  if (c_->scratch_dir_) {
    (void)remove_dir_if_present(*db_.fs_, *c_->scratch_dir_);
    c_->scratch_dir_.reset();
  }
  return {};
}

void Restores::swap_in_place(std::unique_ptr<Database> fresh) {
  Database& n = *fresh;
  // The running contents go first (the paged store before its scratch
  // directory, the log after the stores reading it), then the new ones take
  // their place whole. The snapshot registry goes with the old contents: a
  // snapshot taken before the swap sees another generation and releases
  // nothing here.
  c_.reset();
  if (db_.lease_ && db_.lease_ != n.lease_) release_open_directory(*db_.lease_);
  c_ = std::move(n.c_);
  db_.name_ = std::move(n.name_);
  db_.options_ = std::move(n.options_);
  db_.lease_ = std::exchange(n.lease_, std::nullopt);
  db_.fs_ = n.fs_;
  db_.guard_.adopt(n.guard_);
  db_.settings_.read_only_replica = n.settings_.read_only_replica;
  db_.durability_barrier_ = n.durability_barrier_;
  db_.nimbrel_trace_ = n.nimbrel_trace_;
  db_.restore_generation_ += 1;
  // Kept from the running object: the other settings, on_commit_capture,
  // the shared dump_slot_ and open_dump_views_ cells (the fresh ones are
  // dropped with `fresh`), change_stream_error_ and the clock. The caller stopped the running stream before the reopen and
  // starts it again over the new contents.
}

Result<std::pair<std::uint64_t, std::uint64_t>> Restores::compact() {
  QDB_TRY(guard_.check(c_->paged_, c_->commit_log_.get()));
  if (c_->unit_open_) return Unexpected(query_error("cannot compact while a transaction or statement unit is open"));
  const auto measure = [&]() -> std::uint64_t {
    return db_.options_.path ? std::min(directory_size(*db_.fs_, *db_.options_.path), kMaxReportedBytes) : 0;
  };
  const std::uint64_t before = measure();
  // Past the checks above every failure is one a write may have met (a
  // pack, manifest or log segment written or synced in part, a CURRENT that
  // a failed rename may have replaced, a read between writes): what memory
  // holds and what the disk holds may differ, as after a failed checkpoint.
  auto compacted = [&]() -> Result<> {
    QDB_TRY(db_.checkpoints().checkpoint());
    if (db_.options_.engine == StorageEngine::Paged && c_->paged_ != nullptr) {
      QDB_TRY(c_->paged_->publish_full());
      // The indexes and tables read the generation the compaction replaced
      // until they move to the new one, and would keep its packs on disk.
      settle_index_readers();
      db_.checkpoints().rebind_paged_indexes();
      return c_->paged_->collect_after_publish();
    }
    if (db_.options_.engine != StorageEngine::Hybrid) return {};
    for (std::uint64_t pass = 0; pass < kMaxCompactPasses && c_->commit_log_ != nullptr; ++pass) {
      const std::uint64_t len = c_->commit_log_->active_size();
      QDB_TRY(db_.checkpoints().checkpoint());
      if (c_->commit_log_ == nullptr || c_->commit_log_->active_size() >= len) break;
    }
    return {};
  }();
  if (!compacted) {
    if (db_.options_.path) guard_.mark_failed("a compaction", compacted.error());
    return Unexpected(std::move(compacted.error()));
  }
  return std::pair{before, measure()};
}

}  // namespace qdb
