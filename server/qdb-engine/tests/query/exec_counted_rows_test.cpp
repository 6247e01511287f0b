// Projections over rows that are never built one by one: a long UNWIND
// list split over the workers into a grouping, and matches that a
// projection only counts. Both are checked against a plain model of the
// same rows, on one worker and on several, with the seed printed.
#include <gtest/gtest.h>

#include <random>

#include "exec_test_util.h"
#include "query/exec/statement_entry.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using Rows = std::vector<std::vector<Value>>;

class CountedRows : public ::testing::Test {
 protected:
  void SetUp() override { exec::install_cypher_executor(); }
  void TearDown() override {
    set_query_worker_count(0);
    install_statement_executor(nullptr);
  }

  Rows run(const std::string& text, const Params& params = {}) {
    auto q = parse_query(text);
    EXPECT_TRUE(q) << text;
    if (!q) return {};
    auto r = fx_.db().run_autocommit(*q, params);
    EXPECT_TRUE(r) << text << ": " << r.error().to_string();
    return r ? r->rows : Rows{};
  }

  // The single integer a counting statement answers.
  std::int64_t count(const std::string& text) {
    const Rows rows = run(text);
    EXPECT_EQ(rows.size(), 1u) << text;
    return rows.size() == 1 && rows[0][0].is(Value::Kind::Int) ? rows[0][0].as_int() : -1;
  }

  testing::ExecDb fx_;
};

void expect_same(const Rows& want, const Rows& got, const std::string& what) {
  ASSERT_EQ(want.size(), got.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(want[i].size(), got[i].size()) << what;
    for (std::size_t c = 0; c < want[i].size(); ++c) {
      EXPECT_TRUE(Value::identical(want[i][c], got[i][c]))
          << what << " row " << i << " column " << c << ": " << want[i][c].to_text() << " vs " << got[i][c].to_text();
    }
  }
}

// A random list of small values of several kinds: integers with their
// whole-float twins (1 and 1.0 are different keys), both zeros, nulls,
// strings and booleans.
Value random_list(std::mt19937_64& rng, std::size_t n) {
  std::vector<Value> xs;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t k = static_cast<std::int64_t>(rng() % 40) - 20;
    switch (rng() % 8) {
      case 0: xs.push_back(Value::null()); break;
      case 1: xs.push_back(Value::float64(static_cast<double>(k))); break;
      case 2: xs.push_back(Value::float64(rng() % 2 ? 0.0 : -0.0)); break;
      case 3: xs.push_back(Value::string(std::string(1, static_cast<char>('a' + rng() % 5)))); break;
      case 4: xs.push_back(Value::boolean(rng() % 2 == 0)); break;
      default: xs.push_back(Value::integer(k)); break;
    }
  }
  return Value::list(std::move(xs));
}

// Groups in the order of their first row, keys equal when identical.
Rows model_groups(std::span<const Value> xs) {
  Rows out;
  for (const Value& x : xs) {
    auto it = std::ranges::find_if(out, [&](const std::vector<Value>& g) { return Value::identical(g[0], x); });
    if (it == out.end()) {
      out.push_back({x, Value::integer(0), Value::integer(0)});
      it = out.end() - 1;
    }
    (*it)[1] = Value::integer((*it)[1].as_int() + 1);
    if (!x.is_null()) (*it)[2] = Value::integer((*it)[2].as_int() + 1);
  }
  return out;
}

TEST_F(CountedRows, LongUnwindGroupsAsTheModel) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 3; ++round) {
    // Past the size that splits the list over the workers.
    const Value xs = random_list(rng, 5000 + rng() % 6000);
    const Params params{{"xs", xs}};
    const Rows want = model_groups(xs.as_list());
    for (std::uint32_t workers : {1U, 4U}) {
      set_query_worker_count(workers);
      const std::string what = std::to_string(workers) + " workers, round " + std::to_string(round);
      expect_same(want, run("UNWIND $xs AS x RETURN x AS k, count(*) AS c, count(x) AS d", params), what);
      // Through a WITH that computes on the element, as arithmetic would;
      // x + 0 keeps integers and floats apart and fails nothing here once
      // the strings and booleans are left out.
      std::vector<Value> kept;
      std::vector<Value> sums;  // x + 0: -0.0 becomes 0.0
      for (const Value& x : xs.as_list()) {
        if (x.is_null() || x.is(Value::Kind::Int) || x.is(Value::Kind::Float)) {
          kept.push_back(x);
          sums.push_back(x.is(Value::Kind::Float) ? Value::float64(x.as_float() + 0.0) : x);
        }
      }
      const Params numeric{{"xs", Value::list(kept)}};
      expect_same(model_groups(sums),
                  run("UNWIND $xs AS x WITH x + 0 AS k RETURN k, count(*) AS c, count(k) AS d", numeric), what);
      // DISTINCT aggregates and a keyless grouping run on one thread's rows
      // or join exactly; both answer the same as one worker.
      set_query_worker_count(1);
      const Rows one = run("UNWIND $xs AS x RETURN count(DISTINCT x) AS n, count(*) AS c, min(x) AS lo", params);
      set_query_worker_count(workers);
      expect_same(one, run("UNWIND $xs AS x RETURN count(DISTINCT x) AS n, count(*) AS c, min(x) AS lo", params),
                  what);
    }
  }
}

TEST_F(CountedRows, CountedMatchesAnswerAsTheModel) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Enough nodes to split the anchors over the workers; labels A or B, and
  // relationships of types R and S with self-loops among them.
  constexpr std::size_t kNodes = 5000;
  struct Edge {
    std::size_t from, to;
    bool r;
  };
  std::vector<bool> is_a(kNodes);
  std::vector<Edge> edges;
  fx_.begin();
  std::vector<NodeId> ids;
  for (std::size_t i = 0; i < kNodes; ++i) {
    is_a[i] = rng() % 2 == 0;
    ids.push_back(fx_.node({is_a[i] ? "A" : "B"}, {{"i", Value::integer(static_cast<std::int64_t>(i))}}));
  }
  for (std::size_t e = 0; e < 3 * kNodes; ++e) {
    const std::size_t from = rng() % kNodes;
    const std::size_t to = rng() % 10 == 0 ? from : rng() % kNodes;
    const bool r = rng() % 3 != 0;
    fx_.rel(r ? "R" : "S", ids[from], ids[to]);
    edges.push_back(Edge{from, to, r});
  }
  fx_.commit();

  std::int64_t r_out = 0, a_to_b = 0, r_undirected = 0, r_loops = 0, r_then_s = 0, r_to_b = 0;
  std::vector<std::int64_t> s_out(kNodes);
  for (const Edge& e : edges) {
    if (!e.r) ++s_out[e.from];
  }
  for (const Edge& e : edges) {
    if (!e.r) continue;
    ++r_out;
    a_to_b += is_a[e.from] && !is_a[e.to];
    r_to_b += !is_a[e.to];
    r_undirected += e.from == e.to ? 1 : 2;
    r_loops += e.from == e.to;
    r_then_s += s_out[e.to];
  }
  struct Case {
    const char* counted;
    const char* summed;  // the same matches through a projection that reads them
    std::int64_t want;
  };
  const Case cases[] = {
      {"MATCH (a)-[:R]->(b) RETURN count(b) AS n", "MATCH (a)-[:R]->(b) RETURN sum(1) AS n", r_out},
      {"MATCH (a:A)-[:R]->(b:B) RETURN count(*) AS n", "MATCH (a:A)-[:R]->(b:B) RETURN sum(1) AS n", a_to_b},
      {"MATCH (a)-[r:R]-(b) RETURN count(r) AS n", "MATCH (a)-[r:R]-(b) RETURN sum(1) AS n", r_undirected},
      {"MATCH (a)-[:R]->(a) RETURN count(a) AS n", "MATCH (a)-[:R]->(a) RETURN sum(1) AS n", r_loops},
      {"MATCH (a)-[:R]->(b)-[:S]->(c) RETURN count(c) AS n", "MATCH (a)-[:R]->(b)-[:S]->(c) RETURN sum(1) AS n",
       r_then_s},
      {"MATCH (a)-[:R*1..2]->(b) RETURN count(*) AS n", "MATCH (a)-[:R*1..2]->(b) RETURN sum(1) AS n", -1},
      {"MATCH (a:A) WITH a MATCH (a)-[:S]->(b) RETURN count(b) AS n",
       "MATCH (a:A) WITH a MATCH (a)-[:S]->(b) RETURN sum(1) AS n", -1},
      // The last step counted from its lists by type, and the shapes that
      // must not be: a far end or relationship bound before the match.
      {"MATCH (a)-[:R|S]->(b) RETURN count(b) AS n", "MATCH (a)-[:R|S]->(b) RETURN sum(1) AS n",
       static_cast<std::int64_t>(edges.size())},
      {"MATCH (a)<-[:S]-(b) RETURN count(*) AS n", "MATCH (a)<-[:S]-(b) RETURN sum(1) AS n",
       static_cast<std::int64_t>(edges.size()) - r_out},
      {"MATCH (a)-[:R|NONE]->(b) RETURN count(b) AS n", "MATCH (a)-[:R|NONE]->(b) RETURN sum(1) AS n", r_out},
      {"MATCH (b:B) WITH b MATCH (a)-[:R]->(b) RETURN count(a) AS n",
       "MATCH (b:B) WITH b MATCH (a)-[:R]->(b) RETURN sum(1) AS n", r_to_b},
      {"MATCH ()-[r:R]->() WITH r LIMIT 100 MATCH (a)-[r]->(b) RETURN count(*) AS n",
       "MATCH ()-[r:R]->() WITH r LIMIT 100 MATCH (a)-[r]->(b) RETURN sum(1) AS n", 100},
  };
  for (std::uint32_t workers : {1U, 4U}) {
    set_query_worker_count(workers);
    for (const Case& c : cases) {
      const std::int64_t summed = count(c.summed);
      EXPECT_EQ(count(c.counted), summed) << c.counted << " on " << workers << " workers";
      if (c.want >= 0) {
        EXPECT_EQ(summed, c.want) << c.summed;
      }
    }
  }
  // Nothing matched: a count over no rows is one row of 0.
  EXPECT_EQ(count("MATCH (a:A)-[:T]->(b) RETURN count(b) AS n"), 0);
}

// A step counted by type from a node's lists answers what listing them
// would: after deletions, and through a view pinned before them.
TEST_F(CountedRows, CountedStepsMatchTheListedOnes) {
  fx_.begin();
  const NodeId hub = fx_.node({});
  std::vector<RelId> rels;
  for (int i = 0; i < 40; ++i) {
    const NodeId other = fx_.node({});
    rels.push_back(fx_.rel(i % 3 == 0 ? "S" : "R", hub, i % 5 == 0 ? hub : other));
    rels.push_back(fx_.rel("R", other, hub));
  }
  fx_.commit();
  (void)fx_.pin();
  fx_.begin();
  for (std::size_t i = 0; i < rels.size(); i += 3) fx_.delete_rel(rels[i]);
  fx_.commit();
  const ReadContext before = fx_.pinned();
  const auto r_id = fx_.view().rel_type_id("R");
  ASSERT_TRUE(r_id);
  const std::vector<RelTypeId> only_r{*r_id};
  for (const ReadContext* context : {static_cast<const ReadContext*>(nullptr), &before}) {
    const exec::TxView view = fx_.view(context);
    for (Direction dir : {Direction::Right, Direction::Left}) {
      std::vector<RelStep> listed;
      ASSERT_TRUE(view.node_steps_into(hub, dir, listed));
      const auto of_r = std::ranges::count_if(listed, [&](const RelStep& s) { return s.rec.type == *r_id; });
      const auto counted_r = view.count_node_steps(hub, dir, only_r);
      const auto counted_any = view.count_node_steps(hub, dir, {});
      ASSERT_TRUE(counted_r && counted_any);
      EXPECT_EQ(*counted_r, static_cast<std::uint64_t>(of_r)) << (context ? "pinned" : "current");
      EXPECT_EQ(*counted_any, listed.size()) << (context ? "pinned" : "current");
      // The pinned view still sees the deleted ones.
      if (dir == Direction::Right) {
        EXPECT_EQ(*counted_any == 40, context != nullptr) << *counted_any;
      }
    }
  }
  EXPECT_EQ(count("MATCH (a)-[:R]->(b) RETURN count(*) AS n"), count("MATCH (a)-[:R]->(b) RETURN sum(1) AS n"));
}

}  // namespace
}  // namespace qdb
