// A SQL block run once per outer row, its plan compiled once and then only
// checked, against plain Cypher doing the same work over the same list:
//   UNWIND $xs AS x RETURN SQL { SELECT $x * 2 + 1 } AS v
// against
//   UNWIND $xs AS x RETURN x * 2 + 1 AS v
// over 10,000 rows.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "bench_ratio.h"
#include "bench_util.h"
#include "db/database.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "util/env.h"

namespace {

using namespace qdb;

QDB_BENCH_GOAL("sql_block_per_row", 1.2, "plain Cypher over the same list");

Database& db() {
  static std::unique_ptr<Database> d = [] {
    exec::install_cypher_executor();
    const MapEnv env(std::map<std::string, std::string>{});
    DatabaseOptions o = DatabaseOptions::durable(bench_scratch_dir() + "/sql_block", env);
    o.durability = Durability::Buffered;
    return must(Database::open_with_options("bench", o, posix_file_system(), env), "open");
  }();
  return *d;
}

Params xs() {
  std::vector<Value> items;
  for (int i = 0; i < 10000; ++i) items.push_back(Value::integer(i));
  Params p;
  p["xs"] = Value::list(std::move(items));
  return p;
}

void run(benchmark::State& state, const char* text) {
  const Query q = must(parse_query(text), "parse");
  const Params params = xs();
  for (auto _ : state) {
    auto r = must(db().run_autocommit(q, params), "query");
    benchmark::DoNotOptimize(r.rows.data());
  }
}

void sql_block_ours(benchmark::State& s) { run(s, "UNWIND $xs AS x RETURN SQL { SELECT $x * 2 + 1 } AS v"); }
BENCHMARK(sql_block_ours)->Name("sql_block_per_row/ours");
void sql_block_ref(benchmark::State& s) { run(s, "UNWIND $xs AS x RETURN x * 2 + 1 AS v"); }
BENCHMARK(sql_block_ref)->Name("sql_block_per_row/ref");

}  // namespace
