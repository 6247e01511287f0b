// The server started through its public interface, driven over loopback by
// a raw Bolt client for what drivers never send: pipelined messages, the
// failed state, oversize and trickled input, idle sockets, the connection
// limit, stop with connections open, and the metrics endpoint.
#include "server/bolt_server.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>

#include "metrics/metrics_endpoint.h"
#include "server/accept_loop.h"
#include "test_instance.h"

namespace qdb::server {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;
using qdb::testing::auth_map;
using qdb::testing::failure_text;
using qdb::testing::metadata;
using qdb::testing::msg;
using qdb::testing::signature_of;

using Client = qdb::testing::LoopbackClient;
using qdb::testing::port_of;

// Starts a complete BoltServer on a free loopback port for each test and talks to it through real
// sockets, so replies, counters and closed connections are what a client would meet. start()
// applies a test's settings and records the port; Client connects and signs in; TearDown stops the
// server. The server works on its own threads, so a counter may change a moment after the client
// has its reply or sees its socket closed. Several tests therefore poll counters() or the query
// list for a bounded time before they compare.
class BoltServerTest : public ::testing::Test {
 protected:
  void start(std::function<void(ServerSettings&)> customize = {}) {
    ServerSettings s = ServerSettings::defaults();
    // Port 0 lets the system choose a free one, so the port in use is known only after the start
    // and is read back from local_addrs().
    s.bind = "127.0.0.1:0";
    s.initial_user = "admin";
    s.initial_password = "admin-password-1";
    if (customize) customize(s);
    auto started = BoltServer::start(s, true);
    ASSERT_TRUE(started) << started.error().to_string();
    server = std::move(*started);
    port = port_of(server->local_addrs().front());
  }
  void TearDown() override {
    // Tests that stop the server themselves come through here too, so stop() has to bear a second
    // call.
    if (server) (void)server->stop(std::chrono::seconds(2));
  }
  metrics::Metrics& counters() { return server->state()->metrics; }

  std::unique_ptr<BoltServer> server;
  int port = 0;
};

TEST_F(BoltServerTest, PipelinedRunAndPullInOneWrite) {
  start();
  Client c(port);
  ASSERT_TRUE(c.sign_in());
  std::string out;
  // write_chunked_message() appends, so out holds RUN and PULL back to back and send_raw() passes
  // them on together. The server has to find the second message behind the first instead of
  // waiting for more input.
  bolt::write_chunked_message(msg(bolt::kRun, {BoltValue::string("UNWIND [1, 2] AS i RETURN i"), BoltValue::map({}),
                                               BoltValue::map({})}),
                              out);
  bolt::write_chunked_message(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}), out);
  ASSERT_TRUE(c.raw.send_raw(out));
  const auto run = c.raw.receive();
  ASSERT_EQ(signature_of(run), bolt::kSuccess);
  EXPECT_EQ(metadata(run).map_get("fields")->debug_string(), BoltValue::list({BoltValue::string("i")}).debug_string());
  // A qid tells apart several results open in one transaction; this RUN is outside any, so it has
  // none to give.
  EXPECT_EQ(metadata(run).map_get("qid"), nullptr);
  for (int i = 1; i <= 2; ++i) {
    const auto record = c.raw.receive();
    ASSERT_EQ(signature_of(record), bolt::kRecord);
    EXPECT_EQ(record->as_struct().fields.at(0).as_list().at(0).as_int(), i);
  }
  const auto done = c.raw.receive();
  ASSERT_EQ(signature_of(done), bolt::kSuccess);
  EXPECT_EQ(metadata(done).map_get("type")->as_string(), "r");
  EXPECT_FALSE(metadata(done).map_get("has_more")->as_bool());
}

TEST_F(BoltServerTest, PagesDiscardAndWriteStatistics) {
  start();
  Client c(port);
  ASSERT_TRUE(c.sign_in());
  c.raw.send(msg(bolt::kRun, {BoltValue::string("UNWIND range(1, 5) AS i CREATE (:T {i: i}) RETURN i")}));
  ASSERT_EQ(signature_of(c.raw.receive()), bolt::kSuccess);
  c.raw.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(2)}})}));
  EXPECT_EQ(signature_of(c.raw.receive()), bolt::kRecord);
  EXPECT_EQ(signature_of(c.raw.receive()), bolt::kRecord);
  const auto page = c.raw.receive();
  ASSERT_EQ(signature_of(page), bolt::kSuccess);
  EXPECT_TRUE(metadata(page).map_get("has_more")->as_bool());
  // DISCARD drops the rest: no RECORD, and the summary with the counters.
  c.raw.send(msg(bolt::kDiscard, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
  const auto discarded = c.raw.receive();
  ASSERT_EQ(signature_of(discarded), bolt::kSuccess) << discarded->debug_string();
  const auto& meta = metadata(discarded);
  EXPECT_FALSE(meta.map_get("has_more")->as_bool());
  EXPECT_EQ(meta.map_get("type")->as_string(), "w");
  ASSERT_NE(meta.map_get("stats"), nullptr);
  // Five of each although only two rows were sent: the counters cover the writes of the statement,
  // not the rows the client took.
  EXPECT_EQ(meta.map_get("stats")->debug_string(),
            BoltValue::map({{"nodes-created", BoltValue::integer(5)},
                            {"properties-set", BoltValue::integer(5)},
                            {"labels-added", BoltValue::integer(5)}})
                .debug_string());
  // A second RUN replaces a result that was never pulled.
  c.raw.send(msg(bolt::kRun, {BoltValue::string("MATCH (t:T) RETURN count(t) AS c")}));
  ASSERT_EQ(signature_of(c.raw.receive()), bolt::kSuccess);
  c.raw.send(msg(bolt::kRun, {BoltValue::string("RETURN 7 AS seven")}));
  ASSERT_EQ(signature_of(c.raw.receive()), bolt::kSuccess);
  // The 7 proves that the later RUN is the one being read; the count it replaced would have given
  // 5.
  c.raw.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
  const auto record = c.raw.receive();
  ASSERT_EQ(signature_of(record), bolt::kRecord);
  EXPECT_EQ(record->as_struct().fields.at(0).as_list().at(0).as_int(), 7);
}

TEST_F(BoltServerTest, FailureThenIgnoredUntilReset) {
  start();
  Client c(port);
  ASSERT_TRUE(c.sign_in());
  struct Case {
    const char* query;
    const char* db;
    std::string_view code;
  };
  const Case cases[] = {
      {"RETURN (", "", "Neo.ClientError.Statement.SyntaxError: "},
      {"RETURN 1", "nope", "Neo.ClientError.Database.DatabaseNotFound: database 'nope' not found"},
      // A Query error of execution takes the statement path's code.
      {"RETURN 1 / 0", "", "Neo.ClientError.Statement.SyntaxError: query error: / by zero"},
      // A code inside the engine's message wins.
      {"CALL nope.proc()", "", "Quarvel.ClientError.Procedure.ProcedureNotFound: "},
  };
  for (const Case& k : cases) {
    BoltValue::Map extra;
    if (*k.db != '\0') extra.push_back({"db", BoltValue::string(k.db)});
    c.raw.send(msg(bolt::kRun, {BoltValue::string(k.query), BoltValue::map({}), BoltValue::map(std::move(extra))}));
    // Sent before the failure is read, so the server is handed a PULL right behind the failing RUN
    // and must answer it with IGNORED.
    c.raw.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
    const std::string failure = failure_text(c.raw.receive());
    EXPECT_TRUE(failure.starts_with(k.code)) << k.query << ": " << failure;
    // Everything but RESET is ignored now: the pipelined PULL, a new RUN.
    EXPECT_EQ(signature_of(c.raw.receive()), bolt::kIgnored) << k.query;
    c.raw.send(msg(bolt::kRun, {BoltValue::string("RETURN 1")}));
    EXPECT_EQ(signature_of(c.raw.receive()), bolt::kIgnored) << k.query;
    c.raw.send(msg(bolt::kReset));
    EXPECT_EQ(signature_of(c.raw.receive()), bolt::kSuccess);
  }
  c.raw.send(msg(bolt::kRun, {BoltValue::string("RETURN 2 AS two")}));
  // The result of this RUN is not pulled. An open auto-commit result is no explicit transaction,
  // so the ROLLBACK below has nothing to end.
  EXPECT_EQ(signature_of(c.raw.receive()), bolt::kSuccess);
  // ROLLBACK with nothing open.
  c.raw.send(msg(bolt::kRollback));
  EXPECT_EQ(failure_text(c.raw.receive()),
            "Neo.ClientError.Transaction.TransactionNotFound: no open transaction to roll back");
}

TEST_F(BoltServerTest, StatementTimeLimitFromTxTimeout) {
  start();
  Client c(port);
  ASSERT_TRUE(c.sign_in());
  // Ten billion pairs (100000 times 100000), none of which passes a < 0: the statement runs far
  // past 150 ms without producing a row, so the limit is what ends it.
  c.raw.send(msg(bolt::kRun,
                 {BoltValue::string("UNWIND range(1, 100000) AS a UNWIND range(1, 100000) AS b WITH a WHERE a < 0 RETURN a"),
                  BoltValue::map({}), BoltValue::map({{"tx_timeout", BoltValue::integer(150)}})}));
  EXPECT_EQ(failure_text(c.raw.receive()),
            "Quarvel.ClientError.Transaction.TimedOut: the statement exceeded its time limit of 150 ms and was stopped");
  // A timeout has a counter of its own and must not be counted as an error as well.
  EXPECT_EQ(counters().statements_timeout.load(), 1u);
  EXPECT_EQ(counters().statements_error.load(), 0u);
  // The registration ends when RUN returns, just after its answer.
  for (int i = 0; i < 200 && server->state()->queries->size() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server->state()->queries->size(), 0u);
}

TEST_F(BoltServerTest, OversizeMessageEndsOnlyItsConnection) {
  start([](ServerSettings& s) { s.max_input_bytes = 4096; });
  {
    Client c(port);
    ASSERT_TRUE(c.sign_in());
    c.raw.send(msg(bolt::kRun, {BoltValue::string(std::string(10000, 'x'))}));
    EXPECT_EQ(failure_text(c.raw.receive()),
              "Neo.ClientError.Request.Invalid: Bolt message exceeds maximum input bytes (the limit is 4096 bytes)");
    EXPECT_TRUE(c.raw.closed());
  }
  Client next(port);
  ASSERT_TRUE(next.sign_in());
  next.raw.send(msg(bolt::kRun, {BoltValue::string("RETURN 1")}));
  EXPECT_EQ(signature_of(next.raw.receive()), bolt::kSuccess);
}

TEST_F(BoltServerTest, TrickledInputIsReassembled) {
  start();
  Client c(port);
  // The Bolt handshake is 20 bytes: four that mark the protocol and four version offers of four
  // bytes each, here one real offer and three of zeros.
  std::string bytes = bolt::testing::unhex("60 60 B0 17 00 00 04 04") + std::string(12, '\0');
  std::string hello;
  bolt::write_chunked_message(msg(bolt::kHello, {auth_map("admin", "admin-password-1")}), hello);
  bolt::write_chunked_message(msg(bolt::kRun, {BoltValue::string("RETURN 1 AS one")}), hello);
  // One byte per send with a pause after it makes the server see short reads. The second loop does
  // the same to HELLO and RUN, where the cuts also fall inside chunk headers.
  for (char b : bytes) {
    ASSERT_TRUE(c.raw.send_raw(std::string_view(&b, 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(bolt::testing::hex(bolt::testing::recv_n(c.fd, 4)), "00 00 04 04");
  for (char b : hello) {
    ASSERT_TRUE(c.raw.send_raw(std::string_view(&b, 1)));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(signature_of(c.raw.receive()), bolt::kSuccess);
  EXPECT_EQ(signature_of(c.raw.receive()), bolt::kSuccess);
}

TEST_F(BoltServerTest, IdleSocketsAreClosedAndTheirSlotsFreed) {
  start();
  // 300 million nanoseconds are 0.3 s, which keeps the wait short. It is set before the clients
  // connect, so both are held to it.
  server->state()->greeting_nanos = 300'000'000;
  Client silent(port);
  Client half(port);
  // Two bytes of a handshake that stops there: having sent something does not exempt a connection
  // from the limit.
  ASSERT_TRUE(half.raw.send_raw(bolt::testing::unhex("60 60")));
  EXPECT_TRUE(silent.raw.closed());
  EXPECT_TRUE(half.raw.closed());
  // The client can see the close before the server lowers its count, so the slots are given about
  // 2 s to come back.
  for (int i = 0; i < 200 && counters().connections_active.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(counters().connections_active.load(), 0u);
}

TEST_F(BoltServerTest, ConnectionLimitRefusesWithoutAByte) {
  start([](ServerSettings& s) { s.max_connections = 1; });
  Client first(port);
  ASSERT_TRUE(first.sign_in());
  Client second(port);
  EXPECT_TRUE(second.raw.closed());
  EXPECT_EQ(counters().connections_rejected.load(), 1u);
  EXPECT_EQ(counters().connections_accepted.load(), 1u);
  ::close(std::exchange(first.fd, -1));
  // The server learns of the closed socket on its own thread. With a limit of 1, a client that
  // connected before the count fell would be refused like the second one.
  for (int i = 0; i < 200 && counters().connections_active.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Client third(port);
  EXPECT_TRUE(third.sign_in());
}

TEST_F(BoltServerTest, StopClosesIdleAndBusyConnections) {
  start();
  Client idle(port);
  ASSERT_TRUE(idle.sign_in());
  Client busy(port);
  ASSERT_TRUE(busy.sign_in());
  busy.raw.send(msg(bolt::kRun, {BoltValue::string(
                                    "UNWIND range(1, 100000) AS a UNWIND range(1, 100000) AS b WITH a WHERE a < 0 "
                                    "RETURN a")}));
  while (server->state()->queries->size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto began = std::chrono::steady_clock::now();
  // The grace of 200 ms is too short for the busy statement, so stop() has to break it off, and
  // the 5 s bound shows that it did not wait for the statement's end. Both connections count as
  // closed and neither as drained.
  const StopReport report = server->stop(std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(report.closed, 2u);
  EXPECT_EQ(report.drained, 0u);
  EXPECT_TRUE(report.sync_failures.empty());
  EXPECT_EQ(counters().connections_active.load(), 0u);
  // Nothing listens any more.
  EXPECT_LT(qdb::testing::connect_loopback(port), 0);
}

// This process's connection threads: "qdb-{id}" while serving, "qdb-idle"
// while parked.
std::vector<std::string> connection_thread_names() {
  std::vector<std::string> out;
  // On Linux each thread of the process has a directory here, with its name in comm. A thread can
  // end between the listing and the open; the read then leaves name empty and the thread is
  // skipped.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    // The size test guards name[4]. A digit there takes "qdb-21" and leaves out threads with
    // another word after the dash, apart from the parked ones, which are matched by their full
    // name.
    if (name == "qdb-idle" || (name.size() > 4 && name.starts_with("qdb-") && std::isdigit(name[4]) != 0)) {
      out.push_back(name);
    }
  }
  return out;
}

// A connection's thread waits for the next client instead of ending, serves
// it under that connection's name, and every one is joined at stop.
TEST_F(BoltServerTest, ConnectionThreadsAreKeptNamedAndJoinedAtStop) {
  start();
  // Twenty connections use up ids 1 to 20, so the next client must be served under "qdb-21",
  // whether by a parked thread or a new one.
  for (int i = 0; i < 20; ++i) {
    Client c(port);
    ASSERT_TRUE(c.sign_in());
  }
  for (int i = 0; i < 500 && counters().connections_active.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(counters().connections_active.load(), 0u);
  EXPECT_GE(server->connection_threads(), 1u) << "a parked thread waits for the next client";
  EXPECT_LE(server->connection_threads(), ConnectionRegistry::kMaxIdleThreads);
  {
    Client c(port);
    ASSERT_TRUE(c.sign_in());
    // Read while the client is still connected, since a thread bears the connection's name only
    // while it serves it.
    const auto names = connection_thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "qdb-21"), names.end()) << ::testing::PrintToString(names);
  }
  (void)server->stop(std::chrono::seconds(2));
  EXPECT_EQ(server->connection_threads(), 0u);
  // A joined thread may stay listed for a moment: the kernel wakes the
  // joiner before it takes the task out of the process.
  std::vector<std::string> left = connection_thread_names();
  for (int i = 0; i < 200 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = connection_thread_names();
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

TEST_F(BoltServerTest, StopWithoutConnections) {
  start();
  const StopReport report = server->stop(std::chrono::seconds(5));
  EXPECT_EQ(report.closed, 0u);
  EXPECT_EQ(report.drained, 0u);
}

TEST_F(BoltServerTest, RouteAdvertisesTheActualPort) {
  start();
  Client c(port);
  ASSERT_TRUE(c.sign_in());
  // Null stands for a client that names no database and is answered with the default one; a map
  // with db is answered with the name it gave.
  for (const BoltValue& target : {BoltValue::null(), BoltValue::map({{"db", BoltValue::string("system")}})}) {
    c.raw.send(msg(bolt::kRoute, {BoltValue::map({}), BoltValue::list({}), target}));
    const auto answer = c.raw.receive();
    ASSERT_EQ(signature_of(answer), bolt::kSuccess) << failure_text(answer);
    const BoltValue* rt = metadata(answer).map_get("rt");
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->map_get("ttl")->as_int(), 300);
    EXPECT_EQ(rt->map_get("db")->as_string(), target.is(BoltValue::Kind::Null) ? "quarvel" : "system");
    const auto& servers = rt->map_get("servers")->as_list();
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].map_get("role")->as_string(), "WRITE");
    EXPECT_EQ(servers[2].map_get("role")->as_string(), "ROUTE");
    // The address must carry the port the system chose and not the 0 of the settings, or a driver
    // would be routed to a port where nothing listens.
    EXPECT_EQ(servers[1].map_get("addresses")->as_list().at(0).as_string(), fmt::format("127.0.0.1:{}", port));
  }
}

// One HTTP request on a fresh connection; the whole answer.
std::string http(int port, std::string_view request) {
  const int fd = qdb::testing::connect_loopback(port);
  bolt::testing::send_all(fd, request);
  std::string out;
  char buf[4096];
  // Reads to the end of the connection without looking at Content-Length, so it relies on the
  // server closing the socket after its answer.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST_F(BoltServerTest, MetricsEndpoint) {
  start([](ServerSettings& s) { s.metrics_bind = "127.0.0.1:0"; });
  ASSERT_TRUE(server->metrics_addr());
  const int mport = port_of(*server->metrics_addr());
  {
    Client c(port);
    ASSERT_TRUE(c.sign_in());
  }
  const std::string metrics = http(mport, "GET /metrics?x=1 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(metrics.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"))
      << metrics;
  EXPECT_NE(metrics.find("qdb_connections_accepted_total 1"), std::string::npos) << metrics;
  // Whole answers are compared, lengths included: "not found" and its newline make 10 bytes. Paths
  // are case-sensitive, so /Metrics is 404; POST on a known path is 405; a request line without a
  // path is still answered, with 404.
  struct Case {
    std::string_view request;
    std::string_view answer;
  };
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n"},
      {"GET /Metrics HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\nConnection: "
       "close\r\n\r\nnot found\n"},
      {"POST /metrics HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
       "Connection: close\r\n\r\nmethod not allowed\n"},
      {"GET\n\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\nConnection: "
       "close\r\n\r\nnot found\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(http(mport, k.request), k.answer) << k.request;
  // A head past the read limit is answered from what was read.
  EXPECT_TRUE(http(mport, "GET /health HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n").starts_with("HTTP/1.1 200"));
}

// Silent sockets and half-sent heads on the metrics port delay no scrape,
// and past the endpoint's count the oldest give way. The figure is in the
// benchmark; this bound is generous.
TEST_F(BoltServerTest, MetricsScrapeBesideSilentSockets) {
  start([](ServerSettings& s) { s.metrics_bind = "127.0.0.1:0"; });
  ASSERT_TRUE(server->metrics_addr());
  const int mport = port_of(*server->metrics_addr());
  std::vector<int> silent;
  // Twenty more than the endpoint keeps for one address, and these come from loopback alone. The
  // odd ones send half a request line, so both kinds of stalled client are in the way: those that
  // said nothing and those that stopped midway.
  for (std::size_t i = 0; i < metrics::kMetricsMaxPerAddress + 20; ++i) {
    silent.push_back(qdb::testing::connect_loopback(mport));
    if (i % 2 == 1) bolt::testing::send_all(silent.back(), "GET /metr");
  }
  for (int i = 0; i < 5; ++i) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(http(mport, "GET /metrics HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n")) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3)) << i;
  }
  // The first ones were closed to make room.
  pollfd p{silent.front(), POLLIN, 0};
  // The socket at index 0 sent nothing, so no answer is due to it; turning readable within 2 s
  // means that the server closed it.
  EXPECT_EQ(::poll(&p, 1, 2000), 1);
  for (int fd : silent) ::close(fd);
}

}  // namespace
}  // namespace qdb::server
