// Shortest paths on a seeded weighted grid (about 4M relationships, both
// directions of every edge): our Dijkstra tree against BGL's
// dijkstra_shortest_paths, and the hourglass search against our Dijkstra for
// one corner-to-corner pair, whose costs must agree.
#include <benchmark/benchmark.h>

#include <boost/graph/compressed_sparse_row_graph.hpp>
#include <boost/graph/dijkstra_shortest_paths.hpp>
#include <cstdio>
#include <cstdlib>

#include "bench_ratio.h"
#include "query/gds/paths/dijkstra.h"
#include "query/gds/paths/hourglass.h"
#include "util/split_mix.h"

namespace {

using namespace qdb;

constexpr std::uint64_t kSide = 1000;

struct Grid {
  std::uint64_t n = kSide * kSide;
  std::vector<std::uint64_t> from;
  std::vector<std::uint64_t> to;
  std::vector<double> weight;
  AdjacencyView view;
};

const Grid& grid() {
  static const Grid g = [] {
    Grid out;
    SplitMix64 rng{7};
    auto add = [&](std::uint64_t a, std::uint64_t b) {
      const double w = static_cast<double>(1 + rng.below(100));
      out.from.push_back(a);
      out.to.push_back(b);
      out.weight.push_back(w);
      out.from.push_back(b);
      out.to.push_back(a);
      out.weight.push_back(w);
    };
    for (std::uint64_t r = 0; r < kSide; ++r) {
      for (std::uint64_t c = 0; c < kSide; ++c) {
        const std::uint64_t v = r * kSide + c;
        if (c + 1 < kSide) add(v, v + 1);
        if (r + 1 < kSide) add(v, v + kSide);
      }
    }
    std::vector<std::uint64_t> offsets(out.n + 1, 0);
    for (const std::uint64_t s : out.from) ++offsets[s + 1];
    for (std::uint64_t i = 0; i < out.n; ++i) offsets[i + 1] += offsets[i];
    std::vector<Arc> arcs(out.from.size());
    std::vector<std::uint64_t> fill(offsets.begin(), offsets.end() - 1);
    for (std::size_t i = 0; i < out.from.size(); ++i) arcs[fill[out.from[i]]++] = {out.to[i], out.weight[i]};
    for (std::uint64_t u = 0; u < out.n; ++u) {
      sort_arcs(std::span<Arc>(arcs.data() + offsets[u], offsets[u + 1] - offsets[u]));
    }
    out.view = AdjacencyView(std::move(offsets), std::move(arcs));
    return out;
  }();
  return g;
}

QDB_BENCH_GOAL("dijkstra_grid", 1.5, "BGL dijkstra_shortest_paths");
QDB_BENCH_GOAL("hourglass_point_to_point", 1.0 / 1.5, "our Dijkstra to one target");

void BM_DijkstraOurs(benchmark::State& state) {
  const Grid& g = grid();
  for (auto _ : state) {
    auto tree = dijkstra_run(g.view, 0);
    if (!tree) std::abort();
    benchmark::DoNotOptimize(tree->distances.back());
  }
}
BENCHMARK(BM_DijkstraOurs)->Name("dijkstra_grid/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DijkstraBoost(benchmark::State& state) {
  const Grid& g = grid();
  using Csr = boost::compressed_sparse_row_graph<boost::directedS, boost::no_property, double>;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
  edges.reserve(g.from.size());
  for (std::size_t i = 0; i < g.from.size(); ++i) edges.emplace_back(g.from[i], g.to[i]);
  const Csr csr(boost::edges_are_unsorted_multi_pass, edges.begin(), edges.end(), g.weight.begin(), g.n);
  std::vector<double> dist(g.n);
  for (auto _ : state) {
    boost::dijkstra_shortest_paths(csr, 0, boost::weight_map(boost::get(boost::edge_bundle, csr))
                                               .distance_map(boost::make_iterator_property_map(
                                                   dist.begin(), boost::get(boost::vertex_index, csr))));
    benchmark::DoNotOptimize(dist.back());
  }
}
BENCHMARK(BM_DijkstraBoost)->Name("dijkstra_grid/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HourglassOurs(benchmark::State& state) {
  const Grid& g = grid();
  const auto graph = build_hourglass_graph(g.view);
  if (!graph) std::abort();
  const std::uint64_t target = g.n / 2 + kSide / 2;
  const auto tree = dijkstra_run(g.view, 0);
  for (auto _ : state) {
    auto path = hourglass_run(*graph, 0, target, 0.0, {});
    if (!path || !path->has_value() || (*path)->costs.back() != tree->distances[target]) std::abort();
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_HourglassOurs)->Name("hourglass_point_to_point/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

// Our Dijkstra stops only when the tree is whole; the point-to-point
// reference is the same search stopped at the target.
void BM_HourglassRef(benchmark::State& state) {
  const Grid& g = grid();
  const std::uint64_t target = g.n / 2 + kSide / 2;
  for (auto _ : state) {
    auto tree = dijkstra_run(g.view, 0);
    if (!tree) std::abort();
    benchmark::DoNotOptimize(dijkstra_path_to(*tree, 0, target));
  }
}
BENCHMARK(BM_HourglassRef)->Name("hourglass_point_to_point/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
