// socket_server.h: a stand-in for the embedded server in the supervisor's
// tests: it binds every listening address of its settings on real sockets,
// accepts connections and counts the open ones, logs through the server's
// own log, and on stop waits for clients to leave within the drain before
// closing the rest. Start failures carry the operating system's kind.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "local/server_launch.h"
#include "log/log.h"

namespace qdb::app::test {

class SocketServer final : public LocalServer {
 public:
  static std::expected<std::unique_ptr<LocalServer>, StartFailure> start(const server::ServerSettings& s) {
    auto server = std::make_unique<SocketServer>();
    std::vector<std::string> binds{s.bind};
    binds.insert(binds.end(), s.extra_binds.begin(), s.extra_binds.end());
    for (const auto& b : binds) {
      const auto colon = b.rfind(':');
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(b.substr(colon + 1))));
      ::inet_pton(AF_INET, b.substr(0, colon).c_str(), &addr.sin_addr);
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // As the real server binds. Its accepted sockets inherit the option, so
      // one still in LAST_ACK after the stop (a loaded machine's loopback
      // may take a while to answer its FIN) leaves the port free to a
      // binder that sets it too, as find_free_port does.
      const int one = 1;
      (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        const int err = errno;
        ::close(fd);
        auto kind = err == EADDRINUSE ? StartFailure::Kind::AddressInUse
                    : err == EACCES   ? StartFailure::Kind::PermissionDenied
                                      : StartFailure::Kind::Other;
        return std::unexpected(StartFailure{kind, std::strerror(err)});
      }
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      char host[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
      server->addrs_.push_back(fmt::format("{}:{}", host, ntohs(addr.sin_port)));
      server->listeners_.push_back(fd);
    }
    server->settings_ = s;
    for (int fd : server->listeners_) server->accepts_.emplace_back([p = server.get(), fd] { p->accept_loop(fd); });
    log::log_event(log::LogLevel::Info, "Bolt server listening",
                   {{"addr", server->addrs_.front()}, {"durability", server::durability_name(s.durability)}});
    return server;
  }

  ~SocketServer() override { (void)stop(std::chrono::nanoseconds(0)); }

  std::vector<std::string> local_addrs() const override { return addrs_; }
  std::uint64_t open_connections() const override {
    std::lock_guard l(mu_);
    return open_.size();
  }
  StopReport stop(std::chrono::nanoseconds drain) override {
    if (stopped_.exchange(true)) return {};
    for (int fd : listeners_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : accepts_) t.join();
    for (int fd : listeners_) ::close(fd);
    const auto deadline = std::chrono::steady_clock::now() + drain;
    while (open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::uint64_t closed = 0;
    {
      std::lock_guard l(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR), ++closed;
    }
    for (auto& t : conns_) t.join();
    log::log_event(log::LogLevel::Info, "Bolt server stopped", {{"closed", closed}});
    StopReport report;
    if (fail_sync) report.sync_failures.emplace_back("quarvel", "disk full");
    return report;
  }

  server::ServerSettings settings_;
  static inline std::atomic<bool> fail_sync{false};

 private:
  void accept_loop(int listener) {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard l(mu_);
      open_.push_back(fd);
      conns_.emplace_back([this, fd] {
        char buf[256];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        std::lock_guard g(mu_);
        std::erase(open_, fd);
        ::close(fd);
      });
    }
  }

  std::vector<std::string> addrs_;
  std::vector<int> listeners_;
  std::vector<std::thread> accepts_;
  mutable std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> conns_;
  std::atomic<bool> stopped_{false};
};

}  // namespace qdb::app::test
