// The page layer against the work it cannot avoid: sealing and verifying
// pages against copying them, cache hits against a locked std::unordered_map
// and LMDB, a cache miss against pread plus the checksum, pack appends
// against raw write(), opening a store of 1,000 packs against the system
// calls it needs, and a publish against its floor of 3 fsyncs and 1
// directory fsync.
#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "paged/files.h"
#include "paged/page.h"

namespace {

using namespace qdb;

QDB_BENCH_GOAL("page_seal_verify", 1.25, "memcpy of the same pages");
QDB_BENCH_GOAL("page_read_miss", 1.2, "pread + XXH64");
QDB_BENCH_GOAL("pack_append", 1.11, "raw write()");
QDB_BENCH_COUNTER_GOAL("page_cache_get_scaling", "scaling_8t", 5.0, "8 threads' hits against one's");

std::shared_ptr<PageBuf> filled_page(std::uint64_t n) {
  auto p = new_page();
  PageHeader{PageKind::Data, kPageFormat, 0, 1, static_cast<std::uint32_t>(n), 0, 0}.write(p->data());
  std::mt19937_64 rng(n);
  for (std::size_t i = 32; i < kPageSize; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(p->data() + i, &v, 8);
  }
  return p;
}

// --- seal + verify against memcpy -------------------------------------------

void page_seal_verify_ours(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::shared_ptr<PageBuf>> pages;
  for (std::size_t i = 0; i < n; ++i) pages.push_back(filled_page(i));
  for (auto _ : state) {
    for (auto& p : pages) {
      const Page sealed = seal_page(p);
      auto h = PageHeader::parse(sealed->span());
      benchmark::DoNotOptimize(h);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * kPageSize));
}
BENCHMARK(page_seal_verify_ours)->Name("page_seal_verify/ours")->Arg(1)->Arg(4096);

void page_seal_verify_ref(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::shared_ptr<PageBuf>> pages, copies;
  for (std::size_t i = 0; i < n; ++i) {
    pages.push_back(filled_page(i));
    copies.push_back(new_page());
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) std::memcpy(copies[i]->data(), pages[i]->data(), kPageSize);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * kPageSize));
}
BENCHMARK(page_seal_verify_ref)->Name("page_seal_verify/ref")->Arg(1)->Arg(4096);

// --- cache hits --------------------------------------------------------------

constexpr std::uint32_t kHitPages = 4096;

std::vector<CacheKey> hit_keys(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<CacheKey> keys(count);
  for (auto& k : keys) k = CacheKey{1 + static_cast<std::uint32_t>(rng() % 4), static_cast<std::uint32_t>(rng() % (kHitPages / 4)), 1};
  return keys;
}

// One page per key: a page shared by every key would make all threads fight
// over its one reference count.
Page hit_page(std::uint32_t pack, std::uint32_t page) {
  static std::vector<Page> pages = [] {
    std::vector<Page> v;
    for (std::uint32_t i = 0; i < kHitPages; ++i) v.push_back(seal_page(filled_page(i)));
    return v;
  }();
  return pages[(pack - 1) * (kHitPages / 4) + page];
}

PageCache& hit_cache() {
  static PageCache* cache = [] {
    auto* c = new PageCache(std::uint64_t{kHitPages} * 4 * PageCache::kFrameBytes);
    for (std::uint32_t pack = 1; pack <= 4; ++pack) {
      for (std::uint32_t p = 0; p < kHitPages / 4; ++p) c->insert({pack, p, 1}, hit_page(pack, p), InsertClass::Warm);
    }
    return c;
  }();
  return *cache;
}

void page_cache_get_ours(benchmark::State& state) {
  PageCache& cache = hit_cache();
  const auto keys = hit_keys(1 << 16, 1);
  std::size_t i = 0;
  for (auto _ : state) {
    Page p = cache.get(keys[i++ & 0xFFFF]);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(page_cache_get_ours)->Name("page_cache_get_map/ours");
BENCHMARK(page_cache_get_ours)->Name("page_cache_get_lmdb/ours");

struct LockedMap {
  std::mutex mu;
  std::unordered_map<std::uint64_t, Page> map;
};

LockedMap& locked_map() {
  static LockedMap* m = [] {
    auto* lm = new LockedMap;
    for (std::uint32_t pack = 1; pack <= 4; ++pack) {
      for (std::uint32_t p = 0; p < kHitPages / 4; ++p) lm->map[(std::uint64_t{pack} << 32) | p] = hit_page(pack, p);
    }
    return lm;
  }();
  return *m;
}

void page_cache_get_map_ref(benchmark::State& state) {
  LockedMap& m = locked_map();
  const auto keys = hit_keys(1 << 16, 1);
  std::size_t i = 0;
  for (auto _ : state) {
    const CacheKey& k = keys[i++ & 0xFFFF];
    Page p;
    {
      std::lock_guard lock(m.mu);
      auto it = m.map.find((std::uint64_t{k.pack} << 32) | k.page);
      if (it != m.map.end()) p = it->second;
    }
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(page_cache_get_map_ref)->Name("page_cache_get_map/ref");

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
};

Lmdb& lmdb() {
  static Lmdb* db = [] {
    auto* l = new Lmdb;
    const std::string dir = bench_scratch_dir() + "/lmdb";
    std::filesystem::create_directories(dir);
    if (mdb_env_create(&l->env) != 0 || mdb_env_set_mapsize(l->env, std::size_t{1} << 30) != 0 ||
        mdb_env_open(l->env, dir.c_str(), MDB_NOSYNC, 0600) != 0) {
      std::abort();
    }
    MDB_txn* txn;
    mdb_txn_begin(l->env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &l->dbi);
    const Page page = seal_page(filled_page(0));
    for (std::uint32_t pack = 1; pack <= 4; ++pack) {
      for (std::uint32_t p = 0; p < kHitPages / 4; ++p) {
        std::uint64_t key = (std::uint64_t{pack} << 32) | p;
        MDB_val k{sizeof key, &key};
        MDB_val v{kPageSize, const_cast<std::uint8_t*>(page->data())};
        mdb_put(txn, l->dbi, &k, &v, 0);
      }
    }
    mdb_txn_commit(txn);
    return l;
  }();
  return *db;
}

void page_cache_get_lmdb_ref(benchmark::State& state) {
  Lmdb& l = lmdb();
  const auto keys = hit_keys(1 << 16, 1);
  MDB_txn* txn;
  mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn);
  std::size_t i = 0;
  for (auto _ : state) {
    const CacheKey& k = keys[i++ & 0xFFFF];
    std::uint64_t key = (std::uint64_t{k.pack} << 32) | k.page;
    MDB_val kv{sizeof key, &key};
    MDB_val v;
    const int rc = mdb_get(txn, l.dbi, &kv, &v);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(v.mv_data);
  }
  mdb_txn_abort(txn);
}
BENCHMARK(page_cache_get_lmdb_ref)->Name("page_cache_get_lmdb/ref");

// Throughput of 8 threads against 1, each thread on its own key sequence
// (small enough to stay in the CPU caches, so the cache is measured, not RAM).
// With `own_pages` thread t asks only for the pages numbered t modulo 8: the
// cache's own lines are then the only ones the threads share. Otherwise all
// threads ask for all pages, and every hit also moves the reference count of
// a page that another core touched last, which is the Page's cost, not the
// cache's.
std::vector<CacheKey> thread_keys(int t, bool own_pages) {
  std::mt19937_64 rng(100 + t);
  std::vector<CacheKey> keys(1 << 15);
  for (auto& k : keys) {
    std::uint32_t n = static_cast<std::uint32_t>(rng() % kHitPages);
    if (own_pages) n = n - n % 8 + static_cast<std::uint32_t>(t % 8);
    k = CacheKey{1 + n / (kHitPages / 4), n % (kHitPages / 4), 1};
  }
  return keys;
}

template <class Get>
double gets_per_second(int threads, bool own_pages, Get get) {
  constexpr int kRounds = 40;
  std::vector<std::vector<CacheKey>> keys;
  for (int t = 0; t < threads; ++t) keys.push_back(thread_keys(t, own_pages));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::jthread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (const auto& k : keys[t]) benchmark::DoNotOptimize(get(k));  // warm this core's caches
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      for (int r = 0; r < kRounds; ++r) {
        for (const auto& k : keys[t]) benchmark::DoNotOptimize(get(k));
      }
    });
  }
  while (ready.load() < threads) {
  }
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  pool.clear();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(keys[0].size()) * kRounds * threads / took.count();
}

// The best of three runs of each count, so that one descheduled thread on a
// shared machine does not decide the figure.
template <class Get>
void scaling(benchmark::State& state, Get get) {
  double one = 0, eight = 0, eight_shared = 0;
  for (auto _ : state) {
    for (int run = 0; run < 3; ++run) {
      one = std::max(one, gets_per_second(1, true, get));
      eight = std::max(eight, gets_per_second(8, true, get));
      eight_shared = std::max(eight_shared, gets_per_second(8, false, get));
    }
  }
  state.counters["ns_per_get_1t"] = 1e9 / one;
  state.counters["scaling_8t"] = eight / one;
  state.counters["scaling_8t_shared_pages"] = eight_shared / one;
}

// The floor of any design that takes a lock per lookup: 32 mutexes, taken at
// random by 1 and by 8 threads, doing nothing else.
void shard_mutex_floor_scaling(benchmark::State& state) {
  struct alignas(64) Slot {
    std::mutex mu;
    std::uint64_t n = 0;
  };
  static Slot slots[PageCache::kShards];
  scaling(state, [&](const CacheKey& k) {
    Slot& s = slots[PageCache::shard_of(k)];
    std::lock_guard lock(s.mu);
    return ++s.n;
  });
}
BENCHMARK(shard_mutex_floor_scaling)->Iterations(1)->Unit(benchmark::kMillisecond);

void page_cache_get_scaling(benchmark::State& state) {
  PageCache& cache = hit_cache();
  scaling(state, [&](const CacheKey& k) { return cache.get(k); });
}
BENCHMARK(page_cache_get_scaling)->Iterations(1)->Unit(benchmark::kMillisecond);

void locked_map_get_scaling(benchmark::State& state) {
  LockedMap& m = locked_map();
  scaling(state, [&](const CacheKey& k) {
    std::lock_guard lock(m.mu);
    auto it = m.map.find((std::uint64_t{k.pack} << 32) | k.page);
    return it == m.map.end() ? Page() : it->second;
  });
}
BENCHMARK(locked_map_get_scaling)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- read_page miss ----------------------------------------------------------

constexpr std::uint32_t kMissPages = 8192;  // 64 MiB, in the OS page cache after writing

struct MissPack {
  std::string dir;
  std::vector<std::uint64_t> checksums;
};

const MissPack& miss_pack() {
  static const MissPack* mp = [] {
    auto* m = new MissPack;
    m->dir = bench_scratch_dir() + "/miss";
    std::filesystem::create_directories(m->dir);
    const int fd = ::open((m->dir + "/000001.pack").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    for (std::uint32_t i = 0; i < kMissPages; ++i) {
      const Page p = seal_page(filled_page(i));
      m->checksums.push_back(stored_checksum(*p));
      if (::pwrite(fd, p->data(), kPageSize, static_cast<off_t>(std::uint64_t{i} * kPageSize)) != kPageSize) std::abort();
    }
    ::close(fd);
    return m;
  }();
  return *mp;
}

void page_read_miss_ours(benchmark::State& state) {
  const MissPack& mp = miss_pack();
  PageView view;
  view.generation = std::make_shared<PublishedGeneration>();
  view.packs = std::make_shared<PackFiles>(posix_file_system(), mp.dir);
  view.cache = std::make_shared<PageCache>(0);  // one entry per shard: every read misses
  view.cache_id = 1;
  std::uint32_t i = 0;
  for (auto _ : state) {
    const std::uint32_t page = i++ % kMissPages;
    auto p = PageStore::read_page(view, CacheClass::Warm, {1, page}, mp.checksums[page]);
    if (!p) state.SkipWithError(p.error().to_string().c_str());
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(page_read_miss_ours)->Name("page_read_miss/ours");

void page_read_miss_ref(benchmark::State& state) {
  const MissPack& mp = miss_pack();
  const int fd = ::open((mp.dir + "/000001.pack").c_str(), O_RDONLY | O_CLOEXEC);
  auto buf = new_page();
  std::uint32_t i = 0;
  for (auto _ : state) {
    const std::uint32_t page = i++ % kMissPages;
    if (::pread(fd, buf->data(), kPageSize, static_cast<off_t>(std::uint64_t{page} * kPageSize)) != kPageSize) std::abort();
    const std::uint64_t sum = XXH64(buf->data() + 32, kPageSize - 32, XXH64(buf->data(), 24, 0));
    if (sum != mp.checksums[page]) std::abort();
  }
  ::close(fd);
}
BENCHMARK(page_read_miss_ref)->Name("page_read_miss/ref");

// --- pack appends ------------------------------------------------------------

constexpr std::uint32_t kAppendPages = 1024;  // 8 MiB per iteration

void pack_append_ours(benchmark::State& state) {
  const std::string dir = bench_scratch_dir() + "/append";
  std::filesystem::create_directories(dir);
  std::vector<Page> pages;
  for (std::uint32_t i = 0; i < 64; ++i) pages.push_back(seal_page(filled_page(i)));
  StorageFailureGuard guard;
  std::uint32_t pack = 1;
  for (auto _ : state) {
    auto w = PackWriter::resume(posix_file_system(), dir, kMaxPagesPerPack, pack, std::nullopt, &guard);
    for (std::uint32_t i = 0; i < kAppendPages; ++i) {
      if (!w->append_page(pages[i % 64])) state.SkipWithError("append failed");
    }
    if (!w->write_buffer()) state.SkipWithError("write failed");
    state.PauseTiming();
    w->reset();
    std::filesystem::remove(dir + "/" + pack_file_name(pack));
    ++pack;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAppendPages * kPageSize));
}
BENCHMARK(pack_append_ours)->Name("pack_append/ours")->Unit(benchmark::kMicrosecond);

void pack_append_ref(benchmark::State& state) {
  const std::string dir = bench_scratch_dir() + "/append-ref";
  std::filesystem::create_directories(dir);
  std::vector<Page> pages;
  for (std::uint32_t i = 0; i < 64; ++i) pages.push_back(seal_page(filled_page(i)));
  std::uint32_t n = 0;
  for (auto _ : state) {
    const std::string path = dir + "/" + std::to_string(n++);
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    for (std::uint32_t i = 0; i < kAppendPages; ++i) {
      if (::write(fd, pages[i % 64]->data(), kPageSize) != kPageSize) std::abort();
    }
    ::close(fd);
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAppendPages * kPageSize));
}
BENCHMARK(pack_append_ref)->Name("pack_append/ref")->Unit(benchmark::kMicrosecond);

// --- opening a store of 1,000 packs ------------------------------------------

const std::string& thousand_pack_store() {
  static const std::string dir = [] {
    const std::string d = bench_scratch_dir() + "/thousand";
    std::filesystem::create_directories(d + "/packs");
    Manifest m;
    m.generation = 1;
    const Page page = seal_page(filled_page(0));
    for (std::uint32_t pack = 1; pack <= 1000; ++pack) {
      const int fd = ::open((d + "/packs/" + pack_file_name(pack)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (::write(fd, page->data(), kPageSize) != kPageSize) std::abort();
      ::close(fd);
      m.packs[pack] = PackEntry{1, 1};
    }
    StorageFailureGuard guard;
    if (!write_manifest_and_current(*posix_file_system(), d, m, guard)) std::abort();
    return d;
  }();
  return dir;
}

void store_open_ours(benchmark::State& state) {
  const std::string& dir = thousand_pack_store();
  auto cache = std::make_shared<PageCache>(64 << 20);
  for (auto _ : state) {
    auto s = PageStore::open(posix_file_system(), dir, cache);
    if (!s) state.SkipWithError(s.error().to_string().c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(store_open_ours)->Name("page_store_open_1000/ours")->Unit(benchmark::kMicrosecond);

// The system calls an open cannot avoid: read CURRENT and the manifest, stat
// every pack, list the packs directory.
void store_open_ref(benchmark::State& state) {
  const std::string& dir = thousand_pack_store();
  std::vector<std::string> paths;
  for (std::uint32_t pack = 1; pack <= 1000; ++pack) paths.push_back(dir + "/packs/" + pack_file_name(pack));
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    for (const char* name : {"/CURRENT", "/MANIFEST-000000000001"}) {
      const int fd = ::open((dir + name).c_str(), O_RDONLY | O_CLOEXEC);
      benchmark::DoNotOptimize(::read(fd, buf.data(), buf.size()));
      ::close(fd);
    }
    struct stat st;
    for (const auto& p : paths) benchmark::DoNotOptimize(::stat(p.c_str(), &st));
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/packs")) n += e.path().native().size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(store_open_ref)->Name("page_store_open_1000/ref")->Unit(benchmark::kMicrosecond);

// --- publish latency ---------------------------------------------------------

void publish_ours(benchmark::State& state) {
  // Google Benchmark calls this more than once: a fresh directory each time.
  static int run = 0;
  const std::string dir = bench_scratch_dir() + "/publish" + std::to_string(run++);
  auto opened = PageStore::open(posix_file_system(), dir, std::make_shared<PageCache>(64 << 20));
  if (!opened) return state.SkipWithError(opened.error().to_string().c_str());
  auto s = *opened;
  std::uint32_t id = 0;
  {
    auto b = s->begin_flush(0);
    id = *b->add_named(StoreKind::Meta, "bench");
    if (!b->commit()) return state.SkipWithError("first publish failed");
  }
  std::uint64_t watermark = 1;
  const auto bytes = std::vector<std::uint8_t>(4000, 7);
  for (auto _ : state) {
    auto b = s->begin_flush(watermark++);
    if (!b) return state.SkipWithError(b.error().to_string().c_str());
    PageChanges changes;
    changes[0] = *write_extent(id, 0, watermark, 0, bytes);
    if (!b->write_store_pages(id, changes) || !b->commit()) return state.SkipWithError("publish failed");
  }
}
BENCHMARK(publish_ours)->Name("page_publish/ours")->Unit(benchmark::kMicrosecond);

// The floor: a pack append and 3 fsyncs (pack, manifest, CURRENT.tmp), the
// rename and 1 directory fsync.
void publish_ref(benchmark::State& state) {
  static int run = 0;
  const std::string dir = bench_scratch_dir() + "/publish-ref" + std::to_string(run++);
  std::filesystem::create_directories(dir);
  const int pack = ::open((dir + "/pack").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  std::vector<std::uint8_t> pages(2 * kPageSize, 7);
  const std::vector<std::uint8_t> manifest(120, 1);
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (::pwrite(pack, pages.data(), pages.size(), static_cast<off_t>(n * pages.size())) < 0) std::abort();
    ::fsync(pack);
    const std::string name = dir + "/m" + std::to_string(n++);
    int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (::write(fd, manifest.data(), manifest.size()) < 0) std::abort();
    ::fsync(fd);
    ::close(fd);
    fd = ::open((dir + "/CURRENT.tmp").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (::write(fd, "m\n", 2) < 0) std::abort();
    ::fsync(fd);
    ::close(fd);
    ::rename((dir + "/CURRENT.tmp").c_str(), (dir + "/CURRENT").c_str());
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(fd);
    ::close(fd);
  }
  ::close(pack);
}
BENCHMARK(publish_ref)->Name("page_publish/ref")->Unit(benchmark::kMicrosecond);

}  // namespace
