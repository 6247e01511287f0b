#include "util/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "util/heap.h"
#include "util/thread_stack.h"

namespace qdb {
namespace {

thread_local bool t_on_pool_thread = false;
thread_local bool t_background = false;

// How long a worker that ended a task, or a caller waiting for its pass,
// spins before it blocks: a pass that comes, or ends, within it costs no
// system call and no reschedule on either side.
constexpr auto kSpin = std::chrono::microseconds(50);

// Spins until `ready` answers true or kSpin has gone by; answers the last.
template <class Ready>
bool spin_until(Ready&& ready) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      __builtin_ia32_pause();
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

// Raised in the child of every fork(), where no pool thread exists.
std::atomic<std::uint64_t> g_fork_generation{0};

std::uint64_t fork_generation() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return g_fork_generation.load(std::memory_order_relaxed);
}

}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads, bool background)
    : max_threads_(max_threads == 0 ? 1 : max_threads), background_(background), fork_generation_(fork_generation()) {
  // A thread parking never allocates, so it never fails for memory.
  parked_.reserve(max_threads_);
}

WorkerPool::~WorkerPool() { shutdown(); }

WorkerPool& WorkerPool::shared() {
  // Never destroyed: a pass made during the exit, after the shutdown, runs
  // on its caller instead of reaching a destroyed pool.
  static WorkerPool* const pool = [] {
    auto* p = new WorkerPool();
    std::atexit([] { shared().shutdown(); });
    return p;
  }();
  return *pool;
}

WorkerPool& WorkerPool::background() {
  static WorkerPool* const pool = [] {
    auto* p = new WorkerPool(kMaxThreads, true);
    std::atexit([] { background().shutdown(); });
    return p;
  }();
  return *pool;
}

WorkerPool& WorkerPool::current() { return t_background ? background() : shared(); }

void WorkerPool::become_background_thread() {
  t_background = true;
  // The policy is the thread's own. A failure leaves the thread as it is,
  // which only costs the statements a few preemptions.
  sched_param param{};
  param.sched_priority = 0;
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

bool WorkerPool::on_background_thread() { return t_background; }

bool WorkerPool::on_pool_thread() { return t_on_pool_thread; }

void WorkerPool::collect_parked() {
  std::lock_guard lock(mu_);
  ++collect_generation_;
  for (Worker* w : parked_) {
    if (w->sleeping) w->wake.notify_one();
  }
}

void WorkerPool::settle_parked() {
  if (orphaned()) return;
  constexpr auto kLongest = std::chrono::milliseconds(50);
  std::unique_lock lock(mu_);
  const std::uint64_t generation = ++settle_generation_;
  for (Worker* w : parked_) {
    if (w->sleeping) w->wake.notify_one();
  }
  // Threads that wake for a task meanwhile settle as they park again.
  settled_.wait_for(lock, kLongest, [&] {
    return std::ranges::all_of(parked_, [&](const Worker* w) { return !w->sleeping || w->settled >= generation; });
  });
}

bool WorkerPool::orphaned() const { return fork_generation() != fork_generation_; }

std::size_t WorkerPool::thread_count() const {
  if (orphaned()) return 0;
  std::lock_guard lock(mu_);
  return workers_.size();
}

std::uint64_t WorkerPool::threads_started() const {
  if (orphaned()) return 0;
  std::lock_guard lock(mu_);
  return started_;
}

void WorkerPool::fail_next_starts(std::size_t n) {
  std::lock_guard lock(mu_);
  failing_starts_ = n;
}

void WorkerPool::shutdown() {
  if (orphaned()) {
    // The threads belong to the parent; joining them here would fail, and
    // destroying a joinable handle ends the process. They are let go.
    new std::vector<std::unique_ptr<Worker>>(std::move(workers_));
    workers_.clear();
    parked_.clear();
    return;
  }
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
    parked_.clear();
    for (auto& w : workers) w->wake.notify_one();
  }
  for (auto& w : workers) w->thread.join();
}

bool WorkerPool::start_worker(Task first) {
  if (failing_starts_ > 0) {
    --failing_starts_;
    return false;
  }
  // A thread inherits its starter's priority: one started by a background
  // thread would run this pool's later passes at the background's.
  if (!background_ && t_background) return false;
  // Out of memory as out of threads: the task is not granted. The slot is
  // made before the thread, which must never run without its record kept.
  try {
    workers_.push_back(std::make_unique<Worker>());
  } catch (const std::bad_alloc&) {
    return false;
  }
  Worker* w = workers_.back().get();
  w->mailbox = first;
  try {
    ensure_statement_thread_stack();
    w->thread = std::thread(&WorkerPool::worker_main, this, w, workers_.size() - 1);
  } catch (const std::system_error&) {
    workers_.pop_back();
    return false;
  } catch (const std::bad_alloc&) {
    workers_.pop_back();
    return false;
  }
  ++started_;
  return true;
}

std::size_t WorkerPool::submit(Job& job, std::size_t count) {
  if (count == 0 || t_on_pool_thread || orphaned()) return 0;
  // Threads to wake once the lock is let go, so a woken thread does not
  // block on it at once.
  Worker* woken[kMaxThreads];
  std::size_t wake = 0;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return 0;
    job.count = count;
    job.unfinished = count;
    std::size_t k = 0;
    for (; k < count && !parked_.empty(); ++k) {
      Worker* w = parked_.back();
      parked_.pop_back();
      w->mailbox = Task{&job, k};
      w->posted.store(true, std::memory_order_release);
      if (!w->sleeping) continue;  // spinning: it sees posted
      if (wake < kMaxThreads) {
        woken[wake++] = w;
      } else {
        w->wake.notify_one();
      }
    }
    for (; k < count && workers_.size() < max_threads_; ++k) {
      if (!start_worker(Task{&job, k})) break;
    }
    if (k < count && workers_.empty()) {
      job.count = job.unfinished = 0;
      return 0;  // no thread at all: the caller runs every task
    }
    // The threads there are take the rest in turn; what the backlog has no
    // memory for is not granted, and the caller runs it.
    try {
      for (; k < count; ++k) backlog_.push_back(Task{&job, k});
    } catch (const std::bad_alloc&) {
      job.count = job.unfinished = k;
      count = k;
    }
  }
  for (std::size_t i = 0; i < wake; ++i) woken[i]->wake.notify_one();
  return count;
}

void WorkerPool::wait(Job& job) {
  if (job.count == 0) return;
  spin_until([&] { return job.finished.load(std::memory_order_acquire); });
  // Taken even when the spin saw the end: the last task lets the lock go
  // only once it is done with the job.
  std::unique_lock lock(mu_);
  job.waiting = true;
  while (job.unfinished != 0) job.ended.wait(lock);
}

void WorkerPool::worker_main(Worker* self, std::size_t number) {
  t_on_pool_thread = true;
  if (background_) become_background_thread();
  char name[16];
  std::snprintf(name, sizeof name, background_ ? "qdb-behind-%zu" : "qdb-worker-%zu", number);
  pthread_setname_np(pthread_self(), name);
  std::unique_lock lock(mu_);
  for (;;) {
    if (self->mailbox.job == nullptr && !backlog_.empty()) {
      self->mailbox = backlog_.front();
      backlog_.pop_front();
    }
    if (self->mailbox.job == nullptr) {
      if (stopping_) return;
      parked_.push_back(self);
      lock.unlock();
      spin_until([&] { return self->posted.load(std::memory_order_acquire); });
      lock.lock();
      self->sleeping = true;
      while (self->mailbox.job == nullptr && !stopping_) {
        if (self->settled != settle_generation_) {
          self->settled = settle_generation_;
          lock.unlock();
          settle_thread_heap();
          lock.lock();
          settled_.notify_all();
          continue;
        }
        if (self->collected != collect_generation_) {
          self->collected = collect_generation_;
          lock.unlock();
          return_thread_free_memory();
          lock.lock();
          continue;
        }
        self->wake.wait(lock);
      }
      self->sleeping = false;
      continue;
    }
    self->posted.store(false, std::memory_order_relaxed);
    const Task task = std::exchange(self->mailbox, Task{});
    lock.unlock();
    task.job->task(task.index);
    lock.lock();
    // Under the lock: the waiter cannot see the count reach zero, and let the
    // job go, before this thread is done with it.
    if (--task.job->unfinished == 0) {
      task.job->finished.store(true, std::memory_order_release);
      if (task.job->waiting) task.job->ended.notify_one();
    }
  }
}

}  // namespace qdb
