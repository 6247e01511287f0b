/*
 * Checks how a multi-statement script is cut up, run and cancelled. Two table tests cover the text
 * functions alone: splitting at semicolons with starting line numbers, and recognising database
 * administration commands. The fixture then gives each remaining test its own server, where
 * run_script executes the pieces in order and reports its connection id through a callback. That
 * id links the last two parts: cancel_query uses it from another thread to end a statement that is
 * still running.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "client/query.h"
#include "server/bolt_server.h"
#include "test_server.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;
using namespace std::chrono_literals;

TEST(SplitStatements, CutsAtSemicolonsOutsideQuotesAndComments) {
  using S = std::vector<ScriptStatement>;
  struct Case {
    const char* name;
    std::string_view script;
    S statements;
  };
  const Case cases[] = {
      {"two lines", "RETURN 1;\nRETURN 2", S{{"RETURN 1", 1}, {"RETURN 2", 2}}},
      {"trailing and doubled", "RETURN 1;;\n; ;", S{{"RETURN 1", 1}}},
      {"single quote", "RETURN 'a;b'", S{{"RETURN 'a;b'", 1}}},
      {"double quote", "RETURN \"a;b\"; RETURN 2", S{{"RETURN \"a;b\"", 1}, {"RETURN 2", 1}}},
      {"escaped quote", "RETURN 'it\\'s;' ;X", S{{"RETURN 'it\\'s;'", 1}, {"X", 1}}},
      {"backtick", "MATCH (`a;``b`) RETURN 1", S{{"MATCH (`a;``b`) RETURN 1", 1}}},
      {"line comment", "RETURN 1 // no; split\n;RETURN 2", S{{"RETURN 1 // no; split", 1}, {"RETURN 2", 2}}},
      {"nested block", "/* a /* b */ ; */\nRETURN 1", S{{"/* a /* b */ ; */\nRETURN 1", 2}}},
      {"comments first", "// one\n// two\n  MATCH (n)\nRETURN n", S{{"// one\n// two\n  MATCH (n)\nRETURN n", 3}}},
      {"only comments dropped", "RETURN 1; /* x */ // y\n;RETURN 2", S{{"RETURN 1", 1}, {"RETURN 2", 2}}},
      {"slash is content", "RETURN 4/2;", S{{"RETURN 4/2", 1}}},
      {"line feed in a string", "RETURN 'a\nb';\nRETURN 3", S{{"RETURN 'a\nb'", 1}, {"RETURN 3", 3}}},
      {"unicode space", "\u3000RETURN 1\u3000;", S{{"RETURN 1", 1}}},
      {"line comment to the end", "RETURN 1 // end", S{{"RETURN 1 // end", 1}}},
      {"empty", "", S{}},
  };
  for (const auto& c : cases) {
    auto r = split_statements(c.script);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.statements) << c.name;
  }
  const std::pair<std::string_view, std::string_view> errors[] = {
      {"RETURN 1;\n\nRETURN 'open", "unterminated string literal starting on line 3"},
      {"RETURN \"x\\\"", "unterminated string literal starting on line 1"},
      {"MATCH (`a``", "unterminated backtick-quoted identifier starting on line 1"},
      {"RETURN 1\n/* outer\n/* inner */\n", "unterminated block comment starting on line 2"},
  };
  for (const auto& [script, error] : errors) {
    auto r = split_statements(script);
    ASSERT_FALSE(r) << script;
    EXPECT_EQ(r.error(), error);
  }
}

// Words are compared without regard to case and may be separated by Unicode spaces. "OR REPLACE"
// and "COMPOSITE" may stand before DATABASE, but text that ends before that word is no database
// command.
TEST(IsDatabaseCommand, KnowsTheAdministrationStatements) {
  const std::pair<std::string_view, bool> cases[] = {
      {"create database films", true},
      {"CREATE OR REPLACE DATABASE films", true},
      {"STOP DATABASE films", true},
      {"start database films", true},
      {"DROP DATABASE films IF EXISTS", true},
      {"ALTER COMPOSITE DATABASE c SET ALIAS", true},
      {"ALTER DATABASE films SET ACCESS READ ONLY", true},
      {"CREATE (n:Database)", false},
      {"DROP INDEX films", false},
      {"CREATE OR REPLACE", false},
      {"CREATE", false},
      {"\u3000CREATE\u3000DATABASE x", true},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_database_command(text), expected) << text;
}

class Scripts : public ::testing::Test {
 protected:
  // Runs before each test, so nodes created by one test cannot change another's counts. A failed
  // ASSERT here also keeps the test body from running.
  void SetUp() override {
    server_ = test::start_test_server();
    ASSERT_TRUE(server_);
    target_ = ServerTarget{test::bolt_url(*server_), "neo4j", "secretpass", std::nullopt};
  }
  std::unique_ptr<server::BoltServer> server_;
  ServerTarget target_;
};

TEST_F(Scripts, RunsEachStatementAndStopsAtTheFirstFailure) {
  std::vector<std::string> ids;
  const auto report = [&](const std::string& id) { ids.push_back(id); };
  auto empty = run_script(target_, "", " // nothing\n", {}, report);
  EXPECT_EQ(empty.error(), "Enter a Cypher statement to run.");
  EXPECT_TRUE(ids.empty());

  const std::string script =
      "CREATE (:Step {n: 1});\n"
      "CREATE (:Step {n: $n});\n"
      "\n"
      "RETURN nope(;\n"
      "CREATE (:Step {n: 4});\n"
      "CREATE (:Step {n: 5})";
  auto failed = run_script(target_, "", script, {{"n", BoltValue::integer(2)}}, report);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("statement 3 of 5 (starting on line 4) failed after 2 completed: ")) << failed.error();
  // The id is reported once per script, not once per statement: three statements were attempted,
  // yet one id arrived.
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_FALSE(ids[0].empty());

  auto counted = run_script(target_, "", "MATCH (s:Step) RETURN count(s) AS c, sum(s.n) AS total", {}, report);
  ASSERT_TRUE(counted) << counted.error();
  // Completed statements are kept after the failure and later ones never run, so the nodes are 1
  // and 2: a count of 2 and a sum of 3. Nodes 4 and 5 would have raised both.
  EXPECT_EQ(counted->result.rows.at(0), (BoltValue::List{BoltValue::integer(2), BoltValue::integer(3)}));
  EXPECT_EQ(counted->statements, 1u);
  EXPECT_FALSE(counted->changes_databases);

  auto one_bad = run_script(target_, "", "RETURN nope(", {}, report);
  ASSERT_FALSE(one_bad);
  // A script of one statement gives the bare error, without the position prefix.
  EXPECT_FALSE(one_bad.error().starts_with("statement ")) << one_bad.error();

  // Only the last statement's result is returned, hence column y. Its 1500 rows exceed the limit,
  // so the result is cut and marked as truncated.
  auto last_kept = run_script(target_, "", "UNWIND range(1, 5) AS x RETURN x; UNWIND range(1, 1500) AS y RETURN y", {}, report);
  ASSERT_TRUE(last_kept) << last_kept.error();
  EXPECT_EQ(last_kept->statements, 2u);
  EXPECT_EQ(last_kept->result.columns, std::vector<std::string>{"y"});
  EXPECT_EQ(last_kept->result.rows.size(), kScriptMaxRows);
  EXPECT_TRUE(last_kept->result.truncated);
}

TEST_F(Scripts, ALongStatementIsCancelledFromASecondConnection) {
  // Carries the connection id from the worker thread to this one. A promise can be set only once,
  // so this relies on the id being reported once per script.
  std::promise<std::string> id;
  auto running = std::async(std::launch::async, [&] {
    // A write runs to its end before its answer, so the server lists it
    // while the client waits (a read may be streamed as it is pulled).
    return run_script(target_, "",
                      "UNWIND range(1, 100000) AS a UNWIND range(1, 100000) AS b WITH a WHERE a < 0 "
                      "CREATE (:Never) RETURN count(a)",
                      {}, [&](const std::string& c) { id.set_value(c); });
  });
  const std::string connection = id.get_future().get();
  std::uint64_t cancelled = 0;
  // The statement is listed once the server has started it.
  for (int i = 0; i < 200 && cancelled == 0; ++i) {
    // Zero means that nothing was running under that id and is not an error, which lets the loop
    // poll, sleeping up to 200 times 20 ms, about 4 seconds.
    auto r = cancel_query(target_, connection);
    ASSERT_TRUE(r) << r.error();
    cancelled = *r;
    if (cancelled == 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(cancelled, 1u);
  // Waits for the script to end, so the last cancel finds nothing left to stop and returns 0.
  auto outcome = running.get();
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(outcome.error().empty());
  EXPECT_EQ(cancel_query(target_, connection), 0u);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
