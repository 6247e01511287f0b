// Rows fed from MATCH and UNWIND straight into the projection that ends
// them: on several workers (chunks of one row's anchors, chunks of many
// input rows) the rows and their order are those of one worker, for
// aggregates that join exactly and for those that run on one thread.
#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/exec/statement_entry.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

class Streamed : public ::testing::Test {
 protected:
  void SetUp() override {
    exec::install_cypher_executor();
    ASSERT_TRUE(fx_.db().run_autocommit(*parse_query("CREATE INDEX FOR (n:P) ON (n.x)"), {}));
    fx_.begin();
    NodeId prev;
    for (std::int64_t i = 0; i < 9000; ++i) {
      const NodeId n = fx_.node({"P"}, {{"x", Value::integer(i)}, {"g", Value::integer(i % 7)}});
      if (i > 0) fx_.rel("R", prev, n);
      prev = n;
    }
    fx_.commit();
  }
  void TearDown() override {
    set_query_worker_count(0);
    install_statement_executor(nullptr);
  }

  std::vector<std::vector<Value>> run(const std::string& text) { return testing::statement_rows(fx_.db(), text); }

  testing::ExecDb fx_;
};

TEST_F(Streamed, SeveralWorkersAnswerAsOne) {
  for (const char* text : {
           "MATCH (n:P) RETURN n.g AS g, count(*) AS c, min(n.x) AS lo, max(n.x) AS hi",
           "MATCH (n:P)-[:R]->(m) WHERE m.g = 3 RETURN count(*) AS c, min(m.x) AS lo",
           "MATCH (n:P) RETURN n.g AS g, sum(n.x) AS s, size(collect(n.x)) AS n",
           "MATCH (n:P) WHERE n.x % 1000 = 1 RETURN n.x AS x",
           "MATCH (n:P) RETURN n.x AS x LIMIT 5000",
           "MATCH (n:P) RETURN DISTINCT n.g AS g",
           // Scans kept to the nodes of their inline properties on several workers.
           "MATCH (n:P {g: 3}) RETURN count(*) AS c, min(n.x) AS lo, max(n.x) AS hi",
           "MATCH (a:P {g: 2, x: 9}), (b:P {x: 8000}) RETURN a.x AS a, b.x AS b",
           "MATCH (n:P {none: 1}) RETURN count(*) AS c",
           // Sums: of integers joined across chunks, of floats in one run.
           "MATCH (n:P) RETURN n.g AS g, sum(n.x) AS s, count(*) AS c",
           "MATCH (n:P) RETURN sum(n.x * 0.1) AS s",
           "UNWIND range(0, 8999) AS i RETURN i % 3 AS k, sum(i / 7.0) AS s",
           "MATCH (n:P) RETURN n.g AS g, avg(n.x) AS a",
           // Running totals past 2^53, where the double total rounds.
           "UNWIND range(0, 8999) AS i RETURN avg(i * 4000000000001) AS a",
           // Groups first seen in later chunks, and lists joined across them.
           "MATCH (n:P) RETURN n.x / 1200 AS b, count(*) AS c",
           "MATCH (n:P) RETURN n.g AS g, collect(n.x) AS xs",
           "MATCH (n:P) RETURN n.x AS x ORDER BY n.g, n.x DESC SKIP 3 LIMIT 20",
           "MATCH (n:P) RETURN n.x AS x ORDER BY n.g LIMIT 50",
           "UNWIND range(0, 8999) AS i WITH i ORDER BY i DESC MATCH (n:P {x: i}) RETURN count(*) AS c, max(n.x) AS hi",
           "UNWIND range(0, 8999) AS i WITH i ORDER BY i DESC MATCH (n:P {x: i}) WITH n.g AS g RETURN g LIMIT 4500",
           "UNWIND range(0, 8999) AS i WITH i % 5 AS k WHERE k > 1 RETURN k, count(*) AS c",
           // Counts, sums and DISTINCT rows, which each thread folds into one
           // part over all of its chunks: groups first seen in later chunks,
           // some of them again in earlier ones of another thread.
           "MATCH (n:P) RETURN DISTINCT n.x / 1000 AS b",
           "MATCH (n:P) RETURN (8999 - n.x) / 700 AS b, count(*) AS c, sum(n.x) AS s",
           "MATCH (n:P) RETURN (n.x * 7919) % 11 AS b, count(*) AS c",
           "UNWIND range(0, 8999) AS i RETURN DISTINCT (i * 7919) % 13 AS b",
           "UNWIND range(0, 8999) AS i RETURN (i / 900) % 4 AS k, count(*) AS c, sum(i) AS s",
           "MATCH (n:P)-[:R]->(m) RETURN m.x / 800 AS b, count(*) AS c",
           // Over eight chunks of 1,125 anchors: 1 is first seen in the second
           // chunk and again from the fourth on, 2 only in the third.
           "MATCH (n:P) RETURN CASE WHEN n.x < 1125 THEN 0 WHEN n.x < 2250 OR n.x >= 3375 THEN 1 ELSE 2 END AS b, "
           "count(*) AS c",
           "MATCH (n:P) RETURN DISTINCT CASE WHEN n.x < 1125 THEN 0 WHEN n.x < 2250 OR n.x >= 3375 THEN 1 ELSE 2 END AS b",
       }) {
    set_query_worker_count(1);
    const auto one = run(text);
    set_query_worker_count(4);
    const auto four = run(text);
    ASSERT_EQ(one.size(), four.size()) << text;
    ASSERT_FALSE(one.empty()) << text;
    for (std::size_t i = 0; i < one.size(); ++i) {
      ASSERT_EQ(one[i].size(), four[i].size()) << text;
      for (std::size_t c = 0; c < one[i].size(); ++c) {
        EXPECT_TRUE(Value::identical(one[i][c], four[i][c])) << text << " row " << i << " column " << c;
      }
    }
  }
}

TEST_F(Streamed, AnswersTheCountsOfTheGraph) {
  set_query_worker_count(4);
  // Groups come in the order of their first row in the scan.
  std::vector<std::int64_t> first_seen;
  std::vector<std::int64_t> lowest(7, INT64_MAX);
  for (const auto& r : run("MATCH (n:P) RETURN n.g, n.x")) {
    const std::int64_t g = r[0].as_int();
    if (std::ranges::find(first_seen, g) == first_seen.end()) first_seen.push_back(g);
    lowest[static_cast<std::size_t>(g)] = std::min(lowest[static_cast<std::size_t>(g)], r[1].as_int());
  }
  const auto groups = run("MATCH (n:P) RETURN n.g AS g, count(*) AS c, min(n.x) AS lo");
  ASSERT_EQ(groups.size(), 7u);
  ASSERT_EQ(first_seen.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    const std::int64_t g = first_seen[i];
    EXPECT_EQ(groups[i][0].as_int(), g);
    EXPECT_EQ(groups[i][1].as_int(), 9000 / 7 + (g < 9000 % 7));
    EXPECT_EQ(groups[i][2].as_int(), lowest[static_cast<std::size_t>(g)]);
  }
  const auto joined = run("UNWIND range(0, 8999) AS i WITH i ORDER BY i DESC MATCH (n:P {x: i}) RETURN count(*)");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0][0].as_int(), 9000);
  // A page is the first rows of the scan.
  const auto all = run("MATCH (n:P) RETURN n.x");
  const auto page = run("MATCH (n:P) RETURN n.x LIMIT 5000");
  ASSERT_EQ(page.size(), 5000u);
  for (std::size_t i = 0; i < page.size(); ++i) EXPECT_EQ(page[i][0].as_int(), all[i][0].as_int()) << i;
  // The best rows of a sort are the full sort's first, ties in scan order.
  const auto sorted = run("MATCH (n:P) RETURN n.x ORDER BY n.g");
  const auto best = run("MATCH (n:P) RETURN n.x ORDER BY n.g SKIP 10 LIMIT 40");
  ASSERT_EQ(best.size(), 40u);
  for (std::size_t i = 0; i < best.size(); ++i) EXPECT_EQ(best[i][0].as_int(), sorted[i + 10][0].as_int()) << i;
  const auto none = run("MATCH (n:Nowhere) RETURN count(n.x) AS c, min(n.x) AS lo");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0][0].as_int(), 0);
  EXPECT_TRUE(none[0][1].is(Value::Kind::Null));
}

}  // namespace
}  // namespace qdb
