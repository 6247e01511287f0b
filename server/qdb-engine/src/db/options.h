// options.h: DatabaseOptions, what a database is opened with,
// DatabaseSettings, the switches the instance running it sets, and
// UpdateStats, the update counters of one statement. Plain values.
//
// The two constructors read QDB_STORAGE_ENGINE once, through the Env they are
// given, so tests choose the engine without touching the process
// environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "storage/durability.h"
#include "storage/storage_meta.h"
#include "util/env.h"

namespace qdb {

struct DatabaseOptions {
  std::optional<std::string> path;  // none: a volatile database
  // The directory that dump and restore paths resolve against and may not
  // leave; none: only the database's own backup directory takes dumps. The
  // constructors below take QDB_DUMP_ROOT (unset or empty: none).
  std::optional<std::string> dump_root;
  std::optional<std::uint64_t> checkpoint_threshold;
  std::uint64_t stream_segment_bytes = 67108864;
  std::uint64_t stream_max_lag_bytes = 67108864;
  std::chrono::milliseconds stream_sync_interval{1000};
  std::uint64_t property_cache_bytes = 0;
  std::uint64_t compaction_min_stale_bytes = 4194304;
  // A hybrid checkpoint seals wal.log only once it holds this many bytes
  // (else it only syncs it): every sealed segment is a file each open reads,
  // and a small one has too little in it to be worth compacting.
  std::uint64_t hybrid_seal_min_bytes = 4194304;
  // A paged flush that a batch of a statement starts seals wal.log only once
  // it holds this many bytes, or an eighth of the store's packs if that is
  // less (unless batch_seal_within_store is off): each seal syncs the log
  // and its folder several times while the batches wait, and the frames a
  // flush covers but leaves unsealed stay in the folder until a later one.
  // Other flushes always seal.
  std::uint64_t batch_seal_min_bytes = std::uint64_t{32} << 20;
  bool batch_seal_within_store = true;
  bool intern_values = true;
  bool change_streams = false;
  bool property_shapes = true;
  Durability durability = Durability::Buffered;
  StorageEngine engine = StorageEngine::Resident;
  std::uint8_t compaction_min_stale_percent = 50;
  // A clean close of a paged database flushes the changes the log holds and
  // resets the log, so the folder keeps no log to replay at the next open.
  bool flush_at_close = false;
  // A file in the directory that says its base state (the paged store or
  // snapshot.qdb) was installed and must be there, whatever the log's LSNs
  // tell: a replica's replica.meta, whose image may stand at LSN 0. Without
  // the base the open is refused, naming both.
  std::optional<std::string> base_required_by;

  // A database in the directory: Sync durability, a 64 MiB checkpoint
  // threshold, a 16 MiB property cache; "resident" or "hybrid" in
  // QDB_STORAGE_ENGINE choose those engines, anything else PAGED.
  static DatabaseOptions durable(std::string path, const Env& env = Env::process());
  // A database in memory only: RESIDENT unless QDB_STORAGE_ENGINE is
  // "paged" or "nimbrel".
  static DatabaseOptions is_volatile(const Env& env = Env::process());

  bool durable_path() const { return path.has_value(); }
};

// The engine a durable database asks for by default.
StorageEngine storage_engine_from_env(const Env& env = Env::process());
// QDB_DUMP_ROOT; none when unset or empty.
std::optional<std::string> dump_root_from_env(const Env& env = Env::process());
const char* storage_engine_name(StorageEngine engine);
// The lower-case name QDB_STORAGE_ENGINE takes for the engine.
const char* storage_engine_setting_name(StorageEngine engine);

// The most bytes a dump returned in memory may hold, unless changed on the
// database.
inline constexpr std::uint64_t kDefaultMaxDumpBytes = 67108864;
// The default bound on a dump restored whole into memory.
inline constexpr std::uint64_t kDefaultInMemoryRestoreMaxBytes = std::uint64_t{1} << 30;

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

struct UpdateStats {
  std::uint64_t nodes_created = 0;
  std::uint64_t nodes_deleted = 0;
  std::uint64_t relationships_created = 0;
  std::uint64_t relationships_deleted = 0;
  std::uint64_t properties_set = 0;
  std::uint64_t labels_added = 0;
  std::uint64_t labels_removed = 0;
  std::uint64_t indexes_added = 0;
  std::uint64_t indexes_removed = 0;
  std::uint64_t constraints_added = 0;
  std::uint64_t constraints_removed = 0;

  bool has_updates() const;
  bool operator==(const UpdateStats&) const = default;
};

}  // namespace qdb
