// The index sets against what one would otherwise reach for, on the same
// keys: in-memory hash and range seeks against std::unordered_multimap and
// std::multimap keyed by the same values (same hasher, same order), paged
// hash seeks against LMDB mdb_get and an indexed SQLite SELECT, a warm
// value-order range scan against an LMDB cursor, and a capped estimate over
// 10^6 matches against the same estimate over 10 (it must stay O(cap)).
//
// QDB_INDEX_BENCH_KEYS sets the number of indexed nodes (default 1,000,000).
// Node i holds the Int value i * 7; the paged trees are pinned, LMDB's map
// and SQLite's cache are warmed by a full scan.
#include <lmdb.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "index/hash_index.h"
#include "index/range_index.h"
#include "paged/files.h"
#include "storage/fs.h"

namespace {

using namespace qdb;

// hash_paged is registered twice below, under the LMDB and the SQLite name, so each reference has
// its own pair. The two estimate goals hold the index against itself.
QDB_BENCH_GOAL("index_hash_seek_memory", 2.0, "std::unordered_multimap<Value, NodeId>, same hasher");
QDB_BENCH_GOAL("index_range_seek_memory", 2.0, "std::multimap<Value, NodeId>, same order");
QDB_BENCH_GOAL("index_hash_seek_lmdb", 2.0, "LMDB mdb_get, same keys");
QDB_BENCH_GOAL("index_hash_seek_sqlite", 1.0, "SQLite SELECT over an index");
QDB_BENCH_GOAL("index_range_scan_lmdb", 2.0, "LMDB cursor over 1,000 keys");
QDB_BENCH_GOAL("index_capped_estimate_paged", 2.0, "the same estimate over 10 matches");
QDB_BENCH_GOAL("index_capped_estimate_memory", 2.0, "the same estimate over 10 matches");

const LabelId kLabel{1};
const PropKeyId kKey{1};
// Values are node * 7 and so all distinct: a seek for one value matches one node.
constexpr std::int64_t kStep = 7;
constexpr std::int64_t kRangeValues = 1000;  // a range seek or scan covers this many nodes
constexpr std::uint64_t kCap = 10;

std::size_t node_count() {
  static const std::size_t n = [] {
    // An unset or empty variable gives 1,000,000. It is read once, so all stores in a run are
    // filled to the same size.
    const char* s = std::getenv("QDB_INDEX_BENCH_KEYS");
    return s != nullptr && *s != 0 ? static_cast<std::size_t>(std::strtoull(s, nullptr, 10)) : 1000000;
  }();
  return n;
}

Value value_of(std::uint64_t node) { return Value::integer(static_cast<std::int64_t>(node) * kStep); }


// Random nodes to probe, the same sequence for every store.
const std::vector<std::uint32_t>& probes() {
  static const std::vector<std::uint32_t> p = [] {
    // A power of two, so callers can wrap their counter with i & (size - 1): 1,048,576 goes back
    // to 0.
    std::vector<std::uint32_t> out(1 << 20);
    std::mt19937_64 rng(7);
    // Taken modulo the node count, so each probe is a node that exists and the seeks hit.
    for (auto& n : out) n = static_cast<std::uint32_t>(rng() % node_count());
    return out;
  }();
  return p;
}

// Range starts that leave room for a whole range.
std::uint64_t range_start(std::size_t i) {
  // With 1,000,000 nodes room is 999,000, so the highest start is 998,999 and its range ends at
  // node 999,998. With 1,000 nodes or fewer room is 1 and the start is 0, which also keeps the
  // modulo from dividing by zero.
  const std::uint64_t room = node_count() > static_cast<std::size_t>(kRangeValues) ? node_count() - kRangeValues : 1;
  return probes()[i & (probes().size() - 1)] % room;
}

// --- in memory ------------------------------------------------------------------

struct Memory {
  HashIndexSet hash;
  RangeIndexSet range;
  std::unordered_multimap<Value, NodeId, ValueHash, ValueEq> hash_ref{0, ValueHash{12345}};
  std::multimap<Value, NodeId, ValueLess> range_ref;
};

// Fills all four stores on the first call, so the benchmark that runs first pays for it before its
// timed loop.
Memory& memory() {
  static Memory m = [] {
    Memory m;
    check(m.hash.create_hash_index(kLabel, kKey), "create hash");
    check(m.range.create_range_index(kLabel, kKey), "create range");
    for (std::uint64_t n = 0; n < node_count(); ++n) {
      check(m.hash.hash_insert(kLabel, kKey, value_of(n), NodeId(n)), "hash insert");
      check(m.range.range_insert(kLabel, kKey, value_of(n), NodeId(n)), "range insert");
      m.hash_ref.emplace(value_of(n), NodeId(n));
      m.range_ref.emplace(value_of(n), NodeId(n));
    }
    return m;
  }();
  return m;
}

void hash_memory_ours(benchmark::State& state) {
  const Memory& m = memory();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = m.hash.hash_seek(kLabel, kKey, value_of(probes()[i++ & (probes().size() - 1)]));
    benchmark::DoNotOptimize(r);
  }
  // Checked after the loop, outside the timing: value 35 belongs to node 5 alone.
  check((**m.hash.hash_seek(kLabel, kKey, value_of(5))).size() == 1, "hash seek finds its node");
}

void hash_memory_ref(benchmark::State& state) {
  const Memory& m = memory();
  std::size_t i = 0;
  for (auto _ : state) {
    std::vector<NodeId> ids;
    auto [from, to] = m.hash_ref.equal_range(value_of(probes()[i++ & (probes().size() - 1)]));
    for (; from != to; ++from) ids.push_back(from->second);
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());  // as the index does
    benchmark::DoNotOptimize(ids);
  }
}

BENCHMARK(hash_memory_ours)->Name("index_hash_seek_memory/ours");
BENCHMARK(hash_memory_ref)->Name("index_hash_seek_memory/ref");

// Inclusive below, exclusive above: from node 3 the bounds are 21 and 7021, which take in nodes 3
// to 1002, exactly 1,000. With 7021 included it would be 1,001.
std::optional<Bound> lower_of(std::uint64_t node) { return Bound{value_of(node), true}; }
std::optional<Bound> upper_of(std::uint64_t node) { return Bound{value_of(node + kRangeValues), false}; }

void range_memory_ours(benchmark::State& state) {
  const Memory& m = memory();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint64_t n = range_start(i++);
    auto r = m.range.range_seek(kLabel, kKey, lower_of(n), upper_of(n));
    benchmark::DoNotOptimize(r);
  }
  // Needs at least 1,003 nodes, since the range starts at node 3.
  check((**m.range.range_seek(kLabel, kKey, lower_of(3), upper_of(3))).size() == kRangeValues, "range size");
  // Counts nodes and not seeks, so the reported rate is nodes per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRangeValues);
}

void range_memory_ref(benchmark::State& state) {
  const Memory& m = memory();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint64_t n = range_start(i++);
    std::vector<NodeId> ids;
    // The end is looked up once; lower_bound leaves the upper value itself out, as the exclusive
    // bound does.
    const auto end = m.range_ref.lower_bound(value_of(n + kRangeValues));
    for (auto it = m.range_ref.lower_bound(value_of(n)); it != end; ++it) ids.push_back(it->second);
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());  // as the index does
    benchmark::DoNotOptimize(ids);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRangeValues);
}

BENCHMARK(range_memory_ours)->Name("index_range_seek_memory/ours");
BENCHMARK(range_memory_ref)->Name("index_range_seek_memory/ref");

void estimate_memory_ours(benchmark::State& state) {
  const Memory& m = memory();
  for (auto _ : state) {
    // No bounds, so every node matches and the cap of 10 is what has to end the walk.
    auto r = m.range.range_seek_estimate(kLabel, kKey, std::nullopt, std::nullopt, kCap);
    benchmark::DoNotOptimize(r);
  }
}

void estimate_memory_ref(benchmark::State& state) {
  const Memory& m = memory();
  // The last ten values: the same walk with only ten matches.
  const auto lower = lower_of(node_count() - kCap);
  for (auto _ : state) {
    auto r = m.range.range_seek_estimate(kLabel, kKey, lower, std::nullopt, kCap);
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(estimate_memory_ours)->Name("index_capped_estimate_memory/ours");
BENCHMARK(estimate_memory_ref)->Name("index_capped_estimate_memory/ref");

// --- paged ----------------------------------------------------------------------

struct Paged {
  // Shared, because the reader source given to both index sets keeps its own copy of the pointer.
  std::shared_ptr<PageStore> store;
  HashIndexSet hash;
  RangeIndexSet range;
};

// Writes the pending changes of one set into the store: the set hands out a job, the job writes
// into the builder, and the builder is committed. finish_flush gets the job back together with the
// outcome, and runs before the commit is checked, so the set hears of a failure too.
void flush_set(PageStore& store, FlushableStore& set) {
  auto builder = check(store.begin_flush(store.list_stores().watermark + 1), "begin_flush");
  auto job = check(set.begin_flush(), "begin set flush");
  check(job->write(builder), "write");
  auto g = builder.commit();
  set.finish_flush(std::move(job), g.has_value());
  check(g.has_value(), "commit");
}

Paged& paged() {
  static Paged p = [] {
    Paged p;
    auto cache = std::make_shared<PageCache>(std::uint64_t{2} << 30);
    p.store = check(PageStore::open(posix_file_system(), bench_scratch_dir() + "/ours", cache), "open");
    // Captures the store pointer by value, so the source does not depend on the local p, which is
    // gone once this lambda returns.
    auto source = [store = p.store] { return store->reader(); };
    p.hash.attach_reader(source);
    p.range.attach_reader(source);
    check(p.hash.create_hash_index(kLabel, kKey), "create hash");
    check(p.range.create_range_index(kLabel, kKey), "create range");
    constexpr std::size_t kBatch = 250000;
    // Flushed in batches, so at most 250,000 new entries per set wait between flushes; 1,000,000
    // nodes take four rounds of two flushes. min cuts the last batch short when the count is no
    // multiple.
    for (std::size_t at = 0; at < node_count(); at += kBatch) {
      for (std::size_t n = at; n < std::min(at + kBatch, node_count()); ++n) {
        check(p.hash.hash_insert(kLabel, kKey, value_of(n), NodeId(n)), "hash insert");
        check(p.range.range_insert(kLabel, kKey, value_of(n), NodeId(n)), "range insert");
      }
      flush_set(*p.store, p.hash);
      flush_set(*p.store, p.range);
    }
    // All pages in memory, as the page store keeps small hot stores.
    check(p.store->pin_stores(std::uint64_t{1} << 30), "pin");
    // Refreshed after the last flush and the pin, so the benchmarks do not start from an earlier
    // reader.
    p.hash.refresh_reader();
    p.range.refresh_reader();
    check((**p.hash.hash_seek(kLabel, kKey, value_of(5))).size() == 1, "paged hash seek");
    // With UINT64_MAX as the cap nothing is cut off, so the estimate has to equal the full count.
    check(p.range.range_seek_estimate(kLabel, kKey, std::nullopt, std::nullopt, UINT64_MAX) == node_count(),
          "paged range holds every node");
    return p;
  }();
  return p;
}

void hash_paged(benchmark::State& state) {
  const Paged& p = paged();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = p.hash.hash_seek(kLabel, kKey, value_of(probes()[i++ & (probes().size() - 1)]));
    benchmark::DoNotOptimize(r);
  }
}

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  // A read transaction that stays open for the whole run, so that a get does not pay for beginning
  // one.
  MDB_txn* txn = nullptr;
};

// The big-endian form of an int64 with the sign bit flipped: bytewise order
// is numeric order, so a cursor walks values as the range tree does.
std::array<std::uint8_t, 16> ordered_key(std::uint64_t node) {
  // Bytes 0 to 7 hold the value and 8 to 15 the node, so equal values would sort by node and a
  // scan can read the id from the key. Node 1 gives 80, six 00 and 07, then seven 00 and 01.
  std::array<std::uint8_t, 16> k{};
  const auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(node) * kStep) ^ (std::uint64_t{1} << 63);
  for (int b = 0; b < 8; ++b) k[b] = static_cast<std::uint8_t>(v >> (56 - 8 * b));
  for (int b = 0; b < 8; ++b) k[8 + b] = static_cast<std::uint8_t>(node >> (56 - 8 * b));
  return k;
}

// Two tables: the hash tree's value keys to ids, and the ordered keys.
struct LmdbStores {
  Lmdb lmdb;
  MDB_dbi ordered = 0;
};

LmdbStores& lmdb() {
  static LmdbStores l = [] {
    LmdbStores l;
    const std::string dir = bench_scratch_dir() + "/lmdb";
    std::filesystem::create_directories(dir);
    check(mdb_env_create(&l.lmdb.env) == 0, "mdb_env_create");
    // Named tables need this limit, and it has to be set before mdb_env_open.
    check(mdb_env_set_maxdbs(l.lmdb.env, 4) == 0, "maxdbs");
    // 4 GiB bounds the database; LMDB does not grow the map by itself, and a put fails once it is
    // full.
    check(mdb_env_set_mapsize(l.lmdb.env, std::size_t{4} << 30) == 0, "mapsize");
    // MDB_NOSYNC skips the flush to disk at commit, which a scratch database can do without.
    check(mdb_env_open(l.lmdb.env, dir.c_str(), MDB_NOSYNC | MDB_WRITEMAP, 0600) == 0, "mdb_env_open");
    MDB_txn* w;
    check(mdb_txn_begin(l.lmdb.env, nullptr, 0, &w) == 0, "begin");
    check(mdb_dbi_open(w, "hash", MDB_CREATE, &l.lmdb.dbi) == 0, "dbi");
    check(mdb_dbi_open(w, "ordered", MDB_CREATE, &l.ordered) == 0, "dbi ordered");
    for (std::uint64_t n = 0; n < node_count(); ++n) {
      const ByteBuf k = value_key(value_of(n));
      // Stored in the machine's own byte order; hash_lmdb copies it back the same way.
      std::uint64_t id = n;
      MDB_val mk{k.size(), const_cast<std::uint8_t*>(k.data())};
      MDB_val mv{sizeof id, &id};
      check(mdb_put(w, l.lmdb.dbi, &mk, &mv, 0) == 0, "mdb_put");
      auto ok = ordered_key(n);
      MDB_val ok_val{ok.size(), ok.data()};
      MDB_val empty{0, nullptr};
      // MDB_APPEND skips the search for the position but fails unless the keys arrive in ascending
      // order, which walking n upwards ensures. The id is part of the key, so the value stays
      // empty.
      check(mdb_put(w, l.ordered, &ok_val, &empty, MDB_APPEND) == 0, "mdb_put ordered");
    }
    check(mdb_txn_commit(w) == 0, "commit");
    // Begun after the commit, so the snapshot it reads holds both tables.
    check(mdb_txn_begin(l.lmdb.env, nullptr, MDB_RDONLY, &l.lmdb.txn) == 0, "read txn");
    // Warm the map with a full pass over both tables.
    for (MDB_dbi dbi : {l.lmdb.dbi, l.ordered}) {
      MDB_cursor* c;
      check(mdb_cursor_open(l.lmdb.txn, dbi, &c) == 0, "cursor");
      MDB_val k, v;
      // Stepping to the end is what touches the pages; the body has nothing to do.
      for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      }
      mdb_cursor_close(c);
    }
    return l;
  }();
  return l;
}

void hash_lmdb(benchmark::State& state) {
  LmdbStores& l = lmdb();
  std::size_t i = 0;
  for (auto _ : state) {
    // The same job: the key of the value, then the ids under it.
    const ByteBuf k = value_key(value_of(probes()[i++ & (probes().size() - 1)]));
    MDB_val mk{k.size(), const_cast<std::uint8_t*>(k.data())};
    MDB_val v;
    std::vector<NodeId> ids;
    if (mdb_get(l.lmdb.txn, l.lmdb.dbi, &mk, &v) == 0) {
      std::uint64_t id;
      // Copied out, as LMDB does not promise alignment for the data it points to.
      std::memcpy(&id, v.mv_data, sizeof id);
      ids.push_back(NodeId(id));
    }
    benchmark::DoNotOptimize(ids);
  }
}

BENCHMARK(hash_paged)->Name("index_hash_seek_lmdb/ours");
BENCHMARK(hash_lmdb)->Name("index_hash_seek_lmdb/ref");

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* get = nullptr;
};

Sqlite& sqlite() {
  static Sqlite s = [] {
    Sqlite s;
    check(sqlite3_open((bench_scratch_dir() + "/sqlite.db").c_str(), &s.db) == SQLITE_OK, "sqlite3_open");
    auto exec = [&](const char* sql) { check(sqlite3_exec(s.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); };
    exec("PRAGMA journal_mode=OFF");
    exec("PRAGMA synchronous=OFF");
    exec("PRAGMA cache_size=-2000000");  // 2 GB: every page cached
    exec("CREATE TABLE nodes(id INTEGER PRIMARY KEY, v INTEGER)");
    // One transaction for the whole load; without it each insert would be a transaction of its
    // own.
    exec("BEGIN");
    sqlite3_stmt* ins;
    check(sqlite3_prepare_v2(s.db, "INSERT INTO nodes VALUES(?, ?)", -1, &ins, nullptr) == SQLITE_OK, "prepare");
    for (std::uint64_t n = 0; n < node_count(); ++n) {
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(n));
      sqlite3_bind_int64(ins, 2, value_of(n).as_int());
      check(sqlite3_step(ins) == SQLITE_DONE, "insert");
      // A statement that has been stepped must be reset before it can be bound again.
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    exec("COMMIT");
    // Created after the load, so the index is built once from the full table instead of being
    // updated at each insert.
    exec("CREATE INDEX nodes_v ON nodes(v)");
    exec("SELECT count(*) FROM nodes INDEXED BY nodes_v WHERE v >= 0");  // warm the index
    // Prepared once and kept, so parsing and planning stay out of the timing. ORDER BY id gives
    // the ids in ascending order, like the sorted lists of the other references.
    check(sqlite3_prepare_v2(s.db, "SELECT id FROM nodes WHERE v = ? ORDER BY id", -1, &s.get, nullptr) == SQLITE_OK,
          "prepare get");
    return s;
  }();
  return s;
}

void hash_sqlite(benchmark::State& state) {
  Sqlite& s = sqlite();
  std::size_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(s.get, 1, value_of(probes()[i++ & (probes().size() - 1)]).as_int());
    std::vector<NodeId> ids;
    while (sqlite3_step(s.get) == SQLITE_ROW) ids.push_back(NodeId(static_cast<std::uint64_t>(sqlite3_column_int64(s.get, 0))));
    sqlite3_reset(s.get);
    benchmark::DoNotOptimize(ids);
  }
}

BENCHMARK(hash_paged)->Name("index_hash_seek_sqlite/ours");
BENCHMARK(hash_sqlite)->Name("index_hash_seek_sqlite/ref");

// A warm range seek over 1,000 nodes in the value-ordered tree: every key's
// value decoded and held against the bounds, the ids sorted.
void scan_paged(benchmark::State& state) {
  const Paged& p = paged();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint64_t n = range_start(i++);
    auto r = p.range.range_seek(kLabel, kKey, lower_of(n), upper_of(n));
    benchmark::DoNotOptimize(r);
  }
  check((**p.range.range_seek(kLabel, kKey, lower_of(3), upper_of(3))).size() == kRangeValues, "paged range size");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRangeValues);
}

void scan_lmdb(benchmark::State& state) {
  LmdbStores& l = lmdb();
  // One cursor serves all iterations, as MDB_SET_RANGE places it anew each time.
  MDB_cursor* c;
  check(mdb_cursor_open(l.lmdb.txn, l.ordered, &c) == 0, "cursor");
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint64_t n = range_start(i++);
    auto start = ordered_key(n);
    MDB_val mk{start.size(), start.data()};
    MDB_val v;
    std::vector<NodeId> ids;
    // Goes to the first key not below start and points mk at the key found, inside the map.
    int rc = mdb_cursor_get(c, &mk, &v, MDB_SET_RANGE);
    // Counts keys instead of comparing them with an upper bound; a non-zero rc ends the walk
    // early, as at the end of the table.
    for (std::int64_t k = 0; rc == 0 && k < kRangeValues; ++k) {
      std::uint64_t id = 0;
      const auto* b = static_cast<const std::uint8_t*>(mk.mv_data);
      // Rebuilds the id from its big-endian bytes: six 00, then 03 and E9, give 3 * 256 + 233 =
      // 1001.
      for (int j = 8; j < 16; ++j) id = id << 8 | b[j];
      ids.push_back(NodeId(id));
      rc = mdb_cursor_get(c, &mk, &v, MDB_NEXT);
    }
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());  // as the index does
    benchmark::DoNotOptimize(ids);
  }
  mdb_cursor_close(c);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRangeValues);
}

BENCHMARK(scan_paged)->Name("index_range_scan_lmdb/ours");
BENCHMARK(scan_lmdb)->Name("index_range_scan_lmdb/ref");

void estimate_paged_ours(benchmark::State& state) {
  const Paged& p = paged();
  for (auto _ : state) {
    auto r = p.range.range_seek_estimate(kLabel, kKey, std::nullopt, std::nullopt, kCap);
    benchmark::DoNotOptimize(r);
  }
  // Far more nodes match at the default size, but the answer has to be exactly the cap of 10.
  check(p.range.range_seek_estimate(kLabel, kKey, std::nullopt, std::nullopt, kCap) == kCap, "capped");
}

void estimate_paged_ref(benchmark::State& state) {
  const Paged& p = paged();
  // Leaves ten matches: with 1,000,000 nodes the bound is node 999,990, value 6,999,930, and node
  // 999,999 is the last.
  const auto lower = lower_of(node_count() - kCap);
  for (auto _ : state) {
    auto r = p.range.range_seek_estimate(kLabel, kKey, lower, std::nullopt, kCap);
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(estimate_paged_ours)->Name("index_capped_estimate_paged/ours");
BENCHMARK(estimate_paged_ref)->Name("index_capped_estimate_paged/ref");

}  // namespace
