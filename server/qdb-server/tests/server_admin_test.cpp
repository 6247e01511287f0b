// The statements and messages the server answers itself, against a real
// instance on 127.0.0.1 driven by a raw Bolt client: database
// administration, the dbms procedures and SHOW DATABASES, subscriptions and
// their procedures, SHOW REPLICAS, the replication procedures and the
// upload of Neo4j dumps.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/bolt_server.h"
#include "session/upload.h"
#include "temp_dir.h"
#include "test_instance.h"

namespace qdb::server {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;
using qdb::testing::auth_map;
using qdb::testing::failure_text;
using qdb::testing::metadata;
using qdb::testing::msg;
using qdb::testing::plain_text;
using qdb::testing::signature_of;

// What one RUN and its PULL came to: the failure text, or the fields, the
// rows and the closing summary.
struct Answer {
  // Empty means success, which is what ok() tests. A failure during the PULL keeps the fields and
  // any rows that came before it.
  std::string failure;
  std::vector<std::string> fields;
  std::vector<BoltValue::List> rows;
  // The metadata of the closing SUCCESS; left at its default when the statement failed.
  BoltValue summary;

  bool ok() const { return failure.empty(); }
  // Column `name` of every row.
  std::vector<BoltValue> column(std::string_view name) const {
    std::vector<BoltValue> out;
    // For a name that is not among the fields, the index equals the number of fields, so at()
    // throws on the first row of that width. With no rows the result is simply empty.
    const auto at = std::find(fields.begin(), fields.end(), name) - fields.begin();
    for (const auto& r : rows) out.push_back(r.at(static_cast<std::size_t>(at)));
    return out;
  }
};

struct Client : qdb::testing::LoopbackClient {
  using LoopbackClient::LoopbackClient;
  // RUN and PULL; after a failure the connection is RESET for the next.
  Answer run(const std::string& query, BoltValue::Map params = {}) {
    // RUN and PULL go out together before any answer is read, so a refused RUN leaves two answers:
    // its FAILURE and the PULL's IGNORED. Both must be read before reset(), or reset() would take
    // the IGNORED for its own answer and each later reply would be read one message late.
    raw.send(msg(bolt::kRun, {BoltValue::string(query), BoltValue::map(std::move(params)), BoltValue::map({})}));
    // An n of -1 asks for all rows at once, so a single closing message follows the records.
    raw.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
    Answer a;
    const auto head = raw.receive();
    if (signature_of(head) != bolt::kSuccess) {
      a.failure = failure_text(head);
      (void)raw.receive();  // the PULL's IGNORED
      reset();
      return a;
    }
    for (const auto& f : metadata(head).map_get("fields")->as_list()) a.fields.push_back(f.as_string());
    for (;;) {
      auto m = raw.receive();
      if (signature_of(m) == bolt::kRecord) {
        a.rows.push_back(m->as_struct().fields.at(0).as_list());
        continue;
      }
      // A failure while rows are streaming leaves no other answer outstanding, so the connection
      // can be reset straight away.
      if (signature_of(m) != bolt::kSuccess) {
        a.failure = failure_text(m);
        reset();
      } else {
        a.summary = metadata(m);
      }
      return a;
    }
  }
  // One upload message and its answer.
  std::optional<BoltValue> upload(std::uint8_t signature, BoltValue::List fields = {}) {
    // Unlike run(), this does not reset after a failure. The caller reads the FAILURE and then
    // calls reset() itself before the connection is used again.
    raw.send(msg(signature, std::move(fields)));
    return raw.receive();
  }
  void reset() {
    // The answer is read and dropped so that the next receive() sees the reply to its own message.
    raw.send(msg(bolt::kReset));
    (void)raw.receive();
  }
};

// Folds success and failure into one string, so a table row can expect either "ok" or the exact
// error code and message.
std::string outcome(const Answer& a) { return a.ok() ? "ok" : a.failure; }

// Strings come out bare and other values as their plain text, so an integer 1 compares equal to
// "1".
std::vector<std::string> texts(const std::vector<BoltValue>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(v.is(BoltValue::Kind::String) ? v.as_string() : plain_text(v));
  return out;
}

// Each test gets its own server on a fresh data directory. The test calls start() itself, which
// lets it adjust the settings or put files in place beforehand; admin, port and viewer() are
// usable only after that.
class ServerAdminTest : public ::testing::Test {
 protected:
  void start(std::function<void(ServerSettings&)> customize = {}) {
    ServerSettings s = ServerSettings::defaults();
    // Port 0 lets the system pick a free one. The real port is read back from the listener's
    // address below, and every client connects to that.
    s.bind = "127.0.0.1:0";
    s.data_dir = root.path();
    s.initial_user = "admin";
    s.initial_password = "admin-password-1";
    s.change_streams = true;
    // Runs after the defaults above, so a test can override any of them.
    if (customize) customize(s);
    auto started = BoltServer::start(s, false);
    ASSERT_TRUE(started) << started.error().to_string();
    server = std::move(*started);
    const std::string& addr = server->local_addrs().front();
    port = qdb::testing::port_of(addr);
    admin.emplace(port);
    ASSERT_TRUE(admin->sign_in("admin", "admin-password-1"));
  }
  // A user with no role of its own: PUBLIC reaches its home database only.
  Client& viewer() {
    // The user is created on the first call, through the admin connection, which must therefore be
    // free for an ordinary statement at that point. Later calls return the same signed-in
    // connection.
    if (!viewer_) {
      EXPECT_EQ(outcome(admin->run("CREATE USER viewer SET PASSWORD 'viewer-password-1' CHANGE NOT REQUIRED")), "ok");
      viewer_.emplace(port);
      EXPECT_TRUE(viewer_->sign_in("viewer", "viewer-password-1"));
    }
    return *viewer_;
  }
  void TearDown() override {
    // The clients close first, so that stop() does not find their connections still open. The
    // check on server covers a start() that failed before there was one.
    admin.reset();
    viewer_.reset();
    if (server) (void)server->stop(std::chrono::seconds(2));
  }
  std::vector<std::string> upload_files() const {
    std::vector<std::string> out;
    // Uploads are staged as files directly in the data directory. Iteration order is unspecified,
    // hence the sort before the names are returned.
    for (const auto& e : std::filesystem::directory_iterator(root.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".neo4j-upload-")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first and so destroyed last: the directory outlives the server that keeps its data in
  // it.
  qdb::testing::TempDir root;
  std::unique_ptr<BoltServer> server;
  int port = 0;
  std::optional<Client> admin;
  std::optional<Client> viewer_;
};

TEST_F(ServerAdminTest, DatabaseAdministration) {
  start();
  struct Case {
    std::string statement;
    std::string outcome;
  };
  const std::string reserved = "Neo.ClientError.Security.Forbidden: system storage is reserved and always resident";
  // The rows run in order on one server and build on each other. The second CREATE of sales fails
  // because the first succeeded; the replica r is refused while the change stream of sales is off
  // and accepted once it is on; r can be promoted, while sales, which is no replica, cannot.
  const Case cases[] = {
      {"CREATE DATABASE sales", "ok"},
      {"create database sales", "Neo.ClientError.Statement.SemanticError: database 'sales' already exists"},
      {"CREATE DATABASE sales IF NOT EXISTS;", "ok"},
      {"CREATE DATABASE x;;",
       "Neo.ClientError.Statement.SyntaxError: database administration command accepts only one optional trailing "
       "semicolon"},
      {"DROP DATABASE nothere", "Neo.ClientError.Database.DatabaseNotFound: database 'nothere' not found"},
      {"DROP DATABASE nothere IF EXISTS", "ok"},
      {"ALTER DATABASE system SET ENGINE HYBRID", reserved},
      {"DROP DATABASE system", reserved},
      {"CREATE DATABASE system", reserved},
      {"CREATE DATABASE system_x",
       "Neo.ClientError.Security.Forbidden: forbidden: database names starting 'system_' are reserved; 'system_x' "
       "is not available"},
      {"ALTER DATABASE sales SET ENGINE fast",
       "Neo.ClientError.Statement.SyntaxError: unknown database engine 'fast'; expected RESIDENT, HYBRID or PAGED"},
      {"ALTER DATABASE sales SET ENGINE paged", "ok"},
      {"ALTER DATABASE sales SET CHANGE STREAM ON OPTIONS {beforeValues: true}", "ok"},
      {"ALTER DATABASE sales SET CHANGE STREAM OFF", "ok"},
      {"CREATE DATABASE r AS REPLICA OF DATABASE sales",
       "Quarvel.ClientError.Streams.Disabled: change stream: database 'sales' has no change stream; run ALTER "
       "DATABASE sales SET CHANGE STREAM ON"},
      {"ALTER DATABASE sales SET CHANGE STREAM ON", "ok"},
      {"CREATE DATABASE r AS REPLICA OF DATABASE sales", "ok"},
      {"ALTER DATABASE sales PROMOTE", "Neo.ClientError.Statement.SemanticError: query error: database 'sales' is not a replica"},
      {"ALTER DATABASE r PROMOTE", "ok"},
      {"DROP DATABASE r", "ok"},
  };
  for (const Case& c : cases) {
    const Answer a = admin->run(c.statement);
    EXPECT_EQ(outcome(a), c.outcome) << c.statement;
    if (a.ok()) {
      // A successful administration statement returns neither fields nor rows, reports type "s"
      // and leaves the stats key out altogether.
      EXPECT_TRUE(a.fields.empty() && a.rows.empty()) << c.statement;
      EXPECT_EQ(a.summary.map_get("type")->as_string(), "s") << c.statement;
      EXPECT_EQ(a.summary.map_get("stats"), nullptr) << c.statement;
    }
  }
  const Answer listed = admin->run("SHOW DATABASES");
  const auto names = texts(listed.column("name"));
  const auto engines = texts(listed.column("engine"));
  // The position of sales in the name column picks the same row from the other columns. The ASSERT
  // stops the test before an index past the end is used.
  const auto at = std::find(names.begin(), names.end(), "sales") - names.begin();
  ASSERT_LT(static_cast<std::size_t>(at), names.size());
  // The engine set midway through the table still holds after the later change stream and replica
  // statements.
  EXPECT_EQ(engines[static_cast<std::size_t>(at)], "paged");
  EXPECT_EQ(texts(listed.column("storageFormat"))[static_cast<std::size_t>(at)], "nimbrel");

  // The privilege comes first, before the rule on "system".
  EXPECT_EQ(outcome(viewer().run("CREATE DATABASE mine")),
            "Neo.ClientError.Security.Forbidden: forbidden: permission create_database denied");
  EXPECT_EQ(outcome(viewer().run("DROP DATABASE system")),
            "Neo.ClientError.Security.Forbidden: forbidden: permission drop_database denied");
  EXPECT_EQ(outcome(viewer().run("ALTER DATABASE sales SET ENGINE resident")),
            "Neo.ClientError.Security.Forbidden: forbidden: permission alter_database denied");

  // The table already dropped r, so removing sales leaves just the three databases that a new
  // instance has.
  EXPECT_EQ(outcome(admin->run("DROP DATABASE sales")), "ok");
  EXPECT_EQ(texts(admin->run("SHOW DATABASES").column("name")),
            (std::vector<std::string>{"quarvel", "system", "system_streams"}));
}

TEST_F(ServerAdminTest, DbmsProceduresAndShowDatabases) {
  start();
  struct Case {
    std::string statement;
    std::vector<std::string> fields;
    std::string rows;  // every row's debug text
  };
  // These answers ignore what follows the call: "RETURN name" still yields all three fields of the
  // components, and "YIELD name" both fields of the configuration. Names match in any case. An
  // empty rows text means that no row came back.
  const Case cases[] = {
      {"CALL DBMS.COMPONENTS() YIELD name, versions, edition RETURN name",
       {"name", "versions", "edition"},
       "[\"Neo4j Kernel\", [\"4.4.0\"], \"community\"]"},
      {"call dbms.info();", {"id", "name", "edition", "version"}, "[\"qdb\", \"quarvel\", \"community\", \"4.4.0\"]"},
      {"call dbms.showCurrentUser();", {"username", "roles", "flags"}, "[\"admin\", [\"admin\", \"PUBLIC\"], []]"},
      {"SHOW PROCEDURES", {"name", "description", "signature"}, ""},
      {"CALL dbms.functions()", {"name", "description", "signature"}, ""},
      {"  CALL dbms.listConfig() YIELD name  ", {"name", "value"}, ""},
  };
  for (const Case& c : cases) {
    const Answer a = admin->run(c.statement);
    ASSERT_TRUE(a.ok()) << c.statement << ": " << a.failure;
    EXPECT_EQ(a.fields, c.fields) << c.statement;
    std::string rows;
    // Rows are joined without a separator, which is enough here because no case expects more than
    // one.
    for (const auto& r : a.rows) rows += plain_text(BoltValue::list(r));
    EXPECT_EQ(rows, c.rows) << c.statement;
    // The summary names "system" as the database, although the admin selected no database for
    // these calls.
    EXPECT_EQ(a.summary.map_get("db")->as_string(), "system") << c.statement;
  }

  // A fourth database, to show that naming sales after the prefix does not narrow the listing to
  // it.
  ASSERT_EQ(outcome(admin->run("CREATE DATABASE sales")), "ok");
  // Every visible database, whatever the statement names after the prefix.
  for (const std::string statement : {"SHOW DATABASES", "SHOW DATABASE sales", "show databasesx"}) {
    const Answer a = admin->run(statement);
    ASSERT_TRUE(a.ok()) << statement << ": " << a.failure;
    EXPECT_EQ(a.fields.size(), 15u);
    EXPECT_EQ(texts(a.column("name")), (std::vector<std::string>{"quarvel", "sales", "system", "system_streams"}));
  }
  const Answer a = admin->run("SHOW DATABASES");
  // The server was bound to port 0, so an address built from the setting would end in ":0" and
  // fail the comparison.
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // Columns are read by position: 0 is the name, 3 the access, 4 the address. The flags in 10 and
  // 11 are true for the home database alone, and 12 is the engine.
  for (std::size_t i = 0; i < a.rows.size(); ++i) {
    const bool home = a.rows[i][0].as_string() == "quarvel";
    EXPECT_EQ(a.rows[i][4].as_string(), address) << "the listener's real address, not its bind text";
    EXPECT_EQ(a.rows[i][3].as_string(), "read-write");
    EXPECT_EQ(a.rows[i][10].as_bool(), home);
    EXPECT_EQ(a.rows[i][11].as_bool(), home);
    if (a.rows[i][0].as_string() == "system") {
      EXPECT_EQ(a.rows[i][12].as_string(), "resident");
    }
  }

  // PUBLIC gives access to the home database only; a grant adds one.
  EXPECT_EQ(texts(viewer().run("SHOW DATABASES").column("name")), (std::vector<std::string>{"quarvel", "system"}));
  for (const std::string s : {"CREATE ROLE sellers", "GRANT ACCESS ON DATABASE sales TO sellers",
                              "GRANT ROLE sellers TO viewer"}) {
    ASSERT_EQ(outcome(admin->run(s)), "ok") << s;
  }
  // A second connection for the same user, signed in after the grants. It gains sales, while
  // system_streams stays hidden from it.
  Client granted(port);
  ASSERT_TRUE(granted.sign_in("viewer", "viewer-password-1"));
  EXPECT_EQ(texts(granted.run("SHOW DATABASES").column("name")), (std::vector<std::string>{"quarvel", "sales", "system"}));

  // Rows are read afresh at the first PULL.
  admin->raw.send(msg(bolt::kRun, {BoltValue::string("SHOW DATABASES")}));
  // Only the RUN has been answered, so the listing is open but no row has been read when sales is
  // dropped.
  ASSERT_EQ(signature_of(admin->raw.receive()), bolt::kSuccess);
  // The drop needs its own connection, because the admin's still has an unfinished result.
  Client other(port);
  ASSERT_TRUE(other.sign_in("admin", "admin-password-1"));
  ASSERT_EQ(outcome(other.run("DROP DATABASE sales")), "ok");
  admin->raw.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
  std::vector<std::string> pulled;
  // The loop also consumes the closing message, which leaves nothing unread on the connection.
  for (auto m = admin->raw.receive(); signature_of(m) == bolt::kRecord; m = admin->raw.receive()) {
    pulled.push_back(m->as_struct().fields.at(0).as_list().at(0).as_string());
  }
  EXPECT_EQ(pulled, (std::vector<std::string>{"quarvel", "system", "system_streams"}));
}

TEST_F(ServerAdminTest, SubscriptionsOverBolt) {
  start();
  ASSERT_EQ(outcome(admin->run("ALTER DATABASE quarvel SET CHANGE STREAM ON")), "ok");
  ASSERT_EQ(outcome(admin->run("CREATE SUBSCRIPTION orders ON DATABASE quarvel FOR (o:Order) ON CREATE")), "ok");
  const Answer empty = admin->run("SHOW SUBSCRIPTIONS");
  ASSERT_TRUE(empty.ok()) << empty.failure;
  ASSERT_EQ(empty.fields.size(), 19u);
  ASSERT_EQ(empty.rows.size(), 1u);
  // The listed selector uses the variable n although the statement said o. There is one row even
  // before any consumer exists, with the consumer's columns null.
  EXPECT_EQ(plain_text(BoltValue::list(empty.rows[0])),
            "[\"orders\", \"quarvel\", \"queue\", \"changes\", \"FOR (n:Order) ON CREATE\", \"active\", \"now\", 30000, "
            "10, null, null, null, null, null, null, null, null, null, null]");

  // A consumer starts at the stream's head when it first reads: it reads
  // once before the change, or it would start past it whenever the stream
  // took the change in first.
  const Answer before = admin->run("CALL qdb.subscription.read('orders', {consumer: 'c1'}) YIELD deliveryId");
  ASSERT_TRUE(before.ok()) << before.failure;
  EXPECT_TRUE(before.rows.empty());
  ASSERT_EQ(outcome(admin->run("CREATE (:Order {n: 1})")), "ok");
  // The commit reaches the stream some time after the CREATE has answered, so the read waits up to
  // five seconds for it. The alias in YIELD renames the returned field from event to e.
  const Answer read = admin->run(
      "CALL qdb.subscription.read('orders', {consumer: 'c1', waitMs: 5000}) YIELD deliveryId, event AS e");
  ASSERT_TRUE(read.ok()) << read.failure;
  EXPECT_EQ(read.fields, (std::vector<std::string>{"deliveryId", "e"}));
  ASSERT_EQ(read.rows.size(), 1u);
  const std::string id = read.rows[0][0].as_string();
  // The integer 2 in the list is no delivery id and is not counted: two entries go in and one is
  // acknowledged.
  const Answer acked = admin->run("CALL qdb.subscription.ack('orders', $ids)",
                                  {{"ids", BoltValue::list({BoltValue::string(id), BoltValue::integer(2)})}});
  ASSERT_TRUE(acked.ok()) << acked.failure;
  EXPECT_EQ(plain_text(BoltValue::list(acked.rows.at(0))), "[1]");
  // Still a single row, now filled in with the consumer that has read and its count of
  // acknowledged deliveries.
  const Answer consumer = admin->run("SHOW SUBSCRIPTIONS");
  ASSERT_EQ(consumer.rows.size(), 1u);
  EXPECT_EQ(texts(consumer.column("consumer")), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(texts(consumer.column("acked")), (std::vector<std::string>{"1"}));

  struct Case {
    std::string statement;
    std::string outcome;
  };
  // The subscription is looked up before the procedure's name is judged: peek on the existing
  // orders reports an unknown procedure, peek on nope a missing subscription. The rows from PAUSE
  // on act on orders and its consumer c1, so they depend on the state built above.
  const Case cases[] = {
      {"CALL qdb.subscription.read('orders')",
       "Neo.ClientError.Statement.SemanticError: query error: qdb.subscription.read($name, {consumer: 'name'}) needs "
       "a consumer"},
      {"CALL QDB.SUBSCRIPTION.READ('orders', {consumer: 'c1'}) YIELD foo",
       "Neo.ClientError.Statement.SyntaxError: procedure `qdb.subscription.read` does not yield `foo`"},
      {"CALL qdb.subscription.read(42, {consumer: 'c1'})",
       "Neo.ClientError.Statement.SyntaxError: the first argument is the subscription name"},
      {"CALL qdb.subscription.read('orders', {consumer: 'c1'}) RETURN 1",
       "Neo.ClientError.Statement.SyntaxError: qdb.subscription procedures run as a single CALL [YIELD …]"},
      {"CALL qdb.subscription.peek('orders')",
       "Neo.ClientError.Statement.SemanticError: query error: unknown procedure `qdb.subscription.peek`"},
      {"CALL qdb.subscription.peek('nope')",
       "Quarvel.ClientError.Subscriptions.NotFound: subscription: no subscription 'nope'"},
      {"CREATE SUBSCRIPTION s ON DATABASE quarvel FOR (n) ON CREATE",
       "Quarvel.ClientError.Subscriptions.InvalidSelector: expected (n:Label), got (n)"},
      {"CREATE SUBSCRIPTION s ON DATABASE quarvel OPTIONS {payload: 'all'}",
       "Neo.ClientError.Statement.SyntaxError: payload must be 'changes', 'keys' or 'full'"},
      {"DROP SUBSCRIPTION nope", "Quarvel.ClientError.Subscriptions.NotFound: subscription: no subscription 'nope'"},
      {"DROP SUBSCRIPTION nope IF EXISTS", "ok"},
      {"ALTER SUBSCRIPTION orders PAUSE", "ok"},
      {"ALTER SUBSCRIPTION orders RESET CONSUMER c1 TO 'earliest'", "ok"},
      {"ALTER SUBSCRIPTION orders DROP CONSUMER c9",
       "Quarvel.ClientError.Subscriptions.NotFound: subscription: subscription 'orders' has no consumer 'c9'"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(admin->run(c.statement)), c.outcome) << c.statement;
  // The pause outlasts the consumer reset and the refused statement that follow it in the table.
  EXPECT_EQ(texts(admin->run("SHOW SUBSCRIPTIONS").column("state")), (std::vector<std::string>{"paused"}));

  // Without alter_database anywhere a user sees nothing and may change
  // nothing; IF EXISTS of a missing one checks nothing.
  Client& v = viewer();
  // The listing succeeds with no rows instead of failing, whereas the drop of the same
  // subscription is refused outright.
  EXPECT_TRUE(v.run("SHOW SUBSCRIPTIONS").rows.empty());
  EXPECT_EQ(outcome(v.run("DROP SUBSCRIPTION orders")),
            "Neo.ClientError.Security.Forbidden: forbidden: permission alter_database denied");
  EXPECT_EQ(outcome(v.run("DROP SUBSCRIPTION gone IF EXISTS")), "ok");
  // Reading deliveries is checked against another permission than changing the subscription.
  EXPECT_EQ(outcome(v.run("CALL qdb.subscription.read('orders', {consumer: 'c1'})")),
            "Neo.ClientError.Security.Forbidden: forbidden: permission execute_admin denied");

  const Answer replicas = admin->run("SHOW REPLICAS");
  ASSERT_TRUE(replicas.ok()) << replicas.failure;
  // The columns are described even when there is no replica to list.
  EXPECT_EQ(replicas.fields.size(), 10u);
  EXPECT_TRUE(replicas.rows.empty());
  EXPECT_EQ(outcome(admin->run("DROP SUBSCRIPTION orders")), "ok");
  EXPECT_TRUE(admin->run("SHOW SUBSCRIPTIONS").rows.empty());
}

TEST_F(ServerAdminTest, ReplicationProcedures) {
  // Replication is not on by default, as the refusals in the next test show, so it is switched on
  // here before the server starts.
  start([](ServerSettings& s) { s.replication = true; });
  ASSERT_EQ(outcome(admin->run("ALTER DATABASE quarvel SET CHANGE STREAM ON")), "ok");
  // Exactly one write transaction, so that the read below can expect exactly one entry in its lsns
  // column.
  ASSERT_EQ(outcome(admin->run("CREATE (:Fact {n: 1})")), "ok");
  // The follower's wait ends when the commit's frame is in the stream.
  const Answer read = admin->run("CALL qdb.replication.read(0, null, {follower: 'r1', waitMs: 5000})");
  ASSERT_TRUE(read.ok()) << read.failure;
  EXPECT_EQ(read.fields, (std::vector<std::string>{"epoch", "sourceLsn", "lsns", "frames"}));
  ASSERT_EQ(read.rows.size(), 1u);
  // Column 2 is lsns, a list with one entry for each transaction in the answer.
  EXPECT_EQ(read.rows[0][2].as_list().size(), 1u) << "the one committed transaction";
  EXPECT_EQ(read.summary.map_get("type")->as_string(), "r");
  struct Case {
    std::string statement;
    std::string outcome;
  };
  // A null maximum was accepted above, but 0 is refused, as is a negative start. An unsupported
  // option is refused by name rather than ignored.
  const Case cases[] = {
      {"CALL qdb.replication.read(-1)",
       "Neo.ClientError.Statement.SemanticError: query error: qdb.replication.read(from, max) needs a non-negative "
       "LSN"},
      {"CALL qdb.replication.read(0, 0)",
       "Neo.ClientError.Statement.SemanticError: query error: qdb.replication.read max must be a positive integer"},
      {"CALL qdb.replication.read(0, null, {timeout: 10})",
       "Neo.ClientError.Statement.SemanticError: query error: qdb.replication.read does not take the option "
       "`timeout` with that value; the options are follower (text) and waitMs (milliseconds)"},
      {"CALL qdb.replication.release()",
       "Neo.ClientError.Statement.SemanticError: query error: qdb.replication.release(follower) needs the follower id"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(admin->run(c.statement)), c.outcome) << c.statement;
  // The read named its follower: listed with the reader's address until released.
  const Answer followers = admin->run("CALL qdb.replication.followers()");
  ASSERT_TRUE(followers.ok()) << followers.failure;
  EXPECT_EQ(followers.fields, (std::vector<std::string>{"follower", "address", "lsn", "idleMs"}));
  // One row, because r1 is the only follower that any call has named so far; the refused calls in
  // the table named none.
  ASSERT_EQ(followers.rows.size(), 1u);
  EXPECT_EQ(followers.rows[0][0].as_string(), "r1");
  // rfind at position 0 tests for a prefix. The client's own port differs from run to run, so only
  // the host part is compared.
  EXPECT_EQ(followers.rows[0][1].as_string().rfind("127.0.0.1", 0), 0u) << followers.rows[0][1].as_string();
  const Answer released = admin->run("CALL qdb.replication.release('r1')");
  ASSERT_TRUE(released.ok()) << released.failure;
  // The release answers true for a follower that was listed, and the list is empty directly
  // afterwards.
  EXPECT_TRUE(released.rows.at(0).at(0).as_bool());
  EXPECT_TRUE(admin->run("CALL qdb.replication.followers()").rows.empty());
  // Reading frames is the export of the whole database: a user without the
  // right reads nothing.
  EXPECT_FALSE(viewer().run("CALL qdb.replication.read(0)").ok());
}

TEST_F(ServerAdminTest, ReplicationOffRefusesEveryProcedure) {
  start();
  for (const std::string s : {"CALL qdb.replication.read(0)", "CALL qdb.replication.release('r1')",
                              "CALL qdb.replication.followers()"}) {
    // The calls are well formed and come from the administrator, so it is the instance's setting
    // that refuses them and not a missing privilege.
    EXPECT_EQ(outcome(admin->run(s)),
              "Neo.ClientError.Security.Forbidden: forbidden: replication to other instances is off on this instance; "
              "set QDB_REPLICATION=on")
        << s;
  }
}

// Filler for chunks whose content does not matter, only their length.
BoltValue bytes_of(std::size_t n, std::uint8_t fill) { return BoltValue::bytes(BoltValue::Bytes(n, fill)); }

TEST_F(ServerAdminTest, UploadInOrderedChunks) {
  start();
  // Not a multiple of the chunk size, so that the last chunk is a short one.
  constexpr std::int64_t kTotal = 3000000;
  auto begun = admin->upload(bolt::kUploadBegin, {BoltValue::string(""), BoltValue::integer(kTotal)});
  ASSERT_EQ(signature_of(begun), bolt::kSuccess) << failure_text(begun);
  EXPECT_EQ(metadata(begun).map_get("chunk_bytes")->as_int(), 1048576);
  ASSERT_EQ(upload_files().size(), 1u);
  std::int64_t offset = 0;
  // Each value is the running total after a chunk, and the offset is the total before it. The
  // chunks are thus 1048576, 1048576 and 3000000 - 2097152 = 902848 bytes, and the server answers
  // with the new total each time.
  for (const std::int64_t want : {1048576, 2097152, 3000000}) {
    auto chunk = admin->upload(bolt::kUploadChunk,
                               {BoltValue::integer(offset), bytes_of(static_cast<std::size_t>(want - offset), 7)});
    ASSERT_EQ(signature_of(chunk), bolt::kSuccess) << failure_text(chunk);
    EXPECT_EQ(metadata(chunk).map_get("received")->as_int(), want);
    offset = want;
  }
  // All bytes are in the staging file before the finish message is sent.
  EXPECT_EQ(std::filesystem::file_size(root.path() + "/" + upload_files().at(0)), 3000000u);
  // Finish answers as the import's RUN on the target; these bytes are no
  // dump, and the file is gone either way.
  auto finished = admin->upload(bolt::kUploadFinish);
  EXPECT_EQ(signature_of(finished), bolt::kFailure);
  EXPECT_NE(failure_text(finished).find("Neo4j dump: not a supported Neo4j .dump"), std::string::npos)
      << failure_text(finished);
  admin->reset();  // the file goes once the RUN has returned, before the next message
  EXPECT_TRUE(upload_files().empty());
  // The count of active uploads is shared by all sessions of the process; zero shows that the
  // failed import gave its place back.
  EXPECT_EQ(session::UploadState::active(), 0u);

  // The target was empty at begin but was written to while the dump was on
  // its way: the import itself checks again, and imports nothing.
  ASSERT_EQ(signature_of(admin->upload(bolt::kUploadBegin, {BoltValue::string(""), BoltValue::integer(10)})),
            bolt::kSuccess);
  // The write has to come from another connection: a RUN on the uploading one would end the
  // upload, as UploadRefusals shows.
  Client writer(port);
  ASSERT_TRUE(writer.sign_in("admin", "admin-password-1"));
  ASSERT_EQ(outcome(writer.run("CREATE (:Early)")), "ok");
  ASSERT_EQ(signature_of(admin->upload(bolt::kUploadChunk, {BoltValue::integer(0), bytes_of(10, 1)})), bolt::kSuccess);
  const std::string refused = failure_text(admin->upload(bolt::kUploadFinish));
  // Only the end of the text is compared; the error code in front of it is left open.
  EXPECT_TRUE(refused.ends_with(
      ": query error: Neo4j dump import requires an empty target database; create a new database first"))
      << refused;
  admin->reset();
  EXPECT_TRUE(upload_files().empty());
}

// Reads a dump from the source tree, in binary mode so that no byte is translated. A file that
// cannot be opened gives an empty vector, which the caller must check for.
std::vector<std::uint8_t> committed_dump(const std::string& name) {
  std::ifstream f(std::string(QDB_SOURCE_DIR) + "/server/qdb-engine/tests/golden/neo4j/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST_F(ServerAdminTest, UploadImportsADump) {
  start();
  // The first letter of the file name selects both the database and the expected row: sf430.dump
  // goes into fresha, aligned5.dump into freshb. Each dump gets its own database, since an import
  // needs an empty target.
  for (const char* name : {"sf430.dump", "aligned5.dump"}) {
    const std::vector<std::uint8_t> dump = committed_dump(name);
    ASSERT_FALSE(dump.empty()) << name;
    ASSERT_EQ(outcome(admin->run("CREATE DATABASE fresh" + std::string(name[0] == 's' ? "a" : "b"))), "ok");
    const std::string db = std::string("fresh") + (name[0] == 's' ? "a" : "b");
    auto begun = admin->upload(bolt::kUploadBegin, {BoltValue::string(db), BoltValue::integer(static_cast<std::int64_t>(dump.size()))});
    ASSERT_EQ(signature_of(begun), bolt::kSuccess) << failure_text(begun);
    // The whole dump goes in one chunk at offset 0, so these files have to fit within the chunk
    // size that begin announces.
    ASSERT_EQ(signature_of(admin->upload(bolt::kUploadChunk,
                                         {BoltValue::integer(0), BoltValue::bytes(BoltValue::Bytes(dump.begin(), dump.end()))})),
              bolt::kSuccess);
    auto finished = admin->upload(bolt::kUploadFinish);
    // A successful finish answers like a RUN, so its result is still to be fetched: the PULL below
    // brings one record and then the closing SUCCESS, and both are read before the next message.
    ASSERT_EQ(signature_of(finished), bolt::kSuccess) << failure_text(finished);
    admin->raw.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
    auto record = admin->raw.receive();
    ASSERT_EQ(signature_of(record), bolt::kRecord) << failure_text(record);
    EXPECT_EQ(plain_text(record->as_struct().fields.at(0)),
              name[0] == 's' ? "[\"SF4.3.0\", 3, 2, 5, false, true]" : "[\"Neo4j 5 aligned 1.1\", 3, 2, 5, false, true]");
    EXPECT_EQ(signature_of(admin->raw.receive()), bolt::kSuccess);
    EXPECT_TRUE(upload_files().empty());
    // The database now holds the graph: a second upload is refused at once.
    auto again = admin->upload(bolt::kUploadBegin, {BoltValue::string(db), BoltValue::integer(static_cast<std::int64_t>(dump.size()))});
    EXPECT_NE(failure_text(again).find("requires an empty target database"), std::string::npos) << failure_text(again);
    // Clears the refusal, so that the next turn can create its database on this connection.
    admin->reset();
  }
}

TEST_F(ServerAdminTest, UploadRefusals) {
  start();
  const auto begin = [&](Client& c, const std::string& db, std::int64_t total) {
    return c.upload(bolt::kUploadBegin, {BoltValue::string(db), BoltValue::integer(total)});
  };
  // Every refusal below is a FAILURE, after which a Bolt connection ignores messages until it is
  // RESET. Leaving out one of the reset() calls would make the next expectation read an IGNORED
  // instead of its own answer.
  const std::string invalid = "Neo.ClientError.Request.Invalid: ";
  EXPECT_EQ(failure_text(begin(*admin, "", 0)), invalid + "Neo4j dump must be between 1 byte and 512 MiB");
  admin->reset();
  // One byte above the limit: 512 × 1048576 = 536870912, a total that is accepted further down.
  EXPECT_EQ(failure_text(begin(*admin, "", 536870913)), invalid + "Neo4j dump must be between 1 byte and 512 MiB");
  admin->reset();
  EXPECT_EQ(failure_text(begin(*admin, "nope", 10)), invalid + "database 'nope' not found");
  admin->reset();
  EXPECT_EQ(failure_text(admin->upload(bolt::kUploadBegin, {BoltValue::string("")})),
            invalid + "expected target database and total upload bytes");
  admin->reset();
  EXPECT_EQ(failure_text(admin->upload(bolt::kUploadChunk, {BoltValue::integer(0), bytes_of(1, 0)})),
            invalid + "no active Neo4j upload");
  admin->reset();
  // Aborting with nothing to abort succeeds, so no reset is needed here.
  EXPECT_EQ(signature_of(admin->upload(bolt::kUploadAbort)), bolt::kSuccess) << "abort without an upload";
  // This first call of viewer() creates the user over the admin connection, which works because
  // that connection has neither a failure pending nor an upload open.
  EXPECT_EQ(failure_text(begin(viewer(), "", 10)),
            "Neo.ClientError.Security.Forbidden: forbidden: permission write denied");
  viewer().reset();

  // A refused chunk abandons the upload and removes its file.
  ASSERT_EQ(signature_of(begin(*admin, "", 536870912)), bolt::kSuccess);
  // With ten bytes received the next offset is 10, so the first bad chunk, at offset 0, repeats a
  // part that is already in.
  ASSERT_EQ(signature_of(admin->upload(bolt::kUploadChunk, {BoltValue::integer(0), bytes_of(10, 1)})), bolt::kSuccess);
  for (const auto& bad : {BoltValue::List{BoltValue::integer(0), bytes_of(10, 1)},
                          BoltValue::List{BoltValue::integer(10), bytes_of(1048577, 1)},
                          BoltValue::List{BoltValue::integer(-1), bytes_of(1, 1)}}) {
    EXPECT_EQ(failure_text(admin->upload(bolt::kUploadChunk, bad)), invalid + "invalid Neo4j upload offset or chunk size");
    // The file is gone as soon as the refusal arrives, before the RESET.
    EXPECT_TRUE(upload_files().empty());
    admin->reset();
    // The refusal ended the upload, so each turn opens a new one. The last turn leaves its upload
    // open for the RUN below.
    ASSERT_EQ(signature_of(begin(*admin, "", 536870912)), bolt::kSuccess);
  }
  // Anything but the upload's own messages ends it too.
  admin->raw.send(msg(bolt::kRun, {BoltValue::string("RETURN 1")}));
  EXPECT_EQ(failure_text(admin->raw.receive()), invalid + "finish or abort the active Neo4j upload first");
  EXPECT_TRUE(upload_files().empty());
  admin->reset();

  // Too short at finish; and a last chunk one byte too long.
  ASSERT_EQ(signature_of(begin(*admin, "", 20)), bolt::kSuccess);
  ASSERT_EQ(signature_of(admin->upload(bolt::kUploadChunk, {BoltValue::integer(0), bytes_of(10, 1)})), bolt::kSuccess);
  // 10 received and 11 more make 21, above the announced 20. The excess is caught at the chunk,
  // not left for the finish.
  EXPECT_EQ(failure_text(admin->upload(bolt::kUploadChunk, {BoltValue::integer(10), bytes_of(11, 1)})),
            invalid + "invalid Neo4j upload offset or chunk size");
  admin->reset();
  ASSERT_EQ(signature_of(begin(*admin, "", 20)), bolt::kSuccess);
  ASSERT_EQ(signature_of(admin->upload(bolt::kUploadChunk, {BoltValue::integer(0), bytes_of(10, 1)})), bolt::kSuccess);
  // A finish with an argument is refused although the upload is incomplete as well: the argument
  // check comes first.
  EXPECT_EQ(failure_text(admin->upload(bolt::kUploadFinish, {BoltValue::integer(1)})),
            invalid + "finish takes no arguments");
  admin->reset();
  ASSERT_EQ(signature_of(begin(*admin, "", 20)), bolt::kSuccess);
  // Nothing of the announced 20 bytes has been sent.
  EXPECT_EQ(failure_text(admin->upload(bolt::kUploadFinish)), invalid + "incomplete Neo4j upload");
  admin->reset();
  // The failed finish before it already ended the upload, so a second one finds none.
  EXPECT_EQ(failure_text(admin->upload(bolt::kUploadFinish)), invalid + "no active Neo4j upload");
  admin->reset();
  EXPECT_TRUE(upload_files().empty());

  // Only into an empty database.
  ASSERT_EQ(outcome(admin->run("CREATE ()")), "ok");
  // One node without a label is enough to make the target count as not empty. This comes last
  // because each successful begin above needs the same database empty. The refusal comes at begin,
  // so no file is left behind.
  EXPECT_EQ(failure_text(begin(*admin, "quarvel", 10)), invalid + "Neo4j dump import requires an empty target database");
  EXPECT_TRUE(upload_files().empty());
  admin->reset();
}

TEST_F(ServerAdminTest, AtMostFourUploadsAtOnce) {
  start();
  ASSERT_EQ(outcome(admin->run("CREATE DATABASE spare")), "ok");
  // Held by pointer so that a single connection can be closed. Mind the two resets below:
  // clients[4]->reset() sends a RESET message, while clients[1].reset() destroys the client and
  // with it the connection.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(clients.back()->sign_in("admin", "admin-password-1"));
  }
  const auto begin = [](Client& c) {
    return c.upload(bolt::kUploadBegin, {BoltValue::string("spare"), BoltValue::integer(100)});
  };
  // Several uploads may aim at the same database at once; each is staged in a file of its own.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(signature_of(begin(*clients[i])), bolt::kSuccess) << i;
  EXPECT_EQ(upload_files().size(), 4u);
  EXPECT_EQ(failure_text(begin(*clients[4])),
            "Neo.ClientError.Request.Invalid: four Neo4j uploads are already active; retry later");
  clients[4]->reset();
  // The abort frees one place, and the client that was just refused gets it. Clients 1 to 4 now
  // hold the four uploads.
  ASSERT_EQ(signature_of(clients[0]->upload(bolt::kUploadAbort)), bolt::kSuccess);
  EXPECT_EQ(signature_of(begin(*clients[4])), bolt::kSuccess);
  // A connection that goes away takes its upload with it.
  clients[1].reset();
  // The server notices the closed connection in its own time, so the test polls for up to 200 × 10
  // ms = 2 s until the four files have become three.
  for (int i = 0; i < 200 && upload_files().size() != 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(upload_files().size(), 3u);
}

TEST_F(ServerAdminTest, StaleUploadFilesAreSweptAtBegin) {
  start();
  // The temporary stream is closed at the end of its statement, before the time is set; a later
  // flush would otherwise bring the file's time back to the present.
  const auto make = [&](const std::string& name, std::chrono::hours age) {
    const std::string path = root.path() + "/" + name;
    std::ofstream(path) << "x";
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
  };
  // One file to be swept and two to be kept: the second is too recent, and the third is old but
  // does not end in .dump.
  make(".neo4j-upload-1-1.dump", std::chrono::hours(2));
  make(".neo4j-upload-1-2.dump", std::chrono::hours(0));
  make(".neo4j-upload-1-3.part", std::chrono::hours(2));
  ASSERT_EQ(signature_of(admin->upload(bolt::kUploadBegin, {BoltValue::string(""), BoltValue::integer(5)})),
            bolt::kSuccess);
  const auto files = upload_files();
  EXPECT_EQ(std::count(files.begin(), files.end(), ".neo4j-upload-1-1.dump"), 0);
  EXPECT_EQ(std::count(files.begin(), files.end(), ".neo4j-upload-1-2.dump"), 1);
  EXPECT_EQ(std::count(files.begin(), files.end(), ".neo4j-upload-1-3.part"), 1);
  // The recent .dump, the .part and the file of the upload that has just begun.
  EXPECT_EQ(files.size(), 3u) << "the new upload's own file";
}

// Statements from the network read files only beneath the import root. A
// script import, which replays statements of any kind from a server file,
// takes every right, the administrator's among them; a LOAD grant is not
// enough.
TEST_F(ServerAdminTest, ImportsReadBeneathTheRootAndAScriptImportTakesEveryRight) {
  const std::string import = root.path() + "/import";
  std::filesystem::create_directories(import);
  // One statement that only reads and one that writes: the import should report two statements run
  // and leave one node.
  std::ofstream(import + "/s.cypher") << "RETURN 1;\nCREATE (:Imported);\n";
  std::ofstream(import + "/p.csv") << "name\nada\n";
  // A real file next to the import directory, so the refusal below is due to where it lies and not
  // to its being missing.
  std::ofstream(root.path() + "/outside.csv") << "x\n";
  // File names in statements are taken relative to this directory, so 'p.csv' is the file written
  // above.
  start([&](ServerSettings& s) { s.import_root = import; });
  EXPECT_EQ(texts(admin->run("LOAD CSV WITH HEADERS FROM 'p.csv' AS r RETURN r.name AS n").column("n")),
            std::vector<std::string>{"ada"});
  EXPECT_FALSE(admin->run("LOAD CSV FROM '../outside.csv' AS r RETURN r").ok());

  const Answer refused = viewer().run("CALL qdb.cypher.import('s.cypher')");
  EXPECT_NE(refused.failure.find("Forbidden"), std::string::npos) << refused.failure;
  for (const std::string s : {"CREATE ROLE loaders", "GRANT LOAD ON ALL DATA TO loaders", "GRANT ROLE loaders TO viewer"}) {
    ASSERT_EQ(outcome(admin->run(s)), "ok") << s;
  }
  // A connection signed in after the grants. That it can read the CSV shows that the LOAD right
  // has taken effect, so the refusal of the script that follows is not for want of it.
  Client loader(port);
  ASSERT_TRUE(loader.sign_in("viewer", "viewer-password-1"));
  EXPECT_EQ(texts(loader.run("LOAD CSV WITH HEADERS FROM 'p.csv' AS r RETURN r.name AS n").column("n")),
            std::vector<std::string>{"ada"});
  const Answer a = loader.run("CALL qdb.cypher.import('s.cypher')");
  EXPECT_NE(a.failure.find("Forbidden"), std::string::npos) << a.failure;
  // Neither refused attempt ran any part of the script, not even its second statement.
  EXPECT_EQ(texts(admin->run("MATCH (n:Imported) RETURN count(n) AS c").column("c")), std::vector<std::string>{"0"});
  const Answer by_admin = admin->run("CALL qdb.cypher.import('s.cypher')");
  ASSERT_TRUE(by_admin.ok()) << by_admin.failure;
  EXPECT_EQ(by_admin.fields, (std::vector<std::string>{"statementsRun", "failed", "firstError"}));
  EXPECT_EQ(by_admin.rows[0][0].as_int(), 2);
  EXPECT_EQ(by_admin.rows[0][1].as_int(), 0);
  // Exactly one node: the administrator's import ran the script once.
  EXPECT_EQ(texts(admin->run("MATCH (n:Imported) RETURN count(n) AS c").column("c")), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace qdb::server
