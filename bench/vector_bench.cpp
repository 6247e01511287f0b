// The vector index against hnswlib doing the same job on the same data:
// 100,000 random 128-dimensional vectors of two kinds (see Data), M 16,
// efConstruction 100 and a query ef of 100 on both sides, k 10. Reported beside the times: each side's
// recall@10 against exact search, and the one-off costs of building the
// index by inserts and of rebuilding its graph inside one write (what a
// removal that reaches half of the vectors costs).
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "index/vector_index.h"

namespace {

using namespace qdb;

// Time ratio ours / hnswlib: at least 0.3x its queries per second.
QDB_BENCH_GOAL("hnsw_query", 3.34, "hnswlib searchKnn, M 16, ef 100");
QDB_BENCH_GOAL("hnsw_query_uniform", 3.34, "hnswlib searchKnn, M 16, ef 100");
QDB_BENCH_GOAL("hnsw_build", 3.34, "hnswlib addPoint of every vector, efConstruction 100");

constexpr std::size_t kCount = 100'000;
constexpr std::size_t kDims = 128;
constexpr std::size_t kQueries = 200;
constexpr std::size_t kK = 10;
const LabelId kLabel{1};
const PropKeyId kProp{1};

// One-off costs are timed on the thread's CPU clock: a build takes a minute,
// long enough for other work on a shared machine to skew a wall clock.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double seconds_since(double t0) { return thread_seconds() - t0; }

// Two kinds of random vectors. Uniform: every component independent in
// [0, 1), the worst case for any proximity graph, since all distances
// crowd around one value and no neighbourhood stands out. Embedded: random
// points of a 16-dimensional cube mapped into 128 dimensions by a random
// linear map, closer to real embeddings, whose intrinsic dimension is far
// below their length.
enum class Data { Uniform, Embedded };

std::vector<std::vector<double>> make_vectors(Data kind, std::size_t n, std::uint64_t seed) {
  std::mt19937_64 map_rng(1234);  // the same map for data and queries
  std::uniform_real_distribution<double> sym(-1, 1);
  constexpr std::size_t kIntrinsic = 16;
  std::vector<double> a(kDims * kIntrinsic);
  for (double& x : a) x = sym(map_rng);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::vector<double>> out(n, std::vector<double>(kDims));
  std::vector<double> z(kIntrinsic);
  for (auto& v : out) {
    if (kind == Data::Uniform) {
      for (double& x : v) x = u(rng);
      continue;
    }
    for (double& x : z) x = u(rng);
    for (std::size_t i = 0; i < kDims; ++i) {
      double s = 0;
      for (std::size_t j = 0; j < kIntrinsic; ++j) s += a[i * kIntrinsic + j] * z[j];
      v[i] = s;
    }
  }
  return out;
}

struct Fixture {
  std::vector<std::vector<double>> data;
  std::vector<float> data_f;
  std::vector<std::vector<double>> queries;
  std::vector<float> queries_f;
  std::vector<std::vector<std::uint64_t>> truth;
  VectorIndexSet ours;
  std::unique_ptr<hnswlib::L2Space> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> ref;
  double ours_build_s = 0, ref_build_s = 0;

  explicit Fixture(Data kind) {
    data = make_vectors(kind, kCount, 42);
    queries = make_vectors(kind, kQueries, 43);
    for (const auto& v : data) data_f.insert(data_f.end(), v.begin(), v.end());
    for (const auto& v : queries) queries_f.insert(queries_f.end(), v.begin(), v.end());
    // Exact answers by squared distance, ties by id.
    for (const auto& q : queries) {
      std::vector<std::pair<double, std::uint64_t>> d(kCount);
      for (std::size_t i = 0; i < kCount; ++i) {
        double s = 0;
        for (std::size_t j = 0; j < kDims; ++j) s += (q[j] - data[i][j]) * (q[j] - data[i][j]);
        d[i] = {s, i};
      }
      std::partial_sort(d.begin(), d.begin() + kK, d.end());
      std::vector<std::uint64_t> ids;
      for (std::size_t i = 0; i < kK; ++i) ids.push_back(d[i].second);
      truth.push_back(std::move(ids));
    }
  }

  VectorIndexSet& built_ours() {
    if (ours_build_s == 0) {
      const double t0 = thread_seconds();
      if (!create_vector_index(ours, "v", kLabel, kProp, kDims, VectorSimilarity::Euclidean)) std::abort();
      for (std::size_t i = 0; i < kCount; ++i) vector_index_insert(ours, kLabel, kProp, NodeId(i), data[i]);
      ours_build_s = seconds_since(t0);
    }
    return ours;
  }
  hnswlib::HierarchicalNSW<float>& built_ref() {
    if (!ref) {
      space = std::make_unique<hnswlib::L2Space>(kDims);
      const double t0 = thread_seconds();
      ref = std::make_unique<hnswlib::HierarchicalNSW<float>>(space.get(), kCount, 16, 100, 42);
      for (std::size_t i = 0; i < kCount; ++i) ref->addPoint(data_f.data() + i * kDims, i);
      ref_build_s = seconds_since(t0);
      ref->setEf(100);
    }
    return *ref;
  }

  static double recall(const std::vector<std::uint64_t>& got, const std::vector<std::uint64_t>& want) {
    std::size_t n = 0;
    for (std::uint64_t id : got) n += std::count(want.begin(), want.end(), id);
    return static_cast<double>(n) / static_cast<double>(want.size());
  }
};

Fixture& fixture(Data kind = Data::Embedded) {
  static Fixture* embedded = nullptr;
  static Fixture* uniform = nullptr;
  Fixture*& f = kind == Data::Embedded ? embedded : uniform;
  if (f == nullptr) f = new Fixture(kind);
  return *f;
}

// How many vectors one of our queries scores on its way through the graph,
// replaying the query's search with a counting lookup (untimed).
class CountingLookup final : public VectorLookup {
 public:
  explicit CountingLookup(const U64Map<ResidentVector>& map) : map_(map) {}
  const std::span<const double>* find(std::uint64_t node) const override {
    ++count;
    const ResidentVector* v = map_.get(node);
    return v == nullptr ? nullptr : &v->view;
  }
  mutable std::uint64_t count = 0;

 private:
  const U64Map<ResidentVector>& map_;
};

double ours_distances_per_query(const Fixture& f, const VectorIndexSet& set) {
  const VectorIndex& index = *set.find("v");
  const HnswGraph& g = index.graph;
  CountingLookup lookup(std::get<U64Map<ResidentVector>>(index.store));
  for (const auto& q : f.queries) {
    std::uint64_t ep = *g.entry;
    for (std::uint32_t layer = *g.level_of(ep); layer >= 1; --layer) {
      const std::uint64_t from[1] = {ep};
      ep = hnsw_search(g, q, from, 1, layer, lookup, index.similarity).front().node;
    }
    const std::uint64_t from[1] = {ep};
    (void)hnsw_search(g, q, from, 100, 0, lookup, index.similarity);
  }
  return static_cast<double>(lookup.count) / static_cast<double>(f.queries.size());
}

template <Data kKind>
void hnsw_query_ours(benchmark::State& state) {
  Fixture& f = fixture(kKind);
  const VectorIndexSet& ours = f.built_ours();
  double found = 0;
  std::size_t asked = 0, i = 0;
  for (auto _ : state) {
    const std::size_t q = i++ % kQueries;
    const auto hits = vector_index_query(ours, "v", kK, f.queries[q], 100);
    std::vector<std::uint64_t> ids;
    for (const VectorHit& h : *hits) ids.push_back(h.node.value);
    found += Fixture::recall(ids, f.truth[q]);
    ++asked;
  }
  state.counters["recall@10"] = found / static_cast<double>(asked);
  state.counters["distances"] = ours_distances_per_query(f, ours);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(hnsw_query_ours<Data::Embedded>)->Name("hnsw_query/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(hnsw_query_ours<Data::Uniform>)->Name("hnsw_query_uniform/ours")->Unit(benchmark::kMicrosecond);

template <Data kKind>
void hnsw_query_ref(benchmark::State& state) {
  Fixture& f = fixture(kKind);
  auto& ref = f.built_ref();
  double found = 0;
  std::size_t asked = 0, i = 0;
  const long before = ref.metric_distance_computations.load();
  for (auto _ : state) {
    const std::size_t q = i++ % kQueries;
    auto top = ref.searchKnn(f.queries_f.data() + q * kDims, kK);
    std::vector<std::uint64_t> ids;
    while (!top.empty()) {
      ids.push_back(top.top().second);
      top.pop();
    }
    found += Fixture::recall(ids, f.truth[q]);
    ++asked;
  }
  state.counters["recall@10"] = found / static_cast<double>(asked);
  state.counters["distances"] =
      static_cast<double>(ref.metric_distance_computations.load() - before) / static_cast<double>(asked);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(hnsw_query_ref<Data::Embedded>)->Name("hnsw_query/ref")->Unit(benchmark::kMicrosecond);
BENCHMARK(hnsw_query_ref<Data::Uniform>)->Name("hnsw_query_uniform/ref")->Unit(benchmark::kMicrosecond);

// One build of the whole index, reported from the fixture's timed build (a
// second build would take as long again). The graph rebuild is what one
// write stalls for when removals reach half of the vectors, or when the
// 256th vector arrives (then over 256 vectors only).
void hnsw_build_ours(benchmark::State& state) {
  Fixture& f = fixture();
  f.built_ours();
  for (auto _ : state) state.SetIterationTime(f.ours_build_s);
  state.counters["vectors"] = static_cast<double>(kCount);
}
BENCHMARK(hnsw_build_ours)->Name("hnsw_build/ours")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void hnsw_build_ref(benchmark::State& state) {
  Fixture& f = fixture();
  f.built_ref();
  for (auto _ : state) state.SetIterationTime(f.ref_build_s);
  state.counters["vectors"] = static_cast<double>(kCount);
}
BENCHMARK(hnsw_build_ref)->Name("hnsw_build/ref")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The stall of the first graph build: the insert that brings an index to 256
// vectors builds the graph over all of them inside that one write.
void hnsw_first_build(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    VectorIndexSet set;
    if (!create_vector_index(set, "v", kLabel, kProp, kDims, VectorSimilarity::Euclidean)) std::abort();
    for (std::size_t i = 0; i + 1 < kVectorGraphMin; ++i) vector_index_insert(set, kLabel, kProp, NodeId(i), f.data[i]);
    const double t0 = thread_seconds();
    vector_index_insert(set, kLabel, kProp, NodeId(kVectorGraphMin), f.data[kVectorGraphMin]);
    state.SetIterationTime(seconds_since(t0));
  }
}
BENCHMARK(hnsw_first_build)->Name("hnsw_first_build_stall")->UseManualTime()->Unit(benchmark::kMillisecond);

// The stall of a rebuild over the 50,000 vectors left after as many
// removals: the removal that reaches half rebuilds inside its write.
void hnsw_rebuild_stall(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    VectorIndexSet set;
    if (!create_vector_index(set, "v", kLabel, kProp, kDims, VectorSimilarity::Euclidean)) std::abort();
    const std::size_t n = kCount / 2;
    for (std::size_t i = 0; i < n; ++i) vector_index_insert(set, kLabel, kProp, NodeId(i), f.data[i]);
    // 2 x removed >= n on the removal of node n / 3 * 2 ...: remove all but
    // one third, timing only the removal that triggers the rebuild.
    std::size_t removed = 0;
    std::size_t left = n;
    std::size_t id = 0;
    while (2 * (removed + 1) < left - 1) {
      vector_index_remove(set, kLabel, kProp, NodeId(id++));
      ++removed;
      --left;
    }
    const double t0 = thread_seconds();
    vector_index_remove(set, kLabel, kProp, NodeId(id));
    const double s = seconds_since(t0);
    state.ResumeTiming();
    state.SetIterationTime(s);
    state.counters["vectors_left"] = static_cast<double>(left - 1);
    if (set.find("v")->graph.removed != 0) std::abort();  // the rebuild did happen
  }
}
BENCHMARK(hnsw_rebuild_stall)
    ->Name("hnsw_rebuild_stall")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
