// Buffered commits of 8 writers through the database manager (a timed
// exclusive lease and the database's write lock per commit, as a session
// takes them), with the periodic commit-log sync running every 50 ms against
// the same commits without it. The sync forces the log to disk beside the
// writers; goal: at least 0.9 of the throughput without it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "db/database.h"
#include "manager/database_manager.h"

namespace {

using namespace qdb;
using Clock = std::chrono::steady_clock;

QDB_BENCH_GOAL("buffered_commits_8w", 1.0 / 0.9, "the same commits without the sync thread");

constexpr int kWriters = 8;
constexpr int kCommitsPerIteration = 4096;

std::shared_ptr<DatabaseManager> durable_manager() {
  static std::atomic<int> n{0};
  const std::string root = bench_scratch_dir() + "/sync" + std::to_string(n++);
  std::filesystem::create_directories(root);
  ManagerSettings s;
  s.data_root = root;
  s.initial_password = "bench-password";
  s.durability = Durability::Buffered;
  s.snapshot_reads = false;
  static const MapEnv env;  // the default engine
  ManagerServices services;
  services.env = &env;
  return must(DatabaseManager::open(s, services), "manager");
}

void commits(benchmark::State& state, bool sync_thread) {
  const std::shared_ptr<DatabaseManager> m = durable_manager();
  PeriodicThread sync;
  if (sync_thread) sync = DatabaseManager::start_sync_thread(m, std::chrono::milliseconds(50));
  const std::shared_ptr<DatabaseHandle> gate = m->handle("neo4j");
  const SharedDatabase db = must(m->lookup("neo4j"));
  const std::vector<std::string> labels{"Event"};
  std::atomic<std::int64_t> next{0};
  const QueryControl control;
  for (auto _ : state) {
    std::atomic<int> left{kCommitsPerIteration};
    const auto start = Clock::now();
    {
      std::vector<std::jthread> pool;
      for (int w = 0; w < kWriters; ++w) {
        pool.emplace_back([&] {
          while (left.fetch_sub(1) > 0) {
            const HandleLease lease = must(gate->acquire_exclusive_until(control), "lease");
            DatabaseWriteGuard guard = gate->write_database(db);
            const std::int64_t i = next.fetch_add(1, std::memory_order_relaxed);
            must(guard->create_node(labels, {{"n", Value::integer(i)}}), "commit");
          }
        });
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kCommitsPerIteration);
  sync.stop();
}

void buffered_commits_ours(benchmark::State& state) { commits(state, true); }
void buffered_commits_ref(benchmark::State& state) { commits(state, false); }

BENCHMARK(buffered_commits_ours)
    ->Name("buffered_commits_8w/ours")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
BENCHMARK(buffered_commits_ref)
    ->Name("buffered_commits_8w/ref")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace
