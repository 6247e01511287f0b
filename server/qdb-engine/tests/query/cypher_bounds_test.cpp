// Hostile statements: deep nesting must fail at a fixed depth and the
// backtracking shapes must stay within a linear number of steps.
#include <gtest/gtest.h>

#include <string>

#include "query/lexer.h"
#include "query/parser/expression.h"
#include "query/parser/statement.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

const std::string kTooDeep = "query nested too deeply";

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Parsed {
  bool ok;
  std::string error;
  std::uint64_t steps;
  std::uint64_t tokens;
};

Parsed parse_expr_text(const std::string& text) {
  auto tokens = lex_cypher(text);
  EXPECT_TRUE(tokens) << tokens.error().text();
  TokenCursor c(std::move(*tokens));
  auto e = parse_expression(c);
  return {e && c.at(Token::Kind::Eof), e ? "" : e.error().text(), c.steps(), c.token_count()};
}

TEST(CypherBounds, DeepNestingFailsAtAFixedDepth) {
  const std::size_t kHuge = 100'000;
  const std::string shapes[][2] = {
      {"(", ")"},
      {"[", "]"},
      {"- ", ""},
      {"NOT ", ""},
      {"{a: ", "}"},
      {"f(", ")"},
      {"CASE WHEN ", " THEN 1 END"},
      {"EXISTS { MATCH (n) WHERE ", " }"},
      {"[x IN ", " | x]"},
      {"(a {x: ", "})"},
      {"[(a {x: ", "})-->(b) | 1]"},
      {"reduce(s = ", ", x IN xs | s)"},
      {"any(x IN ", " WHERE x)"},
      {"x[", "]"},
      {"n {a: ", "}"},
      {"count { MATCH (n) RETURN ", " }"},
      {"TABLE (a INTEGER DEFAULT ", ")"},
      {"(1 + ", ")"},
      {"1 OR (", ")"},
  };
  for (const auto& s : shapes) {
    for (const std::size_t levels : {kMaxQueryDepth + 1, kHuge}) {
      const std::string text = repeat(s[0], levels) + "1" + repeat(s[1], levels);
      const Parsed p = parse_expr_text(text);
      EXPECT_FALSE(p.ok) << s[0] << levels;
      EXPECT_EQ(p.error, kTooDeep) << s[0] << levels;
    }
  }
}

TEST(CypherBounds, DepthLimitIsExact) {
  // Each parenthesis level is one nested expression, plus the outermost.
  const Parsed fits = parse_expr_text(repeat("(", kMaxQueryDepth - 1) + "1" + repeat(")", kMaxQueryDepth - 1));
  EXPECT_TRUE(fits.ok) << fits.error;
  const Parsed over = parse_expr_text(repeat("(", kMaxQueryDepth) + "1" + repeat(")", kMaxQueryDepth));
  EXPECT_EQ(over.error, kTooDeep);
}

// Chains of property reads and of null tests are read and walked in a loop,
// as operator chains are: however long, one level. The other suffixes of a
// chain (subscripts, IN and the other predicates) still nest a level each.
TEST(CypherBounds, PropertyAndNullTestChainsAreOneLevel) {
  const std::size_t kHuge = 100'000;
  const std::size_t fits = kMaxQueryDepth - 4;
  const std::string chains[] = {
      "x" + repeat(".y", kHuge),
      "(x)" + repeat(".y", kHuge),
      "$p" + repeat(".y", kHuge),
      "x" + repeat(" IS NULL", kHuge),
      "x" + repeat(" IS NOT NULL IS NULL", kHuge / 2),
      "x" + repeat(".y", kHuge) + repeat(" IS NOT NULL", kHuge),
      // Each subscript nests, and so does the run of reads after it.
      "x.y" + repeat("[0].y.y.y", fits / 2) + " IS NULL",
      repeat("(", fits) + "x" + repeat(".y", kHuge) + repeat(" IS NULL", kHuge) + repeat(")", fits),
  };
  for (const std::string& text : chains) {
    const Parsed p = parse_expr_text(text);
    EXPECT_TRUE(p.ok) << text.substr(0, 40) << ": " << p.error;
  }
  for (const std::string& text : {"x" + repeat("[0]", kHuge), "x" + repeat("[0].y", kHuge),
                                  "x" + repeat(" IN [1]", kHuge), "x" + repeat(" IS NULL IN [1]", kHuge),
                                  "x" + repeat(" STARTS WITH 'a'", kHuge)}) {
    EXPECT_EQ(parse_expr_text(text).error, kTooDeep) << text.substr(0, 40);
  }
  // Copy, debug form and destruction take the chains in a loop too.
  auto q = parse_query("RETURN x" + repeat(".y", kHuge) + " IS NULL" + repeat(" IS NOT NULL", kHuge) + " AS v");
  ASSERT_TRUE(q) << q.error().text();
  const Query copy = *q;
  EXPECT_EQ(debug_string(copy), debug_string(*q));
  // A flat list of any length is fine.
  EXPECT_TRUE(parse_expr_text("[1" + repeat(", 1", 100'000) + "]").ok);
}

// A chain of binary operators is read and walked in a loop: however long,
// it is one level, and only what its operands nest counts.
TEST(CypherBounds, OperatorChainsAreOneLevel) {
  const std::size_t kHuge = 100'000;
  const std::string kOps[] = {" OR ", " AND ", " XOR ", " + ", " - ", " * ", " / ", " % ", " = 1 OR "};
  for (const std::string& op : kOps) {
    EXPECT_TRUE(parse_expr_text("x" + repeat(op + "x", kHuge)).ok) << op;
    // Mixed precedence: each operand of the loose chain is a short tight one.
    EXPECT_TRUE(parse_expr_text("x" + repeat(op + "x * x", kHuge / 4)).ok) << op;
    // At the bottom of the deepest nesting that still fits.
    const std::size_t fits = kMaxQueryDepth - 2;
    const Parsed deep = parse_expr_text(repeat("(", fits) + "x" + repeat(op + "x", kHuge / 4) + repeat(")", fits));
    EXPECT_TRUE(deep.ok) << op << ": " << deep.error;
  }
  EXPECT_TRUE(parse_expr_text("SQL { SELECT 1 }" + repeat(" + SQL { SELECT 1 }", 10'000)).ok);
}

// Statements that nest through clauses rather than expressions.
TEST(CypherBounds, ClausesNestToTheSameLimit) {
  const std::size_t kHuge = 100'000;
  const std::string texts[] = {
      "RETURN " + repeat("EXISTS { RETURN ", kHuge) + "1" + repeat(" }", kHuge),
      repeat("FOREACH (x IN [1] | ", kHuge) + "CREATE ()" + repeat(")", kHuge),
      repeat("CALL { ", kHuge) + "RETURN 1" + repeat(" }", kHuge),
      repeat("CALL { ", kHuge) + "CREATE ()" + repeat(" } IN TRANSACTIONS", kHuge),
      "MATCH (n) WHERE " + repeat("NOT ", kHuge) + "true RETURN n",
      "MERGE (n {a: " + repeat("[", kHuge) + repeat("]", kHuge) + "})",
      "ALTER TABLE n.t ADD c INTEGER DEFAULT " + repeat("(", kHuge) + "1" + repeat(")", kHuge),
      "MATCH (a)" + repeat("-->(b)", 10) + " WHERE " + repeat("a.x + (", kHuge) + "1" + repeat(")", kHuge) +
          " RETURN a",
      "CALL p(" + repeat("f(", kHuge) + repeat(")", kHuge + 1),
      "UNWIND " + repeat("[x IN ", kHuge) + "[]" + repeat(" | x]", kHuge) + " AS y RETURN y",
  };
  for (const auto& text : texts) {
    auto q = parse_query(text);
    ASSERT_FALSE(q) << text.substr(0, 40);
    EXPECT_EQ(q.error().text(), kTooDeep) << text.substr(0, 40);
  }
}

// The parts of a UNION chain are read and walked in a loop, whatever their
// number; a part still nests on its own.
TEST(CypherBounds, UnionChainsAreNotNesting) {
  for (const char* link : {" UNION RETURN 1", " UNION ALL RETURN 1"}) {
    auto q = parse_query("RETURN 1" + repeat(link, 100'000));
    ASSERT_TRUE(q) << link << ": " << q.error().text();
    const Query copy = *q;
    EXPECT_EQ(debug_string(copy), debug_string(*q)) << link;
  }
}

// Statements just inside the limit: every walk over the tree they give
// (copy, debug form, destruction) recurses as deep as the tree, and must
// have the stack for it, in the sanitizer build too.
TEST(CypherBounds, TreesAtTheLimitCanBeWalked) {
  const std::size_t n = kMaxQueryDepth - 8;
  const std::string texts[] = {
      "RETURN 1" + repeat(" UNION RETURN 1", n),
      "RETURN " + repeat("(", n) + "1" + repeat(")", n),
      "RETURN 1" + repeat(" - 1", 100'000),
      "RETURN 1" + repeat(" - (1", n / 2) + repeat(")", n / 2),
      "RETURN x" + repeat(".y", n),
      "RETURN " + repeat("- ", n) + "1",
      "MATCH (n) WHERE " + repeat("NOT ", n) + "true RETURN n",
      "RETURN " + repeat("[", n / 2) + repeat("]", n / 2),
      "RETURN " + repeat("{a: ", n / 2) + "1" + repeat("}", n / 2),
      repeat("FOREACH (x IN [1] | ", n) + "CREATE ()" + repeat(")", n),
      repeat("CALL { ", n) + "RETURN 1 AS x" + repeat(" }", n),
      "RETURN " + repeat("EXISTS { RETURN ", n / 4) + "1" + repeat(" }", n / 4),
      "RETURN " + repeat("EXISTS { (a)-[:R {w: ", n / 8) + "1" + repeat("}]->(b) }", n / 8),
  };
  for (const auto& text : texts) {
    auto q = parse_query(text);
    ASSERT_TRUE(q) << text.substr(0, 40) << ": " << q.error().text();
    {
      const Query copy = *q;
      EXPECT_EQ(debug_string(copy), debug_string(*q)) << text.substr(0, 40);
    }
    q = Query{};
  }
}

// The cursor's budget, with the few tokens a rule may take between checks.
std::uint64_t kBound(const Parsed& p) { return 65 * p.tokens + 1024; }

// A hostile shape either parses or meets one of the two bounds.
bool bounded(const Parsed& p) { return p.ok || p.error == "statement too complex" || p.error == kTooDeep; }

// `(a {x: (a {x: ... })})`: each level is first read as a pattern whose
// property value is the next level, then again as a parenthesised map
// projection. Without memory of the failed attempts this is 2^n work.
TEST(CypherBounds, BacktrackingStaysLinear) {
  for (const std::size_t n : {10u, 20u, 40u, 100u}) {
    const std::string text = repeat("(a {x: ", n) + "1" + repeat("})", n);
    const Parsed p = parse_expr_text(text);
    EXPECT_TRUE(bounded(p)) << n << ": " << p.error;
    EXPECT_LE(p.steps, kBound(p)) << n;
    if (n <= 40) {
      EXPECT_TRUE(p.ok) << n << ": " << p.error;
    }
  }
  for (const std::size_t n : {10u, 40u, 100u}) {
    // The same through comprehension and short subquery attempts.
    const std::string brackets = repeat("[(a {x: ", n) + "1" + repeat("})]", n);
    const Parsed b = parse_expr_text(brackets);
    EXPECT_TRUE(bounded(b)) << n << ": " << b.error;
    EXPECT_LE(b.steps, kBound(b)) << n;
    const std::string exists = repeat("EXISTS { MATCH (a {x: ", n) + "1" + repeat("}) RETURN 1 }", n);
    const Parsed e = parse_expr_text(exists);
    EXPECT_TRUE(bounded(e)) << n << ": " << e.error;
    EXPECT_LE(e.steps, kBound(e)) << n;
  }
}

TEST(CypherBounds, OrdinaryStatementsUseFewSteps) {
  const std::string text =
      "MATCH (a:Person {name: $n})-[r:KNOWS*1..3]->(b) WHERE a.age > 3 AND b.x IN [1, 2, 3] "
      "RETURN a, [(a)-->(c) | c.name] AS friends, count(*) AS n ORDER BY n DESC LIMIT 10";
  auto tokens = lex_cypher(text);
  ASSERT_TRUE(tokens);
  const std::size_t count = tokens->size();
  TokenCursor c(std::move(*tokens));
  auto q = parse_statement(c);
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_LE(c.steps(), 8 * count);
}

}  // namespace
}  // namespace qdb
