// Batched subqueries whose head is matched ahead on the query workers
// against the same statements on one worker (the row-by-row path): the same
// rows, the same error, the same graph afterwards, batch for batch.
#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/exec/batched/read_ahead.h"
#include "query/exec/statement_entry.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr std::int64_t kPersons = 2000;
constexpr std::int64_t kRows = 3000;

struct Outcome {
  std::vector<std::vector<Value>> rows;
  std::string error;
  std::vector<std::vector<Value>> graph;
};

// Row i names two persons; row 2000 divides by zero in a write, row 2200
// takes a text from an integer in a head ('bad'), row 1500 does the same
// under 'early'. Batches of 1200 rows put them all in the second.
Params load_rows() {
  std::vector<Value> rows;
  for (std::int64_t i = 0; i < kRows; ++i) {
    ValueMap m;
    m.set("a", Value::integer((i * 7919) % kPersons));
    m.set("b", Value::integer((i * 104729 + 3) % kPersons));
    m.set("since", Value::integer(i));
    m.set("z", Value::integer(i == 2000 ? 0 : 1));
    m.set("bad", i == 2200 ? Value::string("x") : Value::integer(0));
    m.set("early", i == 1500 ? Value::string("x") : Value::integer(0));
    rows.push_back(Value::map(std::move(m)));
  }
  return Params{{"rows", Value::list(std::move(rows))}};
}

std::vector<std::vector<Value>> rows_of(testing::ExecDb& fx, const std::string& text) {
  auto q = parse_query(text);
  EXPECT_TRUE(q) << text;
  if (!q) return {};
  auto r = fx.db().run_autocommit(*q, {});
  EXPECT_TRUE(r) << text << ": " << r.error().to_string();
  return r ? std::move(r->rows) : std::vector<std::vector<Value>>{};
}

Outcome run_on_fresh_graph(const std::string& text, const Params& params) {
  testing::ExecDb fx;
  fx.begin();
  for (std::int64_t i = 0; i < kPersons; ++i) fx.node({"P"}, {{"id", Value::integer(i)}});
  fx.commit();
  rows_of(fx, "CREATE INDEX FOR (n:P) ON (n.id)");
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

void expect_same_rows(const std::vector<std::vector<Value>>& want, const std::vector<std::vector<Value>>& got,
                      const std::string& what) {
  ASSERT_EQ(want.size(), got.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(want[i].size(), got[i].size()) << what << ", row " << i;
    for (std::size_t c = 0; c < want[i].size(); ++c) {
      ASSERT_TRUE(Value::identical(want[i][c], got[i][c]))
          << what << ", row " << i << " column " << c << ": " << want[i][c].to_text() << " vs " << got[i][c].to_text();
    }
  }
}

class BatchReadAhead : public ::testing::Test {
 protected:
  void SetUp() override { exec::install_cypher_executor(); }
  void TearDown() override {
    set_query_worker_count(0);
    install_statement_executor(nullptr);
  }
};

TEST_F(BatchReadAhead, BodiesAnswerAsOnOneWorker) {
  const Params params = load_rows();
  struct Case {
    const char* body;
    const char* tail;
    const char* error;  // a part of the error; empty: none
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
      // Heads that would see earlier rows' writes run row by row.
      {"WITH row MATCH (a:P {id: row.a}) CREATE (:P {id: row.b + 1}) RETURN count(*) AS n",
       "RETURN sum(n) AS n", ""},
      {"WITH row MATCH (a:P {id: row.a}), (b:P {id: row.b}) SET b.id = row.a CREATE (a)-[:K]->(b)", "", ""},
  };
  for (const Case& c : cases) {
    const std::string text =
        fmt::format("UNWIND $rows AS row CALL {{ {} }} IN TRANSACTIONS OF 1200 ROWS {}", c.body, c.tail);
    set_query_worker_count(1);
    const Outcome serial = run_on_fresh_graph(text, params);
    set_query_worker_count(4);
    const Outcome ahead = run_on_fresh_graph(text, params);
    if (*c.error == '\0') {
      EXPECT_EQ(serial.error, "") << text;
    } else {
      EXPECT_NE(serial.error.find(c.error), std::string::npos) << text << ": " << serial.error;
    }
    EXPECT_EQ(serial.error, ahead.error) << text;
    expect_same_rows(serial.rows, ahead.rows, text + " (rows)");
    expect_same_rows(serial.graph, ahead.graph, text + " (graph)");
    EXPECT_GT(serial.graph.size(), static_cast<std::size_t>(kPersons)) << text << ": nothing written";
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

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
