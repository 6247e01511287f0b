// background_worker.h: BackgroundWorker, the handle through which the
// database controls a long-lived worker thread that sleeps between batches
// of work (the change-stream writer): it wakes the worker, stops it and joins
// it. The worker's loop is its owner's; the handle runs it so that an
// exception escaping the loop ends the worker (logged) instead of the
// process. Not the flush thread, which lives for one flush.
//
// The handle is used by one thread at a time; the shared state is
// thread-safe. Destroying a handle that still owns its worker stops and
// joins it, except on the worker's own thread, which cannot join itself.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "util/mutex.h"

namespace qdb {

inline constexpr std::size_t kWorkerCounters = 5;
using WorkerStats = std::array<std::uint64_t, kWorkerCounters>;

// What the handle and the worker share.
class WorkerState {
 public:
  // Counters the worker keeps up to date; read without the lock.
  std::array<std::atomic<std::uint64_t>, kWorkerCounters> stats{};

  // Asks for a batch of work.
  void request_work();
  // Asks the worker to stop.
  void request_stop();
  // The worker's wait: true when work was requested (the request is
  // consumed), false once a stop was requested.
  bool wait_for_work();
  bool stop_requested() const;
  // Set when the loop ended by an exception.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // The worker's progress position, with a lock and a wake-up of its own.
  void set_progress(std::uint64_t position);
  std::uint64_t progress() const;
  // Waits until the progress reaches `position` or a stop was requested.
  void wait_for_progress(std::uint64_t position);

 private:
  friend class BackgroundWorker;
  struct Flags {
    bool stop = false;
    bool work_requested = false;
  };
  // lock order: progress_ then flags_ (a progress wait tests for a stop)
  Mutex<Flags> flags_;
  std::condition_variable wake_;
  Mutex<std::uint64_t> progress_{0};
  std::condition_variable progress_changed_;
  std::atomic<bool> failed_{false};
};

class BackgroundWorker {
 public:
  using Loop = std::function<void(WorkerState&)>;

  BackgroundWorker() = default;
  // Starts a thread running `loop` over a new shared state.
  static BackgroundWorker start(Loop loop);
  BackgroundWorker(BackgroundWorker&& o) noexcept = default;
  BackgroundWorker& operator=(BackgroundWorker&& o) noexcept;
  ~BackgroundWorker();

  const std::shared_ptr<WorkerState>& state() const { return state_; }
  bool running() const { return thread_.joinable(); }
  void wake() const {
    if (state_) state_->request_work();
  }

  // Sets the stop flag, wakes the worker and joins it; without a thread it
  // only sets the flag and wakes.
  void stop_and_join();
  // The counters as they were before the stop, then stop_and_join, then the
  // handle lets go of the shared state.
  WorkerStats shutdown();

 private:
  std::shared_ptr<WorkerState> state_;
  std::thread thread_;
};

}  // namespace qdb
