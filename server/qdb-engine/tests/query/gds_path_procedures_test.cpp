// The shortest-path procedures through Cypher text: stream rows with their
// costs, node ids and virtual path steps, the two-column summary, write
// mode, every kernel behind its name (Dijkstra, all paths, A*, Yen's and the
// hourglass alias), and the refusals of bad sources, targets, locations and
// weights with no rows.
#include <gtest/gtest.h>

#include <map>

#include "exec_test_util.h"
#include "query/exec/statement_entry.h"
#include "query/gds/paths/path_finding.h"
#include "query/parser/statement.h"
#include "weighted_view.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using Rows = std::vector<std::vector<Value>>;

// Builds the expected value of a nodeIds column; floats does the same for a costs column.
Value ints(std::vector<std::int64_t> xs) {
  std::vector<Value> out;
  for (const auto x : xs) out.push_back(Value::integer(x));
  return Value::list(std::move(out));
}

Value floats(std::vector<double> xs) {
  std::vector<Value> out;
  for (const auto x : xs) out.push_back(Value::float64(x));
  return Value::list(std::move(out));
}

// googletest makes a new fixture object for each test, so what one test writes, mutates or
// projects through fx_ is not there for the next.
class GdsPathProcedures : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the first rows() call, since the graph itself is created by Cypher text.
    // TearDown takes the executor away again.
    exec::install_cypher_executor();
    // a -> b -> c -> d is the cheapest road (4); a -> c -> d costs 6 and
    // a -> d 10; e stands apart; x is a node of another label.
    rows("CREATE (a:N {name: 'a', lat: 0.0, lon: 0.0, p: point({x: 0, y: 0})}),"
         " (b:N {name: 'b', lat: 0.0, lon: 0.001, p: point({x: 1, y: 0})}),"
         " (c:N {name: 'c', lat: 0.0, lon: 0.002, p: point({x: 2, y: 0})}),"
         " (d:N {name: 'd', lat: 0.0, lon: 0.003, p: point({x: 3, y: 0})}),"
         " (e:N {name: 'e', lat: 1.0, lon: 1.0, p: point({x: 9, y: 9})}), (x:X {name: 'x'}),"
         " (a)-[:R {w: 1.0}]->(b), (b)-[:R {w: 2.0}]->(c), (a)-[:R {w: 5.0}]->(c), (c)-[:R {w: 1.0}]->(d),"
         " (a)-[:R {w: 10.0}]->(d), (d)-[:R {w: 1.0}]->(x)");
    // Expected rows are built from the ids that the database gave out, so no test depends on how
    // ids are assigned.
    for (const auto& r : rows("MATCH (n) RETURN n.name, id(n)")) id_[std::string(r[0].as_string())] = r[1].as_int();
    // The projection g holds all six nodes. X is projected without properties, so a run that needs
    // locations has to restrict itself to label N.
    rows("CALL gds.graph.project('g', {N: {properties: ['lat', 'lon', 'p']}, X: {}}, {R: {properties: 'w'}})");
  }
  void TearDown() override { install_statement_executor(nullptr); }

  Result<StatementResult> run(const std::string& text) {
    // A parse error returns from here as the same kind of Result as an execution error, so error()
    // can check either.
    Query q = QDB_TRY(parse_checked_query(text));
    return fx_.db().unit_open() ? fx_.db().run_in_transaction(q, {}) : fx_.db().run_autocommit(q, {});
  }
  // A failed statement is reported with its text and then yields no rows. The check does not stop
  // the test, so callers that index into the result assert its size first.
  Rows rows(const std::string& text) {
    auto r = run(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
    return r ? r->rows : Rows{};
  }
  // Gives the message of a statement that must fail. If it succeeds, the failure is recorded here
  // and the empty string will not match the expected message either.
  std::string error(const std::string& text) {
    auto r = run(text);
    EXPECT_FALSE(r) << text;
    return r ? std::string() : std::string(r.error().text());
  }
  // A call from node a with the given configuration entries (a, b, ... are
  // bound to the nodes of those names).
  std::string call(const std::string& procedure, const std::string& config, const std::string& yield) {
    // Names are unique, so the MATCH gives one row and the procedure runs once. The comma is added
    // only when there are extra entries: with "k: 1" the map reads {sourceNode: a, k: 1}, with
    // nothing it reads {sourceNode: a}. The yield list is repeated after RETURN, which fixes the
    // column order.
    return "MATCH (a {name: 'a'}), (b {name: 'b'}), (c {name: 'c'}), (d {name: 'd'}), (e {name: 'e'}), "
           "(x {name: 'x'}) CALL " + procedure + "('g', {sourceNode: a" + (config.empty() ? "" : ", " + config) +
           "}) YIELD " + yield + " RETURN " + yield;
  }
  // Works because every node name in the fixture is one letter: "acd" becomes the ids of a, c and
  // d in that order. A letter that names no node throws from at().
  std::vector<std::int64_t> ids(std::string_view names) {
    std::vector<std::int64_t> out;
    for (const char c : names) out.push_back(id_.at(std::string(1, c)));
    return out;
  }

  testing::ExecDb fx_;
  std::map<std::string, std::int64_t> id_;
};

TEST_F(GdsPathProcedures, DijkstraStreamsPathsWithStepsAndDuplicates) {
  const Rows got = rows(call("gds.shortestPath.dijkstra.stream",
                             "targetNodes: [d, a, e, d], relationshipWeightProperty: 'w', nodeLabels: ['N']",
                             "index, sourceNode, targetNode, totalCost, nodeIds, costs"));
  // e is unreachable: no row; d listed twice: two rows with consecutive indexes.
  const Rows want = {
      {Value::integer(0), Value::integer(id_["a"]), Value::integer(id_["d"]), Value::float64(4.0), ints(ids("abcd")),
       floats({0, 1, 3, 4})},
      {Value::integer(1), Value::integer(id_["a"]), Value::integer(id_["a"]), Value::float64(0.0), ints(ids("a")),
       floats({0})},
      {Value::integer(2), Value::integer(id_["a"]), Value::integer(id_["d"]), Value::float64(4.0), ints(ids("abcd")),
       floats({0, 1, 3, 4})},
  };
  // The costs column is cumulative: the arcs 1, 2 and 1 give 0, 1, 3, 4. A target equal to the
  // source is a path of one node with cost 0. The index counts rows given, not targets listed, so
  // e leaves no gap between 1 and 2.
  EXPECT_EQ(got, want);

  // The path is a list that alternates nodes and relationships, so a to c over b has five entries.
  // Asking each entry for a name and a cost shows which is which, because a property an entry
  // lacks reads as null.
  const Rows path = rows(
      "MATCH (a {name: 'a'}), (c {name: 'c'}) CALL gds.shortestPath.dijkstra.stream('g', {sourceNode: a, "
      "targetNode: c, relationshipWeightProperty: 'w'}) YIELD path RETURN [s IN path | s.name] AS names, "
      "[s IN path | s.cost] AS costs, [s IN path | s._id] AS rel_ids");
  ASSERT_EQ(path.size(), 1u);
  const Value null;
  EXPECT_EQ(path[0][0], Value::list({Value::string("a"), null, Value::string("b"), null, Value::string("c")}));
  // The cost on a step is that of the step alone, 1 and then 2, unlike the running totals 1 and 3
  // of the costs column.
  EXPECT_EQ(path[0][1], Value::list({null, Value::float64(1.0), null, Value::float64(2.0), null}));
  // The path's relationships are virtual and carry negative ids, counted down from -1 along the
  // path.
  EXPECT_EQ(path[0][2].as_list()[1], Value::integer(-1));
  EXPECT_EQ(path[0][2].as_list()[3], Value::integer(-2));
}

TEST_F(GdsPathProcedures, SummaryAllPathsAndWriteMode) {
  // There is no label filter, so nodeCount takes in x as well as a to e. Only d is reachable of
  // the two targets, which leaves one path.
  EXPECT_EQ(rows(call("gds.shortestPath.dijkstra.stats", "targetNodes: [d, e], relationshipWeightProperty: 'w'",
                      "nodeCount, pathCount")),
            (Rows{{Value::integer(6), Value::integer(1)}}));
  // Without YIELD the call returns the procedure's own columns, which is how the two-column shape
  // of the summary is checked.
  auto stats = run("MATCH (a {name: 'a'}) CALL gds.shortestPath.dijkstra.stats('g', {sourceNode: a, targetNode: a})");
  ASSERT_TRUE(stats) << stats.error().to_string();
  EXPECT_EQ(stats->columns, (std::vector<std::string>{"nodeCount", "pathCount"}));

  // Every selected node in ascending dense index, the source first; e has no row.
  const Rows all = rows(call("gds.allShortestPaths.dijkstra.stream", "relationshipWeightProperty: 'w', nodeLabels: ['N']",
                             "targetNode, totalCost"));
  // c costs 3 by way of b although the direct arc a to c costs 5, and d builds on that with 4.
  EXPECT_EQ(all, (Rows{{Value::integer(id_["a"]), Value::float64(0)},
                       {Value::integer(id_["b"]), Value::float64(1)},
                       {Value::integer(id_["c"]), Value::float64(3)},
                       {Value::integer(id_["d"]), Value::float64(4)}}));
  // With x selected too, the paths are those to a, b, c, d and x; the source's own path counts and
  // e has none.
  EXPECT_EQ(rows(call("gds.allShortestPaths.dijkstra.stats", "relationshipWeightProperty: 'w'", "pathCount")),
            (Rows{{Value::integer(5)}}));

  // Write mode puts real relationships into the database, one for each path from source to target.
  // The MATCH that follows reads them back with their total cost.
  EXPECT_EQ(rows(call("gds.shortestPath.dijkstra.write",
                      "targetNodes: [c, d], relationshipWeightProperty: 'w', writeRelationshipType: 'SP'",
                      "relationshipsWritten")),
            (Rows{{Value::integer(2)}}));
  EXPECT_EQ(rows("MATCH (s)-[r:SP]->(t) RETURN s.name, t.name, r.totalCost ORDER BY t.name"),
            (Rows{{Value::string("a"), Value::string("c"), Value::float64(3)},
                  {Value::string("a"), Value::string("d"), Value::float64(4)}}));

  // Mutate adds the paths as arcs of the projection, their cost under the
  // named property, which a later run can weigh.
  EXPECT_EQ(rows(call("gds.allShortestPaths.dijkstra.mutate",
                      "relationshipWeightProperty: 'w', mutateRelationshipType: 'SP', mutateProperty: 'c'",
                      "relationshipsWritten")),
            (Rows{{Value::integer(5)}}));
  // The mutated arc a to x carries the whole path's cost, 4 to reach d plus 1 for the last arc.
  // Restricted to SP arcs, the run therefore gets there in one step, and the node list is a, x
  // rather than a, b, c, d, x.
  EXPECT_EQ(rows(call("gds.shortestPath.dijkstra.stream",
                      "targetNode: x, relationshipTypes: ['SP'], relationshipWeightProperty: 'c'", "totalCost, nodeIds")),
            (Rows{{Value::float64(5), ints(ids("ax"))}}));
}

TEST_F(GdsPathProcedures, EveryKernelAnswersUnderItsName) {
  const std::string weighted = "targetNode: d, relationshipWeightProperty: 'w'";
  // All the kernels are held to this one answer, so they must agree on the path as well as on the
  // cost.
  const Rows want = {{Value::float64(4), ints(ids("abcd"))}};
  // Every selected node needs a location; x has none, so only N is selected.
  const std::string located = weighted + ", nodeLabels: ['N']";
  for (const std::string& config : {located + ", latitudeProperty: 'lat', longitudeProperty: 'lon'",
                                    located + ", pointProperty: 'p'",
                                    located + ", pointProperty: '', latitudeProperty: 'lat', longitudeProperty: 'lon'"}) {
    // Locations may steer the search but must not change its result, whichever way they are given.
    EXPECT_EQ(rows(call("gds.shortestPath.astar.stream", config, "totalCost, nodeIds")), want) << config;
  }
  // Runs without locations, and so without a label filter. The weights are stored as floats but
  // are whole numbers, which this kernel requires.
  EXPECT_EQ(rows(call("qdb.shortestPath.hourglass.stream", weighted, "totalCost, nodeIds")), want);
  // The same procedure in other letter case, this time with locations: procedure names are matched
  // without regard to case.
  EXPECT_EQ(rows(call("QDB.shortestPath.Hourglass.stream", located + ", pointProperty: 'p'", "totalCost, nodeIds")),
            want);
  // No weight property is given here. The count still depends only on reachability, so e drops out
  // and one path remains.
  EXPECT_EQ(rows(call("qdb.shortestPath.hourglass.stats", "targetNodes: [d, e]", "pathCount")),
            (Rows{{Value::integer(1)}}));
  // Best first: a-b-c-d (4), a-c-d (6), a-d (10); k beyond the paths there are.
  EXPECT_EQ(rows(call("gds.shortestPath.yens.stream", weighted + ", k: 5", "index, totalCost, nodeIds")),
            (Rows{{Value::integer(0), Value::float64(4), ints(ids("abcd"))},
                  {Value::integer(1), Value::float64(6), ints(ids("acd"))},
                  {Value::integer(2), Value::float64(10), ints(ids("ad"))}}));
  // Without k only the best path is returned.
  EXPECT_EQ(rows(call("gds.shortestPath.yens.stream", weighted, "totalCost")), (Rows{{Value::float64(4)}}));
}

TEST_F(GdsPathProcedures, RefusalsGiveTheirMessageAndNoRows) {
  // q holds a line and s a string, both on e alone, so the other nodes lack them. A location
  // property has to be valid on every node, so either one spoils a run on the projection h.
  rows("MATCH (e {name: 'e'}) SET e.q = spatial.fromWKT('LINESTRING(0 0, 1 1)'), e.s = 'somewhere'");
  // g is geographic on a and cartesian elsewhere, which makes the mixed case. far is out of range
  // on a only, by half a degree, while the 90 of the others and the -180 of west sit exactly on
  // the bounds.
  rows("MATCH (n:N) SET n.g = CASE n.name WHEN 'a' THEN point({latitude: 0, longitude: 0}) ELSE n.p END,"
       " n.far = CASE n.name WHEN 'a' THEN 90.5 ELSE 90 END, n.west = -180.0, n.sp = spatial.fromWKT('POINT(1 2)')");
  // Has to follow the statement above, which sets sp on every N node including e and would
  // overwrite the empty point.
  rows("MATCH (e {name: 'e'}) SET e.sp = spatial.fromWKT('POINT EMPTY')");
  // Three arcs join the same two nodes, each of its own type with one kind of bad weight:
  // negative, fractional and text. A case picks its weight through relationshipTypes, so the
  // others do not interfere.
  rows("CREATE (m:M {name: 'm'}), (o:M {name: 'o'}), (m)-[:R {w: -1.0}]->(o), (m)-[:F {w: 0.5}]->(o),"
       " (m)-[:U {w: 'heavy'}]->(o)");
  // Projected after the SET statements so that the new properties are there to read. Only N is
  // taken, so x, which has no location, cannot be the cause of a refusal.
  rows("CALL gds.graph.project('h', {N: {properties: ['q', 's', 'g', 'far', 'west', 'sp']}}, {R: {properties: 'w'}})");
  rows("CALL gds.graph.project('m', 'M', {R: {properties: 'w'}, F: {properties: 'w'}, U: {properties: 'w'}})");
  struct Case {
    std::string text;
    std::string message;
  };
  // call() always names the projection g, so the cases on h start from this prefix and write out
  // their own configuration.
  const std::string on_h = "MATCH (a {name: 'a'}), (d {name: 'd'}), (x {name: 'x'}) CALL ";
  // Messages are compared whole, so rewording one in the engine means changing it here too.
  // Several cases come in pairs that draw a line: target -1 is refused for its sign and 999999 for
  // being absent, while x is in g but gets the same message as an absent node once the label
  // filter leaves it out.
  const std::vector<Case> cases = {
      {"CALL gds.shortestPath.dijkstra.stream('g', {targetNode: 1})", "sourceNode is required"},
      {"CALL gds.shortestPath.dijkstra.stream('g')", "sourceNode is required"},
      {call("gds.shortestPath.dijkstra.stream", "", "totalCost"), "targetNode(s) is required"},
      {call("gds.shortestPath.dijkstra.stream", "targetNodes: d", "totalCost"), "expected a list"},
      {call("gds.shortestPath.dijkstra.stream", "targetNodes: [d, 'x']", "totalCost"), "expected an integer"},
      {call("gds.shortestPath.dijkstra.stream", "targetNode: -1", "totalCost"), "node id must be non-negative"},
      {call("gds.shortestPath.dijkstra.stream", "targetNode: 999999", "totalCost"),
       "source/target node is not in the projected graph"},
      {call("gds.shortestPath.dijkstra.stream", "targetNode: x, nodeLabels: ['N']", "totalCost"),
       "source/target node is not in the projected graph"},
      {"MATCH (x {name: 'x'}) CALL gds.shortestPath.dijkstra.stream('g', {sourceNode: x, targetNode: x, "
       "nodeLabels: ['N']}) YIELD totalCost RETURN totalCost",
       "source/target node is not in the projected graph"},
      {call("gds.shortestPath.yens.stream", "targetNode: d, k: 0", "totalCost"), "k must be positive"},
      {call("gds.shortestPath.astar.stream", "targetNode: d", "totalCost"),
       "latitudeProperty and longitudeProperty, or pointProperty, are required"},
      {call("gds.shortestPath.astar.stream", "targetNode: d, pointProperty: 'p', latitudeProperty: 'lat'", "totalCost"),
       "use pointProperty or latitudeProperty/longitudeProperty, not both"},
      {call("gds.shortestPath.astar.stream", "targetNode: d, longitudeProperty: 'lon'", "totalCost"),
       "latitudeProperty and longitudeProperty are required together"},
      {call("gds.shortestPath.astar.stream", "targetNode: d, pointProperty: 7", "totalCost"), "expected a string"},
      {call("gds.shortestPath.astar.stream", "targetNode: d, pointProperty: 'p'", "totalCost"),
       "point property `p` is not projected"},
      {call("gds.shortestPath.astar.stream", "targetNode: d, latitudeProperty: 'lat', longitudeProperty: 'lon'",
            "totalCost"),
       "latitude is not projected"},
      {on_h + "gds.shortestPath.astar.stream('h', {sourceNode: a, targetNode: d, pointProperty: 'q'}) YIELD totalCost "
              "RETURN totalCost",
       "`q` must hold a point or a nonempty POINT shape on every node"},
      {on_h + "gds.shortestPath.astar.stream('h', {sourceNode: a, targetNode: d, pointProperty: 'sp'}) YIELD "
              "totalCost RETURN totalCost",
       "`sp` must hold a point or a nonempty POINT shape on every node"},
      {on_h + "gds.shortestPath.astar.stream('h', {sourceNode: a, targetNode: d, pointProperty: 'g'}) YIELD totalCost "
              "RETURN totalCost",
       "locations mix geographic and cartesian coordinates"},
      {on_h + "gds.shortestPath.astar.stream('h', {sourceNode: a, targetNode: d, latitudeProperty: 'far', "
              "longitudeProperty: 'west'}) YIELD totalCost RETURN totalCost",
       "invalid geographic coordinates"},
      {on_h + "gds.shortestPath.astar.stream('h', {sourceNode: a, targetNode: d, latitudeProperty: 's', "
              "longitudeProperty: 'west'}) YIELD totalCost RETURN totalCost",
       "expected a number"},
      {"MATCH (m {name: 'm'}), (o {name: 'o'}) CALL gds.shortestPath.dijkstra.stream('m', {sourceNode: m, "
       "targetNode: o, relationshipWeightProperty: 'w', relationshipTypes: ['R']}) YIELD totalCost RETURN totalCost",
       "negative relationship weights are unsupported"},
      {"MATCH (m {name: 'm'}), (o {name: 'o'}) CALL gds.shortestPath.yens.stream('m', {sourceNode: m, "
       "targetNode: o, relationshipWeightProperty: 'w', relationshipTypes: ['U']}) YIELD totalCost RETURN totalCost",
       "expected a number"},
      {"MATCH (m {name: 'm'}), (o {name: 'o'}) CALL qdb.shortestPath.hourglass.stream('m', {sourceNode: m, "
       "targetNode: o, relationshipWeightProperty: 'w', relationshipTypes: ['F']}) YIELD totalCost RETURN totalCost",
       "qdb.shortestPath.hourglass needs whole-number relationship weights from 0 to 2^40; use "
       "gds.shortestPath.dijkstra or astar for fractional weights"},
      {call("gds.shortestPath.dijkstra.stream", "targetNode: d, weight: 'w'", "totalCost"),
       "unsupported configuration option `weight`"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the query text identifies the one
  // that failed.
  for (const Case& c : cases) EXPECT_EQ(error(c.text), c.message) << c.text;
  // The bounds themselves pass: latitude 90 and longitude -180.
  rows("MATCH (a {name: 'a'}) SET a.far = 90.0");
  // A new projection is made after a is moved to 90.0, since h was projected while a still held
  // 90.5.
  rows("CALL gds.graph.project('k', {N: {properties: ['far', 'west']}}, {R: {properties: 'w'}})");
  // All five nodes now share one location, so distance gives the search no guidance, and the cost
  // of 4 comes from the weights alone.
  EXPECT_EQ(rows("MATCH (a {name: 'a'}), (d {name: 'd'}) CALL gds.shortestPath.astar.stream('k', {sourceNode: a, "
                 "targetNode: d, latitudeProperty: 'far', longitudeProperty: 'west', relationshipWeightProperty: 'w'})"
                 " YIELD totalCost RETURN totalCost"),
            (Rows{{Value::float64(4)}}));
}

// The scale turns distance into a lower bound on cost. A* finds cheapest paths only if its
// estimate never exceeds the true remaining cost, so the smallest ratio of weight to distance must
// be used.
TEST(GdsPathHeuristicScale, CheapestCostPerDistanceOverLocatedArcs) {
  // Arcs 0 -> 1 (weight 2 over distance 1) and 1 -> 2 (weight 6 over 2), 2 -> 3
  // to an unlocated node, 3 -> 0 from one.
  const AdjacencyView view = testing::weighted_view(4, {{0, 1, 2.0}, {1, 2, 6.0}, {2, 3, 1.0}, {3, 0, 0.1}});
  const LocationTable located = {GeoPoint{7203, {0, 0}}, GeoPoint{7203, {1, 0}}, GeoPoint{7203, {3, 0}}, std::nullopt};
  // The ratios are 2 / 1 = 2 and 6 / 2 = 3, and the smaller one wins. The arcs touching node 3
  // have low weights, 1.0 and 0.1, but without a location there is no distance to divide by, so
  // they do not count.
  EXPECT_DOUBLE_EQ(astar_heuristic_scale(view, 4, located), 2.0);
  // Every located arc joins nodes at one place: no scale.
  const LocationTable same = {GeoPoint{7203, {1, 1}}, GeoPoint{7203, {1, 1}}, GeoPoint{7203, {1, 1}}, std::nullopt};
  // Arcs of zero length offer no ratio, since the division would be by zero. With a scale of 0 the
  // estimate is 0 everywhere and A* searches as Dijkstra does.
  EXPECT_EQ(astar_heuristic_scale(view, 4, same), 0.0);
  // An empty table is accepted for a view of four nodes and means that no node has a location.
  EXPECT_EQ(astar_heuristic_scale(view, 4, {}), 0.0);
  // A geographic point and a cartesian one cannot be measured: the arc is skipped.
  const LocationTable mixed = {GeoPoint{4326, {0, 0}}, GeoPoint{7203, {1, 0}}, GeoPoint{7203, {3, 0}}, std::nullopt};
  // Only node 0 is geographic, so the arc 0 -> 1 with ratio 2 drops out and 1 -> 2 leaves 6 / 2 =
  // 3.
  EXPECT_DOUBLE_EQ(astar_heuristic_scale(view, 4, mixed), 3.0);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
