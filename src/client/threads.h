// threads.h: the application's worker threads, one per query or task, and
// what they share with the GUI thread's quitting: the sockets of the
// connections they hold. Also the small helpers of task reports.
//
// WorkerThreads is used from the GUI thread; SocketRegistry from any thread.
// Threads are owned, never detached while the application runs: quitting
// shuts every registered socket down, so blocked reads end, and joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/clock.h"

namespace qdb::app {

inline constexpr std::string_view kQueryThreadName = "qdbcorvane-qry";
inline constexpr std::string_view kTaskThreadName = "qdbcorvane-task";

// The open sockets of worker connections. Once shut, a socket registered
// later is shut at once, so a connection made during quitting cannot block.
class SocketRegistry {
 public:
  void add(int fd);
  void remove(int fd);
  void shut_down_all();

 private:
  std::mutex mu_;
  std::set<int> fds_;  // guarded by mu_
  bool shut_ = false;  // guarded by mu_
};

class ConnectionPool;

class WorkerThreads {
 public:
  WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  WorkerThreads(WorkerThreads&&) = default;  // before any thread starts
  // Stops with a short wait if stop was not called.
  ~WorkerThreads();

  // Starts a thread of that name (at most 15 bytes) running the body;
  // finished threads are joined on the way.
  void spawn(std::string_view name, std::function<void()> body);
  // Shuts the registered sockets down and joins every thread, waiting at
  // most `wait` in all. False when some thread was still busy (a task in a
  // long file write): it is left to the process's exit.
  bool stop(std::chrono::milliseconds wait);
  std::size_t running() const;

  SocketRegistry& sockets() { return *sockets_; }
  std::shared_ptr<SocketRegistry> shared_sockets() const { return sockets_; }
  // Signed-in connections that transfers take and give back, their sockets
  // registered here; stop closes the idle ones.
  std::shared_ptr<ConnectionPool> connections() const { return connections_; }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> done;  // guarded by the shared mutex
  };
  struct Shared {
    std::mutex mu;
    std::condition_variable ended;
  };
  void reap_finished();

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<SocketRegistry> sockets_ = std::make_shared<SocketRegistry>();
  std::shared_ptr<ConnectionPool> connections_;
  std::vector<Worker> workers_;
};

// A size for a task's message: "{} B" below 1024 bytes, else one decimal
// and KB, MB or GB (never beyond GB).
std::string size_text(std::uint64_t bytes);

// Lets a task's progress through at most once per 100 ms, the final report
// (done equal to total) always; the first report goes out at once.
class ProgressThrottle {
 public:
  explicit ProgressThrottle(const Clock& clock);
  bool should_report(std::uint64_t done, std::uint64_t total);

 private:
  const Clock& clock_;
  bool reported_ = false;   // as if the last report lay far back
  std::uint64_t last_ = 0;  // monotonic nanoseconds of the last report
};

}  // namespace qdb::app
