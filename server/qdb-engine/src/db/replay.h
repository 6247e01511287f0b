// replay.h: the replay at open of a recovered commit log into its database,
// from the base state the log continues. Runs under the open, which holds
// the database alone.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace qdb {

class CommitLog;
class Database;

// The base state a commit log continues: what holds every commit through
// `lsn` (a snapshot or a page-store generation), named for messages. A base
// that exists at LSN 0 is an image unstamped by this log (a replica's
// bootstrap, whose frames carry the source's LSNs): any start follows it.
struct ReplayBase {
  std::uint64_t lsn = 0;
  std::string name;
  bool exists = false;
};

// Replays the frames of a recovered commit log above the base's LSN into the
// database, through apply_mutation with replaying set; a hybrid database also
// points its property directory at each replayed record. The first frame
// replayed must be the base's LSN + 1, or the commits between were lost with
// a missing or older base: Corrupt, naming the gap and the base.
Result<> replay_commit_log(const CommitLog& log, Database& db, const ReplayBase& base, bool hybrid);

}  // namespace qdb
