// How long a writer waits beside a long read that gives way to it, by the
// read's shape: an ORDER BY over millions of texts, DISTINCT and grouping
// over millions of rows, a variable-length expansion over a graph of 20,000
// nodes and 200,000 relationships, a large collect, PageRank, building and
// unwinding large lists and texts, shortest paths, and the graph algorithms
// over a projection of that graph (betweenness over a smaller one, since it
// searches from every node). The read runs as the server runs reads under snapshot reads
// (attempts that yield to a coming writer and run again); each write comes
// at a random moment of an attempt, fewer times than a read gives way before
// it is spared, so the wait is how long the read runs to its next poll plus
// the write itself. The reference is the same write with no read beside it.
// Goal: the slowest wait at most 10 ms beyond the reference's (counter
// spare_ms, the 10 ms less the difference, at least 0).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "db/database.h"
#include "manager/database_handle.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "util/env.h"
#include "util/heap.h"

namespace {

using namespace qdb;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 20'000;
constexpr int kOutDegree = 10;
// Below kReadYields: no attempt of the read is spared.
constexpr int kWritesPerRead = kReadYields - 1;

struct Shape {
  const char* name;
  const char* query;
};

constexpr Shape kShapes[] = {
    {"sort", "UNWIND range(1, 2000000) AS i WITH toString((i * 7919) % 2000003) AS s ORDER BY s SKIP 1999999 RETURN s"},
    {"distinct", "UNWIND range(1, 3000000) AS i RETURN count(DISTINCT (i * 7919) % 3000017)"},
    {"grouping", "UNWIND range(1, 6000000) AS i WITH i % 500009 AS k, count(*) AS c RETURN max(c)"},
    {"expand", "MATCH (a:V)-[:E*1..4]->(b:V) WHERE a.i < 200 RETURN count(*)"},
    {"collect", "UNWIND range(1, 4000000) AS i WITH collect(i) AS c RETURN size(c)"},
    {"pagerank", "CALL qdb.pageRank('E', 500) YIELD nodeId RETURN count(nodeId)"},
    {"range", "RETURN size(range(1, 12000000))"},
    {"comprehension", "RETURN size([x IN range(1, 3000000) WHERE x % 3 = 0 | x * 2])"},
    {"reduce", "RETURN reduce(s = 0, x IN range(1, 3000000) | s + x)"},
    {"text_reduce", "RETURN size(reduce(s = '', x IN range(1, 30000) | s + 'abcdefgh'))"},
    {"text_join", "RETURN size(apoc.text.join([x IN range(1, 1500000) | toString(x)], ','))"},
    {"list_ops", "WITH range(1, 3000000) AS l RETURN size(reverse(l) + l[1..] + tail(l))"},
    {"unwind", "WITH range(1, 6000000) AS l UNWIND l AS x WITH x WHERE x < 0 RETURN x"},
    {"shortest", "MATCH (b:V {i: 19999}) MATCH (a:V) WHERE a.i < 3000 "
                 "MATCH p = shortestPath((a)-[:E*]->(b)) RETURN count(p)"},
    {"all_shortest", "MATCH (a:V {i: 0}) MATCH (b:V) WHERE b.i < 300 "
                     "MATCH p = allShortestPaths((a)-[:E*]-(b)) RETURN count(p)"},
    {"qdb_dijkstra", "MATCH (b:V {i: 19999}) MATCH (a:V) WHERE a.i < 40 "
                     "CALL qdb.dijkstra(id(a), id(b), 'E', 'w', 'OUT') YIELD totalCost RETURN count(totalCost)"},
    {"gds_wcc", "CALL gds.wcc.stream('g') YIELD nodeId RETURN count(nodeId)"},
    {"gds_louvain", "CALL gds.louvain.stream('g') YIELD nodeId RETURN count(nodeId)"},
    {"gds_label_propagation", "CALL gds.labelPropagation.stream('g') YIELD nodeId RETURN count(nodeId)"},
    {"gds_betweenness", "CALL gds.betweenness.stream('b') YIELD nodeId RETURN count(nodeId)"},
    {"gds_dijkstra", "MATCH (a:V {i: 0}) CALL gds.allShortestPaths.dijkstra.stream('g', "
                     "{sourceNode: a, relationshipWeightProperty: 'w'}) YIELD totalCost RETURN count(totalCost)"},
    {"gds_triangles", "CALL gds.triangleCount.stream('g') YIELD triangleCount RETURN sum(triangleCount)"},
    {"gds_node_similarity", "CALL gds.nodeSimilarity.stream('b') YIELD similarity RETURN count(similarity)"},
};

constexpr int kBetweennessNodes = 2'000;
constexpr int kBetweennessDegree = 5;

struct Fixture {
  std::shared_ptr<DatabaseHandle> handle = DatabaseHandle::create();
  SharedDatabase db;
};

Query parsed(std::string_view text) { return must(parse_query(text), "parse"); }

Result<StatementResult> write(Fixture& f, std::string_view text) {
  const auto control = QueryControl::create(std::nullopt);
  const Query q = parsed(text);
  HandleLease lease = QDB_TRY(f.handle->acquire_exclusive_until(*control));
  const ControlInstall installed(control);
  DatabaseWriteGuard guard = f.handle->write_database(f.db);
  return guard->run_autocommit(q, {});
}

Result<StatementResult> read(Fixture& f, const std::shared_ptr<QueryControl>& control, const Query& q) {
  HandleLease lease = QDB_TRY(f.handle->acquire_snapshot_until(*control));
  const ControlInstall installed(control);
  return run_yielding_read(*f.handle, f.db, *control, true, [&](DatabaseReadGuard& guard) {
    return guard->run_read_only_at(guard->committed_version(), q, {});
  });
}

Fixture& fixture() {
  static Fixture* const f = [] {
    exec::install_cypher_executor();
    auto* out = new Fixture;
    const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "resident"}});
    out->db = std::make_shared<LockedDatabase>(must(
        Database::open_with_options("bench", DatabaseOptions::is_volatile(env), posix_file_system(), env), "open"));
    must(write(*out, "UNWIND range(0, " + std::to_string(kNodes - 1) + ") AS i CREATE (:V {i: i})"), "nodes");
    must(write(*out, "MATCH (a:V) WITH a ORDER BY a.i WITH collect(a) AS vs UNWIND range(0, size(vs) - 1) AS i "
                     "UNWIND range(1, " + std::to_string(kOutDegree) + ") AS k "
                     "WITH vs[i] AS a, vs[(i * 31 + k * 7919) % size(vs)] AS b, (i + k) % 7 + 1 AS w "
                     "CREATE (a)-[:E {w: w}]->(b)"),
         "relationships");
    must(write(*out, "UNWIND range(0, " + std::to_string(kBetweennessNodes - 1) + ") AS i CREATE (:B {i: i})"),
         "betweenness nodes");
    must(write(*out, "MATCH (a:B) WITH a ORDER BY a.i WITH collect(a) AS vs UNWIND range(0, size(vs) - 1) AS i "
                     "UNWIND range(1, " + std::to_string(kBetweennessDegree) + ") AS k "
                     "WITH vs[i] AS a, vs[(i * 17 + k * 331) % size(vs)] AS b CREATE (a)-[:F]->(b)"),
         "betweenness relationships");
    must(write(*out, "CALL gds.graph.project('g', 'V', {E: {type: 'E', orientation: 'UNDIRECTED', properties: 'w'}})"),
         "projection");
    must(write(*out, "CALL gds.graph.project('b', 'B', 'F')"), "betweenness projection");
    return out;
  }();
  return *f;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The write's time with no read beside it.
double reference_write_ms(Fixture& f) {
  std::vector<double> times;
  for (int i = 0; i < kWritesPerRead; ++i) {
    const auto started = Clock::now();
    must(write(f, "CREATE (:W)"), "write");
    times.push_back(millis(Clock::now() - started));
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

void wait_ref(benchmark::State& state, const Shape&) {
  Fixture& f = fixture();
  for (auto _ : state) state.SetIterationTime(reference_write_ms(f) / 1000.0);
}

void wait_ours(benchmark::State& state, const Shape& shape) {
  Fixture& f = fixture();
  const Query q = parsed(shape.query);
  // How long one whole run takes alone: the writes come within it.
  const auto solo_started = Clock::now();
  must(read(f, QueryControl::create(std::nullopt), q), "read alone");
  const double solo_ms = millis(Clock::now() - solo_started);
  // The writes run on this thread: what the read alone allocated here, and
  // the release thread freed, is taken back now rather than inside the
  // first write's first allocation (mimalloc takes in a thread's blocks
  // freed elsewhere all at once).
  return_free_memory();
  const double ref_ms = reference_write_ms(f);
  std::mt19937_64 rng(11);
  double slowest = 0;
  for (auto _ : state) {
    const auto control = QueryControl::create(std::nullopt);
    auto reader = std::async(std::launch::async, [&] { return read(f, control, q); });
    double worst = 0;
    for (int i = 0; i < kWritesPerRead; ++i) {
      // Once the read runs again, at a random moment of its attempt.
      while (f.db->yielding_readers() == 0 && reader.wait_for(0s) == std::future_status::timeout) {
        std::this_thread::sleep_for(50us);
      }
      std::uniform_real_distribution<double> at(0.0, 0.9 * solo_ms);
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(at(rng)));
      if (reader.wait_for(0s) == std::future_status::ready) break;
      const auto started = Clock::now();
      must(write(f, "CREATE (:W)"), "write");
      worst = std::max(worst, millis(Clock::now() - started));
    }
    control->cancel();
    (void)reader.get();
    slowest = std::max(slowest, worst);
    state.SetIterationTime(worst / 1000.0);
  }
  state.counters["solo_ms"] = solo_ms;
  state.counters["ref_ms"] = ref_ms;
  state.counters["slowest_ms"] = slowest;
  state.counters["spare_ms"] = 10.0 - (slowest - ref_ms);
}

const int registered = [] {
  for (const Shape& shape : kShapes) {
    const std::string group = std::string("read_yield_wait_") + shape.name;
    benchmark::RegisterBenchmark((group + "/ours").c_str(), wait_ours, shape)
        ->Iterations(4)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((group + "/ref").c_str(), wait_ref, shape)
        ->Iterations(4)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

#define QDB_READ_YIELD_GOAL(shape)                                                                 \
  QDB_BENCH_COUNTER_GOAL("read_yield_wait_" shape "/ours", "spare_ms", 0.0, \
                         "a writer's wait at most 10 ms beyond the reference's")
QDB_READ_YIELD_GOAL("sort");
QDB_READ_YIELD_GOAL("distinct");
QDB_READ_YIELD_GOAL("grouping");
QDB_READ_YIELD_GOAL("expand");
QDB_READ_YIELD_GOAL("collect");
QDB_READ_YIELD_GOAL("pagerank");
QDB_READ_YIELD_GOAL("range");
QDB_READ_YIELD_GOAL("comprehension");
QDB_READ_YIELD_GOAL("reduce");
QDB_READ_YIELD_GOAL("text_reduce");
QDB_READ_YIELD_GOAL("text_join");
QDB_READ_YIELD_GOAL("list_ops");
QDB_READ_YIELD_GOAL("unwind");
QDB_READ_YIELD_GOAL("shortest");
QDB_READ_YIELD_GOAL("all_shortest");
QDB_READ_YIELD_GOAL("qdb_dijkstra");
QDB_READ_YIELD_GOAL("gds_wcc");
QDB_READ_YIELD_GOAL("gds_louvain");
QDB_READ_YIELD_GOAL("gds_label_propagation");
QDB_READ_YIELD_GOAL("gds_betweenness");
QDB_READ_YIELD_GOAL("gds_dijkstra");
QDB_READ_YIELD_GOAL("gds_triangles");
QDB_READ_YIELD_GOAL("gds_node_similarity");

}  // namespace
