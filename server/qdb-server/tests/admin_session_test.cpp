// The session's side of the statements it answers itself, against a
// stand-in manager that records what it is asked: the follower table of the
// replication procedures, the change-stream defaults an ALTER starts from,
// the privilege checks of a replica, the auto-commit rule, read replicas in
// SHOW DATABASES, and the RUN that finishes a dump upload.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "query/parser/statement.h"
#include "session/session.h"
#include "session/upload.h"
#include "temp_dir.h"
#include "test_instance.h"

namespace qdb::session {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;
using qdb::testing::auth_map;
using qdb::testing::failure_text;
using qdb::testing::metadata;
using qdb::testing::msg;
using qdb::testing::plain_text;
using qdb::testing::RawClient;
using qdb::testing::signature_of;

// Drives a Session over a socket pair on its own thread, with this manager answering in place of
// the engine, and compares the replies and the recorded calls with the expected ones. The
// session's thread fills the fields below; a test changes them between statements and reads them
// once the reply is in. AdminSessionTest owns the pair, the thread and the client: signed_in()
// starts the session, run() sends a statement, TearDown joins. ImportRunner takes the statement
// runner's place for uploads, so a test learns what the spooled file held while the import ran.
class AdminManager final : public qdb::testing::TestManager {
 public:
  std::mutex mu;
  std::vector<std::string> checks;  // "privilege database" of every check asked
  std::set<std::string> denied;     // "privilege database" pairs refused
  // Two levels with two meanings: the outer one is empty until set_change_stream() is called, the
  // inner one is empty when that call turned the stream off. A single optional could not tell OFF
  // from a statement that did not reach the manager.
  std::optional<std::optional<ChangeStreamOptions>> stream_set;
  std::map<std::string, server::FollowerStatus> followers;
  std::string data_dir;
  // Index of the object lookup_database() hands out for neo4j. Raising it stands for a drop and
  // re-create: same name, other identity.
  int identity_generation = 0;
  bool must_change_password = false;

  Result<> require_privilege(const server::Principal&, std::uint8_t privilege, std::string_view database,
                             std::string_view) override {
    std::lock_guard lock(mu);
    // The privilege is a std::uint8_t, which fmt prints as a number and not as a character: 11 on
    // r2 gives "11 r2". The key is recorded before the refusal, so denied checks show up in checks
    // too.
    const std::string key = fmt::format("{} {}", privilege, database);
    checks.push_back(key);
    if (denied.contains(key)) return Unexpected(EngineError::forbidden("permission denied"));
    return {};
  }
  Result<server::SessionUser> session_user(const server::Principal& p) override {
    auto u = QDB_TRY(TestManager::session_user(p));
    u.password_change_required = must_change_password;
    return u;
  }
  std::vector<std::string> list_databases() override { return {"neo4j", "r", "system"}; }
  bool is_read_replica(std::string_view name) override { return name == "r"; }
  Result<StorageEngine> database_status(std::string_view name) override {
    if (name == "r") return Unexpected(EngineError::database_not_found("r"));
    return StorageEngine::Hybrid;
  }
  // The byte limit, the retention in seconds and the before-values switch. Each differs from what
  // the ALTER cases set explicitly, so a value kept from this default can be told apart.
  ChangeStreamOptions default_change_stream() const override {
    return ChangeStreamOptions{1000, std::pair<std::uint64_t, std::uint32_t>{3600, 0}, false};
  }
  Result<> set_change_stream(std::string_view, const std::optional<ChangeStreamOptions>& options) override {
    std::lock_guard lock(mu);
    stream_set = options;
    return {};
  }
  Result<> create_replica(std::string_view, std::string_view, server::ReplicaMode, std::chrono::nanoseconds) override {
    return {};
  }
  bool replication_enabled() const override { return true; }
  Result<server::ManagerRows> replication_read(std::string_view, std::uint64_t, std::uint64_t,
                                               std::chrono::milliseconds) override {
    return server::ManagerRows{{"epoch", "sourceLsn", "lsns", "frames"}, {}};
  }
  Result<> note_follower(std::string_view, std::string_view follower, std::string_view address,
                         std::uint64_t position) override {
    std::lock_guard lock(mu);
    followers[std::string(follower)] =
        server::FollowerStatus{std::string(follower), std::string(address), std::chrono::milliseconds(1500), position};
    return {};
  }
  Result<bool> release_follower(std::string_view, std::string_view follower) override {
    std::lock_guard lock(mu);
    // erase() gives the number of entries removed, so the first release of r1 is true and a repeat
    // is false without being an error.
    return followers.erase(std::string(follower)) == 1;
  }
  Result<std::vector<server::FollowerStatus>> replication_followers(std::string_view) override {
    std::lock_guard lock(mu);
    std::vector<server::FollowerStatus> out;
    for (auto& [id, f] : followers) out.push_back(f);
    return out;
  }
  Result<server::DatabaseIdentity> lookup_database(std::string_view name) override {
    if (name != "neo4j") return Unexpected(EngineError::database_not_found(std::string(name)));
    std::lock_guard lock(mu);
    // One object per generation, kept for the life of the process, so a generation gives the same
    // pointer at each call and two generations can't share an address. Generation 0 grows the list
    // to one entry and returns the first; generation 1 grows it to two and returns the second.
    static std::vector<std::shared_ptr<int>> identities;
    while (identities.size() <= static_cast<std::size_t>(identity_generation)) identities.push_back(std::make_shared<int>());
    return server::DatabaseIdentity(identities[static_cast<std::size_t>(identity_generation)]);
  }
  Result<server::DatabaseCounts> database_counts(std::string_view name) override {
    return server::DatabaseCounts{std::string(name), 0, 0};
  }
  std::optional<std::string> data_directory() const override { return data_dir; }
  Result<std::optional<exec::SingleProcedureCall>> single_procedure_call(std::string_view text,
                                                                         const ValueMap& params) override {
    const Query q = QDB_TRY(parse_query(text));
    Params p;
    for (const auto& [k, v] : params) p.emplace(std::string(k), v);
    return exec::single_procedure_call(q, p);
  }
  Result<> check_statement_privileges(const server::Principal&, std::string_view, std::string_view) override {
    return {};
  }
};

// Answers the import of an upload, noting what it was asked and what the
// spooled file held at that moment.
class ImportRunner final : public StatementRunner {
 public:
  std::string query, path, database;
  std::uint64_t file_bytes = 0;
  StatementOutcome run(const StatementRequest& r) override {
    query = std::string(r.query);
    database = std::string(r.database);
    if (const Value* p = r.parameters.find("path")) path = std::string(p->as_string());
    std::error_code ec;
    // The error_code form does not throw on the session's thread when the file is missing. It
    // yields the largest value of its type, which can't be mistaken for the 5 bytes the test
    // expects.
    file_bytes = std::filesystem::file_size(path, ec);
    StatementAnswer answer;
    answer.result = ServerRows{{"nodes"}, {{Value::integer(42)}}};
    return answer;
  }
};

// Each test gets its own manager, state and socket pair, and calls signed_in() once before run().
// What the session copies at its start, such as runner, has to be set before that call; the
// manager is shared, so its fields can still be changed later.
class AdminSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = std::make_shared<AdminManager>();
    manager->add_user("alice", "secret-1");
    manager->data_dir = dir.path();
    state = server::ServerState::from_settings(server::ServerSettings::defaults(), listener::mono_now());
  }
  void TearDown() override {
    // The client goes first, then its socket is shut down, which lets run_loop() see the end of
    // input and return. A join before that would wait on a session that still expects a message.
    client.reset();
    ::shutdown(pair.client, SHUT_RDWR);
    if (thread.joinable()) thread.join();
  }
  RawClient& signed_in(std::function<void(Session&)> customize = {}) {
    // customize is captured by copy because signed_in() returns while the thread is still running.
    // The captured this stays valid since TearDown joins before the fixture is destroyed.
    thread = std::thread([this, customize] {
      Session s("qdb-1", manager, "127.0.0.1:7687");
      s.server_state = state;
      s.runner = runner;
      s.peer = "10.1.2.3:5555";
      if (customize) customize(s);
      listener::PlainStream stream(pair.server);
      listener::Transport t(listener::TransportKind::Bolt, stream, nullptr);
      (void)s.run_loop(t);
      ::shutdown(pair.server, SHUT_RDWR);
    });
    client.emplace(pair.client);
    EXPECT_EQ(client->handshake("00 00 04 04"), "00 00 04 04");
    client->send(msg(bolt::kHello, {auth_map("alice", "secret-1")}));
    EXPECT_EQ(signature_of(client->receive()), bolt::kSuccess);
    return *client;
  }
  // RUN and PULL: the failure text, or the rows' debug text.
  std::string run(const std::string& query) {
    // Both messages go out before a reply is read, so two replies are owed even when the RUN
    // fails.
    client->send(msg(bolt::kRun, {BoltValue::string(query), BoltValue::map({}), BoltValue::map({})}));
    client->send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
    auto head = client->receive();
    // A failed RUN leaves the session refusing work until RESET. The replies to the pipelined PULL
    // and to RESET are read here too; left in the socket, they would be taken for the answers to
    // the next statement.
    if (signature_of(head) != bolt::kSuccess) {
      (void)client->receive();
      client->send(msg(bolt::kReset));
      (void)client->receive();
      return failure_text(head);
    }
    std::string rows;
    // Stops at the first message that is not a RECORD, which consumes the closing summary. Rows
    // are joined without a separator, so two of them read as "[...][...]" and an empty result as
    // an empty string.
    for (auto m = client->receive(); signature_of(m) == bolt::kRecord; m = client->receive()) {
      rows += plain_text(m->as_struct().fields.at(0));
    }
    return rows;
  }

  qdb::testing::TempDir dir;
  bolt::testing::SocketPair pair;
  std::shared_ptr<AdminManager> manager;
  std::shared_ptr<StatementRunner> runner = std::make_shared<qdb::testing::LiteralRunner>();
  std::shared_ptr<server::ServerState> state;
  std::thread thread;
  std::optional<RawClient> client;
};

TEST_F(AdminSessionTest, FollowersAreNotedWithTheReadersAddress) {
  signed_in();
  EXPECT_EQ(run("CALL qdb.replication.read(0)"), "");
  EXPECT_TRUE(manager->followers.empty()) << "a read without a follower notes nobody";
  EXPECT_EQ(run("CALL qdb.replication.read(7, null, {follower: 'r1', waitMs: 0})"), "");
  EXPECT_EQ(run("CALL qdb.Replication.Followers()"), "[\"r1\", \"10.1.2.3:5555\", 7, 1500]");
  EXPECT_EQ(run("CALL qdb.replication.release('r1')"), "[true]");
  EXPECT_EQ(run("CALL qdb.replication.release('r1')"), "[false]");
  for (const std::string call : {"CALL qdb.replication.release()", "CALL qdb.replication.release(5)"}) {
    EXPECT_EQ(run(call),
              "Neo.ClientError.Statement.SemanticError: query error: qdb.replication.release(follower) needs the "
              "follower id")
        << call;
  }
  // With YIELD the call is an ordinary statement, for the engine to answer.
  EXPECT_EQ(run("CALL qdb.replication.followers() YIELD follower"),
            "Neo.ClientError.Statement.SyntaxError: query error: cannot run 'CALL qdb.replication.followers() YIELD "
            "follower' in this test instance");
}

TEST_F(AdminSessionTest, ChangeStreamOptionsOverrideTheInstanceDefault) {
  signed_in();
  using Options = std::optional<ChangeStreamOptions>;
  // want is what set_change_stream() must have been given, with no value meaning OFF. Options left
  // out keep the default: maxBytes '2kb' with retention 'none' gives 2000 bytes, no retention and
  // beforeValues still false, so kb counts 1000 bytes. Quoted and bare values are both accepted.
  struct Case {
    std::string statement;
    Options want;
  };
  const auto hour = std::pair<std::uint64_t, std::uint32_t>{3600, 0};
  const Case cases[] = {
      {"ALTER DATABASE neo4j SET CHANGE STREAM ON", ChangeStreamOptions{1000, hour, false}},
      {"ALTER DATABASE neo4j SET CHANGE STREAM ON OPTIONS {beforeValues: true}", ChangeStreamOptions{1000, hour, true}},
      {"ALTER DATABASE neo4j SET CHANGE STREAM ON OPTIONS {retention: 'none', maxBytes: '2kb'}",
       ChangeStreamOptions{2000, std::nullopt, false}},
      {"ALTER DATABASE neo4j SET CHANGE STREAM ON OPTIONS {maxBytes: unlimited, retention: 90s}",
       ChangeStreamOptions{std::nullopt, std::pair<std::uint64_t, std::uint32_t>{90, 0}, false}},
      {"ALTER DATABASE neo4j SET CHANGE STREAM OFF", std::nullopt},
  };
  for (const Case& c : cases) {
    // Cleared each round, or a statement that did not reach the manager would be judged by the
    // previous round's value.
    manager->stream_set.reset();
    EXPECT_EQ(run(c.statement), "") << c.statement;
    ASSERT_TRUE(manager->stream_set.has_value()) << c.statement;
    EXPECT_EQ(*manager->stream_set, c.want) << c.statement;
  }
}

TEST_F(AdminSessionTest, ReplicaSourcesAreCheckedOnlyWhenLocal) {
  signed_in();
  const auto checks_of = [&](const std::string& statement) {
    manager->checks.clear();
    EXPECT_EQ(run(statement), "") << statement;
    return manager->checks;
  };
  // 11 create_database, 13 alter_database.
  EXPECT_EQ(checks_of("CREATE DATABASE r2 AS REPLICA OF DATABASE neo4j"),
            (std::vector<std::string>{"11 r2", "13 neo4j"}));
  // The quoted source lies on another server, so there is no local database to check and only the
  // right to create r2 is asked for.
  EXPECT_EQ(checks_of("CREATE DATABASE r2 AS REPLICA OF 'bolt://other:7687/neo4j'"),
            (std::vector<std::string>{"11 r2"}));
  // "11 r2" is still allowed, so the refusal below comes from the check on the source.
  manager->denied.insert("13 neo4j");
  EXPECT_EQ(run("CREATE DATABASE r2 AS REPLICA OF DATABASE neo4j"),
            "Neo.ClientError.Security.Forbidden: forbidden: permission denied");
}

TEST_F(AdminSessionTest, StatementsTheServerAnswersRunOnlyAsAutoCommit) {
  struct Case {
    std::string statement;
    std::string failure;
  };
  const std::string admin =
      "Neo.ClientError.Statement.SemanticError: database administration commands must run as auto-commit "
      "statements, not inside an explicit transaction";
  const std::string subscriptions =
      "Neo.ClientError.Statement.SemanticError: subscription statements must run as auto-commit statements, not "
      "inside an explicit transaction";
  const Case cases[] = {
      {"CREATE DATABASE x", admin},
      // "system" is refused before the transaction rule applies.
      {"DROP DATABASE system", "Neo.ClientError.Security.Forbidden: system storage is reserved and always resident"},
      {"SHOW SUBSCRIPTIONS", subscriptions},
      // The rule comes before the parse.
      {"CREATE SUBSCRIPTION s ON d", subscriptions},
      {"CALL qdb.subscription.read('s', {consumer: 'c'})", subscriptions},
  };
  for (const Case& c : cases) {
    // Each in a session of its own with a transaction open.
    bolt::testing::SocketPair p;
    std::thread session([&] {
      Session s("qdb-2", manager, "127.0.0.1:7687");
      s.server_state = state;
      s.runner = runner;
      // Set directly, with no BEGIN sent: a session that has a transaction database counts as
      // being inside an explicit transaction.
      s.tx_database = "neo4j";
      listener::PlainStream stream(p.server);
      listener::Transport t(listener::TransportKind::Bolt, stream, nullptr);
      (void)s.run_loop(t);
    });
    RawClient raw(p.client);
    // EXPECT and not ASSERT from here to join(): leaving the body early would destroy a joinable
    // std::thread, which terminates the process.
    EXPECT_EQ(raw.handshake("00 00 04 04"), "00 00 04 04");
    raw.send(msg(bolt::kHello, {auth_map("alice", "secret-1")}));
    EXPECT_EQ(signature_of(raw.receive()), bolt::kSuccess);
    raw.send(msg(bolt::kRun, {BoltValue::string(c.statement)}));
    EXPECT_EQ(failure_text(raw.receive()), c.failure) << c.statement;
    // GOODBYE makes run_loop() return although the session is in the failed state, so join() can
    // finish.
    raw.send(msg(bolt::kGoodbye));
    session.join();
  }
}

TEST_F(AdminSessionTest, ShowDatabasesListsAReplicaAsReadOnly) {
  signed_in();
  manager->denied.insert("0 neo4j");  // no access, but show_database: still listed
  const std::string rows = run("SHOW DATABASES");
  // One row per name from list_databases(), in its order. database_status() fails for r, which
  // must not fail the statement: its row is still there, with "unknown" where the others say
  // "hybrid".
  EXPECT_EQ(rows,
            "[\"neo4j\", \"standard\", [], \"read-write\", \"127.0.0.1:7687\", \"primary\", true, \"online\", "
            "\"online\", \"\", true, true, \"hybrid\", null, null]"
            "[\"r\", \"standard\", [], \"read-only\", \"127.0.0.1:7687\", \"secondary\", false, \"online\", "
            "\"online\", \"\", false, false, \"unknown\", null, null]"
            "[\"system\", \"standard\", [], \"read-write\", \"127.0.0.1:7687\", \"primary\", true, \"online\", "
            "\"online\", \"\", false, false, \"hybrid\", null, null]");
  // Privileges 0 and 14 both have to be denied before a database drops out of the list.
  manager->denied.insert("14 neo4j");
  manager->denied.insert("0 r");
  manager->denied.insert("14 r");
  manager->denied.insert("0 system");
  manager->denied.insert("14 system");
  // Ten characters are the length of the text compared. Finding system at the very start proves
  // that neo4j and r, which precede it in the manager's list, are gone.
  EXPECT_EQ(run("SHOW DATABASES").substr(0, 10), "[\"system\",") << "system is always listed";
  manager->must_change_password = true;
  EXPECT_EQ(run("CALL dbms.components()"),
            "Neo.ClientError.Security.CredentialsExpired: change your password first");
}

TEST_F(AdminSessionTest, FinishRunsTheImportOnThePinnedDatabase) {
  auto import = std::make_shared<ImportRunner>();
  runner = import;
  signed_in();
  const auto send = [&](std::uint8_t sig, BoltValue::List fields = {}) {
    client->send(msg(sig, std::move(fields)));
    return client->receive();
  };
  ASSERT_EQ(signature_of(send(bolt::kUploadBegin, {BoltValue::string(""), BoltValue::integer(5)})), bolt::kSuccess);
  ASSERT_EQ(signature_of(send(bolt::kUploadChunk, {BoltValue::integer(0), BoltValue::bytes({1, 2, 3, 4, 5})})),
            bolt::kSuccess);
  // FINISH is answered as a RUN would be: its reply carries the column names, and the row waits
  // for the PULL further down.
  const auto finished = send(bolt::kUploadFinish);
  ASSERT_EQ(signature_of(finished), bolt::kSuccess) << failure_text(finished);
  EXPECT_EQ(*metadata(finished).map_get("fields"), BoltValue::list({BoltValue::string("nodes")}));
  EXPECT_EQ(import->query, "CALL qdb.neo4j.import($path)");
  EXPECT_EQ(import->database, "neo4j");
  EXPECT_EQ(import->file_bytes, 5u) << "the whole file is there while the import runs";
  EXPECT_TRUE(import->path.starts_with(dir.path() + "/.neo4j-upload-")) << import->path;
  client->send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
  EXPECT_EQ(plain_text(client->receive()->as_struct().fields.at(0)), "[42]");
  EXPECT_EQ(signature_of(client->receive()), bolt::kSuccess);
  EXPECT_FALSE(std::filesystem::exists(import->path)) << "and gone once it has run";

  // A database dropped and created again under the name is not the one
  // found empty.
  ASSERT_EQ(signature_of(send(bolt::kUploadBegin, {BoltValue::string("neo4j"), BoltValue::integer(1)})),
            bolt::kSuccess);
  ASSERT_EQ(signature_of(send(bolt::kUploadChunk, {BoltValue::integer(0), BoltValue::bytes({9})})), bolt::kSuccess);
  // Changed between the last chunk and FINISH, so lookup_database() now gives another object for
  // the same name and the import must not run.
  manager->identity_generation = 1;
  EXPECT_EQ(failure_text(send(bolt::kUploadFinish)),
            "Neo.ClientError.Request.Invalid: target database changed during upload; upload again");
  EXPECT_EQ(signature_of(send(bolt::kReset)), bolt::kSuccess);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(UploadState::active(), 0u);
}

TEST(UploadState, RefusesAnUploadThatWouldNotFit) {
  qdb::testing::TempDir dir;
  auto fs = posix_file_system();
  // 4096 bytes wanted against 4095 free: one byte short is enough to refuse, and the refusal must
  // leave neither a file nor an active upload. The exact fit further down is accepted, with no
  // reserve asked for.
  auto refused = UploadState::create(fs, dir.path(), "neo4j", nullptr, 4096, 4095);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "not enough free space for a Neo4j upload of 4096 bytes (4095 bytes free)");
  EXPECT_EQ(UploadState::active(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  auto fits = UploadState::create(fs, dir.path(), "neo4j", nullptr, 4096, 4096);
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(UploadState::active(), 1u);
  // Dropping the upload is what lowers the count and deletes its file; the test does no other
  // cleanup.
  fits->reset();
  EXPECT_EQ(UploadState::active(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace qdb::session
