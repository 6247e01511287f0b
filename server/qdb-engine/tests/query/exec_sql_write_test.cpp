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

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
