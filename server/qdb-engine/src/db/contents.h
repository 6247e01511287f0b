// contents.h: DatabaseContents, what a database holds of its stored data:
// token tables, the graph and property stores, the paged graph, the
// secondary indexes and constraints, the commit log, versions and the open
// unit's state. Only the database's own implementation and its components
// include this header; everyone else reaches the contents through the
// Database. A restore or an engine conversion builds new contents and swaps
// them in whole.
//
// Not thread-safe on its own: the Database's owner admits one writer or many
// readers (database.h); fields usable under the shared side synchronise
// themselves as their comments say.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/capture.h"
#include "db/change_feed.h"
#include "db/database.h"
#include "db/touched_nodes.h"
#include "db/undo.h"
#include "index/composite_index.h"
#include "index/composite_range_index.h"
#include "index/constraint_registry.h"
#include "index/element_index.h"
#include "index/fulltext_index.h"
#include "index/hash_index.h"
#include "index/index_kinds.h"
#include "index/label_index.h"
#include "index/point_index.h"
#include "index/range_index.h"
#include "index/rel_index.h"
#include "index/vector_index.h"
#include "paged/token_dictionary.h"
#include "storage/commit_log.h"
#include "storage/record_loc.h"
#include "storage/snapshot.h"
#include "store/graph.h"
#include "store/property_store.h"
#include "store/table_store.h"
#include "store/tx_view.h"
#include "store/value_interner.h"
#include "store/versions.h"
#include "util/mutex.h"

namespace qdb {

class FreshRelApplier;
class PagedGraph;
class RestoreRuns;
struct ProjectedGraph;

// Reads committed property records back out of the commit log's segments.
class CommitLogRecordReader final : public RecordReader {
 public:
  explicit CommitLogRecordReader(CommitLog* log) : log_(log) {}
  Result<Mutation> read_record(const RecordLoc& loc) const override;

 private:
  CommitLog* log_;
};

struct DatabaseContents {
  explicit DatabaseContents(bool intern_values);
  // The paged store closes before its scratch directory goes, the log after
  // the stores that read it.
  ~DatabaseContents();
  DatabaseContents(const DatabaseContents&) = delete;
  DatabaseContents& operator=(const DatabaseContents&) = delete;

  // Fields, in teardown order (the last goes first).
  std::map<NodeId, std::uint64_t> node_deletions_;
  // Snapshot readers run beside writers and read the catalog too; the lock
  // is held only to look up, copy or change an entry.
  Mutex<GraphProjections> graph_projections_;
  TokenTable labels_;
  TokenTable rel_types_;
  TokenTable prop_keys_;
  GraphStore graph_;
  PagedGraph* paged_ = nullptr;  // owned by graph_'s attachment
  // While set, record_fresh_rel hands the paged graph's part to it.
  FreshRelApplier* fresh_rel_applier_ = nullptr;
  // The secondary index kinds, each owning its set, in flush order.
  IndexKindRegistry index_kinds_ = standard_index_kinds();
  // The sets that queries and constraint checks read by kind.
  HashIndexSet& hash_indexes_ = *index_kinds_.find_set<HashIndexSet>();
  RangeIndexSet& range_indexes_ = *index_kinds_.find_set<RangeIndexSet>();
  CompositeIndexSet& composite_indexes_ = *index_kinds_.find_set<CompositeIndexSet>();
  CompositeRangeIndexSet& composite_range_indexes_ = *index_kinds_.find_set<CompositeRangeIndexSet>();
  ElementIndexSet& element_indexes_ = *index_kinds_.find_set<ElementIndexSet>();
  RelIndexSet& rel_indexes_ = *index_kinds_.find_set<RelIndexSet>();
  FulltextIndexSet& fulltext_indexes_ = *index_kinds_.find_set<FulltextIndexSet>();
  PointIndexSet& point_indexes_ = *index_kinds_.find_set<PointIndexSet>();
  VectorIndexSet& vector_indexes_ = *index_kinds_.find_set<VectorIndexSet>();
  // The property keys some node index covers; writes of other keys skip all
  // index work.
  std::set<PropKeyId> indexed_prop_keys_;
  // Shared so that a commit holding the record keeps reading it while the
  // settings are replaced.
  std::shared_ptr<const CaptureSettings> capture_settings_;
  InMemoryLabelIndex label_index_;
  ConstraintRegistry constraints_;
  ValueInterner interner_;
  std::unique_ptr<CommitLog> commit_log_;
  std::shared_ptr<CommitLogRecordReader> log_reader_;
  std::unique_ptr<PropertyStore> property_store_;
  std::vector<Mutation> pending_;
  std::vector<UndoEntry> undo_log_;
  Versions versions_;
  SnapshotRegistry snapshots_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> recent_commits_;  // (LSN, version), oldest first
  struct PendingViewCache {
    std::uint64_t epoch = 0;
    std::uint64_t undo_len = 0;
    std::shared_ptr<const Versions> view;
  };
  // Readers under the shared side build the pending view (pending_view()).
  mutable Mutex<PendingViewCache> pending_view_cache_;
  std::vector<NodeId> deleted_nodes_;
  std::vector<RelId> deleted_rels_;
  TouchedNodes nodes_to_check_;
  // The write Database::record_fresh_write is recording, while it records
  // it: the apply step of that one write takes the element's old state as
  // known (database.h).
  struct FreshWrite {
    enum class Kind : std::uint8_t { Label, NodeProp, RelProp };
    Kind kind = Kind::Label;
    std::uint64_t element = 0;
    std::uint32_t token = 0;  // the label or the property key
    RelTypeId type;           // a relationship's, as created
  };
  std::optional<FreshWrite> fresh_write_;
  // Every property write of the open unit so far was a first write of its
  // key on an element the unit created (record_fresh_write), and the unit
  // deleted nothing: no write can drop out of its net effect, which the
  // commit then takes as the pending mutations, with no walk over them.
  bool unit_writes_fresh_ = false;
  std::optional<std::string> commit_user_;
  std::optional<Value> commit_metadata_;
  std::vector<std::uint64_t> released_tables_;
  // Tables the open unit purges: applied once its commit stands, since a
  // purge keeps nothing an undo could restore the table from.
  std::vector<std::uint64_t> purges_at_commit_;
  // The relational tables held by node properties; in memory unless the
  // database is paged, when it lives in the page store's tree "tables".
  TableStore tables_;
  std::optional<std::string> scratch_dir_;
  std::shared_ptr<FileSystem> scratch_fs_;  // the file system scratch_dir_ lies on

  std::uint64_t committed_version_ = 0;
  std::uint64_t unit_epoch_ = 0;
  UndoMark unit_mark_;
  UpdateStats stats_;
  bool skip_paged_schema_ = false;
  // While a restore's reopen applies the stored schema: where its index
  // fills read node labels and properties (restore_runs.h).
  const RestoreRuns* fill_runs_ = nullptr;
  // Set once an open went through: a refused open leaves the folder as it found it.
  bool opened_ = false;
  bool unit_open_ = false;
  bool unit_has_view_ = false;
  bool replaying_ = false;
  // A restore's staging contents: the dump's own decoded values are stored
  // without a copy (ValueInterner::adopt), and while intern_later_ holds,
  // their texts wait to be interned all at once: before the first schema
  // change (whose index fills copy values) or at the end.
  bool adopt_values_ = false;
  bool intern_later_ = false;
  // A replay's values come interned already: its reader thread adopts them
  // as it decodes, and owns the interner until the replay ends.
  bool values_interned_ = false;
  // The values of a replayed property run on their way to the store; kept,
  // emptied by the store, so that a run builds and drops none.
  std::vector<Value> run_values_;
  // The paged graph's flush threshold and age limit (nanoseconds), kept until
  // the next flush changes the pack bytes they follow from.
  mutable std::optional<std::pair<std::uint64_t, std::uint64_t>> flush_policy_;
  // Background flushes a batch of CALL { ... } IN TRANSACTIONS started since
  // the open: its statement tells by it whether to wait for the last one.
  std::uint64_t batch_flushes_started_ = 0;
  // When flush_paged_if_due last ran (the clock's monotonic nanoseconds).
  std::uint64_t flush_checked_at_ = 0;
  // Index damage found at load and repaired, oldest first.
  std::vector<EngineError> index_repairs_;
  // The thread closing the files the last resident checkpoint replaced
  // (Checkpoints::release_replaced), and the process that started it: a
  // forked child's copy is never joined.
  std::unique_ptr<std::jthread> snapshot_release_;
  pid_t snapshot_release_pid_ = 0;

  // ---- change stream ----
  // Last, so it stops before the stores go.
  std::unique_ptr<ChangeFeedRecovery> stream_recovery_;  // while the open replays
  std::shared_ptr<ChangeFeed> change_feed_;
};

// f(key, value) for each of an owner's properties, by ascending key, when
// they live in the resident table (neither paged nor hybrid): true then,
// false otherwise with nothing visited. One pass over the owner's values, as
// the per-key reads would give them; a relationship's need its record.
template <class F>
Result<bool> visit_resident_properties(const DatabaseContents& c, OwnerKind kind, std::uint64_t id, F&& f) {
  if (c.paged_ != nullptr || c.property_store_->is_hybrid()) return false;
  bool any = false;
  c.property_store_->resident().for_each_owner_entry(kind, id, [&](PropKeyId k, const Value& v) {
    any = true;
    f(k, v);
  });
  if (kind == OwnerKind::Rel && any) QDB_TRY(c.graph_.rel_record(RelId(id)));
  return true;
}

}  // namespace qdb
