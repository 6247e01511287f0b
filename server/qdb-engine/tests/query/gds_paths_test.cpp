// Shortest paths and similarity against outside references: Dijkstra's
// distances equal to BGL's for every node and to NetworkX's on seeded
// weighted graphs, the path read-out and its ties, and node similarity equal
// to NetworkX's Jaccard (overlap and cosine from the same sets).
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/dijkstra_shortest_paths.hpp>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "python_oracle.h"
#include "query/gds/paths/dijkstra.h"
#include "query/gds/paths/target_search.h"
#include "query/gds/paths/yen.h"
#include "query/gds/similarity/node_similarity.h"
#include "util/split_mix.h"
#include "weighted_view.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using WEdge = testing::WeightedEdge;
using testing::weighted_view;

// Endpoints are drawn independently, so self-loops and parallel edges can occur and the code under
// test has to cope with both. The list depends on the generator's state alone: the same seed and
// arguments give the same graph again.
std::vector<WEdge> random_edges(SplitMix64& rng, std::uint64_t n, std::uint64_t m, bool integer_weights) {
  std::vector<WEdge> edges;
  for (std::uint64_t i = 0; i < m; ++i) {
    // Whole weights from 0 to 9 make ties and zero-weight arcs common, while the real ones seldom
    // tie.
    const double w = integer_weights ? static_cast<double>(rng.below(10)) : rng.unit() * 10.0;
    // A braced list is evaluated left to right, so the source is drawn before the target.
    // Function-call arguments would leave that order to the compiler and change the graph behind a
    // seed.
    edges.push_back({rng.below(n), rng.below(n), w});
  }
  return edges;
}

// The input is the node count on a line of its own, then the rows as given. "what" picks the
// computation and "extra" carries its arguments, such as the source node; the answer comes back as
// lines of text for the caller to parse.
std::vector<std::string> oracle(const std::string& what, std::uint64_t n, const std::string& rows,
                                const std::string& extra = "") {
  return testing::python_oracle(
      "gds_paths_oracle.py", what, [&](std::ostream& f) { f << n << "\n" << rows; }, extra);
}

TEST(GdsDijkstra, DistancesEqualBoostForEveryNode) {
  using Graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS, boost::no_property,
                                      boost::property<boost::edge_weight_t, double>>;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SplitMix64 rng{seed};
    const std::uint64_t n = 300;
    // Even seeds take whole weights and odd seeds real ones, three runs of each.
    const std::vector<WEdge> edges = random_edges(rng, n, 900, seed % 2 == 0);
    Graph g(n);
    for (const WEdge& e : edges) boost::add_edge(e.s, e.t, e.w, g);
    // Drawn from the same generator after the edges, so a change in how many numbers random_edges
    // takes also moves the source.
    const std::uint64_t source = rng.below(n);
    std::vector<double> want(n);
    // A plain pointer can serve as the distance map because vecS vertices are the indices 0 to n -
    // 1.
    boost::dijkstra_shortest_paths(g, source, boost::distance_map(want.data()));
    const auto tree = dijkstra_run(weighted_view(n, edges), source);
    ASSERT_TRUE(tree);
    for (std::uint64_t v = 0; v < n; ++v) {
      // Boost leaves the largest double on a node it can't reach, where dijkstra_run gives
      // infinity, so such nodes are recognised here and not compared by value.
      const bool unreached = want[v] == std::numeric_limits<double>::max();
      if (unreached) {
        EXPECT_TRUE(std::isinf(tree->distances[v])) << v;
        EXPECT_FALSE(dijkstra_path_to(*tree, source, v).has_value());
        continue;
      }
      // Compared within a few units in the last place, since two routes of equal cost may round
      // differently when summed.
      EXPECT_DOUBLE_EQ(tree->distances[v], want[v]) << seed << " " << v;
      // The path read out ends at the node, costs climbing by its arcs.
      const auto path = dijkstra_path_to(*tree, source, v);
      ASSERT_TRUE(path.has_value());
      EXPECT_EQ(path->nodes.front(), source);
      EXPECT_EQ(path->nodes.back(), v);
      EXPECT_EQ(path->costs.front(), 0.0);
      // Exact on purpose: the last cost on the path must be the tree's own distance, not a second
      // sum that could round apart from it.
      EXPECT_EQ(path->costs.back(), tree->distances[v]);
    }
  }
}

TEST(GdsDijkstra, DistancesEqualNetworkx) {
  SplitMix64 rng{42};
  const std::uint64_t n = 200;
  const std::vector<WEdge> edges = random_edges(rng, n, 500, false);
  std::string rows;
  // With "{}" fmt prints the shortest text that reads back as the same double, so the oracle works
  // on identical weights.
  for (const WEdge& e : edges) rows += fmt::format("{} {} {}\n", e.s, e.t, e.w);
  // The "7" is the source node and must stay the same as the source given to dijkstra_run below.
  const auto lines = oracle("dijkstra", n, rows, "7");
  // One line per node, in node order; the loop indexes by node and needs the full count.
  ASSERT_EQ(lines.size(), n);
  const auto tree = dijkstra_run(weighted_view(n, edges), 7);
  ASSERT_TRUE(tree);
  for (std::uint64_t v = 0; v < n; ++v) {
    if (lines[v] == "inf") {
      EXPECT_TRUE(std::isinf(tree->distances[v])) << v;
    } else {
      EXPECT_NEAR(tree->distances[v], std::stod(lines[v]), 1e-9) << v;
    }
  }
}

TEST(GdsDijkstra, ReadOutAndTies) {
  // 0 -> 1 (2.5), 1 -> 2 (1.5); 0 -> 3 twice (2 and 1); 3 and 4 both reach 5
  // at 3; 5 -> 6 weighs 0; 7 is cut off.
  const AdjacencyView view = weighted_view(
      8, {{0, 1, 2.5}, {1, 2, 1.5}, {0, 3, 2}, {0, 3, 1}, {0, 4, 1}, {3, 5, 2}, {4, 5, 2}, {5, 6, 0}});
  const auto tree = dijkstra_run(view, 0);
  ASSERT_TRUE(tree);
  const auto to2 = dijkstra_path_to(*tree, 0, 2);
  ASSERT_TRUE(to2.has_value());
  EXPECT_EQ(to2->nodes, (std::vector<std::uint64_t>{0, 1, 2}));
  // Costs are running totals with the source's 0 in front: 0, then 2.5, then 2.5 + 1.5 = 4.
  EXPECT_EQ(to2->costs, (std::vector<double>{0, 2.5, 4}));
  // Of the two parallel arcs the cheaper one counts, although the dearer one comes first in the
  // list.
  EXPECT_EQ(tree->distances[3], 1.0);
  // 3 settles before 4 (same distance, lower index) and sets 5 first.
  EXPECT_EQ(dijkstra_path_to(*tree, 0, 6)->nodes, (std::vector<std::uint64_t>{0, 3, 5, 6}));
  // The source reaches itself by a path of one node at cost 0, not by an empty result.
  EXPECT_EQ(dijkstra_path_to(*tree, 0, 0)->costs, std::vector<double>{0});
  EXPECT_FALSE(dijkstra_path_to(*tree, 0, 7).has_value());

  // A source without arcs is a valid run: it settles itself at 0, has no predecessor and leaves
  // the other nodes at infinity.
  const auto lonely = dijkstra_run(view, 7);
  ASSERT_TRUE(lonely);
  EXPECT_EQ(lonely->distances[7], 0.0);
  EXPECT_TRUE(std::isinf(lonely->distances[0]));
  EXPECT_EQ(lonely->predecessors[7], kNoPredecessor);
}

TEST(GdsNodeSimilarity, ScoresEqualNetworkx) {
  SplitMix64 rng{9};
  const std::uint64_t n = 60;
  std::vector<WEdge> edges;
  std::string rows;
  for (std::uint64_t u = 0; u < n; ++u) {
    // The number of arcs, 0 to 3, is drawn once into d; drawing it in the condition would take a
    // new number on each pass.
    for (std::uint64_t i = 0, d = rng.below(4); i < d; ++i) {
      // Targets come from the first 20 nodes alone, so that the 60 sources share neighbours often.
      // The same target may be drawn twice for one source, which must not count twice in a set.
      edges.push_back({u, rng.below(20), 1.0});
      rows += fmt::format("{} {}\n", u, edges.back().t);
    }
  }
  const AdjacencyView view = weighted_view(n, edges);
  const auto lines = oracle("similarity", n, rows);
  // An empty answer would let the loops below pass without comparing a score.
  ASSERT_FALSE(lines.empty());
  const char* metrics[] = {"JACCARD", "OVERLAP", "COSINE"};
  for (int m = 0; m < 3; ++m) {
    // A node has at most n - 1 partners, so a topK of n cuts off none and the full set of pairs
    // can be compared.
    const Value config = Value::map(ValueMap({{"similarityMetric", Value::string(metrics[m])},
                                              {"topK", Value::integer(static_cast<std::int64_t>(n))}}));
    const auto pairs = node_similarity(view, SelectedNodes::all(n), &config.as_map());
    ASSERT_TRUE(pairs);
    std::map<std::pair<std::uint64_t, std::uint64_t>, double> got;
    for (const ScoredPair& p : *pairs) got[{p.source, p.target}] = p.score;
    // Equal counts rule out extra pairs, and the lookups below rule out missing ones.
    EXPECT_EQ(got.size(), lines.size()) << metrics[m];
    for (const std::string& line : lines) {
      std::istringstream in(line);
      std::uint64_t u = 0;
      std::uint64_t v = 0;
      // The three score columns stand in the order of the metrics array, so m indexes both.
      double s[3];
      in >> u >> v >> s[0] >> s[1] >> s[2];
      const auto it = got.find({u, v});
      ASSERT_NE(it, got.end()) << metrics[m] << " " << line;
      EXPECT_NEAR(it->second, s[m], 1e-12) << metrics[m] << " " << line;
    }
  }
}

TEST(GdsTargetSearch, GeographicEstimateKeepsShortestCosts) {
  // Nodes on a plane; every arc weighs at least its length, so a scale of 1
  // never overestimates.
  SplitMix64 rng{17};
  const std::uint64_t n = 150;
  std::vector<GeoPoint> at;
  for (std::uint64_t i = 0; i < n; ++i) at.push_back(GeoPoint{7203, {rng.unit() * 100, rng.unit() * 100}});
  std::vector<WEdge> edges;
  for (std::uint64_t i = 0; i < 600; ++i) {
    const std::uint64_t s = rng.below(n);
    const std::uint64_t t = rng.below(n);
    // The factor lies between 1 and 2: a length of 10 with a draw of 0.5 weighs 15. Weights below
    // the length would let the estimate exceed the true cost, and the guided search could then
    // settle on a dearer path.
    edges.push_back({s, t, *point_distance(at[s], at[t]) * (1 + rng.unit())});
  }
  const AdjacencyView view = weighted_view(n, edges);
  const auto tree = dijkstra_run(view, 0);
  ASSERT_TRUE(tree);
  GeoHeuristicContext geo{1.0, {}, 0};
  // Locations are looked up by node index, so they are added in node order.
  for (const GeoPoint& p : at) geo.locations.emplace_back(p);
  for (std::uint64_t t = 0; t < n; ++t) {
    // The lambda reads geo by reference, so the target has to be set before the search starts.
    geo.target = t;
    const auto path = target_path_search(view, 0, t, {}, [&](std::uint64_t v) { return geo_heuristic(geo, v); });
    const auto plain = target_path_search(view, 0, t);
    if (std::isinf(tree->distances[t])) {
      EXPECT_FALSE(path.has_value() || plain.has_value()) << t;
      continue;
    }
    ASSERT_TRUE(path.has_value() && plain.has_value()) << t;
    // Only the cost is compared for the guided search, since an estimate may lead it to another
    // path of equal cost.
    EXPECT_NEAR(path->costs.back(), tree->distances[t], 1e-9) << t;
    // Without an estimate the search reads the same path as the full tree.
    EXPECT_EQ(plain->nodes, dijkstra_path_to(*tree, 0, t)->nodes) << t;
  }
  // No locations: estimate 0.
  EXPECT_EQ(geo_heuristic(GeoHeuristicContext{2.0, {}, 0}, 3), 0.0);
}

TEST(GdsTargetSearch, Exclusions) {
  // 0 -> 1 twice, 1 -> 0, 0 -> 2 -> 1.
  const AdjacencyView view = weighted_view(3, {{0, 1, 1}, {0, 1, 2}, {1, 0, 1}, {0, 2, 1}, {2, 1, 5}});
  // Naming the pair once has to bar both parallel arcs; with either left, 0 -> 1 at cost 1 or 2
  // would beat the detour at 6.
  const std::pair<std::uint64_t, std::uint64_t> arc01[] = {{0, 1}};
  const auto around = target_path_search(view, 0, 1, {{}, arc01});
  ASSERT_TRUE(around.has_value());
  EXPECT_EQ(around->nodes, (std::vector<std::uint64_t>{0, 2, 1}));
  EXPECT_EQ(target_path_search(view, 1, 0, {{}, arc01})->costs.back(), 1.0);  // the reverse arc stays
  const std::uint64_t two[] = {2};
  // With node 2 barred as well, no route is left, and the answer is empty.
  EXPECT_FALSE(target_path_search(view, 0, 1, {two, arc01}).has_value());
  const std::uint64_t zero[] = {0};
  // Barring the source doesn't remove the trivial path from a node to itself.
  EXPECT_EQ(target_path_search(view, 0, 0, {zero, {}})->nodes, std::vector<std::uint64_t>{0});
}

TEST(GdsYen, PathsInOrder) {
  const AdjacencyView view = weighted_view(4, {{0, 1, 1}, {1, 3, 1}, {0, 2, 1}, {2, 3, 2}, {1, 2, 1}});
  const auto paths = yen_k_shortest_paths(view, 0, 3, 5);
  ASSERT_TRUE(paths);
  // Five paths are asked for but the graph has three without a repeated node, at costs 2, 3 and 1
  // + 1 + 2 = 4.
  ASSERT_EQ(paths->size(), 3u);
  EXPECT_EQ((*paths)[0].nodes, (std::vector<std::uint64_t>{0, 1, 3}));
  EXPECT_EQ((*paths)[0].costs, (std::vector<double>{0, 1, 2}));
  EXPECT_EQ((*paths)[1].nodes, (std::vector<std::uint64_t>{0, 2, 3}));
  EXPECT_EQ((*paths)[1].costs, (std::vector<double>{0, 1, 3}));
  EXPECT_EQ((*paths)[2].nodes, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ((*paths)[2].costs, (std::vector<double>{0, 1, 2, 4}));

  const AdjacencyView square = weighted_view(4, {{0, 1, 1}, {1, 3, 1}, {0, 2, 1}, {2, 3, 1}});
  const auto tie = yen_k_shortest_paths(square, 0, 3, 3);
  ASSERT_TRUE(tie);
  // Both paths cost 2; the one through the lower node comes first, so the order of ties is fixed.
  ASSERT_EQ(tie->size(), 2u);
  EXPECT_EQ((*tie)[0].nodes, (std::vector<std::uint64_t>{0, 1, 3}));
  EXPECT_EQ((*tie)[1].nodes, (std::vector<std::uint64_t>{0, 2, 3}));

  const AdjacencyView parallel = weighted_view(2, {{0, 1, 1}, {0, 1, 2}});
  const auto one = yen_k_shortest_paths(parallel, 0, 1, 2);
  ASSERT_TRUE(one);
  // Paths are told apart by their nodes, so parallel arcs give one path, at the cheaper cost.
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().costs.back(), 1.0);
  EXPECT_EQ(yen_k_shortest_paths(view, 2, 2, 4)->size(), 1u);
  // Node 3 has no outgoing arc: an unreachable target gives an empty list, not an error.
  EXPECT_TRUE(yen_k_shortest_paths(view, 3, 0, 4)->empty());
  EXPECT_EQ(yen_k_shortest_paths(view, 0, 3, 1)->size(), 1u);
}

TEST(GdsYen, CostsEqualNetworkx) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    SplitMix64 rng{seed * 31};
    const std::uint64_t n = 40;
    const std::vector<WEdge> edges = random_edges(rng, n, 160, seed == 2);
    std::string rows;
    for (const WEdge& e : edges) {
      // Self-loops are kept from the oracle but stay in the engine's graph; a loopless path can't
      // use one, so the costs must still agree.
      if (e.s != e.t) rows += fmt::format("{} {} {}\n", e.s, e.t, e.w);
    }
    const std::uint64_t source = rng.below(n);
    // The offset runs from 1 to n - 1, so the target never equals the source: source 39 with a
    // draw of 0 gives 40 % 40 = 0.
    const std::uint64_t target = (source + 1 + rng.below(n - 1)) % n;
    const auto lines = oracle("yen", n, rows, fmt::format("{} {} 12", source, target));
    const auto paths = yen_k_shortest_paths(weighted_view(n, edges), source, target, 12);
    ASSERT_TRUE(paths);
    ASSERT_EQ(paths->size(), lines.size()) << seed;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Costs are compared and not nodes, since paths of equal cost may come in another order.
      EXPECT_NEAR((*paths)[i].costs.back(), std::stod(lines[i]), 1e-9) << seed << " " << i;
      // Loopless, and the costs climb along the path.
      std::vector<std::uint64_t> sorted = (*paths)[i].nodes;
      // Sorting a copy brings a repeated node next to itself, where adjacent_find sees it.
      std::ranges::sort(sorted);
      EXPECT_EQ(std::ranges::adjacent_find(sorted), sorted.end());
      EXPECT_TRUE(std::ranges::is_sorted((*paths)[i].costs));
    }
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
