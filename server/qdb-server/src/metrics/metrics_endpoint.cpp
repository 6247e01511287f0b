#include "metrics/metrics_endpoint.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

// The request line and header lines up to the line that ends them, the
// read limit, the end of input or the deadline; false on a read error or
// a deadline passed before the head ended.
bool read_head(int fd, std::uint64_t deadline, std::string& head) {
  for (;;) {
    // The head ends with a line of at most 2 bytes (CRLF or LF), counted
    // from the second line on.
    std::size_t line_start = 0;
    bool first = true;
    for (std::size_t i = 0; i < head.size(); ++i) {
      if (head[i] != '\n') continue;
      if (!first && i + 1 - line_start <= 2) return true;
      first = false;
      line_start = i + 1;
    }
    if (head.size() >= kMetricsMaxRequestBytes) return true;
    const std::uint64_t now = listener::mono_now();
    if (now >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>((deadline - now + 999'999) / 1'000'000));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[2048];
    const std::size_t room = std::min(sizeof buf, kMetricsMaxRequestBytes - head.size());
    const ssize_t n = ::recv(fd, buf, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    head.append(buf, static_cast<std::size_t>(n));
  }
}

bool send_all(int fd, std::string_view bytes, std::uint64_t deadline) {
  while (!bytes.empty()) {
    const std::uint64_t now = listener::mono_now();
    if (now >= deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>((deadline - now + 999'999) / 1'000'000));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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
  for (;;) {
    pollfd p[2] = {{listener_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if ((p[1].revents & POLLIN) != 0) break;
    if (r < 0 || (p[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      log::log_event(log::LogLevel::Warn, "metrics accept error",
                     {{"error.message", bolt::IoError::from_errno(errno).message}});
      // Out of descriptors: wait a little instead of spinning.
      pollfd w{wake_fd, POLLIN, 0};
      ::poll(&w, 1, 100);
      continue;
    }
    // One deadline for the whole request, reading and answering.
    const std::uint64_t deadline = listener::mono_now() + kMetricsRequestNanos;
    std::string head;
    bool ok = read_head(fd, deadline, head);
    if (ok) ok = send_all(fd, metrics_answer(head, *manager, *state), deadline);
    if (!ok && log::enabled(log::LogLevel::Debug)) {
      log::log_event(log::LogLevel::Debug, "metrics request failed", {{"error.message", "timed out or connection lost"}});
    }
    ::close(fd);
  }
  ::close(listener_fd);
}

}  // namespace qdb::metrics
