// statement_watch.h: StatementWatch, one thread per server that looks at the
// connections whose statements are running, so that a statement is stopped
// (its control cancelled, as killQuery does) once its client can no longer
// want the answer: the peer hung up or closed, or sent RESET or GOODBYE
// behind it. The connection's own thread runs the statement and reads
// nothing meanwhile; without this, a statement of a vanished client would
// run to its end holding whatever it holds.
//
// Only plain Bolt connections are looked into for RESET: their input is the
// chunked messages themselves, peeked without being taken, so the messages
// stay queued for the session in order. Under TLS and WebSocket only a hang-up
// is seen.
//
// Thread-safe. The thread starts with the first watch and is joined when the
// StatementWatch goes. The watched descriptor must stay open while its Watch lives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "query/control/query_control.h"

namespace qdb::server {

// What input waiting behind a running statement asks of it.
enum class PendingInterrupt : std::uint8_t { None, Reset, Goodbye };

// Reads chunked Bolt messages from the start of `bytes` (a message
// boundary): the first RESET or GOODBYE among them, looked at by the
// signature at each message's start, complete or not.
PendingInterrupt pending_interrupt(std::string_view bytes);

class StatementWatch {
 public:
  // How often the watched connections are looked at.
  static constexpr auto kInterval = std::chrono::milliseconds(50);

  StatementWatch() = default;
  ~StatementWatch();
  StatementWatch(const StatementWatch&) = delete;
  StatementWatch& operator=(const StatementWatch&) = delete;

  // One watched statement; dropping it ends the watch.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(o.id_) {}
    Watch& operator=(Watch&&) = delete;
    ~Watch();

   private:
    friend class StatementWatch;
    Watch(StatementWatch* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    StatementWatch* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Watches `fd` while the statement of `control` runs. With `peek`, the
  // input is read for RESET and GOODBYE too, after `buffered`: what the
  // connection has read from the socket already and not yet taken. No watch
  // for a descriptor below 0.
  [[nodiscard]] Watch watch(int fd, std::shared_ptr<QueryControl> control, bool peek, std::string_view buffered);

  // Statements stopped so far, for tests and diagnostics.
  std::uint64_t stopped() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  struct Watched {
    int fd = -1;
    std::shared_ptr<QueryControl> control;
    bool peek = false;
    std::string buffered;
  };
  void unwatch(std::uint64_t id);
  void run(std::stop_token stop);
  // Under mu_: looks at every watched connection once, without waiting.
  void look();

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::map<std::uint64_t, Watched> watched_;  // guarded by mu_
  std::uint64_t next_id_ = 0;                  // guarded by mu_
  // The thread waits for a first watch; only then does a watch wake it, so
  // short statements one after another cost no wake-up each.
  bool idle_ = false;  // guarded by mu_
  std::atomic<std::uint64_t> stopped_{0};
  // Last, so it is joined before the members it uses go.
  std::jthread thread_;  // started by the first watch, under mu_
};

}  // namespace qdb::server
