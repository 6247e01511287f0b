// The paged label scan against CRoaring iteration of the same ids: a label
// carried by a third of 1,000,000 published nodes (runs, a stride and random
// members, so the bitmaps hold every container form), walked through the
// label source as the executor's label scans walk it.
#include <roaring/roaring.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "store/label_source.h"
#include "paged/segments.h"
#include "storage/mutation_codec.h"

namespace {

using namespace qdb;

// Time ratio ours / CRoaring: at least 0.3x its ids per second.
QDB_BENCH_GOAL("label_scan", 3.34, "CRoaring iterator over the same ids");

constexpr std::uint64_t kNodes = 1'000'000;

// Flushes the graph's delta into a new generation and reopens the graph over
// it, so the scan reads pages rather than the delta.
std::unique_ptr<PagedGraph> publish(std::unique_ptr<PagedGraph> g) {
  must(g->flush(std::nullopt, {}));
  std::shared_ptr<PageStore> store = g->store();
  g.reset();
  return must(PagedGraph::open_store(store));
}

struct Fixture {
  std::unique_ptr<PagedGraph> graph;
  roaring_bitmap_t* ref = roaring_bitmap_create();
  std::uint64_t members = 0;

  Fixture() {
    auto store = must(PageStore::open(posix_file_system(), bench_scratch_dir() + "/g",
                                      std::make_shared<PageCache>(std::uint64_t{1} << 30)));
    graph = must(PagedGraph::open_store(store));
    must(graph->apply_batch(std::vector<Mutation>{Mutation::DefineLabel{"A"}, Mutation::DefineLabel{"B"}}));
    std::mt19937_64 rng(5);
    for (std::uint64_t id = 0; id < kNodes; ++id) {
      must(graph->apply_mutations(Mutation::CreateNode{NodeId{id}}));
      const bool in = id < 200'000 ? (id / 1000) % 2 == 0 : id < 600'000 ? id % 3 == 0 : rng() % 4 == 0;
      if (!in) continue;
      must(graph->apply_mutations(Mutation::AddLabel{NodeId{id}, LabelId{1}}));
      roaring_bitmap_add(ref, static_cast<std::uint32_t>(id));
      ++members;
    }
    graph = publish(std::move(graph));
    roaring_bitmap_run_optimize(ref);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

void label_scan_ours(benchmark::State& state) {
  Fixture& f = fixture();
  const LabelSource source{f.graph.get(), nullptr};
  for (auto _ : state) {
    auto it = label_scan(source, LabelId{1});
    std::uint64_t sum = 0;
    NodeId n;
    while (it->next(n)) sum += n.value;
    benchmark::DoNotOptimize(sum);
  }
  if (f.graph->scan_errors_offered() != 0) std::abort();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.members));
}
BENCHMARK(label_scan_ours)->Name("label_scan/ours")->Unit(benchmark::kMicrosecond);

void label_scan_ref(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    roaring_uint32_iterator_t it;
    roaring_init_iterator(f.ref, &it);
    std::uint64_t sum = 0;
    while (it.has_value) {
      sum += it.current_value;
      roaring_advance_uint32_iterator(&it);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.members));
}
BENCHMARK(label_scan_ref)->Name("label_scan/ref")->Unit(benchmark::kMicrosecond);

}  // namespace
