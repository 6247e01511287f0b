// The MCP endpoint's costs beside references doing the same job.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <array>
#include <chrono>

#include "bench_ratio.h"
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
  const qdb::mcp::BasicCredentials who{"neo4j", "secretpass"};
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

}  // namespace
