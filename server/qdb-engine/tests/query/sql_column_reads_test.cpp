// A SQL block over one stored table reads the columns it names column-wise,
// and answers what its row-by-row query answers: NULLs, kinds, deleted rows,
// the rows a transaction has written but not committed, and the errors.
#include <gtest/gtest.h>

#include <string>

#include "db_test_util.h"
#include "query/exec/sql_column_reads.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "temp_dir.h"
#include "value/cypher_literal.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

class SqlColumnReads : public ::testing::Test {
 protected:
  void SetUp() override {
    exec::install_cypher_executor();
    db_ = testing::must_open(dir_ / "db", StorageEngine::Resident);
    ASSERT_TRUE(db_);
  }
  void TearDown() override {
    exec::set_sql_column_reads_enabled(true);
    db_.reset();
    install_statement_executor(nullptr);
  }

  std::string run(const std::string& text) {
    auto q = parse_checked_query(text);
    if (!q) return "error: " + q.error().text();
    auto r = in_tx_ ? db_->run_in_transaction(*q, {}) : db_->run_autocommit(*q, {});
    if (!r) return "error: " + r.error().text();
    std::string out;
    for (const auto& row : r->rows) {
      out += "[";
      for (const Value& v : row) out += cypher_literal(v).value_or("?") + ";";
      out += "]";
    }
    return out;
  }

  // The block's answer both ways; fails unless the column read was taken
  // exactly when `columnar` says, over every row of the table.
  void expect_same(const std::string& sql, bool columnar, bool error, std::uint64_t rows) {
    const std::string q = "MATCH (c:C) CALL (c) SQL { " + sql + " } RETURN *";
    const std::uint64_t before = exec::sql_column_read_rows();
    const std::string fast = run(q);
    EXPECT_EQ(exec::sql_column_read_rows() - before, columnar ? rows : 0) << sql;
    exec::set_sql_column_reads_enabled(false);
    const std::string slow = run(q);
    exec::set_sql_column_reads_enabled(true);
    EXPECT_EQ(fast, slow) << sql;
    EXPECT_FALSE(slow.empty()) << sql;
    EXPECT_EQ(fast.starts_with("error: "), error) << sql << ": " << fast;
  }

  bool in_tx_ = false;
  testing::TempDir dir_;
  std::unique_ptr<Database> db_;
};

struct Case {
  const char* sql;
  bool columnar;
  bool error = false;
};
const Case kCases[] = {
    {"SELECT sum(n) AS a, count(*) AS b, count(n) AS c, sum(f) AS d, avg(n) AS e FROM c.t", true},
    {"SELECT sum(length(s)) AS a, min(s) AS b, max(f) AS c, total(f) AS d FROM c.t", true},
    {"SELECT sum(instr(s, 'b')) AS a, sum(cos(f)) AS b FROM c.t", true},
    {"SELECT id, s, n + 1 AS m FROM c.t WHERE n > 1 OR s IS NULL ORDER BY id DESC LIMIT 4", true},
    {"SELECT n, count(*) AS k, sum(f) AS v FROM c.t GROUP BY n ORDER BY n NULLS FIRST", true},
    {"SELECT DISTINCT n FROM c.t ORDER BY n", true},
    {"SELECT sum(f) FILTER (WHERE n IS NOT NULL) AS v, count(*) FILTER (WHERE s LIKE 'a%') AS w FROM c.t", true},
    {"SELECT upper(s) AS u, f * 2 AS g FROM c.t WHERE n <> 3 AND f IS NOT NULL", true},
    {"SELECT * FROM c.t ORDER BY id", true},
    {"SELECT id FROM c.t LIMIT 2", true},
    {"SELECT sum(s) AS a, sum(cos(s)) AS b FROM c.t", true, true},
    {"SELECT sum(n) AS a, max(substr(s, n)) AS b FROM c.t", true},
    {"SELECT sum(cos(s)) AS a FROM c.t", true, true},
    {"SELECT sum(s) AS v FROM c.t", true, true},
    {"SELECT id / (n - n) AS v FROM c.t WHERE n IS NOT NULL", true, true},
    {"SELECT id FROM c.t WHERE id = 4", false},
    {"SELECT s FROM c.t WHERE id BETWEEN 2 AND 6", false},
    {"SELECT x.id FROM c.t AS x JOIN c.t AS y ON x.id = y.n ORDER BY 1", false},
    {"SELECT id FROM c.t WHERE n IN (SELECT n FROM c.t WHERE id < 5) ORDER BY id", false},
};

TEST_F(SqlColumnReads, ABlockOverAStoredTableReadsItsColumnsAsItsRowsWouldGiveThem) {
  ASSERT_EQ(run("CREATE (c:C) SET c.t = TABLE (id INTEGER PRIMARY KEY, n INTEGER, s STRING, f FLOAT, b BOOLEAN) "
                "RETURN 1"),
            "[1;]");
  ASSERT_EQ(run("MATCH (c:C) CALL (c) SQL { INSERT INTO c.t VALUES (1, 2, 'abc', 0.5, true), (2, NULL, 'b\u00e9b', "
                "-1.25, NULL), (3, 3, NULL, NULL, false), (4, 2, '\U0001F600a', 2.0, true), (5, -7, '', 1e300, "
                "NULL), (6, 3, 'cab', -0.0, false), (7, NULL, NULL, NULL, NULL) } RETURN 1"),
            "[1;]");
  ASSERT_EQ(run("MATCH (c:C) CALL (c) SQL { DELETE FROM c.t WHERE id = 5 } RETURN 1"), "[1;]");
  for (const Case& c : kCases) expect_same(c.sql, c.columnar, c.error, 6);

  // Rows written before a column was added are read under the new schema.
  ASSERT_EQ(run("MATCH (c:C) ALTER TABLE c.t ADD COLUMN z INTEGER DEFAULT 5 RETURN 1"), "[1;]");
  ASSERT_EQ(run("MATCH (c:C) CALL (c) SQL { INSERT INTO c.t VALUES (9, 1, 'z', 1.5, true, 7) } RETURN 1"), "[1;]");
  expect_same("SELECT sum(z) AS a, count(z) AS b, sum(length(s)) AS c FROM c.t", true, false, 7);
  expect_same("SELECT id, z FROM c.t WHERE z > 5", true, false, 7);
  ASSERT_EQ(run("MATCH (c:C) CALL (c) SQL { DELETE FROM c.t WHERE id = 9 } RETURN 1"), "[1;]");
  for (const Case& c : kCases) expect_same(c.sql, c.columnar, c.error, 6);

  // Rows this transaction wrote and has not committed, updated and deleted
  // rows among them, are read as its own UNWIND reads them.
  ASSERT_TRUE(db_->begin_unit().has_value());
  in_tx_ = true;
  ASSERT_EQ(run("MATCH (c:C) CALL (c) SQL { INSERT INTO c.t (id, n, s, f, b) VALUES (8, 9, 'new', 4.5, true) } RETURN 1"), "[1;]");
  ASSERT_EQ(run("MATCH (c:C) CALL (c) SQL { UPDATE c.t SET s = 'moved', n = NULL WHERE id = 1 } RETURN 1"), "[1;]");
  ASSERT_EQ(run("MATCH (c:C) CALL (c) SQL { DELETE FROM c.t WHERE id = 6 } RETURN 1"), "[1;]");
  for (const Case& c : kCases) expect_same(c.sql, c.columnar, c.error, 6);
  ASSERT_TRUE(db_->rollback_unit().has_value());
  in_tx_ = false;
  EXPECT_EQ(run("MATCH (c:C) CALL (c) SQL { SELECT count(*) AS k, min(s) AS m FROM c.t } RETURN k, m"),
            "[6;'abc';]");
}

// A key seek per outer row runs directly, without the block's clauses, and
// gives what they give: a key found, a key missing, a NULL key, a filter
// beside the key, and a key of another kind.
TEST_F(SqlColumnReads, AKeySeekPerOuterRowIsDirect) {
  ASSERT_EQ(run("CREATE (c:C) SET c.t = TABLE (id INTEGER PRIMARY KEY, s STRING, n INTEGER) RETURN 1"), "[1;]");
  ASSERT_EQ(run("MATCH (c:C) CALL (c) SQL { INSERT INTO c.t VALUES (1, 'a', 1), (2, NULL, 2), (3, 'c', NULL) } "
                "RETURN 1"),
            "[1;]");
  struct Seek {
    const char* sql;
    bool direct;
  };
  const Seek seeks[] = {
      {"SELECT s AS v FROM c.t WHERE id = $k", true},
      {"SELECT s AS v, n + $k AS w FROM c.t WHERE id = $k AND n > 1", true},
      {"SELECT count(*) AS v FROM c.t WHERE id = $k", false},
      {"SELECT s AS v FROM c.t WHERE id = $k ORDER BY s", false},
      {"SELECT s AS v FROM c.t", false},
  };
  for (const Seek& c : seeks) {
    const std::string q =
        std::string("MATCH (c:C) UNWIND [1, 2, 4, null, 2.0, 'x'] AS k CALL (c, k) SQL { ") + c.sql + " } RETURN *";
    const std::uint64_t before = exec::sql_direct_seek_runs();
    const std::string fast = run(q);
    EXPECT_EQ(exec::sql_direct_seek_runs() - before, c.direct ? 6u : 0u) << c.sql;
    exec::set_sql_column_reads_enabled(false);
    const std::string slow = run(q);
    exec::set_sql_column_reads_enabled(true);
    EXPECT_EQ(fast, slow) << c.sql;
    EXPECT_FALSE(slow.empty()) << c.sql;
  }
}

// A block run once per outer row through its kept plan gets each row's own
// values, and a source whose columns differ from the last row's is compiled
// afresh: the answers are those of the block run alone for each row.
TEST_F(SqlColumnReads, ABlockPerOuterRowFollowsEachRowsValuesAndShapes) {
  EXPECT_EQ(run("UNWIND [1, 2, 3] AS x RETURN SQL { SELECT $x + 1 } + SQL { SELECT $x * 10 } AS v"),
            "[12;][23;][34;]");
  const char* tables[] = {
      "TABLE (id INTEGER PRIMARY KEY, s STRING)",
      "TABLE (id INTEGER PRIMARY KEY, s STRING, extra INTEGER)",
      "TABLE (id INTEGER PRIMARY KEY, x STRING)",
      "TABLE (id INTEGER PRIMARY KEY, s STRING)",
      "TABLE (s STRING, id INTEGER PRIMARY KEY)",
  };
  const char* rows[] = {"(1, 'a')", "(2, 'b', 7)", "(3, 'c')", "(4, 'd')", "('e', 5)"};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(run("CREATE (n:S {i: " + std::to_string(i) + "}) SET n.t = " + tables[i] + " RETURN 1"), "[1;]");
    ASSERT_EQ(run("MATCH (n:S {i: " + std::to_string(i) + "}) CALL (n) SQL { INSERT INTO n.t VALUES " + rows[i] +
                  " } RETURN 1"),
              "[1;]");
  }
  const std::string blocks[] = {
      "COLLECT SQL { SELECT * FROM n.t }",
      "COLLECT SQL { SELECT * FROM n.t WHERE id = $j }",
  };
  for (const std::string& block : blocks) {
    std::string alone;
    for (int i = 0; i < 5; ++i) {
      alone += run("MATCH (n:S {i: " + std::to_string(i) + "}) WITH n, n.i + 1 AS j RETURN n.i, " + block);
    }
    EXPECT_EQ(run("MATCH (n:S) WITH n, n.i + 1 AS j ORDER BY n.i RETURN n.i, " + block), alone) << block;
    EXPECT_NE(alone.find("`extra`:7"), std::string::npos) << alone;
    EXPECT_NE(alone.find("`x`:'c'"), std::string::npos) << alone;
  }
  // The seek's direct form over the same tables, one key per row.
  const std::string q = "MATCH (n:S) WITH n ORDER BY n.i UNWIND [1, 2, 3, 4, 5] AS k "
                        "CALL (n, k) SQL { SELECT id AS v FROM n.t WHERE id = $k } RETURN n.i AS i, k, v";
  const std::uint64_t before = exec::sql_direct_seek_runs();
  const std::string fast = run(q);
  EXPECT_EQ(exec::sql_direct_seek_runs() - before, 25u);
  exec::set_sql_column_reads_enabled(false);
  const std::string slow = run(q);
  exec::set_sql_column_reads_enabled(true);
  EXPECT_EQ(fast, slow);
  EXPECT_EQ(fast, "[0;1;1;][1;2;2;][2;3;3;][3;4;4;][4;5;5;]");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
