// The endpoint over real sockets on 127.0.0.1 port 0, backed by the
// project's own server: hostile raw HTTP gets its status and runs nothing,
// slow clients cannot hold stop, and a tool call is logged.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "driver_test_util.h"
#include "format.h"
#include "http.h"
#include "log.h"

namespace qdb::mcp {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;
using driver::testing::send_all;

// The log records of this test binary; the sink is process-wide and set once.
struct CapturedLog {
  std::mutex mu;
  std::vector<Json> records;

  static CapturedLog& get() {
    static CapturedLog* log = [] {
      auto* l = new CapturedLog;
      set_log_sink([l](const Json& r) {
        std::lock_guard lock(l->mu);
        l->records.push_back(r);
      });
      return l;
    }();
    return *log;
  }
  std::vector<Json> with_msg(std::string_view msg) {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (const Json& r : records) {
      if (r["msg"] == msg) out.push_back(r);
    }
    return out;
  }
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it closes (or 20 s pass).
std::string read_all(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// One request on a fresh connection that asks to be closed after it.
std::string http_exchange(std::uint16_t port, const std::string& bytes) {
  const int fd = connect_to(port);
  if (fd < 0) return "<no connection>";
  send_all(fd, bytes);
  std::string out = read_all(fd);
  ::close(fd);
  return out;
}

int status_of(std::string_view response) {
  if (!response.starts_with("HTTP/1.1 ")) return -1;
  return std::atoi(std::string(response.substr(9, 3)).c_str());
}

std::string body_of(std::string_view response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string_view::npos ? std::string() : std::string(response.substr(at + 4));
}

std::string post(std::string_view body, std::string_view extra_headers = "",
                 std::string_view auth = "Authorization: Basic bmVvNGo6c2VjcmV0cGFzcw==\r\n") {
  return fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{}{}Content-Length: {}\r\n\r\n{}",
                     auth, extra_headers, body.size(), body);
}

const std::string kCanary =
    R"j({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"write-cypher","arguments":{"query":"CREATE (:Canary)"}}})j";

struct Endpoint {
  driver::testing::TestServer bolt;
  std::optional<McpServer> server;

  explicit Endpoint(std::vector<std::string> origins = {}, std::chrono::milliseconds deadline = 30s,
                    const std::function<void(McpHttpSettings&, McpConfig&)>& adjust = {},
                    const std::vector<std::string>& bolt_args = {})
      : bolt(bolt_args) {
    CapturedLog::get();
    auto config = std::make_shared<McpConfig>();
    config->bolt_uri = bolt.uri();
    config->connect_timeout = 10s;
    auto http = std::make_shared<McpHttpSettings>();
    http->bind = "127.0.0.1:0";
    http->allowed_origins = std::move(origins);
    http->request_deadline = deadline;
    if (adjust) adjust(*http, *config);
    auto started = McpServer::start(config, http);
    EXPECT_TRUE(started.has_value()) << started.error();
    if (started) server.emplace(std::move(*started));
  }
  std::uint16_t port() const { return server ? server->port() : 0; }

  std::int64_t canaries() {
    auto conn = driver::DriverConnection::connect(bolt.uri(), "neo4j", "secretpass", "", 10s, 10s);
    EXPECT_TRUE(conn.has_value());
    if (!conn) return -1;
    auto r = conn->run("MATCH (c:Canary) RETURN count(c) AS n", {}, 1);
    EXPECT_TRUE(r.has_value());
    if (!r || r->records.empty()) return -1;
    const std::int64_t* n = r->records[0].at("n").get_if<std::int64_t>();
    return n != nullptr ? *n : -1;
  }
};

TEST(McpEndpoint, HostileRequestsRunNothing) {
  Endpoint ep;
  ASSERT_NE(ep.bolt.port(), 0);
  ASSERT_NE(ep.port(), 0);
  const std::uint16_t port = ep.port();
  struct Case {
    std::string request;
    int status;
    std::string body_start;
  };
  const std::string deep(kMaxBodyBytes, '[');
  const Case cases[] = {
      {post(kCanary, "Origin: http://127.0.0.1:9\r\n"), 403, "origin not allowed\n"},
      {"OPTIONS /mcp HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 204, ""},
      {"OPTIONS /other HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 404, "not found"},
      {"GET /mcp HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\nConnection: close\r\n\r\n", 405, "use POST\n"},
      {post(kCanary, "Content-Type: text/plain; x=json\r\n"), 415, "send application/json\n"},
      {post(kCanary + std::string(kMaxBodyBytes + 1 - kCanary.size(), ' ')), 413, "request body too large\n"},
      {post("[" + kCanary + "]"), 200, R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32600)j"},
      {post(kCanary, "Mcp-Protocol-Version: 2026-07-28\r\n", ""), 400, "unsupported Mcp-Protocol-Version\n"},
      {post(kCanary, "", "Authorization: Basic bmVvNGo\r\n"), 401, "send your Quarvel DB user"},
      {post(kCanary, "", "Authorization: Basic bmVvNGo6d3Jvbmc=\r\n"), 401, "send your Quarvel DB user"},
      {fmt::format("POST /mcp HTTP/1.1\r\nHost: rebound.example:{}\r\nConnection: close\r\nAuthorization: Basic "
                   "bmVvNGo6c2VjcmV0cGFzcw==\r\nContent-Length: {}\r\n\r\n{}",
                   port, kCanary.size(), kCanary),
       403, "host not allowed\n"},
      {post(deep), 400, R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32700)j"},
      {"POST /mcp HTTP/1.1\r\nHost: localhost\r\n" + std::string(kMaxHeadBytes, 'X') + "\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    const std::string got = http_exchange(port, c.request);
    EXPECT_EQ(status_of(got), c.status) << c.request.substr(0, 120) << "\n--\n" << got.substr(0, 300);
    EXPECT_TRUE(body_of(got).starts_with(c.body_start)) << c.request.substr(0, 120) << "\n--\n" << got.substr(0, 300);
  }
  // Too many header fields.
  std::string many = "POST /mcp HTTP/1.1\r\nHost: localhost\r\n";
  for (int i = 0; i < 101; ++i) many += fmt::format("X-{}: 1\r\n", i);
  EXPECT_EQ(status_of(http_exchange(port, many + "\r\n")), 431);
  EXPECT_EQ(ep.canaries(), 0);

  // The same write with good credentials does run, and is logged.
  const std::string ok = http_exchange(port, post(kCanary));
  EXPECT_EQ(status_of(ok), 200) << ok;
  EXPECT_NE(body_of(ok).find(R"j("isError":false)j"), std::string::npos) << ok;
  EXPECT_EQ(ep.canaries(), 1);
  bool logged = false;
  for (const Json& r : CapturedLog::get().with_msg("tool call")) {
    logged = logged || (r["tool"] == "write-cypher" && r["outcome"] == "ok" && r["user"] == "neo4j" &&
                        r["database"] == "quarvel");
  }
  EXPECT_TRUE(logged);

  // Keep-alive: two requests on one connection.
  const int fd = connect_to(port);
  const std::string ping = R"j({"jsonrpc":"2.0","id":1,"method":"ping"})j";
  const std::string keep = fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic bmVvNGo6c2VjcmV0cGFzcw==\r\nContent-Length: "
      "{}\r\n\r\n{}",
      ping.size(), ping);
  send_all(fd, keep + keep);
  std::string both;
  char buf[4096];
  while (std::count(both.begin(), both.end(), '}') < 4) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    both.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(std::count(both.begin(), both.end(), '}'), 4) << both;
  ::close(fd);
}

const std::string kPing = R"j({"jsonrpc":"2.0","id":1,"method":"ping"})j";

std::string keep_alive_post(std::string_view body, std::string_view auth = "bmVvNGo6c2VjcmV0cGFzcw==",
                            std::string_view extra = "") {
  return fmt::format("POST /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic {}\r\n{}Content-Length: {}\r\n\r\n{}",
                     auth, extra, body.size(), body);
}

// One response from a connection that may stay open: its head, then as
// many body bytes as its Content-Length says. Empty when the connection
// ended first.
std::string read_response(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto cl = got.find("Content-Length: ");
      const std::size_t length = cl != std::string::npos && cl < end ? std::stoul(got.substr(cl + 16)) : 0;
      if (got.size() >= end + 4 + length) return got.substr(0, end + 4 + length);
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Idle keep-alive connections and half-sent heads hold no worker: beside a
// hundred of each, a client is answered at once on fresh connections and on
// one it keeps. The figures are in the benchmark; this bound is generous.
TEST(McpEndpoint, IdleAndHalfSentConnectionsHoldNoWorker) {
  Endpoint ep({}, 30s, [](McpHttpSettings& h, McpConfig&) { h.keep_alive_idle = 30s; });
  ASSERT_NE(ep.port(), 0);
  std::vector<int> held;
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_to(ep.port());
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) send_all(fd, "POST /mcp HTTP/1.1\r\nHost: local");
    held.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  const int kept = connect_to(ep.port());
  for (int i = 0; i < 20; ++i) {
    const auto began = std::chrono::steady_clock::now();
    const std::string fresh = http_exchange(ep.port(), post(kPing));
    EXPECT_EQ(status_of(fresh), 200) << fresh;
    send_all(kept, keep_alive_post(kPing));
    const std::string again = read_response(kept);
    EXPECT_EQ(status_of(again), 200) << again;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << i;
  }
  // Silent sockets past the per-address count give way to new ones.
  for (int fd : held) ::close(fd);
  ::close(kept);
}

TEST(McpEndpoint, SilentSocketsGiveWayToNewConnections) {
  Endpoint ep({}, 30s, [](McpHttpSettings& h, McpConfig&) {
    h.max_connections_per_address = 20;
    h.keep_alive_idle = 30s;
  });
  ASSERT_NE(ep.port(), 0);
  std::vector<int> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(connect_to(ep.port()));
    if (i % 2 == 0) send_all(held.back(), "POST /mcp HTTP/1.1\r\n");
  }
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status_of(http_exchange(ep.port(), post(kPing))), 200) << i;
  // The oldest ones were closed to make room.
  pollfd p{held.front(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 2000), 1);
  char c;
  // Closed: an end of input, or a reset when its bytes were not yet read.
  EXPECT_LE(::recv(held.front(), &c, 1, 0), 0);
  for (int fd : held) ::close(fd);
}

// A refusal that closes the connection says so; one that does not keeps
// serving the next request on it.
TEST(McpEndpoint, RefusalsCloseOnlyWithConnectionClose) {
  Endpoint ep;
  ASSERT_NE(ep.port(), 0);
  struct Case {
    std::string request;
    int status;
  };
  const std::string get = "GET /mcp HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const Case cases[] = {
      // ping needs no database, so the wrong password shows on tools/list.
      {keep_alive_post(R"j({"jsonrpc":"2.0","id":1,"method":"tools/list"})j", "bmVvNGo6d3Jvbmc="), 401},
      {keep_alive_post(kPing, "bmVvNGo"), 401},
      {keep_alive_post(kPing, "bmVvNGo6c2VjcmV0cGFzcw==", "Origin: http://evil.example\r\n"), 403},
      {keep_alive_post(kPing, "bmVvNGo6c2VjcmV0cGFzcw==", "Content-Type: text/plain\r\n"), 415},
      {keep_alive_post(kPing, "bmVvNGo6c2VjcmV0cGFzcw==", "Mcp-Protocol-Version: 1999-01-01\r\n"), 400},
      {"POST /other HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}", 404},
      {"GET /other HTTP/1.1\r\nHost: localhost\r\n\r\n", 404},
      {get, 405},
      {keep_alive_post(kPing, "bmVvNGo6c2VjcmV0cGFzcw==",
                       "Origin: http://localhost\r\nOrigin: http://localhost\r\n"), 403},
  };
  for (const Case& c : cases) {
    const int fd = connect_to(ep.port());
    ASSERT_GE(fd, 0);
    send_all(fd, c.request);
    const std::string first = read_response(fd);
    EXPECT_EQ(status_of(first), c.status) << c.request << "\n--\n" << first;
    const std::string head = first.substr(0, first.find("\r\n\r\n"));
    if (head.find("\r\nConnection: close") != std::string::npos) {
      EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << head;
      EXPECT_EQ(read_all(fd), "") << c.request;
    } else {
      send_all(fd, keep_alive_post(kPing));
      const std::string second = read_response(fd);
      EXPECT_EQ(status_of(second), 200) << c.request << "\n--\n" << second;
    }
    ::close(fd);
  }
}

// Wrong passwords through the endpoint, which signs every caller in from
// 127.0.0.1, hold back the guessed name of that caller only: the same name
// signing in directly, other users through the endpoint, and (within a few
// seconds) the guessed name through the endpoint from where it signed in
// all get in. A client that forges the endpoint's naming without its key
// is held where it really is.
TEST(McpEndpoint, WrongPasswordsThroughTheEndpointLockNoOneElseOut) {
  const std::string key = "a-test-key-of-some-length";
  Endpoint ep({}, 30s, [&](McpHttpSettings&, McpConfig& c) { c.forwarded_sign_in_key = key; },
              {"--set", "QDB_FORWARDED_SIGN_IN_KEY=" + key});
  ASSERT_NE(ep.port(), 0);
  const std::string list = R"j({"jsonrpc":"2.0","id":1,"method":"tools/list"})j";
  const auto status = [&](std::string_view auth) {
    return status_of(http_exchange(ep.port(), post(list, "", fmt::format("Authorization: Basic {}\r\n", auth))));
  };
  const std::string right = "bmVvNGo6c2VjcmV0cGFzcw==";  // neo4j:secretpass
  const std::string wrong = "bmVvNGo6d3Jvbmc=";          // neo4j:wrong
  ASSERT_EQ(status(right), 200);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(status(wrong), 401) << i;
  const auto began = std::chrono::steady_clock::now();
  auto direct = driver::DriverConnection::connect(ep.bolt.uri(), "neo4j", "secretpass", "", 10s, 10s);
  EXPECT_TRUE(direct.has_value()) << direct.error().describe();
  bool back = false;
  while (!back && std::chrono::steady_clock::now() - began < 10s) {
    back = status(right) == 200;
    if (!back) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(back);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);

  const auto forged = [&](const char* password, int i) {
    return driver::DriverConnection::connect(ep.bolt.uri(), "neo4j", password, "", 10s, 10s,
                                             driver::ForwardedSignIn{fmt::format("10.0.0.{}", i), "not-the-key-at-all"});
  };
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(forged("wrong", i).has_value());
  EXPECT_FALSE(forged("secretpass", 9).has_value());
}

TEST(McpEndpoint, SlowClientsDoNotHoldStop) {
  Endpoint ep({}, 1500ms);
  ASSERT_NE(ep.port(), 0);
  // A trickled head is cut at the deadline however steadily it trickles.
  const int slow = connect_to(ep.port());
  const auto began = std::chrono::steady_clock::now();
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
  bool cut = false;
  for (int i = 0; i < 60 && !cut; ++i) {
    cut = !send_all(slow, std::string(1, head[static_cast<std::size_t>(i) % head.size()]));
    pollfd p{slow, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) cut = true;
  }
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(cut);
  EXPECT_LT(took, 5s);
  ::close(slow);

  // Seventeen clients that send half a head: sixteen hold the workers, one
  // waits in the queue; stop still returns at once.
  std::vector<int> clients;
  for (int i = 0; i < 17; ++i) {
    const int fd = connect_to(ep.port());
    ASSERT_GE(fd, 0);
    send_all(fd, "POST /mcp HTTP/1.1\r\nHost: local");
    clients.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  const auto stop_began = std::chrono::steady_clock::now();
  std::move(*ep.server).stop();
  ep.server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_began, 3s);
  for (int fd : clients) ::close(fd);
  EXPECT_FALSE(CapturedLog::get().with_msg("MCP HTTP endpoint stopped").empty());
}

TEST(McpEndpoint, StartAndStop) {
  CapturedLog::get();
  auto config = std::make_shared<McpConfig>();
  config->bolt_uri = "bolt://127.0.0.1:1";
  auto http = std::make_shared<McpHttpSettings>();
  http->bind = "127.0.0.1:0";
  auto first = McpServer::start(config, http);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->local_addr().has_value());
  EXPECT_TRUE(first->local_addr()->starts_with("127.0.0.1:"));
  bool listening = false;
  for (const Json& r : CapturedLog::get().with_msg("MCP HTTP endpoint listening")) {
    listening = listening || (r["bind"] == *first->local_addr() && r["path"] == "/mcp" && r["uri"] == "bolt://127.0.0.1:1");
  }
  EXPECT_TRUE(listening);

  auto taken = std::make_shared<McpHttpSettings>();
  taken->bind = *first->local_addr();
  auto second = McpServer::start(config, taken);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), fmt::format("cannot listen on {}: Address already in use", taken->bind));
  auto bad = std::make_shared<McpHttpSettings>();
  bad->bind = "no-such-host.invalid:80";
  auto third = McpServer::start(config, bad);
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(third.error().starts_with("cannot listen on no-such-host.invalid:80: ")) << third.error();

  // Stop with no request ever received returns.
  const std::size_t stops = CapturedLog::get().with_msg("MCP HTTP endpoint stopped").size();
  std::move(*first).stop();
  EXPECT_EQ(CapturedLog::get().with_msg("MCP HTTP endpoint stopped").size(), stops + 1);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::mcp
