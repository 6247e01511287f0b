// SQL text and number functions over a stored table of 1,000,000 rows,
// against SQLite running the same SELECT over the same rows:
//   SELECT sum(length(s)) FROM t, SELECT sum(instr(s, 'cab')) FROM t and
//   SELECT sum(cos(f)) FROM t.
// Both sides scan and sum; the functions are the difference. A plain
// sum(id) over the same rows shows what the scan alone costs each side.
// Then a SQL block's primary-key seek, once for each of 10,000 keys, against
// SQLite's prepared SELECT ... WHERE id = ? stepped as often, and a GROUP BY
// of the 1,000,000 rows into 1,000 groups against SQLite's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <random>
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

// Both sides load ids 0 to kRows - 1 and seek_keys() reduces its keys modulo this count, so a seek
// key always has a row. Changing it also changes the group size, and the names ending in _1m would
// no longer fit.
constexpr std::int64_t kRows = 1000000;

QDB_BENCH_GOAL("table_sql_length_1m", 2.0, "SQLite SELECT sum(length(s)) over the same rows");
QDB_BENCH_GOAL("table_sql_instr_1m", 2.0, "SQLite SELECT sum(instr(s, 'cab')) over the same rows");
QDB_BENCH_GOAL("table_sql_cos_1m", 2.0, "SQLite SELECT sum(cos(f)) over the same rows");
QDB_BENCH_GOAL("table_sql_pk_seek", 3.0, "SQLite prepared SELECT s FROM t WHERE id = ?, 10,000 keys");
QDB_BENCH_GOAL("table_sql_group_by_1m", 3.0, "SQLite SELECT g, count(*), sum(f) FROM t GROUP BY g");

// Row i goes to group i % kGroups, so each group holds 1,000 rows, and both group benchmarks check
// that they get exactly this many groups back.
constexpr std::int64_t kGroups = 1000;
constexpr std::int64_t kSeeks = 10000;

// Words of 8 to 40 letters from a small alphabet, some of them accented so
// length counts characters, not bytes; f spreads over a few turns.
struct Row {
  std::string s;
  double f;
};

// Built once, on the first call, from a fixed seed, so both loaders read identical rows. The
// vector is never changed afterwards and lives until the program exits; the SQLite load depends on
// that, because it binds pointers into these strings.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = [] {
    std::mt19937_64 rng(11);
    std::vector<Row> out;
    out.reserve(kRows);
    for (std::int64_t i = 0; i < kRows; ++i) {
      std::string s;
      // rng() % 33 is 0 to 32, which gives 8 to 40 letters.
      const int n = 8 + static_cast<int>(rng() % 33);
      for (int j = 0; j < n; ++j) {
        // Values 0 to 4 become 'a' to 'e', and 5 becomes a two-byte UTF-8 letter, so a 40-letter
        // string can take up to 80 bytes. The letters c, a and b are all in the alphabet, so the
        // instr pattern 'cab' can occur.
        const auto c = rng() % 6;
        s += c == 5 ? std::string("\xc3\xa9") : std::string(1, static_cast<char>('a' + c));
      }
      // The quotient runs from 0 to 19.9998, a little over three turns of the cosine.
      out.push_back({std::move(s), static_cast<double>(rng() % 100000) / 5000.0});
    }
    return out;
  }();
  return r;
}

// Loads the table on the first call and hands the same database to every later one. The benchmarks
// here call it ahead of their timing loops, which keeps the load out of the measured time.
Database& ours() {
  static std::unique_ptr<Database> db = [] {
    // Runs once, before the first query, since each benchmark that queries this database obtains
    // it through ours().
    exec::install_cypher_executor();
    auto db = must(Database::open_with_options("bench", DatabaseOptions::is_volatile()), "open");
    using K = ColumnType::Kind;
    std::vector<Column> cols = {{"id", ColumnType::of(K::Integer), false, {}},
                                {"s", ColumnType::of(K::String), false, {}},
                                {"f", ColumnType::of(K::Float), false, {}},
                                {"g", ColumnType::of(K::Integer), false, {}}};
    const std::vector<std::string> key = {"id"};
    auto schema = std::make_shared<const TableSchema>(must(TableSchema::new_(std::move(cols), key, {}, {}), "schema"));
    const NodeId node = must(db->create_node({"Owner"}, {}), "node");
    const PropKeyId prop = must(db->prop_key_or_define("t"), "key");
    must(db->tables().set_table_property(node, prop, TableVal{TableVal::Define{schema}}), "table");
    const Value table = *must(db->node_property(node, prop), "read");
    // The property was written as a Define with a schema; reading it back gives the Stored form,
    // which carries the id that live_table needs.
    const auto id = std::get<TableVal::Stored>(table.as_table().form).id;
    // One unit spans the whole load, so the million puts are committed together rather than one by
    // one.
    must(db->begin_unit(), "begin");
    const ResolvedTable t = must(db->tables().live_table(id), "live");
    for (std::int64_t i = 0; i < kRows; ++i) {
      const Row& r = rows()[static_cast<std::size_t>(i)];
      // check_row turns the raw values into the checked values and primary key that put_row takes,
      // so the two calls go in this order for each row.
      const CheckedRow row =
          must(db->tables().check_row(
              t, {Value::integer(i), Value::string(r.s), Value::float64(r.f), Value::integer(i % kGroups)}),
               "row");
      must(db->tables().put_row(t, row.values, row.pk), "put");
    }
    must(db->commit_unit(), "commit");
    return db;
  }();
  return *db;
}

// The in-memory database lives as long as its connection, so the connection is kept in a static
// and shared by all the reference benchmarks.
sqlite3* reference() {
  static sqlite3* db = [] {
    sqlite3* db = nullptr;
    check(sqlite3_open(":memory:", &db) == SQLITE_OK, "sqlite3_open");
    // The SQL text doubles as the message of a failed check.
    auto exec = [&](const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); };
    // INTEGER PRIMARY KEY makes id an alias of SQLite's rowid, so WHERE id = ? searches the
    // table's own B-tree and needs no separate index.
    exec("CREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT NOT NULL, f REAL NOT NULL, g INTEGER NOT NULL)");
    // Without an explicit transaction each INSERT would commit on its own.
    exec("BEGIN");
    sqlite3_stmt* ins = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?, ?, ?)", -1, &ins, nullptr) == SQLITE_OK, "prepare");
    for (std::int64_t i = 0; i < kRows; ++i) {
      const Row& r = rows()[static_cast<std::size_t>(i)];
      sqlite3_bind_int64(ins, 1, i);
      // SQLITE_STATIC tells SQLite not to copy the text. That holds only because rows() keeps its
      // strings in place for the whole run.
      sqlite3_bind_text(ins, 2, r.s.data(), static_cast<int>(r.s.size()), SQLITE_STATIC);
      sqlite3_bind_double(ins, 3, r.f);
      sqlite3_bind_int64(ins, 4, i % kGroups);
      check(sqlite3_step(ins) == SQLITE_DONE, "insert");
      // A stepped statement must be reset before its parameters can be bound again.
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    exec("COMMIT");
    return db;
  }();
  return db;
}

// Takes the SELECT without its FROM clause and expects it to name its result column v, which the
// outer RETURN reads. Parsing happens once, before the loop, so an iteration measures running the
// query and not parsing it.
void run_ours(benchmark::State& state, const std::string& select) {
  Database& db = ours();
  const Query q = must(parse_query("MATCH (o:Owner) WITH o.t AS t CALL (t) SQL { " + select + " FROM t } RETURN v"),
                       "parse");
  for (auto _ : state) {
    auto r = must(db.run_autocommit(q, {}), "query");
    // One Owner node times one aggregate row gives a single result row.
    check(r.rows.size() == 1, "one row");
    benchmark::DoNotOptimize(r.rows.data());
  }
}

// Counterpart of run_ours: the same select text gets the same FROM clause, and preparing stays
// outside the loop just as parsing does there.
void run_ref(benchmark::State& state, const std::string& select) {
  sqlite3* db = reference();
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, (select + " FROM t").c_str(), -1, &st, nullptr) == SQLITE_OK, "prepare");
  for (auto _ : state) {
    // An aggregate without GROUP BY yields one row, so this single step scans the whole table.
    check(sqlite3_step(st) == SQLITE_ROW, "step");
    // Read as a double for every select; SQLite converts the integer sums of length, instr and id.
    benchmark::DoNotOptimize(sqlite3_column_double(st, 0));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

void length_ours(benchmark::State& s) { run_ours(s, "SELECT sum(length(s)) AS v"); }
void length_ref(benchmark::State& s) { run_ref(s, "SELECT sum(length(s)) AS v"); }
BENCHMARK(length_ours)->Name("table_sql_length_1m/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(length_ref)->Name("table_sql_length_1m/ref")->Unit(benchmark::kMillisecond);

// instr gives the 1-based position of the first match, or 0 when there is none, so a string
// without 'cab' is searched to its end and adds nothing to the sum.
void instr_ours(benchmark::State& s) { run_ours(s, "SELECT sum(instr(s, 'cab')) AS v"); }
void instr_ref(benchmark::State& s) { run_ref(s, "SELECT sum(instr(s, 'cab')) AS v"); }
BENCHMARK(instr_ours)->Name("table_sql_instr_1m/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(instr_ref)->Name("table_sql_instr_1m/ref")->Unit(benchmark::kMillisecond);

void cos_ours(benchmark::State& s) { run_ours(s, "SELECT sum(cos(f)) AS v"); }
void cos_ref(benchmark::State& s) { run_ref(s, "SELECT sum(cos(f)) AS v"); }
BENCHMARK(cos_ours)->Name("table_sql_cos_1m/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(cos_ref)->Name("table_sql_cos_1m/ref")->Unit(benchmark::kMillisecond);

// This pair has no QDB_BENCH_GOAL; it is a baseline for reading the other sums.
void scan_ours(benchmark::State& s) { run_ours(s, "SELECT sum(id) AS v"); }
void scan_ref(benchmark::State& s) { run_ref(s, "SELECT sum(id) AS v"); }
BENCHMARK(scan_ours)->Name("table_sql_scan_1m/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(scan_ref)->Name("table_sql_scan_1m/ref")->Unit(benchmark::kMillisecond);


// Keys spread over the table, the same on both sides.
const std::vector<std::int64_t>& seek_keys() {
  static const std::vector<std::int64_t> keys = [] {
    std::vector<std::int64_t> out;
    // 7919 shares no factor with 1,000,000, so the 10,000 keys are all different. Neighbours lie
    // far apart and wrap round: i = 126 gives 997,794 and i = 127 gives 5,713.
    for (std::int64_t i = 0; i < kSeeks; ++i) out.push_back(i * 7919 % kRows);
    return out;
  }();
  return keys;
}

// Passes all keys as one list parameter; UNWIND then enters the SQL block once per key, so one
// iteration is one query making 10,000 seeks.
void seek_ours(benchmark::State& state) {
  Database& db = ours();
  const Query q = must(parse_query("MATCH (o:Owner) WITH o.t AS t UNWIND $keys AS k "
                                   "CALL (t, k) SQL { SELECT s AS v FROM t WHERE id = $k } RETURN count(v) AS n"),
                       "parse");
  std::vector<Value> keys;
  for (const std::int64_t k : seek_keys()) keys.push_back(Value::integer(k));
  Params p;
  p["keys"] = Value::list(std::move(keys));
  for (auto _ : state) {
    auto r = must(db.run_autocommit(q, p), "query");
    // A key without a row would produce no v and lower the count, so this proves that each seek
    // hit.
    check(r.rows.size() == 1 && r.rows[0][0].as_int() == kSeeks, "every key found");
  }
}
void seek_ref(benchmark::State& state) {
  sqlite3* db = reference();
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT s FROM t WHERE id = ?", -1, &st, nullptr) == SQLITE_OK, "prepare");
  for (auto _ : state) {
    std::int64_t found = 0;
    for (const std::int64_t k : seek_keys()) {
      sqlite3_bind_int64(st, 1, k);
      // A hit returns SQLITE_ROW and a miss SQLITE_DONE; counting the hits gives the same proof as
      // the count in seek_ours.
      if (sqlite3_step(st) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
        ++found;
      }
      // The text pointer read above is valid only until this reset, and the next key cannot be
      // bound before it.
      sqlite3_reset(st);
    }
    check(found == kSeeks, "every key found");
  }
  sqlite3_finalize(st);
}
BENCHMARK(seek_ours)->Name("table_sql_pk_seek/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(seek_ref)->Name("table_sql_pk_seek/ref")->Unit(benchmark::kMillisecond);

// The block produces one row per group and the outer count(*) folds them into a single row, so the
// query returns just the number of groups.
void group_ours(benchmark::State& state) {
  Database& db = ours();
  const Query q = must(parse_query("MATCH (o:Owner) WITH o.t AS t "
                                   "CALL (t) SQL { SELECT g, count(*) AS n, sum(f) AS v FROM t GROUP BY g } "
                                   "RETURN count(*) AS groups"),
                       "parse");
  for (auto _ : state) {
    auto r = must(db.run_autocommit(q, {}), "query");
    check(r.rows.size() == 1 && r.rows[0][0].as_int() == kGroups, "every group");
  }
}
void group_ref(benchmark::State& state) {
  sqlite3* db = reference();
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT g, count(*), sum(f) FROM t GROUP BY g", -1, &st, nullptr) == SQLITE_OK,
        "prepare");
  for (auto _ : state) {
    std::int64_t groups = 0;
    // Any result other than SQLITE_ROW ends the loop, an error included; the check on the group
    // count below catches a scan that stopped early.
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_double(st, 2));
      ++groups;
    }
    sqlite3_reset(st);
    check(groups == kGroups, "every group");
  }
  sqlite3_finalize(st);
}
BENCHMARK(group_ours)->Name("table_sql_group_by_1m/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(group_ref)->Name("table_sql_group_by_1m/ref")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qdb
