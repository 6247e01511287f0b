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
// `storage_failed` (atomic, since a reader's guard may set it), the paged
// graph's first-error slot and the commit log's watermark.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/backup_files.h"
#include "db/capture.h"
#include "db/options.h"
#include "db/statements.h"
#include "db/storage_description.h"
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
class ChangeFeedRecovery;
class CommitLog;
class FlushableStore;
class GraphStore;
class PagedGraph;
class PropertyStore;
class SnapshotSource;
class TokenTable;
class TxView;
class Versions;
struct DatabaseContents;
struct ReadContext;
struct RelRecord;
struct ViewSources;

// The full-text terms of a value: a string's tokens, or the tokens of a
// list's string elements in order; none for any other value, and for a list
// without a string.
std::optional<std::vector<std::string>> fulltext_value_tokens(const Value& value);

// The text every guarded entry refuses work with after a storage failure.
inline constexpr std::string_view kStorageFailedMessage =
    "durable storage requires recovery after an indeterminate write or property read failure; close and reopen "
    "the database";

// Properties given to a new node or relationship, in the caller's order.
using PropertyList = std::vector<std::pair<std::string, Value>>;

// What persisting a unit wrote.
struct CommitOutcome {
  bool appended = false;
  std::uint64_t lsn = 0;
  // The unit's net mutations with their capture, when a change stream
  // listens.
  std::optional<std::pair<std::vector<Mutation>, CommitCapture>> capture;
};

// What the index queries answer: a node with its distance, similarity or
// score, best first.
struct IndexHit {
  NodeId node;
  double score = 0;
};

// How the dump emitters read the graph: the stores directly, or as of a
// pinned version with an open unit's changes hidden.
struct DumpFilter {
  std::uint64_t version = 0;
  std::shared_ptr<const Versions> pending;
};
struct DumpReadContext {
  std::optional<DumpFilter> filter;
};

// The consistent starting point of a dump: the registered read version, the
// schema as creation mutations, the log and stream positions and the id
// bounds at the time.
struct DumpView {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> stream_position;
  std::uint64_t last_lsn = 0;
  std::vector<Mutation> schema;
  std::uint64_t version = 0;
  std::uint64_t restore_generation = 0;
  std::uint64_t node_bound = 0;
  std::uint64_t rel_bound = 0;
  bool exclusive = false;
  // The label, relationship-type and property-key counts the view's
  // elements and schema can name (those before an open unit's own
  // definitions); absent: every token as the tables hold it.
  std::optional<std::array<std::uint64_t, 3>> token_bounds;
};

// ---- dumps and backups ----
class Database;
// Reaches the database for one step of a dump and runs the callable on it.
// An owner that gates the database holds its shared side for the call only,
// so writers go on between a dump's batches.
using DatabaseAccessor = std::function<Result<>(const std::function<Result<>(Database&)>&)>;
// A new file of the backup directory and its size.
struct BackupDump {
  std::string path;
  std::uint64_t bytes = 0;
};
// A replica's starting image: the file, its size, and where it was taken.
struct ReplicationSnapshot {
  std::string path;
  std::uint64_t bytes = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> stream_position;
  std::uint64_t lsn = 0;
};
// The most bytes a dump returned in memory may hold, unless changed on the
// database.
inline constexpr std::uint64_t kDefaultMaxDumpBytes = 67108864;
// The default bound on a dump restored whole into memory.
inline constexpr std::uint64_t kDefaultInMemoryRestoreMaxBytes = std::uint64_t{1} << 30;

// The base state a commit log continues: what holds every commit through
// `lsn` (a snapshot or a page-store generation), named for messages. A base
// that exists at LSN 0 is an image unstamped by this log (a replica's
// bootstrap, whose frames carry the source's LSNs): any start follows it.
struct ReplayBase {
  std::uint64_t lsn = 0;
  std::string name;
  bool exists = false;
};

// The switches of a database that belong to the instance running it rather
// than to its stored contents.
struct DatabaseSettings {
  // Writes are refused ("a read-only replica").
  bool read_only_replica = false;
  // Snapshot reads see only commits the log has made durable.
  bool read_after_durable = false;
  // Commits under group durability leave the sync to the caller, which waits
  // on durability_barrier() before it reports them.
  bool defer_group_sync = false;
  // Replication to other instances is allowed.
  bool replication_enabled = false;
  // Readers holding more version bytes than this are released first.
  std::optional<std::uint64_t> snapshot_max_bytes;
  // The largest dump returned in memory.
  std::uint64_t max_dump_bytes = kDefaultMaxDumpBytes;
  // The largest dump a restore into the RESIDENT or HYBRID engine (or a
  // volatile database) reads, since it holds the image whole in memory.
  std::uint64_t in_memory_restore_max_bytes = kDefaultInMemoryRestoreMaxBytes;
};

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

  // ---- applying mutations -------------------------------------------------
  // The one place a mutation takes effect: stores, tokens, undo entries and
  // counters. Answers whether it changed anything.
  Result<bool> apply_mutation(const Mutation& m);
  // Every relationship of the node, both directions, each once.
  std::vector<RelId> incident_rel_ids(NodeId node) const;

  // ---- units of work ------------------------------------------------------
  Result<> check_storage_healthy();
  Result<> begin_unit();
  Result<> commit_unit();
  Result<> rollback_unit();
  // Records one write: applies it and keeps it in the unit (or commits it
  // alone when no unit is open).
  Result<> record_mutation(Mutation m);
  Result<> apply_autocommit_mutation(Mutation m);
  Result<CommitOutcome> persist_commit();
  Result<> sync_after_commit(const CommitOutcome& outcome);
  // The user recorded with the next commits' change records.
  void set_tx_metadata(std::optional<std::string> user, std::optional<Value> metadata);

  // ---- commit checks and instance switches ---------------------------------
  // Refuses replication to other instances unless the instance allows it.
  Result<> check_replication_enabled() const;

  // ---- undo and read versions ---------------------------------------------
  UndoMark take_mark() const;
  Result<> rollback_to_mark(const UndoMark& mark);
  Result<> restore_deleted_rel(const DeletedRelEntry& entry);
  void set_graph_projection(const std::string& name, std::shared_ptr<const ProjectedGraph> graph);
  // (version, handle) of a new explicit-transaction snapshot.
  std::pair<std::uint64_t, std::uint64_t> begin_read_snapshot();
  std::uint64_t durable_read_version() const;
  // The view of the open explicit unit's changes for readers outside it.
  std::shared_ptr<const Versions> pending_view() const;
  // How a reader pinned to the version reads the graph.
  ReadContext read_context(std::uint64_t version, std::shared_ptr<const Versions> pending) const;
  // The database's stores for a TxView.
  ViewSources view_sources() const;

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

  // ---- change capture -----------------------------------------------------------
  // The labels and types whose rows commits capture (the change stream's
  // settings, written by it); none captures nothing.
  std::shared_ptr<const CaptureSettings> capture_settings() const;
  void set_capture_settings(std::shared_ptr<const CaptureSettings> settings);
  // After a unit's mutations are applied: labels after the commit, ends of
  // changed relationships, after-rows of captured elements. Elements that
  // cannot be read are left out; the commit never fails here.
  void capture_changes(const std::vector<Mutation>& mutations, CommitCapture& capture);
  // Before one mutation of a recovered frame is applied: old values (with
  // before_values) and the rows of deleted elements.
  Result<> capture_recovered_changes(const Mutation& m, CommitCapture& capture, bool before_values);

  // ---- the change stream's seam (changes/stream_access.h is its user side) ----
  // The running stream, none without one.
  const std::shared_ptr<ChangeFeed>& change_feed() const;
  // Attaches or detaches the stream; the caller holds the database
  // exclusively.
  void set_change_feed(std::shared_ptr<ChangeFeed> feed);
  // Why the stream did not start, if it did not.
  const std::optional<std::string>& change_stream_error() const { return change_stream_error_; }
  void set_change_stream_error(std::optional<std::string> text) { change_stream_error_ = std::move(text); }
  // The refusal of every stream read of a database without a stream.
  EngineError missing_stream_error() const;
  // The stream's directory inside the database directory.
  std::string stream_dir() const;
  // The keys of the label's unique and node-key constraints, ascending.
  std::vector<PropKeyId> constraint_key_props(LabelId label) const;
  // None when exclusive and another exclusive view is open.
  Result<std::optional<DumpView>> begin_dump_view(bool exclusive);
  void end_dump_view(const DumpView& view);

  // ---- dumps and backups ----------------------------------------------------------
  // Paths resolve against the dump root (DatabaseOptions::dump_root); a file
  // directly in this database's backup directory is always a place too.
  Result<> dump_to_path(std::string_view path);
  // The image in memory; refused above max_dump_bytes.
  Result<std::vector<std::uint8_t>> dump_bytes();
  Result<BackupDump> dump_to_backup();
  // The automatic move of a durable RESIDENT or HYBRID database to the
  // paged engine, after a dump of it into the backup directory when asked:
  // the dump's path, none when no dump was written or nothing was to do.
  Result<std::optional<std::string>> upgrade_to_paged(bool take_backup);
  Result<ReplicationSnapshot> replication_snapshot();
  // The database is reached through `reach` for every step, never held
  // across a batch.
  static Result<> write_dump_file(const DatabaseAccessor& reach, std::string_view path);
  // The storage guard and the path's checks; creates the missing
  // directories once the whole path passed.
  Result<> check_dump_target(std::string_view path);
  Result<> check_dump_still_valid(const DumpView& view);
  // The view's mutations in image order, batch by batch; it can run more
  // than once over one view and gives the same mutations each time unless
  // the tokens changed.
  static Result<> stream_dump_view(const DatabaseAccessor& reach, const DumpView& view, const MutationSink& sink);
  // How many mutations stream_dump_view gives over the view, batch by batch
  // as it reads them, without reading a value where no filter applies.
  static Result<std::uint64_t> count_dump_view(const DatabaseAccessor& reach, const DumpView& view);
  // Releases a view taken by begin_dump_view; never fails.
  void end_read_snapshot(DumpView& view);
  Result<std::string> resolve_backup_dump(std::string_view path) const;
  Result<DumpChunk> read_dump_chunk(std::string_view path, std::uint64_t offset, std::uint64_t length) const;
  Result<> delete_backup_dump(std::string_view path) const;
  // ---- whole-database stream ---------------------------------------------------
  // Every mutation that rebuilds this database from empty: tokens, nodes,
  // relationships, then schema. Read errors end the stream; only elements
  // that no longer exist are skipped.
  Result<> stream_all_mutations(const MutationSink& sink);
  Result<std::vector<Mutation>> all_mutations();
  Result<> dump_tokens(const MutationSink& sink) const;
  Result<> dump_nodes(const DumpReadContext& ctx, std::uint64_t first, std::uint64_t end,
                      const MutationSink& sink) const;
  Result<> dump_rels(const DumpReadContext& ctx, std::uint64_t first, std::uint64_t end,
                     const MutationSink& sink) const;
  Result<> dump_schema(const MutationSink& sink) const;
  std::uint64_t node_id_bound() const;
  std::uint64_t rel_id_bound() const;

  // ---- index definitions ----------------------------------------------------
  // Creates define the names they use; drops answer whether an index went,
  // and refuse to drop an index a constraint relies on.
  Result<> create_index(std::string_view label, std::string_view property);
  Result<bool> drop_index(std::string_view label, std::string_view property);
  Result<> create_range_index(std::string_view label, std::string_view property);
  Result<bool> drop_range_index(std::string_view label, std::string_view property);
  Result<> create_rel_index(std::string_view type, std::string_view property);
  Result<bool> drop_rel_index(std::string_view type, std::string_view property);
  Result<> create_point_index(std::string_view name, std::string_view label, std::string_view property);
  Result<bool> drop_point_index(std::string_view name);
  Result<> create_spatial_index(std::string_view name, std::string_view label, std::string_view property);
  Result<bool> drop_spatial_index(std::string_view name);
  Result<> create_vector_index(std::string_view name, std::string_view label, std::string_view property,
                               std::uint32_t dimensions, std::uint8_t similarity);
  Result<bool> drop_vector_index(std::string_view name);
  Result<> create_fulltext_index(std::string_view label, std::string_view property,
                                 std::optional<std::string> language);
  Result<bool> drop_fulltext_index(std::string_view label, std::string_view property);
  Result<> create_composite_index(std::string_view label, const std::vector<std::string>& properties);
  Result<bool> drop_composite_index(std::string_view label, const std::vector<std::string>& properties);
  Result<> create_composite_range_index(std::string_view label, const std::vector<std::string>& properties);
  Result<bool> drop_composite_range_index(std::string_view label, const std::vector<std::string>& properties);
  Result<> create_element_index(std::string_view label, std::string_view property);
  Result<bool> drop_element_index(std::string_view label, std::string_view property);

  // ---- constraint and schema commands ----------------------------------------
  // Each resolves its names (defining them for a create, never for a drop),
  // records one schema mutation in the caller's unit or an implicit one, and
  // leaves the checks of existing data to the mutation's application. A drop
  // answers false, recording nothing, when there is nothing to drop. Inside
  // an explicit unit the change is undone when the unit rolls back.
  Result<> create_unique_constraint(std::string_view label, std::string_view property);
  Result<bool> drop_unique_constraint(std::string_view label, std::string_view property);
  Result<> create_existence_constraint(std::string_view label, std::string_view property);
  Result<bool> drop_existence_constraint(std::string_view label, std::string_view property);
  Result<> create_node_key_constraint(std::string_view label, const std::vector<std::string>& properties);
  Result<bool> drop_node_key_constraint(std::string_view label, const std::vector<std::string>& properties);
  Result<> create_element_unique_constraint(std::string_view label, std::string_view property);
  Result<bool> drop_element_unique_constraint(std::string_view label, std::string_view property);
  Result<> create_group_unique_constraint(const std::vector<std::string>& labels, std::string_view property);
  Result<bool> drop_group_unique_constraint(const std::vector<std::string>& labels, std::string_view property);
  // A constraint equal to one in force records nothing; a different type on
  // the same pair is refused.
  Result<> create_property_type_constraint(bool on_relationship, std::string_view token, std::string_view property,
                                           const PropertyType& type);
  Result<bool> drop_property_type_constraint(bool on_relationship, std::string_view token, std::string_view property);
  // The first node that keeps a node key on (label, keys) from holding: one
  // lacking a key property or repeating another's key tuple.
  Result<std::optional<std::string>> find_node_key_violation(LabelId label, const std::vector<PropKeyId>& keys);
  const VectorIndexSet& vector_indexes() const;
  // The flush registers the set as one of its stores.
  VectorIndexSet& vector_indexes();
  // Indexes found damaged at load and rebuilt, each with what was wrong,
  // oldest first; taking them empties the list.
  std::vector<EngineError> take_index_repairs();

  // ---- read operations (guarded) --------------------------------------------
  Result<std::optional<Value>> node_property(NodeId node, PropKeyId key);
  Result<std::optional<Value>> rel_property(RelId rel, PropKeyId key);
  Result<std::vector<std::pair<PropKeyId, Value>>> node_properties(NodeId node);
  Result<std::vector<std::pair<PropKeyId, Value>>> rel_properties(RelId rel);
  Result<std::vector<PropKeyId>> node_prop_keys(NodeId node);
  Result<std::vector<PropKeyId>> rel_prop_keys(RelId rel);
  Result<std::vector<LabelId>> node_labels(NodeId node);
  Result<RelRecord> rel_record(RelId rel);

  // ---- index queries (guarded) ----------------------------------------------
  // By index name (point and vector) or by label and property (full text).
  // The point, vector and full-text index sets come with their own layer;
  // until then no such index exists and every query names what it missed.
  Result<std::vector<IndexHit>> point_within_distance(std::string_view index, const GeoPoint& point,
                                                      double distance);
  Result<std::vector<IndexHit>> point_nearest(std::string_view index, const GeoPoint& point, std::uint64_t k);
  Result<std::vector<IndexHit>> vector_nearest(std::string_view index, std::uint64_t k,
                                               const std::vector<double>& query, std::optional<std::uint64_t> width);
  Result<std::vector<IndexHit>> fulltext_search_on(std::string_view label, std::string_view property,
                                                   std::string_view query, std::optional<std::uint64_t> limit);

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
  std::uint64_t node_delete_count(NodeId node) const;

  // ---- restore, engine conversion and store replacement ---------------------
  // Each replaces the contents in place, so holders of this object keep it;
  // the caller holds the database exclusively, outside any unit of work.
  //
  // Restores a dump inside the dump root: `options().dump_root`, else the
  // directory's "backup". The path is relative to the root or absolute
  // inside it; "..", absolute paths elsewhere and symbolic links are refused.
  Result<> restore(std::string_view path);
  // The system's restore (a replica bootstrap sets the flag): the path is
  // read through the database's file system as given.
  Result<> restore_from(const std::string& path, bool bootstrap);
  Result<> restore_from_bytes(std::vector<std::uint8_t> bytes);
  // Moves the database to another storage engine; whether it changed.
  Result<bool> convert_engine(StorageEngine target);
  // Drives the engine's maintenance as far as it goes: (bytes before, bytes
  // after) of the directory, 0 for a volatile database.
  Result<std::pair<std::uint64_t, std::uint64_t>> compact();
  std::uint64_t restore_generation() const { return restore_generation_; }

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

  // ---- checkpoint and flush ---------------------------------------------------
  // Maintenance after an updating statement, with no unit open: a paged
  // database starts a due flush, any other checkpoints once the active log
  // segment reaches the checkpoint threshold. Whether maintenance ran.
  Result<bool> checkpoint_if_due();
  // Bounds the commit log: a resident database writes snapshot.qdb and
  // resets the log, a hybrid one seals and compacts one segment, a paged one
  // flushes inline and resets the log. Refused while a unit is open.
  Result<> checkpoint();
  // After a commit: collects a finished background flush and starts one
  // when the pending changes are due. Whether a flush was started.
  Result<bool> flush_paged_if_due();
  // The pending changes reach the paged graph's byte budget times the factor
  // (factor 1 also counts the graph's age limit).
  bool paged_flush_due(std::uint64_t factor) const;
  // Seals the log and starts a background flush covering it.
  Result<> flush_paged();
  // Flushes inline and then resets the log, which the new generation covers.
  Result<> flush_paged_now();
  // Collects a background flush (waiting for it when asked) and releases the
  // sealed segments it covers. Whether a flush was collected.
  Result<bool> finish_background_flush(bool wait);
  // Points every paged index set at the graph's current generation.
  void rebind_paged_indexes();
  // Empties the log; its next frame takes at least next_lsn.
  Result<> reset_commit_log(std::uint64_t next_lsn);
  // Makes every frame written so far durable (the replica follower's batch end).
  Result<> sync_commit_log();
  // Where the age limits read the time; the system clock unless a test sets one.
  void set_clock(const Clock& clock) { clock_ = &clock; }
  // ---- replication apply ------------------------------------------------------
  // Restores the bootstrap dump into this database, then follows the source
  // from `position` (follow_source_from).
  Result<> start_replica(const std::string& bootstrap_path, std::uint64_t position);
  // After the bootstrap: refuses a position below the LSNs the bootstrap
  // used, makes the next local frame take position + 1 and marks the
  // database a read-only replica.
  Result<> follow_source_from(std::uint64_t position);
  // Appends one source transaction to the local log under its source LSN,
  // then applies it. False when it is already here (its LSN is not above the
  // local last LSN) or empty; a frame that skips an LSN is refused. Nothing
  // is written for either.
  Result<bool> apply_replicated_tx(std::uint64_t lsn, const std::vector<Mutation>& mutations);
  // A replica becomes an ordinary database: free id lists recomputed, ids a
  // reader may still see held back, the read-only mark cleared.
  void replica_rebuild_state();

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
  const Versions& versions() const;
  const HashIndexSet& hash_indexes() const;
  const RangeIndexSet& range_indexes() const;
  const ElementIndexSet& element_indexes() const;
  const CompositeIndexSet& composite_indexes() const;
  const CompositeRangeIndexSet& composite_range_indexes() const;
  const FulltextIndexSet& fulltext_indexes() const;
  const PointIndexSet& point_indexes() const;
  const RelIndexSet& rel_indexes() const;
  const ConstraintRegistry& constraints() const;
  const std::set<PropKeyId>& indexed_prop_keys() const;
  SnapshotRegistry& snapshots();
  const UpdateStats& stats() const;
  UpdateStats take_stats();
  std::uint64_t committed_version() const;
  bool unit_open() const;
  bool unit_has_view() const;
  bool storage_failed() const { return storage_failed_.load(std::memory_order_acquire); }
  const std::vector<Mutation>& pending() const;
  const std::vector<UndoEntry>& undo_log() const;
  const std::optional<std::string>& scratch_dir() const;

  // The instance's switches: set by the manager after the open, kept across
  // a restore; read_only_replica also by replication itself.
  const DatabaseSettings& settings() const { return settings_; }
  void set_settings(const DatabaseSettings& settings) { settings_ = settings; }
  // With defer_group_sync: the LSN the caller must make durable before it
  // reports the commits since the last take (the largest such LSN).
  std::optional<std::uint64_t> durability_barrier() const { return durability_barrier_; }
  std::optional<std::uint64_t> take_durability_barrier() { return std::exchange(durability_barrier_, std::nullopt); }
  // The change stream's writer: given each committed unit's net mutations
  // and their capture, in commit order. Rolled-back units give nothing.
  std::function<void(const std::vector<Mutation>&, const CommitCapture&)> on_commit_capture;

  // Marks the database failed (a test or a caller that met an indeterminate
  // outcome outside the database).
  void mark_storage_failed() { storage_failed_.store(true, std::memory_order_release); }

 private:
  // ---- dumps and backups (private) ----
  friend struct DumpsTestPeer;
  DatabaseAccessor self_access();
  // Takes a view, waiting while another exclusive dump holds the slot.
  static Result<DumpView> take_dump_view(const DatabaseAccessor& reach, bool exclusive);
  Result<> dump_view_tokens(const DumpView& view, const MutationSink& sink) const;
  DumpReadContext dump_read_context(const DumpView& view) const;
  // How many mutations dump_nodes / dump_rels give over the range: without
  // a filter, counted from the records and key lists alone.
  Result<std::uint64_t> count_dump_nodes(const DumpReadContext& ctx, std::uint64_t first, std::uint64_t end) const;
  Result<std::uint64_t> count_dump_rels(const DumpReadContext& ctx, std::uint64_t first, std::uint64_t end) const;
  // An element's properties as a pinned view sees them, in key order.
  Result<std::vector<PropertyEntry>> view_properties(const TxView& view, OwnerKind kind, std::uint64_t id) const;
  // The replication snapshot once its switches are checked.
  Result<ReplicationSnapshot> write_replication_snapshot();

  friend Result<> replay_commit_log(const CommitLog& log, Database& db, const ReplayBase& base, bool hybrid);

  Database(std::string name, DatabaseOptions options, std::optional<std::string> lease,
           std::shared_ptr<FileSystem> fs);

  // Opening steps.
  Result<> open_paged_store(const Env& env);
  Result<> open_durable_state();

  // ---- replication apply (private) ---------------------------------------------
  // The bootstrap restore of start_replica.
  Result<> restore_replica_bootstrap(const std::string& bootstrap_path);

  // ---- legacy log migration -----------------------------------------------------
  struct LegacyMigration {
    std::uint64_t watermark = 0;    // the base watermark from now on
    bool migrated = false;          // wal.log was a legacy log, now moved aside
    bool snapshot_written = false;  // snapshot.qdb was written afresh
  };
  std::string legacy_backup_path() const;
  // Before the base state: undoes a migration that stopped before its new log
  // existed, and refuses a backup that cannot be one.
  Result<> settle_legacy_backup();
  // After the base state: migrates a legacy wal.log, or replays the backup of
  // an interrupted migration once more.
  Result<LegacyMigration> migrate_legacy_log(std::uint64_t watermark);
  // Applies the legacy log's frames above the watermark; gives its last LSN.
  Result<std::uint64_t> replay_legacy_log(const std::string& path, std::uint64_t watermark);
  // Once the open has finished (errors ignored).
  void remove_legacy_backup();

  // Applying.
  Result<bool> apply_to_stores(const Mutation& m);
  Result<> mirror_token(const Mutation& m);
  Result<bool> apply_define(const Mutation& m);
  Result<bool> apply_create_node(NodeId id);
  Result<bool> apply_create_rel(const Mutation::CreateRel& c);
  Result<bool> apply_add_label(NodeId node, LabelId label);
  Result<bool> apply_remove_label(NodeId node, LabelId label);
  Result<bool> apply_set_node_prop(const Mutation::SetNodeProp& s);
  Result<bool> apply_remove_node_prop(NodeId node, PropKeyId key);
  Result<bool> apply_set_rel_prop(const Mutation::SetRelProp& s);
  Result<bool> apply_remove_rel_prop(RelId rel, PropKeyId key);
  Result<bool> apply_delete_rel(RelId rel);
  Result<bool> apply_delete_node(NodeId node);
  void count_change(const Mutation& m);

  // Index maintenance: each data change updates every index it touches in
  // the same apply step.
  Result<bool> has_indexed_property(NodeId node);
  Result<> reindex_node_prop(NodeId node, PropKeyId key, const std::optional<Value>& old_value,
                             const std::optional<Value>& new_value);
  Result<> reindex_node_prop_fulltext(NodeId node, PropKeyId key, const std::optional<Value>& old_value,
                                      const std::optional<Value>& new_value);
  Result<> reindex_node_prop_spatial(NodeId node, PropKeyId key, const std::optional<Value>& new_value);
  Result<> index_node_under_label(NodeId node, LabelId label);
  Result<> fulltext_node_under_label(NodeId node, LabelId label);
  Result<> spatial_node_under_label(NodeId node, LabelId label);
  Result<> unindex_node_label(NodeId node, LabelId label);
  Result<> unfulltext_node_under_label(NodeId node, LabelId label);
  Result<> unspatial_node_under_label(NodeId node, LabelId label);
  Result<> unindex_rel(RelId rel);
  // Recomputes indexed_prop_keys from every node index set.
  void refresh_indexed_keys();
  bool any_node_index() const;
  // Whether any node constraint checked on writes exists.
  bool has_label_constraints() const;

  // Schema changes: index and constraint definitions with their backfill
  // and validation, and the constraint checks writes run first.
  Result<bool> apply_schema(const Mutation& m);
  // Where vector index definitions take effect once the vector index set
  // joins the database.
  Result<bool> apply_vector_schema(const Mutation& m);
  Result<> backfill_hash_index(LabelId label, PropKeyId key);
  Result<> backfill_range_index(LabelId label, PropKeyId key);
  Result<> backfill_element_index(LabelId label, PropKeyId key);
  Result<> backfill_composite_index(LabelId label, const std::vector<PropKeyId>& keys);
  Result<> backfill_composite_range_index(LabelId label, const std::vector<PropKeyId>& keys);
  Result<> backfill_fulltext_index(LabelId label, PropKeyId key);
  Result<> backfill_point_index(LabelId label, PropKeyId key);
  Result<> backfill_rel_index(RelTypeId type, PropKeyId key);
  Result<std::vector<NodeId>> nodes_with_label(LabelId label) const;
  Result<std::vector<PropKeyId>> define_keys(const std::vector<std::string>& names);
  Result<> check_property_types(std::span<const LabelId> labels, PropKeyId key, const Value& value);
  Result<> check_unique(NodeId node, std::span<const LabelId> labels, PropKeyId key, const Value& value);
  Result<> check_element_unique(NodeId node, std::span<const LabelId> labels, PropKeyId key, const Value& value);
  Result<> check_group_unique(NodeId node, std::span<const LabelId> labels, PropKeyId key, const Value& value);
  // Every check for a write of (key, value) against the labels.
  Result<> check_node_write(NodeId node, std::span<const LabelId> labels, PropKeyId key, const Value& value);
  Result<std::optional<NodeId>> find_node_missing_property(LabelId label, PropKeyId key);
  Result<std::optional<Value>> find_group_duplicate(const std::vector<LabelId>& labels, PropKeyId key) const;
  Result<std::optional<std::string>> find_type_violation(bool on_rel, std::uint32_t token, PropKeyId key,
                                                         const PropertyType& type);
  std::string rel_type_name(RelTypeId id) const;
  bool recording() const;
  // The mutations that undo a schema mutation, in the order they are to be
  // pushed, computed before it is applied.
  std::vector<Mutation> schema_inverses(const Mutation& m) const;
  Result<> backfill_vector_index(std::string_view name, LabelId label, PropKeyId key);
  // Vector maintenance of one write of (label, key) and the node's vector.
  void revector_node_prop(NodeId node, LabelId label, PropKeyId key, const std::optional<Value>& value);
  // Moves the vector set's repairs to index_repairs_.
  void collect_vector_repairs();
  void push_undo(UndoEntry e);

  // Unguarded element reads for the apply and commit paths.
  Result<std::optional<Value>> read_node_property(NodeId node, PropKeyId key) const;
  Result<std::optional<Value>> read_rel_property(RelId rel, PropKeyId key) const;
  Result<std::vector<PropKeyId>> read_prop_keys(OwnerKind kind, std::uint64_t id) const;
  Result<std::vector<PropertyEntry>> read_properties(OwnerKind kind, std::uint64_t id) const;
  // Marks the database failed for a property read of a durable store.
  void note_read_failure() const;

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

  // Checkpoint and flush.
  // The stores a paged flush writes besides the graph, in their fixed order.
  std::vector<FlushableStore*> flush_sources();
  // Whether the change stream has captured every commit through lsn: the
  // stream reads durable frames only, so the log is synced first, and the
  // wait is bounded (30 s). False when the sync fails or the wait times out,
  // and then the caller keeps every log frame.
  bool stream_captured_through(std::uint64_t lsn);
  // The LSN through which the change stream captured commits, which bounds
  // log compaction; none without a stream.
  std::optional<std::uint64_t> stream_captured_lsn() const;
  Result<> checkpoint_by_engine();
  // Change stream: recovery at open and the hand-over of each commit.
  Result<> begin_stream_recovery();
  void open_change_stream();
  void feed_change_stream(std::uint64_t lsn, std::vector<Mutation> net, CommitCapture capture);
  // Commit steps (commit.cpp): the existence and node-key checks over the
  // touched nodes, and the release of the values that left the database.
  Result<> check_commit_constraints();
  void release_unit_values(std::vector<UndoEntry> undo);

  // Tokens.
  std::string label_name(LabelId id) const;
  std::string prop_key_name(PropKeyId id) const;
  NodeId choose_node_id() const;
  RelId choose_rel_id() const;

  // Restore, engine conversion and store replacement.
  Result<> restore_source(const SnapshotSource& source, std::uint64_t size, bool bootstrap);
  Result<> restore_in_memory(const SnapshotSource& source, std::uint64_t size, bool bootstrap);
  Result<> paged_streaming_restore(const SnapshotSource& source, bool bootstrap);
  // Builds a paged store in "nimbrel.build" covering the floor LSN; its path.
  Result<std::string> bulk_build_paged(const std::string& dir, std::uint64_t floor,
                                       const MutationProducer& producer);
  Result<> build_paged_store(const std::string& dir, const MutationProducer& producer, std::uint64_t floor,
                             CommitLog& log);
  Result<> reopen_after_restore(const std::string& dir, const std::string& built, std::uint64_t next_lsn);
  // Closes the paged graph and puts the built store in place of "nimbrel".
  Result<> reopen_store_after_restore(const std::string& dir, const std::string& built);
  Result<> convert_to_paged(const std::string& dir);
  Result<> convert_from_paged(StorageEngine target);
  Result<> convert_through_snapshot(StorageEngine target);
  // Gives up the log, the graph and the lease, and reopens the directory
  // with the engine into this object.
  Result<> reopen_in_place(StorageEngine engine);
  // Moves the freshly opened database's contents into this object, keeping
  // what belongs to the running instance.
  void swap_in_place(std::unique_ptr<Database> fresh);
  // Stops the running stream before the contents are replaced; the one to
  // restart over the new contents.
  Result<std::shared_ptr<ChangeFeed>> stop_change_feed();
  void restart_change_feed(const std::shared_ptr<ChangeFeed>& stopped);

  // What belongs to the running instance, kept across a restore; the stored
  // contents sit behind c_, which a restore or conversion replaces whole.
  std::string name_;
  DatabaseOptions options_;
  std::optional<std::string> lease_;
  std::shared_ptr<FileSystem> fs_;
  DatabaseSettings settings_;
  std::optional<std::uint64_t> durability_barrier_;
  std::uint64_t restore_generation_ = 0;
  mutable std::atomic<bool> storage_failed_{false};
  const Clock* clock_ = &Clock::system();
  bool nimbrel_trace_ = false;  // QDB_NIMBREL_TRACE was present at open
  // Shared with the dumps that run beside writers.
  std::shared_ptr<std::atomic<bool>> dump_slot_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> open_dump_views_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<std::string> change_stream_error_;
  std::unique_ptr<DatabaseContents> c_;
};

// The stream of a borrowed database as a producer for the snapshot writer.
MutationProducer all_mutations_producer(Database& db);

// Replays the frames of a recovered commit log above the base's LSN into the
// database, through apply_mutation with replaying set; a hybrid database also
// points its property directory at each replayed record. The first frame
// replayed must be the base's LSN + 1, or the commits between were lost with
// a missing or older base: Corrupt, naming the gap and the base.
Result<> replay_commit_log(const CommitLog& log, Database& db, const ReplayBase& base, bool hybrid);

// The directory holds database files but no paged store: an older directory
// that must stay HYBRID.
bool has_data_without_paged_store(FileSystem& fs, const std::string& dir);
// Whether the file starts with the legacy log magic "QDBWAL\0\0".
Result<bool> is_legacy_wal_file(FileSystem& fs, const std::string& path);
// Removes a directory with its contents; a missing path is not an error.
Result<> remove_tree_if_present(const std::string& path);
// The same through the file layer, never following a symbolic link: a link
// is removed, not what it points to.
Result<> remove_dir_if_present(FileSystem& fs, const std::string& path);
// The bytes of the regular files under a directory, links not followed;
// what cannot be read counts 0.
std::uint64_t directory_size(FileSystem& fs, const std::string& path);

}  // namespace qdb
