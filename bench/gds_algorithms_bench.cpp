// Graph-algorithm kernels against single-threaded references, same run:
// - gds_wcc: union-find over the natural adjacency view against Boost's
//   connected_components and igraph_connected_components (weak), each over
//   its own graph built before the clock;
// - gds_view: build_adjacency_view of the projection (a fresh cache each
//   time) against constructing Boost's compressed_sparse_row_graph from the
//   same edge list;
// - gds_triangles: triangle_count_run over the undirected view against
//   igraph_adjacent_triangles;
// - gds_check: check_run_control per node under a run with a deadline
//   against poll_query_control under a statement with one;
// - gds_meta_stats: CALL apoc.meta.stats() against reading every node's
//   labels and every relationship's record through the same view.
// The graph is the procedures bench's: QDB_BENCH_GRAPH_NODES nodes
// (1,000,000) and QDB_BENCH_GRAPH_EDGES random relationships (10,000,000),
// generated from seed 5. "peak_B_per_rel" is the growth of the peak resident
// size during one run divided by the relationship count.
#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/compressed_sparse_row_graph.hpp>
#include <boost/graph/connected_components.hpp>
#include <igraph.h>

#include "bench_memory.h"
#include "bench_ratio.h"
#include "bench_util.h"
#include "db/database.h"
#include "query/control/query_control.h"
#include "query/exec/statement_entry.h"
#include "query/exec/tx_view.h"
#include "query/gds/algorithms/adjacency_view.h"
#include "query/gds/algorithms/basic_kernels.h"
#include "query/gds/control/run_control.h"
#include "query/gds/projected_graph.h"
#include "query/parser/statement.h"
#include "storage/fs.h"
#include "util/env.h"
#include "util/heap.h"

namespace {

using namespace qdb;

// The first string ties a goal to the two benchmarks registered further down as that name plus
// "/ours" and "/ref", so a rename has to touch all three places. The number bounds our time
// divided by the reference's: 1.5 lets a 100 ms reference be matched by 150 ms of ours.
QDB_BENCH_GOAL("gds_wcc_bgl", 1.5, "boost::connected_components");
QDB_BENCH_GOAL("gds_wcc_igraph", 1.5, "igraph_connected_components (weak)");
QDB_BENCH_GOAL("gds_view", 1.5, "boost::compressed_sparse_row_graph construction");
QDB_BENCH_GOAL("gds_triangles", 2.0, "igraph_adjacent_triangles");
QDB_BENCH_GOAL("gds_check", 1.5, "poll_query_control under a deadline");
QDB_BENCH_GOAL("gds_meta_stats", 2.0, "a label and type scan through the view");

// Unset and empty variables both give the fallback. Otherwise strtoull reads leading decimal
// digits and stops at the first other character, so "1e6" reads as 1 and text without leading
// digits as 0.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return fallback;
  return std::strtoull(v, nullptr, 10);
}

// Ends are dense node indices, which serve unchanged as Boost and igraph vertex numbers and as
// positions in the projection's node arrays.
struct Edge {
  std::uint32_t from;
  std::uint32_t to;
};

// One graph in several forms, shared by the benchmarks: the edge list in generation order feeds
// the references, the projection feeds the view build, and the two views feed our kernels. All
// must describe the same relationships or the ratios compare different work.
struct Fixture {
  std::uint32_t nodes = 0;
  std::vector<Edge> edges;
  ProjectedGraph projection;
  // Shared ownership keeps this view alive after view_ours swaps the projection's cache cell.
  std::shared_ptr<const AdjacencyView> natural;
  std::shared_ptr<const AdjacencyView> undirected;
};

// The graph is built on the first call and kept for the whole process. Benchmarks call this ahead
// of their timing loop, so generation, sorting and view building stay outside the clock.
Fixture& fixture() {
  static Fixture f = [] {
    Fixture out;
    // The count must be at least 2, because the ends are drawn modulo nodes - 1, and must fit 32
    // bits, because it is narrowed here.
    out.nodes = static_cast<std::uint32_t>(env_number("QDB_BENCH_GRAPH_NODES", 1'000'000));
    const std::uint64_t edges = env_number("QDB_BENCH_GRAPH_EDGES", 10'000'000);
    // The procedures bench's generator: seed 5, the last node alone.
    std::mt19937_64 rng(5);
    out.edges.reserve(edges);
    for (std::uint64_t i = 0; i < edges; ++i) {
      // With 1,000,000 nodes the ends fall in 0 to 999,998, so node 999,999 gets no relationship
      // and forms a component of its own. Self-loops and repeated pairs are kept.
      const auto from = static_cast<std::uint32_t>(rng() % (out.nodes - 1));
      const auto to = static_cast<std::uint32_t>(rng() % (out.nodes - 1));
      // A relationship consumes three draws. Leaving this one out would shift all later ends and
      // produce a different graph from the same seed.
      rng();  // the weight the procedures bench draws
      out.edges.push_back({from, to});
    }
    ProjectedGraph& p = out.projection;
    // Node i gets id i at position i, so the generated ends are already the dense indices that
    // arcs need. The per-node arrays below are all given the same length.
    p.node_ids.reserve(out.nodes);
    for (std::uint32_t i = 0; i < out.nodes; ++i) p.node_ids.push_back(NodeId(i));
    p.node_labels.assign(out.nodes, {"N"});
    p.node_stamps.assign(out.nodes, 0);
    p.node_properties.resize(out.nodes);
    p.node_maps.resize(out.nodes);
    // A projection stores its arcs grouped by source (it walks the nodes in
    // order), which the view's build may rely on.
    std::vector<Edge> sorted = out.edges;
    // The sort works on a copy, so the list handed to the references stays in generation order.
    // Ties on the source are ordered by target, which makes the arc order depend on the edges
    // alone.
    std::ranges::sort(sorted, [](const Edge& a, const Edge& b) { return a.from != b.from ? a.from < b.from : a.to < b.to; });
    p.arcs.reserve(sorted.size());
    for (const Edge& e : sorted) p.arcs.push_back({"R", e.from, e.to, {}});
    out.natural = must(build_adjacency_view(p, SelectedNodes::all(out.nodes), nullptr), "view").view;
    // The value is named because the call below receives a pointer into its map, which has to stay
    // valid until the build returns.
    const Value undirected = Value::map(ValueMap({{"orientation", Value::string("UNDIRECTED")}}));
    out.undirected =
        must(build_adjacency_view(p, SelectedNodes::all(out.nodes), &undirected.as_map()), "undirected view").view;
    std::fprintf(stderr, "graph: %u nodes, %zu relationships\n", out.nodes, out.edges.size());
    return out;
  }();
  return f;
}

// The divisor is the number of relationships, not of stored arcs, which keeps directed and
// undirected forms comparable: 80,000,000 bytes over 10,000,000 relationships give 8.
double per_rel(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(fixture().edges.size()); }

// ---- weakly connected components -------------------------------------------------------

void wcc_ours(benchmark::State& state) {
  Fixture& f = fixture();
  std::uint64_t peak = 0;
  for (auto _ : state) {
    // The value is overwritten on every iteration, so the counter reports the last run and not a
    // sum or a maximum.
    peak = peak_growth([&] {
      // Resolving the roots is part of the timed work, because both references also deliver a
      // component for every node.
      auto roots = component_roots(must(wcc_union_find(*f.natural, 0.0), "wcc"));
      benchmark::DoNotOptimize(roots.data());
    });
  }
  // The view existed before the measured run, so its bytes are added by hand. The references
  // likewise add the growth from building their own graph.
  state.counters["peak_B_per_rel"] = per_rel(peak + f.natural->bytes());
}
// The same function is registered once per reference, since a goal is matched by name and needs
// its own "/ours" row.
BENCHMARK(wcc_ours)->Name("gds_wcc_bgl/ours")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(wcc_ours)->Name("gds_wcc_igraph/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

void wcc_bgl(benchmark::State& state) {
  using G = boost::adjacency_list<boost::vecS, boost::vecS, boost::undirectedS>;
  Fixture& f = fixture();
  std::uint64_t graph_bytes = 0;
  std::unique_ptr<G> g;
  // The build is measured for memory and not for time, as it runs ahead of the loop. Storage that
  // the growing edge lists need for a while during the build can raise this figure too.
  graph_bytes = peak_growth([&] {
    g = std::make_unique<G>(f.nodes);
    for (const Edge& e : f.edges) boost::add_edge(e.from, e.to, *g);
  });
  // Allocated once outside the measured lambda, so its size has to be added to the counter
  // separately.
  std::vector<int> component(f.nodes);
  std::uint64_t peak = 0;
  for (auto _ : state) {
    peak = peak_growth([&] { benchmark::DoNotOptimize(boost::connected_components(*g, component.data())); });
  }
  // The last term is the component array: 4 bytes for each of 1,000,000 nodes over 10,000,000
  // relationships adds 0.4.
  state.counters["peak_B_per_rel"] = per_rel(peak + graph_bytes + f.nodes * sizeof(int));
}
BENCHMARK(wcc_bgl)->Name("gds_wcc_bgl/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

// Owns the igraph graph from igraph_create until igraph_destroy. Hold it through a pointer, as the
// benchmarks do: a member-wise copy would have two destructors release the same storage.
struct IgraphGraph {
  igraph_t g;
  IgraphGraph(const Fixture& f, bool directed) {
    igraph_vector_int_t edges;
    // igraph takes a flat list in which edge i occupies entries 2i and 2i + 1, so 10,000,000
    // relationships need 20,000,000 entries.
    igraph_vector_int_init(&edges, static_cast<igraph_integer_t>(f.edges.size() * 2));
    for (std::size_t i = 0; i < f.edges.size(); ++i) {
      VECTOR(edges)[2 * i] = f.edges[i].from;
      VECTOR(edges)[2 * i + 1] = f.edges[i].to;
    }
    igraph_create(&g, &edges, f.nodes, directed ? IGRAPH_DIRECTED : IGRAPH_UNDIRECTED);
    // igraph_create has copied the ends into its own index, so the list can go. It was alive
    // during creation, though, and so counts towards the build's peak.
    igraph_vector_int_destroy(&edges);
  }
  ~IgraphGraph() { igraph_destroy(&g); }
};

void wcc_igraph(benchmark::State& state) {
  Fixture& f = fixture();
  std::unique_ptr<IgraphGraph> g;
  // The graph is built directed although IGRAPH_WEAK ignores direction, so igraph starts from the
  // same directed relationships as our natural view.
  const std::uint64_t graph_bytes = peak_growth([&] { g = std::make_unique<IgraphGraph>(f, true); });
  std::uint64_t peak = 0;
  for (auto _ : state) {
    peak = peak_growth([&] {
      igraph_vector_int_t membership;
      // The vector starts empty and igraph resizes it, which puts the allocation of the result
      // inside the clock, as on our side.
      igraph_vector_int_init(&membership, 0);
      igraph_integer_t count = 0;
      igraph_connected_components(&g->g, &membership, nullptr, &count, IGRAPH_WEAK);
      benchmark::DoNotOptimize(count);
      igraph_vector_int_destroy(&membership);
    });
  }
  state.counters["peak_B_per_rel"] = per_rel(peak + graph_bytes);
}
BENCHMARK(wcc_igraph)->Name("gds_wcc_igraph/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- the adjacency view ------------------------------------------------------------------

void view_ours(benchmark::State& state) {
  Fixture& f = fixture();
  std::uint64_t peak = 0;
  for (auto _ : state) {
    // A fresh cache cell each time, so every run builds.
    f.projection.natural_adjacency = std::make_shared<NaturalAdjacencyCell>();
    peak = peak_growth([&] {
      auto v = must(build_adjacency_view(f.projection, SelectedNodes::all(f.nodes), nullptr), "view");
      benchmark::DoNotOptimize(v.view.get());
      // Another empty cell drops whatever the projection holds of the view just built, so the view
      // can be freed when v leaves the lambda and does not add to the next run.
      f.projection.natural_adjacency = std::make_shared<NaturalAdjacencyCell>();
    });
  }
  state.counters["peak_B_per_rel"] = per_rel(peak);
  // The subtracted part is the offsets, nodes + 1 entries of 8 bytes: 8,000,008 bytes for
  // 1,000,000 nodes. What remains is the cost of the arcs alone.
  state.counters["view_B_per_arc"] =
      static_cast<double>(f.natural->bytes() - (f.nodes + 1) * 8) / static_cast<double>(f.natural->arc_count());
}
BENCHMARK(view_ours)->Name("gds_view/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

void view_bgl(benchmark::State& state) {
  using G = boost::compressed_sparse_row_graph<boost::directedS, boost::no_property, boost::no_property,
                                               boost::no_property, std::uint64_t, std::uint64_t>;
  Fixture& f = fixture();
  // Widening the ends to 64 bits happens ahead of the loop, so the reference is not charged for
  // converting its input.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  pairs.reserve(f.edges.size());
  for (const Edge& e : f.edges) pairs.emplace_back(e.from, e.to);
  std::uint64_t peak = 0;
  for (auto _ : state) {
    peak = peak_growth([&] {
      // The multi-pass constructor walks the range more than once, which suits a vector's
      // iterators, and accepts edges in any order.
      G g(boost::edges_are_unsorted_multi_pass, pairs.begin(), pairs.end(), f.nodes);
      benchmark::DoNotOptimize(&g);
    });
  }
  state.counters["peak_B_per_rel"] = per_rel(peak);
}
BENCHMARK(view_bgl)->Name("gds_view/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- triangles ------------------------------------------------------------------------

void triangles_ours(benchmark::State& state) {
  Fixture& f = fixture();
  std::uint64_t peak = 0;
  for (auto _ : state) {
    peak = peak_growth([&] {
      // Runs on the undirected view, where a relationship can be reached from both of its ends;
      // the igraph side builds its graph undirected to match.
      auto t = must(triangle_count_run(*f.undirected), "triangles");
      benchmark::DoNotOptimize(t.triangles.data());
    });
  }
  state.counters["peak_B_per_rel"] = per_rel(peak + f.undirected->bytes());
}
BENCHMARK(triangles_ours)->Name("gds_triangles/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

void triangles_igraph(benchmark::State& state) {
  Fixture& f = fixture();
  std::unique_ptr<IgraphGraph> g;
  const std::uint64_t graph_bytes = peak_growth([&] { g = std::make_unique<IgraphGraph>(f, false); });
  std::uint64_t peak = 0;
  for (auto _ : state) {
    peak = peak_growth([&] {
      igraph_vector_t counts;
      // Starts empty for the same reason as the membership vector: igraph sizes it within the
      // timed call.
      igraph_vector_init(&counts, 0);
      igraph_adjacent_triangles(&g->g, &counts, igraph_vss_all());
      benchmark::DoNotOptimize(VECTOR(counts));
      igraph_vector_destroy(&counts);
    });
  }
  state.counters["peak_B_per_rel"] = per_rel(peak + graph_bytes);
}
BENCHMARK(triangles_igraph)->Name("gds_triangles/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- the per-node check ------------------------------------------------------------------

void check_ours(benchmark::State& state) {
  // One iteration makes n checks, so the reported time covers 1,000,000 of them by default and not
  // a single one.
  const std::uint32_t n = fixture().nodes;
  // An hour in milliseconds, far longer than the loop takes, so a deadline is in force but is not
  // reached.
  const Value config = Value::map(ValueMap({{"timeoutMillis", Value::integer(3'600'000)}}));
  // The guard is not read again but has to stay in scope through the loop, because the check takes
  // no handle to the run it belongs to.
  auto guard = must(RunControl::from_config(std::make_shared<GdsJobState>(), &config.as_map()), "run control");
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < n; ++i) {
      // Aborting on a failed check keeps a run that was stopped from being reported as a fast one,
      // and it makes the loop use the result.
      if (!check_run_control(RunCheck::Node)) std::abort();
    }
  }
  state.counters["peak_B_per_rel"] = 0;
}
BENCHMARK(check_ours)->Name("gds_check/ours")->Unit(benchmark::kMillisecond)->Iterations(5);

void check_ref(benchmark::State& state) {
  const std::uint32_t n = fixture().nodes;
  // Must outlive the loop like the guard above: the poll has no argument through which the control
  // could be passed.
  ControlInstall install(QueryControl::create(QueryTimeout{3600, 0}));
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!poll_query_control()) std::abort();
    }
  }
  state.counters["peak_B_per_rel"] = 0;
}
BENCHMARK(check_ref)->Name("gds_check/ref")->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- apoc.meta.stats ------------------------------------------------------------------------

Database& meta_db() {
  // Built on first use by whichever of the two benchmarks runs first, then shared. The database is
  // a further copy of the graph next to the fixture's forms.
  static std::unique_ptr<Database> db = [] {
    Fixture& f = fixture();
    const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "resident"}});
    auto out = must(Database::open_with_options("bench", DatabaseOptions::is_volatile(env), posix_file_system(), env),
                    "open");
    // Maps a generated index to the id the database handed out, so the relationships below do not
    // depend on how ids are assigned.
    std::vector<NodeId> ids;
    ids.reserve(f.nodes);
    for (std::uint32_t i = 0; i < f.nodes; ++i) ids.push_back(must(out->create_node({"N"}, {}), "node"));
    for (const Edge& e : f.edges) must(out->create_rel("R", ids[e.from], ids[e.to], {}), "rel");
    // Part of the one-time setup, so the executor is in place before either benchmark uses the
    // database.
    exec::install_cypher_executor();
    return out;
  }();
  return *db;
}

void meta_ours(benchmark::State& state) {
  Database& db = meta_db();
  // Parsed once ahead of the loop, so the timing covers execution and not parsing.
  const Query q = must(parse_query("CALL apoc.meta.stats()"), "parse");
  std::uint64_t peak = 0;
  for (auto _ : state) {
    peak = peak_growth([&] {
      // The read-only entry, so both sides read the live graph outside a unit.
      auto r = must(db.run_read_only(q, {}), "meta.stats");
      benchmark::DoNotOptimize(r.rows.data());
    });
  }
  state.counters["peak_B_per_rel"] = per_rel(peak);
}
BENCHMARK(meta_ours)->Name("gds_meta_stats/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

void meta_ref(benchmark::State& state) {
  Database& db = meta_db();
  std::uint64_t peak = 0;
  for (auto _ : state) {
    peak = peak_growth([&] {
      // The view and both id lists are created inside the lambda, so their cost belongs to the
      // reference's time and peak.
      const exec::TxView view(db);
      std::vector<NodeId> nodes;
      std::vector<RelId> rels;
      view.node_ids(nodes);
      view.rel_ids(rels);
      // The sums exist to make use of what is read. With one label per node and every record found
      // they come to 1,000,000 and 10,000,000.
      std::uint64_t labelled = 0;
      std::uint64_t typed = 0;
      for (const NodeId n : nodes) labelled += must(view.node_labels(n), "labels").size();
      for (const RelId r : rels) typed += must(view.rel_record(r), "record").has_value();
      // Consuming the total keeps the compiler from dropping the reads that feed it.
      benchmark::DoNotOptimize(labelled + typed);
    });
  }
  state.counters["peak_B_per_rel"] = per_rel(peak);
}
BENCHMARK(meta_ref)->Name("gds_meta_stats/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
