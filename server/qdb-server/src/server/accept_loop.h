// accept_loop.h: the accept threads of a running server and the threads of
// the connections they admit. Each listener has one "qdb-accept-{port}"
// thread; each admitted connection one "qdb-{id}" thread, kept in the
// ConnectionRegistry until it has ended and been joined, so that a stopping
// server knows when no connection runs any more.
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

class ConnectionRegistry {
 public:
  // Starts the connection's thread, registered under its id with a
  // duplicate of its socket (-1 when none could be made: the thread is
  // still counted and joined, but its socket cannot be shut down).
  // False when the thread could not be started.
  bool start(std::uint64_t id, int dup_fd, std::function<void()> body);
  // Called by a connection thread as its last act.
  void finished(std::uint64_t id);
  // Joins the threads that have ended.
  void reap();
  std::uint64_t open_count();
  // Waits until no connection is open or the time has passed; the number
  // still open.
  std::uint64_t wait_empty(std::chrono::nanoseconds limit);
  // Shuts down every open connection's socket for reading and writing.
  void shutdown_all();
  // Joins every thread; the caller has made them end.
  void join_all();

 private:
  struct Open {
    int dup_fd = -1;
    std::thread thread;
  };
  std::mutex mu_;
  std::condition_variable emptied_;
  std::unordered_map<std::uint64_t, Open> open_;  // guarded by mu_
  std::vector<std::thread> ended_;                // guarded by mu_
};

struct AcceptShared {
  std::shared_ptr<const listener::ListenerContext> context;
  std::shared_ptr<ConnectionRegistry> registry;
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::shared_ptr<WakeSignal> wake;
  std::shared_ptr<std::atomic<std::uint64_t>> next_id;  // the first id is 1
};

// The body of a "qdb-accept-{}" thread: accepts until the shutdown flag is
// seen, then closes the listener.
void bolt_accept_loop(int listener_fd, const AcceptShared& shared);

// The body of a "qdb-{}" thread: runs the connection to its end and
// releases its slot.
void bolt_connection_main(std::uint64_t id, int fd, const AcceptShared& shared);

}  // namespace qdb::server
