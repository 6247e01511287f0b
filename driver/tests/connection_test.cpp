#include "lib/connection.h"

#include <gtest/gtest.h>

#include <mutex>

#include "driver_test_util.h"
#include "golden_file.h"

namespace qdb::driver {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;
using testing::framed;
using testing::read_framed;
using testing::ScriptedServer;
using testing::send_all;
using testing::unhex;

const std::string kSuccessEmpty = framed(unhex("B1 70 A0"));

std::string body_of(const PackValue& v) {
  std::string out;
  v.encode(out);
  return out;
}

std::string success(PackValue::Map m) { return framed(body_of(PackValue::structure(0x70, {PackValue::map(std::move(m))}))); }
std::string record(PackValue::List values) {
  return framed(body_of(PackValue::structure(0x71, {PackValue::list(std::move(values))})));
}

// The messages a scripted server received, decoded, for the test to check.
struct Received {
  std::mutex mu;
  std::vector<PackValue> messages;
  std::string frames;  // each body framed again, as the client sent it
  void add(const std::string& body) {
    frames += framed(body);
    PackReader r(body);
    auto v = PackValue::decode(r);
    std::lock_guard lock(mu);
    messages.push_back(v ? std::move(*v) : PackValue::string("undecodable"));
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.text());
    return out;
  }
};

// Reads the handshake and answers 4.4; then HELLO, answered with SUCCESS.
bool greet(int fd, Received* got = nullptr) {
  char hs[20];
  if (!testing::recv_exact(fd, hs, 20) || !send_all(fd, unhex("00 00 04 04"))) return false;
  const std::string hello = read_framed(fd);
  if (got != nullptr && !hello.empty()) got->add(hello);
  return !hello.empty() && send_all(fd, kSuccessEmpty);
}

DriverResult<DriverConnection> open(const ScriptedServer& s, std::string_view db = "",
                                    std::chrono::nanoseconds timeout = 5s,
                                    std::optional<std::chrono::nanoseconds> limit = {}) {
  return DriverConnection::connect(s.uri(), "neo4j", "secretpass", db, timeout, limit);
}

std::string error_text(const auto& r) { return r ? std::string("(no error)") : r.error().describe(); }

TEST(DriverConnection, AddressParsing) {
  struct Case {
    std::string_view uri, host, port, error;
  };
  const Case cases[] = {
      {"bolt://", "", "", "invalid Bolt URI"},
      {"bolt:///", "", "", "invalid Bolt URI"},
      {"bolt://host/", "host", "7687", ""},
      {"bolt://host:7700", "host", "7700", ""},
      {"bolt://host:7687/db1", "", "", "invalid Bolt URI"},
      {"bolt://user@host", "", "", "invalid Bolt URI"},
      {"bolt://host?x", "", "", "invalid Bolt URI"},
      {"bolt://host#x", "", "", "invalid Bolt URI"},
      {"bolt://[::1]", "::1", "7687", ""},
      {"bolt://[::1]:7700", "::1", "7700", ""},
      {"bolt://host:http", "", "", "invalid Bolt port 'http'"},
      {"bolt://host:99999", "", "", "invalid Bolt port '99999'"},
      {"bolt://host:", "", "", "invalid Bolt port ''"},
      {"bolt+s://host", "", "", "expected bolt://host:port; TLS is not built in"},
      {"BOLT://host", "", "", "expected bolt://host:port; TLS is not built in"},
      {"bolt:/", "", "", "expected bolt://host:port; TLS is not built in"},
  };
  for (const auto& c : cases) {
    auto a = parse_bolt_uri(c.uri);
    if (c.error.empty()) {
      ASSERT_TRUE(a.has_value()) << c.uri << ": " << error_text(a);
      EXPECT_EQ(a->host, c.host) << c.uri;
      EXPECT_EQ(a->port, c.port) << c.uri;
    } else {
      EXPECT_EQ(error_text(a), c.error) << c.uri;
    }
  }
  EXPECT_EQ(timeout_millis(250us), 1);
  EXPECT_EQ(timeout_millis(1999900us), 1999);
  auto zero = DriverConnection::connect("bolt://127.0.0.1:1", "u", "p", "", 0s);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().describe(), "cannot set a 0 duration timeout");
}

// Each answer a real server never gives ends in its own error.
TEST(DriverConnection, HostileAnswersAtConnect) {
  const auto after_hello = [](std::string answer) {
    return [answer](int fd) {
      char hs[20];
      if (!testing::recv_exact(fd, hs, 20) || !send_all(fd, unhex("00 00 04 04"))) return;
      if (read_framed(fd).empty()) return;
      send_all(fd, answer);
      char c;
      (void)::recv(fd, &c, 1, 0);
    };
  };
  const auto handshake = [](std::string answer) {
    return [answer](int fd) {
      char hs[20];
      if (testing::recv_exact(fd, hs, 20)) send_all(fd, answer);
    };
  };
  std::string exactly_64(framed(unhex("B1 70 A1 81 6B CE 03 FF FF F6") + std::string((64u << 20) - 10, 'x')));
  std::string over_64(framed(std::string((64u << 20) + 1, '\0')));
  std::string nested;
  for (int i = 0; i < 63; ++i) nested += unhex("D6 00 1F 00 00");
  nested.resize(2u << 20, '\0');
  struct Case {
    const char* name;
    std::function<void(int)> script;
    std::string_view error;
  };
  const Case cases[] = {
      {"version zero", handshake(unhex("00 00 00 00")), "server did not select Bolt 4.4"},
      {"version 4.5", handshake(unhex("00 00 04 05")), "server did not select Bolt 4.4"},
      {"closed at handshake", handshake(""), "failed to fill whole buffer"},
      {"ignored", after_hello(framed(unhex("B0 7E"))), "invalid Bolt response"},
      {"not a structure", after_hello(framed(unhex("A0"))), "unexpected Bolt response"},
      {"unknown signature", after_hello(framed(unhex("B1 7D A0"))), "unexpected Bolt response"},
      {"record for hello", after_hello(framed(unhex("B1 71 90"))), "expected SUCCESS"},
      {"success not a map", after_hello(framed(unhex("B1 70 90"))), "expected map"},
      {"failure not a map", after_hello(framed(unhex("B1 7F 90"))), "expected map"},
      {"failure with int code", after_hello(framed(unhex("B1 7F A2 84 63 6F 64 65 01 87 6D 65 73 73 61 67 65 81 6D"))),
       "DatabaseError: m"},
      {"trailing bytes", after_hello(framed(unhex("B1 70 A0 C0"))), "trailing PackStream bytes"},
      {"one byte over 64 MiB", after_hello(over_64), "message exceeds 64 MiB"},
      {"nested huge counts", after_hello(framed(nested)), "unexpected end of packstream"},
      {"no-op chunks first", after_hello(unhex("00 00 00 00") + kSuccessEmpty), ""},
      {"exactly 64 MiB", after_hello(exactly_64), ""},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.script);
    auto conn = open(server);
    EXPECT_EQ(c.error.empty() ? std::string() : error_text(conn), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(conn.has_value()) << c.name << ": " << error_text(conn);
    }
  }
}

// A server that trickles one byte at a time never trips the read time-out,
// but the whole operation has its limit.
TEST(DriverConnection, TrickleHitsTheOperationLimit) {
  ScriptedServer server([](int fd) {
    char hs[20];
    if (!testing::recv_exact(fd, hs, 20)) return;
    const std::string answer = unhex("00 00 04 04") + kSuccessEmpty;
    for (char c : answer) {
      if (!send_all(fd, std::string_view(&c, 1))) return;
      std::this_thread::sleep_for(300ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto conn = open(server, "", 2s, 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().is_timeout()) << conn.error().describe();
  EXPECT_EQ(std::get<DriverError::Io>(conn.error().error).code, ETIMEDOUT);
  EXPECT_LT(took, 10s);
}

// A scripted session after HELLO: each request is recorded, then answered
// with the next prepared reply (several messages at once).
std::function<void(int)> session(Received& got, std::vector<std::string> replies) {
  return [&got, replies](int fd) {
    if (!greet(fd, &got)) return;
    for (const auto& reply : replies) {
      const std::string body = read_framed(fd);
      if (body.empty()) return;
      got.add(body);
      if (!reply.empty() && !send_all(fd, reply)) return;
    }
    char c;
    (void)::recv(fd, &c, 1, 0);
  };
}

std::vector<std::string> after_hello(std::vector<std::string> texts) {
  if (!texts.empty()) texts.erase(texts.begin());
  return texts;
}

TEST(DriverConnection, RunPullsWithinTheRowLimit) {
  const std::string fields = success({{"fields", PackValue::list({PackValue::string("x")})}});
  const auto rows = [](int from, int n) {
    std::string out;
    for (int k = from; k < from + n; ++k) out += record({PackValue::integer(k)});
    return out;
  };
  const std::string more = success({{"has_more", PackValue::boolean(true)}});
  const std::string done = success({{"stats", PackValue::map({{"nodes-created", PackValue::integer(1)}})}});
  {
    Received got;
    ScriptedServer server(session(got, {fields, rows(1, 2) + more, done}));
    auto conn = open(server, "x");
    ASSERT_TRUE(conn.has_value()) << error_text(conn);
    conn->tx_timeout = 1999900us;
    auto r = conn->run("UNWIND range(1, 5) AS x RETURN x", {}, 2);
    ASSERT_TRUE(r.has_value()) << error_text(r);
    EXPECT_EQ(r->records.size(), 2u);
    EXPECT_TRUE(r->has_more);
    EXPECT_TRUE(r->records[1].at("x") == ClientValue::integer(2));
    EXPECT_TRUE(r->summary_metadata.contains("stats"));
    EXPECT_EQ(after_hello(got.texts()), (std::vector<std::string>{
                               R"(Struct(16, [String("UNWIND range(1, 5) AS x RETURN x"), Map([]), )"
                               R"(Map([("db", String("x")), ("tx_timeout", Int(1999))])]))",
                               R"(Struct(63, [Map([("n", Int(2))])]))",
                               R"(Struct(47, [Map([("n", Int(-1))])]))"}));
  }
  {
    // Without a limit the rows come in batches until the server has no more.
    Received got;
    ScriptedServer server(session(got, {fields, rows(1, 100) + more, rows(101, 5) + done}));
    auto conn = open(server);
    ASSERT_TRUE(conn.has_value());
    auto r = conn->run("RETURN 1", {}, std::nullopt);
    ASSERT_TRUE(r.has_value()) << error_text(r);
    EXPECT_EQ(r->records.size(), 105u);
    EXPECT_FALSE(r->has_more);
    EXPECT_EQ(after_hello(got.texts()), (std::vector<std::string>{R"(Struct(16, [String("RETURN 1"), Map([]), Map([])]))",
                                                     R"(Struct(63, [Map([("n", Int(100))])]))",
                                                     R"(Struct(63, [Map([("n", Int(100))])]))"}));
  }
}

TEST(DriverConnection, RunRefusals) {
  const auto fields = [](PackValue::List names) { return success({{"fields", PackValue::list(std::move(names))}}); };
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::string_view error;
  };
  const Case cases[] = {
      {"no fields", {success({})}, "missing fields"},
      {"field not text", {fields({PackValue::integer(1)})}, "invalid field name"},
      {"record not list", {fields({}), framed(unhex("B1 71 01"))}, "invalid RECORD"},
      {"record too wide", {fields({}), record({PackValue::integer(1)})}, "record width mismatch"},
      {"summary not map", {fields({}), framed(unhex("B1 70 90"))}, "expected map"},
  };
  for (const auto& c : cases) {
    Received got;
    ScriptedServer server(session(got, c.replies));
    auto conn = open(server);
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(error_text(conn->run("RETURN 1", {}, 5)), c.error) << c.name;
  }
  // A RECORD of two columns of one name keeps the later value.
  Received got;
  ScriptedServer server(session(got, {fields({PackValue::string("a"), PackValue::string("a")}),
                                      record({PackValue::integer(1), PackValue::integer(2)}) + success({})}));
  auto conn = open(server);
  ASSERT_TRUE(conn.has_value());
  auto r = conn->run("RETURN 1 AS a, 2 AS a", {}, 5);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  ASSERT_EQ(r->records.size(), 1u);
  EXPECT_EQ(r->records[0].size(), 1u);
  EXPECT_TRUE(r->records[0].at("a") == ClientValue::integer(2));
}

TEST(DriverConnection, ParametersAndTransactions) {
  Received got;
  ScriptedServer server(session(got, {kSuccessEmpty, success({{"fields", PackValue::list({})}}), success({}),
                                      framed(unhex("B1 7F A0"))}));
  auto conn = open(server);
  ASSERT_TRUE(conn.has_value());
  for (const ClientValue& bad : {ClientValue(Node{}), ClientValue(ClientMap{{"p", ClientList{Path{}}}}),
                                 ClientValue(ClientStruct{0x51, {}})}) {
    EXPECT_EQ(error_text(conn->run("RETURN $p", {{"p", bad}}, 1)),
              "graph entities and unknown structures are result-only; pass properties or an ID");
  }
  EXPECT_EQ(error_text(conn->end_transaction(kRollback)), "no transaction");
  ASSERT_TRUE(conn->begin(false).has_value());
  EXPECT_EQ(error_text(conn->begin(true)), "transaction already open");
  const ClientMap params{{"d", Date{1}}, {"e", Duration{}}, {"f", DateTime{}}, {"x", Point2D{}}};
  ASSERT_TRUE(conn->run("RETURN 1", params, 1).has_value());
  // The server refuses ROLLBACK: the connection is closed.
  EXPECT_EQ(error_text(conn->end_transaction(kRollback)), "DatabaseError: Database failure");
  EXPECT_TRUE(conn->is_closed());
  EXPECT_EQ(error_text(conn->run("RETURN 1", {}, 1)), "driver is closed");
  const auto texts = got.texts();
  ASSERT_EQ(texts.size(), 5u);
  qdb::testing::expect_golden("client_requests.bin", testing::bytes_of(got.frames));
  EXPECT_EQ(texts[0], R"(Struct(1, [Map([("credentials", String("secretpass")), ("principal", String("neo4j")), )"
                      R"(("scheme", String("basic")), ("user_agent", String("qdbdriver-cpp/0.1"))])]))");
  EXPECT_EQ(texts[1], R"(Struct(17, [Map([("mode", String("w"))])]))");
  EXPECT_EQ(texts[2].substr(0, 40), R"(Struct(16, [String("RETURN 1"), Map([("d)");
  EXPECT_TRUE(texts[2].ends_with("Map([])])")) << texts[2];
  EXPECT_EQ(texts[4], "Struct(19, [])");
}

// A refused BEGIN closes the connection; a named database goes with it.
TEST(DriverConnection, FailedBeginCloses) {
  Received got;
  ScriptedServer server(session(got, {framed(unhex("B1 7F A0"))}));
  auto conn = open(server, "x");
  ASSERT_TRUE(conn.has_value());
  conn->tx_timeout = 250us;
  EXPECT_EQ(error_text(conn->begin(true)), "DatabaseError: Database failure");
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(error_text(conn->run("RETURN 1", {}, 1)), "driver is closed");
  EXPECT_EQ(after_hello(got.texts()),
            std::vector<std::string>{R"(Struct(17, [Map([("db", String("x")), ("mode", String("r")), ("tx_timeout", Int(1))])]))"});
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::driver
