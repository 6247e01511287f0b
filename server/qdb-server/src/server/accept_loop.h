// accept_loop.h: the accept threads of a running server and the threads of
// the connections they admit. Each listener has, at any moment, one thread
// named "qdb-accept-{port}" accepting on it; each admitted connection runs
// on a thread named "qdb-{id}" for its life. A thread that accepts a
// connection serves it itself and hands the accepting on to a parked thread
// (or a new one), so a client waits for no hand-over; a thread whose
// connection has ended parks for the next turn. The ConnectionRegistry owns
// every such thread, so a stopping server knows when no listener and no
// connection is left, and joins every thread it started.
//
// Thread-safe: the registry's mutex guards its maps; the counters are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "listener/connection.h"

namespace qdb::server {

// Wakes every accept thread of a server at once: an eventfd the accept
// threads poll beside their listener.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  int fd() const { return fd_; }
  void raise();

 private:
  int fd_ = -1;
};

// The open listeners and connections of a server and the threads that run
// them. A thread that has finished its turn (an accept loop handed on, or a
// connection) parks for the next one instead of ending: at most
// kMaxIdleThreads park, each for at most kIdleNanos. Every thread is owned
// here and joined: an idle one that timed out by reap(), the rest by
// join_all() at stop.
class ConnectionRegistry {
 public:
  static constexpr std::size_t kMaxIdleThreads = 16;
  static constexpr std::uint64_t kIdleNanos = 60ull * 1'000'000'000;

  ConnectionRegistry();
  // Joins every thread (join_all), so no thread outlives its registry.
  ~ConnectionRegistry();
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // Starts idle threads up to `count` ahead of the first turns.
  void prestart(std::size_t count);
  // Runs a listener's accept loop on a parked or new thread; the listener
  // counts as open until its loop calls listener_closed(). False when no
  // thread could run it.
  bool start_listener(std::function<void()> loop);
  void listener_closed();
  // Waits until every listener started has been closed.
  void wait_listeners_closed();
  // Registers the connection under its id with a duplicate of its socket
  // (-1 when none could be made: the connection is still counted and waited
  // for, but its socket cannot be shut down) and gives `next`, the accept
  // loop going on, to a parked or new thread, so that the caller serves the
  // connection at once. False (nothing registered) when no thread could
  // take `next`.
  bool hand_over(std::uint64_t id, int dup_fd, std::function<void()> next);
  // Called by a connection's body as its last act.
  void finished(std::uint64_t id);
  // Joins the threads that have ended (idle ones that timed out).
  void reap();
  std::uint64_t open_count();
  // Threads alive: accepting, serving a connection or parked.
  std::uint64_t thread_count();
  // Waits until no connection is open or the time has passed; the number
  // still open.
  std::uint64_t wait_empty(std::chrono::nanoseconds limit);
  // Shuts down every open connection's socket for reading and writing.
  void shutdown_all();
  // The same for one connection, when it is still open.
  void shutdown_connection(std::uint64_t id);
  // Waits for every listener and connection to end, then ends the parked
  // threads and joins every thread; the caller has made them end.
  void join_all();

 private:
  // One thread: the turn handed to it, or its order to end.
  struct Worker {
    std::condition_variable wake;
    std::function<void()> task;  // guarded by mu_
    bool quit = false;           // guarded by mu_
    Worker* next_ended = nullptr;  // guarded by mu_: the list of threads to join
    std::thread thread;
  };
  void worker_main(Worker* w);
  // Under mu_: the task to a parked thread, else to a new one; false when
  // the system refused a new thread.
  bool dispatch_locked(std::function<void()> task);
  // Under mu_: a new thread, parked unless given a task; none when the
  // system refused it.
  Worker* spawn_locked(std::function<void()> task);

  std::mutex mu_;
  std::condition_variable emptied_;
  std::unordered_map<std::uint64_t, int> open_;  // connection id -> dup fd; guarded by mu_
  std::uint64_t listeners_ = 0;                   // open listeners; guarded by mu_
  // Every thread not yet joined; guarded by mu_. A thread that ends only
  // marks itself, so ending never allocates (and never fails for memory).
  std::unordered_map<Worker*, std::unique_ptr<Worker>> workers_;
  std::size_t live_ = 0;                          // workers_ not ended; guarded by mu_
  Worker* ended_head_ = nullptr;                  // ended, to be joined; guarded by mu_
  std::vector<Worker*> idle_;                     // parked, most recent last; guarded by mu_
  bool closing_ = false;                          // guarded by mu_: join_all has begun
};

struct AcceptShared {
  std::shared_ptr<const listener::ListenerContext> context;
  std::shared_ptr<ConnectionRegistry> registry;
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::shared_ptr<WakeSignal> wake;
  std::shared_ptr<std::atomic<std::uint64_t>> next_id;  // the first id is 1
  std::string accept_name;                               // "qdb-accept-{port}"
};

// One turn of a listener's accept loop: accepts until the shutdown flag is
// seen (then closes the listener) or until a connection is admitted, which
// this thread then serves after handing the loop on.
void bolt_accept_loop(int listener_fd, const AcceptShared& shared);

// The body of a "qdb-{}" thread: runs the connection to its end and
// releases its slot.
void bolt_connection_main(std::uint64_t id, int fd, const AcceptShared& shared);

}  // namespace qdb::server
