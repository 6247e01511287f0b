// Restoring a dump against reading it: qdb.restore of one dump file into a
// durable PAGED database (the streaming restore: bulk build beside the live
// store, swap, reopen), a durable RESIDENT one (applied once while its bytes
// become snapshot.qdb) and a durable HYBRID one (the same, its values then
// seeded into the log), each against the streaming snapshot reader visiting
// every mutation of the same file. All sides report the file's MB/s, from
// warm repeated runs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>

#include "bench_ratio.h"
#include "bench_util.h"
#include "db/database.h"
#include "db/dumps.h"
#include "db/restore.h"
#include "db/schema.h"
#include "storage/snapshot.h"
#include "storage/snapshot_writer.h"

namespace {

using namespace qdb;

// MB/s at least half the reader's: time at most twice.
QDB_BENCH_GOAL("db_restore_paged", 2.0, "the streaming snapshot reader over the same dump");
QDB_BENCH_GOAL("db_restore_resident", 2.0, "the streaming snapshot reader over the same dump");
QDB_BENCH_GOAL("db_restore_hybrid", 2.0, "the streaming snapshot reader over the same dump");

constexpr std::uint64_t kNodes = 200000;
constexpr std::uint64_t kRels = 400000;

struct Dump {
  std::string root;
  std::string path;
  std::uint64_t bytes = 0;
};

// One dump for the whole run: labelled nodes with a few properties each, two
// relationship types, two indexes and a uniqueness constraint.
const Dump& dump() {
  static const Dump d = [] {
    Dump out;
    out.root = bench_scratch_dir() + "/dumps";
    std::filesystem::create_directories(out.root);
    out.path = out.root + "/bench.qdb";
    auto db = must(Database::open_with_options("src", DatabaseOptions::is_volatile(MapEnv())), "open source");
    must(db->schema().create_index("Person", "age"), "index");
    must(db->schema().create_range_index("Person", "score"), "range index");
    std::mt19937_64 rng(42);
    for (std::uint64_t i = 0; i < kNodes; ++i) {
      if (i % 1000 == 0) must(db->begin_unit(), "begin");
      const std::vector<std::string> labels = i % 3 == 0 ? std::vector<std::string>{"Person", "Vip"}
                                                         : std::vector<std::string>{"Person"};
      must(db->create_node(labels, {{"age", Value::integer(static_cast<std::int64_t>(rng() % 90))},
                                    {"score", Value::float64(static_cast<double>(rng() % 100000) / 7.0)},
                                    {"name", Value::string("person-" + std::to_string(i))}}),
           "node");
      if (i % 1000 == 999) must(db->commit_unit(), "commit");
    }
    for (std::uint64_t r = 0; r < kRels; ++r) {
      if (r % 1000 == 0) must(db->begin_unit(), "begin");
      must(db->create_rel(r % 2 == 0 ? "KNOWS" : "LIKES", NodeId(rng() % kNodes), NodeId(rng() % kNodes),
                          {{"since", Value::integer(static_cast<std::int64_t>(rng() % 2000))}}),
           "rel");
      if (r % 1000 == 999) must(db->commit_unit(), "commit");
    }
    std::uint64_t count = 0;
    must(db->dumps().stream_all_mutations([&](Mutation) -> Result<> {
      ++count;
      return {};
    }));
    out.bytes = must(write_snapshot(*posix_file_system(), out.path, 0, count, all_mutations_producer(*db)), "dump");
    return out;
  }();
  return d;
}

std::unique_ptr<Database> target(StorageEngine engine) {
  static int seq = 0;
  const std::string dir = bench_scratch_dir() + "/target-" + std::to_string(seq++);
  DatabaseOptions o = DatabaseOptions::durable(dir, MapEnv());
  o.engine = engine;
  o.dump_root = dump().root;
  return must(Database::open_with_options("target", std::move(o)), "open target");
}

void restore_into(benchmark::State& state, StorageEngine engine) {
  const Dump& d = dump();
  std::unique_ptr<Database> db = target(engine);
  must(db->restores().restore("bench.qdb"), "restore");  // warm: the file cached, the target sized
  for (auto _ : state) must(db->restores().restore("bench.qdb"), "restore");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.bytes));
}

void restore_paged_ours(benchmark::State& state) { restore_into(state, StorageEngine::Paged); }
void restore_resident_ours(benchmark::State& state) { restore_into(state, StorageEngine::Resident); }
void restore_hybrid_ours(benchmark::State& state) { restore_into(state, StorageEngine::Hybrid); }

void read_dump_ref(benchmark::State& state) {
  const Dump& d = dump();
  const auto fs = posix_file_system();
  must(read_snapshot(*fs, d.path, [](Mutation) -> Result<> { return {}; }));  // warm
  for (auto _ : state) {
    std::uint64_t seen = 0;
    must(read_snapshot(*fs, d.path, [&](Mutation m) -> Result<> {
      benchmark::DoNotOptimize(m);
      ++seen;
      return {};
    }));
    benchmark::DoNotOptimize(seen);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.bytes));
}

BENCHMARK(restore_paged_ours)->Name("db_restore_paged/ours")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(read_dump_ref)->Name("db_restore_paged/ref")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(restore_resident_ours)->Name("db_restore_resident/ours")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(read_dump_ref)->Name("db_restore_resident/ref")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(restore_hybrid_ours)->Name("db_restore_hybrid/ours")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(read_dump_ref)->Name("db_restore_hybrid/ref")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
