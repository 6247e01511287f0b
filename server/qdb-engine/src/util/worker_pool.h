// worker_pool.h: WorkerPool, the parked worker threads that run the chunks of
// the engine's parallel passes (the query engine's chunked map, the flush's
// chunk passes), and PoolPass, one pass handed to them. A pass costs a
// wake-up and a join on a counter instead of a thread start per chunk.
//
// A pass hands `count` tasks to the pool. Each granted task runs once on a
// pool thread, never on the thread that made the pass, and the pass waits
// for every one of them before it ends. Each task goes straight to a parked
// thread of its own, started when none is parked, so the tasks of one pass run
// on distinct threads side by side; past the pool's cap of threads, tasks wait
// their turn in pass order and go to whichever thread frees up first. Tasks the pool cannot take
// (no thread could be started, the pool is shut down, the process is a child
// of fork(), or the pass is made on a pool thread) are not granted: the
// caller runs them itself. A pool thread is never granted anything, so no
// pool thread waits on tasks queued behind itself.
//
// Threads are named "qdb-worker-{n}" ("qdb-behind-{n}" in the background
// pool), counted, and joined by shutdown(),
// which the shared pool runs at process exit. Thread-safe. A task must not
// throw: like the body of any thread, one that does ends the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "util/function_ref.h"

namespace qdb {

template <class F>
class PoolPass;

class WorkerPool {
 public:
  static constexpr std::size_t kMaxThreads = 64;

  // A background pool's threads are background threads.
  explicit WorkerPool(std::size_t max_threads = kMaxThreads, bool background = false);
  // Runs shutdown().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process's pool, made on first use and shut down at exit.
  static WorkerPool& shared();
  // The pool of the work that runs behind the statements (a flush beside a
  // load): its threads are background threads (below).
  static WorkerPool& background();
  // Where a pass made on this thread goes: background() on a background
  // thread, else shared().
  static WorkerPool& current();
  // Marks the calling thread as a background thread and schedules it as
  // batch work (SCHED_BATCH): when it wakes it waits for the running
  // thread's turn to end instead of preempting it, so that a statement's
  // threads are not cut short by the flush and the log syncs they
  // hand off. Its share of the processors stays a normal thread's. Threads
  // it starts inherit the policy, so a shared() pass made on it starts no
  // thread: what no parked thread takes waits for the pool's existing
  // threads, or runs on the caller when the pool has none.
  static void become_background_thread();
  static bool on_background_thread();

  // Whether the calling thread is a thread of some pool.
  static bool on_pool_thread();

  // Threads started and not yet joined.
  std::size_t thread_count() const;
  // Threads started since the pool was made.
  std::uint64_t threads_started() const;
  // Lets the queued and running tasks finish, then joins every thread. Later
  // passes are granted nothing. Idempotent.
  void shutdown();

  // Has every parked thread hand its heap's free pages back to the system
  // (return_thread_free_memory) before it sleeps on: memory a statement's
  // chunks took stays with their threads' heaps after others free it.
  void collect_parked();
  // Has every sleeping parked thread take in what other threads freed into
  // its heap (settle_thread_heap), and waits until they have (a short while
  // at most): a thread's first allocation after millions of its blocks were
  // freed elsewhere otherwise takes them in at once, tens of milliseconds
  // inside one call, where nothing polls.
  void settle_parked();

  // Tests: the next n thread starts fail as if the system refused a thread.
  void fail_next_starts(std::size_t n);

 private:
  template <class F>
  friend class PoolPass;
  struct Job {
    explicit Job(FunctionRef<void(std::size_t)> t) : task(t) {}
    FunctionRef<void(std::size_t)> task;
    std::size_t count = 0;       // granted tasks
    std::size_t unfinished = 0;  // tasks not yet ended
    std::condition_variable ended;
    // Set with unfinished reaching zero, read by a waiter spinning before it
    // blocks; waiting tells the last task whether to notify.
    std::atomic<bool> finished{false};
    bool waiting = false;
  };
  struct Task {
    Job* job = nullptr;
    std::size_t index = 0;
  };
  // One thread and its mailbox: the task handed to it while it was parked.
  // A thread that has just ended a task spins a while before it blocks, and
  // is handed the next without a wake-up when one comes in that time:
  // posted is set with the mailbox, sleeping while it blocks.
  struct Worker {
    std::thread thread;
    Task mailbox;
    std::condition_variable wake;
    std::atomic<bool> posted{false};
    bool sleeping = false;
    std::uint64_t collected = 0;  // the collection asked for last that it ran
    std::uint64_t settled = 0;    // the settling asked for last that it ran
  };

  // Hands out the job's tasks; answers how many the pool took.
  std::size_t submit(Job& job, std::size_t count);
  void wait(Job& job);
  // A new thread whose first task is `first`; false when the system refuses.
  bool start_worker(Task first);
  void worker_main(Worker* self, std::size_t number);
  // Whether the pool was made before a fork() that made this process: its
  // threads are not here, and its lock may have been held when it happened.
  bool orphaned() const;

  const std::size_t max_threads_;
  const bool background_;
  const std::uint64_t fork_generation_;
  mutable std::mutex mu_;  // guards everything below
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> parked_;  // threads with an empty mailbox, waiting
  std::deque<Task> backlog_;     // tasks no thread could take yet
  std::uint64_t started_ = 0;
  std::size_t failing_starts_ = 0;
  std::uint64_t collect_generation_ = 0;  // counts collect_parked calls
  std::uint64_t settle_generation_ = 0;   // counts settle_parked calls
  std::condition_variable settled_;       // a parked thread settled its heap
  bool stopping_ = false;
};

// One pass over the pool: tasks [0, granted()) run on pool threads; the
// caller runs the rest. The pass keeps its own copy of the task and waits for
// its tasks in wait() or, at the latest, in its destructor.
template <class F>
class PoolPass {
 public:
  PoolPass(WorkerPool& pool, std::size_t count, F task) : pool_(&pool), task_(std::move(task)), job_(task_) {
    granted_ = pool.submit(job_, count);
  }
  ~PoolPass() { wait(); }
  PoolPass(const PoolPass&) = delete;
  PoolPass& operator=(const PoolPass&) = delete;

  std::size_t granted() const { return granted_; }
  // Blocks until every granted task has ended.
  void wait() {
    if (waited_) return;
    waited_ = true;
    pool_->wait(job_);
  }

 private:
  WorkerPool* pool_;
  F task_;
  WorkerPool::Job job_;
  std::size_t granted_ = 0;
  bool waited_ = false;
};

}  // namespace qdb
