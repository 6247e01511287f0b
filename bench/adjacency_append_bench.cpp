// Appending relationships to a hub of a paged graph, to neighbours in random
// order, in commits of 1000, over a hub whose list is already stored: the
// time per append must not grow with the hub's degree. Pairs:
// - hub_append_commit: the commits alone (what a load's writer pays) at a
//   degree of 100k, against the same at a degree of 1k;
// - hub_append_flush: the commits and the flush that writes them, at 100k
//   against 1k;
// - hub_append_vector: the commits at 100k against the same appends pushed
//   onto a std::vector per node.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench_ratio.h"
#include "bench_util.h"
#include "paged/paged_graph.h"

namespace {

using namespace qdb;

QDB_BENCH_GOAL("hub_append_commit", 1.3, "the same appends at degree 1k");
QDB_BENCH_GOAL("hub_append_flush", 2.0, "the same appends and flush at degree 1k");

constexpr std::uint64_t kNodes = 200'000;
constexpr std::uint64_t kAppends = 20'000;
constexpr std::uint64_t kCommit = 1000;
constexpr std::uint64_t kHub = 7;

std::shared_ptr<PageCache> cache() {
  static auto c = std::make_shared<PageCache>(std::uint64_t{1} << 30);
  return c;
}

std::shared_ptr<PageStore> fresh_store() {
  static int n = 0;
  return must(PageStore::open(posix_file_system(), bench_scratch_dir() + "/a" + std::to_string(n++), cache()));
}

std::vector<Mutation> creations(std::uint64_t first_id, std::uint64_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Mutation> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t other = rng() % kNodes;
    const bool out_of_hub = rng() % 2 == 0;
    out.push_back(Mutation::CreateRel{RelId{first_id + i}, RelTypeId{0}, NodeId{out_of_hub ? kHub : other},
                                      NodeId{out_of_hub ? other : kHub}});
  }
  return out;
}

// A graph whose hub has `degree` stored relationships.
std::unique_ptr<PagedGraph> graph_with_hub(std::uint64_t degree) {
  auto g = must(PagedGraph::open_store(fresh_store()));
  must(g->apply_batch(std::vector<Mutation>{Mutation::DefineRelType{"R"}}));
  std::vector<Mutation> nodes;
  for (std::uint64_t id = 0; id < kNodes; ++id) nodes.push_back(Mutation::CreateNode{NodeId{id}});
  must(g->apply_batch(nodes));
  const auto rels = creations(0, degree, 3);
  for (std::size_t at = 0; at < rels.size(); at += kCommit) {
    const std::size_t n = std::min<std::size_t>(kCommit, rels.size() - at);
    must(g->apply_batch(std::span<const Mutation>(rels.data() + at, n)));
  }
  must(g->flush(std::nullopt, {}));
  return g;
}

void appends(benchmark::State& state, std::uint64_t degree, bool flush) {
  const auto rels = creations(degree, kAppends, 5);
  for (auto _ : state) {
    state.PauseTiming();
    auto g = graph_with_hub(degree);
    state.ResumeTiming();
    for (std::size_t at = 0; at < rels.size(); at += kCommit) {
      must(g->apply_batch(std::span<const Mutation>(rels.data() + at, kCommit)));
    }
    if (flush) must(g->flush(std::nullopt, {}));
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kAppends));
  // Seconds per append, shown in the console's own units.
  state.counters["per_append"] = benchmark::Counter(static_cast<double>(kAppends),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void commit_high(benchmark::State& state) { appends(state, 100'000, false); }
void commit_low(benchmark::State& state) { appends(state, 1'000, false); }
void flush_high(benchmark::State& state) { appends(state, 100'000, true); }
void flush_low(benchmark::State& state) { appends(state, 1'000, true); }
BENCHMARK(commit_high)->Name("hub_append_commit/ours")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(commit_low)->Name("hub_append_commit/ref")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(flush_high)->Name("hub_append_flush/ours")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(flush_low)->Name("hub_append_flush/ref")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(commit_high)->Name("hub_append_vector/ours")->Unit(benchmark::kMillisecond)->Iterations(5);

// The reference: the same appends, both ends, onto a vector per node.
void vector_ref(benchmark::State& state) {
  std::mt19937_64 rng(5);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ends(kAppends);
  for (auto& [a, b] : ends) {
    const std::uint64_t other = rng() % kNodes;
    const bool out_of_hub = rng() % 2 == 0;
    a = out_of_hub ? kHub : other;
    b = out_of_hub ? other : kHub;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<AdjacencyEntry>> lists(kNodes);
    lists[kHub].reserve(100'000);
    state.ResumeTiming();
    std::uint64_t id = 100'000;
    for (const auto& [a, b] : ends) {
      lists[a].push_back(AdjacencyEntry{kOutgoing, 0, b, id});
      lists[b].push_back(AdjacencyEntry{kIncoming, 0, a, id});
      ++id;
    }
    benchmark::DoNotOptimize(lists.data());
    state.PauseTiming();
    lists.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kAppends));
}
BENCHMARK(vector_ref)->Name("hub_append_vector/ref")->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
