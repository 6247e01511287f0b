// driver_test_util.h: hex texts, a scripted loopback server for the answers a
// real server never gives, and the project's own server as a child process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace qdb::driver::testing {

// QDB_TEST_SEED, or a fresh seed that a failing test prints.
inline unsigned seed() {
  // The static holds one value for the whole process, so the seed a failing test prints is the one
  // its generator started from.
  static const unsigned s = [] {
    const char* env = std::getenv("QDB_TEST_SEED");
    return env != nullptr ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : std::random_device{}();
  }();
  return s;
}

inline std::string hex(std::string_view bytes) {
  std::string out;
  // As a signed char, 0xB0 would print as -50.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", c);
  }
  return out;
}

// Blanks are ignored.
inline std::string unhex(std::string_view text) {
  std::string out;
  int nibbles = 0;
  unsigned v = 0;
  for (char c : text) {
    if (c == ' ') continue;
    // Or-ing 0x20 folds upper case to lower. For "7E", v is 7, then 7 * 16 + ('e' - 'a' + 10) =
    // 126. An odd digit left at the end is dropped.
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (++nibbles == 2) {
      out += static_cast<char>(v);
      nibbles = 0;
      v = 0;
    }
  }
  return out;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end the
    // test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline bool recv_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One chunked message of the body.
inline std::string framed(std::string_view body) {
  std::string out;
  for (std::size_t at = 0; at < body.size();) {
    // The length field is 16 bits, high byte first, so 65535 is the largest chunk. A body of 65536
    // bytes becomes FF FF with 65535 bytes, 00 01 with the last one, then the 00 00 end mark.
    const std::size_t n = std::min<std::size_t>(body.size() - at, 65535);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
    out.append(body.substr(at, n));
    at += n;
  }
  out.append(2, '\0');
  return out;
}

// Reads one chunked message body; empty when the peer went away.
inline std::string read_framed(int fd) {
  std::string body;
  for (;;) {
    unsigned char h[2];
    if (!recv_exact(fd, reinterpret_cast<char*>(h), 2)) return {};
    const std::size_t n = (std::size_t{h[0]} << 8) | h[1];
    if (n == 0) {
      // An end mark before any data is an empty message; it is skipped and the wait goes on.
      if (body.empty()) continue;
      return body;
    }
    const std::size_t at = body.size();
    body.resize(at + n);
    if (!recv_exact(fd, body.data() + at, n)) return {};
  }
}

// Accepts one connection on 127.0.0.1 and runs the script on it; the script
// sees the socket right after accept (the handshake is its to read).
class ScriptedServer {
 public:
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns. The zeroed address asks for port 0: the kernel picks a free one and
  // getsockname reads it back.
  explicit ScriptedServer(std::function<void(int)> script) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this, script = std::move(script)] {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // The thread closes fd after the script returns, so the script must leave it open.
      script(fd);
      ::close(fd);
    });
  }
  // The order matters: shutdown wakes a thread still blocked in accept, the assignment to thread_
  // joins it, and the descriptor is closed once the thread is done with it. A running script is
  // waited for, so it must come to an end.
  ~ScriptedServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_ = {};
    ::close(listen_);
  }
  std::string uri() const { return fmt::format("bolt://127.0.0.1:{}", port_); }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// A fresh empty folder, removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qdb-driver-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// qdb-test-server on a fresh folder, user neo4j with password secretpass;
// `extra` goes on its command line ("--set", "QDB_KEY=VALUE").
class TestServer {
 public:
  // Blocks until the child has printed its port, closed its output or used up 60 seconds. A failed
  // start leaves port() at 0, which the caller has to check.
  explicit TestServer(const std::vector<std::string>& extra = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string log = (dir_.path / "server.log").string();
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> args = {QDB_TEST_SERVER, "--data", (dir_.path / "data").string(), "--port", "0",
                                     "--user", "neo4j", "--password", "secretpass"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string text;
    while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      // End of file means the child has gone or closed its output. It can show up here because the
      // parent has already closed its own copy of the write end.
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      const auto at = text.find("listening 127.0.0.1:");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) port_ = std::atoi(text.c_str() + at + 20);
    }
    ::close(out[0]);
  }
  // Waiting for the exit reaps the child and also keeps the order right: dir_ is removed after
  // this body, when the server no longer writes to it.
  ~TestServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  int port() const { return port_; }
  std::string uri() const { return fmt::format("bolt://127.0.0.1:{}", port_); }
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qdb::driver::testing
