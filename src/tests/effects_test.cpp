#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app_fixtures.h"
#include "client/bolt_url.h"
#include "shell/state.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::read_bytes;
using test::TempDir;

TEST(BoltUrl, NormalisesWhatUsersType) {
  const std::pair<std::string, std::string> cases[] = {
      {"  bolt://db.example:7687/ ", "bolt://db.example:7687"},
      {"NEO4J+S://h", "bolt+s://h:7687"},
      {"neo4j+ssc://h:1", "bolt+ssc://h:1"},
      {"localhost", "bolt://localhost:7687"},
      {"[::1]", "bolt://[::1]:7687"},
      {"[::1]:7000", "bolt://[::1]:7000"},
      {"http://h:7474", "error: use a bolt://, bolt+s:// or bolt+ssc:// address"},
      {"bolt://", "error: enter a Bolt instance address"},
      {"bolt://u:p@h:7687", "error: use a plain bolt://host:port address without credentials or a path"},
      {"bolt://h:7687/db", "error: use a plain bolt://host:port address without credentials or a path"},
      {"[::1", "error: invalid bracketed IPv6 address"},
      {"[::1]x", "error: invalid IPv6 Bolt address"},
      {"h:0", "error: invalid Bolt host or port"},
      {"h:65536", "error: invalid Bolt host or port"},
      {":7687", "error: invalid Bolt host or port"},
      {"::1", "error: wrap IPv6 addresses in [brackets]"},
      {"bolt://h:7687///", "bolt://h:7687"},
      {"[::1]:99999", "error: invalid Bolt host or port"},
      {"[::1]:", "error: invalid Bolt host or port"},
      {"[::1]:0", "error: invalid Bolt host or port"},
      {"[::1]:7x", "error: invalid Bolt host or port"},
      {"[]", "error: invalid Bolt host or port"},
      {"[]:7687", "error: invalid Bolt host or port"},
      {"bolt+ssc://[fe80::1]:65535", "bolt+ssc://[fe80::1]:65535"},
      {"h:", "error: invalid Bolt host or port"},
  };
  for (const auto& [in, out] : cases) {
    auto r = check_bolt_url(in);
    EXPECT_EQ(r ? *r : "error: " + r.error(), out) << in;
  }
}

class Effects : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.fs = posix_file_system();
    state_.data_folder = dir_.path();
    state_.clock = &clock_;
    state_.secret_store = store_;
    state_.secret_cache = std::make_unique<SecretCache>(store_, [] {});
    state_.spawn_query_thread = [this](QueryJob job, ServerTarget target) { jobs_.emplace_back(job, target); };
    state_.spawn_connection_test = [this](ServerTarget target) { tests_.push_back(target); };
  }
  void settle() {
    for (int i = 0; i < 2000 && !state_.secret_cache->idle(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state_.poll_secrets();
  }
  ConnectionForm form(std::string name, bool remember = true) {
    ConnectionForm f;
    f.name = std::move(name);
    f.endpoint = "bolt://db.example";
    f.user = " ann ";
    f.password = "s3cret";
    f.remember_password = remember;
    return f;
  }
  std::vector<std::string> log_texts() const {
    std::vector<std::string> out;
    for (const auto& l : state_.log.lines) out.push_back(l.text);
    return out;
  }

  TempDir dir_;
  test::FixedClock clock_{1'700'000'000'000};
  std::shared_ptr<test::FakeSecretStore> store_ = std::make_shared<test::FakeSecretStore>();
  AppState state_;
  std::vector<std::pair<QueryJob, ServerTarget>> jobs_;
  std::vector<ServerTarget> tests_;
};

TEST_F(Effects, AJobWithoutAServerFailsToItsRequesterAndStartsNothing) {
  state_.effects.push_back(Effect{Effect::RunJob{QueryJob::of(QueryJob::Kind::ListDatabases, "")}});
  state_.effects.push_back(Effect{Effect::RunJob{QueryJob::of(QueryJob::Kind::RunTab, "RETURN 1")}});
  state_.effects.push_back(Effect{Effect::RunJob{QueryJob::of(QueryJob::Kind::Expand, "")}});
  state_.run_effects();
  const std::string text = "Start the local server, or choose a connection in the sidebar.";
  EXPECT_EQ(state_.explore.list_error, text);
  EXPECT_EQ(state_.explore.run_error, text);
  EXPECT_TRUE(jobs_.empty());
  EXPECT_TRUE(state_.effects.empty());
}

TEST_F(Effects, TwoSavesOfOneFileInOnePassWriteItTwice) {
  state_.explore.history.record("RETURN 1", "", 1);
  state_.effects.push_back(Effect{Effect::SaveFile{StoredFile::HistoryFile}});
  state_.effects.push_back(Effect{Effect::SaveFile{StoredFile::HistoryFile}});
  // The first write leaves a folder where its temporary file goes; the
  // second then fails visibly, showing it ran.
  state_.run_effects();
  const std::string once = read_bytes(dir_ / "history.json");
  EXPECT_NE(once.find("RETURN 1"), std::string::npos);
  std::filesystem::create_directory(dir_ / "history.json.tmp");
  state_.effects.push_back(Effect{Effect::SaveFile{StoredFile::HistoryFile}});
  state_.effects.push_back(Effect{Effect::SaveFile{StoredFile::HistoryFile}});
  state_.run_effects();
  EXPECT_EQ(state_.log.lines.size(), 2u);
}

TEST_F(Effects, TestAndSaveStoresThePasswordWritesTheFileAndConnects) {
  state_.explore.connection_form = form("films");
  state_.effects.push_back(Effect{Effect::TestConnection{}});
  state_.run_effects();
  ASSERT_EQ(tests_.size(), 1u);
  EXPECT_EQ(tests_[0], (ServerTarget{"bolt://db.example:7687", "ann", "s3cret", std::nullopt}));
  EXPECT_TRUE(state_.effects.empty());  // nothing saved by the test itself
  EXPECT_FALSE(std::filesystem::exists(dir_ / "connections.json"));

  state_.connection_tested(std::string("Quarvel/2.1.5"));
  state_.run_effects();
  ASSERT_EQ(state_.explore.connections.size(), 1u);
  const SavedConnection& c = state_.explore.connections[0];
  EXPECT_EQ(c.id, "c1700000000000");
  EXPECT_EQ(state_.explore.selected_server, c.id);
  EXPECT_FALSE(state_.explore.connection_form.has_value());
  EXPECT_NE(read_bytes(dir_ / "connections.json").find("\"id\": \"c1700000000000\""), std::string::npos);
  EXPECT_EQ(read_bytes(dir_ / "connections.json").find("s3cret"), std::string::npos);
  ASSERT_EQ(state_.toasts.size(), 1u);
  EXPECT_EQ(state_.toasts[0].text, "Saved the connection films");
  // The listing of the new connection started in the same pass, with the
  // password just typed.
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(jobs_[0].first.kind, QueryJob::Kind::ListDatabases);
  EXPECT_EQ(jobs_[0].second.password, "s3cret");
  EXPECT_TRUE(state_.explore.listing);
  settle();
  EXPECT_EQ(store_->items(), (std::map<std::string, std::string>{{"connection:c1700000000000", "s3cret"}}));
}

TEST_F(Effects, AFailedTestKeepsTheFormOpenAndSavesNothing) {
  state_.explore.connection_form = form("films");
  state_.explore.connection_form->testing = true;
  state_.connection_tested(std::unexpected(std::string("could not connect to db.example:7687: refused")));
  ASSERT_TRUE(state_.explore.connection_form.has_value());
  EXPECT_FALSE(state_.explore.connection_form->testing);
  EXPECT_EQ(state_.explore.connection_form->error, "could not connect to db.example:7687: refused");
  EXPECT_TRUE(state_.effects.empty());
  // An invalid form is answered as a failed test; no thread starts.
  state_.explore.connection_form->endpoint = "http://x";
  state_.effects.push_back(Effect{Effect::TestConnection{}});
  state_.run_effects();
  EXPECT_TRUE(tests_.empty());
  EXPECT_EQ(state_.explore.connection_form->error, "use a bolt://, bolt+s:// or bolt+ssc:// address");
}

TEST_F(Effects, NewIdsInOneMillisecondDifferAndEditsKeepIdAndPlace) {
  for (const char* name : {"a", "b"}) {
    state_.explore.connection_form = form(name);
    state_.effects.push_back(Effect{Effect::SaveConnection{}});
    state_.run_effects();
  }
  ASSERT_EQ(state_.explore.connections.size(), 2u);
  EXPECT_EQ(state_.explore.connections[0].id, "c1700000000000");
  EXPECT_EQ(state_.explore.connections[1].id, "c1700000000001");
  ConnectionForm edit = form("a2", /*remember=*/false);
  edit.editing = "c1700000000000";
  edit.password = "typed-now";
  state_.explore.connection_form = edit;
  state_.effects.push_back(Effect{Effect::SaveConnection{}});
  state_.run_effects();
  settle();
  EXPECT_EQ(state_.explore.connections[0].name, "a2");
  EXPECT_EQ(state_.explore.connections[0].id, "c1700000000000");
  // Unticked: the stored entry goes, the password still works this run.
  EXPECT_EQ(store_->items(), (std::map<std::string, std::string>{{"connection:c1700000000001", "s3cret"}}));
  auto target = state_.current_target();
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->password, "typed-now");
}

TEST_F(Effects, AKeyringThatRefusesIsLoggedAndTheConnectionStillSaved) {
  store_->fail(test::FakeSecretStore::Op::Set, "the keyring is locked");
  state_.explore.connection_form = form("films");
  state_.effects.push_back(Effect{Effect::SaveConnection{}});
  state_.run_effects();
  settle();
  EXPECT_EQ(state_.explore.connections.size(), 1u);
  EXPECT_EQ(log_texts(), std::vector<std::string>{"Could not save the password in the keyring: the keyring is locked"});
  // Saving with no form open does nothing; an invalid form is logged.
  state_.effects.push_back(Effect{Effect::SaveConnection{}});
  state_.run_effects();
  ConnectionForm bad = form("x");
  bad.user = "  ";
  state_.explore.connection_form = bad;
  state_.effects.push_back(Effect{Effect::SaveConnection{}});
  state_.run_effects();
  EXPECT_EQ(log_texts().back(), "Enter a user name.");
  EXPECT_EQ(state_.explore.connections.size(), 1u);
}

// A saved connection without a remembered or typed password: its form opens
// for the password, and the listing says why it did not run.
TEST_F(Effects, AMissingPasswordOpensTheConnectionsForm) {
  state_.explore.connections.push_back(SavedConnection{"c1", "films", "bolt://db.example:7687", "ann", "", std::nullopt});
  state_.explore.select_server("c1");
  state_.effects.push_back(Effect{Effect::RunJob{QueryJob::of(QueryJob::Kind::ListDatabases, "")}});
  for (int i = 0; i < 200 && !state_.explore.list_error; ++i) {
    state_.run_effects();  // the first pass waits for the keyring's answer
    settle();
  }
  EXPECT_EQ(state_.explore.list_error, "Enter the password for films.");
  ASSERT_TRUE(state_.explore.connection_form.has_value());
  EXPECT_EQ(state_.explore.connection_form->editing, "c1");
  EXPECT_EQ(state_.explore.connection_form->endpoint, "bolt://db.example:7687");
  EXPECT_TRUE(jobs_.empty());

  // The form is edited, tested and saved through its messages; "Test and
  // save" checks the form first.
  ConnectionForm typed = *state_.explore.connection_form;
  typed.password = "pw";
  typed.user = " ";
  state_.explore.update(explore_msg::EditConnectionForm{typed}, state_.effects, 0);
  state_.explore.update(explore_msg::TestAndSave{}, state_.effects, 0);
  EXPECT_EQ(state_.explore.connection_form->error, "Enter a user name.");
  EXPECT_TRUE(state_.effects.empty());
  typed.user = "ann";
  state_.explore.update(explore_msg::EditConnectionForm{typed}, state_.effects, 0);
  state_.explore.update(explore_msg::TestAndSave{}, state_.effects, 0);
  EXPECT_TRUE(state_.explore.connection_form->testing);
  // Edits wait while the test runs.
  typed.name = "changed";
  state_.explore.update(explore_msg::EditConnectionForm{typed}, state_.effects, 0);
  EXPECT_EQ(state_.explore.connection_form->name, "films");
  state_.run_effects();
  ASSERT_EQ(tests_.size(), 1u);
  EXPECT_EQ(tests_[0].password, "pw");
}

// Without query threads every job and connection test answers its
// requester at once instead of staying "Running…" or "Testing…".
TEST_F(Effects, WithoutQueryThreadsJobsAndTestsFailToTheirRequesters) {
  state_.spawn_query_thread = nullptr;
  state_.spawn_connection_test = nullptr;
  state_.explore.connections.push_back(SavedConnection{"c1", "films", "bolt://db.example:7687", "ann", "", std::nullopt});
  state_.explore.select_server("c1");
  state_.transient_passwords["c1"] = "pw";
  state_.explore.update(explore_msg::Run{}, state_.effects, 0);
  EXPECT_TRUE(state_.explore.tab().running);
  state_.effects.push_back(Effect{Effect::RunJob{QueryJob::of(QueryJob::Kind::ListDatabases, "")}});
  state_.run_effects();
  EXPECT_FALSE(state_.explore.tab().running);
  EXPECT_EQ(state_.explore.tab().error, std::string(kNoQueryThreads));
  EXPECT_EQ(state_.explore.list_error, std::string(kNoQueryThreads));
  EXPECT_FALSE(state_.explore.listing);

  state_.explore.connection_form = form("films");
  state_.explore.update(explore_msg::TestAndSave{}, state_.effects, 0);
  state_.run_effects();
  EXPECT_FALSE(state_.explore.connection_form->testing);
  EXPECT_EQ(state_.explore.connection_form->error, std::string(kNoQueryThreads));
  EXPECT_EQ(state_.explore.connections.size(), 1u);  // nothing saved
}

}  // namespace
}  // namespace qdb::app
