// database.h: Database, the object for one open database: a directory on
// disk (durable) or memory only (volatile). It opens and recovers the
// directory, applies every Mutation to its stores, keeps the open unit of
// work with its undo log, commits units to the commit log, and offers the
// node, relationship, label and property operations execution calls.
//
// Concurrency: the database adds no lock around its fields. Its owner (the
// manager's handle) admits one writer exclusively (writes, units, replay) or
// many readers shared. Fields usable under the shared side have their own
// synchronisation: `snapshots` (a mutex), `pending_view_cache` (a mutex),
// the storage guard (storage_guard.h), the paged graph's first-error slot
// and the commit log's watermark.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/capture.h"
#include "db/options.h"
#include "db/statements.h"
#include "db/storage_description.h"
#include "db/storage_guard.h"
#include "db/undo.h"
#include "index/index_fwd.h"
#include "storage/fs.h"
#include "storage/mutation.h"
#include "storage/snapshot_writer.h"
#include "util/clock.h"
#include "util/env.h"
#include "util/error.h"
#include "value/ids.h"
#include "value/value.h"

namespace qdb {

class ChangeFeed;
class Checkpoints;
class CommitLog;
struct EncodedFrame;
struct CommitOutcome;
class Dumps;
class FreshWrites;
class ColumnReads;
class IndexQueries;
class LegacyMigrator;
class ReadVersions;
class Replication;
class Restores;
class Schema;
class StreamSeam;
class Tables;
class TableStore;
class GraphStore;
class PagedGraph;
class PropertyStore;
class TokenTable;
class RestoreRuns;
class TxView;
class Versions;
struct ReplayBase;
struct DatabaseContents;
struct ReadContext;
struct RelRecord;
struct ViewSources;

// Properties given to a new node or relationship, in the caller's order.
using PropertyList = std::vector<std::pair<std::string, Value>>;

struct GdsJobState;
struct ProjectedGraph;
// Graph name to projection, names in byte order.
using GraphProjections = std::map<std::string, std::shared_ptr<const ProjectedGraph>>;

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // ---- opening ------------------------------------------------------------
  // Checks the options, prepares and registers the directory, then opens.
  static Result<std::unique_ptr<Database>> open_with_options(std::string_view name, DatabaseOptions options,
                                                             std::shared_ptr<FileSystem> fs = posix_file_system(),
                                                             const Env& env = Env::process());
  // Opens checked options: the canonical path, the engine to use, and the
  // lease of a registered directory (released when the database goes).
  static Result<std::unique_ptr<Database>> open(std::string name, DatabaseOptions options,
                                                std::optional<std::string> lease, std::shared_ptr<FileSystem> fs,
                                                const Env& env = Env::process());

  // ---- components ---------------------------------------------------------
  // Each is a view of this database with its own header: db/schema.h,
  // db/checkpoint.h, db/dumps.h, db/restore.h, db/replication.h, db/tables.h,
  // db/fresh_writes.h, db/index_queries.h, db/column_reads.h,
  // db/read_versions.h; the change stream's seam is in db/change_feed.h.
  Schema schema();
  Tables tables();
  Checkpoints checkpoints();
  Dumps dumps();
  Restores restores();
  Replication replication();
  FreshWrites fresh_writes();
  IndexQueries index_queries();
  ReadVersions read_versions();
  ColumnReads column_reads();
  StreamSeam stream_seam();

  // ---- applying mutations -------------------------------------------------
  // The one place a mutation takes effect: stores, tokens, undo entries and
  // counters. Answers whether it changed anything.
  Result<bool> apply_mutation(const Mutation& m);
  // Every relationship of the node, both directions, each once.
  std::vector<RelId> incident_rel_ids(NodeId node) const;

  // ---- units of work ------------------------------------------------------
  Result<> check_storage_healthy();
  // Storage healthy and the database no read-only replica.
  Result<> check_writable();
  // Refuses replication to other instances unless the instance allows it.
  Result<> check_replication_enabled() const;
  Result<> begin_unit();
  Result<> commit_unit();
  Result<> rollback_unit();
  // Records one write: applies it and keeps it in the unit (or commits it
  // alone when no unit is open).
  Result<> record_mutation(Mutation m);
  Result<> apply_autocommit_mutation(Mutation m);
  // `ahead`: the unit's whole list of mutations, encoded by the log before
  // something the commit waited for.
  Result<CommitOutcome> persist_commit(EncodedFrame* ahead = nullptr);
  Result<> sync_after_commit(const CommitOutcome& outcome);

  // ---- undo ---------------------------------------------------------------
  UndoMark take_mark() const;
  Result<> rollback_to_mark(const UndoMark& mark);
  Result<> restore_deleted_rel(const DeletedRelEntry& entry);
  // The catalog of graph projections: changed only here (undo-logged inside
  // a unit), read as a copy of the map. Thread-safe.
  void set_graph_projection(const std::string& name, std::shared_ptr<const ProjectedGraph> graph);
  GraphProjections graph_projections() const;

  // ---- write operations ---------------------------------------------------
  Result<NodeId> create_node(const std::vector<std::string>& labels, const PropertyList& properties);
  Result<RelId> create_rel(std::string_view type, NodeId source, NodeId target, const PropertyList& properties);
  // Detaching deletes the node's relationships with it; without, a node that
  // has relationships is refused.
  Result<> delete_node(NodeId node, bool detach = true);
  Result<> delete_rel(RelId rel);
  Result<> set_node_prop(NodeId node, std::string_view key, Value value);
  Result<> set_rel_prop(RelId rel, std::string_view key, Value value);
  Result<> remove_node_prop(NodeId node, std::string_view key);
  Result<> remove_rel_prop(RelId rel, std::string_view key);
  Result<> add_label(NodeId node, std::string_view label);
  Result<> remove_label(NodeId node, std::string_view label);
  Result<LabelId> label_or_define(std::string_view name);
  Result<RelTypeId> rel_type_or_define(std::string_view name);
  Result<PropKeyId> prop_key_or_define(std::string_view name);

  // ---- read operations (guarded) --------------------------------------------
  Result<std::optional<Value>> node_property(NodeId node, PropKeyId key);
  Result<std::optional<Value>> rel_property(RelId rel, PropKeyId key);
  Result<std::vector<std::pair<PropKeyId, Value>>> node_properties(NodeId node);
  Result<std::vector<std::pair<PropKeyId, Value>>> rel_properties(RelId rel);
  Result<std::vector<PropKeyId>> node_prop_keys(NodeId node);
  Result<std::vector<PropKeyId>> rel_prop_keys(RelId rel);
  Result<std::vector<LabelId>> node_labels(NodeId node);
  Result<RelRecord> rel_record(RelId rel);

  // ---- lookups (unguarded) --------------------------------------------------
  std::vector<std::string> label_names() const;
  std::vector<std::string> rel_type_names() const;
  std::vector<std::string> prop_key_names() const;
  std::optional<LabelId> label_id(std::string_view name) const;
  std::optional<RelTypeId> rel_type_id(std::string_view name) const;
  std::optional<PropKeyId> prop_key_id(std::string_view name) const;
  // The ids of the names in order, or none when one is not a token.
  std::optional<std::vector<PropKeyId>> prop_key_ids(const std::vector<std::string>& names) const;
  std::uint64_t purge_interned_strings();
  // The distinct property strings the interner holds.
  std::uint64_t interned_string_count() const;
  std::uint64_t node_delete_count(NodeId node) const;

  std::uint64_t restore_generation() const { return restore_generation_; }
  // The cancellation generation and live-run count every graph-algorithm
  // run on this database shares.
  const std::shared_ptr<GdsJobState>& gds_job_state() const { return gds_jobs_; }

  // ---- statements -----------------------------------------------------------
  // Guarded entry points: each refuses after a storage failure, checks the
  // unit state the kind of run needs, and hands over to the executor.
  Result<StatementResult> run_autocommit(const ParsedStatement& s, const Params& p);
  Result<StatementResult> run_in_transaction(const ParsedStatement& s, const Params& p);
  Result<StatementResult> run_refusing_writes(const ParsedStatement& s, const Params& p);
  Result<StatementResult> run_read_only(const ParsedStatement& s, const Params& p);
  Result<StatementResult> run_read_only_at(std::uint64_t version, const ParsedStatement& s, const Params& p);
  Result<StatementResult> query_rows(std::string_view text, const Params& p);
  // The unit an ordinary statement runs in outside an explicit unit.
  Result<StatementResult> run_autocommit_unit(const ParsedStatement& s, const Params& p);
  // One batch of CALL { ... } IN TRANSACTIONS: the callable runs the batch's
  // rows and gives its output rows.
  using BatchRows = std::function<Result<std::vector<std::vector<Value>>>()>;
  Result<std::vector<std::vector<Value>>> run_batch_unit(const BatchRows& run_rows);
  // Waits for the log's sync of the last batch, if it still runs; a failure
  // stops the database like any failed sync.
  Result<> settle_sync_behind();

  // Where the age limits read the time; the system clock unless a test sets one.
  void set_clock(const Clock& clock) { clock_ = &clock; }

  // ---- storage description ----------------------------------------------------
  // How this database is stored; only reads, cannot fail.
  StorageDescription storage_description() const;

  // ---- state ----------------------------------------------------------------
  const std::string& name() const { return name_; }
  const std::shared_ptr<FileSystem>& file_system() const { return fs_; }
  // The token tables, indexed by token id.
  const TokenTable& label_tokens() const;
  const TokenTable& rel_type_tokens() const;
  const TokenTable& prop_key_tokens() const;
  const DatabaseOptions& options() const { return options_; }
  StorageEngine engine() const { return options_.engine; }
  bool is_durable() const;
  const GraphStore& graph() const;
  const PropertyStore& property_store() const;
  CommitLog* commit_log();
  const PagedGraph* paged_graph() const;
  PagedGraph* paged_graph();
  const Versions& versions() const;
  const HashIndexSet& hash_indexes() const;
  const RangeIndexSet& range_indexes() const;
  const ElementIndexSet& element_indexes() const;
  const CompositeIndexSet& composite_indexes() const;
  const CompositeRangeIndexSet& composite_range_indexes() const;
  const FulltextIndexSet& fulltext_indexes() const;
  const PointIndexSet& point_indexes() const;
  // Every index kind with its set (kinds without an accessor of their own).
  const IndexKindRegistry& index_kinds() const;
  const RelIndexSet& rel_indexes() const;
  const ConstraintRegistry& constraints() const;
  const TableStore& table_store() const;
  const std::set<PropKeyId>& indexed_prop_keys() const;
  SnapshotRegistry& snapshots();
  const UpdateStats& stats() const;
  UpdateStats take_stats();
  std::uint64_t committed_version() const;
  bool unit_open() const;
  bool unit_has_view() const;
  const std::vector<Mutation>& pending() const;
  const std::vector<UndoEntry>& undo_log() const;
  const std::optional<std::string>& scratch_dir() const;
  // The labels and types whose rows commits capture (the change stream's
  // settings, written by it); none captures nothing.
  std::shared_ptr<const CaptureSettings> capture_settings() const;
  // The running stream, none without one.
  const std::shared_ptr<ChangeFeed>& change_feed() const;
  // Why the stream did not start, if it did not.
  const std::optional<std::string>& change_stream_error() const { return change_stream_error_; }
  // The refusal of every stream read of a database without a stream.
  EngineError missing_stream_error() const;
  std::uint64_t node_id_bound() const;
  std::uint64_t rel_id_bound() const;
  const VectorIndexSet& vector_indexes() const;
  // The flush registers the set as one of its stores.
  VectorIndexSet& vector_indexes();

  // The instance's switches: set by the manager after the open, kept across
  // a restore; read_only_replica also by replication itself.
  const DatabaseSettings& settings() const { return settings_; }
  void set_settings(const DatabaseSettings& settings) { settings_ = settings; }
  // With defer_group_sync: the LSN the caller must make durable before it
  // reports the commits since the last take (the largest such LSN).
  std::optional<std::uint64_t> durability_barrier() const { return durability_barrier_; }
  std::optional<std::uint64_t> take_durability_barrier() { return std::exchange(durability_barrier_, std::nullopt); }
  // Given each committed unit's net mutations and their capture, in commit
  // order, beside the change feed; rolled-back units give nothing.
  std::function<void(const std::vector<Mutation>&, const CommitCapture&)> on_commit_capture;

  // The storage-failure guard, which check_storage_healthy reads and which
  // a caller that met an indeterminate outcome outside the database trips.
  const StorageGuard& storage_guard() const { return guard_; }

 private:
  friend class Applier;
  friend class Checkpoints;
  friend class ColumnReads;
  friend class DatabaseIndexedGraph;
  friend class Dumps;
  friend class FreshWrites;
  friend class IndexQueries;
  friend class LegacyMigrator;
  friend class ReadVersions;
  friend class Replication;
  friend class Restores;
  friend class Schema;
  friend class StreamSeam;
  friend class Tables;
  friend Result<> replay_commit_log(const CommitLog& log, Database& db, const ReplayBase& base, bool hybrid);

  Database(std::string name, DatabaseOptions options, std::optional<std::string> lease,
           std::shared_ptr<FileSystem> fs);

  // The one-time upgrade of a legacy commit log at open.
  LegacyMigrator legacy_migrator();
  // Opening steps.
  // A restore's reopen hands its runs (restore_runs.h) to the index fills of
  // the schema the paged store holds.
  static Result<std::unique_ptr<Database>> open_restored(std::string name, DatabaseOptions options,
                                                         std::optional<std::string> lease,
                                                         std::shared_ptr<FileSystem> fs, const Env& env,
                                                         const RestoreRuns* runs);
  Result<> open_paged_store(const Env& env, const RestoreRuns* runs = nullptr);
  Result<> open_durable_state();

  // Recomputes indexed_prop_keys from every node index.
  void refresh_indexed_keys();
  // Moves the repairs the index kinds made while loading to index_repairs_.
  void collect_index_repairs();
  // Whether any node constraint checked on writes exists.
  bool has_label_constraints() const;

  std::string rel_type_name(RelTypeId id) const;
  bool recording() const;
  void push_undo(UndoEntry e);

  // Unguarded element reads for the apply and commit paths.
  Result<std::optional<Value>> read_node_property(NodeId node, PropKeyId key) const;
  Result<std::optional<Value>> read_rel_property(RelId rel, PropKeyId key) const;
  Result<std::vector<PropKeyId>> read_prop_keys(OwnerKind kind, std::uint64_t id) const;
  Result<std::vector<PropertyEntry>> read_properties(OwnerKind kind, std::uint64_t id) const;
  // Marks the database failed for a property read of a durable store.
  void note_read_failure() const;
  // Marks a durable or paged database failed for a write that its stores
  // cut short (an I/O failure, damaged data): whatever it changed before is
  // in doubt, as after a failed write of the log. With `what`, the next
  // guarded call names the failure (no caller was answered with it).
  void note_write_failure(const EngineError& e, std::string_view what = {});

  // Units.
  void open_implicit_unit();
  // Runs body in a unit: the caller's when one is open, else an implicit one
  // committed on success and rolled back on failure.
  template <class T, class F>
  Result<T> in_unit(F&& body);
  template <class T>
  Result<T> run_unit_of_own(const std::function<Result<T>()>& body);
  void reclaim_deleted_ids();
  void record_versions_at_commit(std::uint64_t version, std::size_t undo_from);
  std::optional<std::uint64_t> reader_horizon();
  void prune_versions(std::optional<std::uint64_t> horizon);
  void apply_committed_purges();
  Result<> purge_dropped_tables();

  // Commit steps (commit.cpp): the existence and node-key checks over the
  // touched nodes, and the release of the values that left the database.
  Result<> check_commit_constraints();
  void release_unit_values(std::vector<UndoEntry>& undo);

  // Tokens.
  std::string label_name(LabelId id) const;
  std::string prop_key_name(PropKeyId id) const;

  // What belongs to the running instance, kept across a restore; the stored
  // contents sit behind c_, which a restore or conversion replaces whole.
  std::string name_;
  DatabaseOptions options_;
  std::optional<std::string> lease_;
  std::shared_ptr<FileSystem> fs_;
  DatabaseSettings settings_;
  std::optional<std::uint64_t> durability_barrier_;
  // Inside run_autocommit, which waits for a sync left behind before it
  // returns, and inside the commit of a batch of CALL { ... } IN
  // TRANSACTIONS: such a batch's sync may run beside the next batch.
  int settling_statements_ = 0;
  bool in_batch_unit_ = false;
  std::uint64_t commits_beside_applier_ = 0;
  bool synced_behind_ = false;  // a commit of the statement left its sync behind
  std::uint64_t restore_generation_ = 0;
  std::shared_ptr<GdsJobState> gds_jobs_;
  StorageGuard guard_;
  const Clock* clock_ = &Clock::system();
  bool nimbrel_trace_ = false;  // QDB_NIMBREL_TRACE was present at open
  // Shared with the dumps that run beside writers.
  std::shared_ptr<std::atomic<bool>> dump_slot_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> open_dump_views_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<std::string> change_stream_error_;
  std::unique_ptr<DatabaseContents> c_;
};

}  // namespace qdb
