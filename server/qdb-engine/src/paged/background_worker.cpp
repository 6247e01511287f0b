#include "paged/background_worker.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <utility>

namespace qdb {

void WorkerState::request_work() {
  {
    std::lock_guard lock(mutex_);
    flags_.work_requested = true;
  }
  wake_.notify_one();
}

void WorkerState::request_stop() {
  {
    std::lock_guard lock(mutex_);
    flags_.stop = true;
  }
  wake_.notify_one();
  // A worker waiting on its progress must see the stop too.
  { std::lock_guard lock(progress_mutex_); }
  progress_changed_.notify_all();
}

bool WorkerState::wait_for_work() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return flags_.stop || flags_.work_requested; });
  if (flags_.stop) return false;
  flags_.work_requested = false;
  return true;
}

bool WorkerState::stop_requested() const {
  std::lock_guard lock(mutex_);
  return flags_.stop;
}

void WorkerState::set_progress(std::uint64_t position) {
  {
    std::lock_guard lock(progress_mutex_);
    progress_ = position;
  }
  progress_changed_.notify_all();
}

std::uint64_t WorkerState::progress() const {
  std::lock_guard lock(progress_mutex_);
  return progress_;
}

void WorkerState::wait_for_progress(std::uint64_t position) {
  std::unique_lock lock(progress_mutex_);
  progress_changed_.wait(lock, [&] { return progress_ >= position || stop_requested(); });
}

BackgroundWorker BackgroundWorker::start(Loop loop) {
  BackgroundWorker w;
  w.state_ = std::make_shared<WorkerState>();
  w.thread_ = std::thread([state = w.state_, loop = std::move(loop)] {
    // An exception leaving a thread's function would end the process.
    try {
      loop(*state);
    } catch (const std::exception& e) {
      state->failed_.store(true, std::memory_order_release);
      fmt::print(stderr, "background worker stopped: {}\n", e.what());
    } catch (...) {
      state->failed_.store(true, std::memory_order_release);
      fmt::print(stderr, "background worker stopped: unknown exception\n");
    }
  });
  return w;
}

BackgroundWorker& BackgroundWorker::operator=(BackgroundWorker&& o) noexcept {
  if (this != &o) {
    stop_and_join();
    state_ = std::move(o.state_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

BackgroundWorker::~BackgroundWorker() { stop_and_join(); }

void BackgroundWorker::stop_and_join() {
  if (state_) state_->request_stop();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The worker is dropping its own handle: it cannot wait for itself, and
    // it ends as soon as it returns from here.
    thread_.detach();
    return;
  }
  thread_.join();
}

WorkerStats BackgroundWorker::shutdown() {
  WorkerStats out{};
  if (state_) {
    for (std::size_t i = 0; i < kWorkerCounters; ++i) out[i] = state_->stats[i].load(std::memory_order_relaxed);
  }
  stop_and_join();
  state_.reset();
  return out;
}

}  // namespace qdb
