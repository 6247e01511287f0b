#include "paged/background_worker.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <utility>

namespace qdb {

void WorkerState::request_work() {
  flags_.with([](Flags& f) { f.work_requested = true; });
  wake_.notify_one();
}

void WorkerState::request_stop() {
  flags_.with([](Flags& f) { f.stop = true; });
  wake_.notify_one();
  // A worker waiting on its progress must see the stop too: taking the
  // progress lock orders this stop before its next test.
  progress_.with([](std::uint64_t&) {});
  progress_changed_.notify_all();
}

bool WorkerState::wait_for_work() {
  auto f = flags_.lock();
  f.wait(wake_, [](const Flags& fl) { return fl.stop || fl.work_requested; });
  if (f->stop) return false;
  f->work_requested = false;
  return true;
}

bool WorkerState::stop_requested() const {
  return flags_.with([](const Flags& f) { return f.stop; });
}

void WorkerState::set_progress(std::uint64_t position) {
  progress_.with([&](std::uint64_t& p) { p = position; });
  progress_changed_.notify_all();
}

std::uint64_t WorkerState::progress() const {
  return progress_.with([](const std::uint64_t& p) { return p; });
}

void WorkerState::wait_for_progress(std::uint64_t position) {
  auto p = progress_.lock();
  p.wait(progress_changed_, [&](const std::uint64_t& at) { return at >= position || stop_requested(); });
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
