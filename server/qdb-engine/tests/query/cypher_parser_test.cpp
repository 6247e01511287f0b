/*
 * Parses Cypher path patterns and whole statements and checks the resulting trees. Pattern texts
 * go through `pattern`, which lexes, parses one part and prints it in debug form, so a tree or an
 * error message is compared as plain text. For simple relationships the expected text is assembled
 * by `path` around a piece from `rel`, while quantified groups are spelled out in full. Hidden
 * variable names and UNION chains are checked on the parsed objects themselves. A change to the
 * debug form therefore shows up here as failures even if parsing is unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "query/lexer.h"
#include "query/parser/pattern.h"
#include "query/parser/statement.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// One pattern part in debug form.
std::string pattern(std::string_view text) {
  auto tokens = lex_cypher(text);
  if (!tokens) return "error: " + tokens.error().text();
  // The cursor takes over the token list, so `tokens` must not be read after this.
  TokenCursor c(std::move(*tokens));
  auto p = parse_pattern_part(c);
  if (!p) return "error: " + p.error().text();
  std::string out = debug_string(*p);
  // The parser stops after one part without demanding the end of the text. Printing the first
  // unread token keeps a case that stops too early from matching its expected tree.
  if (!c.at(Token::Kind::Eof)) out += " | rest: " + c.peek().debug_string();
  return out;
}

// In the error table `tree` holds the message without its "error: " prefix. The views must refer
// to literals, as a temporary string would be gone before the comparison.
struct Case {
  std::string_view text;
  std::string_view tree;
};

// Both constants must match the debug form letter for letter. They describe bare nodes, so `path`
// suits only patterns from `(a)` to `(b)` without labels, properties or WHERE.
constexpr std::string_view kNodeA = "NodePattern { var: Some(\"a\"), labels: [], props: [], where_: None }";
constexpr std::string_view kNodeB = "NodePattern { var: Some(\"b\"), labels: [], props: [], where_: None }";

// Arguments are pieces of debug text and not plain values: a variable r is passed as `Some("r")`
// and an absent one as `None`. `quantified` is fixed to None, because a quantifier on a single
// relationship is stored in `length`.
std::string rel(std::string_view var, std::string_view types, std::string_view dir, std::string_view length,
                std::string_view props = "[]", std::string_view where = "None") {
  return "RelPattern { var: " + std::string(var) + ", types: " + std::string(types) + ", props: " + std::string(props) +
         ", dir: " + std::string(dir) + ", length: " + std::string(length) + ", where_: " + std::string(where) +
         ", quantified: None }";
}

// `shortest` tells three cases apart: None for a plain pattern, `Some(false)` for shortestPath and
// `Some(true)` for allShortestPaths.
std::string path(std::string_view path_var, std::string_view rel_text, std::string_view shortest = "None") {
  return "Pattern { path_var: " + std::string(path_var) + ", start: " + std::string(kNodeA) + ", steps: [(" +
         std::string(rel_text) + ", " + std::string(kNodeB) + ")], shortest: " + std::string(shortest) + " }";
}

TEST(CypherPattern, Relationships) {
  // The rows own their strings because `path` returns a temporary, which a view in `Case` would
  // outlive. The two ways to write a length differ when the lower bound is left out: `*..2` keeps
  // min as None, while `{,3}` stores 0. An exact count fills both bounds, so `*3` and `{3}` give
  // min 3 and max 3. Arrowheads at both ends mean the same as none, Undirected. A property key
  // given twice is kept twice, in the order written.
  const std::string cases[][2] = {
      {"p = (a)-[:KNOWS*1..3]->(b)",
       path("Some(\"p\")", rel("None", "[\"KNOWS\"]", "Right", "Some(VarLength { min: Some(1), max: Some(3) })"))},
      {"shortestPath((a)-[*]-(b))",
       path("None", rel("None", "[]", "Undirected", "Some(VarLength { min: None, max: None })"), "Some(false)")},
      {"allShortestPaths((a)-->(b))", path("None", rel("None", "[]", "Right", "None"), "Some(true)")},
      {"(a)<-[*..2]-(b)", path("None", rel("None", "[]", "Left", "Some(VarLength { min: None, max: Some(2) })"))},
      {"(a)-[*3]->(b)", path("None", rel("None", "[]", "Right", "Some(VarLength { min: Some(3), max: Some(3) })"))},
      {"(a)-[*2..]->(b)", path("None", rel("None", "[]", "Right", "Some(VarLength { min: Some(2), max: None })"))},
      {"(a)-[*4294967295]->(b)",
       path("None", rel("None", "[]", "Right", "Some(VarLength { min: Some(4294967295), max: Some(4294967295) })"))},
      {"(a)<--(b)", path("None", rel("None", "[]", "Left", "None"))},
      {"(a)--(b)", path("None", rel("None", "[]", "Undirected", "None"))},
      {"(a)<-->(b)", path("None", rel("None", "[]", "Undirected", "None"))},
      {"(a)<-[*2]->(b)",
       path("None", rel("None", "[]", "Undirected", "Some(VarLength { min: Some(2), max: Some(2) })"))},
      // An empty range parses; it matches nothing.
      {"(a)-[*5..2]->(b)", path("None", rel("None", "[]", "Right", "Some(VarLength { min: Some(5), max: Some(2) })"))},
      {"(a)-[r:A|B {w: 1} WHERE r.w > 0]->(b)",
       path("None", rel("Some(\"r\")", "[\"A\", \"B\"]", "Right", "None", "[(\"w\", Literal(Int(1)))]",
                        "Some(Binary(Gt, Property(Variable(\"r\"), \"w\"), Literal(Int(0))))"))},
      {"(a)-[:R]->+(b)", path("None", rel("None", "[\"R\"]", "Right", "Some(VarLength { min: Some(1), max: None })"))},
      {"(a)-[:R]->*(b)", path("None", rel("None", "[\"R\"]", "Right", "Some(VarLength { min: Some(0), max: None })"))},
      {"(a)-[:R]->{3}(b)",
       path("None", rel("None", "[\"R\"]", "Right", "Some(VarLength { min: Some(3), max: Some(3) })"))},
      {"(a)-[:R]->{,3}(b)",
       path("None", rel("None", "[\"R\"]", "Right", "Some(VarLength { min: Some(0), max: Some(3) })"))},
      {"shortestPath", "error: expected LParen, found Ident(\"shortestPath\")"},
      {"(n:A:B {k: 1, k: 2} WHERE n.x)",
       "Pattern { path_var: None, start: NodePattern { var: Some(\"n\"), labels: [\"A\", \"B\"], props: [(\"k\", "
       "Literal(Int(1))), (\"k\", Literal(Int(2)))], where_: Some(Property(Variable(\"n\"), \"x\")) }, steps: [], "
       "shortest: None }"},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern(c[0]), c[1]) << c[0];
}

TEST(CypherPattern, QuantifiedGroups) {
  // A group becomes one step of the outer pattern: an unnamed relationship whose `quantified`
  // holds the inner pattern and the bounds. In the second case no outer nodes are written, so
  // empty ones are supplied at both ends, and the start copies the label Stop. The unnamed inner
  // relationship gets the hidden name U+0001 followed by 0.0.
  const Case cases[] = {
      {"(a) ((x)-[r:NEXT]->(y)){1,3} (b)",
       "Pattern { path_var: None, start: NodePattern { var: Some(\"a\"), labels: [], props: [], where_: None }, steps: "
       "[(RelPattern { var: None, types: [], props: [], dir: Right, length: None, where_: None, quantified: "
       "Some(QuantifiedPath { pattern: Pattern { path_var: None, start: NodePattern { var: Some(\"x\"), labels: [], "
       "props: [], where_: None }, steps: [(RelPattern { var: Some(\"r\"), types: [\"NEXT\"], props: [], dir: Right, "
       "length: None, where_: None, quantified: None }, NodePattern { var: Some(\"y\"), labels: [], props: [], "
       "where_: None })], shortest: None }, where_: None, min: 1, max: Some(3) }) }, NodePattern { var: Some(\"b\"), "
       "labels: [], props: [], where_: None })], shortest: None }"},
      // The omitted start takes the first node's labels when the group runs at least once.
      {"((x:Stop)-[:NEXT]->(y))+",
       "Pattern { path_var: None, start: NodePattern { var: None, labels: [\"Stop\"], props: [], where_: None }, "
       "steps: [(RelPattern { var: None, types: [], props: [], dir: Right, length: None, where_: None, quantified: "
       "Some(QuantifiedPath { pattern: Pattern { path_var: None, start: NodePattern { var: Some(\"x\"), labels: "
       "[\"Stop\"], props: [], where_: None }, steps: [(RelPattern { var: Some(\"\\u{1}0.0\"), types: [\"NEXT\"], "
       "props: [], dir: Right, length: None, where_: None, quantified: None }, NodePattern { var: Some(\"y\"), labels: "
       "[], props: [], where_: None })], shortest: None }, where_: None, min: 1, max: None }) }, NodePattern { var: "
       "None, labels: [], props: [], where_: None })], shortest: None }"},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern(c.text), c.tree) << c.text;

  // Hidden names count the group's unnamed elements from the token index of its `(`.
  auto tokens = lex_cypher("(a) (()-[:R]->())+ (b)");
  ASSERT_TRUE(tokens);
  TokenCursor c(std::move(*tokens));
  auto p = parse_pattern_part(c);
  ASSERT_TRUE(p) << p.error().text();
  // The first star opens the optional and the second reaches the pattern it holds. `q` refers into
  // `p`, which must stay alive while it is used.
  const QuantifiedPath& q = **p->steps[0].first.quantified;
  // The tokens `(`, `a`, `)` take indexes 0 to 2, so the group opens at 3 and its start node,
  // relationship and end node become 3.0, 3.1 and 3.2. The literal is split because `\x013` would
  // be read as a single hex escape.
  EXPECT_EQ(q.pattern.start.var,
            "\x01"
            "3.0");
  EXPECT_EQ(q.pattern.steps[0].first.var,
            "\x01"
            "3.1");
  EXPECT_EQ(q.pattern.steps[0].second.var,
            "\x01"
            "3.2");
  EXPECT_TRUE(p->start.labels.empty());

  // Both groups allow zero repetitions, where the path may never visit the group's first node.
  for (const char* text : {"((x)-[:R]->(y)){0,3}", "((x)-[:R]->(y))*"}) {
    auto t = lex_cypher(text);
    TokenCursor tc(std::move(*t));
    auto pp = parse_pattern_part(tc);
    ASSERT_TRUE(pp) << text;
    EXPECT_TRUE(pp->start.labels.empty()) << text;
  }
}

TEST(CypherPattern, Errors) {
  // Bounds must fit 32 unsigned bits, so 4294967295 is accepted and 4294967296 refused, in either
  // notation. A quantifier is stricter than a `*` length: `{3,1}` is an error, whereas `*5..2`
  // parses. Its upper bound must be at least 1, so `{0}` and `{,0}` fail while `{0,3}` passes.
  // `{-1}` is reported at the Dash, because the lexer makes no negative numbers. A WHERE inside
  // the relationship is refused both with a `*` length and with a quantifier.
  const Case cases[] = {
      {"(a)-[r:A*2 WHERE r.x]->(b)",
       "relationship pattern predicates are not allowed on variable-length relationships"},
      {"(a)-[:A|:B]-(b)", "expected identifier, found Colon"},
      {"(a)<[:A]-(b)", "expected Dash, found LBracket"},
      {"(a)-[:A(b)", "expected RBracket, found LParen"},
      {"(a)-[*4294967296]->(b)", "a repetition bound must be at most 4294967295, found 4294967296"},
      {"(a)-[*1..4294967296]->(b)", "a repetition bound must be at most 4294967295, found 4294967296"},
      {"(a)-[:R*2]->{3}(b)", "a relationship cannot have both a `*` length and a quantifier"},
      {"(a)-[r:R WHERE r.x > 1]->{2}(b)",
       "relationship pattern predicates are not allowed on quantified relationships"},
      {"(a)-[:R]->{0}(b)", "a path quantifier must allow at least one repetition"},
      {"(a)-[:R]->{0,0}(b)", "a path quantifier must allow at least one repetition"},
      {"(a)-[:R]->{,0}(b)", "a path quantifier must allow at least one repetition"},
      {"(a)-[:R]->{3,1}(b)", "a path quantifier's upper bound must not be below its lower bound"},
      {"(a)-[:R]->{}(b)", "expected a repetition count in a path quantifier, found RBrace"},
      {"(a)-[:R]->{-1}(b)", "expected a repetition count in a path quantifier, found Dash"},
      {"(a)-[:R]->{4294967296}(b)", "a repetition bound must be at most 4294967295, found 4294967296"},
      {"((x)-[:R*]->(y))+", "a quantified path pattern cannot contain a variable-length relationship"},
      {"((x))+", "a quantified path pattern needs at least one relationship"},
      {"((x)-[:R]->(y)) RETURN",
       "expected a quantifier (`+`, `*` or `{n,m}`) after a parenthesised path pattern, found Return"},
      {"shortestPath(((x)-[:R]->(y))+)", "shortestPath/allShortestPaths do not accept a quantified path pattern"},
      {"(a", "expected RParen, found Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern(c.text), "error: " + std::string(c.tree)) << c.text;
}

TEST(CypherStatement, UnionAndFlags) {
  // The mixed letter case of the flags and the closing semicolon are part of the check: keywords
  // match in any case, and the semicolon is accepted.
  auto q = parse_query("explain MATCH (a) RETURN a UNION ALL MATCH (b) RETURN b AS a UNION MATCH (c) RETURN c AS a;");
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_TRUE(q->explain);
  EXPECT_FALSE(q->profile);
  ASSERT_TRUE(q->union_);
  // Parts form a chain through `union_->next`, and `all` describes the join between a part and the
  // one after it. Here the first link is UNION ALL and the second a plain UNION.
  EXPECT_TRUE(q->union_->all);
  const Query& second = *q->union_->next;
  // The flag is stored on the first part only, so code that holds a later part can't tell from it
  // that the statement was an EXPLAIN.
  EXPECT_FALSE(second.explain);
  ASSERT_TRUE(second.union_);
  EXPECT_FALSE(second.union_->all);
  // The last part has no `union_`, which is how a walk along the chain knows where to stop.
  EXPECT_FALSE(second.union_->next->union_);

  auto p = parse_query("Profile MATCH (n) RETURN n");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->profile);
  EXPECT_FALSE(p->explain);
}

}  // namespace
}  // namespace qdb
