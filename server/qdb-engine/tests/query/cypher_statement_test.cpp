// The statement tree as a value (variant order, deep copy, debug forms), the
// parse entry's positions, and the classification of statements by what they
// may change.
#include <gtest/gtest.h>

#include <string>

#include "query/parser/statement_kind.h"
#include "query/lexer.h"
#include "query/parser/statement.h"
#include "query/sql/sql_block.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Parses short Cypher statements and checks the result as plain data: which alternative a clause
// holds, how a copy relates to its source, the debug text, where a token or a fault lies, and
// whether a statement counts as changing something. No statement is executed. This helper serves
// the tests that need a tree: it records a failure naming the text and then returns an empty
// Query, because gtest's ASSERT macros need a function returning void. Tests of faults and
// positions call parse_query or lex_cypher directly. The parts of a UNION form a chain through
// union_->next, which the tests follow to reach the later parts.
Query parsed(std::string_view text) {
  auto q = parse_query(text);
  EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().text());
  return q ? std::move(*q) : Query{};
}

// One statement per clause variant, in variant order: executors dispatch on
// these numbers, so a variant moved or missing is a fault.
TEST(CypherStatementTree, EveryClauseVariantInItsPlace) {
  // The position in this array is the expected variant index, so "MATCH (n)" stands for 0 and
  // "CALL { CREATE () } IN TRANSACTIONS" for 58. A new alternative in Clause::Variant needs its
  // statement at the same position here, not just at the end.
  const char* kOnePerVariant[] = {
      "MATCH (n)",
      "CREATE (n)",
      "MERGE (n)",
      "SET n.a = 1",
      "REMOVE n.a",
      "DELETE n",
      "RETURN 1",
      "WITH 1 AS x",
      "UNWIND [] AS x",
      "FOREACH (x IN [] | )",
      "LOAD CSV FROM 'f' AS r",
      "CREATE INDEX FOR (n:A) ON (n.p)",
      "DROP INDEX FOR (n:A) ON (n.p)",
      "SHOW INDEXES",
      "CREATE CONSTRAINT FOR (n:A) REQUIRE n.p IS UNIQUE",
      "DROP CONSTRAINT FOR (n:A) REQUIRE n.p IS UNIQUE",
      "SHOW CONSTRAINTS",
      "CREATE RANGE INDEX FOR (n:A) ON (n.p)",
      "DROP RANGE INDEX FOR (n:A) ON (n.p)",
      "CREATE INDEX FOR (n:A) ON (n.p, n.q)",
      "DROP INDEX FOR (n:A) ON (n.p, n.q)",
      "CREATE RANGE INDEX FOR (n:A) ON (n.p, n.q)",
      "DROP RANGE INDEX FOR (n:A) ON (n.p, n.q)",
      "CREATE ELEMENT INDEX FOR (n:A) ON (n.p)",
      "DROP ELEMENT INDEX FOR (n:A) ON (n.p)",
      "CREATE CONSTRAINT FOR (n:A|B) REQUIRE n.p IS UNIQUE",
      "DROP CONSTRAINT FOR (n:A|B) REQUIRE n.p IS UNIQUE",
      "CREATE CONSTRAINT FOR (n:A) REQUIRE EACH n.p IS UNIQUE",
      "DROP CONSTRAINT FOR (n:A) REQUIRE EACH n.p IS UNIQUE",
      "CREATE INDEX FOR ()-[r:R]-() ON (r.p)",
      "DROP INDEX FOR ()-[r:R]-() ON (r.p)",
      "CREATE CONSTRAINT FOR (n:A) REQUIRE n.p IS :: STRING",
      "DROP CONSTRAINT FOR (n:A) REQUIRE n.p IS :: STRING",
      "CREATE CONSTRAINT FOR (n:A) REQUIRE n.p IS NOT NULL",
      "DROP CONSTRAINT FOR (n:A) REQUIRE n.p IS NOT NULL",
      "CREATE CONSTRAINT FOR (n:A) REQUIRE (n.p, n.q) IS NODE KEY",
      "DROP CONSTRAINT FOR (n:A) REQUIRE (n.p, n.q) IS NODE KEY",
      "CREATE FULLTEXT INDEX ON :A(p)",
      "DROP FULLTEXT INDEX ON :A(p)",
      "SHOW FULLTEXT INDEXES",
      "CREATE VECTOR INDEX v FOR (n:A) ON (n.p)",
      "DROP VECTOR INDEX v",
      "SHOW VECTOR INDEXES",
      "CREATE POINT INDEX p FOR (n:A) ON (n.p)",
      "DROP POINT INDEX p",
      "SHOW POINT INDEXES",
      "CREATE SPATIAL INDEX s FOR (n:A) ON (n.p)",
      "DROP SPATIAL INDEX s",
      "SHOW SPATIAL INDEXES",
      "SEARCH :A(p) FOR 'x'",
      "CALL db.labels()",
      "CALL { RETURN 1 }",
      "CALL SQL { SELECT 1 }",
      "ALTER TABLE n.t DROP c",
      "CREATE TABLE TYPE T (a INTEGER)",
      "ALTER TABLE TYPE T DROP c",
      "DROP TABLE TYPE T",
      "SHOW TABLE TYPES",
      "CALL { CREATE () } IN TRANSACTIONS",
  };
  // Catches an alternative added or removed without a row here, at compile time. It compares only
  // the counts; two alternatives that changed places are caught by the index check in the loop.
  static_assert(std::size(kOnePerVariant) == std::variant_size_v<Clause::Variant>);
  std::size_t schema = 0;
  for (std::size_t i = 0; i < std::size(kOnePerVariant); ++i) {
    const Query q = parsed(kOnePerVariant[i]);
    // Fatal, because the lines below index clauses[0], and a statement that failed to parse comes
    // back with no clauses.
    ASSERT_EQ(q.clauses.size(), 1u) << kOnePerVariant[i];
    EXPECT_EQ(q.clauses[0].v.index(), i) << kOnePerVariant[i];
    EXPECT_TRUE(debug_string(q.clauses[0]).starts_with(clause_kind_name(q.clauses[0]))) << kOnePerVariant[i];
    // The rows yield 16 CREATE and DROP pairs of indexes and constraints, which is 32, plus
    // CREATE, ALTER and DROP TABLE TYPE, which makes the 35 expected below. A new schema clause
    // changes that total as well as the array.
    schema += is_schema_clause(q.clauses[0]) ? 1 : 0;
  }
  // The index, constraint and table type definitions, without SHOW and ALTER
  // TABLE on a property.
  EXPECT_EQ(schema, 35u);
}

TEST(CypherStatementTree, CopiesAreDeepButShareTheSqlBlock) {
  // One statement holds the places where a copy could go wrong: nested literals, an EXISTS
  // pattern, SQL both as a clause and as an expression, a map projection, a sort key and a union
  // tail. Clause 0 is the MATCH, 1 the CALL SQL and 2 the RETURN, which the indexes below rely on.
  const Query original = parsed(
      "MATCH (n:A {k: [1, {a: 2}]}) WHERE EXISTS { (n)-->() } CALL (n) SQL { SELECT 1 } "
      "RETURN SQL { SELECT 2 } AS s, n{.x} ORDER BY n.x UNION MATCH (m) RETURN m AS s");
  Query copy = original;
  // Equal debug text before any change shows that the copy lost nothing; the edits that follow
  // then show that the two trees are separate.
  EXPECT_EQ(debug_string(copy), debug_string(original));
  // Each node is its own: changing the copy leaves the original alone.
  auto& match = std::get<Clause::Match>(copy.clauses[0].v);
  match.patterns[0].start.labels[0] = "B";
  // The second edit goes through the union tail, as a copy that duplicated only the first part
  // would still share everything behind next.
  std::get<Clause::Match>(copy.union_->next->clauses[0].v).optional = true;
  EXPECT_EQ(original.clauses[0].as<Clause::Match>().patterns[0].start.labels[0], "A");
  EXPECT_FALSE(original.union_->next->clauses[0].as<Clause::Match>().optional);
  // The SQL blocks, with the plans they will hold, are shared.
  EXPECT_EQ(copy.clauses[1].as<Clause::CallSql>().block.get(), original.clauses[1].as<Clause::CallSql>().block.get());
  const auto& item = original.clauses[2].as<Clause::Return>().projection.items[0].expr;
  const auto& copied = copy.clauses[2].as<Clause::Return>().projection.items[0].expr;
  // Compares addresses, not contents: two equal but separate blocks would fail here. The clause
  // and the expression form are checked apart because each holds its own block pointer.
  EXPECT_EQ(item.as<Expr::Sql>().block.get(), copied.as<Expr::Sql>().block.get());
}

TEST(CypherStatementTree, DebugForms) {
  // The whole statement, with its union tail and flags.
  EXPECT_EQ(debug_string(parsed("EXPLAIN RETURN 1 AS a UNION ALL RETURN 2 AS a")),
            "Query { clauses: [Return(Projection { distinct: false, star: false, items: [ReturnItem { expr: "
            "Literal(Int(1)), alias: Some(\"a\") }], order_by: [], skip: None, limit: None })], union: "
            "Some(UnionTail { all: true, next: Query { clauses: [Return(Projection { distinct: false, star: false, "
            "items: [ReturnItem { expr: Literal(Int(2)), alias: Some(\"a\") }], order_by: [], skip: None, limit: "
            "None })], union: None, explain: false, profile: false } }), explain: true, profile: false }");
  // Separators print in single quotes, escaped as texts are.
  const std::pair<const char*, const char*> terminators[] = {
      {"'\\''", "Some('\\'')"}, {"'\"'", ""}, {"'\\\\'", "Some('\\\\')"}, {"'\\u0001'", "Some('\\u{1}')"}};
  for (const auto& [written, shown] : terminators) {
    auto q = parse_query(std::string("LOAD CSV FROM 'f' AS r FIELDTERMINATOR ") + written);
    if (*shown == '\0') {
      EXPECT_FALSE(q) << written;
      continue;
    }
    ASSERT_TRUE(q) << written << ": " << q.error().text();
    EXPECT_NE(debug_string(q->clauses[0]).find(std::string("field_terminator: ") + shown), std::string::npos)
        << debug_string(q->clauses[0]);
  }
  // The SQL plan records the SQL layer keeps in a block.
  EXPECT_EQ(debug_string(Inject{"p", Expr::Param{"x"}, true}),
            "Inject { param: \"p\", expr: Param(\"x\"), source: true }");
  EXPECT_EQ(debug_string(SqlPlanShape{SqlPlanShape::Unknown{}}), "Unknown");
  // The row count prints as Some(3), the form of a value that may be absent.
  EXPECT_EQ(debug_string(SqlPlanShape{SqlPlanShape::Table{3, {"a", "b"}}}), "Table(Some(3), [\"a\", \"b\"])");
  EXPECT_EQ(debug_string(SqlPlanShape{SqlPlanShape::Keys{{"id"}}}), "Keys([\"id\"])");
}

TEST(CypherStatementTree, OnlyTheFirstPartCarriesTheFlags) {
  const Query q = parsed("PROFILE RETURN 1 AS a UNION RETURN 2 AS a UNION ALL RETURN 3 AS a");
  EXPECT_TRUE(q.profile);
  ASSERT_TRUE(q.union_);
  // The all flag sits on the tail that leads to the next part, not on the part itself: the first
  // tail, for UNION, has false and the second, for UNION ALL, has true.
  EXPECT_FALSE(q.union_->all);
  const Query& second = *q.union_->next;
  EXPECT_FALSE(second.profile || second.explain);
  ASSERT_TRUE(second.union_);
  EXPECT_TRUE(second.union_->all);
  EXPECT_FALSE(second.union_->next->profile || second.union_->next->union_);
  const Query sub = parsed("EXPLAIN CALL { RETURN 1 AS x } RETURN x");
  // A subquery is a Query with flags of its own, and the EXPLAIN in front of the outer statement
  // does not reach it.
  EXPECT_FALSE(sub.clauses[0].as<Clause::CallSubquery>().query->explain);
}

TEST(CypherParseEntry, TokensKnowWhereTheyStart) {
  auto tokens = lex_cypher("MATCH (n) // note\n  RETURN 'é', n");
  ASSERT_TRUE(tokens);
  // Offsets count bytes from 0. The é takes two, so the quoted text covers 27 to 30 and the comma
  // starts at 31. The comment yields no token, and the ninth entry, 34, is the end token just past
  // the last byte.
  const std::uint32_t starts[] = {0, 6, 7, 8, 20, 27, 31, 33, 34};
  ASSERT_EQ(tokens->size(), std::size(starts));
  for (std::size_t i = 0; i < tokens->size(); ++i) EXPECT_EQ((*tokens)[i].offset(), starts[i]) << i;
  // The offset is no part of a token's identity.
  EXPECT_EQ((*tokens)[1], Token(Token::Kind::LParen));
}

TEST(CypherParseEntry, FailuresSayWhere) {
  struct Case {
    std::string_view text;
    std::size_t offset, line, column;
  };
  const Case cases[] = {
      {"", 0, 1, 1},                        // empty query, at Eof
      {"MATCH (n RETURN n", 9, 1, 10},      // at the token that does not fit
      {"RETURN 'é' +\n\t(1", 17, 2, 4},     // Eof, characters counted, not bytes
      {"RETURN 1;\nRETURN 2", 10, 2, 1},    // trailing token
      {"RETURN 'x\n", 7, 1, 8},             // lexical fault: where the string starts
      {"RETURN \xC3\xA9 \xFF", 10, 1, 10},  // bytes that are not UTF-8
      {"RETURN x IS NOT 5", 16, 1, 17},     // a token a rule would have taken
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a position left by an earlier case cannot pass for this
    // one.
    TextPosition at;
    auto q = parse_query(c.text, at);
    ASSERT_FALSE(q) << c.text;
    EXPECT_EQ(at.offset, c.offset) << c.text << ": " << q.error().text();
    EXPECT_EQ(at.line, c.line) << c.text;
    EXPECT_EQ(at.column, c.column) << c.text;
  }
}

TEST(CypherParseEntry, CallScopeNamesAreCheckedInLinearTime) {
  // A hostile scope list must not cost quadratic work.
  std::string text = "CALL (";
  // Builds "CALL (v0, v1, ..., v49999" and leaves the parenthesis open, so each parse below can
  // add its own ending. Comparing every pair of names would take about 1.25 billion comparisons;
  // no time limit is asserted, so such a cost would show only as a slow test.
  for (int i = 0; i < 50'000; ++i) text += (i ? ", v" : "v") + std::to_string(i);
  auto ok = parse_query(text + ") SQL { SELECT 1 }");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->clauses[0].as<Clause::CallSql>().scope->size(), 50'000u);
  // The repeated name comes after all 50,000 distinct ones, so the check has to remember the whole
  // list to find it. This ending uses a plain subquery where the accepted one uses SQL, so both
  // forms of CALL meet a long scope.
  auto dup = parse_query(text + ", v49999) { RETURN 1 AS x }");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "variable `v49999` appears twice in the CALL variable scope");
}

struct KindCase {
  std::string_view text;
  bool schema;
  bool writes;       // some clause of some part writes
  bool maintenance;  // the first part is one maintenance call
};

// The three flags are independent. A CREATE INDEX inside CALL { } is a write but not a schema
// clause, qdb.checkpoint is both a write and maintenance, and qdb.dump is maintenance only while
// it stands alone: a RETURN after it or a UNION takes that away.
TEST(CypherStatementKind, WhatAStatementMayChange) {
  const KindCase cases[] = {
      {"MATCH (n) RETURN n", false, false, false},
      {"MATCH (n) SET n.x = 1 RETURN n", false, true, false},
      {"CREATE INDEX FOR (n:A) ON (n.x)", true, false, false},
      {"SHOW INDEXES", false, false, false},
      {"ALTER TABLE n.t DROP c", false, true, false},
      {"ALTER TABLE TYPE T DROP c", true, false, false},
      {"DROP TABLE TYPE T", true, false, false},
      {"CALL { CREATE (n) }", false, true, false},
      {"CALL { CREATE INDEX FOR (n:A) ON (n.x) }", false, true, false},
      {"CALL { MATCH (n) RETURN n }", false, false, false},
      {"FOREACH (x IN [1] | CREATE (n))", false, true, false},
      {"FOREACH (x IN [1] | )", false, false, false},
      {"MATCH (n) RETURN n UNION CREATE (m) RETURN m", false, true, false},
      {"CALL qdb.dump('x')", false, false, true},
      {"CALL qdb.checkpoint()", false, true, true},
      {"CALL QDB.Cypher.Import('f')", false, true, true},
      {"CALL qdb.compactStrings()", false, true, false},
      {"CALL qdb.dump('x') RETURN 1", false, false, false},
      {"CALL qdb.dump('x') UNION CALL qdb.dump('y')", false, false, false},
      {"CALL apoc.create.node(['A'], {})", false, true, false},
      {"CALL gds.pageRank.write('g', {})", false, true, false},
      {"CALL gds.pageRank.stream('g', {})", false, false, false},
      {"CALL qdb.schedule.solve.write({})", false, true, false},
      {"CALL qdb.schedule.solve({})", false, false, false},
      {"CALL db.labels()", false, false, false},
      {"CALL SQL { SELECT 1 }", false, false, false},
      {"CALL (c) SQL { UPDATE t SET a = 1 }", false, true, false},
      {"CALL { CREATE () } IN TRANSACTIONS", false, true, false},
      {"LOAD CSV FROM 'f' AS r RETURN r", false, false, false},
  };
  for (const auto& c : cases) {
    const Query q = parsed(c.text);
    bool writes = false;
    // clause_writes judges a single clause, so the loop visits the clauses of each UNION part; in
    // "MATCH (n) RETURN n UNION CREATE (m) RETURN m" only the second part writes.
    for (const Query* part = &q; part != nullptr; part = part->union_ ? &*part->union_->next : nullptr) {
      for (const Clause& clause : part->clauses) writes = writes || clause_writes(clause);
    }
    EXPECT_EQ(has_schema_clause(q), c.schema) << c.text;
    EXPECT_EQ(writes, c.writes) << c.text;
    EXPECT_EQ(is_maintenance_call(q), c.maintenance) << c.text;
    // statement_kind must be true as soon as one of the three flags is, so a lone qdb.dump counts
    // although it neither writes nor touches the schema.
    EXPECT_EQ(statement_kind(q), c.schema || c.writes || c.maintenance) << c.text;
  }
}

}  // namespace
}  // namespace qdb
