// The in-memory stores against the plain containers they replace: the
// packed relationship table and adjacency lists against per-node vectors of
// {type, rel, other end} and a hash map of neighbour lists on 1M nodes and
// 10M relationships; the shape-layout property table against a hash map keyed
// by (kind, id, key) for 1M owners with 5 keys; value cache hits, 16-thread
// hits against one mutex-guarded LRU, and misses against the pread they
// cannot avoid; label scans against a plain sort; and reads through a
// snapshot with 0 and 8 old readers against live reads. Memory figures are
// counters, in bytes per relationship or property. A snapshot's page of a
// label beside 100,000 nodes of it created since, against the same page with
// none created.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "index/label_index.h"
#include "storage/mutation_codec.h"
#include "store/graph.h"
#include "store/label_scan.h"
#include "store/prop_table.h"
#include "store/property_store.h"
#include "store/tx_view.h"
#include "store/value_cache.h"
#include "store/versions.h"

namespace {

using namespace qdb;

// The first argument of each goal is the part before the slash in the names registered further
// down, where one benchmark ends in /ours and its counterpart in /ref. Renaming one without the
// other breaks that match.
QDB_BENCH_GOAL("rel_expand", 1.5, "per-node std::vector of {u32, u64, u64}");
QDB_BENCH_GOAL("prop_table_get", 0.5, "std::unordered_map<(kind, id, key), Value>");
QDB_BENCH_GOAL("value_cache_16_threads", 0.125, "one mutex over an LRU list and map");
QDB_BENCH_GOAL("value_cache_miss", 1.3, "pread of the record");
QDB_BENCH_GOAL("label_node_scan", 3.0, "std::sort of the index's ids");
QDB_BENCH_GOAL("snapshot_label_page", 3.0, "the same page with nothing created since the snapshot");

// Bytes the reference containers ask for.
std::atomic<std::size_t> g_ref_bytes{0};

// Adds each request to g_ref_bytes and takes it off again on release, so the difference between
// two readings is what the containers still hold. A vector that grew and freed its old buffers
// counts only its present capacity. The allocator's own overhead per block is not in the figure.
template <class T>
struct CountingAlloc {
  using value_type = T;
  CountingAlloc() = default;
  // Containers rebind the allocator to their internal node and bucket types, which needs this
  // conversion. There is no state to copy, as the count is global.
  template <class U>
  CountingAlloc(const CountingAlloc<U>&) {}
  T* allocate(std::size_t n) {
    g_ref_bytes += n * sizeof(T);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    g_ref_bytes -= n * sizeof(T);
    std::allocator<T>().deallocate(p, n);
  }
  // Any two instances are interchangeable, so memory taken through one may be released through
  // another, and a container move can take over the buffer.
  template <class U>
  bool operator==(const CountingAlloc<U>&) const {
    return true;
  }
};

constexpr std::uint64_t kNodes = 1'000'000;
constexpr std::uint64_t kRels = 10'000'000;

// The fixed seed gives the same ids on every run, so both sides of a pair read the same sequence.
// Ids lie in 0 .. bound-1 and may repeat; bound must not be 0.
std::vector<std::uint64_t> random_ids(std::uint64_t bound, std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> out(n);
  for (auto& id : out) id = rng() % bound;
  return out;
}

// --- the relationship graph -------------------------------------------------

struct Edge {
  std::uint32_t type;
  std::uint64_t rel;
  std::uint64_t other;
};
using EdgeList = std::vector<Edge, CountingAlloc<Edge>>;
using NeighbourList = std::vector<std::uint64_t, CountingAlloc<std::uint64_t>>;

// One random graph held in three forms, so that every expansion benchmark walks the same
// relationships. There are 1 << 16 probes because the loops wrap their counter with & 0xFFFF;
// change one and the other must follow.
struct Graphs {
  GraphStore ours;
  std::vector<EdgeList, CountingAlloc<EdgeList>> edges;  // by node, both directions
  std::size_t edges_bytes = 0;
  std::unordered_map<std::uint64_t, NeighbourList, std::hash<std::uint64_t>, std::equal_to<>,
                     CountingAlloc<std::pair<const std::uint64_t, NeighbourList>>>
      neighbours;
  std::size_t neighbours_bytes = 0;
  std::vector<std::uint64_t> probes = random_ids(kNodes, 1 << 16, 7);
};

// Built on the first call and never freed. Callers fetch it before their timed loop, so the build
// is not measured, and the repeated runs of a benchmark share one graph.
Graphs& graphs() {
  static Graphs* g = [] {
    auto* g = new Graphs;
    // The loops below name nodes by the numbers 0 .. kNodes-1, so the nodes must exist before the
    // first relationship is made.
    for (std::uint64_t i = 0; i < kNodes; ++i) (void)g->ours.create_node();
    std::mt19937_64 rng(1);
    // Read before the resize, so that the million vector headers count towards the edge lists as
    // well as their contents.
    const std::size_t before = g_ref_bytes;
    g->edges.resize(kNodes);
    for (std::uint64_t r = 0; r < kRels; ++r) {
      const std::uint64_t s = rng() % kNodes, t = rng() % kNodes;
      const auto type = static_cast<std::uint32_t>(rng() % 8);
      if (!g->ours.create_rel({NodeId(s), NodeId(t), RelTypeId(type)})) std::abort();
      // Each relationship is entered under both its ends, which makes about 20 entries per node on
      // average (2 * 10M / 1M). When s equals t, both entries land in the same list.
      g->edges[s].push_back({type, r, t});
      g->edges[t].push_back({type, r, s});
    }
    g->edges_bytes = g_ref_bytes - before;
    // A second reading after the edge lists are complete keeps their bytes out of the neighbour
    // map's figure.
    const std::size_t mid = g_ref_bytes;
    g->neighbours.reserve(kNodes);
    for (std::uint64_t n = 0; n < kNodes; ++n) {
      // operator[] creates an entry even for a node without relationships. adjacency_expand_ref
      // depends on this, since it uses the result of find without a check.
      auto& list = g->neighbours[n];
      for (const Edge& e : g->edges[n]) list.push_back(e.other);
    }
    g->neighbours_bytes = g_ref_bytes - mid;
    return g;
  }();
  return *g;
}

void rel_expand_ours(benchmark::State& state) {
  Graphs& g = graphs();
  std::size_t i = 0;
  std::uint64_t rels = 0;
  for (auto _ : state) {
    const NodeId n(g.probes[i++ & 0xFFFF]);
    std::uint64_t sum = 0;
    g.ours.for_each_rel(n, AdjDirection::Both, [&](RelId r, const RelRecord& rec) {
      // Type, other end and relationship id all go into the sum, so neither side can skip loading
      // a field. For node 5 and relationship 9 of type 2 from 5 to 8, this adds 2 + 8 + 9 = 19,
      // the same as the reference adds for its entry {2, 9, 8}.
      sum += rec.type.value + (rec.source == n ? rec.target.value : rec.source.value) + r.value;
      ++rels;
    });
    benchmark::DoNotOptimize(sum);
  }
  // The whole store's memory is divided by the relationships, so whatever it holds for nodes is in
  // this figure too.
  state.counters["bytes_per_rel"] = static_cast<double>(g.ours.memory_bytes()) / kRels;
  state.counters["rels_per_op"] = static_cast<double>(rels) / static_cast<double>(state.iterations());
}
BENCHMARK(rel_expand_ours)->Name("rel_expand/ours");

void rel_expand_ref(benchmark::State& state) {
  Graphs& g = graphs();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint64_t n = g.probes[i++ & 0xFFFF];
    std::uint64_t sum = 0;
    for (const Edge& e : g.edges[n]) sum += e.type + e.other + e.rel;
    benchmark::DoNotOptimize(sum);
  }
  state.counters["bytes_per_rel"] = static_cast<double>(g.edges_bytes) / kRels;
}
BENCHMARK(rel_expand_ref)->Name("rel_expand/ref");

// Sums only the far ends, where rel_expand also reads type and id. Our side runs on the same store
// in both, so its bytes_per_rel has the same source; only the reference container changes.
void adjacency_expand_ours(benchmark::State& state) {
  Graphs& g = graphs();
  std::size_t i = 0;
  for (auto _ : state) {
    const NodeId n(g.probes[i++ & 0xFFFF]);
    std::uint64_t sum = 0;
    g.ours.for_each_rel(n, AdjDirection::Both,
                        [&](RelId, const RelRecord& rec) { sum += rec.source == n ? rec.target.value : rec.source.value; });
    benchmark::DoNotOptimize(sum);
  }
  state.counters["bytes_per_rel"] = static_cast<double>(g.ours.memory_bytes()) / kRels;
}
BENCHMARK(adjacency_expand_ours)->Name("adjacency_expand/ours");

void adjacency_expand_ref(benchmark::State& state) {
  Graphs& g = graphs();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint64_t n = g.probes[i++ & 0xFFFF];
    std::uint64_t sum = 0;
    const auto it = g.neighbours.find(n);
    // No check for end() is needed: probes are below kNodes and graphs() made an entry for each of
    // those ids.
    for (std::uint64_t other : it->second) sum += other;
    benchmark::DoNotOptimize(sum);
  }
  state.counters["bytes_per_rel"] = static_cast<double>(g.neighbours_bytes) / kRels;
}
BENCHMARK(adjacency_expand_ref)->Name("adjacency_expand/ref");

// --- property tables --------------------------------------------------------

constexpr std::uint64_t kOwners = 1'000'000;
constexpr std::uint32_t kKeysPerOwner = 5;

struct Key3 {
  std::uint8_t kind;
  std::uint64_t id;
  std::uint32_t key;
  bool operator==(const Key3&) const = default;
};
// Doubling the id before adding the kind keeps the two apart: id 5 gives 10 with kind 0 and 11
// with kind 1. The final shift folds high bits into the low ones, which matter when a bucket is
// picked from the low bits. Overflow just wraps, as the arithmetic is unsigned.
struct Key3Hash {
  std::size_t operator()(const Key3& k) const {
    std::uint64_t h = (k.id * 2 + k.kind) * 0x9e3779b97f4a7c15ull ^ k.key * 0xc2b2ae3d27d4eb4full;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

struct Tables {
  PropTable<Value> ours{true};
  std::unordered_map<Key3, Value, Key3Hash, std::equal_to<>, CountingAlloc<std::pair<const Key3, Value>>> ref;
  std::size_t ref_bytes = 0;
  std::vector<std::uint64_t> probes = random_ids(kOwners, 1 << 16, 11);
};

// Fills both tables with the same 5M properties: owner id has keys 0, 3, 6, 9 and 12 with values
// id .. id+4. For owner 10, both benchmarks must therefore sum 10 + 11 + 12 + 13 + 14 = 60.
Tables& tables() {
  static Tables* t = [] {
    auto* t = new Tables;
    const std::size_t before = g_ref_bytes;
    for (std::uint64_t id = 0; id < kOwners; ++id) {
      for (std::uint32_t k = 0; k < kKeysPerOwner; ++k) {
        const Value v = Value::integer(static_cast<std::int64_t>(id + k));
        (void)t->ours.set(OwnerKind::Node, id, PropKeyId(k * 3), v);
        t->ref.emplace(Key3{0, id, k * 3}, v);
      }
    }
    t->ref_bytes = g_ref_bytes - before;
    return t;
  }();
  return *t;
}

void prop_table_get_ours(benchmark::State& state) {
  Tables& t = tables();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint64_t id = t.probes[i++ & 0xFFFF];
    std::int64_t sum = 0;
    // The result is dereferenced unchecked, which holds because every probed id is below kOwners
    // and has all five keys. A key step other than k * 3 would read a property that was never set.
    for (std::uint32_t k = 0; k < kKeysPerOwner; ++k) sum += t.ours.get(OwnerKind::Node, id, PropKeyId(k * 3))->as_int();
    benchmark::DoNotOptimize(sum);
  }
  state.counters["bytes_per_prop"] = static_cast<double>(t.ours.memory_bytes()) / (kOwners * kKeysPerOwner);
}
BENCHMARK(prop_table_get_ours)->Name("prop_table_get/ours");

void prop_table_get_ref(benchmark::State& state) {
  Tables& t = tables();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint64_t id = t.probes[i++ & 0xFFFF];
    std::int64_t sum = 0;
    for (std::uint32_t k = 0; k < kKeysPerOwner; ++k) sum += t.ref.find(Key3{0, id, k * 3})->second.as_int();
    benchmark::DoNotOptimize(sum);
  }
  state.counters["bytes_per_prop"] = static_cast<double>(t.ref_bytes) / (kOwners * kKeysPerOwner);
}
BENCHMARK(prop_table_get_ref)->Name("prop_table_get/ref");

// --- the value cache ----------------------------------------------------------

// A segment file of Set records, and a reader of it that does what the
// commit log's does: one pread of header and record, the header check, the
// FNV-1a checksum and the decode.
std::uint64_t fnv1a(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// After 32 zero bytes, the file holds for each record a 4-byte payload length, an 8-byte checksum
// and the payload. A location's offset points at the header, while its len counts the payload
// alone, so readers add 12.
class FileRecords final : public RecordReader {
 public:
  explicit FileRecords(std::size_t n) {
    // mkstemp writes the chosen name over the X characters, so it needs a mutable string. The name
    // is unlinked as soon as the file is open; the data then lives until the destructor closes the
    // descriptor.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qdb-store-bench-XXXXXX").string();
    fd_ = ::mkstemp(tmpl.data());
    if (fd_ < 0) std::abort();
    ::unlink(tmpl.c_str());
    std::vector<std::uint8_t> file(32, 0);
    for (std::size_t i = 0; i < n; ++i) {
      ByteBuf rec;
      encode_mutation(rec, Mutation(Mutation::SetNodeProp{NodeId(i), PropKeyId(1), Value::integer(static_cast<std::int64_t>(i) * 7)}));
      const auto len = static_cast<std::uint32_t>(rec.size());
      const std::uint64_t sum = fnv1a(rec.data(), rec.size());
      // The location is taken before the buffer grows, so the offset is that of the header. The
      // first record starts at 32, and with a payload of L bytes the next one starts at 32 + 12 +
      // L.
      locs.push_back({1, file.size(), len});
      file.resize(file.size() + 12);
      std::memcpy(file.data() + file.size() - 12, &len, 4);
      std::memcpy(file.data() + file.size() - 8, &sum, 8);
      file.insert(file.end(), rec.data(), rec.data() + rec.size());
    }
    if (::pwrite(fd_, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) std::abort();
  }
  ~FileRecords() override { ::close(fd_); }

  Result<Mutation> read_record(const RecordLoc& loc) const override {
    std::uint8_t buf[256];
    // Header and payload must fit the 256-byte buffer, which leaves room for a payload of at most
    // 244 bytes. A longer record is reported as truncated, without a read.
    const std::size_t n = loc.len + 12;
    if (n > sizeof buf || ::pread(fd_, buf, n, static_cast<off_t>(loc.offset)) != static_cast<ssize_t>(n)) {
      return Unexpected(corrupt("mutation record is truncated"));
    }
    std::uint32_t len;
    std::uint64_t sum;
    std::memcpy(&len, buf, 4);
    std::memcpy(&sum, buf + 4, 8);
    // This comparison has to come before the checksum: the hash runs over len bytes as read from
    // the file, and only equality with loc.len bounds it to what was read into buf.
    if (len != loc.len) return Unexpected(corrupt("mutation location does not match its record header"));
    if (fnv1a(buf + 12, len) != sum) return Unexpected(corrupt("mutation record checksum mismatch"));
    Reader in(std::span<const std::uint8_t>(buf + 12, len));
    return decode_mutation(in);
  }
  int fd() const { return fd_; }

  // Indexed by node id: locs[i] is the record that sets property 1 of node i to i * 7. Hybrid and
  // the raw pread benchmark both rely on this.
  std::vector<RecordLoc> locs;

 private:
  int fd_ = -1;
};

constexpr std::size_t kCached = 100'000;

// Three property stores with the same 100,000 committed values over one shared file, differing
// only in cache size: 16 << 20, 64 << 10 and 0. The same probes thus measure hits, misses and
// reads with no cache.
struct Hybrid {
  std::shared_ptr<FileRecords> file = std::make_shared<FileRecords>(kCached);
  PropertyStore warm{std::string("/db"), 16 << 20, true};
  // A cache far smaller than the keys read: nearly every read misses, and
  // each miss evicts an entry to cache its value.
  PropertyStore cold{std::string("/db"), 64 << 10, true};
  // No cache at all.
  PropertyStore uncached{std::string("/db"), 0, true};

  Hybrid() {
    for (PropertyStore* s : {&warm, &cold, &uncached}) {
      s->set_log_reader(file);
      for (std::size_t i = 0; i < kCached; ++i) {
        // The mutation repeats what record i of the file holds. A value comes out the same whether
        // it is kept from this commit or read back through the location.
        const Mutation m(Mutation::SetNodeProp{NodeId(i), PropKeyId(1), Value::integer(static_cast<std::int64_t>(i) * 7)});
        const RecordLoc& l = file->locs[i];
        if (!s->install_commit({m}, {MutationLoc{l.segment_id, l.offset, l.len, 0}})) std::abort();
      }
    }
  }
};

Hybrid& hybrid() {
  static Hybrid* h = new Hybrid;
  return *h;
}

// Ids stay below kCached, so each probe names a key that the stores, maps and caches of this
// section were filled with.
const std::vector<std::uint64_t>& cache_probes() {
  static const auto p = random_ids(kCached, 1 << 16, 13);
  return p;
}

void value_cache_hit_ours(benchmark::State& state) {
  Hybrid& h = hybrid();
  const auto& probes = cache_probes();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto v = h.warm.read_committed(nullptr, make_key(OwnerKind::Node, probes[i++ & 0xFFFF], PropKeyId(1)));
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(value_cache_hit_ours)->Name("value_cache_hit/ours");

// The same answer from a locked std::unordered_map.
void value_cache_hit_ref(benchmark::State& state) {
  static auto* map = [] {
    auto* m = new std::unordered_map<std::uint64_t, Value>;
    for (std::size_t i = 0; i < kCached; ++i) m->emplace(i, Value::integer(static_cast<std::int64_t>(i) * 7));
    return m;
  }();
  static std::mutex mu;
  const auto& probes = cache_probes();
  std::size_t i = 0;
  for (auto _ : state) {
    std::optional<Value> v;
    {
      // The lock covers the copy of the value as well as the lookup, since the entry may only be
      // read while the mutex is held. With one thread there is no contention, so this is the cost
      // of an uncontended lock.
      std::lock_guard lock(mu);
      v = map->find(probes[i++ & 0xFFFF])->second;
    }
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(value_cache_hit_ref)->Name("value_cache_hit/ref");

void value_cache_miss_ours(benchmark::State& state) {
  Hybrid& h = hybrid();
  const auto& probes = cache_probes();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto v = h.cold.read_committed(nullptr, make_key(OwnerKind::Node, probes[i++ & 0xFFFF], PropKeyId(1)));
    // A failed read or an empty answer would be quicker than a real one and distort the time, so
    // either ends the run.
    if (!v || !*v) std::abort();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(value_cache_miss_ours)->Name("value_cache_miss/ours");

void value_cache_uncached_ours(benchmark::State& state) {
  Hybrid& h = hybrid();
  const auto& probes = cache_probes();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto v = h.uncached.read_committed(nullptr, make_key(OwnerKind::Node, probes[i++ & 0xFFFF], PropKeyId(1)));
    if (!v || !*v) std::abort();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(value_cache_uncached_ours)->Name("value_cache_none/ours");

// Reads header and payload of the same records but does not verify or decode them, so the ratio
// shows what our side adds to the bare system call.
void value_cache_miss_ref(benchmark::State& state) {
  Hybrid& h = hybrid();
  const auto& probes = cache_probes();
  std::size_t i = 0;
  std::uint8_t buf[256];
  for (auto _ : state) {
    const RecordLoc& l = h.file->locs[probes[i++ & 0xFFFF]];
    if (::pread(h.file->fd(), buf, l.len + 12, static_cast<off_t>(l.offset)) <= 0) std::abort();
    benchmark::DoNotOptimize(buf);
  }
}
// Registered under two names so that the small cache and the store without a cache each have a
// reference with their own prefix.
BENCHMARK(value_cache_miss_ref)->Name("value_cache_miss/ref");
BENCHMARK(value_cache_miss_ref)->Name("value_cache_none/ref");

// 16 threads: the calling thread and 15 workers, each doing its share of a
// batch; the caller spins until the batch is done, so its CPU time is the
// batch's wall time.
class Pool {
 public:
  static constexpr int kThreads = 16;
  explicit Pool(std::function<void(int, std::size_t)> work) : work_(std::move(work)) {
    for (int t = 1; t < kThreads; ++t) {
      threads_.emplace_back([this, t] {
        // Starts equal to gen_, so a worker waits until run_batch publishes generation 1.
        // Afterwards it remembers the last generation it worked on and runs each batch once.
        std::uint64_t seen = 0;
        for (;;) {
          std::uint64_t g;
          while ((g = gen_.load(std::memory_order_acquire)) == seen) std::this_thread::yield();
          if (g == kStop) return;
          seen = g;
          work_(t, g);
          // Counted only after the work is finished; the release half pairs with the caller's
          // acquire load, so what the workers wrote is visible once run_batch returns.
          done_.fetch_add(1, std::memory_order_acq_rel);
        }
      });
    }
  }
  ~Pool() {
    // The stop value must be stored before the threads are cleared: clearing joins them, and the
    // workers watch only gen_, so without it the join would never end.
    gen_.store(kStop, std::memory_order_release);
    threads_.clear();
  }
  // Must be called from one thread at a time. Since it returns only when all 15 workers have
  // reported, no worker can miss a generation or still be busy with the previous one when the next
  // starts.
  void run_batch() {
    // Reset before the new generation is published. Done afterwards, it could wipe out the count
    // of a worker that had already finished, and the caller would spin forever.
    done_.store(0, std::memory_order_relaxed);
    const std::uint64_t g = gen_.load(std::memory_order_relaxed) + 1;
    gen_.store(g, std::memory_order_release);
    work_(0, g);
    while (done_.load(std::memory_order_acquire) != kThreads - 1) {
    }
  }

 private:
  static constexpr std::uint64_t kStop = ~std::uint64_t{0};
  std::function<void(int, std::size_t)> work_;
  std::atomic<std::uint64_t> gen_{0};
  std::atomic<int> done_{0};
  std::vector<std::jthread> threads_;
};

constexpr std::size_t kPerThread = 20'000;

void value_cache_16_threads_ours(benchmark::State& state) {
  static ValueCache* cache = [] {
    auto* c = new ValueCache(16 << 20);
    for (std::size_t i = 0; i < kCached; ++i) {
      // The location is made up from the id, as no file is read here. Lookups pass the location
      // along with the key, so they must build it by the same formula.
      c->insert(make_key(OwnerKind::Node, i, PropKeyId(1)), RecordLoc{1, i * 16, 10}, Value::integer(static_cast<std::int64_t>(i)));
    }
    return c;
  }();
  const auto& probes = cache_probes();
  Pool pool([&](int t, std::size_t g) {
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < kPerThread; ++k) {
      // Within a batch, each thread steps through its own residue modulo 16, so no two threads use
      // the same probe slot: in batch 1, thread 3 reads slots 4, 20, 36 and so on. Adding g shifts
      // the slots, so in the next batch a thread reads what its right-hand neighbour read before.
      // A share of 20,000 goes round its 4,096 slots nearly five times.
      const std::uint64_t id = probes[(k * 16 + static_cast<std::size_t>(t) + g) & 0xFFFF];
      if (auto v = cache->lookup(make_key(OwnerKind::Node, id, PropKeyId(1)), RecordLoc{1, id * 16, 10})) sum += v->as_int();
    }
    benchmark::DoNotOptimize(sum);
  });
  pool.run_batch();  // warm: the threads running, the probed lines cached
  for (auto _ : state) pool.run_batch();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPerThread * Pool::kThreads));
}
// The work is spread over 16 threads, so wall time is the measure, not the CPU time of the calling
// thread alone.
BENCHMARK(value_cache_16_threads_ours)->Name("value_cache_16_threads/ours")->UseRealTime();

// The classic LRU: a list in recency order and a map to its nodes, under one
// mutex; a hit moves the entry to the front.
class LockedLru {
 public:
  // Expects a key that is not present yet, as the setup below inserts each id once. There is no
  // capacity limit, so all the entries stay.
  void insert(std::uint64_t key, Value v) {
    std::lock_guard lock(mu_);
    order_.push_front({key, std::move(v)});
    index_[key] = order_.begin();
  }
  std::optional<Value> lookup(std::uint64_t key) {
    std::lock_guard lock(mu_);
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // splice relinks the list node without copying or allocating, and iterators to it stay valid,
    // so index_ needs no update. It does change the list, which is why even a lookup needs the
    // exclusive lock.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

 private:
  std::mutex mu_;
  std::list<std::pair<std::uint64_t, Value>> order_;
  std::unordered_map<std::uint64_t, std::list<std::pair<std::uint64_t, Value>>::iterator> index_;
};

void value_cache_16_threads_ref(benchmark::State& state) {
  static LockedLru* lru = [] {
    auto* l = new LockedLru;
    for (std::size_t i = 0; i < kCached; ++i) l->insert(i, Value::integer(static_cast<std::int64_t>(i)));
    return l;
  }();
  const auto& probes = cache_probes();
  Pool pool([&](int t, std::size_t g) {
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < kPerThread; ++k) {
      if (auto v = lru->lookup(probes[(k * 16 + static_cast<std::size_t>(t) + g) & 0xFFFF])) sum += v->as_int();
    }
    benchmark::DoNotOptimize(sum);
  });
  pool.run_batch();  // warm: the threads running, the probed lines cached
  for (auto _ : state) pool.run_batch();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPerThread * Pool::kThreads));
}
BENCHMARK(value_cache_16_threads_ref)->Name("value_cache_16_threads/ref")->UseRealTime();

// --- label scans ----------------------------------------------------------------

struct Labelled {
  GraphStore graph;
  Versions versions;
  InMemoryLabelIndex index;
  // Each node gets label 1 both in its own record and in the index. A scan takes its candidates
  // from the index, and the record tells whether a candidate really has the label, so the two must
  // be filled together.
  explicit Labelled(std::uint64_t nodes = kNodes) {
    for (std::uint64_t i = 0; i < nodes; ++i) {
      const NodeId n = *graph.create_node();
      (void)graph.add_label(n, LabelId(1));
      index.add(LabelId(1), n);
    }
  }
  // Hands out plain pointers into this object, which must therefore outlive each view made from
  // it. The third place is for a property store, which label scans here do without.
  ViewSources sources() const { return {&graph, &versions, nullptr, &index, nullptr}; }
};

Labelled& labelled() {
  static Labelled* l = new Labelled;
  return *l;
}

void label_node_scan_ours(benchmark::State& state) {
  Labelled& l = labelled();
  const TxView view(l.sources());
  for (auto _ : state) {
    auto it = label_node_scan(view, LabelId(1));
    std::uint64_t n = 0;
    for (NodeId id; it->next(id);) n += id.value;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(label_node_scan_ours)->Name("label_node_scan/ours")->Unit(benchmark::kMillisecond);

void label_node_scan_ref(benchmark::State& state) {
  Labelled& l = labelled();
  for (auto _ : state) {
    std::vector<NodeId> ids;
    auto it = l.index.scan(LabelId(1));
    for (NodeId id; it->next(id);) ids.push_back(id);
    std::ranges::sort(ids);
    benchmark::DoNotOptimize(ids.data());
  }
}
BENCHMARK(label_node_scan_ref)->Name("label_node_scan/ref")->Unit(benchmark::kMillisecond);

// What an ordered set of candidates would cost, for the record.
void label_node_scan_set_ours(benchmark::State& state) {
  Labelled& l = labelled();
  for (auto _ : state) {
    std::set<NodeId> ids;
    auto it = l.index.scan(LabelId(1));
    for (NodeId id; it->next(id);) ids.insert(id);
    std::vector<NodeId> kept;
    for (NodeId id : ids) {
      // The index only proposes ids, so each is checked against the graph's record before it is
      // kept; the plain sort above leaves this step out.
      const auto rec = l.graph.node_record(id);
      if (rec && rec->has_label(LabelId(1))) kept.push_back(id);
    }
    benchmark::DoNotOptimize(kept.data());
  }
}
BENCHMARK(label_node_scan_set_ours)->Name("label_node_scan_ordered_set/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(label_node_scan_ref)->Name("label_node_scan_ordered_set/ref")->Unit(benchmark::kMillisecond);

// --- a snapshot's label page beside writers ---------------------------------------

constexpr std::uint64_t kSeenBySnapshot = 5;
constexpr std::uint64_t kCreatedSince = 100'000;

// A label whose few nodes a reader's snapshot sees, and the commits after it
// that created many more of the label (each kept as absent for the reader);
// beside it the same few nodes with nothing created since.
struct CreatedSince {
  Labelled quiet{kSeenBySnapshot};
  Labelled busy{kSeenBySnapshot + kCreatedSince};
  CreatedSince() {
    for (std::uint64_t i = kSeenBySnapshot; i < kSeenBySnapshot + kCreatedSince; ++i) {
      // Nodes 5 .. 100,004 get commits 1 .. 100,000, one each. What is recorded is the state
      // before the commit: no node, and no label on it. A reader pinned at commit 0 is thus left
      // with nodes 0 .. 4.
      const std::uint64_t commit = 1 + i - kSeenBySnapshot;
      busy.versions.record(commit, VersionKey::node(NodeId(i)), VersionState::node(false));
      busy.versions.record(commit, VersionKey::node_label(NodeId(i), LabelId(1)), VersionState::label(false));
    }
  }
};

CreatedSince& created_since() {
  static CreatedSince* c = new CreatedSince;
  return *c;
}

// A page of 10 of the label: fewer are there for the reader, so the scan
// reads to its end.
std::uint64_t label_page(const TxView& view) {
  auto it = label_node_scan(view, LabelId(1));
  std::uint64_t n = 0;
  // The count is tested before next, so a full page would not fetch an eleventh id. Here only 5
  // ids are found, and the scan has to pass all the later candidates before it can report the end.
  for (NodeId id; n < 10 && it->next(id);) ++n;
  return n;
}

void snapshot_label_page_ours(benchmark::State& state) {
  CreatedSince& c = created_since();
  // Pinned at commit 0, before the first recorded commit, so both benchmarks count the same 5
  // nodes. The view is made once, outside the loop, and only the scan is timed.
  const TxView view(c.busy.sources(), ReadContext{0, nullptr, kSeenBySnapshot, UINT64_MAX});
  for (auto _ : state) benchmark::DoNotOptimize(label_page(view));
}
void snapshot_label_page_ref(benchmark::State& state) {
  CreatedSince& c = created_since();
  const TxView view(c.quiet.sources());
  for (auto _ : state) benchmark::DoNotOptimize(label_page(view));
}
BENCHMARK(snapshot_label_page_ours)->Name("snapshot_label_page/ours");
BENCHMARK(snapshot_label_page_ref)->Name("snapshot_label_page/ref");

// --- reads through a snapshot -----------------------------------------------------

constexpr std::uint64_t kReadNodes = 200'000;
constexpr std::uint64_t kReadRels = 1'000'000;

// A graph with properties, and a committed version store as 8 readers
// pinned 1,000 commits apart leave it: every commit since the oldest kept
// the states it overwrote (5 properties and one relationship each).
struct SnapshotGraph {
  GraphStore graph;
  PropertyStore props{std::nullopt, 0, true};
  Versions none;
  Versions eight;
  std::vector<std::uint64_t> node_probes = random_ids(kReadNodes, 1 << 16, 17);
  std::vector<std::uint64_t> rel_probes = random_ids(kReadRels, 1 << 16, 19);

  SnapshotGraph() {
    std::mt19937_64 rng(3);
    for (std::uint64_t i = 0; i < kReadNodes; ++i) {
      (void)graph.create_node();
      (void)props.set_node_prop(NodeId(i), PropKeyId(1), Value::integer(static_cast<std::int64_t>(i)));
    }
    for (std::uint64_t r = 0; r < kReadRels; ++r) {
      (void)graph.create_rel({NodeId(rng() % kReadNodes), NodeId(rng() % kReadNodes), RelTypeId(1)});
    }
    for (std::uint64_t c = 1; c <= 8000; ++c) {
      for (int k = 0; k < 5; ++k) {
        eight.record(c, VersionKey::node_property(NodeId(rng() % kReadNodes), PropKeyId(1)),
                     VersionState::property(Value::integer(static_cast<std::int64_t>(c))));
      }
      const RelId r(rng() % kReadRels);
      // The state kept is the relationship's present record, so a reader that finds it gets the
      // same answer as from the live graph; only the path to it differs.
      eight.record(c, VersionKey::rel(r), VersionState::relationship(*graph.rel_record(r)));
    }
  }
};

SnapshotGraph& snapshot_graph() {
  static SnapshotGraph* g = new SnapshotGraph;
  return *g;
}

template <bool kEight>
void snapshot_read_ours(benchmark::State& state) {
  SnapshotGraph& g = snapshot_graph();
  std::size_t i = 0;
  for (auto _ : state) {
    // Each read comes from one of the 8 readers, 1,000 commits apart.
    const std::uint64_t snap = kEight ? 1000 * (1 + i % 8) : 8000;
    // Built anew for each read, so the cost of setting up a view is part of the time. The
    // snapshots run 1000, 2000 .. 8000 and start over; as 65,536 is a multiple of 8, a given probe
    // is always read at the same snapshot.
    const TxView view({&g.graph, kEight ? &g.eight : &g.none, &g.props, nullptr, nullptr}, ReadContext{snap, nullptr});
    const std::size_t p = i++ & 0xFFFF;
    const auto v = view.property(make_key(OwnerKind::Node, g.node_probes[p], PropKeyId(1)));
    const auto r = view.require_rel(RelId(g.rel_probes[p]));
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(r);
  }
}

// Reads the same two probes straight from the live stores, with no view and no version lookup. It
// serves both registrations below, so the ratios with 0 and with 8 old readers share one baseline.
void snapshot_read_ref(benchmark::State& state) {
  SnapshotGraph& g = snapshot_graph();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t p = i++ & 0xFFFF;
    const auto v = g.props.read_committed(nullptr, make_key(OwnerKind::Node, g.node_probes[p], PropKeyId(1)));
    const auto r = g.graph.rel_record(RelId(g.rel_probes[p]));
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(snapshot_read_ours<false>)->Name("snapshot_read_0_old_readers/ours");
BENCHMARK(snapshot_read_ref)->Name("snapshot_read_0_old_readers/ref");
BENCHMARK(snapshot_read_ours<true>)->Name("snapshot_read_8_old_readers/ours");
BENCHMARK(snapshot_read_ref)->Name("snapshot_read_8_old_readers/ref");

}  // namespace
