// Grouping, DISTINCT and a full sort over one property of 100k Person nodes
// read from the paged engine's pages (checkpointed and reopened), at 1 and 4
// query threads; QDB_BENCH_LARGE=1 makes it 1M persons:
// - f1: MATCH (n:Person) RETURN n.city, count(*) against a
//   std::unordered_map<std::string, int64_t> count of the same texts;
// - f2: MATCH (n:Person) RETURN DISTINCT n.city against a
//   std::unordered_set<std::string> of them, kept in first-seen order;
// - g2: MATCH (n:Person) RETURN n.id ORDER BY n.age DESC against a
//   std::stable_sort of the (age, id) pairs and a list of the ids in order.
// The references read the values from a plain vector, so the ratio is the
// price of the engine's reads and rows on top of the same grouping or sort.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_persons.h"
#include "bench_util.h"
#include "db/checkpoint.h"
#include "db/database.h"
#include "query/exec/statement_entry.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement.h"
#include "util/env.h"

namespace {

using namespace qdb;

std::size_t person_count() {
  const char* large = std::getenv("QDB_BENCH_LARGE");
  return large != nullptr && std::string_view(large) == "1" ? 1'000'000 : 100'000;
}

using Person = BenchPerson;

const std::vector<Person>& persons() {
  static const std::vector<Person> all = draw_bench_persons(person_count(), 1, "City-");
  return all;
}

Database& person_db() {
  static std::unique_ptr<Database> db = [] {
    exec::install_cypher_executor();
    return paged_bench_persons("persons", persons(), false);
  }();
  return *db;
}

void run_query(benchmark::State& state, const char* text) {
  Database& db = person_db();
  const Query q = must(parse_query(text), "parse");
  set_query_worker_count(static_cast<std::uint32_t>(state.range(0)));
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = must(db.run_autocommit(q, {}), "query");
    rows = r.rows.size();
    benchmark::DoNotOptimize(r.rows.data());
  }
  set_query_worker_count(0);
  state.counters["rows"] = static_cast<double>(rows);
}

void f1_ours(benchmark::State& s) { run_query(s, "MATCH (n:Person) RETURN n.city, count(*)"); }
void f2_ours(benchmark::State& s) { run_query(s, "MATCH (n:Person) RETURN DISTINCT n.city"); }
void g2_ours(benchmark::State& s) { run_query(s, "MATCH (n:Person) RETURN n.id ORDER BY n.age DESC"); }

void f1_ref(benchmark::State& state) {
  for (auto _ : state) {
    std::unordered_map<std::string, std::int64_t> counts;
    for (const Person& p : persons()) ++counts[p.city];
    benchmark::DoNotOptimize(counts.size());
  }
}

void f2_ref(benchmark::State& state) {
  for (auto _ : state) {
    std::unordered_set<std::string> seen;
    std::vector<const std::string*> out;
    for (const Person& p : persons()) {
      if (seen.insert(p.city).second) out.push_back(&p.city);
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void g2_ref(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::pair<std::int64_t, std::int64_t>> keyed;
    keyed.reserve(persons().size());
    for (const Person& p : persons()) keyed.emplace_back(p.age, p.id);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::int64_t> ids;
    ids.reserve(keyed.size());
    for (const auto& k : keyed) ids.push_back(k.second);
    benchmark::DoNotOptimize(ids.data());
  }
}

#define QDB_GROUPING_PAIR(q, t)                                                                         \
  BENCHMARK(q##_ours)->Name(#q "_t" #t "/ours")->Arg(t)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK(q##_ref)->Name(#q "_t" #t "/ref")->Arg(t)->Unit(benchmark::kMillisecond)->UseRealTime()

QDB_GROUPING_PAIR(f1, 1);
QDB_GROUPING_PAIR(f1, 4);
QDB_GROUPING_PAIR(f2, 1);
QDB_GROUPING_PAIR(f2, 4);
QDB_GROUPING_PAIR(g2, 1);
QDB_GROUPING_PAIR(g2, 4);

}  // namespace
