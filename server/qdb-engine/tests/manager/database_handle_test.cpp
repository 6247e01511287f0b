/*
 * Checks the admission rules of DatabaseHandle one at a time: who may hold the gate together, who
 * queues behind whom, and what a refused or returned request leaves behind. Most tests park a
 * request on a second thread, poll GateState until the gate counts it as waiting, then release,
 * cancel or move the clock on the test's own thread and compare the new state. Each test works on
 * a handle of its own. A lease travels inside the future or result that carries it, so blocking
 * leases must be released before get() is called on the request they hold up, or the test hangs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "manager/database_handle.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;

// Polls the gate until the condition holds (a waiter has arrived, say).
template <class F>
void wait_for_gate(const DatabaseHandle& h, F cond) {
  // Gives up after 4000 sleeps of 1 ms. The assertion below reads the state afresh, so a condition
  // must stay true once reached; a passing moment could be missed.
  for (int i = 0; i < 4000 && !cond(h.state()); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(cond(h.state()));
}

// A clock whose monotonic time the test sets.
class StepClock final : public Clock {
 public:
  std::uint64_t wall_nanos() const override { return 0; }
  std::uint64_t mono_nanos() const override { return now.load(); }
  // Atomic because a waiter on another thread reads the time while the test moves it.
  std::atomic<std::uint64_t> now{1000};
};

TEST(DatabaseHandleTest, ReadersQueueBehindAWaitingWriter) {
  auto h = DatabaseHandle::create();
  HandleLease first = h->acquire_shared();
  QueryControl none;
  std::vector<int> order;
  std::mutex mu;
  auto writer = std::async(std::launch::async, [&] {
    auto lease = h->acquire_exclusive_until(none);
    ASSERT_TRUE(lease);
    // The lease was taken first and outlives this lock, so the entry is made while the gate is
    // held and the vector shows the order of the grants.
    std::lock_guard lock(mu);
    order.push_back(1);
  });
  // The writer has to be counted as waiting before the reader starts; a reader arriving earlier
  // would simply share the gate with the first one.
  wait_for_gate(*h, [](const GateState& s) { return s.exclusive_waiting == 1; });
  auto reader = std::async(std::launch::async, [&] {
    HandleLease lease = h->acquire_shared();
    std::lock_guard lock(mu);
    order.push_back(2);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h->state().shared_count, 1u);  // the second reader waits
  first.release();
  writer.get();
  reader.get();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// Three writers draw tickets 0, 1 and 2 behind a shared lease. Ticket 1 is cancelled out of turn
// and has to be remembered, then ticket 0 times out at its turn and has to step over it.
TEST(DatabaseHandleTest, TimedOutAndCancelledTicketsAreSkipped) {
  auto h = DatabaseHandle::create();
  HandleLease busy = h->acquire_shared();
  StepClock clock;
  // 50,000,000 ns is the 50 ms quoted in the error text below. The time moves only when the test
  // adds to it, so this limit cannot pass early on a slow machine.
  QueryControl short_limit(clock, 50'000'000);
  QueryControl cancelled_later;
  QueryControl none;
  std::atomic<int> granted{-1};
  auto t0 = std::async(std::launch::async, [&] { return h->acquire_exclusive_until(short_limit); });
  // Each ticket must be drawn before the next thread starts, otherwise the numbers would not match
  // t0, t1 and t2.
  wait_for_gate(*h, [](const GateState& s) { return s.next_ticket == 1; });
  auto t1 = std::async(std::launch::async, [&] { return h->acquire_exclusive_until(cancelled_later); });
  wait_for_gate(*h, [](const GateState& s) { return s.next_ticket == 2; });
  auto t2 = std::async(std::launch::async, [&] {
    auto lease = h->acquire_exclusive_until(none);
    granted = 2;
    return lease;
  });
  wait_for_gate(*h, [](const GateState& s) { return s.next_ticket == 3; });
  cancelled_later.cancel();
  auto r1 = t1.get();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().to_string(), "the statement was terminated");
  EXPECT_EQ(h->state().abandoned_tickets, (std::set<std::uint64_t>{1}));
  // Takes the clock 60 ms on, past the 50 ms limit. Nothing here signals the waiter, so t0.get()
  // returns only because the wait looks at the clock again by itself.
  clock.now += 60'000'000;
  auto r0 = t0.get();
  ASSERT_FALSE(r0);
  EXPECT_EQ(r0.error().kind(), EngineError::Kind::Timeout);
  EXPECT_EQ(r0.error().to_string(), "the statement exceeded its time limit of 50 ms and was stopped");
  // Ticket 0 gave up at its turn: the turn passes the abandoned 1 to 2.
  EXPECT_EQ(h->state().now_serving, 2u);
  EXPECT_TRUE(h->state().abandoned_tickets.empty());
  // Ticket 2 has its turn now but still no grant, as the shared lease is out.
  EXPECT_EQ(granted.load(), -1);
  busy.release();
  auto r2 = t2.get();
  ASSERT_TRUE(r2);
  EXPECT_TRUE(h->state().exclusive_held);
}

// A release hands the gate to the writer whose turn it is under the lock:
// there is no moment, before that writer's thread even runs, in which
// another request could take the gate instead.
TEST(DatabaseHandleTest, AReleaseHandsTheGateToTheNextWriter) {
  auto h = DatabaseHandle::create();
  QueryControl none;
  auto first = h->acquire_exclusive_until(none);
  ASSERT_TRUE(first);
  auto next = std::async(std::launch::async, [&] { return h->acquire_exclusive_until(none); });
  wait_for_gate(*h, [](const GateState& s) { return s.exclusive_waiting == 1; });
  first->release();
  // Read before next.get(), so the change can only be the work of release(): first held ticket 0
  // and next drew ticket 1, which is already being served.
  const GateState s = h->state();
  EXPECT_TRUE(s.exclusive_held);
  EXPECT_EQ(s.now_serving, 1u);
  EXPECT_EQ(s.exclusive_waiting, 0u);
  EXPECT_FALSE(h->try_acquire_shared());
  auto granted = next.get();
  ASSERT_TRUE(granted);
  granted->release();
  EXPECT_FALSE(h->state().exclusive_held);
}

// A queued reader waits for the writers queued before it, never for those
// that came after it: a stream of writers cannot starve it. The periodic
// sync's admission queues behind no writer at all.
TEST(DatabaseHandleTest, AQueuedReaderGoesBeforeTheWritersThatCameAfterIt) {
  enum class Kind { Untimed, Timed, Unqueued };
  struct Case {
    const char* name;
    Kind kind;
    bool before_writer;  // the reader queues before the second writer does
    // Whether the holder's release should admit the reader rather than the second writer.
    bool reader_first;
  };
  const Case cases[] = {
      {"untimed, before the writer", Kind::Untimed, true, true},
      {"timed, before the writer", Kind::Timed, true, true},
      {"untimed, after the writer", Kind::Untimed, false, false},
      {"timed, after the writer", Kind::Timed, false, false},
      {"unqueued, after the writer", Kind::Unqueued, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = DatabaseHandle::create();
    QueryControl none;
    auto holder = h->acquire_exclusive_until(none);
    ASSERT_TRUE(holder);
    std::future<HandleLease> reader;
    // Returns once the reader is counted as waiting, which fixes its place relative to the writer
    // started before or after it.
    const auto start_reader = [&] {
      reader = std::async(std::launch::async, [&] {
        switch (c.kind) {
          case Kind::Untimed:
            return h->acquire_shared();
          case Kind::Timed:
            // Dereferenced unchecked because this control is given no limit and is never
            // cancelled, so the wait ends in a grant.
            return std::move(*h->acquire_shared_until(none));
          case Kind::Unqueued:
            break;
        }
        return h->acquire_shared_unqueued();
      });
      wait_for_gate(*h, [](const GateState& s) { return s.readers_waiting == 1; });
    };
    if (c.before_writer) start_reader();
    auto writer = std::async(std::launch::async, [&] { return h->acquire_exclusive_until(none); });
    wait_for_gate(*h, [](const GateState& s) { return s.exclusive_waiting == 1; });
    if (!c.before_writer) start_reader();
    holder->release();
    const GateState s = h->state();
    EXPECT_EQ(s.shared_count, c.reader_first ? 1u : 0u);
    EXPECT_EQ(s.exclusive_held, !c.reader_first);
    EXPECT_EQ(s.readers_waiting, c.reader_first ? 0u : 1u);
    // Given back in the order they were granted, whatever was expected.
    if (s.exclusive_held) {
      // The writer's lease sits in its future; asking for the reader first would wait forever on a
      // gate that nobody gives back.
      writer.get()->release();
      reader.get().release();
    } else {
      reader.get().release();
      EXPECT_TRUE(writer.get());
    }
    EXPECT_EQ(h->state().shared_count, 0u);
  }
}

// An administrator needs the snapshot readers gone, a plain writer does not, and a snapshot
// request that arrives while an administrator waits goes in after it.
TEST(DatabaseHandleTest, AdministrationWaitsForSnapshotReaders) {
  auto h = DatabaseHandle::create();
  QueryControl none;
  auto snap = h->acquire_snapshot_until(none);
  ASSERT_TRUE(snap);
  {
    // A writer runs beside snapshot readers.
    auto writer = h->acquire_exclusive_until(none);
    ASSERT_TRUE(writer);
    auto beside = h->acquire_snapshot_until(none);
    ASSERT_TRUE(beside);
  }
  std::atomic<bool> admin_in{false};
  auto admin = std::async(std::launch::async, [&] {
    HandleLease lease = h->acquire_exclusive();
    admin_in = true;
    std::this_thread::sleep_for(20ms);
  });
  // The late snapshot request must find the administrator already waiting, or it would be admitted
  // beside the first one.
  wait_for_gate(*h, [](const GateState& s) { return s.admin_waiting == 1; });
  std::atomic<bool> late_in{false};
  auto late = std::async(std::launch::async, [&] {
    auto lease = h->acquire_snapshot_until(none);
    EXPECT_TRUE(admin_in.load());
    late_in = true;
  });
  // Time for either thread to get in wrongly. A slow start cannot fail the checks below, since
  // they only look for an entry that came too early.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(admin_in.load());
  EXPECT_FALSE(late_in.load());
  snap->release();
  admin.get();
  late.get();
  EXPECT_TRUE(late_in.load());
}

TEST(DatabaseHandleTest, TryAcquireNeverWaits) {
  auto h = DatabaseHandle::create();
  QueryControl none;
  {
    auto writer = h->acquire_exclusive_until(none);
    EXPECT_FALSE(h->try_acquire_shared());
  }
  HandleLease reader = h->acquire_shared();
  auto writer = std::async(std::launch::async, [&] { return h->acquire_exclusive_until(none); });
  wait_for_gate(*h, [](const GateState& s) { return s.exclusive_waiting == 1; });
  auto got = h->try_acquire_shared();
  ASSERT_TRUE(got);
  // The grant went ahead of a queued writer, and this flag tells the caller so.
  EXPECT_TRUE(got->exclusive_waiting);
  // The sync's admission does not queue behind the waiting writer either.
  HandleLease sync = h->acquire_shared_unqueued();
  // All three shared leases have to go back before the writer can be granted and its get()
  // returns.
  got->lease.release();
  reader.release();
  sync.release();
  EXPECT_TRUE(writer.get());
}

TEST(DatabaseHandleTest, UnqueuedSharedWaitsWhileAWriterHolds) {
  auto h = DatabaseHandle::create();
  QueryControl none;
  auto writer = h->acquire_exclusive_until(none);
  ASSERT_TRUE(writer);
  std::atomic<bool> in{false};
  auto sync = std::async(std::launch::async, [&] {
    HandleLease lease = h->acquire_shared_unqueued();
    in = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(in.load());
  writer->release();
  sync.get();
  EXPECT_TRUE(in.load());
}

TEST(DatabaseHandleTest, AdmissionComesBeforeCancellation) {
  auto h = DatabaseHandle::create();
  QueryControl cancelled;
  cancelled.cancel();
  // Each of these three leases dies with its own statement, so the next request finds the gate
  // free and is admitted in spite of the cancelled control.
  EXPECT_TRUE(h->acquire_shared_until(cancelled));
  EXPECT_TRUE(h->acquire_snapshot_until(cancelled));
  EXPECT_TRUE(h->acquire_exclusive_until(cancelled));
  HandleLease held = h->acquire_shared();
  auto refused = h->acquire_exclusive_until(cancelled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Terminated);
  EXPECT_EQ(h->state().exclusive_waiting, 0u);
  // The refused writer gave its ticket up. The grant above used ticket 0 and the refusal ticket 1,
  // so both counters stand at 2 and no later writer waits for a dead turn.
  EXPECT_EQ(h->state().now_serving, h->state().next_ticket);
}

class Listener final : public WriteListener {
 public:
  void before_write() override { ++calls; }
  int calls = 0;
};

// A registration is good for one exclusive grant of either kind: the first grant uses up the one
// for kept, the administrator's grant the one for late.
TEST(DatabaseHandleTest, WriteListenersHearTheNextGrantOnce) {
  auto h = DatabaseHandle::create();
  QueryControl none;
  auto kept = std::make_shared<Listener>();
  auto dropped = std::make_shared<Listener>();
  h->register_write_listener(kept);
  h->register_write_listener(dropped);
  // The test lets go of its own reference after registering, so the coming grant has to cope with
  // a listener nobody here keeps.
  dropped.reset();
  {
    auto w = h->acquire_exclusive_until(none);
    ASSERT_TRUE(w);
    EXPECT_EQ(kept->calls, 1);
    auto late = std::make_shared<Listener>();
    h->register_write_listener(late);
    EXPECT_EQ(late->calls, 0);  // registered after this grant
    // Released by hand because the administrator's request comes from this same thread and would
    // otherwise wait on it forever.
    w->release();
    HandleLease admin = h->acquire_exclusive();
    EXPECT_EQ(late->calls, 1);
  }
  auto again = h->acquire_exclusive_until(none);
  // Still 1 after three exclusive grants.
  EXPECT_EQ(kept->calls, 1);
}

TEST(DatabaseHandleTest, LeasesGoBackExactlyOnce) {
  auto h = DatabaseHandle::create();
  HandleLease a = h->acquire_shared();
  HandleLease b = std::move(a);
  EXPECT_FALSE(a.held());
  // Releasing a moved-from lease does nothing: the one share now belongs to b, and the count stays
  // at 1.
  a.release();
  EXPECT_EQ(h->state().shared_count, 1u);
  HandleLease c;
  c = std::move(b);
  EXPECT_EQ(h->state().shared_count, 1u);
  c.release();
  // The second release must not take another share off the count.
  c.release();
  EXPECT_EQ(h->state().shared_count, 0u);
}


TEST(DatabaseHandleTest, ALeaseOutlivesTheLastReferenceToItsHandle) {
  QueryControl none;
  for (int kind = 0; kind < 3; ++kind) {
    auto h = DatabaseHandle::create();
    HandleLease lease = kind == 0   ? h->acquire_shared()
                        : kind == 1 ? std::move(*h->acquire_snapshot_until(none))
                                    : h->acquire_exclusive();
    // Drops the test's only reference while the lease is out, so the lease alone has to keep the
    // handle alive until it is given back.
    h.reset();
    EXPECT_TRUE(lease.held());
    lease.release();  // the handle goes here; the sanitizer build checks it
    EXPECT_FALSE(lease.held());
  }
}

// Readers of both admission paths against timed writers: a writer never
// runs beside a reader, and every lease is given back.
TEST(DatabaseHandleTest, WritersNeverRunBesideReaders) {
  auto h = DatabaseHandle::create();
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> overlap{false};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> pool;
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([&, t] {
      QueryControl none;
      while (!stop.load()) {
        HandleLease lease = t % 2 == 0 ? h->acquire_shared() : std::move(*h->acquire_shared_until(none));
        readers.fetch_add(1);
        // Each side raises its own counter before reading the other's. Of two overlapping holders
        // at least one then sees the other; reading first could let both miss it.
        if (writers.load() != 0) overlap = true;
        readers.fetch_sub(1);
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    pool.emplace_back([&] {
      QueryControl none;
      for (int i = 0; i < 300; ++i) {
        auto lease = h->acquire_exclusive_until(none);
        ASSERT_TRUE(lease);
        writers.fetch_add(1);
        if (readers.load() != 0) overlap = true;
        // Lowered while the lease is still held, so that the next reader admitted cannot see a
        // leftover count.
        writers.fetch_sub(1);
      }
    });
  }
  // The four readers fill places 0 to 3, so 4 and 5 are the writers. The readers loop until stop
  // is set and can only be joined after that, which clear() does before the state is read.
  pool[4].join();
  pool[5].join();
  stop = true;
  pool.clear();
  EXPECT_FALSE(overlap.load());
  const GateState s = h->state();
  EXPECT_EQ(s.shared_count, 0u);
  EXPECT_EQ(s.exclusive_waiting, 0u);
  EXPECT_FALSE(s.exclusive_held);
  // With the writers gone, readers take the lock-free path again and still count.
  HandleLease again = h->acquire_shared();
  EXPECT_EQ(h->state().shared_count, 1u);
}

}  // namespace
}  // namespace qdb
