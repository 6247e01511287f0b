// The paged graph against references doing the same job: a node read from
// unpinned pages against the in-memory graph store, an id scan over pinned
// chunks against a scan of a std::vector of the same records, a property
// read against an LMDB point get and decode of the same value, a label
// cursor against a walk of the sorted ids, and applying CreateNode and
// CreateRel (also 10^5 relationships on one node) against SQLite in-memory
// inserts of the same rows.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "bench_ratio.h"
#include "bench_util.h"
#include "paged/paged_graph.h"
#include "paged/segments.h"
#include "storage/mutation_codec.h"
#include "storage/value_codec.h"
#include "store/graph.h"

namespace {

using namespace qdb;

// A goal of 1.0 asks for a read no slower than the LMDB one; 0.2 asks for a fifth of SQLite's
// time. The name must equal the part before "/ours" and "/ref" in the registered benchmarks.
QDB_BENCH_GOAL("property_value", 1.0, "LMDB mdb_get and decode");
QDB_BENCH_GOAL("property_value_in_id_order", 1.0, "LMDB mdb_get and decode, keys ascending");
QDB_BENCH_GOAL("apply_create_node", 0.2, "SQLite in-memory INSERT");
QDB_BENCH_GOAL("apply_create_rel", 0.2, "SQLite in-memory INSERT");

constexpr std::uint64_t kNodes = 8192 * 64;
constexpr std::uint32_t kKeysPerNode = 3;
// Must stay a power of two: the loops wrap their index with & (kSample - 1), which would skip
// entries for any other size.
constexpr std::size_t kSample = 1 << 16;
constexpr std::uint64_t kApplied = 1'000'000;
constexpr std::uint64_t kHubRels = 100'000;

// The same seed and bound give the same list, which is how the two sides of a pair come to read
// the same ids. below must not be zero.
std::vector<std::uint64_t> random_ids(std::uint64_t below, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> out(kSample);
  for (auto& k : out) k = rng() % below;
  return out;
}

// A pure function of id and key, so the graph and LMDB can be filled separately and still hold
// equal values. For id 7 the three keys give 217, "name-7" and 1.0; any key from 2 up takes the
// last branch.
Value value_of(std::uint64_t id, std::uint32_t key) {
  switch (key) {
    case 0:
      return Value::integer(static_cast<std::int64_t>(id * 31));
    case 1:
      return Value::string("name-" + std::to_string(id));
    default:
      return Value::float64(static_cast<double>(id) / 7);
  }
}

// Flushes the graph's delta into a new generation and reopens the graph over
// it, so reads come from pages rather than the delta.
std::unique_ptr<PagedGraph> publish(std::unique_ptr<PagedGraph> g) {
  must(g->flush(std::nullopt, {}));
  // The store pointer is taken before the graph is dropped, so the store outlives it and can be
  // opened again. The flush comes first, since the old graph's delta goes away with it.
  std::shared_ptr<PageStore> store = g->store();
  g.reset();
  return must(PagedGraph::open_store(store));
}

// One cache for all the stores made here, so its 1 GiB budget is shared between the fixture and
// the graphs of the apply benchmarks.
std::shared_ptr<PageCache> cache() {
  static auto c = std::make_shared<PageCache>(std::uint64_t{1} << 30);
  return c;
}

std::shared_ptr<PageStore> fresh_store() {
  // The counter gives each store a directory of its own, g0, g1 and so on, so no graph opens over
  // the files of an earlier one.
  static int n = 0;
  return must(PageStore::open(posix_file_system(), bench_scratch_dir() + "/g" + std::to_string(n++), cache()));
}

std::vector<Mutation> tokens() {
  // The order matters, because the rest of the code uses bare numbers for these tokens: labels 0
  // to 3, relationship type 0 and property keys 0 to 2, each kind counted from zero in the order
  // defined.
  return {Mutation::DefineLabel{"A"},    Mutation::DefineLabel{"B"},   Mutation::DefineLabel{"C"},
          Mutation::DefineLabel{"D"},    Mutation::DefineRelType{"R"}, Mutation::DefinePropKey{"k0"},
          Mutation::DefinePropKey{"k1"}, Mutation::DefinePropKey{"k2"}};
}

// One graph of kNodes nodes, one label each, three properties each and a
// relationship per node, published; and the same graph in the in-memory
// graph store.
struct Fixture {
  // Held beside the graph because the scan benchmark pins pages on it and opens a second graph
  // over it.
  std::shared_ptr<PageStore> store;
  std::unique_ptr<PagedGraph> graph;
  GraphStore resident;
  std::vector<PagedNodeRecord> records;  // the published records, decoded
  // Every fourth id, 131072 of them: the plain list that the label cursor is measured against.
  std::vector<std::uint64_t> label0;     // the members of label 0, ascending

  Fixture() {
    store = fresh_store();
    graph = must(PagedGraph::open_store(store));
    const auto defs = tokens();
    // Tokens go in before the nodes, since the labels, keys and type used below refer to them by
    // number.
    must(graph->apply_batch(defs));
    std::mt19937_64 rng(9);
    for (std::uint64_t id = 0; id < kNodes; ++id) {
      must(graph->apply_mutations(Mutation::CreateNode{NodeId{id}}));
      must(graph->apply_mutations(Mutation::AddLabel{NodeId{id}, LabelId{static_cast<std::uint32_t>(id % 4)}}));
      for (std::uint32_t k = 0; k < kKeysPerNode; ++k) {
        must(graph->apply_mutations(Mutation::SetNodeProp{NodeId{id}, PropKeyId{k}, value_of(id, k)}));
      }
      if (id % 4 == 0) label0.push_back(id);
      // This store hands out its own ids. The relationships below and the reference read both
      // address nodes as NodeId{id}, so they rely on ids being given out in step with the loop. It
      // gets no properties, as only node records are read from it.
      const NodeId n = must(resident.create_node());
      must(resident.add_label(n, LabelId{static_cast<std::uint32_t>(id % 4)}));
    }
    for (std::uint64_t rel = 0; rel < kNodes; ++rel) {
      // Both ends are drawn once and used for both graphs, so the two have the same relationships.
      const std::uint64_t s = rng() % kNodes, e = rng() % kNodes;
      must(graph->apply_mutations(Mutation::CreateRel{RelId{rel}, RelTypeId{0}, NodeId{s}, NodeId{e}}));
      must(resident.create_rel(RelRecord{NodeId{s}, NodeId{e}, RelTypeId{0}}));
    }
    graph = publish(std::move(graph));
    records.resize(kNodes);
    // Decoded ahead of time from the published graph, so the reference scan runs over plain
    // records and pays nothing for decoding.
    for (std::uint64_t id = 0; id < kNodes; ++id) records[id] = must(graph->read_node(id));
  }
};

Fixture& fixture() {
  // Never deleted, so the graph and its store are not torn down during static destruction. The
  // first benchmark to call this pays for the build before its loop starts.
  static Fixture* f = new Fixture;
  return *f;
}

// --- records ----------------------------------------------------------------------

void read_node_ours(benchmark::State& state) {
  Fixture& f = fixture();
  const auto ids = random_ids(kNodes, 1);
  for (std::uint64_t id : ids) must(f.graph->read_node(id));  // warm the cache
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = f.graph->read_node(ids[i++ & (kSample - 1)]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(read_node_ours)->Name("read_node/ours");

void read_node_ref(benchmark::State& state) {
  Fixture& f = fixture();
  // Seed 1 as on our side, so the same nodes are looked up in the same order.
  const auto ids = random_ids(kNodes, 1);
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = f.resident.node_record(NodeId{ids[i++ & (kSample - 1)]});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(read_node_ref)->Name("read_node/ref");

void node_scan_ours(benchmark::State& state) {
  Fixture& f = fixture();
  // Pins up to 256 MiB on the fixture's shared store, then opens a graph of its own over it. The
  // read_node benchmarks are registered earlier and so by default run before anything is pinned.
  must(f.store->pin_stores(256 << 20));
  const auto pinned = must(PagedGraph::open_store(f.store));
  std::uint64_t n = 0;
  for (auto _ : state) {
    // A new scan for each iteration, as next() uses the old one up. Adding up the ids gives the
    // compiler a result it has to produce.
    NodeIdScan scan = pinned->node_ids(0, kNodes);
    while (auto id = scan.next()) n += *id;
  }
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNodes));
}
BENCHMARK(node_scan_ours)->Name("node_scan/ours")->Unit(benchmark::kMicrosecond);

void node_scan_ref(benchmark::State& state) {
  Fixture& f = fixture();
  std::uint64_t n = 0;
  for (auto _ : state) {
    for (std::uint64_t id = 0; id < f.records.size(); ++id) {
      // The liveness test belongs to the job: without it the reference would add up indexes
      // without looking at the records.
      if (f.records[id].live()) n += id;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNodes));
}
BENCHMARK(node_scan_ref)->Name("node_scan/ref")->Unit(benchmark::kMicrosecond);

// --- properties -------------------------------------------------------------------

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi values = 0;
};

// Filled on first use with the values the graph holds, and left open until the process ends.
Lmdb& lmdb() {
  static Lmdb* db = [] {
    auto* l = new Lmdb;
    const std::string dir = bench_scratch_dir() + "/lmdb";
    std::filesystem::create_directories(dir);
    // The map size is the upper limit of the database file, so it is set before the environment is
    // opened and must cover all the values. MDB_NOSYNC saves the sync at commit, which touches
    // only the load, not the timed reads.
    if (mdb_env_create(&l->env) != 0 || mdb_env_set_mapsize(l->env, std::size_t{1} << 30) != 0 ||
        mdb_env_open(l->env, dir.c_str(), MDB_NOSYNC, 0600) != 0) {
      std::abort();
    }
    MDB_txn* txn;
    mdb_txn_begin(l->env, nullptr, 0, &txn);
    // With MDB_INTEGERKEY, keys compare as native integers. As plain bytes, little-endian keys
    // would not sort numerically, and the appends below would come out of order.
    mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &l->values);
    for (std::uint64_t id = 0; id < kNodes; ++id) {
      for (std::uint32_t k = 0; k < kKeysPerNode; ++k) {
        ByteBuf v;
        encode_value(v, value_of(id, k));
        // Packs node and key into one dense number: node 5, key 2 is stored under 17, and 17 / 3 =
        // 5 with 17 % 3 = 2 leads back.
        std::uint64_t key = id * kKeysPerNode + k;
        MDB_val kv{sizeof key, &key};
        MDB_val vv{v.size(), v.data()};
        // MDB_APPEND skips the search for the insert position and requires rising keys. The
        // nesting, ids outside and keys inside, provides them.
        mdb_put(txn, l->values, &kv, &vv, MDB_APPEND);
      }
    }
    mdb_txn_commit(txn);
    return l;
  }();
  return *db;
}

// The reference's read of one property: the key's bytes, decoded.
Result<Value> lmdb_value(const Lmdb& l, MDB_txn* txn, std::uint64_t key) {
  MDB_val kv{sizeof key, &key};
  MDB_val v;
  if (mdb_get(txn, l.values, &kv, &v) != 0) std::abort();
  // mv_data points into LMDB's own map and stays valid only while the transaction is open, so the
  // bytes are decoded right here.
  Reader in(static_cast<const std::uint8_t*>(v.mv_data), v.mv_size);
  return decode_value(in);
}

void property_value_ours(benchmark::State& state) {
  Fixture& f = fixture();
  const auto ids = random_ids(kNodes * kKeysPerNode, 2);
  // Reads the whole sample once before timing, so the loop finds its pages in the cache as far as
  // they fit.
  for (std::uint64_t k : ids) must(f.graph->property_value(EntityKind::Node, k / 3, k % 3));
  std::size_t i = 0;
  for (auto _ : state) {
    // A drawn number stands for one node and one key, split the way the LMDB keys are packed, so
    // both sides can use the same list.
    const std::uint64_t k = ids[i++ & (kSample - 1)];
    auto v = f.graph->property_value(EntityKind::Node, k / kKeysPerNode, static_cast<std::uint32_t>(k % kKeysPerNode));
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(property_value_ours)->Name("property_value/ours");

void property_value_ref(benchmark::State& state) {
  Lmdb& l = lmdb();
  const auto ids = random_ids(kNodes * kKeysPerNode, 2);
  MDB_txn* txn;
  // One read transaction spans the loop, so its start is not charged to the single gets.
  mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn);
  std::size_t i = 0;
  for (auto _ : state) {
    auto value = lmdb_value(l, txn, ids[i++ & (kSample - 1)]);
    benchmark::DoNotOptimize(value);
  }
  // Aborting a read-only transaction just releases it; there is nothing to commit.
  mdb_txn_abort(txn);
}
BENCHMARK(property_value_ref)->Name("property_value/ref");

// One key of every node in ascending id order, as a label scan that reads a
// property of each node asks for them: one id after another, not a batch.
void property_in_order_ours(benchmark::State& state) {
  Fixture& f = fixture();
  std::uint64_t id = 0;
  for (auto _ : state) {
    auto v = f.graph->property_value(EntityKind::Node, id, 0);
    benchmark::DoNotOptimize(v);
    if (++id == kNodes) id = 0;
  }
}
BENCHMARK(property_in_order_ours)->Name("property_value_in_id_order/ours");

void property_in_order_ref(benchmark::State& state) {
  Lmdb& l = lmdb();
  MDB_txn* txn;
  mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn);
  std::uint64_t id = 0;
  for (auto _ : state) {
    // Key 0 of each node in turn, so the LMDB keys rise in steps of three: 0, 3, 6.
    auto value = lmdb_value(l, txn, id * kKeysPerNode);
    benchmark::DoNotOptimize(value);
    if (++id == kNodes) id = 0;
  }
  mdb_txn_abort(txn);
}
BENCHMARK(property_in_order_ref)->Name("property_value_in_id_order/ref");

// --- bitmaps ----------------------------------------------------------------------

void label_cursor_ours(benchmark::State& state) {
  Fixture& f = fixture();
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Building the cursor is timed with the walk. Label 0 belongs to the nodes whose id divides by
    // four, the same set as label0.
    BitmapCursor c = f.graph->token_bitmap(BitmapFamily::Label, 0);
    while (auto id = c.next()) n += *id;
  }
  benchmark::DoNotOptimize(n);
  // An item is a member of the label, not a node of the graph, so the rate counts a quarter of
  // kNodes per iteration.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.label0.size()));
}
BENCHMARK(label_cursor_ours)->Name("label_cursor/ours")->Unit(benchmark::kMicrosecond);

void label_cursor_ref(benchmark::State& state) {
  Fixture& f = fixture();
  std::uint64_t n = 0;
  for (auto _ : state) {
    for (std::uint64_t id : f.label0) n += id;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.label0.size()));
}
BENCHMARK(label_cursor_ref)->Name("label_cursor/ref")->Unit(benchmark::kMicrosecond);

// --- applying ---------------------------------------------------------------------

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* node = nullptr;
  sqlite3_stmt* rel = nullptr;

  Sqlite() {
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
    // Without a rollback journal SQLite does less work per insert, which makes the reference
    // harder to beat.
    exec("PRAGMA journal_mode=OFF");
    // An INTEGER PRIMARY KEY is the row id itself, so this table has no separate index to
    // maintain.
    exec("CREATE TABLE nodes(id INTEGER PRIMARY KEY)");
    // The indexes answer what adjacency lists answer: a node's relationships.
    exec("CREATE TABLE rels(id INTEGER PRIMARY KEY, type INTEGER, start INTEGER, end INTEGER)");
    exec("CREATE INDEX rels_start ON rels(start)");
    exec("CREATE INDEX rels_end ON rels(end)");
    // Prepared once, after the tables exist, so the timed inserts just bind and step and never
    // parse SQL.
    if (sqlite3_prepare_v2(db, "INSERT INTO nodes VALUES(?)", -1, &node, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "INSERT INTO rels VALUES(?, ?, ?, ?)", -1, &rel, nullptr) != SQLITE_OK) {
      std::abort();
    }
  }
  ~Sqlite() {
    // Statements are finalized before the close, because sqlite3_close refuses a connection that
    // still has any.
    sqlite3_finalize(node);
    sqlite3_finalize(rel);
    sqlite3_close(db);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  void insert_node(std::uint64_t id) {
    sqlite3_bind_int64(node, 1, static_cast<sqlite3_int64>(id));
    if (sqlite3_step(node) != SQLITE_DONE) std::abort();
    // A statement that has been stepped must be reset before its parameters can be bound again for
    // the next row.
    sqlite3_reset(node);
  }
  void insert_rel(std::uint64_t id, std::uint64_t start, std::uint64_t end) {
    sqlite3_bind_int64(rel, 1, static_cast<sqlite3_int64>(id));
    // The type is 0 for every row, matching RelTypeId{0} on our side.
    sqlite3_bind_int64(rel, 2, 0);
    sqlite3_bind_int64(rel, 3, static_cast<sqlite3_int64>(start));
    sqlite3_bind_int64(rel, 4, static_cast<sqlite3_int64>(end));
    if (sqlite3_step(rel) != SQLITE_DONE) std::abort();
    sqlite3_reset(rel);
  }
};

// Starts from an empty store with the tokens defined and nodes 0 to nodes - 1 created, so
// relationships have ends to attach to. Nothing is flushed; with 0 only the tokens are there.
std::unique_ptr<PagedGraph> graph_with_nodes(std::uint64_t nodes) {
  auto g = must(PagedGraph::open_store(fresh_store()));
  must(g->apply_batch(tokens()));
  for (std::uint64_t id = 0; id < nodes; ++id) must(g->apply_mutations(Mutation::CreateNode{NodeId{id}}));
  return g;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> rel_ends(std::uint64_t count, std::uint64_t nodes, bool hub) {
  std::mt19937_64 rng(11);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out(count);
  // With hub set, relationship i runs from node 0 to node i + 1, so the last of 100000 ends at
  // node 100000 and the caller needs count + 1 nodes. Otherwise both ends are random; braces
  // evaluate left to right, so the draws always land the same way.
  for (std::uint64_t i = 0; i < count; ++i) out[i] = {hub ? 0 : rng() % nodes, hub ? i + 1 : rng() % nodes};
  return out;
}

void apply_create_node_ours(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration needs a new graph, as it creates the same ids again. Making it and freeing it
    // both happen with the clock stopped.
    state.PauseTiming();
    auto g = graph_with_nodes(0);
    state.ResumeTiming();
    for (std::uint64_t id = 0; id < kApplied; ++id) must(g->apply_mutations(Mutation::CreateNode{NodeId{id}}));
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kApplied));
}
// The count is fixed because the library would otherwise pick its own, and each iteration brings a
// whole untimed setup with it.
BENCHMARK(apply_create_node_ours)->Name("apply_create_node/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

void apply_create_node_ref(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Sqlite>();
    state.ResumeTiming();
    // All the inserts share one transaction; outside one, SQLite would commit after every row.
    s->exec("BEGIN");
    for (std::uint64_t id = 0; id < kApplied; ++id) s->insert_node(id);
    s->exec("COMMIT");
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kApplied));
}
BENCHMARK(apply_create_node_ref)->Name("apply_create_node/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

template <bool kHub>
void apply_create_rel_ours(benchmark::State& state) {
  // The plain case spreads a million relationships over 100000 nodes, about ten starts and ten
  // ends each. The hub case puts 100000 on node 0, which shows how the cost grows with the length
  // of a single list.
  const std::uint64_t count = kHub ? kHubRels : kApplied;
  const std::uint64_t nodes = kHub ? kHubRels + 1 : 100'000;
  // Drawn before the loop, so random numbers are not timed and every iteration applies the same
  // relationships.
  const auto ends = rel_ends(count, nodes, kHub);
  for (auto _ : state) {
    state.PauseTiming();
    auto g = graph_with_nodes(nodes);
    state.ResumeTiming();
    for (std::uint64_t id = 0; id < count; ++id) {
      must(g->apply_mutations(
          Mutation::CreateRel{RelId{id}, RelTypeId{0}, NodeId{ends[id].first}, NodeId{ends[id].second}}));
    }
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(apply_create_rel_ours<false>)->Name("apply_create_rel/ours")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(apply_create_rel_ours<true>)->Name("apply_hub_rels/ours")->Unit(benchmark::kMillisecond)->Iterations(3);

template <bool kHub>
void apply_create_rel_ref(benchmark::State& state) {
  const std::uint64_t count = kHub ? kHubRels : kApplied;
  const std::uint64_t nodes = kHub ? kHubRels + 1 : 100'000;
  // The same arguments as on our side, and a fixed seed inside, so SQLite gets identical rows.
  const auto ends = rel_ends(count, nodes, kHub);
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Sqlite>();
    // The nodes go in as a transaction of their own while the clock is stopped; only the
    // relationship rows and their two index entries each are timed.
    s->exec("BEGIN");
    for (std::uint64_t id = 0; id < nodes; ++id) s->insert_node(id);
    s->exec("COMMIT");
    state.ResumeTiming();
    s->exec("BEGIN");
    for (std::uint64_t id = 0; id < count; ++id) s->insert_rel(id, ends[id].first, ends[id].second);
    s->exec("COMMIT");
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(apply_create_rel_ref<false>)->Name("apply_create_rel/ref")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(apply_create_rel_ref<true>)->Name("apply_hub_rels/ref")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
