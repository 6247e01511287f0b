// The database object against SQLite and plain containers: loading 1M nodes
// with 3 properties and 5M relationships in batches of units, then 1- and
// 2-hop reads, per storage engine, against SQLite holding the same graph as
// two indexed tables; apply_mutation of a node with 3 properties against a
// std::unordered_map insert and against SQLite's batched INSERT; a property
// hit against an unordered_map find; and replaying a commit log against the
// recovery scan of the same log (throughput over the same bytes).
//
// QDB_BENCH_DB_NODES scales the graph (relationships are 5 per node).
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "db/database.h"
#include "db/replay.h"
#include "storage/commit_log.h"
#include "store/graph.h"

namespace {

using namespace qdb;

// Every measurement is registered as a pair, name/ours and name/ref, and the part before the slash
// matches a goal declared here. The load and hop pairs share graphs built on first use: loaded()
// keeps one database per engine and sqlite_graph() one SQLite file, both filled from the same
// formulas. Whichever benchmark touches a graph first triggers its load, the load benchmarks
// report the stored duration, and the hop benchmarks read what was loaded. The mutation and
// property pairs build private stores, while the replay pair shares one log directory written on
// first use.
QDB_BENCH_GOAL("db_load_resident", 1.0, "SQLite batched INSERT into indexed tables");
QDB_BENCH_GOAL("db_load_hybrid", 1.0, "SQLite batched INSERT into indexed tables");
QDB_BENCH_GOAL("db_load_paged", 1.0, "SQLite batched INSERT into indexed tables");
QDB_BENCH_GOAL("db_hop1_resident", 1.0, "SQLite indexed join, one hop");
QDB_BENCH_GOAL("db_hop1_hybrid", 1.0, "SQLite indexed join, one hop");
QDB_BENCH_GOAL("db_hop1_paged", 1.0, "SQLite indexed join, one hop");
QDB_BENCH_GOAL("db_hop2_resident", 1.0, "SQLite indexed join, two hops");
QDB_BENCH_GOAL("db_hop2_hybrid", 1.0, "SQLite indexed join, two hops");
QDB_BENCH_GOAL("db_hop2_paged", 1.0, "SQLite indexed join, two hops");
QDB_BENCH_GOAL("apply_create_node", 5.0, "std::unordered_map insert of a node with 3 values");
// The number is a ratio of our time to the reference's, so 0.1 asks for a tenth of SQLite's time
// per node.
QDB_BENCH_GOAL("apply_create_node_sqlite", 0.1, "SQLite batched INSERT of a node row");
QDB_BENCH_GOAL("node_property_hit", 2.0, "std::unordered_map find and copy");
QDB_BENCH_GOAL("db_replay", 2.0, "the recovery scan of the same log");

constexpr std::uint64_t kRelsPerNode = 5;
constexpr std::uint64_t kBatch = 10'000;
constexpr int kHopSamples = 1000;

std::uint64_t graph_nodes() {
  // strtoull gives 0 for text that is not a number, and the lower bound then lifts it to 1000
  // nodes. A setting of 50 also becomes 1000.
  if (const char* v = std::getenv("QDB_BENCH_DB_NODES")) return std::max<std::uint64_t>(1000, std::strtoull(v, nullptr, 10));
  return 1'000'000;
}


// The process id keeps concurrent runs apart. Within one process the name must be unique among
// live users, because a second call with the same name deletes the first one's directory. An empty
// TMPDIR counts as unset.
std::string scratch(const std::string& name) {
  const char* base = std::getenv("TMPDIR");
  const std::string dir = std::string(base != nullptr && *base ? base : "/tmp") + "/qdb-db-bench-" +
                          std::to_string(::getpid()) + "-" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The relationship r starts at r / 5 and ends at a node chosen by a fixed
// hash, so both sides load the same graph.
std::uint64_t rel_target(std::uint64_t r, std::uint64_t nodes) {
  // The product wraps modulo 2^64, and the shift folds high bits into the low ones before the
  // remainder is taken. Relationship 0 gives x = 0 and so ends at node 0, which is also its start:
  // self-loops are possible.
  std::uint64_t x = r * 0x9e3779b97f4a7c15ULL;
  x ^= x >> 29;
  return x % nodes;
}

// --- SQLite ------------------------------------------------------------------

struct Sqlite {
  sqlite3* db = nullptr;
  std::string dir;
  double load_seconds = 0;
  // Closing comes before deleting the files. Statements must be finalized earlier by whoever
  // prepared them, since sqlite3_close refuses to close a connection that still has some.
  ~Sqlite() {
    if (db) sqlite3_close(db);
    std::filesystem::remove_all(dir);
  }
  void exec(const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }
  // The caller owns the returned statement and must finalize it before the connection is closed.
  // The SQL text doubles as the failure message.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK, sql);
    return s;
  }
};

void sqlite_open(Sqlite& s, const std::string& name) {
  s.dir = scratch(name);
  check(sqlite3_open((s.dir + "/graph.db").c_str(), &s.db) == SQLITE_OK, "sqlite3_open");
  // The same durability as the Buffered commit mode: the log is written at
  // commit, synced later.
  s.exec("PRAGMA journal_mode=WAL");
  s.exec("PRAGMA synchronous=OFF");
  // An INTEGER PRIMARY KEY is SQLite's row id itself, so the joins on n.id search the table
  // directly and need no further index.
  s.exec("CREATE TABLE nodes(id INTEGER PRIMARY KEY, label TEXT, a INTEGER, b TEXT, c REAL)");
  s.exec("CREATE TABLE rels(id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER, type TEXT)");
  // Both indexes exist before the first row goes in, so the load time includes keeping them up to
  // date. The hop queries search by src.
  s.exec("CREATE INDEX rels_src ON rels(src)");
  s.exec("CREATE INDEX rels_dst ON rels(dst)");
}

// The whole graph in SQLite, loaded once and shared by every pair.
Sqlite& sqlite_graph() {
  // The static initializer runs once, on the first call. The object is never deleted, so the
  // returned reference stays valid until the process exits.
  static Sqlite* s = [] {
    auto* g = new Sqlite();
    sqlite_open(*g, "sqlite");
    const std::uint64_t n = graph_nodes();
    // The clock starts after the schema is created and covers both insert loops with their
    // commits.
    const auto start = std::chrono::steady_clock::now();
    sqlite3_stmt* ins = g->prepare("INSERT INTO nodes VALUES(?, 'Person', ?, ?, ?)");
    for (std::uint64_t i = 0; i < n; ++i) {
      // With n = 25,000, BEGIN runs at i = 0, 10,000 and 20,000, and COMMIT at 9,999, 19,999 and
      // 24,999. The test for the last index closes a batch that is not full.
      if (i % kBatch == 0) g->exec("BEGIN");
      const std::string b = "name-" + std::to_string(i);
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(i));
      // SQLITE_TRANSIENT makes SQLite copy the text. The string dies at the end of the iteration
      // while the binding survives the reset, so a borrowed pointer would dangle.
      sqlite3_bind_text(ins, 3, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(ins, 4, static_cast<double>(i) * 0.5);
      check(sqlite3_step(ins) == SQLITE_DONE, "insert node");
      sqlite3_reset(ins);
      if (i % kBatch == kBatch - 1 || i == n - 1) g->exec("COMMIT");
    }
    sqlite3_finalize(ins);
    ins = g->prepare("INSERT INTO rels VALUES(?, ?, ?, 'KNOWS')");
    const std::uint64_t rels = n * kRelsPerNode;
    for (std::uint64_t r = 0; r < rels; ++r) {
      if (r % kBatch == 0) g->exec("BEGIN");
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(r));
      // Integer division gives each node five consecutive relationships: 0 to 4 start at node 0, 5
      // to 9 at node 1.
      sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(r / kRelsPerNode));
      sqlite3_bind_int64(ins, 3, static_cast<sqlite3_int64>(rel_target(r, n)));
      check(sqlite3_step(ins) == SQLITE_DONE, "insert rel");
      sqlite3_reset(ins);
      if (r % kBatch == kBatch - 1 || r == rels - 1) g->exec("COMMIT");
    }
    sqlite3_finalize(ins);
    g->load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return g;
  }();
  return *s;
}

// --- the database ------------------------------------------------------------

struct Loaded {
  std::unique_ptr<Database> db;
  std::string dir;
  double load_seconds = 0;
  // The database is destroyed before its directory is removed, so it never shuts down over deleted
  // files.
  ~Loaded() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

const char* engine_name(StorageEngine e) {
  return e == StorageEngine::Resident ? "resident" : e == StorageEngine::Hybrid ? "hybrid" : "paged";
}

// One database per engine, loaded once through the write operations.
Loaded& loaded(StorageEngine engine) {
  static std::map<StorageEngine, std::unique_ptr<Loaded>> cache;
  // Indexing the map creates an empty slot for a new engine, and a filled slot means the load
  // already ran. The Loaded object lives on the heap, so references to it survive later
  // insertions. Nothing locks the map, so calls must not overlap.
  auto& slot = cache[engine];
  if (slot) return *slot;
  slot = std::make_unique<Loaded>();
  slot->dir = scratch(engine_name(engine));
  // The engine is chosen through this private map, so the process environment is left alone and
  // several engines can be open in one run.
  const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", engine_name(engine)}});
  DatabaseOptions o = DatabaseOptions::durable(slot->dir + "/db", env);
  o.durability = Durability::Buffered;
  o.checkpoint_threshold.reset();
  slot->db = must(Database::open_with_options("bench", o, posix_file_system(), env), "open");
  Database& db = *slot->db;
  const std::uint64_t n = graph_nodes();
  const std::vector<std::string> labels{"Person"};
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % kBatch == 0) must(db.begin_unit(), "begin");
    // These are the values of the SQLite row with the same id: node 3 gets 3, "name-3" and 1.5.
    const PropertyList props{{"a", Value::integer(static_cast<std::int64_t>(i))},
                             {"b", Value::string("name-" + std::to_string(i))},
                             {"c", Value::float64(static_cast<double>(i) * 0.5)}};
    must(db.create_node(labels, props), "create_node");
    if (i % kBatch == kBatch - 1 || i == n - 1) must(db.commit_unit(), "commit");
  }
  const std::uint64_t rels = n * kRelsPerNode;
  const PropertyList none;
  for (std::uint64_t r = 0; r < rels; ++r) {
    if (r % kBatch == 0) must(db.begin_unit(), "begin");
    // The ids returned by create_node are not kept. This relies on a new database numbering its
    // nodes 0 to n - 1 in creation order.
    must(db.create_rel("KNOWS", NodeId(r / kRelsPerNode), NodeId(rel_target(r, n)), none), "create_rel");
    if (r % kBatch == kBatch - 1 || r == rels - 1) must(db.commit_unit(), "commit");
  }
  slot->load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return *slot;
}

void load_ours(benchmark::State& state, StorageEngine engine) {
  // The stored duration is reported instead of timing the call, because the graph may already have
  // been loaded by another benchmark, and the call would then take almost no time.
  for (auto _ : state) state.SetIterationTime(loaded(engine).load_seconds);
}
void load_ref(benchmark::State& state) {
  // One SQLite load serves all three engine pairs, so each of them reports the same reference
  // time.
  for (auto _ : state) state.SetIterationTime(sqlite_graph().load_seconds);
}

std::vector<std::uint64_t> sample_nodes() {
  // The fixed seed gives both sides the same start nodes in the same order.
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> out(kHopSamples);
  for (auto& n : out) n = rng() % graph_nodes();
  return out;
}

// Sums property `a` of the nodes `hops` steps out along outgoing edges.
std::int64_t walk_ours(Database& db, PropKeyId a, NodeId from, int hops) {
  // The hop count falls by one per level and must start at 1 or more, since the recursion ends
  // only at 1. Nodes reached by several paths are added once per path, as in the SQL join. With
  // five outgoing relationships per node, two hops read 25 properties.
  std::int64_t sum = 0;
  db.graph().for_each_rel(from, AdjDirection::Outgoing, [&](RelId, const RelRecord& rec) {
    if (hops == 1) {
      // The outer test skips a failed read and the inner one a missing value, much as SQL's sum
      // ignores NULL.
      if (auto v = db.node_property(rec.target, a); v && *v) sum += (*v)->as_int();
    } else {
      sum += walk_ours(db, a, rec.target, hops - 1);
    }
  });
  return sum;
}

void hop_ours(benchmark::State& state, StorageEngine engine, int hops) {
  Database& db = *loaded(engine).db;
  // The key is resolved once, outside the timed loop. The dereference relies on the load having
  // defined "a".
  const PropKeyId a = *db.prop_key_id("a");
  const auto samples = sample_nodes();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(walk_ours(db, a, NodeId(samples[i++ % samples.size()]), hops));
}

void hop_ref(benchmark::State& state, int hops) {
  Sqlite& s = sqlite_graph();
  sqlite3_stmt* q = s.prepare(hops == 1 ? "SELECT sum(n.a) FROM rels r JOIN nodes n ON n.id = r.dst WHERE r.src = ?"
                                        : "SELECT sum(n.a) FROM rels r1 JOIN rels r2 ON r2.src = r1.dst "
                                          "JOIN nodes n ON n.id = r2.dst WHERE r1.src = ?");
  const auto samples = sample_nodes();
  std::size_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(q, 1, static_cast<sqlite3_int64>(samples[i++ % samples.size()]));
    // An aggregate without GROUP BY yields exactly one row, even when nothing matches, so a single
    // step must return SQLITE_ROW.
    check(sqlite3_step(q) == SQLITE_ROW, "hop query");
    benchmark::DoNotOptimize(sqlite3_column_int64(q, 0));
    // The statement must be reset before the next iteration can bind a new start node.
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
}

// The tag is pasted into the capture name and turned into text for the public name, so resident
// gives db_hop1_resident/ours, which must match its goal. Loads run for one iteration on manual
// time, because each graph is loaded only once.
#define QDB_DB_ENGINE_BENCHES(engine, tag)                                                                    \
  BENCHMARK_CAPTURE(load_ours, tag, engine)->Name("db_load_" #tag "/ours")->UseManualTime()->Iterations(1); \
  BENCHMARK(load_ref)->Name("db_load_" #tag "/ref")->UseManualTime()->Iterations(1);                       \
  BENCHMARK_CAPTURE(hop_ours, tag##_1, engine, 1)->Name("db_hop1_" #tag "/ours");                          \
  BENCHMARK_CAPTURE(hop_ref, tag##_1, 1)->Name("db_hop1_" #tag "/ref");                                    \
  BENCHMARK_CAPTURE(hop_ours, tag##_2, engine, 2)->Name("db_hop2_" #tag "/ours");                          \
  BENCHMARK_CAPTURE(hop_ref, tag##_2, 2)->Name("db_hop2_" #tag "/ref");

QDB_DB_ENGINE_BENCHES(StorageEngine::Resident, resident)
QDB_DB_ENGINE_BENCHES(StorageEngine::Hybrid, hybrid)
QDB_DB_ENGINE_BENCHES(StorageEngine::Paged, paged)

// --- single mutations -----------------------------------------------------------

std::unique_ptr<Database> volatile_resident() {
  const MapEnv env;
  return must(Database::open_with_options("m", DatabaseOptions::is_volatile(env), posix_file_system(), env), "open");
}

// CreateNode and three SetNodeProp, applied outside a unit as replication and
// the write path do.
void apply_create_ours(benchmark::State& state) {
  auto db = volatile_resident();
  // The mutations below address the keys as 0, 1 and 2, so this definition order in a fresh
  // database matters.
  for (const char* k : {"a", "b", "c"}) must(db->apply_mutation(Mutation(Mutation::DefinePropKey{k})), "define");
  const Value b = Value::string("a shared name");
  for (auto _ : state) {
    // The id is taken afresh each time because CreateNode carries it explicitly. The node has to
    // exist before its properties are set.
    const NodeId id = db->graph().next_node_id();
    must(db->apply_mutation(Mutation(Mutation::CreateNode{id})), "create");
    must(db->apply_mutation(Mutation(Mutation::SetNodeProp{id, PropKeyId(0), Value::integer(static_cast<std::int64_t>(id.value))})), "a");
    must(db->apply_mutation(Mutation(Mutation::SetNodeProp{id, PropKeyId(1), b})), "b");
    must(db->apply_mutation(Mutation(Mutation::SetNodeProp{id, PropKeyId(2), Value::float64(0.5)})), "c");
  }
}

void apply_create_ref(benchmark::State& state) {
  std::unordered_map<std::uint64_t, std::array<Value, 3>> nodes;
  const Value b = Value::string("a shared name");
  std::uint64_t id = 0;
  for (auto _ : state) {
    // Ids only grow, so every iteration inserts a new entry, and the map's occasional rehashing is
    // part of the measured time.
    auto& slot = nodes[id];
    slot = {Value::integer(static_cast<std::int64_t>(id)), b, Value::float64(0.5)};
    ++id;
  }
  benchmark::DoNotOptimize(nodes.size());
}

void apply_create_sqlite(benchmark::State& state) {
  Sqlite s;
  sqlite_open(s, "insert");
  sqlite3_stmt* ins = s.prepare("INSERT INTO nodes VALUES(?, 'Person', ?, ?, ?)");
  std::uint64_t id = 0;
  s.exec("BEGIN");
  for (auto _ : state) {
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(id));
    sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(id));
    // A string literal outlives the statement, so SQLITE_STATIC can spare the copy.
    sqlite3_bind_text(ins, 3, "a shared name", -1, SQLITE_STATIC);
    sqlite3_bind_double(ins, 4, 0.5);
    check(sqlite3_step(ins) == SQLITE_DONE, "insert");
    sqlite3_reset(ins);
    // The id is incremented before the test, so the first commit comes after rows 0 to 9,999. A
    // new transaction opens at once, which leaves one always open for the COMMIT after the loop.
    if (++id % kBatch == 0) {
      s.exec("COMMIT");
      s.exec("BEGIN");
    }
  }
  s.exec("COMMIT");
  sqlite3_finalize(ins);
}

BENCHMARK(apply_create_ours)->Name("apply_create_node/ours");
BENCHMARK(apply_create_ref)->Name("apply_create_node/ref");
// The same function is registered again under a second name, so that it can be paired with SQLite
// as well as with the hash map.
BENCHMARK(apply_create_ours)->Name("apply_create_node_sqlite/ours");
BENCHMARK(apply_create_sqlite)->Name("apply_create_node_sqlite/ref");

constexpr std::uint64_t kHitNodes = 100'000;

void property_hit_ours(benchmark::State& state) {
  auto db = volatile_resident();
  must(db->begin_unit(), "begin");
  for (std::uint64_t i = 0; i < kHitNodes; ++i) {
    must(db->create_node({}, {{"a", Value::integer(static_cast<std::int64_t>(i))}}), "create");
  }
  must(db->commit_unit(), "commit");
  const PropKeyId a = *db->prop_key_id("a");
  // Warm: every value read once, as the reference's map is built whole.
  for (std::uint64_t i = 0; i < kHitNodes; ++i) benchmark::DoNotOptimize(db->node_property(NodeId(i), a));
  // Both sides use this seed and draw inside the timed loop, so they look up the same ids and bear
  // the same generator cost.
  std::mt19937_64 rng(7);
  for (auto _ : state) benchmark::DoNotOptimize(db->node_property(NodeId(rng() % kHitNodes), a));
}

void property_hit_ref(benchmark::State& state) {
  std::unordered_map<std::uint64_t, Value> props;
  // The key holds the node id in its upper 32 bits, so node 3 is stored under 3 * 2^32 =
  // 12,884,901,888. The lookup must shift the same way or it would find only node 0.
  for (std::uint64_t i = 0; i < kHitNodes; ++i) props.emplace(i << 32, Value::integer(static_cast<std::int64_t>(i)));
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    const auto it = props.find((rng() % kHitNodes) << 32);
    // The value is copied out, so the reference pays for the copy as well as the find.
    std::optional<Value> v = it == props.end() ? std::nullopt : std::optional<Value>(it->second);
    benchmark::DoNotOptimize(v);
  }
}

BENCHMARK(property_hit_ours)->Name("node_property_hit/ours");
BENCHMARK(property_hit_ref)->Name("node_property_hit/ref");

// --- replay ---------------------------------------------------------------------

// A resident database's log of 200k nodes with 3 properties each. Both sides
// hand work to threads of their own (the replay's reader, the scan's hashing),
// so both are timed on the wall clock.
const std::string& replay_dir() {
  static const std::string dir = [] {
    const std::string d = scratch("replay") + "/db";
    const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "resident"}});
    DatabaseOptions o = DatabaseOptions::durable(d, env);
    o.durability = Durability::Buffered;
    // The database is local to the initializer and is destroyed before the path is handed out, so
    // readers start only after the writer is gone.
    auto db = must(Database::open_with_options("replay", o, posix_file_system(), env), "open");
    for (std::uint64_t i = 0; i < 200'000; ++i) {
      if (i % 1000 == 0) must(db->begin_unit(), "begin");
      must(db->create_node({"Person"}, {{"a", Value::integer(static_cast<std::int64_t>(i))},
                                        {"b", Value::string("name-" + std::to_string(i))},
                                        {"c", Value::float64(0.25)}}),
           "create");
      // 200,000 is a multiple of 1000, so the last node closes the last unit. Another count would
      // need a test for the final index, as in loaded().
      if (i % 1000 == 999) must(db->commit_unit(), "commit");
    }
    return d;
  }();
  return dir;
}

std::uint64_t log_bytes(const std::string& dir) {
  std::uint64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    // Only the log files count towards throughput. Anything else in the directory is left out.
    if (n == "wal.log" || n.starts_with("wal-")) total += e.file_size();
  }
  return total;
}

void replay_ours(benchmark::State& state) {
  const std::string& dir = replay_dir();
  // The log is recovered once, outside the loop, so our side times only the replay. The same log
  // object is replayed into a new database each time.
  auto log = must(CommitLog::recover(posix_file_system(), dir, Durability::Buffered), "recover");
  for (auto _ : state) {
    state.PauseTiming();
    auto db = volatile_resident();
    state.ResumeTiming();
    must(replay_commit_log(*log, *db, ReplayBase{}, false), "replay");
    state.PauseTiming();
    // The database is destroyed by hand while the clock is stopped. Left to the end of the loop
    // body, its teardown would run after ResumeTiming and be counted.
    db.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log_bytes(dir)));
}

void replay_ref(benchmark::State& state) {
  const std::string& dir = replay_dir();
  // Each iteration recovers the log from the directory again, and destroying the returned log is
  // part of the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(must(CommitLog::recover(posix_file_system(), dir, Durability::Buffered), "recover"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log_bytes(dir)));
}

BENCHMARK(replay_ours)->Name("db_replay/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(replay_ref)->Name("db_replay/ref")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
