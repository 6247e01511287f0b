// The flush and the bulk builder against plain references doing the same
// job in the same run: a flush's page writes (a delta of large values)
// against raw sequential pwrite + fsync of as many bytes, and a flush of a
// mixed delta against the same; the properties phase on 8 workers against one; the
// spawn-and-join of a scoped chunk pass against the serial work of the
// smallest parallel pass (32 chunks); bulk loading relationships against
// std::sort of the same 29-byte records plus a heap merge; PendingMerge
// against std::merge of the same entries.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <queue>
#include <random>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "paged/builder.h"
#include "paged/paged_graph.h"
#include "paged/pending_merge.h"
#include "paged/property_records.h"
#include "paged/scoped_chunks.h"
#include "storage/fault_fs.h"

namespace {

using namespace qdb;

// The goals are time ratios, ours over the reference: 1 / 0.7 is about 1.43, which means at least
// 70% of the reference's throughput.
QDB_BENCH_GOAL("flush_page_writes", 1.0 / 0.7, "sequential pwrite + fsync of the same bytes");
// A quarter of the time of one worker, so eight workers have to bring a speedup of at least four.
QDB_BENCH_GOAL("flush_properties_8", 0.25, "the same properties phase on one worker");
QDB_BENCH_GOAL("scoped_spawn_join", 1.0, "32 property chunks encoded serially");
QDB_BENCH_GOAL("bulk_build_rels", 1.0 / 0.7, "std::sort of the 29-byte records plus a heap merge");
QDB_BENCH_GOAL("pending_merge", 1.5, "std::merge of the same entries");

// Unwraps a result or ends the process, so a failed step can't pass as a fast one. The value is
// moved out of the by-value parameter, which lets move-only types such as owning pointers through.
template <class T>
T check(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "flush bench: %s: %s\n", what, r.error().to_string().c_str());
    std::abort();
  }
  return std::move(*r);
}
void check(Result<> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "flush bench: %s: %s\n", what, r.error().to_string().c_str());
    std::abort();
  }
}

// Owns a fresh directory and deletes it with all its contents on destruction, so whatever has
// files open in it should be gone first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string; path
    // then keeps its own copy.
    std::string pattern = (std::filesystem::temp_directory_path() / "qdb-flush-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// --- flush page writes -----------------------------------------------------------

constexpr std::uint64_t kFlushNodes = 200000;

// The mixed delta: 4 definitions, 4 mutations for each of 200,000 nodes and one relationship per
// node, 1,000,004 in all. The definitions come first because the later mutations name them by id,
// counted from 0 for each kind: "k" is property key 0 and "s" is key 1.
std::vector<Mutation> flush_delta() {
  std::vector<Mutation> ms = {Mutation::DefineLabel{"L"}, Mutation::DefineRelType{"T"}, Mutation::DefinePropKey{"k"},
                              Mutation::DefinePropKey{"s"}};
  for (std::uint64_t n = 0; n < kFlushNodes; ++n) {
    ms.push_back(Mutation::CreateNode{NodeId{n}});
    ms.push_back(Mutation::AddLabel{NodeId{n}, LabelId{0}});
    ms.push_back(Mutation::SetNodeProp{NodeId{n}, PropKeyId{0}, Value::integer(static_cast<std::int64_t>(n * 31))});
    ms.push_back(Mutation::SetNodeProp{NodeId{n}, PropKeyId{1}, Value::string("name-" + std::to_string(n))});
  }
  // Runs after all nodes exist, since a relationship may end at a higher id than it starts from: r
  // = 1 goes from node 1 to node 7919. As 7919 shares no factor with 200,000, the ends are a
  // permutation, so each node starts one relationship and ends one; r = 26 wraps round to 5894.
  for (std::uint64_t r = 0; r < kFlushNodes; ++r) {
    ms.push_back(Mutation::CreateRel{RelId{r}, RelTypeId{0}, NodeId{r}, NodeId{(r * 7919) % kFlushNodes}});
  }
  return ms;
}

// A delta of large values: the flush's work is laying out, checksumming and
// appending pages, which is what the page-write pair measures.
std::vector<Mutation> blob_delta() {
  // 1024 nodes with one 32 KiB string each, 32 MiB of values in total. The fill letter goes
  // through the alphabet, so node 26 has the same value as node 0.
  std::vector<Mutation> ms = {Mutation::DefinePropKey{"blob"}};
  for (std::uint64_t n = 0; n < 1024; ++n) {
    ms.push_back(Mutation::CreateNode{NodeId{n}});
    std::string v(32768, static_cast<char>('a' + n % 26));
    ms.push_back(Mutation::SetNodeProp{NodeId{n}, PropKeyId{0}, Value::string(v)});
  }
  return ms;
}

// Bytes the last run of each flush wrote, for its reference.
std::uint64_t g_blob_bytes = 0, g_mixed_bytes = 0;

// Times only the flush. Each iteration opens an empty graph in a new directory and applies the
// same delta with the clock stopped, so no flush builds on the pages of an earlier one. The byte
// count goes out through written for the matching raw write run.
void flush_delta_of(benchmark::State& state, const std::vector<Mutation>& ms, std::uint64_t& written) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<TempDir>();
    auto g = check(PagedGraph::open(posix_file_system(), dir->path + "/g",
                                    std::make_shared<PageCache>(std::uint64_t{256} << 20)),
                   "open");
    check(g->apply_batch(ms), "apply");
    state.ResumeTiming();
    const FlushStats stats = check(g->flush(std::nullopt, {}), "flush");
    state.PauseTiming();
    bytes = stats.pages_written * kPageSize;
    // The graph goes before the directory that holds its files, and both go while the clock is
    // stopped.
    g.reset();
    dir.reset();
    state.ResumeTiming();
  }
  written = bytes;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void raw_writes_of(benchmark::State& state, std::uint64_t bytes) {
  // Zero means that no flush has stored its size in this process, for instance when a filter
  // selects only the reference. The fallback of 32 MiB equals the values in blob_delta, 1024 × 32
  // KiB.
  if (bytes == 0) bytes = std::uint64_t{32} << 20;
  std::vector<std::uint8_t> buf(std::size_t{1} << 20, 0x5a);
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    const std::string path = dir.path + "/raw";
    state.ResumeTiming();
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    // Writes in steps of 1 MiB at explicit offsets, with a shorter last step: 2.5 MiB would go out
    // as 1, 1 and 0.5 MiB. A short write aborts as an error does, so the byte count reported below
    // holds.
    for (std::uint64_t at = 0; at < bytes; at += buf.size()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - at));
      if (::pwrite(fd, buf.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) std::abort();
    }
    // Inside the timed part, because without it the run could end with the data still in the page
    // cache and measure little more than memory copies.
    if (::fsync(fd) != 0) std::abort();
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The delta is built as an argument, before the timing loop starts. This run is registered ahead
// of its reference because it sets the byte count which the reference reads.
void flush_page_writes_ours(benchmark::State& state) { flush_delta_of(state, blob_delta(), g_blob_bytes); }
void flush_page_writes_ref(benchmark::State& state) { raw_writes_of(state, g_blob_bytes); }
void flush_mixed_ours(benchmark::State& state) { flush_delta_of(state, flush_delta(), g_mixed_bytes); }
void flush_mixed_ref(benchmark::State& state) { raw_writes_of(state, g_mixed_bytes); }
// Wall time, because waiting for the disk or for worker threads uses hardly any CPU time on the
// measuring thread.
BENCHMARK(flush_page_writes_ours)->Name("flush_page_writes/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(flush_page_writes_ref)->Name("flush_page_writes/ref")->UseRealTime()->Unit(benchmark::kMillisecond);
// Records, adjacency, bitmaps and small properties: mostly encoding, so no
// goal; printed for the record.
BENCHMARK(flush_mixed_ours)->Name("flush_mixed_delta/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(flush_mixed_ref)->Name("flush_mixed_delta/ref")->UseRealTime()->Unit(benchmark::kMillisecond);

// --- the properties phase on 8 workers ---------------------------------------------

struct PropertyInput {
  PendingProperties pending;
  SetTable shapes;
};

// Built on first use and then shared read-only by the properties and spawn benchmarks. The fixed
// seed gives the same values in each process. Ids run without gaps from 0, enough to fill 512
// chunks.
const PropertyInput& property_input() {
  static const PropertyInput in = [] {
    PropertyInput in;
    std::mt19937_64 rng(5);
    for (std::uint64_t id = 0; id < 512 * kPropertyChunkEntities; ++id) {
      PropertyMap& m = in.pending[id];
      m[1] = Value::integer(static_cast<std::int64_t>(rng() % 100000));
      m[2] = Value::string("name-" + std::to_string(rng() % 1000));
      m[5] = Value::float64(static_cast<double>(rng() % 1000) / 7);
      // Each entity has the keys 1, 2 and 5, so intern is handed the same set every time and
      // shapes describes a single layout.
      std::vector<std::uint32_t> keys;
      for (const auto& [k, v] : m) keys.push_back(k);
      check(in.shapes.intern(keys), "intern");
    }
    return in;
  }();
  return in;
}

// Runs the same phase with the given number of workers, so the two benchmarks differ in that
// number alone. One store serves all iterations; each begins a flush on it and drops the builder
// again.
void properties_phase(benchmark::State& state, std::size_t workers) {
  const PropertyInput& in = property_input();
  auto store = check(PageStore::open(std::make_shared<FaultFileSystem>(), "/props",
                                     std::make_shared<PageCache>(std::uint64_t{64} << 20)),
                     "open");
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto builder = check(store->begin_flush(1), "begin");
      // A copy, because the shared input is const and each iteration has to start from the same
      // shapes.
      SetTable shapes = in.shapes;
      BlobStore blobs = check(BlobStore::open(store->reader()), "blobs");
      // Starts empty each time, unlike in spawn_join_ref, which registers the store before its
      // loop.
      std::optional<std::uint32_t> id;
      PropertyFlush flush{builder, kNodePropertiesStore, id, in.pending, shapes, blobs, workers, true};
      state.ResumeTiming();
      benchmark::DoNotOptimize(check(flush_properties(flush), "properties"));
      // Stops the clock before the scope closes, so destroying the builder, the blobs and the
      // copied shapes is not timed. The clock must run again before the next iteration, which
      // begins by pausing it.
      state.PauseTiming();
    }  // the builder is dropped: nothing is published
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.pending.size()));
}
void properties_8_ours(benchmark::State& state) { properties_phase(state, 8); }
void properties_8_ref(benchmark::State& state) { properties_phase(state, 1); }
BENCHMARK(properties_8_ours)->Name("flush_properties_8/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(properties_8_ref)->Name("flush_properties_8/ref")->UseRealTime()->Unit(benchmark::kMillisecond);

// --- spawn and join of a scoped pass -------------------------------------------------

// Ours: 8 workers over 32 items doing nothing, so only the spawn and join
// is measured. Ref: the property chunk step for 32 chunks on one thread,
// the work a pass at the threshold would spread.
void spawn_join_ours(benchmark::State& state) {
  std::vector<std::uint64_t> items(kParallelChunkMinimum);
  for (auto _ : state) {
    // The minimum divided by the most workers, 32 / 8 = 4 items for each span. The callback
    // returns the span's size, so there is a result to hand back without any real work.
    auto out = run_scoped_chunks(std::span<std::uint64_t>(items), kParallelChunkMinimum / kMostChunkWorkers,
                                 [](std::span<std::uint64_t> s) { return s.size(); });
    benchmark::DoNotOptimize(out);
  }
}
// All the setup, the builder included, stays outside the loop, so an iteration is just the chunk
// steps in sequence.
void spawn_join_ref(benchmark::State& state) {
  const PropertyInput& in = property_input();
  auto store = check(PageStore::open(std::make_shared<FaultFileSystem>(), "/spawn",
                                     std::make_shared<PageCache>(std::uint64_t{64} << 20)),
                     "open");
  auto builder = check(store->begin_flush(1), "begin");
  SetTable shapes = in.shapes;
  BlobStore blobs = check(BlobStore::open(store->reader()), "blobs");
  // The loop calls the chunk step directly and not through flush_properties, so the store is
  // registered here and its id passed in.
  std::optional<std::uint32_t> id = check(builder.add_named(StoreKind::Properties, kNodePropertiesStore), "store");
  const PropertyFlush flush{builder, kNodePropertiesStore, id, in.pending, shapes, blobs, 1};
  for (auto _ : state) {
    // Chunks 0 to 31, well within the 512 that property_input fills.
    for (std::uint64_t c = 0; c < kParallelChunkMinimum; ++c) benchmark::DoNotOptimize(property_chunk_task(flush, c));
  }
}
BENCHMARK(spawn_join_ours)->Name("scoped_spawn_join/ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(spawn_join_ref)->Name("scoped_spawn_join/ref")->UseRealTime()->Unit(benchmark::kMicrosecond);

// --- bulk build ----------------------------------------------------------------------

constexpr std::uint64_t kBulkNodes = 100000;
constexpr std::uint64_t kBulkRels = 1000000;
// Both sides sort in runs of this size. A million relationships give two million records in the
// reference, so seven full runs and an eighth with 164,992.
constexpr std::uint64_t kBulkRunRecords = 262144;

// Scatters the start nodes so the records arrive unsorted: r = 1 gives 35761 and r = 2 gives
// 71522. The multiplier shares no factor with 100,000, so any 100,000 consecutive r hit each node
// once and every node starts ten relationships. The product is 64 bits wide and doesn't overflow
// for these r.
std::uint64_t bulk_start(std::uint64_t r) { return (r * 2654435761u) % kBulkNodes; }
// Same scheme with another multiplier, so each node also ends ten relationships: r = 0 gives 17
// and r = 1 gives 40520.
std::uint64_t bulk_end(std::uint64_t r) { return (r * 40503u + 17) % kBulkNodes; }

// Times adding the relationships and the build. Opening the graph and creating the type and the
// nodes happen with the clock stopped, and they come first because the relationships refer to
// them.
void bulk_build_ours(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto fs = std::make_shared<FaultFileSystem>();
    auto g = check(PagedGraph::open(fs, "/g", std::make_shared<PageCache>(std::uint64_t{256} << 20)), "open");
    // The builder takes over the graph, so g must not be used after this line.
    auto b = check(BulkBuilder::create(std::move(g), fs, "/g/sort", kRestoreBatchBytes, kBulkRunRecords), "create");
    check(b->apply(Mutation::DefineRelType{"T"}), "type");
    for (std::uint64_t n = 0; n < kBulkNodes; ++n) check(b->apply(Mutation::CreateNode{NodeId{n}}), "node");
    state.ResumeTiming();
    for (std::uint64_t r = 0; r < kBulkRels; ++r) {
      check(b->apply(Mutation::CreateRel{RelId{r}, RelTypeId{0}, NodeId{bulk_start(r)}, NodeId{bulk_end(r)}}), "rel");
    }
    auto built = check(b->build(1), "build");
    state.PauseTiming();
    built.reset();
    b.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBulkRels));
}

using Record = std::array<std::uint8_t, kRunRecordBytes>;
// The layout is 8 bytes of node, 1 of direction, 4 of type, 8 of the other node and 8 of
// relationship id, 29 in all. Bytes 9 to 12 stay zero because the only type has id 0. Node 258,
// for example, ends in the bytes 1 and 2 at positions 6 and 7.
Record record_of(std::uint64_t node, std::uint8_t dir, std::uint64_t other, std::uint64_t rel) {
  Record r{};
  // Big-endian, so byte order is (node, direction, type, other, rel) order.
  for (int i = 0; i < 8; ++i) r[i] = static_cast<std::uint8_t>(node >> (56 - 8 * i));
  r[8] = dir;
  for (int i = 0; i < 8; ++i) r[13 + i] = static_cast<std::uint8_t>(other >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) r[21 + i] = static_cast<std::uint8_t>(rel >> (56 - 8 * i));
  return r;
}

void bulk_build_ref(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::vector<Record>> runs(1);
    for (std::uint64_t r = 0; r < kBulkRels; ++r) {
      // Files each relationship under both of its nodes: r = 1 gives (35761, 0, 40520, 1) and
      // (40520, 1, 35761, 1).
      for (int end = 0; end < 2; ++end) {
        const std::uint64_t a = end == 0 ? bulk_start(r) : bulk_end(r), b = end == 0 ? bulk_end(r) : bulk_start(r);
        // A new run is opened only when a record is about to go into it, so no run is ever empty
        // and reading runs[i][0] below is valid.
        if (runs.back().size() == kBulkRunRecords) runs.emplace_back();
        runs.back().push_back(record_of(a, static_cast<std::uint8_t>(end), b, r));
      }
    }
    for (auto& run : runs) std::sort(run.begin(), run.end());
    using Item = std::pair<Record, std::size_t>;
    // std::greater turns the queue into a min-heap. It holds at most one record per run, so eight
    // here, and equal records would leave in order of run index.
    std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
    // Next index to read in each run; it starts at 1 because record 0 goes into the heap first.
    std::vector<std::size_t> at(runs.size(), 1);
    for (std::size_t i = 0; i < runs.size(); ++i) heap.emplace(runs[i][0], i);
    std::uint64_t sum = 0;
    while (!heap.empty()) {
      // Copies the top entry, since pop destroys the original while rec and i are still needed.
      const auto [rec, i] = heap.top();
      heap.pop();
      // Reading one byte of each record, the lowest of the node id, gives the merge a result that
      // has to be computed.
      sum += rec[7];
      if (at[i] < runs[i].size()) heap.emplace(runs[i][at[i]++], i);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBulkRels));
}
BENCHMARK(bulk_build_ours)->Name("bulk_build_rels/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bulk_build_ref)->Name("bulk_build_rels/ref")->UseRealTime()->Unit(benchmark::kMillisecond);

// --- pending merge ---------------------------------------------------------------------

struct MergeInput {
  std::vector<std::pair<std::string, std::string>> stored;
  PendingEntries pending;
};

// Stored keys are multiples of ten and about one in ten gets a pending neighbour five higher, so
// no key is in both inputs. For i = 3 they are row-000000000030 and row-000000000035. Padding to
// twelve digits makes text order equal numeric order, so stored is sorted as it is built.
const MergeInput& merge_input() {
  static const MergeInput in = [] {
    MergeInput in;
    std::mt19937_64 rng(9);
    for (std::uint64_t i = 0; i < 200000; ++i) {
      char key[32];
      std::snprintf(key, sizeof(key), "row-%012llu", static_cast<unsigned long long>(i * 10));
      in.stored.emplace_back(key, "stored-value-" + std::to_string(i));
      if (rng() % 10 == 0) {
        std::snprintf(key, sizeof(key), "row-%012llu", static_cast<unsigned long long>(i * 10 + 5));
        const std::string v = "pending-" + std::to_string(i);
        in.pending.emplace(key, std::make_shared<const std::vector<std::uint8_t>>(v.begin(), v.end()));
      }
    }
    return in;
  }();
  return in;
}

// A view without a copy, valid only while the string lives unchanged.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void pending_merge_ours(benchmark::State& state) {
  const MergeInput& in = merge_input();
  for (auto _ : state) {
    std::uint64_t seen = 0;
    bool keep_going = true;
    // Counts bytes and always returns true, so the visitor never asks for an early stop and both
    // inputs are read to the end.
    auto visitor = [&](std::span<const std::uint8_t> k, std::span<const std::uint8_t> v) {
      seen += k.size() + v.size();
      return true;
    };
    PendingMerge merge(in.pending, std::nullopt, visitor, keep_going);
    for (const auto& [k, v] : in.stored) {
      if (!merge.visit_stored(span_of(k), span_of(v))) break;
    }
    // Needed for pending entries that sort after the last stored key, which no visit_stored call
    // can reach.
    merge.visit_leftovers();
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (in.stored.size() + in.pending.size())));
}

void pending_merge_ref(benchmark::State& state) {
  const MergeInput& in = merge_input();
  for (auto _ : state) {
    std::uint64_t seen = 0;
    // The same two inputs: the stored vector and the pending map.
    struct Sink {
      // A pointer, because std::merge takes and copies its output iterator by value and all copies
      // must add to the same counter.
      std::uint64_t* seen;
      Sink& operator=(const std::pair<std::string, std::string>& e) {
        *seen += e.first.size() + e.second.size();
        return *this;
      }
      // The overload for pending entries, whose value is optional; one without a value would add
      // only its key. All entries built here have one.
      Sink& operator=(const PendingEntries::value_type& e) {
        *seen += e.first.size() + (e.second ? (*e.second)->size() : 0);
        return *this;
      }
      // Dereferencing and stepping return the sink itself, so the algorithm's assignment through
      // the iterator ends up in one of the operators above.
      Sink& operator*() { return *this; }
      Sink& operator++() { return *this; }
      Sink operator++(int) { return *this; }
    };
    // Both inputs must already be in this order. The lambda is generic because the two element
    // types differ, and it compares only the keys.
    std::merge(in.stored.begin(), in.stored.end(), in.pending.begin(), in.pending.end(), Sink{&seen},
               [](const auto& a, const auto& b) { return std::string_view(a.first) < std::string_view(b.first); });
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (in.stored.size() + in.pending.size())));
}
BENCHMARK(pending_merge_ours)->Name("pending_merge/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(pending_merge_ref)->Name("pending_merge/ref")->Unit(benchmark::kMicrosecond);

}  // namespace
