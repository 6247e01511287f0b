// The iterative graph algorithms (PageRank, strongly connected components,
// label propagation, betweenness) through run_gds_algorithm and their
// kernels: the fixtures worked by hand, seeded random graphs against
// NetworkX and igraph (tests/support/gds_iterative_oracle.py, which checks
// the two agree), and hostile inputs that must fail with nothing returned.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "python_oracle.h"
#include "query/gds/algorithms/adjacency_view.h"
#include "query/gds/algorithms/algorithm_dispatch.h"
#include "query/gds/algorithms/betweenness.h"
#include "query/gds/algorithms/scc.h"
#include "query/gds/community/label_propagation.h"
#include "query/gds/community/leiden.h"
#include "query/gds/community/louvain.h"
#include "query/gds/control/run_control.h"
#include "query/gds/rank/pagerank.h"
#include "util/split_mix.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// The ends are dense indexes from 0, not database ids. A fixture that leaves out the weight gets
// 1.
struct Edge {
  std::uint64_t s;
  std::uint64_t t;
  double w = 1.0;
};
using Edges = std::vector<Edge>;

// Database ids are spaced apart so that an id taken for a dense index shows.
std::uint64_t db_id(std::uint64_t dense) { return 100 + 7 * dense; }

// Each per-node vector gets one entry per node, because a dense index reads all of them. Labels
// alternate, Even for 0, 2, 4 and Odd for the rest, so a nodeLabels filter can leave out known
// nodes.
ProjectedGraph make_graph(std::uint64_t n, const Edges& edges, bool undirected = false) {
  ProjectedGraph g;
  for (std::uint64_t i = 0; i < n; ++i) {
    g.node_ids.push_back(NodeId(db_id(i)));
    g.node_labels.push_back({i % 2 == 0 ? "Even" : "Odd"});
    g.node_stamps.push_back(0);
    g.node_properties.emplace_back();
    g.node_maps.push_back(Value::null());
  }
  for (const Edge& e : edges) {
    g.arcs.push_back({"R", e.s, e.t, {{"w", Value::float64(e.w)}}});
    // An undirected graph holds both directions as separate arcs, so a fixture lists each edge
    // once: {0, 1} becomes 0 -> 1 and 1 -> 0. Listing {1, 0} as well would give the pair parallel
    // arcs.
    if (undirected) g.arcs.push_back({"R", e.t, e.s, {{"w", Value::float64(e.w)}}});
  }
  g.undirected = undirected;
  return g;
}

Value map_of(std::vector<MapEntry> entries) { return Value::map(ValueMap(std::move(entries))); }
// Names the property under which make_graph stores the weights. It is a constant at namespace
// scope, so the pointers that tests take to its map stay valid.
const Value kWeighted = map_of({{"relationshipWeightProperty", Value::string("w")}});

// The position of the last dot splits the algorithm from its mode: in gds.pagerank.stream it is
// 12, with pagerank before it and stream after it. The final flag is true only for the stream
// mode.
Result<AlgorithmResult> run(const ProjectedGraph& g, std::string_view procedure, const Value& config) {
  return run_gds_algorithm(g, procedure, procedure.rfind('.'), &config.as_map(), procedure.ends_with(".stream"));
}

// The value column of a stream run, per selected node in order.
std::vector<Value> column(const ProjectedGraph& g, std::string_view procedure, const Value& config = map_of({})) {
  // EXPECT is used because the ASSERT macros need a function that returns void. After an error the
  // result is empty, so a caller that goes on to index it must check the size first.
  auto r = run(g, procedure, config);
  EXPECT_TRUE(r) << procedure << ": " << (r ? "" : r.error().to_string());
  std::vector<Value> out;
  if (r) {
    for (const auto& row : r->stream.rows) out.push_back(row[1]);
  }
  return out;
}

std::vector<double> floats(const std::vector<Value>& values) {
  std::vector<double> out;
  for (const Value& v : values) out.push_back(v.as_float());
  return out;
}

// Columns are found by name, so their order may change without breaking a test. A missing name
// records a failure and returns null, and at(0) throws if the summary has no row.
Value summary_value(const AlgorithmResult& r, std::string_view key) {
  for (std::size_t i = 0; i < r.summary.columns.size(); ++i) {
    if (r.summary.columns[i] == key) return r.summary.rows.at(0)[i];
  }
  ADD_FAILURE() << "no summary column " << key;
  return Value::null();
}

// The oracle's lines for a graph written as "n" then "s t" lines.
std::vector<std::string> oracle(std::string_view what, std::uint64_t n, const Edges& edges) {
  // Only the ends of each edge are written, so these comparisons are for unweighted graphs. The
  // answer must have one line per node. Callers compare the size again and skip the seed if it is
  // wrong, because they index the lines by node.
  auto lines = testing::python_oracle("gds_iterative_oracle.py", what, [&](std::ostream& f) {
    f << n << "\n";
    for (const Edge& e : edges) f << e.s << " " << e.t << "\n";
  });
  EXPECT_EQ(lines.size(), n) << what;
  return lines;
}

// igraph's modularity of a membership on the undirected graph of `edges`.
double oracle_modularity(std::uint64_t n, const Edges& edges, const std::vector<std::uint64_t>& membership,
                         double resolution) {
  const auto lines = testing::python_oracle(
      "gds_iterative_oracle.py", "modularity",
      [&](std::ostream& f) {
        f << n << "\n";
        // fmt's {} prints the shortest text that reads back as the same double, so igraph adds up
        // exactly the weights the kernel saw.
        for (const Edge& e : edges) f << e.s << " " << e.t << " " << fmt::format("{}", e.w) << "\n";
        f << "membership\n";
        for (const std::uint64_t c : membership) f << c << "\n";
      },
      fmt::format("{}", resolution));
  // No answer becomes NaN, which fails every EXPECT_NEAR, so a silent oracle cannot pass for
  // agreement.
  return lines.empty() ? std::nan("") : std::stod(lines[0]);
}

// A seeded planted partition: `groups` groups of `size` nodes, dense inside,
// sparse between, weights 1 to 3, no self-loops or parallels.
Edges planted_partition(std::uint64_t seed, std::uint64_t groups, std::uint64_t size) {
  // The engine's output is fixed by the standard, but the distribution's is not, so a seed may
  // give other edges with another standard library. Tests should compare with the oracle on the
  // same edges and not with recorded values.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> coin(0, 1);
  Edges edges;
  const std::uint64_t n = groups * size;
  for (std::uint64_t a = 0; a < n; ++a) {
    for (std::uint64_t b = a + 1; b < n; ++b) {
      // Integer division gives the group: with size 16, nodes 0 to 15 are group 0 and node 17 is
      // in group 1. Starting b at a + 1 visits each pair once.
      const double p = a / size == b / size ? 0.3 : 0.01;
      if (coin(rng) < p) edges.push_back({a, b, static_cast<double>(1 + rng() % 3)});
    }
  }
  return edges;
}

// Seeded simple directed graphs: no self-loops, no parallel arcs, and when
// `no_sinks` a ring so that every node passes its score on.
Edges random_edges(std::uint64_t seed, std::uint64_t n, std::uint64_t m, bool no_sinks) {
  // Arcs are drawn until m distinct ones are found, so m must not exceed n x (n - 1), the number
  // of possible arcs, or the loop would not end.
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::uint64_t> node(0, n - 1);
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  Edges edges;
  // The ring's n arcs count towards m and go into the set, so the draws below cannot repeat them.
  // It needs at least two nodes, as a single one would point to itself.
  if (no_sinks) {
    for (std::uint64_t i = 0; i < n; ++i) {
      seen.insert({i, (i + 1) % n});
      edges.push_back({i, (i + 1) % n});
    }
  }
  while (edges.size() < m) {
    const std::uint64_t s = node(rng);
    const std::uint64_t t = node(rng);
    // The self-loop test comes first, so a rejected loop never enters the set.
    if (s != t && seen.insert({s, t}).second) edges.push_back({s, t});
  }
  return edges;
}

TEST(GdsPageRank, FixturesAndModes) {
  // 0 -> 1 -> 2, 2 a sink: its share is lost, not spread.
  const ProjectedGraph path = make_graph(3, {{0, 1}, {1, 2}});
  // With tolerance 0 the run goes on until the scores stop changing, which a path without cycles
  // reaches after a few iterations. The expected values are therefore exact sums and not
  // approximations.
  const auto scores = floats(column(path, "gds.pagerank.stream", map_of({{"tolerance", Value::float64(0.0)}})));
  ASSERT_EQ(scores.size(), 3u);
  // Node 0 has no incoming arc and keeps the base 1 - 0.85 = 0.15. Node 1 gets 0.15 + 0.85 x 0.15
  // = 0.2775, and node 2 gets 0.15 + 0.85 x 0.2775 = 0.385875.
  EXPECT_DOUBLE_EQ(scores[0], 0.15);
  EXPECT_DOUBLE_EQ(scores[1], 0.15 + 0.85 * 0.15);
  EXPECT_DOUBLE_EQ(scores[2], 0.15 + 0.85 * (0.15 + 0.85 * 0.15));

  // dampingFactor 0: every node holds its base after one iteration.
  auto r = run(path, "gds.pagerank.stats", map_of({{"dampingFactor", Value::integer(0)}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(summary_value(*r, "ranIterations").as_int(), 1);
  EXPECT_TRUE(summary_value(*r, "didConverge").as_bool());
  // The stats mode fills the summary but returns no rows per node.
  EXPECT_TRUE(r->stream.rows.empty());
  // tolerance 0 on a graph that keeps changing: maxIterations, not converged.
  const ProjectedGraph ring = make_graph(3, {{0, 1}, {1, 2}, {2, 0}, {0, 2}});
  r = run(ring, "gds.pagerank.stats", map_of({{"tolerance", Value::integer(0)}, {"maxIterations", Value::integer(3)}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(summary_value(*r, "ranIterations").as_int(), 3);
  EXPECT_FALSE(summary_value(*r, "didConverge").as_bool());

  // The serial kernel and the pull kernel (here through an empty sourceNodes)
  // give the same bits.
  const Edges random = random_edges(7, 200, 900, false);
  const ProjectedGraph g = make_graph(200, random);
  const auto serial = floats(column(g, "gds.pagerank.stream"));
  // An empty source list gives every node a bias of 1, the same as no list, so the kernel is the
  // only thing that differs.
  const auto pulled = floats(column(g, "gds.pagerank.stream", map_of({{"sourceNodes", Value::list({})}})));
  ASSERT_EQ(serial.size(), 200u);
  for (std::size_t i = 0; i < serial.size(); ++i) {
    // Comparing bits is stricter than ==, which would let 0.0 pass for -0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(serial[i]), std::bit_cast<std::uint64_t>(pulled[i])) << i;
  }
}

TEST(GdsPageRank, Personalisation) {
  const ProjectedGraph g = make_graph(4, {{0, 1}, {1, 2}, {2, 0}, {3, 0}});
  const Value a = Value::integer(static_cast<std::int64_t>(db_id(0)));
  const Value b = Value::integer(static_cast<std::int64_t>(db_id(1)));
  // One iteration shows the base values: (1 - d) x bias, 0 elsewhere.
  const auto one = [&](Value sources) {
    // Damping 0 makes the factor 1 - d equal to 1, so each score is the bias itself.
    return floats(column(g, "gds.pagerank.stream",
                         map_of({{"sourceNodes", std::move(sources)}, {"maxIterations", Value::integer(1)},
                                 {"dampingFactor", Value::float64(0.0)}})));
  };
  // A [node, weight] pair carries its own bias and a bare id in the list gets 1. A single id
  // without a list counts as one source, and an empty list biases every node.
  EXPECT_EQ(one(Value::list({Value::list({a, Value::float64(2.0)}), Value::list({b, Value::integer(1)})})),
            (std::vector<double>{2.0, 1.0, 0.0, 0.0}));
  EXPECT_EQ(one(Value::list({a, b})), (std::vector<double>{1.0, 1.0, 0.0, 0.0}));
  EXPECT_EQ(one(b), (std::vector<double>{0.0, 1.0, 0.0, 0.0}));
  EXPECT_EQ(one(Value::list({})), (std::vector<double>{1.0, 1.0, 1.0, 1.0}));

  struct Case {
    Value config;
    std::string message;
  };
  // The four nodes have ids 100, 107, 114 and 121, so db_id(9) = 163 is a valid id that belongs to
  // none of them.
  const Value missing = Value::integer(static_cast<std::int64_t>(db_id(9)));
  // maxIterations 0 is tried with and without sourceNodes because the two take different kernels,
  // and both must refuse it. Infinity is stopped when the number is read, before the test for a
  // positive bias. Node b has dense index 1 and the label Odd, so the Even filter drops it
  // although it is in the graph.
  const std::vector<Case> cases = {
      {map_of({{"dampingFactor", Value::float64(1.0)}}), "dampingFactor must be in [0,1)"},
      {map_of({{"dampingFactor", Value::float64(-0.1)}}), "dampingFactor must be in [0,1)"},
      {map_of({{"tolerance", Value::integer(-1)}}), "tolerance must be non-negative"},
      {map_of({{"maxIterations", Value::integer(0)}}), "maxIterations must be positive"},
      {map_of({{"maxIterations", Value::integer(0)}, {"sourceNodes", a}}), "maxIterations must be positive"},
      {map_of({{"dampingFactor", Value::string("x")}}), "expected a number"},
      {map_of({{"sourceNodes", Value::list({Value::list({a})})}}), "source bias requires [node, weight]"},
      {map_of({{"sourceNodes", Value::list({Value::list({a, Value::integer(0)})})}}),
       "source bias must be positive and finite"},
      {map_of({{"sourceNodes", Value::list({Value::list({a, Value::string("1")})})}}), "expected a number"},
      {map_of({{"sourceNodes", Value::list({Value::list({a, Value::float64(INFINITY)})})}}),
       "expected a finite number"},
      {map_of({{"sourceNodes", Value::list({a, a})}}), "duplicate source node"},
      {map_of({{"sourceNodes", missing}}), "source node is not in the selected projection"},
      {map_of({{"sourceNodes", b}, {"nodeLabels", Value::list({Value::string("Even")})}}),
       "source node is not in the selected projection"},
      {map_of({{"sourceNodes", Value::integer(-3)}}), "node id must be non-negative"},
  };
  for (const Case& c : cases) {
    auto r = run(g, "gds.pagerank.stream", c.config);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().text(), c.message) << c.config.debug_string();
  }
}

TEST(GdsPageRank, OverflowIsRefusedNotReturned) {
  // Two arcs of 1e308 from one node: the weight sum is inf.
  const ProjectedGraph heavy = make_graph(3, {{0, 1, 1e308}, {0, 2, 1e308}, {1, 2, 1.0}});
  // The first config takes the serial kernel and the second, through its empty sourceNodes, the
  // pull kernel. Both must give the same error.
  for (const Value& config : {kWeighted, map_of({{"relationshipWeightProperty", Value::string("w")},
                                                 {"sourceNodes", Value::list({})}})}) {
    auto r = run(heavy, "gds.pagerank.stream", config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "PageRank relationship weight sum overflow");
  }
  // Finite weight sums, but biases whose shares add up past the largest
  // double at the node both pass to.
  const ProjectedGraph g = make_graph(3, {{0, 2}, {1, 2}});
  auto view = build_adjacency_view(g, SelectedNodes::all(3), nullptr);
  ASSERT_TRUE(view);
  PageRankOptions options;
  options.damping_factor = 0.9;
  options.max_iterations = 5;
  // One share of 0.9 x 1.7e308 = 1.53e308 still fits in a double, but two of them meet at node 2
  // and make 3.06e308, past the limit of about 1.8e308.
  auto pulled = pagerank_pull_kernel(*view->view, SelectedNodes::all(3), {1.7e308, 1.7e308, 0}, options, 1);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().text(), "PageRank score overflow");
}

TEST(GdsPageRank, ConvergedScoresMatchIgraph) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    const std::uint64_t n = 50 + 30 * seed;
    // The ring leaves no sinks. igraph spreads a sink's score over the graph while this PageRank
    // loses it, so the two would disagree on a graph that has one.
    const Edges edges = random_edges(seed, n, n * 4, true);
    const auto expected = oracle("pagerank", n, edges);
    if (expected.size() != n) continue;
    const auto scores = floats(column(make_graph(n, edges), "gds.pagerank.stream",
                                      map_of({{"tolerance", Value::float64(1e-13)},
                                              {"maxIterations", Value::integer(5000)}})));
    ASSERT_EQ(scores.size(), n);
    for (std::uint64_t v = 0; v < n; ++v) {
      // igraph's scores sum to 1, while these start from 0.15 per node and sum to n when nothing
      // is lost. The tolerance of 1e-13 above keeps the iteration error far below the 1e-7 allowed
      // here.
      const double want = static_cast<double>(n) * std::stod(expected[v]);
      EXPECT_NEAR(scores[v], want, 1e-7 * want) << "seed " << seed << " node " << v;
    }
  }
}

TEST(GdsScc, FixturesAndTheOracle) {
  // The view is returned by value because the graph and the build result end with the lambda. The
  // result is not checked, so use it only for edges that are sure to build.
  const auto view_of = [](std::uint64_t n, const Edges& edges) {
    const ProjectedGraph g = make_graph(n, edges);
    return *build_adjacency_view(g, SelectedNodes::all(n), nullptr)->view;
  };
  // A component is named by its smallest dense index: the cycle 0 -> 1 -> 2 -> 0 gets 0, and node
  // 3, which has no way back, keeps 3.
  EXPECT_EQ(*scc_run(view_of(4, {{0, 1}, {1, 2}, {2, 0}, {2, 3}})), (std::vector<std::uint64_t>{0, 0, 0, 3}));
  EXPECT_EQ(*scc_run(view_of(3, {})), (std::vector<std::uint64_t>{0, 1, 2}));
  // A self-loop joins nothing; arcs both ways, of weight 0 too, join.
  EXPECT_EQ(*scc_run(view_of(4, {{0, 0}, {1, 2, 0.0}, {2, 1, 0.0}})), (std::vector<std::uint64_t>{0, 1, 1, 3}));
  EXPECT_TRUE(scc_run(view_of(0, {}))->empty());

  // A long chain needs no deep recursion: every node alone.
  constexpr std::uint64_t kChain = 1'000'000;
  // offsets[i] is where node i's arcs begin and offsets[i + 1] where they end, so n nodes need n +
  // 1 entries. The last node has no arc, and its two offsets are equal.
  std::vector<std::uint64_t> offsets(kChain + 1);
  std::vector<Arc> arcs;
  for (std::uint64_t i = 0; i < kChain; ++i) {
    offsets[i] = arcs.size();
    if (i + 1 < kChain) arcs.push_back({i + 1, 1.0});
  }
  offsets[kChain] = arcs.size();
  const auto chain = scc_run(AdjacencyView(std::move(offsets), std::move(arcs)));
  ASSERT_TRUE(chain);
  // ASSERT stops at the first wrong node, where EXPECT could print a million failures.
  for (std::uint64_t i = 0; i < kChain; ++i) ASSERT_EQ((*chain)[i], i);

  for (const std::uint64_t seed : {4u, 5u, 6u}) {
    const std::uint64_t n = 80 + 40 * seed;
    const Edges edges = random_edges(seed, n, n + n / 3, false);
    const auto expected = oracle("scc", n, edges);
    if (expected.size() != n) continue;
    const auto ids = column(make_graph(n, edges), "gds.scc.stream");
    ASSERT_EQ(ids.size(), n);
    for (std::uint64_t v = 0; v < n; ++v) {
      // The oracle names a component by a dense index, and the stream reports database ids, so the
      // answer goes through db_id first.
      EXPECT_EQ(ids[v].as_int(), static_cast<std::int64_t>(db_id(std::stoull(expected[v])))) << "node " << v;
    }
  }
}

TEST(GdsLabelPropagation, FixturesAndRefusals) {
  const ProjectedGraph line = make_graph(3, {{0, 1}, {1, 2}}, true);
  auto r = run(line, "gds.labelpropagation.stream", map_of({{"consecutiveIds", Value::boolean(true)}}));
  ASSERT_TRUE(r);
  // The second pass finds nothing to change, and that is what ends the run as converged. A pass
  // without changes is counted too.
  EXPECT_EQ(summary_value(*r, "ranIterations").as_int(), 2);
  EXPECT_TRUE(summary_value(*r, "didConverge").as_bool());
  for (const auto& row : r->stream.rows) EXPECT_EQ(row[1].as_int(), 0);

  // The current label stays among the heaviest; otherwise the smallest wins.
  // Node 0 votes {3: 2, 7: 2} at label 0 -> 3; node 5 votes {3: 2, 5: 2, 7: 2}
  // (a self-loop votes for its own label) and keeps 5.
  const ProjectedGraph ties =
      make_graph(9, {{0, 3, 2.0}, {0, 7, 2.0}, {5, 3, 2.0}, {5, 5, 2.0}, {5, 7, 2.0}, {1, 2, 0.0}});
  const ProjectedGraph& t = ties;
  const auto view = build_adjacency_view(t, SelectedNodes::all(9), &kWeighted.as_map());
  ASSERT_TRUE(view);
  // Nodes 3 and 7 have no outgoing arcs and keep their labels, so the votes of 0 and 5 do not
  // depend on the order of visits. The config is a temporary that lives until the end of this
  // statement, so its map may be used only during the call.
  const auto lp = label_propagation_run(*view->view, SelectedNodes::all(9),
                                        &map_of({{"maxIterations", Value::integer(1)}}).as_map());
  ASSERT_TRUE(lp);
  EXPECT_EQ(lp->labels[0], 3u);
  EXPECT_EQ(lp->labels[5], 5u);
  EXPECT_EQ(lp->labels[1], 1u);  // a weight-0 arc casts no vote
  EXPECT_EQ(lp->ran_iterations, 1u);
  // Node 0 changed its label in the only pass allowed, so the run stops at the limit without
  // having seen a quiet pass.
  EXPECT_FALSE(lp->did_converge);

  // With no node selected the first pass changes nothing and counts as converged. The labels still
  // cover all nine nodes, each with its own index.
  const auto none = label_propagation_run(*view->view, SelectedNodes::of(9, {}), nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ran_iterations, 1u);
  EXPECT_TRUE(none->did_converge);
  EXPECT_EQ(none->labels[8], 8u);

  struct Case {
    const ProjectedGraph* graph;
    Value config;
    std::string message;
  };
  // The arcs between 1 and 2 can bring both to one label, and node 0's two votes of 1e308 for it
  // then add up to infinity.
  const ProjectedGraph heavy = make_graph(3, {{0, 1, 1e308}, {0, 2, 1e308}, {1, 2}, {2, 1}});
  const std::vector<Case> cases = {
      {&line, map_of({{"maxIterations", Value::integer(0)}}), "maxIterations must be positive"},
      {&line, map_of({{"maxIterations", Value::integer(-3)}}), "maxIterations must be positive"},
      {&line, map_of({{"maxIterations", Value::string("2")}}), "expected an integer"},
      {&heavy, kWeighted, "label propagation weight sum overflow"},
  };
  for (const Case& c : cases) {
    auto failed = run(*c.graph, "gds.labelpropagation.stream", c.config);
    ASSERT_FALSE(failed) << c.message;
    EXPECT_EQ(failed.error().text(), c.message);
  }
}

TEST(GdsLabelPropagation, ConvergedLabelsAreHeaviestAmongNeighbours) {
  for (const std::uint64_t seed : {11u, 12u, 13u}) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> weight(0.5, 4.0);
    Edges edges = random_edges(seed, 300, 700, false);
    // Rounding to quarters, such as 1.3 to 1.25, makes every sum of weights exact in a double
    // whatever the order. That is why the recount below can compare with equality.
    for (Edge& e : edges) e.w = std::round(weight(rng) * 4) / 4;
    const ProjectedGraph g = make_graph(300, edges, true);
    const auto view = build_adjacency_view(g, SelectedNodes::all(300), &kWeighted.as_map());
    ASSERT_TRUE(view);
    const auto lp = label_propagation_run(*view->view, SelectedNodes::all(300),
                                          &map_of({{"maxIterations", Value::integer(1000)}}).as_map());
    ASSERT_TRUE(lp);
    // The property checked below holds only where no node wants to change, so a run cut off by the
    // iteration limit would prove nothing.
    ASSERT_TRUE(lp->did_converge) << seed;
    for (std::uint64_t v = 0; v < 300; ++v) {
      std::map<std::uint64_t, double> votes;
      // The votes are counted again from the final labels, independently of the kernel. A node's
      // own label must be among the heaviest but need not be the only one.
      for (const Arc& a : view->view->arcs(v)) votes[lp->labels[a.target]] += a.weight;
      double best = 0;
      for (const auto& [label, w] : votes) best = std::max(best, w);
      const auto own = votes.find(lp->labels[v]);
      // A node without arcs gets no votes and must still carry its own index. Here own is the end
      // iterator, so it is not read in this branch.
      if (votes.empty()) {
        EXPECT_EQ(lp->labels[v], v);
      } else {
        ASSERT_NE(own, votes.end()) << "seed " << seed << " node " << v;
        EXPECT_EQ(own->second, best) << "seed " << seed << " node " << v;
      }
    }
  }
}

TEST(GdsBetweenness, FixturesAndTheOracle) {
  // One graph with the expected score of each node, in dense order.
  struct Case {
    std::string_view name;
    std::uint64_t n;
    Edges edges;
    bool undirected;
    std::vector<double> scores;
    Value config;
  };
  const Value only_a = map_of({{"nodeLabels", Value::list({Value::string("Even")})}});
  // On the undirected path the pair 0 and 2 is met from both ends but counts once, so node 1
  // scores 1 and not 2. With parallel arcs both routes from 0 to 2 pass through 1, which gives 2/2
  // = 1. In the diamond, 1 and 2 each lie on one of the two shortest paths, hence 0.5.
  const std::vector<Case> cases = {
      {"path", 3, {{0, 1}, {1, 2}}, false, {0, 1, 0}, map_of({})},
      {"undirected path", 3, {{0, 1}, {1, 2}}, true, {0, 1, 0}, map_of({})},
      {"parallel arcs", 3, {{0, 1}, {0, 1}, {1, 2}}, false, {0, 1, 0}, map_of({})},
      {"diamond", 4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}}, false, {0, 0.5, 0.5, 0}, map_of({})},
      {"isolated", 2, {}, false, {0, 0}, map_of({})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(floats(column(make_graph(c.n, c.edges, c.undirected), "gds.betweenness.stream", c.config)), c.scores)
        << c.name;
  }
  // Only the sources are limited by the selection: from 0 alone, 1 still
  // lies on the one path 0 -> 1 -> 2.
  const ProjectedGraph path = make_graph(3, {{0, 1}, {1, 2}});
  const auto view = build_adjacency_view(path, SelectedNodes::all(3), nullptr);
  EXPECT_EQ(*betweenness_run(*view->view, SelectedNodes::of(3, {0}), false), (std::vector<double>{0, 1, 0}));
  // Without sources the result is still one zero per node, not an empty vector.
  EXPECT_EQ(*betweenness_run(*view->view, SelectedNodes::of(3, {}), false), (std::vector<double>{0, 0, 0}));

  for (const std::uint64_t seed : {21u, 22u}) {
    // The operators group from the left, as (30 x seed) % 50: seed 21 gives 630 % 50 = 30 and 90
    // nodes, and seed 22 gives 10 and 70 nodes.
    const std::uint64_t n = 60 + 30 * seed % 50;
    const Edges edges = random_edges(seed, n, n * 3, false);
    for (const bool undirected : {false, true}) {
      const auto expected = oracle(undirected ? "betweenness-undirected" : "betweenness", n, edges);
      if (expected.size() != n) continue;
      Edges once = edges;
      if (undirected) {
        // The oracle's undirected graph is simple: drop reversed duplicates.
        std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
        // The pair is put in order before the lookup, so {3, 8} and {8, 3} share the key (3, 8)
        // and the second one goes. make_graph would otherwise write four arcs for one edge of the
        // oracle's graph.
        std::erase_if(once, [&](const Edge& e) { return !seen.insert(std::minmax(e.s, e.t)).second; });
      }
      const auto scores = floats(column(make_graph(n, once, undirected), "gds.betweenness.stream"));
      ASSERT_EQ(scores.size(), n);
      for (std::uint64_t v = 0; v < n; ++v) {
        const double want = std::stod(expected[v]);
        // The allowed error is relative for scores above 1 and a flat 1e-9 below, so an expected 0
        // does not demand an exact match.
        EXPECT_NEAR(scores[v], want, 1e-9 * std::max(1.0, want)) << "seed " << seed << " node " << v;
      }
    }
  }
}

TEST(GdsBetweenness, PathCountsPastTheLargestDoubleFail) {
  // A 600 x 600 grid, both ways: from a corner, C(1198, 599) > 1.8e308 paths.
  constexpr std::uint64_t kSide = 600;
  // From one corner to the opposite one, each shortest path takes 599 steps right and 599 down in
  // some order, which gives C(1198, 599), about 10^359. The arrays are filled directly, so no
  // projection of 360,000 nodes is needed.
  std::vector<std::uint64_t> offsets;
  std::vector<Arc> arcs;
  for (std::uint64_t r = 0; r < kSide; ++r) {
    for (std::uint64_t c = 0; c < kSide; ++c) {
      offsets.push_back(arcs.size());
      const std::uint64_t v = r * kSide + c;
      if (r > 0) arcs.push_back({v - kSide, 1.0});
      if (c > 0) arcs.push_back({v - 1, 1.0});
      if (c + 1 < kSide) arcs.push_back({v + 1, 1.0});
      if (r + 1 < kSide) arcs.push_back({v + kSide, 1.0});
    }
  }
  // The closing offset marks the end of the last node's arcs.
  offsets.push_back(arcs.size());
  const AdjacencyView grid(std::move(offsets), std::move(arcs));
  const auto r = betweenness_run(grid, SelectedNodes::all(kSide * kSide), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "betweenness path count overflow");
}

TEST(GdsLouvain, FixturesAndRefusals) {
  const ProjectedGraph triangles = make_graph(6, {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}, {2, 3}}, true);
  auto r = run(triangles, "gds.louvain.stream", map_of({{"consecutiveIds", Value::boolean(true)}}));
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<std::int64_t> ids;
  for (const auto& row : r->stream.rows) ids.push_back(row[1].as_int());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{0, 0, 0, 1, 1, 1}));
  // Each triangle holds 3 of the 7 edges and half of the total degree, so the modularity is 2 x
  // (3/7 - 1/4) = 5/14.
  EXPECT_DOUBLE_EQ(summary_value(*r, "modularity").as_float(), 5.0 / 14);
  // The second level merges nothing but is counted, and it repeats the first level's modularity.
  EXPECT_EQ(summary_value(*r, "ranLevels").as_int(), 2);
  const auto& levels = summary_value(*r, "modularities").as_list();
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_DOUBLE_EQ(levels[0].as_float(), 5.0 / 14);
  EXPECT_DOUBLE_EQ(levels[1].as_float(), 5.0 / 14);

  r = run(triangles, "gds.louvain.stats", map_of({{"maxLevels", Value::integer(1)}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(summary_value(*r, "ranLevels").as_int(), 1);

  // No relationships: no level runs, every node alone.
  const ProjectedGraph empty = make_graph(4, {}, true);
  r = run(empty, "gds.louvain.stats", map_of({}));
  ASSERT_TRUE(r);
  EXPECT_EQ(summary_value(*r, "ranLevels").as_int(), 0);
  // The total weight is 0 here, so dividing by it would give NaN. The result has to be a plain 0.
  EXPECT_EQ(summary_value(*r, "modularity").as_float(), 0.0);
  EXPECT_EQ(summary_value(*r, "communityCount").as_int(), 4);

  struct Case {
    const ProjectedGraph* graph;
    Value config;
    std::string message;
  };
  const ProjectedGraph directed = make_graph(3, {{0, 1}});
  // Each edge is stored both ways, so node 1 alone has arcs of 2e308, which is already infinity.
  const ProjectedGraph heavy = make_graph(3, {{0, 1, 1e308}, {1, 2, 1e308}}, true);
  const std::vector<Case> cases = {
      {&directed, map_of({}), "algorithm requires an UNDIRECTED relationship projection"},
      {&triangles, map_of({{"tolerance", Value::float64(-1)}}), "tolerance must be non-negative"},
      {&triangles, map_of({{"maxLevels", Value::integer(0)}}), "maxLevels must be positive"},
      {&triangles, map_of({{"maxIterations", Value::integer(0)}}), "maxIterations must be positive"},
      {&triangles, map_of({{"includeIntermediateCommunities", Value::boolean(true)}}),
       "intermediate community output is not yet supported; omit includeIntermediateCommunities"},
      {&heavy, kWeighted, "Louvain relationship weight sum overflow"},
  };
  for (const Case& c : cases) {
    auto failed = run(*c.graph, "gds.louvain.stream", c.config);
    ASSERT_FALSE(failed) << c.message;
    EXPECT_EQ(failed.error().text(), c.message);
  }
}

TEST(GdsLouvain, ReportedModularityIsIgraphs) {
  for (const std::uint64_t seed : {31u, 32u, 33u}) {
    const Edges edges = planted_partition(seed, 5, 16);
    const ProjectedGraph g = make_graph(80, edges, true);
    const auto view = build_adjacency_view(g, SelectedNodes::all(80), &kWeighted.as_map());
    ASSERT_TRUE(view);
    const auto louvain = louvain_run(*view->view, 10, 10, 0.0001);
    ASSERT_TRUE(louvain);
    // igraph scores the membership that Louvain returned, so this checks the reported number and
    // not how good the grouping is.
    const double want = oracle_modularity(80, edges, louvain->membership, 1.0);
    EXPECT_NEAR(louvain->modularity, want, 1e-12) << "seed " << seed;
    // About 180 edges fall inside the groups and 26 between them, so the planted grouping scores
    // near 180/206 - 1/5 = 0.67. The threshold leaves room for chance.
    EXPECT_GT(louvain->modularity, 0.5) << "seed " << seed;  // the planted groups are found
  }
}

TEST(GdsLeiden, FixturesAndRefusals) {
  SplitMix64 rng{42};
  // The exact order depends on both the generator's output and the way the permutation uses it, so
  // a change in either shows here before it alters seeded results.
  EXPECT_EQ(random_permutation(5, rng), (std::vector<std::uint64_t>{1, 2, 0, 4, 3}));
  const std::uint64_t after = rng.state;
  EXPECT_EQ(random_permutation(1, rng), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(rng.state, after);  // nothing drawn

  const ProjectedGraph triangles = make_graph(6, {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}, {2, 3}}, true);
  // The two triangles are a clear enough split that the answer must not depend on the seed,
  // although the random choices do.
  for (const std::int64_t seed : {1, 2, 3, 99}) {
    auto r = run(triangles, "gds.leiden.stream",
                 map_of({{"consecutiveIds", Value::boolean(true)}, {"randomSeed", Value::integer(seed)}}));
    ASSERT_TRUE(r) << r.error().to_string();
    std::vector<std::int64_t> ids;
    for (const auto& row : r->stream.rows) ids.push_back(row[1].as_int());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{0, 0, 0, 1, 1, 1})) << seed;
    EXPECT_DOUBLE_EQ(summary_value(*r, "modularity").as_float(), 5.0 / 14);
    EXPECT_EQ(summary_value(*r, "ranLevels").as_int(), 2);
    EXPECT_TRUE(summary_value(*r, "didConverge").as_bool());
    EXPECT_EQ(summary_value(*r, "modularities").as_list().size(), 2u);
  }
  auto r = run(triangles, "gds.leiden.stats", map_of({{"maxLevels", Value::integer(1)}, {"randomSeed", Value::integer(1)}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(summary_value(*r, "ranLevels").as_int(), 1);
  // With one level allowed, the level that would find nothing more to merge never runs, so the
  // result is not reported as converged.
  EXPECT_FALSE(summary_value(*r, "didConverge").as_bool());

  const ProjectedGraph empty = make_graph(3, {}, true);
  r = run(empty, "gds.leiden.stats", map_of({}));
  ASSERT_TRUE(r);
  // Without relationships Leiden still counts one level, where Louvain reports none.
  EXPECT_EQ(summary_value(*r, "ranLevels").as_int(), 1);
  EXPECT_EQ(summary_value(*r, "modularity").as_float(), 0.0);
  EXPECT_TRUE(summary_value(*r, "didConverge").as_bool());
  EXPECT_EQ(summary_value(*r, "communityCount").as_int(), 3);

  // A community joined only by weight-0 arcs is split into its pieces.
  const ProjectedGraph zero = make_graph(3, {{0, 1, 0.0}, {1, 2, 1.0}}, true);
  const auto view = build_adjacency_view(zero, SelectedNodes::all(3), &kWeighted.as_map());
  ASSERT_TRUE(view);
  // All three nodes start in community 0. The weight-0 arc does not hold node 0 to the others,
  // while the arc of weight 1 keeps 1 and 2 together.
  EXPECT_EQ(*split_disconnected(*view->view, std::vector<std::uint64_t>{0, 0, 0}),
            (std::vector<std::uint64_t>{0, 1, 1}));

  struct Case {
    const ProjectedGraph* graph;
    Value config;
    std::string message;
  };
  const ProjectedGraph directed = make_graph(3, {{0, 1}});
  const ProjectedGraph heavy = make_graph(3, {{0, 1, 1e308}, {1, 2, 1e308}}, true);
  const std::string positive = "Leiden requires positive gamma/theta and non-negative tolerance";
  // gamma, theta and tolerance share one message. A string or NaN fails earlier, when the number
  // is read, and a fractional randomSeed is refused instead of being cut to 1.
  const std::vector<Case> cases = {
      {&directed, map_of({}), "algorithm requires an UNDIRECTED relationship projection"},
      {&triangles, map_of({{"gamma", Value::integer(0)}}), positive},
      {&triangles, map_of({{"theta", Value::float64(0)}}), positive},
      {&triangles, map_of({{"tolerance", Value::float64(-0.1)}}), positive},
      {&triangles, map_of({{"gamma", Value::string("1")}}), "expected a number"},
      {&triangles, map_of({{"gamma", Value::float64(NAN)}}), "expected a finite number"},
      {&triangles, map_of({{"maxLevels", Value::integer(0)}}), "maxLevels must be positive"},
      {&triangles, map_of({{"randomSeed", Value::float64(1.5)}}), "expected an integer"},
      {&heavy, kWeighted, "Leiden relationship weight sum overflow"},
  };
  for (const Case& c : cases) {
    auto failed = run(*c.graph, "gds.leiden.stream", c.config);
    ASSERT_FALSE(failed) << c.message;
    EXPECT_EQ(failed.error().text(), c.message);
  }
}

TEST(GdsLeiden, SeededRunsRepeatAndReportIgraphsModularity) {
  for (const std::uint64_t seed : {41u, 42u}) {
    const Edges edges = planted_partition(seed, 6, 15);
    const ProjectedGraph g = make_graph(90, edges, true);
    const auto view = build_adjacency_view(g, SelectedNodes::all(90), &kWeighted.as_map());
    ASSERT_TRUE(view);
    for (const double gamma : {1.0, 0.5}) {
      const Value config = map_of({{"randomSeed", Value::integer(static_cast<std::int64_t>(seed))},
                                   {"gamma", Value::float64(gamma)}});
      // Two runs with the same seed must agree node by node, so no state may carry over from the
      // first to the second.
      const auto a = leiden_run(*view->view, &config.as_map());
      const auto b = leiden_run(*view->view, &config.as_map());
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->membership, b->membership);
      ASSERT_FALSE(a->modularities.empty());
      // gamma goes to igraph as the resolution, because both sides must weigh the penalty for
      // large communities alike.
      const double want = oracle_modularity(90, edges, a->membership, gamma);
      EXPECT_NEAR(a->modularities.back(), want, 1e-12) << "seed " << seed << " gamma " << gamma;
      // At gamma 0.5 a single community holding everything already scores 1 - 0.5 = 0.5, so the
      // threshold would say little about the grouping there.
      if (gamma == 1.0) {
        EXPECT_GT(a->modularities.back(), 0.5);
      }
    }
    // Refinement merges only inside a coarse community.
    SplitMix64 rng{seed};
    const auto strengths = node_strengths(*view->view);
    ASSERT_TRUE(strengths);
    std::vector<std::uint64_t> coarse(90);
    // Nodes 0 to 14 form coarse community 0, 15 to 29 community 1 and so on, which are the planted
    // groups.
    for (std::uint64_t i = 0; i < 90; ++i) coarse[i] = i / 15;
    const auto refined = leiden_refine(*view->view, coarse, strengths->k, 1.0 / strengths->total, 0.01, rng);
    ASSERT_TRUE(refined);
    std::map<std::uint64_t, std::uint64_t> coarse_of;
    for (std::uint64_t i = 0; i < 90; ++i) {
      // emplace keeps the coarse community of the first node seen with a refined id, and later
      // nodes are compared with it. If 3 and 20 shared an id, the stored 0 would not match 20 / 15
      // = 1.
      const auto [it, fresh] = coarse_of.emplace((*refined)[i], coarse[i]);
      EXPECT_EQ(it->second, coarse[i]) << "node " << i;
    }
    // Leaving every node alone would pass the check above, so at least one merge is required.
    EXPECT_LT(coarse_of.size(), 90u);  // something was merged
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
