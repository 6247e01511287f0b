// Which server a queued transfer talks to, and the checks that end it
// before any task thread starts.
#include <gtest/gtest.h>

#include <thread>

#include "app_fixtures.h"
#include "shell/state.h"
#include "state_fixture.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;
using Job = TransferRequest::DatabaseJob;

class TransferStart : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = test::make_state(dir_ / "data", store_, &clock_);
    ASSERT_NE(state_, nullptr);
    st().spawn_task_thread = [this](TaskJob job, std::uint64_t id) { spawned_.emplace_back(std::move(job), id); };
    st().task_work.transfer = [](const TransferJob&, const std::function<void(std::uint64_t, std::uint64_t)>&)
        -> Fallible<worker_event::TaskSuccess> { return worker_event::TaskSuccess{}; };
    st().task_work.archive = [](const std::string&, const std::string&) -> Fallible<std::uint64_t> { return 0; };
    st().task_work.restore = [](const std::string&, const std::string&) -> Fallible<std::optional<std::string>> {
      return std::nullopt;
    };
    store_->put(instance_entry(st().current_instance.name, st().current_instance.user), "pw");
    store_->put("connection:c1", "remote-pw");
    st().explore.connections.push_back(SavedConnection{"c1", "far", "bolt://far.example:7687", "ann", "", std::nullopt});
  }
  AppState& st() { return *state_; }
  // Starts the request and returns its failure, or none when a task began.
  std::optional<std::string> start(TransferRequest request) {
    const std::size_t before = spawned_.size();
    st().start_transfer(std::move(request));
    const std::uint64_t id = st().transfers.list.back().id;
    for (int i = 0; i < 400; ++i) {
      st().poll_secrets();
      st().start_tasks();
      if (spawned_.size() > before) return std::nullopt;
      if (const auto* f = std::get_if<Transfer::Failed>(&st().transfers.find(id)->state)) return f->error;
      std::this_thread::sleep_for(5ms);
    }
    return "still waiting";
  }

  test::TempDir dir_;
  test::FixedClock clock_{1'700'000'000'000};
  std::shared_ptr<test::FakeSecretStore> store_ = std::make_shared<test::FakeSecretStore>();
  std::unique_ptr<AppState> state_;
  std::vector<std::pair<TaskJob, std::uint64_t>> spawned_;
};

TEST_F(TransferStart, EachRequestMeetsItsChecks) {
  const TransferRequest backup_local{Job{std::nullopt, Job::Kind::Backup, "/tmp/a.qdb"}};
  const TransferRequest backup_remote{Job{std::string("films"), Job::Kind::Backup, "/tmp/b.qdb"}};
  const TransferRequest archive{TransferRequest::ArchiveInstance{"/tmp/c.tar.gz"}};

  // Stopped server.
  EXPECT_EQ(start(backup_local), "Start the local server first.");
  EXPECT_EQ(start(backup_remote), "Start the local server, or choose a connection in the sidebar.");
  EXPECT_EQ(start(archive), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<task_job::Archive>(spawned_.back().first));

  // Running server.
  st().server_status = ServerStatus{ServerStatus::Running{1}};
  EXPECT_EQ(start(archive), "Stop the server before archiving the instance.");
  EXPECT_EQ(start(TransferRequest{TransferRequest::RestoreArchive{"/tmp/c.tar.gz"}}),
            "Stop the server before restoring an archive.");
  EXPECT_EQ(start(backup_remote), "Choose the remote instance first.");
  ASSERT_EQ(start(backup_local), std::nullopt);
  {
    const auto& j = std::get<task_job::Transfer>(spawned_.back().first).job;
    EXPECT_TRUE(j.remote);  // the local instance too is reached over Bolt
    EXPECT_EQ(j.database, st().current_instance.database);
    EXPECT_EQ(j.target.password, "pw");
  }

  // A saved connection selected: the remote job and the row export run
  // against it, the export on the tab's database.
  st().explore.select_server("c1");
  st().explore.tab().database = "books";
  ASSERT_EQ(start(backup_remote), std::nullopt);
  {
    const auto& j = std::get<task_job::Transfer>(spawned_.back().first).job;
    EXPECT_EQ(j.target.endpoint, "bolt://far.example:7687");
    EXPECT_EQ(j.target.password, "remote-pw");
    EXPECT_EQ(j.database, "films");
    EXPECT_TRUE(j.remote);
  }
  ASSERT_EQ(start(TransferRequest{TransferRequest::Export{"MATCH (n) RETURN n", "/tmp/r.csv", 0}}), std::nullopt);
  {
    const auto& j = std::get<task_job::Transfer>(spawned_.back().first).job;
    EXPECT_EQ(j.target.endpoint, "bolt://far.example:7687");
    EXPECT_EQ(j.database, "books");
    EXPECT_TRUE(j.remote);
  }

  // A failed server allows archiving again.
  st().explore.select_server(std::nullopt);
  st().server_status = ServerStatus{ServerStatus::Error{"port taken"}};
  EXPECT_EQ(start(archive), std::nullopt);

  // Without a task thread to start the transfer says so after its checks.
  st().spawn_task_thread = nullptr;
  EXPECT_EQ(start(archive), "No task thread can be started.");
}

TEST_F(TransferStart, ARemovedTransferIsSkipped) {
  st().pending_transfers.push_back(4242);
  st().start_tasks();
  EXPECT_TRUE(st().pending_transfers.empty());
  EXPECT_TRUE(spawned_.empty());
}

// While the data folder is packed or replaced, nothing may start on it or
// move it, and quitting asks first; a backup does not hold it.
TEST_F(TransferStart, AnInstanceArchiveHoldsTheInstance) {
  st().transfers.add(TransferRequest{Job{"films", Job::Kind::Backup, "/tmp/b.qdb"}});
  EXPECT_FALSE(st().instance_task_running());
  const std::uint64_t id = st().transfers.add(TransferRequest{TransferRequest::ArchiveInstance{"/tmp/a.tar.gz"}});
  ASSERT_TRUE(st().instance_task_running());
  st().handle_message(msg::StartServer{});
  EXPECT_FALSE(st().pending_server_command.has_value());
  EXPECT_EQ(st().toasts.back().text, kInstanceTaskRunning);
  Instance other = st().current_instance;
  other.name = "other";
  st().instances.list.push_back(other);
  EXPECT_EQ(Instances::check_delete(st(), st().instances.selected).error(), kInstanceTaskRunning);
  st().handle_message(msg::RequestQuit{});
  EXPECT_TRUE(st().confirm_quit);
  EXPECT_FALSE(st().allow_close);
  st().transfers.finish(id, Transfer::Done{"Archived", {}});
  EXPECT_FALSE(st().instance_task_running());
  st().handle_message(msg::StartServer{});
  EXPECT_EQ(st().pending_server_command, ServerCommandKind::Start);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
