// Built-in procedures against references doing the same job in the same run:
// - read_csv_record over a generated CSV file (QDB_BENCH_CSV_BYTES, 1 GiB by
//   default, written to the temporary folder and removed at exit) against
//   `wc -l` of the same file, both timed on the wall clock;
// - CALL qdb.dijkstra from one node to an unreachable one, which settles
//   every reachable node, against Boost's dijkstra_shortest_paths from the
//   same node over the same weighted graph;
// - CALL qdb.pageRank with 20 rounds against the same rounds over a
//   compressed adjacency built from the same edge list, sorted the same way.
// The graph has QDB_BENCH_GRAPH_NODES nodes (1,000,000 by default) and
// QDB_BENCH_GRAPH_EDGES random relationships (10,000,000 by default).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/dijkstra_shortest_paths.hpp>

#include "bench_ratio.h"
#include "bench_util.h"
#include "db/database.h"
#include "query/exec/load_csv.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "storage/fs.h"
#include "util/env.h"

namespace {

using namespace qdb;

QDB_BENCH_GOAL("read_csv_record", 2.0, "wc -l of the same file (at least half its bytes per second)");
QDB_BENCH_GOAL("qdb_dijkstra", 2.0, "boost::dijkstra_shortest_paths");
QDB_BENCH_GOAL("qdb_pagerank", 3.0, "20 rounds over a compressed adjacency");

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return fallback;
  return std::strtoull(v, nullptr, 10);
}

// ---- CSV ------------------------------------------------------------------------------

const std::string& csv_file() {
  static const std::string path = [] {
    const std::uint64_t target = env_number("QDB_BENCH_CSV_BYTES", std::uint64_t{1} << 30);
    std::string p = bench_scratch_dir() + "/large.csv";
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 rng(11);
    std::string block;
    // Rows of a people export: ids, names, a quoted field now and then.
    for (int i = 0; block.size() < (1u << 20); ++i) {
      block += std::to_string(rng() % 10000000) + ",person " + std::to_string(i) + "," +
               std::to_string(rng() % 100) + "." + std::to_string(rng() % 10) + ",2024-01-" +
               std::to_string(10 + rng() % 18) + (i % 10 == 0 ? ",\"Smith, John\"" : ",plain text value") + "\n";
    }
    for (std::uint64_t written = 0; written < target; written += block.size()) out << block;
    return p;
  }();
  return path;
}

std::uint64_t csv_bytes() { return std::filesystem::file_size(csv_file()); }

void csv_ours(benchmark::State& state) {
  exec::CsvSourceAccess access;
  access.settings.max_bytes = UINT64_MAX;
  access.fs = posix_file_system();
  const std::string& path = csv_file();  // written before the clock starts
  std::uint64_t records = 0;
  for (auto _ : state) {
    exec::CsvReader reader(must(exec::fetch_csv_source(path, access), "open"));
    records = 0;
    while (must(exec::read_csv_record(reader), "read")) {
      benchmark::DoNotOptimize(reader.fields().data());
      ++records;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * csv_bytes()));
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(csv_ours)->Name("read_csv_record/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void csv_ref(benchmark::State& state) {
  const std::string cmd = "wc -l < '" + csv_file() + "'";  // the file is written before the loop
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {};
    if (p == nullptr || std::fgets(buf, sizeof buf, p) == nullptr) std::abort();
    ::pclose(p);
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * csv_bytes()));
}
BENCHMARK(csv_ref)->Name("read_csv_record/ref")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- graph ------------------------------------------------------------------------------

struct Edge {
  std::uint32_t from;
  std::uint32_t to;
  double weight;
};

struct Graph {
  std::uint32_t nodes = 0;
  std::vector<Edge> edges;
  std::unique_ptr<Database> db;
  std::uint64_t unreachable = 0;  // a node with no relationships
};

Graph& graph() {
  static Graph g = [] {
    Graph out;
    out.nodes = static_cast<std::uint32_t>(env_number("QDB_BENCH_GRAPH_NODES", 1'000'000));
    const std::uint64_t edges = env_number("QDB_BENCH_GRAPH_EDGES", 10'000'000);
    std::mt19937_64 rng(5);
    out.edges.reserve(edges);
    // The last node stays alone: the search target nobody reaches.
    for (std::uint64_t i = 0; i < edges; ++i) {
      out.edges.push_back({static_cast<std::uint32_t>(rng() % (out.nodes - 1)),
                           static_cast<std::uint32_t>(rng() % (out.nodes - 1)),
                           static_cast<double>(1 + rng() % 100)});
    }
    const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "resident"}});
    out.db = must(Database::open_with_options("bench", DatabaseOptions::is_volatile(env), posix_file_system(), env),
                  "open");
    std::vector<NodeId> ids;
    ids.reserve(out.nodes);
    for (std::uint32_t i = 0; i < out.nodes; ++i) ids.push_back(must(out.db->create_node({"N"}, {}), "node"));
    for (const Edge& e : out.edges) {
      must(out.db->create_rel("R", ids[e.from], ids[e.to], {{"w", Value::float64(e.weight)}}), "rel");
    }
    out.unreachable = ids.back().value;
    exec::install_cypher_executor();
    std::fprintf(stderr, "graph: %u nodes, %zu relationships\n", out.nodes, out.edges.size());
    return out;
  }();
  return g;
}

void dijkstra_ours(benchmark::State& state) {
  Graph& g = graph();
  const Query q = must(parse_query(fmt::format("CALL qdb.dijkstra(0, {}, 'R', 'w', 'OUT')", g.unreachable)), "parse");
  for (auto _ : state) {
    auto r = must(g.db->run_autocommit(q, {}), "dijkstra");
    benchmark::DoNotOptimize(r.rows.data());
  }
}
BENCHMARK(dijkstra_ours)->Name("qdb_dijkstra/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

void dijkstra_ref(benchmark::State& state) {
  using namespace boost;
  using BoostGraph = adjacency_list<vecS, vecS, directedS, no_property, property<edge_weight_t, double>>;
  Graph& g = graph();
  BoostGraph bg(g.nodes);
  for (const Edge& e : g.edges) add_edge(e.from, e.to, e.weight, bg);
  std::vector<double> dist(g.nodes);
  std::vector<BoostGraph::vertex_descriptor> pred(g.nodes);
  for (auto _ : state) {
    dijkstra_shortest_paths(bg, 0, predecessor_map(pred.data()).distance_map(dist.data()));
    benchmark::DoNotOptimize(dist.data());
  }
}
BENCHMARK(dijkstra_ref)->Name("qdb_dijkstra/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

void pagerank_ours(benchmark::State& state) {
  Graph& g = graph();
  const Query q = must(parse_query("CALL qdb.pageRank('R', 20, 0.85)"), "parse");
  for (auto _ : state) {
    auto r = must(g.db->run_autocommit(q, {}), "pagerank");
    benchmark::DoNotOptimize(r.rows.data());
  }
}
BENCHMARK(pagerank_ours)->Name("qdb_pagerank/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

void pagerank_ref(benchmark::State& state) {
  Graph& g = graph();
  const std::uint32_t n = g.nodes;
  for (auto _ : state) {
    // The same job: the adjacency from the edges, 20 rounds, the ranking.
    std::vector<std::uint64_t> offsets(n + 1, 0);
    for (const Edge& e : g.edges) ++offsets[e.from + 1];
    for (std::uint32_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
    std::vector<std::uint32_t> targets(g.edges.size());
    std::vector<std::uint64_t> fill(offsets.begin(), offsets.end() - 1);
    for (const Edge& e : g.edges) targets[fill[e.from]++] = e.to;
    std::vector<double> score(n, 1.0 / n), next(n);
    for (int round = 0; round < 20; ++round) {
      std::fill(next.begin(), next.end(), 0.15 / n);
      double dangling = 0;
      for (std::uint32_t u = 0; u < n; ++u) {
        const std::uint64_t k = offsets[u + 1] - offsets[u];
        if (k == 0) {
          dangling += score[u];
          continue;
        }
        const double share = 0.85 * score[u] / static_cast<double>(k);
        for (std::uint64_t e = offsets[u]; e < offsets[u + 1]; ++e) next[targets[e]] += share;
      }
      for (double& s : next) s += dangling * 0.85 / n;
      score.swap(next);
    }
    std::vector<std::pair<double, std::uint32_t>> ranked(n);
    for (std::uint32_t i = 0; i < n; ++i) ranked[i] = {-score[i], i};
    std::stable_sort(ranked.begin(), ranked.end());
    benchmark::DoNotOptimize(ranked.data());
  }
}
BENCHMARK(pagerank_ref)->Name("qdb_pagerank/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
