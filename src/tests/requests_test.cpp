/*
 * Checks how worker requests are turned into statements and how their outcomes come back as
 * events. edit_to_cypher is tested as a plain function, and run_request first against an address
 * where nothing can be reached and then, through the Requests fixture, against a Bolt server
 * started for the test. Each request kind has its own event kind, which the tests unpack with
 * std::get; that throws if another kind arrives. Steps inside a server test build on one another,
 * since the hub node created first is labelled, expanded, changed and finally deleted.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "server/bolt_server.h"
#include "shell/workers.h"
#include "test_server.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;
namespace wr = worker_request;
namespace we = worker_event;

TEST(EditToCypher, WritesEachEditWithQuotedNames) {
  using K = GraphEdit::Kind;
  // The statement field holds either the expected Cypher or the expected refusal, so a case that
  // is refused when it should not be, or the reverse, fails on the text comparison. Only the names
  // and order of the parameters are compared, not their values.
  struct Case {
    GraphEdit edit;
    std::string statement;  // or the refusal
    std::vector<std::string> params;
  };
  // A backtick inside a name is doubled within the quotes, so Odd`Name is written `Odd``Name`.
  // Without that the name would end early and the rest would be read as Cypher.
  GraphEdit node{K::CreateNode, {}, "", {"Person", "Odd`Name"}, 0, 0, {{"name", BoltValue::string("Ada")}}};
  // Blanks and leading colons are taken off a typed name: " :KNOWS " becomes KNOWS, while " :: "
  // leaves nothing and is refused.
  GraphEdit rel{K::CreateRelationship, {}, " :KNOWS ", {}, 1, 2, {}};
  const Case cases[] = {
      {node, "CREATE (n:`Person`:`Odd``Name`) SET n = $properties RETURN n", {"properties"}},
      {GraphEdit{K::CreateNode}, "CREATE (n) SET n = $properties RETURN n", {"properties"}},
      {rel,
       "MATCH (a), (b) WHERE id(a) = $from AND id(b) = $to CREATE (a)-[r:`KNOWS`]->(b) SET r = $properties "
       "RETURN a, r, b",
       {"from", "to", "properties"}},
      {GraphEdit{K::CreateRelationship, {}, " :: "}, "Give the relationship a type, e.g. KNOWS.", {}},
      {GraphEdit{K::Delete, {ElementKind::Node, 4}}, "MATCH (n) WHERE id(n) = $id DETACH DELETE n RETURN count(*) AS deleted",
       {"id"}},
      {GraphEdit{K::Delete, {ElementKind::Relationship, 4}},
       "MATCH ()-[r]->() WHERE id(r) = $id DELETE r RETURN count(*) AS deleted", {"id"}},
      {GraphEdit{K::AddLabel, {ElementKind::Node, 4}, ":Admin"},
       "MATCH (n) WHERE id(n) = $id SET n:`Admin` RETURN labels(n) AS labels", {"id"}},
      {GraphEdit{K::RemoveLabel, {ElementKind::Node, 4}, "Admin"},
       "MATCH (n) WHERE id(n) = $id REMOVE n:`Admin` RETURN labels(n) AS labels", {"id"}},
      {GraphEdit{K::AddLabel, {ElementKind::Node, 4}, "  "}, "Enter a label.", {}},
  };
  for (const auto& c : cases) {
    auto made = edit_to_cypher(c.edit);
    if (!made) {
      EXPECT_EQ(made.error(), c.statement);
      continue;
    }
    EXPECT_EQ(made->first, c.statement);
    std::vector<std::string> names;
    for (const auto& [name, value] : made->second) names.push_back(name);
    EXPECT_EQ(names, c.params) << c.statement;
  }
}

// Refusals made before connecting keep the pass-through numbers and open no
// connection: the target here would refuse one.
TEST(RunRequest, RefusesBeforeConnectingAndKeepsThePassThroughNumbers) {
  const ServerTarget nowhere{"bolt://127.0.0.1:1", "u", "p", std::nullopt};
  auto edit = run_request(nowhere, wr::ApplyEdit{GraphEdit{GraphEdit::Kind::AddLabel, {ElementKind::Node, 3}, ""}, "", 9});
  auto& applied = std::get<we::EditApplied>(edit);
  EXPECT_EQ(applied.result.error(), "Enter a label.");
  EXPECT_EQ(applied.tab_id, 9u);
  BoltValue::Map many;
  // One more than the 256 allowed; removing the last entry further down lands exactly on the
  // limit.
  for (int i = 0; i < 257; ++i) many.push_back({fmt::format("p{}", i), BoltValue::integer(i)});
  auto set = run_request(nowhere, wr::SetProperties{ElementKind::Relationship, 5, "", many, 7});
  auto& props = std::get<we::PropertiesSet>(set);
  EXPECT_EQ(props.result.error(), "An element can have at most 256 properties.");
  EXPECT_EQ(props.kind, ElementKind::Relationship);
  EXPECT_EQ(props.id, 5);
  EXPECT_EQ(props.tab_id, 7u);
  // 256 are sent, so this one fails on the connection.
  many.pop_back();
  auto sent = run_request(nowhere, wr::SetProperties{ElementKind::Node, 5, "", many, 7});
  EXPECT_TRUE(std::get<we::PropertiesSet>(sent).result.error().starts_with("could not connect to 127.0.0.1:1"));
  // failed_event builds the event that belongs to a request without running it. The tab id 4 and
  // generation 11 must survive, so that the failure can be matched to the run that asked for it.
  auto failed = failed_event(wr::RunScript{"", "RETURN 1", {}, 4, 11}, "no server");
  const auto& finished = std::get<we::ScriptFinished>(failed);
  EXPECT_EQ(finished.outcome.error(), "no server");
  EXPECT_EQ(finished.tab_id, 4u);
  EXPECT_EQ(finished.generation, 11u);
}

// Each test gets its own server and a target holding working credentials. The server is owned by
// the fixture and so outlives every request in the test body. A fatal failure in SetUp keeps the
// body from running, so target_ is never used unset.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test::start_test_server();
    ASSERT_TRUE(server_);
    target_ = ServerTarget{test::bolt_url(*server_), "neo4j", "secretpass", std::nullopt};
  }
  WorkerEvent run(WorkerRequest r) { return run_request(target_, std::move(r)); }
  std::unique_ptr<server::BoltServer> server_;
  ServerTarget target_;
};

TEST_F(Requests, EachKindAnswersWithItsOutcome) {
  auto checked = run(wr::CheckConnection{});
  EXPECT_TRUE(std::get<we::ConnectionChecked>(checked).result.has_value());
  // Calls run_request directly, because run is tied to the working credentials in target_.
  auto wrong = run_request(ServerTarget{target_.endpoint, "neo4j", "wrong", std::nullopt}, wr::CheckConnection{});
  EXPECT_FALSE(std::get<we::ConnectionChecked>(wrong).result.has_value());

  // A statement that returns rows still reports plain success.
  auto shown = run(wr::RunStatement{"", "SHOW DATABASES"});
  EXPECT_EQ(std::get<we::StatementDone>(shown).statement, "SHOW DATABASES");
  EXPECT_FALSE(std::get<we::StatementDone>(shown).error);
  auto bad = run(wr::RunStatement{"", "RETURN nope("});
  ASSERT_TRUE(std::get<we::StatementDone>(bad).error);
  EXPECT_NE(std::get<we::StatementDone>(bad).error->find("(Neo.ClientError.Statement.SyntaxError)"), std::string::npos);

  auto listed = run(wr::ListDatabases{});
  ASSERT_TRUE(std::get<we::DatabasesListed>(listed).result);
  EXPECT_FALSE(std::get<we::DatabasesListed>(listed).result->second.empty());

  // A batch stops at its first failure and says what had been done.
  const std::vector<AdminAction> batch = {
      {"CREATE (:Batch {n: $n})", {{"n", BoltValue::integer(1)}}, "", "made one"},
      {"CREATE (:Batch {n: 2})", {}, "", "made two"},
      {"RETURN nope(", {}, "", "never"},
      {"CREATE (:Batch {n: 4})", {}, "", "not reached"},
  };
  // The texts of completed actions are joined with "; ". With the whole batch the third action
  // fails, so the error starts with the two finished texts, then " done, then: " and the reason.
  auto done = run(wr::RunAdminStatements{{batch[0], batch[1]}});
  EXPECT_EQ(std::get<we::AdminStatementsDone>(done).result, "made one; made two");
  auto stopped = run(wr::RunAdminStatements{batch});
  const auto& text = std::get<we::AdminStatementsDone>(stopped).result.error();
  EXPECT_TRUE(text.starts_with("made one; made two done, then: ")) << text;
  // When the very first action fails nothing has been done, so the error must not open with that
  // action's own completion text, "never".
  auto first_fails = run(wr::RunAdminStatements{{batch[2]}});
  EXPECT_FALSE(std::get<we::AdminStatementsDone>(first_fails).result.error().starts_with("never"));
}

TEST_F(Requests, GraphRequestsEditExpandAndSaveProperties) {
  using K = GraphEdit::Kind;
  auto made = run(wr::ApplyEdit{GraphEdit{K::CreateNode, {}, "", {"Hub"}, 0, 0, {{"name", BoltValue::string("h")}}}, "", 3});
  auto& created = std::get<we::EditApplied>(made);
  ASSERT_TRUE(created.result) << created.result.error();
  ASSERT_EQ(created.result->rows.size(), 1u);
  EXPECT_EQ(created.tab_id, 3u);
  EXPECT_EQ(created.edit.labels, std::vector<std::string>{"Hub"});

  // The node's id, for the requests that name it.
  auto found = run_script(target_, "", "MATCH (h:Hub) UNWIND range(1, 60) AS i CREATE (h)-[:LINK]->(:Leaf {i: i}) "
                                       "RETURN DISTINCT id(h) AS id", {}, [](const std::string&) {});
  // UNWIND yields 60 rows, one for each leaf created, and DISTINCT folds them into the single hub
  // id read below. Sixty leaves are needed so that the expansion limit of 50 has something to cut
  // off.
  ASSERT_TRUE(found) << found.error();
  const std::int64_t hub = found->result.rows.at(0).at(0).as_int();

  auto labelled = run(wr::ApplyEdit{GraphEdit{K::AddLabel, {ElementKind::Node, hub}, "Extra"}, "", 3});
  auto& l = std::get<we::EditApplied>(labelled);
  ASSERT_TRUE(l.result) << l.result.error();
  // The statement for a label edit returns labels(n), so the one cell is a list: Hub from the
  // creation plus Extra. The search does not depend on the order in which the server lists them.
  const auto& labels = l.result->rows.at(0).at(0).as_list();
  EXPECT_EQ(labels.size(), 2u);
  EXPECT_NE(std::find(labels.begin(), labels.end(), BoltValue::string("Extra")), labels.end());

  // An expansion asks for at most 50 neighbours.
  auto expanded = run(wr::ExpandNode{"", 12, hub});
  auto& e = std::get<we::NodeExpanded>(expanded);
  ASSERT_TRUE(e.result) << e.result.error();
  EXPECT_EQ(e.result->rows.size(), 50u);
  EXPECT_EQ(e.graph_id, 12u);
  EXPECT_EQ(e.node_id, hub);

  // The stored map comes back; an id that matches nothing, or a node id
  // given as a relationship's, is gone.
  auto saved = run(wr::SetProperties{ElementKind::Node, hub, "", {{"name", BoltValue::string("renamed")}, {"n", BoltValue::integer(2)}}, 3});
  auto& s = std::get<we::PropertiesSet>(saved);
  ASSERT_TRUE(s.result) << s.result.error();
  EXPECT_EQ(s.result->size(), 2u);
  // The id is 2^40, which matches no element here. Both kinds are tried, since nodes and
  // relationships are matched by different patterns, and both must give the same kElementGone
  // text.
  for (const auto& [kind, id] : {std::pair{ElementKind::Node, std::int64_t{1} << 40}, std::pair{ElementKind::Relationship, std::int64_t{1} << 40}}) {
    auto gone = run(wr::SetProperties{kind, id, "", {}, 3});
    EXPECT_EQ(std::get<we::PropertiesSet>(gone).result.error(), kElementGone);
  }

  // The hub still has its 60 relationships, which is why the node statement says DETACH DELETE; a
  // plain DELETE would be refused.
  auto deleted = run(wr::ApplyEdit{GraphEdit{K::Delete, {ElementKind::Node, hub}}, "", 3});
  ASSERT_TRUE(std::get<we::EditApplied>(deleted).result);
  // Expanding a node that no longer exists is a success with no rows, not an error.
  auto after = run(wr::ExpandNode{"", 12, hub});
  EXPECT_TRUE(std::get<we::NodeExpanded>(after).result->rows.empty());
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
