/*
 * Checks how load_access turns the server's user, privilege and database listings into
 * AccessRights, and how driver errors and rights are rendered as text. Most cases run a real
 * DriverConnection against a scripted Bolt server that replays prepared tables, so the tables must
 * be given in the order load_access asks for them: user, privileges, databases. The resulting
 * rights are flattened into a short string, which lets one comparison cover the admin flag, the
 * order of the databases and each right. The last test repeats the check against the project's own
 * server with real accounts.
 */
#include "access.h"

#include <gtest/gtest.h>

#include "driver_test_util.h"
#include "format.h"
#include "test_users.h"

namespace qdb::mcp {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;
using namespace driver;
using driver::testing::framed;
using driver::testing::read_framed;
using driver::testing::send_all;

// Gives the encoded value without chunk headers; framed adds those, so each message sent passes
// through both.
std::string body_of(const PackValue& v) {
  std::string out;
  v.encode(out);
  return out;
}
// A SUCCESS message with the given metadata. An empty map is enough both to accept HELLO and to
// end a PULL, because without has_more the driver takes the result as complete.
std::string success(PackValue::Map m) { return framed(body_of(PackValue::structure(0x70, {PackValue::map(std::move(m))}))); }

// One scripted result. The values of a row belong to the fields by position, so both must be in
// the same order.
struct Table {
  std::vector<std::string> fields;
  std::vector<PackValue::List> rows;
};

// Answers HELLO, then each RUN and its PULL with the next table; records the
// statements.
class ListingServer {
 public:
  // The handler serves a single connection and follows the script strictly; it returns early when
  // a read comes back empty or a send fails.
  explicit ListingServer(std::vector<Table> tables)
      : server_([this, tables = std::move(tables)](int fd) {
          // A Bolt client opens with 20 bytes: a 4-byte preamble and four version proposals of 4
          // bytes each. The reply selects 4.4, where HELLO also carries the credentials, so one
          // exchange is enough before the first RUN.
          char hs[20];
          if (!driver::testing::recv_exact(fd, hs, 20) || !send_all(fd, driver::testing::unhex("00 00 04 04"))) return;
          if (read_framed(fd).empty() || !send_all(fd, success({}))) return;
          for (const auto& t : tables) {
            const std::string run = read_framed(fd);
            if (run.empty()) return;
            PackReader r(run);
            auto v = PackValue::decode(r);
            // The statement text is the first field of RUN; the fields after it are ignored. It is
            // recorded before any reply, so a statement whose result later fails is still listed.
            statements_.push_back(std::get<std::string>(std::get<PackStruct>(v->rep()).fields[0].rep()));
            PackValue::List names;
            for (const auto& f : t.fields) names.push_back(PackValue::string(f));
            // The answer to RUN names the columns. The message read next is the PULL; it must be
            // consumed here, or the next round would decode it as a RUN.
            if (!send_all(fd, success({{"fields", PackValue::list(names)}})) || read_framed(fd).empty()) return;
            std::string reply;
            // Each row becomes a message of its own, and the closing SUCCESS follows in the same
            // send. An empty table sends that SUCCESS alone.
            for (const auto& row : t.rows) reply += framed(body_of(PackValue::structure(0x71, {PackValue::list(row)})));
            if (!send_all(fd, reply + success({}))) return;
          }
          // Keeps the handler waiting after the last table until the driver sends something more
          // or closes, so the script does not end while the driver is still reading.
          char c;
          (void)::recv(fd, &c, 1, 0);
        }) {}
  std::string uri() const { return server_.uri(); }
  // Read only after the connection is done.
  std::vector<std::string> statements_;

 private:
  // Declared after statements_ on purpose: members are built in order and destroyed in reverse, so
  // the vector the handler appends to exists before the server starts and outlives it.
  driver::testing::ScriptedServer server_;
};

PackValue s(const char* t) { return PackValue::string(t); }
PackValue b(bool v) { return PackValue::boolean(v); }

// The integer 3 among the roles is deliberate: the tests expect exactly reader and PUBLIC, so an
// entry that is not text must be skipped without failing the load.
PackValue::List user_row(PackValue change = b(false)) {
  return {s("alice"), PackValue::list({PackValue::integer(3), s("reader"), s("PUBLIC")}), change};
}
Table user_table(PackValue change = b(false)) {
  return {{"user", "roles", "passwordChangeRequired"}, {user_row(std::move(change))}};
}
Table privileges(std::vector<std::array<const char*, 3>> rows) {
  Table t{{"access", "action", "graph"}, {}};
  for (const auto& r : rows) t.rows.push_back({s(r[0]), s(r[1]), s(r[2])});
  return t;
}
Table databases(std::vector<std::pair<const char*, bool>> rows) {
  Table t{{"name", "home"}, {}};
  for (const auto& [n, home] : rows) t.rows.push_back({s(n), b(home)});
  return t;
}

// Writes each database as name, home mark and rights, such as "shop:ws;". A database that is
// reachable without any right still appears, as "shop:;", which tells it apart from one that is
// missing altogether.
std::string summary(const AccessRights& a) {
  std::string out = a.admin ? "admin;" : "";
  for (const auto& d : a.databases) {
    out += d.name + (d.home ? "(home)" : "") + ":" + (d.read ? "r" : "") + (d.write ? "w" : "") +
           (d.schema ? "s" : "") + ";";
  }
  return out;
}

// The connection is local and closed on return, so the caller may read statements_ afterwards. The
// 5s limit keeps a script that does not match the statements from blocking the test for long.
std::expected<AccessRights, ToolError> load_from(ListingServer& server) {
  auto conn = DriverConnection::connect(server.uri(), "alice", "pw", "", 5s);
  if (!conn) return std::unexpected(tool_error_from_driver(conn.error()));
  return load_access(*conn);
}

TEST(LoadAccess, PrivilegeRules) {
  // The two spellings of system show that the name is matched by exact case: "system" appears in
  // no expected result, while "SYSTEM" is treated as an ordinary database.
  const auto dbs = databases({{"neo4j", true}, {"shop", false}, {"system", false}, {"SYSTEM", false}});
  struct Case {
    const char* name;
    Table privileges;
    std::string rights;
  };
  // In the first case access on * reaches neo4j, shop and SYSTEM, the denial removes shop, and
  // read on * gives r to the other two. In the third, the denied read on * beats the grant naming
  // shop, so row order and a more specific name do not matter there. In the HOME case the
  // lower-case "home" on the write row is not taken as the home database, so neo4j gets no w.
  const Case cases[] = {
      {"grant on all, denial on shop",
       privileges({{"GRANTED", "access", "*"}, {"DENIED", "access", "shop"}, {"GRANTED", "read", "*"}}),
       "neo4j(home):r;SYSTEM:r;"},
      {"lower-case grant is a denial", privileges({{"granted", "access", "*"}}), ""},
      {"named read, denied read on all",
       privileges({{"GRANTED", "access", "*"}, {"GRANTED", "read", "shop"}, {"DENIED", "read", "*"}}),
       "neo4j(home):;shop:;SYSTEM:;"},
      {"traverse stands for read",
       privileges({{"GRANTED", "access", "*"}, {"GRANTED", "traverse", "shop"}}), "neo4j(home):;shop:r;SYSTEM:;"},
      {"HOME reaches the home database only",
       privileges({{"GRANTED", "access", "HOME"}, {"GRANTED", "write", "home"}}), "neo4j(home):;"},
      {"write and schema", privileges({{"GRANTED", "access", "shop"}, {"GRANTED", "write", "shop"},
                                       {"GRANTED", "drop_constraint", "shop"}}),
       "shop:ws;"},
      {"show_privilege on system is admin", privileges({{"GRANTED", "show_privilege", "system"}}), "admin;"},
      {"show_privilege on all is admin", privileges({{"GRANTED", "show_privilege", "*"}}), "admin;"},
      {"show_privilege on shop is not", privileges({{"GRANTED", "show_privilege", "shop"}}), ""},
  };
  for (const auto& c : cases) {
    ListingServer server({user_table(), c.privileges, dbs});
    auto rights = load_from(server);
    ASSERT_TRUE(rights.has_value()) << c.name << ": " << rights.error().text();
    EXPECT_EQ(summary(*rights), c.rights) << c.name;
    EXPECT_EQ(rights->user, "alice");
    EXPECT_EQ(rights->roles, (std::vector<std::string>{"reader", "PUBLIC"}));
  }
}

TEST(LoadAccess, CurrentUserColumns) {
  {
    // The boolean true stops after the first statement.
    ListingServer server({user_table(b(true))});
    // Only one table is scripted, so a second statement would get no result; the load succeeding
    // already shows that the listings were skipped.
    auto rights = load_from(server);
    ASSERT_TRUE(rights.has_value()) << rights.error().text();
    EXPECT_TRUE(rights->must_change_password);
    EXPECT_TRUE(rights->databases.empty());
    EXPECT_FALSE(rights->admin);
  }
  {
    // The text true is not true; no row at all still runs the listings.
    ListingServer server({user_table(s("true")), privileges({{"GRANTED", "access", "*"}}), databases({{"a", true}})});
    auto rights = load_from(server);
    ASSERT_TRUE(rights.has_value()) << rights.error().text();
    EXPECT_FALSE(rights->must_change_password);
    EXPECT_EQ(summary(*rights), "a(home):;");
  }
  // The user table has no rows and lacks the roles and password columns. That must give an empty
  // user name and no roles rather than an error, and all three statements must still run in this
  // order.
  ListingServer server({Table{{"user"}, {}}, privileges({}), databases({})});
  auto rights = load_from(server);
  ASSERT_TRUE(rights.has_value()) << rights.error().text();
  EXPECT_EQ(rights->user, "");
  EXPECT_TRUE(rights->roles.empty());
  EXPECT_EQ(server.statements_, (std::vector<std::string>{"SHOW CURRENT USER", "SHOW PRIVILEGES", "SHOW DATABASES"}));
}

TEST(ToolErrors, FromDriverAndTexts) {
  struct Case {
    DriverError error;
    std::string text;
  };
  // Both timeout codes lead to the same text, which warns that the statement may still be running;
  // a refused connection keeps its own message. Only the full
  // Neo.ClientError.Security.Unauthorized code becomes an authentication failure, while the short
  // form is printed as code and message.
  const Case cases[] = {
      {DriverError::io(EAGAIN, "socket read or write timed out"),
       "Quarvel DB is unavailable: no answer within the time limit; the statement may still be running on the "
       "server (see list-queries)"},
      {DriverError::io(ETIMEDOUT, "connect timed out"),
       "Quarvel DB is unavailable: no answer within the time limit; the statement may still be running on the "
       "server (see list-queries)"},
      {DriverError::io(ECONNREFUSED, "Connection refused"), "Quarvel DB is unavailable: Connection refused"},
      {DriverError::protocol("invalid Bolt URI"), "Quarvel DB is unavailable: invalid Bolt URI"},
      {DriverError{DriverError::Database{"Neo.ClientError.Security.Unauthorized", "bad credentials", {}}},
       "authentication failed: bad credentials"},
      {DriverError{DriverError::Database{"Client.Unauthorized", "short code", {}}},
       "Client.Unauthorized: short code"},
      {DriverError{DriverError::Database{"C", "M", {}}}, "C: M"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_error_from_driver(c.error).text(), c.text) << c.text;
  // Picks the full Unauthorized code by position, so a case inserted before it shifts this index.
  EXPECT_EQ(tool_error_from_driver(cases[4].error).kind, ToolError::Kind::Unauthorized);

  // The values are name, home, read, write and schema, so this one has read and schema but not
  // write. The comparison is on text, which makes the key order part of what is checked.
  EXPECT_EQ(compact(database_access_json({"shop", false, true, false, true})),
            R"({"name":"shop","home":false,"access":["read","schema"]})");
  EXPECT_EQ(compact(database_access_json({"x", true, false, false, false})),
            R"({"name":"x","home":true,"access":[]})");
  EXPECT_EQ(home_marked_names({"a", "b"}, "b"), (std::vector<std::string>{"a", "b (home)"}));
  EXPECT_EQ(home_marked_names({"a", "b"}, std::nullopt), (std::vector<std::string>{"a", "b"}));
}

// The rights as the project's own server reports them for its built-in roles.
TEST(LoadAccess, AgainstTheServer) {
  driver::testing::TestServer server;
  ASSERT_NE(server.port(), 0);
  const auto connect = [&](const char* user, const char* password) {
    return DriverConnection::connect(server.uri(), user, password, "", 30s, 60s);
  };
  testing::create_test_users(server.uri());
  // A fatal assertion inside the helper ends only the helper, so the test has to stop itself
  // before it uses accounts that may not exist.
  if (HasFatalFailure()) return;
  struct Case {
    const char* user;
    const char* password;
    std::string rights;
    bool must_change;
  };
  // The home database is called quarvel here and neo4j in the scripted tables, so neither name can
  // be built into the rules. fresh1 must change its password first and therefore has no databases
  // listed.
  const Case cases[] = {
      {"neo4j", "secretpass", "admin;quarvel(home):rws;", false},
      {"reader1", "password1", "quarvel(home):r;", false},
      {"editor1", "password1", "quarvel(home):rw;", false},
      {"fresh1", "password1", "", true},
  };
  for (const auto& c : cases) {
    auto conn = connect(c.user, c.password);
    ASSERT_TRUE(conn.has_value()) << c.user << ": " << conn.error().describe();
    auto rights = load_access(*conn);
    ASSERT_TRUE(rights.has_value()) << c.user << ": " << rights.error().text();
    EXPECT_EQ(rights->user, c.user);
    EXPECT_EQ(summary(*rights), c.rights) << c.user;
    EXPECT_EQ(rights->must_change_password, c.must_change) << c.user;
  }
  // Wrong credentials already fail at connect, before load_access could run, so the Unauthorized
  // kind has to come from translating the driver's error.
  auto refused = connect("reader1", "wrong-password");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(tool_error_from_driver(refused.error()).kind, ToolError::Kind::Unauthorized);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::mcp
