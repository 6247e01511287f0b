// Similarity at concurrency 1. Node similarity: 100,000 left nodes with 10
// seeded right neighbours each among 200,000 (1M relationships), JACCARD,
// topK 10, with a tiny positive cutoff so only pairs sharing a neighbour are
// scored; igraph scores the same candidate pairs. KNN: 10,000 seeded
// 8-dimensional vectors under COSINE, topK 10, by sampled descent; the
// counters give its recall against exact mode and how many times fewer
// comparisons it made, and hnswlib builds and queries an index of the same
// vectors beside it. Each pair prints its peak resident growth per
// relationship (per vector for KNN) as "peak_B_per_rel".
#include <benchmark/benchmark.h>
#include <hnswlib/hnswlib.h>
#include <igraph.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "bench_memory.h"
#include "bench_ratio.h"
#include "query/gds/algorithms/adjacency_view.h"
#include "query/gds/projected_graph.h"
#include "query/gds/similarity/knn.h"
#include "query/gds/similarity/node_similarity.h"
#include "util/heap.h"
#include "util/split_mix.h"

namespace {

using namespace qdb;

constexpr std::uint64_t kLeft = 100'000;
constexpr std::uint64_t kRight = 200'000;
constexpr std::uint64_t kDegree = 10;
constexpr std::uint64_t kVectors = 10'000;
constexpr std::uint64_t kDimension = 8;
constexpr std::uint64_t kTopK = 10;

// Left nodes take ids 0 to 99,999 and right nodes 100,000 to 299,999, so subtracting kLeft turns a
// right id into an index from 0.
struct Bipartite {
  std::uint64_t n = kLeft + kRight;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;  // left -> right, distinct per left node
  AdjacencyView view;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> candidates;  // u < v sharing a neighbour
};

const Bipartite& bipartite() {
  static const Bipartite b = [] {
    Bipartite out;
    SplitMix64 rng{11};
    std::vector<std::uint64_t> offsets(out.n + 1, 0);
    std::vector<Arc> arcs;
    // The reverse index: for each right node, the left nodes that picked it. u only grows, so
    // every list is ascending.
    std::vector<std::vector<std::uint64_t>> holders(kRight);
    for (std::uint64_t u = 0; u < kLeft; ++u) {
      // The set ignores a repeated draw, so drawing goes on until there are ten distinct
      // neighbours, and it yields them in ascending order, which leaves each node's arcs sorted by
      // target.
      std::set<std::uint64_t> picked;
      while (picked.size() < kDegree) picked.insert(kLeft + rng.below(kRight));
      for (const std::uint64_t t : picked) {
        out.edges.emplace_back(u, t);
        arcs.push_back({t, 1.0});
        holders[t - kLeft].push_back(u);
      }
      // Closes the range of node u: node 0 ends at 10 and node 1 at 20.
      offsets[u + 1] = arcs.size();
    }
    // Right nodes have no outgoing arcs, so their ranges all begin and end at 1,000,000. The view
    // still needs an offset for each of them.
    for (std::uint64_t v = kLeft; v < out.n; ++v) offsets[v + 1] = arcs.size();
    out.view = AdjacencyView(std::move(offsets), std::move(arcs));
    for (const auto& h : holders) {
      for (std::size_t i = 0; i < h.size(); ++i) {
        // Every two left nodes that share this right node form a candidate; five holders give 10
        // pairs. Because the list is ascending, the smaller id comes first, so a pair has only one
        // spelling.
        for (std::size_t j = i + 1; j < h.size(); ++j) out.candidates.emplace_back(h[i], h[j]);
      }
    }
    // Two nodes sharing several neighbours were added once for each. unique drops only adjacent
    // repeats, so the sort has to come first.
    std::ranges::sort(out.candidates);
    const auto [end, last] = std::ranges::unique(out.candidates);
    out.candidates.erase(end, last);
    return out;
  }();
  return b;
}

QDB_BENCH_GOAL("node_similarity_jaccard", 1.5, "igraph igraph_similarity_jaccard_pairs");

void BM_NodeSimilarityOurs(benchmark::State& state) {
  const Bipartite& b = bipartite();
  // Any cutoff above zero and below the smallest real score would do. Two nodes with ten
  // neighbours each and one in common score 1 / 19, about 0.053, so 1e-9 removes only pairs that
  // share nothing.
  const ValueMap config({{"similarityCutoff", Value::float64(1e-9)}, {"topK", Value::integer(static_cast<std::int64_t>(kTopK))}});
  const SelectedNodes all = SelectedNodes::all(b.n);
  std::uint64_t peak = 0;
  std::size_t pairs = 0;
  for (auto _ : state) {
    peak = peak_growth([&] {
      auto got = node_similarity(b.view, all, &config);
      if (!got) std::abort();
      pairs = got->size();
      benchmark::DoNotOptimize(got);
    });
  }
  // The two counters measure different things: pairs is the size of our result after cutoff and
  // topK, candidates the number of unordered pairs igraph is asked to score.
  state.counters["pairs"] = static_cast<double>(pairs);
  state.counters["candidates"] = static_cast<double>(b.candidates.size());
  state.counters["peak_B_per_rel"] = static_cast<double>(peak) / static_cast<double>(b.edges.size());
}
BENCHMARK(BM_NodeSimilarityOurs)->Name("node_similarity_jaccard/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NodeSimilarityIgraph(benchmark::State& state) {
  const Bipartite& b = bipartite();
  igraph_vector_int_t edges;
  igraph_vector_int_init(&edges, static_cast<igraph_integer_t>(2 * b.edges.size()));
  for (std::size_t i = 0; i < b.edges.size(); ++i) {
    VECTOR(edges)[2 * i] = static_cast<igraph_integer_t>(b.edges[i].first);
    VECTOR(edges)[2 * i + 1] = static_cast<igraph_integer_t>(b.edges[i].second);
  }
  igraph_t graph;
  // Uses the same node count and ids as the view, so the candidate ids need no translation.
  igraph_create(&graph, &edges, static_cast<igraph_integer_t>(b.n), IGRAPH_DIRECTED);
  igraph_vector_int_t pairs;
  // The candidates as a flat list, two slots per pair. They are prepared outside the timing, so
  // igraph is timed on scoring alone, while our run also has to find the pairs.
  igraph_vector_int_init(&pairs, static_cast<igraph_integer_t>(2 * b.candidates.size()));
  for (std::size_t i = 0; i < b.candidates.size(); ++i) {
    VECTOR(pairs)[2 * i] = static_cast<igraph_integer_t>(b.candidates[i].first);
    VECTOR(pairs)[2 * i + 1] = static_cast<igraph_integer_t>(b.candidates[i].second);
  }
  std::uint64_t peak = 0;
  for (auto _ : state) {
    peak = peak_growth([&] {
      igraph_vector_t scores;
      igraph_vector_init(&scores, 0);
      // IGRAPH_OUT compares outgoing neighbours, the only kind left nodes have. The false keeps a
      // node out of its own neighbour set, which would otherwise change the scores.
      igraph_similarity_jaccard_pairs(&graph, &scores, &pairs, IGRAPH_OUT, false);
      benchmark::DoNotOptimize(VECTOR(scores)[0]);
      igraph_vector_destroy(&scores);
    });
  }
  state.counters["peak_B_per_rel"] = static_cast<double>(peak) / static_cast<double>(b.edges.size());
  igraph_vector_int_destroy(&pairs);
  igraph_destroy(&graph);
  igraph_vector_int_destroy(&edges);
}
BENCHMARK(BM_NodeSimilarityIgraph)->Name("node_similarity_jaccard/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

struct Vectors {
  // Vector i occupies kDimension floats from i * kDimension, the layout hnswlib reads.
  std::vector<float> flat;
  ProjectedGraph graph;
  // Directed (node, neighbour) pairs: (3, 7) may be present without (7, 3), since being among the
  // nearest is not mutual.
  std::set<std::pair<std::uint64_t, std::uint64_t>> exact;
  std::uint64_t exact_comparisons = 0;
};

const Vectors& vectors() {
  static const Vectors v = [] {
    Vectors out;
    SplitMix64 rng{13};
    for (std::uint64_t i = 0; i < kVectors; ++i) {
      std::vector<Value> items;
      for (std::uint64_t d = 0; d < kDimension; ++d) {
        // Stretches the draw to both signs, 0.25 becoming -0.5. The same x goes to the flat array
        // as a float and to the graph as a double, so both libraries see the same vectors up to
        // rounding.
        const double x = rng.unit() * 2 - 1;
        out.flat.push_back(static_cast<float>(x));
        items.push_back(Value::float64(x));
      }
      // The id equals the position, so graph nodes, flat rows and hnswlib labels all use the same
      // number.
      out.graph.node_ids.push_back(NodeId(i));
      out.graph.node_labels.push_back({"V"});
      out.graph.node_stamps.push_back(0);
      out.graph.node_maps.push_back(Value::null());
      out.graph.node_properties.push_back({{"v", Value::list(std::move(items))}});
    }
    // Exact mode supplies the reference answer for both recall counters and the comparison count
    // that the sampled run is measured against. It runs once, outside the timing.
    const ValueMap config({{"nodeProperties", Value::string("v")},
                           {"topK", Value::integer(static_cast<std::int64_t>(kTopK))},
                           {"exact", Value::boolean(true)}});
    StatisticsMap stats;
    auto pairs = knn_run(out.graph, &config, SelectedNodes::all(kVectors), stats);
    if (!pairs) std::abort();
    for (const ScoredPair& p : *pairs) out.exact.insert({p.source, p.target});
    out.exact_comparisons = static_cast<std::uint64_t>(stats.at("nodePairsConsidered").as_int());
    return out;
  }();
  return v;
}

// The counter names must match the keys set in state.counters. The 4.0 is the 25% limit turned
// over: 1 / 0.25.
QDB_BENCH_COUNTER_GOAL("knn_descent/ours", "recall", 0.9, "recall of exact mode's neighbours");
QDB_BENCH_COUNTER_GOAL("knn_descent/ours", "exact_per_descent_comparisons", 4.0,
                       "at most 25% of exact mode's comparisons");

void BM_KnnDescentOurs(benchmark::State& state) {
  const Vectors& v = vectors();
  // Without "exact" the run samples; the fixed seed keeps its random choices from varying between
  // runs.
  const ValueMap config({{"nodeProperties", Value::string("v")},
                         {"topK", Value::integer(static_cast<std::int64_t>(kTopK))},
                         {"randomSeed", Value::integer(42)}});
  std::uint64_t peak = 0;
  std::uint64_t comparisons = 0;
  std::uint64_t found = 0;
  for (auto _ : state) {
    peak = peak_growth([&] {
      StatisticsMap stats;
      auto pairs = knn_run(v.graph, &config, SelectedNodes::all(kVectors), stats);
      if (!pairs) std::abort();
      comparisons = static_cast<std::uint64_t>(stats.at("nodePairsConsidered").as_int());
      // Reset in each iteration; otherwise three iterations would add up and recall could pass 1.
      found = 0;
      for (const ScoredPair& p : *pairs) found += v.exact.contains({p.source, p.target}) ? 1 : 0;
    });
  }
  state.counters["recall"] = static_cast<double>(found) / static_cast<double>(v.exact.size());
  // The max guards against dividing by zero. With 50 million exact and 10 million sampled
  // comparisons the counter reads 5, which meets the goal.
  state.counters["exact_per_descent_comparisons"] =
      static_cast<double>(v.exact_comparisons) / static_cast<double>(std::max<std::uint64_t>(comparisons, 1));
  state.counters["peak_B_per_rel"] = static_cast<double>(peak) / static_cast<double>(kVectors);
}
BENCHMARK(BM_KnnDescentOurs)->Name("knn_descent/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

// Cosine as hnswlib measures it: inner product over normalised vectors.
void BM_KnnHnswlib(benchmark::State& state) {
  const Vectors& v = vectors();
  // Normalised in place, so it works on a copy and the shared vectors stay as they are.
  std::vector<float> normal = v.flat;
  for (std::uint64_t i = 0; i < kVectors; ++i) {
    float sum = 0;
    for (std::uint64_t d = 0; d < kDimension; ++d) sum += normal[i * kDimension + d] * normal[i * kDimension + d];
    // Dividing by the length makes the inner product equal the cosine: (3, 4) has length 5 and
    // becomes (0.6, 0.8).
    const float norm = std::sqrt(sum);
    for (std::uint64_t d = 0; d < kDimension; ++d) normal[i * kDimension + d] /= norm;
  }
  std::uint64_t peak = 0;
  std::uint64_t found = 0;
  for (auto _ : state) {
    peak = peak_growth([&] {
      hnswlib::InnerProductSpace space(kDimension);
      // The index keeps using space, so space is declared first and destroyed last. kVectors is
      // the capacity; adding more points than that would throw.
      hnswlib::HierarchicalNSW<float> index(&space, kVectors, 16, 200, 100);
      // The row number is the label, which lets results be looked up in exact directly. Both
      // building and querying fall inside the timed lambda.
      for (std::uint64_t i = 0; i < kVectors; ++i) index.addPoint(normal.data() + i * kDimension, i);
      // The search list must be at least as long as the number of results asked for, here 11.
      index.setEf(64);
      found = 0;
      for (std::uint64_t i = 0; i < kVectors; ++i) {
        // The queried vector is in the index itself and normally comes back as its own nearest, so
        // one extra result is requested and the vector's own label is skipped below.
        auto near = index.searchKnn(normal.data() + i * kDimension, kTopK + 1);
        // The queue yields the farthest result first, which does not matter as hits are only
        // counted.
        for (; !near.empty(); near.pop()) {
          const auto label = static_cast<std::uint64_t>(near.top().second);
          if (label != i && v.exact.contains({i, label})) ++found;
        }
      }
    });
  }
  state.counters["recall"] = static_cast<double>(found) / static_cast<double>(v.exact.size());
  state.counters["peak_B_per_rel"] = static_cast<double>(peak) / static_cast<double>(kVectors);
}
BENCHMARK(BM_KnnHnswlib)->Name("knn_descent/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
