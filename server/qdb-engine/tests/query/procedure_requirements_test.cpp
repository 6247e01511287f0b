/*
 * Checks what a parsed statement is found to need: privilege bits, the names of the procedures it
 * calls, and whether it may run again unseen. The clauses of a text, on both sides of a UNION, are
 * passed one by one to statement_procedure_requirements, which adds to a single Requirements value
 * that the tests compare or hand to reruns_unseen. Nothing is executed, so the graphs, files and
 * indexes in the texts need not exist. Other tests look up registrations directly by lower-case
 * name. The SQL cases also hold the write bit against statement_kind, so the two answers cannot
 * drift apart.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/parser/statement.h"
#include "query/parser/statement_kind.h"
#include "query/procedures/procedure_requirements.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using namespace privilege_bit;

// The privilege constants are bit positions, not masks, so each is shifted into place before it is
// joined: positions 1 and 3 would give 2 + 8 = 10. A position must be below 32.
std::uint32_t bits(std::initializer_list<std::uint8_t> ps) {
  std::uint32_t b = 0;
  for (std::uint8_t p : ps) b |= 1u << p;
  return b;
}

const std::uint32_t kTR = bits({kTraverse, kRead});
const std::uint32_t kTRW = bits({kTraverse, kRead, kWrite});
// What a procedure needs when its name does not settle for less, as with an unknown algorithm or
// mode. It holds no show bits, so it does not cover kShowIndex, which db.indexes needs.
const std::uint32_t kBroad = bits({kExecuteAdmin, kLoad, kTraverse, kRead, kWrite, kCreateIndex, kDropIndex,
                                   kCreateConstraint, kDropConstraint});

// Collects the needs of a whole statement into one value, following the union links from part to
// part. A text that does not parse is recorded as a failure and gives empty requirements, so the
// caller's comparison still runs and no missing query is read. The pointer walks inside q, which
// lives until the return.
Requirements walk(std::string_view text) {
  auto q = parse_query(text);
  EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().to_string());
  Requirements r;
  if (!q) return r;
  for (const Query* part = &*q; part != nullptr; part = part->union_ ? &*part->union_->next : nullptr) {
    for (const Clause& c : part->clauses) statement_procedure_requirements(r, c);
  }
  return r;
}

TEST(ProcedureRequirementsTest, EveryClauseKind) {
  struct Case {
    const char* text;
    std::uint32_t privileges;
  };
  const std::uint32_t ci = bits({kCreateIndex}), di = bits({kDropIndex}), si = bits({kShowIndex});
  const std::uint32_t cc = bits({kCreateConstraint}), dc = bits({kDropConstraint}), sc = bits({kShowConstraint});
  const std::uint32_t w = bits({kWrite}), ttm = bits({kTableTypeManagement});
  // MERGE looks before it writes and so needs traverse and read beside write, where CREATE and SET
  // need write alone. FOREACH and CALL { } take on what their bodies need: the last row gets write
  // from the inner CREATE, while `CALL { RETURN 1 }` needs nothing.
  const Case cases[] = {
      {"MATCH (n)", kTR},
      {"CREATE (n)", w},
      {"MERGE (n)", kTRW},
      {"SET n.a = 1", w},
      {"REMOVE n.a", w},
      {"DELETE n", w},
      {"RETURN 1", 0},
      {"WITH 1 AS x", 0},
      {"UNWIND [] AS x", 0},
      {"FOREACH (x IN [] | CREATE ())", w},
      {"LOAD CSV FROM 'f' AS r", bits({kLoad})},
      {"CREATE INDEX FOR (n:A) ON (n.p)", ci},
      {"DROP INDEX FOR (n:A) ON (n.p)", di},
      {"SHOW INDEXES", si},
      {"CREATE CONSTRAINT FOR (n:A) REQUIRE n.p IS UNIQUE", cc},
      {"DROP CONSTRAINT FOR (n:A) REQUIRE n.p IS UNIQUE", dc},
      {"SHOW CONSTRAINTS", sc},
      {"CREATE RANGE INDEX FOR (n:A) ON (n.p)", ci},
      {"DROP RANGE INDEX FOR (n:A) ON (n.p)", di},
      {"CREATE INDEX FOR (n:A) ON (n.p, n.q)", ci},
      {"DROP INDEX FOR (n:A) ON (n.p, n.q)", di},
      {"CREATE RANGE INDEX FOR (n:A) ON (n.p, n.q)", ci},
      {"DROP RANGE INDEX FOR (n:A) ON (n.p, n.q)", di},
      {"CREATE ELEMENT INDEX FOR (n:A) ON (n.p)", ci},
      {"DROP ELEMENT INDEX FOR (n:A) ON (n.p)", di},
      {"CREATE CONSTRAINT FOR (n:A|B) REQUIRE n.p IS UNIQUE", cc},
      {"DROP CONSTRAINT FOR (n:A|B) REQUIRE n.p IS UNIQUE", dc},
      {"CREATE CONSTRAINT FOR (n:A) REQUIRE EACH n.p IS UNIQUE", cc},
      {"DROP CONSTRAINT FOR (n:A) REQUIRE EACH n.p IS UNIQUE", dc},
      {"CREATE INDEX FOR ()-[r:R]-() ON (r.p)", ci},
      {"DROP INDEX FOR ()-[r:R]-() ON (r.p)", di},
      {"CREATE CONSTRAINT FOR (n:A) REQUIRE n.p IS :: STRING", cc},
      {"DROP CONSTRAINT FOR (n:A) REQUIRE n.p IS :: STRING", dc},
      {"CREATE CONSTRAINT FOR (n:A) REQUIRE n.p IS NOT NULL", cc},
      {"DROP CONSTRAINT FOR (n:A) REQUIRE n.p IS NOT NULL", dc},
      {"CREATE CONSTRAINT FOR (n:A) REQUIRE (n.p, n.q) IS NODE KEY", cc},
      {"DROP CONSTRAINT FOR (n:A) REQUIRE (n.p, n.q) IS NODE KEY", dc},
      {"CREATE FULLTEXT INDEX ON :A(p)", ci},
      {"DROP FULLTEXT INDEX ON :A(p)", di},
      {"SHOW FULLTEXT INDEXES", si},
      {"CREATE VECTOR INDEX v FOR (n:A) ON (n.p)", ci},
      {"DROP VECTOR INDEX v", di},
      {"SHOW VECTOR INDEXES", si},
      {"CREATE POINT INDEX p FOR (n:A) ON (n.p)", ci},
      {"DROP POINT INDEX p", di},
      {"SHOW POINT INDEXES", si},
      {"CREATE SPATIAL INDEX s FOR (n:A) ON (n.p)", ci},
      {"DROP SPATIAL INDEX s", di},
      {"SHOW SPATIAL INDEXES", si},
      {"SEARCH :A(p) FOR 'x'", kTR},
      {"CALL db.labels()", kTR},
      {"CALL { RETURN 1 }", 0},
      {"CALL SQL { SELECT 1 }", bits({kRead})},
      {"ALTER TABLE n.t DROP c", kTRW},
      {"CREATE TABLE TYPE T (a INTEGER)", ttm},
      {"ALTER TABLE TYPE T DROP c", ttm},
      {"DROP TABLE TYPE T", ttm},
      {"SHOW TABLE TYPES", sc},
      {"CALL { CREATE () } IN TRANSACTIONS", w},
  };
  // Ties the table to the clause variant: a new clause kind stops the build until a row is added.
  // Only the number of rows is compared, so the added row must be one for the new kind.
  static_assert(std::size(cases) == std::variant_size_v<Clause::Variant>);
  for (const Case& c : cases) EXPECT_EQ(walk(c.text).privileges, c.privileges) << c.text;
}

TEST(ProcedureRequirementsTest, ProcedureNamesDecideTheirSets) {
  struct Case {
    const char* call;
    const char* name;
    std::uint32_t privileges;
  };
  // For a known algorithm the last part of the name decides: stream, stats and estimate read,
  // while write and mutate add the write bit. An unknown ending such as `explode`, an unknown
  // algorithm, or no ending at all, as in `gds.wcc`, gets the broad set. `audit` counts for
  // schedule but not for knn. The recorded name is in lower case, however the query spells it.
  const Case cases[] = {
      {"CALL apoc.META.Stats()", "apoc.meta.stats", kTR},
      {"CALL gds.pageRank.stream('g')", "gds.pagerank.stream", kTR},
      {"CALL gds.pageRank.write('g')", "gds.pagerank.write", kTRW},
      {"CALL gds.pageRank.mutate('g')", "gds.pagerank.mutate", kTRW},
      {"CALL gds.pageRank.explode('g')", "gds.pagerank.explode", kBroad},
      {"CALL gds.notAnAlgorithm.stream('g')", "gds.notanalgorithm.stream", kBroad},
      {"CALL qdb.schedule.solve({})", "qdb.schedule.solve", kTR},
      {"CALL gds.schedule.audit({})", "gds.schedule.audit", kTR},
      {"CALL gds.knn.audit('g')", "gds.knn.audit", kBroad},
      {"CALL qdb.shortestPath.hourglass.stream('g')", "qdb.shortestpath.hourglass.stream", kTR},
      {"CALL qdb.shortestPath.hourglass.write('g')", "qdb.shortestpath.hourglass.write", kTRW},
      {"CALL gds.wcc.stats('g')", "gds.wcc.stats", kTR},
      {"CALL gds.localClusteringCoefficient.estimate('g')", "gds.localclusteringcoefficient.estimate", kTR},
      {"CALL gds.triangleCount.mutate('g')", "gds.trianglecount.mutate", kTRW},
      {"CALL gds.wcc('g')", "gds.wcc", kBroad},
      {"CALL dbms.queryJmx('x')", "dbms.queryjmx", kBroad},
      // A script replays statements of any kind from a server file.
      {"CALL qdb.cypher.import('s.cypher')", "qdb.cypher.import", kBroad},
      {"CALL qdb.restore('x')", "qdb.restore", kBroad},
      {"CALL qdb.dump()", "qdb.dump", bits({kExecuteAdmin, kLoad, kTraverse, kRead})},
      {"CALL qdb.stream.read()", "qdb.stream.read", bits({kExecuteAdmin, kTraverse, kRead})},
      {"CALL apoc.import.json('f')", "apoc.import.json", bits({kExecuteAdmin, kLoad, kWrite})},
      {"CALL db.indexes()", "db.indexes", bits({kShowIndex})},
      {"CALL gds.graph.project('g')", "gds.graph.project", kTRW},
  };
  for (const Case& c : cases) {
    const Requirements r = walk(c.call);
    EXPECT_EQ(r.privileges, c.privileges) << c.call;
    EXPECT_EQ(r.procedures, (std::set<std::string, std::less<>>{c.name})) << c.call;
  }
}

TEST(ProcedureRequirementsTest, ExpressionsAddWhatTheyReach) {
  struct Case {
    const char* text;
    std::uint32_t privileges;
    std::set<std::string, std::less<>> procedures;
  };
  // A pattern or a node lookup inside an expression needs traverse and read even without a MATCH,
  // while a plain function like toUpper adds nothing and no function is recorded as a procedure.
  // In SQL the statement decides, not the words in it: 'update' inside a string stays a read, and
  // an INSERT after a WITH list is a write.
  const Case cases[] = {
      // A CALL inside a subquery expression adds what it adds at top level.
      {"MATCH (n) WHERE EXISTS { CALL db.labels() YIELD label RETURN label } RETURN n", kTR, {"db.labels"}},
      {"RETURN COUNT { CALL db.propertyKeys() YIELD propertyKey RETURN propertyKey }", kTR, {"db.propertykeys"}},
      {"RETURN EXISTS { (a)-->() }", kTR, {}},
      {"RETURN [(a)-->(b) | b]", kTR, {}},
      {"RETURN gds.util.asNode(1)", kTR, {}},
      {"RETURN toUpper('a')", 0, {}},
      {"RETURN SQL { SELECT 1 }", bits({kRead}), {}},
      {"CALL SQL { UPDATE t SET a = 1 }", bits({kRead, kWrite}), {}},
      {"CALL SQL { delete FROM t }", bits({kRead, kWrite}), {}},
      {"CALL SQL { WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x }", bits({kRead, kWrite}), {}},
      {"CALL SQL { SELECT a FROM t WHERE b = 'update' }", bits({kRead}), {}},
      {"RETURN 1 UNION MATCH (n) RETURN n", kTR, {}},
      {"UNWIND [x IN range(1, 3) WHERE EXISTS { (a)-->() }] AS y RETURN y", kTR, {}},
  };
  for (const Case& c : cases) {
    const Requirements r = walk(c.text);
    EXPECT_EQ(r.privileges, c.privileges) << c.text;
    EXPECT_EQ(r.procedures, c.procedures) << c.text;
  }
}

// The privileges a CALL SQL block needs and the statement's write kind come
// from one parse of the SQL text: no text may need only read and still be
// run as a write, whatever its case, white space, comments or WITH list; a
// text that is no single statement does not parse at all.
TEST(ProcedureRequirementsTest, SqlBlocksNeedWriteExactlyWhenTheyRunAsWrites) {
  enum Outcome { kReads, kWrites, kRefused };
  struct Case {
    std::string_view sql;
    Outcome outcome;
  };
  // Brackets are accepted round a SELECT but not round a write. Extra semicolons at the end pass,
  // whereas a second statement after one is refused, and a semicolon or closing bracket inside a
  // string is plain text. A write within a WITH list is refused, not counted as a write. A form
  // feed or vertical tab before the keyword is refused too, where a comment after the keyword is
  // skipped.
  const Case cases[] = {
      {"SELECT 1", kReads},
      {"sElEcT a FROM c.t WHERE b = 'update'", kReads},
      {"VALUES (1), (2)", kReads},
      {"((SELECT 1) UNION SELECT 2)", kReads},
      {"SELECT 1;;", kReads},
      {"WITH x AS (SELECT 1) SELECT * FROM x", kReads},
      {"WITH \"x y\" (a) AS MATERIALIZED (VALUES (1)), z AS (WITH w AS (SELECT 2) SELECT * FROM w) SELECT 1", kReads},
      {"(WITH x AS (SELECT ')') SELECT * FROM x)", kReads},
      {"INSERT INTO c.t VALUES (1)", kWrites},
      {"insert or replace INTO c.t VALUES (1)", kWrites},
      {"REPLACE INTO c.t VALUES (1)", kWrites},
      {"rEpLaCe INTO c.t VALUES (1)", kWrites},
      {"UPDATE c.t SET a = 1", kWrites},
      {"DELETE FROM c.t", kWrites},
      {"REPLACE -- a comment\nINTO c.t VALUES (1)", kWrites},
      {"UPDATE /* a comment */ c.t SET a = 1", kWrites},
      {"DELETE // a comment\nFROM c.t", kWrites},
      {"WITH x AS (SELECT 1) INSERT INTO c.t SELECT * FROM x", kWrites},
      {"with x as (select ')') replace into c.t select * from x", kWrites},
      {"WITH x AS (SELECT 1), y AS (SELECT 2) UPDATE c.t SET a = 1", kWrites},
      {"\fREPLACE INTO c.t VALUES (1)", kRefused},
      {"\f\tDELETE FROM c.t", kRefused},
      {"(\vINSERT INTO c.t VALUES (1))", kRefused},
      {"(\n-- a comment\nREPLACE INTO c.t VALUES (1))", kRefused},
      {"( /* a comment */ UPDATE c.t SET a = 1)", kRefused},
      {"(// a comment\nDELETE FROM c.t)", kRefused},
      {"WITH x AS (INSERT INTO c.t VALUES (1) RETURNING *) SELECT * FROM x", kRefused},
      {"WITH RECURSIVE x AS (SELECT 1) SELECT * FROM x", kRefused},
      {"SELECT 1; DELETE FROM c.t", kRefused},
      {"SELECT ';'; REPLACE INTO c.t VALUES (1)", kRefused},
      {"(UPSERT INTO c.t VALUES (1))", kRefused},
  };
  for (const Case& c : cases) {
    // Doubled braces print as single ones, so the first case becomes `CALL (c) SQL { SELECT 1 }
    // RETURN 1`. The MATCH around it needs no write bit, so that bit can only come from the SQL.
    const std::string text = fmt::format("MATCH (c) CALL (c) SQL {{ {} }} RETURN 1", c.sql);
    auto q = parse_query(text);
    if (c.outcome == kRefused) {
      ASSERT_FALSE(q) << c.sql;
      // The prefix shows that the SQL text was refused, and not the statement built around it.
      EXPECT_TRUE(q.error().text().starts_with("SQL: ")) << c.sql << ": " << q.error().to_string();
      continue;
    }
    ASSERT_TRUE(q) << text << ": " << q.error().to_string();
    const Requirements r = walk(text);
    // The bit is reduced to true or false before the comparison. Together with the next check it
    // requires privileges and statement kind to give the same answer for each text that parses.
    EXPECT_EQ((r.privileges & bits({kWrite})) != 0, c.outcome == kWrites) << c.sql;
    EXPECT_EQ(statement_kind(*q), c.outcome == kWrites) << c.sql;
  }
}

// Merging is a union: bits held by either side are kept, and the name "a", present on both sides,
// is counted once.
TEST(ProcedureRequirementsTest, MergeAddsBitsAndNames) {
  Requirements a;
  a.add(kAccess);
  a.add(kRead);
  a.procedures.insert("a");
  Requirements b;
  b.add(kWrite);
  b.procedures = {"a", "b"};
  a.merge(b);
  EXPECT_EQ(a.privileges, bits({kAccess, kRead, kWrite}));
  EXPECT_EQ(a.procedures, (std::set<std::string, std::less<>>{"a", "b"}));
}

// A read runs again unseen only when each procedure it calls is registered
// as unseen when run again; every LOAD CSV source may be read again (a file
// is read anew, a remote body is fetched once per statement and kept),
// whatever computes it; loads and exports that keep their bodies or stage
// their files run again unseen too. The walk reaches subqueries and both
// sides of a union.
TEST(ProcedureRequirementsTest, RerunsUnseenOnlyWithUnseenProcedures) {
  struct Case {
    const char* text;
    bool unseen;
  };
  // One seen procedure is enough to make the whole statement seen, whether it stands after
  // harmless calls, inside CALL { } or in the second half of a UNION. An estimate of a write is
  // unseen although the write itself is not. Where a LOAD CSV address comes from makes no
  // difference, be it a literal, a parameter, a property or rand().
  const Case cases[] = {
      {"MATCH (n) RETURN n", true},
      {"CALL db.labels() YIELD label RETURN label", true},
      {"CALL apoc.path.expand(null, '', '', 1, 2) YIELD path RETURN path", true},
      {"MATCH (n) WHERE EXISTS { CALL db.labels() YIELD label RETURN label } RETURN n", true},
      {"CALL gds.pagerank.stream('g') YIELD nodeId RETURN nodeId", true},
      {"CALL gds.pagerank.write.estimate('g', {}) YIELD bytesMin RETURN bytesMin", true},
      {"CALL sql.page('SELECT 1', 1)", true},
      {"CALL dbms.killQuery('q') YIELD queryId RETURN queryId", false},
      {"CALL apoc.load.json('f.json') YIELD value RETURN value", true},
      {"MATCH (n) CALL apoc.load.json('http://h/' + n.name) YIELD value RETURN value", true},
      {"CALL apoc.export.json.all('out.json', {}) YIELD file RETURN file", true},
      {"CALL apoc.export.cypher.all(null, {stream: true}) YIELD cypherStatements RETURN 1", true},
      {"CALL qdb.dump('d')", false},
      {"CALL qdb.replication.read({from: 0}) YIELD lsn RETURN lsn", false},
      {"CALL gds.graph.project('g', 'V', 'E') YIELD graphName RETURN graphName", false},
      {"CALL gds.pagerank.write('g', {}) YIELD nodePropertiesWritten RETURN 1", false},
      {"CALL db.labels() YIELD label CALL apoc.create.node([label], {}) YIELD node RETURN node", false},
      {"LOAD CSV FROM 'f.csv' AS r RETURN r", true},
      {"LOAD CSV FROM 'file:///f.csv' AS r RETURN r", true},
      {"LOAD CSV FROM 'http://h/f.csv' AS r RETURN r", true},
      {"LOAD CSV FROM $remote AS r RETURN r", true},
      {"WITH 'f.csv' AS u LOAD CSV FROM u AS r RETURN r", true},
      {"MATCH (n) LOAD CSV FROM n.url AS r RETURN r", true},
      {"LOAD CSV FROM 'http://h/' + toString(rand()) AS r RETURN r", true},
      {"MATCH (n) LOAD CSV FROM 'http://h/' + n.name AS r RETURN r", true},
      {"MATCH (n) LOAD CSV FROM n.dir + '/f.csv' AS r RETURN r", true},
      {"CALL { MATCH (n) LOAD CSV FROM n.url AS r RETURN r } RETURN 1", true},
      {"MATCH (n) LOAD CSV FROM n.url AS r CALL dbms.killQuery(r[0]) YIELD queryId RETURN queryId", false},
      {"CALL { CALL gds.graph.drop('g') YIELD graphName RETURN graphName } RETURN 1", false},
      {"RETURN 1 AS x UNION CALL gds.graph.drop('g') YIELD graphName RETURN 1 AS x", false},
  };
  for (const Case& c : cases) {
    auto q = parse_query(c.text);
    // Stops at a text that does not parse, where walk() would go on with empty requirements and
    // give reruns_unseen nothing to judge.
    ASSERT_TRUE(q) << c.text << ": " << q.error().to_string();
    Requirements r;
    for (const Query* part = &*q; part != nullptr; part = part->union_ ? &*part->union_->next : nullptr) {
      for (const Clause& clause : part->clauses) statement_procedure_requirements(r, clause);
    }
    EXPECT_EQ(reruns_unseen(r), c.unseen) << c.text;
  }
}

// What each family's registrations say of a second run: listings and index
// queries of the database, path and metadata helpers, SQL reads, the change
// stream's reads, algorithms that stream, sum up or estimate, a dump's
// chunks, and the loads and exports that keep their bodies or stage their
// files are unseen; writes, imports, dumps, catalog changes, replication,
// subscriptions and administration are seen.
TEST(ProcedureRequirementsTest, RegistrationsSayWhichProceduresRerunUnseen) {
  struct Case {
    const char* name;
    Rerun rerun;
  };
  // Names are given in lower case, since this lookup skips the parsing walk. Similar names may
  // differ, so a prefix is not enough to go by: `qdb.dumpchunk` is unseen but `qdb.dump` is seen,
  // and `qdb.stream.read` is unseen while the subscription and replication reads are seen. An
  // `.estimate` ending helps only after a known mode: `gds.louvain.write.estimate` is unseen,
  // `gds.louvain.drop.estimate` is not.
  const Case cases[] = {
      {"db.labels", Rerun::Unseen},
      {"db.schema.visualization", Rerun::Unseen},
      {"db.indexes", Rerun::Unseen},
      {"db.index.fulltext.querynodes", Rerun::Unseen},
      {"db.index.vector.queryrelationships", Rerun::Unseen},
      {"db.index.geo.withindistance", Rerun::Unseen},
      {"dbms.queryjmx", Rerun::Unseen},
      {"qdb.dijkstra", Rerun::Unseen},
      {"qdb.storage", Rerun::Unseen},
      {"qdb.stream.read", Rerun::Unseen},
      {"apoc.meta.schema", Rerun::Unseen},
      {"apoc.path.subgraphall", Rerun::Unseen},
      {"sql.query", Rerun::Unseen},
      {"gds.graph.list", Rerun::Unseen},
      {"gds.louvain.stream", Rerun::Unseen},
      {"gds.betweenness.stats", Rerun::Unseen},
      {"gds.knn.estimate", Rerun::Unseen},
      {"qdb.shortestpath.hourglass.stream", Rerun::Unseen},
      {"qdb.schedule.audit", Rerun::Unseen},
      {"gds.louvain.write", Rerun::Seen},
      {"gds.fastrp.mutate", Rerun::Seen},
      {"gds.graph.project", Rerun::Seen},
      {"gds.graph.drop", Rerun::Seen},
      {"gds.graph.nodeproperties.write", Rerun::Seen},
      {"apoc.create.node", Rerun::Seen},
      {"apoc.merge.relationship", Rerun::Seen},
      {"apoc.refactor.mergenodes", Rerun::Seen},
      {"apoc.import.json", Rerun::Seen},
      {"apoc.load.json", Rerun::Unseen},
      {"apoc.export.json.all", Rerun::Unseen},
      {"apoc.export.cypher.all", Rerun::Unseen},
      {"qdb.dumpchunk", Rerun::Unseen},
      {"dbms.listqueries", Rerun::Unseen},
      {"gds.louvain.stream.estimate", Rerun::Unseen},
      {"gds.louvain.write.estimate", Rerun::Unseen},
      {"gds.louvain.drop.estimate", Rerun::Seen},
      {"qdb.subscription.read", Rerun::Seen},
      {"qdb.neo4j.import", Rerun::Seen},
      {"qdb.dump", Rerun::Seen},
      {"qdb.dumptobackup", Rerun::Seen},
      {"qdb.compact", Rerun::Seen},
      {"qdb.checkpoint", Rerun::Seen},
      {"qdb.replication.read", Rerun::Seen},
      {"qdb.replication.release", Rerun::Seen},
      {"qdb.replication.snapshot", Rerun::Seen},
      {"dbms.killquery", Rerun::Seen},
      {"dbms.security.createuser", Rerun::Seen},
  };
  for (const Case& c : cases) EXPECT_EQ(procedure_registration(c.name).rerun, c.rerun) << c.name;
}

// A procedure nobody registered (one just added, a plugin's) is taken to be
// seen when run again, and needs every privilege a procedure can.
TEST(ProcedureRequirementsTest, AnUnregisteredProcedureIsNotRunAgain) {
  // The default value is already the cautious one, so a registration that leaves the field out is
  // not run a second time by mistake.
  EXPECT_EQ(ProcedureRegistration{}.rerun, Rerun::Seen);
  const ProcedureRegistration fresh = procedure_registration("acme.graph.freshlyadded");
  EXPECT_EQ(fresh.rerun, Rerun::Seen);
  // `qdb.restore` stands for the broad set here, as ProcedureNamesDecideTheirSets checks. The next
  // line tests write by itself, so the two agreeing on a set without it would still fail.
  EXPECT_EQ(fresh.privileges, procedure_registration("qdb.restore").privileges);
  EXPECT_TRUE((fresh.privileges >> kWrite & 1) != 0);
  auto q = parse_query("CALL acme.graph.freshlyadded()");
  ASSERT_TRUE(q);
  Requirements r;
  // Goes through a parsed CALL as well, to show that the seen mark survives the walk and is not
  // just a property of the lookup.
  statement_procedure_requirements(r, q->clauses.at(0));
  EXPECT_FALSE(reruns_unseen(r));
}

}  // namespace
}  // namespace qdb
