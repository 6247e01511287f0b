// The variable scope check run by parse_checked_query: which statements are
// refused before they run, naming the first unbound variable, and which ones
// the check gives up on and leaves to execution.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "query/parser/statement.h"

namespace qdb {
namespace {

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

TEST(CypherScopeCheck, ParseErrorsComeFirst) {
  auto q = parse_checked_query("MATCH (n RETURN zzz");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().kind(), EngineError::Kind::Parse);
}

}  // namespace
}  // namespace qdb
