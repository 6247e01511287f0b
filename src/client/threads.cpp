/*
 * Runs each body on its own named thread and ends them together at quitting. spawn pairs a thread
 * with a done flag, set under the shared mutex once the body returns; reap_finished, running and
 * stop read it under the same mutex. stop shuts the sockets before it waits, so reads blocked on
 * them return. Size formatting and progress throttling stand apart from this.
 */
#include "client/threads.h"

#include <sys/socket.h>

#include <fmt/format.h>

#include "client/pool.h"
#include "util/thread_name.h"

namespace qdb::app {

void SocketRegistry::add(int fd) {
  std::lock_guard lock(mu_);
  if (shut_) {
    (void)::shutdown(fd, SHUT_RDWR);
    return;
  }
  fds_.insert(fd);
}

void SocketRegistry::remove(int fd) {
  std::lock_guard lock(mu_);
  // Erasing an absent descriptor does nothing, as for one that add shut without storing.
  fds_.erase(fd);
}

void SocketRegistry::shut_down_all() {
  std::lock_guard lock(mu_);
  shut_ = true;
  // Under the lock, so no owner closes (and the system reuses) a descriptor
  // between its lookup and its shutdown: owners remove before closing.
  for (int fd : fds_) (void)::shutdown(fd, SHUT_RDWR);
}

WorkerThreads::WorkerThreads() : connections_(std::make_shared<ConnectionPool>(sockets_)) {}

WorkerThreads::~WorkerThreads() {
  // A moved-from object has no workers, so stop never touches its null pointers.
  if (!workers_.empty()) (void)stop(std::chrono::milliseconds(2000));
}

void WorkerThreads::spawn(std::string_view name, std::function<void()> body) {
  reap_finished();
  auto done = std::make_shared<bool>(false);
  // The lambda holds its own references to the mutex and flag, so a detached thread can still
  // finish after this object is gone.
  std::thread t([name = std::string(name), body = std::move(body), done, shared = shared_] {
    name_this_thread(name);
    body();
    std::lock_guard lock(shared->mu);
    *done = true;
    shared->ended.notify_all();
  });
  workers_.push_back(Worker{std::move(t), std::move(done)});
}

void WorkerThreads::reap_finished() {
  std::vector<Worker> busy;
  for (auto& w : workers_) {
    bool finished;
    {
      std::lock_guard lock(shared_->mu);
      finished = *w.done;
    }
    if (finished) {
      // Short wait: the flag is set after the body, leaving only the notify and exit.
      w.thread.join();
    } else {
      busy.push_back(std::move(w));
    }
  }
  workers_ = std::move(busy);
}

std::size_t WorkerThreads::running() const {
  std::lock_guard lock(shared_->mu);
  std::size_t n = 0;
  for (const auto& w : workers_) n += *w.done ? 0 : 1;
  return n;
}

bool WorkerThreads::stop(std::chrono::milliseconds wait) {
  sockets_->shut_down_all();
  if (connections_) connections_->close_all();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool all = true;
  {
    std::unique_lock lock(shared_->mu);
    // One deadline covers all threads; with no workers this returns true at once.
    all = shared_->ended.wait_until(lock, deadline, [&] {
      for (const auto& w : workers_) {
        if (!*w.done) return false;
      }
      return true;
    });
  }
  for (auto& w : workers_) {
    bool finished;
    {
      std::lock_guard lock(shared_->mu);
      finished = *w.done;
    }
    // A thread still in its work after the wait holds no socket any more;
    // the process is about to exit, which ends it.
    if (finished) {
      w.thread.join();
    } else {
      w.thread.detach();
    }
  }
  workers_.clear();
  return all;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // 1536 bytes give "1.5 KB"; 5 * 1024^4 bytes stop at the last unit as "5120.0 GB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

ProgressThrottle::ProgressThrottle(const Clock& clock) : clock_(clock) {}

bool ProgressThrottle::should_report(std::uint64_t done, std::uint64_t total) {
  const std::uint64_t now = clock_.mono_nanos();
  // After a report at 0 ms, one at 60 ms is dropped without moving last_, so one at 100 ms passes.
  if (reported_ && done != total && now - last_ < 100'000'000) return false;
  reported_ = true;
  last_ = now;
  return true;
}

}  // namespace qdb::app
