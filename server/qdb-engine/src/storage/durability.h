// durability.h: Durability, when a commit counts as done, and
// DurabilityWatermark, the shared part of an open commit log that tells every
// thread how far the log is written and how far it is known to be on stable
// storage, and that runs group commit.
//
// Thread-safe. The mutex is held for field updates only, never across a data
// sync: the group syncer syncs `sync_file`, a descriptor of wal.log of its
// own, so appends go on while it runs. The written LSN is an atomic of its
// own, so noting an append never waits for the lock.
//
// Group commit: a committer whose frame is written waits in make_durable. The
// first one to find no sync running collects a group: it waits, briefly,
// until as many committers are queued as the last sync found waiting (the
// committers that are active), for as long as they keep coming. The
// committer that completes the group syncs it at once, everything written,
// and wakes everyone whose LSN that covered; the collector runs the sync
// itself only when its wait ran out. Committers arriving while a sync runs
// queue for the next group. Without the wait the committers split into two
// halves that take turns, each sync serving only the half that queued while
// the previous one ran.
//
// Whoever makes frames durable (or fails) takes the waiters that this settles
// off the queue itself, stores each its outcome and, after letting go of the
// lock, wakes them all with one call. A woken committer returns without
// taking the lock again, so the group goes back to appending at once instead
// of queueing on the lock one after the other.
//
// Under group durability the writer does not write a frame itself: it queues
// the frame's bytes here (defer_write), and whoever runs the next sync writes
// everything queued in one write just before it; anyone about to read the
// file writes them first too (write_deferred). The writer's critical section
// is then a copy, not a system call, so the committers a sync woke get
// through the writer lock without queueing on it one after the other. A
// crash loses only queued frames, and none of them was acknowledged: no
// sync covered them yet. A failed write of queued frames counts as a failed
// sync.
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
#include <mutex>
#include <optional>
#include <span>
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

  // Queues the bytes of a frame that belong at `offset` of wal.log, right
  // after those queued already (the writer's end of the file).
  void defer_write(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // How many bytes are queued or being written.
  std::uint64_t deferred_bytes() const { return deferred_bytes_.load(std::memory_order_acquire); }
  // Writes the queued bytes to wal.log and returns once they are there (or
  // the write failed: the caller poisons the watermark).
  Result<> write_deferred();

 private:
  // What woke a waiter; set by whoever took it off the queue.
  enum class Wake : std::uint8_t { None, Durable, Failed, Retry };
  // One thread inside durable_through, on its own stack. Once queued, it
  // returns only after the one that takes it off the queue has stored its
  // wake, the last that one touches of it.
  struct Waiter {
    std::uint64_t lsn = 0;
    bool committer = false;
    bool queued = false;  // under the state lock
    std::atomic<Wake> wake{Wake::None};
  };
  // Waiters taken off the queue, woken once the state lock is let go.
  struct Settled {
    Waiter* waiter;
    Wake wake;
  };
  using SettledList = std::vector<Settled>;

  struct State {
    std::optional<std::string> sync_error;
    std::shared_ptr<File> sync_file;
    std::uint64_t durable_lsn = 0;
    bool sync_running = false;
    // The committer collecting a group, if one is; whoever starts a sync
    // takes its group over and clears it.
    Waiter* gatherer = nullptr;
    std::chrono::steady_clock::time_point last_queued;  // the latest committer's arrival
    // Everyone queued inside durable_through, in arrival (so LSN) order.
    std::vector<Waiter*> waiting;
    // The committers the last sync found waiting: the group the next leader
    // waits to collect.
    std::size_t group = 1;
    // How long the last data sync took: bounds the leader's wait.
    std::chrono::nanoseconds last_sync{0};

    std::size_t queued() const;  // queued committers
  };

  Result<> durable_through(std::uint64_t lsn, bool committer);
  // How long a collector waits for the next committer of its group.
  static std::chrono::nanoseconds gather_gap(const State& s);
  // Takes off the queue everyone the state now settles: all of them once a
  // sync failed, else those whose LSN is durable; and, when no sync runs and
  // nobody collects a group, the rest too, to start the next one.
  static void settle(State& s, SettledList& out);
  // Wakes what settle took off the queue; called without the state lock.
  void wake_all(const SettledList& settled);
  // Sleeps until `me` has a wake, or until `until` (Wake::None then).
  Wake sleep(Waiter& me, std::optional<std::chrono::steady_clock::time_point> until);

  Mutex<State> state_;
  std::atomic<std::uint64_t> written_lsn_{0};
  // Set, under the lock, together with State::sync_error; never cleared.
  std::atomic<bool> poisoned_{false};
  // Frames queued by defer_write: their bytes and where the first belongs.
  struct Deferred {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
  };
  Mutex<Deferred> deferred_;  // held only to add bytes or take them all
  // Raised as bytes are queued, lowered once they are written: zero only
  // when the file holds every byte queued so far.
  std::atomic<std::uint64_t> deferred_bytes_{0};
  // Held across a whole write of queued bytes, so that a sync or a read
  // behind it finds every byte taken before it in the file; guards writing_.
  std::mutex write_mutex_;
  std::vector<std::uint8_t> writing_;  // the bytes being written, kept for their capacity
  std::condition_variable cv_;  // wait_for's: signalled on every raise of durable_lsn
  // Bumped whenever waiters got their wakes: they all sleep on it (a futex),
  // so one call wakes a whole group and no waiter's own memory is touched
  // once its wake is stored.
  std::atomic<std::uint32_t> wakes_{0};
};

}  // namespace qdb
