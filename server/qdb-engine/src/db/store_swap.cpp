// Store replacement: the streaming restore of a paged database, the swap of
// a built store into "nimbrel", the exchange of a freshly opened database's
// contents into the running object, and compaction.
//
// Crash order of a swap: "nimbrel" becomes "nimbrel.old", "nimbrel.build"
// becomes "nimbrel", the directory is synced, then "nimbrel.old" goes. The
// open finishes or undoes whatever a crash interrupted: a lone
// "nimbrel.old" is renamed back, one beside "nimbrel" is removed, and a
// leftover "nimbrel.build" is removed.
#include <functional>
#include <memory>
#include <optional>

#include "db/database.h"
#include "db/restore.h"
#include "db/restore_runs.h"
#include "db/contents.h"
#include "db/open_directories.h"
#include "db/schema.h"
#include "index/index_kinds.h"
#include "paged/builder.h"
#include "paged/paged_graph.h"
#include "storage/confined_fs.h"
#include "storage/storage_meta.h"
#include "util/worker_pool.h"
#include "db/checkpoint.h"
#include "db/directory_files.h"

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

namespace {

// What the dry run of a dump's index definitions reads: a graph of no nodes.
class NoNodesGraph final : public IndexedGraph {
 public:
  Result<std::vector<NodeId>> nodes_with_label(LabelId) const override { return std::vector<NodeId>{}; }
  Result<std::optional<Value>> node_property(NodeId, PropKeyId) const override { return std::optional<Value>(); }
  Result<std::vector<PropertyEntry>> node_properties(NodeId) const override { return std::vector<PropertyEntry>{}; }
  Result<std::vector<RelId>> rels_of_type(RelTypeId) const override { return std::vector<RelId>{}; }
  Result<std::optional<Value>> rel_property(RelId, PropKeyId) const override { return std::optional<Value>(); }
};

}  // namespace

Result<> Restores::paged_streaming_restore(const SnapshotSource& source, bool bootstrap) {
  const std::string& dir = *db_.options_.path;
  const std::uint64_t last = c_->commit_log_ != nullptr ? c_->commit_log_->next_lsn() - 1 : 0;
  const std::uint64_t floor = bootstrap ? 0 : last;
  // What the reopen's index fills need is kept as the dump passes.
  RestoreRuns runs(kRestoreRunBytes);
  // The indexes the dump defines are filled from the runs on a pool thread
  // while the store's lists and pages are built, when their fills need
  // nothing else (RestoreRuns::prefill_indexes).
  std::vector<Mutation> schema;
  const std::function<void(std::size_t)> prefill = [&](std::size_t) { runs.prefill_indexes(schema); };
  std::optional<PoolPass<std::function<void(std::size_t)>>> prefilling;
  // The decoded batches go to the builder as they are, no mutation moved
  // or wrapped on the way.
  auto built = bulk_build_paged(dir, floor, [&](BulkBuilder& builder) -> Result<> {
    // The dump's index definitions are applied as read to index sets of
    // their own over no nodes: one its kind refuses (a name already covering
    // another property, say) refuses the restore before the store that the
    // reopen would fail on replaces the database's.
    const IndexKindRegistry declared = standard_index_kinds();
    const NoNodesGraph no_nodes;
    QDB_TRY(source.visit_ahead([&](std::span<Mutation> batch) -> Result<> {
      for (const Mutation& m : batch) {
        if (declared.claimant(m) != nullptr) QDB_TRY(declared.apply(m, no_nodes));
        runs.note(m);
        QDB_TRY(builder.apply(m));
      }
      return {};
    }));
    runs.finish();
    schema = builder.graph().schema().mutations;
    if (runs.usable() && !schema.empty()) prefilling.emplace(WorkerPool::shared(), 1, prefill);
    return {};
  });
  if (prefilling) {
    prefilling->wait();
    if (prefilling->granted() == 0 && built) prefill(0);
  }
  if (!built) {
    // A dump that failed part-way leaves nothing behind.
    (void)remove_dir_if_present(*db_.fs_, path_join(dir, "nimbrel.build"));
    return Unexpected(std::move(built.error()));
  }
  const std::shared_ptr<ChangeFeed> stream = QDB_TRY(db_.stop_change_feed());
  if (auto r = reopen_after_restore(dir, *built, floor + 1, &runs); !r) {
    guard_.mark_failed();
    return r;
  }
  db_.restart_change_feed(stream);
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
  QDB_TRY(db_.checkpoints().checkpoint());
  if (db_.options_.engine == StorageEngine::Paged && c_->paged_ != nullptr) {
    QDB_TRY(c_->paged_->publish_full());
    QDB_TRY(c_->paged_->collect_after_publish());
  } else if (db_.options_.engine == StorageEngine::Hybrid) {
    for (std::uint64_t pass = 0; pass < kMaxCompactPasses && c_->commit_log_ != nullptr; ++pass) {
      const std::uint64_t len = c_->commit_log_->active_size();
      QDB_TRY(db_.checkpoints().checkpoint());
      if (c_->commit_log_ == nullptr || c_->commit_log_->active_size() >= len) break;
    }
  }
  return std::pair{before, measure()};
}

}  // namespace qdb
