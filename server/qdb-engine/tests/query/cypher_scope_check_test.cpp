// The variable scope check run by parse_checked_query: which statements are
// refused before they run, naming the first unbound variable, and which ones
// the check gives up on and leaves to execution.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "query/parser/scope_check.h"
#include "query/parser/statement.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

struct ScopeCase {
  const char* text;
  const char* missing;  // null: accepted
};

TEST(CypherScopeCheck, RefusesUnboundReadsAndStopsWhereItCannotFollow) {
  const ScopeCase cases[] = {
      {"RETURN x", "x"},
      {"MATCH (n) WHERE m.x = 1 RETURN n", "m"},
      {"MATCH (a), (b) WHERE a.x = b.y RETURN a", nullptr},
      {"MATCH p = (a)-[r]->(b) RETURN p, r, a, b", nullptr},
      {"MATCH (n) WITH n.name AS name RETURN n", "n"},
      {"MATCH (n) WITH *, n.name AS name RETURN n, name", nullptr},
      // WHERE of WITH filters the projected rows, so it sees only outputs.
      {"MATCH (n) WITH n AS m WHERE n.x > 1 RETURN m", "n"},
      {"MATCH (n) WITH n AS m WHERE m.x > 1 RETURN m", nullptr},
      {"MATCH (n) WITH n AS m ORDER BY n.x RETURN m", nullptr},
      {"MATCH (n) WITH n.name RETURN zzz", nullptr},
      {"RETURN 1 AS a ORDER BY a", nullptr},
      {"RETURN 1 AS a SKIP a", "a"},
      {"UNWIND [1, 2] AS x RETURN x", nullptr},
      {"UNWIND xs AS x RETURN x", "xs"},
      {"RETURN [x IN [1, 2] WHERE x > y] AS l", "y"},
      {"RETURN [x IN [1, 2] WHERE x > 1 | x] AS l, x", "x"},
      {"RETURN reduce(s = 0, x IN [1, 2] | s + x) AS t", nullptr},
      {"MATCH (n) RETURN n{.a, b} AS m", "b"},
      {"MATCH (n) RETURN EXISTS { MATCH (n)-->(zzz) RETURN qqq } AS e", nullptr},
      {"CALL db.labels() YIELD label RETURN zzz", nullptr},
      {"MATCH (n) CALL { RETURN qqq } RETURN n", nullptr},
      {"RETURN 1 AS a UNION RETURN b AS a", "b"},
      {"MATCH p = ((a)-[:R]->(b)){1,3} RETURN zzz", nullptr},
      {"RETURN $param AS p", nullptr},
      {"CREATE (a)-[:R]->(b) RETURN a, b", nullptr},
      {"MERGE (a:A) ON CREATE SET a.x = q RETURN a", nullptr},
      {"LOAD CSV FROM 'f' AS row RETURN row", nullptr},
      {"MATCH (n) SET n.x = zzz RETURN n", nullptr},
      {"RETURN CASE WHEN true THEN q END AS c", "q"},
  };
  for (const ScopeCase& c : cases) {
    auto q = parse_checked_query(c.text);
    if (c.missing == nullptr) {
      EXPECT_TRUE(q) << c.text << ": " << (q ? "" : q.error().text());
    } else {
      ASSERT_FALSE(q) << c.text;
      EXPECT_EQ(q.error().kind(), EngineError::Kind::Query) << c.text;
      EXPECT_EQ(q.error().text(), fmt::format("Variable `{}` not defined", c.missing)) << c.text;
    }
  }
}

struct CheckCase {
  const char* text;
  const char* error;  // null: accepted
};

// Accepted, or refused before it runs with exactly that Query error.
void expect_checked(const CheckCase& c) {
  auto q = parse_checked_query(c.text);
  if (c.error == nullptr) {
    EXPECT_TRUE(q) << c.text << ": " << (q ? "" : q.error().text());
    return;
  }
  ASSERT_FALSE(q) << c.text;
  EXPECT_EQ(q.error().kind(), EngineError::Kind::Query) << c.text;
  EXPECT_EQ(q.error().text(), c.error) << c.text;
}

// A name keeps the kind its first binding gives it: a relationship or a
// path is never matched as a node, a value never as an element, a path name
// is declared once, and CREATE and MERGE never declare a bound name again.
TEST(CypherScopeCheck, RefusesANameUsedAsAnotherKindOrDeclaredAgain) {
  const CheckCase cases[] = {
      {"MATCH ()-[r]->() MATCH (r) RETURN r",
       "variable type conflict: `r` is bound to a relationship and cannot be used as a node"},
      {"MATCH ()-[r]-(r) RETURN r",
       "variable type conflict: `r` is bound to a relationship and cannot be used as a node"},
      {"MATCH (s)-[r]-(t), (r)-[]-(t) RETURN r",
       "variable type conflict: `r` is bound to a relationship and cannot be used as a node"},
      {"MATCH (r) MATCH ()-[r]->() RETURN r",
       "variable type conflict: `r` is bound to a node and cannot be used as a relationship"},
      {"MATCH r = ()-[*]->() MATCH (r) RETURN r",
       "variable type conflict: `r` is bound to a path and cannot be used as a node"},
      {"MATCH r = ()-[]-(), (r) RETURN r", "variable type conflict: `r` is bound to a path and cannot be used as a node"},
      {"WITH [10] AS n MATCH (n) RETURN n", "variable type conflict: `n` is bound to a value and cannot be used as a node"},
      {"WITH {x: 1} AS r MATCH ()-[r]-() RETURN r",
       "variable type conflict: `r` is bound to a value and cannot be used as a relationship"},
      {"MATCH p = (p)-[]-() RETURN p", "variable `p` already bound: it names the path of its own pattern"},
      {"MATCH p = ()-[p*]-() RETURN p", "variable `p` already bound: it names the path of its own pattern"},
      {"MATCH ()-[p]-(), p = ()-[]-() RETURN p", "variable `p` already bound: a path cannot take its name"},
      {"MATCH (a) CREATE (a {name: 'foo'}) RETURN a",
       "variable `a` already bound: CREATE cannot add labels or properties to it"},
      {"CREATE (n:Foo)-[:T1]->(), (n:Bar)-[:T2]->()",
       "variable `n` already bound: CREATE cannot add labels or properties to it"},
      {"MATCH (a) CREATE (a) RETURN a", "variable `a` already bound: CREATE cannot create it again"},
      {"MATCH ()-[r]->() CREATE ()-[r]->()", "variable `r` already bound: CREATE cannot rebind it to a new relationship"},
      {"MATCH (a) MERGE (a) RETURN a", "variable `a` already bound: MERGE cannot merge it again"},
      {"MATCH (a)-[r]->(b) MERGE (a)-[r]->(b)", "variable `r` already bound: MERGE cannot rebind it to a new relationship"},
      // Joins on bound elements, and names whose kind only execution knows.
      {"MATCH (a)-[r]->(b) MATCH (a)-[r]->(c) RETURN c", nullptr},
      {"MATCH (a), (b) CREATE (a)-[:R]->(b), (b)-[:S]->(c) RETURN c", nullptr},
      {"MATCH (a) MERGE (a)-[:R]->(b) RETURN b", nullptr},
      {"MATCH (n) WITH n AS m MATCH (m)-->(x) RETURN x", nullptr},
      {"MATCH ()-[r]->() WITH r AS n MATCH (n) RETURN n",
       "variable type conflict: `n` is bound to a relationship and cannot be used as a node"},
      {"MATCH (a)-[r1]->()-[r2]->(b) WITH [r1, r2] AS rs, a, b MATCH (a)-[rs*]->(b) RETURN a", nullptr},
      {"UNWIND [1] AS n MATCH (n) RETURN n", nullptr},
      {"WITH null AS n MATCH (n) RETURN n", nullptr},
  };
  for (const CheckCase& c : cases) expect_checked(c);
}

// An aggregate stands only in a projection: never in a WHERE, and in an
// ORDER BY only when the projection it sorts aggregates too; what an
// aggregating item reads outside its aggregates is a grouping key.
TEST(CypherScopeCheck, RefusesAggregatesOutsideAggregatingProjections) {
  const CheckCase cases[] = {
      {"MATCH (a) WHERE count(a) > 10 RETURN a", "invalid aggregation: count() cannot be used in WHERE"},
      {"MATCH (a) WITH a WHERE sum(a.x) > 1 RETURN a", "invalid aggregation: sum() cannot be used in WHERE"},
      {"MATCH (a) WHERE any(x IN [1] WHERE count(*) > x) RETURN a",
       "invalid aggregation: count() cannot be used in WHERE"},
      {"MATCH (n) WITH n.num1 AS foo ORDER BY count(1) RETURN foo",
       "invalid aggregation: count() cannot be used in ORDER BY of a projection without aggregates"},
      {"MATCH (n) RETURN n.x AS x ORDER BY max(n.y)",
       "invalid aggregation: max() cannot be used in ORDER BY of a projection without aggregates"},
      {"MATCH (n) RETURN n.x AS x, count(*) AS c ORDER BY count(*) DESC", nullptr},
      {"MATCH (n) WITH n.x AS x, collect(n) AS ns ORDER BY size(collect(n)) RETURN x", nullptr},
      {"MATCH (a) WHERE EXISTS { MATCH (a)-->(b) RETURN count(b) AS c } RETURN a", nullptr},
      {"MATCH (a) WITH count(a) AS c WHERE c > 1 RETURN c", nullptr},
      // Outside its aggregates an aggregating item reads grouping keys only.
      {"MATCH (me)--(you) RETURN me.age + count(you.age)",
       "ambiguous aggregation expression: `me` is read outside an aggregate but is not a grouping key"},
      {"MATCH (me)--(you) WITH me.age + you.age AS grp, me.age + you.age + count(*) AS agg RETURN *",
       "ambiguous aggregation expression: `me` is read outside an aggregate but is not a grouping key"},
      {"MATCH (n) RETURN n.x, count(*) + n.y AS c",
       "ambiguous aggregation expression: `n` is read outside an aggregate but is not a grouping key"},
      {"MATCH (me)--(you) WITH me.age AS age, me.age + count(you.age) AS agg RETURN *", nullptr},
      {"MATCH (n) RETURN n, n.x + count(*) AS c", nullptr},
      {"MATCH (n) RETURN [x IN collect(n.v) | x + 1] AS l, size(collect(n)) + 1 AS s", nullptr},
      {"MATCH (n) WITH *, count(*) AS c RETURN c", nullptr},
  };
  for (const CheckCase& c : cases) expect_checked(c);
}

// With the executor's name check installed, a call of a name it does not
// know is refused even where no row would ever reach it; names with a
// namespace and the aggregates are left alone.
TEST(CypherScopeCheck, RefusesUnknownFunctionsOnceTheNamesAreKnown) {
  set_function_name_check([](std::string_view lower) { return lower == "abs"; });
  const CheckCase cases[] = {
      {"MATCH (a) RETURN foo(a)", "unknown function `foo`"},
      {"MATCH (a) WHERE Bar(a.x) RETURN a", "unknown function `Bar`"},
      {"UNWIND [1] AS x RETURN [y IN [x] | nope(y)] AS l", "unknown function `nope`"},
      {"MATCH (a) RETURN ABS(a.x) AS v, count(*) AS c, apoc.text.join(['a'], '') AS j", nullptr},
  };
  for (const CheckCase& c : cases) expect_checked(c);
  set_function_name_check(nullptr);
  expect_checked({"MATCH (a) RETURN foo(a)", nullptr});
}

// What is refused before a statement runs: a MERGE relationship of no
// single type, a path pattern used as a value, and reads that the kind of a
// bound name rules out. A WITH may name a column twice.
TEST(CypherScopeCheck, RefusesPatternValuesAndWrongKinds) {
  const CheckCase cases[] = {
      {"WITH 1 AS a, 2 AS a RETURN a", nullptr},
      {"RETURN 1 AS a, 2 AS a", nullptr},
      {"MATCH (a), (b) MERGE (a)-[:R|S]->(b)",
       "MERGE needs exactly one type for each relationship it may create, as in [:TYPE]"},
      {"MATCH (n) RETURN size((n)-->()) AS s",
       "a path pattern in an expression can only be used as a predicate; use EXISTS { }, COUNT { } or a pattern "
       "comprehension for a value"},
      {"MATCH (n) WHERE (n)-->() AND NOT (n)<--() RETURN n", nullptr},
      {"MATCH (n) RETURN EXISTS { (n)-->() } AS e, COUNT { (n)-->() } AS c", nullptr},
      {"MATCH (n) WHERE (n) RETURN n", "WHERE needs a boolean, but `n` is a node"},
      {"MATCH p = (a)-->(b) RETURN type(p) AS t", "type mismatch: type() cannot take `p`, which is a path"},
      {"MATCH (a)-[r]->(b) RETURN nodes(r) AS t", "type mismatch: nodes() cannot take `r`, which is a relationship"},
      {"MATCH (a)-[r]->(b) RETURN type(r) AS t, labels(a) AS l, length([x IN [1] | x]) AS n", nullptr},
      {"WITH {num: 1} AS m, date('2024-01-02') AS d RETURN m.num, d.year", nullptr},
      {"WITH 'x' AS s RETURN [s IN [{num: 1}] | s.num] AS l", nullptr},
      // In an aggregating projection ORDER BY sees the groups.
      {"MATCH (n) RETURN toUpper(n.name) AS u, count(*) AS c ORDER BY toUpper(n.name)", nullptr},
      {"MATCH (n) RETURN n.x AS x, count(*) AS c ORDER BY n.y",
       "ambiguous aggregation expression: `n` is read outside an aggregate but is not a grouping key"},
      {"MATCH (n) RETURN n.x AS x, count(*) AS c ORDER BY sum(n.y)",
       "ORDER BY of an aggregating projection can only sort by an aggregate the projection returns: sum()"},
  };
  for (const CheckCase& c : cases) expect_checked(c);
}

TEST(CypherScopeCheck, ParseErrorsComeFirst) {
  auto q = parse_checked_query("MATCH (n RETURN zzz");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().kind(), EngineError::Kind::Parse);
}

}  // namespace
}  // namespace qdb
