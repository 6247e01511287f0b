// Batched subqueries whose head is matched ahead on the query workers
// against the same statements on one worker (the row-by-row path): the same
// rows, the same error, the same graph afterwards, batch for batch.
#include <gtest/gtest.h>

#include "batch_load_test_util.h"
#include "exec_test_util.h"
#include "query/exec/batched/read_ahead.h"
#include "query/exec/statement_entry.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr std::int64_t kPersons = 2000;
constexpr std::int64_t kRows = 3000;

using Outcome = testing::BatchOutcome;
using testing::expect_same_rows;

// Row i names two persons; row 2000 divides by zero in a write, row 2200
// takes a text from an integer in a head ('bad'), row 1500 does the same
// under 'early'. Batches of 1200 rows put them all in the second.
Params load_rows() {
  return testing::link_rows(kRows, kPersons, [](std::int64_t i, ValueMap& m) {
    m.set("z", Value::integer(i == 2000 ? 0 : 1));
    m.set("bad", i == 2200 ? Value::string("x") : Value::integer(0));
    m.set("early", i == 1500 ? Value::string("x") : Value::integer(0));
  });
}

std::vector<std::vector<Value>> rows_of(testing::ExecDb& fx, const std::string& text) {
  auto q = parse_query(text);
  EXPECT_TRUE(q) << text;
  if (!q) return {};
  auto r = fx.db().run_autocommit(*q, {});
  EXPECT_TRUE(r) << text << ": " << r.error().to_string();
  return r ? std::move(r->rows) : std::vector<std::vector<Value>>{};
}

Outcome run_on_fresh_graph(const std::string& text, const Params& params, const char* setup = nullptr) {
  testing::ExecDb fx;
  fx.begin();
  for (std::int64_t i = 0; i < kPersons; ++i) fx.node({"P"}, {{"id", Value::integer(i)}});
  // Keys held by several nodes: each of 0..6 by 7 or 8 of them.
  for (std::int64_t i = 0; i < 50; ++i) fx.node({"Q"}, {{"k", Value::integer(i % 7)}});
  fx.commit();
  rows_of(fx, "CREATE INDEX FOR (n:P) ON (n.id)");
  rows_of(fx, "CREATE INDEX FOR (n:Q) ON (n.k)");
  if (setup != nullptr) rows_of(fx, setup);
  Outcome out;
  auto q = parse_query(text);
  if (!q) {
    ADD_FAILURE() << text << ": " << q.error().to_string();
    return out;
  }
  auto r = fx.db().run_autocommit(*q, params);
  if (r) {
    out.rows = std::move(r->rows);
  } else {
    out.error = r.error().to_string();
  }
  out.graph = rows_of(fx, "MATCH (a)-[r]->(b) RETURN id(r), a.id, type(r), properties(r), b.id ORDER BY id(r)");
  for (auto& n : rows_of(fx, "MATCH (n) RETURN id(n), labels(n), properties(n) ORDER BY id(n)")) {
    out.graph.push_back(std::move(n));
  }
  return out;
}

class BatchReadAhead : public testing::BatchLoadTest {};

TEST_F(BatchReadAhead, BodiesAnswerAsOnOneWorker) {
  const Params params = load_rows();
  struct Case {
    const char* body;
    const char* tail;
    const char* error;  // a part of the error; empty: none
    bool writes = true;
    const char* before = "UNWIND $rows AS row";
  };
  const Case cases[] = {
      // The CSV load's shape, with the ends looked up by a computed value.
      {"WITH row MATCH (a:P {id: toInteger(toString(row.a))}), (b:P {id: toInteger(toString(row.b))}) "
       "CREATE (a)-[:KNOWS {since: row.since}]->(b)",
       "", ""},
      // Rows yielded in order, two writes, an end missing for some rows.
      {"WITH row MATCH (a:P {id: row.a}) MATCH (b:P) WHERE b.id = row.b + 1500 "
       "CREATE (a)-[:K]->(b) CREATE (b)-[:L {i: row.since}]->(a) RETURN a.id AS x, b.id AS y",
       "RETURN row.since AS i, x, y", ""},
      // A write fails in the second batch: the first stays, the error is the row's.
      {"WITH row MATCH (a:P {id: row.a}), (b:P {id: row.b}) CREATE (a)-[:K {w: 10 / row.z}]->(b)", "", "/ by zero"},
      // A head fails after that write: the write's error comes first.
      {"WITH row MATCH (a:P {id: row.a - row.bad}), (b:P {id: row.b}) CREATE (a)-[:K {w: 10 / row.z}]->(b)", "",
       "/ by zero"},
      // A head fails before it: its error, with the rows before it written.
      {"WITH row MATCH (a:P {id: row.a - row.early}), (b:P {id: row.b}) CREATE (a)-[:K {w: 10 / row.z}]->(b)", "",
       "cannot apply '-' to INTEGER and STRING"},
      {"WITH row MATCH (a:P {id: row.a}), (b:P {id: row.b}) CREATE (a)-[:K {w: 10 / row.z}]->(b)",
       "ON ERROR CONTINUE REPORT STATUS AS s RETURN row.since AS i, s.committed AS ok, s.errorMessage AS e", ""},
      // Keys of other kinds and nulls: a float equals no integer, a null
      // key finds nothing, a null property is not set, a list key has no
      // equal, an unknown label holds nothing.
      {"WITH row MATCH (a:P {id: toFloat(row.a)}), (b:P {id: row.b}) CREATE (a)-[:K]->(b)", "", "", false},
      {"WITH row MATCH (a:P {id: row.a}), (b:P {id: CASE WHEN row.since % 5 = 0 THEN null ELSE row.b END}) "
       "CREATE (a)<-[:K {s: CASE WHEN row.since % 3 = 0 THEN null ELSE row.since END, t: a.id - b.id}]-(b)",
       "", ""},
      {"WITH row MATCH (a:P {id: row.a}), (b:P {id: [row.b]}) CREATE (a)-[:K]->(b)", "", "", false},
      {"WITH row MATCH (a:P {id: row.a}), (b:Nope {id: row.b}) CREATE (a)-[:K]->(b)", "", "", false},
      // Repeated keys: one end of several nodes, then both (the planner's
      // order).
      {"WITH row MATCH (a:Q {k: row.a % 7}), (b:P {id: row.b}) CREATE (a)-[:K {i: row.since}]->(b)", "", ""},
      {"WITH row MATCH (a:P {id: row.a}) MATCH (b:Q {k: row.b % 7}), (c:Q {k: row.since % 7}) "
       "CREATE (b)-[:K {i: row.since}]->(c)",
       "", ""},
      // A refused property value fails its batch.
      {"WITH row MATCH (a:P {id: row.a}), (b:P {id: row.b}) "
       "CREATE (a)-[:K {m: CASE WHEN row.since = 1700 THEN a ELSE 1 END}]->(b)",
       "", "cannot hold"},
      // Ends keyed by a node's property, a function outside the core
      // library, or one that reads elements: the writer matches those rows.
      {"WITH row, x MATCH (a:P {id: (row.a + x.id) % 2000}), (b:P {id: row.b}) CREATE (a)-[:K {i: row.since}]->(b)",
       "", "", true, "UNWIND $rows AS row MATCH (x:P {id: 1})"},
      {"WITH row MATCH (a:P {id: apoc.convert.toInteger(row.a)}), (b:P {id: row.b}) CREATE (a)-[:K]->(b)", "", ""},
      {"WITH row MATCH (a:P {id: row.a}), (b:P {id: row.b}) CREATE (a)-[:K {n: size(keys(row))}]->(b)", "", ""},
      // Heads that would see earlier rows' writes run row by row.
      {"WITH row MATCH (a:P {id: row.a}) CREATE (:P {id: row.b + 1}) RETURN count(*) AS n",
       "RETURN sum(n) AS n", ""},
      {"WITH row MATCH (a:P {id: row.a}), (b:P {id: row.b}) SET b.id = row.a CREATE (a)-[:K]->(b)", "", ""},
  };
  for (const Case& c : cases) {
    const std::string text =
        fmt::format("{} CALL {{ {} }} IN TRANSACTIONS OF 1200 ROWS {}", c.before, c.body, c.tail);
    set_query_worker_count(1);
    const Outcome serial = run_on_fresh_graph(text, params);
    if (*c.error == '\0') {
      EXPECT_EQ(serial.error, "") << text;
    } else {
      EXPECT_NE(serial.error.find(c.error), std::string::npos) << text << ": " << serial.error;
    }
    // Two workers cut a batch into three windows, each matched while the
    // one before is written; four into two.
    for (const std::uint32_t workers : {2u, 4u}) {
      set_query_worker_count(workers);
      const Outcome ahead = run_on_fresh_graph(text, params);
      const std::string what = fmt::format("{} ({} workers)", text, workers);
      EXPECT_EQ(serial.error, ahead.error) << what;
      expect_same_rows(serial.rows, ahead.rows, what + " (rows)");
      expect_same_rows(serial.graph, ahead.graph, what + " (graph)");
    }
    if (c.writes) {
      EXPECT_GT(serial.graph.size(), static_cast<std::size_t>(kPersons + 50)) << text << ": nothing written";
    }
  }
}

// Bodies that only create nodes make them straight from each row's values;
// the same body behind a WITH that filters runs its clauses row by row.
TEST_F(BatchReadAhead, NodeBodiesAnswerAsTheirClauses) {
  const Params params = load_rows();
  struct Case {
    const char* create;
    const char* tail;
    const char* setup;
    const char* error;
  };
  const char* unique = "CREATE CONSTRAINT FOR (n:U) REQUIRE n.id IS UNIQUE";
  const Case cases[] = {
      // Null properties are not set; labels and patterns in order.
      {"CREATE (:U {id: row.since, a: CASE WHEN row.since % 3 = 0 THEN null ELSE row.a END}), (:V:W {b: row.b})", "",
       nullptr, ""},
      // Repeated keys without a constraint are kept.
      {"CREATE (:U {id: row.a % 10})", "", nullptr, ""},
      // A repeated key under a constraint fails its batch (the second), the
      // first stays; or goes on to the next batches.
      {"CREATE (:U {id: CASE WHEN row.since = 1500 THEN 3 ELSE row.since END})", "", unique, "uniqueness violation"},
      {"CREATE (:U {id: CASE WHEN row.since = 1500 THEN 3 ELSE row.since END})",
       "ON ERROR CONTINUE REPORT STATUS AS s RETURN row.since AS i, s.committed AS ok, s.errorMessage AS e", unique,
       ""},
      // A value that cannot be stored, and one that fails to evaluate.
      {"CREATE (:U {f: CASE WHEN row.since = 1700 THEN 0.0 / 0.0 ELSE 1.0 END})", "", nullptr, "NaN"},
      {"CREATE (:U {f: 10 / row.z})", "", nullptr, "/ by zero"},
      // A row's first pattern breaks the constraint and its second fails
      // to evaluate: the first error is the row's.
      {"CREATE (:U {id: CASE WHEN row.since = 2000 THEN 3 ELSE row.since END}), (:V {f: 10 / row.z})", "", unique,
       "uniqueness violation"},
      // Properties read through a function outside the core library.
      {"CREATE (:U {id: apoc.convert.toInteger(row.since)})", "", nullptr, ""},
  };
  for (const Case& c : cases) {
    const auto text = [&](const char* with) {
      return fmt::format("UNWIND $rows AS row CALL {{ {} {} }} IN TRANSACTIONS OF 1200 ROWS {}", with, c.create,
                         c.tail);
    };
    const Outcome clauses = run_on_fresh_graph(text("WITH row WHERE true"), params, c.setup);
    if (*c.error == '\0') {
      EXPECT_EQ(clauses.error, "") << text("WITH row");
    } else {
      EXPECT_NE(clauses.error.find(c.error), std::string::npos) << text("WITH row") << ": " << clauses.error;
    }
    // On one worker, and with the properties of each window worked out by
    // the workers while the nodes of the one before are made.
    for (const std::uint32_t workers : {1u, 2u, 4u}) {
      set_query_worker_count(workers);
      const Outcome direct = run_on_fresh_graph(text("WITH row"), params, c.setup);
      const std::string what = fmt::format("{} ({} workers)", text("WITH row"), workers);
      EXPECT_EQ(clauses.error, direct.error) << what;
      expect_same_rows(clauses.rows, direct.rows, what + " (rows)");
      expect_same_rows(clauses.graph, direct.graph, what + " (graph)");
    }
    set_query_worker_count(0);
    EXPECT_GT(clauses.graph.size(), static_cast<std::size_t>(kPersons + 50)) << text("WITH row") << ": nothing written";
  }
}

TEST(BatchReadAheadShape, OnlyHeadsTheWritesCannotReachAreSplit) {
  struct Case {
    const char* body;
    std::optional<std::size_t> split;
  };
  const Case cases[] = {
      {"WITH row MATCH (a:P {id: toInteger(row.a)}), (b:P {id: toInteger(row.b)}) CREATE (a)-[:K]->(b)", 2},
      {"WITH row WITH row.a AS x MATCH (a:P {id: x}) MATCH (b:P) WHERE b.id = x CREATE (a)-[:K]->(b) RETURN a", 4},
      {"WITH row MATCH (a:P {id: row.a}) CREATE (a)-[:K]->(a) WITH a MATCH (c) RETURN c", 2},
      // A null end would make a node a later head's MATCH (c) could see.
      {"WITH row OPTIONAL MATCH (a:P {id: row.a}) CREATE (a)-[:K]->(a)", std::nullopt},
      // The writes create a node, or change what a head reads.
      {"WITH row MATCH (a:P {id: row.a}) CREATE (a)-[:K]->(:P {id: 1})", std::nullopt},
      {"WITH row MATCH (a:P {id: row.a}) CREATE (a)-[:K]->(b)", std::nullopt},
      {"WITH row MATCH (a:P {id: row.a}) CREATE (:P {id: row.b})", std::nullopt},
      {"WITH row MATCH (a:P {id: row.a}) SET a.id = 1", std::nullopt},
      {"WITH row MATCH (a:P {id: row.a}) MERGE (a)-[:K]->(a)", std::nullopt},
      {"WITH row MATCH (a:P {id: row.a}) CREATE (a)-[:K]->(a) DELETE a", std::nullopt},
      {"WITH row MATCH (a:P {id: row.a}) CREATE (a)-[:K]->(a) CREATE (:Q)", std::nullopt},
      {"WITH row MATCH (a:P {id: row.a}) CREATE (a)-[:K]->(a) WITH row AS r CREATE (a)-[:K]->(a)", std::nullopt},
      // The head reads relationships, or a pattern or subquery.
      {"WITH row MATCH (a:P {id: row.a})-[:K]->(b) CREATE (a)-[:K]->(b)", std::nullopt},
      {"WITH row MATCH (a:P {id: row.a}), (b:P) WHERE exists { (b)-[:K]->() } CREATE (a)-[:K]->(b)", std::nullopt},
      {"WITH row MATCH (a:P {id: size([(a)-->(x) | x])}) CREATE (a)-[:K]->(a)", std::nullopt},
      {"WITH row, COUNT { MATCH (x) } AS n MATCH (a:P {id: n}) CREATE (a)-[:K]->(a)", std::nullopt},
      // Nothing to match ahead, or an ordered WITH.
      {"WITH row CREATE (:P {id: row.a})", std::nullopt},
      {"WITH row MATCH (a:P {id: row.a}) RETURN a", std::nullopt},
      {"WITH row ORDER BY row.a LIMIT 1 MATCH (a:P {id: row.a}) CREATE (a)-[:K]->(a)", std::nullopt},
      {"WITH row MATCH (a:P {id: row.a}) WITH a MATCH (b:P) CREATE (a)-[:K]->(b)", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string text = fmt::format("UNWIND [] AS row CALL {{ {} }} IN TRANSACTIONS", c.body);
    auto q = parse_query(text);
    ASSERT_TRUE(q) << text << ": " << q.error().to_string();
    const Query& body = *q->clauses[1].as<Clause::CallInTransactions>().query;
    EXPECT_EQ(exec::read_ahead_split(body), c.split) << c.body;
  }
}

TEST(BatchReadAheadShape, OnlyAPlainRelationshipIsMadeFromTheWorkersEnds) {
  // A stored table's rows are read from the store.
  const Params params{{"d", Value::integer(1)},
                      {"t", Value::list({Value::integer(1), Value::table(TableVal{TableVal::Stored{17, 1}})})}};
  struct Case {
    const char* body;
    const char* type;  // null: the rest runs in full
    bool behind = false;  // matched beside the writes
  };
  const Case cases[] = {
      {"WITH row MATCH (a:P {id: toInteger(row.a)}), (b:P {id: toInteger(row.b)}) "
       "CREATE (a)-[:KNOWS {since: toInteger(row.since)}]->(b)",
       "KNOWS", true},
      {"WITH row MATCH (a:P {id: row.a + $d}), (b:P {id: row.b}) CREATE (a)-[:K {w: [$d, -row.a][0]}]->(b)", "K",
       true},
      // A function outside the core library, one that reads elements, a
      // table parameter, the ends' own properties.
      {"WITH row MATCH (a:P {id: apoc.convert.toInteger(row.a)}), (b:P {id: row.b}) CREATE (a)-[:K]->(b)", "K"},
      {"WITH row MATCH (a:P {id: row.a}), (b:P {id: row.b}) CREATE (a)-[:K {n: size(keys(row))}]->(b)", "K"},
      {"WITH row MATCH (a:P {id: row.a}), (b:P {id: size($t)}) CREATE (a)-[:K]->(b)", "K"},
      {"WITH row MATCH (a:P {id: row.a}), (b:P {id: row.b}) CREATE (a)-[:K {w: a.id}]->(b)", "K"},
      {"WITH row MATCH (a:P {id: row.a}) MATCH (b:P) WHERE b.id = row.b CREATE (a)<-[:K]-(b)", "K"},
      // A variable, a path, a second pattern or a RETURN: the rest in full.
      {"WITH row MATCH (a:P {id: row.a}), (b:P {id: row.b}) CREATE (a)-[r:K]->(b)", nullptr},
      {"WITH row MATCH (a:P {id: row.a}), (b:P {id: row.b}) CREATE p = (a)-[:K]->(b)", nullptr},
      {"WITH row MATCH (a:P {id: row.a}), (b:P {id: row.b}) CREATE (a)-[:K]->(b), (b)-[:K]->(a)", nullptr},
      {"WITH row MATCH (a:P {id: row.a}), (b:P {id: row.b}) CREATE (a)-[:K]->(b)-[:K]->(a)", nullptr},
      {"WITH row MATCH (a:P {id: row.a}), (b:P {id: row.b}) CREATE (a)-[:K]->(b) RETURN a", nullptr},
  };
  for (const Case& c : cases) {
    const std::string text = fmt::format("UNWIND [] AS row CALL {{ {} }} IN TRANSACTIONS", c.body);
    auto q = parse_query(text);
    ASSERT_TRUE(q) << text << ": " << q.error().to_string();
    const Query& body = *q->clauses[1].as<Clause::CallInTransactions>().query;
    const std::optional<std::size_t> split = exec::read_ahead_split(body);
    ASSERT_TRUE(split) << c.body;
    const exec::ReadAhead ahead(body, *split);
    const std::string* type = ahead.creates_rels();
    EXPECT_EQ(type ? *type : std::string("-"), c.type ? std::string(c.type) : std::string("-")) << c.body;
    EXPECT_EQ(ahead.matches_behind(params), c.behind) << c.body;
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
