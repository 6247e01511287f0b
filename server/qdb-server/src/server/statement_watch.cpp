#include "server/statement_watch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "bolt/message.h"

namespace qdb::server {

namespace {

// Input looked at behind a statement: RESET sits right behind its RUN and
// PULL, so a peek this long finds it unless a large message is in between.
constexpr std::size_t kPeekBytes = 64 * 1024;

bool is_struct_marker(std::uint8_t b) { return (b & 0xF0) == 0xB0; }

}  // namespace

PendingInterrupt pending_interrupt(std::string_view bytes) {
  std::size_t pos = 0;
  // The current message's first two bytes (marker, signature), gathered
  // across chunks; the message is judged once both are in.
  std::uint8_t head[2] = {0, 0};
  std::size_t seen = 0;
  while (bytes.size() - pos >= 2) {
    const std::size_t size = (std::size_t{static_cast<std::uint8_t>(bytes[pos])} << 8) |
                             static_cast<std::uint8_t>(bytes[pos + 1]);
    pos += 2;
    if (size == 0) {  // the end of a message, or a no-op chunk between two
      seen = 0;
      continue;
    }
    for (std::size_t i = 0; i < size && pos + i < bytes.size() && seen < 2; ++i) {
      head[seen++] = static_cast<std::uint8_t>(bytes[pos + i]);
      if (seen == 2 && is_struct_marker(head[0])) {
        if (head[1] == bolt::kReset) return PendingInterrupt::Reset;
        if (head[1] == bolt::kGoodbye) return PendingInterrupt::Goodbye;
      }
    }
    if (size > bytes.size() - pos) break;  // the rest has not arrived
    pos += size;
  }
  return PendingInterrupt::None;
}

StatementWatch::~StatementWatch() {
  if (thread_.joinable()) {
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
  }
}

StatementWatch::Watch::~Watch() {
  if (owner_ != nullptr) owner_->unwatch(id_);
}

StatementWatch::Watch StatementWatch::watch(int fd, std::shared_ptr<QueryControl> control, bool peek,
                                            std::string_view buffered) {
  if (fd < 0 || !control) return {};
  // A RESET read ahead with the statement's RUN is behind it already.
  if (peek && pending_interrupt(buffered) != PendingInterrupt::None) {
    control->cancel();
    stopped_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::lock_guard lock(mu_);
  const std::uint64_t id = ++next_id_;
  watched_.emplace(id, Watched{fd, std::move(control), peek, peek ? std::string(buffered) : std::string()});
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
    pthread_setname_np(thread_.native_handle(), "qdb-watch");
  }
  if (idle_) {
    idle_ = false;
    wake_.notify_one();
  }
  return Watch(this, id);
}

void StatementWatch::unwatch(std::uint64_t id) {
  std::lock_guard lock(mu_);
  watched_.erase(id);
}

void StatementWatch::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Idle while nothing runs; then one look per interval. The look itself
    // never waits, so the lock is held only for a few system calls.
    // Idle is set at each look that finds nothing, so a watch that came and
    // went before this thread woke leaves it marked for the next one.
    const bool woke = wake_.wait(lock, stop, [&] {
      idle_ = watched_.empty();
      return !idle_;
    });
    if (!woke) return;
    if (wake_.wait_for(lock, stop, kInterval, [] { return false; })) return;
    if (stop.stop_requested()) return;
    look();
  }
}

void StatementWatch::look() {
  std::vector<pollfd> fds;
  std::vector<Watched*> of;
  fds.reserve(watched_.size());
  for (auto& [id, w] : watched_) {
    if (w.control->cancelled()) continue;
    fds.push_back(pollfd{w.fd, static_cast<short>(POLLIN | POLLRDHUP), 0});
    of.push_back(&w);
  }
  if (fds.empty()) return;
  if (::poll(fds.data(), fds.size(), 0) <= 0) return;
  std::string peeked;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    const short ev = fds[i].revents;
    Watched& w = *of[i];
    bool stop = (ev & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
    if (!stop && (ev & POLLIN) != 0 && w.peek) {
      peeked.assign(w.buffered);
      const std::size_t have = peeked.size();
      peeked.resize(have + kPeekBytes);
      const ssize_t n = ::recv(w.fd, peeked.data() + have, kPeekBytes, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) {
        stop = true;  // the peer has closed
      } else if (n > 0) {
        peeked.resize(have + static_cast<std::size_t>(n));
        stop = pending_interrupt(peeked) != PendingInterrupt::None;
      }
    }
    if (stop) {
      w.control->cancel();
      stopped_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace qdb::server
