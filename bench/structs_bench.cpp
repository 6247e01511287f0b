// The paged structures against references doing the same job: a warm
// page-tree lookup against LMDB's mdb_get, a record read from its chunk
// against mdb_get of the same record, a whole-chunk decode against memcpy of
// the decoded records, bitmap counts, membership tests and walks against
// CRoaring, and a blob read against pread of the same bytes.
#include <fcntl.h>
#include <lmdb.h>
#include <roaring/roaring.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "paged/bitmap_store.h"
#include "paged/blob_store.h"
#include "paged/files.h"
#include "paged/record_chunks.h"

namespace {

using namespace qdb;

// Each goal name is the part before "/ours" and "/ref" in a pair of benchmarks registered below,
// so the three strings must be changed together. The number is the most time ours may take as a
// multiple of the reference.
QDB_BENCH_GOAL("tree_lookup", 2.0, "LMDB mdb_get");
QDB_BENCH_GOAL("chunk_decode", 4.0, "memcpy of the decoded records");
QDB_BENCH_GOAL("bitmap_count", 2.0, "CRoaring cardinality");
QDB_BENCH_GOAL("bitmap_contains", 2.0, "CRoaring contains");
// The paths a query takes when the count cache is cold or the groups are not
// parsed yet: every page read and checked, the page-tree lookup.
QDB_BENCH_GOAL("bitmap_count_uncached", 4.0, "CRoaring cardinality");
QDB_BENCH_GOAL("bitmap_contains_stored", 4.0, "CRoaring contains");
QDB_BENCH_GOAL("bitmap_iterate", 2.0, "CRoaring iterator");
QDB_BENCH_GOAL("blob_read", 2.0, "pread of the same bytes");

// The count also bounds the random keys of the lookups, so every key drawn for the tree exists in
// both stores and no miss is timed.
constexpr std::uint64_t kTreePages = 100000;  // a two-level tree
constexpr std::uint64_t kNodes = 8192 * 64;   // 64 node chunks
// Must stay a power of two: the loops wrap their index with i & (kKeys - 1), so iteration 65536
// uses key 0 again without a division.
constexpr std::size_t kKeys = 1 << 16;

// Draws kKeys values in [0, below), repeats allowed; below must not be 0. The generator and seed
// are fixed, so two calls with the same arguments give the same sequence, which lets ours and ref
// look up the same keys.
std::vector<std::uint64_t> random_keys(std::uint64_t below, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> out(kKeys);
  for (auto& k : out) k = rng() % below;
  return out;
}

// A pure function of the id, so the page store, LMDB and the memcpy source hold equal records
// without sharing a buffer. Id 1000 gives the fields 1, 0, 0 and 1 after the live flag.
PagedNodeRecord node_of(std::uint64_t id) {
  return PagedNodeRecord{kRecordLive, static_cast<std::uint32_t>(id % 3), static_cast<std::uint32_t>(id * 7 % 100),
                         static_cast<std::uint32_t>(id % 1000), static_cast<std::uint32_t>(id % 37)};
}

// One page store for every structure, built once.
struct Fixture {
  // The structures below are read through views of this store, and all their data goes into it in
  // a single flush.
  std::shared_ptr<PageStore> store;
  std::uint32_t tree = 0;
  NodeChunkStore nodes;
  std::optional<BlobStore> blobs;
  std::uint64_t blob = 0;
  std::vector<std::uint8_t> blob_bytes;
  std::optional<BitmapStoreSet> labels;
  // Doubles as the expected count, the input of the CRoaring bitmap and the item count of the
  // walks, so it must match exactly what was set in labels.
  std::vector<std::uint32_t> label_ids;  // the label's members, ascending

  // Every structure is written into the one batch b and becomes readable with a single commit. The
  // flush copies are handed back by address after that commit, so they have to live until the end
  // of the constructor.
  Fixture() {
    store = must(PageStore::open(posix_file_system(), bench_scratch_dir() + "/store", std::make_shared<PageCache>(512 << 20)));
    auto b = must(store->begin_flush(1));
    tree = must(b.add_named(StoreKind::Index, "tree"));
    PageChanges pages;
    for (std::uint64_t p = 0; p < kTreePages; ++p) {
      // The page number fills the first 8 bytes and the other 8 stay zero. LMDB stores the same
      // 16-byte body, so both lookups return an entry of equal size.
      std::uint8_t body[16] = {};
      std::memcpy(body, &p, 8);
      pages[p] = must(write_extent(tree, extent_page_field(p), 1, 0, body));
    }
    must(b.write_store_pages(tree, pages));

    // The puts come before begin_flush, since the copy taken after it is what gets written to the
    // batch. Records put later would not be part of this flush.
    for (std::uint64_t id = 0; id < kNodes; ++id) must(nodes.put(id, node_of(id)));
    must(nodes.begin_flush());
    auto node_copy = nodes.flush_copy();
    must(node_copy.write_flush(b));

    blobs.emplace(must(BlobStore::open(store->reader())));
    // 1 MiB of pseudo-random bytes. The fixed seed makes the content the same on each run, and
    // blob_read_ref writes these same bytes to its file.
    blob_bytes.resize(1 << 20);
    std::mt19937_64 rng(5);
    for (auto& x : blob_bytes) x = static_cast<std::uint8_t>(rng());
    blob = blobs->put(blob_bytes);
    must(blobs->begin_flush());
    auto blob_copy = blobs->flush_copy();
    must(blob_copy.write_flush(b));

    // A label of 1M nodes over 8 groups: dense stretches (runs), scattered
    // thirds (bitsets) and sparse tails (arrays).
    labels.emplace(must(BitmapStoreSet::open(store->reader(), StoreKind::LabelBitmap)));
    // Covers 4194304 ids, or 128 containers of 32768 ids each, and 16 containers make a group. The
    // kind of container repeats every three: 43 are dense, 43 hold about a third and 42 about one
    // in 40, which comes to roughly 1.8 million members.
    for (std::uint32_t id = 0; id < 4u << 20; ++id) {
      const std::uint32_t c = id >> 15;
      // Id 98304 is the first of container 3, so it is dense and its low 15 bits, 0, are below
      // 30000: a member. The rng is drawn only for the other two kinds and continues from the blob
      // bytes, so a change to the blob size also changes the label.
      const bool member = c % 3 == 0 ? (id & 0x7FFF) < 30000 : c % 3 == 1 ? rng() % 3 == 0 : rng() % 40 == 0;
      if (member) {
        labels->set_unchecked(1, id, true);
        // Ids are visited in rising order, so the list is sorted and free of duplicates without
        // further work.
        label_ids.push_back(id);
      }
    }
    // Same order as for the nodes and blobs: begin the flush, take the copy, write it to b. The
    // writer also needs the frozen state, which is read here after begin_flush.
    must(labels->begin_flush());
    auto label_copy = labels->flush_copy();
    must(write_bitmap_stores(label_copy, b, *labels->frozen()));
    must(b.commit());
    // The flushes are ended with true only after must has confirmed the commit. A failed commit
    // stops at that must and never reaches these calls.
    nodes.end_flush(&node_copy, true);
    blobs->end_flush(&blob_copy, true);
    labels->finish_flush(&label_copy, true);
  }
};

// Built on first use and never deleted, so the benchmarks share one store and no destructor runs
// at exit while other statics may still refer to it.
Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

// --- LMDB --------------------------------------------------------------------

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi trees = 0;
  MDB_dbi records = 0;
};

// Opens and fills the environment on first use and keeps it for the life of the process, as
// fixture() does.
Lmdb& lmdb() {
  static Lmdb* db = [] {
    auto* l = new Lmdb;
    const std::string dir = bench_scratch_dir() + "/lmdb";
    std::filesystem::create_directories(dir);
    // The number of named databases and the map size are set before the environment is opened,
    // because LMDB needs the first of them by then. MDB_NOSYNC skips the sync at commit, which
    // affects only this setup and not the timed reads.
    if (mdb_env_create(&l->env) != 0 || mdb_env_set_maxdbs(l->env, 4) != 0 ||
        mdb_env_set_mapsize(l->env, std::size_t{1} << 30) != 0 ||
        mdb_env_open(l->env, dir.c_str(), MDB_NOSYNC, 0600) != 0) {
      std::abort();
    }
    MDB_txn* txn;
    mdb_txn_begin(l->env, nullptr, 0, &txn);
    // MDB_INTEGERKEY compares keys as native integers, so every key must have the same size, here
    // 8 bytes. With byte-wise comparison, little-endian keys would not sort in numeric order and
    // the appends below would be refused.
    mdb_dbi_open(txn, "trees", MDB_CREATE | MDB_INTEGERKEY, &l->trees);
    mdb_dbi_open(txn, "records", MDB_CREATE | MDB_INTEGERKEY, &l->records);
    for (std::uint64_t p = 0; p < kTreePages; ++p) {
      std::uint8_t ref[16] = {};  // what a map entry holds
      std::memcpy(ref, &p, 8);
      MDB_val k{sizeof p, &p};
      MDB_val v{sizeof ref, ref};
      // MDB_APPEND adds at the end without a search and requires rising keys, which the loop
      // counter gives. LMDB copies key and value, so the locals may go out of scope.
      mdb_put(txn, l->trees, &k, &v, MDB_APPEND);
    }
    for (std::uint64_t id = 0; id < kNodes; ++id) {
      PagedNodeRecord r = node_of(id);
      MDB_val k{sizeof id, &id};
      MDB_val v{sizeof r, &r};
      mdb_put(txn, l->records, &k, &v, MDB_APPEND);
    }
    // The commit also makes the two database handles usable by later transactions, such as the
    // read-only one in lmdb_gets.
    mdb_txn_commit(txn);
    return l;
  }();
  return *db;
}

// Shared timing loop of the LMDB references. The member pointer picks the database, and use
// receives the value found. Keys below the given bound must all be present, because use reads the
// value without looking at the return code.
template <class F>
void lmdb_gets(benchmark::State& state, MDB_dbi Lmdb::*dbi, std::uint64_t below, F&& use) {
  Lmdb& l = lmdb();
  const auto keys = random_keys(below, 3);
  MDB_txn* txn;
  // One read transaction spans the whole loop, so its start is not timed. It also keeps v valid:
  // mdb_get returns a pointer into the map, not a copy, which is why the callers' lambdas copy the
  // bytes to do comparable work.
  mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn);
  std::size_t i = 0;
  for (auto _ : state) {
    std::uint64_t key = keys[i++ & (kKeys - 1)];
    MDB_val kv{sizeof key, &key};
    MDB_val v;
    const int rc = mdb_get(txn, l.*dbi, &kv, &v);
    benchmark::DoNotOptimize(rc);
    use(v);
  }
  mdb_txn_abort(txn);
}

// --- page tree -----------------------------------------------------------------

void tree_lookup_ours(benchmark::State& state) {
  Fixture& f = fixture();
  const PageView view = f.store->reader();
  // The root and level count come from the generation held by view, so the lookups must use that
  // same view, and it has to outlive this reference.
  const StoreEntry& e = *view.generation->find_store(f.tree);
  const CacheClass cls = cache_class_of(e.kind);
  const auto keys = random_keys(kTreePages, 3);
  // Looks up every key once before timing, so the loop measures cached pages. The keys match those
  // of tree_lookup_ref: both use seed 3 and the same bound.
  for (std::uint64_t k : keys) must(PageTree::lookup(view, cls, e.root, e.levels, k));  // warm
  std::size_t i = 0;
  for (auto _ : state) {
    auto ref = PageTree::lookup(view, cls, e.root, e.levels, keys[i++ & (kKeys - 1)]);
    benchmark::DoNotOptimize(ref);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(tree_lookup_ours)->Name("tree_lookup/ours");

void tree_lookup_ref(benchmark::State& state) {
  lmdb_gets(state, &Lmdb::trees, kTreePages, [](const MDB_val& v) {
    std::uint8_t ref[16];
    std::memcpy(ref, v.mv_data, 16);
    benchmark::DoNotOptimize(ref);
  });
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(tree_lookup_ref)->Name("tree_lookup/ref");

// --- records -------------------------------------------------------------------

template <bool kPinned>
void record_read_ours(benchmark::State& state) {
  Fixture& f = fixture();
  // Pins before the view is taken and before the warm-up reads, so both already run in the pinned
  // state.
  if (kPinned) must(f.store->pin_stores(256 << 20));
  const PageView view = f.store->reader();
  const auto keys = random_keys(kNodes, 4);
  for (std::uint64_t k : keys) must(f.nodes.read(view, k));
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = f.nodes.read(view, keys[i++ & (kKeys - 1)]);
    benchmark::DoNotOptimize(r);
  }
  // The store is shared through fixture(), so the pin budget is set back to 0 to keep it from
  // carrying over into the benchmarks that run next.
  if (kPinned) must(f.store->pin_stores(0));
}
BENCHMARK(record_read_ours<false>)->Name("record_read/ours");
BENCHMARK(record_read_ours<true>)->Name("record_read_pinned/ours");

void record_read_ref(benchmark::State& state) {
  lmdb_gets(state, &Lmdb::records, kNodes, [](const MDB_val& v) {
    PagedNodeRecord r;
    std::memcpy(&r, v.mv_data, sizeof r);
    benchmark::DoNotOptimize(r);
  });
}
// The one reference is registered under two names because each "/ours" benchmark is paired with a
// "/ref" of the same prefix.
BENCHMARK(record_read_ref)->Name("record_read/ref");
BENCHMARK(record_read_ref)->Name("record_read_pinned/ref");

// Encodes one full chunk holding the records of ids 0 up to kPerChunk - 1, the same ones
// chunk_decode_ref copies.
std::vector<std::uint8_t> node_chunk_payload() {
  std::vector<PagedNodeRecord> records(PagedNodeRecord::kPerChunk);
  for (std::uint64_t i = 0; i < records.size(); ++i) records[i] = node_of(i);
  return encode_record_chunk<PagedNodeRecord>(records).payload;
}

void chunk_decode_ours(benchmark::State& state) {
  const auto payload = node_chunk_payload();
  std::vector<PagedNodeRecord> out(PagedNodeRecord::kPerChunk);
  for (auto _ : state) {
    // Decodes into a buffer allocated once outside the loop, so allocation is not timed, just as
    // in the memcpy reference.
    must(Chunk::decode<PagedNodeRecord>(payload, std::span<PagedNodeRecord>(out)));
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the writes to out as observed; otherwise it could drop repeated
    // stores of the same data.
    benchmark::ClobberMemory();
  }
  // Counts the decoded bytes, not the encoded payload, so the rate can be set beside that of the
  // memcpy.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size() * sizeof(PagedNodeRecord)));
}
BENCHMARK(chunk_decode_ours)->Name("chunk_decode/ours");

void chunk_decode_ref(benchmark::State& state) {
  std::vector<PagedNodeRecord> from(PagedNodeRecord::kPerChunk), out(PagedNodeRecord::kPerChunk);
  for (std::uint64_t i = 0; i < from.size(); ++i) from[i] = node_of(i);
  for (auto _ : state) {
    std::memcpy(out.data(), from.data(), out.size() * sizeof(PagedNodeRecord));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size() * sizeof(PagedNodeRecord)));
}
BENCHMARK(chunk_decode_ref)->Name("chunk_decode/ref");

// --- bitmaps -------------------------------------------------------------------

roaring_bitmap_t* roaring_label() {
  static roaring_bitmap_t* r = [] {
    const auto& ids = fixture().label_ids;
    roaring_bitmap_t* b = roaring_bitmap_create();
    roaring_bitmap_add_many(b, ids.size(), ids.data());
    // Turns containers into runs where that is smaller, so the dense stretches are held compactly
    // in the reference too.
    roaring_bitmap_run_optimize(b);
    return b;
  }();
  return r;
}

// The label's groups, read from the store and checked once.
const std::vector<BitmapGroup>& parsed_groups() {
  static std::vector<BitmapGroup>* groups = [] {
    Fixture& f = fixture();
    auto* out = new std::vector<BitmapGroup>;
    // Static like the vector of groups, because the handles must live as long as the groups do.
    // The parse reads keep.back() and not h, so the group is built from the handle that stays.
    static std::vector<PageHandle> keep;  // the groups view these pages
    const PageView view = f.store->reader();
    must(PageStore::for_each_page(view, f.labels->stores().at(1), 0, [&](std::uint64_t, const PageHandle& h) -> Result<WalkStep> {
      keep.push_back(h);
      out->push_back(QDB_TRY(BitmapGroup::parse(QDB_TRY(ExtentHeader::parse(keep.back())))));
      return WalkStep::Continue;
    }));
    return out;
  }();
  return *groups;
}

void bitmap_count_ours(benchmark::State& state) {
  Fixture& f = fixture();
  const PageView view = f.store->reader();
  // Checks the result once and also fills the count cache, so the loop times the cached answer
  // alone.
  if (must(f.labels->token_count(view, 1)) != f.label_ids.size()) std::abort();
  for (auto _ : state) {
    auto n = f.labels->token_count(view, 1);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(bitmap_count_ours)->Name("bitmap_count/ours");

// The count without the per-generation cache: every group page read and
// every container checked, as the first count of a generation does.
void bitmap_count_uncached_ours(benchmark::State& state) {
  Fixture& f = fixture();
  const PageView view = f.store->reader();
  const std::uint32_t store = f.labels->stores().at(1);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    // count adds each group's members to sum, so sum starts at 0 in every iteration. Comparing it
    // with the expected total also keeps the work from being optimized away.
    must(PageStore::for_each_page(view, store, 0, [&](std::uint64_t, const PageHandle& h) -> Result<WalkStep> {
      QDB_TRY(BitmapGroup::count(QDB_TRY(ExtentHeader::parse(h)), sum));
      return WalkStep::Continue;
    }));
    if (sum != f.label_ids.size()) std::abort();
  }
}
BENCHMARK(bitmap_count_uncached_ours)->Name("bitmap_count_uncached/ours");

void bitmap_count_ref(benchmark::State& state) {
  const roaring_bitmap_t* r = roaring_label();
  for (auto _ : state) benchmark::DoNotOptimize(roaring_bitmap_get_cardinality(r));
}
BENCHMARK(bitmap_count_ref)->Name("bitmap_count/ref");
BENCHMARK(bitmap_count_ref)->Name("bitmap_count_uncached/ref");

void bitmap_contains_ours(benchmark::State& state) {
  const auto& groups = parsed_groups();
  // Same seed and range as the two other membership benchmarks, so all three see the same mix of
  // hits and misses, about 43 percent hits.
  const auto keys = random_keys(4u << 20, 6);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint64_t id = keys[i++ & (kKeys - 1)];
    // Splits the id into group, container and offset. Id 1000000 is group 1, container 14, offset
    // 16960, and a member. Indexing by group number works because the walk runs in page order and
    // each of the 8 groups has members, so none is absent from the vector.
    benchmark::DoNotOptimize(groups[id >> 19].test((id >> 15) & 15, static_cast<std::uint32_t>(id & 0x7FFF)));
  }
}
BENCHMARK(bitmap_contains_ours)->Name("bitmap_contains/ours");

void bitmap_contains_ref(benchmark::State& state) {
  const roaring_bitmap_t* r = roaring_label();
  const auto keys = random_keys(4u << 20, 6);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(roaring_bitmap_contains(r, static_cast<std::uint32_t>(keys[i++ & (kKeys - 1)])));
}
BENCHMARK(bitmap_contains_ref)->Name("bitmap_contains/ref");
BENCHMARK(bitmap_contains_ref)->Name("bitmap_contains_stored/ref");

// The whole path of a stored membership test: page-tree lookup, the group's
// pages, and the one container checked before it is searched.
void bitmap_contains_stored_ours(benchmark::State& state) {
  Fixture& f = fixture();
  const PageView view = f.store->reader();
  const auto keys = random_keys(4u << 20, 6);
  std::size_t i = 0;
  for (auto _ : state) {
    auto in = f.labels->contains(view, 1, keys[i++ & (kKeys - 1)]);
    benchmark::DoNotOptimize(in);
  }
}
BENCHMARK(bitmap_contains_stored_ours)->Name("bitmap_contains_stored/ours");

void bitmap_iterate_ours(benchmark::State& state) {
  Fixture& f = fixture();
  const PageView view = f.store->reader();
  for (auto _ : state) {
    // A cursor runs through the label once, so each iteration takes a new one. The loop below
    // tests whether an id was returned, not its value; id 0 is a member and must not end the walk.
    BitmapCursor c = f.labels->cursor(view, 1);
    std::uint64_t sum = 0;
    while (auto id = c.next()) sum += *id;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.label_ids.size()));
}
BENCHMARK(bitmap_iterate_ours)->Name("bitmap_iterate/ours")->Unit(benchmark::kMicrosecond);

void bitmap_iterate_ref(benchmark::State& state) {
  const roaring_bitmap_t* r = roaring_label();
  for (auto _ : state) {
    roaring_uint32_iterator_t it;
    roaring_init_iterator(r, &it);
    // 64 bits are needed: about 1.8 million ids of up to 4194303 add up far beyond 32 bits.
    std::uint64_t sum = 0;
    while (it.has_value) {
      sum += it.current_value;
      roaring_advance_uint32_iterator(&it);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * fixture().label_ids.size()));
}
BENCHMARK(bitmap_iterate_ref)->Name("bitmap_iterate/ref")->Unit(benchmark::kMicrosecond);

// --- blobs ---------------------------------------------------------------------

void blob_read_ours(benchmark::State& state) {
  Fixture& f = fixture();
  const PageView view = f.store->reader();
  // Compares the whole blob once before timing, which also reads its pages ahead of the loop.
  if (**must(f.blobs->read(view, f.blob)) != f.blob_bytes) std::abort();
  for (auto _ : state) {
    auto b = f.blobs->read(view, f.blob);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.blob_bytes.size()));
}
BENCHMARK(blob_read_ours)->Name("blob_read/ours")->Unit(benchmark::kMicrosecond);

void blob_read_ref(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string path = bench_scratch_dir() + "/blob.bin";
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, f.blob_bytes.data(), f.blob_bytes.size()) != static_cast<ssize_t>(f.blob_bytes.size())) {
      std::abort();
    }
    ::close(fd);
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  for (auto _ : state) {
    // A new buffer per iteration, so the reference pays for allocating its result as well as for
    // the copy.
    auto out = std::make_shared<std::vector<std::uint8_t>>(f.blob_bytes.size());
    std::size_t done = 0;
    // pread may return fewer bytes than asked, so the loop continues from done. Zero or a negative
    // result aborts, since otherwise a short file or an error would loop forever.
    while (done < out->size()) {
      const ssize_t n = ::pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(out);
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.blob_bytes.size()));
}
BENCHMARK(blob_read_ref)->Name("blob_read/ref")->Unit(benchmark::kMicrosecond);

}  // namespace
