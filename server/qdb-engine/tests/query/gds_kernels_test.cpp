// The inline graph algorithms (degree, weakly connected components, triangle
// counts, local clustering) run through run_gds_algorithm on undirected
// projections, compared node by node with NetworkX and igraph (the oracle
// script checks the two agree) on fixtures and seeded random multigraphs;
// plus the adjacency view's options, the community identifiers and
// distributions, and the refusals of the dispatch.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "python_oracle.h"
#include "query/gds/algorithms/adjacency_view.h"
#include "query/gds/algorithms/algorithm_dispatch.h"
#include "query/gds/algorithms/community_ids.h"
#include "query/gds/control/run_control.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using Edges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Database ids are spaced apart so that an identifier taken from them cannot
// pass for a dense index.
std::uint64_t db_id(std::uint64_t dense) { return 100 + 7 * dense; }

// Each edge becomes two arcs, one each way, so an edge from a node to itself leaves two arcs on
// that node. The per-node vectors grow together in the first loop, which keeps index i meaning the
// same node in all of them. Nodes 0, 2 and 4 are labelled Even, the odd indexes Odd.
ProjectedGraph undirected_graph(std::uint64_t n, const Edges& edges) {
  ProjectedGraph g;
  for (std::uint64_t i = 0; i < n; ++i) {
    g.node_ids.push_back(NodeId(db_id(i)));
    g.node_labels.push_back({i % 2 == 0 ? "Even" : "Odd"});
    g.node_stamps.push_back(0);
    g.node_properties.emplace_back();
    g.node_maps.push_back(Value::null());
  }
  for (const auto& [s, t] : edges) {
    // The weight depends on the sum of the ends, so both directions of an edge carry the same
    // value: edge 2-3 gives 5 % 4 = 1.0 either way.
    g.arcs.push_back({"R", s, t, {{"w", Value::float64(static_cast<double>((s + t) % 4))}}});
    g.arcs.push_back({"R", t, s, {{"w", Value::float64(static_cast<double>((s + t) % 4))}}});
  }
  // The flag is not worked out from the arcs. Without it the triangle count refuses the graph,
  // however symmetric its arcs are.
  g.undirected = true;
  return g;
}

// One node as the oracle sees it. The component is a dense node index, so it has to go through
// db_id before it can be compared with a streamed value.
struct OracleRow {
  std::uint64_t degree;
  std::uint64_t component;
  std::uint64_t triangles;
  double clustering;
  bool loop;
};

// The node count goes first and the edges follow, one to a line, so that nodes without edges still
// get a row. The answer is read back as five fields per node, in node order.
std::vector<OracleRow> oracle(std::uint64_t n, const Edges& edges) {
  const std::string text = testing::python_oracle_text("gds_oracle.py", "", [&](std::ostream& f) {
    f << n << "\n";
    for (const auto& [s, t] : edges) f << s << " " << t << "\n";
  });
  std::vector<OracleRow> rows;
  std::istringstream in(text);
  OracleRow r{};
  int loop = 0;
  // The extractions are chained, so a record that breaks off midway ends the loop without being
  // stored, and the row count then shows the loss.
  while (in >> r.degree >> r.component >> r.triangles >> r.clustering >> loop) {
    r.loop = loop != 0;
    rows.push_back(r);
  }
  // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function. The
  // short vector goes back to the caller, which checks its size again.
  EXPECT_EQ(rows.size(), n);
  return rows;
}

// Runs one procedure and returns its second column, where entry i belongs to dense node i. That
// holds only when every node is selected, since row i is checked against db_id(i). The default
// config is no map and becomes a null pointer. The rfind passes the position of the last dot,
// which parts algorithm from mode: 7 in "gds.wcc.stream".
std::vector<Value> stream_column(const ProjectedGraph& g, std::string_view procedure, const Value& config = Value()) {
  const ValueMap* m = config.is(Value::Kind::Map) ? &config.as_map() : nullptr;
  auto r = run_gds_algorithm(g, procedure, procedure.rfind('.'), m, true);
  EXPECT_TRUE(r) << procedure << ": " << (r ? "" : r.error().to_string());
  std::vector<Value> out;
  // The expectation above does not stop the function, so this return keeps a failed result from
  // being dereferenced. The caller sees the failure as a wrong column size.
  if (!r) return out;
  for (std::size_t i = 0; i < r->stream.rows.size(); ++i) {
    EXPECT_EQ(r->stream.rows[i][0].as_int(), static_cast<std::int64_t>(db_id(i)));
    out.push_back(r->stream.rows[i][1]);
  }
  return out;
}

void compare_with_oracle(std::uint64_t n, const Edges& edges, const std::string& what) {
  SCOPED_TRACE(what);
  const std::vector<OracleRow> expected = oracle(n, edges);
  // The oracle helper has already recorded the mismatch; going on would index past the rows it
  // returned.
  if (expected.size() != n) return;
  const ProjectedGraph g = undirected_graph(n, edges);
  const auto degree = stream_column(g, "gds.degree.stream");
  const auto wcc = stream_column(g, "gds.wcc.stream");
  const auto triangles = stream_column(g, "gds.trianglecount.stream");
  const auto lcc = stream_column(g, "gds.localclusteringcoefficient.stream");
  ASSERT_EQ(degree.size(), n);
  ASSERT_EQ(wcc.size(), n);
  ASSERT_EQ(triangles.size(), n);
  ASSERT_EQ(lcc.size(), n);
  for (std::uint64_t v = 0; v < n; ++v) {
    const OracleRow& o = expected[v];
    // Degrees are streamed as floating point. Whole numbers this small are exact in a double, so
    // plain equality is enough.
    EXPECT_EQ(degree[v].as_float(), static_cast<double>(o.degree)) << "node " << v;
    EXPECT_EQ(wcc[v].as_int(), static_cast<std::int64_t>(db_id(o.component))) << "node " << v;
    EXPECT_EQ(triangles[v].as_int(), static_cast<std::int64_t>(o.triangles)) << "node " << v;
    // A self-loop makes a node its own neighbour here, which the oracles'
    // coefficient leaves out: 2T / (D (D - 1)) with D one larger.
    double want = o.clustering;
    // In the fixture with self-loops, node 0 has the loop and the distinct neighbours 1 and 2, so
    // d = 3 and its one triangle gives 2 / (3 * 2) = 1/3. Node 3 has only its loop, so d = 1.
    if (o.loop) {
      std::vector<std::uint64_t> others;  // distinct neighbours other than itself
      for (const auto& [a, b] : edges) {
        // Each edge is tried from both ends, as v may be on either side. The test on y drops the
        // loop itself and the search drops parallel edges, so 0-1 listed twice counts as one
        // neighbour.
        for (const auto& [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
          if (x == v && y != v && std::ranges::find(others, y) == others.end()) others.push_back(y);
        }
      }
      const std::uint64_t d = others.size() + 1;
      // With d = 1 the divisor d * (d - 1) would be zero, so a node whose sole neighbour is itself
      // is given 0.
      want = d < 2 ? 0.0 : 2.0 * static_cast<double>(o.triangles) / static_cast<double>(d * (d - 1));
    }
    EXPECT_DOUBLE_EQ(lcc[v].as_float(), want) << "node " << v;
  }
}

// Small shapes that can be checked by hand. Where the two triangles meet, node 2 has degree 4 and
// a coefficient of 2 * 2 / (4 * 3) = 1/3. In the diamond, node 1 has degree 3 and two triangles,
// hence 2/3. The empty projection has no nodes to compare and checks that the four procedures
// succeed with no rows.
TEST(GdsKernels, FixturesMatchTheOracles) {
  compare_with_oracle(5, {{0, 1}, {1, 2}, {2, 0}, {2, 3}, {3, 4}, {4, 2}}, "two triangles joined at a node");
  compare_with_oracle(4, {{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}}, "diamond");
  compare_with_oracle(4, {{0, 0}, {0, 1}, {0, 1}, {1, 2}, {2, 0}, {3, 3}}, "self-loops and parallel arcs");
  compare_with_oracle(0, {}, "empty projection");
  compare_with_oracle(6, {{5, 2}}, "isolated nodes and one edge");
}

// Seeds 1, 2 and 3 give 100, 140 and 180 nodes with twice as many edges, an average degree of 4.
// Ends are drawn independently, so loops and repeated edges can occur. The standard leaves the
// distribution's algorithm to the library, so the graphs may differ between platforms; both sides
// still receive the same edge list.
TEST(GdsKernels, SeededRandomGraphsMatchTheOracles) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    const std::uint64_t n = 60 + seed * 40;
    std::uniform_int_distribution<std::uint64_t> node(0, n - 1);
    Edges edges;
    // Dense enough for triangles and sparse enough for several components.
    for (std::uint64_t i = 0; i < n * 2; ++i) edges.emplace_back(node(rng), node(rng));
    compare_with_oracle(n, edges, fmt::format("seed {}", seed));
  }
}

Value map_of(std::vector<MapEntry> entries) { return Value::map(ValueMap(std::move(entries))); }

TEST(GdsKernels, ViewOptionsAndTheirRefusals) {
  ProjectedGraph g;
  for (std::uint64_t i = 0; i < 6; ++i) {
    g.node_ids.push_back(NodeId(i));
    g.node_labels.push_back({i < 3 ? "A" : "B"});
    g.node_properties.emplace_back();
  }
  g.arcs = {{"KNOWS", 0, 5, {{"w", Value::float64(2.0)}}},
            {"LIKES", 0, 3, {{"w", Value::integer(1)}}},
            {"KNOWS", 0, 5, {{"w", Value::float64(1.0)}}},
            {"KNOWS", 1, 1, {{"w", Value::float64(0.5)}}}};
  // The label filter has to run first, because the view is built over the nodes it selects. Its
  // result is dereferenced unchecked, so only configurations with valid labels may be passed here.
  // The graph is captured by reference, so arcs added later are seen.
  const auto arcs_of = [&](const Value& config, std::uint64_t node) {
    const SelectedNodes all = *node_label_filter(g, &config.as_map());
    auto view = build_adjacency_view(g, all, &config.as_map());
    EXPECT_TRUE(view) << config.debug_string();
    std::vector<std::pair<std::uint64_t, double>> out;
    if (view) {
      for (const Arc& a : view->view->arcs(node)) out.emplace_back(a.target, a.weight);
    }
    return out;
  };
  using A = std::vector<std::pair<std::uint64_t, double>>;
  const Value weighted = map_of({{"relationshipWeightProperty", Value::string("w")}});
  // Arcs come out ordered by target and then by weight, although the 2.0 arc was stored first.
  // Parallel arcs stay separate, and the integer weight 1 is read as 1.0.
  EXPECT_EQ(arcs_of(weighted, 0), (A{{3, 1.0}, {5, 1.0}, {5, 2.0}}));
  const Value knows = map_of({{"relationshipTypes", Value::list({Value::string("KNOWS")})}});
  // With no weight property named, each arc weighs 1.0, even though these arcs carry a "w" of 2.0
  // and 1.0.
  EXPECT_EQ(arcs_of(knows, 0), (A{{5, 1.0}, {5, 1.0}}));
  const Value lower = map_of({{"relationshipTypes", Value::list({Value::string("knows")})}});
  // Type names are matched with their case. A type that no arc has yields an empty view, not an
  // error.
  EXPECT_TRUE(arcs_of(lower, 0).empty());
  const Value star = map_of({{"relationshipTypes", Value::list({Value::string("*")})}});
  EXPECT_EQ(arcs_of(star, 0).size(), 3u);
  const Value reverse = map_of({{"orientation", Value::string("REVERSE")}});
  EXPECT_TRUE(arcs_of(reverse, 0).empty());
  EXPECT_EQ(arcs_of(reverse, 5), (A{{0, 1.0}, {0, 1.0}}));
  const Value undirected = map_of({{"orientation", Value::string("UNDIRECTED")}});
  EXPECT_EQ(arcs_of(undirected, 1), (A{{1, 1.0}, {1, 1.0}}));  // a self-loop twice
  // Label A covers nodes 0 to 2. Both targets of node 0, 3 and 5, are B, so its arcs go; the loop
  // on node 1 has both ends in A and stays.
  const Value only_a = map_of({{"nodeLabels", Value::list({Value::string("A")})}});
  EXPECT_TRUE(arcs_of(only_a, 0).empty());  // both ends must be selected
  EXPECT_EQ(arcs_of(only_a, 1).size(), 1u);

  // This arc has no "w", which makes the weighted configuration fail from here on. It has to come
  // after the weighted check above, which needs the property on every arc.
  g.arcs.push_back({"KNOWS", 2, 4, {}});
  struct Case {
    Value config;
    std::string message;
  };
  const std::vector<Case> cases = {
      {weighted, "relationship property `w` is not projected"},
      {map_of({{"relationshipTypes", Value::string("KNOWS")}}), "expected a list"},
      {map_of({{"relationshipWeightProperty", Value::integer(1)}}), "expected a string"},
      {map_of({{"orientation", Value::string("undirected")}}), "invalid orientation"},
      {map_of({{"nodeLabels", Value::string("A")}}), "expected a list"},
  };
  for (const Case& c : cases) {
    // A case may fail in the filter or in the view. The filter's error is wrapped in the view's
    // result type, so that one assertion covers both stages.
    auto selected = node_label_filter(g, &c.config.as_map());
    const auto r = selected ? build_adjacency_view(g, *selected, &c.config.as_map())
                            : Result<RunAdjacency>(Unexpected(selected.error()));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().text(), c.message);
  }
  g.arcs.back().properties["w"] = Value::float64(-1.0);
  EXPECT_EQ(build_adjacency_view(g, SelectedNodes::all(6), &weighted.as_map()).error().text(),
            "negative relationship weights are unsupported");
  g.arcs.back().properties["w"] = Value::string("x");
  EXPECT_EQ(build_adjacency_view(g, SelectedNodes::all(6), &weighted.as_map()).error().text(), "expected a number");
  EXPECT_EQ(g.natural_adjacency->get(), nullptr);  // failed and filtered builds leave the cache alone

  // The natural view is built once and shared.
  auto first = build_adjacency_view(g, SelectedNodes::all(6), nullptr);
  auto second = build_adjacency_view(g, SelectedNodes::all(6), nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->view, second->view);
  EXPECT_EQ(first->view, g.natural_adjacency->get());
}

TEST(GdsKernels, HostileConfigurationsLeaveNothingBehind) {
  const ProjectedGraph g = undirected_graph(50, {{0, 1}, {1, 2}, {2, 0}});
  const auto jobs = std::make_shared<GdsJobState>();
  struct Case {
    std::string_view procedure;
    Value config;
    std::string message;
  };
  // The first three concurrency cases show the order of the checks: wcc does not take the option,
  // so 0 is refused as unsupported, while pagerank takes it and refuses 0 and 65 for their values.
  const std::vector<Case> cases = {
      {"gds.wcc.stream", map_of({{"concurrency", Value::integer(0)}}), "unsupported configuration option `concurrency`"},
      {"gds.pagerank.stream", map_of({{"concurrency", Value::integer(65)}}),
       "concurrency must be 1..64 (KNN supports only 1)"},
      {"gds.pagerank.stream", map_of({{"concurrency", Value::integer(0)}}), "concurrency must be positive"},
      {"gds.knn.stream", map_of({{"concurrency", Value::integer(2)}}), "concurrency must be 1..64 (KNN supports only 1)"},
      {"gds.wcc.stream", map_of({{"orientation", Value::string("NATURAL")}}), "unsupported configuration option `orientation`"},
      {"gds.wcc.stream", map_of({{"nodeLabels", Value::string("Even")}}), "expected a list"},
      {"gds.wcc.stream", map_of({{"consecutiveIds", Value::null()}}), "consecutiveIds must be boolean"},
      {"gds.nosuch.stream", map_of({}), "unknown GDS algorithm `gds.nosuch`"},
      // Known to the configuration check, but no kernel runs it here.
      {"gds.schedule.stream", map_of({}), "unknown GDS algorithm `gds.schedule`"},
      // The estimate gate refuses before the kernel reserves anything.
      {"gds.degree.stream", map_of({{"memoryLimitBytes", Value::integer(100)}}),
       "GDS estimated workspace 115200 exceeds memoryLimitBytes 100"},
  };
  for (const Case& c : cases) {
    // The guard has to be made before the run and outlive it, since it installs the control that
    // current_run_control() returns. It is made afresh for each case, so one case's limit does not
    // reach the next.
    auto guard = RunControl::from_config(jobs, &c.config.as_map());
    ASSERT_TRUE(guard) << c.message;
    const auto budget = current_run_control()->budget();
    auto r = run_gds_algorithm(g, c.procedure, c.procedure.rfind('.'), &c.config.as_map(), true);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().text(), c.message);
    EXPECT_EQ(budget->reserved_bytes.load(), 0u) << c.message;
  }
  // These two are refused while the control is being made, so no run starts. The count of active
  // jobs below must be zero after them as well.
  for (const auto& [entries, message] : std::vector<std::pair<Value, std::string>>{
           {map_of({{"memoryLimitBytes", Value::integer(-1)}}), "memoryLimitBytes must be non-negative"},
           {map_of({{"timeoutMillis", Value::float64(0.5)}}), "expected an integer"}}) {
    auto guard = RunControl::from_config(jobs, &entries.as_map());
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().text(), message);
  }
  EXPECT_EQ(jobs->active_jobs.load(), 0u);

  // Past the gate, the kernel's own reservations: a budget too small for the
  // view, and one of exactly what the view, the scores and nothing more take.
  {
    // The same limit of 100 was refused by the estimate above with another message. Calling the
    // dispatch directly goes past that estimate and reaches the reservation itself. The argument
    // 10 is the position of the last dot in the procedure name.
    const Value small = map_of({{"memoryLimitBytes", Value::integer(100)}});
    auto guard = RunControl::from_config(jobs, &small.as_map());
    ASSERT_TRUE(guard);
    auto r = dispatch_gds_algorithm(g, "gds.degree.stream", 10, &small.as_map(), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "GDS buffer reservation exceeds memoryLimitBytes");
    EXPECT_EQ(current_run_control()->budget()->reserved_bytes.load(), 0u);
  }
  // Three edges stored both ways make 6 arcs, and 50 scores of 8 bytes take 400 bytes. Any further
  // reservation held at the same time would exceed this limit and fail the run.
  const std::uint64_t need = adjacency_bytes(50, 6) + 50 * 8;
  const Value exact = map_of({{"memoryLimitBytes", Value::integer(static_cast<std::int64_t>(need))}});
  auto guard = RunControl::from_config(jobs, &exact.as_map());
  ASSERT_TRUE(guard);
  EXPECT_TRUE(dispatch_gds_algorithm(g, "gds.degree.stats", 10, &exact.as_map(), false));
}

TEST(GdsKernels, SummariesAndFilters) {
  const ProjectedGraph g = undirected_graph(5, {{0, 1}, {1, 2}, {2, 0}, {3, 4}});
  // The Even label selects nodes 0, 2 and 4. With the last argument false the run fills the
  // summary and leaves the stream with its column names but no rows.
  const Value evens = map_of({{"nodeLabels", Value::list({Value::string("Even")})}, {"writeProperty", Value::string("c")}});
  auto r = run_gds_algorithm(g, "gds.wcc.stats", 7, &evens.as_map(), false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->stream.rows.empty());
  EXPECT_EQ(r->stream.columns, (std::vector<std::string>{"nodeId", "componentId"}));
  // The columns are in alphabetical order and the checks below read the row by position: 0 is
  // communityCount, 5 configuration and 6 nodeCount. A new column would shift them.
  EXPECT_EQ(r->summary.columns,
            (std::vector<std::string>{"communityCount", "communityDistribution", "componentCount", "componentDistribution",
                                      "computeMillis", "configuration", "nodeCount", "postProcessingMillis",
                                      "preProcessingMillis"}));
  const auto& row = r->summary.rows.at(0);
  EXPECT_EQ(row[0].as_int(), 2);  // {0, 2} joined by their own edge, and 4 (3 is not selected)
  EXPECT_EQ(row[5], evens);
  EXPECT_EQ(row[6].as_int(), 3);
  // Values to write back are keyed by dense index in the whole graph: the last key is 4, neither
  // its position 2 among the selected nodes nor its database id 128.
  const auto& values = std::get<NodeValues>(r->write_back);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].first, 0u);
  EXPECT_EQ(values[2].first, 4u);

  const Value consecutive = map_of({{"consecutiveIds", Value::boolean(true)}});
  const auto ids = stream_column(g, "gds.wcc.stream", consecutive);
  EXPECT_EQ(ids, (std::vector<Value>{Value::integer(0), Value::integer(0), Value::integer(0), Value::integer(1),
                                     Value::integer(1)}));

  // The node vectors are borrowed from the undirected helper, then the arcs are replaced by a
  // one-way cycle and the flag is cleared. The cycle would be a triangle if directions were
  // ignored, so the refusal rests on the flag.
  const ProjectedGraph directed = [] {
    ProjectedGraph d = undirected_graph(3, {});
    d.arcs = {{"R", 0, 1, {}}, {"R", 1, 2, {}}, {"R", 2, 0, {}}};
    d.undirected = false;
    return d;
  }();
  auto refused = run_gds_algorithm(directed, "gds.trianglecount.stream", 17, nullptr, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "algorithm requires an UNDIRECTED relationship projection");

  // Sorted, the values are 1, 3, 5, 7 with mean 16 / 4 = 4. The percentiles agree with a position
  // of p * (n - 1) rounded down: p50 gives 1.5, so index 1 and value 3; p999 gives 2.997, so index
  // 2 and value 5, not the maximum.
  const std::vector<double> sizes = {7, 1, 5, 3};
  EXPECT_EQ(value_distribution(sizes), map_of({{"max", Value::float64(7)},
                                              {"mean", Value::float64(4)},
                                              {"min", Value::float64(1)},
                                              {"p50", Value::float64(3)},
                                              {"p75", Value::float64(5)},
                                              {"p90", Value::float64(5)},
                                              {"p95", Value::float64(5)},
                                              {"p99", Value::float64(5)},
                                              {"p999", Value::float64(5)}}));
  // With no values there is nothing to average or rank, so the entries are null instead of zero.
  const Value empty = value_distribution({});
  for (const auto& e : empty.as_map()) EXPECT_TRUE(e.value.is(Value::Kind::Null)) << e.key;
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
