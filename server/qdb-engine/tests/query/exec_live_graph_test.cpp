// The built-in procedures' argument readers, live PageRank over the
// statement's view, the rows of a found shortest path, and the live
// algorithm procedures through CALL.
#include <cmath>
#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/exec/live_graph.h"
#include "query/procedures/procedure_args.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"

namespace qdb::exec {
namespace QDB_FILE_LOCAL {

using testing::ExecDb;
using testing::iv;
using testing::sv;

// Drops the 13 characters of "query error: " so that the tests can compare the bare message.
// Another kind of error keeps its own prefix and so fails the comparison.
std::string error_of(const EngineError& e) {
  std::string msg = e.to_string();
  if (msg.starts_with("query error: ")) msg.erase(0, 13);
  return msg;
}

// Messages count arguments from 1, while integer_argument takes an index from 0: index 1 is
// reported as argument 2, and index 2 reads the 7.
TEST(ProcedureArgs, ReadersTakeTheirKindsAndNameThePosition) {
  // With only two arguments, the reader of the third must refuse an absent value with the same
  // message as one of the wrong kind.
  const std::vector<Value> two = {sv("idx"), Value::point(GeoPoint{7203, {1, 2}})};
  EXPECT_EQ(error_of(third_number_argument(two, "db.index.geo.withinDistance").error()),
            "db.index.geo.withinDistance: argument 3 must be a number");
  const std::vector<Value> args = {sv("idx"), Value::float64(2.5), iv(7), Value::list({iv(1), Value::float64(2.5)})};
  EXPECT_EQ(*third_number_argument(args, "p"), 7.0);
  EXPECT_EQ(error_of(integer_argument(args, "qdb.degree", 1).error()), "qdb.degree: argument 2 must be an integer");
  EXPECT_EQ(*integer_argument(args, "p", 2), 7);
  EXPECT_EQ(*first_string_argument(args, "p"), "idx");
  EXPECT_EQ(error_of(first_string_argument(std::vector<Value>{Value()}, "p").error()), "p: argument 1 must be a string");
  EXPECT_EQ(error_of(second_point_argument(args, "db.index.geo.nearest").error()),
            "db.index.geo.nearest: argument 2 must be a point");
  EXPECT_EQ(second_point_argument(two, "p")->coords, (std::vector<double>{1, 2}));

  // The null in second place does not disturb the reader of the third argument. Integers and
  // floats may be mixed in the list, and integers come out as doubles.
  std::vector<Value> lists = {sv("idx"), Value(), Value::list({iv(1), Value::float64(2.5)})};
  EXPECT_EQ(*third_number_list_argument(lists, "p"), (std::vector<double>{1.0, 2.5}));
  // An empty list is a valid answer with no numbers, unlike the null further down, which is
  // refused.
  lists[2] = Value::list({});
  EXPECT_TRUE(third_number_list_argument(lists, "p")->empty());
  lists[2] = Value::list({iv(1), sv("x")});
  EXPECT_EQ(error_of(third_number_list_argument(lists, "p").error()), "p: argument 3 must be a list of numbers");
  lists[2] = Value();
  EXPECT_FALSE(third_number_list_argument(lists, "p"));
}

TEST(LivePageRank, EmptyAndSingleNodeGraphs) {
  ExecDb db;
  EXPECT_TRUE(live_page_rank(db.view(), std::nullopt, 20, 0.85)->empty());
  const NodeId a = db.node({"A"});
  // The lone node has no relationship to send its score along, so the whole of it is spread back
  // to the node itself: 0.15 + 0.85 * 1 = 1 after each iteration.
  const auto one = live_page_rank(db.view(), std::nullopt, 7, 0.85);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().node, a.value);
  EXPECT_DOUBLE_EQ(one->front().score, 1.0);
}

TEST(LivePageRank, SharesFollowRelationshipsAndDanglingMassIsSpread) {
  ExecDb db;
  const NodeId a = db.node({"A"});
  const NodeId b = db.node({"A"});
  db.rel("R", a, b);
  // Both nodes start at 1/2, and b is dangling, so its 1/2 gives 1/4 to each. After one iteration
  // b has 0.15/2 + 0.85 * (1/2 + 1/4) = 0.7125 and a has 0.15/2 + 0.85 * 1/4 = 0.2875. The higher
  // score is listed first.
  const auto r = live_page_rank(db.view(), std::nullopt, 1, 0.85);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].node, b.value);
  EXPECT_DOUBLE_EQ((*r)[0].score, 0.7125);
  EXPECT_EQ((*r)[1].node, a.value);
  EXPECT_DOUBLE_EQ((*r)[1].score, 0.2875);
}

TEST(LivePageRank, ParallelRelationshipsCountTwiceAndTypesFilter) {
  ExecDb db;
  const NodeId a = db.node({"A"});
  const NodeId b = db.node({"A"});
  const NodeId c = db.node({"A"});
  db.rel("R", a, b);
  db.rel("R", a, b);
  db.rel("S", a, c);
  // A damping factor of 1 removes the constant part of the score, so that after one iteration only
  // the shares and the dangling mass remain.
  const auto r = live_page_rank(db.view(), std::nullopt, 1, 1.0);
  ASSERT_TRUE(r);
  // a's whole score (1/3) goes out in three shares; b and c are dangling and
  // spread 2/3 over all three.
  std::map<std::uint64_t, double> s;
  for (const NodeScore& x : *r) s[x.node] = x.score;
  // Taking off the 2/9 that every node gets from the dangling mass leaves what came from a: 2/9
  // for b over two relationships and 1/9 for c over one.
  EXPECT_NEAR(s[b.value] - 2.0 / 9, 2 * (s[c.value] - 2.0 / 9), 1e-12);
  // With only S counted, a has one outgoing relationship and sends its whole 1/3 to c, which ends
  // at 5/9 against 2/9 for the others.
  const auto only_s = live_page_rank(db.view(), db.view().rel_type_id("S"), 1, 1.0);
  ASSERT_TRUE(only_s);
  EXPECT_EQ(only_s->front().node, c.value);
}

// Without relationships all scores stay equal, so the order rests on the tie rule alone. The
// strict comparison also catches a node listed twice.
TEST(LivePageRank, TiesListByAscendingIdForAnyCount) {
  for (const int count : {5, 20, 21, 70}) {
    ExecDb db;
    for (int i = 0; i < count; ++i) db.node({"A"});
    const auto r = live_page_rank(db.view(), std::nullopt, 3, 0.85);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), static_cast<std::size_t>(count));
    for (std::size_t i = 1; i < r->size(); ++i) EXPECT_LT((*r)[i - 1].node, (*r)[i].node) << count;
  }
}

TEST(ShortestPathRows, OneRowWithIdsCostAndNodeMaps) {
  ExecDb db;
  const NodeId a = db.node({"A"}, {{"name", sv("a")}});
  EXPECT_EQ(shortest_path_columns(), (std::vector<std::string>{"nodeIds", "totalCost", "path"}));
  // No path found is a success with no rows, not an error.
  EXPECT_TRUE(shortest_path_rows(db.view(), std::nullopt)->empty());
  // The path has a single node and no hop, yet the row shows 2.5: the cost is taken from the found
  // path and not worked out again from relationships.
  const auto rows = shortest_path_rows(db.view(), FoundPath{{a.value}, 2.5});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  EXPECT_TRUE(Value::identical(row[0], Value::list({iv(static_cast<std::int64_t>(a.value))})));
  EXPECT_TRUE(Value::identical(row[1], Value::float64(2.5)));
  ASSERT_EQ(row[2].as_list().size(), 1u);
  EXPECT_TRUE(Value::identical(*row[2].as_list()[0].as_map().find("name"), sv("a")));
}


// The procedures through CALL, on a small weighted graph:
//   a -1-> b -1-> d,  a -5-> d,  b -1-> c (type S),  e alone.
class LiveProcedures : public ::testing::Test {
 protected:
  void SetUp() override {
    install_cypher_executor();
    // The positions lie at 0, 1 and 2 on a line, so the distance from a to d is 2, no more than
    // the cheapest cost. A* needs an estimate that does not exceed the real cost. Nodes c and e
    // have no position on purpose of the cases that search without one.
    a_ = db_.node({"N"}, {{"name", sv("a")}, {"pos", Value::point(GeoPoint{7203, {0, 0}})}});
    b_ = db_.node({"N"}, {{"name", sv("b")}, {"pos", Value::point(GeoPoint{7203, {1, 0}})}});
    c_ = db_.node({"N"}, {{"name", sv("c")}});
    d_ = db_.node({"N"}, {{"name", sv("d")}, {"pos", Value::point(GeoPoint{7203, {2, 0}})}});
    e_ = db_.node({"N"}, {{"name", sv("e")}});
    // The order of creation matters: this first relationship gets id 0, which the refusal of a
    // negative weight names. The weights mix integers, a float and a text, so each kind is read by
    // some search.
    db_.rel("R", a_, b_, {{"w", iv(1)}});
    db_.rel("R", b_, d_, {{"w", Value::float64(1.0)}});
    db_.rel("R", a_, d_, {{"w", iv(5)}});
    db_.rel("S", b_, c_, {{"w", sv("heavy")}});
  }
  // The executor is installed outside the fixture's own members, so it has to be taken out here or
  // it would stay for the tests that follow.
  void TearDown() override { install_statement_executor(nullptr); }

  // A statement that does not parse returns its error from here, so a caller sees parse and
  // execution errors in the same way.
  Result<StatementResult> run(const std::string& text) {
    Query q = QDB_TRY(parse_checked_query(text));
    return db_.db().run_autocommit(q, {});
  }
  // A failed statement is recorded as a test failure and gives an empty result, which path_of then
  // shows as "none".
  StatementResult rows(const std::string& text) {
    auto r = run(text);
    EXPECT_TRUE(r) << text << ": " << r.error().to_string();
    return r ? *r : StatementResult{};
  }
  std::string call(const std::string& proc, const std::string& args) {
    return fmt::format("CALL {}({})", proc, args);
  }
  // Joins ids with commas and no spaces, the same form path_of builds, so expected and found paths
  // compare as text. With one node it also serves as a procedure argument.
  std::string ids(std::initializer_list<NodeId> ns) {
    std::string out;
    for (const NodeId n : ns) out += (out.empty() ? "" : ",") + std::to_string(n.value);
    return out;
  }
  // Reads the first row only: its id list and its cost, as in "0,1,3 cost 2". No rows at all means
  // that no path was found.
  std::string path_of(const StatementResult& r) {
    if (r.rows.empty()) return "none";
    std::string out;
    for (const Value& v : r.rows[0][0].as_list()) out += (out.empty() ? "" : ",") + std::to_string(v.as_int());
    return fmt::format("{} cost {}", out, r.rows[0][1].as_float());
  }

  ExecDb db_;
  NodeId a_, b_, c_, d_, e_;
};

TEST_F(LiveProcedures, DijkstraAndAstarFindTheCheapestPath) {
  const std::string ad = ids({a_}) + ", " + ids({d_});
  const StatementResult weighted = rows(call("qdb.dijkstra", ad + ", 'R', 'w', 'OUT'"));
  EXPECT_EQ(weighted.columns, (std::vector<std::string>{"nodeIds", "totalCost", "path"}));
  // The way through b costs 1 + 1 = 2 and beats the direct relationship, which costs 5.
  EXPECT_EQ(path_of(weighted), ids({a_, b_, d_}) + " cost 2");
  ASSERT_EQ(weighted.rows[0][2].as_list().size(), 3u);
  EXPECT_EQ(weighted.rows[0][2].as_list()[1].as_map().find("name")->as_string(), "b");
  struct Case {
    std::string args;
    std::string path;
  };
  // An empty or null type searches relationships of every type. The direction is read in either
  // letter case, and an unknown word such as 'sideways' searches both ways, so d reaches a against
  // the arrows for 1 + 1 = 2. A path from a node to itself has one node and costs 0.
  const std::vector<Case> cases = {
      {ad + ", '', 'w', 'Outgoing'", ids({a_, b_, d_}) + " cost 2"},
      {ad, ids({a_, d_}) + " cost 1"},                                    // every hop costs 1
      {ad + ", 'NOPE', 'w'", "none"},                                     // unknown type: no rows
      {ids({d_}) + ", " + ids({a_}) + ", 'R', 'w', 'out'", "none"},       // against the arrows
      {ids({d_}) + ", " + ids({a_}) + ", 'R', 'w', 'sideways'", ids({d_, b_, a_}) + " cost 2"},
      {ids({a_}) + ", " + ids({c_}) + ", null, 'w'", ids({a_, b_, c_}) + " cost 2"},  // a text weight costs 1
      {ids({a_}) + ", " + ids({e_}), "none"},
      {ids({a_}) + ", " + ids({a_}), ids({a_}) + " cost 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_of(rows(call("qdb.dijkstra", c.args))), c.path) << c.args;
  }
  // A* over positions that some nodes lack still finds the cheapest cost.
  EXPECT_EQ(path_of(rows(call("qdb.astar", ad + ", 'R', 'w', 'pos', 'OUT'"))), ids({a_, b_, d_}) + " cost 2");
  EXPECT_EQ(path_of(rows(call("qdb.astar", ids({a_}) + ", " + ids({c_}) + ", '', 'w', 'pos'"))),
            ids({a_, b_, c_}) + " cost 2");
  // A position property that no node has is not an error: the search goes on without positions and
  // finds the same path.
  EXPECT_EQ(path_of(rows(call("qdb.astar", ad + ", 'R', 'w', 'nokey', 'OUT'"))), ids({a_, b_, d_}) + " cost 2");
}

TEST_F(LiveProcedures, SearchesRefuseBadArgumentsAndWeights) {
  EXPECT_EQ(run(call("qdb.dijkstra", "'x', 1")).error().text(), "qdb.dijkstra: argument 1 must be an integer");
  // The procedure is found in any letter case, and the message repeats the name as the caller
  // wrote it. The missing second argument is refused like one of the wrong kind.
  EXPECT_EQ(run(call("QDB.ASTAR", "1")).error().text(), "QDB.ASTAR: argument 2 must be an integer");
  ASSERT_TRUE(run("MATCH (:N {name: 'a'})-[r:R]->(:N {name: 'b'}) SET r.w = -2"));
  EXPECT_EQ(run(call("qdb.dijkstra", ids({a_}) + ", " + ids({d_}) + ", 'R', 'w', 'OUT'")).error().text(),
            "qdb.dijkstra: relationship 0 has the weight -2; weights must be non-negative numbers");
}

// A search that walks much of a graph carries on over a compressed copy of
// it; its costs must stay those of a plain search over the same edges, in
// every direction, and a bad weight met late must still be refused.
TEST(LiveSearch, LongSearchesAgreeWithAPlainSearch) {
  // This test does not use the fixture, so it installs the executor itself and takes it out at the
  // end.
  install_cypher_executor();
  ExecDb db;
  constexpr std::uint32_t kNodes = 1500;
  std::vector<NodeId> ids;
  for (std::uint32_t i = 0; i < kNodes; ++i) ids.push_back(db.node({"N"}));
  // Here a and b are indexes into ids, not node ids, and typed tells an R relationship from an S
  // one, which the searches must leave out.
  struct Edge {
    std::uint32_t a, b;
    double w;
    bool typed;
  };
  std::vector<Edge> edges;
  std::uint64_t seed = 7;
  // A fixed seed gives the same graph on each run. The unsigned product wraps modulo 2^64 by
  // definition, and the shift keeps the upper 31 bits because the low bits of such a generator
  // repeat after short periods.
  const auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull, seed >> 33; };
  for (int i = 0; i < 9000; ++i) {
    // The braces evaluate the calls from left to right, so each edge takes its numbers in a fixed
    // order. Weights are whole numbers from 0 to 19, whose sums are exact in a double; that is why
    // costs can be compared for equality below.
    const Edge e{static_cast<std::uint32_t>(next() % kNodes), static_cast<std::uint32_t>(next() % kNodes),
                 static_cast<double>(next() % 20), next() % 4 != 0};
    edges.push_back(e);
    // Relationships are made in the order of edges, so an edge's index is also its relationship
    // id. The negative weight set later relies on this.
    db.rel(e.typed ? "R" : "S", ids[e.a], ids[e.b], {{"w", iv(static_cast<std::int64_t>(e.w))}});
  }
  // Plain Dijkstra over the edge list: distances from node 0.
  const auto reference = [&](bool out, bool in) {
    std::vector<double> dist(kNodes, INFINITY);
    std::vector<bool> done(kNodes, false);
    dist[0] = 0;
    for (;;) {
      // The value kNodes stands for no node found. When no reachable node is left unsettled, the
      // distances are final, and unreachable nodes keep INFINITY.
      std::uint32_t u = kNodes;
      for (std::uint32_t i = 0; i < kNodes; ++i) {
        if (!done[i] && std::isfinite(dist[i]) && (u == kNodes || dist[i] < dist[u])) u = i;
      }
      if (u == kNodes) return dist;
      done[u] = true;
      for (const Edge& e : edges) {
        if (!e.typed) continue;
        // Going out follows an edge from a to b, going in from b to a, and with both flags set
        // each edge is tried both ways.
        if (out && e.a == u) dist[e.b] = std::min(dist[e.b], dist[u] + e.w);
        if (in && e.b == u) dist[e.a] = std::min(dist[e.a], dist[u] + e.w);
      }
    }
  };
  const auto cost = [&](std::uint32_t target, const char* dir) {
    Query q = parse_checked_query(fmt::format("CALL qdb.dijkstra({}, {}, 'R', 'w', '{}')", ids[0].value,
                                              ids[target].value, dir))
                  .value();
    const auto r = db.db().run_autocommit(q, {});
    EXPECT_TRUE(r) << r.error().to_string();
    // No row gives INFINITY, the value the reference keeps for an unreachable node, so the two
    // compare equal in that case too.
    return r && !r->rows.empty() ? r->rows[0][1].as_float() : INFINITY;
  };
  for (const auto& [dir, out, in] : {std::tuple{"OUT", true, false}, {"IN", false, true}, {"BOTH", true, true}}) {
    const std::vector<double> dist = reference(out, in);
    std::uint32_t far = 1;
    for (std::uint32_t t = 1; t < kNodes; ++t) {
      // The starting guess, node 1, may be unreachable; the second test then lets the first
      // reachable node replace it.
      if (std::isfinite(dist[t]) && (!std::isfinite(dist[far]) || dist[t] > dist[far])) far = t;
    }
    for (const std::uint32_t t : {far, 1u, 2u, 700u, kNodes - 1}) EXPECT_EQ(cost(t, dir), dist[t]) << dir << " " << t;
  }
  // The farthest node by OUT is settled last, long after the search has
  // switched: a negative weight on a relationship into it is still met.
  const std::vector<double> dist = reference(true, false);
  std::uint32_t far = 1;
  for (std::uint32_t t = 1; t < kNodes; ++t) {
    if (std::isfinite(dist[t]) && (!std::isfinite(dist[far]) || dist[t] > dist[far])) far = t;
  }
  // Of the relationships into it, the one whose start settles last.
  std::size_t bad = edges.size();
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const Edge& e = edges[i];
    // The start must be strictly nearer than far, so that it is settled, and its relationships
    // looked at, before the search can end at far. This also leaves out self-loops and unreachable
    // starts.
    if (!e.typed || e.b != far || !(dist[e.a] < dist[far])) continue;
    if (bad == edges.size() || dist[e.a] > dist[edges[bad].a]) bad = i;
  }
  ASSERT_LT(bad, edges.size());
  // The start must lie beyond half the distance to far, so that the bad weight is not met early in
  // the search.
  ASSERT_GT(dist[edges[bad].a], dist[far] / 2);
  Query set = parse_checked_query(fmt::format("MATCH ()-[r]->() WHERE id(r) = {} SET r.w = -1", bad)).value();
  ASSERT_TRUE(db.db().run_autocommit(set, {}));
  Query q = parse_checked_query(
                fmt::format("CALL qdb.dijkstra({}, {}, 'R', 'w', 'OUT')", ids[0].value, ids[far].value))
                .value();
  const auto refused = db.db().run_autocommit(q, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("qdb.dijkstra: relationship {} has the weight -1; weights must be non-negative numbers", bad));
  install_statement_executor(nullptr);
}

TEST_F(LiveProcedures, PageRankAndDegree) {
  // If a count of 0 left the equal starting scores as they are, the tie would list a first. With d
  // in front, the scores must have moved. All five nodes get a row, even c and e, which no R
  // relationship touches.
  const StatementResult pr = rows("CALL qdb.pageRank('R', 0, 1)");
  EXPECT_EQ(pr.columns, (std::vector<std::string>{"nodeId", "score"}));
  ASSERT_EQ(pr.rows.size(), 5u);
  EXPECT_EQ(pr.rows[0][0].as_int(), static_cast<std::int64_t>(d_.value));
  // The unknown type settles the answer before the other arguments are judged, so the texts given
  // in place of numbers are not refused.
  EXPECT_EQ(rows("CALL qdb.pageRank('ten', 'x', 'y')").rows.size(), 0u);  // unknown type
  EXPECT_EQ(rows("CALL qdb.pageRank()").rows.size(), 5u);
  EXPECT_EQ(run("CALL qdb.pageRank('R', 20, 1.5)").error().text(),
            "qdb.pageRank: dampingFactor must be between 0 and 1, got 1.5");
  struct Case {
    std::string args;
    std::int64_t degree;
  };
  // Without a direction both ends count: b has one relationship coming in and two going out, of
  // either type. An id that no node has gives a degree of 0, not an error.
  const std::vector<Case> cases = {
      {ids({b_}), 3}, {ids({b_}) + ", 'OUT'", 2}, {ids({b_}) + ", 'incoming'", 1}, {ids({e_}), 0}, {"999", 0},
  };
  for (const Case& c : cases) {
    const StatementResult r = rows(call("qdb.degree", c.args));
    ASSERT_EQ(r.columns, std::vector<std::string>{"degree"});
    EXPECT_EQ(r.rows.at(0).at(0).as_int(), c.degree) << c.args;
  }
  EXPECT_EQ(run(call("qdb.degree", "'b'")).error().text(), "qdb.degree: argument 1 must be an integer");
  // Negative ids and iteration counts past the bound are refused.
  EXPECT_EQ(run(call("qdb.degree", "-1")).error().text(), "qdb.degree: a node id is not negative, got -1");
  EXPECT_EQ(run(call("qdb.dijkstra", "0, -2, 'R', 'w'")).error().text(),
            "qdb.dijkstra: a node id is not negative, got -2");
  EXPECT_EQ(run("CALL qdb.pageRank('R', 10001, 0.85)").error().text(),
            "qdb.pageRank: at most 10000 iterations are run, got 10001");
  // The bound itself is still allowed; only counts above it are refused.
  EXPECT_EQ(rows("CALL qdb.pageRank('R', 10000, 0.85)").rows.size(), 5u);
}

TEST_F(LiveProcedures, SearchesInsideAUnitSeeItsChanges) {
  db_.begin();
  const NodeId f = db_.node({"N"});
  // The unit adds a way through f that costs 1 + 0.5 = 1.5, cheaper than the 2 by way of b.
  db_.rel("R", a_, f, {{"w", iv(1)}});
  db_.rel("R", f, d_, {{"w", Value::float64(0.5)}});
  // This context is taken while the unit is open and after its changes, yet reads through it must
  // not show them.
  const ReadContext outside = db_.outside_unit();
  PathQuery q{a_, d_, db_.db().rel_type_id("R"), db_.db().prop_key_id("w"), TraversalDirection::Out, "qdb.dijkstra"};
  const auto inside = dijkstra_search(db_.view(), q);
  // Two things are checked: that the search did not fail, and that it found a path.
  ASSERT_TRUE(inside && *inside);
  EXPECT_DOUBLE_EQ((*inside)->total_cost, 1.5);
  const auto before = dijkstra_search(db_.view(&outside), q);
  ASSERT_TRUE(before && *before);
  EXPECT_DOUBLE_EQ((*before)->total_cost, 2.0);
  // Outside the unit a has its relationships to b and d; inside it the one to f counts as well.
  EXPECT_EQ(*node_degree(db_.view(&outside), a_, TraversalDirection::Out), 2u);
  EXPECT_EQ(*node_degree(db_.view(), a_, TraversalDirection::Out), 3u);
  db_.rollback();
}

}  // namespace
}  // namespace qdb::exec
