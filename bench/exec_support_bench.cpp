// Cypher execution support against plain C++ doing the same job:
// - MATCH (a)-[:R]->(b) RETURN count(b) over 1M relationships against a loop
//   over the same graph in compressed sparse rows, and the same match summing
//   id(b), so that every match is made;
// - a variable-length walk *1..3 and a shortest path against a
//   std::vector depth-first walk and breadth-first search over those rows;
// - RETURN k, count(*) over 1M rows against std::unordered_map (and SQLite's
//   GROUP BY over the same integers);
// - ORDER BY x LIMIT 10 over 1M rows against std::partial_sort.
// Times are wall-clock: the statements spread their work over the query
// workers (QDB_QUERY_THREADS, as the server reads it), and the calling
// thread's CPU time would leave theirs out.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "db/database.h"
#include "query/exec/statement_entry.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement.h"
#include "util/env.h"
#include "value/value_order.h"

namespace {

using namespace qdb;

QDB_BENCH_GOAL("expand_1m", 3.0, "a loop over compressed sparse rows");
QDB_BENCH_GOAL("expand_1m_rows", 3.0, "a loop over compressed sparse rows");
QDB_BENCH_GOAL("var_length_1_3", 3.0, "a std::vector depth-first walk");
QDB_BENCH_GOAL("shortest_path", 3.0, "a std::vector breadth-first search");
QDB_BENCH_GOAL("group_count_1m", 3.0, "std::unordered_map");
QDB_BENCH_GOAL("group_count_1m_sqlite", 3.0, "SQLite GROUP BY");
QDB_BENCH_GOAL("top10_1m", 1.5, "std::partial_sort");

constexpr std::uint64_t kNodes = 200'000;
constexpr std::uint64_t kDegree = 5;
constexpr std::size_t kRows = 1'000'000;

// kNodes nodes, each with kDegree outgoing :R relationships to random nodes,
// and the same graph as compressed sparse rows.
struct Graph {
  std::unique_ptr<Database> db;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> targets;
};

Graph& graph() {
  static Graph g = [] {
    exec::install_cypher_executor();
    set_query_worker_count(query_threads_setting(Env::process()));
    const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "resident"}});
    Graph out;
    out.db = must(Database::open_with_options("bench", DatabaseOptions::is_volatile(env), posix_file_system(), env),
                  "open");
    std::mt19937_64 rng(11);
    must(out.db->begin_unit(), "begin");
    std::vector<NodeId> ids;
    for (std::uint64_t i = 0; i < kNodes; ++i) {
      ids.push_back(must(out.db->create_node({"N"}, {{"i", Value::integer(static_cast<std::int64_t>(i))}}), "node"));
    }
    out.offsets.push_back(0);
    for (std::uint64_t i = 0; i < kNodes; ++i) {
      for (std::uint64_t k = 0; k < kDegree; ++k) {
        const std::uint64_t t = rng() % kNodes;
        must(out.db->create_rel("R", ids[i], ids[t], {}), "rel");
        out.targets.push_back(t);
      }
      out.offsets.push_back(out.targets.size());
    }
    must(out.db->commit_unit(), "commit");
    return out;
  }();
  return g;
}

std::int64_t run_count(Database& db, const char* text, const Params& params = {}) {
  const Query q = must(parse_checked_query(text), "parse");
  const auto r = must(db.run_autocommit(q, params), "run");
  return r.rows.empty() ? 0 : r.rows[0][0].as_int();
}

void expand_ours(benchmark::State& state) {
  Graph& g = graph();
  for (auto _ : state) benchmark::DoNotOptimize(run_count(*g.db, "MATCH (a)-[:R]->(b) RETURN count(b) AS n"));
}
BENCHMARK(expand_ours)->Name("expand_1m/ours")->Unit(benchmark::kMillisecond)->UseRealTime();

void expand_ref(benchmark::State& state) {
  Graph& g = graph();
  for (auto _ : state) {
    std::uint64_t n = 0;
    for (std::uint64_t a = 0; a < kNodes; ++a) {
      for (std::uint64_t e = g.offsets[a]; e < g.offsets[a + 1]; ++e) n += g.targets[e] < kNodes;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(expand_ref)->Name("expand_1m/ref")->Unit(benchmark::kMillisecond)->UseRealTime();

// The same expansion where each match is read, not only counted: the count
// above may be answered from the relationship-type lists alone.
void expand_rows_ours(benchmark::State& state) {
  Graph& g = graph();
  const char* text = "MATCH (a)-[:R]->(b) RETURN sum(id(b)) AS n";
  // Warm, outside the timing: the first walks, some sixteen full ones, build
  // the copy of the lists that later ones read. (This library's per-benchmark
  // warm-up time is not applied.)
  static const bool warmed = [&] {
    for (int i = 0; i < 64; ++i) benchmark::DoNotOptimize(run_count(*g.db, text));
    return true;
  }();
  benchmark::DoNotOptimize(warmed);
  for (auto _ : state) benchmark::DoNotOptimize(run_count(*g.db, text));
}
BENCHMARK(expand_rows_ours)->Name("expand_1m_rows/ours")->Unit(benchmark::kMillisecond)->UseRealTime();

void expand_rows_ref(benchmark::State& state) {
  Graph& g = graph();
  for (auto _ : state) {
    std::uint64_t n = 0;
    for (std::uint64_t a = 0; a < kNodes; ++a) {
      for (std::uint64_t e = g.offsets[a]; e < g.offsets[a + 1]; ++e) n += g.targets[e];
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(expand_rows_ref)->Name("expand_1m_rows/ref")->Unit(benchmark::kMillisecond)->UseRealTime();

// Walks of 1 to 3 relationships from 1,000 starts, each relationship once
// per walk (on this graph a walk this short repeats none anyway).
void var_length_ours(benchmark::State& state) {
  Graph& g = graph();
  for (auto _ : state) {
    benchmark::DoNotOptimize(run_count(*g.db, "MATCH (a:N)-[:R*1..3]->(b) WHERE a.i < 1000 RETURN count(b) AS n"));
  }
}
BENCHMARK(var_length_ours)->Name("var_length_1_3/ours")->Unit(benchmark::kMillisecond)->UseRealTime();

void var_length_ref(benchmark::State& state) {
  Graph& g = graph();
  for (auto _ : state) {
    std::uint64_t n = 0;
    for (std::uint64_t a = 0; a < kNodes; ++a) {
      std::uint64_t seen = 0;
      for (std::uint64_t e1 = g.offsets[a]; e1 < g.offsets[a + 1]; ++e1) {
        const std::uint64_t b = g.targets[e1];
        ++seen;
        for (std::uint64_t e2 = g.offsets[b]; e2 < g.offsets[b + 1]; ++e2) {
          const std::uint64_t c = g.targets[e2];
          ++seen;
          seen += g.offsets[c + 1] - g.offsets[c];
        }
      }
      if (a < 1000) n += seen;  // the same starts; the label scan visits all nodes
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(var_length_ref)->Name("var_length_1_3/ref")->Unit(benchmark::kMillisecond)->UseRealTime();

void shortest_ours(benchmark::State& state) {
  Graph& g = graph();
  const Params params{{"s", Value::integer(0)}, {"t", Value::integer(static_cast<std::int64_t>(kNodes - 1))}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(run_count(*g.db,
                                       "MATCH (a:N {i: $s}), (b:N {i: $t}) MATCH p = shortestPath((a)-[:R*]->(b)) "
                                       "RETURN size(p) AS n",
                                       params));
  }
}
BENCHMARK(shortest_ours)->Name("shortest_path/ours")->Unit(benchmark::kMillisecond)->UseRealTime();

void shortest_ref(benchmark::State& state) {
  Graph& g = graph();
  for (auto _ : state) {
    // Two label scans find the ends, as the statement's anchors do.
    std::uint64_t found = 0;
    for (std::uint64_t i = 0; i < kNodes; ++i) found += (i == 0) + (i == kNodes - 1);
    std::vector<std::int64_t> depth(kNodes, -1);
    std::vector<std::uint64_t> pred(kNodes);
    std::vector<std::uint64_t> level{0}, next;
    depth[0] = 0;
    while (!level.empty() && depth[kNodes - 1] < 0) {
      next.clear();
      for (std::uint64_t u : level) {
        for (std::uint64_t e = g.offsets[u]; e < g.offsets[u + 1]; ++e) {
          const std::uint64_t v = g.targets[e];
          if (depth[v] >= 0) continue;
          depth[v] = depth[u] + 1;
          pred[v] = u;
          next.push_back(v);
        }
      }
      std::swap(level, next);
    }
    benchmark::DoNotOptimize(depth[kNodes - 1] + static_cast<std::int64_t>(found));
  }
}
BENCHMARK(shortest_ref)->Name("shortest_path/ref")->Unit(benchmark::kMillisecond)->UseRealTime();

const std::vector<std::int64_t>& row_values() {
  static const std::vector<std::int64_t> v = [] {
    std::mt19937_64 rng(5);
    std::vector<std::int64_t> out(kRows);
    for (auto& x : out) x = static_cast<std::int64_t>(rng() % 1'000'000);
    return out;
  }();
  return v;
}

Params rows_param() {
  std::vector<Value> xs;
  for (std::int64_t x : row_values()) xs.push_back(Value::integer(x));
  return Params{{"xs", Value::list(std::move(xs))}};
}

void group_ours(benchmark::State& state) {
  Graph& g = graph();
  const Params params = rows_param();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        run_count(*g.db, "UNWIND $xs AS x WITH x % 1000 AS k RETURN k, count(*) AS n", params));
  }
}
BENCHMARK(group_ours)->Name("group_count_1m/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(group_ours)->Name("group_count_1m_sqlite/ours")->Unit(benchmark::kMillisecond)->UseRealTime();

void group_ref(benchmark::State& state) {
  const auto& xs = row_values();
  for (auto _ : state) {
    std::unordered_map<std::int64_t, std::int64_t> counts;
    for (std::int64_t x : xs) ++counts[x % 1000];
    benchmark::DoNotOptimize(counts.size());
  }
}
BENCHMARK(group_ref)->Name("group_count_1m/ref")->Unit(benchmark::kMillisecond)->UseRealTime();

void group_sqlite(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "CREATE TABLE t(x INTEGER)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?)", -1, &ins, nullptr);
  for (std::int64_t x : row_values()) {
    sqlite3_bind_int64(ins, 1, x);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT x % 1000 AS k, count(*) FROM t GROUP BY k", -1, &q, nullptr);
  for (auto _ : state) {
    std::int64_t groups = 0;
    while (sqlite3_step(q) == SQLITE_ROW) ++groups;
    sqlite3_reset(q);
    benchmark::DoNotOptimize(groups);
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
}
BENCHMARK(group_sqlite)->Name("group_count_1m_sqlite/ref")->Unit(benchmark::kMillisecond)->UseRealTime();

void top10_ours(benchmark::State& state) {
  Graph& g = graph();
  const Params params = rows_param();
  for (auto _ : state) {
    benchmark::DoNotOptimize(run_count(*g.db, "UNWIND $xs AS x RETURN x ORDER BY x LIMIT 10", params));
  }
}
BENCHMARK(top10_ours)->Name("top10_1m/ours")->Unit(benchmark::kMillisecond)->UseRealTime();

void top10_ref(benchmark::State& state) {
  std::vector<Value> values;
  for (std::int64_t x : row_values()) values.push_back(Value::integer(x));
  for (auto _ : state) {
    std::vector<Value> copy = values;
    std::partial_sort(copy.begin(), copy.begin() + 10, copy.end(),
                      [](const Value& a, const Value& b) { return sort_cmp_values(a, b) < 0; });
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(top10_ref)->Name("top10_1m/ref")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
