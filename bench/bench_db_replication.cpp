// Replication apply against local commits: N small transactions (a node with
// two properties, and a relationship to the previous node every other one)
// committed locally through units of work, against the same transactions
// taken from that database's commit log and applied on a fresh replica with
// apply_replicated_tx. Both databases are durable under buffered durability,
// so the figures compare the engine's work rather than the disk's syncs.
//
// QDB_BENCH_REPL_TX sets N (default 20000).
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "db/database.h"
#include "db/replication.h"
#include "storage/commit_log.h"
#include "storage/log_format.h"
#include "util/env.h"

namespace {

using namespace qdb;

// Times a replica applying transactions against the local commits of the same transactions, for
// three storage engines. On first use for an engine, source_frames runs commit_locally and copies
// the resulting log into memory; replicated_apply plays those frames onto a fresh database in each
// iteration, while local_commits repeats commit_locally on one. Opening and closing the databases
// falls outside the measured time.
QDB_BENCH_GOAL("db_replication_apply_resident", 1.25, "local commits of the same transactions");
QDB_BENCH_GOAL("db_replication_apply_hybrid", 1.25, "local commits of the same transactions");
QDB_BENCH_GOAL("db_replication_apply_paged", 1.25, "local commits of the same transactions");

std::uint64_t tx_count() {
  if (const char* v = std::getenv("QDB_BENCH_REPL_TX"); v != nullptr && *v != 0) return std::strtoull(v, nullptr, 10);
  return 20000;
}

std::unique_ptr<Database> fresh(const std::string& name, StorageEngine engine) {
  const std::string dir = bench_scratch_dir() + "/" + name;
  // The directory is wiped on each call, so the earlier database of the same name has to be closed
  // first.
  std::filesystem::remove_all(dir);
  const MapEnv env;
  DatabaseOptions o = DatabaseOptions::durable(dir, env);
  o.engine = engine;
  o.durability = Durability::Buffered;
  return must(Database::open_with_options(name, std::move(o), posix_file_system(), env), "open");
}

void commit_locally(Database& db, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    check(db.begin_unit(), "begin");
    const NodeId node = check(
        db.create_node({"N"}, {{"i", Value::integer(static_cast<std::int64_t>(i))}, {"s", Value::string("payload")}}),
        "create node");
    // Odd steps link the previous node to the new one: i = 1 adds 0 to 1, i = 2 adds nothing, i =
    // 3 adds 2 to 3. This relies on consecutive node ids, and skipping i = 0 keeps node.value - 1
    // from wrapping.
    if (i % 2 == 1) check(db.create_rel("NEXT", NodeId(node.value - 1), node, {}), "create rel");
    check(db.commit_unit(), "commit");
  }
}

struct Frame {
  std::uint64_t lsn;
  std::vector<Mutation> mutations;
};

const std::vector<Frame>& source_frames(StorageEngine engine) {
  // Cached for the process and indexed by the enum's integer value, so the array needs a slot for
  // each engine.
  static std::vector<Frame> frames[3];
  std::vector<Frame>& out = frames[static_cast<int>(engine)];
  if (out.empty()) {
    auto db = fresh("source", engine);
    commit_locally(*db, tx_count());
    check(db->commit_log()->replay(0,
                                   [&](const DecodedFrame& f) -> Result<> {
                                     Frame fr{f.lsn, {}};
                                     // The mutations are copied because the frames must outlive
                                     // the source database, which is closed when this block ends.
                                     for (const DecodedRecord& r : f.records) fr.mutations.push_back(r.mutation);
                                     out.push_back(std::move(fr));
                                     return {};
                                   }),
          "read the source log");
  }
  return out;
}

void local_commits(benchmark::State& state, StorageEngine engine) {
  const std::uint64_t n = tx_count();
  for (auto _ : state) {
    state.PauseTiming();
    auto db = fresh("local", engine);
    state.ResumeTiming();
    commit_locally(*db, n);
    state.PauseTiming();
    // Destroyed here, with the clock paused; left to the end of the scope, the close would be
    // timed.
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void replicated_apply(benchmark::State& state, StorageEngine engine) {
  const std::vector<Frame>& frames = source_frames(engine);
  for (auto _ : state) {
    state.PauseTiming();
    auto db = fresh("replica", engine);
    // Starts the replica at 0, the same position the source log was replayed from.
    check(db->replication().follow_source_from(0), "follow");
    state.ResumeTiming();
    // Frames go in the order the log gave them. The inner check unwraps the call's result, the
    // outer one requires the value it returned to be true.
    for (const Frame& f : frames) check(check(db->replication().apply_replicated_tx(f.lsn, f.mutations), "apply"), "applied");
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames.size()));
}

// The first argument is pasted into the function names and the benchmark name, so resident yields
// repl_resident_ours and db_replication_apply_resident/ours, matching its goal. The final
// semicolon comes from the place of use.
#define QDB_REPL_PAIR(engine_name, engine)                                                             \
  void repl_##engine_name##_ours(benchmark::State& s) { replicated_apply(s, engine); }                 \
  void repl_##engine_name##_ref(benchmark::State& s) { local_commits(s, engine); }                     \
  BENCHMARK(repl_##engine_name##_ours)                                                                 \
      ->Name("db_replication_apply_" #engine_name "/ours")                                             \
      ->UseRealTime()                                                                                  \
      ->Unit(benchmark::kMillisecond);                                                                 \
  BENCHMARK(repl_##engine_name##_ref)                                                                  \
      ->Name("db_replication_apply_" #engine_name "/ref")                                              \
      ->UseRealTime()                                                                                  \
      ->Unit(benchmark::kMillisecond)

QDB_REPL_PAIR(resident, StorageEngine::Resident);
QDB_REPL_PAIR(hybrid, StorageEngine::Hybrid);
QDB_REPL_PAIR(paged, StorageEngine::Paged);

}  // namespace
