// Hostile SQL texts: nesting past the limit is refused with a parse error,
// never a stack overflow, and the shapes that are as long as the text (chains
// of one operator, VALUES rows) parse, copy and free without recursion.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "query/parser/statement.h"
#include "query/sql/sql_block.h"
#include "query/sql/sql_parser.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using sql::SqlExpr;

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string error_of(std::string_view text) {
  auto s = parse_sql_statement(text);
  return s ? "parsed" : s.error().text();
}

TEST(SqlBounds, DeepNestingIsRefused) {
  const std::string too_deep = "SQL: query nested too deeply";
  const std::string cases[] = {
      "SELECT " + repeat("(", 10'000) + "1" + repeat(")", 10'000),
      "SELECT " + repeat("NOT ", 100'000) + "TRUE",
      "SELECT " + repeat("- ", 100'000) + "1",
      repeat("SELECT (", 10'000) + "SELECT 1" + repeat(")", 10'000),
      "SELECT 1 FROM " + repeat("(SELECT 1 FROM ", 10'000) + "t" + repeat(")", 10'000),
      repeat("WITH a AS (", 10'000) + "SELECT 1" + repeat(") SELECT 1", 10'000),
      "SELECT " + repeat("CASE WHEN ", 10'000) + "1" + repeat(" THEN 1 END", 10'000),
      "SELECT " + repeat("f(", 10'000) + "1" + repeat(")", 10'000),
      "SELECT 1" + repeat("::INT", 100'000),
      "SELECT 1" + repeat(" IS NULL", 100'000),
      "SELECT 1 WHERE x" + repeat(" IN (1)", 100'000),
      repeat("(", 10'000) + "SELECT 1" + repeat(")", 10'000),
  };
  for (const std::string& text : cases) EXPECT_EQ(error_of(text), too_deep) << text.substr(0, 40);
  // Within the limit the same shapes parse.
  EXPECT_EQ(error_of("SELECT " + repeat("(", 200) + "1" + repeat(")", 200)), "parsed");
  EXPECT_EQ(error_of(repeat("SELECT (", 100) + "SELECT 1" + repeat(")", 100)), "parsed");
}

// The left spine of a chain, top down.
std::vector<const SqlExpr::Binary*> spine(const SqlExpr& e) {
  std::vector<const SqlExpr::Binary*> out;
  const SqlExpr* cur = &e;
  while (const auto* b = cur->as<SqlExpr::Binary>()) {
    out.push_back(b);
    cur = &*b->left;
  }
  return out;
}

TEST(SqlBounds, LongOperatorChainsParseCopyAndFree) {
  constexpr std::size_t kTerms = 50'000;
  for (const auto& [sep, op] : {std::pair{" OR ", SqlBinOp::Or}, std::pair{" + ", SqlBinOp::Add},
                                std::pair{" AND ", SqlBinOp::And}, std::pair{" || ", SqlBinOp::Concat}}) {
    std::string text = "x0";
    for (std::size_t i = 1; i < kTerms; ++i) text += std::string(sep) + "x" + std::to_string(i);
    auto e = parse_sql_expression(text);
    ASSERT_TRUE(e) << sep << e.error().text();
    const SqlExpr copy = *e;
    for (const SqlExpr* tree : std::initializer_list<const SqlExpr*>{&*e, &copy}) {
      const auto links = spine(*tree);
      ASSERT_EQ(links.size(), kTerms - 1) << sep;
      for (const auto* b : links) ASSERT_EQ(b->op, op) << sep;
      // Left-associative: the last term is the top's right operand, the first
      // the bottom's left.
      EXPECT_EQ(links.front()->right->as<SqlExpr::Column>()->name, "x" + std::to_string(kTerms - 1));
      EXPECT_EQ(links.back()->left->as<SqlExpr::Column>()->name, "x0");
    }
    const std::string dbg = sql::debug_string(copy);
    EXPECT_TRUE(dbg.starts_with("Binary(")) << sep;
    EXPECT_TRUE(dbg.ends_with("name: \"x" + std::to_string(kTerms - 1) + "\" })")) << sep;
  }
}

TEST(SqlBounds, HundredThousandValuesRowsParseCopyAndFree) {
  constexpr std::size_t kRows = 100'000;
  std::string text = "INSERT INTO c.t (a, b) VALUES (0, 'r0')";
  for (std::size_t i = 1; i < kRows; ++i) text += fmt::format(", ({}, 'r{}')", i, i);
  auto s = parse_sql_statement(text);
  ASSERT_TRUE(s) << s.error().text();
  const SqlStatement copy = *s;
  const auto& source = std::get<sql::Insert>(copy.v).source;
  const sql::QueryBody* body = &std::get<sql::QueryBox>(source.v)->body;
  std::size_t links = 0;
  const sql::QueryBody* last_right = nullptr;
  while (const auto* op = std::get_if<sql::QueryBody::SetOp>(&body->v)) {
    ASSERT_EQ(op->op, sql::SetOpKind::Union);
    ASSERT_TRUE(op->all);
    if (last_right == nullptr) last_right = &*op->right;
    body = &*op->left;
    ++links;
  }
  EXPECT_EQ(links, kRows - 1);
  // The first row is the innermost left operand, the last the top's right.
  const auto& first = std::get<sql::Select>(body->v);
  const auto& last = std::get<sql::Select>(last_right->v);
  ASSERT_EQ(first.items.size(), 2u);
  EXPECT_EQ(sql::debug_string(std::get<sql::SelectItem::Expr>(first.items[1].v).expr), "Literal(String(\"r0\"))");
  EXPECT_EQ(std::get<sql::SelectItem::Expr>(last.items[1].v).alias, "column2");
  EXPECT_EQ(sql::debug_string(std::get<sql::SelectItem::Expr>(last.items[0].v).expr),
            "Literal(Int(" + std::to_string(kRows - 1) + "))");
  EXPECT_GT(sql::debug_string(copy).size(), kRows * 100);
}

TEST(SqlBounds, HugeNamesComeBackCut) {
  const std::string name(1 << 20, 'n');
  const std::string cut = std::string(64, 'n') + "\u2026";
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT 1 AS a \"" + name + "\"", "SQL: expected the end of the SQL block, found \"" + cut + "\""},
      {"SELECT 1 FROM t a " + name, "SQL: expected the end of the SQL block, found '" + cut + "'"},
      {"SELECT 1 '" + name + "'", "SQL: expected the end of the SQL block, found '" + cut + "'"},
      {"WITH \"" + name + "\" AS (SELECT 1), \"" + name + "\" AS (SELECT 2) SELECT 1",
       "SQL: CTE '" + cut + "' is defined twice"},
      {"INSERT INTO c.t (\"" + name + "\", \"" + name + "\") VALUES (1, 2)", "SQL: column " + cut + " is listed twice"},
      {"SELECT a." + name + ".c", "SQL: 'a." + std::string(62, 'n') + "\u2026' is not a column; write table.column"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of(text), error) << text.substr(0, 40);
}

// Through the Cypher parser: value blocks refuse table changes as their
// statement says, CALL blocks keep the change they parsed.
TEST(SqlBounds, CypherBlocksCarryTheirStatement) {
  auto refused = parse_query("RETURN SQL { INSERT INTO c.t VALUES (1) } AS v");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "SQL: INSERT changes a table, so it runs in CALL (c) SQL { \u2026 }, not in SQL { \u2026 }");
  auto bad = parse_query("RETURN SQL { SELECT FROM } AS v");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "SQL: expected an expression, found 'FROM'");
  // A block deep in a statement nests on: both limits, at once, still fit
  // the stack.
  const std::string deep = "RETURN " + repeat("(", 200) + "SQL { SELECT " + repeat("(", 250) + "1" + repeat(")", 250) +
                           " }" + repeat(")", 200) + " AS v";
  auto nested = parse_query(deep);
  EXPECT_TRUE(nested) << nested.error().text();
  const std::pair<std::string_view, std::size_t> calls[] = {
      {"INSERT INTO c.t VALUES (1)", 1}, {"UPDATE c.t SET a = 1", 2}, {"DELETE FROM c.t", 3}, {"SELECT 1", 0}};
  for (const auto& [sql, variant] : calls) {
    auto q = parse_query(fmt::format("MATCH (c) CALL (c) SQL {{ {} }} RETURN 1", sql));
    ASSERT_TRUE(q) << sql << ": " << q.error().text();
    const auto* call = std::get_if<Clause::CallSql>(&q->clauses.at(1).v);
    ASSERT_NE(call, nullptr) << sql;
    EXPECT_EQ(call->block->stmt.v.index(), variant) << sql;
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
