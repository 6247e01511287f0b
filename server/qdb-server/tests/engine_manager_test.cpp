// The engine's database manager as the server reaches it: the options from
// the settings, the home database chosen at start, logins and session checks
// through ManagerAccess, and the sync thread the settings ask for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "query/exec/import_settings.h"
#include "server/engine_manager.h"
#include "temp_dir.h"

namespace qdb::server {
namespace QDB_FILE_LOCAL {

ServerSettings on_disk(const std::string& dir) {
  ServerSettings s = ServerSettings::defaults();
  s.data_dir = dir;
  s.initial_password = "initial-secret";
  return s;
}

void make_database_dir(const std::string& root, const std::string& name) {
  std::filesystem::create_directories(root + "/" + name);
  std::ofstream(root + "/" + name + "/wal.log") << "";
}

TEST(EngineManager, HomeDatabaseChoice) {
  testing::TempDir root;
  ServerSettings s = ServerSettings::defaults();
  EXPECT_EQ(choose_home_database(s), "quarvel");  // in memory
  s.data_dir = root.path();
  EXPECT_EQ(choose_home_database(s), "quarvel");
  make_database_dir(root.path(), "neo4j");
  EXPECT_EQ(choose_home_database(s), "neo4j");
  make_database_dir(root.path(), "quarvel");
  EXPECT_EQ(choose_home_database(s), "quarvel");
  s.initial_database = "films";
  EXPECT_EQ(choose_home_database(s), "films");
}

TEST(EngineManager, OptionsFollowTheSettings) {
  ServerSettings s = ServerSettings::defaults();
  s.replication = true;
  s.durability = Durability::Group;
  s.stream_sync = DurationSetting{2, 500'000'000};
  s.stream_retention = DurationSetting{3600, 0};
  s.change_streams = true;
  const ManagerSettings m = manager_settings(s, false);
  EXPECT_TRUE(m.replication_enabled);
  EXPECT_EQ(m.durability, qdb::Durability::Group);
  EXPECT_EQ(m.stream_sync_interval, std::chrono::milliseconds(2500));
  EXPECT_EQ(m.stream_retention, (std::pair<std::uint64_t, std::uint32_t>{3600, 0}));
  EXPECT_TRUE(m.change_streams_enabled);
  EXPECT_EQ(m.default_db, "quarvel");
  // Inside the desktop application the instance never replicates.
  EXPECT_FALSE(manager_settings(s, true).replication_enabled);
}

TEST(EngineManager, LoginsAndSessionsThroughTheServerInterface) {
  testing::TempDir root;
  auto started = EngineManager::start(on_disk(root.path()), true);
  ASSERT_TRUE(started) << started.error().to_string();
  EngineManager& m = **started;
  EXPECT_TRUE(m.sync_thread_running());  // buffered with a data folder
  EXPECT_EQ(m.default_database_name(), "quarvel");
  EXPECT_EQ(m.list_databases(), (std::vector<std::string>{"quarvel", "system"}));

  auto p = m.authenticate("neo4j", "initial-secret", "10.0.0.1");
  ASSERT_TRUE(p) << p.error().to_string();
  auto user = m.session_user(*p);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->roles, (std::set<std::string>{"admin"}));
  EXPECT_FALSE(user->password_change_required);
  EXPECT_EQ(*m.home_database(*p), "quarvel");
  const auto counts = m.try_database_counts("quarvel");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->nodes, 0u);
  EXPECT_FALSE(m.try_database_counts("ghost"));

  // Failed logins back off per name and address: the right password from
  // the guessing host is refused for a while; from any other host, one the
  // user never signed in from included, it is not held back.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(m.authenticate("neo4j", "wrong", "10.0.0.2").error().to_string(), "unauthorized: invalid credentials");
  }
  EXPECT_EQ(m.authenticate("neo4j", "initial-secret", "10.0.0.2").error().to_string(),
            "unauthorized: invalid credentials");
  EXPECT_TRUE(m.authenticate("neo4j", "initial-secret", "10.0.0.3"));
  EXPECT_TRUE(m.authenticate("neo4j", "initial-secret", "10.0.0.1"));

  EXPECT_TRUE(m.stop().empty());
  EXPECT_FALSE(m.sync_thread_running());
  // A principal from another generation has expired.
  EXPECT_EQ(m.session_user(Principal{p->user, p->credential_stamp + 1}).error().to_string(),
            "unauthorized: session credentials expired; reconnect");
}

TEST(EngineManager, NoSyncThreadUnlessBufferedOnDisk) {
  testing::TempDir root;
  ServerSettings s = on_disk(root.path());
  s.durability = Durability::Sync;
  auto synced = EngineManager::start(s, true);
  ASSERT_TRUE(synced);
  EXPECT_FALSE((*synced)->sync_thread_running());
  ServerSettings memory = ServerSettings::defaults();
  memory.initial_password = "initial-secret";
  auto in_memory = EngineManager::start(memory, true);
  ASSERT_TRUE(in_memory);
  EXPECT_FALSE((*in_memory)->sync_thread_running());
}

// Statements reach a server from the network: without an import root it
// reads no files for LOAD CSV or script import.
TEST(EngineManager, StartInstallsTheImportSettings) {
  ServerSettings s = ServerSettings::defaults();
  s.initial_password = "initial-secret";
  s.load_allowed_hosts = {"data.example"};
  s.load_max_bytes = 1000;
  s.load_timeout = DurationSetting{2, 0};
  {
    auto m = EngineManager::start(s, true);
    ASSERT_TRUE(m);
    const auto installed = exec::current_import_settings();
    EXPECT_FALSE(installed->root);
    EXPECT_FALSE(installed->files_without_root);
    EXPECT_EQ(installed->allowed_hosts, std::vector<std::string>{"data.example"});
    EXPECT_EQ(installed->max_bytes, 1000u);
    EXPECT_EQ(installed->timeout, std::chrono::milliseconds(2000));
  }
  s.import_root = "/srv/import";
  ASSERT_TRUE(EngineManager::start(s, true));
  EXPECT_EQ(exec::current_import_settings()->root, "/srv/import");
  exec::install_import_settings(std::nullopt);
}

TEST(EngineManager, TheSubscriptionFlushRunsOnlyWithChangeStreams) {
  testing::TempDir root;
  ServerSettings s = on_disk(root.path());
  auto plain = EngineManager::start(s, true);
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->flush_thread_running());
  plain->reset();
  s.change_streams = true;
  auto streamed = EngineManager::start(s, true);
  ASSERT_TRUE(streamed) << streamed.error().to_string();
  EngineManager& m = **streamed;
  EXPECT_TRUE(m.flush_thread_running());
  EXPECT_EQ(m.list_databases(), (std::vector<std::string>{"quarvel", "system", "system_streams"}));
  EXPECT_TRUE(m.stop().empty());
  EXPECT_FALSE(m.flush_thread_running());
}

TEST(EngineManager, AFailedStartSaysSo) {
  ServerSettings s = ServerSettings::defaults();
  s.initial_password = "initial-secret";
  s.initial_database = "System";
  auto started = EngineManager::start(s, true);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().to_string().starts_with(
      "io error: failed to start instance: query error: invalid database name 'System'"))
      << started.error().to_string();
}

}  // namespace
}  // namespace qdb::server
