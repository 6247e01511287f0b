// An administrator's writes through the running server beside a long read
// that gives way to them, against the same writes with no read running. The
// reads are a variable-length match over a complete graph of ten nodes,
// which would run for hours, in each form the server gives way in: alone,
// in a read transaction, after a procedure that only reads, beside a file
// LOAD CSV, beside an http:// one, and after an http:// LOAD CSV and an
// apoc.load.json whose URLs are computed per row. One iteration is
// 3 * kReadYields writes, each sent once an attempt of the read holds the
// database again, so that each meets the read mid-attempt and the later
// ones meet its spared attempts; its time is the slowest of its writes.
// Goal: the slowest write beside each read at most 100 ms (counter
// spare_ms, the 100 ms less the slowest, at least 0).
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_ratio.h"
#include "bolt_bench_client.h"
#include "manager/database_handle.h"
#include "manager/database_manager.h"
#include "server/engine_manager.h"

namespace {

using namespace qdb;
using namespace std::chrono_literals;
using bolt::BoltValue;
using qdb::bench::BoltConn;
using Clock = std::chrono::steady_clock;

constexpr int kWrites = 3 * kReadYields;
constexpr double kGoalMs = 100;
constexpr std::string_view kSlowMatch = "MATCH (a:V)-[:E*1..14]->(b:V) WHERE b.i < 0 RETURN a.i";

// One body at every path, on loopback.
class HttpBody {
 public:
  explicit HttpBody(std::string body) {
    server_.Get(R"(/.*)", [body = std::move(body)](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "text/csv");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~HttpBody() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

struct Kind {
  const char* name;
  bool in_transaction;
};

constexpr Kind kKinds[] = {
    {"plain", false},     {"read_transaction", true}, {"after_procedure", false}, {"file_csv", false},
    {"http_csv", false},  {"http_csv_per_row", false}, {"load_json_per_row", false},
};

struct Fixture {
  Fixture()
      : import(std::filesystem::temp_directory_path() / fmt::format("qdb-long-read-writes-import-{}", ::getpid())),
        remote("1\n"),
        server("long_read_writes", "0", [this](server::ServerSettings& s) {
          s.query_max_memory = std::uint64_t{256} << 20;
          s.import_root = import.string();
          s.load_allowed_hosts = {"127.0.0.1"};
        }) {
    std::filesystem::create_directories(import);
    std::ofstream(import / "one.csv") << "1\n";
    admin.emplace(server.port);
    admin->run("UNWIND range(1, 10) AS i CREATE (:V {i: i})");
    admin->run("MATCH (a:V), (b:V) WHERE a <> b CREATE (a)-[:E]->(b)");
    const auto& engine = server.server->manager()->shared_engine();
    auto found = engine->lookup(engine->default_database_name());
    if (!found) std::abort();
    db = *found;
  }
  ~Fixture() {
    admin.reset();
    std::filesystem::remove_all(import);
  }

  std::string query(const Kind& k) const {
    const std::string slow(kSlowMatch);
    const std::string name = k.name;
    if (name == "after_procedure") return "CALL db.labels() YIELD label WITH label " + slow;
    if (name == "file_csv") return "LOAD CSV FROM 'file:///one.csv' AS r WITH r " + slow;
    if (name == "http_csv") return "LOAD CSV FROM '" + remote.base() + "one.csv' AS r WITH r " + slow;
    if (name == "http_csv_per_row") {
      return "UNWIND range(1, 3) AS i LOAD CSV FROM '" + remote.base() +
             "' + toString(i) + '.csv' AS r WITH count(r) AS c " + slow;
    }
    if (name == "load_json_per_row") {
      return "UNWIND range(1, 3) AS i CALL apoc.load.json('" + remote.base() +
             "j' + toString(i) + '.json') YIELD value WITH count(value) AS c " + slow;
    }
    return slow;
  }

  // Until an attempt of the read holds the database.
  void await_read() const {
    while (db->yielding_readers() == 0) std::this_thread::sleep_for(50us);
  }

  // The slowest of the writes, each after `before_each`.
  template <class F>
  double slowest_write_ms(F before_each) {
    double slowest = 0;
    for (int i = 0; i < kWrites; ++i) {
      before_each();
      const auto started = Clock::now();
      admin->run("CREATE (:N) RETURN 1");
      slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    return slowest;
  }

  std::filesystem::path import;
  HttpBody remote;
  bench::BenchServer server;
  std::optional<BoltConn> admin;
  SharedDatabase db;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void writes_ref(benchmark::State& state, const Kind&) {
  Fixture& f = fixture();
  double slowest = 0;
  for (auto _ : state) {
    const double ms = f.slowest_write_ms([] {});
    slowest = std::max(slowest, ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["slowest_ms"] = slowest;
}

void writes_ours(benchmark::State& state, const Kind& kind) {
  Fixture& f = fixture();
  const std::string query = f.query(kind);
  const double ref_ms = f.slowest_write_ms([] {});
  double slowest = 0;
  for (auto _ : state) {
    BoltConn reader(f.server.port);
    if (kind.in_transaction) {
      reader.send(BoltValue::structure(bolt::kBegin, {BoltValue::map({{"mode", BoltValue::string("r")}})}));
      reader.expect(bolt::kSuccess);
    }
    reader.send_run(query);
    const double ms = f.slowest_write_ms([&] { f.await_read(); });
    // The read was still running: RESET stops it.
    reader.send(BoltValue::structure(bolt::kReset, {}));
    reader.expect(bolt::kFailure);
    reader.expect(bolt::kIgnored);
    reader.expect(bolt::kSuccess);
    slowest = std::max(slowest, ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["ref_ms"] = ref_ms;
  state.counters["slowest_ms"] = slowest;
  state.counters["spare_ms"] = kGoalMs - slowest;
}

const int registered = [] {
  for (const Kind& kind : kKinds) {
    const std::string group = std::string("long_read_writes_") + kind.name;
    benchmark::RegisterBenchmark((group + "/ours").c_str(), writes_ours, kind)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((group + "/ref").c_str(), writes_ref, kind)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    bench::set_counter_goal(group + "/ours", "spare_ms", 0.0, "the slowest write beside the read at most 100 ms");
  }
  return 0;
}();

}  // namespace
