// The MCP endpoint's costs beside references doing the same job.
#include <argon2.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "http.h"
#include "docs.h"
#include "json_parse.h"
#include "driver_test_util.h"
#include "protocol.h"
#include "security/auth.h"
#include "tools.h"

namespace {

using namespace std::chrono_literals;
using qdb::mcp::Json;

// A login costs one Argon2 verify on the server; the reference pays it too
// (a fresh connection per call, as the endpoint makes), and bench_mcp times
// a bare verify beside them.
QDB_BENCH_GOAL("mcp_read_cypher", 1.3, "connect, HELLO, RUN and PULL through the client library");
QDB_BENCH_GOAL("mcp_body_parse", 1.0 / 0.3, "RapidJSON Document::Parse");
QDB_BENCH_GOAL("mcp_search_docs", 3.0, "string_view::find of each term over the lower-cased pages");
// The front polls every held socket on each turn, about 50 us more per ping
// beside 200 of them; what must hold is an answer well under 100 ms.
QDB_BENCH_GOAL("mcp_ping_beside_held_sockets", 3.0, "the same ping with no other socket open");

qdb::driver::testing::TestServer& server() {
  static qdb::driver::testing::TestServer s;
  return s;
}

qdb::mcp::McpConfig config() {
  qdb::mcp::McpConfig c;
  c.bolt_uri = server().uri();
  c.connect_timeout = 30s;
  return c;
}

void BM_ReadCypherOurs(benchmark::State& state) {
  const auto c = config();
  const qdb::mcp::BasicCredentials who{"neo4j", "secretpass", {}};
  const Json msg = Json::parse(
      R"j({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read-cypher","arguments":{"query":"UNWIND range(1, 10) AS x RETURN x"}}})j");
  for (auto _ : state) {
    auto out = qdb::mcp::handle_jsonrpc(c, who, msg);
    if (out.kind != qdb::mcp::RpcOutcome::Kind::Reply || out.reply["result"]["isError"] != false) {
      state.SkipWithError("tool call failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ReadCypherOurs)->Name("mcp_read_cypher/ours")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadCypherRef(benchmark::State& state) {
  const std::string uri = server().uri();
  for (auto _ : state) {
    auto conn = qdb::driver::DriverConnection::connect(uri, "neo4j", "secretpass", "", 30s, 30s);
    if (!conn) {
      state.SkipWithError("connect failed");
      break;
    }
    auto r = conn->run("UNWIND range(1, 10) AS x RETURN x", {}, 100);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadCypherRef)->Name("mcp_read_cypher/ref")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Argon2Verify(benchmark::State& state) {
  const std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const auto hash = qdb::hash_password_with_salt("secretpass", salt);
  for (auto _ : state) {
    benchmark::DoNotOptimize(argon2id_verify(hash->c_str(), "secretpass", 10));
  }
}
BENCHMARK(BM_Argon2Verify)->Name("mcp_argon2_verify_alone")->Unit(benchmark::kMillisecond);

std::string body_text() {
  std::string rows;
  for (int i = 0; i < 40; ++i) rows += fmt::format(R"j({}{{"id":{},"name":"person {}","score":{}.5}})j", i ? "," : "", i, i, i);
  return fmt::format(
      R"j({{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{{"name":"write-cypher","arguments":{{"query":"UNWIND $rows AS row MERGE (p:Person {{id: row.id}}) SET p += row","params":{{"rows":[{}]}}}}}}}})j",
      rows);
}

void BM_BodyParseOurs(benchmark::State& state) {
  const std::string body = body_text();
  for (auto _ : state) {
    std::optional<Json> j = qdb::mcp::parse_json_within(body, 128);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BodyParseOurs)->Name("mcp_body_parse/ours");

void BM_BodyParseRef(benchmark::State& state) {
  const std::string body = body_text();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(body.c_str(), body.size());
    benchmark::DoNotOptimize(d.HasParseError());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BodyParseRef)->Name("mcp_body_parse/ref");

void BM_SearchOurs(benchmark::State& state) {
  const auto docs = qdb::mcp::shipped_docs();
  for (auto _ : state) benchmark::DoNotOptimize(qdb::mcp::search_docs(docs, "CALL IN TRANSACTIONS", 8));
}
BENCHMARK(BM_SearchOurs)->Name("mcp_search_docs/ours");

// The floor of any search: lower-case every page and find each term once.
void BM_SearchRef(benchmark::State& state) {
  const auto docs = qdb::mcp::shipped_docs();
  const std::array<std::string_view, 3> terms{"call", "in", "transactions"};
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const auto& page : docs) {
      std::string lower(page.content);
      for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
      const std::string_view v = lower;
      for (std::string_view t : terms) {
        for (std::size_t at = v.find(t); at != std::string_view::npos; at = v.find(t, at + 1)) ++hits;
      }
    }
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SearchRef)->Name("mcp_search_docs/ref");

// ---- a ping beside idle and half-sent connections ----

// The endpoint in this process; a ping needs no database.
qdb::mcp::McpServer& endpoint() {
  static qdb::mcp::McpServer* e = [] {
    auto shared = std::make_shared<qdb::mcp::McpConfig>(config());
    auto http = std::make_shared<qdb::mcp::McpHttpSettings>();
    http->bind = "127.0.0.1:0";
    // Held sockets stay held for the whole run.
    http->keep_alive_idle = 600s;
    http->request_deadline = 600s;
    auto started = qdb::mcp::McpServer::start(shared, http);
    if (!started) std::abort();
    return new qdb::mcp::McpServer(std::move(*started));
  }();
  return *e;
}

int connect_endpoint() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(endpoint().port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

// One ping on a kept connection, the answer read whole.
bool ping(int fd) {
  static const std::string body = R"j({"jsonrpc":"2.0","id":1,"method":"ping"})j";
  static const std::string request = fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic bmVvNGo6c2VjcmV0cGFzcw==\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string got;
  char buf[2048];
  while (got.find("\r\n\r\n") == std::string::npos || !got.ends_with("{}}")) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.starts_with("HTTP/1.1 200");
}

// Ours: 100 idle connections and 100 half-sent heads held open; the
// reference: none. Before the front thread read requests, 16 idle
// connections alone made a ping wait for the keep-alive time.
void BM_PingBesideHeld(benchmark::State& state, int held_count) {
  std::vector<int> held;
  for (int i = 0; i < held_count; ++i) {
    held.push_back(connect_endpoint());
    if (i % 2 == 1) (void)::send(held.back(), "POST /mcp HTTP/1.1\r\nHost: local", 32, MSG_NOSIGNAL);
  }
  const int fd = connect_endpoint();
  for (auto _ : state) {
    if (!ping(fd)) {
      state.SkipWithError("ping failed");
      break;
    }
  }
  ::close(fd);
  for (int h : held) ::close(h);
}
BENCHMARK_CAPTURE(BM_PingBesideHeld, ours, 200)->Name("mcp_ping_beside_held_sockets/ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PingBesideHeld, ref, 0)->Name("mcp_ping_beside_held_sockets/ref")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
