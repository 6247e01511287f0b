// restore.h: Restores, what replaces one database's contents in place:
// restore from a dump, engine conversion, the streaming paged restore, the
// in-place reopen both end with, and compaction. Holders of the database keep
// a valid object throughout: only its contents pointer changes.
//
// A Restores is a short-lived view of its database (`db.restores()`); the
// caller holds the database exclusively, outside any unit of work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/options.h"
#include "storage/fs.h"
#include "storage/mutation.h"
#include "storage/snapshot_writer.h"
#include "util/env.h"
#include "util/error.h"

namespace qdb {

class BulkBuilder;
class CommitLog;
class Database;
class StorageGuard;
class RestoreRuns;
class SnapshotSource;
struct DatabaseContents;

class Restores {
 public:
  explicit Restores(Database& db);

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
  // The automatic move of a durable RESIDENT or HYBRID database to the
  // paged engine, after a dump of it into the backup directory when asked:
  // the dump's path, none when no dump was written or nothing was to do.
  Result<std::optional<std::string>> upgrade_to_paged(bool take_backup);
  // Drives the engine's maintenance as far as it goes: (bytes before, bytes
  // after) of the directory, 0 for a volatile database.
  Result<std::pair<std::uint64_t, std::uint64_t>> compact();

 private:
  friend class Database;
  friend class Replication;
  Result<> restore_source(const SnapshotSource& source, std::uint64_t size, bool bootstrap);
  Result<> restore_in_memory(const SnapshotSource& source, std::uint64_t size, bool bootstrap);
  Result<> paged_streaming_restore(const SnapshotSource& source, bool bootstrap);
  // Builds a paged store in "nimbrel.build" covering the floor LSN; its path.
  Result<std::string> bulk_build_paged(const std::string& dir, std::uint64_t floor,
                                       const MutationProducer& producer);
  // The same with `feed` handing the builder its mutations itself.
  Result<std::string> bulk_build_paged(const std::string& dir, std::uint64_t floor,
                                       const std::function<Result<>(BulkBuilder&)>& feed);
  Result<> build_paged_store(const std::string& dir, const MutationProducer& producer, std::uint64_t floor,
                             CommitLog& log);
  // `runs`, when given, feed the reopen's index fills.
  Result<> reopen_after_restore(const std::string& dir, const std::string& built, std::uint64_t next_lsn,
                                const RestoreRuns* runs = nullptr);
  // Closes the paged graph and puts the built store in place of "nimbrel".
  Result<> reopen_store_after_restore(const std::string& dir, const std::string& built);
  Result<> convert_to_paged(const std::string& dir);
  Result<> convert_from_paged(StorageEngine target);
  Result<> convert_through_snapshot(StorageEngine target);
  // Gives up the log, the graph and the lease, and reopens the directory
  // with the engine into this object.
  Result<> reopen_in_place(StorageEngine engine, const RestoreRuns* runs = nullptr);
  // Moves the freshly opened database's contents into this object, keeping
  // what belongs to the running instance.
  void swap_in_place(std::unique_ptr<Database> fresh);

  Database& db_;
  const StorageGuard& guard_;
  std::unique_ptr<DatabaseContents>& c_;
};

}  // namespace qdb
