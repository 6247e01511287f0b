// The table store against SQLite doing the same job: a row by its key, a
// whole-table scan, 100,000 rows written in one unit with two indexes, and
// the scan that merges a view's row images over the stored rows.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "storage/table_schema_codec.h"
#include "store/table_store.h"

namespace qdb {
namespace {

using K = ColumnType::Kind;

// The first argument is the text before the slash in the names registered below, here
// "table_get_row/ours" and "table_get_row/ref", so a benchmark and its goal are renamed together.
// In the last pair both sides run our own store.
QDB_BENCH_GOAL("table_get_row", 1.5, "SQLite SELECT * FROM t WHERE id=?, prepared");
QDB_BENCH_GOAL("table_scan_1m", 1.5, "SQLite SELECT * over 1,000,000 rows");
QDB_BENCH_GOAL("table_put_100k_2_indexes", 2.0, "SQLite INSERT into a table with 2 indexes, one transaction");
QDB_BENCH_GOAL("table_merged_scan_10pct", 1.3, "the same scan without row images");

constexpr std::int64_t kScanRows = 1'000'000;
constexpr std::int64_t kPutRows = 100'000;

// (id INTEGER, name STRING, price FLOAT, qty INTEGER) keyed by id.
TableSchema schema(bool indexed) {
  // Column order is a contract: the key list {0} and the index lists {1} and {3} are positions in
  // it, encoded() lists its values in the same order, and kCreate and the SQLite readers follow it
  // too.
  TableSchema s{{Column{"id", ColumnType::of(K::Integer), true, {}}, Column{"name", ColumnType::string(), false, {}},
                 Column{"price", ColumnType::of(K::Float), false, {}}, Column{"qty", ColumnType::of(K::Integer), false, {}}},
                {0},
                {},
                {}};
  if (indexed) {
    s.indexes.push_back(IndexDef{"idx_name", {1}, false, false});
    s.indexes.push_back(IndexDef{"idx_qty", {3}, false, false});
  }
  return s;
}

// Multiplying by 7919 modulo the prime 100,003 scatters the names: row 12 gets name-95028 and row
// 13 gets name-2944. Any 100,003 consecutive ids get distinct names, so the 100,000 put rows never
// share one, while the million scan rows repeat each name about ten times.
std::string name_of(std::int64_t i) { return "name-" + std::to_string(i * 7919 % 100'003); }

struct Encoded {
  ByteString pk;
  ByteString row;
};
// Uses the same formulas as the binds in sqlite_insert, so both engines hold equal rows; change
// them together. Row 1001 has price 500.5 and qty 1. Since qty cycles through 0 to 999, each value
// occurs 100 times among the put rows.
Encoded encoded(const TableSchema& s, std::int64_t i) {
  const std::vector<Value> v{Value::integer(i), Value::string(name_of(i)), Value::float64(static_cast<double>(i) * 0.5),
                             Value::integer(i % 1000)};
  const std::string pk = *encode_key_columns(s.key, s.columns, v);
  const std::string row = *encode_row(1, s, v);
  return {ByteString(pk.begin(), pk.end()), ByteString(row.begin(), row.end())};
}

// Drops the undo record that a successful apply returns. put_ours calls apply itself for its rows
// because it has to keep that record.
void apply_or_fail(TableStore& store, const Mutation& m) {
  auto r = store.apply(m, 0);
  if (!r) bench_fail(r.error(), "apply");
}

std::unique_ptr<TableStore> filled_store(const TableSchema& s, std::int64_t rows) {
  auto store = std::make_unique<TableStore>();
  // The schema comes first, then the table, then its rows. The 1 that PutRow carries is the number
  // the reads later pass to get_row and scan_rows.
  apply_or_fail(*store, Mutation::DefineTableSchema{1, encode_table_schema(s)});
  apply_or_fail(*store, Mutation::CreateTable{1, 1, std::nullopt, NodeId(0), PropKeyId(0)});
  for (std::int64_t i = 0; i < rows; ++i) {
    Encoded e = encoded(s, i);
    apply_or_fail(*store, Mutation::PutRow{1, std::move(e.pk), std::move(e.row)});
  }
  return store;
}

// Filled on the first call and then shared by the get, scan and merged benchmarks, which must only
// read it: an added or removed row would break the count in scan_ours. Callers fetch it before
// their timed loop, so loading is not measured.
TableStore& scan_store() {
  static std::unique_ptr<TableStore> s = filled_store(schema(false), kScanRows);
  return *s;
}

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* scan = nullptr;
};

// Deletes a file left by an earlier run or iteration, since CREATE TABLE would fail on an existing
// t. A failed delete is ignored because the file may simply not exist yet.
sqlite3* open_sqlite(const std::string& file) {
  sqlite3* db = nullptr;
  (void)std::remove(file.c_str());
  check(sqlite3_open(file.c_str(), &db) == SQLITE_OK, "sqlite3_open");
  // No rollback journal and no waiting for the disk, so durability costs stay out of the times. A
  // negative cache_size counts KiB, which makes this about 2 GB.
  for (const char* sql : {"PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF", "PRAGMA cache_size=-2000000"}) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
  }
  return db;
}

void sqlite_exec(sqlite3* db, const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }

void sqlite_insert(sqlite3* db, std::int64_t rows) {
  // Without the explicit transaction every INSERT would commit on its own.
  sqlite_exec(db, "BEGIN");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?, ?, ?)", -1, &ins, nullptr) == SQLITE_OK, "prepare");
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::string name = name_of(i);
    sqlite3_bind_int64(ins, 1, i);
    // A binding outlives sqlite3_reset, but name dies at the end of each pass, so SQLite is told
    // to take its own copy.
    sqlite3_bind_text(ins, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(ins, 3, static_cast<double>(i) * 0.5);
    sqlite3_bind_int64(ins, 4, i % 1000);
    check(sqlite3_step(ins) == SQLITE_DONE, "insert");
    // A statement that has been stepped refuses new bindings until it is reset.
    sqlite3_reset(ins);
  }
  // sqlite3_close in put_ref would report busy if this statement were still open.
  sqlite3_finalize(ins);
  sqlite_exec(db, "COMMIT");
}

// WITHOUT ROWID keeps the whole row in the primary key's B-tree, so a get by id is a single tree
// search.
constexpr const char* kCreate =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, price REAL, qty INTEGER) STRICT, WITHOUT ROWID";

Sqlite& sqlite() {
  static Sqlite s = [] {
    Sqlite s;
    s.db = open_sqlite(bench_scratch_dir() + "/table_store.sqlite");
    sqlite_exec(s.db, kCreate);
    sqlite_insert(s.db, kScanRows);
    check(sqlite3_prepare_v2(s.db, "SELECT * FROM t WHERE id=?", -1, &s.get, nullptr) == SQLITE_OK, "prepare get");
    check(sqlite3_prepare_v2(s.db, "SELECT * FROM t", -1, &s.scan, nullptr) == SQLITE_OK, "prepare scan");
    return s;
  }();
  return s;
}

// The multiplier shares no factor with 1,000,000, so a million consecutive counters visit every id
// once in scattered order: 0, 435761, 871522, 307283. The result stays below kScanRows, so a
// missing row is an error.
std::int64_t probe(std::uint64_t i) { return static_cast<std::int64_t>((i * 2'654'435'761ULL) % kScanRows); }

void get_row_ours(benchmark::State& state) {
  TableStore& store = scan_store();
  const TableSchema s = schema(false);
  std::uint64_t i = 0;
  for (auto _ : state) {
    std::string pk;
    encode_key_int(pk, probe(i++));
    auto row = store.get_row(1, key_view(pk));
    if (!row || !*row) bench_fail(EngineError::internal("row missing"));
    // Decoding is part of the timed work because the SQLite side also ends with a vector of four
    // Values.
    auto values = decode_stored_row(store.registry().schemas(), key_view(pk), key_view(**row), s);
    benchmark::DoNotOptimize(values);
  }
}

void get_row_ref(benchmark::State& state) {
  Sqlite& s = sqlite();
  std::uint64_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(s.get, 1, probe(i++));
    if (sqlite3_step(s.get) != SQLITE_ROW) bench_fail(EngineError::internal("row missing"));
    // The text pointer is valid only until the statement is stepped or reset, so the values are
    // built before the reset.
    std::vector<Value> values{Value::integer(sqlite3_column_int64(s.get, 0)),
                              Value::string(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(s.get, 1)),
                                                             static_cast<std::size_t>(sqlite3_column_bytes(s.get, 1)))),
                              Value::float64(sqlite3_column_double(s.get, 2)), Value::integer(sqlite3_column_int64(s.get, 3))};
    benchmark::DoNotOptimize(values);
    sqlite3_reset(s.get);
  }
}

BENCHMARK(get_row_ours)->Name("table_get_row/ours");
BENCHMARK(get_row_ref)->Name("table_get_row/ref");

// With null images this is the plain scan, used by scan_ours and as the baseline in merged_ref.
// Returns the number of rows visited.
std::uint64_t scan_with(const TableStore& store, const RowImages* images) {
  const TableSchema s = schema(false);
  std::uint64_t n = 0;
  auto r = store.scan_rows(1, std::nullopt, images, [&](KeyView pk, KeyView row) {
    auto values = decode_stored_row(store.registry().schemas(), pk, row, s);
    benchmark::DoNotOptimize(values);
    ++n;
    return true;
  });
  if (!r) bench_fail(r.error(), "scan");
  return n;
}

void scan_ours(benchmark::State& state) {
  TableStore& store = scan_store();
  for (auto _ : state) {
    if (scan_with(store, nullptr) != kScanRows) bench_fail(EngineError::internal("rows missing"));
  }
}

void scan_ref(benchmark::State& state) {
  Sqlite& s = sqlite();
  for (auto _ : state) {
    std::int64_t n = 0;
    // The loop ends on an error as well as at the end of the table; the row count check below
    // tells them apart.
    while (sqlite3_step(s.scan) == SQLITE_ROW) {
      std::vector<Value> values{
          Value::integer(sqlite3_column_int64(s.scan, 0)),
          Value::string(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(s.scan, 1)),
                                         static_cast<std::size_t>(sqlite3_column_bytes(s.scan, 1)))),
          Value::float64(sqlite3_column_double(s.scan, 2)), Value::integer(sqlite3_column_int64(s.scan, 3))};
      benchmark::DoNotOptimize(values);
      ++n;
    }
    sqlite3_reset(s.scan);
    if (n != kScanRows) bench_fail(EngineError::internal("rows missing"));
  }
}

BENCHMARK(scan_ours)->Name("table_scan_1m/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(scan_ref)->Name("table_scan_1m/ref")->Unit(benchmark::kMillisecond);

void put_ours(benchmark::State& state) {
  const TableSchema s = schema(true);
  std::vector<Encoded> rows;
  rows.reserve(kPutRows);
  for (std::int64_t i = 0; i < kPutRows; ++i) rows.push_back(encoded(s, i));
  for (auto _ : state) {
    // A fresh store per iteration makes every put an insert, not an overwrite. The encoded rows
    // are reused, so PutRow gets copies.
    TableStore store;
    apply_or_fail(store, Mutation::DefineTableSchema{1, encode_table_schema(s)});
    apply_or_fail(store, Mutation::CreateTable{1, 1, std::nullopt, NodeId(0), PropKeyId(0)});
    // The undo a unit keeps for each write is part of the job.
    std::vector<TableUndo> undo;
    undo.reserve(kPutRows);
    for (const Encoded& e : rows) {
      auto r = store.apply(Mutation::PutRow{1, e.pk, e.row}, 1);
      if (!r) bench_fail(r.error(), "put");
      undo.push_back(std::move(r->undo));
    }
    benchmark::DoNotOptimize(undo);
  }
}

void put_ref(benchmark::State& state) {
  const std::string file = bench_scratch_dir() + "/table_put.sqlite";
  for (auto _ : state) {
    sqlite3* db = open_sqlite(file);
    sqlite_exec(db, kCreate);
    // Created before the rows, so both indexes are maintained insert by insert, as in put_ours.
    sqlite_exec(db, "CREATE INDEX t_name ON t(name)");
    sqlite_exec(db, "CREATE INDEX t_qty ON t(qty)");
    sqlite_insert(db, kPutRows);
    sqlite3_close(db);
  }
}

BENCHMARK(put_ours)->Name("table_put_100k_2_indexes/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(put_ref)->Name("table_put_100k_2_indexes/ref")->Unit(benchmark::kMillisecond);

// Every tenth row has an image: a changed row, a removal or a new key.
const RowImages& images() {
  static const RowImages m = [] {
    RowImages out;
    const TableSchema s = schema(false);
    for (std::int64_t i = 0; i < kScanRows; i += 10) {
      // Per 30 ids: 0 gets an image under its existing key, 10 is removed, and 20 becomes the new
      // key 1,000,020, past the last stored id 999,999. That gives 33,333 removals and as many new
      // keys, so the merged scan still yields 1,000,000 rows, like its baseline.
      const std::int64_t id = i % 30 == 20 ? kScanRows + i : i;
      Encoded e = encoded(s, id);
      std::string pk(e.pk.begin(), e.pk.end());
      if (i % 30 == 10) {
        out.emplace(std::move(pk), std::nullopt);
      } else {
        out.emplace(std::move(pk), std::make_shared<const std::vector<std::uint8_t>>(std::move(e.row)));
      }
    }
    return out;
  }();
  return m;
}

void merged_ours(benchmark::State& state) {
  TableStore& store = scan_store();
  const RowImages& m = images();
  for (auto _ : state) benchmark::DoNotOptimize(scan_with(store, &m));
}

void merged_ref(benchmark::State& state) {
  TableStore& store = scan_store();
  for (auto _ : state) benchmark::DoNotOptimize(scan_with(store, nullptr));
}

BENCHMARK(merged_ours)->Name("table_merged_scan_10pct/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(merged_ref)->Name("table_merged_scan_10pct/ref")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qdb
