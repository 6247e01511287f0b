// Rows handed on as batches of columns (UNWIND and MATCH into the WITH and
// grouping RETURN after them) against the row path: the same rows in the
// same order, or the same error, on one worker and on several.
#include <gtest/gtest.h>

#include <random>

#include "exec_test_util.h"
#include "query/exec/row_batch.h"
#include "query/exec/statement_entry.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement.h"
#include "test_seed.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

struct Outcome {
  std::vector<std::vector<Value>> rows;
  std::string error;
};

class RowBatches : public ::testing::Test {
 protected:
  void SetUp() override {
    exec::install_cypher_executor();
    fx_.begin();
    std::vector<NodeId> nodes;
    for (std::int64_t i = 0; i < kNodes; ++i) {
      PropertyList props{{"x", Value::integer(i)}, {"g", Value::integer(i % 7)}};
      if (i % 5 != 0) props.emplace_back("f", Value::float64(static_cast<double>(i % 9) / 4));
      if (i % 3 == 0) props.emplace_back("s", Value::string(std::to_string(i % 10)));
      nodes.push_back(fx_.node(i % 4 == 0 ? std::vector<std::string>{"P", "Q"} : std::vector<std::string>{"P"}, props));
    }
    for (std::int64_t i = 0; i < kNodes; ++i) {
      const auto at = [&](std::int64_t k) { return nodes[static_cast<std::size_t>(k % kNodes)]; };
      fx_.rel("R", at(i), at(i * 7 + 3), {{"w", Value::integer(i % 4)}});
      fx_.rel("R", at(i), at(i + 1));
      if (i % 13 == 0) fx_.rel("S", at(i), at(i));
      if (i % 2 == 0) fx_.rel("T", at(i + 2), at(i));
    }
    fx_.commit();
  }
  void TearDown() override {
    exec::set_row_batches_enabled(true);
    set_query_worker_count(0);
    install_statement_executor(nullptr);
  }

  Outcome run(const std::string& text, const Params& params) {
    auto q = parse_query(text);
    if (!q) {
      ADD_FAILURE() << text << ": " << q.error().to_string();
      return {};
    }
    auto r = fx_.db().run_autocommit(*q, params);
    if (!r) return Outcome{{}, r.error().to_string()};
    return Outcome{std::move(r->rows), {}};
  }

  // The statement answers alike with and without batches; the outcome.
  // Chunks on several workers stop once one fails, so which of several
  // failing rows a parallel run reports depends on the timing: there only
  // the failure itself is compared.
  Outcome expect_same(const std::string& text, const Params& params = {}) {
    Outcome last;
    for (std::uint32_t workers : {1u, 4u}) {
      set_query_worker_count(workers);
      exec::set_row_batches_enabled(false);
      const Outcome rows = run(text, params);
      exec::set_row_batches_enabled(true);
      const Outcome batches = run(text, params);
      if (workers == 1) {
        EXPECT_EQ(rows.error, batches.error) << text;
      } else {
        EXPECT_EQ(rows.error.empty(), batches.error.empty()) << text << ": " << rows.error << " vs " << batches.error;
      }
      EXPECT_EQ(rows.rows.size(), batches.rows.size()) << text << " on " << workers;
      for (std::size_t i = 0; i < std::min(rows.rows.size(), batches.rows.size()); ++i) {
        EXPECT_EQ(rows.rows[i].size(), batches.rows[i].size()) << text;
        for (std::size_t c = 0; c < std::min(rows.rows[i].size(), batches.rows[i].size()); ++c) {
          EXPECT_TRUE(Value::identical(rows.rows[i][c], batches.rows[i][c]))
              << text << " on " << workers << ", row " << i << " column " << c << ": "
              << rows.rows[i][c].to_text() << " vs " << batches.rows[i][c].to_text();
        }
      }
      last = batches;
    }
    return last;
  }

  static constexpr std::int64_t kNodes = 3000;
  testing::ExecDb fx_;
};

Value int_list(std::int64_t n, std::int64_t modulo) {
  std::vector<Value> xs;
  for (std::int64_t i = 0; i < n; ++i) xs.push_back(Value::integer((i * 7919) % modulo));
  return Value::list(std::move(xs));
}

TEST_F(RowBatches, StatementsAnswerAsTheirRows) {
  // Elements of every kind, and a map that names a node.
  std::vector<Value> mixed;
  for (std::int64_t i = 0; i < 5000; ++i) {
    switch (i % 6) {
      case 0: mixed.push_back(Value::float64(static_cast<double>(i) / 8)); break;
      case 1: mixed.push_back(Value()); break;
      default: mixed.push_back(Value::integer(i));
    }
  }
  mixed[4500] = Value::string("9");
  std::vector<Value> with_map = mixed;
  with_map[2100] = Value::map(ValueMap({{"_id", Value::integer(3)}, {"_labels", Value::list({Value::string("P")})}}));
  // Totals far past 64 bits on the way that come back within them.
  std::vector<Value> near_max(6000, Value::integer(INT64_MAX / 2));
  for (std::size_t i = near_max.size() / 2; i < near_max.size(); ++i) near_max[i] = Value::integer(-(INT64_MAX / 2));
  const Params params{{"xs", int_list(20000, 100000)}, {"mixed", Value::list(mixed)},
                      {"maps", Value::list(with_map)}, {"big", Value::list(near_max)},
                      {"d", Value::integer(1000)},     {"zero", Value::integer(0)}};
  struct Case {
    const char* text;
    bool fails = false;
  };
  const Case cases[] = {
      {"UNWIND $xs AS x WITH x % 1000 AS k RETURN k, count(*) AS n"},
      {"UNWIND $xs AS x WITH x % $d AS k RETURN k, count(*) AS n"},
      {"UNWIND $xs AS x RETURN x % 7 AS k, sum(x) AS s, avg(x) AS a, min(x) AS lo, max(x) AS hi, count(x) AS c"},
      {"UNWIND $xs AS x WITH x * 2 AS y, x AS x RETURN y % 5 AS k, collect(x) AS xs, count(DISTINCT x % 11) AS d"},
      {"UNWIND $xs AS x WITH x AS x, 5 AS c RETURN x % c AS k, count(*) AS n, stDev(x) AS sd"},
      {"UNWIND $xs AS x RETURN toString(x % 3) AS k, x > 50000 AS big, count(*) AS n"},
      {"UNWIND $xs AS x WITH x / 100 AS b RETURN b, sum(b) AS s"},
      {"UNWIND $mixed AS x RETURN x % 4 AS k, count(*) AS n, sum(x) AS s", true},
      {"UNWIND $mixed AS x RETURN x IS NULL AS none, count(x) AS n, collect(x)[0..3] AS first"},
      {"UNWIND $mixed AS x RETURN toInteger(x) % 3 AS k, min(x) AS lo, max(x) AS hi"},
      {"UNWIND $mixed AS x WITH x AS x WHERE x IS NOT NULL RETURN count(*) AS n"},
      {"UNWIND $maps AS x RETURN x % 4 AS k, count(*) AS n", true},
      {"UNWIND $maps AS x RETURN x IS NULL AS k, count(x) AS n"},
      // The elements around the map go on as batches, the map's as rows,
      // into the same groups.
      {"UNWIND $maps AS x RETURN x.x AS k, count(*) AS n"},
      {"UNWIND $maps AS x RETURN coalesce(x.x, 1) AS k, count(*) AS n"},
      {"UNWIND $big AS x RETURN sum(x) AS s, count(*) AS n"},
      {"UNWIND $big AS x RETURN sum(x * 3) AS s", true},
      {"UNWIND $big AS x RETURN abs(x) % 2 AS k, sum(x) AS s, avg(x) AS a"},
      {"UNWIND $big[0..3001] AS x RETURN sum(x) AS s", true},
      {"UNWIND $xs AS x WITH x % $zero AS k RETURN k, count(*) AS n", true},
      {"UNWIND $xs AS x RETURN count(*) AS n, sum(x / (x % 97)) AS s", true},
      {"UNWIND $xs AS x WITH -x AS y, NOT (x > 3) AS b RETURN b, sum(y) AS s"},
      {"UNWIND range(0, 19999) AS i WITH i % 13 AS k, i AS i RETURN k, sum(i * i) AS s"},
      {"MATCH (a)-[:R]->(b) RETURN sum(id(b)) AS n"},
      // Totals of integers too wide for 64 bits a batch at a time: past
      // 2^53 on the way, and past 2^64 (where only 128 bits hold the total).
      {"MATCH (a)-[:R]->(b) RETURN sum(id(b) * 274877906944 + id(a)) AS s"},
      {"MATCH (a)-[:R]->(b) RETURN sum(id(b) % 2 * 4611686018427387903) AS s", true},
      {"MATCH (a)-[:R]->(b) RETURN count(b) AS n, sum(id(a)) AS s, max(id(b)) AS hi"},
      {"MATCH (a:P)-[r:R]->(b) RETURN a.g AS g, count(*) AS c, sum(b.x) AS s, collect(id(r))[0..5] AS rs"},
      {"MATCH (a)-[r:R]->(b) RETURN r.w AS w, count(*) AS c, avg(b.f) AS f, min(b.s) AS s"},
      {"MATCH (a)-[:S]-(b) RETURN id(a) % 5 AS k, count(*) AS n"},
      {"MATCH (a)-[:R|S]->(b:Q) RETURN b.g AS g, count(*) AS n"},
      {"MATCH (a)<-[:T]-(b) RETURN a.g AS g, count(DISTINCT b) AS n"},
      // Starts of a scanned label: their steps are read a block at a time.
      {"MATCH (a:P)-[:S]-(b) RETURN id(b) % 3 AS k, count(*) AS n"},
      {"MATCH (a:Q)<-[r]-(b) RETURN type(r) AS t, count(*) AS n, sum(id(b)) AS s"},
      {"MATCH (a:Q)-[r:R|T]-(b) RETURN count(*) AS n, sum(id(r)) AS s, sum(id(a)) AS t"},
      {"MATCH (a)-->(b)-->(c) RETURN count(*) AS n, sum(id(c)) AS s"},
      {"MATCH (a:P)-[r]->(b) WITH a.g AS g, r AS r RETURN g, count(r) AS n"},
      {"MATCH (a)-[:R*1..2]->(b) RETURN count(*) AS n, sum(id(b)) AS s"},
      {"MATCH p = (a)-[:R]->(b) RETURN count(p) AS n"},
      {"MATCH (a)-[:R]->(b) RETURN b.x / (b.x % 3) AS k, count(*) AS n", true},
      {"MATCH (a)-[:R]->(b) RETURN sum(b.s) AS s", true},
      {"MATCH (a)-[:R]->(b) RETURN collect(b)[0..2] AS bs, max(b.x) AS hi"},
      {"MATCH (a)-[:R]->(b) WITH b.x % 10 AS k, b AS b RETURN k, count(*) AS n, min(b.x) AS lo"},
      {"MATCH (a)-[:R]->(a) RETURN count(*) AS n"},
      // The rows matched before the matching fails go on first.
      {"MATCH (a)-[:R {w: a.x % (2999 - a.x)}]->(b) RETURN sum(1 / (a.x - 2)) AS s", true},
      {"MATCH (a)-[:R {w: a.x % (2999 - a.x)}]->(b) RETURN count(*) AS n", true},
      {"MATCH (a {x: 7})-[:R]->(b)-[:R]->(c) RETURN id(c) AS c, count(*) AS n"},
  };
  for (const Case& c : cases) {
    const Outcome o = expect_same(c.text, params);
    EXPECT_EQ(!o.error.empty(), c.fails) << c.text << ": " << o.error;
    if (!c.fails) {
      EXPECT_FALSE(o.rows.empty()) << c.text;
    }
  }
}

// Random lists and expressions over them: integers mostly, with zeros,
// nulls, floats, strings and values near the integer limits among them.
TEST_F(RowBatches, RandomStatementsAnswerAsTheirRows) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const auto element = [&]() -> Value {
    switch (pick(40)) {
      case 0: return Value();
      case 1: return Value::float64(static_cast<double>(pick(1000)) / 7);
      case 2: return Value::string("s");
      case 3: return Value::integer(INT64_MAX - static_cast<std::int64_t>(pick(10)));
      case 4: return Value::integer(0);
      default: return Value::integer(static_cast<std::int64_t>(pick(2000)) - 1000);
    }
  };
  // Integer arithmetic over x, literals and $k; a comparison at the top of
  // a key now and then.
  const auto operand = [&](int depth, auto&& self) -> std::string {
    if (depth > 2 || pick(3) == 0) {
      switch (pick(4)) {
        case 0: return std::to_string(static_cast<std::int64_t>(pick(21)) - 10);
        case 1: return "$k";
        default: return "x";
      }
    }
    static const char* kOps[] = {"+", "-", "*", "/", "%"};
    return "(" + self(depth + 1, self) + " " + kOps[pick(std::size(kOps))] + " " + self(depth + 1, self) + ")";
  };
  const auto key = [&]() {
    const std::string k = operand(0, operand);
    return pick(4) == 0 ? "(" + k + " < " + operand(1, operand) + ")" : k;
  };
  static const char* kAggregates[] = {"count(*)", "count({})", "sum({})", "avg({})", "min({})", "max({})",
                                      "collect({})", "count(DISTINCT {})"};
  for (int round = 0; round < 60; ++round) {
    std::vector<Value> xs(1000 + pick(9000));
    // Mostly clean lists, so that most rounds run to the end.
    const bool clean = pick(3) != 0;
    for (Value& x : xs) x = clean ? Value::integer(static_cast<std::int64_t>(pick(100000))) : element();
    const Params params{{"xs", Value::list(std::move(xs))},
                        {"k", Value::integer(static_cast<std::int64_t>(pick(8)) + (pick(10) == 0 ? 0 : 1))}};
    std::string aggregates;
    for (std::size_t a = 0, n = 1 + pick(3); a < n; ++a) {
      if (a > 0) aggregates += ", ";
      aggregates += fmt::format(fmt::runtime(kAggregates[pick(std::size(kAggregates))]), operand(1, operand)) +
                    " AS a" + std::to_string(a);
    }
    const std::string text = pick(2) == 0 ? "UNWIND $xs AS x RETURN " + key() + " AS k, " + aggregates
                                          : "UNWIND $xs AS x WITH " + key() + " AS y, x AS x RETURN y, " + aggregates;
    SCOPED_TRACE(text);
    expect_same(text, params);
  }
}

}  // namespace
}  // namespace qdb
