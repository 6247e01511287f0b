// One property of 100,000 published nodes read as a column, chunk by chunk
// (PropertyChunkReader::read_values, what a label scan's NodeColumns read),
// against SQLite stepping a table of the same rows and reading the same
// column. Ages are integers, cities one of 1000 short strings, as in the
// graph workload's persons.
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "paged/paged_graph.h"
#include "storage/mutation.h"

namespace {

using namespace qdb;

// The name given here is also the part before the slash in the names registered at the end, where
// /ours and /ref mark the two sides. A goal of 1.0 asks for no more time than SQLite takes.
QDB_BENCH_GOAL("property_column_int", 1.0, "SQLite stepping a table and reading an integer column");
QDB_BENCH_GOAL("property_column_text", 1.0, "SQLite stepping a table and reading a text column");

constexpr std::uint64_t kNodes = 100'000;
// These ids follow the order in which the fixture defines the property keys, id then age then
// city. Reordering the definitions without these constants would make the benchmark read another
// column.
constexpr std::uint32_t kId = 0;
constexpr std::uint32_t kAge = 1;
constexpr std::uint32_t kCity = 2;

// 7919 shares no factor with 1000, so each 1000 nodes in a row get all 1000 names in scattered
// order: node 1 gets city919, node 2 city838.
std::string city(std::uint64_t i) { return "city" + std::to_string(i * 7919 % 1000); }

struct Fixture {
  std::unique_ptr<PagedGraph> graph;
  sqlite3* db = nullptr;

  // Fills both stores with the same rows. The formulas for id, age and city appear once per store
  // and must stay equal, or the two sides would read different data.
  Fixture() {
    auto store = must(PageStore::open(posix_file_system(), bench_scratch_dir() + "/g",
                                      std::make_shared<PageCache>(std::uint64_t{1} << 30)));
    graph = must(PagedGraph::open_store(store));
    must(graph->apply_batch(std::vector<Mutation>{Mutation::DefineLabel{"Person"}, Mutation::DefinePropKey{"id"},
                                                  Mutation::DefinePropKey{"age"}, Mutation::DefinePropKey{"city"}}));
    for (std::uint64_t i = 0; i < kNodes; ++i) {
      must(graph->apply_mutations(Mutation::CreateNode{NodeId{i}}));
      must(graph->apply_mutations(Mutation::AddLabel{NodeId{i}, LabelId{0}}));
      const auto id = static_cast<std::int64_t>(i + 1);
      must(graph->apply_mutations(Mutation::SetNodeProp{NodeId{i}, PropKeyId{kId}, Value::integer(id)}));
      // The remainder runs from 0 to 72, so ages lie between 18 and 90: node 0 has id 1 and age 18
      // + 31 = 49, and id 73 gives 18.
      must(graph->apply_mutations(
          Mutation::SetNodeProp{NodeId{i}, PropKeyId{kAge}, Value::integer(18 + id * 31 % 73)}));
      must(graph->apply_mutations(Mutation::SetNodeProp{NodeId{i}, PropKeyId{kCity}, Value::string(city(i))}));
    }
    must(graph->flush(std::nullopt, {}));
    // The extra reference keeps the page store alive while the graph that wrote it is destroyed.
    // The graph opened next starts from what flush left in the store, not from the writer's own
    // state.
    std::shared_ptr<PageStore> kept = graph->store();
    graph.reset();
    graph = must(PagedGraph::open_store(kept));

    if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db, "CREATE TABLE person(id INTEGER PRIMARY KEY, age INTEGER, city TEXT)", nullptr, nullptr, nullptr);
    // One transaction around all the inserts spares SQLite a commit for each row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO person VALUES(?, ?, ?)", -1, &ins, nullptr);
    for (std::uint64_t i = 0; i < kNodes; ++i) {
      const auto id = static_cast<std::int64_t>(i + 1);
      const std::string c = city(i);
      sqlite3_bind_int64(ins, 1, id);
      sqlite3_bind_int64(ins, 2, 18 + id * 31 % 73);
      // SQLITE_TRANSIENT has SQLite copy the bytes, since c is gone at the end of each pass while
      // the binding outlives it.
      sqlite3_bind_text(ins, 3, c.data(), static_cast<int>(c.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
};

// Built on the first call and never deleted, so the benchmarks share one graph and one SQLite
// connection. Callers fetch it ahead of their timed loop, which keeps the loading out of the
// figures.
Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

// Reads the key of every node into one value list, as the columns hold them.
void column_ours(benchmark::State& state, std::uint32_t key) {
  Fixture& f = fixture();
  std::vector<std::optional<Value>> column(kNodes);
  const std::uint32_t keys[] = {key};
  for (auto _ : state) {
    // The reader is made anew in each iteration, so its setup counts towards the measured time,
    // and nothing it holds carries over to the next pass.
    PropertyChunkReader reader = f.graph->property_reader(EntityKind::Node);
    // Each call asks for one key of one node and fills the single slot at that node's index.
    for (std::uint64_t i = 0; i < kNodes; ++i) must(reader.read_values(i, keys, std::span(&column[i], 1)));
    benchmark::DoNotOptimize(column.data());
  }
  // A pass that found nothing would look very fast, so the run aborts if the last node has no
  // value or the graph counted a scan error.
  if (!column.back() || f.graph->scan_errors_offered() != 0) std::abort();
}

// The statement is prepared once, outside the timing. The text flag must agree with the type of
// the column that sql selects.
void column_ref(benchmark::State& state, const char* sql, bool text) {
  Fixture& f = fixture();
  std::vector<std::optional<Value>> column(kNodes);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(f.db, sql, -1, &s, nullptr);
  for (auto _ : state) {
    std::size_t i = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      if (text) {
        // The text is fetched before its length, so that sqlite3_column_bytes gives the size of
        // the UTF-8 form just returned.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        column[i++] = Value::string(std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s, 0))));
      } else {
        column[i++] = Value::integer(sqlite3_column_int64(s, 0));
      }
    }
    // Rewinds the statement; the next iteration then steps from the first row again.
    sqlite3_reset(s);
    if (i != kNodes) std::abort();
    benchmark::DoNotOptimize(column.data());
  }
  sqlite3_finalize(s);
}

void int_ours(benchmark::State& state) { column_ours(state, kAge); }
void int_ref(benchmark::State& state) { column_ref(state, "SELECT age FROM person", false); }
void text_ours(benchmark::State& state) { column_ours(state, kCity); }
void text_ref(benchmark::State& state) { column_ref(state, "SELECT city FROM person", true); }

BENCHMARK(int_ours)->Name("property_column_int/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(int_ref)->Name("property_column_int/ref")->Unit(benchmark::kMicrosecond);
BENCHMARK(text_ours)->Name("property_column_text/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(text_ref)->Name("property_column_text/ref")->Unit(benchmark::kMicrosecond);

}  // namespace
