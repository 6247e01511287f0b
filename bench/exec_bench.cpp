// Cypher execution against plain C++ doing the same job:
// - RETURN x ORDER BY x over 200k rows of integers against std::stable_sort
//   of the same values with the same comparison;
// - queries b (filtered scan, LIMIT 100), f1 (group by city) and g1 (top 10
//   by age) of the graph benchmark's set over 100k Person nodes, each at 1, 2
//   and 8 query threads, against the same answer computed over a
//   std::vector of the persons; b and g1 also over the paged engine, after a
//   checkpoint and a reopen, so that every property read goes through the
//   page cache and the page trees.
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_persons.h"
#include "bench_util.h"
#include "db/checkpoint.h"
#include "db/database.h"
#include "db/schema.h"
#include "query/exec/binding/row.h"
#include "query/exec/projection.h"
#include "query/exec/statement_entry.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement.h"
#include "util/env.h"
#include "value/value_order.h"

namespace {

using namespace qdb;

QDB_BENCH_GOAL("order_by_200k", 1.3, "std::stable_sort of the same values");

constexpr std::size_t kSortRows = 200'000;
constexpr std::size_t kPersons = 100'000;

std::unique_ptr<Database> volatile_db() {
  const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "resident"}});
  return must(Database::open_with_options("bench", DatabaseOptions::is_volatile(env), posix_file_system(), env),
              "open");
}

std::vector<std::int64_t> random_ints(std::size_t n) {
  std::mt19937_64 rng(7);
  std::vector<std::int64_t> out(n);
  for (auto& v : out) v = static_cast<std::int64_t>(rng() % 1'000'000);
  return out;
}

void order_by_ours(benchmark::State& state) {
  const auto ints = random_ints(kSortRows);
  auto db = volatile_db();
  const exec::TxView view(*db);
  Query q = must(parse_query("RETURN x ORDER BY x"), "parse");
  const Projection& p = q.clauses[0].as<Clause::Return>().projection;
  std::vector<exec::Row> rows;
  for (std::int64_t v : ints) {
    exec::Row r;
    r.bind_str("x", exec::RowValue(Value::integer(v)));
    rows.push_back(std::move(r));
  }
  // Each side sorts a fresh copy of its input; the copies are made outside
  // the timing, as a query's rows arrive already built and owned.
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<exec::Row> input = rows;
    state.ResumeTiming();
    auto out = must(exec::project_return(view, p, {}, std::move(input), false), "project");
    benchmark::DoNotOptimize(out.rows.data());
  }
}
BENCHMARK(order_by_ours)->Name("order_by_200k/ours")->Unit(benchmark::kMillisecond);

void order_by_ref(benchmark::State& state) {
  const auto ints = random_ints(kSortRows);
  std::vector<Value> values;
  for (std::int64_t v : ints) values.push_back(Value::integer(v));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Value> copy = values;
    state.ResumeTiming();
    std::stable_sort(copy.begin(), copy.end(), [](const Value& a, const Value& b) { return sort_cmp_values(a, b) < 0; });
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(order_by_ref)->Name("order_by_200k/ref")->Unit(benchmark::kMillisecond);

using Person = BenchPerson;

const std::vector<Person>& persons() {
  static const std::vector<Person> all = draw_bench_persons(kPersons, 0, "city");
  return all;
}

Database& person_db() {
  static std::unique_ptr<Database> db = [] {
    exec::install_cypher_executor();
    auto d = volatile_db();
    must(d->begin_unit(), "begin");
    for (const Person& p : persons()) create_bench_person(*d, p);
    must(d->commit_unit(), "commit");
    must(d->schema().create_index("Person", "id"), "index");
    return d;
  }();
  return *db;
}

// The same persons in a paged database, read from its pages.
Database& paged_person_db() {
  static std::unique_ptr<Database> db = [] {
    exec::install_cypher_executor();
    return paged_bench_persons("paged-persons", persons(), true);
  }();
  return *db;
}

void run_query_on(benchmark::State& state, Database& db, const char* text) {
  const Query q = must(parse_query(text), "parse");
  set_query_worker_count(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto r = must(db.run_autocommit(q, {}), "query");
    benchmark::DoNotOptimize(r.rows.data());
  }
  set_query_worker_count(0);
}

void run_query_at(benchmark::State& state, const char* text) { run_query_on(state, person_db(), text); }

constexpr const char* kQueryB = "MATCH (n:Person) WHERE n.age > 30 RETURN n.id LIMIT 100";
constexpr const char* kQueryG1 = "MATCH (n:Person) RETURN n.id ORDER BY n.age DESC LIMIT 10";

void query_b_ours(benchmark::State& s) { run_query_at(s, kQueryB); }
void query_f1_ours(benchmark::State& s) { run_query_at(s, "MATCH (n:Person) RETURN n.city, count(*)"); }
void query_g1_ours(benchmark::State& s) { run_query_at(s, kQueryG1); }
void query_b_paged_ours(benchmark::State& s) { run_query_on(s, paged_person_db(), kQueryB); }
void query_g1_paged_ours(benchmark::State& s) { run_query_on(s, paged_person_db(), kQueryG1); }

void query_b_ref(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::int64_t> out;
    for (const Person& p : persons()) {
      if (p.age > 30) out.push_back(p.id);
      if (out.size() == 100) break;
    }
    benchmark::DoNotOptimize(out.data());
  }
}
void query_f1_ref(benchmark::State& state) {
  for (auto _ : state) {
    std::unordered_map<std::string, std::int64_t> counts;
    for (const Person& p : persons()) ++counts[p.city];
    benchmark::DoNotOptimize(counts.size());
  }
}
void query_g1_ref(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<const Person*> ps;
    for (const Person& p : persons()) ps.push_back(&p);
    std::partial_sort(ps.begin(), ps.begin() + 10, ps.end(), [](const Person* a, const Person* b) {
      return a->age != b->age ? a->age > b->age : a < b;
    });
    benchmark::DoNotOptimize(ps.data());
  }
}

#define QDB_QUERY_PAIR(q, t)                                                                                  \
  BENCHMARK(q##_ours)->Name(#q "_t" #t "/ours")->Arg(t)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK(q##_ref)->Name(#q "_t" #t "/ref")->Arg(t)->Unit(benchmark::kMillisecond)->UseRealTime()

QDB_QUERY_PAIR(query_b, 1);
QDB_QUERY_PAIR(query_b, 2);
QDB_QUERY_PAIR(query_b, 8);
QDB_QUERY_PAIR(query_f1, 1);
QDB_QUERY_PAIR(query_f1, 2);
QDB_QUERY_PAIR(query_f1, 8);
QDB_QUERY_PAIR(query_g1, 1);
QDB_QUERY_PAIR(query_g1, 2);
QDB_QUERY_PAIR(query_g1, 8);

void query_b_paged_ref(benchmark::State& s) { query_b_ref(s); }
void query_g1_paged_ref(benchmark::State& s) { query_g1_ref(s); }
QDB_QUERY_PAIR(query_b_paged, 1);
QDB_QUERY_PAIR(query_b_paged, 8);
QDB_QUERY_PAIR(query_g1_paged, 1);
QDB_QUERY_PAIR(query_g1_paged, 8);

}  // namespace
