/*
 * Checks background tasks in three settings: run_task called directly on the test's thread, an
 * archive started by an AppState on a thread of its own, and an endpoint stopped on a worker
 * thread. TaskWork carries the functions that do the work, so fakes can stand in for them, and the
 * results arrive as events in a sink or as messages in a channel. The threaded tests must drain
 * that channel themselves, in loops with a limit, before they look at the outcome.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_fixtures.h"
#include "shell/state.h"
#include "shell/workers.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

namespace we = worker_event;

// Keeps a task's events in the order they came. The sink captures this, so a Sent must stay where
// it is and outlive the run that reports to it.
struct Sent {
  std::vector<WorkerEvent> events;
  std::function<void(WorkerEvent)> sink() {
    return [this](WorkerEvent e) { events.push_back(std::move(e)); };
  }
  // Valid once run_task has returned: the end is then the last event. std::get throws if a
  // progress report came last instead.
  const we::TaskFinished& finished() const { return std::get<we::TaskFinished>(events.back()); }
};

// Reports within 50 ms: the first (the last report lies far back) and the
// final one go out; the end comes last, with the transfer's details.
TEST(RunTask, ThrottlesATransfersProgressAndEndsWithItsResult) {
  test::FixedClock clock(0);
  clock.set_mono_ms(1000);
  TaskWork work;
  std::optional<TransferJob> seen;
  work.transfer = [&](const TransferJob& job, const ProgressFn& progress) -> Fallible<we::TaskSuccess> {
    seen = job;
    // The clock moves after a report, not before it. 0 and 1 are both reported at 1000 ms, so 1 is
    // held back; 10 comes at 1020 ms, still too early, but passes because it equals the total.
    // That leaves two progress events and the end.
    for (std::uint64_t done : {0, 1, 10}) {
      progress(done, 10);
      clock.set_mono_ms(1000 + 20 * done);
    }
    return we::TaskSuccess{"Ran 9 statements from s.cypher; 1 failed", {"line 3: bad"}};
  };
  TransferJob job{ServerTarget{"bolt://h:1", "u", "p", std::nullopt}, "films", true,
                  TransferRequest{TransferRequest::DatabaseJob{"films", TransferRequest::DatabaseJob::Kind::RunScript, "s.cypher"}}};
  Sent sent;
  run_task(task_job::Transfer{job}, 42, work, clock, sent.sink());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->database, "films");
  EXPECT_TRUE(seen->remote);
  ASSERT_EQ(sent.events.size(), 3u);
  const auto& first = std::get<we::TaskProgress>(sent.events[0]);
  const auto& last = std::get<we::TaskProgress>(sent.events[1]);
  EXPECT_EQ((std::tuple{first.task_id, first.done, first.total}), (std::tuple{42u, 0u, 10u}));
  EXPECT_EQ((std::tuple{last.task_id, last.done, last.total}), (std::tuple{42u, 10u, 10u}));
  EXPECT_EQ(sent.finished().task_id, 42u);
  EXPECT_EQ(sent.finished().outcome->details, std::vector<std::string>{"line 3: bad"});
}

TEST(RunTask, ArchivesAndRestoresSayWhatTheyDid) {
  test::FixedClock clock(0);
  TaskWork work;
  // The returned number is the archive's size in bytes, which the success text shows in units:
  // 1536 / 1024 gives 1.5 KB. A failure's text is passed on unchanged.
  work.archive = [](const std::string& folder, const std::string& archive) -> Fallible<std::uint64_t> {
    if (folder == "/none") return std::unexpected(std::string("/none does not exist yet; start the instance once first"));
    EXPECT_EQ(archive, "/out/main.tar.gz");
    return 1536;
  };
  // An empty optional means that no earlier data had to be moved aside; a path adds the second
  // half of the success text.
  work.restore = [](const std::string& archive, const std::string&) -> Fallible<std::optional<std::string>> {
    if (archive == "/first.tar.gz") return std::nullopt;
    if (archive == "/bad.tar.gz") return std::unexpected(std::string("/bad.tar.gz is not a Corvane archive (no data folder)"));
    return std::optional<std::string>("/d/main.before-restore-20260101-120000");
  };
  struct Case {
    TaskJob job;
    std::string text;  // the success text, or "error: " and the failure
  };
  const Case cases[] = {
      {task_job::Archive{"/d/main", "/out/main.tar.gz"}, "Archived the instance (1.5 KB) to /out/main.tar.gz"},
      {task_job::Archive{"/none", "/out/main.tar.gz"}, "error: /none does not exist yet; start the instance once first"},
      {task_job::Restore{"/first.tar.gz", "/d/main"}, "Restored the instance from /first.tar.gz"},
      {task_job::Restore{"/again.tar.gz", "/d/main"},
       "Restored the instance from /again.tar.gz; the previous data is in /d/main.before-restore-20260101-120000"},
      {task_job::Restore{"/bad.tar.gz", "/d/main"}, "error: /bad.tar.gz is not a Corvane archive (no data folder)"},
  };
  // A new Sent for each case lets the count of one show that these jobs send their end and no
  // progress.
  for (const auto& c : cases) {
    Sent sent;
    run_task(c.job, 5, work, clock, sent.sink());
    ASSERT_EQ(sent.events.size(), 1u);
    const auto& out = sent.finished().outcome;
    EXPECT_EQ(out ? out->text : "error: " + out.error(), c.text);
    if (out) {
      EXPECT_TRUE(out->details.empty());
    }
  }
  // The default work is the real one: it finds no such folder.
  Sent sent;
  run_task(task_job::Archive{"/nonexistent/main", "/nonexistent/a.tar.gz"}, 6, TaskWork{}, clock, sent.sink());
  EXPECT_EQ(sent.finished().outcome.error(), "/nonexistent/main does not exist yet; start the instance once first");
}

// A started archive runs on a task thread of the state; its progress and end
// come back over the channel and finish the transfer with a toast.
TEST(TaskThreads, FinishTheStatesTransfers) {
  test::TempDir dir;
  AppState st;
  st.fs = posix_file_system();
  st.data_folder = dir.path();
  auto [tx, rx] = Channel<Message>::make();
  st.task_sender = std::move(tx);
  st.task_messages = std::move(rx);
  // Written on the task thread and read here after the polling loop, once the end of the transfer
  // has come through the channel.
  std::string archived_folder;
  st.task_work.archive = [&](const std::string& folder, const std::string&) -> Fallible<std::uint64_t> {
    archived_folder = folder;
    // The suffix matters: 3 << 30 is 3221225472, too large for a 32-bit int.
    return 3ull << 30;
  };
  st.start_query_threads();
  st.handle_message(msg::StartTransfer{TransferRequest{TransferRequest::ArchiveInstance{"/tmp/x.tar.gz"}}});
  st.start_tasks();
  // The transfer stays running until its end is drained on this thread, so sleeping alone would
  // not finish it. The limit of 500 rounds of 10 ms, about 5 seconds, turns a lost message into a
  // failed test and not a hang.
  for (int i = 0; i < 500 && st.transfers.list.at(0).running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    st.drain_task_messages();
  }
  EXPECT_EQ(archived_folder, st.current_instance.data_folder(st.data_folder));
  const auto* done = std::get_if<Transfer::Done>(&st.transfers.list.at(0).state);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->result, "Archived the instance (3.0 GB) to /tmp/x.tar.gz");
  EXPECT_EQ(st.toasts.back().text, done->result);
  st.stop_workers(std::chrono::milliseconds(2000));
}

// Stopping the endpoint waits for its workers on a task thread; the
// stopped report comes only after they have ended.
TEST(McpStopTask, ReportsStoppedAfterTheEndpointHasStopped) {
  // An endpoint whose stop() blocks until the test sets release. The flags are pointers to the
  // test's own variables because the task destroys the endpoint, and stopped has to be readable
  // after that.
  struct Endpoint : McpEndpoint {
    std::atomic<bool>* release;
    std::atomic<bool>* stopped;
    void stop() override {
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stopped->store(true);
    }
  };
  std::atomic<bool> release{false}, stopped{false};
  auto endpoint = std::make_unique<Endpoint>();
  endpoint->release = &release;
  endpoint->stopped = &stopped;
  auto [tx, rx] = Channel<McpResult>::make();
  std::atomic<int> wakes{0};
  WorkerThreads workers;
  // The task owns the endpoint from here (a std::function body cannot hold
  // a unique_ptr, so it is handed over as its pointer).
  workers.spawn(kTaskThreadName, [raw = endpoint.release(), sender = std::move(tx), &wakes]() mutable {
    mcp_stop_task(std::unique_ptr<McpEndpoint>(raw), sender, [&] { ++wakes; });
  });
  // Gives the task time to enter stop(). A report sent before the endpoint had ended would show up
  // in the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rx.take_all().items.size(), 0u);  // still stopping
  release = true;
  std::vector<McpResult> got;
  for (int i = 0; i < 500 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto& r : rx.take_all().items) got.push_back(std::move(r));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<McpResult::Stopped>(got[0].result));
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_TRUE(workers.stop(std::chrono::milliseconds(2000)));
  // With no endpoint running it only reports.
  auto [tx2, rx2] = Channel<McpResult>::make();
  // Both the endpoint and the wake function are null here, so the report must depend on neither.
  mcp_stop_task(nullptr, tx2, nullptr);
  EXPECT_EQ(rx2.take_all().items.size(), 1u);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
