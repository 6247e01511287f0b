// Table reads of compiled SQL against SQLite on the same rows: the hidden
// key and index seeks (one key, an IN list of 100 keys, a range of 1,000
// keys, a secondary-index equality), and a whole table turned into a list of
// row maps against a stepped SELECT *; a read over 1,000 tables of a type
// through its GLOBAL index against one SQLite table; and the uniqueness
// check of a new row against an INSERT into a UNIQUE-indexed table. Both
// sides build the rows' values.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bench_util.h"
#include "db/database.h"
#include "db/tables.h"
#include "query/exec/table_seeks.h"
#include "query/exec/table_values.h"

namespace qdb {
namespace {

// Size of the seek table and of the UNIQUE table on both sides. The key formulas below reduce
// modulo this value, so the keys they ask for exist.
constexpr std::int64_t kRows = 10000;
constexpr std::int64_t kGroups = 100;  // grp = id % kGroups: 100 rows a group

QDB_BENCH_GOAL("table_seek_key", 3.0, "SQLite SELECT * WHERE id = ?");
QDB_BENCH_GOAL("table_seek_in100", 3.0, "SQLite SELECT * WHERE id IN (100 values)");
QDB_BENCH_GOAL("table_seek_between1000", 3.0, "SQLite SELECT * WHERE id BETWEEN over 1,000 rows");
QDB_BENCH_GOAL("table_seek_index_eq", 3.0, "SQLite SELECT * WHERE grp = ? through an index");
QDB_BENCH_GOAL("table_to_list_10k", 2.0, "SQLite stepped SELECT * of 10,000 rows");
QDB_BENCH_GOAL("table_typed_global_eq", 5.0, "SQLite SELECT * WHERE grp = ? over one table indexed on (grp, owner)");
QDB_BENCH_GOAL("table_unique_check", 2.0, "SQLite INSERT into a table with a UNIQUE index");

// Gives distinct names for distinct i below 100,003, because 7919 and 100,003 share no factor;
// loading the UNIQUE tables depends on this. The names do not follow id order: i = 1 gives
// name-7919 and i = 13 gives name-2944, from 102,947 - 100,003.
std::string name_of(std::int64_t i) { return "name-" + std::to_string(i * 7919 % 100003); }

// Keeps the database together with the table value read from its node. The value goes into each
// seek as the first argument, so the two must come from the same database.
struct Ours {
  std::unique_ptr<Database> db;
  Value table;
};

// Loads the rows on the first call and returns the same object afterwards; the benchmarks only
// read from it.
Ours& ours() {
  static Ours o = [] {
    Ours o;
    o.db = must(Database::open_with_options("bench", DatabaseOptions::is_volatile()), "open");
    using K = ColumnType::Kind;
    std::vector<Column> cols = {{"id", ColumnType::of(K::Integer), false, {}},
                                {"grp", ColumnType::of(K::Integer), false, {}},
                                {"name", ColumnType::of(K::String), false, {}}};
    const std::vector<std::string> key = {"id"};
    // The only index, so it has ordinal 0 in seek_args. Both flags are off here; the UNIQUE table
    // further down sets the first, and the GLOBAL one sets the second.
    const std::vector<IndexDecl> ix = {IndexDecl{std::nullopt, {"grp"}, false, false}};
    auto schema = std::make_shared<const TableSchema>(must(TableSchema::new_(std::move(cols), key, ix, {}), "schema"));
    const NodeId node = must(o.db->create_node({"Owner"}, {}), "node");
    const PropKeyId prop = must(o.db->prop_key_or_define("t"), "key");
    must(o.db->tables().set_table_property(node, prop, TableVal{TableVal::Define{schema}}), "table");
    // The value read back is in Stored form and names the live table by id, unlike the Define that
    // was written, so this is the one to keep for seeks.
    o.table = *must(o.db->node_property(node, prop), "read");
    const auto id = std::get<TableVal::Stored>(o.table.as_table().form).id;
    // All rows are put inside one unit and become part of a single commit.
    must(o.db->begin_unit(), "begin");
    for (std::int64_t i = 0; i < kRows; ++i) {
      const ResolvedTable t = must(o.db->tables().live_table(id), "live");
      const CheckedRow row = must(
          o.db->tables().check_row(t, {Value::integer(i), Value::integer(i % kGroups), Value::string(name_of(i))}),
          "row");
      must(o.db->tables().put_row(t, row.values, row.pk), "put");
    }
    must(o.db->commit_unit(), "commit");
    return o;
  }();
  return o;
}

// One connection and its prepared statements, kept open for the whole run. The statements are
// shared between calls, so whoever steps one has to leave it reset; step_rows does that.
struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* by_key = nullptr;
  sqlite3_stmt* in100 = nullptr;
  sqlite3_stmt* between = nullptr;
  sqlite3_stmt* by_grp = nullptr;
  sqlite3_stmt* all = nullptr;
};

Sqlite& sqlite() {
  static Sqlite s = [] {
    Sqlite s;
    check(sqlite3_open(":memory:", &s.db) == SQLITE_OK, "sqlite3_open");
    auto exec = [&](const char* sql) { check(sqlite3_exec(s.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); };
    exec("CREATE TABLE t(id INTEGER PRIMARY KEY, grp INTEGER, name TEXT)");
    exec("BEGIN");
    sqlite3_stmt* ins;
    check(sqlite3_prepare_v2(s.db, "INSERT INTO t VALUES(?, ?, ?)", -1, &ins, nullptr) == SQLITE_OK, "prepare");
    for (std::int64_t i = 0; i < kRows; ++i) {
      const std::string name = name_of(i);
      sqlite3_bind_int64(ins, 1, i);
      sqlite3_bind_int64(ins, 2, i % kGroups);
      // The name is gone at the end of this pass while the binding stays in the statement, so
      // SQLite is told to take its own copy.
      sqlite3_bind_text(ins, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      check(sqlite3_step(ins) == SQLITE_DONE, "insert");
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    exec("COMMIT");
    // Created after the load, so it is built in one go instead of being updated by each insert,
    // and before the statements are prepared, so the grp lookup can be planned to use it.
    exec("CREATE INDEX t_grp ON t(grp)");
    std::string in = "SELECT * FROM t WHERE id IN (";
    // Writes 100 placeholders, the first without a comma; in_ref must bind exactly parameters 1 to
    // 100.
    for (int i = 0; i < 100; ++i) in += (i ? ",?" : "?");
    in += ")";
    const auto prepare = [&](const std::string& sql, sqlite3_stmt** out) {
      check(sqlite3_prepare_v2(s.db, sql.c_str(), -1, out, nullptr) == SQLITE_OK, "prepare");
    };
    prepare("SELECT * FROM t WHERE id = ?", &s.by_key);
    prepare(in, &s.in100);
    prepare("SELECT * FROM t WHERE id BETWEEN ? AND ?", &s.between);
    prepare("SELECT * FROM t WHERE grp = ?", &s.by_grp);
    prepare("SELECT * FROM t", &s.all);
    return s;
  }();
  return s;
}

// The rows of a stepped statement, each as its three values.
std::size_t step_rows(sqlite3_stmt* st) {
  // One vector serves all rows: clear() drops the old values but keeps the capacity, so building a
  // row does not allocate a new vector each time.
  std::vector<Value> row;
  std::size_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    row.clear();
    row.push_back(Value::integer(sqlite3_column_int64(st, 0)));
    row.push_back(Value::integer(sqlite3_column_int64(st, 1)));
    // The text pointer is valid only until the next step or reset, so the value is made before the
    // loop moves on.
    row.push_back(Value::string(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)),
                                                 static_cast<std::size_t>(sqlite3_column_bytes(st, 2)))));
    benchmark::DoNotOptimize(row);
    ++n;
  }
  // Rewinds the statement so the caller can bind new parameters for its next iteration.
  sqlite3_reset(st);
  return n;
}

Value list(std::vector<Value> v) { return Value::list(std::move(v)); }

// Builds the nine positional arguments of table_seek. An ordinal of -1 selects the primary key, 0
// the first declared index. The prefix has one inner list of wanted values per leading column:
// {{5}} asks for a single key, {{5, 102}} for either of two, and an empty prefix leaves the column
// to the bounds. Each bound takes three places: whether it is present, its value or an empty
// Value, and a fixed true.
std::vector<Value> seek_args(std::int64_t ordinal, Value prefix, std::optional<Value> lower = {},
                             std::optional<Value> upper = {}) {
  return {ours().table,         Value::integer(ordinal), std::move(prefix), Value::boolean(lower.has_value()),
          lower.value_or(Value()), Value::boolean(true),  Value::boolean(upper.has_value()), upper.value_or(Value()),
          Value::boolean(true)};
}

// Opens a new view for each seek, so that cost is part of the measured time. The result is a list
// with all matching rows built, of which only the size is returned.
std::size_t run_seek(const std::vector<Value>& args) {
  const exec::TxView view(*ours().db);
  const Value rows = must(exec::table_seek(view, args), "seek");
  return rows.as_list().size();
}

void key_ours(benchmark::State& state) {
  std::int64_t k = 0;
  for (auto _ : state) {
    // 37 shares no factor with 10,000, so the sequence 0, 37, 74 and so on reaches every key
    // before repeating, wrapping for example from 9,990 at k = 270 to 27 at k = 271.
    const std::size_t n = run_seek(seek_args(-1, list({list({Value::integer(k++ * 37 % kRows)})})));
    benchmark::DoNotOptimize(n);
  }
}
void key_ref(benchmark::State& state) {
  Sqlite& s = sqlite();
  std::int64_t k = 0;
  for (auto _ : state) {
    // The same key sequence as key_ours, so both sides look up the same rows in the same order.
    sqlite3_bind_int64(s.by_key, 1, k++ * 37 % kRows);
    benchmark::DoNotOptimize(step_rows(s.by_key));
  }
}
BENCHMARK(key_ours)->Name("table_seek_key/ours");
BENCHMARK(key_ref)->Name("table_seek_key/ref");

void in_ours(benchmark::State& state) {
  std::int64_t k = 0;
  for (auto _ : state) {
    std::vector<Value> keys;
    // The offsets run from 0 to 99 * 97 = 9,603, which is below kRows, so the 100 keys stay
    // distinct even when k makes them wrap. Each iteration shifts the whole set by one.
    for (int i = 0; i < 100; ++i) keys.push_back(Value::integer((k + i * 97) % kRows));
    ++k;
    benchmark::DoNotOptimize(run_seek(seek_args(-1, list({list(std::move(keys))}))));
  }
}
void in_ref(benchmark::State& state) {
  Sqlite& s = sqlite();
  std::int64_t k = 0;
  for (auto _ : state) {
    // SQLite numbers its parameters from 1, hence i + 1.
    for (int i = 0; i < 100; ++i) sqlite3_bind_int64(s.in100, i + 1, (k + i * 97) % kRows);
    ++k;
    benchmark::DoNotOptimize(step_rows(s.in100));
  }
}
BENCHMARK(in_ours)->Name("table_seek_in100/ours");
BENCHMARK(in_ref)->Name("table_seek_in100/ref");

void between_ours(benchmark::State& state) {
  std::int64_t k = 0;
  for (auto _ : state) {
    // lo stays between 0 and 8,999, so lo + 999 is at most 9,998 and the range always covers 1,000
    // existing rows. For example k = 69 gives 9,039 % 9,000 = 39, the range 39 to 1,038.
    const std::int64_t lo = k++ * 131 % (kRows - 1000);
    // The prefix is empty because the key has one column and the two bounds restrict it.
    benchmark::DoNotOptimize(run_seek(seek_args(-1, list({}), Value::integer(lo), Value::integer(lo + 999))));
  }
}
void between_ref(benchmark::State& state) {
  Sqlite& s = sqlite();
  std::int64_t k = 0;
  for (auto _ : state) {
    const std::int64_t lo = k++ * 131 % (kRows - 1000);
    sqlite3_bind_int64(s.between, 1, lo);
    sqlite3_bind_int64(s.between, 2, lo + 999);
    benchmark::DoNotOptimize(step_rows(s.between));
  }
}
BENCHMARK(between_ours)->Name("table_seek_between1000/ours");
BENCHMARK(between_ref)->Name("table_seek_between1000/ref");

void index_ours(benchmark::State& state) {
  std::int64_t k = 0;
  for (auto _ : state) {
    // Ordinal 0 is the index on grp; each of the 100 groups matches 100 rows.
    benchmark::DoNotOptimize(run_seek(seek_args(0, list({list({Value::integer(k++ % kGroups)})}))));
  }
}
void index_ref(benchmark::State& state) {
  Sqlite& s = sqlite();
  std::int64_t k = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(s.by_grp, 1, k++ % kGroups);
    benchmark::DoNotOptimize(step_rows(s.by_grp));
  }
}
BENCHMARK(index_ours)->Name("table_seek_index_eq/ours");
BENCHMARK(index_ref)->Name("table_seek_index_eq/ref");

void list_ours(benchmark::State& state) {
  // Opened once for all iterations, unlike in run_seek, so the loop times only the conversion to a
  // list.
  const exec::TxView view(*ours().db);
  for (auto _ : state) {
    const Value rows = must(exec::table_to_list(view, ours().table), "list");
    benchmark::DoNotOptimize(rows.as_list().size());
  }
}
void list_ref(benchmark::State& state) {
  Sqlite& s = sqlite();
  // This statement has no parameters; step_rows runs it to the end and rewinds it.
  for (auto _ : state) benchmark::DoNotOptimize(step_rows(s.all));
}
BENCHMARK(list_ours)->Name("table_to_list_10k/ours");
BENCHMARK(list_ref)->Name("table_to_list_10k/ref");

// 1,000 tables of one type, 10 rows each (grp = id), GLOBAL INDEX (grp).
constexpr std::int64_t kTypedTables = 1000;
// With grp equal to id, a grp value from 0 to 9 matches one row in each table, so a lookup over
// the type returns 1,000 rows.
constexpr std::int64_t kTypedRows = 10;

// A database of its own, loaded on the first call, so the thousand tables do not mix with the one
// behind ours().
std::unique_ptr<Database>& typed_db() {
  static std::unique_ptr<Database> db = [] {
    auto db = must(Database::open_with_options("typed", DatabaseOptions::is_volatile()), "open");
    using K = ColumnType::Kind;
    std::vector<Column> cols = {{"id", ColumnType::of(K::Integer), false, {}},
                                {"grp", ColumnType::of(K::Integer), false, {}},
                                {"name", ColumnType::of(K::String), false, {}}};
    const std::vector<std::string> key = {"id"};
    const std::vector<IndexDecl> ix = {IndexDecl{std::nullopt, {"grp"}, false, true}};
    TableSchema schema = must(TableSchema::new_(std::move(cols), key, ix, {}), "schema");
    // Sets the flag on the finished schema, which is why it is not const here; it has to happen
    // before the type is created from it.
    schema.indexes[0].global = true;
    must(db->tables().create_table_type("Item", schema), "type");
    const PropKeyId prop = must(db->prop_key_or_define("t"), "key");
    must(db->begin_unit(), "begin");
    for (std::int64_t n = 0; n < kTypedTables; ++n) {
      const NodeId node = must(db->create_node({"Owner"}, {}), "node");
      // Names the type instead of carrying a schema, so all the tables share the definition of
      // Item and its GLOBAL index.
      must(db->tables().set_table_property(node, prop, TableVal{TableVal::OfType{"Item"}}), "table");
      // Each node gets a stored table with its own id, so the property is read back for each one
      // before rows can be put into it.
      const Value held = *must(db->node_property(node, prop), "read");
      const ResolvedTable t = must(db->tables().live_table(std::get<TableVal::Stored>(held.as_table().form).id), "live");
      for (std::int64_t i = 0; i < kTypedRows; ++i) {
        const CheckedRow row =
            must(db->tables().check_row(t, {Value::integer(i), Value::integer(i), Value::string(name_of(i))}), "row");
        must(db->tables().put_row(t, row.values, row.pk), "put");
      }
    }
    must(db->commit_unit(), "commit");
    return db;
  }();
  return db;
}

// Holds the rows of all the tables in one, with an owner column telling them apart. Ids 0 to 9
// repeat for each owner, so the primary key needs both columns.
sqlite3* typed_sqlite() {
  static sqlite3* db = [] {
    sqlite3* db = nullptr;
    check(sqlite3_open(":memory:", &db) == SQLITE_OK, "sqlite3_open");
    auto exec = [&](const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); };
    exec("CREATE TABLE t(owner INTEGER, id INTEGER, grp INTEGER, name TEXT, PRIMARY KEY (owner, id))");
    exec("BEGIN");
    sqlite3_stmt* ins;
    check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?, ?, ?)", -1, &ins, nullptr) == SQLITE_OK, "prepare");
    for (std::int64_t n = 0; n < kTypedTables; ++n) {
      for (std::int64_t i = 0; i < kTypedRows; ++i) {
        const std::string name = name_of(i);
        sqlite3_bind_int64(ins, 1, n);
        sqlite3_bind_int64(ins, 2, i);
        sqlite3_bind_int64(ins, 3, i);
        sqlite3_bind_text(ins, 4, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        check(sqlite3_step(ins) == SQLITE_DONE, "insert");
        sqlite3_reset(ins);
      }
    }
    sqlite3_finalize(ins);
    exec("COMMIT");
    // With grp first, the 1,000 entries of one grp value lie next to each other in the index,
    // ordered by owner.
    exec("CREATE INDEX t_grp ON t(grp, owner)");
    return db;
  }();
  return db;
}

void typed_ours(benchmark::State& state) {
  Database& db = *typed_db();
  std::int64_t k = 0;
  for (auto _ : state) {
    // The same nine places as in seek_args, except that the type name stands where the table value
    // was. Ordinal 0 is the index on grp, and both bounds are switched off, since the prefix alone
    // selects the rows.
    const std::vector<Value> args = {Value::string("Item"), Value::integer(0),
                                     list({list({Value::integer(k++ % kTypedRows)})}), Value::boolean(false), Value(),
                                     Value::boolean(false), Value::boolean(false), Value(), Value::boolean(false)};
    const Value rows = must(exec::typed_table_read(exec::TxView(db), args), "typed");
    benchmark::DoNotOptimize(rows.as_list().size());
  }
}
void typed_ref(benchmark::State& state) {
  sqlite3_stmt* st = nullptr;
  // Belongs to this call, which prepares it before the loop and finalizes it after, while the
  // connection is shared.
  check(sqlite3_prepare_v2(typed_sqlite(), "SELECT id, grp, name, owner FROM t WHERE grp = ?", -1, &st, nullptr) ==
            SQLITE_OK,
        "prepare");
  std::int64_t k = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, k++ % kTypedRows);
    std::size_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Builds four values per row, including the owner, which tells from which of the thousand
      // tables a row would come.
      std::vector<Value> row = {Value::integer(sqlite3_column_int64(st, 0)), Value::integer(sqlite3_column_int64(st, 1)),
                                Value::string(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)),
                                                               static_cast<std::size_t>(sqlite3_column_bytes(st, 2)))),
                                Value::integer(sqlite3_column_int64(st, 3))};
      benchmark::DoNotOptimize(row);
      ++n;
    }
    sqlite3_reset(st);
    benchmark::DoNotOptimize(n);
  }
  sqlite3_finalize(st);
}
BENCHMARK(typed_ours)->Name("table_typed_global_eq/ours");
BENCHMARK(typed_ref)->Name("table_typed_global_eq/ref");

// A new row checked for the key and the UNIQUE index against 10,000 rows.
void unique_ours(benchmark::State& state) {
  // The benchmark library may call this function several times while it settles on an iteration
  // count; the static keeps the load to the first call.
  static std::unique_ptr<Database> db = [] {
    auto db = must(Database::open_with_options("unique", DatabaseOptions::is_volatile()), "open");
    using K = ColumnType::Kind;
    std::vector<Column> cols = {{"id", ColumnType::of(K::Integer), false, {}},
                                {"email", ColumnType::of(K::String), false, {}}};
    const std::vector<std::string> key = {"id"};
    // The first flag is set, making this the UNIQUE index on email.
    const std::vector<IndexDecl> ix = {IndexDecl{std::nullopt, {"email"}, true, false}};
    auto schema = std::make_shared<const TableSchema>(must(TableSchema::new_(std::move(cols), key, ix, {}), "schema"));
    const NodeId node = must(db->create_node({}, {}), "node");
    must(db->tables().set_table_property(node, must(db->prop_key_or_define("t"), "key"), TableVal{TableVal::Define{schema}}),
         "table");
    // Uses the id 1 directly instead of reading it from the property, which relies on this table
    // being the first one created in a new database.
    const ResolvedTable t = must(db->tables().live_table(1), "live");
    must(db->begin_unit(), "begin");
    for (std::int64_t i = 0; i < kRows; ++i) {
      const CheckedRow row = must(db->tables().check_row(t, {Value::integer(i), Value::string(name_of(i))}), "row");
      must(db->tables().put_row(t, row.values, row.pk), "put");
    }
    must(db->commit_unit(), "commit");
    return db;
  }();
  const ResolvedTable t = must(db->tables().live_table(1), "live");
  // Starts just past the loaded ids 0 to 9,999, and the "new-" prefix never matches a loaded
  // "name-" value, so neither the key nor the email finds a conflict. Nothing is put, so the table
  // keeps its size and a later call can start from the same k.
  std::int64_t k = kRows;
  for (auto _ : state) {
    const CheckedRow row =
        must(db->tables().check_row(t, {Value::integer(k), Value::string("new-" + std::to_string(k))}), "row");
    ++k;
    const auto conflicts = must(db->tables().row_conflicts(t, row.values, row.pk), "conflicts");
    benchmark::DoNotOptimize(conflicts.size());
  }
}
// Builds its own database on each call, because the timed inserts really add rows: with a kept
// database, a second call starting again at k = 10,000 would hit the ids of the first.
void unique_ref(benchmark::State& state) {
  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db) == SQLITE_OK, "sqlite3_open");
  check(sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, email TEXT UNIQUE)", nullptr, nullptr, nullptr) ==
            SQLITE_OK,
        "create");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &ins, nullptr) == SQLITE_OK, "prepare");
  // The transaction stays open through the load and the timed loop, so no insert pays for a
  // commit.
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
  const auto insert = [&](std::int64_t i, const std::string& email) {
    sqlite3_bind_int64(ins, 1, i);
    sqlite3_bind_text(ins, 2, email.data(), static_cast<int>(email.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(ins);
    // The result code is saved first, and the reset runs whether or not the insert succeeded,
    // leaving the statement ready for the next binding.
    sqlite3_reset(ins);
    return rc;
  };
  // Every name has to be new for the UNIQUE column, which name_of guarantees for this range.
  for (std::int64_t i = 0; i < kRows; ++i) check(insert(i, name_of(i)) == SQLITE_DONE, "insert");
  std::int64_t k = kRows;
  for (auto _ : state) {
    benchmark::DoNotOptimize(insert(k, "new-" + std::to_string(k)));
    ++k;
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  // The statement goes before the connection, as sqlite3_close refuses to close while a statement
  // is still open.
  sqlite3_finalize(ins);
  sqlite3_close(db);
}
BENCHMARK(unique_ours)->Name("table_unique_check/ours");
BENCHMARK(unique_ref)->Name("table_unique_check/ref");

}  // namespace
}  // namespace qdb
