// The procedure frame of the graph algorithms against bare scans, same run:
// - gds_project: project_graph of every node and relationship against
//   all_node_ids_sorted plus element_to_map of every node and relationship
//   record lookup through the same view; prints the projection's resident
//   growth per relationship;
// - gds_project_estimate: estimate_projection of the same request against
//   the same bare scan;
// - gds_arcs: the projection's arc build (dense indices of both ends, one
//   arc appended per relationship) from the stored edge list against
//   igraph_create of the same edge list; prints bytes per arc of each;
// - gds_mutate_nodes / gds_mutate_arcs: the copy a mutate mode makes of the
//   projection (every array shared but the one it changes, which is copied)
//   against memcpy of that array's bytes into a new buffer; prints how many
//   of the six arrays the copy shares with the stored projection.
// The graph: QDB_BENCH_FRAME_NODES nodes (1,000,000) and
// QDB_BENCH_FRAME_EDGES random relationships (5,000,000) from seed 5, in a
// volatile resident database.
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <igraph.h>

#include "bench_memory.h"
#include "bench_ratio.h"
#include "bench_util.h"
#include "db/database.h"
#include "query/exec/element_map.h"
#include "query/exec/gds/gds_procedures.h"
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
QDB_BENCH_GOAL("gds_arcs", 1.5, "igraph_create of the same edge list");
QDB_BENCH_GOAL("gds_mutate_nodes", 1.2, "memcpy of the node property array");
QDB_BENCH_GOAL("gds_mutate_arcs", 1.2, "memcpy of the arc array");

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

// The stored edge list, as database ids and as igraph's vertex numbers (the
// dense indices of the same nodes).
struct EdgeList {
  std::vector<NodeId> node_ids;
  std::vector<std::pair<NodeId, NodeId>> edges;
  igraph_vector_int_t flat;
};

const EdgeList& edge_list() {
  static const EdgeList list = [] {
    EdgeList out;
    const exec::TxView view(*graph().db);
    out.node_ids = exec::all_node_ids_sorted(view);
    for (const RelId r : exec::all_rel_ids_sorted(view)) {
      const RelRecord rec = *must(view.rel_record(r), "record");
      out.edges.emplace_back(rec.source, rec.target);
    }
    igraph_vector_int_init(&out.flat, static_cast<igraph_integer_t>(2 * out.edges.size()));
    for (std::size_t i = 0; i < out.edges.size(); ++i) {
      VECTOR(out.flat)[2 * i] = static_cast<igraph_integer_t>(*exec::dense_index(out.node_ids, out.edges[i].first));
      VECTOR(out.flat)[2 * i + 1] =
          static_cast<igraph_integer_t>(*exec::dense_index(out.node_ids, out.edges[i].second));
    }
    return out;
  }();
  return list;
}

void arcs_ours(benchmark::State& state) {
  const EdgeList& list = edge_list();
  const ProjectionEntry entry = default_projection_entry("R");
  double per_arc = 0;
  for (auto _ : state) {
    const std::uint64_t before = status_kib("VmRSS");
    std::vector<ProjectedArc> arcs;
    arcs.reserve(list.edges.size());
    for (const auto& [start, end] : list.edges) {
      const auto s = exec::dense_index(list.node_ids, start);
      const auto t = exec::dense_index(list.node_ids, end);
      if (s && t) exec::append_projected_arcs(arcs, entry, "R", *s, *t, {});
    }
    const std::uint64_t after = status_kib("VmRSS");
    per_arc = after > before ? static_cast<double>((after - before) * 1024) / static_cast<double>(arcs.size()) : 0;
    benchmark::DoNotOptimize(arcs.data());
  }
  state.counters["B_per_arc"] = per_arc;
}
BENCHMARK(arcs_ours)->Name("gds_arcs/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

void arcs_igraph(benchmark::State& state) {
  const EdgeList& list = edge_list();
  double per_arc = 0;
  for (auto _ : state) {
    const std::uint64_t before = status_kib("VmRSS");
    igraph_t g;
    igraph_create(&g, &list.flat, static_cast<igraph_integer_t>(list.node_ids.size()), IGRAPH_DIRECTED);
    const std::uint64_t after = status_kib("VmRSS");
    per_arc = after > before ? static_cast<double>((after - before) * 1024) / static_cast<double>(list.edges.size())
                             : 0;
    benchmark::DoNotOptimize(&g);
    igraph_destroy(&g);
  }
  state.counters["B_per_arc"] = per_arc;
}
BENCHMARK(arcs_igraph)->Name("gds_arcs/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

const ProjectedGraph& stored() {
  static const ProjectedGraph p = [] {
    const exec::TxView view(*graph().db);
    return must(exec::project_graph(view, request()), "project");
  }();
  return p;
}

int shared_arrays(const ProjectedGraph& a, const ProjectedGraph& b) {
  return a.node_stamps.shares_with(b.node_stamps) + a.node_labels.shares_with(b.node_labels) +
         a.node_ids.shares_with(b.node_ids) + a.node_maps.shares_with(b.node_maps) +
         a.node_properties.shares_with(b.node_properties) + a.arcs.shares_with(b.arcs);
}

// A node mutate writes into every node's property map: the copy owns its
// node_properties and shares the rest.
void mutate_nodes_ours(benchmark::State& state) {
  const ProjectedGraph& p = stored();
  int shared = 0;
  for (auto _ : state) {
    ProjectedGraph copy = exec::copy_projected_graph(p);
    copy.node_properties.mut();
    shared = shared_arrays(copy, p);
    benchmark::DoNotOptimize(copy.node_properties.data());
  }
  state.counters["shared_arrays"] = shared;
}
BENCHMARK(mutate_nodes_ours)->Name("gds_mutate_nodes/ours")->Unit(benchmark::kMillisecond)->Iterations(5);

template <class T>
void memcpy_array(benchmark::State& state, const SharedArray<T>& array) {
  const std::size_t bytes = array.size() * sizeof(T);
  for (auto _ : state) {
    auto buffer = std::make_unique_for_overwrite<unsigned char[]>(bytes);
    std::memcpy(buffer.get(), array.data(), bytes);
    benchmark::DoNotOptimize(buffer.get());
    benchmark::ClobberMemory();
  }
}

void mutate_nodes_ref(benchmark::State& state) { memcpy_array(state, stored().node_properties); }
BENCHMARK(mutate_nodes_ref)->Name("gds_mutate_nodes/ref")->Unit(benchmark::kMillisecond)->Iterations(5);

// A relationship mutate appends arcs: the copy owns its arcs.
void mutate_arcs_ours(benchmark::State& state) {
  const ProjectedGraph& p = stored();
  int shared = 0;
  for (auto _ : state) {
    ProjectedGraph copy = exec::copy_projected_graph(p);
    copy.arcs.mut();
    shared = shared_arrays(copy, p);
    benchmark::DoNotOptimize(copy.arcs.data());
  }
  state.counters["shared_arrays"] = shared;
}
BENCHMARK(mutate_arcs_ours)->Name("gds_mutate_arcs/ours")->Unit(benchmark::kMillisecond)->Iterations(5);

void mutate_arcs_ref(benchmark::State& state) { memcpy_array(state, stored().arcs); }
BENCHMARK(mutate_arcs_ref)->Name("gds_mutate_arcs/ref")->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
