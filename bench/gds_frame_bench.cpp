// The procedure frame of the graph algorithms against bare scans, same run:
// - gds_project: project_graph of every node and relationship against
//   all_node_ids_sorted plus element_to_map of every node and relationship
//   record lookup through the same view; prints the projection's resident
//   growth per relationship;
// - gds_project_estimate: estimate_projection of the same request against
//   the same bare scan.
// The graph: QDB_BENCH_FRAME_NODES nodes (1,000,000) and
// QDB_BENCH_FRAME_EDGES random relationships (5,000,000) from seed 5, in a
// volatile resident database.
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_memory.h"
#include "bench_ratio.h"
#include "bench_util.h"
#include "db/database.h"
#include "query/exec/element_map.h"
#include "query/exec/gds/graph_catalog.h"
#include "query/exec/procedures/id_listings.h"
#include "query/exec/tx_view.h"
#include "query/gds/projected_graph.h"
#include "storage/fs.h"
#include "util/env.h"

namespace {

using namespace qdb;

QDB_BENCH_GOAL("gds_project", 1.5, "all_node_ids_sorted + element_to_map scan");
QDB_BENCH_GOAL("gds_project_estimate", 1.2, "all_node_ids_sorted + element_to_map scan");

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return fallback;
  return std::strtoull(v, nullptr, 10);
}

struct Graph {
  std::unique_ptr<Database> db;
  std::uint64_t rels = 0;
};

Graph& graph() {
  static Graph g = [] {
    Graph out;
    const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "resident"}});
    out.db = must(Database::open_with_options("bench", DatabaseOptions::is_volatile(env), posix_file_system(), env),
                  "open");
    const std::uint64_t nodes = env_number("QDB_BENCH_FRAME_NODES", 1'000'000);
    out.rels = env_number("QDB_BENCH_FRAME_EDGES", 5'000'000);
    std::vector<NodeId> ids;
    ids.reserve(nodes);
    for (std::uint64_t i = 0; i < nodes; ++i) ids.push_back(must(out.db->create_node({"N"}, {}), "node"));
    std::mt19937_64 rng(5);
    for (std::uint64_t i = 0; i < out.rels; ++i) {
      must(out.db->create_rel("R", ids[rng() % nodes], ids[rng() % nodes], {}), "rel");
    }
    std::fprintf(stderr, "graph: %lu nodes, %lu relationships\n", static_cast<unsigned long>(nodes),
                 static_cast<unsigned long>(out.rels));
    return out;
  }();
  return g;
}

void bare_scan(const exec::TxView& view) {
  std::uint64_t seen = 0;
  for (const NodeId n : exec::all_node_ids_sorted(view)) {
    seen += must(exec::node_to_map(view, n), "node map").as_map().size();
  }
  for (const RelId r : exec::all_rel_ids_sorted(view)) {
    seen += must(view.rel_record(r), "record").has_value();
    seen += must(exec::rel_to_map(view, r), "rel map").as_map().size();
  }
  benchmark::DoNotOptimize(seen);
}

const std::vector<Value>& request() {
  static const std::vector<Value> args = {Value::string("g"), Value::string("N"), Value::string("R")};
  return args;
}

void project_ours(benchmark::State& state) {
  Graph& g = graph();
  const exec::TxView view(*g.db);
  double per_rel = 0;
  for (auto _ : state) {
    const std::uint64_t before = status_kib("VmRSS");
    ProjectedGraph p = must(exec::project_graph(view, request()), "project");
    const std::uint64_t after = status_kib("VmRSS");
    per_rel = after > before ? static_cast<double>((after - before) * 1024) / static_cast<double>(g.rels) : 0;
    benchmark::DoNotOptimize(p.arcs.data());
  }
  state.counters["B_per_rel"] = per_rel;
}
BENCHMARK(project_ours)->Name("gds_project/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

void scan_ref(benchmark::State& state) {
  const exec::TxView view(*graph().db);
  for (auto _ : state) bare_scan(view);
}
BENCHMARK(scan_ref)->Name("gds_project/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

void estimate_ours(benchmark::State& state) {
  const exec::TxView view(*graph().db);
  const std::vector<Value> args(request().begin() + 1, request().end());
  for (auto _ : state) {
    ProcedureOutput out = must(exec::estimate_projection(view, args), "estimate");
    benchmark::DoNotOptimize(out.rows.data());
  }
}
BENCHMARK(estimate_ours)->Name("gds_project_estimate/ours")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(scan_ref)->Name("gds_project_estimate/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
