#include "metrics/metrics_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "listener/stream.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace qdb::metrics {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string answer(std::string_view status, std::string_view type, std::string_view body) {
  std::string out = fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                status, type, body.size());
  out.append(body);
  return out;
}

// Whether the head read so far has ended: a line of at most 2 bytes (CRLF
// or LF), counted from the second line on, or the read limit.
bool head_ended(std::string_view head) {
  if (head.size() >= kMetricsMaxRequestBytes) return true;
  std::size_t line_start = 0;
  bool first = true;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] != '\n') continue;
    if (!first && i + 1 - line_start <= 2) return true;
    first = false;
    line_start = i + 1;
  }
  return false;
}

// One connection of the endpoint: its head being read, then its answer
// being written, within one deadline.
struct Pending {
  int fd = -1;
  std::string peer;
  std::uint64_t deadline = 0;
  std::uint64_t accepted = 0;
  std::string head;
  std::string answer;  // empty while the head is read
  std::size_t sent = 0;
};

std::string peer_of(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
  // The address alone: each connection has a port of its own.
  const auto* bytes = a.ss_family == AF_INET6 ? reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr)
                                              : reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in*>(&a)->sin_addr);
  return std::string(bytes, a.ss_family == AF_INET6 ? 16 : 4);
}

void log_failed() {
  if (log::enabled(log::LogLevel::Debug)) {
    log::log_event(log::LogLevel::Debug, "metrics request failed", {{"error.message", "timed out or connection lost"}});
  }
}

}  // namespace

std::string metrics_answer(std::string_view head, server::ManagerAccess& manager, const server::ServerState& state) {
  std::string_view line = head.substr(0, head.find('\n'));
  const auto word = [&]() {
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    std::size_t n = 0;
    while (n < line.size() && !is_space(line[n])) ++n;
    std::string_view w = line.substr(0, n);
    line.remove_prefix(n);
    return w;
  };
  const std::string_view method = word();
  std::string_view path = word();
  path = path.substr(0, path.find('?'));
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  if (method != "GET") return answer("405 Method Not Allowed", kText, "method not allowed\n");
  if (path == "/metrics") {
    const auto counts = collect_database_counts(manager);
    return answer("200 OK", "text/plain; version=0.0.4; charset=utf-8",
                  render_metrics(state.metrics, counts, state.queries->size(), listener::mono_now()));
  }
  if (path == "/health") return answer("200 OK", kText, "ok\n");
  return answer("404 Not Found", kText, "not found\n");
}

void serve_metrics(int listener_fd, int wake_fd, const std::shared_ptr<server::ManagerAccess>& manager,
                   const std::shared_ptr<server::ServerState>& state) {
  // Every connection is read and answered beside the others, each within
  // its own deadline, so a silent one delays no scrape.
  (void)::fcntl(listener_fd, F_SETFL, ::fcntl(listener_fd, F_GETFL) | O_NONBLOCK);
  std::vector<Pending> open;
  std::vector<pollfd> fds;
  std::uint64_t accept_paused_until = 0;
  const auto drop = [&](Pending& c, bool failed) {
    if (failed) log_failed();
    ::close(c.fd);
    c.fd = -1;
  };
  for (;;) {
    const std::uint64_t now = listener::mono_now();
    std::uint64_t next = now + 1'000'000'000;
    for (Pending& c : open) {
      if (c.deadline <= now) drop(c, true);
      next = std::min(next, c.deadline);
    }
    std::erase_if(open, [](const Pending& c) { return c.fd < 0; });
    fds.clear();
    const bool accepting = now >= accept_paused_until;
    fds.push_back({accepting ? listener_fd : -1, POLLIN, 0});
    fds.push_back({wake_fd, POLLIN, 0});
    for (const Pending& c : open) fds.push_back({c.fd, static_cast<short>(c.answer.empty() ? POLLIN : POLLOUT), 0});
    if (!accepting) next = std::min(next, accept_paused_until);
    const int r = ::poll(fds.data(), fds.size(), static_cast<int>((next - std::min(next, now) + 999'999) / 1'000'000));
    if (r < 0 && errno == EINTR) continue;
    if ((fds[1].revents & POLLIN) != 0) break;
    if (r < 0) continue;
    for (std::size_t i = 0; i < open.size(); ++i) {
      Pending& c = open[i];
      if (fds[i + 2].revents == 0 || c.fd < 0) continue;
      if (c.answer.empty()) {
        char buf[2048];
        const std::size_t room = std::min(sizeof buf, kMetricsMaxRequestBytes - c.head.size());
        const ssize_t n = ::recv(c.fd, buf, room, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
          drop(c, true);
          continue;
        }
        c.head.append(buf, static_cast<std::size_t>(n));
        if (n > 0 && !head_ended(c.head)) continue;
        c.answer = metrics_answer(c.head, *manager, *state);
      }
      const ssize_t n = ::send(c.fd, c.answer.data() + c.sent, c.answer.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        drop(c, true);
        continue;
      }
      c.sent += static_cast<std::size_t>(n);
      if (c.sent == c.answer.size()) drop(c, false);
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    for (;;) {
      const int fd = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        log::log_event(log::LogLevel::Warn, "metrics accept error",
                       {{"error.message", bolt::IoError::from_errno(errno).message}});
        // Out of descriptors: wait a little instead of spinning.
        accept_paused_until = listener::mono_now() + 100'000'000;
        break;
      }
      Pending c{fd, peer_of(fd), listener::mono_now() + kMetricsRequestNanos, listener::mono_now(), {}, {}, 0};
      // A full endpoint closes the oldest connection of the newcomer's
      // address when it holds its share, else the oldest of all: silent
      // sockets give way, and one address cannot push out the others.
      const auto mine = static_cast<std::size_t>(std::ranges::count(open, c.peer, &Pending::peer));
      if (mine >= kMetricsMaxPerAddress || open.size() >= kMetricsMaxConnections) {
        auto oldest = open.end();
        for (auto it = open.begin(); it != open.end(); ++it) {
          if (it->fd < 0 || (mine >= kMetricsMaxPerAddress && it->peer != c.peer)) continue;
          if (oldest == open.end() || it->accepted < oldest->accepted) oldest = it;
        }
        if (oldest != open.end()) drop(*oldest, true);
        std::erase_if(open, [](const Pending& p) { return p.fd < 0; });
        // The poll list no longer matches; the next turn rebuilds it.
        for (auto& f : fds) f.revents = 0;
      }
      open.push_back(std::move(c));
    }
  }
  for (Pending& c : open) ::close(c.fd);
  ::close(listener_fd);
}

}  // namespace qdb::metrics
