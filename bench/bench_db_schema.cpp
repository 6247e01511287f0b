// The schema side of the database object against plain containers and the
// file system:
// - set_node_prop on nodes covered by 0, 1 and 5 indexes, each against a
//   std::map insert plus erase (an index entry moved); the cost one index
//   adds to a write is the difference per index;
// - the backfill of a new index over 1M nodes against building a std::map of
//   the same entries;
// - stream_all_mutations, encoded, against encoding the same list already in
//   memory (MB/s of encoded mutations);
// - a resident checkpoint (snapshot.qdb written and synced, the log reset)
//   against writing and fsyncing the same number of bytes; the graph is
//   about 256 MB of snapshot (QDB_BENCH_CKPT_NODES scales it), so the run
//   stays well under a minute;
// - a commit with change capture on against the same commit without.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "changes/stream_access.h"
#include "bench_ratio.h"
#include "bench_util.h"
#include "db/checkpoint.h"
#include "db/database.h"
#include "db/dumps.h"
#include "db/schema.h"
#include "storage/codec.h"
#include "storage/mutation_codec.h"

namespace {

using namespace qdb;
using SteadyClock = std::chrono::steady_clock;

// Measures index upkeep on property writes, index backfill, the full mutation stream, the resident
// checkpoint and change capture, each against a plainer equivalent. A builder loads the database a
// section needs on first use, a static keeps it, and an ours and a ref function are registered as
// a pair under a common name. Where setup or cleanup must stay out of the figure, the function
// takes the time itself and hands it to SetIterationTime, which needs UseManualTime on the
// registration. Databases carry over between runs, so counters such as PropDb::next continue and
// do not restart.
QDB_BENCH_GOAL("set_node_prop_per_index", 1.5, "std::map insert plus erase");
QDB_BENCH_GOAL("index_backfill_1m", 2.0, "building a std::map of the same entries");
QDB_BENCH_GOAL("resident_checkpoint", 1.5, "write plus fsync of the same bytes");
QDB_BENCH_GOAL("commit_capture", 1.2, "the same commit without change capture");

constexpr int kPropBatch = 1000;
constexpr std::uint64_t kPropNodes = 10'000;
constexpr std::uint64_t kBackfillNodes = 1'000'000;
constexpr std::uint64_t kStreamNodes = 200'000;

double seconds_since(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }

// The CPU-bound pairs time the thread's CPU: on a shared machine the wall
// clock mostly measures the other processes.
double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::uint64_t env_count(const char* name, std::uint64_t fallback) {
  // A set variable never goes below 1,000, so unreadable text, which strtoull turns into 0, still
  // gives a graph; the fallback is returned as it is.
  if (const char* v = std::getenv(name)) return std::max<std::uint64_t>(1000, std::strtoull(v, nullptr, 10));
  return fallback;
}

std::unique_ptr<Database> volatile_db() {
  const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "resident"}});
  return must(Database::open_with_options("bench", DatabaseOptions::is_volatile(env), posix_file_system(), env),
              "open");
}

std::string scratch(const std::string& name) {
  const std::string dir = bench_scratch_dir() + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// --- set_node_prop with indexes ----------------------------------------------------

const std::vector<std::string> kLabels = {"L0", "L1", "L2", "L3", "L4"};

// Nodes carrying all five labels, with `indexes` of them indexing `v`
// (hash and range indexes in turn).
struct PropDb {
  std::unique_ptr<Database> db;
  // The next value to write. It only grows, so a write gives its node a value no node has held
  // before, and an index on v has an entry to move.
  std::int64_t next = 0;
};

PropDb& prop_db(int indexes) {
  // One database per index count. The per-index benchmark asks for counts 0 and 5 again and
  // continues on the same two.
  static std::map<int, PropDb> dbs;
  PropDb& p = dbs[indexes];
  if (p.db) return p;
  p.db = volatile_db();
  for (int i = 0; i < indexes; ++i) {
    // Even positions get a hash index and odd ones a range index, each on its own label: five
    // indexes are three hash and two range, a single one is a hash.
    if (i % 2 == 0) {
      must(p.db->schema().create_index(kLabels[i], "v"), "create_index");
    } else {
      must(p.db->schema().create_range_index(kLabels[i], "v"), "create_range_index");
    }
  }
  // The indexes exist before the nodes, so they fill through create_node and not by a backfill.
  must(p.db->begin_unit(), "begin");
  for (std::uint64_t n = 0; n < kPropNodes; ++n) {
    must(p.db->create_node(kLabels, {{"v", Value::integer(static_cast<std::int64_t>(n))}}), "create_node");
  }
  must(p.db->commit_unit(), "commit");
  p.next = static_cast<std::int64_t>(kPropNodes);
  return p;
}

// One batch of writes, each moving its node's value to a new one.
double prop_batch(PropDb& p) {
  const double t = cpu_seconds();
  for (int i = 0; i < kPropBatch; ++i) {
    const std::int64_t v = p.next++;
    // The node follows from the value: v = 12,345 goes to node 2,345, which held 2,345 until then.
    // No unit is opened around the batch, so each write stands alone.
    must(p.db->set_node_prop(NodeId(static_cast<std::uint64_t>(v) % kPropNodes), "v", Value::integer(v)), "set");
  }
  return cpu_seconds() - t;
}

// The hand-made counterpart of one index on v: entries maps a value to its node, and current
// remembers each node's value so that the old entry can be found. It starts with the same values
// as a PropDb and follows the same sequence of writes.
struct MapIndex {
  std::map<std::int64_t, std::uint64_t> entries;
  std::vector<std::int64_t> current;
  std::int64_t next = 0;
  MapIndex() : current(kPropNodes) {
    for (std::uint64_t n = 0; n < kPropNodes; ++n) {
      current[n] = static_cast<std::int64_t>(n);
      entries.emplace(current[n], n);
    }
    next = static_cast<std::int64_t>(kPropNodes);
  }
};

double map_batch(MapIndex& m) {
  const double t = cpu_seconds();
  for (int i = 0; i < kPropBatch; ++i) {
    const std::int64_t v = m.next++;
    const std::uint64_t n = static_cast<std::uint64_t>(v) % kPropNodes;
    // The old key has to be erased while current[n] still holds it, before the last line of the
    // loop overwrites it.
    m.entries.erase(m.current[n]);
    m.entries.emplace(v, n);
    m.current[n] = v;
  }
  benchmark::DoNotOptimize(m.entries.size());
  return cpu_seconds() - t;
}

void set_prop_ours(benchmark::State& state, int indexes) {
  PropDb& p = prop_db(indexes);
  for (auto _ : state) state.SetIterationTime(prop_batch(p));
  state.SetItemsProcessed(state.iterations() * kPropBatch);
}

void set_prop_ref(benchmark::State& state) {
  // Built before the loop, so filling the map is not part of the measured time.
  MapIndex m;
  for (auto _ : state) state.SetIterationTime(map_batch(m));
  state.SetItemsProcessed(state.iterations() * kPropBatch);
}

// What one index adds to a write: the time with five indexes less the time
// with none, over five.
void set_prop_per_index_ours(benchmark::State& state) {
  PropDb& none = prop_db(0);
  PropDb& five = prop_db(5);
  for (auto _ : state) {
    const double t0 = prop_batch(none);
    const double t5 = prop_batch(five);
    // Noise can make t5 smaller than t0; the floor keeps the reported time positive. With t0 = 0.4
    // ms and t5 = 1.9 ms the result is 0.3 ms, the cost of one index over 1,000 writes, to be set
    // against one map batch of the same length.
    state.SetIterationTime(std::max(t5 - t0, 1e-9) / 5);
  }
  state.SetItemsProcessed(state.iterations() * kPropBatch);
}

// The second macro argument only names the case and the third is passed as indexes; Name then
// replaces the generated name. The same ref is registered again for each row so that each ours has
// a partner.
BENCHMARK_CAPTURE(set_prop_ours, 0, 0)->Name("set_node_prop_idx0/ours")->UseManualTime();
BENCHMARK(set_prop_ref)->Name("set_node_prop_idx0/ref")->UseManualTime();
BENCHMARK_CAPTURE(set_prop_ours, 1, 1)->Name("set_node_prop_idx1/ours")->UseManualTime();
BENCHMARK(set_prop_ref)->Name("set_node_prop_idx1/ref")->UseManualTime();
BENCHMARK_CAPTURE(set_prop_ours, 5, 5)->Name("set_node_prop_idx5/ours")->UseManualTime();
BENCHMARK(set_prop_ref)->Name("set_node_prop_idx5/ref")->UseManualTime();
BENCHMARK(set_prop_per_index_ours)->Name("set_node_prop_per_index/ours")->UseManualTime();
BENCHMARK(set_prop_ref)->Name("set_node_prop_per_index/ref")->UseManualTime();

// --- index backfill ----------------------------------------------------------------

Database& backfill_db() {
  static std::unique_ptr<Database> db = [] {
    auto d = volatile_db();
    must(d->begin_unit(), "begin");
    for (std::uint64_t n = 0; n < kBackfillNodes; ++n) {
      // 7919 shares no factor with 1,000,000, so the values are a permutation of 0 to 999,999 in
      // scattered order: n = 1 gives 7,919 and n = 127 gives 5,713. backfill_ref must use the same
      // formula to build the same entries.
      must(d->create_node({"N"}, {{"v", Value::integer(static_cast<std::int64_t>(n * 7919 % kBackfillNodes))}}),
           "create_node");
    }
    must(d->commit_unit(), "commit");
    return d;
  }();
  return *db;
}

void backfill_ours(benchmark::State& state) {
  Database& db = backfill_db();
  for (auto _ : state) {
    const double t = cpu_seconds();
    must(db.schema().create_range_index("N", "v"), "create_range_index");
    state.SetIterationTime(cpu_seconds() - t);
    // Dropped after the time is taken, so the next iteration backfills again and the drop is not
    // counted.
    must(db.schema().drop_range_index("N", "v"), "drop_range_index");
  }
}

void backfill_ref(benchmark::State& state) {
  for (auto _ : state) {
    const double t = cpu_seconds();
    std::map<std::int64_t, std::uint64_t> m;
    for (std::uint64_t n = 0; n < kBackfillNodes; ++n) m.emplace(static_cast<std::int64_t>(n * 7919 % kBackfillNodes), n);
    benchmark::DoNotOptimize(m.size());
    // Taken while m is still alive, so freeing the map's million entries is left out, as the drop
    // is on the other side.
    state.SetIterationTime(cpu_seconds() - t);
  }
}

BENCHMARK(backfill_ours)->Name("index_backfill_1m/ours")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(backfill_ref)->Name("index_backfill_1m/ref")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// --- whole-database stream ----------------------------------------------------------

Database& stream_db() {
  static std::unique_ptr<Database> db = [] {
    auto d = volatile_db();
    must(d->schema().create_index("P", "name"), "create_index");
    must(d->begin_unit(), "begin");
    for (std::uint64_t n = 0; n < kStreamNodes; ++n) {
      must(d->create_node({"P"}, {{"name", Value::string("person-" + std::to_string(n))},
                                  {"age", Value::integer(static_cast<std::int64_t>(n % 90))}}),
           "create_node");
    }
    for (std::uint64_t n = 1; n < kStreamNodes; ++n) {
      // A chain: each node after the first is linked from the one before, 199,999 relationships in
      // all. It assumes ids count up from 0 in creation order.
      must(d->create_rel("KNOWS", NodeId(n - 1), NodeId(n), {{"since", Value::integer(2000)}}), "create_rel");
    }
    must(d->commit_unit(), "commit");
    return d;
  }();
  return *db;
}

void stream_ours(benchmark::State& state) {
  Database& db = stream_db();
  std::uint64_t bytes = 0;
  ByteBuf buf;
  for (auto _ : state) {
    must(db.dumps().stream_all_mutations([&](Mutation m) -> Result<> {
      buf.clear();
      encode_mutation(buf, m);
      bytes += buf.size();
      return {};
    }),
         "stream");
  }
  // bytes already sums over the iterations, so it is not multiplied by their number.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void stream_ref(benchmark::State& state) {
  // Collected before the loop, so the reference pays for encoding alone; what stream_ours takes
  // beyond that is the cost of producing the mutations.
  const std::vector<Mutation> all = must(stream_db().dumps().all_mutations(), "all_mutations");
  std::uint64_t bytes = 0;
  ByteBuf buf;
  for (auto _ : state) {
    for (const Mutation& m : all) {
      buf.clear();
      encode_mutation(buf, m);
      bytes += buf.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(stream_ours)->Name("stream_all_mutations/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(stream_ref)->Name("stream_all_mutations/ref")->Unit(benchmark::kMillisecond);

// --- resident checkpoint ------------------------------------------------------------

struct CheckpointDb {
  std::unique_ptr<Database> db;
  std::string dir;
};

CheckpointDb& checkpoint_db() {
  static CheckpointDb c = [] {
    CheckpointDb out;
    out.dir = scratch("checkpoint");
    const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "resident"}});
    DatabaseOptions o = DatabaseOptions::durable(out.dir, env);
    o.durability = Durability::Buffered;
    o.checkpoint_threshold.reset();
    out.db = must(Database::open_with_options("ckpt", std::move(o), posix_file_system(), env), "open");
    // About 256 MB of snapshot: a 200-byte text and two integers per node.
    const std::uint64_t nodes = env_count("QDB_BENCH_CKPT_NODES", 1'100'000);
    const std::string text(200, 'x');
    for (std::uint64_t n = 0; n < nodes; ++n) {
      if (n % 10'000 == 0) must(out.db->begin_unit(), "begin");
      must(out.db->create_node({"N"}, {{"t", Value::string(text + std::to_string(n))},
                                       {"a", Value::integer(static_cast<std::int64_t>(n))},
                                       {"b", Value::integer(static_cast<std::int64_t>(n * 3))}}),
           "create_node");
      // The second condition commits a last, partial batch when nodes is not a multiple of 10,000.
      if (n % 10'000 == 9'999 || n == nodes - 1) must(out.db->commit_unit(), "commit");
    }
    return out;
  }();
  return c;
}

void checkpoint_ours(benchmark::State& state) {
  CheckpointDb& c = checkpoint_db();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // A checkpoint right after another writes nothing: give it a commit.
    must(c.db->create_node({"M"}, {}), "create_node");
    const auto t = SteadyClock::now();
    must(c.db->checkpoints().checkpoint(), "checkpoint");
    state.SetIterationTime(seconds_since(t));
    bytes = std::filesystem::file_size(c.dir + "/snapshot.qdb");
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void checkpoint_ref(benchmark::State& state) {
  CheckpointDb& c = checkpoint_db();
  // With a filter this benchmark can run without checkpoint_ours before it, and then there may be
  // no snapshot to take the size from.
  if (!std::filesystem::exists(c.dir + "/snapshot.qdb")) {
    must(c.db->create_node({"M"}, {}), "create_node");
    must(c.db->checkpoints().checkpoint(), "checkpoint");
  }
  const std::uint64_t size = std::filesystem::file_size(c.dir + "/snapshot.qdb");
  std::vector<char> bytes(1 << 20, 'q');
  const std::string path = c.dir + "/plain.bin";
  for (auto _ : state) {
    const auto t = SteadyClock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    check(fd >= 0, "open plain.bin");
    for (std::uint64_t done = 0; done < size;) {
      // The last piece is cut to what remains: 2.5 MiB goes out as 1, 1 and 0.5 MiB. write may
      // take less than asked, so done advances by its return value.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), size - done));
      const ssize_t w = ::write(fd, bytes.data(), n);
      check(w > 0, "write plain.bin");
      done += static_cast<std::uint64_t>(w);
    }
    // The clock stops only after fsync, since the checkpoint it is compared with is synced too.
    check(::fsync(fd) == 0, "fsync plain.bin");
    ::close(fd);
    state.SetIterationTime(seconds_since(t));
    std::filesystem::remove(path);
  }
  state.counters["MB"] = static_cast<double>(size) / 1e6;
}

BENCHMARK(checkpoint_ours)->Name("resident_checkpoint/ours")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(checkpoint_ref)->Name("resident_checkpoint/ref")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// --- change capture -----------------------------------------------------------------

// One unit per iteration: a new node with three properties, a relationship
// to the previous one and a changed property on it.
struct CaptureDb {
  std::unique_ptr<Database> db;
  // Number of nodes created, and so the id the next one is expected to get; nodes - 1 is the
  // latest node.
  std::uint64_t nodes = 0;
  std::uint64_t events = 0;
};

CaptureDb make_capture_db(const std::string& name, bool capture) {
  CaptureDb c;
  const std::string dir = scratch(name);
  const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "resident"}});
  DatabaseOptions o = DatabaseOptions::durable(dir, env);
  o.durability = Durability::Buffered;
  o.checkpoint_threshold.reset();
  c.db = must(Database::open_with_options(name, std::move(o), posix_file_system(), env), "open");
  if (capture) {
    must(write_stream_capture(*c.db, CaptureSettings{{"C"}, {}}), "capture settings");
    c.db->on_commit_capture = [&events = c.events](const std::vector<Mutation>& m, const CommitCapture& cap) {
      events += m.size() + cap.node_rows.size();
    };
  }
  // Gives the first commit_unit_once a previous node: with nodes = 1 it links from id 0.
  must(c.db->create_node({"C"}, {}), "first node");
  c.nodes = 1;
  return c;
}

void commit_unit_once(CaptureDb& c) {
  must(c.db->begin_unit(), "begin");
  const NodeId n = must(c.db->create_node({"C"}, {{"a", Value::integer(1)},
                                                  {"b", Value::string("capture")},
                                                  {"c", Value::integer(static_cast<std::int64_t>(c.nodes))}}),
                        "create_node");
  must(c.db->create_rel("R", NodeId(c.nodes - 1), n, {}), "create_rel");
  must(c.db->set_node_prop(NodeId(c.nodes - 1), "a", Value::integer(2)), "set");
  must(c.db->commit_unit(), "commit");
  // Advanced after the commit, since the unit uses nodes - 1 as the previous id throughout.
  ++c.nodes;
}

void capture_ours(benchmark::State& state) {
  // Static, because the framework may call this function several times with growing iteration
  // counts; the same database then keeps growing instead of being wiped and reopened.
  static CaptureDb c = make_capture_db("capture-on", true);
  for (auto _ : state) commit_unit_once(c);
  benchmark::DoNotOptimize(c.events);
}

void capture_ref(benchmark::State& state) {
  static CaptureDb c = make_capture_db("capture-off", false);
  for (auto _ : state) commit_unit_once(c);
}

BENCHMARK(capture_ours)->Name("commit_capture/ours");
BENCHMARK(capture_ref)->Name("commit_capture/ref");

}  // namespace
