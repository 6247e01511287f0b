// disposer.h: Disposer, a thread that lets go of what it is handed, so that
// a costly release (the last close of a large deleted file, where the file
// system frees its blocks) does not hold up the thread that dropped it.
//
// Only items whose release touches nothing but themselves may be handed over:
// their destructors run on the disposer's thread, in the order given. The
// thread starts with the first item; without one to spare, an item is let go
// of on the caller's thread. Destroying the disposer waits for everything
// handed to it. A forked child's copy never touches the parent's thread or
// its lock: it lets go of items at once.
//
// A disposer may bound its backlog: items handed over with their size wait
// only while the sizes waiting stay within the bound (one item of any size
// when none waits); past it an item is let go of on the caller's thread.
// Threads that free faster than one thread can would otherwise pile their
// garbage up behind it without limit, memory no statement counts.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/thread_name.h"

namespace qdb {

class Disposer {
 public:
  // `max_waiting_bytes`: the bound of the backlog (none by default).
  explicit Disposer(std::uint64_t max_waiting_bytes = UINT64_MAX) : max_waiting_bytes_(max_waiting_bytes) {}
  Disposer(const Disposer&) = delete;
  Disposer& operator=(const Disposer&) = delete;
  ~Disposer() {
    if (!thread_) return;
    if (pid_.load(std::memory_order_acquire) != ::getpid()) {
      (void)thread_.release();
      return;
    }
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_->join();
  }

  // Hands the item over, `bytes` being what letting go of it frees (0 for
  // an item the bound ignores). False when it was let go of here instead.
  bool dispose(std::shared_ptr<void> item, std::uint64_t bytes = 0) {
    if (!item) return false;
    if (forked()) return false;  // dropped here, at the return
    handed_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      if (bytes != 0 && waiting_bytes_ != 0 &&
          (bytes > max_waiting_bytes_ || waiting_bytes_ > max_waiting_bytes_ - bytes)) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      if (!thread_ && !start()) return false;
      queue_.push_back(Waiting{std::move(item), bytes});
      waiting_bytes_ += bytes;
    }
    wake_.notify_one();
    return true;
  }

  // Items let go of on the caller's thread because the backlog was full.
  std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

  // Items handed over since the disposer was made (also those let go of at
  // once); a thread that sees it unchanged has nothing new to settle.
  std::uint64_t handed() const { return handed_.load(std::memory_order_relaxed); }

  // Waits until everything handed over so far has been let go of.
  void drain() {
    if (forked()) return;
    std::unique_lock lock(mu_);
    if (!thread_) return;
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

 private:
  bool forked() const {
    const pid_t started = pid_.load(std::memory_order_acquire);
    return started != 0 && started != ::getpid();
  }
  // Lock held.
  bool start() {
    try {
      thread_ = std::make_unique<std::thread>([this] { run(); });
      pid_.store(::getpid(), std::memory_order_release);
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void run() {
    name_this_thread("qdb-dispose");
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left
      std::vector<Waiting> batch;
      batch.swap(queue_);
      busy_ = true;
      lock.unlock();
      // One by one, so the bound frees up as the batch goes.
      for (Waiting& w : batch) {
        w.item.reset();
        if (w.bytes == 0) continue;  // most hand-overs weigh nothing
        const std::lock_guard freed(mu_);
        waiting_bytes_ -= w.bytes;
      }
      batch.clear();
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  struct Waiting {
    std::shared_ptr<void> item;
    std::uint64_t bytes = 0;
  };
  const std::uint64_t max_waiting_bytes_;
  std::vector<Waiting> queue_;
  std::uint64_t waiting_bytes_ = 0;  // of the items queued or being let go of
  bool busy_ = false;
  bool stop_ = false;
  std::unique_ptr<std::thread> thread_;
  std::atomic<pid_t> pid_{0};  // the process that started the thread
  std::atomic<std::uint64_t> handed_{0};
  std::atomic<std::uint64_t> refused_{0};
};

// What the shared disposer may have waiting: statements on many threads
// dropping large lists row after row outrun its one thread.
inline constexpr std::uint64_t kSharedDisposerBytes = std::uint64_t{64} << 20;

// The process's disposer for what a statement drops while it stops or
// hands on its rows: a large grouping or DISTINCT state takes longer to free
// than a writer waiting for the statement should wait. Never destroyed, so
// nothing handed to it outlives the statics its items' destructors touch.
inline Disposer& shared_disposer() {
  static Disposer* const disposer = new Disposer(kSharedDisposerBytes);
  return *disposer;
}

}  // namespace qdb
