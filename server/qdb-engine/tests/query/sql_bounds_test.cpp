// Hostile SQL texts: nesting past the limit is refused with a parse error,
// never a stack overflow, and the shapes that are as long as the text (chains
// of one operator, VALUES rows) parse, copy and free without recursion.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "query/parser/statement.h"
#include "query/sql/sql_block.h"
#include "query/sql/sql_compile.h"
#include "query/sql/sql_parser.h"
#include "query/sql/sql_render.h"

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

// Trees built in code rather than parsed: nested past the limit, the walks
// that recurse refuse them instead of running out of stack.
TEST(SqlBounds, DeepBuiltTreesAreRefusedByCopyAndRender) {
  constexpr std::size_t kDeep = 3'000;
  const auto column = [] { return SqlExpr(SqlExpr::Column{std::nullopt, "x"}); };
  std::vector<SqlExpr> trees;
  SqlExpr nots = column();
  SqlExpr cases = column();
  SqlExpr parens = column();  // x + (x + (x + ...)): only parentheses nest it so
  for (std::size_t i = 0; i < kDeep; ++i) {
    nots = SqlExpr(SqlExpr::Not{sql::SqlExprBox(std::move(nots))});
    SqlExpr::Case c;
    c.branches.push_back(SqlExpr::CaseBranch{sql::SqlExprBox(std::move(cases)), sql::SqlExprBox(column())});
    cases = SqlExpr(std::move(c));
    parens = SqlExpr(SqlExpr::Binary{SqlBinOp::Add, sql::SqlExprBox(column()), sql::SqlExprBox(std::move(parens))});
  }
  trees.push_back(std::move(nots));
  trees.push_back(std::move(cases));
  trees.push_back(std::move(parens));
  // Subqueries: (SELECT (SELECT ... )).
  SqlExpr sub = column();
  for (std::size_t i = 0; i < kDeep; ++i) {
    sql::Select core;
    core.items.push_back(sql::SelectItem{sql::SelectItem::Expr{std::move(sub), std::nullopt}});
    sql::Query q{{}, sql::QueryBody(std::move(core)), {}, std::nullopt, std::nullopt};
    sub = SqlExpr(SqlExpr::Subquery{sql::QueryBox(std::move(q))});
  }
  trees.push_back(std::move(sub));
  const std::string too_deep = "SQL: query nested too deeply";
  for (std::size_t i = 0; i < trees.size(); ++i) {
    EXPECT_EQ(copy_sql_expr(trees[i]).error().text(), too_deep) << i;
    EXPECT_EQ(check_sql_depth(trees[i]).error().text(), too_deep) << i;
  }
  // Rendering stops at the abbreviated CASE and subquery, so only the
  // other two nest it.
  EXPECT_EQ(sql_expr_to_text(trees[0]).error().text(), too_deep);
  EXPECT_EQ(sql_expr_to_text(trees[2]).error().text(), too_deep);
  // Taken apart in a loop: the destructors of these trees would recurse.
  for (SqlExpr& t : trees) {
    while (true) {
      std::optional<SqlExpr> inner;
      if (auto* n = std::get_if<SqlExpr::Not>(&t.v)) inner.emplace(std::move(*n->operand));
      else if (auto* c = std::get_if<SqlExpr::Case>(&t.v)) inner.emplace(std::move(*c->branches[0].when));
      else if (auto* b = std::get_if<SqlExpr::Binary>(&t.v)) inner.emplace(std::move(*b->right));
      else if (auto* q = std::get_if<SqlExpr::Subquery>(&t.v)) {
        auto& core = std::get<sql::Select>(q->query->body.v);
        inner.emplace(std::move(std::get<sql::SelectItem::Expr>(core.items[0].v).expr));
      }
      if (!inner) break;
      t = std::move(*inner);
    }
  }
}

// A compile over an outer row that has nothing in it.
struct EmptyOuter {
  Params params;
  SqlServices services{[](std::string_view) { return false; }, [](std::string_view) { return false; },
                       [](const Expr&) -> Result<Value> { return Value::null(); }, nullptr, &params};
};

TEST(SqlBounds, CompilingRefusesDeepTreesAndLoopsOverLongOnes) {
  EmptyOuter outer;
  // 100k VALUES rows: a UNION ALL chain as long as the list.
  constexpr std::size_t kRows = 100'000;
  std::string text = "VALUES (0, 'r0')";
  for (std::size_t i = 1; i < kRows; ++i) text += fmt::format(", ({}, 'r{}')", i, i);
  auto s = parse_sql_statement(text);
  ASSERT_TRUE(s) << s.error().text();
  {
    SqlCompileContext ctx(outer.services);
    auto compiled = compile_sql_query(ctx, std::get<sql::Query>(s->v));
    ASSERT_TRUE(compiled) << compiled.error().text();
    EXPECT_EQ(compiled->columns, (std::vector<std::string>{"column1", "column2"}));
    std::size_t parts = 1;
    const Query* part = &std::get<Clause::CallSubquery>(compiled->query.clauses.at(0).v).query.operator*();
    while (part->union_) {
      ASSERT_TRUE(part->union_->all);
      part = &*part->union_->next;
      ++parts;
    }
    EXPECT_EQ(parts, kRows);
  }
  // SELECT NOT NOT ... x, nested past the limit in code.
  SqlExpr deep = SqlExpr(SqlExpr::Column{std::nullopt, "x"});
  for (int i = 0; i < 3'000; ++i) deep = SqlExpr(SqlExpr::Not{sql::SqlExprBox(std::move(deep))});
  sql::Select core;
  core.items.push_back(sql::SelectItem{sql::SelectItem::Expr{std::move(deep), std::string("v")}});
  sql::Query q{{}, sql::QueryBody(std::move(core)), {}, std::nullopt, std::nullopt};
  {
    SqlCompileContext ctx(outer.services);
    auto compiled = compile_sql_query(ctx, q);
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error().text(), "SQL: query nested too deeply");
  }
  // Taken apart in a loop: its destructor would recurse.
  SqlExpr* top = &std::get<sql::SelectItem::Expr>(std::get<sql::Select>(q.body.v).items[0].v).expr;
  SqlExpr rest = std::move(*top);
  while (auto* n = std::get_if<SqlExpr::Not>(&rest.v)) {
    SqlExpr inner = std::move(*n->operand);
    rest = std::move(inner);
  }
}

TEST(SqlBounds, LongChainsRenderInALoop) {
  constexpr std::size_t kTerms = 100'000;
  std::string text = "x0";
  for (std::size_t i = 1; i < kTerms; ++i) text += " || x" + std::to_string(i);
  auto e = parse_sql_expression(text);
  ASSERT_TRUE(e);
  auto rendered = sql_expr_to_text(*e);
  ASSERT_TRUE(rendered) << rendered.error().text();
  EXPECT_EQ(*rendered, text);
  EXPECT_TRUE(check_sql_depth(*e));
  // Parsed trees within the limit pass the walks' check.
  auto deep = parse_sql_expression(repeat("(1 + ", 250) + "1" + repeat(")", 250));
  ASSERT_TRUE(deep);
  EXPECT_TRUE(copy_sql_expr(*deep));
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
