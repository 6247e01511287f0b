// replication.h: Replication, the database side of a read replica: the
// bootstrap restore, taking up a source position, appending and applying
// each replicated transaction under the LSN it had at the source, and
// becoming an ordinary database again.
//
// A Replication is a short-lived view of its database (`db.replication()`);
// the caller holds the database exclusively.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/mutation.h"
#include "util/error.h"

namespace qdb {

class Database;
class StorageGuard;
struct DatabaseContents;

class Replication {
 public:
  explicit Replication(Database& db);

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

 private:
  friend class Database;
  // The bootstrap restore of start_replica.
  Result<> restore_replica_bootstrap(const std::string& bootstrap_path);

  Database& db_;
  const StorageGuard& guard_;
  std::unique_ptr<DatabaseContents>& c_;
};

}  // namespace qdb
