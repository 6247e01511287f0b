// Two instances on loopback, each with its own data root: a source served
// by qdb-test-server and a replica instance in this process, which reaches
// the source through the server's own connector (Bolt over 127.0.0.1). The
// replica is bootstrapped, follows, survives a SIGKILL of the source in the
// middle of a waiting read, is resynced and promoted; after each step the
// replica holds exactly what the source holds (the source's data root is
// opened here while its server is stopped).
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "db/database.h"
#include "db_state_compare.h"
#include "manager/database_calls.h"
#include "manager/database_manager.h"
#include "server/replica_source_client.h"
#include "server_process.h"
#include "temp_dir.h"

namespace qdb::server {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;

constexpr std::string_view kUser = "admin";
constexpr std::string_view kPassword = "replica-test-pass";

ManagerSettings instance_settings(const std::string& root) {
  ManagerSettings s;
  s.data_root = root;
  s.initial_user = std::string(kUser);
  s.initial_password = std::string(kPassword);
  s.change_streams_enabled = true;
  s.replication_enabled = true;
  s.durability = qdb::Durability::Sync;
  s.stream_sync_interval = 5ms;
  return s;
}

class ReplicaInstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "source");
    std::filesystem::create_directories(tmp_ / "replica");
    // The source's database with its change stream, made before its server
    // first starts.
    {
      ManagerServices sv;
      sv.env = &env_;
      auto m = DatabaseManager::open(instance_settings(tmp_ / "source"), sv);
      ASSERT_TRUE(m) << m.error().to_string();
      ASSERT_TRUE((*m)->create_database("films"));
      ASSERT_TRUE((*m)->set_change_stream("films", ChangeStreamOptions{}));
      auto db = (*m)->lookup("films");
      DatabaseWriteGuard guard(*db);
      testing::write_workload(*guard, 3, 80);
    }
    port_ = qdb::testing::free_port();
    start_source();
  }
  void TearDown() override { replica_.reset(); }

  void start_source() {
    source_ = std::make_unique<qdb::testing::ServerProcess>(
        QDB_TEST_SERVER,
        std::vector<std::string>{"--data", tmp_ / "source", "--port", std::to_string(port_), "--user",
                                 std::string(kUser), "--password", std::string(kPassword), "--set",
                                 "QDB_CHANGE_STREAMS=on", "--set", "QDB_REPLICATION=on", "--set",
                                 "QDB_DURABILITY=sync"},
        tmp_ / "source.log");
    ASSERT_EQ(source_->port(), port_) << "the source did not start; see " << (tmp_ / "source.log");
  }
  std::string url() const { return fmt::format("bolt://127.0.0.1:{}/films", port_); }

  std::unique_ptr<ReplicaSourceClient> client() {
    auto c = ReplicaSourceClient::connect(url(), std::string(kUser), std::string(kPassword), std::nullopt);
    EXPECT_TRUE(c) << c.error().to_string();
    return c ? std::move(*c) : nullptr;
  }
  void write_on_source(int count) {
    auto c = client();
    ASSERT_TRUE(c);
    auto r = c->run("UNWIND range(1, $n) AS i CREATE (:Added {i: i})",
                    bolt::BoltValue::map({{"n", bolt::BoltValue::integer(count)}}));
    ASSERT_TRUE(r) << r.error().to_string();
    added_ += count;
  }
  void open_replica_instance() {
    ManagerServices sv;
    sv.env = &env_;
    auto m = DatabaseManager::open(instance_settings(tmp_ / "replica"), sv);
    ASSERT_TRUE(m) << m.error().to_string();
    replica_ = std::move(*m);
    replica_->set_replica_source_connector(replica_source_connector(env_));
  }
  std::uint64_t replica_nodes(std::string_view label) {
    auto db = replica_->lookup("copy");
    if (!db) return 0;
    DatabaseReadGuard guard(*db);
    const auto id = guard->label_id(label);
    if (!id) return 0;
    const auto nodes = labelled_nodes(*guard, label);
    return nodes ? nodes->size() : 0;
  }
  bool replica_has_all_added() {
    for (int i = 0; i < 3000; ++i) {
      if (replica_nodes("Added") == added_) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Stops the source, compares its database with the replica, starts it again.
  void expect_replica_equals_source() {
    ASSERT_EQ(source_->stop(), 0);
    {
      ManagerServices sv;
      sv.env = &env_;
      ManagerSettings s = instance_settings(tmp_ / "source");
      auto m = DatabaseManager::open(s, sv);
      ASSERT_TRUE(m) << m.error().to_string();
      auto src = (*m)->lookup("films");
      auto rep = replica_->lookup("copy");
      ASSERT_TRUE(src && rep);
      DatabaseReadGuard a(*src);
      DatabaseReadGuard b(*rep);
      qdb::testing::expect_same_state(*a, *b);
    }
    start_source();
  }
  std::optional<ReplicaStatusRow> row() {
    for (ReplicaStatusRow& r : replica_->show_replicas()) {
      if (r.name == "copy") return r;
    }
    return std::nullopt;
  }

  MapEnv env_{std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "resident"},
                                                 {"QDB_REPLICA_SOURCE_USER", std::string(kUser)},
                                                 {"QDB_REPLICA_SOURCE_PASSWORD", std::string(kPassword)}}};
  qdb::testing::TempDir tmp_;
  int port_ = 0;
  std::uint64_t added_ = 0;
  std::unique_ptr<qdb::testing::ServerProcess> source_;
  std::shared_ptr<DatabaseManager> replica_;
};

TEST_F(ReplicaInstancesTest, BootstrapFollowSurviveAKilledSourceResyncAndPromote) {
  open_replica_instance();
  ASSERT_TRUE(replica_->create_replica("copy", url(), {})) << "bootstrap";
  expect_replica_equals_source();
  {
    // Following needs the source server to answer its replication reads.
    auto c = client();
    ASSERT_TRUE(c);
    auto probe = c->run("CALL qdb.replication.read(0, 1, {waitMs: 0})", bolt::BoltValue::map({}));
    if (!probe && probe.error().to_string().find("ProcedureNotFound") != std::string::npos) {
      GTEST_SKIP() << "the source server does not answer qdb.replication.read";
    }
  }

  write_on_source(200);
  ASSERT_TRUE(replica_has_all_added());
  EXPECT_EQ(row()->state, "following");
  expect_replica_equals_source();

  // The follower waits in a read when the source dies under it.
  std::this_thread::sleep_for(300ms);
  source_->stop(SIGKILL);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1000; ++i) {
      if (row()->error) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());
  start_source();
  write_on_source(50);
  ASSERT_TRUE(replica_has_all_added());
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1000 && row()->error; ++i) std::this_thread::sleep_for(10ms);
    return !row()->error;
  }());
  expect_replica_equals_source();

  ASSERT_TRUE(replica_->alter_replica("copy", ReplicaAction::Resync));
  expect_replica_equals_source();
  write_on_source(10);
  ASSERT_TRUE(replica_has_all_added());
  expect_replica_equals_source();

  ASSERT_TRUE(replica_->alter_replica("copy", ReplicaAction::Promote));
  {
    // The source hears that the follower left.
    auto c = client();
    ASSERT_TRUE(c);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      auto rows = c->run("CALL qdb.replication.followers()", bolt::BoltValue::map({}));
      ASSERT_TRUE(rows) << rows.error().to_string();
      gone = rows->empty();
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
  }
  // Promoted, it holds what the source held, and takes writes of its own.
  expect_replica_equals_source();
  {
    auto db = replica_->lookup("copy");
    DatabaseWriteGuard guard(*db);
    EXPECT_TRUE(guard->create_node({"Own"}, {}));
  }
  EXPECT_TRUE(replica_->show_replicas().empty());
}

}  // namespace
}  // namespace qdb::server
