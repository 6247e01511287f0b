// The index tree against the stores people would otherwise reach for: point
// lookups and range scans with every page cached against LMDB and SQLite on
// the same keys, live-delta inserts against std::map, and the flush of 1M
// 100-byte keys against RocksDB's SstFileWriter (which syncs its file too).
//
// QDB_BTREE_BENCH_KEYS sets the size of the lookup and scan key set
// (default 10,000,000). The tree's store is pinned (its pages held in memory
// by the page store); LMDB's map and SQLite's cache are warmed by a full scan.
#include <lmdb.h>
#include <rocksdb/env.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_writer.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "paged/files.h"
#include "paged/index_tree.h"
#include "storage/fs.h"

namespace {

using namespace qdb;

// Each name here is the part before the slash in a BENCHMARK name further down, where the goal has
// an "ours" and a "ref" entry. The SQLite pairs are measured too but carry no goal.
QDB_BENCH_GOAL("btree_lookup_lmdb", 1.0, "LMDB mdb_get, same keys");
QDB_BENCH_GOAL("btree_scan_lmdb", 2.0, "LMDB cursor, same keys");
QDB_BENCH_GOAL("btree_delta_insert", 1.5, "std::map<std::string, bool>::insert");
QDB_BENCH_GOAL("btree_flush", 2.0, "RocksDB SstFileWriter, no compression");

// Two 8-byte halves, as key_of() writes them; its second put_be() fills bytes 8 to 15, so the size
// cannot shrink without changing that too.
constexpr std::size_t kKeyBytes = 16;
constexpr std::size_t kScanLength = 1000;

// The environment is read once, on the first call, so every caller sees the same size for the
// whole run. An unset or empty variable gives the default.
std::size_t key_count() {
  static const std::size_t n = [] {
    const char* s = std::getenv("QDB_BTREE_BENCH_KEYS");
    return s != nullptr && *s != 0 ? static_cast<std::size_t>(std::strtoull(s, nullptr, 10)) : 10000000;
  }();
  return n;
}


// Most significant byte first, so that comparing keys byte by byte orders them as the numbers
// would be. For v = 0x0102 the eight bytes are 0 0 0 0 0 0 1 2.
void put_be(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) p[7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Key i, as a hash index lays it out: 8 bytes of a scrambled value, 8 of the id.
std::string key_of(std::uint64_t i) {
  std::string k(kKeyBytes, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(k.data());
  // The multiplication wraps modulo 2^64 and scatters neighbouring ids over the key space, so id
  // order is not key order: id 1 gives a first half of 0x9E3779B97F4A7C15 and id 2 gives
  // 0x3C6EF372FE94F82A, which sorts before it.
  put_be(p, (i * 0x9E3779B97F4A7C15ULL) ^ (i >> 7));
  // The plain id keeps keys distinct even if two first halves were equal. The LMDB load and the
  // SQLite primary key both need that.
  put_be(p + 8, i);
  return k;
}

// The key set in ascending order, and a random sample of it to look up.
struct KeySet {
  std::vector<std::string> sorted;
  // Four bytes each instead of a copy of the key; enough for as long as the set has no more than
  // 2^32 keys.
  std::vector<std::uint32_t> probes;  // indexes into sorted
};

const KeySet& keys() {
  static const KeySet set = [] {
    KeySet s;
    s.sorted.reserve(key_count());
    for (std::uint64_t i = 0; i < key_count(); ++i) s.sorted.push_back(key_of(i));
    // std::string compares its characters as unsigned bytes, the same order LMDB uses by default
    // and SQLite uses for blobs. The MDB_APPEND load in lmdb() relies on this sort.
    std::sort(s.sorted.begin(), s.sorted.end());
    // A fixed seed, so all stores are probed with the same keys in the same sequence.
    std::mt19937_64 rng(7);
    // The size must stay a power of two: the benchmarks wrap their counter with "& (size - 1)"
    // instead of a division. After probe 1048575 the counter 1048576 masks to 0 and the sample
    // starts again.
    s.probes.resize(1 << 20);
    for (auto& p : s.probes) p = static_cast<std::uint32_t>(rng() % s.sorted.size());
    return s;
  }();
  return set;
}

// --- the stores, built once --------------------------------------------------

struct OurTree {
  std::shared_ptr<PageStore> store;
  IndexTreeStore slot{IndexTree("bench", TreeKeyOrder::Bytewise)};
  // One view taken after the last flush and handed to each range() call, so the timed loops do not
  // pay for opening a reader.
  PageView view;
};

// One whole flush cycle: open a builder on the store, take the slot's delta, write it through the
// builder, commit, and report the outcome to the slot. The setup of our_tree() calls it per batch,
// and flush_ours() times exactly this function.
void flush_slot(PageStore& store, IndexTreeStore& slot) {
  // Each flush is numbered one past the watermark the store currently lists, so repeated calls
  // keep moving it forward.
  auto builder = check(store.begin_flush(store.list_stores().watermark + 1), "begin_flush");
  auto handle = check(slot.begin_flush(), "take delta");
  check(handle->write(builder), "write delta");
  auto g = builder.commit();
  // The slot is told the result before check() looks at it, so finish_flush() runs for a failed
  // commit as well as for a good one.
  slot.finish_flush(std::move(handle), g.has_value());
  check(g.has_value(), "commit");
}

// Built on the first call and then shared by the lookup and scan benchmarks. They call it before
// their timing loop, so the build is not measured.
OurTree& our_tree() {
  static OurTree t = [] {
    OurTree t;
    const KeySet& k = keys();
    // Room for every page, so lookups are served from the cache.
    auto cache = std::make_shared<PageCache>(std::uint64_t{4} << 30);
    t.store = check(PageStore::open(posix_file_system(), bench_scratch_dir() + "/ours", cache), "open");
    constexpr std::size_t kBatch = 1000000;
    // The keys go in by batches of a million, each followed by a flush, so the delta never holds
    // more than one batch. A set of 2.5 million keys takes three rounds, the last cut to 500,000
    // by std::min.
    for (std::size_t at = 0; at < k.sorted.size(); at += kBatch) {
      for (std::size_t i = at; i < std::min(at + kBatch, k.sorted.size()); ++i) {
        check(t.slot.tree()->insert(key_bytes(k.sorted[i])), "insert");
      }
      flush_slot(*t.store, t.slot);
    }
    // All pages in memory: the store pinned, as the page store keeps small hot stores.
    check(t.store->pin_stores(std::uint64_t{2} << 30), "pin");
    // Confirms that the current generation has pinned pages for this very tree, since the lookups
    // are meant to be timed against pages held in memory.
    check(t.store->reader().generation->pinned_pages(*t.slot.tree()->store_id()) != nullptr, "pinned");
    t.view = t.store->reader();
    // Warm the cache with one full scan.
    std::size_t n = 0;
    // No start key means from the beginning. The comma expression counts the key and then yields
    // true, which asks for the next one.
    check(t.slot.tree()->range(t.view, std::nullopt, [&](KeyBytes) { return ++n, true; }), "warm");
    // The scan must see every key inserted, so this also proves that no batch was lost between the
    // flushes and the view.
    check(n == k.sorted.size(), "warm count");
    return t;
  }();
  return t;
}

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  MDB_txn* txn = nullptr;  // one read transaction for the run, as the tree holds one view
};

Lmdb& lmdb() {
  static Lmdb l = [] {
    Lmdb l;
    const std::string dir = bench_scratch_dir() + "/lmdb";
    std::filesystem::create_directories(dir);
    check(mdb_env_create(&l.env) == 0, "mdb_env_create");
    // The map size is LMDB's upper limit for the whole database, here 8 GiB, and is set before the
    // environment is opened. A key set that outgrows it makes mdb_put() fail with MDB_MAP_FULL.
    check(mdb_env_set_mapsize(l.env, std::size_t{8} << 30) == 0, "mapsize");
    // Commits do not wait for the disk and pages are written straight into the map. Only the
    // untimed load writes, so this just shortens the setup.
    check(mdb_env_open(l.env, dir.c_str(), MDB_NOSYNC | MDB_WRITEMAP, 0600) == 0, "mdb_env_open");
    MDB_txn* w;
    check(mdb_txn_begin(l.env, nullptr, 0, &w) == 0, "begin");
    // A null name selects the unnamed main database. The handle stays usable after this
    // transaction commits, which is why it can be kept in the struct.
    check(mdb_dbi_open(w, nullptr, 0, &l.dbi) == 0, "dbi");
    for (const std::string& s : keys().sorted) {
      // MDB_val has a non-const pointer for input and output alike; the cast only satisfies the
      // type, as mdb_put() does not modify the key.
      MDB_val k{s.size(), const_cast<char*>(s.data())};
      MDB_val v{0, nullptr};
      // MDB_APPEND adds at the end without searching for the place and fails if a key is not
      // greater than the last one, so the keys must arrive sorted and without duplicates.
      check(mdb_put(w, l.dbi, &k, &v, MDB_APPEND) == 0, "mdb_put");
    }
    check(mdb_txn_commit(w) == 0, "commit");
    // Begun after the commit, because a read transaction sees the database as it was when it
    // started. It stays open, and by default LMDB allows a thread only one transaction at a time.
    check(mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &l.txn) == 0, "read txn");
    return l;
  }();
  return l;
}

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* scan = nullptr;
};

Sqlite& sqlite() {
  static Sqlite s = [] {
    Sqlite s;
    check(sqlite3_open((bench_scratch_dir() + "/sqlite.db").c_str(), &s.db) == SQLITE_OK, "sqlite3_open");
    auto exec = [&](const char* sql) { check(sqlite3_exec(s.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); };
    // No rollback journal and no waiting for the disk: both settings only speed up the load, as
    // the timed statements do not write.
    exec("PRAGMA journal_mode=OFF");
    exec("PRAGMA synchronous=OFF");
    // A negative cache_size counts KiB, not pages.
    exec("PRAGMA cache_size=-4000000");  // 4 GB: every page cached
    // WITHOUT ROWID keeps the rows in the primary key's own B-tree, so a lookup is a single
    // descent. An ordinary table would hold the rows in one tree and the key index in another.
    exec("CREATE TABLE t(k BLOB PRIMARY KEY) WITHOUT ROWID");
    // One transaction around the whole load; otherwise each insert would commit on its own.
    exec("BEGIN");
    sqlite3_stmt* ins;
    check(sqlite3_prepare_v2(s.db, "INSERT INTO t VALUES(?)", -1, &ins, nullptr) == SQLITE_OK, "prepare");
    for (const std::string& k : keys().sorted) {
      // SQLITE_STATIC means SQLite keeps the pointer and does not copy. That holds here because
      // the strings live in the static key set.
      sqlite3_bind_blob(ins, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      check(sqlite3_step(ins) == SQLITE_DONE, "insert");
      // A statement has to be reset after a step before new values can be bound to it.
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    exec("COMMIT");
    exec("SELECT count(*) FROM t");  // warm
    check(sqlite3_prepare_v2(s.db, "SELECT 1 FROM t WHERE k = ?", -1, &s.get, nullptr) == SQLITE_OK, "prepare get");
    // There is no LIMIT; scan_sqlite() stops stepping after its 1,000 rows. The table is stored in
    // key order, so ORDER BY needs no sort.
    check(sqlite3_prepare_v2(s.db, "SELECT k FROM t WHERE k >= ? ORDER BY k", -1, &s.scan, nullptr) == SQLITE_OK,
          "prepare scan");
    // Warm its cache the same way: one full scan.
    sqlite3_stmt* all;
    check(sqlite3_prepare_v2(s.db, "SELECT k FROM t", -1, &all, nullptr) == SQLITE_OK, "prepare all");
    while (sqlite3_step(all) == SQLITE_ROW) {
    }
    sqlite3_finalize(all);
    return s;
  }();
  return s;
}

// --- point lookups -----------------------------------------------------------

bool our_lookup(const OurTree& t, const std::string& key) {
  bool found = false;
  const KeyBytes k = key_bytes(key);
  // A lookup is a range scan that stops at once: the callback gets the first key at or after k,
  // compares it and returns false. For a missing key it sees the next greater one and found stays
  // false; past the last key it is not called at all.
  auto r = t.slot.tree()->range(t.view, k, [&](KeyBytes got) {
    found = got.size() == k.size() && std::memcmp(got.data(), k.data(), k.size()) == 0;
    return false;
  });
  // A scan that ended in an error counts as not found.
  return r && found;
}

void lookup_ours(benchmark::State& state) {
  const OurTree& t = our_tree();
  const KeySet& k = keys();
  std::size_t i = 0;
  for (auto _ : state) {
    const bool found = our_lookup(t, k.sorted[k.probes[i++ & (k.probes.size() - 1)]]);
    benchmark::DoNotOptimize(found);
  }
  // Checked once after the loop, so it costs no measured time, yet a tree that answered every
  // lookup with "not found" would not pass as fast.
  check(our_lookup(t, k.sorted[k.probes[0]]), "lookup finds its key");
}

void lookup_lmdb(benchmark::State& state) {
  Lmdb& l = lmdb();
  const KeySet& k = keys();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& key = k.sorted[k.probes[i++ & (k.probes.size() - 1)]];
    MDB_val mk{key.size(), const_cast<char*>(key.data())};
    MDB_val v;
    // The value returned points into LMDB's map and is not copied.
    const int rc = mdb_get(l.txn, l.dbi, &mk, &v);
    benchmark::DoNotOptimize(rc);
  }
}

void lookup_sqlite(benchmark::State& state) {
  Sqlite& s = sqlite();
  const KeySet& k = keys();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& key = k.sorted[k.probes[i++ & (k.probes.size() - 1)]];
    sqlite3_bind_blob(s.get, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(s.get);
    benchmark::DoNotOptimize(rc);
    // Part of the timed work, because the next bind needs it.
    sqlite3_reset(s.get);
  }
}

BENCHMARK(lookup_ours)->Name("btree_lookup_lmdb/ours");
BENCHMARK(lookup_lmdb)->Name("btree_lookup_lmdb/ref");
// The same function registered under a second name, so that the SQLite reference has its own
// "ours" entry to be paired with.
BENCHMARK(lookup_ours)->Name("btree_lookup_sqlite/ours");
BENCHMARK(lookup_sqlite)->Name("btree_lookup_sqlite/ref");

// --- range scans of 1,000 keys ----------------------------------------------------

void scan_ours(benchmark::State& state) {
  const OurTree& t = our_tree();
  const KeySet& k = keys();
  std::size_t i = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::size_t n = 0;
    auto r = t.slot.tree()->range(t.view, key_bytes(k.sorted[k.probes[i++ & (k.probes.size() - 1)]]),
                                  [&](KeyBytes key) {
                                    bytes += key.size();
                                    // False on the 1,000th key ends the scan, after its bytes were
                                    // added. A start within the last 999 keys ends sooner, when
                                    // the keys run out.
                                    return ++n < kScanLength;
                                  });
    benchmark::DoNotOptimize(r);
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kScanLength));
}

void scan_lmdb(benchmark::State& state) {
  Lmdb& l = lmdb();
  const KeySet& k = keys();
  MDB_cursor* c;
  check(mdb_cursor_open(l.txn, l.dbi, &c) == 0, "cursor");
  std::size_t i = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const std::string& key = k.sorted[k.probes[i++ & (k.probes.size() - 1)]];
    MDB_val mk{key.size(), const_cast<char*>(key.data())};
    MDB_val v;
    // MDB_SET_RANGE moves to the first key not less than mk and then points mk at the key found.
    // mk is a local, so the probe string is untouched.
    int rc = mdb_cursor_get(c, &mk, &v, MDB_SET_RANGE);
    for (std::size_t n = 0; rc == 0 && n < kScanLength; ++n) {
      bytes += mk.mv_size;
      // No move after the last counted key: 1,000 keys cost one positioning and 999 steps.
      if (n + 1 < kScanLength) rc = mdb_cursor_get(c, &mk, &v, MDB_NEXT);
    }
  }
  benchmark::DoNotOptimize(bytes);
  // A cursor on a read-only transaction is not closed by LMDB with the transaction, so it is
  // closed here.
  mdb_cursor_close(c);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kScanLength));
}

void scan_sqlite(benchmark::State& state) {
  Sqlite& s = sqlite();
  const KeySet& k = keys();
  std::size_t i = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const std::string& key = k.sorted[k.probes[i++ & (k.probes.size() - 1)]];
    sqlite3_bind_blob(s.scan, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    // The count is tested first, so no 1,001st row is fetched.
    for (std::size_t n = 0; n < kScanLength && sqlite3_step(s.scan) == SQLITE_ROW; ++n) {
      bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(s.scan, 0));
    }
    sqlite3_reset(s.scan);
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kScanLength));
}

BENCHMARK(scan_ours)->Name("btree_scan_lmdb/ours");
BENCHMARK(scan_lmdb)->Name("btree_scan_lmdb/ref");
BENCHMARK(scan_ours)->Name("btree_scan_sqlite/ours");
BENCHMARK(scan_sqlite)->Name("btree_scan_sqlite/ref");

// --- live-delta inserts -------------------------------------------------------------

constexpr std::size_t kDeltaKeys = 100000;

const std::vector<std::string>& delta_keys() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    // The ids run 13, 7932, 15851 and so on, but the scrambled first half makes the keys arrive
    // out of order, so inserts land all over the tree.
    for (std::uint64_t i = 0; i < kDeltaKeys; ++i) out.push_back(key_of(i * 7919 + 13));
    return out;
  }();
  return v;
}

void delta_insert_ours(benchmark::State& state) {
  const auto& ks = delta_keys();
  for (auto _ : state) {
    // A new tree each round and no flush, so all the keys stay in the live delta.
    IndexTree tree("bench", TreeKeyOrder::Bytewise);
    for (const std::string& k : ks) check(tree.insert(key_bytes(k)), "insert");
    benchmark::DoNotOptimize(tree.live_bytes());
    // The tree is moved into a variable that dies at once, so that freeing its keys falls into the
    // paused time. The map below is treated the same way.
    state.PauseTiming();
    { IndexTree gone = std::move(tree); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ks.size()));
}

void delta_insert_ref(benchmark::State& state) {
  const auto& ks = delta_keys();
  for (auto _ : state) {
    std::map<std::string, bool> m;
    // The keys are all distinct, so this always inserts, copying the key string into a new node.
    for (const std::string& k : ks) m.insert_or_assign(k, true);
    benchmark::DoNotOptimize(m.size());
    state.PauseTiming();
    { auto gone = std::move(m); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ks.size()));
}

BENCHMARK(delta_insert_ours)->Name("btree_delta_insert/ours");
BENCHMARK(delta_insert_ref)->Name("btree_delta_insert/ref");

// --- flush of 1M 100-byte keys ------------------------------------------------------

constexpr std::size_t kFlushKeys = 1000000;
constexpr std::size_t kFlushKeyBytes = 100;

const std::vector<std::string>& flush_keys() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    out.reserve(kFlushKeys);
    std::mt19937_64 rng(11);
    for (std::size_t i = 0; i < kFlushKeys; ++i) {
      std::string k(kFlushKeyBytes, '\0');
      for (std::size_t j = 0; j < kFlushKeyBytes; j += 8) {
        const std::uint64_t r = rng();
        // 100 is not a multiple of 8: twelve full words fill 96 bytes, and the last copy is cut to
        // 4 so it does not run past the string.
        std::memcpy(k.data() + j, &r, std::min<std::size_t>(8, kFlushKeyBytes - j));
      }
      out.push_back(std::move(k));
    }
    // SstFileWriter accepts keys only in ascending order. The tree is given the same order.
    std::sort(out.begin(), out.end());
    return out;
  }();
  return v;
}

void flush_ours(benchmark::State& state) {
  const auto& ks = flush_keys();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new directory for each round, so every flush goes into an empty store.
    const std::string dir = bench_scratch_dir() + "/flush-" + std::to_string(round++);
    auto store = check(PageStore::open(posix_file_system(), dir,
                                       std::make_shared<PageCache>(std::uint64_t{512} << 20)),
                       "open");
    IndexTreeStore slot{IndexTree("bench", TreeKeyOrder::Bytewise)};
    // Filling the delta is setup; only the flush that follows is timed.
    for (const std::string& k : ks) check(slot.tree()->insert(key_bytes(k)), "insert");
    state.ResumeTiming();
    flush_slot(*store, slot);
    state.PauseTiming();
    // The store is let go before its directory is deleted.
    store.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ks.size()));
}

void flush_ref(benchmark::State& state) {
  const auto& ks = flush_keys();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = bench_scratch_dir() + "/sst-" + std::to_string(round++);
    rocksdb::Options options;
    options.compression = rocksdb::kNoCompression;
    state.ResumeTiming();
    rocksdb::SstFileWriter writer(rocksdb::EnvOptions(), options);
    check(writer.Open(path).ok(), "sst open");
    // An empty value, since the tree stores keys alone.
    for (const std::string& k : ks) check(writer.Put(k, rocksdb::Slice()).ok(), "sst put");
    check(writer.Finish().ok(), "sst finish");
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ks.size()));
}

// The count is fixed because each round has a long untimed setup, which the library would not see
// when choosing a count from the measured time.
BENCHMARK(flush_ours)->Name("btree_flush/ours")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(flush_ref)->Name("btree_flush/ref")->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
