// database_calls.h: every call the manager makes into a Database, in one
// place: opening, the instance's switches, engine conversion and upgrade,
// change streams, commit-log syncs and checkpoints, units, and the stored
// catalogs of `system`. The database's maintenance operations are moving into components
// of their own; this file is what changes when they do.
//
// The caller holds the database's lock on the side each call names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "changes/stream_files.h"
#include "db/options.h"
#include "db/storage_description.h"
#include "storage/durability.h"
#include "storage/fs.h"
#include "storage/mutation.h"
#include "util/env.h"
#include "util/error.h"
#include "util/function_ref.h"
#include "value/ids.h"
#include "value/value.h"

namespace qdb {

class Database;

// ---- opening and switches ----
Result<std::unique_ptr<Database>> open_database_directory(std::string_view name, DatabaseOptions options,
                                                          std::shared_ptr<FileSystem> fs, const Env& env);
// The switches that belong to the instance running the database.
struct InstanceSwitches {
  bool replication_enabled = false;
  // A group commit leaves its sync to the session, which waits for it only
  // after giving the write gate back, so the next writer's commit can join
  // the same sync.
  bool defer_group_sync = false;
  // Set only for user databases under snapshot reads.
  std::optional<bool> read_after_durable;
  std::optional<std::optional<std::uint64_t>> snapshot_max_bytes;
};
void apply_instance_switches(Database& db, const InstanceSwitches& switches);  // write side
// The path the database was opened at; none for an in-memory database.
std::optional<std::string> opened_path(const Database& db);
// 0 RESIDENT, 1 HYBRID, 2 PAGED; an in-memory database counts RESIDENT.
StorageEngine opened_engine(const Database& db);

// ---- maintenance (write side) ----
Result<bool> convert_database_engine(Database& db, StorageEngine engine);
// Whether the engine changed, and the path of the dump taken before, if any.
struct UpgradeOutcome {
  bool upgraded = false;
  std::optional<std::string> dump_path;
};
Result<UpgradeOutcome> upgrade_database_to_paged(Database& db, bool take_backup);
Result<bool> enable_database_change_stream(Database& db, const ChangeStreamOptions& options);
Result<bool> disable_database_change_stream(Database& db);

// ---- reads (read side) ----
StorageDescription describe_storage(const Database& db);
struct ElementCounts {
  std::uint64_t nodes = 0;
  std::uint64_t relationships = 0;
};
ElementCounts element_counts(const Database& db);

// ---- commit log ----
// Syncs the log's active file, marking the database failed when that fails.
Result<> sync_database_commit_log(Database& db);  // read side
Result<> checkpoint_database_if_due(Database& db);  // write side
// What the periodic sync needs to make the written frames durable without
// holding the database: the log's watermark, none without a log file.
std::shared_ptr<DurabilityWatermark> commit_log_watermark(Database& db);  // read side
void mark_database_failed(Database& db);  // read side (the flag is atomic)
// Whether a background flush of the paged graph has finished and waits to be
// collected (its superseded packs stay on disk until then).
bool paged_flush_waiting(const Database& db);  // read side
// Collects a finished background flush unless a unit is open; whether one was.
Result<bool> collect_paged_flush(Database& db);  // write side

// ---- replicas ----
// The last LSN the log handed out; 0 without one or without a log.
std::uint64_t last_commit_lsn(Database& db);  // read side
// A complete dump in the database's backup directory; its path.
Result<std::string> dump_database_to_backup(Database& db);  // read side
// Restores the bootstrap dump and follows the source from the position.
Result<> start_database_replica(Database& db, const std::string& bootstrap, std::uint64_t position);  // write side
// One source transaction under its source LSN; false when already here.
Result<bool> apply_replicated_frame(Database& db, std::uint64_t lsn, const std::vector<Mutation>& mutations);  // write side
// A replica registered at start: its next LSN lies past the bootstrap and
// it refuses writes of its own.
void enter_replica_mode(Database& db, std::uint64_t bootstrap_lsn);  // write side
// Writes are taken again; the free id lists are rebuilt.
void leave_replica_mode(Database& db);  // write side
bool in_replica_mode(const Database& db);

// ---- units, labelled nodes and the stored catalogs ----
// The live nodes carrying the label, in id order (a scan of every node).
Result<std::vector<NodeId>> labelled_nodes(Database& db, std::string_view label);  // read side
// Runs the body as one unit: committed when it succeeds, rolled back (with
// the body's error reported) when it fails.
Result<> run_write_unit(Database& db, FunctionRef<Result<>()> body);  // write side
// The catalogs of `system`: the security catalog and the subscription
// catalog, each the `state` of the one node of its label.
inline constexpr std::string_view kSecurityCatalogLabel = "__QdbSecurityCatalog";
inline constexpr std::string_view kSubscriptionCatalogLabel = "__QdbSubscriptionCatalog";
// The `state` values of the nodes with the label, in node id order (Null
// for a node without one): the rows of MATCH (n:<label>) RETURN n.state.
Result<std::vector<Value>> read_catalog_states(Database& db, std::string_view label);  // read side
// MERGE (n:<label>) SET n.state = $state, as one unit.
Result<> write_catalog_state(Database& db, std::string_view label, std::span<const std::uint8_t> state);  // write side

}  // namespace qdb
