// The worker pool: tasks on distinct named pool threads, reuse, passes from
// many threads at once, the cap, refused starts, nesting, shutdown and fork.
// Also run under TSan.
#include "util/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/heap.h"
#include "util/late_release.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

struct Seen {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::set<std::string> names;
  std::vector<int> runs;

  explicit Seen(std::size_t n) : runs(n, 0) {}
  void note(std::size_t i) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    names.insert(name);
    ++runs[i];
  }
};

TEST(WorkerPool, EachTaskRunsOnceOnADistinctNamedPoolThread) {
  WorkerPool pool(8);
  for (int round = 0; round < 50; ++round) {
    Seen seen(7);
    std::atomic<int> ended{0};
    {
      PoolPass pass(pool, 7, [&](std::size_t i) {
        EXPECT_TRUE(WorkerPool::on_pool_thread());
        seen.note(i);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ended.fetch_add(1);
      });
      ASSERT_EQ(pass.granted(), 7u);
      pass.wait();
      EXPECT_EQ(ended.load(), 7);  // the wait is a join
    }
    EXPECT_EQ(seen.runs, std::vector<int>(7, 1)) << round;
    EXPECT_EQ(seen.threads.size(), 7u) << round;
    EXPECT_FALSE(seen.threads.contains(std::this_thread::get_id()));
    for (const std::string& name : seen.names) EXPECT_EQ(name.rfind("qdb-worker-", 0), 0u) << name;
  }
  // Parked threads are reused: 50 passes started no more than one pass needs.
  EXPECT_EQ(pool.threads_started(), 7u);
  EXPECT_EQ(pool.thread_count(), 7u);
  EXPECT_FALSE(WorkerPool::on_pool_thread());
}

TEST(WorkerPool, PassesFromManyThreadsAllFinish) {
  WorkerPool pool(6);
  constexpr int kCallers = 8;
  constexpr int kPasses = 200;
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int p = 0; p < kPasses; ++p) {
        const std::size_t n = 1 + static_cast<std::size_t>((c + p) % 9);
        std::vector<int> done(n, 0);
        PoolPass pass(pool, n, [&](std::size_t i) { done[i] += 1; });
        for (std::size_t i = pass.granted(); i < n; ++i) done[i] += 1;
        pass.wait();
        long sum = 0;
        for (int d : done) {
          EXPECT_EQ(d, 1);
          sum += d;
        }
        total.fetch_add(sum);
      }
    });
  }
  for (auto& t : callers) t.join();
  long expected = 0;
  for (int c = 0; c < kCallers; ++c) {
    for (int p = 0; p < kPasses; ++p) expected += 1 + (c + p) % 9;
  }
  EXPECT_EQ(total.load(), expected);
  EXPECT_LE(pool.thread_count(), 6u);
}

// Threads that ended a task spin a while before they block: passes made at
// pauses around that while reach each thread spinning, falling asleep or
// asleep, and a caller's wait may end spinning or blocked.
TEST(WorkerPool, PassesAtEveryPauseRunEachTaskOnceAndJoin) {
  WorkerPool pool(4);
  std::mt19937 rng(7);
  for (int p = 0; p < 400; ++p) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 120));
    const std::size_t n = 1 + rng() % 4;
    const bool slow = rng() % 4 == 0;
    std::vector<std::atomic<int>> done(n);
    {
      PoolPass pass(pool, n, [&](std::size_t i) {
        if (slow) std::this_thread::sleep_for(std::chrono::microseconds(80));
        done[i].fetch_add(1);
      });
      ASSERT_EQ(pass.granted(), n);
      pass.wait();
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(done[i].load(), 1) << "pass " << p << " task " << i;
    }
  }
  EXPECT_LE(pool.thread_count(), 4u);
}

TEST(WorkerPool, TasksPastTheCapWaitTheirTurn) {
  WorkerPool pool(2);
  std::atomic<int> running{0}, most{0}, ran{0};
  PoolPass pass(pool, 5, [&](std::size_t) {
    const int now = running.fetch_add(1) + 1;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    running.fetch_sub(1);
    ran.fetch_add(1);
  });
  EXPECT_EQ(pass.granted(), 5u);
  pass.wait();
  EXPECT_EQ(ran.load(), 5);
  // Never more at once than the pool's threads; whether two overlap is
  // up to the scheduler.
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(WorkerPool, RefusedStartsLeaveTheTasksToTheCaller) {
  WorkerPool pool(8);
  pool.fail_next_starts(1);
  {
    std::atomic<int> ran{0};
    PoolPass pass(pool, 3, [&](std::size_t) { ran.fetch_add(1); });
    EXPECT_EQ(pass.granted(), 0u);  // not one thread: nothing can be granted
    pass.wait();
    EXPECT_EQ(ran.load(), 0);
  }
  // With one thread started and the next refused, the thread takes all in turn.
  {
    PoolPass one(pool, 1, [](std::size_t) {});
    ASSERT_EQ(one.granted(), 1u);
  }
  pool.fail_next_starts(1);
  std::atomic<int> ran{0};
  PoolPass pass(pool, 3, [&](std::size_t) { ran.fetch_add(1); });
  EXPECT_EQ(pass.granted(), 3u);
  pass.wait();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(WorkerPool, APassMadeOnAPoolThreadRunsOnThatThread) {
  WorkerPool pool(4);
  std::atomic<std::size_t> inner_granted{99};
  PoolPass pass(pool, 1, [&](std::size_t) {
    PoolPass inner(pool, 3, [](std::size_t) {});
    inner_granted.store(inner.granted());
  });
  pass.wait();
  EXPECT_EQ(inner_granted.load(), 0u);
}

int this_thread_policy() {
  int policy = -1;
  sched_param param{};
  return pthread_getschedparam(pthread_self(), &policy, &param) == 0 ? policy : -1;
}

// A background thread runs as batch work and hands its passes to the
// background pool, whose threads run so too; a pass of a foreground pool
// made there starts no thread (it would inherit the policy) but may use a
// parked one.
TEST(WorkerPool, BackgroundThreadsRunAsBatchWorkAndStartNoForegroundThread) {
  const int base = this_thread_policy();
  if (base != SCHED_OTHER) GTEST_SKIP() << "the tests do not run under the normal policy";
  WorkerPool foreground(4);
  {
    PoolPass warm(foreground, 1, [](std::size_t) {});  // one parked thread
  }
  struct Seen {
    int policy = -1;
    bool background = false;
    std::string name;
  };
  Seen own, pooled, fore;
  bool routed = false;
  std::size_t fore_granted = 99, started = 99;
  std::thread behind([&] {
    EXPECT_FALSE(WorkerPool::on_background_thread());
    EXPECT_EQ(&WorkerPool::current(), &WorkerPool::shared());
    WorkerPool::become_background_thread();
    own.policy = this_thread_policy();
    own.background = WorkerPool::on_background_thread();
    routed = &WorkerPool::current() == &WorkerPool::background();
    {
      PoolPass pass(WorkerPool::current(), 1, [&](std::size_t) {
        pooled.policy = this_thread_policy();
        pooled.background = WorkerPool::on_background_thread();
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        pooled.name = name;
      });
      EXPECT_EQ(pass.granted(), 1u);
    }
    {
      PoolPass pass(foreground, 1, [&](std::size_t) {
        fore.policy = this_thread_policy();
        fore.background = WorkerPool::on_background_thread();
      });
      fore_granted = pass.granted();
    }
    PoolPass two(foreground, 2, [](std::size_t) {});
    two.wait();
    started = foreground.threads_started();
  });
  behind.join();
  EXPECT_EQ(own.policy, SCHED_BATCH);
  EXPECT_TRUE(own.background);
  EXPECT_TRUE(routed);
  EXPECT_EQ(pooled.policy, SCHED_BATCH);
  EXPECT_TRUE(pooled.background);
  EXPECT_EQ(pooled.name.rfind("qdb-behind-", 0), 0u) << pooled.name;
  // The parked foreground thread took the task under its own policy.
  EXPECT_EQ(fore_granted, 1u);
  EXPECT_EQ(fore.policy, SCHED_OTHER);
  EXPECT_FALSE(fore.background);
  EXPECT_EQ(started, 1u);  // two tasks, and still the one thread
  EXPECT_EQ(this_thread_policy(), SCHED_OTHER);
  EXPECT_FALSE(WorkerPool::on_background_thread());
}

TEST(WorkerPool, ShutdownLetsRunningTasksEndAndJoinsEveryThread) {
  WorkerPool pool(4);
  std::atomic<bool> release{false};
  std::atomic<int> ended{0};
  std::thread caller([&] {
    PoolPass pass(pool, 3, [&](std::size_t) {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
      ended.fetch_add(1);
    });
    EXPECT_EQ(pass.granted(), 3u);
  });
  while (pool.thread_count() < 3) std::this_thread::yield();
  std::thread stopper([&] { pool.shutdown(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  release.store(true);
  stopper.join();
  caller.join();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(pool.thread_count(), 0u);
  PoolPass later(pool, 2, [](std::size_t) {});
  EXPECT_EQ(later.granted(), 0u);
  pool.shutdown();  // a second time changes nothing
}

// Settling the parked threads' heaps wakes them and lets them park again:
// passes before and after each settling run every task once, and the
// settling ends (its wait is bounded, but answered threads end it sooner).
TEST(WorkerPool, SettlingParkedThreadsLeavesThemReadyForTheNextPass) {
  WorkerPool pool(4);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ran{0};
    {
      PoolPass pass(pool, 4, [&](std::size_t) {
        std::vector<int> scratch(1000, round);  // something of the thread's heap to free
        ran.fetch_add(scratch.front() == round ? 1 : 0);
      });
      pass.wait();
    }
    EXPECT_EQ(ran.load(), 4) << round;
    pool.settle_parked();
  }
  EXPECT_EQ(pool.threads_started(), 4u);
}

// Before a read runs: what was handed to the release thread is let go of
// once settle_freed_memory returns.
TEST(WorkerPool, SettlingFreedMemoryWaitsForTheReleaseThread) {
  struct Slow {
    std::atomic<bool>* gone;
    ~Slow() {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      gone->store(true);
    }
  };
  std::atomic<bool> gone{false};
  release_later(std::make_shared<Slow>(&gone), 0);
  settle_freed_memory();
  EXPECT_TRUE(gone.load());
}

TEST(WorkerPool, AForkedChildRunsItsTasksItself) {
  WorkerPool pool(4);
  {
    PoolPass warm(pool, 3, [](std::size_t) {});
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parent's threads are not here: a granted task would never run.
    int ran = 0;
    PoolPass pass(pool, 3, [&](std::size_t) { ++ran; });
    const bool ok = pass.granted() == 0 && pool.thread_count() == 0;
    pass.wait();
    pool.shutdown();
    _exit(ok && ran == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  PoolPass after(pool, 3, [](std::size_t) {});
  EXPECT_EQ(after.granted(), 3u);
}

}  // namespace
}  // namespace qdb
