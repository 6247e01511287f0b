// dumps.h: Dumps, the dump and backup side of one database: consistent dump
// views beside running writers, dump files under the dump root or in the
// backup directory, dumps in memory, the hand-over files a client fetches,
// the replica's starting image, and the whole-database mutation stream they
// all write.
//
// A Dumps is a short-lived view of its database (`db.dumps()`), holding
// nothing of its own; the owner's gate rules apply as for the database.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/backup_files.h"
#include "storage/mutation.h"
#include "storage/snapshot_writer.h"
#include "util/error.h"
#include "value/ids.h"

namespace qdb {

class Database;
class StorageGuard;
class TxView;
class TableStore;
class Versions;
struct DatabaseContents;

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

class Dumps {
 public:
  explicit Dumps(Database& db);

  // None when exclusive and another exclusive view is open.
  Result<std::optional<DumpView>> begin_dump_view(bool exclusive);
  void end_dump_view(const DumpView& view);

  // Paths resolve against the dump root (DatabaseOptions::dump_root); a file
  // directly in this database's backup directory is always a place too.
  Result<> dump_to_path(std::string_view path);
  // The image in memory; refused above max_dump_bytes.
  Result<std::vector<std::uint8_t>> dump_bytes();
  Result<BackupDump> dump_to_backup();
  // A dump into the backup directory under `name`, pruning nothing (a
  // durable database's own keepsake before a change); the file's path.
  Result<std::string> dump_to_backup_named(std::string_view name);
  Result<ReplicationSnapshot> replication_snapshot();
  // The database is reached through `reach` for every step, never held
  // across a batch of 1024 ids, so writers go on while a dump runs; the view
  // keeps what the dump sees fixed.
  static Result<> write_dump_file(const DatabaseAccessor& reach, std::string_view path);
  static Result<std::vector<std::uint8_t>> dump_bytes(const DatabaseAccessor& reach);
  static Result<BackupDump> dump_to_backup(const DatabaseAccessor& reach);
  static Result<ReplicationSnapshot> replication_snapshot(const DatabaseAccessor& reach);
  // The storage guard and the path's checks; creates the missing
  // directories once the whole path passed.
  Result<> check_dump_target(std::string_view path);
  Result<> check_dump_still_valid(const DumpView& view);
  // The view's mutations in image order, batch by batch; it can run more
  // than once over one view and gives the same mutations each time unless
  // the tokens changed. File dumps run it once, counting as they write.
  static Result<> stream_dump_view(const DatabaseAccessor& reach, const DumpView& view, const MutationSink& sink);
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

 private:
  friend class Checkpoints;
  friend class Database;
  friend class Restores;
  friend struct DumpsTestPeer;
  DatabaseAccessor self_access();
  // Takes a view, waiting while another exclusive dump holds the slot.
  static Result<DumpView> take_dump_view(const DatabaseAccessor& reach, bool exclusive);
  Result<> dump_view_tokens(const DumpView& view, const MutationSink& sink) const;
  // stream_dump_view over this database held for the whole walk (a
  // checkpoint): the same mutations in the same order, the batches of a
  // resident store read on worker threads and handed to the sink in order on
  // the calling thread. Any other store walks on the calling thread alone.
  Result<> stream_dump_view_threaded(const DumpView& view, const MutationSink& sink);
  // What stream_dump_view_threaded gives, measured on worker threads;
  // nothing when that walk runs on the calling thread alone.
  Result<std::optional<SnapshotMeasure>> measure_dump_view_threaded(const DumpView& view);
  // The node and relationship batches a threaded walk reads, 0 when the walk
  // runs on the calling thread alone; then one batch of them.
  std::uint64_t threaded_batches(const DumpView& view) const;
  Result<> dump_batch(const DumpView& view, std::uint64_t batch, const MutationSink& sink) const;
  DumpReadContext dump_read_context(const DumpView& view) const;
  // An element's properties as a pinned view sees them, in key order.
  Result<std::vector<PropertyEntry>> view_properties(const TxView& view, OwnerKind kind, std::uint64_t id) const;
  // The replication snapshot; the follower's switches (replication on, a
  // change stream) are checked unless `switches` is false.
  static Result<ReplicationSnapshot> write_replication_snapshot(const DatabaseAccessor& reach, bool switches);
  Result<ReplicationSnapshot> write_replication_snapshot() { return write_replication_snapshot(self_access(), false); }

  Database& db_;
  const StorageGuard& guard_;
  // The database's contents pointer itself, so a view taken before a
  // restore still reaches the new contents.
  std::unique_ptr<DatabaseContents>& c_;
};

// The stream of a borrowed database as a producer for the snapshot writer.
MutationProducer all_mutations_producer(Database& db);

// The table store as the mutations that rebuild it, as it stands now: a
// view's walk takes it at its end, under the same access.
Result<> dump_table_store(const TableStore& tables, const MutationSink& sink);
// About how many mutations a database's image holds, for the room the
// one-pass snapshot writer leaves for the count.
std::uint64_t dump_count_estimate(const Database& db, std::uint64_t node_bound, std::uint64_t rel_bound,
                                  std::uint64_t schema);

}  // namespace qdb
