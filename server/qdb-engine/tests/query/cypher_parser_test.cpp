#include <gtest/gtest.h>

#include <string>

#include "query/lexer.h"
#include "query/parser/pattern.h"
#include "query/parser/statement.h"

namespace qdb {
namespace {

// The statement's clauses in debug form joined by " ; ", or "error: <message>".
std::string clauses(std::string_view text) {
  auto q = parse_query(text);
  if (!q) return "error: " + q.error().text();
  std::string out;
  for (const Clause& c : q->clauses) {
    if (!out.empty()) out += " ; ";
    out += debug_string(c);
  }
  return out;
}

// One pattern part in debug form.
std::string pattern(std::string_view text) {
  auto tokens = lex_cypher(text);
  if (!tokens) return "error: " + tokens.error().text();
  TokenCursor c(std::move(*tokens));
  auto p = parse_pattern_part(c);
  if (!p) return "error: " + p.error().text();
  std::string out = debug_string(*p);
  if (!c.at(Token::Kind::Eof)) out += " | rest: " + c.peek().debug_string();
  return out;
}

struct Case {
  std::string_view text;
  std::string_view tree;
};

constexpr std::string_view kNodeA = "NodePattern { var: Some(\"a\"), labels: [], props: [], where_: None }";
constexpr std::string_view kNodeB = "NodePattern { var: Some(\"b\"), labels: [], props: [], where_: None }";

std::string rel(std::string_view var, std::string_view types, std::string_view dir, std::string_view length,
                std::string_view props = "[]", std::string_view where = "None") {
  return "RelPattern { var: " + std::string(var) + ", types: " + std::string(types) + ", props: " + std::string(props) +
         ", dir: " + std::string(dir) + ", length: " + std::string(length) + ", where_: " + std::string(where) +
         ", quantified: None }";
}

std::string path(std::string_view path_var, std::string_view rel_text, std::string_view shortest = "None") {
  return "Pattern { path_var: " + std::string(path_var) + ", start: " + std::string(kNodeA) + ", steps: [(" +
         std::string(rel_text) + ", " + std::string(kNodeB) + ")], shortest: " + std::string(shortest) + " }";
}

TEST(CypherPattern, Relationships) {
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
      {"(a)<-->(b)", "error: expected LParen, found Gt"},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern(c[0]), c[1]) << c[0];
}

TEST(CypherPattern, QuantifiedGroups) {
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
  const QuantifiedPath& q = **p->steps[0].first.quantified;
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

  for (const char* text : {"((x)-[:R]->(y)){0,3}", "((x)-[:R]->(y))*"}) {
    auto t = lex_cypher(text);
    TokenCursor tc(std::move(*t));
    auto pp = parse_pattern_part(tc);
    ASSERT_TRUE(pp) << text;
    EXPECT_TRUE(pp->start.labels.empty()) << text;
  }
}

TEST(CypherPattern, Errors) {
  const Case cases[] = {
      {"(a)-[r:A*2 WHERE r.x]->(b)",
       "relationship pattern predicates are not allowed on variable-length relationships"},
      {"(a)-[:A|:B]-(b)", "expected identifier, found Colon"},
      {"(a)<[:A]-(b)", "expected Dash, found LBracket"},
      {"(a)-[:A(b)", "expected RBracket, found LParen"},
      {"(a)-[*4294967296]->(b)", "a repetition bound must be at most 4294967295, found 4294967296"},
      {"(a)-[*1..4294967296]->(b)", "a repetition bound must be at most 4294967295, found 4294967296"},
      {"(a)-[*5..2]->(b)", "a variable-length relationship's lower bound 5 is above its upper bound 2"},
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

TEST(CypherClauses, MatchUnwindSet) {
  const Case cases[] = {
      {"MATCH (a), (b) WHERE a.x = b.x",
       "Match { patterns: [Pattern { path_var: None, start: NodePattern { var: Some(\"a\"), labels: [], props: [], "
       "where_: None }, steps: [], shortest: None }, Pattern { path_var: None, start: NodePattern { var: Some(\"b\"), "
       "labels: [], props: [], where_: None }, steps: [], shortest: None }], where_: Some(Binary(Eq, "
       "Property(Variable(\"a\"), \"x\"), Property(Variable(\"b\"), \"x\"))), optional: false }"},
      {"OPTIONAL MATCH (a)",
       "Match { patterns: [Pattern { path_var: None, start: NodePattern { var: Some(\"a\"), labels: [], props: [], "
       "where_: None }, steps: [], shortest: None }], where_: None, optional: true }"},
      {"UNWIND [1,2] AS x", "Unwind { expr: List([Literal(Int(1)), Literal(Int(2))]), var: \"x\" }"},
      {"MATCH (n) SET n.a = 1, n:L:M, n += {b: 2}, n = {}, n.xs[0] = 5",
       "Match { patterns: [Pattern { path_var: None, start: NodePattern { var: Some(\"n\"), labels: [], props: [], "
       "where_: None }, steps: [], shortest: None }], where_: None, optional: false } ; Set { items: [Property { var: "
       "\"n\", key: \"a\", value: Literal(Int(1)) }, Labels { var: \"n\", labels: [\"L\", \"M\"] }, Entity { var: "
       "\"n\", value: Map([(\"b\", Literal(Int(2)))]), merge: true }, Entity { var: \"n\", value: Map([]), merge: "
       "false }, Slot { var: \"n\", key: \"xs\", index: Literal(Int(0)), value: Literal(Int(5)) }] }"},
      {"RETURN DISTINCT a AS total ORDER BY a DESC, b SKIP 2 LIMIT 5",
       "Return(Projection { distinct: true, star: false, items: [ReturnItem { expr: Variable(\"a\"), alias: "
       "Some(\"total\") }], order_by: [OrderKey { expr: Variable(\"a\"), desc: true }, OrderKey { expr: "
       "Variable(\"b\"), desc: false }], skip: Some(Literal(Int(2))), limit: Some(Literal(Int(5))) })"},
      {"RETURN *, n.x AS y",
       "Return(Projection { distinct: false, star: true, items: [ReturnItem { expr: Property(Variable(\"n\"), \"x\"), "
       "alias: Some(\"y\") }], order_by: [], skip: None, limit: None })"},
      {"WITH a WHERE a > 1 RETURN a",
       "With { projection: Projection { distinct: false, star: false, items: [ReturnItem { expr: Variable(\"a\"), "
       "alias: None }], order_by: [], skip: None, limit: None }, where_: Some(Binary(Gt, Variable(\"a\"), "
       "Literal(Int(1)))) } ; Return(Projection { distinct: false, star: false, items: [ReturnItem { expr: "
       "Variable(\"a\"), alias: None }], order_by: [], skip: None, limit: None })"},
  };
  for (const auto& c : cases) EXPECT_EQ(clauses(c.text), c.tree) << c.text;
}

TEST(CypherClauses, CreateAndIndexes) {
  const Case cases[] = {
      {"CREATE INDEX FOR (p:Person) ON (p.name)", "CreateIndex { label: \"Person\", prop: \"name\" }"},
      {"CREATE INDEX FOR (p:Person) ON (p.first, p.last)",
       "CreateCompositeIndex { label: \"Person\", props: [\"first\", \"last\"] }"},
      {"CREATE INDEX ON :Person(name)", "CreateIndex { label: \"Person\", prop: \"name\" }"},
      {"CREATE INDEX idx IF NOT EXISTS FOR (p:Person) ON p.name", "CreateIndex { label: \"Person\", prop: \"name\" }"},
      {"CREATE RANGE INDEX FOR ()-[r:KNOWS]-() ON (r.since)",
       "CreateRelIndex { rel_type: \"KNOWS\", prop: \"since\" }"},
      {"CREATE INDEX knows_since IF NOT EXISTS FOR ()-[r:KNOWS]->() ON r.since",
       "CreateRelIndex { rel_type: \"KNOWS\", prop: \"since\" }"},
      {"CREATE RANGE INDEX FOR (n:A) ON (n.x)", "CreateRangeIndex { label: \"A\", prop: \"x\" }"},
      {"create range indexes for (n:A) on (n.x, n.y)",
       "CreateCompositeRangeIndex { label: \"A\", props: [\"x\", \"y\"] }"},
      {"CREATE ELEMENT INDEX FOR (n:Doc) ON (n.tags)", "CreateElementIndex { label: \"Doc\", prop: \"tags\" }"},
      {"CREATE FULLTEXT INDEX ON :Doc(body) LANGUAGE 'english'",
       "CreateFulltextIndex { label: \"Doc\", prop: \"body\", language: Some(\"english\") }"},
      {"CREATE FULLTEXT INDEX ON :Doc(body)", "CreateFulltextIndex { label: \"Doc\", prop: \"body\", language: None }"},
      {"CREATE POINT INDEX FOR (n:Place) ON (n.location)",
       "CreatePointIndex { name: \"\", label: \"Place\", prop: \"location\" }"},
      {"CREATE POINT INDEX idx IF NOT EXISTS FOR (n:Place) ON (n.location)",
       "CreatePointIndex { name: \"idx\", label: \"Place\", prop: \"location\" }"},
      {"CREATE SPATIAL INDEX s FOR (n:Area) ON n.shape",
       "CreateSpatialIndex { name: \"s\", label: \"Area\", prop: \"shape\" }"},
      {"CREATE VECTOR INDEX v FOR (n:Doc) ON (n.emb)",
       "CreateVectorIndex { name: \"v\", label: \"Doc\", prop: \"emb\", dimensions: 0, similarity: \"cosine\" }"},
      {"CREATE VECTOR INDEX embIdx FOR (n:Doc) ON (n.embedding) OPTIONS {indexConfig: {`vector.dimensions`: 3, "
       "`vector.similarity_function`: 'euclidean'}}",
       "CreateVectorIndex { name: \"embIdx\", label: \"Doc\", prop: \"embedding\", dimensions: 3, similarity: "
       "\"euclidean\" }"},
      {"CREATE VECTOR INDEX v FOR (n:Doc) ON (n.emb) OPTIONS {indexConfig: {`vector.dimensions`: -5}, other: 1}",
       "CreateVectorIndex { name: \"v\", label: \"Doc\", prop: \"emb\", dimensions: 0, similarity: \"cosine\" }"},
      {"CREATE CONSTRAINT FOR (n:Person|Company) REQUIRE n.id IS UNIQUE",
       "CreateGroupUniqueConstraint { labels: [\"Person\", \"Company\"], prop: \"id\" }"},
      {"CREATE CONSTRAINT name IF NOT EXISTS FOR (u:User) REQUIRE u.id IS UNIQUE",
       "CreateConstraint { label: \"User\", prop: \"id\" }"},
      {"CREATE CONSTRAINT FOR (u:User) REQUIRE EACH u.id IS UNIQUE",
       "CreateElementUniqueConstraint { label: \"User\", prop: \"id\" }"},
      {"CREATE CONSTRAINT FOR (each:User) REQUIRE each.id IS UNIQUE",
       "CreateConstraint { label: \"User\", prop: \"id\" }"},
      {"CREATE CONSTRAINT FOR (u:User) REQUIRE u.id IS NOT NULL",
       "CreateExistenceConstraint { label: \"User\", prop: \"id\" }"},
      {"CREATE CONSTRAINTS FOR (p:P) REQUIRE (p.first, p.last) IS NODE KEY",
       "CreateNodeKeyConstraint { label: \"P\", props: [\"first\", \"last\"] }"},
      {"CREATE CONSTRAINT FOR ()-[r:RATED]-() REQUIRE r.stars IS :: INTEGER",
       "CreatePropertyTypeConstraint { on_relationship: true, token: \"RATED\", prop: \"stars\", ty: Integer }"},
      {"CREATE CONSTRAINT FOR ()<-[:RATED]-() REQUIRE r.stars IS TYPED INTEGER",
       "CreatePropertyTypeConstraint { on_relationship: true, token: \"RATED\", prop: \"stars\", ty: Integer }"},
      {"CREATE CONSTRAINT FOR (n:Doc) REQUIRE n.tags IS :: LIST<STRING NOT NULL>",
       "CreatePropertyTypeConstraint { on_relationship: false, token: \"Doc\", prop: \"tags\", ty: List(String) }"},
      {"CREATE CONSTRAINT FOR (n:C) REQUIRE n.orders IS :: TABLE Orders",
       "CreatePropertyTypeConstraint { on_relationship: false, token: \"C\", prop: \"orders\", ty: "
       "Table(Some(\"Orders\")) }"},
      {"CREATE (a:Person {name: 'x'}), (b)",
       "Create { patterns: [Pattern { path_var: None, start: NodePattern { var: Some(\"a\"), labels: [\"Person\"], "
       "props: [(\"name\", Literal(String(\"x\")))], where_: None }, steps: [], shortest: None }, Pattern { path_var: "
       "None, start: NodePattern { var: Some(\"b\"), labels: [], props: [], where_: None }, steps: [], shortest: None "
       "}] }"},
      {"CREATE (range:Label)",
       "Create { patterns: [Pattern { path_var: None, start: NodePattern { var: Some(\"range\"), labels: "
       "[\"Label\"], props: [], where_: None }, steps: [], shortest: None }] }"},
  };
  for (const auto& c : cases) EXPECT_EQ(clauses(c.text), c.tree) << c.text;
}

TEST(CypherClauses, TableTypes) {
  const Case cases[] = {
      {"CREATE TABLE TYPE IF NOT EXISTS Order (id INTEGER PRIMARY KEY, name STRING NOT NULL DEFAULT 'x', "
       "CHECK (id > 0))",
       "CreateTableType { name: \"Order\", def: TableDef { columns: [ColumnDef { name: \"id\", ty: [\"INTEGER\"], "
       "ty_args: [], not_null: false, default: None }, ColumnDef { name: \"name\", ty: [\"STRING\"], ty_args: [], "
       "not_null: true, default: Some(Literal(String(\"x\"))) }], key: [\"id\"], indexes: [], checks: [CheckDecl { "
       "name: None, expr: \"id > 0\" }] }, if_not_exists: true }"},
      {"CREATE TABLE TYPE T (a INTEGER, b INTEGER, PRIMARY KEY (a, b))",
       "CreateTableType { name: \"T\", def: TableDef { columns: [ColumnDef { name: \"a\", ty: [\"INTEGER\"], ty_args: "
       "[], not_null: false, default: None }, ColumnDef { name: \"b\", ty: [\"INTEGER\"], ty_args: [], not_null: "
       "false, default: None }], key: [\"a\", \"b\"], indexes: [], checks: [] }, if_not_exists: false }"},
      {"CREATE TABLE TYPE T (email STRING UNIQUE, UNIQUE (a, b), UNIQUE INDEX u (a), GLOBAL INDEX g (match), "
       "CONSTRAINT uq UNIQUE (a), CONSTRAINT ck CHECK (a > 0), CONSTRAINT pk PRIMARY KEY (email))",
       "CreateTableType { name: \"T\", def: TableDef { columns: [ColumnDef { name: \"email\", ty: [\"STRING\"], "
       "ty_args: [], not_null: false, default: None }], key: [\"email\"], indexes: [IndexDecl { name: None, columns: "
       "[\"email\"], unique: true, global: false }, IndexDecl { name: None, columns: [\"a\", \"b\"], unique: true, "
       "global: false }, IndexDecl { name: Some(\"u\"), columns: [\"a\"], unique: true, global: false }, IndexDecl { "
       "name: Some(\"g\"), columns: [\"match\"], unique: false, global: true }, IndexDecl { name: Some(\"uq\"), "
       "columns: [\"a\"], unique: true, global: false }], checks: [CheckDecl { name: Some(\"ck\"), expr: \"a > 0\" "
       "}] }, if_not_exists: false }"},
      {"CREATE TABLE TYPE T (price DECIMAL(10, 2) CHECK (price >= 0) NOT NULL NULL DEFAULT 1 DEFAULT 2, "
       "t TIME WITH TIME ZONE, d double precision, s TIMESTAMP WITH x)",
       "error: expected RParen, found Ident(\"WITH\")"},
      {"CREATE TABLE TYPE T (price DECIMAL(10, 2) CHECK (price >= 0) NOT NULL NULL DEFAULT 1 DEFAULT 2, "
       "t TIME WITH TIME ZONE, d double precision)",
       "CreateTableType { name: \"T\", def: TableDef { columns: [ColumnDef { name: \"price\", ty: [\"DECIMAL\"], "
       "ty_args: [10, 2], not_null: true, default: Some(Literal(Int(2))) }, ColumnDef { name: \"t\", ty: [\"TIME\", "
       "\"WITH\", \"TIME\", \"ZONE\"], ty_args: [], not_null: false, default: None }, ColumnDef { name: \"d\", ty: "
       "[\"double\", \"precision\"], ty_args: [], not_null: false, default: None }], key: [], indexes: [], checks: "
       "[CheckDecl { name: None, expr: \"price >= 0\" }] }, if_not_exists: false }"},
  };
  for (const auto& c : cases) EXPECT_EQ(clauses(c.text), c.tree) << c.text;
}

TEST(CypherClauses, Errors) {
  const Case cases[] = {
      {"CREATE RANGE x", "expected INDEX, found Ident(\"x\")"},
      {"CREATE POINT FOR (n:P) ON (n.x)", "expected INDEX, found Ident(\"FOR\")"},
      {"CREATE ELEMENT INDEX FOR (n:Doc) ON (n.a, n.b)",
       "an ELEMENT index covers a single property (composite ELEMENT indexes are not supported)"},
      {"CREATE FULLTEXT INDEX ON :Doc(body) LANGUAGE english",
       "expected a language string after LANGUAGE, found Ident(\"english\")"},
      {"CREATE INDEX knows IF NOT EXISTS FOR ()-[r:KNOWS]-() ON (r.since, r.until)",
       "a relationship index covers a single property"},
      {"CREATE INDEX FOR (p:Person) ON (p.name", "expected RParen, found Eof"},
      {"CREATE INDEX x IF NOT FOR (p:P) ON (p.a)", "expected `EXISTS`, found Ident(\"FOR\")"},
      {"CREATE CONSTRAINT FOR (n:A|B) REQUIRE n.id IS NOT NULL",
       "IS NOT NULL takes a single label; a label alternation (n:A|B) is only valid with a plain IS UNIQUE"},
      {"CREATE CONSTRAINT FOR (u:U) REQUIRE EACH u.id IS NOT NULL", "REQUIRE EACH is only valid with IS UNIQUE"},
      {"CREATE CONSTRAINT FOR (p:P) REQUIRE (p.a, p.b) IS UNIQUE", "IS UNIQUE takes a single property"},
      {"CREATE CONSTRAINT FOR (p:P) REQUIRE p.a IS KEY",
       "expected UNIQUE, NOT NULL, NODE KEY or `:: TYPE` after REQUIRE \u2026 IS, found Ident(\"KEY\")"},
      {"CREATE CONSTRAINT FOR ()-[r:RATED]-() REQUIRE r.stars IS UNIQUE",
       "a relationship constraint must be a property type: REQUIRE r.prop IS :: TYPE"},
      {"CREATE CONSTRAINT FOR (n:A) REQUIRE n.x IS :: WHATEVER",
       "unknown property type `WHATEVER`: expected BOOLEAN, STRING, INTEGER, FLOAT, DATE,                  LOCAL "
       "TIME, ZONED TIME, LOCAL DATETIME, ZONED DATETIME, DURATION, POINT,                  LIST<type NOT NULL>, "
       "TABLE or TABLE Name"},
      {"CREATE CONSTRAINT FOR (n:A|B) REQUIRE n.x IS :: INTEGER",
       "a property type constraint takes a single label; a label alternation (n:A|B) is only valid with a plain IS "
       "UNIQUE"},
      {"CREATE TABLE Order (a INTEGER)", "expected LParen, found Ident(\"TABLE\")"},
      {"CREATE TABLE TYPE IF NOT T (a INTEGER)", "expected EXISTS after IF NOT, found Ident(\"T\")"},
      {"CREATE TABLE TYPE T (a INTEGER, b INTEGER, PRIMARY KEY (a, b), a2 INTEGER PRIMARY KEY)",
       "a table has one PRIMARY KEY"},
      {"CREATE TABLE TYPE T (a INTEGER PRIMARY KEY, PRIMARY KEY (a))", "a table has one PRIMARY KEY"},
      {"CREATE TABLE TYPE T (GLOBAL UNIQUE INDEX g (a))",
       "a global index cannot be UNIQUE; a unique index holds within each table"},
      {"CREATE TABLE TYPE T (GLOBAL (a))", "expected INDEX or UNIQUE, found LParen"},
      {"CREATE TABLE TYPE T (CONSTRAINT x INDEX (a))",
       "CONSTRAINT name is followed by UNIQUE (columns) or CHECK (\u2026)"},
      {"CREATE TABLE TYPE T (CONSTRAINT x UNIQUE INDEX y (a))",
       "CONSTRAINT name is followed by UNIQUE (columns) or CHECK (\u2026)"},
      {"CREATE TABLE TYPE T (CONSTRAINT x foo)",
       "expected UNIQUE (\u2026) or CHECK (\u2026) after the constraint name, found Ident(\"foo\")"},
      {"CREATE TABLE TYPE T (a INTEGER PRIMARY)", "expected `KEY`, found RParen"},
      {"CREATE TABLE TYPE T (a INTEGER NOT 1)", "expected Null, found Int(1)"},
      {"CREATE TABLE TYPE T ()", "expected identifier, found RParen"},
      {"CREATE TABLE TYPE T (USING (x))", "expected identifier, found SqlExpr(\"x\", \"USING\")"},
      {"CREATE TABLE TYPE T (x DECIMAL(10,))", "expected a whole number in the type of column `x`, found RParen"},
      {"CREATE TABLE TYPE T (x DECIMAL(4294967296))",
       "expected a whole number in the type of column `x`, found Int(4294967296)"},
      {"UNWIND [1,2] x", "expected As, found Ident(\"x\")"},
      {"MATCH (n) SET n.set = 1", "expected identifier, found Set"},
      {"MATCH (n RETURN n", "expected RParen, found Return"},
      {"RETURN a AS match", "expected identifier, found Match"},
      {"RETURN 1 ORDER a", "expected `BY`, found Ident(\"a\")"},
      {"RETURN 1 LIMIT 5 SKIP 2", "unexpected trailing token Ident(\"SKIP\")"},
      {"MATCH (n) RETURN n;;", "unexpected trailing token Semicolon"},
      {"RETURN 1; RETURN 2", "unexpected trailing token Return"},
      {"", "empty query"},
      {";", "empty query"},
      {"EXPLAIN", "empty query"},
      {"RETURN 1 UNION", "empty query"},
      {"EXPLAIN PROFILE MATCH (n) RETURN n", "empty query"},
      {"RETURN a < b < c", "unexpected trailing token Lt"},
  };
  for (const auto& c : cases) EXPECT_EQ(clauses(c.text), "error: " + std::string(c.tree)) << c.text;
}

TEST(CypherStatement, UnionAndFlags) {
  auto q = parse_query("explain MATCH (a) RETURN a UNION ALL MATCH (b) RETURN b AS a UNION MATCH (c) RETURN c AS a;");
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_TRUE(q->explain);
  EXPECT_FALSE(q->profile);
  ASSERT_TRUE(q->union_);
  EXPECT_TRUE(q->union_->all);
  const Query& second = *q->union_->next;
  EXPECT_FALSE(second.explain);
  ASSERT_TRUE(second.union_);
  EXPECT_FALSE(second.union_->all);
  EXPECT_FALSE(second.union_->next->union_);

  auto p = parse_query("Profile MATCH (n) RETURN n");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->profile);
  EXPECT_FALSE(p->explain);
}

}  // namespace
}  // namespace qdb
