// plan_node_seek on a label with ten indexes of five kinds, against the
// 2 µs budget of a plan made for every input row (the reference spins for
// exactly that long), and the statement parsed and planned against SQLite
// preparing the same predicate over a table with the same ten indexes and
// their statistics; parallel_map projecting 10^6 rows on 1, 2, 4 and 8
// threads against a sequential loop doing the same projection; and the cost
// of one map that spawns seven workers for no work, against a 50 µs budget
// and against starting and joining seven bare threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include <sqlite3.h>

#include "bench_ratio.h"
#include "query/parallel/parallel_map.h"
#include "query/control/query_control.h"
#include "query/parser/statement.h"
#include "query/plan/seek_choice.h"

namespace {

using namespace qdb;

QDB_BENCH_GOAL("plan_node_seek", 1.0, "a 2 us budget");
QDB_BENCH_GOAL("plan_node_seek_sqlite", 1.0, "sqlite3_prepare_v2 of the same predicate, same ten indexes, analysed");
QDB_BENCH_GOAL("parallel_map_8", 1.0 / 3.0, "the same chunks on one worker");
QDB_BENCH_GOAL("parallel_map_spawn", 2.0, "7 parked threads woken and joined by hand");

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "setup failed: %s\n", what);
    std::abort();
  }
}

void spin_for(std::chrono::nanoseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
  }
}

class NoGraph final : public PlanGraph {
 public:
  std::uint64_t label_count(LabelId) const override { return 10'000; }
  std::uint64_t node_count() const override { return 10'000; }
};

struct Db {
  TokenNameTables tokens;
  HashIndexSet hash;
  RangeIndexSet range;
  CompositeIndexSet composite;
  CompositeRangeIndexSet composite_range;
  ElementIndexSet element;
  ConstraintRegistry constraints;
  NoGraph graph;

  Db() {
    const LabelId person = tokens.add_label("Person");
    const auto key = [&](const char* k) { return tokens.add_prop_key(k); };
    // Ten indexes on :Person: five hash, two range, a composite, a
    // composite-range and an element index.
    for (const char* k : {"email", "active", "name", "city", "uid"}) must(bool(hash.create_hash_index(person, key(k))), k);
    for (const char* k : {"score", "age"}) must(bool(range.create_range_index(person, key(k))), k);
    const PropKeyId fl[] = {key("first"), key("last")};
    must(bool(composite.create_composite_index(person, fl)), "composite");
    const PropKeyId ab[] = {key("a"), key("b")};
    must(bool(composite_range.create_composite_range_index(person, ab)), "composite-range");
    must(bool(element.create_element_index(person, key("tags"))), "element");
    for (std::int64_t i = 0; i < 10'000; ++i) {
      const NodeId n(static_cast<std::uint64_t>(i));
      must(bool(hash.hash_insert(person, key("email"), Value::string(fmt::format("e{}", i)), n)), "email");
      must(bool(hash.hash_insert(person, key("active"), Value::boolean(i % 2 == 0), n)), "active");
      must(bool(hash.hash_insert(person, key("city"), Value::string(fmt::format("c{}", i % 20)), n)), "city");
      must(bool(range.range_insert(person, key("score"), Value::integer(i), n)), "score");
      must(bool(range.range_insert(person, key("age"), Value::integer(i % 90), n)), "age");
    }
  }

  PlanView view() const {
    return PlanView(graph, tokens, SeekIndexSets{hash, range, composite, composite_range, element, constraints});
  }
};

// Several candidates compete: two hash seeks of known size, then two range
// seeks estimated against the best with a cap.
constexpr std::string_view kQuery =
    "MATCH (n:Person {active: true}) WHERE n.city = 'c3' AND n.score >= 9990 AND n.age < 2 RETURN n";

void BM_plan_node_seek_ours(benchmark::State& state) {
  static const Db db;
  auto q = parse_query(kQuery);
  must(bool(q), "parse");
  const auto& m = q->clauses.at(0).as<Clause::Match>();
  const PlanView view = db.view();
  for (auto _ : state) {
    NodeAccess a = plan_node_seek(view, m.patterns[0].start, &**m.where_);
    benchmark::DoNotOptimize(a);
  }
  const NodeAccess a = plan_node_seek(view, m.patterns[0].start, &**m.where_);
  must(a.is<NodeAccess::NodeIndexSeekByRange>(), "the score range wins");
}
BENCHMARK(BM_plan_node_seek_ours)->Name("plan_node_seek/ours");

void BM_plan_node_seek_ref(benchmark::State& state) {
  for (auto _ : state) spin_for(std::chrono::microseconds(2));
}
BENCHMARK(BM_plan_node_seek_ref)->Name("plan_node_seek/ref");

// The parse and the seek choice a statement pays once, against SQLite's
// parse, plan and code generation for the same predicate.
void BM_plan_node_seek_sqlite_ours(benchmark::State& state) {
  static const Db db;
  const PlanView view = db.view();
  for (auto _ : state) {
    auto q = parse_query(kQuery);
    must(bool(q), "parse");
    const auto& m = q->clauses.at(0).as<Clause::Match>();
    NodeAccess a = plan_node_seek(view, m.patterns[0].start, &**m.where_);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_plan_node_seek_sqlite_ours)->Name("plan_node_seek_sqlite/ours");

void sqlite_exec(sqlite3* s, const std::string& sql) {
  must(sqlite3_exec(s, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, sql.c_str());
}

void BM_plan_node_seek_sqlite_ref(benchmark::State& state) {
  sqlite3* s = nullptr;
  must(sqlite3_open(":memory:", &s) == SQLITE_OK, "sqlite3_open");
  sqlite_exec(s, "CREATE TABLE person(email, active, name, city, uid, score, age, first, last, a, b, tags)");
  for (const char* k : {"email", "active", "name", "city", "uid", "score", "age"}) {
    sqlite_exec(s, fmt::format("CREATE INDEX person_{0} ON person({0})", k));
  }
  sqlite_exec(s, "CREATE INDEX person_first_last ON person(first, last)");
  sqlite_exec(s, "CREATE INDEX person_a_b ON person(a, b)");
  sqlite_exec(s, "CREATE INDEX person_tags ON person(tags)");
  sqlite_exec(s, "BEGIN");
  for (int i = 0; i < 10'000; ++i) {
    sqlite_exec(s, fmt::format("INSERT INTO person(email, active, city, score, age) VALUES('e{}', {}, 'c{}', {}, {})", i,
                               i % 2 == 0 ? 1 : 0, i % 20, i, i % 90));
  }
  sqlite_exec(s, "COMMIT");
  sqlite_exec(s, "ANALYZE");
  constexpr std::string_view kSql = "SELECT * FROM person WHERE active = 1 AND city = 'c3' AND score >= 9990 AND age < 2";
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    must(sqlite3_prepare_v2(s, kSql.data(), static_cast<int>(kSql.size()), &st, nullptr) == SQLITE_OK, "prepare");
    sqlite3_finalize(st);
  }
  sqlite3_close(s);
}
BENCHMARK(BM_plan_node_seek_sqlite_ref)->Name("plan_node_seek_sqlite/ref");

// --- parallel projection ------------------------------------------------------------

constexpr std::size_t kRows = 1'000'000;

struct InRow {
  Value a;
  Value b;
  Value name;
};

const std::vector<InRow>& input_rows() {
  static const std::vector<InRow> rows = [] {
    std::vector<InRow> r;
    r.reserve(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      r.push_back({Value::integer(static_cast<std::int64_t>(i)), Value::float64(static_cast<double>(i % 977) / 7.0),
                   Value::string(fmt::format("person-{}", i % 1000))});
    }
    return r;
  }();
  return rows;
}

// The projection of one row: a * 3 + b, a name test and a keyed hash of
// the three values (what DISTINCT or grouping would take), as values.
struct OutRow {
  Value sum;
  Value flag;
  Value key;
};

OutRow project(const InRow& r) {
  const double s = static_cast<double>(r.a.as_int()) * 3.0 + r.b.as_float();
  const bool starts = r.name.as_string().starts_with("person-9");
  std::uint64_t h = hash_value(r.a, 0x9e3779b97f4a7c15ULL);
  h = hash_value(r.b, h);
  h = hash_value(r.name, h);
  return {Value::float64(s), Value::boolean(starts), Value::integer(static_cast<std::int64_t>(h >> 1))};
}

// The chunks of one map over the rows; each chunk projects into an output
// list of its own that lives across iterations, so both sides measure the
// projection, not the allocator. Each list sits on a cache line of its own,
// as a chunk's own result list does in a query: lists side by side would
// have the workers fight over the line that holds their ends.
struct ChunkedProjection {
  struct alignas(64) Output {
    std::vector<OutRow> rows;
  };
  std::size_t chunks;
  std::size_t size;
  std::vector<Output> outputs;

  explicit ChunkedProjection(std::size_t n) : chunks(n), size((kRows + n - 1) / n), outputs(n) {
    for (auto& o : outputs) o.rows.reserve(size);
  }
  Result<std::size_t> run(std::span<const InRow> rows, std::size_t chunk) {
    std::vector<OutRow>& out = outputs[chunk].rows;
    out.clear();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if ((i & 4095) == 0) QDB_TRY(poll_query_control());
      out.push_back(project(rows[i]));
    }
    return rows.size();
  }
  std::size_t chunk_of(std::span<const InRow> rows) const {
    return static_cast<std::size_t>(rows.data() - input_rows().data()) / size;
  }
};

// Ours: the chunks on as many workers. Reference: the same chunks one after
// another on the calling thread, as a map with one worker would run them.
template <std::size_t kChunks>
void BM_parallel_map_ours(benchmark::State& state) {
  const auto& rows = input_rows();
  ChunkedProjection p(kChunks);
  for (auto _ : state) {
    auto out = parallel_map(rows, kChunks, [&](std::span<const InRow> c) { return p.run(c, p.chunk_of(c)); });
    must(bool(out), "map");
    benchmark::DoNotOptimize(out);
  }
}

template <std::size_t kChunks>
void BM_parallel_map_ref(benchmark::State& state) {
  const std::span<const InRow> rows(input_rows());
  ChunkedProjection p(kChunks);
  for (auto _ : state) {
    for (std::size_t c = 0; c < kChunks; ++c) {
      const std::size_t at = c * p.size;
      auto out = p.run(rows.subspan(at, std::min(p.size, rows.size() - at)), c);
      must(bool(out), "chunk");
      benchmark::DoNotOptimize(out);
    }
  }
}

BENCHMARK(BM_parallel_map_ours<2>)->Name("parallel_map_2/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parallel_map_ref<2>)->Name("parallel_map_2/ref")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parallel_map_ours<4>)->Name("parallel_map_4/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parallel_map_ref<4>)->Name("parallel_map_4/ref")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parallel_map_ours<8>)->Name("parallel_map_8/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parallel_map_ref<8>)->Name("parallel_map_8/ref")->UseRealTime()->Unit(benchmark::kMillisecond);

// --- spawn cost ---------------------------------------------------------------------

// Ours: one map of eight chunks doing nothing. Reference: the least any pool
// of parked threads pays, seven threads woken through one condition variable
// and joined on a counter, with nothing else (no chunk results, no inherited
// query control or profile).
class FanOut {
 public:
  explicit FanOut(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~FanOut() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    threads_.clear();
  }
  void run() {
    std::unique_lock lock(mu_);
    left_ = threads_.size();
    ++round_;
    wake_.notify_all();
    done_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  void loop() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      if (--left_ == 0) done_.notify_one();
    }
  }
  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::size_t left_ = 0;
  std::uint64_t round_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

void BM_spawn_ours(benchmark::State& state) {
  const std::vector<int> items(8, 1);
  for (auto _ : state) {
    auto out = parallel_map(items, 8, [](std::span<const int> c) -> Result<int> { return c.front(); });
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_spawn_ours)->Name("parallel_map_spawn/ours")->UseRealTime();

void BM_spawn_ref(benchmark::State& state) {
  FanOut fan(7);
  for (auto _ : state) fan.run();
}
BENCHMARK(BM_spawn_ref)->Name("parallel_map_spawn/ref")->UseRealTime();

// What the map cost before it had a pool: seven threads started and joined.
BENCHMARK(BM_spawn_ours)->Name("parallel_map_spawn_threads/ours")->UseRealTime();
void BM_spawn_threads_ref(benchmark::State& state) {
  for (auto _ : state) {
    std::thread t[7];
    for (auto& x : t) x = std::thread([] {});
    for (auto& x : t) x.join();
  }
}
BENCHMARK(BM_spawn_threads_ref)->Name("parallel_map_spawn_threads/ref")->UseRealTime();

}  // namespace
