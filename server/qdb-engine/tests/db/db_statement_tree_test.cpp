// The statement-tree half of the statement tests: the fake executor of
// db_statement_test.cpp asks it about clauses, so that file needs only the
// declared statement tree.
#include <gtest/gtest.h>

#include "db/statements.h"
#include "query/parser/ast.h"

namespace qdb::testing {

bool clause_is_create(const Clause& c) { return std::holds_alternative<Clause::Create>(c.v); }

namespace QDB_FILE_LOCAL {

TEST(StatementTreeTest, SchemaClausesAreFoundInEveryUnionPart) {
  struct Case {
    const char* text;
    bool schema;
  };
  const Case cases[] = {
      {"MATCH (n) RETURN n", false},
      {"CREATE (n) RETURN n", false},
      {"CREATE INDEX FOR (n:Person) ON (n.name)", true},
      {"MATCH (n) RETURN n UNION MATCH (m) RETURN m UNION CREATE (m) RETURN m", false},
      {"MATCH (n) RETURN n UNION DROP INDEX ON :Person(name)", true},
      {"MERGE (n:Person {name: 'a'}) RETURN n", false},
      {"MATCH (n) DETACH DELETE n", false},
      {"UNWIND [1, 2] AS x RETURN x ORDER BY x SKIP 1 LIMIT 1", false},
      {"CALL db.labels()", false},
      {"CREATE CONSTRAINT FOR (n:Person) REQUIRE n.name IS UNIQUE", true},
      {"SHOW INDEXES", false},
  };
  for (const Case& c : cases) {
    const auto s = parse_statement_text(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error().to_string();
    EXPECT_EQ(statement_has_schema_clause(**s), c.schema) << c.text;
  }
}

}  // namespace
}  // namespace qdb::testing
