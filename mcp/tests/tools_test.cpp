/*
 * Checks how call_tool answers good and bad calls, first without any server and then against a
 * real test server. The early tests use a config whose port refuses connections, so the text of an
 * answer shows whether a tool rejected its arguments or went on to connect. Parameter conversion,
 * administration-word matching and the budget cutter are tested directly through their own
 * functions. The last two tests each start a server, create users through admin-cypher and then
 * call tools as those users. A refusal inside a tool comes back as a ToolResult with is_error set,
 * while a failed sign-in comes back as the error side of the result.
 */
#include "tools.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "driver_test_util.h"
#include "format.h"

namespace qdb::mcp {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;
using driver::ClientMap;
using driver::ClientValue;

// A port nothing listens on: any tool that connects says so, so a refusal
// text proves the check came before the connection.
McpConfig dead_config() {
  // The two-second time-out bounds the cases that do try to connect. Administration tools are on
  // here so that a test can switch them off, or set read_only beside them, and see what each
  // setting hides.
  McpConfig c;
  c.bolt_uri = "bolt://127.0.0.1:1";
  c.connect_timeout = 2s;
  c.admin_tools = true;
  return c;
}

const BasicCredentials kAdmin{"neo4j", "secretpass", {}};

// A missing result is recorded as a test failure and replaced by a default ToolResult, so the
// caller can go on to its own checks. Calls that are meant to fail at sign-in must therefore use
// call_tool directly.
ToolResult must_call(const McpConfig& config, std::string_view name, const Json& args,
                     const BasicCredentials& who = kAdmin) {
  auto r = call_tool(config, who, name, args);
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().message);
  return r ? *r : ToolResult{};
}

// Runs one table of calls over three configs that differ in a single flag each: the plain one, one
// with read_only set and one with admin_tools cleared.
TEST(ToolCalls, ArgumentRefusalsComeFirst) {
  const McpConfig config = dead_config();
  McpConfig read_only = config;
  read_only.read_only = true;
  McpConfig no_admin = config;
  no_admin.admin_tools = false;
  // One call and its expected refusal. A null text means the arguments are acceptable, so the call
  // must get as far as the failed connection.
  struct Case {
    const McpConfig* config;
    const char* tool;
    const char* args;
    const char* text;
  };
  // With read_only set, admin-cypher is unknown even though admin_tools is still true, while
  // terminate-query stays known and reaches its argument check. A max_rows of 10.0 is refused
  // because JSON stores it as a floating-point number, and a database of blanks is accepted, which
  // the last case shows by reaching the connection.
  const Case cases[] = {
      {&config, "read_cypher", "{}", "unknown tool `read_cypher`"},
      {&config, "Read-Cypher", "{}", "unknown tool `Read-Cypher`"},
      {&read_only, "write-cypher", R"j({"query":"CREATE ()"})j", "unknown tool `write-cypher`"},
      {&read_only, "admin-cypher", R"j({"query":"SHOW USERS"})j", "unknown tool `admin-cypher`"},
      {&read_only, "terminate-query", R"j({"query_id":""})j",
       "`query_id` is required and must be a non-empty string"},
      {&no_admin, "admin-cypher", R"j({"query":"SHOW USERS"})j", "unknown tool `admin-cypher`"},
      {&config, "read-cypher", "{}", "`query` is required and must be a non-empty string"},
      {&config, "read-cypher", R"j({"query":" \u3000 "})j", "`query` is required and must be a non-empty string"},
      {&config, "read-cypher", R"j({"query":7})j", "`query` is required and must be a non-empty string"},
      {&config, "terminate-query", R"j({"query_id":""})j", "`query_id` is required and must be a non-empty string"},
      {&config, "read-doc", R"j({"path":null})j", "`path` is required and must be a non-empty string"},
      {&config, "read-cypher", R"j({"query":"RETURN 1","database":7})j", "`database` must be a string"},
      {&config, "get-schema", R"j({"database":[]})j", "`database` must be a string"},
      {&config, "read-cypher", R"j({"query":"RETURN 1","max_rows":0})j", "`max_rows` must be a positive integer"},
      {&config, "read-cypher", R"j({"query":"RETURN 1","max_rows":-3})j", "`max_rows` must be a positive integer"},
      {&config, "read-cypher", R"j({"query":"RETURN 1","max_rows":2.5})j", "`max_rows` must be a positive integer"},
      {&config, "read-cypher", R"j({"query":"RETURN 1","max_rows":10.0})j", "`max_rows` must be a positive integer"},
      {&config, "write-cypher", R"j({"query":"RETURN 1","max_rows":"10"})j", "`max_rows` must be a positive integer"},
      // Order: params before max_rows before database.
      {&config, "read-cypher", R"j({"query":"RETURN 1","params":[],"max_rows":0,"database":1})j",
       "`params` must be a JSON object"},
      {&config, "read-cypher", R"j({"query":"RETURN 1","params":"[1]"})j", "`params` must be a JSON object"},
      {&config, "read-cypher", R"j({"query":"RETURN 1","params":3})j", "`params` must be a JSON object"},
      {&config, "read-cypher", R"j({"query":"RETURN 1","params":"{\"a\":1} x"})j", "`params` must be a JSON object"},
      {&config, "explain-cypher", R"j({"query":"  pRoFiLe MATCH (n) RETURN n"})j",
       "PROFILE runs the query; explain-cypher only plans it. Remove PROFILE."},
      {&config, "admin-cypher", R"j({"query":"MATCH (n) RETURN n"})j",
       "admin-cypher runs user, role, privilege and database administration only; use read-cypher or write-cypher "
       "for graph queries"},
      {&read_only, "read-cypher", R"j({"query":"SHOW TRANSACTIONS YIELD transactionId TERMINATE  TRANSACTIONS 'x'"})j",
       "read-cypher cannot end queries or transactions on a read-only endpoint"},
      {&read_only, "read-cypher", R"j({"query":"CALL `dbms`.killQuery('q-1')"})j",
       "read-cypher cannot end queries or transactions on a read-only endpoint"},
      // Every connecting tool names the unreachable server.
      {&config, "list-queries", "{}", nullptr},
      {&config, "read-cypher", R"j({"query":"RETURN 1","database":"   "})j", nullptr},
  };
  for (const auto& c : cases) {
    const ToolResult r = must_call(*c.config, c.tool, Json::parse(c.args));
    EXPECT_TRUE(r.is_error) << c.tool << " " << c.args;
    // A refused or unconnected call must report no rows.
    EXPECT_EQ(r.rows, 0u);
    // Refusals are compared whole. For a failed connection just the start is fixed, since the rest
    // describes the network error.
    if (c.text != nullptr) {
      EXPECT_EQ(r.text, c.text) << c.tool << " " << c.args;
    } else {
      EXPECT_TRUE(r.text.starts_with("Quarvel DB is unavailable: ")) << c.tool << ": " << r.text;
    }
  }
}

// Matching has to ignore case and accept leading blanks of several kinds, among them a no-break
// space and a tab between words.
TEST(ToolCalls, AdministrationWords) {
  for (const char* yes : {"show users", "SHOW USERS", "CREATE OR REPLACE DATABASE films", "GRANT ROLE reader TO a",
                          "\u00a0drop\tuser x", "rename role a TO b", "alter current user set password from 'a' to 'b'"}) {
    EXPECT_TRUE(is_admin_statement(yes)) << yes;
  }
  // Schema commands such as CREATE INDEX do not count as administration. A lone SHOW, an empty
  // text and an unfinished "create or" must give false too, so the matcher has to cope with fewer
  // words than it looks for.
  for (const char* no : {"MATCH (n) RETURN n", "CREATE INDEX FOR (p:P) ON (p.x)", "SHOW", "SHOW USERS;", "", "create or"}) {
    EXPECT_FALSE(is_admin_statement(no)) << no;
  }
  // The em space separates words like an ordinary blank, the words come back in lower case, and
  // the limit of 3 leaves out the final "e". The escape takes exactly four hexadecimal digits, so
  // the b after it belongs to the next word.
  EXPECT_EQ(leading_words("  A\u2003bC  d e", 3), (std::vector<std::string>{"a", "bc", "d"}));
}

TEST(ToolCalls, ParametersFromJson) {
  const auto params = tool_params(Json::parse(
      R"j({"params":{"big":18446744073709551615,"neg":-5,"two":2.0,"s":"x","l":[1,null,true],"m":{"b":1,"a":2}}})j"));
  ASSERT_TRUE(params.has_value());
  // 18446744073709551615 is one less than 2 to the 64th and does not fit a signed 64-bit integer,
  // so it becomes a float instead of wrapping to -1.
  EXPECT_EQ(params->at("big"), ClientValue::float64(18446744073709551615.0));
  EXPECT_EQ(params->at("neg"), ClientValue::integer(-5));
  // A number written with a fraction stays a float even when its value is whole.
  EXPECT_EQ(params->at("two"), ClientValue::float64(2.0));
  EXPECT_EQ(params->at("s"), ClientValue::from_str("x"));
  EXPECT_EQ(params->at("l"), ClientValue(driver::ClientList{ClientValue::integer(1), ClientValue(), ClientValue::boolean(true)}));
  EXPECT_EQ(params->at("m"), ClientValue(ClientMap{{"a", ClientValue::integer(2)}, {"b", ClientValue::integer(1)}}));
  // Parameters may also arrive as a string holding a JSON object. White space after the object is
  // accepted, whereas the refusal table shows that other trailing text is not.
  EXPECT_EQ(tool_params(Json::parse(R"j({"params":"{\"a\": 1}\n "})j"))->at("a"), ClientValue::integer(1));
  // A blank string and a null both mean no parameters, not an error.
  EXPECT_TRUE(tool_params(Json::parse(R"j({"params":"  "})j"))->empty());
  EXPECT_TRUE(tool_params(Json::parse(R"j({"params":null})j"))->empty());
  // Nesting beyond the cap is refused before parsing; at the cap it passes.
  const auto nested = [](int depth) {
    // The object is the first level and the loop adds depth - 1 arrays, so nested(3) gives
    // {"a":[[1]]}.
    std::string s = "{\"a\":";
    for (int i = 1; i < depth; ++i) s += "[";
    s += "1";
    for (int i = 1; i < depth; ++i) s += "]";
    return Json{{"params", s + "}"}};
  };
  // The cap is inclusive: one object with 127 arrays inside passes, and one more array is refused.
  EXPECT_TRUE(tool_params(nested(128)).has_value());
  EXPECT_FALSE(tool_params(nested(129)).has_value());
}

TEST(ToolCalls, BudgetCutsListsWithANote) {
  Json answer = Json::object();
  answer["user"] = "u";
  answer["databases"] = Json::array();
  // Each entry takes 52 bytes with its quotes and one more for a comma, so the list is about 5300
  // bytes against a budget of 1000.
  for (int i = 0; i < 100; ++i) answer["databases"].push_back(std::string(50, 'd'));
  EXPECT_TRUE(fit_to_budget(answer, {"databases"}, 1000, "cut"));
  EXPECT_LE(compact_size(answer), 1000u);
  // Some 17 entries fit beside the other members and the note, so a result of 10 or fewer would
  // mean that far too much was cut.
  EXPECT_GT(answer["databases"].size(), 10u);
  EXPECT_EQ(answer["truncated"], true);
  EXPECT_EQ(answer["note"], "cut");
  // Objects lose their last members first; the arithmetic matches the text.
  Json nested = Json::object();
  nested["nodes"] = Json::object();
  for (int i = 0; i < 50; ++i) nested["nodes"][fmt::format("L{:02}", i)] = std::string(30, 'p');
  // This single entry takes 402 bytes and can only stay or go as a whole. The nodes take about
  // 1950 bytes, so with a budget of 700 both members have to give something up.
  nested["patterns"] = Json::array({std::string(400, 'x')});
  EXPECT_TRUE(fit_to_budget(nested, {"nodes", "patterns"}, 700, "cut"));
  EXPECT_LE(compact_size(nested), 700u);
  EXPECT_TRUE(nested["patterns"].empty());
  // L00 surviving while L49 is gone shows that members are dropped from the end.
  EXPECT_TRUE(nested["nodes"].contains("L00"));
  EXPECT_FALSE(nested["nodes"].contains("L49"));
  // An answer that already fits must come back unchanged, with a false result and no truncated
  // mark.
  Json small = {{"a", Json::array({1})}};
  EXPECT_FALSE(fit_to_budget(small, {"a"}, 1000, "cut"));
  EXPECT_FALSE(small.contains("truncated"));
}

// The dead config would turn any attempt to connect into an error text, so the expected pages also
// prove that no connection is made. The tools read the pages array passed as the last argument.
TEST(ToolCalls, DocumentationToolsNeedNoServer) {
  const McpConfig config = dead_config();
  const DocPage pages[] = {{"README.md", "# Root\n\nThe root.\n\n## Part\n\ntext\n"}};
  const auto call = [&](std::string_view tool, const char* args) {
    auto r = call_tool(config, kAdmin, tool, Json::parse(args), pages);
    EXPECT_TRUE(r.has_value());
    return r ? *r : ToolResult{};
  };
  // The path "/" stands for README.md, and the section is found by "part" although its heading is
  // "Part". The line break that ends the section is not returned.
  EXPECT_EQ(call("read-doc", R"j({"path":"/","section":"part"})j").text, "<!-- README.md -->\n## Part\n\ntext");
  // A section that is not a string is ignored rather than refused, so the whole page comes back,
  // including its final line break.
  EXPECT_EQ(call("read-doc", R"j({"path":"/","section":3})j").text, "<!-- README.md -->\n" + std::string(pages[0].content));
  const ToolResult missing = call("read-doc", R"j({"path":"x"})j");
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "no documentation page `x`; call list-docs for the available paths");
  EXPECT_EQ(call("list-docs", R"j({"section":5})j").text,
            compact(list_docs(pages, "")));
  // The unusable limit falls back to 8, which is why the expected text is built with that number.
  const ToolResult found = call("search-docs", R"j({"query":"root","limit":"x"})j");
  EXPECT_FALSE(found.is_error);
  EXPECT_EQ(found.text, compact(search_docs(pages, "root", 8)));
}

// The connecting tools against the project's own server.
TEST(ToolCalls, AgainstTheServer) {
  driver::testing::TestServer server;
  ASSERT_NE(server.port(), 0);
  McpConfig config;
  config.bolt_uri = server.uri();
  config.admin_tools = true;
  const auto call = [&](std::string_view tool, const char* args, const BasicCredentials& who = kAdmin) {
    return must_call(config, tool, Json::parse(args), who);
  };

  // The parameters are sent as a string here, so this call also covers that form all the way to
  // the server.
  const ToolResult wrote = call("write-cypher", R"j({"query":"CREATE (:Film {title: $t}) RETURN 1 AS one","params":"{\"t\":\"Up\"}"})j");
  ASSERT_FALSE(wrote.is_error) << wrote.text;
  const Json w = Json::parse(wrote.text);
  EXPECT_EQ(w["rows"], Json::parse(R"j([{"one":1}])j")) << wrote.text;
  EXPECT_EQ(w["counters"].value("nodes-created", Json()), 1) << wrote.text;
  EXPECT_EQ(wrote.rows, 1u);
  // Each call records the database it ran on, the home one when none is named.
  EXPECT_EQ(wrote.database, "quarvel");

  // The database of blanks must behave as if none were named, which the recorded database below
  // confirms.
  const ToolResult read = call("read-cypher", R"j({"query":"MATCH (f:Film) RETURN f.title AS t","database":"  "})j");
  ASSERT_FALSE(read.is_error) << read.text;
  EXPECT_EQ(Json::parse(read.text)["rows"], Json::parse(R"j([{"t":"Up"}])j")) << read.text;
  EXPECT_EQ(read.database, "quarvel");

  // A read that tries to write is refused by the server and rolled back.
  const ToolResult refused = call("read-cypher", R"j({"query":"CREATE (:Film {title: 'No'})"})j");
  EXPECT_TRUE(refused.is_error);
  EXPECT_TRUE(refused.text.ends_with(". read-cypher cannot change data; use write-cypher if you are allowed to write.")) << refused.text;
  // The count is still 1, the film created earlier, so the refused CREATE left nothing behind.
  EXPECT_EQ(Json::parse(call("read-cypher", R"j({"query":"MATCH (f:Film) RETURN count(f) AS c"})j").text)["rows"][0]["c"], 1);

  // The query yields 5000 rows and max_rows asks for all of them, yet the answer stops at 1000. A
  // request cannot raise the limit past that, and the answer has to say it was cut.
  const ToolResult many = call("read-cypher", R"j({"query":"UNWIND range(1, 5000) AS x RETURN x","max_rows":5000})j");
  const Json m = Json::parse(many.text);
  EXPECT_EQ(m["row_count"], 1000) << many.text.substr(0, 200);
  EXPECT_EQ(m["truncated"], true);

  const ToolResult plan = call("explain-cypher", R"j({"query":"  explain MATCH (n) RETURN n"})j");
  ASSERT_FALSE(plan.is_error) << plan.text;
  EXPECT_GT(plan.rows, 0u) << plan.text;
  // A query that already starts with EXPLAIN must give the same text as the bare one, so the
  // prefix is not applied twice.
  const ToolResult plan2 = call("explain-cypher", R"j({"query":"MATCH (n) RETURN n"})j");
  EXPECT_EQ(plan2.text, plan.text);
  EXPECT_EQ(plan.database, "quarvel");
  EXPECT_EQ(call("get-schema", "{}").database, "quarvel");

  const ToolResult dbs = call("list-databases", "{}");
  ASSERT_FALSE(dbs.is_error) << dbs.text;
  EXPECT_EQ(Json::parse(dbs.text)["user"], "neo4j");
  EXPECT_GE(dbs.rows, 1u);

  const ToolResult queries = call("list-queries", "{}");
  EXPECT_FALSE(queries.is_error) << queries.text;

  // The id has the right form but names no running transaction. The answer is marked as an error
  // and yet is still JSON that repeats the id.
  const ToolResult terminate = call("terminate-query", R"j({"query_id":"quarvel-transaction-999999"})j");
  EXPECT_TRUE(terminate.is_error) << terminate.text;
  EXPECT_EQ(Json::parse(terminate.text)["query_id"], "quarvel-transaction-999999") << terminate.text;

  // User administration runs on the system database whatever the home database is. The account
  // made here is used by the checks that follow.
  const ToolResult admin = call("admin-cypher", R"j({"query":"CREATE USER agent1 SET PASSWORD 'password1' CHANGE NOT REQUIRED"})j");
  ASSERT_FALSE(admin.is_error) << admin.text;
  EXPECT_EQ(admin.database, "system");
  EXPECT_FALSE(call("admin-cypher", R"j({"query":"GRANT ROLE reader TO agent1"})j").is_error);
  const BasicCredentials agent{"agent1", "password1", {}};
  const ToolResult denied = call("write-cypher", R"j({"query":"CREATE (:Film)"})j", agent);
  EXPECT_TRUE(denied.is_error) << denied.text;
  const ToolResult agent_dbs = call("list-databases", "{}", agent);
  EXPECT_EQ(Json::parse(agent_dbs.text)["roles"].dump().find("reader") != std::string::npos, true) << agent_dbs.text;

  // A wrong password must fail the call itself rather than give a ToolResult. The same arguments
  // go to all four tools, so the query is simply extra for those that take none.
  for (const char* tool : {"read-cypher", "list-databases", "get-schema", "list-queries"}) {
    auto r = call_tool(config, {"agent1", "wrong-password", {}}, tool, Json::parse(R"j({"query":"RETURN 1"})j"));
    EXPECT_FALSE(r.has_value()) << tool;
  }
  // The same wrong password does no harm here because list-docs never signs in.
  EXPECT_TRUE(call("list-docs", "{}", {"agent1", "wrong-password", {}}).text.starts_with(R"j({"pages":[)j"));
}

// A read-only endpoint still lets a caller stop its own runaway query, and
// only its own: the server decides what it may end.
TEST(ToolCalls, ReadOnlyEndpointStopsTheCallersOwnQuery) {
  // The server is declared before the futures further down. A future from std::async waits for its
  // thread when destroyed, so even an early return from a failed ASSERT ends the threads while the
  // server still exists.
  driver::testing::TestServer server;
  ASSERT_NE(server.port(), 0);
  McpConfig admin;
  admin.bolt_uri = server.uri();
  admin.admin_tools = true;
  McpConfig read_only = admin;
  read_only.read_only = true;
  ASSERT_FALSE(must_call(admin, "admin-cypher",
                         Json::parse(R"j({"query":"CREATE USER runner SET PASSWORD 'password1' CHANGE NOT REQUIRED"})j"))
                   .is_error);
  ASSERT_FALSE(must_call(admin, "admin-cypher", Json::parse(R"j({"query":"GRANT ROLE reader TO runner"})j")).is_error);
  const BasicCredentials runner{"runner", "password1"};
  // Each runs until it is stopped (or its 30 s time-out), on its own connection.
  const auto start_long_read = [&](const BasicCredentials& who) {
    // The credentials are copied because the reference parameter may be gone before the new thread
    // reads it. The server is captured by reference and outlives the thread.
    return std::async(std::launch::async, [&, who] {
      auto conn = driver::DriverConnection::connect(server.uri(), who.user, who.password, "", 60s);
      if (!conn) return std::string("no connection");
      // The nested reduce makes 100000 times 100000 steps, ten billion in all, so it is still
      // running when the test looks for it and stops it.
      auto r = conn->run("RETURN reduce(s = 0, a IN range(1, 100000) | s + reduce(t = 0, b IN range(1, 100000) | t + b)) AS c", {}, 10);
      // "finished" is returned only on success, so a stopped query gives its error text and the
      // later checks need just that one comparison.
      return r ? std::string("finished") : r.error().describe();
    });
  };
  // The queryId of a user's running long read, as list-queries shows it to the caller.
  const auto running_id = [&](const McpConfig& config, const BasicCredentials& caller,
                              const std::string& user) -> std::string {
    // The query may not have started yet, so the list is polled up to 200 times with 20 ms
    // between, at least 4 seconds in all. An empty id means it never appeared.
    for (int i = 0; i < 200; ++i) {
      const Json rows = Json::parse(must_call(config, "list-queries", Json::object(), caller).text)["rows"];
      for (const Json& row : rows) {
        // The user name alone is not enough, since the caller's own list-queries call may show up
        // under the same name. The query text singles out the long read.
        if (row.value("username", "") == user && row.value("query", "").find("reduce(s = 0") != std::string::npos) {
          return row["queryId"];
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return "";
  };
  auto own = start_long_read(runner);
  const std::string own_id = running_id(read_only, runner, runner.user);
  ASSERT_FALSE(own_id.empty());
  auto theirs = start_long_read(kAdmin);
  const std::string their_id = running_id(admin, kAdmin, kAdmin.user);
  ASSERT_FALSE(their_id.empty());

  // The runner is given a valid id that belongs to another user, so the refusal comes from
  // ownership and not from an unknown id.
  const ToolResult refused = must_call(read_only, "terminate-query", Json{{"query_id", their_id}}, runner);
  EXPECT_TRUE(refused.is_error) << refused.text;
  const ToolResult stopped = must_call(read_only, "terminate-query", Json{{"query_id", own_id}}, runner);
  EXPECT_FALSE(stopped.is_error) << stopped.text;
  EXPECT_EQ(Json::parse(stopped.text)["message"], "Query found") << stopped.text;
  ASSERT_EQ(own.wait_for(20s), std::future_status::ready);
  EXPECT_NE(own.get(), "finished");
  // The other user's query ran on until its owner stopped it.
  EXPECT_EQ(theirs.wait_for(0s), std::future_status::timeout);
  // The same id that was refused to the runner is accepted from its owner, on the same read-only
  // config.
  EXPECT_FALSE(must_call(read_only, "terminate-query", Json{{"query_id", their_id}}).is_error);
  ASSERT_EQ(theirs.wait_for(20s), std::future_status::ready);
  EXPECT_NE(theirs.get(), "finished");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::mcp
