// durability.h: Durability, when a commit counts as done, and
// DurabilityWatermark, the shared part of an open commit log that tells every
// thread how far the log is written and how far it is known to be on stable
// storage, and that runs group commit.
//
// Thread-safe. The mutex is held for field updates only, never across a data
// sync: the group syncer syncs `sync_file`, a descriptor of wal.log of its
// own, so appends go on while it runs. Every change that can satisfy a waiter
// wakes them all.
//
// Group commit: a committer whose frame is written waits in make_durable. The
// first one to find no sync running collects a group: it waits, briefly,
// until as many committers are queued as the last sync found waiting (the
// committers that are active), for as long as they keep coming. The committer that completes the group syncs
// it at once, everything written, and wakes everyone whose LSN that covered;
// the collector runs the sync itself only when its wait ran out. Committers
// arriving while a sync runs queue for the next group. Without the wait the
// committers split into two halves that take turns, each sync serving only
// the half that queued while the previous one ran.
//
// A failed sync poisons the watermark for good: Linux reports a writeback
// error once and may already have dropped the dirty pages, so a later sync
// that succeeds proves nothing about frames written before it. From then on
// make_durable and wait_for fail, and the log refuses appends; only closing
// and reopening the database (which builds a new watermark) clears it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/fs.h"
#include "util/error.h"
#include "util/mutex.h"

namespace qdb {

enum class Durability : std::uint8_t {
  Sync = 0,      // the append syncs before it returns
  Group = 1,     // the committer waits in make_durable; one sync serves a batch
  Buffered = 2,  // nothing at commit; the periodic syncer makes frames durable
};

// "sync", "group", "buffered".
const char* durability_name(Durability d);
std::optional<Durability> parse_durability(std::string_view name);

// The I/O error every operation gives once a sync failed: "commit-log sync
// failed; durability is indeterminate until reopen: {}".
EngineError sync_failed_error(const std::string& cause);

class DurabilityWatermark {
 public:
  // Both LSNs start at `lsn`, the last LSN found at open.
  DurabilityWatermark(std::shared_ptr<File> sync_file, std::uint64_t lsn);

  std::uint64_t written_lsn() const;
  std::uint64_t durable_lsn() const;
  // The display text of the first failed sync, once there was one.
  std::optional<std::string> sync_error() const;
  // Whether a sync failed, without the lock: every storage read asks.
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Success, or sync_failed_error once the watermark is poisoned.
  Result<> check_healthy() const;

  // Raises written_lsn to at least lsn.
  void note_written(std::uint64_t lsn);
  // Raises both LSNs to at least lsn (a sync covered it) and wakes waiters.
  void advance(std::uint64_t lsn);
  // Installs a new wal.log for group syncs, raising both LSNs to at least lsn.
  void replace_file(std::shared_ptr<File> file, std::uint64_t lsn);
  // Records a failed sync (the first one's text stays) and wakes waiters.
  void set_sync_error(std::string cause);

  // Group commit: returns once a data sync covering `lsn` has finished; the
  // first waiter runs it for everyone queued. An LSN beyond what was written
  // fails at once (nothing could ever make it durable).
  Result<> make_durable(std::uint64_t lsn);
  // make_durable of everything written so far: the periodic and shutdown sync.
  Result<> sync_written();
  // Waits without syncing: true once durable_lsn reached lsn, false when the
  // timeout passed first.
  Result<bool> wait_for(std::uint64_t lsn, std::chrono::nanoseconds timeout);

 private:
  struct State {
    std::optional<std::string> sync_error;
    std::shared_ptr<File> sync_file;
    std::uint64_t written_lsn = 0;
    std::uint64_t durable_lsn = 0;
    bool sync_running = false;
    // A committer waits to collect a group; `gathers` numbers the waits, so
    // a collector can tell that a sync took its group over.
    bool gathering = false;
    std::uint64_t gathers = 0;
    std::chrono::steady_clock::time_point last_queued;  // the latest committer's arrival
    // The LSN each committer inside make_durable waits for (one entry each).
    std::vector<std::uint64_t> waiting;
    // The committers the last sync found waiting: the group the next leader
    // waits to collect.
    std::size_t group = 1;
    // How long the last data sync took: bounds the leader's wait.
    std::chrono::nanoseconds last_sync{0};

    std::size_t queued() const;  // waiting committers not yet durable
  };

  Result<> durable_through(std::uint64_t lsn, bool committer);
  // How long a collector waits for the next committer of its group.
  static std::chrono::nanoseconds gather_gap(const State& s);

  Mutex<State> state_;
  // Set, under the lock, together with State::sync_error; never cleared.
  std::atomic<bool> poisoned_{false};
  std::condition_variable cv_;  // signalled on every change of state_
  // Signalled when a sync ends or fails: the committer collecting a group
  // waits on it alone, so that queueing committers need not wake it.
  std::condition_variable gather_cv_;
};

}  // namespace qdb
