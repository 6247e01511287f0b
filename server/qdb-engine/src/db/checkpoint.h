// checkpoint.h: Checkpoints, how one database bounds its commit log: when
// maintenance is due, the checkpoint each storage engine takes, the paged
// graph's background and inline flushes, and making the log durable outside
// commits.
//
// A Checkpoints is a short-lived view of its database (`db.checkpoints()`);
// the caller holds the database exclusively, outside any unit of work, unless
// a method says otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace qdb {

class Database;
class StorageGuard;
class File;
class FlushableStore;
struct DatabaseContents;

class Checkpoints {
 public:
  explicit Checkpoints(Database& db);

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
  // `sealed_ahead`: the commit sealed the log for it (seal_ahead_of_flush).
  Result<bool> flush_paged_if_due(bool sealed_ahead = false);
  // The flush a commit that stands may start: a failure trips the storage
  // guard for what follows instead of failing the commit.
  void flush_after_commit(bool sealed_ahead);
  // Before the commit of a batch whose end will start a flush: seals the log
  // while only earlier frames are left behind, most likely synced by now,
  // so that the flush need not wait for the commit's own frame to be; that
  // frame starts the next segment. Whether it sealed.
  Result<bool> seal_ahead_of_flush();
  // Whether a batch's commit may leave the check above to a later commit
  // while a relationship applier still changes the graph: its pending
  // changes, measured beside it and bounded for what it has not made yet,
  // stay under the budget, no flush waits to be collected, and a full check
  // ran within the last second (which keeps the age limit).
  bool flush_check_can_wait(std::uint64_t pending_bytes, std::uint64_t unmade_rels) const;
  // The pending changes reach the paged graph's byte budget times the factor
  // (factor 1 also counts the graph's age limit).
  bool paged_flush_due(std::uint64_t factor) const;
  // Whether a flush started now seals the log: always, but for one a batch
  // starts before the active segment holds the batch seal size (options.h).
  bool flush_seals_log() const;
  // Seals the log (unless the commit did just before its frame, or the
  // flush leaves it unsealed) and starts a background flush covering it.
  Result<> flush_paged(bool sealed_ahead = false);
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

 private:
  friend class Database;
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
  // Opens the file at path, if it opens, into `held`.
  void hold_open(const std::string& path, std::vector<std::unique_ptr<File>>& held);
  // Closes the files a resident checkpoint replaced, on a thread of its own
  // once the last such thread is done.
  void release_replaced(std::vector<std::unique_ptr<File>> files);

  Database& db_;
  const StorageGuard& guard_;
  std::unique_ptr<DatabaseContents>& c_;
};

}  // namespace qdb
