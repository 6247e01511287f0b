// database_handle.h: the admission gate of one database name (DatabaseHandle)
// with its leases, and SharedDatabase, one open Database behind a read-write
// lock, shared by reference counting.
//
// Every read, write or administration of a database holds a lease on the
// name's handle while it uses the database:
// - Shared: a reader that must not see a write under it. Yields to every
//   waiting writer, so writers are not starved.
// - Snapshot: a reader of a fixed committed version; runs beside writers and
//   is held back only by administration.
// - Exclusive: a writer (timed, from a statement) or an administrator
//   (untimed; also waits for snapshot readers and keeps new ones out).
// Writers are served strictly in ticket order; a timed request that gives up
// leaves an abandoned ticket that is skipped when its turn comes. A queued
// reader waits only for the writers that were queued when it came, so a
// stream of writers does not starve it either.
//
// Waiters queue on their own wake-ups. Whoever frees the gate hands it on
// under the state lock: the readers whose writers ahead are all served are
// counted in first, then the writer whose turn it is gets the gate (marked
// held for it) once nothing is shared; each is woken alone. A release thus
// wakes the one writer it admits, not every waiter, and nobody can take the
// gate between a release and the waiter it was handed to.
//
// The handle does not hold the database: the open database is the manager's
// SharedDatabase, and the handle only orders who may use it. Lock order:
// the manager's admin lock, then a lease, then the manager's map, then the
// database's own lock. Thread-safe; a lease may be released on any thread.
//
// Readers beside writers. The engine changes its stores in place, so a
// writer's apply and commit take the database's lock exclusively and no read
// may run across them. A Snapshot reader therefore reads in attempts, each
// whole under the read side: a statement that can be run again (a second run
// repeats no effect a client can see) registers its control for the attempt
// (YieldingRead). A writer that comes for the lock asks every registered
// reader to yield; the reader's polls give up, its runner drops the
// attempt's outcome, lets the writer in and runs the statement again from
// the start, reading a committed version chosen under the lock (an
// auto-commit read: the latest; a read transaction: its pinned one, whose
// record versions its registration keeps). No attempt sees a writer's state
// half-applied, nothing is freed under it, and an answer is always that of
// one whole attempt.
// A read gives way without limit, and is still not starved by a stream of
// writers: the attempt after kReadYields * 2^k yields (k = 0, 1, ...) is
// spared for kReadGrace * 2^k, a writer coming meanwhile waiting at most
// that long before it asks. A read shorter than kReadGrace thus holds a
// writer back at most that long; a longer one, under writers that never
// leave it room, gets a window long enough only after it has let many
// writers in, and may then hold one back for up to twice its own length.
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "query/parallel/query_control.h"
#include "util/error.h"
#include "util/heap.h"

namespace qdb {

class Database;

// One open database behind its read-write lock. The database closes when
// the last SharedDatabase referring to it goes.
class LockedDatabase {
 public:
  explicit LockedDatabase(std::unique_ptr<Database> db);
  ~LockedDatabase();
  LockedDatabase(const LockedDatabase&) = delete;
  LockedDatabase& operator=(const LockedDatabase&) = delete;

  // The lock is marked failed when a holder leaves by an exception; the
  // guards report the mark and leave the reaction to the caller.
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // The reads registered to give way to writers now; for tests.
  std::size_t yielding_readers() const;

 private:
  friend class DatabaseReadGuard;
  friend class DatabaseWriteGuard;
  friend class YieldingRead;
  using Instant = std::chrono::steady_clock::time_point;
  struct Yielding {
    const QueryControl* control;
    Instant spared_until;  // asked to yield no earlier
  };
  // A writer is coming for the lock: every registered reader not spared now
  // is asked to yield, and so is one registering before the writer is in.
  void writer_coming();
  // The same for a writer still waiting: asks the readers whose spared time
  // has ended.
  void ask_readers();
  void writer_in();
  mutable std::shared_mutex lock_;
  std::unique_ptr<Database> db_;
  std::atomic<bool> failed_{false};
  mutable std::mutex yield_lock_;
  std::vector<Yielding> yielding_;    // guarded by yield_lock_
  std::uint64_t writers_coming_ = 0;  // guarded by yield_lock_
};
using SharedDatabase = std::shared_ptr<LockedDatabase>;

// The read side of a database's lock. Only the calls a database allows
// beside other readers may be made through it.
class DatabaseReadGuard {
 public:
  explicit DatabaseReadGuard(const SharedDatabase& db);
  // Only when the lock is free for readers now; none otherwise.
  static std::optional<DatabaseReadGuard> try_lock(const SharedDatabase& db);
  DatabaseReadGuard(DatabaseReadGuard&&) noexcept = default;
  ~DatabaseReadGuard();

  Database& operator*() const { return *cell_->db_; }
  Database* operator->() const { return cell_->db_.get(); }
  bool failed() const { return failed_; }

 private:
  DatabaseReadGuard(const SharedDatabase& db, std::shared_lock<std::shared_mutex> lock);
  SharedDatabase cell_;
  std::shared_lock<std::shared_mutex> lock_;
  bool failed_;
  int uncaught_;
};

// The write side of a database's lock.
class DatabaseWriteGuard {
 public:
  explicit DatabaseWriteGuard(const SharedDatabase& db);
  DatabaseWriteGuard(DatabaseWriteGuard&&) noexcept = default;
  ~DatabaseWriteGuard();

  Database& operator*() const { return *cell_->db_; }
  Database* operator->() const { return cell_->db_.get(); }
  bool failed() const { return failed_; }

 private:
  // The write side, asking the yielding readers to step aside first.
  static std::unique_lock<std::shared_mutex> lock_for_writer(const SharedDatabase& db);
  SharedDatabase cell_;
  std::unique_lock<std::shared_mutex> lock_;
  bool failed_;
  int uncaught_;
};

// How many times one read gives way to writers before its next attempt is
// first spared, and for how long a writer then waits for it (both doubling
// for each later spared attempt).
inline constexpr int kReadYields = 8;
inline constexpr std::chrono::milliseconds kReadGrace{25};

// One attempt of a read that gives way to writers, registered while its
// reader holds the read side (the attempt is declared after its guard, so
// it ends first). A writer coming for the lock meanwhile asks the control to
// yield, once `spared` has passed since registration; yielded() then says
// the attempt's outcome must be dropped and the statement run again once
// the reader has let go of the lock.
class YieldingRead {
 public:
  YieldingRead(const SharedDatabase& db, const QueryControl& control,
               std::chrono::milliseconds spared = std::chrono::milliseconds(0));
  ~YieldingRead();
  YieldingRead(const YieldingRead&) = delete;
  YieldingRead& operator=(const YieldingRead&) = delete;

  bool yielded() const { return control_.yielded(); }

 private:
  SharedDatabase cell_;
  const QueryControl& control_;
};

// The attempts, process-wide, that gave way to a writer; for tests.
std::uint64_t read_yields();
void note_read_yield();

enum class LeaseKind : std::uint8_t { Shared = 0, Snapshot = 1, Exclusive = 2 };

// An open result that reads its database lazily: before the next writer is
// admitted it must read what it still needs.
class WriteListener {
 public:
  virtual ~WriteListener() = default;
  virtual void before_write() = 0;
};

class DatabaseHandle;

// A lease on a handle, given back exactly once: when it is dropped or
// released, whichever comes first. Movable. A lease keeps its handle alive.
class HandleLease {
 public:
  HandleLease() = default;
  HandleLease(HandleLease&& o) noexcept
      : handle_(std::move(o.handle_)), fast_(std::exchange(o.fast_, nullptr)), kind_(o.kind_), admin_(o.admin_) {}
  HandleLease& operator=(HandleLease&& o) noexcept;
  ~HandleLease() { release(); }

  void release();
  bool held() const { return handle_ != nullptr || fast_ != nullptr; }
  LeaseKind kind() const { return kind_; }

 private:
  friend class DatabaseHandle;
  HandleLease(std::shared_ptr<DatabaseHandle> handle, LeaseKind kind, bool admin)
      : handle_(std::move(handle)), kind_(kind), admin_(admin) {}
  explicit HandleLease(DatabaseHandle* fast) : fast_(fast) {}

  std::shared_ptr<DatabaseHandle> handle_;
  // A Shared lease of the fast path: counted in the handle's word, which
  // also keeps the handle alive, so it holds no reference of its own.
  DatabaseHandle* fast_ = nullptr;
  LeaseKind kind_ = LeaseKind::Shared;
  bool admin_ = false;
};

// A snapshot of the gate's counters, for tests and diagnostics.
struct GateState {
  std::uint64_t shared_count = 0;
  std::uint64_t snapshot_count = 0;
  std::uint64_t exclusive_waiting = 0;
  std::uint64_t admin_waiting = 0;
  std::uint64_t readers_waiting = 0;  // Shared and Snapshot requests queued
  std::uint64_t next_ticket = 0;
  std::uint64_t now_serving = 0;
  std::set<std::uint64_t> abandoned_tickets;
  bool exclusive_held = false;
  bool admin_held = false;
};

class DatabaseHandle : public std::enable_shared_from_this<DatabaseHandle> {
 public:
  // The slice of every timed wait: cancellation and deadlines are noticed
  // within it without a wake-up path of their own.
  static constexpr auto kWaitSlice = std::chrono::milliseconds(25);

  // A new gate: every count 0, both tickets 0, no listeners.
  static std::shared_ptr<DatabaseHandle> create();
  DatabaseHandle(const DatabaseHandle&) = delete;
  DatabaseHandle& operator=(const DatabaseHandle&) = delete;

  // Waits without limit for the writers that hold or wait as it comes.
  HandleLease acquire_shared();
  // Never waits: none while an exclusive lease is held; else a Shared lease
  // and whether an exclusive request waits.
  struct TryShared {
    HandleLease lease;
    bool exclusive_waiting = false;
  };
  std::optional<TryShared> try_acquire_shared();
  // Waits without limit while an exclusive lease is held, but does not queue
  // behind waiting writers: with overlapping writers one always waits, and
  // background work that must run (the periodic log sync) would never get in.
  HandleLease acquire_shared_unqueued();
  // Timed requests: Terminated once the statement is cancelled, Timeout once
  // its deadline passed; a request that can be admitted is granted first.
  Result<HandleLease> acquire_shared_until(const QueryControl& control);
  Result<HandleLease> acquire_snapshot_until(const QueryControl& control);
  Result<HandleLease> acquire_exclusive_until(const QueryControl& control);
  // The administrative exclusive lease; waits without limit, also for
  // snapshot readers.
  HandleLease acquire_exclusive();

  // Told once, before the next exclusive lease is granted; dropped listeners
  // are never called.
  void register_write_listener(std::weak_ptr<WriteListener> listener);

  // The database's lock, taken through the entry lock: a writer waiting for
  // the write side holds it, so readers that arrive meanwhile queue behind.
  DatabaseReadGuard read_database(const SharedDatabase& db);
  DatabaseWriteGuard write_database(const SharedDatabase& db);

  GateState state() const;

 private:
  friend class HandleLease;
  DatabaseHandle() = default;
  ~DatabaseHandle() = default;
  // The shared pointers are gone: the handle goes with its last fast lease.
  static void drop_owner(DatabaseHandle* h);
  void release(LeaseKind kind);
  void release_fast();
  // The uncontended Shared lease, without the state lock; none when a writer
  // holds or waits (the caller then queues under the lock).
  std::optional<HandleLease> try_fast_shared();
  std::uint64_t fast_count() const { return fast_word_.load(std::memory_order_seq_cst) & kFastCountMask; }
  // Under state_lock_: no Shared lease of either path is held.
  bool no_shared() const { return s_.shared_count == 0 && fast_count() == 0; }
  // Under state_lock_: a writer waits or holds, so readers queue.
  void close_fast_path() { fast_word_.fetch_or(kFastClosed, std::memory_order_seq_cst); }
  // Under state_lock_: reopens the fast path once no writer holds or waits.
  void reopen_fast_path();
  HandleLease finish_exclusive_grant(std::unique_lock<std::mutex>& lock, bool admin);
  void advance_serving();  // under state_lock_

  // One request waiting at the gate, on its requesting thread's stack. It is
  // queued under state_lock_ until it is granted (by whoever made it
  // admissible, who counts it in and wakes it) or gives up (it takes itself
  // out). A granted waiter was counted already, so its thread only returns.
  struct Waiter {
    LeaseKind kind = LeaseKind::Shared;
    bool admin = false;
    // Exclusive: its ticket. Shared: the next ticket when it came, so the
    // writers before that are ahead of it (0: queued behind no writer).
    std::uint64_t ticket = 0;
    bool granted = false;
    std::condition_variable wakeup;
  };
  // Under state_lock_: whether the request may take its lease now.
  bool admissible(const Waiter& w) const;
  // Under state_lock_: counts an admissible reader in.
  void count_reader(LeaseKind kind);
  // Under state_lock_, after any change that may admit a waiter: grants
  // every admissible queued reader, then the writer whose turn it is.
  void grant_waiters();
  HandleLease reader_lease(LeaseKind kind) { return HandleLease(shared_from_this(), kind, false); }
  // A queued reader waits for the writers queued before it; one that is not
  // (the periodic sync) only for the writer holding the gate.
  HandleLease acquire_reader(LeaseKind kind, bool behind_writers);
  Result<HandleLease> acquire_reader_until(const QueryControl& control, LeaseKind kind);

  struct State {
    std::vector<std::weak_ptr<WriteListener>> write_listeners;
    std::uint64_t shared_count = 0;
    std::uint64_t admin_waiting = 0;
    std::uint64_t snapshot_count = 0;
    std::uint64_t exclusive_waiting = 0;
    std::uint64_t next_ticket = 0;
    std::uint64_t now_serving = 0;
    std::set<std::uint64_t> abandoned_tickets;
    bool exclusive_held = false;
    bool admin_held = false;
    // Exclusive requests in ticket order; queued readers in arrival order.
    std::deque<Waiter*> writers;
    std::vector<Waiter*> readers;
  };
  mutable std::mutex state_lock_;
  State s_;  // guarded by state_lock_
  // Shared leases taken while no writer holds or waits skip state_lock_:
  // one atomic word counts them (low bits), says whether the path is closed
  // (a writer waits or holds) and whether shared pointers to the handle
  // remain. A reader counts itself and learns in the same step whether the
  // path was open; a writer closes it under state_lock_ before it looks at
  // the count, so one of them always sees the other. Whoever brings the
  // count to 0 with no owner left deletes the handle.
  static constexpr std::uint64_t kFastOwner = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kFastClosed = std::uint64_t{1} << 62;
  static constexpr std::uint64_t kFastCountMask = kFastClosed - 1;
  std::atomic<std::uint64_t> fast_word_{kFastOwner};
  std::mutex entry_lock_;
};

// How long the attempt after `yields` yields is spared.
inline std::chrono::milliseconds read_spared(int yields) {
  const int round = yields / kReadYields;
  if (yields % kReadYields != 0 || !std::has_single_bit(static_cast<unsigned>(round))) return {};
  return kReadGrace * round;
}

// A read beside writers: each attempt runs whole under the read side, given
// the guard; with `yielding`, one that gave way to a writer is dropped and
// the statement runs again, the attempt after kReadYields * 2^k yields
// spared for kReadGrace * 2^k. A cancelled statement answers its attempt's
// outcome (Terminated). The statement's control carries an AttemptKeep for
// the run, so what an attempt fetched from outside serves the later ones,
// and what the answering attempt left staged (an export's file) is
// published only once the run ended well; on any other end it is undone.
template <class F>
auto run_yielding_read(DatabaseHandle& handle, const SharedDatabase& db, const QueryControl& control, bool yielding,
                       F&& attempt) -> decltype(attempt(std::declval<DatabaseReadGuard&>())) {
  // Kept for every attempt and dropped when the statement's run ends.
  AttemptKeep keep;
  struct KeepInstall {
    const QueryControl& control;
    AttemptKeep* previous;
    ~KeepInstall() { control.set_attempt_keep(previous); }
  } installed{control, control.attempt_keep()};
  if (yielding) control.set_attempt_keep(&keep);
  for (int yields = 0;; ++yields) {
    if (yields > 0) {
      keep.next_attempt();
      // Before the read holds the database again: what the attempt before
      // left to the release thread is taken in off the writers' way. A
      // first attempt does not wait for other statements' leftovers.
      if (yielding) settle_freed_memory();
    }
    std::optional<decltype(attempt(std::declval<DatabaseReadGuard&>()))> out;
    {
      DatabaseReadGuard guard = handle.read_database(db);
      std::optional<YieldingRead> registered;
      if (yielding) registered.emplace(db, control, read_spared(yields));
      out.emplace(attempt(guard));
      if (registered && registered->yielded() && !control.cancelled()) {
        note_read_yield();
        continue;
      }
    }
    // Published outside the read side: a rename and a directory sync need
    // not hold a writer out.
    if (*out && yielding) {
      if (auto finished = keep.finish(); !finished) return Unexpected(std::move(finished.error()));
    }
    return std::move(*out);
  }
}

}  // namespace qdb
