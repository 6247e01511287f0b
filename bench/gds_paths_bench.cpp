// Shortest paths on a seeded weighted grid (about 4M relationships, both
// directions of every edge): our Dijkstra tree against BGL's
// dijkstra_shortest_paths, A* with the geographic estimate against BGL's
// astar_search with the same estimate, the hourglass search against our
// Dijkstra over eight seeded point-to-point pairs, whose costs must agree, and Yen's
// ten shortest paths on a 100 x 100 grid against igraph's
// igraph_get_k_shortest_paths. Each pair prints its peak resident growth per
// relationship ("peak_B_per_rel").
#include <benchmark/benchmark.h>
#include <igraph.h>

#include <boost/graph/astar_search.hpp>
#include <boost/graph/compressed_sparse_row_graph.hpp>
#include <boost/graph/dijkstra_shortest_paths.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_memory.h"
#include "bench_ratio.h"
#include "query/gds/paths/dijkstra.h"
#include "query/gds/paths/hourglass.h"
#include "query/gds/paths/path_finding.h"
#include "query/gds/paths/target_search.h"
#include "query/gds/paths/yen.h"
#include "util/heap.h"
#include "util/split_mix.h"

namespace {

using namespace qdb;

// A side of 1,000 gives 1,000,000 nodes and 2 * 1,000 * 999 = 1,998,000 edges, stored as 3,996,000
// relationships. The Yen grid has 10,000 nodes and 39,600 relationships.
constexpr std::uint64_t kSide = 1000;
constexpr std::uint64_t kYenSide = 100;
constexpr std::uint64_t kYenPaths = 10;

// The same graph in two forms: from, to and weight are parallel lists, entry i being one
// relationship, from which the BGL and igraph graphs are built; view is the adjacency form our
// searches read.
struct Grid {
  std::uint64_t side = 0;
  std::uint64_t n = 0;
  std::vector<std::uint64_t> from;
  std::vector<std::uint64_t> to;
  std::vector<double> weight;
  AdjacencyView view;
  LocationTable locations;  // (column, row), cartesian
};

// Weights are whole numbers, so path costs add up without rounding in a double. That is what lets
// the benchmarks compare costs from different searches with != and no tolerance.
Grid make_grid(std::uint64_t side) {
  Grid out;
  out.side = side;
  out.n = side * side;
  SplitMix64 rng{7};
  // Writes both directions with one weight, so the directed lists behave as an undirected grid.
  auto add = [&](std::uint64_t a, std::uint64_t b) {
    const double w = static_cast<double>(1 + rng.below(100));
    out.from.push_back(a);
    out.to.push_back(b);
    out.weight.push_back(w);
    out.from.push_back(b);
    out.to.push_back(a);
    out.weight.push_back(w);
  };
  for (std::uint64_t r = 0; r < side; ++r) {
    for (std::uint64_t c = 0; c < side; ++c) {
      const std::uint64_t v = r * side + c;
      // Each node links only to its right and lower neighbour, since add supplies the way back;
      // linking all four would double every edge. The bounds matter: with side 3, node 2 ends its
      // row, and v + 1 would wrongly join it to node 3 in the next row.
      if (c + 1 < side) add(v, v + 1);
      if (r + 1 < side) add(v, v + side);
    }
  }
  std::vector<std::uint64_t> offsets(out.n + 1, 0);
  // Counts go one slot to the right, so the running sum below turns them into start positions.
  // With side 2 each of the four nodes has two relationships, and 0,2,2,2,2 becomes 0,2,4,6,8.
  for (const std::uint64_t s : out.from) ++offsets[s + 1];
  for (std::uint64_t i = 0; i < out.n; ++i) offsets[i + 1] += offsets[i];
  std::vector<Arc> arcs(out.from.size());
  // A second copy of the starts serves as write cursors, so offsets stays intact while the cursors
  // advance.
  std::vector<std::uint64_t> fill(offsets.begin(), offsets.end() - 1);
  for (std::size_t i = 0; i < out.from.size(); ++i) arcs[fill[out.from[i]]++] = {out.to[i], out.weight[i]};
  for (std::uint64_t u = 0; u < out.n; ++u) {
    // The range of node u ends where that of u + 1 begins; the extra last offset makes this hold
    // for the final node too.
    sort_arcs(std::span<Arc>(arcs.data() + offsets[u], offsets[u + 1] - offsets[u]));
  }
  // Both vectors are moved from here, so any use of them has to come before this line.
  out.view = AdjacencyView(std::move(offsets), std::move(arcs));
  out.locations.resize(out.n);
  for (std::uint64_t v = 0; v < out.n; ++v) {
    // Node v = row * side + column is taken apart again: with side 1,000, node 2,005 lies at
    // column 5, row 2. Neighbours are therefore exactly one unit apart.
    out.locations[v] = GeoPoint{7203, {static_cast<double>(v % side), static_cast<double>(v / side)}};
  }
  return out;
}

// Built on the first call and shared by the Dijkstra, A* and hourglass pairs. The benchmarks fetch
// it before their loops, so building it is not timed.
const Grid& grid() {
  static const Grid g = make_grid(kSide);
  return g;
}

const Grid& yen_grid() {
  static const Grid g = make_grid(kYenSide);
  return g;
}

void peak_counter(benchmark::State& state, std::uint64_t bytes, const Grid& g) {
  // Divides by the stored relationships, both directions counted. An array of one double per node
  // on the large grid is 8,000,000 bytes over 3,996,000, about 2 bytes per relationship.
  state.counters["peak_B_per_rel"] = static_cast<double>(bytes) / static_cast<double>(g.from.size());
}

QDB_BENCH_GOAL("dijkstra_grid", 1.5, "BGL dijkstra_shortest_paths");
QDB_BENCH_GOAL("hourglass_point_to_point", 1.0 / 1.5, "our Dijkstra to one target");
QDB_BENCH_GOAL("astar_grid", 1.5, "BGL astar_search");
QDB_BENCH_GOAL("yen_grid", 2.0, "igraph igraph_get_k_shortest_paths");

void BM_DijkstraOurs(benchmark::State& state) {
  const Grid& g = grid();
  std::uint64_t peak = 0;
  for (auto _ : state) {
    // The tree lives and dies inside the lambda, so one iteration's memory is released before the
    // next. peak is overwritten each time, so the counter shows the last iteration.
    peak = peak_growth([&] {
      auto tree = dijkstra_run(g.view, 0);
      // A failed run ends the program instead of being reported as a very fast one.
      if (!tree) std::abort();
      benchmark::DoNotOptimize(tree->distances.back());
    });
  }
  peak_counter(state, peak, g);
}
BENCHMARK(BM_DijkstraOurs)->Name("dijkstra_grid/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

using Csr = boost::compressed_sparse_row_graph<boost::directedS, boost::no_property, double>;

Csr boost_graph(const Grid& g) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
  edges.reserve(g.from.size());
  for (std::size_t i = 0; i < g.from.size(); ++i) edges.emplace_back(g.from[i], g.to[i]);
  // The multi-pass constructor walks the edges more than once, hence the real vector. Weights are
  // matched to edges by position, so edges must keep the order of g.from.
  return Csr(boost::edges_are_unsorted_multi_pass, edges.begin(), edges.end(), g.weight.begin(), g.n);
}

void BM_DijkstraBoost(benchmark::State& state) {
  const Grid& g = grid();
  const Csr csr = boost_graph(g);
  std::uint64_t peak = 0;
  for (auto _ : state) {
    peak = peak_growth([&] {
      // Allocated inside the lambda so that the distance array counts towards BGL's time and peak,
      // as our tree does for us.
      std::vector<double> dist(g.n);
      boost::dijkstra_shortest_paths(csr, 0, boost::weight_map(boost::get(boost::edge_bundle, csr))
                                                 .distance_map(boost::make_iterator_property_map(
                                                     dist.begin(), boost::get(boost::vertex_index, csr))));
      benchmark::DoNotOptimize(dist.back());
    });
  }
  peak_counter(state, peak, g);
}
BENCHMARK(BM_DijkstraBoost)->Name("dijkstra_grid/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

// With side 1,000 this is 500,000 + 500, row 500 and column 500. It needs an even side: with side
// 5 it gives 12 + 2 = 14, the end of row 2 and not its middle.
std::uint64_t centre(const Grid& g) { return g.n / 2 + g.side / 2; }

void BM_AstarOurs(benchmark::State& state) {
  const Grid& g = grid();
  const std::uint64_t target = centre(g);
  // A full tree, computed outside the timing, supplies the cost that the A* path has to match.
  const auto tree = dijkstra_run(g.view, 0);
  std::uint64_t peak = 0;
  for (auto _ : state) {
    peak = peak_growth([&] {
      // What the procedure does per target: the scale over the located arcs,
      // then the search.
      GeoHeuristicContext context{astar_heuristic_scale(g.view, g.n, g.locations), g.locations, target};
      // The lambda holds context by reference, so context must outlive the search.
      const PathHeuristic heuristic = [&context](std::uint64_t v) { return geo_heuristic(context, v); };
      auto path = target_path_search(g.view, 0, target, {}, heuristic);
      // An estimate that overshoots the true cost could make A* return a dearer path; this check
      // stops the run if that happens.
      if (!path || path->costs.back() != tree->distances[target]) std::abort();
      benchmark::DoNotOptimize(path);
    });
  }
  peak_counter(state, peak, g);
}
BENCHMARK(BM_AstarOurs)->Name("astar_grid/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

// Carries no data; throwing it is how the visitor leaves astar_search, which has no return value
// or flag for stopping early.
struct FoundGoal {};

struct GoalVisitor : boost::default_astar_visitor {
  std::uint64_t goal = 0;
  explicit GoalVisitor(std::uint64_t g) : goal(g) {}
  template <class Graph>
  void examine_vertex(std::uint64_t u, const Graph&) {
    // examine_vertex runs when a vertex leaves the queue. With a consistent estimate its distance
    // is final by then, whereas stopping when the goal is first discovered could leave a cost that
    // a later path improves.
    if (u == goal) throw FoundGoal{};
  }
};

// BGL passes the heuristic by value, so it holds only a pointer; the context it points to must
// live as long as the search.
struct GeoEstimate : boost::astar_heuristic<Csr, double> {
  const GeoHeuristicContext* context = nullptr;
  explicit GeoEstimate(const GeoHeuristicContext* c) : context(c) {}
  double operator()(std::uint64_t v) const { return geo_heuristic(*context, v); }
};

void BM_AstarBoost(benchmark::State& state) {
  const Grid& g = grid();
  const Csr csr = boost_graph(g);
  const std::uint64_t target = centre(g);
  const auto tree = dijkstra_run(g.view, 0);
  std::uint64_t peak = 0;
  for (auto _ : state) {
    peak = peak_growth([&] {
      GeoHeuristicContext context{astar_heuristic_scale(g.view, g.n, g.locations), g.locations, target};
      // astar_search resets the entries of every vertex before it starts, so these arrays need no
      // starting values, and that pass is paid in full even when the search stops early.
      std::vector<double> dist(g.n);
      std::vector<std::uint64_t> pred(g.n);
      try {
        boost::astar_search(csr, 0, GeoEstimate(&context),
                            boost::weight_map(boost::get(boost::edge_bundle, csr))
                                .predecessor_map(boost::make_iterator_property_map(
                                    pred.begin(), boost::get(boost::vertex_index, csr)))
                                .distance_map(boost::make_iterator_property_map(
                                    dist.begin(), boost::get(boost::vertex_index, csr)))
                                .visitor(GoalVisitor(target)));
      } catch (const FoundGoal&) {
      }
      // Reached both after the throw and after a search that ran to its end, so the cost is
      // checked either way.
      if (dist[target] != tree->distances[target]) std::abort();
      benchmark::DoNotOptimize(dist[target]);
    });
  }
  peak_counter(state, peak, g);
}
BENCHMARK(BM_AstarBoost)->Name("astar_grid/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

// Point-to-point pairs drawn from a fixed seed, with their costs from full
// trees (outside the timing).
struct PointPairs {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  // costs[i] belongs to pairs[i].
  std::vector<double> costs;
};

constexpr std::size_t kPointPairs = 8;

const PointPairs& point_pairs() {
  static const PointPairs p = [] {
    const Grid& g = grid();
    PointPairs out;
    SplitMix64 rng{21};
    // A draw with equal ends is dropped and drawn again, so the loop ends with exactly eight pairs
    // that each have a real path to find.
    while (out.pairs.size() < kPointPairs) {
      const std::uint64_t s = rng.below(g.n);
      const std::uint64_t t = rng.below(g.n);
      if (s == t) continue;
      const auto tree = dijkstra_run(g.view, s);
      if (!tree) std::abort();
      out.pairs.emplace_back(s, t);
      out.costs.push_back(tree->distances[t]);
    }
    return out;
  }();
  return p;
}

// As the procedure runs it: the grid's locations and the cheapest cost per
// distance unit, shaded.
void BM_HourglassOurs(benchmark::State& state) {
  const Grid& g = grid();
  // Building the search graph happens before the loop, so neither the time nor the peak includes
  // it.
  const auto graph = build_hourglass_graph(g.view);
  if (!graph) std::abort();
  const PointPairs& pp = point_pairs();
  // The factor lowers every estimate by one part in a billion, well above the rounding error of a
  // double, so that rounding does not lift an estimate over the true cost.
  const double scale = astar_heuristic_scale(g.view, g.n, g.locations) * 0.999999999;
  std::uint64_t peak = 0;
  for (auto _ : state) {
    // All eight searches run in one lambda, so an iteration's time covers the batch and the peak
    // is the highest point across it.
    peak = peak_growth([&] {
      for (std::size_t i = 0; i < pp.pairs.size(); ++i) {
        auto path = hourglass_run(*graph, pp.pairs[i].first, pp.pairs[i].second, scale, g.locations);
        // Two layers are checked: the outer one for a failed run, the inner one for no path. Every
        // pair on the grid is connected, so an empty inner value is also an error.
        if (!path || !path->has_value() || (*path)->costs.back() != pp.costs[i]) std::abort();
        benchmark::DoNotOptimize(path);
      }
    });
  }
  peak_counter(state, peak, g);
}
BENCHMARK(BM_HourglassOurs)->Name("hourglass_point_to_point/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

// Our Dijkstra stops only when the tree is whole, then reads the path out,
// as gds.shortestPath.dijkstra does per source.
void BM_HourglassRef(benchmark::State& state) {
  const Grid& g = grid();
  const PointPairs& pp = point_pairs();
  std::uint64_t peak = 0;
  for (auto _ : state) {
    peak = peak_growth([&] {
      for (std::size_t i = 0; i < pp.pairs.size(); ++i) {
        // Takes only the source, so each pair costs a full tree however near its target lies.
        auto tree = dijkstra_run(g.view, pp.pairs[i].first);
        if (!tree) std::abort();
        auto path = dijkstra_path_to(*tree, pp.pairs[i].first, pp.pairs[i].second);
        if (!path || path->costs.back() != pp.costs[i]) std::abort();
        benchmark::DoNotOptimize(path);
      }
    });
  }
  peak_counter(state, peak, g);
}
BENCHMARK(BM_HourglassRef)->Name("hourglass_point_to_point/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_YenOurs(benchmark::State& state) {
  const Grid& g = yen_grid();
  const std::uint64_t target = centre(g);
  std::uint64_t peak = 0;
  for (auto _ : state) {
    peak = peak_growth([&] {
      auto paths = yen_k_shortest_paths(g.view, 0, target, kYenPaths);
      // The grid has far more than ten loopless paths to the centre, so a shorter result means the
      // search ended early.
      if (!paths || paths->size() != kYenPaths) std::abort();
      benchmark::DoNotOptimize(paths);
    });
  }
  peak_counter(state, peak, g);
}
BENCHMARK(BM_YenOurs)->Name("yen_grid/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_YenIgraph(benchmark::State& state) {
  const Grid& g = yen_grid();
  const std::uint64_t target = centre(g);
  igraph_vector_int_t edges;
  // Sized up front and filled by index: relationship i takes slots 2i and 2i + 1. igraph numbers
  // edges in this order, so weights[i] is the weight of edge i.
  igraph_vector_int_init(&edges, static_cast<igraph_integer_t>(2 * g.from.size()));
  igraph_vector_t weights;
  igraph_vector_init(&weights, static_cast<igraph_integer_t>(g.from.size()));
  for (std::size_t i = 0; i < g.from.size(); ++i) {
    VECTOR(edges)[2 * i] = static_cast<igraph_integer_t>(g.from[i]);
    VECTOR(edges)[2 * i + 1] = static_cast<igraph_integer_t>(g.to[i]);
    VECTOR(weights)[i] = g.weight[i];
  }
  igraph_t graph;
  // Directed, because the lists already hold both directions; an undirected graph would contain
  // every edge twice.
  igraph_create(&graph, &edges, static_cast<igraph_integer_t>(g.n), IGRAPH_DIRECTED);
  // Our result is computed once outside the timing and serves only to check igraph's costs.
  auto ours = yen_k_shortest_paths(g.view, 0, target, kYenPaths);
  std::uint64_t peak = 0;
  for (auto _ : state) {
    peak = peak_growth([&] {
      igraph_vector_int_list_t paths;
      // The lists start empty and the call fills them. They are created and destroyed within the
      // lambda, so each iteration allocates anew and its memory shows in the peak.
      igraph_vector_int_list_init(&paths, 0);
      igraph_vector_int_list_t edge_paths;
      igraph_vector_int_list_init(&edge_paths, 0);
      igraph_get_k_shortest_paths(&graph, &weights, &paths, &edge_paths, static_cast<igraph_integer_t>(kYenPaths), 0,
                                  static_cast<igraph_integer_t>(target), IGRAPH_OUT);
      if (igraph_vector_int_list_size(&edge_paths) != static_cast<igraph_integer_t>(kYenPaths)) std::abort();
      // The k-th cost must be ours: both give the k cheapest loopless paths.
      const igraph_vector_int_t* last = igraph_vector_int_list_get_ptr(&edge_paths, kYenPaths - 1);
      double cost = 0;
      // The path is a list of edge ids, which index weights directly. Costs are compared and not
      // the paths themselves, since equally cheap paths may be chosen differently. This must come
      // before the lists are destroyed, because last points into edge_paths.
      for (igraph_integer_t e = 0; e < igraph_vector_int_size(last); ++e) cost += VECTOR(weights)[VECTOR(*last)[e]];
      if (!ours || cost != ours->back().costs.back()) std::abort();
      igraph_vector_int_list_destroy(&edge_paths);
      igraph_vector_int_list_destroy(&paths);
    });
  }
  peak_counter(state, peak, g);
  igraph_destroy(&graph);
  igraph_vector_destroy(&weights);
  igraph_vector_int_destroy(&edges);
}
BENCHMARK(BM_YenIgraph)->Name("yen_grid/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
