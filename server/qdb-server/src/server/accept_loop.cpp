#include "server/accept_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "util/thread_stack.h"

namespace qdb::server {

using log::LogLevel;

namespace {

// A failed accept (out of descriptors, most often) is retried after this
// pause rather than at once, which would spin on the same error.
constexpr int kAcceptBackoffMs = 100;
// At most one "accept error" line per this many nanoseconds.
constexpr std::uint64_t kAcceptLogEveryNanos = 10'000'000'000;

void set_thread_name(const std::string& name) {
  // Linux keeps 15 bytes of a thread's name.
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// A connection whose thread met an exception (the heap refused memory
// outside a statement), its socket closed: a line says so when the log can
// still be written.
void connection_failed(std::uint64_t id) noexcept {
  try {
    log::log_event(LogLevel::Warn, "connection ended",
                   {{"conn_id", fmt::format("qdb-{}", id)},
                    {"error.message", "the server could not allocate memory for the connection"}});
  } catch (...) {
  }
}

void accept_turn(int listener_fd, const AcceptShared& shared);

}  // namespace

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
WakeSignal::~WakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}
void WakeSignal::raise() {
  const std::uint64_t one = 1;
  // The counter only grows; a full counter still reads as raised.
  (void)!::write(fd_, &one, sizeof one);
}

// Parking never allocates: a thread parks only while fewer than the most
// are parked.
ConnectionRegistry::ConnectionRegistry() { idle_.reserve(kMaxIdleThreads); }

ConnectionRegistry::~ConnectionRegistry() { join_all(); }

ConnectionRegistry::Worker* ConnectionRegistry::spawn_locked(std::function<void()> task) {
  // Registered before it starts, so a thread never runs unrecorded; out of
  // memory as out of threads, the system refused it.
  Worker* raw = nullptr;
  try {
    auto w = std::make_unique<Worker>();
    raw = w.get();
    workers_.emplace(raw, std::move(w));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  raw->task = std::move(task);
  try {
    // The new thread takes mu_ before it looks at its task, so it always
    // finds itself registered.
    ensure_statement_thread_stack();
    raw->thread = std::thread([this, raw] { worker_main(raw); });
  } catch (const std::exception&) {
    workers_.erase(raw);
    return nullptr;
  }
  ++live_;
  return raw;
}

void ConnectionRegistry::prestart(std::size_t count) {
  std::lock_guard lock(mu_);
  while (!closing_ && idle_.size() < std::min(count, kMaxIdleThreads)) {
    Worker* w = spawn_locked(nullptr);
    if (w == nullptr) return;
    idle_.push_back(w);
  }
}

bool ConnectionRegistry::dispatch_locked(std::function<void()> task) {
  if (closing_) return false;
  if (idle_.empty()) return spawn_locked(std::move(task)) != nullptr;
  Worker* w = idle_.back();
  idle_.pop_back();
  w->task = std::move(task);
  w->wake.notify_one();
  return true;
}

bool ConnectionRegistry::start_listener(std::function<void()> loop) {
  std::lock_guard lock(mu_);
  if (!dispatch_locked(std::move(loop))) return false;
  ++listeners_;
  return true;
}

void ConnectionRegistry::listener_closed() {
  std::lock_guard lock(mu_);
  --listeners_;
  emptied_.notify_all();
}

void ConnectionRegistry::wait_listeners_closed() {
  std::unique_lock lock(mu_);
  emptied_.wait(lock, [&] { return listeners_ == 0; });
}

bool ConnectionRegistry::hand_over(std::uint64_t id, int dup_fd, std::function<void()> next) {
  // Registered under the lock, so the connection's own finished() call
  // always finds it; before the loop goes on elsewhere, so that a refused
  // registration leaves it here.
  std::lock_guard lock(mu_);
  open_.emplace(id, dup_fd);
  if (dispatch_locked(std::move(next))) return true;
  open_.erase(id);
  return false;
}

void ConnectionRegistry::worker_main(Worker* w) {
  // Named for what it is while parked; each turn names it for its own.
  set_thread_name("qdb-idle");
  std::unique_lock lock(mu_);
  for (;;) {
    if (!w->task && !w->quit) {
      // Parked: in idle_ (put there by whoever made it idle).
      const bool woken = w->wake.wait_for(lock, std::chrono::nanoseconds(kIdleNanos), [&] { return w->task || w->quit; });
      if (!woken) std::erase(idle_, w);
    }
    if (!w->task) break;  // told to end, or idle too long
    std::function<void()> task = std::move(w->task);
    w->task = nullptr;
    lock.unlock();
    // A turn contains its own failures (a connection ends, an accept loop
    // backs off); whatever still escapes must not end the process.
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // what the turn held goes before the thread parks
    set_thread_name("qdb-idle");
    lock.lock();
    if (w->quit || closing_ || idle_.size() >= kMaxIdleThreads) break;
    idle_.push_back(w);
  }
  std::erase(idle_, w);
  w->next_ended = std::exchange(ended_head_, w);
  --live_;
  emptied_.notify_all();
}

void ConnectionRegistry::finished(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = open_.find(id);
  if (it == open_.end()) return;
  if (it->second >= 0) ::close(it->second);
  open_.erase(it);
  emptied_.notify_all();
}

void ConnectionRegistry::shutdown_connection(std::uint64_t id) {
  std::lock_guard lock(mu_);
  const auto it = open_.find(id);
  if (it != open_.end() && it->second >= 0) (void)::shutdown(it->second, SHUT_RDWR);
}

void ConnectionRegistry::reap() {
  std::unique_lock lock(mu_);
  while (Worker* raw = ended_head_) {
    ended_head_ = raw->next_ended;
    const auto it = workers_.find(raw);
    std::unique_ptr<Worker> done = std::move(it->second);
    workers_.erase(it);
    lock.unlock();
    done->thread.join();
    done.reset();
    lock.lock();
  }
}

std::uint64_t ConnectionRegistry::open_count() {
  std::lock_guard lock(mu_);
  return open_.size();
}

std::uint64_t ConnectionRegistry::thread_count() {
  std::lock_guard lock(mu_);
  return live_;
}

std::uint64_t ConnectionRegistry::wait_empty(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  emptied_.wait_for(lock, limit, [&] { return open_.empty(); });
  return open_.size();
}

void ConnectionRegistry::shutdown_all() {
  std::lock_guard lock(mu_);
  for (auto& [id, dup_fd] : open_) {
    if (dup_fd >= 0) (void)::shutdown(dup_fd, SHUT_RDWR);
  }
}

void ConnectionRegistry::join_all() {
  {
    std::unique_lock lock(mu_);
    emptied_.wait(lock, [&] { return open_.empty() && listeners_ == 0; });
    closing_ = true;
    for (auto& [raw, w] : workers_) {
      w->quit = true;
      w->wake.notify_one();
    }
    // Every thread marks itself ended as its last act under mu_.
    emptied_.wait(lock, [&] { return live_ == 0; });
  }
  reap();
}

void bolt_connection_main(std::uint64_t id, int fd, const AcceptShared& shared) {
  // Memory the heap refuses outside a statement (which fails alone) ends
  // this connection, never the server: its socket is closed, its slot given
  // back.
  bool handed = false;  // to classify_connection, which closes the socket
  try {
    const std::string label = fmt::format("qdb-{}", id);
    set_thread_name(label);
    handed = true;
    auto ended = listener::classify_connection(*shared.context, fd, label, id);
    if (!ended && ended.error().kind != bolt::IoErrorKind::UnexpectedEof) {
      log::log_event(LogLevel::Warn, "connection ended",
                     {{"conn_id", label}, {"error.message", ended.error().message}});
    }
  } catch (...) {
    if (!handed) ::close(fd);
    connection_failed(id);
  }
  // The slot is released last: once the registry is empty, no connection
  // touches the server any more.
  shared.context->server_state->slots.release(id);
  shared.registry->finished(id);
}

void bolt_accept_loop(int listener_fd, const AcceptShared& shared) {
  // A turn that runs out of memory backs off and accepts again, like any
  // failed accept: the listener must outlive a moment without memory.
  for (;;) {
    try {
      accept_turn(listener_fd, shared);
      return;
    } catch (...) {
      pollfd w{shared.wake->fd(), POLLIN, 0};
      ::poll(&w, 1, kAcceptBackoffMs);
    }
  }
}

namespace {

// What an accepted socket holds (the socket, then its slot) until its
// connection is served: given back when it is refused, or when the heap
// refuses memory before it is handed on.
struct AcceptedSocket {
  AcceptedSocket(int socket, ConnectionSlots& slots) : fd(socket), slots(slots) {}
  AcceptedSocket(const AcceptedSocket&) = delete;
  AcceptedSocket& operator=(const AcceptedSocket&) = delete;
  ~AcceptedSocket() {
    if (slot) slots.release(*slot);
    if (fd >= 0) ::close(fd);
  }
  int fd;
  ConnectionSlots& slots;
  std::optional<std::uint64_t> slot;
};

// Admits an accepted socket and hands the accept loop on to another thread:
// true when this thread is to serve the connection (`held` keeps its slot);
// false when the socket was refused.
bool admit_accepted(int listener_fd, AcceptedSocket& held, const AcceptShared& shared) {
  auto& metrics = shared.context->server_state->metrics;
  // Admission under the slots' lock, so concurrent accept threads never
  // admit beyond the limit. A full server makes room by displacing the
  // oldest connection that has not begun to sign in.
  const ConnectionSlots::Admission admission = held.slots.admit(*shared.next_id);
  held.slot = admission.id;
  if (admission.displaced) {
    shared.registry->shutdown_connection(*admission.displaced);
    if (log::enabled(LogLevel::Debug)) {
      log::log_event(LogLevel::Debug, "connection displaced: not signed in while the connection limit was reached",
                     {{"conn_id", fmt::format("qdb-{}", *admission.displaced)}});
    }
  }
  if (!admission.id) {
    metrics.connections_rejected.fetch_add(1, std::memory_order_relaxed);
    if (log::enabled(LogLevel::Debug)) log::log_event(LogLevel::Debug, "connection refused: connection limit reached");
    return false;
  }
  metrics.connections_accepted.fetch_add(1, std::memory_order_relaxed);
  const int one = 1;
  if (::setsockopt(held.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    log::log_event(LogLevel::Warn, "could not set TCP_NODELAY",
                   {{"error.message", bolt::IoError::from_errno(errno).message}});
  }
  const std::uint64_t id = *admission.id;
  const int dup = ::fcntl(held.fd, F_DUPFD_CLOEXEC, 3);
  // The accepting goes on on another thread and this one serves the
  // connection it holds: the client waits for no hand-over.
  bool handed = false;
  try {
    handed = shared.registry->hand_over(id, dup, [listener_fd, shared] { bolt_accept_loop(listener_fd, shared); });
  } catch (const std::bad_alloc&) {
    // As if no thread could take it: refused below.
  }
  if (!handed) {
    if (dup >= 0) ::close(dup);
    log::log_event(LogLevel::Error, "could not start a connection thread",
                   {{"error.message", "the system refused a new thread"}});
    return false;
  }
  return true;
}

void accept_turn(int listener_fd, const AcceptShared& shared) {
  set_thread_name(shared.accept_name);
  auto& slots = shared.context->server_state->slots;
  std::uint64_t last_error_log = 0;
  bool logged_before = false;
  for (;;) {
    shared.registry->reap();
    pollfd p[2] = {{listener_fd, POLLIN, 0}, {shared.wake->fd(), POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (shared.shutdown->load(std::memory_order_acquire)) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      ::poll(nullptr, 0, kAcceptBackoffMs);
      continue;
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (shared.shutdown->load(std::memory_order_acquire)) {
      if (fd >= 0) ::close(fd);
      break;
    }
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
      const std::uint64_t now = listener::mono_now();
      if (!logged_before || now - last_error_log >= kAcceptLogEveryNanos) {
        log::log_event(LogLevel::Error, "accept error", {{"error.message", bolt::IoError::from_errno(err).message}});
        last_error_log = now;
        logged_before = true;
      }
      // Waits on the wake signal too, so a stop is not held up.
      pollfd w{shared.wake->fd(), POLLIN, 0};
      ::poll(&w, 1, kAcceptBackoffMs);
      continue;
    }
    AcceptedSocket held(fd, slots);
    if (!admit_accepted(listener_fd, held, shared)) continue;
    // Served here: the connection gives its socket and slot back itself.
    const std::uint64_t id = *std::exchange(held.slot, std::nullopt);
    held.fd = -1;
    bolt_connection_main(id, fd, shared);
    return;
  }
  ::close(listener_fd);
  shared.registry->listener_closed();
}

}  // namespace

}  // namespace qdb::server
