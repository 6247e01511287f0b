// What the Bolt benchmarks share: a loopback client's socket calls, the
// handshake and sign-in, a signed-in connection, and a server started on a
// throwaway folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bolt/message.h"
#include "server/bolt_server.h"

namespace qdb::bench {

// Reads exactly n bytes from a blocking socket; the end of the stream fails.
struct FdReader {
  int fd;
  bolt::IoResult<> read_exact(void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      const ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return std::unexpected(bolt::IoError::eof());
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return {};
  }
};

inline int connect_port(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline void send_all(int fd, std::string_view b) {
  while (!b.empty()) {
    const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    b.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The magic and a single offered version, 4.4.
inline std::string handshake_bytes() {
  std::string h("\x60\x60\xB0\x17\x00\x00\x04\x04", 8);
  h.append(12, '\0');
  return h;
}

// HELLO as the bench servers' administrator.
inline bolt::BoltValue hello_message() {
  using bolt::BoltValue;
  return BoltValue::structure(bolt::kHello, {BoltValue::map({{"user_agent", BoltValue::string("bench/1")},
                                                              {"scheme", BoltValue::string("basic")},
                                                              {"principal", BoltValue::string("admin")},
                                                              {"credentials", BoltValue::string("bench-password")}})});
}

// Reads through a buffer, as drivers do: one recv takes whatever the server
// sent, rather than one per chunk header and body.
struct BufferedReader {
  int fd;
  std::string buf = std::string(64 * 1024, '\0');
  std::size_t at = 0;
  std::size_t len = 0;
  bolt::IoResult<> read_exact(void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      if (at == len) {
        const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) return std::unexpected(bolt::IoError::eof());
        at = 0;
        len = static_cast<std::size_t>(r);
      }
      const std::size_t k = std::min(n, len - at);
      std::memcpy(p, buf.data() + at, k);
      at += k;
      p += k;
      n -= k;
    }
    return {};
  }
};

// A signed-in Bolt 4.4 connection; any answer it does not expect aborts.
struct BoltConn {
  explicit BoltConn(int port) : fd(connect_port(port)), reader{fd} {
    send_all(fd, handshake_bytes());
    char v[4];
    (void)reader.read_exact(v, 4);
    send(hello_message());
    expect(bolt::kSuccess);
  }
  ~BoltConn() { ::close(fd); }
  BoltConn(const BoltConn&) = delete;
  BoltConn& operator=(const BoltConn&) = delete;
  void send(const bolt::BoltValue& m) {
    std::string out;
    bolt::write_chunked_message(m, out);
    send_all(fd, out);
  }
  std::uint8_t next() {
    auto m = bolt::read_bolt_message(reader, UINT64_MAX);
    if (!m) std::abort();
    return m->as_struct().signature;
  }
  void expect(std::uint8_t sig) {
    if (next() != sig) std::abort();
  }
  // RUN and PULL pipelined, not waiting for their answers.
  void send_run(const std::string& q) {
    using bolt::BoltValue;
    std::string out;
    bolt::write_chunked_message(BoltValue::structure(bolt::kRun, {BoltValue::string(q), BoltValue::map({}),
                                                                   BoltValue::map({})}),
                                out);
    bolt::write_chunked_message(BoltValue::structure(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}),
                                out);
    send_all(fd, out);
  }
  // The answers to send_run, up to the closing SUCCESS.
  void finish_run() {
    expect(bolt::kSuccess);
    while (next() == bolt::kRecord) {
    }
  }
  void run(const std::string& q) {
    send_run(q);
    finish_run();
  }
  int fd;
  BufferedReader reader;
};

// A server on 127.0.0.1 over a fresh folder named by the bench and tag,
// with "admin" / "bench-password"; `customize` changes the settings first.
struct BenchServer {
  BenchServer(std::string_view bench, std::string_view tag,
              const std::function<void(server::ServerSettings&)>& customize = {}) {
    dir = std::filesystem::temp_directory_path() / fmt::format("qdb-{}-bench-{}-{}", bench, ::getpid(), tag);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto s = server::ServerSettings::defaults();
    s.bind = "127.0.0.1:0";
    s.data_dir = dir.string();
    s.initial_user = "admin";
    s.initial_password = "bench-password";
    if (customize) customize(s);
    auto started = server::BoltServer::start(s, true);
    if (!started) std::abort();
    server = std::move(*started);
    const auto& a = server->local_addrs().front();
    port = std::stoi(a.substr(a.rfind(':') + 1));
  }
  ~BenchServer() {
    (void)server->stop(std::chrono::seconds(1));
    std::filesystem::remove_all(dir);
  }
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  std::filesystem::path dir;
  std::unique_ptr<server::BoltServer> server;
  int port = 0;
};

}  // namespace qdb::bench
