// shortestPath against a plain breadth-first model on random graphs with
// parallel relationships, self-loops and two types: the path has the
// model's length, follows the pattern's types and direction, and is the
// first path allShortestPaths lists (both searches order paths alike).
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>

#include "exec_test_util.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "test_seed.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

struct Edge {
  std::size_t from, to;
  bool r;  // type R, else S
};

// Hops from s to every node over the edges the filter lets through, in the
// direction given (1 along, -1 against, 0 either); -1 where unreachable.
// The start counts only when a cycle returns to it, which a path may not.
std::vector<std::int64_t> model_hops(std::size_t nodes, const std::vector<Edge>& edges, std::size_t s, int dir,
                                     bool only_r, std::int64_t max) {
  std::vector<std::vector<std::size_t>> next(nodes);
  for (const Edge& e : edges) {
    if (only_r && !e.r) continue;
    if (e.from == e.to) continue;
    if (dir >= 0) next[e.from].push_back(e.to);
    if (dir <= 0) next[e.to].push_back(e.from);
  }
  std::vector<std::int64_t> hops(nodes, -1);
  hops[s] = 0;
  std::deque<std::size_t> todo{s};
  while (!todo.empty()) {
    const std::size_t u = todo.front();
    todo.pop_front();
    if (hops[u] == max) continue;
    for (std::size_t v : next[u]) {
      if (hops[v] < 0) {
        hops[v] = hops[u] + 1;
        todo.push_back(v);
      }
    }
  }
  hops[s] = -1;
  return hops;
}

TEST(ShortestPathModel, PathsAreShortestValidAndFirstOfAll) {
  exec::install_cypher_executor();
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  testing::ExecDb fx;
  constexpr std::size_t kNodes = 300;
  std::vector<NodeId> ids;
  std::vector<Edge> edges;
  fx.begin();
  for (std::size_t i = 0; i < kNodes; ++i) ids.push_back(fx.node({"N"}, {{"i", Value::integer(static_cast<std::int64_t>(i))}}));
  for (std::size_t e = 0; e < 2 * kNodes; ++e) {
    const std::size_t from = rng() % kNodes;
    const std::size_t to = rng() % 12 == 0 ? from : rng() % kNodes;
    const bool r = rng() % 3 != 0;
    fx.rel(r ? "R" : "S", ids[from], ids[to]);
    edges.push_back(Edge{from, to, r});
    if (rng() % 8 == 0) {  // a parallel twin
      fx.rel(r ? "R" : "S", ids[from], ids[to]);
      edges.push_back(Edge{from, to, r});
    }
  }
  fx.commit();

  struct Shape {
    const char* rel;  // the relationship pattern between (a) and (b)
    int dir;
    bool only_r;
    std::int64_t max;
  };
  const Shape shapes[] = {{"-[:R*]->", 1, true, -1},
                          {"<-[:R|S*]-", -1, false, -1},
                          {"-[*]-", 0, false, -1},
                          {"-[:R*..3]->", 1, true, 3}};
  for (const Shape& shape : shapes) {
    for (int pair = 0; pair < 25; ++pair) {
      const std::size_t s = rng() % kNodes;
      const std::size_t t = pair == 0 ? s : rng() % kNodes;
      const auto hops = model_hops(kNodes, edges, s, shape.dir, shape.only_r, shape.max);
      const Params params{{"s", Value::integer(static_cast<std::int64_t>(s))},
                          {"t", Value::integer(static_cast<std::int64_t>(t))}};
      const std::string head = "MATCH (a:N {i: $s}), (b:N {i: $t}) MATCH p = ";
      const std::string tail = std::string("((a)") + shape.rel +
                               "(b)) RETURN [n IN nodes(p) | n.i] AS ns, [r IN relationships(p) | type(r)] AS ts, "
                               "[r IN relationships(p) | id(r)] AS rs";
      const std::string what = std::string(shape.rel) + " from " + std::to_string(s) + " to " + std::to_string(t);
      auto one = fx.db().run_autocommit(*parse_query(head + "shortestPath" + tail), params);
      auto all = fx.db().run_autocommit(*parse_query(head + "allShortestPaths" + tail), params);
      ASSERT_TRUE(one && all) << what;
      if (hops[t] < 0) {
        EXPECT_TRUE(one->rows.empty()) << what;
        EXPECT_TRUE(all->rows.empty()) << what;
        continue;
      }
      ASSERT_EQ(one->rows.size(), 1u) << what;
      ASSERT_FALSE(all->rows.empty()) << what;
      const auto& ns = one->rows[0][0].as_list();
      const auto& ts = one->rows[0][1].as_list();
      ASSERT_EQ(static_cast<std::int64_t>(ts.size()), hops[t]) << what;
      // Each hop is an edge of the graph of an allowed type, in direction.
      for (std::size_t k = 0; k < ts.size(); ++k) {
        const auto u = static_cast<std::size_t>(ns[k].as_int());
        const auto v = static_cast<std::size_t>(ns[k + 1].as_int());
        const bool is_r = ts[k].as_string() == "R";
        const bool found = std::ranges::any_of(edges, [&](const Edge& e) {
          const bool along = e.from == u && e.to == v;
          const bool against = e.from == v && e.to == u;
          return e.r == is_r && (shape.dir > 0 ? along : shape.dir < 0 ? against : along || against);
        });
        EXPECT_TRUE(found && (is_r || !shape.only_r)) << what << " hop " << k;
      }
      EXPECT_TRUE(Value::identical(one->rows[0][0], all->rows[0][0])) << what;
      EXPECT_TRUE(Value::identical(one->rows[0][2], all->rows[0][2])) << what;
    }
  }
  // Every node a target of one search: the tree grows as far as each
  // target asks and the next one resumes it. One path per reachable node,
  // the first of its shortest paths.
  for (int round = 0; round < 8; ++round) {
    const std::size_t s = rng() % kNodes;
    const auto hops = model_hops(kNodes, edges, s, 1, true, -1);
    const Params params{{"s", Value::integer(static_cast<std::int64_t>(s))}};
    const std::string tail = "((a:N {i: $s})-[:R*]->(b:N)) RETURN b.i AS b, [r IN relationships(p) | id(r)] AS rs";
    auto one = fx.db().run_autocommit(*parse_query("MATCH p = shortestPath" + tail), params);
    auto all = fx.db().run_autocommit(*parse_query("MATCH p = allShortestPaths" + tail), params);
    ASSERT_TRUE(one && all) << "from " << s;
    const auto reachable = static_cast<std::size_t>(std::ranges::count_if(hops, [](std::int64_t h) { return h > 0; }));
    ASSERT_EQ(one->rows.size(), reachable) << "from " << s;
    std::map<std::int64_t, std::size_t> first_of_all;
    for (std::size_t i = all->rows.size(); i-- > 0;) first_of_all[all->rows[i][0].as_int()] = i;
    for (const auto& row : one->rows) {
      const std::int64_t b = row[0].as_int();
      ASSERT_EQ(static_cast<std::int64_t>(row[1].as_list().size()), hops[static_cast<std::size_t>(b)]) << b;
      ASSERT_TRUE(first_of_all.contains(b)) << b;
      EXPECT_TRUE(Value::identical(row[1], all->rows[first_of_all[b]][1])) << "from " << s << " to " << b;
    }
  }
  install_statement_executor(nullptr);
}

// One search towards every node of a larger graph: the tree grows only as
// far as each target asks and the next target resumes it, and each path is
// the model's breadth-first tree path (nodes taken in the order reached,
// each node's relationships in the order they were made).
TEST(ShortestPathModel, OneSearchAnswersEveryTargetWithItsTreePath) {
  exec::install_cypher_executor();
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  testing::ExecDb fx;
  constexpr std::size_t kNodes = 3000;
  std::vector<NodeId> ids;
  std::vector<std::vector<std::pair<std::size_t, RelId>>> out(kNodes);
  fx.begin();
  for (std::size_t i = 0; i < kNodes; ++i) ids.push_back(fx.node({"N"}, {{"i", Value::integer(static_cast<std::int64_t>(i))}}));
  for (std::size_t e = 0; e < 3 * kNodes; ++e) {
    const std::size_t from = rng() % kNodes;
    const std::size_t to = rng() % kNodes;
    out[from].emplace_back(to, fx.rel("R", ids[from], ids[to]));
  }
  fx.commit();
  for (int round = 0; round < 4; ++round) {
    const std::size_t s = rng() % kNodes;
    std::vector<std::int64_t> via(kNodes, -1);  // the relationship each node was first reached by
    std::vector<std::size_t> parent(kNodes);
    std::vector<bool> seen(kNodes);
    std::deque<std::size_t> todo{s};
    seen[s] = true;
    while (!todo.empty()) {
      const std::size_t u = todo.front();
      todo.pop_front();
      for (const auto& [v, r] : out[u]) {
        if (seen[v]) continue;
        seen[v] = true;
        via[v] = static_cast<std::int64_t>(r.value);
        parent[v] = u;
        todo.push_back(v);
      }
    }
    const Params params{{"s", Value::integer(static_cast<std::int64_t>(s))}};
    auto rows = fx.db().run_autocommit(
        *parse_query("MATCH p = shortestPath((a:N {i: $s})-[:R*]->(b:N)) RETURN b.i AS b, "
                     "[r IN relationships(p) | id(r)] AS rs"),
        params);
    ASSERT_TRUE(rows) << rows.error().to_string();
    std::size_t reached = 0;
    for (std::size_t v = 0; v < kNodes; ++v) reached += v != s && seen[v];
    ASSERT_EQ(rows->rows.size(), reached);
    for (const auto& row : rows->rows) {
      const auto b = static_cast<std::size_t>(row[0].as_int());
      std::vector<Value> want;
      for (std::size_t v = b; v != s; v = parent[v]) want.push_back(Value::integer(via[v]));
      std::ranges::reverse(want);
      ASSERT_TRUE(Value::identical(row[1], Value::list(want))) << "from " << s << " to " << b;
    }
  }
  install_statement_executor(nullptr);
}

}  // namespace
}  // namespace qdb
