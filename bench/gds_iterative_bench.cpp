// Iterative graph-algorithm kernels against single-threaded references, same
// run, each over its own graph built before the clock:
// - gds_pagerank_igraph / gds_pagerank_bgl: pagerank_run for 20 iterations
//   against igraph_pagerank (PRPACK) and boost::graph::page_rank (20
//   iterations);
// - gds_pagerank_parallel: the pull kernel on 4 workers against the serial
//   kernel (the goal is a speed-up of at least 2.5, a ratio of 0.4);
// - gds_pagerank_scaling: the pull kernel on 4 workers against itself on 1,
//   the same ratio, which shows how the passes scale apart from the kernels'
//   layouts;
// - gds_betweenness: 16 sources against igraph_betweenness_subset with them;
// - gds_scc_igraph / gds_scc_bgl: scc_run against
//   igraph_connected_components (strong) and boost::strong_components;
// - gds_lpa, gds_louvain, gds_leiden: on a seeded planted-partition graph
//   against igraph's label propagation, multilevel and Leiden (modularity
//   objective); Louvain and Leiden also print both modularities.
// The directed graph is the procedures bench's: QDB_BENCH_GRAPH_NODES nodes
// (1,000,000) and QDB_BENCH_GRAPH_EDGES relationships (10,000,000) from seed
// 5. The planted partition has QDB_BENCH_COMMUNITY_NODES nodes (100,000) in
// groups of 100, about 10 relationships per node. "peak_B_per_rel" is the
// growth of the peak resident size during one run (plus the graph the run
// reads) divided by the relationship count.
#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/page_rank.hpp>
#include <boost/graph/strong_components.hpp>
#include <igraph.h>

#include "bench_memory.h"
#include "bench_ratio.h"
#include "bench_util.h"
#include "query/gds/algorithms/adjacency_view.h"
#include "query/gds/algorithms/betweenness.h"
#include "query/gds/algorithms/scc.h"
#include "query/gds/community/label_propagation.h"
#include "query/gds/community/leiden.h"
#include "query/gds/community/louvain.h"
#include "query/gds/rank/pagerank.h"
#include "util/heap.h"

namespace {

using namespace qdb;

// The bound is our time over the reference's, so a value below 1 demands a speed-up: at 0.4, a
// reference of 1,000 ms requires 400 ms or less. The name must equal the part before "/ours" and
// "/ref" in the registrations below.
QDB_BENCH_GOAL("gds_pagerank_igraph", 1.5, "igraph_pagerank (PRPACK)");
QDB_BENCH_GOAL("gds_pagerank_bgl", 1.5, "boost::graph::page_rank, 20 iterations");
QDB_BENCH_GOAL("gds_pagerank_parallel", 0.4, "our serial PageRank (4 workers at least 2.5x faster)");
QDB_BENCH_GOAL("gds_pagerank_scaling", 0.4, "the pull kernel on 1 worker");
QDB_BENCH_GOAL("gds_betweenness", 1.5, "igraph_betweenness_subset, 16 sources");
QDB_BENCH_GOAL("gds_scc_igraph", 1.5, "igraph_connected_components (strong)");
QDB_BENCH_GOAL("gds_scc_bgl", 1.5, "boost::strong_components");
QDB_BENCH_GOAL("gds_lpa", 1.5, "igraph_community_label_propagation");
QDB_BENCH_GOAL("gds_louvain", 1.5, "igraph_community_multilevel");
QDB_BENCH_GOAL("gds_leiden", 2.0, "igraph_community_leiden (modularity)");

// An empty variable counts as unset. Parsing is decimal and ends at the first non-digit, so "100k"
// reads as 100.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return fallback;
  return std::strtoull(v, nullptr, 10);
}

struct Edge {
  std::uint32_t from;
  std::uint32_t to;
};

// Holds the same relationships twice: the edge list is what the igraph and Boost graphs are built
// from, the view is what our kernels read. Both are filled once and then shared by the benchmarks,
// which must leave them unchanged.
struct Graph {
  std::uint32_t nodes = 0;
  std::vector<Edge> edges;  // each relationship once
  std::unique_ptr<AdjacencyView> view;
};

// Builds the view by counting sort: count arcs per node, turn the counts into start offsets, then
// place each arc. For 3 nodes and the edges 0-1, 0-2, 2-1 taken one way, the offsets become 0, 2,
// 2, 3, so node 1 has an empty range.
AdjacencyView view_of(std::uint32_t nodes, const std::vector<Edge>& edges, bool both_ways) {
  std::vector<std::uint64_t> offsets(nodes + 1, 0);
  for (const Edge& e : edges) {
    // Counts go one slot to the right, so that after the running sum offsets[v] is where node v
    // starts and offsets[v + 1] is where it ends.
    ++offsets[e.from + 1];
    if (both_ways) ++offsets[e.to + 1];
  }
  // Has to run in ascending order, since each slot adds the finished total of the slot before it.
  for (std::uint32_t v = 0; v < nodes; ++v) offsets[v + 1] += offsets[v];
  std::vector<Arc> arcs(offsets[nodes]);
  // Separate write positions, one per node. Advancing offsets itself would lose the starts that
  // the sort below and the finished view need.
  std::vector<std::uint64_t> fill(offsets.begin(), offsets.end() - 1);
  for (const Edge& e : edges) {
    arcs[fill[e.from]++] = {e.to, 1.0};
    // The reverse arc lets the relationship be followed from its target as well, so a both-ways
    // view holds two arcs per relationship.
    if (both_ways) arcs[fill[e.to]++] = {e.from, 1.0};
  }
  for (std::uint32_t v = 0; v < nodes; ++v) {
    // Placement leaves a node's arcs in edge-list order, so each range is sorted by itself. The
    // ranges do not overlap, and a node without arcs passes an empty span.
    sort_arcs(std::span<Arc>(arcs.data() + offsets[v], offsets[v + 1] - offsets[v]));
  }
  return AdjacencyView(std::move(offsets), std::move(arcs));
}

Graph& directed() {
  static Graph g = [] {
    Graph out;
    // At least 2 nodes are needed, because the ends are drawn modulo nodes - 1.
    out.nodes = static_cast<std::uint32_t>(env_number("QDB_BENCH_GRAPH_NODES", 1'000'000));
    const std::uint64_t edges = env_number("QDB_BENCH_GRAPH_EDGES", 10'000'000);
    // The procedures bench's generator: seed 5, the last node alone.
    std::mt19937_64 rng(5);
    out.edges.reserve(edges);
    for (std::uint64_t i = 0; i < edges; ++i) {
      const auto from = static_cast<std::uint32_t>(rng() % (out.nodes - 1));
      const auto to = static_cast<std::uint32_t>(rng() % (out.nodes - 1));
      // The unused third draw keeps the random stream in step with the generator named above;
      // without it the ends of all later relationships would change.
      rng();
      out.edges.push_back({from, to});
    }
    // One arc per relationship, stored at its source, which matches the directed igraph and Boost
    // graphs.
    out.view = std::make_unique<AdjacencyView>(view_of(out.nodes, out.edges, false));
    std::fprintf(stderr, "directed graph: %u nodes, %zu relationships\n", out.nodes, out.edges.size());
    return out;
  }();
  return g;
}

// A graph with known dense groups, so the community kernels have structure to find. With the
// default 100,000 nodes about 1 in 100 draws inside a group hits the node itself and is skipped,
// which leaves roughly 9.9 relationships per node, or about 991,000.
Graph& communities() {
  static Graph g = [] {
    Graph out;
    out.nodes = static_cast<std::uint32_t>(env_number("QDB_BENCH_COMMUNITY_NODES", 100'000));
    constexpr std::uint32_t kGroup = 100;
    std::mt19937_64 rng(11);
    // Per node 9 relationships inside its group and 1 to anywhere.
    for (std::uint32_t v = 0; v < out.nodes; ++v) {
      // Rounds down to the first node of the group: node 257 has base 200 and draws its targets
      // from 200 to 299.
      const std::uint32_t base = v - v % kGroup;
      // The last group may be short. With 250 nodes, node 230 has base 200 and width 50, so no
      // target lies past the last node.
      const std::uint32_t width = std::min(kGroup, out.nodes - base);
      for (int k = 0; k < 9; ++k) {
        const auto t = static_cast<std::uint32_t>(base + rng() % width);
        // A self-loop is dropped without another draw, so nodes can have fewer than ten
        // relationships. Repeated pairs stay and act as parallel relationships.
        if (t != v) out.edges.push_back({v, t});
      }
      const auto t = static_cast<std::uint32_t>(rng() % out.nodes);
      if (t != v) out.edges.push_back({v, t});
    }
    // Stored both ways because the community kernels are compared with igraph on an undirected
    // graph, where an edge belongs to both of its ends.
    out.view = std::make_unique<AdjacencyView>(view_of(out.nodes, out.edges, true));
    std::fprintf(stderr, "planted partition: %u nodes, %zu relationships\n", out.nodes, out.edges.size());
    return out;
  }();
  return g;
}

// Divides by relationships and not arcs, so the both-ways view is charged for its second arc
// instead of having it hidden by a larger divisor.
double per_rel(const Graph& g, std::uint64_t bytes) {
  return static_cast<double>(bytes) / static_cast<double>(g.edges.size());
}

// Ties the igraph graph's storage to this object. It is kept behind a unique_ptr, so
// igraph_destroy runs once, when the benchmark function returns.
struct IgraphGraph {
  igraph_t g;
  IgraphGraph(const Graph& f, bool is_directed) {
    igraph_vector_int_t edges;
    igraph_vector_int_init(&edges, static_cast<igraph_integer_t>(f.edges.size() * 2));
    for (std::size_t i = 0; i < f.edges.size(); ++i) {
      VECTOR(edges)[2 * i] = f.edges[i].from;
      VECTOR(edges)[2 * i + 1] = f.edges[i].to;
    }
    // An undirected graph still gets each relationship once, because igraph itself makes it
    // reachable from both ends; our view needs the explicit second arc.
    igraph_create(&g, &edges, f.nodes, is_directed ? IGRAPH_DIRECTED : IGRAPH_UNDIRECTED);
    igraph_vector_int_destroy(&edges);
  }
  ~IgraphGraph() { igraph_destroy(&g); }
};

// Times body once per iteration and reports the peak of the last one plus the view it read.
// Whatever the caller prepares ahead of this call, such as node selections or start vectors, is
// neither timed nor counted in the peak.
template <class F>
void ours(benchmark::State& state, Graph& g, F&& body) {
  std::uint64_t peak = 0;
  for (auto _ : state) peak = peak_growth(body);
  state.counters["peak_B_per_rel"] = per_rel(g, peak + g.view->bytes());
}

// Counterpart of ours for igraph: builds the graph ahead of the clock, then hands the same graph
// to body on every iteration. A body must therefore leave it unchanged and destroy the vectors it
// creates, or later iterations would start from a different state.
template <class F>
void igraph_ref(benchmark::State& state, Graph& g, bool is_directed, F&& body) {
  std::unique_ptr<IgraphGraph> ig;
  const std::uint64_t graph_bytes = peak_growth([&] { ig = std::make_unique<IgraphGraph>(g, is_directed); });
  std::uint64_t peak = 0;
  for (auto _ : state) peak = peak_growth([&] { body(ig->g); });
  state.counters["peak_B_per_rel"] = per_rel(g, peak + graph_bytes);
}

// ---- PageRank ---------------------------------------------------------------------------

PageRankOptions twenty_iterations() {
  PageRankOptions o;
  // With a tolerance of 0 the cap of 20 decides when to stop, so the amount of work is fixed and
  // equals the n_iterations(20) given to Boost.
  o.tolerance = 0;
  o.max_iterations = 20;
  return o;
}

void pagerank_ours(benchmark::State& state) {
  Graph& g = directed();
  const SelectedNodes all = SelectedNodes::all(g.nodes);
  ours(state, g, [&] { benchmark::DoNotOptimize(must(pagerank_run(*g.view, g.nodes, all, twenty_iterations()), "pr")); });
}
BENCHMARK(pagerank_ours)->Name("gds_pagerank_igraph/ours")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(pagerank_ours)->Name("gds_pagerank_bgl/ours")->Unit(benchmark::kMillisecond)->Iterations(3);
// The serial kernel is the reference here. Both rows of this pair use wall time, because the CPU
// time of the calling thread would miss work done on other threads.
BENCHMARK(pagerank_ours)->Name("gds_pagerank_parallel/ref")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void pagerank_parallel(benchmark::State& state) {
  Graph& g = directed();
  const SelectedNodes all = SelectedNodes::all(g.nodes);
  // One start value per node, built ahead of the clock. Its length has to match the view's node
  // count.
  const std::vector<double> base(g.nodes, 1.0);
  ours(state, g, [&] {
    benchmark::DoNotOptimize(must(pagerank_pull_kernel(*g.view, all, base, twenty_iterations(), 4), "pr4"));
  });
}
BENCHMARK(pagerank_parallel)->Name("gds_pagerank_parallel/ours")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The worker count is all that differs between the two rows built on this function, so their ratio
// shows scaling and not a change of kernel.
void pagerank_pull(benchmark::State& state, unsigned workers) {
  Graph& g = directed();
  const SelectedNodes all = SelectedNodes::all(g.nodes);
  const std::vector<double> base(g.nodes, 1.0);
  ours(state, g, [&] {
    benchmark::DoNotOptimize(must(pagerank_pull_kernel(*g.view, all, base, twenty_iterations(), workers), "pull"));
  });
}
// BENCHMARK registers a function that takes the state alone, so each worker count gets a thin
// wrapper.
void pagerank_pull_four(benchmark::State& state) { pagerank_pull(state, 4); }
void pagerank_pull_one(benchmark::State& state) { pagerank_pull(state, 1); }
BENCHMARK(pagerank_pull_four)
    ->Name("gds_pagerank_scaling/ours")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(pagerank_pull_one)
    ->Name("gds_pagerank_scaling/ref")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void pagerank_igraph(benchmark::State& state) {
  igraph_ref(state, directed(), true, [](igraph_t& g) {
    igraph_vector_t scores;
    igraph_vector_init(&scores, 0);
    igraph_real_t value = 0;
    // The two null arguments are the edge weights, so all edges count the same, and the ARPACK
    // options, which PRPACK does not use. The damping of 0.85 is the one passed to Boost below.
    igraph_pagerank(&g, IGRAPH_PAGERANK_ALGO_PRPACK, &scores, &value, igraph_vss_all(), true, 0.85, nullptr, nullptr);
    benchmark::DoNotOptimize(value);
    igraph_vector_destroy(&scores);
  });
}
BENCHMARK(pagerank_igraph)->Name("gds_pagerank_igraph/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

using BglDirected = boost::adjacency_list<boost::vecS, boost::vecS, boost::bidirectionalS>;

// Returns the graph and writes the growth of its build to bytes, so a caller must call this before
// reading that value. A bidirectional list also records incoming edges, which adds to the memory
// charged to Boost.
std::unique_ptr<BglDirected> bgl_graph(const Graph& g, std::uint64_t& bytes) {
  std::unique_ptr<BglDirected> out;
  bytes = peak_growth([&] {
    out = std::make_unique<BglDirected>(g.nodes);
    for (const Edge& e : g.edges) boost::add_edge(e.from, e.to, *out);
  });
  return out;
}

void pagerank_bgl(benchmark::State& state) {
  Graph& g = directed();
  std::uint64_t graph_bytes = 0;
  const auto bgl = bgl_graph(g, graph_bytes);
  std::uint64_t peak = 0;
  for (auto _ : state) {
    peak = peak_growth([&] {
      // Allocated inside the lambda, so the result vector counts in both time and peak.
      std::vector<double> rank(g.nodes);
      // The property map lets Boost write through the vector's iterator, using the vertex number
      // as position; the vector must hold one entry per node.
      boost::graph::page_rank(*bgl, boost::make_iterator_property_map(rank.begin(), get(boost::vertex_index, *bgl)),
                              boost::graph::n_iterations(20), 0.85);
      benchmark::DoNotOptimize(rank.data());
    });
  }
  state.counters["peak_B_per_rel"] = per_rel(g, peak + graph_bytes);
}
BENCHMARK(pagerank_bgl)->Name("gds_pagerank_bgl/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- betweenness from 16 sources --------------------------------------------------------

std::vector<std::uint64_t> sixteen_sources(const Graph& g) {
  // Spreads the sources evenly over the node range: for 1,000,000 nodes the step is 62,500 and
  // they run from 0 to 937,500. Below 16 nodes the integer division gives a step of 0 and all
  // sixteen entries are node 0.
  std::vector<std::uint64_t> out;
  for (std::uint64_t k = 0; k < 16; ++k) out.push_back(k * (g.nodes / 16));
  return out;
}

void betweenness_ours(benchmark::State& state) {
  Graph& g = directed();
  // Made from the same list as the igraph side, so both accumulate paths from identical sources.
  const SelectedNodes sources = SelectedNodes::of(g.nodes, sixteen_sources(g));
  ours(state, g, [&] { benchmark::DoNotOptimize(must(betweenness_run(*g.view, sources, false), "betweenness")); });
}
BENCHMARK(betweenness_ours)->Name("gds_betweenness/ours")->Unit(benchmark::kMillisecond)->Iterations(2);

void betweenness_igraph(benchmark::State& state) {
  Graph& g = directed();
  const auto sources = sixteen_sources(g);
  igraph_ref(state, g, true, [&](igraph_t& ig) {
    igraph_vector_int_t ids;
    igraph_vector_int_init(&ids, static_cast<igraph_integer_t>(sources.size()));
    for (std::size_t i = 0; i < sources.size(); ++i) VECTOR(ids)[i] = static_cast<igraph_integer_t>(sources[i]);
    igraph_vector_t res;
    igraph_vector_init(&res, 0);
    // The source selector refers to ids and does not copy it, so ids may be destroyed only after
    // this call. All vertices are targets, and the null weights make path lengths plain edge
    // counts.
    igraph_betweenness_subset(&ig, &res, igraph_vss_all(), true, igraph_vss_vector(&ids), igraph_vss_all(), nullptr);
    benchmark::DoNotOptimize(VECTOR(res));
    igraph_vector_destroy(&res);
    igraph_vector_int_destroy(&ids);
  });
}
BENCHMARK(betweenness_igraph)->Name("gds_betweenness/ref")->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- strongly connected components ----------------------------------------------------

void scc_ours(benchmark::State& state) {
  Graph& g = directed();
  ours(state, g, [&] { benchmark::DoNotOptimize(must(scc_run(*g.view), "scc")); });
}
// Registered twice so that each reference's goal finds its own "/ours" row.
BENCHMARK(scc_ours)->Name("gds_scc_igraph/ours")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(scc_ours)->Name("gds_scc_bgl/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

void scc_igraph(benchmark::State& state) {
  igraph_ref(state, directed(), true, [](igraph_t& g) {
    igraph_vector_int_t membership;
    igraph_vector_int_init(&membership, 0);
    igraph_integer_t count = 0;
    // IGRAPH_STRONG follows edge direction, which is why the graph is built directed; on an
    // undirected one the strong and weak components coincide.
    igraph_connected_components(&g, &membership, nullptr, &count, IGRAPH_STRONG);
    benchmark::DoNotOptimize(count);
    igraph_vector_int_destroy(&membership);
  });
}
BENCHMARK(scc_igraph)->Name("gds_scc_igraph/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

void scc_bgl(benchmark::State& state) {
  Graph& g = directed();
  std::uint64_t graph_bytes = 0;
  const auto bgl = bgl_graph(g, graph_bytes);
  std::uint64_t peak = 0;
  for (auto _ : state) {
    peak = peak_growth([&] {
      // Created per run, so its 4 bytes per node are already in the measured peak and need no
      // separate term in the counter.
      std::vector<int> component(g.nodes);
      benchmark::DoNotOptimize(boost::strong_components(
          *bgl, boost::make_iterator_property_map(component.begin(), get(boost::vertex_index, *bgl))));
    });
  }
  state.counters["peak_B_per_rel"] = per_rel(g, peak + graph_bytes);
}
BENCHMARK(scc_bgl)->Name("gds_scc_bgl/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- communities ----------------------------------------------------------------------

void lpa_ours(benchmark::State& state) {
  Graph& g = communities();
  const SelectedNodes all = SelectedNodes::all(g.nodes);
  ours(state, g, [&] { benchmark::DoNotOptimize(must(label_propagation_run(*g.view, all, nullptr), "lpa")); });
}
BENCHMARK(lpa_ours)->Name("gds_lpa/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

void lpa_igraph(benchmark::State& state) {
  igraph_ref(state, communities(), false, [](igraph_t& g) {
    igraph_vector_int_t membership;
    igraph_vector_int_init(&membership, 0);
    // Null weights, start labels and fixed flags mean equal edges, a label of its own for every
    // vertex at the start, and no vertex held in place.
    igraph_community_label_propagation(&g, &membership, IGRAPH_ALL, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(VECTOR(membership));
    igraph_vector_int_destroy(&membership);
  });
}
BENCHMARK(lpa_igraph)->Name("gds_lpa/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

void louvain_ours(benchmark::State& state) {
  Graph& g = communities();
  // Lives outside the lambda so the value outlasts the timed runs; the counter shows the last
  // run's modularity.
  double q = 0;
  ours(state, g, [&] { q = must(louvain_run(*g.view, 10, 10, 0.0001), "louvain").modularity; });
  state.counters["modularity"] = q;
}
BENCHMARK(louvain_ours)->Name("gds_louvain/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

void louvain_igraph(benchmark::State& state) {
  double q = 0;
  igraph_ref(state, communities(), false, [&](igraph_t& g) {
    igraph_vector_int_t membership;
    igraph_vector_int_init(&membership, 0);
    igraph_vector_t modularity;
    igraph_vector_init(&modularity, 0);
    // The null after the resolution-1.0 membership skips the per-level memberships, so igraph
    // returns the final grouping and one modularity value per level.
    igraph_community_multilevel(&g, nullptr, 1.0, &membership, nullptr, &modularity);
    // The last entry belongs to the final level, the counterpart of the single modularity our run
    // returns.
    q = igraph_vector_tail(&modularity);
    igraph_vector_destroy(&modularity);
    igraph_vector_int_destroy(&membership);
  });
  state.counters["modularity"] = q;
}
BENCHMARK(louvain_igraph)->Name("gds_louvain/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

void leiden_ours(benchmark::State& state) {
  Graph& g = communities();
  // Built once and kept in scope, since every run receives a pointer into its map. The fixed seed
  // makes the runs repeatable.
  const Value config = Value::map(ValueMap({{"randomSeed", Value::integer(1)}}));
  double q = 0;
  // Takes the last entry of the list, which must not be empty, to set against igraph's final
  // modularity.
  ours(state, g, [&] { q = must(leiden_run(*g.view, &config.as_map()), "leiden").modularities.back(); });
  state.counters["modularity"] = q;
}
BENCHMARK(leiden_ours)->Name("gds_leiden/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

void leiden_igraph(benchmark::State& state) {
  double q = 0;
  igraph_ref(state, communities(), false, [&](igraph_t& g) {
    // Reseeding inside the lambda starts every iteration from the same random state, so the
    // iterations do the same work.
    igraph_rng_seed(igraph_rng_default(), 1);
    // The modularity objective: node weights the degrees, resolution 1 / 2m.
    igraph_vector_t degrees;
    igraph_vector_init(&degrees, 0);
    // Without edge weights the strength of a vertex is its degree, with self-loops counted. It has
    // to be computed first, because the Leiden call takes it as node weights.
    igraph_strength(&g, &degrees, igraph_vss_all(), IGRAPH_ALL, true, nullptr);
    igraph_vector_int_t membership;
    igraph_vector_int_init(&membership, 0);
    igraph_integer_t clusters = 0;
    igraph_real_t quality = 0;
    // For about 991,000 edges the resolution is 1 / 1,982,000, roughly 0.0000005. The false flag
    // makes igraph start from single vertices and not from the membership passed in, and the 2 is
    // the number of iterations.
    igraph_community_leiden(&g, nullptr, &degrees, 1.0 / (2.0 * static_cast<double>(igraph_ecount(&g))), 0.01, false,
                            2, &membership, &clusters, &quality);
    // Computes plain modularity from the final membership at resolution 1.0, so the counter is on
    // the same scale as the Louvain figure above. The call sits inside the lambda and so is part
    // of the timed run.
    igraph_modularity(&g, &membership, nullptr, 1.0, false, &q);
    igraph_vector_int_destroy(&membership);
    igraph_vector_destroy(&degrees);
  });
  state.counters["modularity"] = q;
}
BENCHMARK(leiden_igraph)->Name("gds_leiden/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
