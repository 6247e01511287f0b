// The checks of the graph-algorithm procedure layer: write-back refused once
// a projected node was deleted, also when its id was given to a new node;
// the orientation test and the size estimate of values.
#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/exec/gds/projection_checks.h"
#include "query/gds/algorithms/algorithm_config.h"
#include "query/gds/projected_graph.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Builds a three-row projection by hand, then deletes the middle node, so row 1 is the stale one
// in each call below.
TEST(GdsProjectionChecks, WriteBackRefusesDeletedAndReusedNodes) {
  testing::ExecDb fx;
  Database& db = fx.db();
  const std::vector<NodeId> nodes = {fx.node({"A"}), fx.node({"A"}), fx.node({"A"})};
  auto graph = std::make_shared<ProjectedGraph>();
  for (const NodeId n : nodes) {
    // The vectors run in parallel: position i in each describes the same node, so every node must
    // append to all four.
    graph->node_ids.push_back(n);
    // The stamp records how often this id had been deleted at projection time; a later deletion
    // makes the live count differ from it.
    graph->node_stamps.push_back(db.node_delete_count(n));
    graph->node_labels.push_back({"A"});
    graph->node_properties.emplace_back();
  }
  // Deletions are counted while a projection is held.
  db.set_graph_projection("g", graph);
  EXPECT_TRUE(exec::check_projection_current(db, *graph, 3));

  const std::string stale = "projected node was deleted or its id reused; reproject before writing";
  fx.delete_node(nodes[1]);
  auto all = exec::check_projection_current(db, *graph, 3);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), stale);
  // These are row positions in the projection, not node ids. Rows 0 and 2 skip the deleted row 1,
  // so a write touching only them still passes.
  const std::vector<std::uint64_t> others = {0, 2};
  EXPECT_TRUE(exec::check_projection_current(db, *graph, others));
  // The first pair is clean and the second has the stale row as its second end, so the check must
  // look past the first pair and at both ends.
  const std::vector<ScoredPair> pairs = {{0, 2, 1.0}, {2, 1, 0.5}};
  EXPECT_EQ(exec::check_projection_current(db, *graph, pairs).error().text(), stale);
  // The relationship records of a schedule write-back: either end counts.
  const std::vector<PlacementRecord> clean = {{Value::integer(0), Value::integer(1), 0, 2}};
  const std::vector<PlacementRecord> to_it = {{Value::integer(0), Value::integer(1), 0, 2},
                                              {Value::integer(0), Value::integer(1), 2, 1}};
  const std::vector<SuccessorPair> after_it = {{1, 0}};
  EXPECT_TRUE(exec::check_projection_current(db, *graph, clean, {}));
  EXPECT_EQ(exec::check_projection_current(db, *graph, to_it, {}).error().text(), stale);
  // The placements here are the clean ones, so the refusal can come only from row 1 in the
  // successor pair.
  EXPECT_EQ(exec::check_projection_current(db, *graph, clean, after_it).error().text(), stale);

  // A new node under the deleted id is still not the projected node.
  NodeId reused;
  // Creates nodes until the freed id comes back, giving up after eight. Without the assertion
  // below, the last check could pass without covering reuse.
  for (int i = 0; i < 8 && reused != nodes[1]; ++i) reused = fx.node({"A"});
  ASSERT_EQ(reused, nodes[1]) << "the freed id was not handed out again";
  const std::vector<std::uint64_t> just_it = {1};
  // The id exists again with the same label, so a lookup by id or label would find nothing wrong;
  // the delete count still gives it away.
  EXPECT_EQ(exec::check_projection_current(db, *graph, just_it).error().text(), stale);
}

TEST(GdsProjectionChecks, OrientationTestAndValueEstimates) {
  const std::vector<std::string_view> mixed = {"NATURAL", "UNDIRECTED"};
  const std::vector<std::string_view> both = {"UNDIRECTED", "UNDIRECTED"};
  EXPECT_FALSE(exec::all_relationship_projections_undirected(mixed));
  EXPECT_TRUE(exec::all_relationship_projections_undirected(both));
  // An empty list passes, as no entry contradicts the condition.
  EXPECT_TRUE(exec::all_relationship_projections_undirected({}));
  const std::vector<Value> values = {Value::integer(1), Value::string("abc"),
                                     Value::list({Value::integer(1), Value::integer(2)})};
  // The sum fits 64 bytes per value plus string bytes: 64 for the integer, 67 for "abc", 64 + 2 *
  // 64 = 192 for the list.
  EXPECT_EQ(static_cast<std::uint64_t>(exec::estimate_values_bytes(values)), 323u);
  const std::vector<Value> map = {Value::map(ValueMap({{"ab", Value::string("x")}}))};
  // The map adds its key to that: 64 for the map, 2 + 64 for "ab", 65 for "x", 195 in all.
  EXPECT_EQ(static_cast<std::uint64_t>(exec::estimate_values_bytes(map)), 64u + 2 + 64 + 65);
}

TEST(GdsProjectionChecks, ProjectedPropertiesAndOptionReaders) {
  ProjectedGraph g;
  g.node_ids = {NodeId(1), NodeId(2)};
  g.node_labels = {{"A"}, {"B"}};
  g.node_properties = {{}, {{"score", Value::null()}}};
  EXPECT_TRUE(check_property_projected(g, "score"));  // a null value still counts
  EXPECT_EQ(check_property_projected(g, "Score").error().text(), "property `Score` is not projected");
  // "B" alone would keep one node; the "*" after it widens the filter to both.
  const Value star = Value::map(ValueMap({{"nodeLabels", Value::list({Value::string("B"), Value::string("*")})}}));
  EXPECT_EQ(node_label_filter(g, &star.as_map())->size(), 2u);
  const Value bad = Value::map(ValueMap({{"nodeLabels", Value::list({Value::string("A"), Value::integer(1)})}}));
  EXPECT_EQ(node_label_filter(g, &bad.as_map()).error().text(), "expected a string");

  const Value config = Value::map(ValueMap({{"k", Value::integer(0)}, {"randomSeed", Value::integer(-1)}}));
  // A present 0 is an error and does not fall back to the default of 5, which applies only to an
  // absent key.
  EXPECT_EQ(positive_integer_option(&config.as_map(), "k", 5).error().text(), "k must be positive");
  EXPECT_EQ(*positive_integer_option(&config.as_map(), "absent", 5), 5);
  // A negative seed is accepted and keeps its bit pattern, so -1 becomes 64 set bits.
  EXPECT_EQ(*config_random_seed(&config.as_map()), ~std::uint64_t{0});
  EXPECT_EQ(require_undirected(false).error().text(), "algorithm requires an UNDIRECTED relationship projection");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
