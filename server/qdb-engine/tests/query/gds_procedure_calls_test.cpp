// The gds.* procedures through Cypher text: dispatch by lower-cased name
// with argument counts first, the graph catalog (project, list, exists,
// drop, node property stream and write-back) following statement and
// transaction rollback, the algorithm modes, and the memory estimates with
// their gate. Also the estimate goldens over a built projection.
#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/exec/gds/graph_catalog.h"
#include "query/exec/procedure_call.h"
#include "query/exec/statement_entry.h"
#include "query/gds/memory_estimate.h"
#include "query/gds/procedure_writes.h"
#include "query/parser/statement.h"
#include "util/ascii.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Takes the entries by value and moves them on, so a braced list can be passed directly as a
// configuration.
Value map_of(std::vector<MapEntry> entries) { return Value::map(ValueMap(std::move(entries))); }

// gtest builds a new fixture for each test, so every test starts with its own database and an
// empty graph catalog. Statements normally go through run(), with rows() and error() as its two
// checked forms; read_only() takes a separate route straight to the executor.
class GdsProcedureCalls : public ::testing::Test {
 protected:
  // Statements reach the Cypher executor through an installed hook, so it has to be in place
  // before the first run(). TearDown clears it again, so that no test leaves it set for the next.
  void SetUp() override { exec::install_cypher_executor(); }
  void TearDown() override { install_statement_executor(nullptr); }

  // A parse error comes back as the result, just like an execution error. While a test holds a
  // unit open, the statement joins it; otherwise it commits by itself. The same helpers therefore
  // serve both kinds of test.
  Result<StatementResult> run(const std::string& text) {
    Query q = QDB_TRY(parse_checked_query(text));
    return db().unit_open() ? db().run_in_transaction(q, {}) : db().run_autocommit(q, {});
  }
  // For statements that must succeed. A failure is recorded with the statement and its error, and
  // no rows come back; EXPECT is used because gtest's ASSERT macros work only in functions
  // returning void.
  std::vector<std::vector<Value>> rows(const std::string& text) {
    auto r = run(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
    return r ? r->rows : std::vector<std::vector<Value>>{};
  }
  // The reverse of rows(): the statement must fail, and its bare error text is returned for an
  // exact comparison. If it succeeds, a test failure is recorded and the text is empty.
  std::string error(const std::string& text) {
    auto r = run(text);
    EXPECT_FALSE(r) << text;
    return r ? std::string() : std::string(r.error().text());
  }
  // Goes past the database's own entry points and calls the executor's read-only form, so a
  // refusal seen here is the executor's.
  Result<StatementResult> read_only(const std::string& text) {
    Query q = QDB_TRY(parse_query(text));
    return exec_.execute_read_only(db(), q, {});
  }
  // Names in the catalog's own order, which the tests expect to be sorted by bytes.
  std::vector<std::string> catalog() {
    std::vector<std::string> names;
    for (const auto& [name, g] : db().graph_projections()) names.push_back(name);
    return names;
  }
  Database& db() { return fx_.db(); }

  // Two triangles joined by one KNOWS, weights on the relationships.
  void small_graph() {
    // Four nodes and four relationships: the KNOWS ring a -> b -> c -> a, and c -> d by LIVES.
    // Node b has no age and b -> c has no w, which the tests of nulls and default values depend
    // on; c alone has two labels. The byte counts in the estimate tests are worked out from
    // exactly these names and properties, so changing them changes those numbers.
    rows("CREATE (a:Person {name: 'a', age: 30}), (b:Person {name: 'b'}), (c:Person:Admin {name: 'c', age: 50}),"
         " (d:City {name: 'd'}), (a)-[:KNOWS {w: 2.0}]->(b), (b)-[:KNOWS]->(c), (c)-[:KNOWS {w: 1.0}]->(a),"
         " (c)-[:LIVES]->(d)");
  }

  testing::ExecDb fx_;
  exec::CypherExecutor exec_;
};

// No projection exists here, so each message shows which check comes first. The argument count
// goes before the argument types, and both go before the lookup of the graph: gds.wcc.write('g')
// fails on its count, gds.wcc.write('nope', {}) on the missing graph.
TEST_F(GdsProcedureCalls, DispatchChecksCountsAndNamesFirst) {
  // Names that match no known form get this longer text, with the name echoed as the statement
  // wrote it.
  const std::string not_found = "Quarvel.ClientError.Procedure.ProcedureNotFound: there is no procedure with the name ";
  struct Case {
    std::string text;
    std::string message;
  };
  // Counts read as inclusive ranges: "3..=4" takes three or four arguments, so both two and five
  // are refused. Ranges such as "2..=2" mean an exact count.
  const std::vector<Case> cases = {
      {"CALL gds.graph.project()", "expected 3..=4 arguments, got 0"},
      {"CALL gds.graph.project('g', 'Person')", "expected 3..=4 arguments, got 2"},
      {"CALL gds.graph.project('g', '*', '*', {}, 5)", "expected 3..=4 arguments, got 5"},
      {"CALL gds.graph.project(1, '*', '*')", "expected a string"},
      {"CALL gds.graph.project('', '*', '*')", "graph name is empty or already exists"},
      {"CALL gds.graph.project('g', 5, '*')", "projection must be a string, list or map"},
      {"CALL gds.graph.project('g', ['Person', 1], '*')", "expected a string"},
      {"CALL gds.graph.project('g', '*', {R: {type: 'KNOWS', orientation: 'undirected'}})",
       "invalid relationship orientation"},
      {"CALL gds.graph.project('g', {P: {label: 'Person', orientation: 'NATURAL'}}, '*')",
       "unsupported configuration option `orientation`"},
      {"CALL gds.graph.project('g', {P: 5}, '*')", "invalid projection specification"},
      {"CALL gds.graph.project('g', '*', {R: {type: 7}})", "expected a string"},
      {"CALL gds.graph.project('g', '*', '*', {nodeProperties: 5})", "properties must be a string, list or map"},
      {"CALL gds.graph.project('g', '*', '*', {nodeProperties: {age: 5}})",
       "invalid projected property specification"},
      {"CALL gds.graph.project('g', {P: {properties: {age: {property: 'age', other: 1}}}}, '*')",
       "unsupported configuration option `other`"},
      {"CALL gds.graph.project('g', '*', '*', {concurrency: 4})", "unsupported configuration option `concurrency`"},
      {"CALL gds.graph.project('g', '*', '*', 'config')", "expected a configuration/property map"},
      {"CALL gds.graph.exists()", "expected 1..=1 arguments, got 0"},
      {"CALL gds.graph.exists(3)", "expected a string"},
      {"CALL gds.graph.list(3)", "expected a string"},
      {"CALL gds.graph.drop('nope')", "projected graph `nope` does not exist"},
      {"CALL gds.graph.drop('nope', 'false')", "failIfMissing must be boolean"},
      {"CALL gds.wcc.stream()", "expected 1..=2 arguments, got 0"},
      {"CALL gds.wcc.stream('nope')", "projected graph `nope` does not exist"},
      {"CALL gds.wcc.write('g')", "expected 2..=2 arguments, got 1"},
      {"CALL gds.wcc.write('nope', {})", "projected graph `nope` does not exist"},
      {"CALL gds.wcc.stream.estimate(1)", "expected a string"},
      {"CALL gds.schedule.audit()", "expected 1..=2 arguments, got 0"},
      {"CALL gds.graph.project.estimate('*')", "expected 2..=3 arguments, got 1"},
      {"CALL gds.graph.project.estimate('*', '*', {concurrency: 1})",
       "unsupported configuration option `concurrency`"},
      {"CALL gds.stream()", not_found + "`gds.stream` registered for this database"},
      {"CALL gds.estimate()", not_found + "`gds.estimate` registered for this database"},
      {"CALL gds.wcc.estimate('g')", not_found + "`gds.wcc.estimate` registered for this database"},
      {"CALL gds.wcc.run('g')", not_found + "`gds.wcc.run` registered for this database"},
      {"CALL gds.wcc.stream.estimate()", "expected 1..=2 arguments, got 0"},
      {"CALL gds.graph.nodeProperty.stream('g')", "expected 2..=2 arguments, got 1"},
      {"CALL gds.graph.nodeProperties.write()", "expected 2..=2 arguments, got 0"},
      {"CALL gds.graph.drop()", "expected 1..=2 arguments, got 0"},
      {"CALL gds.graph.list('a', 'b')", "expected 0..=1 arguments, got 2"},
      {"CALL qdb.schedule.audit()", "expected 1..=2 arguments, got 0"},
      {"CALL QDB.Schedule.Stream()", "expected 1..=2 arguments, got 0"},
      {"CALL qdb.schedule.write('g')", "expected 2..=2 arguments, got 1"},
      {"CALL qdb.schedule.stream('nope')", "projected graph `nope` does not exist"},
  };
  // The whole message is compared, so a change of wording in the engine shows up here.
  for (const Case& c : cases) EXPECT_EQ(error(c.text), c.message) << c.text;
  // Many of the cases are project calls that fail at different depths; none may leave a projection
  // behind.
  EXPECT_TRUE(catalog().empty());

  // The qdb.schedule. aliases reach the gds.schedule. handlers.
  for (const std::string call : {"solve({})", "solve.stats({tasks: [], timelines: []})", "audit({})"}) {
    // Each call is made under both names and only the two outcomes are compared, so the test holds
    // whether the call succeeds or fails.
    auto alias = run("CALL qdb.schedule." + call);
    auto plain = run("CALL gds.schedule." + call);
    // Asserted because the branches below read both results as values or both as errors.
    ASSERT_EQ(alias.has_value(), plain.has_value()) << call;
    if (alias) {
      EXPECT_EQ(alias->columns, plain->columns) << call;
      // Row counts are compared, not the rows' contents.
      EXPECT_EQ(alias->rows.size(), plain->rows.size()) << call;
    } else {
      EXPECT_EQ(alias.error().text(), plain.error().text()) << call;
    }
  }
}

TEST_F(GdsProcedureCalls, CatalogProjectsListsAndDrops) {
  small_graph();
  // The mixed-case procedure name has to reach the same handler as the lower-case one; the graph
  // name in the argument keeps its case.
  const auto projected = rows(
      "CALL GDS.Graph.Project('people', {Person: {properties: 'age'}}, {KNOWS: {orientation: 'UNDIRECTED', "
      "properties: {w: {property: 'w', defaultValue: 1.0}}}}) YIELD graphName, nodeCount, relationshipCount "
      "RETURN graphName, nodeCount, relationshipCount");
  ASSERT_EQ(projected.size(), 1u);
  // Three Person nodes, and three KNOWS relationships stored once in each direction: 3 x 2 = 6.
  // LIVES isn't selected, and d isn't a Person.
  EXPECT_EQ(projected[0], (std::vector<Value>{Value::string("people"), Value::integer(3), Value::integer(6)}));
  EXPECT_EQ(error("CALL gds.graph.project('people', '*', '*')"), "graph name is empty or already exists");
  // The Person nodes match both entries of the list, yet each is projected once: the count below
  // is 4, not 7.
  rows("CALL gds.graph.project('all', ['*', 'Person'], 'KNOWS')");

  const auto listed = rows("CALL gds.graph.list() YIELD graphName, nodeCount, relationshipCount, relationshipProjection "
                           "RETURN graphName, nodeCount, relationshipCount, relationshipProjection");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0][0], Value::string("all"));  // byte order of the names
  EXPECT_EQ(listed[0][1], Value::integer(4));
  // Without an orientation each relationship gives one arc, so the same three KNOWS count 3 here
  // and 6 above.
  EXPECT_EQ(listed[0][2], Value::integer(3));
  EXPECT_EQ(listed[0][3], Value::string("KNOWS"));
  EXPECT_EQ(rows("CALL gds.graph.list('people') YIELD graphName RETURN graphName").size(), 1u);
  // A name that differs in case finds nothing, and list answers with no rows where drop would
  // raise an error.
  EXPECT_TRUE(rows("CALL gds.graph.list('People') YIELD graphName RETURN graphName").empty());
  EXPECT_EQ(rows("CALL gds.graph.exists('all') YIELD exists RETURN exists")[0][0], Value::boolean(true));
  EXPECT_EQ(rows("CALL gds.graph.exists('ALL') YIELD exists RETURN exists")[0][0], Value::boolean(false));

  // Projected properties: the age where set, null where not; a node without
  // a matching entry is not projected.
  const auto ages = rows("CALL gds.graph.nodeProperty.stream('people', 'age') YIELD propertyValue "
                         "RETURN propertyValue");
  // Rows follow the nodes a, b, c. b keeps its row with a null, so positions still line up with
  // the projection's nodes.
  EXPECT_EQ(ages, (std::vector<std::vector<Value>>{{Value::integer(30)}, {Value::null()}, {Value::integer(50)}}));
  // The nodes do have a name, but the projection took only the age; the stream reads the
  // projection, not the graph.
  EXPECT_EQ(error("CALL gds.graph.nodeProperty.stream('people', 'name')"), "property `name` is not projected");
  EXPECT_EQ(error("CALL gds.graph.nodeProperty.stream('people', 1)"), "expected a string");

  // The stored arcs: undirected pairs, forward then back, default weights.
  const auto graph = db().graph_projections().at("people");
  ASSERT_EQ(graph->arcs.size(), 6u);
  // The first two arcs are one relationship in both directions, so the source of one is the target
  // of the other.
  EXPECT_EQ(graph->arcs[0].source, graph->arcs[1].target);
  // Only a -> b stores 2.0. b -> c has no w and takes the default of 1.0, the value c -> a stores
  // itself.
  EXPECT_EQ(graph->arcs[2].properties.at("w"), Value::float64(1.0));
  EXPECT_TRUE(graph->undirected);
  const auto all = db().graph_projections().at("all");
  // Each matching entry adds its labels in list order: "*" gives c its own Person and Admin, then
  // the entry 'Person' adds Person again.
  EXPECT_EQ(all->node_labels[2], (std::vector<std::string>{"Person", "Admin", "Person"}));
  // d matches "*" alone and so has just its own label.
  EXPECT_EQ(all->node_labels[3], (std::vector<std::string>{"City"}));

  // With failIfMissing set to false a missing graph gives no rows; without it the same call is an
  // error.
  EXPECT_TRUE(rows("CALL gds.graph.drop('nope', false)").empty());
  // The row describes the projection just removed, so its counts are still available after the
  // drop.
  const auto dropped = rows("CALL gds.graph.drop('people') YIELD graphName, nodeCount RETURN graphName, nodeCount");
  EXPECT_EQ(dropped, (std::vector<std::vector<Value>>{{Value::string("people"), Value::integer(3)}}));
  EXPECT_EQ(catalog(), (std::vector<std::string>{"all"}));
}

TEST_F(GdsProcedureCalls, CatalogFollowsRollback) {
  small_graph();
  rows("CALL gds.graph.project('kept', 'Person', 'KNOWS')");
  // Kept so that the checks below can compare object identity: a rollback has to bring back this
  // very projection, not an equal copy.
  const auto kept = db().graph_projections().at("kept");
  // A statement that fails after its drop, its projection and its mutate:
  // all three are undone.
  EXPECT_EQ(error("CALL gds.graph.drop('kept') YIELD graphName WITH graphName RETURN 1 / (size(graphName) - size(graphName)) AS x"), "/ by zero");
  EXPECT_EQ(error("CALL gds.graph.project('new', '*', '*') YIELD graphName WITH graphName RETURN 1 / (size(graphName) - size(graphName)) AS x"),
            "/ by zero");
  // A mutate replaces the stored projection with a new one, so undoing it means putting the old
  // object back under the name.
  EXPECT_EQ(error("CALL gds.degree.mutate('kept', {mutateProperty: 'd'}) YIELD nodePropertiesWritten "
                  "WITH nodePropertiesWritten RETURN 1 / (nodePropertiesWritten - nodePropertiesWritten) AS x"),
            "/ by zero");
  EXPECT_EQ(catalog(), (std::vector<std::string>{"kept"}));
  // The names alone wouldn't show an undone mutate; the identity of the object does.
  EXPECT_EQ(db().graph_projections().at("kept"), kept);

  // An explicit transaction: what it projects and drops is undone by its
  // rollback, kept by its commit.
  ASSERT_TRUE(db().begin_unit());
  rows("CALL gds.graph.project('tx', '*', '*')");
  rows("CALL gds.graph.drop('kept')");
  // The transaction sees its own changes before they are committed: tx is there and kept is gone.
  EXPECT_EQ(catalog(), (std::vector<std::string>{"tx"}));
  ASSERT_TRUE(db().rollback_unit());
  // The rollback undoes both changes together, removing tx and restoring kept.
  EXPECT_EQ(catalog(), (std::vector<std::string>{"kept"}));
  ASSERT_TRUE(db().begin_unit());
  rows("CALL gds.graph.project('tx', '*', '*')");
  ASSERT_TRUE(db().commit_unit());
  // Projected again under the same name, which the earlier rollback has freed, and this time the
  // commit keeps it.
  EXPECT_EQ(catalog(), (std::vector<std::string>{"kept", "tx"}));
}

TEST_F(GdsProcedureCalls, WritingNamesAreRefusedInReadOnlyExecution) {
  small_graph();
  // Projecting is itself a write, so the graph is set up through the ordinary route.
  rows("CALL gds.graph.project('g', 'Person', {K: {type: 'KNOWS', orientation: 'UNDIRECTED'}})");
  for (const char* text : {"CALL gds.graph.drop('g')", "CALL gds.graph.nodeProperties.write('g', [])",
                           "CALL gds.wcc.mutate('g', {mutateProperty: 'c'})", "CALL qdb.schedule.write('g', {})",
                           "CALL qdb.shortestPath.hourglass.mutate('g', {})"}) {
    auto r = read_only(text);
    ASSERT_FALSE(r) << text;
    // The name decides, not the effect: nodeProperties.write with an empty list would store
    // nothing and is still refused.
    EXPECT_EQ(r.error().text(), "write query is not allowed in read-only execution") << text;
  }
  // Estimates, whatever their mode, and the read family answer there.
  for (const char* text : {"CALL gds.wcc.write.estimate('g', {})", "CALL gds.wcc.mutate.estimate('g')",
                           "CALL gds.graph.list()", "CALL gds.wcc.stream('g')", "CALL gds.degree.stats('g', {})",
                           "CALL gds.graph.project.estimate('*', '*')"}) {
    // A final ".estimate" overrides the ".write" or ".mutate" before it, because an estimate
    // changes nothing.
    EXPECT_TRUE(read_only(text)) << text;
  }
  // This call also lacks its second argument, but the read-only refusal comes before the argument
  // count is checked.
  EXPECT_EQ(read_only("CALL gds.wcc.write('g')").error().text(), "write query is not allowed in read-only execution");
}

TEST_F(GdsProcedureCalls, ModesRunTheAlgorithms) {
  small_graph();
  rows("CALL gds.graph.project('g', 'Person', {K: {type: 'KNOWS', orientation: 'UNDIRECTED'}})");
  const auto stream = rows("CALL gds.triangleCount.stream('g') YIELD nodeId, triangleCount RETURN triangleCount");
  // a, b and c form one triangle, so each of the three rows holds 1. The vector constructor
  // repeats the one-value row three times.
  EXPECT_EQ(stream, (std::vector<std::vector<Value>>(3, {Value::integer(1)})));
  const auto stats = rows("CALL gds.wcc.stats('g') YIELD componentCount RETURN componentCount");
  EXPECT_EQ(stats[0][0], Value::integer(1));
  // A missing property name and an empty one are treated alike, and the same message serves write
  // and mutate.
  EXPECT_EQ(error("CALL gds.wcc.write('g', {})"), "writeProperty/mutateProperty is required");
  EXPECT_EQ(error("CALL gds.wcc.write('g', {writeProperty: ''})"), "writeProperty/mutateProperty is required");
  EXPECT_EQ(error("CALL gds.wcc.stream('g', 'x')"), "expected a configuration/property map");
  EXPECT_EQ(error("CALL gds.wcc.write('g', 'x')"), "expected a configuration/property map");
  // The name has a valid form with a known mode, so it passes the dispatch; the algorithm lookup
  // then fails and reports the name without its mode.
  EXPECT_EQ(error("CALL gds.nosuch.stream('g')"), "unknown GDS algorithm `gds.nosuch`");

  const auto written = rows("CALL gds.degree.write('g', {writeProperty: 'deg'}) YIELD nodePropertiesWritten "
                            "RETURN nodePropertiesWritten");
  EXPECT_EQ(written[0][0], Value::integer(3));
  // Each node of the undirected ring has two arcs, so its degree is 2. It is stored as a float,
  // and the query reads it back from the graph itself.
  EXPECT_EQ(rows("MATCH (p:Person) RETURN p.deg ORDER BY p.name"),
            (std::vector<std::vector<Value>>(3, {Value::float64(2.0)})));

  // A mutate stores its result in the projection, where later calls on 'g' find it; this also
  // raises the estimate checked further down.
  const auto mutated = rows("CALL gds.wcc.mutate('g', {mutateProperty: 'c'}) YIELD nodePropertiesWritten, mutateMillis "
                            "RETURN nodePropertiesWritten");
  EXPECT_EQ(mutated[0][0], Value::integer(3));
  const auto before = db().graph_projections().at("g");
  EXPECT_EQ(error("CALL gds.wcc.mutate('g', {mutateProperty: 'c'})"), "mutateProperty already exists");
  // The refused second mutate must leave the same object in the catalog, not a rebuilt one.
  EXPECT_EQ(db().graph_projections().at("g"), before);
  EXPECT_EQ(rows("CALL gds.graph.nodeProperty.stream('g', 'c') YIELD propertyValue RETURN count(propertyValue)")[0][0],
            Value::integer(3));
  // 3 nodes and 6 arcs: 4096 + 2 x 2304, and the mutated "c" (64 per node)
  // twice, doubled: 18176.
  EXPECT_EQ(error("CALL gds.degree.stream('g', {memoryLimitBytes: 100})"),
            "GDS estimated workspace 18176 exceeds memoryLimitBytes 100");
  // A limit equal to the estimate passes; the run is refused only when the estimate is larger.
  EXPECT_EQ(rows("CALL gds.degree.stats('g', {memoryLimitBytes: 18176}) YIELD nodeCount RETURN nodeCount")[0][0],
            Value::integer(3));
  EXPECT_EQ(error("CALL gds.degree.stream('g', {memoryLimitBytes: -1})"), "memoryLimitBytes must be non-negative");
}

TEST_F(GdsProcedureCalls, IterativeAlgorithmsAnswerThroughCall) {
  small_graph();
  // The same nodes twice: 'd' follows the relationships one way, 'u' both ways. The algorithms
  // below differ in which of the two they need.
  rows("CALL gds.graph.project('d', 'Person', 'KNOWS')");
  rows("CALL gds.graph.project('u', 'Person', {K: {type: 'KNOWS', orientation: 'UNDIRECTED'}})");
  // The ring a -> b -> c -> a: every node keeps a score of 1.
  const auto ranks = rows("CALL gds.pageRank.stream('d', {tolerance: 0}) YIELD score RETURN score");
  ASSERT_EQ(ranks.size(), 3u);
  for (const auto& r : ranks) EXPECT_DOUBLE_EQ(r[0].as_float(), 1.0);
  // The MATCH binds a first, so sourceNodes receives a node and not a number. One iteration is
  // enough to tell this run from the even scores above.
  const auto personal = rows(
      "MATCH (a:Person {name: 'a'}) CALL gds.pageRank.stream('d', {sourceNodes: [a], maxIterations: 1}) "
      "YIELD score RETURN score");
  ASSERT_EQ(personal.size(), 3u);
  EXPECT_DOUBLE_EQ(personal[0][0].as_float(), 0.15);
  // The ring leads from any node to any other along its direction, so the three nodes form one
  // strong component.
  EXPECT_EQ(rows("CALL gds.scc.stats('d') YIELD componentCount RETURN componentCount")[0][0], Value::integer(1));
  // In a directed ring of three, each ordered pair two steps apart passes one node in between: a
  // to c through b, b to a through c, c to b through a. Each node scores 1, and the sum is 3.
  EXPECT_EQ(rows("CALL gds.betweenness.stream('d') YIELD score RETURN sum(score)")[0][0], Value::float64(3.0));
  EXPECT_EQ(rows("CALL gds.labelPropagation.stats('u') YIELD communityCount RETURN communityCount")[0][0],
            Value::integer(1));
  // Only the kind of the value is checked here, as with didConverge below, so the test doesn't fix
  // how many levels the run takes.
  EXPECT_EQ(rows("CALL gds.louvain.stats('u') YIELD ranLevels RETURN ranLevels")[0][0].is(Value::Kind::Int), true);
  EXPECT_EQ(rows("CALL gds.leiden.stats('u', {randomSeed: 1}) YIELD didConverge RETURN didConverge")[0][0].is(
                Value::Kind::Bool),
            true);
  // Leiden refuses the directed projection before it runs; the call on 'u' above shows the same
  // mode working.
  EXPECT_EQ(error("CALL gds.leiden.stats('d')"), "algorithm requires an UNDIRECTED relationship projection");
  EXPECT_EQ(rows("CALL gds.fastRP.write('d', {embeddingDimension: 4, randomSeed: 3, writeProperty: 'emb'}) "
                 "YIELD nodePropertiesWritten RETURN nodePropertiesWritten")[0][0],
            Value::integer(3));
  // The stored vector has as many elements as embeddingDimension asked for.
  EXPECT_EQ(rows("MATCH (p:Person {name: 'a'}) RETURN size(p.emb)")[0][0], Value::integer(4));
  // The number is 2 to the power 35. The option is refused by its own limit, before the size of
  // the vectors matters.
  EXPECT_EQ(error("CALL gds.fastRP.stream('d', {embeddingDimension: 34359738368})"),
            "embeddingDimension must be at most 65536");
}

TEST_F(GdsProcedureCalls, NodeSimilarityStreamsPairs) {
  // x and y both point to s and t, z to s alone. The shared targets make the scores easy to check
  // by hand.
  rows("CREATE (x:P {n: 'x'}), (y:P {n: 'y'}), (z:P {n: 'z'}), (s:T), (t:T), (x)-[:R]->(s), (x)-[:R]->(t),"
       " (y)-[:R]->(s), (y)-[:R]->(t), (z)-[:R]->(s)");
  rows("CALL gds.graph.project('s', '*', 'R')");
  // The procedure yields node ids, so the query matches the nodes again by id to name them.
  const auto pairs = rows(
      "CALL gds.nodeSimilarity.stream('s') YIELD node1, node2, similarity "
      "MATCH (a) WHERE id(a) = node1 MATCH (b) WHERE id(b) = node2 RETURN a.n, b.n, similarity");
  // Three nodes have neighbours, which makes three pairs, and each pair is reported in both
  // directions.
  ASSERT_EQ(pairs.size(), 6u);
  // x and y have the same two targets: 2 shared of 2 in all gives 1.0. x and z share s out of s
  // and t: 1 of 2 gives 0.5.
  EXPECT_EQ(pairs[0], (std::vector<Value>{Value::string("x"), Value::string("y"), Value::float64(1.0)}));
  EXPECT_EQ(pairs[1], (std::vector<Value>{Value::string("x"), Value::string("z"), Value::float64(0.5)}));
  // The cutoff leaves x-y in its two directions. nodesCompared still says 5, because it counts s
  // and t too although they have no outgoing arcs.
  EXPECT_EQ(rows("CALL gds.nodeSimilarity.stats('s', {similarityCutoff: 0.75}) YIELD similarityPairs, nodesCompared "
                 "RETURN similarityPairs, nodesCompared")[0],
            (std::vector<Value>{Value::integer(2), Value::integer(5)}));
  EXPECT_EQ(error("CALL gds.nodeSimilarity.stream('s', {topK: 0})"), "topK must be positive");
}

TEST_F(GdsProcedureCalls, NodePropertiesWriteRefusesAReusedId) {
  small_graph();
  rows("CALL gds.graph.project('g', {Person: {properties: ['age', 'name']}}, '*')");
  // An empty list is valid and writes nothing; the time is then reported as exactly 0.
  EXPECT_EQ(rows("CALL gds.graph.nodeProperties.write('g', []) YIELD writeMillis, propertiesWritten "
                 "RETURN writeMillis, propertiesWritten")[0],
            (std::vector<Value>{Value::integer(0), Value::integer(0)}));
  // Three nodes times two properties. The null age of b counts as written like the others.
  EXPECT_EQ(rows("CALL gds.graph.nodeProperties.write('g', ['age', 'name']) YIELD propertiesWritten "
                 "RETURN propertiesWritten")[0][0],
            Value::integer(6));
  // One unknown name fails the call, even though 'age' before it is projected.
  EXPECT_EQ(error("CALL gds.graph.nodeProperties.write('g', ['age', 'nope'])"), "property `nope` is not projected");
  EXPECT_EQ(error("CALL gds.graph.nodeProperties.write('g', 5)"), "expected a list");
  EXPECT_EQ(error("CALL gds.graph.nodeProperties.write('g', [5])"), "expected a string");

  // The node with the highest id goes, and a new node takes its id.
  const auto gone = rows("MATCH (p:Person) WITH p, id(p) AS id ORDER BY id DESC LIMIT 1 DETACH DELETE p RETURN id");
  ASSERT_EQ(gone.size(), 1u);
  const auto made = rows("CREATE (p:Person {age: 99}) RETURN id(p)");
  ASSERT_EQ(made.size(), 1u);
  // This is the condition the test rests on: with a fresh id the old one would merely be missing,
  // and the case of a reused id wouldn't be exercised.
  ASSERT_EQ(made[0][0], gone[0][0]) << "the freed id was not handed out again";
  // The projection still holds 30 for a. Setting 1 in the graph makes a partial write visible, as
  // it would bring the 30 back.
  rows("MATCH (p:Person {name: 'a'}) SET p.age = 1");
  EXPECT_EQ(error("CALL gds.graph.nodeProperties.write('g', 'age')"),
            "projected node was deleted or its id reused; reproject before writing");
  // An algorithm's write mode makes the same check as the direct property write and fails with the
  // same message.
  EXPECT_EQ(error("CALL gds.degree.write('g', {writeProperty: 'd'})"),
            "projected node was deleted or its id reused; reproject before writing");
  // Nothing was written: a still has the age set after the projection.
  EXPECT_EQ(rows("MATCH (p:Person {name: 'a'}) RETURN p.age")[0][0], Value::integer(1));
}

TEST_F(GdsProcedureCalls, EstimatesThroughCypher) {
  small_graph();
  rows("CALL gds.graph.project('g', 'Person', {K: {type: 'KNOWS', orientation: 'UNDIRECTED'}})");
  // The minimum is 4096 + 2 x 2304 = 8704 and the maximum twice that, 17408; requiredMemory is the
  // text form of the same two numbers.
  const auto row = rows("CALL gds.pageRank.stream.estimate('g', {nodeLabels: ['Admin']}) YIELD nodeCount, "
                        "relationshipCount, bytesMin, bytesMax, requiredMemory, heapPercentageMin "
                        "RETURN nodeCount, relationshipCount, bytesMin, bytesMax, requiredMemory, heapPercentageMin");
  // 3 nodes, 6 arcs: B = 2304, counted twice. "nodeLabels" reads the
  // projected labels, and this projection shows its nodes as Person only: no
  // node passes, though the bytes stay those of the whole projection.
  EXPECT_EQ(row.at(0), (std::vector<Value>{Value::integer(0), Value::integer(6), Value::integer(8704),
                                           Value::integer(17408), Value::string("[8704 ... 17408] Bytes"),
                                           Value::null()}));
  // An estimate validates the options that affect its size, so a bad topK or k fails here just as
  // in a run.
  EXPECT_EQ(error("CALL gds.knn.stream.estimate('g', {topK: 0})"), "topK must be positive");
  // embeddingDimension has no default: leaving it out counts as not positive.
  EXPECT_EQ(error("CALL gds.fastRP.stream.estimate('g', {})"), "embeddingDimension must be positive");
  EXPECT_EQ(error("CALL gds.shortestPath.dijkstra.stream.estimate('g', {k: 0})"), "k must be positive");
  EXPECT_EQ(error("CALL gds.nope.stream.estimate('g')"), "unknown GDS algorithm `gds.nope`");
  EXPECT_EQ(error("CALL gds.wcc.stream.estimate('g', {nodeLabels: 'Person'})"), "expected a list");

  // The projection estimate: an empty selection, and the small graph under
  // an undirected entry.
  const auto empty = rows("CALL gds.graph.project.estimate('Nobody', '*') YIELD nodeCount, relationshipCount, "
                          "bytesMin, bytesMax, requiredMemory RETURN nodeCount, relationshipCount, bytesMin, "
                          "bytesMax, requiredMemory");
  // A label that matches nothing is not an error. What remains is the fixed base of 4096, doubled
  // for the maximum.
  EXPECT_EQ(empty.at(0), (std::vector<Value>{Value::integer(0), Value::integer(0), Value::integer(4096),
                                             Value::integer(8192), Value::string("[4096 ... 8192] Bytes")}));
  // LIVES runs from c to d, and both ends are selected here, so the arc counts, twice because of
  // the orientation. The total is 4096 + 1175 + 1378 + 642 = 7291.
  const auto some = rows("CALL gds.graph.project.estimate(['City', 'Admin'], {L: {type: 'LIVES', orientation: "
                         "'UNDIRECTED'}}) YIELD nodeCount, relationshipCount, bytesMin RETURN nodeCount, "
                         "relationshipCount, bytesMin");
  // City d: its label 4 + 64, its map {_id, _labels, name} 64 + 131 + 203 +
  // 133, its (empty) projected map 64, and 512: 1175. Admin c: 5 + 64, its map
  // {_id, _labels, age, name} 64 + 131 + 274 + 131 + 133, 64 and 512: 1378.
  // LIVES under the undirected entry L, twice: 2 x (256 + 1 + 64).
  EXPECT_EQ(some.at(0),
            (std::vector<Value>{Value::integer(2), Value::integer(2), Value::integer(4096 + 1175 + 1378 + 642)}));
  // Per node: its labels (64 + length each), its map, 64 for its empty
  // projected map and 512. a {_id, _labels, age, name}: 70 + 664 + 576; b:
  // 70 + 533 + 576; c, Person and Admin: 139 + 733 + 576 under "*" or a list
  // naming both, 70 + 733 + 576 under Person alone; d: 68 + 531 + 576. A
  // KNOWS arc: 256 + 5 + 64; LIVES ends at d, not selected under Person.
  const std::string columns =
      " YIELD nodeCount, relationshipCount, bytesMin RETURN nodeCount, relationshipCount, bytesMin";
  // No relationship has the type NONE, which leaves the base and the nodes alone in the sum.
  EXPECT_EQ(rows("CALL gds.graph.project.estimate('*', 'NONE')" + columns).at(0),
            (std::vector<Value>{Value::integer(4), Value::integer(0),
                                Value::integer(4096 + 1310 + 1179 + 1448 + 1175)}));
  // c matches both entries of the list and is counted once, but with both labels: 1448 instead of
  // the 1379 it takes under Person.
  EXPECT_EQ(rows("CALL gds.graph.project.estimate(['Person', 'Admin'], 'NONE')" + columns).at(0),
            (std::vector<Value>{Value::integer(3), Value::integer(0), Value::integer(4096 + 1310 + 1179 + 1448)}));
  EXPECT_EQ(rows("CALL gds.graph.project.estimate('Person', '*')" + columns).at(0),
            (std::vector<Value>{Value::integer(3), Value::integer(3),
                                Value::integer(4096 + 1310 + 1179 + 1379 + 3 * 325)}));
  // Estimating a projection must not store one, so the catalog still holds just the graph made at
  // the start.
  EXPECT_TRUE(catalog() == (std::vector<std::string>{"g"}));
}

// The dense index of a database id: by offset where the ids have no gaps,
// by search where they do; ids outside or between give none.
TEST(GdsDenseIndex, FindsIdsWithAndWithoutGaps) {
  // Without gaps the index is the id minus the first id: 4 - 2 = 2.
  const std::vector<NodeId> run = {NodeId(2), NodeId(3), NodeId(4)};
  // With gaps that subtraction would go wrong: for id 4 it gives 3, while the id stands at index
  // 1.
  const std::vector<NodeId> gaps = {NodeId(1), NodeId(4), NodeId(9)};
  using Want = std::optional<std::uint64_t>;
  // The table points at the two lists instead of copying them. It holds ids just below and just
  // above each list, and 5, which falls between two entries.
  const std::vector<std::tuple<const std::vector<NodeId>*, std::uint64_t, Want>> cases = {
      {&run, 1, std::nullopt}, {&run, 2, 0}, {&run, 4, 2}, {&run, 5, std::nullopt},
      {&gaps, 0, std::nullopt}, {&gaps, 1, 0}, {&gaps, 4, 1}, {&gaps, 5, std::nullopt},
      {&gaps, 9, 2}, {&gaps, 10, std::nullopt},
  };
  for (const auto& [ids, id, want] : cases) EXPECT_EQ(exec::dense_index(*ids, NodeId(id)), want) << id;
  // An empty list has no first id to subtract from and must answer none.
  EXPECT_EQ(exec::dense_index({}, NodeId(0)), std::nullopt);
}

// Which names write: the catalog's changing procedures and every .write or
// .mutate name, aliases judged as their gds. names; no estimate writes. The
// routing in the CALL dispatcher answers the same.
TEST(GdsProcedureWrites, ClassifiesNames) {
  // The pairs sit close to the rule's edges: gds.graph.project writes although it ends in neither
  // .write nor .mutate, and apoc.x.write and qdb.other.write don't count because their prefixes
  // are not ones the rule covers.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gds.graph.project", true},          {"GDS.Graph.Drop", true},
      {"gds.graph.nodeProperties.write", true}, {"gds.wcc.write", true},
      {"gds.wcc.mutate", true},             {"qdb.schedule.write", true},
      {"QDB.Schedule.Solve.Mutate", true},  {"qdb.shortestPath.hourglass.write", true},
      {"gds.graph.project.estimate", false}, {"gds.wcc.write.estimate", false},
      {"gds.wcc.mutate.estimate", false},   {"gds.graph.list", false},
      {"gds.graph.nodeProperty.stream", false}, {"gds.wcc.stream", false},
      {"qdb.schedule.solve", false},        {"apoc.x.write", false},
      {"qdb.other.write", false},
  };
  for (const auto& [name, writes] : cases) {
    // This function gets the name as a user may write it, in any case.
    EXPECT_EQ(gds_procedure_writes(name), writes) << name;
    // The dispatcher's function is given the lower-cased name, the form in which the dispatcher
    // looks procedures up. Both must agree, or a writing call could be routed as a reading one.
    EXPECT_EQ(exec::is_write_procedure(ascii_lower(name)), writes) << name;
  }
}

// Refused calls leave the catalog as it was: the stored projection is the
// same object, and a run refused by its memory gate wrote nothing.
TEST_F(GdsProcedureCalls, HostileCallsLeaveTheCatalogUnchanged) {
  small_graph();
  rows("CALL gds.graph.project('g', 'Person', {K: {type: 'KNOWS', orientation: 'UNDIRECTED'}})");
  // A copy of the whole catalog, names with their stored projections, so one comparison covers a
  // projection added, dropped or replaced.
  const auto before = db().graph_projections();
  struct Case {
    std::string text;
    std::string message;
  };
  // Calls that would create a graph mostly use the unused name 'h', so they fail for the reason
  // under test and not because the name is taken. The limit of 17407 is one below the estimate of
  // 2 x (4096 + 2 x 2304) = 17408.
  const std::vector<Case> cases = {
      {"CALL gds.graph.project()", "expected 3..=4 arguments, got 0"},
      {"CALL gds.graph.project('g', '*', '*')", "graph name is empty or already exists"},
      {"CALL gds.graph.project('', '*', '*')", "graph name is empty or already exists"},
      {"CALL gds.graph.project('h', '*', {K: {type: 'KNOWS', orientation: 'SIDEWAYS'}})",
       "invalid relationship orientation"},
      {"CALL gds.graph.project('h', '*', {K: {type: 'KNOWS', weight: 1}})",
       "unsupported configuration option `weight`"},
      {"CALL gds.graph.project('h', {P: {label: 'Person', colour: 'red'}}, '*')",
       "unsupported configuration option `colour`"},
      {"CALL gds.graph.project('h', {P: {properties: {age: 1}}}, '*')", "invalid projected property specification"},
      {"CALL gds.graph.project('h', '*', '*', {relationshipProperties: null})",
       "properties must be a string, list or map"},
      {"CALL gds.graph.project('h', '*', {K: {type: ['KNOWS']}})", "expected a string"},
      {"CALL gds.graph.project('h', '*', ['KNOWS', 3])", "expected a string"},
      {"CALL gds.graph.drop()", "expected 1..=2 arguments, got 0"},
      {"CALL gds.graph.drop('g', 1)", "failIfMissing must be boolean"},
      {"CALL gds.graph.drop(['g'])", "expected a string"},
      {"CALL gds.wcc.mutate('g', {mutateProperty: 'c', memoryLimitBytes: 100})",
       "GDS estimated workspace 17408 exceeds memoryLimitBytes 100"},
      {"CALL gds.degree.write('g', {writeProperty: 'deg', memoryLimitBytes: 17407})",
       "GDS estimated workspace 17408 exceeds memoryLimitBytes 17407"},
      {"CALL gds.degree.mutate('g', {mutateProperty: 'deg', memoryLimitBytes: -1})",
       "memoryLimitBytes must be non-negative"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error(c.text), c.message) << c.text;
    // Checked after each call and not once at the end, so a failure names the call that changed
    // the catalog.
    EXPECT_EQ(db().graph_projections(), before) << c.text;
  }
  // The refused gds.degree.write would have set deg on the Person nodes; none of them has it.
  EXPECT_EQ(rows("MATCH (p:Person) WHERE p.deg IS NOT NULL RETURN p"), std::vector<std::vector<Value>>{});
}

// A mutate stores a new projection that shares every array it did not
// change with the old one; the old one, still held by a reader, is as it was.
TEST_F(GdsProcedureCalls, MutateCopiesShareWhatTheyDoNotChange) {
  rows("CREATE (x:P {n: 'x'}), (y:P {n: 'y'}), (z:P {n: 'z'}), (s:T), (t:T), (x)-[:R]->(s), (x)-[:R]->(t),"
       " (y)-[:R]->(s), (y)-[:R]->(t), (z)-[:R]->(s)");
  rows("CALL gds.graph.project('g', '*', 'R')");
  // Holds on to the projection as a reader would, so it stays alive after the catalog has moved on
  // to a new one.
  const auto original = db().graph_projections().at("g");
  rows("CALL gds.degree.mutate('g', {mutateProperty: 'deg'})");
  const auto nodes = db().graph_projections().at("g");
  ASSERT_NE(nodes, original);
  // shares_with checks that both projections use the same storage; equal contents in a copy
  // wouldn't be enough.
  EXPECT_TRUE(nodes->arcs.shares_with(original->arcs));
  EXPECT_TRUE(nodes->node_ids.shares_with(original->node_ids));
  EXPECT_TRUE(nodes->node_maps.shares_with(original->node_maps));
  EXPECT_TRUE(nodes->node_labels.shares_with(original->node_labels));
  EXPECT_TRUE(nodes->node_stamps.shares_with(original->node_stamps));
  // Adding a node property leaves the arcs alone, so the adjacency goes over to the new projection
  // without being rebuilt.
  EXPECT_EQ(nodes->natural_adjacency, original->natural_adjacency);
  // This is the one array the mutate changed, so it has to be separate; writing into the shared
  // one would show deg to the holder of the original.
  EXPECT_FALSE(nodes->node_properties.shares_with(original->node_properties));
  EXPECT_FALSE(original->node_properties[0].contains("deg"));
  EXPECT_TRUE(nodes->node_properties[0].contains("deg"));

  // Now the other way round: a mutate that adds relationships changes the arcs and leaves the node
  // arrays shared.
  rows("CALL gds.nodeSimilarity.mutate('g', {mutateRelationshipType: 'SIM', mutateProperty: 'score'})");
  const auto arcs = db().graph_projections().at("g");
  EXPECT_TRUE(arcs->node_properties.shares_with(nodes->node_properties));
  EXPECT_TRUE(arcs->node_ids.shares_with(original->node_ids));
  EXPECT_FALSE(arcs->arcs.shares_with(nodes->arcs));
  // The adjacency describes the arcs, so new arcs need a new one; keeping the old would hide the
  // added relationships.
  EXPECT_NE(arcs->natural_adjacency, nodes->natural_adjacency);
  // The earlier projection still has the five R relationships it was made from.
  EXPECT_EQ(nodes->arcs.size(), 5u);
  EXPECT_GT(arcs->arcs.size(), 5u);
  // New arcs go after the existing ones, under the type that mutateRelationshipType names.
  EXPECT_EQ(arcs->arcs[arcs->arcs.size() - 1].type, "SIM");
}

// Maps a procedure yields bind as elements only when they name one the
// view shows: an engine-made node map binds (its properties are read from
// the graph), while `_id` -1, `_id` as text and a missing node stay maps.
TEST_F(GdsProcedureCalls, YieldedMapsBindOnlyWhenTheyNameAnElement) {
  small_graph();
  // No node has a property called 'none', so every node takes the default. That is how chosen maps
  // get into the projection: one from a real node, and three handwritten ones that look like
  // nodes.
  rows("MATCH (a:Person {name: 'a'}) CALL gds.graph.project('b', {Person: {properties: {"
       " engine: {property: 'none', defaultValue: a},"
       " negative: {property: 'none', defaultValue: {_id: -1, _labels: ['Person'], name: 'negative'}},"
       " text: {property: 'none', defaultValue: {_id: '0', _labels: ['Person'], name: 'text'}},"
       " ghost: {property: 'none', defaultValue: {_id: 999999, _labels: ['Person'], name: 'ghost'}}}}}, 'KNOWS')"
       " YIELD graphName RETURN graphName");
  // Renamed after the projection was made, so a name read from the graph can be told from one
  // stored in the map.
  rows("MATCH (a:Person {name: 'a'}) SET a.name = 'renamed'");
  // Streams one of the properties and passes a single value to the rest of the query as v. One row
  // is enough, since all nodes carry the same default; a query without rows gives a null value.
  const auto first = [&](const std::string& property, const std::string& tail) {
    const auto r = rows("CALL gds.graph.nodeProperty.stream('b', '" + property +
                        "') YIELD propertyValue WITH propertyValue AS v LIMIT 1 " + tail);
    return r.empty() ? Value() : r[0][0];
  };
  // The new name shows that v is bound to the node and its properties are read from the graph now.
  EXPECT_EQ(first("engine", "RETURN v.name"), Value::string("renamed"));
  // As a bound node v can also start a pattern: a KNOWS b.
  EXPECT_EQ(first("engine", "MATCH (v)-[:KNOWS]->(x) RETURN x.name"), Value::string("b"));
  EXPECT_EQ(first("negative", "RETURN v.name"), Value::string("negative"));
  // The map stays a map, and id() still answers with the _id it carries.
  EXPECT_EQ(first("negative", "RETURN id(v)"), Value::integer(-1));
  // An _id given as text is not converted to a number, even where the digits could name a node.
  EXPECT_EQ(first("text", "RETURN v.name"), Value::string("text"));
  // The id has the right type and range, but no such node exists, so the name comes from the map
  // itself.
  EXPECT_EQ(first("ghost", "RETURN v.name"), Value::string("ghost"));
}

// The goldens of the size model, over a projection of 10 nodes and 20 arcs
// without property mappings.
TEST(GdsMemoryEstimate, Goldens) {
  // The five node arrays run in parallel and are indexed by the same node number, so each pass of
  // the loop adds one entry to all of them.
  ProjectedGraph g;
  for (std::uint64_t i = 0; i < 10; ++i) {
    g.node_ids.push_back(NodeId(i));
    g.node_labels.emplace_back();
    g.node_stamps.push_back(0);
    g.node_properties.emplace_back();
    g.node_maps.push_back(Value::null());
  }
  // Each of the ten steps round the ring occurs twice, since i and i + 10 give the same ends.
  for (std::uint64_t i = 0; i < 20; ++i) g.arcs.push_back({"R", i % 10, (i + 1) % 10, {}});
  const Value fastrp = map_of({{"embeddingDimension", Value::integer(128)}});
  struct Case {
    std::string_view algorithm;
    const Value* config;
    std::uint64_t bytes_min;
  };
  // For gds.pagerank, 19456 is 4096 + 2 x 7680, the same form as the 8704 of the three-node graph
  // above: both come to 768 for a node with its two arcs. Only gds.fastrp needs a configuration,
  // as its dimension has no default.
  const std::vector<Case> cases = {{"gds.pagerank", nullptr, 19456},      {"gds.leiden", nullptr, 37376},
                                   {"gds.labelpropagation", nullptr, 15616}, {"gds.knn", nullptr, 57856},
                                   {"gds.schedule", nullptr, 61056},      {"gds.fastrp", &fastrp, 175616}};
  for (const Case& c : cases) {
    auto e = estimate_algorithm_memory(g, c.algorithm, c.config == nullptr ? nullptr : &c.config->as_map());
    ASSERT_TRUE(e) << c.algorithm << ": " << e.error().to_string();
    EXPECT_EQ(e->bytes_min, c.bytes_min) << c.algorithm;
    // The maximum is twice the minimum for each of these algorithms.
    EXPECT_EQ(e->bytes_max, 2 * c.bytes_min) << c.algorithm;
  }
  // With no nodes and no arcs the algorithms listed here all come down to the fixed base of 4096,
  // and its double.
  const ProjectedGraph empty;
  for (std::string_view a : {"gds.pagerank", "gds.knn", "gds.shortestpath.dijkstra", "gds.schedule"}) {
    auto e = estimate_algorithm_memory(empty, a, nullptr);
    ASSERT_TRUE(e) << a;
    EXPECT_EQ(e->bytes_min, 4096u) << a;
    EXPECT_EQ(e->bytes_max, 8192u) << a;
  }
  // The gate: exactly bytesMax passes, one less fails, 0 never does.
  const auto limit = [](std::int64_t n) { return map_of({{"memoryLimitBytes", Value::integer(n)}}); };
  // 38912 is 2 x 19456, the maximum for gds.pagerank on this graph: the gate compares against the
  // maximum, not the minimum.
  EXPECT_TRUE(check_memory_estimate(g, "gds.pagerank", &limit(38912).as_map()));
  // A limit of 0 means no limit, while a negative one is an error of its own.
  EXPECT_TRUE(check_memory_estimate(g, "gds.pagerank", &limit(0).as_map()));
  EXPECT_EQ(check_memory_estimate(g, "gds.pagerank", &limit(38911).as_map()).error().text(),
            "GDS estimated workspace 38912 exceeds memoryLimitBytes 38911");
  EXPECT_EQ(check_memory_estimate(g, "gds.pagerank", &limit(-1).as_map()).error().text(),
            "memoryLimitBytes must be non-negative");

  // A string takes 64 and its length: 64 + 3.
  EXPECT_EQ(estimate_value_bytes(Value::string("abc")), 67u);
  // A list takes 64 and its elements, at 64 for an integer: 64 + 2 x 64.
  EXPECT_EQ(estimate_value_bytes(Value::list({Value::integer(1), Value::integer(2)})), 192u);
  // A map takes 64, and for each entry the key as 64 and its length and then the value: 64 + 65 +
  // 64.
  EXPECT_EQ(estimate_value_bytes(map_of({{"a", Value::integer(1)}})), 193u);
  // Bytes count as 64 whatever their length, unlike strings.
  EXPECT_EQ(estimate_value_bytes(Value::bytes(std::vector<std::uint8_t>(1000, 0))), 64u);

  // Sizes past what fits: a huge topK against a wide graph stays checked.
  ProjectedGraph wide = g;
  // One node with a string of a mebibyte makes the graph's own share large, and the largest
  // possible k then multiplies the sizes past 64 bits.
  wide.node_properties[0]["big"] = Value::string(std::string(1 << 20, 'x'));
  const Value top = map_of({{"k", Value::integer(INT64_MAX)}});
  auto huge = estimate_algorithm_memory(wide, "gds.shortestpath.dijkstra", &top.as_map());
  ASSERT_FALSE(huge);
  // The result is an error and not a wrapped, small number, which would pass the memory gate.
  EXPECT_EQ(huge.error().text(), "GDS memory estimate exceeds addressable size");

  // The projection estimate's limits.
  using U = unsigned __int128;
  // The reported maximum is twice the input: 2 x (2^62 - 1) = 2^63 - 2 still fits a signed 64-bit
  // integer. The 128-bit type lets the test pass inputs beyond that range.
  EXPECT_TRUE(exec::projection_estimate_output((U{1} << 62) - 1, 0, 0));
  // One more and the doubled value is 2^63, just past the largest signed 64-bit integer.
  EXPECT_EQ(exec::projection_estimate_output(U{1} << 62, 0, 0).error().text(), "projection estimate overflow");
  // The input still fits by itself, but its double doesn't, so the message is the same.
  EXPECT_EQ(exec::projection_estimate_output((U{1} << 63) - 1, 0, 0).error().text(), "projection estimate overflow");
  // Here the minimum itself no longer fits, which is told apart by a message of its own.
  EXPECT_EQ(exec::projection_estimate_output(U{1} << 63, 0, 0).error().text(),
            "projection estimate exceeds addressable size");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
