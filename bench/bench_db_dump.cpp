// Streamed dumps against SQLite's online backup API copying the same data
// into a new file: 500k nodes with a label and 3 properties and 1M
// relationships with one property, per engine (RESIDENT, PAGED). Both sides
// write a complete, synced file per iteration. The dump's peak memory above
// what the process held before it is reported with each run, at the full
// size and at a quarter of it: it stays one batch plus the writer's buffers,
// whatever the data.
//
// QDB_BENCH_DUMP_NODES scales the graph (relationships are 2 per node).
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_memory.h"
#include "bench_ratio.h"
#include "bench_util.h"
#include "db/database.h"
#include "db/dumps.h"
#include "storage/commit_log.h"

namespace {

using namespace qdb;

// Times a dump of the database to a file against SQLite's online backup of an equal graph.
// register_all runs during static initialization and registers the pairs; the graphs are built on
// first use, by loaded and sqlite_graph, before a benchmark's loop starts. They are kept for the
// rest of the process, so later runs reuse them and the load does not count as dump time. Both
// loaders take their relationship ends from rel_target and must stay in step, or the two sides
// would copy different data.
QDB_BENCH_GOAL("db_dump_resident", 2.5, "SQLite online backup into a new file");
QDB_BENCH_GOAL("db_dump_paged", 2.5, "SQLite online backup into a new file");

constexpr std::uint64_t kRelsPerNode = 2;
constexpr std::uint64_t kBatch = 10'000;

// Unset gives 500,000. A set value is raised to at least 1,000, so text that strtoull reads as 0,
// such as "abc", gives 1,000 nodes instead of an empty graph.
std::uint64_t graph_nodes() {
  if (const char* v = std::getenv("QDB_BENCH_DUMP_NODES")) {
    return std::max<std::uint64_t>(1000, std::strtoull(v, nullptr, 10));
  }
  return 500'000;
}

std::uint64_t rel_target(std::uint64_t r, std::uint64_t nodes) {
  // The product wraps modulo 2^64, and the shift then mixes high bits into the low ones before the
  // remainder is taken. The result depends only on r and nodes, so both databases get the same
  // edges without storing a list; r = 0 gives target 0, a relationship from node 0 to itself.
  std::uint64_t x = r * 0x9e3779b97f4a7c15ULL;
  x ^= x >> 29;
  return x % nodes;
}

std::string scratch(const std::string& name) {
  const std::string dir = bench_scratch_dir() + "/" + name;
  // Deletes what an earlier run left under this name, so a loader starts from an empty directory;
  // a name must not be reused while its database is open.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Resets VmHWM to the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// --- SQLite ------------------------------------------------------------------

struct Sqlite {
  sqlite3* db = nullptr;
  std::string dir;
  ~Sqlite() {
    if (db) sqlite3_close(db);
  }
  void exec(const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK, sql);
    return s;
  }
};

Sqlite& sqlite_graph() {
  static Sqlite* s = [] {
    auto* g = new Sqlite();
    g->dir = scratch("sqlite");
    check(sqlite3_open((g->dir + "/graph.db").c_str(), &g->db) == SQLITE_OK, "sqlite3_open");
    g->exec("PRAGMA journal_mode=WAL");
    g->exec("PRAGMA synchronous=OFF");
    g->exec("CREATE TABLE nodes(id INTEGER PRIMARY KEY, label TEXT, a INTEGER, b TEXT, c REAL)");
    g->exec("CREATE TABLE rels(id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER, type TEXT, w INTEGER)");
    const std::uint64_t n = graph_nodes();
    sqlite3_stmt* ins = g->prepare("INSERT INTO nodes VALUES(?, 'Person', ?, ?, ?)");
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i % kBatch == 0) g->exec("BEGIN");
      const std::string b = "name-" + std::to_string(i);
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(i));
      // SQLITE_TRANSIENT makes SQLite copy the text; b dies at the end of this pass while the
      // binding stays on the statement.
      sqlite3_bind_text(ins, 3, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(ins, 4, static_cast<double>(i) * 0.5);
      check(sqlite3_step(ins) == SQLITE_DONE, "insert node");
      // A stepped statement must be reset before its parameters can be bound again.
      sqlite3_reset(ins);
      // The last row commits too, so a count that is not a multiple of the batch leaves no open
      // transaction: with n = 25,000 the commits come after i = 9,999, 19,999 and 24,999.
      if (i % kBatch == kBatch - 1 || i == n - 1) g->exec("COMMIT");
    }
    sqlite3_finalize(ins);
    ins = g->prepare("INSERT INTO rels VALUES(?, ?, ?, 'KNOWS', ?)");
    const std::uint64_t rels = n * kRelsPerNode;
    for (std::uint64_t r = 0; r < rels; ++r) {
      if (r % kBatch == 0) g->exec("BEGIN");
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(r));
      sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(r / kRelsPerNode));
      sqlite3_bind_int64(ins, 3, static_cast<sqlite3_int64>(rel_target(r, n)));
      sqlite3_bind_int64(ins, 4, static_cast<sqlite3_int64>(r));
      check(sqlite3_step(ins) == SQLITE_DONE, "insert rel");
      sqlite3_reset(ins);
      if (r % kBatch == kBatch - 1 || r == rels - 1) g->exec("COMMIT");
    }
    sqlite3_finalize(ins);
    // The backup copies the main file; fold the write-ahead log into it.
    g->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // Nothing of the load may be left for the measured syncs to write.
    ::sync();
    return g;
  }();
  return *s;
}

// --- the database ------------------------------------------------------------

struct Loaded {
  std::unique_ptr<Database> db;
  std::string root;
};

const char* engine_name(StorageEngine e) { return e == StorageEngine::Resident ? "resident" : "paged"; }

Loaded& loaded(StorageEngine engine, std::uint64_t n) {
  static std::map<std::pair<StorageEngine, std::uint64_t>, std::unique_ptr<Loaded>> cache;
  // The map owns each loaded database by engine and size, so the full and the quarter graph live
  // side by side; references into a std::map stay valid when other entries are added.
  auto& slot = cache[{engine, n}];
  if (slot) return *slot;
  slot = std::make_unique<Loaded>();
  const std::string dir = scratch(std::string(engine_name(engine)) + "-" + std::to_string(n));
  slot->root = dir + "/dumps";
  std::filesystem::create_directories(slot->root);
  const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", engine_name(engine)},
                                                      {"QDB_DUMP_ROOT", slot->root}});
  DatabaseOptions o = DatabaseOptions::durable(dir + "/db", env);
  o.durability = Durability::Buffered;
  o.checkpoint_threshold.reset();
  slot->db = must(Database::open_with_options("bench", o, posix_file_system(), env), "open");
  Database& db = *slot->db;
  const std::vector<std::string> labels{"Person"};
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % kBatch == 0) must(db.begin_unit(), "begin");
    const PropertyList props{{"a", Value::integer(static_cast<std::int64_t>(i))},
                             {"b", Value::string("name-" + std::to_string(i))},
                             {"c", Value::float64(static_cast<double>(i) * 0.5)}};
    must(db.create_node(labels, props), "create_node");
    if (i % kBatch == kBatch - 1 || i == n - 1) must(db.commit_unit(), "commit");
  }
  const std::uint64_t rels = n * kRelsPerNode;
  for (std::uint64_t r = 0; r < rels; ++r) {
    if (r % kBatch == 0) must(db.begin_unit(), "begin");
    const PropertyList props{{"w", Value::integer(static_cast<std::int64_t>(r))}};
    must(db.create_rel("KNOWS", NodeId(r / kRelsPerNode), NodeId(rel_target(r, n)), props), "create_rel");
    if (r % kBatch == kBatch - 1 || r == rels - 1) must(db.commit_unit(), "commit");
  }
  // The load committed under buffered durability, so its log is synced here, and then the whole
  // system, before a dump is timed.
  must(db.commit_log()->watermark()->sync_written(), "sync");
  ::sync();
  return *slot;
}

void dump_ours(benchmark::State& state, StorageEngine engine, std::uint64_t n) {
  Loaded& l = loaded(engine, n);
  const std::string target = l.root + "/bench.qdb";
  std::uint64_t growth_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The old file goes while the clock is paused, so each iteration writes a new one; remove does
    // nothing when there is none.
    std::filesystem::remove(target);
    // The peak has to be reset before the dump; otherwise VmHWM would still show the load's peak
    // or an earlier dump's.
    reset_peak();
    const std::uint64_t before = status_kib("VmRSS");
    state.ResumeTiming();
    must(l.db->dumps().dump_to_path("bench.qdb"), "dump");
    state.PauseTiming();
    // Keeps the largest growth over the iterations. The min stops the unsigned difference from
    // wrapping: a baseline of 1,000 KiB and a peak of 1,500 give 500, a peak of 990 gives 0.
    growth_kib = std::max(growth_kib, status_kib("VmHWM") - std::min(before, status_kib("VmHWM")));
    state.ResumeTiming();
  }
  const double bytes = static_cast<double>(std::filesystem::file_size(target));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["file_MiB"] = bytes / 1048576.0;
  state.counters["peak_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}

void dump_ref(benchmark::State& state) {
  Sqlite& g = sqlite_graph();
  const std::string target = g.dir + "/backup.db";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(target);
    state.ResumeTiming();
    sqlite3* dest = nullptr;
    check(sqlite3_open(target.c_str(), &dest) == SQLITE_OK, "open backup");
    // A complete, synced file, as the dump's.
    check(sqlite3_exec(dest, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) == SQLITE_OK, "pragma");
    sqlite3_backup* b = sqlite3_backup_init(dest, "main", g.db, "main");
    check(b != nullptr, "backup_init");
    // A page count of -1 copies the whole database in this one call, so SQLITE_DONE is the only
    // acceptable result.
    check(sqlite3_backup_step(b, -1) == SQLITE_DONE, "backup_step");
    check(sqlite3_backup_finish(b) == SQLITE_OK, "backup_finish");
    check(sqlite3_close(dest) == SQLITE_OK, "close backup");
  }
  const double bytes = static_cast<double>(std::filesystem::file_size(target));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["file_MiB"] = bytes / 1048576.0;
}

void register_all() {
  const std::uint64_t n = graph_nodes();
  for (StorageEngine e : {StorageEngine::Resident, StorageEngine::Paged}) {
    // Gives db_dump_resident or db_dump_paged, the names the goals above use; /ours and /ref mark
    // the two sides.
    const std::string group = std::string("db_dump_") + engine_name(e);
    // e and n are captured by value because the lambda runs after this loop has ended.
    benchmark::RegisterBenchmark((group + "/ours").c_str(), [e, n](benchmark::State& s) { dump_ours(s, e, n); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
    benchmark::RegisterBenchmark((group + "/ref").c_str(), dump_ref)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
  }
  // The same dump over a quarter of the data: its peak growth is the same.
  benchmark::RegisterBenchmark("db_dump_resident_quarter",
                               [n](benchmark::State& s) { dump_ours(s, StorageEngine::Resident, n / 4); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->UseRealTime();
}

const int registered = (register_all(), 0);

}  // namespace
