// SQL writes of CALL (c) SQL { } blocks against SQLite doing the same writes
// on the same rows, each side inside one transaction:
//   - UPDATE c.t SET q = q + 1 WHERE id = $id once per input row, 10,000
//     input rows on tables of 1k, 100k and 1M rows, against a prepared
//     UPDATE ... WHERE id = ?; the key seek reads one row, so the time per
//     input row should not grow with the table;
//   - DELETE FROM c.t WHERE id = $id the same way, one input row per row of
//     the 1k table and 10,000 on the others, against DELETE ... WHERE id = ?;
//   - INSERT INTO c.t VALUES ($rows) of 10,000 rows, without and with a
//     CHECK, against a prepared INSERT stepped 10,000 times;
//   - the same 10,000 rows as an upsert, ON CONFLICT (id) DO UPDATE SET
//     q = t.q + excluded.q, every row colliding;
//   - ALTER COLUMN q TYPE FLOAT over 1M rows against INSERT INTO t2 SELECT
//     id, CAST(q AS REAL) FROM t;
//   - sql.page of page 1,000 (a keyset cursor) against page 1, and against
//     SQLite's WHERE id > ? ORDER BY id LIMIT 101.
// Our writes run in a unit that is rolled back outside the timing, SQLite's
// in a transaction rolled back the same way, so every iteration starts from
// the same rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bench_util.h"
#include "db/database.h"
#include "db/tables.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"

namespace qdb {
namespace {

QDB_BENCH_GOAL("sql_insert_values", 3.0, "SQLite prepared INSERT, 10,000 rows");
QDB_BENCH_GOAL("sql_insert_values_check", 10.0, "SQLite prepared INSERT into a table with a CHECK, 10,000 rows");
QDB_BENCH_GOAL("sql_upsert", 3.0, "SQLite INSERT ... ON CONFLICT (id) DO UPDATE, 10,000 rows");
QDB_BENCH_GOAL("sql_alter_type_1m", 3.0, "SQLite INSERT INTO t2 SELECT id, CAST(q AS REAL) FROM t, 1M rows");
QDB_BENCH_GOAL("sql_page_keyset", 1.5, "sql.page of the first page");
QDB_BENCH_GOAL("sql_page_vs_sqlite", 3.0, "SQLite WHERE id > ? ORDER BY id LIMIT 101, 200k rows");
QDB_BENCH_GOAL("sql_update_per_row_1k", 10.0, "SQLite prepared UPDATE ... WHERE id = ?, 10,000 input rows, 1k rows");
QDB_BENCH_GOAL("sql_update_per_row_100k", 10.0, "SQLite prepared UPDATE ... WHERE id = ?, 10,000 input rows, 100k rows");
QDB_BENCH_GOAL("sql_update_per_row_1m", 10.0, "SQLite prepared UPDATE ... WHERE id = ?, 10,000 input rows, 1M rows");
QDB_BENCH_GOAL("sql_delete_per_row_1k", 10.0, "SQLite prepared DELETE ... WHERE id = ?, 1,000 input rows, 1k rows");
QDB_BENCH_GOAL("sql_delete_per_row_100k", 10.0, "SQLite prepared DELETE ... WHERE id = ?, 10,000 input rows, 100k rows");
QDB_BENCH_GOAL("sql_delete_per_row_1m", 10.0, "SQLite prepared DELETE ... WHERE id = ?, 10,000 input rows, 1M rows");

constexpr std::int64_t kBatch = 10000;
constexpr std::int64_t kPageRows = 200000;

// ---- our side ---------------------------------------------------------------

// One database per table, so that a group's writes do not pay for the rows
// of another group's tables in the same store.
Database& db(const std::string& label) {
  static std::map<std::string, std::unique_ptr<Database>> dbs;
  std::unique_ptr<Database>& d = dbs[label];
  if (!d) {
    exec::install_cypher_executor();
    d = must(Database::open_with_options("bench", DatabaseOptions::is_volatile()), "open");
  }
  return *d;
}

// A node labelled `label` whose property t holds a table (id INTEGER PRIMARY
// KEY, q INTEGER NOT NULL), with a CHECK (q >= 0) when asked, and the rows
// 0 .. rows-1 with q = id % 100.
void make_table(const std::string& label, std::int64_t rows, bool check) {
  Database& d = db(label);
  using K = ColumnType::Kind;
  std::vector<Column> cols = {{"id", ColumnType::of(K::Integer), false, {}}, {"q", ColumnType::of(K::Integer), true, {}}};
  std::vector<Check> checks;
  if (check) checks.push_back(Check{"pos", "q >= 0"});
  const std::vector<std::string> key = {"id"};
  auto schema = std::make_shared<const TableSchema>(must(TableSchema::new_(std::move(cols), key, {}, std::move(checks)), "schema"));
  const NodeId node = must(d.create_node({label}, {}), "node");
  const PropKeyId prop = must(d.prop_key_or_define("t"), "key");
  must(d.tables().set_table_property(node, prop, TableVal{TableVal::Define{schema}}), "table");
  const Value table = *must(d.node_property(node, prop), "read");
  const auto id = std::get<TableVal::Stored>(table.as_table().form).id;
  must(d.begin_unit(), "begin");
  for (std::int64_t i = 0; i < rows; ++i) {
    const ResolvedTable t = must(d.tables().live_table(id), "live");
    const CheckedRow row = must(d.tables().check_row(t, {Value::integer(i), Value::integer(i % 100)}), "row");
    must(d.tables().put_row(t, row.values, row.pk), "put");
  }
  must(d.commit_unit(), "commit");
}

// Tables are made once, on first use.
void ensure(const std::string& label, std::int64_t rows, bool check = false) {
  static std::map<std::string, bool> made;
  if (made[label]) return;
  make_table(label, rows, check);
  made[label] = true;
}

Value rows_param(std::int64_t n, std::int64_t q) {
  std::vector<Value> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    rows.push_back(Value::map(ValueMap({MapEntry{"id", Value::integer(i)}, MapEntry{"q", Value::integer(q)}})));
  }
  return Value::list(std::move(rows));
}

// Input ids spread over a table of `rows` rows.
std::vector<std::int64_t> spread_ids(std::int64_t n, std::int64_t rows) {
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 0; i < n; ++i) ids.push_back(i * 7919 % rows);
  return ids;
}

// Runs the statement on the label's database in a unit of its own, rolled
// back outside the timing.
void run_ours(benchmark::State& state, const std::string& label, const std::string& text, const Params& params) {
  Database& d = db(label);
  const Query q = must(parse_query(text), "parse");
  for (auto _ : state) {
    must(d.begin_unit(), "begin");
    auto r = must(d.run_in_transaction(q, params), "statement");
    benchmark::DoNotOptimize(r.rows.data());
    state.PauseTiming();
    must(d.rollback_unit(), "rollback");
    state.ResumeTiming();
  }
}

// ---- SQLite -----------------------------------------------------------------

void check_ok(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: sqlite: %s\n", what);
    std::abort();
  }
}

sqlite3* lite() {
  static sqlite3* s = [] {
    sqlite3* d = nullptr;
    check_ok(sqlite3_open(":memory:", &d) == SQLITE_OK, "open");
    return d;
  }();
  return s;
}

void exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(lite(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "bench: sqlite: %s: %s\n", sql.c_str(), err != nullptr ? err : "?");
    std::abort();
  }
}

void ensure_lite(const std::string& name, std::int64_t rows, bool check = false) {
  static std::map<std::string, bool> made;
  if (made[name]) return;
  made[name] = true;
  exec("CREATE TABLE " + name + " (id INTEGER PRIMARY KEY, q INTEGER NOT NULL" + (check ? " CHECK (q >= 0)" : "") +
       ") STRICT");
  exec("BEGIN");
  sqlite3_stmt* ins = nullptr;
  check_ok(sqlite3_prepare_v2(lite(), ("INSERT INTO " + name + " VALUES (?, ?)").c_str(), -1, &ins, nullptr) == SQLITE_OK,
           "prepare");
  for (std::int64_t i = 0; i < rows; ++i) {
    sqlite3_bind_int64(ins, 1, i);
    sqlite3_bind_int64(ins, 2, i % 100);
    check_ok(sqlite3_step(ins) == SQLITE_DONE, "insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  exec("COMMIT");
}

sqlite3_stmt* prepare(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  check_ok(sqlite3_prepare_v2(lite(), sql.c_str(), -1, &st, nullptr) == SQLITE_OK, sql.c_str());
  return st;
}

void step_done(sqlite3_stmt* st) {
  check_ok(sqlite3_step(st) == SQLITE_DONE, "step");
  sqlite3_reset(st);
}

// Each iteration one transaction, rolled back outside the timing.
template <class F>
void run_lite(benchmark::State& state, F&& body) {
  for (auto _ : state) {
    exec("BEGIN");
    body();
    state.PauseTiming();
    exec("ROLLBACK");
    state.ResumeTiming();
  }
}

// ---- UPDATE and DELETE per input row ----------------------------------------

// Input ids spread over the table; a DELETE deletes each row at most once,
// so its inputs stop at the table's size.
std::vector<std::int64_t> input_ids(std::int64_t inputs, std::int64_t rows, bool once) {
  return spread_ids(once ? std::min(inputs, rows) : inputs, rows);
}

void per_row_ours(benchmark::State& state, const std::string& label, std::int64_t rows, std::int64_t inputs,
                  const std::string& statement) {
  ensure(label, rows);
  std::vector<Value> ids;
  for (std::int64_t id : input_ids(inputs, rows, statement.starts_with("DELETE"))) ids.push_back(Value::integer(id));
  const auto n = static_cast<std::int64_t>(ids.size());
  Params p;
  p["ids"] = Value::list(std::move(ids));
  run_ours(state, label,
           "MATCH (c:" + label + ") UNWIND $ids AS id CALL (c, id) SQL { " + statement + " } RETURN count(*) AS n", p);
  state.SetItemsProcessed(state.iterations() * n);
}

void per_row_lite(benchmark::State& state, const std::string& name, std::int64_t rows, std::int64_t inputs,
                  const std::string& statement) {
  ensure_lite(name, rows);
  const std::vector<std::int64_t> ids = input_ids(inputs, rows, statement.starts_with("DELETE"));
  sqlite3_stmt* st = prepare(statement);
  run_lite(state, [&] {
    for (std::int64_t id : ids) {
      sqlite3_bind_int64(st, 1, id);
      step_done(st);
    }
  });
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ids.size()));
}

constexpr std::int64_t kInputs = 10000;
const std::string kUpdateOurs = "UPDATE c.t SET q = q + 1 WHERE id = $id";
const std::string kDeleteOurs = "DELETE FROM c.t WHERE id = $id";

void update_1k_ours(benchmark::State& s) { per_row_ours(s, "U1k", 1000, kInputs, kUpdateOurs); }
void update_1k_ref(benchmark::State& s) { per_row_lite(s, "u1k", 1000, kInputs, "UPDATE u1k SET q = q + 1 WHERE id = ?"); }
void update_100k_ours(benchmark::State& s) { per_row_ours(s, "U100k", 100000, kInputs, kUpdateOurs); }
void update_100k_ref(benchmark::State& s) {
  per_row_lite(s, "u100k", 100000, kInputs, "UPDATE u100k SET q = q + 1 WHERE id = ?");
}
void update_1m_ours(benchmark::State& s) { per_row_ours(s, "Big", 1000000, kInputs, kUpdateOurs); }
void update_1m_ref(benchmark::State& s) { per_row_lite(s, "big", 1000000, kInputs, "UPDATE big SET q = q + 1 WHERE id = ?"); }
BENCHMARK(update_1k_ours)->Name("sql_update_per_row_1k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(update_1k_ref)->Name("sql_update_per_row_1k/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(update_100k_ours)->Name("sql_update_per_row_100k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(update_100k_ref)->Name("sql_update_per_row_100k/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(update_1m_ours)->Name("sql_update_per_row_1m/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(update_1m_ref)->Name("sql_update_per_row_1m/ref")->Unit(benchmark::kMillisecond);

// The tables of the UPDATE pairs serve: every iteration is rolled back.
void delete_1k_ours(benchmark::State& s) { per_row_ours(s, "U1k", 1000, kInputs, kDeleteOurs); }
void delete_1k_ref(benchmark::State& s) { per_row_lite(s, "u1k", 1000, kInputs, "DELETE FROM u1k WHERE id = ?"); }
void delete_100k_ours(benchmark::State& s) { per_row_ours(s, "U100k", 100000, kInputs, kDeleteOurs); }
void delete_100k_ref(benchmark::State& s) { per_row_lite(s, "u100k", 100000, kInputs, "DELETE FROM u100k WHERE id = ?"); }
void delete_1m_ours(benchmark::State& s) { per_row_ours(s, "Big", 1000000, kInputs, kDeleteOurs); }
void delete_1m_ref(benchmark::State& s) { per_row_lite(s, "big", 1000000, kInputs, "DELETE FROM big WHERE id = ?"); }
BENCHMARK(delete_1k_ours)->Name("sql_delete_per_row_1k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(delete_1k_ref)->Name("sql_delete_per_row_1k/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(delete_100k_ours)->Name("sql_delete_per_row_100k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(delete_100k_ref)->Name("sql_delete_per_row_100k/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(delete_1m_ours)->Name("sql_delete_per_row_1m/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(delete_1m_ref)->Name("sql_delete_per_row_1m/ref")->Unit(benchmark::kMillisecond);

// ---- INSERT and upsert ------------------------------------------------------

void insert_ours(benchmark::State& state, const std::string& label, bool check) {
  ensure(label, 0, check);
  Params p;
  p["rows"] = rows_param(kBatch, 5);
  run_ours(state, label, "MATCH (c:" + label + ") CALL (c) SQL { INSERT INTO c.t VALUES ($rows) } RETURN 1 AS one", p);
}

void insert_lite(benchmark::State& state, const std::string& name, bool check) {
  ensure_lite(name, 0, check);
  sqlite3_stmt* st = prepare("INSERT INTO " + name + " VALUES (?, ?)");
  run_lite(state, [&] {
    for (std::int64_t i = 0; i < kBatch; ++i) {
      sqlite3_bind_int64(st, 1, i);
      sqlite3_bind_int64(st, 2, 5);
      step_done(st);
    }
  });
  sqlite3_finalize(st);
}

void insert_ours_plain(benchmark::State& s) { insert_ours(s, "Ins", false); }
void insert_lite_plain(benchmark::State& s) { insert_lite(s, "ins", false); }
void insert_ours_check(benchmark::State& s) { insert_ours(s, "InsCheck", true); }
void insert_lite_check(benchmark::State& s) { insert_lite(s, "ins_check", true); }
BENCHMARK(insert_ours_plain)->Name("sql_insert_values/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(insert_lite_plain)->Name("sql_insert_values/ref")->Unit(benchmark::kMillisecond);
BENCHMARK(insert_ours_check)->Name("sql_insert_values_check/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(insert_lite_check)->Name("sql_insert_values_check/ref")->Unit(benchmark::kMillisecond);

void upsert_ours(benchmark::State& state) {
  ensure("Ups", kBatch);
  Params p;
  p["rows"] = rows_param(kBatch, 3);
  run_ours(state, "Ups",
           "MATCH (c:Ups) CALL (c) SQL { INSERT INTO c.t VALUES ($rows) ON CONFLICT (id) DO UPDATE SET q = t.q + "
           "excluded.q } RETURN 1 AS one",
           p);
}

void upsert_lite(benchmark::State& state) {
  ensure_lite("ups", kBatch);
  sqlite3_stmt* st = prepare("INSERT INTO ups AS t VALUES (?, ?) ON CONFLICT (id) DO UPDATE SET q = t.q + excluded.q");
  run_lite(state, [&] {
    for (std::int64_t i = 0; i < kBatch; ++i) {
      sqlite3_bind_int64(st, 1, i);
      sqlite3_bind_int64(st, 2, 3);
      step_done(st);
    }
  });
  sqlite3_finalize(st);
}
BENCHMARK(upsert_ours)->Name("sql_upsert/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(upsert_lite)->Name("sql_upsert/ref")->Unit(benchmark::kMillisecond);

// ---- ALTER COLUMN TYPE ------------------------------------------------------

void alter_ours(benchmark::State& state) {
  ensure("Big", 1000000);
  run_ours(state, "Big", "MATCH (c:Big) ALTER TABLE c.t ALTER COLUMN q TYPE FLOAT", {});
}

void alter_lite(benchmark::State& state) {
  ensure_lite("big", 1000000);
  static const bool made = [] {
    exec("CREATE TABLE big2 (id INTEGER PRIMARY KEY, q REAL NOT NULL) STRICT");
    return true;
  }();
  (void)made;
  run_lite(state, [] { exec("INSERT INTO big2 SELECT id, CAST(q AS REAL) FROM big"); });
}
BENCHMARK(alter_ours)->Name("sql_alter_type_1m/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(alter_lite)->Name("sql_alter_type_1m/ref")->Unit(benchmark::kMillisecond);

// ---- sql.page ---------------------------------------------------------------

void page_ours(benchmark::State& state, std::optional<std::int64_t> after) {
  ensure("Page", kPageRows);
  Params p;
  p["after"] = after ? Value::map(ValueMap({MapEntry{"after", Value::integer(*after)}})) : Value::null();
  const Query q = must(
      parse_query("MATCH (c:Page) CALL sql.page(c.t, {limit: 100, after: $after}) YIELD row RETURN count(*) AS n"),
      "parse");
  for (auto _ : state) {
    auto r = must(db("Page").run_autocommit(q, p), "page");
    if (r.rows.size() != 1 || r.rows[0][0].as_int() != 100) bench_fail(EngineError::query("a page of 100 rows"));
  }
}

// Page 1,000 of 100 rows starts after key 99,899.
void page_1000_ours(benchmark::State& s) { page_ours(s, 99899); }
void page_1_ours(benchmark::State& s) { page_ours(s, std::nullopt); }
BENCHMARK(page_1000_ours)->Name("sql_page_keyset/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(page_1_ours)->Name("sql_page_keyset/ref")->Unit(benchmark::kMicrosecond);

void page_lite(benchmark::State& state) {
  ensure_lite("page", kPageRows);
  sqlite3_stmt* st = prepare("SELECT * FROM page WHERE id > ? ORDER BY id LIMIT 101");
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, 99899);
    std::vector<Value> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      rows.push_back(Value::map(ValueMap({MapEntry{"id", Value::integer(sqlite3_column_int64(st, 0))},
                                          MapEntry{"q", Value::integer(sqlite3_column_int64(st, 1))}})));
    }
    sqlite3_reset(st);
    benchmark::DoNotOptimize(rows.data());
  }
  sqlite3_finalize(st);
}
BENCHMARK(page_1000_ours)->Name("sql_page_vs_sqlite/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(page_lite)->Name("sql_page_vs_sqlite/ref")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qdb
