// A database's write gate under many writers: 200 threads, each taking a
// timed exclusive lease per "commit" as a session does, doing the commit's
// work inside (20 us of computation) and its round trip to the client
// outside (a 100 us sleep), against one thread doing the same commits
// alone. Goal: the 200 writers finish a fixed number of commits at least as
// fast as the one, which needs every release to hand the gate to one
// waiter rather than wake them all to fight for it.
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "manager/database_handle.h"

namespace {

using namespace qdb;
using Clock = std::chrono::steady_clock;

QDB_BENCH_GOAL("gate_writers_200t", 1.0, "the same commits from one writer");

constexpr int kCommitsPerIteration = 4000;
constexpr auto kInside = std::chrono::microseconds(20);
constexpr auto kOutside = std::chrono::microseconds(100);

void spin_for(std::chrono::nanoseconds d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) benchmark::ClobberMemory();
}

void writers(benchmark::State& state, int threads) {
  const std::shared_ptr<DatabaseHandle> gate = DatabaseHandle::create();
  const QueryControl control;
  for (auto _ : state) {
    std::atomic<int> left{kCommitsPerIteration};
    std::latch ready(threads + 1);
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        ready.arrive_and_wait();
        while (left.fetch_sub(1, std::memory_order_relaxed) > 0) {
          {
            const HandleLease lease = must(gate->acquire_exclusive_until(control), "lease");
            spin_for(kInside);
          }
          std::this_thread::sleep_for(kOutside);
        }
      });
    }
    ready.arrive_and_wait();
    const auto start = Clock::now();
    pool.clear();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kCommitsPerIteration);
}

void gate_writers_ours(benchmark::State& state) { writers(state, 200); }
void gate_writers_ref(benchmark::State& state) { writers(state, 1); }

BENCHMARK(gate_writers_ours)
    ->Name("gate_writers_200t/ours")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(gate_writers_ref)
    ->Name("gate_writers_200t/ref")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace
