/*
 * Checks the expression parser by comparing the debug text of the tree it builds with an expected
 * string. Source text runs through lex_cypher, a TokenCursor and parse_expression, and the expr
 * helper folds a tree, a leftover token or an error into one string, so a table of Case rows can
 * state both successes and failures. The tables cover operator binding, primary forms, subqueries
 * and error messages. The last test skips the helper because it needs the tree itself, to compare
 * node addresses between an expression and its copy. A change to the format of debug_string alters
 * the expected strings even where the grammar stays the same.
 */
#include <gtest/gtest.h>

#include <string>

#include "query/lexer.h"
#include "query/parser/expression.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// The expression's debug form, the leftover token when the expression ends
// early ("... | rest: Lt"), or "error: <message>".
std::string expr(std::string_view text) {
  // Lexer and parser failures get the same prefix, so a row states the message but not which of
  // the two stages produced it.
  auto tokens = lex_cypher(text);
  if (!tokens) return "error: " + tokens.error().text();
  // The tokens are moved into the cursor, so from here on they are read only through c.
  TokenCursor c(std::move(*tokens));
  // Success does not mean that the whole text was read. The parser stops before a token that
  // cannot continue the expression: for "a = b = c" it returns the tree of a = b and leaves the
  // cursor on the second Eq.
  auto e = parse_expression(c);
  if (!e) return "error: " + e.error().text();
  std::string out = debug_string(*e);
  // Without this suffix "a < b < c" would give the same string as "a < b", and a text read only in
  // part would pass as complete. Only the next token is shown, not everything that remains.
  if (!c.at(Token::Kind::Eof)) out += " | rest: " + c.peek().debug_string();
  return out;
}

// One table row. In the Errors test tree holds the message without its "error: " prefix. Both
// members are views, so they must point at text that outlives the table, as string literals do; a
// view of a temporary std::string would dangle.
struct Case {
  std::string_view text;
  std::string_view tree;
};

// The first row runs through the loose end of the order: OR, XOR, AND, NOT, then comparison,
// giving a OR (b XOR (c AND (NOT (d = e)))). Tighter than comparison come the predicates such as
// IN, IS NULL and STARTS WITH, then + and -, then * / %, then the sign, and last the property
// read, so -a.b negates the property and a + b IN l tests the sum.
TEST(CypherExpression, Precedence) {
  // Arithmetic and logical chains group to the left: 1 - 2 - 3 is (1 - 2) - 3, which is -4, where
  // grouping to the right would mean 2. Comparisons do not chain, so a second one is left over.
  // Predicates stack in reading order, so a IN l1 IN l2 looks up the result of the first test in
  // l2. A label test sits at the predicate level too: a + b:L asks for the label of the sum, not
  // of b.
  const Case cases[] = {
      {"a OR b XOR c AND NOT d = e",
       "Binary(Or, Variable(\"a\"), Binary(Xor, Variable(\"b\"), Binary(And, Variable(\"c\"), "
       "Not(Binary(Eq, Variable(\"d\"), Variable(\"e\"))))))"},
      {"a OR b OR c", "Binary(Or, Binary(Or, Variable(\"a\"), Variable(\"b\")), Variable(\"c\"))"},
      {"a xor b XOR c", "Binary(Xor, Binary(Xor, Variable(\"a\"), Variable(\"b\")), Variable(\"c\"))"},
      {"a AND b AND c", "Binary(And, Binary(And, Variable(\"a\"), Variable(\"b\")), Variable(\"c\"))"},
      {"1 - 2 - 3", "Binary(Sub, Binary(Sub, Literal(Int(1)), Literal(Int(2))), Literal(Int(3)))"},
      {"1 + 2 - 3", "Binary(Sub, Binary(Add, Literal(Int(1)), Literal(Int(2))), Literal(Int(3)))"},
      {"8 / 4 / 2", "Binary(Div, Binary(Div, Literal(Int(8)), Literal(Int(4))), Literal(Int(2)))"},
      {"1 * 2 % 3", "Binary(Mod, Binary(Mul, Literal(Int(1)), Literal(Int(2))), Literal(Int(3)))"},
      {"1 + 2 * 3", "Binary(Add, Literal(Int(1)), Binary(Mul, Literal(Int(2)), Literal(Int(3))))"},
      {"-2 * 3", "Binary(Mul, Unary(Neg, Literal(Int(2))), Literal(Int(3)))"},
      {"-a.b", "Unary(Neg, Property(Variable(\"a\"), \"b\"))"},
      {"- - 1", "Unary(Neg, Unary(Neg, Literal(Int(1))))"},
      {"+x", "Unary(Plus, Variable(\"x\"))"},
      {"NOT NOT x", "Not(Not(Variable(\"x\")))"},
      {"NOT a = b", "Not(Binary(Eq, Variable(\"a\"), Variable(\"b\")))"},
      {"a = b = c", "Binary(Eq, Variable(\"a\"), Variable(\"b\")) | rest: Eq"},
      {"a < b < c", "Binary(Lt, Variable(\"a\"), Variable(\"b\")) | rest: Lt"},
      {"a <> b", "Binary(Ne, Variable(\"a\"), Variable(\"b\"))"},
      {"a <= b", "Binary(Le, Variable(\"a\"), Variable(\"b\"))"},
      {"a >= b", "Binary(Ge, Variable(\"a\"), Variable(\"b\"))"},
      {"a > b", "Binary(Gt, Variable(\"a\"), Variable(\"b\"))"},
      {"a + b IN l", "In { item: Binary(Add, Variable(\"a\"), Variable(\"b\")), list: Variable(\"l\") }"},
      {"a IN l1 IN l2", "In { item: In { item: Variable(\"a\"), list: Variable(\"l1\") }, list: Variable(\"l2\") }"},
      {"a = b IS NULL", "Binary(Eq, Variable(\"a\"), IsNull { expr: Variable(\"b\"), negated: false })"},
      {"a IS NULL = b", "Binary(Eq, IsNull { expr: Variable(\"a\"), negated: false }, Variable(\"b\"))"},
      {"x IS NOT NULL", "IsNull { expr: Variable(\"x\"), negated: true }"},
      {"x IS NULL IS NULL", "IsNull { expr: IsNull { expr: Variable(\"x\"), negated: false }, negated: false }"},
      {"n:A:B", "HasLabels { expr: Variable(\"n\"), labels: [\"A\", \"B\"] }"},
      {"n:A AND n:B",
       "Binary(And, HasLabels { expr: Variable(\"n\"), labels: [\"A\"] }, HasLabels { expr: Variable(\"n\"), "
       "labels: [\"B\"] })"},
      {"a + b:L", "HasLabels { expr: Binary(Add, Variable(\"a\"), Variable(\"b\")), labels: [\"L\"] }"},
      {"n:A STARTS WITH 'x'",
       "StringPred { op: StartsWith, lhs: HasLabels { expr: Variable(\"n\"), labels: [\"A\"] }, rhs: "
       "Literal(String(\"x\")) }"},
      {"name starts with 'x'", "StringPred { op: StartsWith, lhs: Variable(\"name\"), rhs: Literal(String(\"x\")) }"},
      {"name ENDS WITH 'x'", "StringPred { op: EndsWith, lhs: Variable(\"name\"), rhs: Literal(String(\"x\")) }"},
      {"name CONTAINS 'x'", "StringPred { op: Contains, lhs: Variable(\"name\"), rhs: Literal(String(\"x\")) }"},
      {"'a' =~ 'a.*' = true",
       "Binary(Eq, StringPred { op: Regex, lhs: Literal(String(\"a\")), rhs: Literal(String(\"a.*\")) }, "
       "Literal(Bool(true)))"},
      {"a - b IN c AND d",
       "Binary(And, In { item: Binary(Sub, Variable(\"a\"), Variable(\"b\")), list: "
       "Variable(\"c\") }, Variable(\"d\"))"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, and the streamed source text
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(expr(c.text), c.tree) << c.text;
}

// Many forms share a beginning and are told apart by what follows. [x IN xs] is a list holding one
// IN test, and only a WHERE or a | turns it into a comprehension. [(a)] holds a variable,
// [(a)-->(b)] holds an existence test, and a | after the pattern makes a pattern comprehension.
// Likewise any(x) is a plain function call, while any(x IN xs WHERE ...) is a list predicate.
TEST(CypherExpression, Primaries) {
  // Dots are resolved late: a.b.c nests two property reads, but a following parenthesis turns
  // apoc.coll.sum into a single function name. In xs[n.a..n.b] the double dot must end the first
  // bound instead of starting another property read. Words such as reduce and table are still
  // variables when the rest of their special form does not follow. SQL text is kept with its inner
  // spaces, so { SELECT 1 } and {SELECT 1} give different blocks.
  const Case cases[] = {
      {"1", "Literal(Int(1))"},
      {"1.5", "Literal(Float(1.5))"},
      {"'s'", "Literal(String(\"s\"))"},
      {"null", "Literal(Null)"},
      {"false", "Literal(Bool(false))"},
      {"$p", "Param(\"p\")"},
      {"a.b.c", "Property(Property(Variable(\"a\"), \"b\"), \"c\")"},
      {"apoc.coll.sum(xs)", "FunctionCall { name: \"apoc.coll.sum\", args: [Variable(\"xs\")], distinct: false }"},
      {"(n).return", "Property(Variable(\"n\"), \"return\")"},
      {"xs[1]", "Index { base: Variable(\"xs\"), index: Literal(Int(1)) }"},
      {"xs[1..3]", "Slice { base: Variable(\"xs\"), lo: Some(Literal(Int(1))), hi: Some(Literal(Int(3))) }"},
      {"xs[1..]", "Slice { base: Variable(\"xs\"), lo: Some(Literal(Int(1))), hi: None }"},
      {"xs[..3]", "Slice { base: Variable(\"xs\"), lo: None, hi: Some(Literal(Int(3))) }"},
      {"xs[..]", "Slice { base: Variable(\"xs\"), lo: None, hi: None }"},
      {"xs[n.a..n.b]",
       "Slice { base: Variable(\"xs\"), lo: Some(Property(Variable(\"n\"), \"a\")), hi: Some(Property(Variable(\"n\"), "
       "\"b\")) }"},
      {"n {.name, .*, x, total: 1}",
       "MapProjection { base: Variable(\"n\"), items: [Property(\"name\"), AllProps, Var(\"x\"), Literal(\"total\", "
       "Literal(Int(1)))] }"},
      {"n {}", "MapProjection { base: Variable(\"n\"), items: [] }"},
      {"{match: 1, Name: 2}", "Map([(\"match\", Literal(Int(1))), (\"Name\", Literal(Int(2)))])"},
      {"[]", "List([])"},
      {"[1, 2]", "List([Literal(Int(1)), Literal(Int(2))])"},
      {"[x IN xs]", "List([In { item: Variable(\"x\"), list: Variable(\"xs\") }])"},
      {"[x IN xs WHERE x > 1]",
       "ListComprehension { var: \"x\", list: Variable(\"xs\"), filter: Some(Binary(Gt, Variable(\"x\"), "
       "Literal(Int(1)))), map: None }"},
      {"[x IN xs | x * 2]",
       "ListComprehension { var: \"x\", list: Variable(\"xs\"), filter: None, map: Some(Binary(Mul, Variable(\"x\"), "
       "Literal(Int(2)))) }"},
      {"[(a)-->(b) | b.name]",
       "PatternComprehension { pattern: Pattern { path_var: None, start: NodePattern { var: Some(\"a\"), labels: [], "
       "props: [], where_: None }, steps: [(RelPattern { var: None, types: [], props: [], dir: Right, length: None, "
       "where_: None, quantified: None }, NodePattern { var: Some(\"b\"), labels: [], props: [], where_: None })], "
       "shortest: None }, filter: None, map: Property(Variable(\"b\"), \"name\") }"},
      {"[(a)]", "List([Variable(\"a\")])"},
      {"[(a)-->(b)]",
       "List([Exists { pattern: Pattern { path_var: None, start: NodePattern { var: Some(\"a\"), labels: [], props: "
       "[], where_: None }, steps: [(RelPattern { var: None, types: [], props: [], dir: Right, length: None, where_: "
       "None, quantified: None }, NodePattern { var: Some(\"b\"), labels: [], props: [], where_: None })], shortest: "
       "None }, where_: None }])"},
      {"count(*)", "CountStar"},
      {"COUNT(DISTINCT x)", "FunctionCall { name: \"COUNT\", args: [Variable(\"x\")], distinct: true }"},
      {"f()", "FunctionCall { name: \"f\", args: [], distinct: false }"},
      {"any(x IN xs WHERE x > 0)",
       "ListPredicate { kind: Any, var: \"x\", list: Variable(\"xs\"), pred: Binary(Gt, Variable(\"x\"), "
       "Literal(Int(0))) }"},
      {"Single(x IN xs WHERE x)",
       "ListPredicate { kind: Single, var: \"x\", list: Variable(\"xs\"), pred: Variable(\"x\") }"},
      {"any(x)", "FunctionCall { name: \"any\", args: [Variable(\"x\")], distinct: false }"},
      {"CASE x WHEN 1 THEN 'a' ELSE 'b' END",
       "Case { operand: Some(Variable(\"x\")), branches: [(Literal(Int(1)), Literal(String(\"a\")))], else_: "
       "Some(Literal(String(\"b\"))) }"},
      {"CASE WHEN a THEN 1 END", "Case { operand: None, branches: [(Variable(\"a\"), Literal(Int(1)))], else_: None }"},
      {"reduce(s = 0, x IN xs | s + x)",
       "Reduce { acc: \"s\", init: Literal(Int(0)), var: \"x\", list: Variable(\"xs\"), body: Binary(Add, "
       "Variable(\"s\"), Variable(\"x\")) }"},
      {"reduce", "Variable(\"reduce\")"},
      {"(a) - (b)", "Binary(Sub, Variable(\"a\"), Variable(\"b\"))"},
      {"SQL { SELECT 1 }", "Sql { kind: Value, block: SqlBlock { text: \" SELECT 1 \" } }"},
      {"EXISTS SQL { SELECT 1 }", "Sql { kind: Exists, block: SqlBlock { text: \" SELECT 1 \" } }"},
      {"collect SQL {SELECT 1}", "Sql { kind: Collect, block: SqlBlock { text: \"SELECT 1\" } }"},
      {"FOO SQL { SELECT 1 }", "Variable(\"FOO\") | rest: Sql(\" SELECT 1 \")"},
      {"TABLE Customer", "TableOfType(\"Customer\")"},
      {"TABLE Order", "TableOfType(\"Order\")"},
      {"table IN [1]", "In { item: Variable(\"table\"), list: List([Literal(Int(1))]) }"},
      {"TABLE (id INTEGER)",
       "TableDef(TableDef { columns: [ColumnDef { name: \"id\", ty: [\"INTEGER\"], ty_args: [], not_null: false, "
       "default: None }], key: [], indexes: [], checks: [] })"},
      {"TABLE (UNIQUE (a))",
       "TableDef(TableDef { columns: [], key: [], indexes: [IndexDecl { name: None, columns: [\"a\"], unique: true, "
       "global: false }], checks: [] })"},
  };
  // A row without a "| rest:" part also proves that the text was read to its end. Only the FOO row
  // expects a leftover: FOO is no known prefix of an SQL block, so it is read as a variable and
  // the block remains.
  for (const auto& c : cases) EXPECT_EQ(expr(c.text), c.tree) << c.text;
}

// EXISTS and COUNT have a short form, a pattern with an optional WHERE and with or without the
// word MATCH, which gives an Exists or CountSubquery node holding just the pattern. More clauses,
// even a lone RETURN after the MATCH, give a Subquery node with a complete Query inside. Code that
// handles these subqueries has to expect both shapes.
TEST(CypherExpression, Subqueries) {
  // The COUNT row with WITH has no RETURN in its text, yet its tree ends in one: the parser adds a
  // Return of the literal 1 under the alias "row", so the inner query still yields a row for each
  // match. A RETURN written by the user, as in the EXISTS and COLLECT rows, is kept as it stands.
  const Case cases[] = {
      {"EXISTS { (a)-[:R]->(b) WHERE a.x = 1 }",
       "Exists { pattern: Pattern { path_var: None, start: NodePattern { var: Some(\"a\"), labels: [], props: [], "
       "where_: None }, steps: [(RelPattern { var: None, types: [\"R\"], props: [], dir: Right, length: None, where_: "
       "None, quantified: None }, NodePattern { var: Some(\"b\"), labels: [], props: [], where_: None })], shortest: "
       "None }, where_: Some(Binary(Eq, Property(Variable(\"a\"), \"x\"), Literal(Int(1)))) }"},
      {"COUNT { MATCH (n) }",
       "CountSubquery { pattern: Pattern { path_var: None, start: NodePattern { var: Some(\"n\"), labels: [], props: "
       "[], where_: None }, steps: [], shortest: None }, where_: None }"},
      {"EXISTS { MATCH (a) RETURN a }",
       "Subquery { kind: Exists, query: Query { clauses: [Match { patterns: [Pattern { path_var: None, start: "
       "NodePattern { var: Some(\"a\"), labels: [], props: [], where_: None }, steps: [], shortest: None }], where_: "
       "None, optional: false }, Return(Projection { distinct: false, star: false, items: [ReturnItem { expr: "
       "Variable(\"a\"), alias: None }], order_by: [], skip: None, limit: None })], union: None, explain: false, "
       "profile: false } }"},
      {"COUNT { MATCH (n) WITH n MATCH (n) }",
       "Subquery { kind: Count, query: Query { clauses: [Match { patterns: [Pattern { path_var: None, start: "
       "NodePattern { var: Some(\"n\"), labels: [], props: [], where_: None }, steps: [], shortest: None }], where_: "
       "None, optional: false }, With { projection: Projection { distinct: false, star: false, items: [ReturnItem { "
       "expr: Variable(\"n\"), alias: None }], order_by: [], skip: None, limit: None }, where_: None }, Match { "
       "patterns: [Pattern { path_var: None, start: NodePattern { var: Some(\"n\"), labels: [], props: [], where_: "
       "None }, steps: [], shortest: None }], where_: None, optional: false }, Return(Projection { distinct: false, "
       "star: false, items: [ReturnItem { expr: Literal(Int(1)), alias: Some(\"row\") }], order_by: [], skip: None, "
       "limit: None })], union: None, explain: false, profile: false } }"},
      {"COLLECT { MATCH (a) RETURN a.x }",
       "Subquery { kind: Collect, query: Query { clauses: [Match { patterns: [Pattern { path_var: None, start: "
       "NodePattern { var: Some(\"a\"), labels: [], props: [], where_: None }, steps: [], shortest: None }], where_: "
       "None, optional: false }, Return(Projection { distinct: false, star: false, items: [ReturnItem { expr: "
       "Property(Variable(\"a\"), \"x\"), alias: None }], order_by: [], skip: None, limit: None })], union: None, "
       "explain: false, profile: false } }"},
  };
  for (const auto& c : cases) EXPECT_EQ(expr(c.text), c.tree) << c.text;
}

// Messages are compared in full, so rewording one, or changing how a token prints, means changing
// its row here.
TEST(CypherExpression, Errors) {
  // Some rows follow from precedence: NOT binds looser than =, so it cannot start the right
  // operand in a = NOT b. The SQL rows show that the changing verb is found in any letter case and
  // behind a leading WITH, and is reported in capitals. Order counts as well: COLLECT { CREATE
  // INDEX ON :A(b) } also lacks a RETURN, but the complaint about updating clauses comes first.
  // RETURN * is refused in COLLECT even where only n is in scope.
  const Case cases[] = {
      {"n.return", "expected identifier, found Return"},
      {"xs[]", "empty subscript `[]`"},
      {"count(DISTINCT *)", "unexpected token in expression: Star"},
      {"any(x IN xs)", "expected Where, found RParen"},
      {"CASE ELSE 1 END", "CASE requires at least one WHEN ... THEN"},
      {"CASE WHEN a THEN 1", "expected `END`, found Eof"},
      {"CASE WHEN a 1 END", "expected `THEN`, found Int(1)"},
      {"reduce(s = 0, x xs | s)", "expected `IN`, found Ident(\"xs\")"},
      {"(1, 2)", "expected RParen, found Comma"},
      {"[1, 2", "expected RBracket, found Eof"},
      {"x IS NOT 5", "expected Null, found Int(5)"},
      {"name STARTS 'x'", "expected `WITH`, found Str(\"x\")"},
      {"n:", "expected identifier, found Eof"},
      {"a = NOT b", "unexpected token in expression: Not"},
      {")", "unexpected token in expression: RParen"},
      {"{'k': 1}", "expected identifier, found Str(\"k\")"},
      {"SQL { INSERT INTO t VALUES (1) }",
       "SQL: INSERT changes a table, so it runs in CALL (c) SQL { \u2026 }, not in SQL { \u2026 }"},
      {"COLLECT SQL { delete from t }",
       "SQL: DELETE changes a table, so it runs in CALL (c) SQL { \u2026 }, not in COLLECT SQL { \u2026 }"},
      {"EXISTS SQL { WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x }",
       "SQL: INSERT changes a table, so it runs in CALL (c) SQL { \u2026 }, not in EXISTS SQL { \u2026 }"},
      {"SQL { rePlace /* c */ INTO t VALUES (1) }",
       "SQL: REPLACE changes a table, so it runs in CALL (c) SQL { \u2026 }, not in SQL { \u2026 }"},
      {"EXISTS { CREATE (n) }", "a EXISTS subquery cannot contain updating clauses or maintenance procedures"},
      {"COUNT { MATCH (n) SET n.x = 1 }", "a COUNT subquery cannot contain updating clauses or maintenance procedures"},
      {"COLLECT { CREATE INDEX ON :A(b) }",
       "a COLLECT subquery cannot contain updating clauses or maintenance procedures"},
      {"COLLECT { MATCH (n) }", "a COLLECT subquery must end with RETURN"},
      {"COLLECT { MATCH (n) RETURN n, n.name }", "a COLLECT subquery must return exactly one column"},
      {"COLLECT { MATCH (n) RETURN * }", "a COLLECT subquery must return exactly one column"},
  };
  // The view is turned into a std::string so that it can be joined to the prefix with +.
  for (const auto& c : cases) EXPECT_EQ(expr(c.text), "error: " + std::string(c.tree)) << c.text;
}

// Deep copies share nothing but the SQL block.
TEST(CypherExpression, CopiesAreDeep) {
  // The list mixes nodes that a copy must duplicate with an SQL block that it shares; items 0 and
  // 2 are the ones examined below.
  auto tokens = lex_cypher("[a.b, f(x), SQL { SELECT 1 }]");
  ASSERT_TRUE(tokens);
  TokenCursor c(std::move(*tokens));
  auto e = parse_expression(c);
  // Has to stop the test on failure, since the lines below dereference e.
  ASSERT_TRUE(e);
  Expr copy = *e;
  // Equal text shows that the copy has the same content, but it would be equal for shared nodes
  // too, hence the address checks that follow.
  EXPECT_EQ(debug_string(copy), debug_string(*e));
  const auto& a = e->as<Expr::List>().items;
  const auto& b = copy.as<Expr::List>().items;
  // &* gives the address of the node behind the handle. Different addresses mean that each tree
  // has its own base node, so changing one leaves the other alone.
  EXPECT_NE(&*a[0].as<Expr::Property>().base, &*b[0].as<Expr::Property>().base);
  // Here the same address is required. As both trees point at one block, a write to it through
  // either would show up in the other.
  EXPECT_EQ(a[2].as<Expr::Sql>().block.get(), b[2].as<Expr::Sql>().block.get());
}

}  // namespace
}  // namespace qdb
