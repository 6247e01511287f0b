/*
 * Runs threads against a semaphore to check its two promises: no more holders than permits, and
 * permits handed out in order of arrival.
 */
#include "util/fifo_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qdb {
namespace QDB_FILE_LOCAL {

void wait_for_waiters(FifoSemaphore& s, std::size_t n) {
  while (s.waiting() != n) std::this_thread::yield();
}

// Permits go out side by side up to the bound, never past it.
TEST(FifoSemaphoreTest, HoldersStayWithinTheBound) {
  FifoSemaphore sem(3);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        const auto permit = sem.acquire();
        const int now = ++inside;
        // Raises the recorded peak to `now`; a failed exchange reloads `seen`, so a higher peak
        // from another thread is never overwritten.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 3);
}

// Waiters get their permits in the order they asked.
TEST(FifoSemaphoreTest, WaitersAreServedInArrivalOrder) {
  FifoSemaphore sem(1);
  std::optional<FifoSemaphore::Permit> held(sem.acquire());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      const auto permit = sem.acquire();
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    // Each thread must be queued before the next one starts, or the arrival order would be up to
    // the scheduler.
    wait_for_waiters(sem, static_cast<std::size_t>(i) + 1);
  }
  // Frees the only permit, which lets the five queued threads through one by one.
  held.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace qdb
