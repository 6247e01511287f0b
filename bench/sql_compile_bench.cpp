// A SQL block's whole front end, tokenize, parse and compile into its Cypher
// query, on a three-table join with GROUP BY, against sqlite3_prepare_v2 of
// the same query, which also resolves names and plans.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "bench_ratio.h"
#include "query/sql/sql_compile.h"
#include "query/sql/sql_parser.h"
#include "table/table_value.h"
#include "value/table_schema.h"

namespace {

QDB_BENCH_GOAL("sql_compile_join", 3.0, "sqlite3_prepare_v2 of the same query");

// Being noreturn, it lets callers use a result straight after the check that calls it.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sql_compile_bench: %s\n", what.c_str());
  std::abort();
}

// The prefix lands before each of the three table names: "c." yields FROM c.orders o, and an empty
// one yields the plain names SQLite knows. The rest of the text is identical for both sides.
std::string query_text(const char* prefix) {
  return std::string("SELECT o.id, p.name, sum(l.qty * l.price) AS total, count(*) AS n FROM ") + prefix +
         "orders o JOIN " + prefix + "lines l ON l.oid = o.id JOIN " + prefix +
         "products p ON p.id = l.pid WHERE o.status = 'open' AND l.qty > 1 GROUP BY o.id, p.name "
         "ORDER BY total DESC LIMIT 10";
}

// Builds a table value from a schema alone, with each named column typed as an integer.
qdb::Value table(std::initializer_list<const char*> names) {
  auto schema = std::make_shared<qdb::TableSchema>();
  for (const char* n : names) {
    schema->columns.push_back(
        qdb::Column{n, qdb::ColumnType::of(qdb::ColumnType::Kind::Integer), false, std::nullopt});
  }
  return qdb::Value::table(qdb::TableVal{qdb::DefinedTable{schema}});
}

void sql_compile_join_ours(benchmark::State& state) {
  const std::string text = query_text("c.");
  // The keys are the names that follow "c." in the query text, with the columns the query refers
  // to.
  const std::map<std::string, qdb::Value> values = {
      {"orders", table({"id", "status", "cust"})},
      {"lines", table({"oid", "pid", "qty", "price"})},
      {"products", table({"id", "name"})},
  };
  const auto visible = [](std::string_view n) { return n == "c"; };
  const auto hidden = [](std::string_view) { return false; };
  // Expects a property expression: for c.orders the key is orders. A name absent from the map
  // makes at() throw.
  const auto evaluate = [&](const qdb::Expr& e) -> qdb::Result<qdb::Value> {
    return values.at(e.as<qdb::Expr::Property>().key);
  };
  const qdb::Params params;
  const qdb::SqlServices services{visible, hidden, evaluate, nullptr, &params};
  // The context is new for each run, so no compile can reuse state held in an earlier one; only
  // the services are shared.
  const auto run = [&] {
    auto s = qdb::parse_sql_statement(text);
    if (!s) fail(s.error().text());
    qdb::SqlCompileContext ctx(services);
    return qdb::compile_sql_query(ctx, std::get<qdb::sql::Query>(s->v));
  };
  // One untimed run proves that the query compiles, so the loop need not check its result.
  if (auto r = run(); !r) fail(r.error().text());
  for (auto _ : state) {
    auto r = run();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(sql_compile_join_ours)->Name("sql_compile_join/ours");

void sql_compile_join_ref(benchmark::State& state) {
  const std::string text = query_text("");
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) fail("sqlite open");
  const char* schema =
      "CREATE TABLE orders (id, status, cust); CREATE TABLE lines (oid, pid, qty, price); "
      "CREATE TABLE products (id, name)";
  // The tables have to exist before the loop, because preparing a statement resolves its table and
  // column names.
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt, nullptr) != SQLITE_OK) {
      fail(sqlite3_errmsg(db));
    }
    // Each prepared statement is owned here. One left open would also make sqlite3_close refuse
    // with SQLITE_BUSY.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}
BENCHMARK(sql_compile_join_ref)->Name("sql_compile_join/ref");

}  // namespace
