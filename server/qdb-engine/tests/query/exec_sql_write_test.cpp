// SQL writes where the client's parameters meet the executor's hidden ones:
// a U+0001 parameter name is refused, a client map cannot pass for DEFAULT,
// and an explicit transaction keeps or drops what a write did; and the
// bound of the sql. calls' statement cache.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "db_test_util.h"
#include "query/exec/sql_api.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "temp_dir.h"
#include "value/cypher_literal.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

class SqlWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    exec::install_cypher_executor();
    db_ = testing::must_open(dir_ / "db", StorageEngine::Resident);
    ASSERT_TRUE(db_);
  }
  void TearDown() override {
    db_.reset();
    install_statement_executor(nullptr);
  }

  // The rows as Cypher literals joined by ", ", or "error: " and the text.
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

  bool in_tx_ = false;
  testing::TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(SqlWrite, HiddenParameterNamesCannotBeForged) {
  ASSERT_EQ(run("CREATE (c:C) SET c.t = TABLE (id INTEGER PRIMARY KEY, q INTEGER) RETURN 1"), "1");
  ASSERT_EQ(run("MATCH (c:C) CALL (c) SQL { INSERT INTO c.t VALUES (1, 10), (2, 20) } RETURN 1"), "1");
  Params forged;
  forged["\x01rows"] = Value::list({});
  forged["id"] = Value::integer(1);
  EXPECT_EQ(run("MATCH (c:C) CALL (c) SQL { UPDATE c.t SET q = 0 WHERE id = $id } RETURN 1", forged),
            "error: parameter names cannot begin with U+0001: such names are reserved for the engine");
  EXPECT_EQ(run("MATCH (c:C) CALL (c) SQL { SELECT sum(q) AS s FROM c.t } RETURN s"), "30");
}

// The maps that sql.query and sql.page take as parameters are client maps too.
TEST_F(SqlWrite, TheSqlCallsRefuseHiddenParameterNames) {
  ValueMap forged({MapEntry{"\x01rows", Value::integer(1)}});
  Params p;
  p["m"] = Value::map(forged);
  const std::string refusal = "error: parameter names cannot begin with U+0001: such names are reserved for the engine";
  EXPECT_EQ(run("CALL sql.query('SELECT 1 AS one', $m) YIELD row RETURN row.one", p), refusal);
  EXPECT_EQ(run("RETURN sql.value('SELECT 1', $m) AS v", p), refusal);
  ASSERT_EQ(run("CREATE (c:C) SET c.t = TABLE (id INTEGER PRIMARY KEY) RETURN 1"), "1");
  EXPECT_EQ(run("MATCH (c:C) CALL sql.page(c.t, {params: $m}) YIELD row RETURN row", p), refusal);
  EXPECT_EQ(run("CALL sql.query('SELECT 1 AS one', {x: 1}) YIELD row RETURN row.one"), "1");
}

// Long texts never enter the per-thread statement cache, and the cache is
// emptied before it grows past 256 entries.
TEST_F(SqlWrite, TheStatementCacheIsBounded) {
  Params p;
  p["q"] = Value::string("SELECT 7" + std::string(17 * 1024, ' '));
  const std::size_t before = exec::sql_statement_cache_size();
  EXPECT_EQ(run("RETURN sql.value($q) AS v", p), "7");
  EXPECT_EQ(exec::sql_statement_cache_size(), before);
  p["q"] = Value::string("SELECT 7" + std::string(16 * 1024 - 8, ' '));
  EXPECT_EQ(run("RETURN sql.value($q) AS v", p), "7");
  EXPECT_EQ(exec::sql_statement_cache_size(), before > exec::kSqlCacheEntries ? 1 : before + 1);
  std::size_t largest = 0;
  for (int i = 0; i < 300; ++i) {
    p["q"] = Value::string(fmt::format("SELECT {}", i));
    ASSERT_EQ(run("RETURN sql.value($q) AS v", p), std::to_string(i));
    largest = std::max(largest, exec::sql_statement_cache_size());
  }
  EXPECT_EQ(largest, exec::kSqlCacheEntries + 1);
}

TEST_F(SqlWrite, AClientMapIsNoDefaultMarker) {
  ASSERT_EQ(run("CREATE (c:C) SET c.t = TABLE (id INTEGER PRIMARY KEY, m MAP DEFAULT {k: 1}) RETURN 1"), "1");
  Params p;
  p["m"] = Value::map(ValueMap({MapEntry{"\x01" "default", Value::boolean(true)}}));
  EXPECT_EQ(run("MATCH (c:C) CALL (c) SQL { INSERT INTO c.t VALUES (1, $m), (2, DEFAULT) RETURNING id, m } "
                "RETURN id, size(keys(m)) AS n, m.k AS k",
                p),
            "1, 1, null, 2, 1, 1");
}

TEST_F(SqlWrite, ReadOnlyExecutionRefusesAWrite) {
  ASSERT_EQ(run("CREATE (c:C) SET c.t = TABLE (id INTEGER PRIMARY KEY) RETURN 1"), "1");
  auto q = parse_checked_query("MATCH (c:C) CALL (c) SQL { INSERT INTO c.t VALUES (1) } RETURN 1");
  ASSERT_TRUE(q.has_value());
  auto r = db_->run_read_only(*q, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "write query is not allowed in read-only execution");
  EXPECT_EQ(run("MATCH (c:C) RETURN size(c.t)"), "0");
}

TEST_F(SqlWrite, AnExplicitTransactionKeepsOrDropsTheWrite) {
  ASSERT_EQ(run("CREATE (c:C) SET c.t = TABLE (id INTEGER PRIMARY KEY, q INTEGER) RETURN 1"), "1");
  const std::string insert = "MATCH (c:C) CALL (c) SQL { INSERT INTO c.t VALUES (1, 5) RETURNING * } RETURN id, q";
  const std::string count = "MATCH (c:C) RETURN size(c.t)";
  ASSERT_TRUE(db_->begin_unit().has_value());
  in_tx_ = true;
  EXPECT_EQ(run(insert), "1, 5");
  // A failing statement inside the transaction undoes only itself.
  EXPECT_EQ(run(insert), "error: a row with this primary key (id) already exists");
  EXPECT_EQ(run(count), "1");
  ASSERT_TRUE(db_->rollback_unit().has_value());
  in_tx_ = false;
  EXPECT_EQ(run(count), "0");
  ASSERT_TRUE(db_->begin_unit().has_value());
  in_tx_ = true;
  EXPECT_EQ(run(insert), "1, 5");
  ASSERT_TRUE(db_->commit_unit().has_value());
  in_tx_ = false;
  EXPECT_EQ(run(count), "1");
}

// A DO UPDATE that reads only `t.col` and `excluded.col` is evaluated on the
// conflicting row without its query, and skips the checks its change cannot
// fail. Each case runs that form and the general one (the same SET with
// WHERE true, which keeps the query) on tables with the same rows: their
// answers and the rows they leave must agree.
TEST_F(SqlWrite, TheDirectUpsertAgreesWithTheQueryForm) {
  struct Case {
    const char* values;
    const char* target;
    const char* set;
  };
  const Case cases[] = {
      {"(1, 'x', 4)", "id", "q = t.q + excluded.q"},
      {"(1, 'x', 4), (2, 'y', 1), (1, 'z', 2)", "id", "q = t.q * 2 + excluded.q"},
      {"(1, 'x', 4)", "id", "q = t.q - 100"},               // CHECK fails
      {"(1, 'x', 4)", "id", "q = null"},                    // NOT NULL
      {"(1, 'x', 4)", "id", "q = 'text'"},                  // type
      {"(1, 'x', 4)", "id", "q = DEFAULT"},                 // the column's default
      {"(1, 'b', 4)", "id", "u = excluded.u"},              // unique conflict on another column
      {"(1, 'x', 4)", "id", "u = upper(t.u), q = excluded.q"},
      {"(1, 'x', 4)", "id", "id = t.id + 10"},              // the key changes
      {"(1, 'x', 4)", "id", "id = 2"},                      // onto another row's key
      {"(1, 'x', 4)", "id", "u = t.u, q = t.q"},            // nothing changes
      {"(1, null, 4)", "id", "u = excluded.u"},             // a null unique value
      {"(9, 'b', 4)", "u", "q = excluded.q + t.id"},        // conflict on the unique column
      {"(1, 'x', 4)", "id", "q = CASE WHEN excluded.q > t.q THEN excluded.q ELSE t.q END"},
      {"(1, 'x', 4)", "id", "q = q + 1"},                   // unqualified: the query form in both
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string answers[2];
    std::string rows[2];
    for (int general = 0; general < 2; ++general) {
      const std::string label = fmt::format("U{}_{}", n, general);
      ASSERT_EQ(run(fmt::format("CREATE (c:{}) SET c.t = TABLE (id INTEGER PRIMARY KEY, u STRING, q INTEGER NOT NULL "
                                "DEFAULT 5, UNIQUE (u), CHECK (q >= 0)) RETURN 1",
                                label)),
                "1");
      ASSERT_EQ(run(fmt::format("MATCH (c:{}) CALL (c) SQL {{ INSERT INTO c.t VALUES (1, 'a', 1), (2, 'b', 2) }} "
                                "RETURN 1",
                                label)),
                "1");
      answers[general] = run(fmt::format(
          "MATCH (c:{}) CALL (c) SQL {{ INSERT INTO c.t VALUES {} ON CONFLICT ({}) DO UPDATE SET {}{} "
          "RETURNING id, u, q }} RETURN id, u, q",
          label, c.values, c.target, c.set, general ? " WHERE true" : ""));
      rows[general] = run(fmt::format(
          "MATCH (c:{}) CALL (c) SQL {{ SELECT id, u, q FROM c.t ORDER BY id }} RETURN id, u, q", label));
    }
    EXPECT_EQ(answers[0], answers[1]) << c.set;
    EXPECT_EQ(rows[0], rows[1]) << c.set;
    ++n;
  }
  // A few answers pinned, so that agreeing on a wrong answer shows.
  EXPECT_EQ(run("MATCH (c:U0_0) CALL (c) SQL { SELECT q FROM c.t WHERE id = 1 } RETURN q"), "5");
  EXPECT_EQ(run("MATCH (c:U2_0) CALL (c) SQL { SELECT q FROM c.t WHERE id = 1 } RETURN q"), "1");
  EXPECT_EQ(run("MATCH (c:U5_0) CALL (c) SQL { SELECT q FROM c.t WHERE id = 1 } RETURN q"), "5");
  EXPECT_EQ(run("MATCH (c:U8_0) CALL (c) SQL { SELECT id FROM c.t ORDER BY id } RETURN id"), "2, 11");
}

// ALTER COLUMN TYPE rewrites rows under their own keys when no key and no
// indexed column changes, else deletes them first: either way, rolled back
// it leaves the old rows, committed it survives a reopen (which replays the
// log), and the unique indexes follow the rows.
TEST_F(SqlWrite, RewritesKeepRowsIndexesAndTheLog) {
  const std::string rows = "MATCH (c:C) CALL (c) SQL { SELECT id, q, w FROM c.t ORDER BY id } RETURN id, q, w";
  ASSERT_EQ(run("CREATE (c:C) SET c.t = TABLE (id INTEGER PRIMARY KEY, q INTEGER, w INTEGER, UNIQUE (q)) RETURN 1"),
            "1");
  ASSERT_EQ(run("MATCH (c:C) CALL (c) SQL { INSERT INTO c.t VALUES (1, 10, 1), (2, 20, 2), (3, null, 3) } RETURN 1"),
            "1");
  const std::string before = "1, 10, 1, 2, 20, 2, 3, null, 3";
  ASSERT_EQ(run(rows), before);
  auto index_holds = [&](const char* ten) {
    EXPECT_EQ(run(fmt::format("MATCH (c:C) CALL (c) SQL {{ INSERT INTO c.t VALUES (4, {}, 0) }} RETURN 1", ten)),
              "error: a row with these values of `unique_q` already exists");
    EXPECT_EQ(run(fmt::format("MATCH (c:C) CALL (c) SQL {{ SELECT id FROM c.t WHERE q = {} }} RETURN id", ten)), "1");
  };

  for (const char* column : {"w", "q"}) {
    SCOPED_TRACE(column);
    const std::string alter = fmt::format("MATCH (c:C) ALTER TABLE c.t ALTER COLUMN {} TYPE FLOAT", column);
    ASSERT_TRUE(db_->begin_unit().has_value());
    in_tx_ = true;
    EXPECT_EQ(run(alter), "");
    ASSERT_TRUE(db_->rollback_unit().has_value());
    in_tx_ = false;
    EXPECT_EQ(run(rows), before);
    index_holds("10");
  }
  // A conversion failing part way changes nothing.
  ASSERT_EQ(run("MATCH (c:C) CALL (c) SQL { UPDATE c.t SET w = -1 WHERE id = 3 } RETURN 1"), "1");
  EXPECT_EQ(run("MATCH (c:C) ALTER TABLE c.t ALTER COLUMN w TYPE INTEGER USING (CASE WHEN w < 0 THEN 'x' ELSE w END)")
                .substr(0, 7),
            "error: ");
  EXPECT_EQ(run(rows), "1, 10, 1, 2, 20, 2, 3, null, -1");

  EXPECT_EQ(run("MATCH (c:C) ALTER TABLE c.t ALTER COLUMN w TYPE FLOAT"), "");
  EXPECT_EQ(run("MATCH (c:C) ALTER TABLE c.t ALTER COLUMN q TYPE FLOAT"), "");
  const std::string after = "1, 10.0, 1.0, 2, 20.0, 2.0, 3, null, -1.0";
  EXPECT_EQ(run(rows), after);
  index_holds("10.0");

  db_.reset();
  db_ = testing::must_open(dir_ / "db", StorageEngine::Resident);
  ASSERT_TRUE(db_);
  EXPECT_EQ(run(rows), after);
  index_holds("10.0");
  // The old value's entry is gone: once row 1 moves off 10.0, 10.0 is free.
  EXPECT_EQ(run("MATCH (c:C) CALL (c) SQL { UPDATE c.t SET q = 11.0 WHERE id = 1 } RETURN 1"), "1");
  EXPECT_EQ(run("MATCH (c:C) CALL (c) SQL { INSERT INTO c.t VALUES (4, 10.0, 4.0) } RETURN 1"), "1");

  // A USING that moves rows onto each other's keys: every old row goes first.
  EXPECT_EQ(run("MATCH (c:C) ALTER TABLE c.t ALTER COLUMN id TYPE INTEGER USING (5 - id)"), "");
  EXPECT_EQ(run(rows), "1, 10.0, 4.0, 2, null, -1.0, 3, 20.0, 2.0, 4, 11.0, 1.0");
  EXPECT_EQ(run("MATCH (c:C) ALTER TABLE c.t ALTER COLUMN id TYPE INTEGER USING (id % 2)"),
            "error: a row with this primary key (id) already exists");
  EXPECT_EQ(run(rows), "1, 10.0, 4.0, 2, null, -1.0, 3, 20.0, 2.0, 4, 11.0, 1.0");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
