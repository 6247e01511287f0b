/*
 * Carries out operations on an open Database for callers that need not know its parts: most
 * functions forward to its restore, checkpoint, dump, replication or settings interface and reduce
 * the answer to a simple result. The last few keep a catalog's state as bytes in one property of
 * the nodes under a label. Reading and writing find those nodes through the same label scan, and
 * writing runs inside one unit, so it is committed whole or rolled back.
 */
#include "manager/database_calls.h"

#include "changes/stream_access.h"
#include "db/checkpoint.h"
#include "db/database.h"
#include "db/dumps.h"
#include "db/replication.h"
#include "db/restore.h"
#include "paged/paged_graph.h"
#include "storage/commit_log.h"
#include "store/graph.h"

namespace qdb {
namespace {

constexpr std::string_view kCatalogProperty = "state";

}  // namespace

Result<std::unique_ptr<Database>> open_database_directory(std::string_view name, DatabaseOptions options,
                                                          std::shared_ptr<FileSystem> fs, const Env& env) {
  return Database::open_with_options(name, std::move(options), std::move(fs), env);
}

// Edits a copy of the current settings and installs it whole, so settings not named here keep
// their values. The first two switches always overwrite; the optional ones do so only when given.
void apply_instance_switches(Database& db, const InstanceSwitches& switches) {
  DatabaseSettings s = db.settings();
  s.replication_enabled = switches.replication_enabled;
  s.defer_group_sync = switches.defer_group_sync;
  if (switches.read_after_durable) s.read_after_durable = *switches.read_after_durable;
  if (switches.snapshot_max_bytes) s.snapshot_max_bytes = *switches.snapshot_max_bytes;
  db.set_settings(s);
}

std::optional<std::string> opened_path(const Database& db) { return db.options().path; }

StorageEngine opened_engine(const Database& db) {
  // Without a path the answer is Resident, whatever engine() reports.
  return db.options().path ? db.engine() : StorageEngine::Resident;
}

Result<bool> convert_database_engine(Database& db, StorageEngine engine) {
  return db.restores().convert_engine(engine);
}

Result<UpgradeOutcome> upgrade_database_to_paged(Database& db, bool take_backup) {
  // Read before the upgrade, since the outcome reports a change by comparing the engine before and
  // after; an upgrade that leaves the engine as it was gives false.
  const StorageEngine before = db.engine();
  std::optional<std::string> dump = QDB_TRY(db.restores().upgrade_to_paged(take_backup));
  return UpgradeOutcome{db.engine() != before, std::move(dump)};
}

Result<bool> enable_database_change_stream(Database& db, const ChangeStreamOptions& options) {
  return enable_change_stream(db, options);
}

Result<bool> disable_database_change_stream(Database& db) { return disable_change_stream(db); }

StorageDescription describe_storage(const Database& db) { return db.storage_description(); }

ElementCounts element_counts(const Database& db) { return {db.graph().node_count(), db.graph().rel_count()}; }

Result<> sync_database_commit_log(Database& db) { return db.checkpoints().sync_commit_log(); }

Result<> checkpoint_database_if_due(Database& db) {
  QDB_TRY(db.checkpoints().checkpoint_if_due());
  return {};
}

std::shared_ptr<DurabilityWatermark> commit_log_watermark(Database& db) {
  CommitLog* log = db.commit_log();
  // Callers must expect null: there is no watermark to wait on without a log or while the log has
  // no active file.
  if (log == nullptr || !log->has_active_file()) return nullptr;
  return log->watermark();
}

void mark_database_failed(Database& db) { db.storage_guard().mark_failed(); }

bool paged_flush_waiting(const Database& db) {
  const PagedGraph* paged = db.paged_graph();
  return paged != nullptr && paged->flush_finished();
}

Result<bool> collect_paged_flush(Database& db) {
  // A flush is not collected in the middle of an open unit. False here means nothing was done, so
  // the caller can simply ask again later.
  if (db.unit_open() || !paged_flush_waiting(db)) return false;
  return db.checkpoints().finish_background_flush(false);
}

std::uint64_t last_commit_lsn(Database& db) {
  const CommitLog* log = db.commit_log();
  // next_lsn is the number the next commit will get, so 8 means the last was 7. Zero is tested
  // first because 0 - 1 would wrap to the largest LSN.
  return log == nullptr || log->next_lsn() == 0 ? 0 : log->next_lsn() - 1;
}

Result<std::string> dump_database_to_backup(Database& db) {
  BackupDump dump = QDB_TRY(db.dumps().dump_to_backup());
  // Moved explicitly, as a member of a local is not moved by a plain return.
  return std::move(dump.path);
}

Result<> start_database_replica(Database& db, const std::string& bootstrap, std::uint64_t position) {
  return db.replication().start_replica(bootstrap, position);
}

Result<bool> apply_replicated_frame(Database& db, std::uint64_t lsn, const std::vector<Mutation>& mutations) {
  return db.replication().apply_replicated_tx(lsn, mutations);
}

void enter_replica_mode(Database& db, std::uint64_t bootstrap_lsn) {
  if (CommitLog* log = db.commit_log()) {
    // The replica's log continues after the bootstrap position: 41 asks for 42. The largest value
    // is passed unchanged, since adding one would wrap to 0.
    log->raise_next_lsn(bootstrap_lsn == UINT64_MAX ? bootstrap_lsn : bootstrap_lsn + 1);
  }
  DatabaseSettings s = db.settings();
  s.read_only_replica = true;
  db.set_settings(s);
}

void leave_replica_mode(Database& db) { db.replication().replica_rebuild_state(); }

bool in_replica_mode(const Database& db) { return db.settings().read_only_replica; }

// Tests every live node's labels, so the cost grows with the whole database, not with the number
// of matches. A label the database does not know gives an empty list, not an error; a failed label
// read abandons the scan.
Result<std::vector<NodeId>> labelled_nodes(Database& db, std::string_view label_name) {
  std::vector<NodeId> out;
  const std::optional<LabelId> label = db.label_id(label_name);
  if (!label) return out;
  std::vector<NodeId> ids;
  db.graph().collect_live_node_ids(ids);
  for (NodeId id : ids) {
    const std::vector<LabelId> labels = QDB_TRY(db.node_labels(id));
    for (LabelId l : labels) {
      if (l == *label) {
        out.push_back(id);
        // Stops at the first match, so a node is listed once at most.
        break;
      }
    }
  }
  return out;
}

// The body runs only once the unit is open, and its success alone is not enough: the result is
// that of the commit. An error from the body undoes everything it wrote.
Result<> run_write_unit(Database& db, FunctionRef<Result<>()> body) {
  QDB_TRY(db.begin_unit());
  if (auto written = body(); !written) {
    (void)db.rollback_unit();  // the write's error is the one to report
    return written;
  }
  return db.commit_unit();
}

Result<std::vector<Value>> read_catalog_states(Database& db, std::string_view label) {
  std::vector<Value> states;
  const std::vector<NodeId> nodes = QDB_TRY(labelled_nodes(db, label));
  // The key is unknown until some node has used the property; every node then yields null.
  const std::optional<PropKeyId> key = db.prop_key_id(kCatalogProperty);
  for (NodeId id : nodes) {
    std::optional<Value> v;
    if (key) v = QDB_TRY(db.node_property(id, *key));
    // A node without the property still adds an entry, so the result has one value per labelled
    // node, in scan order.
    states.push_back(v ? std::move(*v) : Value::null());
  }
  return states;
}

Result<> write_catalog_state(Database& db, std::string_view label, std::span<const std::uint8_t> state) {
  return run_write_unit(db, [&]() -> Result<> {
    // Looked up inside the unit, so that the choice between creating and updating belongs to the
    // same unit as the write. With no node yet, one is created; with two, both get the same bytes,
    // and a failure on the second also undoes the first.
    const std::vector<NodeId> nodes = QDB_TRY(labelled_nodes(db, label));
    if (nodes.empty()) {
      QDB_TRY(db.create_node({std::string(label)}, {{std::string(kCatalogProperty), Value::bytes(state)}}));
      return {};
    }
    // MERGE matches every such node and the SET writes each.
    for (NodeId id : nodes) QDB_TRY(db.set_node_prop(id, kCatalogProperty, Value::bytes(state)));
    return {};
  });
}

}  // namespace qdb
