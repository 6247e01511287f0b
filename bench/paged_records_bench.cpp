// The paged property records, adjacency lists and bulk-build runs: property
// chunk encoding on 8 workers against one, a warm single-property read
// against a hash map of values, sparse expansion and dense segment decoding
// against copying the same ids out of memory, and the run sort against
// std::sort. The absolute goals (ns per read, ids, pairs and records per
// second) are printed beside the pairs.
#include <algorithm>
#include <random>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "paged/adjacency_runs.h"
#include "paged/paged_adjacency.h"
#include "paged/property_records.h"
#include "storage/fault_fs.h"

namespace {

using namespace qdb;

// The figure is the time of ours divided by the time of the reference, so smaller is faster: the
// sort goal below is 8.6M / 50M, about 0.17, and 0.2 here asks eight workers for a fivefold gain
// over one.
QDB_BENCH_GOAL("prop_chunk_encode", 0.2, "the same chunks on one worker");
// 50M entries a second where std::sort manages about 8.6M.
QDB_BENCH_GOAL("spill_run_sort", 0.17, "std::sort of the same entries in place");


// --- property chunk encoding -------------------------------------------------

constexpr std::uint64_t kEncodeChunks = 256;

// The input both encode benchmarks share. It is handed out const, so a run that needs to change
// the shapes works on its own copy.
struct EncodeInput {
  PendingProperties pending;
  SetTable shapes;
  std::vector<std::uint64_t> chunks;
};

// Built on the first call and kept for the process. The fixed seed and the single instance give
// the 8-worker run and the 1-worker run the same records.
const EncodeInput& encode_input() {
  static const EncodeInput in = [] {
    EncodeInput in;
    std::mt19937_64 rng(3);
    // Ids run without gaps over a whole number of chunks, so every chunk in the list is full and
    // the tasks cost about the same.
    for (std::uint64_t id = 0; id < kEncodeChunks * kPropertyChunkEntities; ++id) {
      PropertyMap& m = in.pending[id];
      m[1] = Value::integer(static_cast<std::int64_t>(rng() % 100000));
      m[2] = Value::string("name-" + std::to_string(rng() % 1000));
      m[5] = Value::float64(static_cast<double>(rng() % 1000) / 7);
      // Ids 0, 3, 6 and so on carry a fourth key, so each chunk mixes two shapes, {1, 2, 5} and
      // {1, 2, 5, 9}, instead of repeating one.
      if (id % 3 == 0) m[9] = Value::boolean(true);
      // The key set of each entity is interned here, ahead of any encoding, so both shapes are
      // already in the table that a run copies. Only two distinct sets occur; the other calls
      // repeat one of them.
      std::vector<std::uint32_t> keys;
      for (const auto& [k, v] : m) keys.push_back(k);
      check(in.shapes.intern(keys), "intern");
    }
    for (std::uint64_t c = 0; c < kEncodeChunks; ++c) in.chunks.push_back(c);
    return in;
  }();
  return in;
}

// The parallel pass itself: property_chunk_task over the chunks, each
// encoding its records and sealing its extent's pages, into a new store.
void encode_workers(benchmark::State& state, std::size_t workers) {
  const EncodeInput& in = encode_input();
  // Everything from the store to the flush descriptor is made once before the timed loop, so an
  // iteration costs the chunk tasks and the handing out of work, not the opening of files.
  auto store = check(PageStore::open(std::make_shared<FaultFileSystem>(), "/encode",
                                     std::make_shared<PageCache>(std::uint64_t{64} << 20)),
                     "open");
  auto builder = check(store->begin_flush(1), "begin");
  std::optional<std::uint32_t> id = check(builder.add_named(StoreKind::Properties, kNodePropertiesStore), "store");
  SetTable shapes = in.shapes;
  BlobStore blobs = check(BlobStore::open(store->reader()), "blobs");
  const PropertyFlush flush{builder, kNodePropertiesStore, id, in.pending, shapes, blobs, workers};
  for (auto _ : state) {
    // The second argument is the share of chunks per worker, rounded up: 256 chunks on 8 workers
    // give (256 + 7) / 8 = 32, and on one worker 256, a single run over the whole list.
    auto tasks = run_scoped_items(std::span<const std::uint64_t>(in.chunks), (in.chunks.size() + workers - 1) / workers,
                                  [&](const std::uint64_t& c) { return property_chunk_task(flush, c); });
    for (auto& t : tasks) check(t.has_value(), "task");
    benchmark::DoNotOptimize(tasks);
  }
  // An item is a chunk, not an entity. Multiply the printed rate by kPropertyChunkEntities to get
  // records per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.chunks.size()));
}
void prop_encode_ours(benchmark::State& state) { encode_workers(state, 8); }
void prop_encode_ref(benchmark::State& state) { encode_workers(state, 1); }
// Wall-clock time, because the encoding may run on threads whose CPU time the benchmark thread's
// own clock does not include.
BENCHMARK(prop_encode_ours)->Name("prop_chunk_encode/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(prop_encode_ref)->Name("prop_chunk_encode/ref")->UseRealTime()->Unit(benchmark::kMillisecond);

// --- warm single-property reads ----------------------------------------------------

struct Flushed {
  std::shared_ptr<PageStore> store;
  TokenDictionary dict;
  BlobStore blobs;
  // Empty until flush_properties has run; the reads dereference it to find the property store.
  std::optional<std::uint32_t> props;
  AdjacencyStores adjacency;
  // Taken after the commit, so it shows the flushed records.
  PageView view;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> memory_lists;  // the same lists, in memory
  // All sparse node ids in shuffled order. Both expand benchmarks step through this one list and
  // so visit the same nodes in the same order.
  std::vector<std::uint64_t> sparse_nodes;
};

constexpr std::uint64_t kReadEntities = 200000;
constexpr std::uint64_t kSparseNodes = 100000;
constexpr std::uint64_t kSparseDegree = 12;

// One store for all read and expand benchmarks, filled on the first call. Each benchmark calls
// this before its loop, so the build never falls into timed work.
Flushed& flushed() {
  static Flushed f = [] {
    auto fs = std::make_shared<FaultFileSystem>();
    auto cache = std::make_shared<PageCache>(std::uint64_t{1} << 30);
    auto store = check(PageStore::open(fs, "/bench", cache), "open");
    TokenDictionary dict = check(TokenDictionary::load(store->reader()), "dict");
    BlobStore blobs = check(BlobStore::open(store->reader()), "blobs");
    PendingProperties pending;
    for (std::uint64_t id = 0; id < kReadEntities; ++id) {
      PropertyMap& m = pending[id];
      m[1] = Value::integer(static_cast<std::int64_t>(id));
      m[2] = Value::string("person-" + std::to_string(id));
      m[3] = Value::float64(static_cast<double>(id) / 3);
      m[4] = Value::integer(static_cast<std::int64_t>(id * 7));
      // Each entity has the same four keys, so the whole store uses one shape.
      check(dict.shapes().intern(std::vector<std::uint32_t>{1, 2, 3, 4}), "intern");
    }
    AdjacencyLists lists;
    std::mt19937_64 rng(5);
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> memory_lists;
    std::vector<std::uint64_t> sparse_nodes;
    for (std::uint64_t n = 0; n < kSparseNodes; ++n) {
      AdjacencyList l;
      for (std::uint64_t j = 0; j < kSparseDegree; ++j) {
        // j % 2 and j % 3 together give six pairs of direction and type, so the twelve entries
        // fall into six groups of two. The last field, n * 100 + j, stays unique across nodes
        // because j is below 100.
        l.push_back({static_cast<std::uint8_t>(j % 2), static_cast<std::uint32_t>(j % 3), rng() % 1000000, n * 100 + j});
      }
      std::sort(l.begin(), l.end());
      auto& mem = memory_lists[n];
      // Copied after the sort and before the list is moved away, so the in-memory reference holds
      // the relationship ids in the order in which the list goes to the flush.
      for (const AdjacencyEntry& e : l) mem.push_back(e.rel);
      lists.emplace(n, std::move(l));
      sparse_nodes.push_back(n);
    }
    std::shuffle(sparse_nodes.begin(), sparse_nodes.end(), rng);
    AdjacencyStores adjacency;
    auto b = check(store->begin_flush(1), "begin");
    // The flush works on copies of the dictionary and the blobs. The live objects are told the
    // outcome through end_flush, once the commit has gone through.
    TokenDictionary dcopy = dict.flush_copy();
    check(blobs.begin_flush(), "blobs begin");
    BlobStore bcopy = blobs.flush_copy();
    std::optional<std::uint32_t> props;
    // props is still empty here and is read as *out.props further down, so flush_properties has to
    // fill it in through pf. Keep the variable alive for as long as pf is used.
    PropertyFlush pf{b, kNodePropertiesStore, props, pending, dcopy.shapes(), bcopy, 8};
    check(flush_properties(pf), "flush properties");
    check(flush_adjacency(adjacency, b, lists), "flush adjacency");
    // Blobs and dictionary are written after the properties, because the property flush is given
    // bcopy and the shapes of dcopy. Whatever it adds to them is then part of what gets written.
    check(bcopy.write_flush(b), "blobs");
    check(write_dictionary(dcopy, b), "dictionary");
    check(b.commit(), "commit");
    dict.end_flush(dcopy, true);
    blobs.end_flush(&bcopy, true);
    // Members are initialised by position, so the order here must match the struct. The call to
    // store->reader() must stay below the commit.
    Flushed out{store, std::move(dict), std::move(blobs), props, adjacency, store->reader(), std::move(memory_lists),
                std::move(sparse_nodes)};
    // Warm: every page read once, so reads are served from the cache.
    for (std::uint64_t id = 0; id < kReadEntities; id += kPropertyChunkEntities) {
      check(read_stored_property(out.view, *out.props, out.dict.shapes(), out.blobs, id, 2), "warm");
    }
    std::vector<std::uint64_t> rels;
    for (std::uint64_t n = 0; n < kSparseNodes; n += 64) check(expand_node(out.view, out.adjacency, n, {}, {}, rels), "warm");
    return out;
  }();
  return f;
}

// Draws from the same seed as the reference, so both sides look up the same ids in the same order,
// and both pay for the random number inside the loop.
void prop_read_ours(benchmark::State& state) {
  Flushed& f = flushed();
  std::mt19937_64 rng(9);
  for (auto _ : state) {
    const std::uint64_t id = rng() % kReadEntities;
    auto v = read_stored_property(f.view, *f.props, f.dict.shapes(), f.blobs, id, 3);
    benchmark::DoNotOptimize(v);
  }
}
void prop_read_ref(benchmark::State& state) {
  // Holds the same four properties per entity as the flushed store, not just the one being read,
  // so a lookup goes through the entity first and then the key.
  static const std::unordered_map<std::uint64_t, PropertyMap> mem = [] {
    std::unordered_map<std::uint64_t, PropertyMap> m;
    for (std::uint64_t id = 0; id < kReadEntities; ++id) {
      m[id][1] = Value::integer(static_cast<std::int64_t>(id));
      m[id][2] = Value::string("person-" + std::to_string(id));
      m[id][3] = Value::float64(static_cast<double>(id) / 3);
      m[id][4] = Value::integer(static_cast<std::int64_t>(id * 7));
    }
    return m;
  }();
  std::mt19937_64 rng(9);
  for (auto _ : state) {
    const std::uint64_t id = rng() % kReadEntities;
    // Takes a copy of the value instead of a reference, so that the reference also ends up with a
    // value of its own.
    const Value v = std::get<Value>(mem.at(id).at(3));
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(prop_read_ours)->Name("prop_read_warm/ours");
BENCHMARK(prop_read_ref)->Name("prop_read_warm/ref");

// The same read over the entities of one chunk: its pages stay in the CPU's caches.
void prop_read_hot(benchmark::State& state) {
  Flushed& f = flushed();
  std::uint64_t id = 0;
  for (auto _ : state) {
    // The mask keeps the offset in 0 to 1023: the 1025th read is at offset 0 again. The reads thus
    // circle over 1024 neighbouring entities from the start of chunk 5.
    auto v = read_stored_property(f.view, *f.props, f.dict.shapes(), f.blobs, 5 * kPropertyChunkEntities + (id++ & 1023), 3);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(prop_read_hot)->Name("prop_read_hot");

// --- sparse expansion and dense decoding ---------------------------------------------

void expand_ours(benchmark::State& state) {
  Flushed& f = flushed();
  std::vector<std::uint64_t> rels;
  std::size_t i = 0;
  std::uint64_t ids = 0;
  for (auto _ : state) {
    // Clearing keeps the capacity, so once the vector has grown to the longest list seen the loop
    // no longer allocates for it.
    rels.clear();
    check(expand_node(f.view, f.adjacency, f.sparse_nodes[i++ % f.sparse_nodes.size()], {}, {}, rels), "expand");
    // Counts the ids that came back, not an assumed twelve per node, so the printed rate follows
    // the real output.
    ids += rels.size();
    benchmark::DoNotOptimize(rels.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(ids));
}
void expand_ref(benchmark::State& state) {
  Flushed& f = flushed();
  std::vector<std::uint64_t> rels;
  std::size_t i = 0;
  std::uint64_t ids = 0;
  for (auto _ : state) {
    rels.clear();
    // The hash lookup is timed on purpose: finding the node's list is part of the work on our side
    // as well.
    const auto& l = f.memory_lists.at(f.sparse_nodes[i++ % f.sparse_nodes.size()]);
    rels.insert(rels.end(), l.begin(), l.end());
    ids += rels.size();
    benchmark::DoNotOptimize(rels.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(ids));
}
BENCHMARK(expand_ours)->Name("adjacency_sparse_expand/ours");
BENCHMARK(expand_ref)->Name("adjacency_sparse_expand/ref");

// Expansion of the nodes of one chunk in turn.
void expand_hot(benchmark::State& state) {
  Flushed& f = flushed();
  std::vector<std::uint64_t> rels;
  std::uint64_t n = 0, ids = 0;
  for (auto _ : state) {
    rels.clear();
    // Offsets 0 to 511 from the first node of chunk 7, then round again, which keeps the pages
    // touched few.
    check(expand_node(f.view, f.adjacency, 7 * kAdjacencyChunkNodes + (n++ & 511), {}, {}, rels), "expand");
    ids += rels.size();
    benchmark::DoNotOptimize(rels.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(ids));
}
BENCHMARK(expand_hot)->Name("adjacency_sparse_expand_hot");

void dense_decode_ours(benchmark::State& state) {
  AdjacencyList list;
  std::mt19937_64 rng(1);
  std::uint64_t neighbor = 0;
  for (std::uint64_t i = 0; i < kDenseSegmentEntries; ++i) {
    // Each gap is between 1 and 40, so the neighbours rise strictly and no two entries share one.
    neighbor += 1 + rng() % 40;
    // Direction and type are 0 for every entry, which puts the whole segment into one group with a
    // single header to skip.
    list.push_back({0, 0, neighbor, 1000000 + i});
  }
  ByteBuf groups;
  encode_adjacency_groups(list, groups);
  // Past the group's header: direction, type, count, length.
  Reader in(groups);
  in.advance(1);
  (void)*in.read_varint();
  (void)*in.read_varint();
  // Read in a statement of its own, before position() is asked for: only after this varint does
  // the reader stand on the first byte of the body.
  const std::uint64_t length = *in.read_varint();
  // A view into groups, not a copy, so groups must outlive the loop and must not grow.
  const std::span<const std::uint8_t> body = std::span<const std::uint8_t>(groups).subspan(in.position(), length);
  std::vector<std::uint64_t> rels;
  rels.reserve(kDenseSegmentEntries);
  for (auto _ : state) {
    rels.clear();
    // The entry count is passed in because it stands in the header, which the body span leaves
    // out.
    check(decode_pair_rels(body, kDenseSegmentEntries, rels), "decode");
    benchmark::DoNotOptimize(rels.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDenseSegmentEntries));
}
void dense_decode_ref(benchmark::State& state) {
  std::vector<std::uint64_t> stored(kDenseSegmentEntries);
  // The same ids as on the decoding side, 1000000 upward, so both fill the output vector with
  // equal contents.
  for (std::uint64_t i = 0; i < kDenseSegmentEntries; ++i) stored[i] = 1000000 + i;
  std::vector<std::uint64_t> rels;
  rels.reserve(kDenseSegmentEntries);
  for (auto _ : state) {
    rels.assign(stored.begin(), stored.end());
    benchmark::DoNotOptimize(rels.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDenseSegmentEntries));
}
BENCHMARK(dense_decode_ours)->Name("adjacency_dense_decode/ours");
BENCHMARK(dense_decode_ref)->Name("adjacency_dense_decode/ref");

// --- the run sort ------------------------------------------------------------------

constexpr std::size_t kRunEntries = 4194304;

// Kept const as the unsorted original. Each timed run starts from a fresh copy of it.
const SortBuffer<AdjacencyRunEntry>& run_input() {
  static const SortBuffer<AdjacencyRunEntry> v = [] {
    SortBuffer<AdjacencyRunEntry> out;
    out.reserve(kRunEntries);
    std::mt19937_64 rng(4);
    // Relationships of a bulk load: ids in order, ends anywhere among 2M nodes.
    for (std::uint64_t rel = 0; out.size() < kRunEntries; ++rel) {
      const std::uint64_t s = rng() % 2000000, t = rng() % 2000000;
      const auto type = static_cast<std::uint32_t>(rng() % 6);
      // One relationship gives two entries, one under each end with the direction flipped.
      // kRunEntries is even, so the loop stops exactly at the reserved size, after 2097152
      // relationships.
      out.push_back({s, 0, type, t, rel});
      out.push_back({t, 1, type, s, rel});
    }
    return out;
  }();
  return v;
}

// Ours hands the entries over in run order into a list that lives across
// iterations, with its scratch kept as a spill keeps it; the reference sorts
// the same entries in place. Both sides use the bulk build's buffers.
void run_sort(benchmark::State& state, bool ours) {
  SortBuffer<AdjacencyRunEntry> v, out;
  out.reserve(kRunEntries);
  RunSortScratch scratch;
  auto sort_once = [&] {
    if (ours) {
      (void)visit_in_run_order(v, scratch, [&](const AdjacencyRunEntry& e) -> Result<> {
        // Stays within the reserved capacity only if out was empty when the sort began, which is
        // why the loop clears it before each run.
        out.push_back(e);
        return {};
      });
    } else {
      std::sort(v.begin(), v.end());
    }
  };
  // Warm: the memory both sides use is touched before the first timed run.
  v = run_input();
  sort_once();
  for (auto _ : state) {
    // Restoring the input is not timed, but it cannot be dropped: the reference sorts in place, so
    // its second iteration would otherwise be handed data already in order.
    state.PauseTiming();
    v = run_input();
    out.clear();
    state.ResumeTiming();
    sort_once();
    // Both buffers are marked as used, since the reference leaves its result in v and ours leaves
    // it in out.
    benchmark::DoNotOptimize(v.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRunEntries));
}
void run_sort_ours(benchmark::State& state) { run_sort(state, true); }
void run_sort_ref(benchmark::State& state) { run_sort(state, false); }
BENCHMARK(run_sort_ours)->Name("spill_run_sort/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(run_sort_ref)->Name("spill_run_sort/ref")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
