// The background worker handle: waking, stopping and joining, a loop that
// throws, and a handle dropped on its own worker thread.
#include "paged/background_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace qdb {
namespace QDB_FILE_LOCAL {

// A worker that counts the batches it was woken for.
BackgroundWorker counting_worker() {
  return BackgroundWorker::start([](WorkerState& s) {
    while (s.wait_for_work()) {
      s.stats[0].fetch_add(1);
      s.stats[4].store(44);
      s.set_progress(s.stats[0].load());
    }
  });
}

TEST(BackgroundWorker, ShutdownOfAWaitingWorkerReturnsItsCounters) {
  BackgroundWorker w = counting_worker();
  w.wake();
  w.state()->wait_for_progress(1);
  w.wake();
  w.state()->wait_for_progress(2);
  const auto start = std::chrono::steady_clock::now();
  const WorkerStats stats = w.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(stats, (WorkerStats{2, 0, 0, 0, 44}));
  EXPECT_FALSE(w.running());
  EXPECT_FALSE(w.state());
  w.stop_and_join();  // nothing left to stop
}

TEST(BackgroundWorker, StopAndJoinTwiceIsHarmless) {
  BackgroundWorker w = counting_worker();
  w.stop_and_join();
  EXPECT_FALSE(w.running());
  EXPECT_TRUE(w.state()->stop_requested());
  w.stop_and_join();
}

TEST(BackgroundWorker, ALoopThatThrowsEndsTheWorkerNotTheProcess) {
  BackgroundWorker w = BackgroundWorker::start([](WorkerState& s) {
    s.stats[1].store(7);
    throw std::runtime_error("stream file vanished");
  });
  const std::shared_ptr<WorkerState> state = w.state();
  while (!state->failed()) std::this_thread::yield();
  EXPECT_EQ(w.shutdown(), (WorkerStats{0, 7, 0, 0, 0}));
}

TEST(BackgroundWorker, AHandleDroppedOnItsOwnThreadDoesNotJoinItself) {
  // The worker holds the only handle and drops it while it runs.
  auto holder = std::make_shared<std::unique_ptr<BackgroundWorker>>();
  std::atomic<bool> dropped{false};
  std::atomic<bool> go{false};
  *holder = std::make_unique<BackgroundWorker>(BackgroundWorker::start([holder, &dropped, &go](WorkerState&) {
    while (!go.load()) std::this_thread::yield();
    holder->reset();
    dropped.store(true);
  }));
  go.store(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!dropped.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(dropped.load());
}

}  // namespace
}  // namespace qdb
