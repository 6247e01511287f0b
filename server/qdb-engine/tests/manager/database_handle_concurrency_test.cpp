// The admission gate under every kind of request at once: timed writers
// that time out or are cancelled at random, administrators, queued,
// timed, unqueued and snapshot readers and the never-waiting reader. No
// two holders may overlap where the gate forbids it, the writers must be
// granted in ticket order (the order they came in) with every ticket either
// granted or given up, the untimed readers must get through while writers
// keep coming, and everything must end with the gate as new. Meant to run
// under TSan too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "manager/database_handle.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;

// Who is inside, and whether anyone was where the gate forbids it.
struct Occupancy {
  std::atomic<int> writers{0};  // either kind of exclusive lease
  std::atomic<int> admins{0};
  std::atomic<int> shared{0};
  std::atomic<int> snapshots{0};
  std::atomic<bool> overlap{false};

  void enter_exclusive(bool admin) {
    if (writers.fetch_add(1) != 0 || shared.load() != 0) overlap = true;
    if (admin && (admins.fetch_add(1) != 0 || snapshots.load() != 0)) overlap = true;
  }
  void leave_exclusive(bool admin) {
    if (admin) admins.fetch_sub(1);
    writers.fetch_sub(1);
  }
  void enter_shared() {
    shared.fetch_add(1);
    if (writers.load() != 0) overlap = true;
  }
  void leave_shared() { shared.fetch_sub(1); }
  void enter_snapshot() {
    snapshots.fetch_add(1);
    if (admins.load() != 0) overlap = true;
  }
  void leave_snapshot() { snapshots.fetch_sub(1); }
};

// Aborts the run with the gate's state when the threads have not finished
// in time: a lost hand-off or wake-up leaves an untimed waiter asleep.
class Watchdog {
 public:
  Watchdog(const DatabaseHandle& h, std::chrono::seconds limit)
      : thread_([this, &h, limit] {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, limit, [&] { return done_; })) return;
          const GateState s = h.state();
          std::fprintf(stderr,
                       "the gate's waiters never finished: shared %llu, snapshot %llu, writers waiting %llu, "
                       "readers waiting %llu, next ticket %llu, serving %llu, held %d\n",
                       static_cast<unsigned long long>(s.shared_count),
                       static_cast<unsigned long long>(s.snapshot_count),
                       static_cast<unsigned long long>(s.exclusive_waiting),
                       static_cast<unsigned long long>(s.readers_waiting),
                       static_cast<unsigned long long>(s.next_ticket),
                       static_cast<unsigned long long>(s.now_serving), s.exclusive_held ? 1 : 0);
          std::abort();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::jthread thread_;
};

TEST(DatabaseHandleConcurrencyTest, EveryRequestKindAtOnce) {
  constexpr int kWriters = 10;
  constexpr int kMinWrites = 150;
  constexpr int kReads = 150;
  auto h = DatabaseHandle::create();
  Occupancy in;
  std::mutex log_mu;
  std::vector<std::uint64_t> granted;  // tickets, in the order they were granted
  std::atomic<std::uint64_t> gave_up{0};
  std::atomic<int> readers_left{0};
  std::atomic<bool> wrong_error{false};

  // The cancellable statements of the moment, for the canceller to pick from.
  std::mutex live_mu;
  std::vector<std::shared_ptr<QueryControl>> live;
  std::atomic<bool> stop_cancelling{false};

  // Inside an exclusive lease the ticket being served is the holder's own.
  // Held long enough for a queue to form, and now and then for longer than
  // a wait slice, so that queued writers wake to a passed deadline or a
  // cancellation, some of them just as the gate is handed to them.
  const auto hold_exclusive = [&](bool admin, std::mt19937& rng) {
    in.enter_exclusive(admin);
    {
      std::lock_guard lock(log_mu);
      granted.push_back(h->state().now_serving);
    }
    const bool long_hold = rng() % 40 == 0;
    std::this_thread::sleep_for(long_hold ? DatabaseHandle::kWaitSlice + std::chrono::microseconds(rng() % 2000)
                                          : std::chrono::microseconds(rng() % 50));
    in.leave_exclusive(admin);
  };

  {
    Watchdog watchdog(*h, std::chrono::seconds(60));
    std::vector<std::jthread> pool;
    for (int w = 0; w < kWriters; ++w) {
      pool.emplace_back([&, w] {
        std::mt19937 rng(1000 + w);
        for (int i = 0; i < kMinWrites || readers_left.load() > 0; ++i) {
          const int pick = static_cast<int>(rng() % 10);
          std::shared_ptr<QueryControl> control;
          if (pick < 4) {
            control = std::make_shared<QueryControl>();
          } else if (pick < 7) {
            control = std::make_shared<QueryControl>(Clock::system(), (rng() % 30'000) * 1000);
          } else {
            control = std::make_shared<QueryControl>();
            std::lock_guard lock(live_mu);
            live.push_back(control);
          }
          auto lease = h->acquire_exclusive_until(*control);
          if (lease) {
            hold_exclusive(false, rng);
          } else {
            const auto kind = lease.error().kind();
            if (kind != EngineError::Kind::Timeout && kind != EngineError::Kind::Terminated) wrong_error = true;
            gave_up.fetch_add(1);
          }
          if (pick >= 7) {
            std::lock_guard lock(live_mu);
            std::erase(live, control);
          }
        }
      });
    }
    pool.emplace_back([&] {
      std::mt19937 rng(7);
      while (!stop_cancelling.load()) {
        {
          std::lock_guard lock(live_mu);
          if (!live.empty()) live[rng() % live.size()]->cancel();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
      }
    });
    pool.emplace_back([&] {
      std::mt19937 rng(8);
      for (int i = 0; i < 20; ++i) {
        {
          HandleLease admin = h->acquire_exclusive();
          hold_exclusive(true, rng);
        }
        std::this_thread::sleep_for(1ms);
      }
    });

    // The readers: each kind a fixed number of times while the writers keep
    // coming; the untimed ones can only finish if writers do not starve them.
    enum class Read { Queued, Timed, Unqueued, Snapshot, Try };
    for (Read kind : {Read::Queued, Read::Queued, Read::Timed, Read::Unqueued, Read::Snapshot, Read::Try}) {
      readers_left.fetch_add(1);
      pool.emplace_back([&, kind] {
        std::mt19937 rng(static_cast<unsigned>(kind) + 50);
        for (int i = 0; i < kReads; ++i) {
          const QueryControl deadline(Clock::system(), (rng() % 1000) * 1000);
          switch (kind) {
            case Read::Queued: {
              HandleLease lease = h->acquire_shared();
              in.enter_shared();
              in.leave_shared();
              break;
            }
            case Read::Timed:
              if (auto lease = h->acquire_shared_until(deadline)) {
                in.enter_shared();
                in.leave_shared();
              }
              break;
            case Read::Unqueued: {
              HandleLease lease = h->acquire_shared_unqueued();
              in.enter_shared();
              in.leave_shared();
              break;
            }
            case Read::Snapshot:
              if (auto lease = h->acquire_snapshot_until(deadline)) {
                in.enter_snapshot();
                in.leave_snapshot();
              }
              break;
            case Read::Try:
              if (auto got = h->try_acquire_shared()) {
                in.enter_shared();
                in.leave_shared();
              }
              std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
              break;
          }
        }
        readers_left.fetch_sub(1);
      });
    }
    for (int w = 0; w < kWriters + 2; ++w) {
      if (w == kWriters) {
        stop_cancelling = true;  // once every writer is done
      } else {
        pool[static_cast<std::size_t>(w)].join();
      }
    }
    pool.clear();
  }

  EXPECT_FALSE(in.overlap.load());
  EXPECT_FALSE(wrong_error.load());
  EXPECT_GT(gave_up.load(), 0u) << "no request gave up: the test lost its point";
  // FIFO: tickets are drawn in the order requests come, and each granted
  // one came after every one granted before it.
  for (std::size_t i = 1; i < granted.size(); ++i) {
    ASSERT_LT(granted[i - 1], granted[i]) << "grant " << i << " out of ticket order";
  }
  const GateState s = h->state();
  // Every ticket was either granted or given up: none lost on the way.
  EXPECT_EQ(s.next_ticket, granted.size() + gave_up.load());
  EXPECT_EQ(s.now_serving, s.next_ticket);
  EXPECT_TRUE(s.abandoned_tickets.empty());
  EXPECT_EQ(s.shared_count, 0u);
  EXPECT_EQ(s.snapshot_count, 0u);
  EXPECT_EQ(s.exclusive_waiting, 0u);
  EXPECT_EQ(s.admin_waiting, 0u);
  EXPECT_EQ(s.readers_waiting, 0u);
  EXPECT_FALSE(s.exclusive_held);
  EXPECT_FALSE(s.admin_held);
}

}  // namespace
}  // namespace qdb
