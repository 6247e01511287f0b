// The server through the official JavaScript driver (neo4j-driver 6.3.0,
// installed by scripts/install-deps.sh) over 127.0.0.1, on Bolt 5.4 and 4.4.
// The statements run against a test runner of literal answers; logins go to
// a fixed user table, or to the engine's security catalog.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include "listener/connection.h"
#include "server_process.h"
#include "server/engine_manager.h"
#include "temp_dir.h"
#include "test_instance.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// A listener on 127.0.0.1 port 0 with one thread per connection.
class TestServer {
 public:
  explicit TestServer(const server::ServerSettings& settings, std::shared_ptr<server::ManagerAccess> manager = {}) {
    if (!manager) {
      auto users = std::make_shared<testing::TestManager>();
      users->add_user("alice", "secret-1");
      manager = std::move(users);
    }
    ctx_.bind = "127.0.0.1:0";
    ctx_.manager = manager;
    ctx_.server_state = server::ServerState::from_settings(settings, listener::mono_now());
    ctx_.runner = std::make_shared<testing::LiteralRunner>();
    ctx_.max_input_bytes = settings.max_input_bytes;
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 64);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (std::uint64_t id = 1;; ++id) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || stopping_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        std::lock_guard lock(mu_);
        connections_.emplace_back([this, fd, id] { (void)listener::classify_connection(ctx_, fd, fmt::format("qdb-{}", id)); });
      }
    });
  }
  ~TestServer() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    accept_.join();
    ::close(listen_);
    std::lock_guard lock(mu_);
    for (auto& t : connections_) t.join();
  }
  int port() const { return port_; }

 private:
  listener::ListenerContext ctx_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_;
  std::mutex mu_;
  std::list<std::thread> connections_;
};

std::string node_modules() {
  if (const char* d = std::getenv("QDB_NPM_CACHE")) return std::string(d) + "/node_modules";
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && *x != '\0') {
    return std::string(x) + "/qdbcorvane/npm/node_modules";
  }
  return std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.cache/qdbcorvane/npm/node_modules";
}

// Whether node and the driver are here; the tests skip without them.
bool driver_available() {
  static const bool ok = std::system("node --version > /dev/null 2>&1") == 0 &&
                         std::filesystem::exists(node_modules() + "/neo4j-driver");
  return ok;
}

#define REQUIRE_DRIVER()                                                                          \
  if (!driver_available()) GTEST_SKIP() << "node or neo4j-driver is missing; run scripts/install-deps.sh"

// Runs a driver script with its arguments; its output and exit status.
std::pair<std::string, int> run_script(std::string_view script, std::string_view args) {
  const std::string modules = node_modules();
  const std::string cmd =
      fmt::format("NODE_PATH='{}' node '{}/{}' {} 2>&1", modules, QDB_DRIVER_TEST_DIR, script, args);
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {"cannot start node", -1};
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::pair<std::string, int> run_driver(int port, std::string_view protocol) {
  return run_script("driver_test.cjs", fmt::format("{} {}", port, protocol));
}

TEST(JavaScriptDriver, Bolt54) {
  REQUIRE_DRIVER();
  TestServer server(server::ServerSettings::defaults());
  const auto [out, status] = run_driver(server.port(), "5.4");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
}

TEST(JavaScriptDriver, Bolt44) {
  REQUIRE_DRIVER();
  auto settings = server::ServerSettings::defaults();
  ASSERT_TRUE(settings.apply("QDB_BOLT_MAX_VERSION", "bolt_max_version", "4.4"));
  TestServer server(settings);
  const auto [out, status] = run_driver(server.port(), "4.4");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
}

// The instance's own catalog decides: the bootstrap administrator signs in
// with the configured password, every other attempt reads the same.
TEST(JavaScriptDriver, LoginsAgainstTheSecurityCatalog) {
  REQUIRE_DRIVER();
  testing::TempDir root;
  auto settings = server::ServerSettings::defaults();
  settings.data_dir = root.path();
  settings.initial_user = "admin";
  settings.initial_password = "driver-secret";
  auto manager = server::EngineManager::start(settings, true);
  ASSERT_TRUE(manager) << manager.error().to_string();
  TestServer server(settings, *manager);
  const auto [out, status] = run_script("login_test.cjs", fmt::format("{} admin driver-secret", server.port()));
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
  EXPECT_TRUE((*manager)->stop().empty());
}

std::vector<std::string> server_args(const testing::TempDir& root, int port) {
  return {"--data", root.path() + "/data", "--port", std::to_string(port), "--user", "admin", "--password",
          "admin-password-1"};
}

// Runs the script against a new server on an empty data folder; it must pass
// every case and the server must then stop cleanly on SIGTERM.
void expect_script_passes_on_a_new_server(const char* script) {
  testing::TempDir root;
  testing::ServerProcess server(QDB_TEST_SERVER, server_args(root, 0), root.path() + "/server.log");
  ASSERT_NE(server.port(), 0) << "qdb-test-server did not start";
  const auto [out, status] =
      run_script(script, fmt::format("bolt://127.0.0.1:{} admin admin-password-1", server.port()));
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// Real Cypher end to end: writes, reads, paging, concurrent sessions,
// EXPLAIN, the failure codes, a user without write rights (whose open
// transaction holds no writer out), a running statement listed and stopped,
// and one stopped when its driver closes; then SIGTERM stops the server with
// exit 0.
TEST(RealServer, DriverRunsCypher) {
  REQUIRE_DRIVER();
  expect_script_passes_on_a_new_server("engine_test.cjs");
}

// Table values reach the client as their summary maps, nested ones too.
TEST(RealServer, DriverReceivesTableSummaries) {
  REQUIRE_DRIVER();
  expect_script_passes_on_a_new_server("tables_test.cjs");
}

// SQL blocks as a client sees them: rows, and the status codes of a failed
// CAST, of too many rows for a value and of too many for a list.
TEST(RealServer, DriverRunsSqlBlocks) {
  REQUIRE_DRIVER();
  expect_script_passes_on_a_new_server("sql_test.cjs");
}

// SQL writes as a client sees them: a rolled back and a committed INSERT with
// RETURNING, sql.page to its last page, and a forged hidden parameter refused.
TEST(RealServer, DriverRunsSqlWrites) {
  REQUIRE_DRIVER();
  expect_script_passes_on_a_new_server("sql_write_test.cjs");
}

// Explicit transactions as drivers use them: managed transactions, two open
// results pulled by qid, rising bookmarks, a transaction time limit, a
// silent write transaction rolled back by the server, and a snapshot
// released under a small version-memory cap, which the driver retries.
TEST(RealServer, DriverRunsTransactions) {
  REQUIRE_DRIVER();
  testing::TempDir root;
  std::vector<std::string> args = server_args(root, 0);
  for (const char* s : {"--set", "QDB_SNAPSHOT_MAX_BYTES=20000", "--set", "QDB_WRITE_TX_IDLE_TIMEOUT_MS=1000"}) {
    args.emplace_back(s);
  }
  testing::ServerProcess server(QDB_TEST_SERVER, args, root.path() + "/server.log");
  ASSERT_NE(server.port(), 0) << "qdb-test-server did not start";
  const auto [out, status] =
      run_script("tx_test.cjs", fmt::format("bolt://127.0.0.1:{} admin admin-password-1", server.port()));
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The graph catalog follows rollback as a client sees it: transactions
// rolled back, statements failing after their catalog change, and a
// committed projection seen by the next session.
TEST(RealServer, GraphCatalogFollowsRollback) {
  REQUIRE_DRIVER();
  expect_script_passes_on_a_new_server("gds_catalog_test.cjs");
}

// A scheduling call as a client makes it: nodes collected by the query
// solved through the map form, an error naming a multibyte task label that
// stays valid text on the wire, and a long write-back call stopped by
// TERMINATE TRANSACTION from a second session with nothing written.
TEST(RealServer, DriverRunsScheduleCalls) {
  REQUIRE_DRIVER();
  expect_script_passes_on_a_new_server("schedule_test.cjs");
}

// Many writer sessions at once, with readers beside them that take the gate
// shared (snapshot reads off), under group durability, where a commit waits
// for its log sync only after giving the write gate back: every commit is
// acknowledged without a pathological wait, the readers get through, and
// after a kill -9 (no shutdown sync) every acknowledged commit is there.
TEST(RealServer, ManyWriterSessionsAllCommit) {
  REQUIRE_DRIVER();
  testing::TempDir root;
  std::vector<std::string> args = server_args(root, 0);
  for (const char* s : {"--set", "QDB_DURABILITY=group", "--set", "QDB_SNAPSHOT_READS=off"}) args.emplace_back(s);
  const std::string load = "64 20";
  {
    testing::ServerProcess server(QDB_TEST_SERVER, args, root.path() + "/server.log");
    ASSERT_NE(server.port(), 0) << "qdb-test-server did not start";
    const auto [out, status] = run_script(
        "writers_test.cjs", fmt::format("bolt://127.0.0.1:{} admin admin-password-1 {}", server.port(), load));
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
    (void)server.stop(SIGKILL);
  }
  testing::ServerProcess again(QDB_TEST_SERVER, args, root.path() + "/server.log");
  ASSERT_NE(again.port(), 0) << "qdb-test-server did not start again";
  const auto [out, status] = run_script(
      "writers_test.cjs", fmt::format("bolt://127.0.0.1:{} admin admin-password-1 {} count", again.port(), load));
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
  EXPECT_EQ(again.stop(SIGTERM), 0);
}

// The statements the server answers itself, as a driver sends them:
// database administration, the dbms procedures and SHOW DATABASES,
// subscriptions read, acknowledged and refused, a read replica steered
// through its life, and the replication procedures.
TEST(RealServer, DriverAdministersTheServer) {
  REQUIRE_DRIVER();
  testing::TempDir root;
  std::vector<std::string> args = server_args(root, 0);
  for (const char* s : {"--set", "QDB_CHANGE_STREAMS=on", "--set", "QDB_REPLICATION=on"}) args.emplace_back(s);
  testing::ServerProcess server(QDB_TEST_SERVER, args, root.path() + "/server.log");
  ASSERT_NE(server.port(), 0) << "qdb-test-server did not start";
  const auto [out, status] =
      run_script("admin_test.cjs", fmt::format("bolt://127.0.0.1:{} admin admin-password-1", server.port()));
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// PROFILE answers its profile tree and EXPLAIN its plan, with snapshot reads
// on (the default) and off, where a large read is produced as it is pulled.
TEST(RealServer, DriverProfilesStatements) {
  REQUIRE_DRIVER();
  for (const char* snapshot_reads : {"on", "off"}) {
    testing::TempDir root;
    std::vector<std::string> args = server_args(root, 0);
    for (const std::string& s : {std::string("QDB_METRICS_BIND=127.0.0.1:0"), std::string("QDB_STREAM_MIN_ROWS=20"),
                                fmt::format("QDB_SNAPSHOT_READS={}", snapshot_reads)}) {
      args.emplace_back("--set");
      args.push_back(s);
    }
    testing::ServerProcess server(QDB_TEST_SERVER, args, root.path() + "/server.log");
    ASSERT_NE(server.port(), 0) << "qdb-test-server did not start";
    ASSERT_NE(server.metrics_port(), 0) << "qdb-test-server named no metrics port";
    const auto [out, status] =
        run_script("profile_test.cjs", fmt::format("bolt://127.0.0.1:{} admin admin-password-1 {} {}", server.port(),
                                                   server.metrics_port(), snapshot_reads));
    EXPECT_EQ(status, 0) << "snapshot reads " << snapshot_reads << ": " << out;
    EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
}

// LOAD CSV cannot read the server's own metrics page unless the allow-list
// names the loopback address, and the refusal is a client error.
TEST(RealServer, LoadCsvReachesLoopbackOnlyWhenListed) {
  REQUIRE_DRIVER();
  for (const char* mode : {"refused", "allowed"}) {
    testing::TempDir root;
    std::vector<std::string> args = server_args(root, 0);
    for (const char* s : {"--set", "QDB_METRICS_BIND=127.0.0.1:0"}) args.emplace_back(s);
    if (std::string_view(mode) == "allowed") {
      for (const char* s : {"--set", "QDB_LOAD_ALLOWED_HOSTS=127.0.0.1"}) args.emplace_back(s);
    }
    testing::ServerProcess server(QDB_TEST_SERVER, args, root.path() + "/server.log");
    ASSERT_NE(server.port(), 0) << "qdb-test-server did not start";
    ASSERT_NE(server.metrics_port(), 0) << "qdb-test-server named no metrics port";
    const auto [out, status] = run_script(
        "load_test.cjs",
        fmt::format("bolt://127.0.0.1:{} admin admin-password-1 {} {}", server.port(), server.metrics_port(), mode));
    EXPECT_EQ(status, 0) << mode << ": " << out;
    EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
}

// A routing driver follows the table the server sends: on a fixed port, and
// on a port the system chose (the table must name that port, not 0).
TEST(RealServer, RoutingDriverFollowsTheTable) {
  REQUIRE_DRIVER();
  for (const bool fixed : {true, false}) {
    testing::TempDir root;
    testing::ServerProcess server(QDB_TEST_SERVER, server_args(root, fixed ? testing::free_port() : 0),
                                  root.path() + "/server.log");
    ASSERT_NE(server.port(), 0) << "qdb-test-server did not start";
    const auto [out, status] = run_script("route_test.cjs", fmt::format("{} admin admin-password-1", server.port()));
    EXPECT_EQ(status, 0) << (fixed ? "fixed port: " : "port 0: ") << out;
    EXPECT_NE(out.find(" passed, 0 failed"), std::string::npos) << out;
    EXPECT_EQ(server.stop(SIGINT), 0);
  }
}

// What was committed before a stop is there after a restart.
TEST(RealServer, CommitsSurviveARestart) {
  REQUIRE_DRIVER();
  testing::TempDir root;
  {
    testing::ServerProcess server(QDB_TEST_SERVER, server_args(root, 0), root.path() + "/server.log");
    ASSERT_NE(server.port(), 0);
    const auto [out, status] = run_script("route_test.cjs", fmt::format("{} admin admin-password-1", server.port()));
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(server.stop(), 0);
  }
  testing::ServerProcess again(QDB_TEST_SERVER, server_args(root, 0), root.path() + "/server.log");
  ASSERT_NE(again.port(), 0);
  // The script writes one more node: with the first run's, two.
  const auto [out, status] = run_script("route_test.cjs", fmt::format("{} admin admin-password-1 2", again.port()));
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(again.stop(), 0);
}

}  // namespace
}  // namespace qdb
