// Key seeks of SQL writes and of paged reads: the seek an UPDATE's or
// DELETE's WHERE compiles to (or the whole-table read where it fixes
// nothing), the write that then reads only those rows and compiles once for
// many input rows, and the row limit a key-ordered, LIMITed SELECT hands its
// seek.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "db_test_util.h"
#include "query/exec/sql_write.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "query/sql/sql_parser.h"
#include "query/sql/sql_row_query.h"
#include "storage/table_schema_codec.h"
#include "store/table_store.h"
#include "temp_dir.h"
#include "value/cypher_literal.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using K = ColumnType::Kind;

Column col(std::string name, ColumnType ty) { return Column{std::move(name), ty, false, {}}; }

// orders (id, kind, ts, other) keyed by id with a local index on (kind, ts);
// pairs (a, b, c) keyed by (a, b).
const TableSchema& orders() {
  static const TableSchema s{{col("id", ColumnType::of(K::Integer)), col("kind", ColumnType::string()),
                              col("ts", ColumnType::of(K::Integer)), col("other", ColumnType::of(K::Integer))},
                             {0},
                             {IndexDef{"by_kind_ts", {1, 2}, false, false}},
                             {}};
  return s;
}
const TableSchema& pairs() {
  static const TableSchema s{
      {col("a", ColumnType::of(K::Integer)), col("b", ColumnType::of(K::Integer)), col("c", ColumnType::of(K::Integer))},
      {0, 1},
      {},
      {}};
  return s;
}

std::string shown(const Expr& e) {
  if (const auto* l = std::get_if<Expr::Literal>(&e.v)) return l->value.to_text();
  if (const auto* p = std::get_if<Expr::Param>(&e.v)) return "$" + p->name;
  if (const auto* l = std::get_if<Expr::List>(&e.v)) {
    std::vector<std::string> items;
    for (const Expr& i : l->items) items.push_back(shown(i));
    return fmt::format("[{}]", fmt::join(items, ", "));
  }
  return debug_string(e);
}

// The row source a write's WHERE reads, as the write executor compiles it:
// "seek <index> <the seven arguments>", or "every row".
std::string write_source(const TableSchema& schema, const std::string& where) {
  auto visible = [](std::string_view) { return false; };
  auto hidden = [](std::string_view) { return false; };
  auto evaluate = [](const Expr&) -> Result<Value> { return Value::null(); };
  const Params params{{"k", Value::integer(4)}};
  SqlServices services{visible, hidden, evaluate, nullptr, &params};
  auto stmt = parse_sql_statement("SELECT 1 AS one FROM t WHERE " + where);
  if (!stmt) return "parse error: " + stmt.error().text();
  std::vector<std::string> columns;
  for (const Column& c : schema.columns) columns.push_back(c.name);
  const RowSeekTarget target{&schema, "t", "\x01rows"};
  auto q = compile_row_query(std::get<sql::Query>(stmt->v), services, {NamedRowSource{"t", "t", "\x01rows", columns, false}},
                             &target);
  if (!q) return "error: " + q.error().text();
  if (!q->seek) return "every row";
  std::vector<std::string> args;
  for (const Expr& a : q->seek->args) args.push_back(shown(a));
  return fmt::format("seek {} {}", q->seek->index, fmt::join(args, " "));
}

TEST(SqlWriteSeek, EachWhereFormPlansItsSeekOrTheWholeTable) {
  struct Case {
    const TableSchema& schema;
    std::string where;
    std::string want;
  };
  const Case cases[] = {
      {orders(), "id = 1", "seek -1 [[1]] false null false false null false"},
      {orders(), "t.id = $k", "seek -1 [[$k]] false null false false null false"},
      {orders(), "id IN (3, 1, 2)", "seek -1 [[3, 1, 2]] false null false false null false"},
      {orders(), "id > 3 AND id <= 9", "seek -1 [] true 3 false true 9 true"},
      {orders(), "id BETWEEN 3 AND 9 AND other = 1", "seek -1 [] true 3 true true 9 true"},
      {orders(), "kind = 'a' AND ts >= 5", "seek 0 [[\"a\"]] true 5 true false null false"},
      {orders(), "kind IN ('a', 'b')", "seek 0 [[\"a\", \"b\"]] false null false false null false"},
      {pairs(), "a = 1 AND b = 2", "seek -1 [[1], [2]] false null false false null false"},
      {pairs(), "a = 1", "seek -1 [[1]] false null false false null false"},
      {pairs(), "a = 1 AND b > 2", "seek -1 [[1]] true 2 false false null false"},
      {pairs(), "a IN (1, 2) AND b IN (3, 4)", "seek -1 [[1, 2], [3, 4]] false null false false null false"},
      // WHEREs that fix no key prefix and no index read every row.
      {pairs(), "b = 2", "every row"},
      {orders(), "other = 1", "every row"},
      {orders(), "ts = 5", "every row"},
      {orders(), "id = 1 OR id = 2", "every row"},
      {orders(), "id <> 1", "every row"},
      {orders(), "id = other", "every row"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_source(c.schema, c.where), c.want) << c.where;
}

// What the seek of `SELECT … FROM t …` stops after, as its last two
// arguments: "limit L O", "whole" for a seek without them, or "no seek".
std::string select_limit(std::uint32_t schema, const std::string& sql) {
  static const TableStore tables = [] {
    TableStore s;
    EXPECT_TRUE(s.apply(Mutation::DefineTableSchema{1, encode_table_schema(orders())}, 0).has_value());
    EXPECT_TRUE(s.apply(Mutation::DefineTableSchema{2, encode_table_schema(pairs())}, 0).has_value());
    return s;
  }();
  auto visible = [](std::string_view n) { return n == "t"; };
  auto hidden = [](std::string_view) { return false; };
  auto evaluate = [](const Expr&) -> Result<Value> { return Value::null(); };
  const Params params{{"a", Value::integer(4)}};
  SqlServices services{visible, hidden, evaluate, &tables, &params};
  SqlCompileContext ctx(services);
  ctx.injects.push_back(Inject{"\x01p1", Expr(Expr::Variable{"t"}), true});
  ctx.inject_values.push_back(Value::null());
  ctx.shapes.push_back(SourceShape{SourceShape::Table{schema, {}}});
  auto stmt = parse_sql_statement(sql);
  if (!stmt) return "parse error: " + stmt.error().text();
  auto q = compile_sql_query(ctx, std::get<sql::Query>(stmt->v));
  if (!q) return "error: " + q.error().text();
  for (const Clause& c : q->query.clauses) {
    const auto* u = std::get_if<Clause::Unwind>(&c.v);
    const auto* f = u != nullptr ? std::get_if<Expr::FunctionCall>(&u->expr.v) : nullptr;
    if (f == nullptr || f->name != "\x01sql.seek") continue;
    if (f->args.size() != 11) return "whole";
    return fmt::format("limit {} {}", shown(f->args[9]), shown(f->args[10]));
  }
  return "no seek";
}

TEST(SqlSelectSeek, AKeyOrderedLimitStopsTheSeek) {
  struct Case {
    std::uint32_t schema;
    std::string sql;
    std::string want;
  };
  const Case cases[] = {
      {1, "SELECT id FROM t WHERE id > $a ORDER BY id LIMIT 3", "limit 3 0"},
      {1, "SELECT * FROM t WHERE id > $a ORDER BY id LIMIT 3 OFFSET 2", "limit 3 2"},
      {1, "SELECT id FROM t WHERE id > $a LIMIT $a", "limit $a 0"},
      {1, "SELECT id FROM t ORDER BY id LIMIT 3", "limit 3 0"},
      {1, "SELECT id FROM t WHERE id IN (1, 2, 3) ORDER BY id LIMIT 2", "limit 2 0"},
      // Rows the WHERE may still drop, or an order the key does not give.
      {1, "SELECT id FROM t WHERE id > $a AND other = 1 ORDER BY id LIMIT 3", "whole"},
      {1, "SELECT id FROM t WHERE id > $a AND id > 5 ORDER BY id LIMIT 3", "whole"},
      {1, "SELECT id FROM t WHERE id > $a ORDER BY id DESC LIMIT 3", "whole"},
      {1, "SELECT id FROM t WHERE id > $a ORDER BY other LIMIT 3", "whole"},
      {1, "SELECT DISTINCT id FROM t WHERE id > $a ORDER BY id LIMIT 3", "whole"},
      {1, "SELECT count(*) AS n FROM t WHERE id > $a LIMIT 3", "whole"},
      {1, "SELECT id FROM t WHERE id > $a ORDER BY id", "whole"},
      {1, "SELECT id FROM t WHERE kind = 'a' ORDER BY kind, ts LIMIT 3", "whole"},
      {1, "SELECT id FROM t ORDER BY other LIMIT 3", "no seek"},
      {2, "SELECT a FROM t WHERE a = 1 ORDER BY b LIMIT 2", "limit 2 0"},
      {2, "SELECT a FROM t WHERE a IN (1, 2) ORDER BY a, b LIMIT 2", "limit 2 0"},
      {2, "SELECT a FROM t WHERE a IN (1, 2) ORDER BY b LIMIT 2", "whole"},
      {2, "SELECT a FROM t WHERE a = 1 ORDER BY a LIMIT 2", "whole"},
      {2, "SELECT a FROM t ORDER BY a LIMIT 2", "no seek"},
  };
  for (const Case& c : cases) EXPECT_EQ(select_limit(c.schema, c.sql), c.want) << c.sql;
}

class SqlWriteRows : public ::testing::Test {
 protected:
  void SetUp() override {
    exec::install_cypher_executor();
    db_ = testing::must_open(dir_ / "db", StorageEngine::Resident);
    ASSERT_TRUE(db_);
    ASSERT_EQ(run("CREATE (c:C) SET c.t = TABLE (a INTEGER, b INTEGER, u STRING, q INTEGER NOT NULL, "
                  "PRIMARY KEY (a, b), UNIQUE (u), INDEX (q), CHECK (q >= 0)) RETURN 1"),
              "1");
    ASSERT_EQ(run("MATCH (c:C) CALL (c) SQL { INSERT INTO c.t VALUES (1, 1, 'x', 1), (1, 2, NULL, 2), "
                  "(2, 1, NULL, 3), (2, 2, 'y', 1) } RETURN 1"),
              "1");
  }
  void TearDown() override {
    db_.reset();
    install_statement_executor(nullptr);
  }

  std::string run(const std::string& text, const Params& params = {}) {
    auto q = parse_checked_query(text);
    if (!q) return "error: " + q.error().text();
    auto r = in_tx_ ? db_->run_in_transaction(*q, params) : db_->run_autocommit(*q, params);
    if (!r) return "error: " + r.error().text();
    std::string out;
    for (const auto& row : r->rows) {
      for (const Value& v : row) out += (out.empty() ? "" : ", ") + cypher_literal(v).value_or("?");
    }
    return out;
  }
  std::string rows() {
    return run("MATCH (c:C) CALL (c) SQL { SELECT a, b, u, q FROM c.t ORDER BY a, b } RETURN [a, b, u, q] AS r");
  }

  bool in_tx_ = false;
  testing::TempDir dir_;
  std::unique_ptr<Database> db_;
};

// Each write answers as over the whole table; `seeks` says whether its rows
// came from a seek. Each runs in a transaction that is rolled back.
TEST_F(SqlWriteRows, KeyedWritesReadOnlyTheirRows) {
  struct Case {
    std::string sql;
    std::string ret;
    std::string want;
    std::uint64_t seeks;
  };
  const Case cases[] = {
      {"UPDATE c.t SET q = q + 10 WHERE a = 1 AND b = 2 RETURNING a, b, q", "[a,b,q]", "[1,2,12]", 1},
      {"UPDATE c.t SET q = q + 10 WHERE a = 2 RETURNING a, b, q", "[a,b,q]", "[2,1,13], [2,2,11]", 1},
      {"UPDATE c.t SET q = 0 WHERE a IN (2, 1) AND b IN (1) RETURNING a, b, q", "[a,b,q]", "[1,1,0], [2,1,0]", 1},
      {"UPDATE c.t SET q = 5 WHERE q = 1 RETURNING a, b", "[a,b]", "[1,1], [2,2]", 1},
      {"UPDATE c.t SET q = 6 WHERE u = 'y' RETURNING a, b", "[a,b]", "[2,2]", 1},
      {"DELETE FROM c.t WHERE a = 1 AND b > 1 RETURNING a, b", "[a,b]", "[1,2]", 1},
      {"DELETE FROM c.t WHERE a = 2 ORDER BY b DESC LIMIT 1 RETURNING a, b", "[a,b]", "[2,2]", 1},
      {"UPDATE c.t SET b = b + 1 WHERE a = 1", "1", "error: a row with this primary key (a, b) already exists", 1},
      {"UPDATE c.t SET b = b + 1 WHERE a = 1 ORDER BY b DESC RETURNING b", "b", "3, 2", 1},
      {"UPDATE c.t SET u = 'x' WHERE a = 2 AND b = 2", "1", "error: a row with these values of `unique_u` already exists",
       1},
      {"UPDATE c.t SET q = q - 2 WHERE a = 1 AND b = 1", "1", "error: CHECK constraint `check_1` failed: q >= 0", 1},
      // The WHERE still decides: a seek only narrows what is read.
      {"UPDATE c.t SET q = 9 WHERE a = 1 AND q > 1 RETURNING a, b", "[a,b]", "[1,2]", 1},
      {"UPDATE c.t SET q = 9 WHERE a = 1.5 RETURNING a, b", "[a,b]", "", 0},
      {"UPDATE c.t SET q = 9 WHERE b = 2 RETURNING a, b", "[a,b]", "[1,2], [2,2]", 0},
      {"DELETE FROM c.t WHERE q + 0 > 1 RETURNING a, b", "[a,b]", "[1,2], [2,1]", 0},
  };
  const std::string before = rows();
  for (const Case& c : cases) {
    ASSERT_TRUE(db_->begin_unit().has_value());
    in_tx_ = true;
    const std::uint64_t seeks = exec::sql_write_seeks();
    EXPECT_EQ(run("MATCH (c:C) CALL (c) SQL { " + c.sql + " } RETURN " + c.ret), c.want) << c.sql;
    EXPECT_EQ(exec::sql_write_seeks() - seeks, c.seeks) << c.sql;
    ASSERT_TRUE(db_->rollback_unit().has_value());
    in_tx_ = false;
    EXPECT_EQ(rows(), before) << "rolled back: " << c.sql;
  }
}

// Rows written earlier in the same transaction are found by the seek, and a
// rollback drops what the keyed writes did.
TEST_F(SqlWriteRows, ASeekSeesTheTransactionsOwnWrites) {
  const std::string before = rows();
  ASSERT_TRUE(db_->begin_unit().has_value());
  in_tx_ = true;
  EXPECT_EQ(run("MATCH (c:C) CALL (c) SQL { INSERT INTO c.t VALUES (3, 1, NULL, 4) } RETURN 1"), "1");
  EXPECT_EQ(run("MATCH (c:C) CALL (c) SQL { UPDATE c.t SET q = 7 WHERE a = 3 AND b = 1 RETURNING q } RETURN q"), "7");
  EXPECT_EQ(run("MATCH (c:C) CALL (c) SQL { UPDATE c.t SET q = 8 WHERE q = 7 RETURNING a } RETURN a"), "3");
  EXPECT_EQ(run("MATCH (c:C) CALL (c) SQL { DELETE FROM c.t WHERE a = 3 RETURNING q } RETURN q"), "8");
  ASSERT_TRUE(db_->rollback_unit().has_value());
  in_tx_ = false;
  EXPECT_EQ(rows(), before);
}

// A block run for many input rows compiles once for the table's schema and
// binds each row's values; another schema compiles anew.
TEST_F(SqlWriteRows, APerRowWriteCompilesOnce) {
  const std::uint64_t compiles = exec::sql_write_compiles();
  const std::uint64_t seeks = exec::sql_write_seeks();
  EXPECT_EQ(run("MATCH (c:C) UNWIND [1, 2, 1] AS k CALL (c, k) SQL { UPDATE c.t SET q = q + 1 WHERE a = $k AND b = 1 "
                "RETURNING q } RETURN collect(q) AS qs"),
            "[2,4,3]");
  EXPECT_EQ(exec::sql_write_compiles() - compiles, 1u);
  EXPECT_EQ(exec::sql_write_seeks() - seeks, 3u);
  ASSERT_EQ(run("CREATE (d:C) SET d.t = TABLE (a INTEGER PRIMARY KEY, b INTEGER, q INTEGER) RETURN 1"), "1");
  ASSERT_EQ(run("MATCH (d:C) WHERE size(d.t) = 0 CALL (d) SQL { INSERT INTO d.t VALUES (1, 1, 0) } RETURN 1"), "1");
  const std::uint64_t again = exec::sql_write_compiles();
  EXPECT_EQ(run("MATCH (c:C) WITH c ORDER BY size(c.t) UNWIND [1, 1] AS k CALL (c, k) SQL { UPDATE c.t SET q = q + 1 "
                "WHERE a = $k AND b = 1 } RETURN count(*) AS n"),
            "4");
  EXPECT_EQ(exec::sql_write_compiles() - again, 2u);
}

// Subqueries in the select list and the WHERE push scopes of their own while
// the outer SELECT is compiled; its key-ordered, LIMITed seek still reads its
// own FROM item afterwards (a sanitizer build catches a stale one).
TEST_F(SqlWriteRows, AKeyOrderedLimitBesideSubqueriesAnswers) {
  EXPECT_EQ(run("MATCH (c:C) CALL (c) SQL { SELECT a, b, (SELECT (SELECT (SELECT count(*) FROM c.t))) AS n FROM c.t "
                "WHERE a IN (SELECT a FROM c.t WHERE q > (SELECT min(q) FROM c.t)) ORDER BY a, b LIMIT 3 } "
                "RETURN [a, b, n] AS r"),
            "[1,1,4], [1,2,4], [2,1,4]");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
