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
      // WHERE of WITH filters the projected rows: it reads the outputs and
      // the names the projection drops or renames, and the scope after it
      // is the outputs.
      {"MATCH (n) WITH n AS m WHERE n.x > 1 RETURN m", nullptr},
      {"MATCH (n) WITH n AS m WHERE m.x > 1 RETURN m", nullptr},
      {"MATCH (n) WITH DISTINCT n.name AS name WHERE n.x = 1 RETURN name", nullptr},
      {"MATCH (n) WITH n AS m WHERE n.x > zzz RETURN m", "zzz"},
      {"MATCH (n) WITH n AS m WHERE n.x > 1 RETURN n", "n"},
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
      {"MERGE (a:A) ON CREATE SET a.x = q RETURN a", "q"},
      {"LOAD CSV FROM 'f' AS row RETURN row", nullptr},
      // A SET value read as null would remove the property; the names SET,
      // REMOVE and DELETE write to are left to execution.
      {"MATCH (n) SET n.x = zzz RETURN n", "zzz"},
      {"MATCH (n) SET zzz.x = 1, qqq:L REMOVE yyy.x DELETE xxx", nullptr},
      {"RETURN CASE WHEN true THEN q END AS c", "q"},
      // A bare pattern predicate binds nothing; EXISTS { }, COUNT { } and a
      // pattern comprehension may bind names their inner parts read.
      {"MATCH (n) WHERE (n)-[r]->(a) RETURN n", "r"},
      {"MATCH (n) WHERE (n)-[:R]->(a) RETURN n", "a"},
      {"MATCH (n) WHERE NOT (b)<--(n) RETURN n", "b"},
      {"MATCH (n) WITH n WHERE (n)-->(m) RETURN n", "m"},
      {"MATCH (n) RETURN CASE WHEN (n)-->(m) THEN 1 END AS c", "m"},
      {"MATCH (n), (m) WHERE (n)-[:R]->(m) AND (m)-->(:L {x: n.x}) RETURN n", nullptr},
      {"MATCH (n) WHERE (n)-->({name: zz}) RETURN n", "zz"},
      {"MATCH (n) WHERE EXISTS { (n)-[r]->(a) WHERE a.x = r.y } RETURN n", nullptr},
      {"MATCH (n) WHERE EXISTS { (n)-->(a) WHERE a.x = q } RETURN n", "q"},
      {"MATCH (n) WHERE COUNT { (n)-->(a {x: q}) } > 1 RETURN n", "q"},
      {"MATCH (n) RETURN [p = (n)-[r]->(m) WHERE r.w > 1 | length(p) + m.x] AS l", nullptr},
      {"MATCH (n) RETURN [(n)-->(m) WHERE zz.x = 1 | m.name] AS l", "zz"},
      {"MATCH (n) RETURN [(n)-->(m) | zz] AS l", "zz"},
      // The property maps and WHERE of patterns.
      {"MATCH (n {name: zz}) RETURN n", "zz"},
      {"MATCH (n WHERE n.x = zz) RETURN n", "zz"},
      {"MATCH ()-[r WHERE r.w = zz]->() RETURN r", "zz"},
      {"MATCH (a)-->(b {x: a.x}) RETURN b", nullptr},
      {"MERGE (a:A {name: zz})", "zz"},
      {"MATCH (a) MERGE (a)-[:R {w: zz}]->(b)", "zz"},
      // A map is read while its element is matched: it reads the elements
      // before it (a step's relationship only in later steps) and earlier
      // patterns of the clause, never itself or what follows. A WHERE is
      // read once its own pattern is matched, its path included.
      {"MATCH (a {x: b.x})-->(b) RETURN a", "b"},
      {"MATCH (a {x: a.y}) RETURN a", "a"},
      {"MATCH (a)-[r {w: b.w}]->(b) RETURN a", "b"},
      {"MATCH (a)-[r]->(b {w: r.w}) RETURN a", "r"},
      {"MATCH (a)-[r {w: r.v}]->(b) RETURN a", "r"},
      {"MATCH p = (a {n: size(p)})-->(b) RETURN a", "p"},
      {"MATCH (a {x: b.x}), (b) RETURN a", "b"},
      {"OPTIONAL MATCH (a)-[rs*]->(b {n: size(rs)}) RETURN a", "rs"},
      {"MATCH (a)-[r1 {w: a.w}]->(b)-[r2 {w: r1.w + b.w}]->(c {w: r1.w + r2.w}) RETURN a", "r2"},
      {"MATCH (a)-[r1 {w: a.w}]->(b)-[r2 {w: r1.w + b.w}]->(c {w: r1.w}) RETURN a", nullptr},
      {"MATCH p = (a)-->(b), (c {n: size(p)}) RETURN c", nullptr},
      {"MATCH (a)-->(b WHERE b.w = q.w)-[q]->(c) WHERE a.x = 1 RETURN a", nullptr},
      {"MATCH p = (a WHERE size(p) > 1)-->(b) RETURN a", nullptr},
      {"MATCH (a WHERE a.x = c.x)-->(b), (c) RETURN a", "c"},
      {"MATCH (c), (a WHERE a.x = c.x)-->(b) RETURN a", nullptr},
      {"MERGE (a:A)-[r:R]->(b:B {w: r.w})", "r"},
      {"MATCH (x) MERGE (a:A {w: x.w})-[r:R {w: a.w}]->(b:B {w: a.w})", nullptr},
      {"FOREACH (i IN [1] | MERGE (a {v: b.v})-[:R]->(b))", "b"},
      {"MATCH (n) RETURN [(n)-[r]->(m {w: r.w}) | m] AS l", "r"},
      {"MATCH (n) RETURN [(n)-[r]->(m {w: n.w})-[s {w: r.w}]->() | m] AS l", nullptr},
      {"MATCH (n) WHERE EXISTS { (x {w: y.w})-->(y) } RETURN n", "y"},
      {"MATCH (n) WHERE COUNT { (n)-->(m {w: m.v}) } > 0 RETURN n", "m"},
      // CREATE reads each map before it binds that element, in written
      // order, a relationship after the node it leads to.
      {"CREATE (a {name: b.name})", "b"},
      {"MATCH (a) CREATE (a)-[:KNOWS]->(b {name: missing}) RETURN b", "missing"},
      {"CREATE (a {x: a.y})", "a"},
      {"CREATE (a)-[r:R {w: r.v}]->(b)", "r"},
      {"CREATE (a {name: 'x'})-[:R {w: a.name + b.name}]->(b {name: a.name}), (c {x: b.name})", nullptr},
      // The values of SET items, and the names FOREACH reads and binds.
      {"MERGE (a:A) ON MATCH SET a += {x: q}", "q"},
      {"MATCH (n) SET n.xs[i] = 1", "i"},
      {"FOREACH (x IN zz | CREATE ())", "zz"},
      {"MATCH (n) FOREACH (x IN [1] | SET n.v = x, n.w = y)", "y"},
      {"FOREACH (x IN [1] | FOREACH (y IN [x] | CREATE ({v: y, w: z})))", "z"},
      {"FOREACH (x IN [1] | CREATE (a {v: x}) SET a.w = x MERGE (b {v: a.w}))", nullptr},
      {"UNWIND [1] AS x FOREACH (y IN [x] | CREATE (a)) RETURN a", "a"},
  };
  for (const ScopeCase& c : cases) {
    auto q = parse_checked_query(c.text);
    if (c.missing == nullptr) {
      EXPECT_TRUE(q) << c.text << ": " << (q ? "" : q.error().text());
    } else if (q) {
      ADD_FAILURE() << c.text << ": accepted";
    } else {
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
      // One match of a MATCH takes each relationship once.
      {"MATCH (a)-[r]->()-[r]->(a) RETURN r", "variable `r` already bound: one MATCH cannot take a relationship twice"},
      {"MATCH (a)-[r]->(b), (c)-[r]->(d) RETURN r",
       "variable `r` already bound: one MATCH cannot take a relationship twice"},
      {"OPTIONAL MATCH ()-[r]-(), ()<-[r]-() RETURN r",
       "variable `r` already bound: one MATCH cannot take a relationship twice"},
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
      // UNWIND binds by replacing a column of the same name.
      {"UNWIND [1] AS x UNWIND [2] AS x RETURN x", nullptr},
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
      // The WHERE of an aggregating WITH reads the groups: its outputs and
      // grouping keys, nothing of a single row.
      {"MATCH (a) WITH a.k AS k, count(*) AS c WHERE a.k > 1 AND c > 1 RETURN k", nullptr},
      {"MATCH (a) WITH a, count(*) AS c WHERE a.x > 1 RETURN c", nullptr},
      {"MATCH (a) WITH a.k AS k, count(*) AS c WHERE a.x > 1 RETURN k",
       "ambiguous aggregation expression: `a` is read outside an aggregate but is not a grouping key"},
      {"MATCH (a) WITH a.k AS k, count(*) AS c WHERE count(*) > 1 RETURN k",
       "invalid aggregation: count() cannot be used in WHERE"},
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
      // Inner parts run once per element or match, where no group is.
      {"RETURN [x IN [1, 2] | count(x)] AS l", "invalid aggregation: count() cannot be used in a list comprehension"},
      {"UNWIND [1] AS y RETURN [x IN [y] WHERE count(*) > 0] AS l",
       "invalid aggregation: count() cannot be used in a list comprehension"},
      {"RETURN reduce(s = 0, x IN [1] | s + sum(x)) AS r", "invalid aggregation: sum() cannot be used in reduce()"},
      {"RETURN all(x IN [1] WHERE max(x) > 0) AS r", "invalid aggregation: max() cannot be used in a list predicate"},
      {"MATCH (n) RETURN [(n)-->(m) | collect(m)] AS l",
       "invalid aggregation: collect() cannot be used in a pattern comprehension"},
      {"MATCH (n) RETURN COUNT { (n)-->(m) WHERE sum(m.x) > 1 } AS c",
       "invalid aggregation: sum() cannot be used in COUNT { }"},
      {"MATCH (n) WHERE EXISTS { (n)-->(m) WHERE count(m) > 1 } RETURN n",
       "invalid aggregation: count() cannot be used in WHERE"},
      {"MATCH (n {c: count(*)}) RETURN n", "invalid aggregation: count() cannot be used in MATCH"},
      {"CREATE ({c: count(*)})", "invalid aggregation: count() cannot be used in CREATE"},
      {"MATCH (n) SET n.c = avg(n.x)", "invalid aggregation: avg() cannot be used in SET"},
      {"MATCH (n) RETURN [x IN collect(n.v) WHERE x > 0 | x + 1] AS l, count(*) AS c", nullptr},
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

constexpr const char* kPatternValue =
    "a path pattern in an expression can only be used as a predicate; use EXISTS { }, COUNT { } or a pattern "
    "comprehension for a value";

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
      // Wherever else an expression stands, a bare pattern would be a value.
      {"MATCH (a) SET a.x = (a)-->()", kPatternValue},
      {"MATCH (n) SET n.prop = head(nodes(head((n)-[:REL]->()))).foo", kPatternValue},
      {"MATCH (a) MERGE (b:B) ON CREATE SET b.x = (a)-->()", kPatternValue},
      {"MATCH (n) CREATE ({x: (n)-->()})", kPatternValue},
      {"MATCH (n) WITH n, (n)-->() AS b RETURN b", kPatternValue},
      {"MATCH (n) UNWIND [(n)-->()] AS x RETURN x", kPatternValue},
      {"MATCH (n) RETURN {k: (n)-->()} AS m", kPatternValue},
      {"MATCH (n) RETURN [(n)-->(m) | (m)-->()] AS l", kPatternValue},
      {"MATCH (n) RETURN CASE WHEN true THEN (n)-->() END AS c", kPatternValue},
      {"MATCH (n) RETURN (n)-->() = true AS c", kPatternValue},
      {"MATCH (n) RETURN n ORDER BY (n)-->()", kPatternValue},
      {"MATCH (n) RETURN NOT (n)-->() AS a, (n)-->() OR (n)<--() AS b, CASE WHEN (n)-->() THEN 1 END AS c", nullptr},
      {"MATCH (n) RETURN [m IN [n] WHERE (m)-->() | m] AS l, any(m IN [n] WHERE (m)-->()) AS e", nullptr},
      {"MATCH (n) WITH n WHERE (n)-->() XOR (n)<--() RETURN n", nullptr},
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

// RETURN * with no name in scope would return no column at all; WITH *
// passes its rows on whatever is bound.
TEST(CypherScopeCheck, RefusesAStarWithNothingInScope) {
  const CheckCase cases[] = {
      {"MATCH () RETURN *", "RETURN * needs a variable in scope, and none is bound here"},
      {"CREATE ()-[:R]->() RETURN *", "RETURN * needs a variable in scope, and none is bound here"},
      {"MATCH ()-->() WITH * RETURN 1 AS one", nullptr},
      {"MATCH () CREATE () WITH * MATCH () CREATE ()", nullptr},
      {"MATCH (), (n) RETURN *", nullptr},
      {"MATCH () RETURN *, 1 AS one", nullptr},
      {"UNWIND [1] AS x WITH * RETURN *", nullptr},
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
