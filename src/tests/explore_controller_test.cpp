// The Explore controller with scripted worker answers: runs and their stale
// answers, cancelling, outcomes and the view chosen for them, the effective
// database, tabs, servers and connections.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/effects.h"
#include "explore/explore.h"
#include "explore/outcome.h"
#include "explore/value_json.h"
#include "local/log_buffer.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

namespace em = explore_msg;
using bolt::BoltValue;

// Builds a finished answer the way the controller expects it, run through prepare_result and
// shared as const. The statement count is set to 1, as for a single query.
PreparedResultPtr rows_result(std::vector<std::string> columns, std::vector<BoltValue::List> rows) {
  ScriptOutcome o;
  o.result.columns = std::move(columns);
  o.result.rows = std::move(rows);
  o.statements = 1;
  return std::make_shared<const PreparedResult>(prepare_result(std::move(o)));
}

// Keeps only the Bolt value of the record, which is what a result row holds.
BoltValue node(std::int64_t id, std::string label) {
  return node_record(id, {std::move(label)}, {}).bolt;
}

// Drives the controller without carrying out its effects: they pile up in the vector, where a test
// inspects them, and the test sends the worker's answers as messages. Nothing connects or touches
// a file.
class Controller : public ::testing::Test {
 protected:
  void send(ExploreMsg m) { e.update(std::move(m), effects, 1000); }
  // Looks the current tab up on every call. After a tab is opened, selected or closed it can be a
  // different one, so the reference should not be kept across such messages.
  QueryTab& tab() { return e.tab(); }
  // The last RunScript queued, and the queue cleared.
  worker_request::RunScript last_run() {
    std::optional<worker_request::RunScript> found;
    for (auto& ef : effects) {
      if (auto* j = std::get_if<Effect::RunJob>(&ef.effect)) {
        if (auto* r = std::get_if<worker_request::RunScript>(&j->job.request)) found = *r;
      }
    }
    effects.clear();
    EXPECT_TRUE(found.has_value());
    // A missing job is recorded as a failure, and an empty request is returned so that the test
    // can go on.
    return found.value_or(worker_request::RunScript{});
  }
  template <class R>
  int count_jobs() const {
    // Counts the queued jobs with this request type and leaves the queue as it is, so counts add
    // up until a test clears the effects.
    int n = 0;
    for (const auto& ef : effects) {
      if (auto* j = std::get_if<Effect::RunJob>(&ef.effect)) n += std::holds_alternative<R>(j->job.request);
    }
    return n;
  }
  // Run takes its text from the tab, so the query has to be set first.
  void run(std::string query) {
    send(em::SetQuery{std::move(query)});
    send(em::Run{});
  }

  ExploreState e;
  std::vector<Effect> effects;
};

// While nothing is listed, the tab's own choice stands. Otherwise the choice counts if it is
// listed and online; after it come the home database, then another online one, with system last,
// then none. The flags in a row are online and home, in that order. In the last row h is used
// although b is listed before it, because h is the home database.
TEST_F(Controller, EffectiveDatabaseFollowsTheFiveRules) {
  struct Case {
    const char* tab;
    std::vector<DatabaseInfo> listed;
    const char* used;
  };
  const Case cases[] = {
      {"ghost", {}, "ghost"},                                                          // nothing listed
      {"films", {{"films", true, false}, {"neo", true, true}}, "films"},               // listed and online
      {"films", {{"films", false, false}, {"neo", true, true}}, "neo"},                // offline: the home one
      {"ghost", {{"system", true, false}, {"off", false, false}, {"two", true, false}}, "two"},
      {"", {{"system", true, false}, {"two", false, true}}, "system"},                 // only system is online
      {"", {{"a", false, true}}, ""},                                                  // nothing online
      {"", {}, ""},
      {"", {{"system", true, false}, {"b", true, false}, {"h", true, true}}, "h"},
  };
  for (const auto& c : cases) {
    // A fresh state for each case keeps one row's list and choice out of the next.
    ExploreState s;
    s.tab().database = c.tab;
    s.databases = c.listed;
    EXPECT_EQ(s.effective_database(), c.used) << c.tab << " with " << c.listed.size() << " listed";
  }
}

TEST_F(Controller, ClosingATabSelectsTheOneInItsPlace) {
  send(em::NewTab{});
  send(em::NewTab{});
  ASSERT_EQ(e.tabs.size(), 3u);
  const std::uint64_t a = e.tabs[0].id, b = e.tabs[1].id, c = e.tabs[2].id;
  send(em::SelectTab{b});
  // The tabs are a, b, c and b is current. With b gone, c moves to the second position and is
  // selected there.
  send(em::CloseTab{b});
  EXPECT_EQ(e.current_tab, c);  // moved into its place
  send(em::NewTab{});
  const std::uint64_t d = e.current_tab;
  send(em::SelectTab{a});
  send(em::CloseTab{d});  // not current
  EXPECT_EQ(e.current_tab, a);
  send(em::SelectTab{c});
  // Only a and c are left and c is at the end, so no tab moves into its place and the selection
  // falls back to a.
  send(em::CloseTab{c});  // the last one
  EXPECT_EQ(e.current_tab, a);
  // Ids that name no tab are ignored, both for closing and for selecting.
  send(em::CloseTab{999});
  EXPECT_EQ(e.tabs.size(), 1u);
  send(em::SelectTab{999});
  EXPECT_EQ(e.current_tab, a);
  // The counter stays past d although d is closed. A late answer addressed to d can therefore not
  // land in a newer tab.
  EXPECT_GT(e.next_tab, d);  // ids are never reused
}

TEST_F(Controller, OnlyTheLatestRunsAnswersAreShown) {
  // Run twice: the first run's connection and outcome are stale.
  run("RETURN 1 AS a");
  const auto first = last_run();
  run("RETURN 2 AS b");
  const auto second = last_run();
  // Each run gets its own generation and the worker's answers carry it back. Tab id and generation
  // must both match before an answer is used.
  EXPECT_NE(first.generation, second.generation);
  send(em::ScriptConnection{tab().id, "bolt-1", first.generation});
  // Were the stale id kept, a cancel would be aimed at the first run's connection instead of the
  // second's.
  EXPECT_EQ(tab().connection_id, std::nullopt);
  send(em::ScriptFinished{tab().id, rows_result({"a"}, {{BoltValue::integer(1)}}), first.generation});
  EXPECT_TRUE(tab().outcome.running());
  send(em::ScriptConnection{tab().id, "bolt-2", second.generation});
  EXPECT_EQ(tab().connection_id, "bolt-2");
  send(em::ScriptFinished{tab().id, rows_result({"b"}, {{BoltValue::integer(2)}}), second.generation});
  ASSERT_EQ(tab().outcome.state, TabOutcome::State::Done);
  EXPECT_EQ(tab().outcome.done->result.columns, std::vector<std::string>{"b"});
  // The connection id is dropped when the run ends, so a later cancel has nothing to aim at.
  EXPECT_EQ(tab().connection_id, std::nullopt);

  // Closing the only tab resets it: the run in flight is never shown for
  // the new text, and its connection is not the tab's to cancel.
  run("RETURN 3 AS c");
  const auto third = last_run();
  // One tab must remain, so it is reset rather than removed. The old run's answers then fail the
  // generation check, and Cancel finds nothing running.
  send(em::CloseTab{tab().id});
  send(em::ScriptConnection{tab().id, "bolt-3", third.generation});
  send(em::Cancel{});
  EXPECT_FALSE(tab().cancelling);
  send(em::ScriptFinished{tab().id, rows_result({"c"}, {}), third.generation});
  EXPECT_EQ(tab().outcome.state, TabOutcome::State::Idle);

  // A :param text ends the run in flight too.
  run("RETURN 4 AS d");
  const auto fourth = last_run();
  run(":param x => 1");
  EXPECT_TRUE(effects.empty());  // no job, no history save
  // The :param script replaced the run, so this answer is stale even though no new job was
  // started.
  send(em::ScriptFinished{tab().id, rows_result({"d"}, {}), fourth.generation});
  EXPECT_EQ(tab().outcome.state, TabOutcome::State::Idle);
  EXPECT_TRUE(tab().params_open);
  EXPECT_NE(tab().params.find("x"), std::string::npos);
  // The answer of a closed tab finds no tab.
  send(em::NewTab{});
  run("RETURN 5");
  const auto fifth = last_run();
  const std::uint64_t gone = tab().id;
  send(em::CloseTab{gone});
  // The id no longer matches a tab, so the answer is dropped, and no tab is created for it.
  send(em::ScriptFinished{gone, rows_result({"e"}, {}), fifth.generation});
  EXPECT_EQ(e.find_tab(gone), nullptr);
}

TEST_F(Controller, ParametersThatCannotBeGivenFailBeforeAnythingConnects) {
  struct Case {
    const char* query;
    const char* params;
    const char* failure;
  };
  const Case cases[] = {
      {"RETURN $id", "", "The query uses $id, which PARAMS does not set. Add it to PARAMS, or run :param id => value."},
      {"RETURN $a, $b", "{}",
       "The query uses $a, $b, which PARAMS does not set. Add them to PARAMS, or run :param a => value."},
      {"RETURN 1", "[1, 2]", "Parameters are a map: {\"name\": value, \u2026}"},
  };
  for (const auto& c : cases) {
    ExploreState s;
    s.tab().query = c.query;
    s.tab().params = c.params;
    // The parameters are checked within this call, before anything is queued or recorded. The
    // panel is opened so that the user sees where to put the missing value. The third case fails
    // although its query uses no parameter: the text has to be a map in any case.
    s.update(em::Run{}, effects, 5);
    EXPECT_EQ(s.tab().outcome.state, TabOutcome::State::Failed) << c.query;
    EXPECT_EQ(s.tab().outcome.failure, c.failure);
    EXPECT_TRUE(s.tab().params_open);
    EXPECT_TRUE(s.history.entries.empty());
    EXPECT_TRUE(effects.empty());
  }
  // A blank text does nothing at all.
  const auto before = tab().run_id;
  run("  \n ");
  EXPECT_EQ(tab().run_id, before);
  EXPECT_EQ(tab().outcome.state, TabOutcome::State::Idle);
}

TEST_F(Controller, ARunRecordsTheEffectiveDatabaseAndSavesHistoryFirst) {
  e.databases = {{"system", true, false}, {"films", true, true}};
  run("  MATCH (n) RETURN n ");
  ASSERT_EQ(effects.size(), 2u);
  // The save comes before the job in the queue, and effects are carried out in order, so the
  // history is written before the query starts.
  ASSERT_TRUE(std::holds_alternative<Effect::SaveFile>(effects[0].effect));
  EXPECT_EQ(std::get<Effect::SaveFile>(effects[0].effect).file, StoredFile::HistoryFile);
  const auto job = last_run();
  // The tab has chosen no database, so the home one, films, is used. The name is settled when the
  // run starts and goes into both the job and the history entry.
  EXPECT_EQ(job.database, "films");
  EXPECT_EQ(job.script, "  MATCH (n) RETURN n ");  // as typed
  ASSERT_EQ(e.history.entries.size(), 1u);
  EXPECT_EQ(e.history.entries[0].database, "films");
  // The history keeps the trimmed text, while the job above gets it exactly as typed.
  EXPECT_EQ(e.history.entries[0].query, "MATCH (n) RETURN n");
}

TEST_F(Controller, CancelWaitsForTheConnectionAndTellsWhyNothingStopped) {
  run("CALL slow()");
  const auto job = last_run();
  send(em::Cancel{});
  // Without a connection id there is nothing to name to the server, so no job is queued and the
  // tab does not wait.
  EXPECT_EQ(e.error_notice, "The query is still connecting; try again in a moment.");
  EXPECT_FALSE(tab().cancelling);
  EXPECT_EQ(count_jobs<worker_request::CancelQuery>(), 0);
  e.error_notice.reset();
  send(em::ScriptConnection{tab().id, "bolt-9", job.generation});
  send(em::Cancel{});
  EXPECT_TRUE(tab().cancelling);
  EXPECT_EQ(count_jobs<worker_request::CancelQuery>(), 1);
  // The count stays at 1 because a request is already out. A second one is accepted only after the
  // first has come back empty.
  send(em::Cancel{});  // already asked
  EXPECT_EQ(count_jobs<worker_request::CancelQuery>(), 1);
  // Zero while waiting: try again.
  send(em::CancelFinished{tab().id, std::uint64_t{0}});
  EXPECT_EQ(e.error_notice, "Nothing to cancel yet: the server has not listed the query. Try again.");
  EXPECT_FALSE(tab().cancelling);
  e.error_notice.reset();
  // Zero when no longer waiting changes nothing.
  send(em::CancelFinished{tab().id, std::uint64_t{0}});
  EXPECT_EQ(e.error_notice, std::nullopt);
  // A failure says so, in whatever state.
  send(em::CancelFinished{tab().id, std::unexpected(std::string("refused"))});
  EXPECT_EQ(e.error_notice, "Could not cancel the query: refused");
  e.error_notice.reset();
  // A count: the stopped query's own answer ends the run, worded for a cancel.
  send(em::Cancel{});
  // A count of 1 does not end the run. The tab stays in cancelling until the query's own answer
  // arrives, and that flag is what makes the failure below read as a cancel.
  send(em::CancelFinished{tab().id, std::uint64_t{1}});
  EXPECT_TRUE(tab().cancelling);
  EXPECT_EQ(e.error_notice, std::nullopt);
  send(em::ScriptFinished{tab().id, std::unexpected(std::string("Transaction Terminated by user")), job.generation});
  EXPECT_EQ(tab().outcome.failure, "Cancelled. The statement was stopped and its changes rolled back.");
  // Without a cancel the server's text stands.
  run("CALL slow()");
  const auto again = last_run();
  // The same server text as before, now without a cancel: it is shown unchanged, so the flag from
  // the previous run did not carry over.
  send(em::ScriptFinished{tab().id, std::unexpected(std::string("Transaction Terminated by user")), again.generation});
  EXPECT_EQ(tab().outcome.failure, "Transaction Terminated by user");
}

TEST_F(Controller, TheViewFollowsTheResultUnlessTheUserChoseOne) {
  // Plays a complete run for each result, so the view is decided anew each time.
  const auto finish = [&](PreparedResultPtr r) {
    run("RETURN 1");
    send(em::ScriptFinished{tab().id, std::move(r), last_run().generation});
  };
  finish(rows_result({"n"}, {{node(1, "Person")}}));
  EXPECT_EQ(tab().view, ResultView::Graph);
  finish(rows_result({"x"}, {{BoltValue::integer(1)}}));
  EXPECT_EQ(tab().view, ResultView::Table);
  finish(rows_result({"p"}, {{BoltValue::structure(0x58, {BoltValue::integer(7203), BoltValue::float64(1), BoltValue::float64(2)})}}));
  EXPECT_EQ(tab().view, ResultView::Spatial);
  send(em::SetResultView{ResultView::Json});
  // A view picked by the user sticks: the next result holds a node, which would select Graph, and
  // Json stays.
  EXPECT_TRUE(tab().view_chosen);
  finish(rows_result({"n"}, {{node(1, "Person")}}));
  EXPECT_EQ(tab().view, ResultView::Json);
  // A plan always shows as one, and a plain result after it is chosen for.
  ScriptOutcome planned;
  // An empty plan is enough. That a plan is present decides, not what is in it.
  planned.result.plan = Plan{};
  finish(std::make_shared<const PreparedResult>(prepare_result(planned)));
  EXPECT_EQ(tab().view, ResultView::Plan);
  finish(rows_result({"x"}, {{BoltValue::integer(1)}}));
  // With the earlier Json choice still in force this would be Json, so showing the plan has ended
  // that choice.
  EXPECT_EQ(tab().view, ResultView::Table);
}

TEST_F(Controller, AWriteReadsTheSchemaAndADatabaseCommandListsAgain) {
  run("create (n:Film)");
  const auto job = last_run();
  ScriptOutcome o;
  // The listing follows from this flag in the outcome; the schema read follows from the query
  // being a write, here in lower case.
  o.changes_databases = true;
  send(em::ScriptFinished{tab().id, std::make_shared<const PreparedResult>(prepare_result(o)), job.generation});
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_EQ(count_jobs<worker_request::ListDatabases>(), 1);
  EXPECT_EQ(count_jobs<worker_request::ReadSchema>(), 1);
  // The listing is queued ahead of the schema read, so the databases are asked for first.
  EXPECT_TRUE(std::holds_alternative<worker_request::ListDatabases>(std::get<Effect::RunJob>(effects[0].effect).job.request));
  effects.clear();
  // A failure has no follow-ups.
  run("CREATE (n)");
  // last_run empties the queue while the message is being built, so what is in it afterwards could
  // only come from the failed answer.
  send(em::ScriptFinished{tab().id, std::unexpected(std::string("no")), last_run().generation});
  EXPECT_TRUE(effects.empty());
}

TEST(Outcome, WriteTestSummaryAndPlanPrefix) {
  struct W {
    const char* text;
    bool write;
  };
  // The check goes by the text alone, whatever its case. It says yes to n.created and no to
  // n.settled, so a yes means that the query may write, not that it does.
  for (const W& w : {W{"match (n) set n.a = 1", true}, W{"MATCH (n) RETURN n.settled", false},
                     W{"MATCH (n) WHERE n.created > 1 RETURN n", true}, W{"call qdb.restore('x')", true},
                     W{"RETURN 1", false}, W{"load csv from 'f' as r return r", true}}) {
    EXPECT_EQ(looks_like_write(w.text), w.write) << w.text;
  }
  PreparedResult r;
  r.result.rows.resize(1);
  r.elapsed_ms = 12;
  r.statements = 1;
  // A single statement is not mentioned, nor are nodes and relationships while the graph has none.
  EXPECT_EQ(result_summary(r), "1 row \u00b7 12 ms");
  r.result.rows.clear();
  r.graph_nodes = 1;
  r.statements = 3;
  r.result.truncated = true;
  // Once there is a node both graph counts appear, even the 0 for relationships, and more than one
  // statement is worth a mention.
  EXPECT_EQ(result_summary(r), "0 rows \u00b7 1 node \u00b7 0 rels \u00b7 12 ms \u00b7 3 statements \u00b7 truncated at 1000");
  // A write's counters close the line, in a fixed order, only those not 0.
  r.result.truncated = false;
  r.statements = 1;
  r.graph_nodes = 0;
  // The counters are given with properties first, and the line still puts nodes, relationships and
  // properties in its own order. labels-added is 0 and is left out.
  r.result.counters = {{"properties-set", 3}, {"nodes-created", 2}, {"relationships-created", 1}, {"labels-added", 0}};
  EXPECT_EQ(result_summary(r), "0 rows \u00b7 12 ms \u00b7 2 nodes created \u00b7 1 relationship created \u00b7 3 properties set");
  struct Case {
    std::vector<std::pair<std::string, std::int64_t>> counters;
    std::string_view text;
  };
  const Case cases[] = {{{}, ""},
                        {{{"nodes-deleted", 1}, {"relationships-deleted", 4}}, "1 node deleted \u00b7 4 relationships deleted"},
                        {{{"labels-added", 1}, {"labels-removed", 2}}, "1 label added \u00b7 2 labels removed"},
                        {{{"indexes-added", 1}, {"constraints-removed", 1}}, "1 index created \u00b7 1 constraint removed"},
                        {{{"unknown-counter", 5}}, ""}};
  // The noun follows the count: 1 node but 4 relationships. A counter without a known wording adds
  // nothing, so a server may send new ones without upsetting the line.
  for (const Case& c : cases) EXPECT_EQ(write_outcome_text(c.counters), c.text);
  // An existing prefix is replaced and not stacked, whatever its case. The space before the query
  // goes, while the space at its end stays.
  EXPECT_EQ(with_plan_prefix("  profile\n MATCH (n) RETURN n ", "EXPLAIN"), "EXPLAIN MATCH (n) RETURN n ");
  // The prefix has to be a whole word, so EXPLAINED is kept as part of the query.
  EXPECT_EQ(with_plan_prefix("EXPLAINED", "PROFILE"), "PROFILE EXPLAINED");
}

TEST(Outcome, TheStreamedJsonTextIsTheDocumentsText) {
  const BoltValue rel = BoltValue::structure(0x52, {BoltValue::integer(9), BoltValue::integer(1), BoltValue::integer(2),
                                                    BoltValue::string("KNOWS"), BoltValue::map({})});
  struct Case {
    std::vector<std::string> columns;
    std::vector<BoltValue::List> rows;
  };
  // The cases hold what the two writers could treat differently: no columns, rows without columns,
  // a repeated column name, a row shorter than the header, quotes and control characters, NaN,
  // bytes, nested empty lists, and graph values.
  const Case cases[] = {
      {{}, {}},
      {{"a"}, {}},
      {{}, {{}, {}}},
      {{"a", "b", "a"},
       {{BoltValue::integer(-3), BoltValue::float64(2.0), BoltValue::string("q\"\n\x01😀")},
        {BoltValue::float64(std::nan("")), BoltValue::boolean(true)},
        {BoltValue::bytes({1, 255}), BoltValue::list({}), BoltValue::list({BoltValue::list({BoltValue::null()})})},
        {BoltValue::map({{"k", BoltValue::integer(1)}}), node(1, "Person"), rel}}},
  };
  for (const auto& c : cases) {
    // The text is written in two ways, straight from the rows and by way of a document. They have
    // to agree byte for byte, so a change to the format of one needs the same change in the other.
    EXPECT_EQ(result_json_text(c.columns, c.rows, true), json_pretty_text(result_to_json(c.columns, c.rows, true)))
        << c.columns.size() << " columns";
  }
}

TEST(Outcome, TheJsonViewCutsAtACharacterBoundary) {
  // Exactly the cap: whole. One more byte with a character across the cap:
  // the cut ends before that character.
  std::string exact(kJsonDisplayCap, 'a');
  EXPECT_EQ(json_display_cut(exact), kJsonDisplayCap);
  // The character starts two bytes before the cap. Cut down to cap + 1 bytes, the text ends with
  // its first three bytes, the last of them overwritten with another continuation byte. The byte
  // at the cap and the one before it are then both continuation bytes, so the cut moves back two,
  // to the character's start.
  std::string over(kJsonDisplayCap - 2, 'a');
  over += "\U0001F600";  // four bytes across the cap
  ASSERT_EQ(over.size(), kJsonDisplayCap + 2);
  over.resize(kJsonDisplayCap + 1);
  over.back() = '\x80';
  EXPECT_EQ(json_display_cut(over), kJsonDisplayCap - 2);
  std::string two(kJsonDisplayCap - 1, 'a');
  // The cap is 2,097,152 bytes and the text one byte longer. The first byte of the last character
  // sits just before the cap, so the cut moves back one, to 2,097,151.
  two += "\u00e9";  // two bytes: the second is byte 2,097,152
  ASSERT_EQ(two.size(), kJsonDisplayCap + 1);
  EXPECT_EQ(json_display_cut(two), kJsonDisplayCap - 1);
}

TEST_F(Controller, ChoosingAServerResetsWhatIsKnownOfItAndTheTabsDatabases) {
  e.connections = {SavedConnection{"c1", "One", "bolt://a:7687", "qdb", "films", std::nullopt},
                   SavedConnection{"c2", "Two", "bolt://b:7687", "qdb", "", std::nullopt}};
  send(em::NewTab{});
  send(em::ChooseServer{"c1"});
  // Every tab takes over the connection's database, not just the current one, since names chosen
  // on another server may not exist here.
  for (const auto& t : e.tabs) EXPECT_EQ(t.database, "films");
  EXPECT_EQ(count_jobs<worker_request::ListDatabases>(), 1);
  effects.clear();
  send(em::DatabasesListed{std::pair{std::string("Quarvel/2.1.5"), std::vector<DatabaseInfo>{{"films", true, true}}}});
  // With the list known, the effective database is settled, so its schema can be read.
  EXPECT_EQ(count_jobs<worker_request::ReadSchema>(), 1);
  effects.clear();
  // The same server again keeps the list and still lists again.
  send(em::ChooseServer{"c1"});
  // Choosing the same server again works as a refresh: the old list stays in view until the new
  // answer arrives.
  EXPECT_EQ(e.databases.size(), 1u);
  EXPECT_EQ(count_jobs<worker_request::ListDatabases>(), 1);
  // Deleting the selected connection goes back to the local instance.
  send(em::DeleteConnection{"c1"});
  // An unset selection stands for the local instance. The tabs drop films as well, since it
  // belonged to the deleted connection.
  EXPECT_EQ(e.selected_server, std::nullopt);
  EXPECT_TRUE(e.databases.empty());
  for (const auto& t : e.tabs) EXPECT_EQ(t.database, "");
  // A failed listing empties the list and keeps the description.
  send(em::ChooseServer{"c2"});
  e.server_description = "kept";
  send(em::DatabasesListed{std::unexpected(std::string("refused"))});
  EXPECT_EQ(e.list_error, "refused");
  // The description comes with a successful answer only, so a failed one has nothing to replace it
  // with.
  EXPECT_EQ(e.server_description, "kept");
}

TEST_F(Controller, ConnectionNamesAreCheckedAndMovesKeepTheOthersOrder) {
  e.connections = {SavedConnection{"c1", "One", "bolt://a:7687", "qdb", "", std::nullopt},
                   SavedConnection{"c2", "Two", "bolt://b:7687", "qdb", "", std::nullopt},
                   SavedConnection{"c3", "Three", "bolt://c:7687", "qdb", "", std::nullopt}};
  struct Case {
    std::string name;
    std::optional<std::string> notice;
  };
  // The limit is inclusive: 120 characters pass and 121 do not. The name is trimmed first, so
  // three spaces count as no name.
  const Case cases[] = {{"   ", "Give the connection a name."},
                        {std::string(121, 'x'), "Connection names can be up to 120 characters."},
                        {std::string(120, 'x'), std::nullopt},
                        {" \u00e9t\u00e9 ", std::nullopt}};
  for (const auto& c : cases) {
    // Clearing the notice for each case keeps a refusal from an earlier row from being taken for
    // one of this row.
    e.error_notice.reset();
    send(em::RenameConnection{"c1", c.name});
    EXPECT_EQ(e.error_notice, c.notice) << c.name.size();
  }
  EXPECT_EQ(e.connections[0].name, "\u00e9t\u00e9");
  // Position 3 in a list of three means after the last, so c1, c2, c3 becomes c2, c3, c1. Moving
  // c1 to 0 then restores the first order.
  send(em::MoveConnection{"c1", 3});
  EXPECT_EQ(e.connections[2].id, "c1");
  send(em::MoveConnection{"c1", 0});
  EXPECT_EQ(e.connections[0].id, "c1");
  EXPECT_EQ(e.connections[1].id, "c2");
}

TEST_F(Controller, TheConnectionFormKeepsWhatIsBeingTested) {
  e.connections = {SavedConnection{"c1", "One", "bolt://a:7687", "qdb", "films", "/ca.pem"}};
  send(em::OpenConnectionForm{"c1"});
  ASSERT_TRUE(e.connection_form);
  EXPECT_EQ(e.connection_form->ca_file, "/ca.pem");
  // A saved connection holds no password, so the form opens with an empty one for the user to fill
  // in.
  EXPECT_EQ(e.connection_form->password, "");
  EXPECT_EQ(e.connection_form->editing, "c1");
  send(em::OpenConnectionForm{"gone"});
  // An id that names no connection closes the form that was open, so c1's details are not left on
  // screen under another request.
  EXPECT_FALSE(e.connection_form);
  // Without an id, the number picks the preset for a new connection; 0 is the Docker one.
  send(em::OpenConnectionForm{std::nullopt, 0});
  ASSERT_TRUE(e.connection_form);
  EXPECT_EQ(e.connection_form->name, "Docker");
  ConnectionForm edited = *e.connection_form;
  edited.password = "secret";
  send(em::EditConnectionForm{edited});
  send(em::TestAndSave{});
  EXPECT_TRUE(e.connection_form->testing);
  edited.endpoint = "bolt://elsewhere:1";
  // What is being tested has to be what gets saved after a success, so the form is frozen until
  // the answer arrives.
  send(em::EditConnectionForm{edited});
  EXPECT_EQ(e.connection_form->endpoint, "bolt://localhost:7687");  // dropped while testing
  EXPECT_EQ(e.connection_form->password, "secret");
}

TEST_F(Controller, SavingTheSelectedConnectionResetsWhatIsKnownOfIt) {
  e.connections = {SavedConnection{"c1", "One", "bolt://a:7687", "qdb", "films", std::nullopt}};
  send(em::ChooseServer{"c1"});
  send(em::DatabasesListed{std::pair{std::string("Quarvel/2.1.5"), std::vector<DatabaseInfo>{{"films", true, true}}}});
  // The tab has moved away from the connection's database, which shows below that saving overrides
  // a choice made in the tab.
  tab().database = "other";
  send(em::OpenConnectionForm{"c1"});
  e.connection_form->database = "music";
  auto saved = e.save_connection_form(5);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(e.selected_server, "c1");
  // The saved details may now lead to another server, so the old list and description no longer
  // hold. The selection stays, as the connection keeps its id.
  EXPECT_TRUE(e.databases.empty());
  EXPECT_EQ(e.server_description, std::nullopt);
  EXPECT_EQ(tab().database, "music");
  // The first save closed the form, so there is nothing left to save and the call returns an
  // error.
  EXPECT_FALSE(e.save_connection_form(6).has_value());  // the form is closed
}

TEST_F(Controller, GraphWorkRunsAgainstTheEffectiveDatabase) {
  e.databases = {{"system", true, false}, {"films", true, true}};
  // The tab has no database of its own, so films, the home one, is filled into all three requests.
  // The ids, values and edits pass through as given.
  send(em::ExpandNode{4, 7});
  send(em::SaveProperties{ElementRef{ElementKind::Relationship, 3}, {{"k", BoltValue::integer(1)}}, 4});
  send(em::ApplyGraphEdit{GraphEdit{GraphEdit::Kind::AddLabel, {ElementKind::Node, 7}, "Film"}, 4});
  ASSERT_EQ(effects.size(), 3u);
  // Reads the queue at the time of the call, so the same lambda serves again after the effects are
  // cleared.
  const auto request = [&](std::size_t i) { return std::get<Effect::RunJob>(effects[i].effect).job.request; };
  EXPECT_EQ(request(0), WorkerRequest(worker_request::ExpandNode{"films", 4, 7}));
  EXPECT_EQ(request(1), WorkerRequest(worker_request::SetProperties{ElementKind::Relationship, 3, "films",
                                                                    {{"k", BoltValue::integer(1)}}, 4}));
  EXPECT_EQ(request(2), WorkerRequest(worker_request::ApplyEdit{
                            GraphEdit{GraphEdit::Kind::AddLabel, {ElementKind::Node, 7}, "Film"}, "films", 4}));
  effects.clear();
  // An empty choice reads the server's default schema, not the effective one.
  send(em::SetDatabase{""});
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_EQ(request(0), WorkerRequest(worker_request::ReadSchema{""}));
}

TEST_F(Controller, HistoryMessagesSaveAndOpeningUnlinksTheTab) {
  run("RETURN 1");
  run("RETURN 2");
  effects.clear();
  // The newest entry comes first, so index 1 is RETURN 1.
  send(em::ToggleFavourite{1});
  EXPECT_TRUE(e.history.entries[1].favourite);
  send(em::ToggleFavourite{9});
  // Index 9 names no entry, yet that message queues a save as well: two toggles, two effects.
  EXPECT_EQ(effects.size(), 2u);
  send(em::ClearHistory{});
  // Clearing spares favourites, so the marked RETURN 1 is the one entry left and moves to index 0.
  ASSERT_EQ(e.history.entries.size(), 1u);
  EXPECT_EQ(e.history.entries[0].query, "RETURN 1");
  effects.clear();
  tab().link = SnippetLink{"col", "snip"};
  tab().title = "Snippet";
  send(em::OpenHistoryEntry{0});
  EXPECT_EQ(tab().query, "RETURN 1");
  // Opening an entry cuts the tie to the snippet, so the new text is not taken for an edit of it.
  // The snippet's title goes too, and the tab is named after its query.
  EXPECT_EQ(tab().link, std::nullopt);
  EXPECT_EQ(query_tab_title(tab()), "RETURN 1");
  // Opening only fills the tab; the query does not run until the user asks for it.
  EXPECT_TRUE(effects.empty());
}

TEST(QueryTabMarkers, UntouchedAndClean) {
  Library lib;
  QueryTab t = QueryTab::make(1, std::nullopt, "  \n");
  // White space alone counts as no text.
  EXPECT_TRUE(tab_is_untouched(t));
  // This text matches, apart from the space around it, a query that counts as clean without being
  // linked to a snippet.
  t.query = " MATCH (n)-[r]->(m) RETURN n, r, m LIMIT 50\n";
  EXPECT_TRUE(tab_is_clean(lib, t));
  t.query = "RETURN 1";
  EXPECT_FALSE(tab_is_untouched(t));
  // The link alone makes the tab touched, even with its text empty again.
  t.link = SnippetLink{"gone", "gone"};
  t.query = "";
  EXPECT_FALSE(tab_is_untouched(t));
  EXPECT_FALSE(tab_is_clean(lib, t));  // its snippet was deleted
}

TEST(LogBufferLimit, The10001stLinePushesOutTheFirst) {
  LogBuffer log;
  for (int i = 0; i < 10001; ++i) log.push(LogLine{std::to_string(i), i, LogSource::App, LogLevel::Info});
  EXPECT_EQ(log.lines.size(), 10000u);
  EXPECT_EQ(log.dropped, 1u);
  EXPECT_EQ(log.lines.front().text, "1");
  EXPECT_EQ(log.lines.back().text, "10000");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
