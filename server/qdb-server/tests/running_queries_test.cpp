// The running-query registry with its listing and termination, what input
// behind a running statement stops it, the result metadata a session sends,
// and the writer's back-pressure plan.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/statement_watch.h"
#include "session/result_metadata.h"
#include "session/session.h"
#include "test_instance.h"

namespace qdb::server {
namespace QDB_FILE_LOCAL {


// Three statements are live while the table runs, so query-4 is well formed but unknown. The
// accepted forms allow blanks around the id and a plus before the number; the prefix must be lower
// case. 18446744073709551617 is 2^64 + 1: a parser that wrapped around would read it as 1, which
// is live, so the expected miss shows that overflow is rejected.
TEST(QueryRegistry, IdsParseStrictly) {
  auto registry = std::make_shared<QueryRegistry>();
  // A registration lasts as long as its guard, so the vector keeps all three alive until
  // pop_back() lets the last one go.
  std::vector<QueryGuard> guards;
  for (int i = 0; i < 3; ++i) guards.push_back(registry->register_query("qdb-1", "ann", "db", "RETURN 1", nullptr));
  struct Case {
    std::string_view id;
    bool found;
  };
  const Case cases[] = {
      {"query-2", true},     {"  query-3\t", true},  {"query-+1", true},      {"query-", false},
      {"QUERY-1", false},    {"query-1a", false},    {"query--1", false},     {"query-+", false},
      {"2", false},          {"query-4", false},     {"query-18446744073709551617", false},
  };
  for (const Case& c : cases) EXPECT_EQ(registry->lookup(c.id).has_value(), c.found) << c.id;
  guards.pop_back();  // a finished statement leaves the registry
  EXPECT_FALSE(registry->lookup("query-3"));
  EXPECT_EQ(registry->size(), 2u);
  // Ids are never reused.
  EXPECT_EQ(registry->register_query("qdb-1", "ann", "db", "q", nullptr).id(), 4u);
}

TEST(QueryRegistry, ListingAndKillingRespectTheCaller) {
  auto registry = std::make_shared<QueryRegistry>();
  auto ann = QueryControl::create(std::nullopt);
  auto bob = QueryControl::create(std::nullopt);
  // Ids follow the order of registration: ann's statement is query-1 and bob's query-2, which the
  // literals below rely on. Both guards must live to the end of the test.
  const QueryGuard a = registry->register_query("qdb-1", "ann", "films", "MATCH (a) RETURN a", ann);
  const QueryGuard b = registry->register_query("qdb-2", "bob", "films", "MATCH (b) RETURN b", bob);
  const auto snapshot = registry->snapshot();
  // The caller is a user name and a flag for seeing everyone's statements. With false ann gets her
  // own row, with true both.
  const auto own = list_query_rows(snapshot, {"ann", false}, Clock::system().mono_nanos());
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0][0].as_string(), "query-1");
  EXPECT_EQ(own[0][5].as_string(), "qdb-1");
  EXPECT_EQ(list_query_rows(snapshot, {"ann", true}, Clock::system().mono_nanos()).size(), 2u);

  // One row comes back per requested id, in request order, with the id as it was typed: "query-+1"
  // finds statement 1 yet is echoed with its plus. Bob's live statement gets the same message as
  // the malformed "nope", so the answer does not tell ann that it exists.
  const auto rows = kill_query_rows(*registry, {"query-2", "query-+1", "nope"}, {"ann", false});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][2].as_string(), "No Query found with this id");
  EXPECT_EQ(rows[1][0].as_string(), "query-+1");
  EXPECT_EQ(rows[1][1].as_string(), "ann");
  EXPECT_EQ(rows[1][2].as_string(), "Query found");
  EXPECT_EQ(rows[2][2].as_string(), "No Query found with this id");
  EXPECT_TRUE(ann->cancelled());
  // Checked before the next call, which cancels this same control with the flag set.
  EXPECT_FALSE(bob->cancelled());
  (void)kill_query_rows(*registry, {"query-2"}, {"ann", true});
  EXPECT_TRUE(bob->cancelled());
}

// Input peeked behind a running statement, from a message boundary: only a
// message starting with the RESET or GOODBYE signature stops it.
TEST(StatementWatch, PendingInterruptReadsMessageStarts) {
  using bolt::testing::unhex;
  struct Case {
    std::string_view hex;
    PendingInterrupt want;
  };
  // An interrupt is reported as soon as its signature is in, without waiting for the end marker,
  // and is also found behind other complete messages. The same bytes within another message's body
  // do not count.
  const Case cases[] = {
      {"", PendingInterrupt::None},
      {"00 02 B0 0F 00 00", PendingInterrupt::Reset},
      {"00 02 B0 02 00 00", PendingInterrupt::Goodbye},
      {"00 02 B0 0F", PendingInterrupt::Reset},                          // end marker not yet in
      {"00 00 00 00 00 02 B0 0F 00 00", PendingInterrupt::Reset},        // no-op chunks first
      {"00 01 B0 00 01 0F 00 00", PendingInterrupt::Reset},              // split across chunks
      {"00 03 B1 3F A0 00 00 00 02 B0 0F 00 00", PendingInterrupt::Reset},  // behind a PULL
      {"00 03 B1 3F A0 00 00", PendingInterrupt::None},
      {"00 04 B1 10 B0 0F 00 00", PendingInterrupt::None},               // the bytes inside a RUN
      {"00 10 B1 10 B0 0F", PendingInterrupt::None},                     // a chunk not yet whole
      {"00 02 0F B0 00 00", PendingInterrupt::None},                     // no struct marker
      {"00", PendingInterrupt::None},
  };
  for (const Case& c : cases) EXPECT_EQ(pending_interrupt(unhex(c.hex)), c.want) << c.hex;
}

// Statements that come and go faster than the watcher wakes must not leave
// it asleep: after many short watches, a long one whose peer hangs up is
// still stopped.
TEST(StatementWatch, AHangUpIsSeenAfterManyShortStatements) {
  StatementWatch watch;
  // The pair plays a client connection: the watcher is given fds[0], and closing fds[1] is the
  // client hanging up.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 2000; ++i) {
      // The handle dies at the end of each pass, so every round starts and ends 2000 watches with
      // no pause between them.
      auto short_one = watch.watch(fds[0], std::make_shared<QueryControl>(), false, {});
    }
    // Two intervals give the watcher time to wake and find nothing to watch before the next round
    // begins.
    std::this_thread::sleep_for(2 * StatementWatch::kInterval);
  }
  const auto control = std::make_shared<QueryControl>();
  {
    // The handle has to outlive the polling loop, since the watch must still be on when the peer
    // closes. The inner scope then ends it before fds[0] is closed, so no watch is left on a
    // closed descriptor.
    auto long_one = watch.watch(fds[0], control, false, {});
    ::close(fds[1]);
    // The deadline only bounds a failing run; the loop leaves as soon as the control is cancelled,
    // and the check after it decides.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!control->cancelled() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_TRUE(control->cancelled());
  ::close(fds[0]);
}

// The ids of a stopping statement: quoted texts, then the parameters the
// text names, in name order.
TEST(QueryRegistry, KillStatementCollectsIds) {
  auto manager = std::make_shared<qdb::testing::TestManager>();
  session::Session s("qdb-9", manager, "127.0.0.1:7687");
  s.principal = Principal{"alice", 1};
  s.user = "alice";
  std::vector<QueryGuard> guards;
  // The statements belong to x, not to alice, so "Query found" below also shows that this session
  // may stop other users' statements.
  for (int i = 0; i < 3; ++i) guards.push_back(s.server_state->queries->register_query("qdb-1", "x", "db", "q", nullptr));
  ValueMap params;
  params.set("i", Value::string("query-3"));
  // The integer 2 is passed over because only texts count as ids. query-9 is not live but is a
  // text, so it still gets a row.
  params.set("ids", Value::list({Value::string("query-1"), Value::integer(2), Value::string("query-9")}));
  params.set("unused", Value::string("query-2"));
  // Ids are collected from the text rather than by evaluating the expression: both quote styles
  // count. $unused is not named there, so query-2 appears once, from its quoted form.
  const auto out = s.list_queries(" CALL dbms.killQueries(['query-2', \"query-7\"] + $ids) ;; ", params);
  ASSERT_TRUE(out);
  std::vector<std::string> ids;
  for (const auto& row : out->rows) ids.emplace_back(row[0].as_string());
  // "$i" is inside "$ids", so i counts too.
  EXPECT_EQ(ids, (std::vector<std::string>{"query-2", "query-7", "query-3", "query-1", "query-9"}));
  EXPECT_EQ(out->rows[0][2].as_string(), "Query found");
  // The procedure's name inside a string literal does not make a statement a listing, so the
  // session hands back nothing.
  EXPECT_FALSE(s.list_queries("RETURN 'call dbms.listQueries'", {}));
  const auto listed = s.list_queries("show transactions", {});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->columns, kListQueryColumns);
  // Stopping a statement does not unregister it. The guards are still held, so all three remain
  // listed.
  EXPECT_EQ(listed->rows.size(), 3u);
}

TEST(ResultMetadata, StatementTypes) {
  struct Case {
    std::string_view query;
    std::string_view type;
  };
  // The expected types follow words in the text, in either case: n.created gives "w" through the
  // "create" in it, while a bare "set" with nothing after it stays "r".
  const Case cases[] = {
      {"MATCH (n) RETURN n.created", "w"}, {"  \n show databases", "s"}, {"match (n) set n.x = 1", "w"},
      {"set", "r"},                        {"SET n.x = 1", "w"},         {"CREATE INDEX i FOR (n:A) ON (n.x)", "s"},
      {"MATCH (n) RETURN n", "r"},         {"MERGE (n:A)", "w"},         {"SQL { INSERT INTO t VALUES (1) }", "w"},
  };
  for (const Case& c : cases) EXPECT_EQ(session::statement_type(c.query), c.type) << c.query;
}

TEST(ResultMetadata, StatsInOrderAndPlanTree) {
  UpdateStats stats;
  EXPECT_FALSE(session::query_stats_metadata(stats));
  // Set in the reverse of the expected order: the output puts nodes-created first regardless, and
  // counters left at zero do not appear.
  stats.properties_set = 4;
  stats.nodes_created = 2;
  EXPECT_EQ(session::query_stats_metadata(stats)->debug_string(),
            bolt::BoltValue::map({{"nodes-created", bolt::BoltValue::integer(2)},
                                  {"properties-set", bolt::BoltValue::integer(4)}})
                .debug_string());

  session::ServerRows plan;
  plan.columns = {"operator"};
  // Operators are listed from the innermost out, and an indented text is a detail of the operator
  // above it. So A takes "d", trimmed, B becomes the root with A as its child, and the integer row
  // is skipped.
  plan.rows = {{Value::string("A")}, {Value::string("  d ")}, {Value::string("B")}, {Value::integer(1)}};
  const auto meta = session::plan_metadata(true, plan);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->first, "plan");
  const auto& root = meta->second;
  EXPECT_EQ(root.map_get("operatorType")->as_string(), "B");
  const auto& children = root.map_get("children")->as_list();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].map_get("operatorType")->as_string(), "A");
  EXPECT_EQ(children[0].map_get("args")->map_get("Details")->as_string(), "d");
  EXPECT_TRUE(children[0].map_get("children")->as_list().empty());
  EXPECT_FALSE(session::plan_metadata(false, plan));
}

// Each operator's figures, in the keys' fixed order: a database hit is an
// anchor examined or an element loaded, every number capped at the largest
// signed 64-bit value.
TEST(ResultMetadata, ProfileTreeCarriesTheFigures) {
  using bolt::BoltValue;
  std::vector<ProfileEntry> entries(2);
  // The numbers are seconds, nanoseconds, rows, candidates and materialised. Time is 1 s + 5 ns =
  // 1'000'000'005, and the hits are 5 + 2 = 7.
  entries[0] = {"Match: NodeByLabelScan(:P)", {"d1", "d2"}, 1, 5, 3, 5, 2};
  // Candidates exceed the signed range and are capped. Adding the 1 materialised to UINT64_MAX
  // would wrap to 0, so the expected INT64_MAX for the hits shows that the sum is capped too.
  entries[1] = {"ProduceResults", {}, 0, 9, 3, UINT64_MAX, 1};
  EXPECT_FALSE(session::profile_metadata({}));
  const auto meta = session::profile_metadata(entries);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->first, "profile");
  // Builds the expected node with its keys in order, because the comparison is on debug text. Rows
  // and time appear twice, at the top level and under args.
  const auto figures = [](std::string_view op, std::string_view details, std::int64_t hits, std::int64_t rows,
                          std::int64_t time, std::int64_t candidates, std::int64_t materialised, BoltValue::List children) {
    return BoltValue::map({{"operatorType", BoltValue::string(std::string(op))},
                           {"identifiers", BoltValue::list({})},
                           {"dbHits", BoltValue::integer(hits)},
                           {"rows", BoltValue::integer(rows)},
                           {"time", BoltValue::integer(time)},
                           {"args", BoltValue::map({{"Details", BoltValue::string(std::string(details))},
                                                    {"Rows", BoltValue::integer(rows)},
                                                    {"Candidates", BoltValue::integer(candidates)},
                                                    {"Materialized", BoltValue::integer(materialised)},
                                                    {"Time", BoltValue::integer(time)}})},
                           {"children", BoltValue::list(std::move(children))}});
  };
  const BoltValue scan = figures("Match: NodeByLabelScan(:P)", "d1; d2", 7, 3, 1'000'000'005, 5, 2, {});
  // The last entry is the root and the one before it its child, as in the plan tree.
  EXPECT_EQ(meta->second.debug_string(),
            figures("ProduceResults", "", INT64_MAX, 3, 9, INT64_MAX, 1, {scan}).debug_string());
}

}  // namespace
}  // namespace qdb::server
