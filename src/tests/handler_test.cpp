/*
 * Drives the application's state object through its message handler and its per-frame steps, and
 * checks what changes in status, log, toasts, transfers and stored files. Some tests pass messages
 * straight to handle_message, which leaves queued commands and effects in the state to be looked
 * at. Others run frames: queued messages are applied, server, MCP or file answers are drained, and
 * process_requests carries out what is pending. Work on other threads comes back at those drain
 * calls, so tests that wait for it loop over frames with short sleeps. The fixture holds the data
 * folder, the clock and the fake keyring, and these outlive each state built on them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "app_fixtures.h"
#include "shell/state.h"
#include "socket_server.h"
#include "state_fixture.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;
using test::TempDir;

// The state as the window builds it, without a window: a no-op repaint, a
// temporary data folder, a keyring in memory and a server on real sockets.
class Handler : public ::testing::Test {
 protected:
  void SetUp() override { build(); }
  // Also called inside a test to start over. Only the state is new then: the folder, clock and
  // keyring are the same, so files and passwords from before are still there. A failed assertion
  // in here returns from this helper, not from the calling test.
  void build(std::optional<std::string> prefs = std::nullopt) {
    // Without this the old state would still be alive while make_state runs on the same data
    // folder, because the assignment below destroys it only after the new one exists.
    state_.reset();
    state_ = test::make_state(dir_ / "data", store_, &clock_, std::move(prefs));
    ASSERT_NE(state_, nullptr);
  }
  AppState& st() { return *state_; }
  // Keeps the log's order, so a test can compare the problems of one level without the ready line
  // and other entries in between.
  std::vector<std::string> log_texts(LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& l : state_->log.lines) {
      if (l.level == level) out.push_back(l.text);
    }
    return out;
  }
  void set_status(ServerStatus s) { st().server_status = std::move(s); }
  // Frames until the status is of kind `index`, or half a minute passes: a
  // server started while a whole test run loads the machine (and its disk)
  // can take seconds to be ready.
  bool frames_until(std::size_t index, std::vector<Message> first = {}) {
    // The messages enter as a frame's queue, and nothing is carried out until process_requests
    // runs in the loop below.
    st().apply_queue(std::move(first));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Events are drained first and requests processed last, so a success returns before
      // process_requests. Whatever the final status change queued, such as effects and MCP
      // commands, is then still in the state for the test to check.
      st().drain_server_events();
      // The index is the position in the status variant, counted from zero. Callers pass the bare
      // number 2 for a ready server, so reordering the alternatives would change what they wait
      // for.
      if (st().server_status.state.index() == index) return true;
      st().process_requests();
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Members are destroyed in reverse order: state_ is last, so it goes first, while the folder,
  // the clock it was given by pointer and the keyring still exist. Keep state_ at the end.
  TempDir dir_;
  // Milliseconds since the Unix epoch: 1,700,000,000 seconds is 2023-11-14 22:13:20 UTC, the time
  // the backup file name further down is checked against.
  test::FixedClock clock_{1'700'000'000'000};
  // Shared with the state, so a test can read the stored items or make an operation fail while the
  // state is using the keyring.
  std::shared_ptr<test::FakeSecretStore> store_ = std::make_shared<test::FakeSecretStore>();
  std::unique_ptr<AppState> state_;
};

TEST_F(Handler, AFirstRunLogsOnlyTheReadyLine) {
  ASSERT_EQ(st().log.lines.size(), 1u);
  EXPECT_EQ(st().log.lines[0].text, "Corvane 0.5.3 ready");
  EXPECT_EQ(st().current_instance, Instance{});
  EXPECT_EQ(st().prefs.view, View::Explore);
  EXPECT_TRUE(st().prefs.layout.sidebar_open);
  EXPECT_TRUE(st().prefs.layout.info_open);
  EXPECT_FALSE(st().prefs.layout.log_open);
  // Nothing touched the keyring or the data folder.
  EXPECT_EQ(store_->calls(test::FakeSecretStore::Op::Get), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));
}

// SetUp has already built a state over the missing folder. The broken files are written afterwards
// and a second build reads them, since loading happens while the state is built.
TEST_F(Handler, StartUpProblemsAreLoggedInOrderBeforeTheReadyLine) {
  std::filesystem::create_directories(dir_ / "data");
  test::write_bytes(dir_ / "data/snippets.json", "{");
  // The text breaks off after "x":, so it is invalid as a whole although the list before it is
  // complete. Neither of its two instances may be taken over.
  test::write_bytes(dir_ / "data/instances.json", R"({"list":[{"name":"a"},{"name":"b"}],"selected":"zz","x":)");
  build("(layout:(log_height:5000.0,editor_height:5000.0))");
  const auto errors = log_texts(LogLevel::Error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with(dir_ / "data/snippets.json is not valid")) << errors[0];
  EXPECT_TRUE(errors[1].ends_with("Using a default instance; the file is left as it is.")) << errors[1];
  EXPECT_EQ(st().log.lines.back().text, "Corvane 0.5.3 ready");
  // Loaded preferences pass through limits too: the log height of 5000 comes down to 600, while
  // the same value for the editor height is kept.
  EXPECT_EQ(st().prefs.layout.log_height, 600.0f);
  EXPECT_EQ(st().prefs.layout.editor_height, 5000.0f);
}

// Each case sends its messages straight to handle_message, with no frame run. Commands and effects
// therefore stay queued, and the checks look at what was asked for rather than at its outcome.
TEST_F(Handler, MessagesChangeTheStateAsTheirTableSays) {
  // An empty `before` is skipped by the loop, but `check` is called unconditionally and must be
  // set, as calling an empty std::function throws.
  struct Case {
    std::string name;
    std::function<void(AppState&)> before;
    std::vector<Message> messages;
    std::function<void(const AppState&)> check;
  };
  // NaN compares false with any limit, so a plain clamp could let it through. The cases expect 200
  // for a NaN log height and 140 for an infinite editor height, not the nearest limit.
  const float nan = std::nanf("");
  const Case cases[] = {
      {"log height clamps", {}, {msg::SetLogHeight{50}}, [](const AppState& s) { EXPECT_EQ(s.prefs.layout.log_height, 90); }},
      {"log height top", {}, {msg::SetLogHeight{1000}}, [](const AppState& s) { EXPECT_EQ(s.prefs.layout.log_height, 600); }},
      {"log height NaN", {}, {msg::SetLogHeight{nan}}, [](const AppState& s) { EXPECT_EQ(s.prefs.layout.log_height, 200); }},
      {"editor height", {}, {msg::SetEditorHeight{20}}, [](const AppState& s) { EXPECT_EQ(s.prefs.layout.editor_height, 60); }},
      {"editor height inf", {}, {msg::SetEditorHeight{INFINITY}},
       [](const AppState& s) { EXPECT_EQ(s.prefs.layout.editor_height, 140); }},
      {"graph depth", {}, {msg::SetGraphDepth{3}}, [](const AppState& s) { EXPECT_FLOAT_EQ(s.prefs.graph.depth, 2.4f); }},
      {"toggle panel opens", [](AppState& s) { s.prefs.layout.sidebar_open = false; }, {msg::TogglePanel{Panel::Snippets}},
       [](const AppState& s) {
         // The sidebar starts closed here, so the message opens it on the named panel. The next
         // case sends the same message twice and expects the second to close it.
         EXPECT_TRUE(s.prefs.layout.sidebar_open);
         EXPECT_EQ(s.prefs.panel, Panel::Snippets);
       }},
      {"toggle panel again closes", [](AppState& s) { s.prefs.layout.sidebar_open = false; },
       {msg::TogglePanel{Panel::Snippets}, msg::TogglePanel{Panel::Snippets}},
       [](const AppState& s) { EXPECT_FALSE(s.prefs.layout.sidebar_open); }},
      {"toggle another panel switches", {}, {msg::TogglePanel{Panel::Snippets}, msg::TogglePanel{Panel::History}},
       [](const AppState& s) {
         // Naming a different panel while the sidebar is open switches to it and leaves the
         // sidebar open.
         EXPECT_TRUE(s.prefs.layout.sidebar_open);
         EXPECT_EQ(s.prefs.panel, Panel::History);
       }},
      {"use port moves a clashing MCP port", [](AppState& s) { s.current_instance.mcp_port = 7690; }, {msg::UsePort{7690}},
       [](const AppState& s) {
         // Both ports would be 7690, so the MCP port moves up by one to 7691. The next case has no
         // room above: 65536 does not fit a port number, and the MCP port is expected to stay at
         // 65535.
         EXPECT_EQ(s.current_instance.bolt_port, 7690);
         EXPECT_EQ(s.current_instance.mcp_port, 7691);
       }},
      {"use port at the top", [](AppState& s) { s.current_instance.mcp_port = 65535; }, {msg::UsePort{65535}},
       [](const AppState& s) { EXPECT_EQ(s.current_instance.mcp_port, 65535); }},
      {"use port while running", [](AppState& s) { s.server_status = ServerStatus{ServerStatus::Running{1}}; },
       {msg::UsePort{9000}}, [](const AppState& s) { EXPECT_EQ(s.current_instance.bolt_port, 7687); }},
      {"start MCP while stopped", {}, {msg::StartMcp{}},
       [](const AppState& s) {
         // The endpoint depends on a running server: without one the start leaves the status at
         // Off and queues nothing, while the next case, with Running set, queues one Start.
         EXPECT_TRUE(std::holds_alternative<McpStatus::Off>(s.mcp_status.state));
         EXPECT_TRUE(s.mcp_commands.empty());
       }},
      {"start MCP while running", [](AppState& s) { s.server_status = ServerStatus{ServerStatus::Running{1}}; },
       {msg::StartMcp{}},
       [](const AppState& s) { EXPECT_EQ(s.mcp_commands, std::vector<McpCommand>{McpCommand::Start}); }},
      {"start server while stopped", {}, {msg::StartServer{}},
       [](const AppState& s) { EXPECT_EQ(s.pending_server_command, ServerCommandKind::Start); }},
      {"start server while closing", [](AppState& s) { s.allow_close = true; }, {msg::StartServer{}},
       [](const AppState& s) { EXPECT_FALSE(s.pending_server_command.has_value()); }},
      {"stop server while stopped", {}, {msg::StopServer{}},
       [](const AppState& s) { EXPECT_FALSE(s.pending_server_command.has_value()); }},
      {"ready while stopped is refused", {}, {msg::ServerPhaseMsg{ServerPhase{ServerPhase::Ready{1700000000123}}}},
       [](const AppState& s) {
         // A phase that does not fit the current status must leave it unchanged. It is reported as
         // a warning that names both the status and the event, including the event's time.
         EXPECT_TRUE(std::holds_alternative<ServerStatus::Stopped>(s.server_status.state));
         EXPECT_EQ(s.log.lines.back().level, LogLevel::Warn);
         EXPECT_EQ(s.log.lines.back().text,
                   "ignored server event: Stopped cannot handle Ready { at_ms: 1700000000123 }");
       }},
      {"failed while stopping stops", [](AppState& s) { s.server_status = ServerStatus{ServerStatus::Stopping{}}; },
       {msg::ServerPhaseMsg{ServerPhase{ServerPhase::Failed{"x"}}}},
       [](const AppState& s) { EXPECT_TRUE(std::holds_alternative<ServerStatus::Stopped>(s.server_status.state)); }},
      {"leaving running stops MCP and clears addresses",
       [](AppState& s) {
         // Everything tied to a running server is filled in first, so that the check can show one
         // failure clearing all of it.
         s.server_status = ServerStatus{ServerStatus::Running{1}};
         s.mcp_status.state = McpStatus::Running{"127.0.0.1:7688"};
         s.server_addresses = {"127.0.0.1:7687"};
         s.server_connections = 3;
         s.switch_after_stop = "other";
       },
       {msg::ServerPhaseMsg{ServerPhase{ServerPhase::Failed{"disk"}}}},
       [](const AppState& s) {
         // The endpoint goes to Stopping rather than Off, because the queued Stop still has to be
         // carried out and answered by a McpStopped message.
         EXPECT_TRUE(std::holds_alternative<McpStatus::Stopping>(s.mcp_status.state));
         EXPECT_EQ(s.mcp_commands, std::vector<McpCommand>{McpCommand::Stop});
         EXPECT_TRUE(s.server_addresses.empty());
         EXPECT_EQ(s.server_connections, 0u);
         // A failure also forgets the planned switch. Otherwise a later stop could start another
         // instance that the user no longer expects.
         EXPECT_FALSE(s.switch_after_stop.has_value());
       }},
      {"stopped carries out a pending switch",
       [](AppState& s) {
         // The target gets its own port, 7700, so the check can tell that its settings were loaded
         // and not just its name selected.
         Instance dev;
         dev.name = "dev";
         dev.bolt_port = 7700;
         s.instances.list.push_back(dev);
         s.server_status = ServerStatus{ServerStatus::Stopping{}};
         s.switch_after_stop = "dev";
       },
       {msg::ServerPhaseMsg{ServerPhase{ServerPhase::Stopped{}}}},
       [](const AppState& s) {
         EXPECT_EQ(s.instances.selected, "dev");
         // current_instance is held apart from the list, so a switch has to load it as well as
         // change the selection. The Start queued after that then uses the new port.
         EXPECT_EQ(s.current_instance.bolt_port, 7700);
         EXPECT_EQ(s.pending_server_command, ServerCommandKind::Start);
         EXPECT_FALSE(s.switch_after_stop.has_value());
       }},
      {"copy to clipboard toasts", {}, {msg::CopyToClipboard{"x"}},
       [](const AppState& s) { EXPECT_EQ(s.toasts.back().text, "Copied to the clipboard"); }},
      {"four toasts keep three", {},
       {msg::ToastMsg{"1", ToastKind::Info}, msg::ToastMsg{"2", ToastKind::Info}, msg::ToastMsg{"3", ToastKind::Info},
        msg::ToastMsg{"4", ToastKind::Error}},
       [](const AppState& s) {
         // The oldest toast goes when the fourth arrives, leaving "2", "3" and "4". Ids keep
         // counting past the dropped one, so the last is 4 and not 3.
         ASSERT_EQ(s.toasts.size(), 3u);
         EXPECT_EQ(s.toasts.front().text, "2");
         EXPECT_EQ(s.toasts.back().id, 4u);
       }},
      {"MCP started", [](AppState& s) { s.mcp_status.state = McpStatus::Starting{}; },
       {msg::McpStarted{"127.0.0.1:7688", std::nullopt}},
       [](const AppState& s) {
         // The reported address is turned into the full URL for the log, and a refresh of the tool
         // list is queued at once.
         EXPECT_EQ(s.log.lines.back().text, "MCP listening on http://127.0.0.1:7688/mcp");
         EXPECT_EQ(s.log.lines.back().source, LogSource::Mcp);
         EXPECT_EQ(s.mcp_commands, std::vector<McpCommand>{McpCommand::RefreshTools});
       }},
      {"MCP stopped with a restart pending",
       [](AppState& s) {
         // The server is set to Running because a start of the endpoint is ignored without it, and
         // the restart would then have nothing to show.
         s.server_status = ServerStatus{ServerStatus::Running{1}};
         s.mcp_restart_pending = true;
         s.mcp_status.state = McpStatus::Stopping{};
       },
       {msg::McpStopped{}},
       [](const AppState& s) {
         EXPECT_TRUE(std::holds_alternative<McpStatus::Starting>(s.mcp_status.state));
         // The flag is used up by the restart; left set, it would start the endpoint again after
         // the next ordinary stop.
         EXPECT_FALSE(s.mcp_restart_pending);
       }},
      {"clear log keeps the dropped count", [](AppState& s) { s.log.dropped = 7; }, {msg::ClearLog{}},
       [](const AppState& s) {
         EXPECT_TRUE(s.log.lines.empty());
         // The count of dropped lines survives clearing, so 7 stays 7 although no line is left.
         EXPECT_EQ(s.log.dropped, 7u);
       }},
      {"a backup starts at once",
       {},
       {msg::StartTransfer{TransferRequest{TransferRequest::DatabaseJob{std::nullopt, TransferRequest::DatabaseJob::Kind::Backup, "/b/x.qdb"}}}},
       [](const AppState& s) {
         // The queue holds transfer ids, not requests; the first transfer of a new state has id 1.
         EXPECT_EQ(s.pending_transfers, std::vector<std::uint64_t>{1});
         EXPECT_FALSE(s.pending_replace.has_value());
       }},
      {"a restore asks for the database name first",
       {},
       {msg::StartTransfer{TransferRequest{TransferRequest::DatabaseJob{std::nullopt, TransferRequest::DatabaseJob::Kind::Restore, "/b/x.qdb"}}},
        msg::SetReplaceConfirmation{"quarve"}, msg::ConfirmReplace{}},
       [](const AppState& s) {
         // "quarve" is one letter short of "quarvel", so confirming must leave the question open
         // and queue nothing. The request names no database, and the question fills in "quarvel".
         ASSERT_TRUE(s.pending_replace.has_value());
         EXPECT_EQ(s.pending_replace->database, "quarvel");
         EXPECT_TRUE(s.pending_transfers.empty());
       }},
      {"the right name starts it",
       {},
       {msg::StartTransfer{TransferRequest{TransferRequest::RestoreArchive{"/b/i.tar.gz"}}},
        msg::SetReplaceConfirmation{"quarvel"}, msg::ConfirmReplace{}},
       [](const AppState& s) {
         // Restoring an archive asks for the same database name as restoring a snapshot. The exact
         // name closes the question and queues the transfer.
         EXPECT_FALSE(s.pending_replace.has_value());
         EXPECT_EQ(s.pending_transfers, std::vector<std::uint64_t>{1});
         // The title shows the file name without its folder: "/b/i.tar.gz" becomes "i.tar.gz".
         EXPECT_EQ(transfer_title(s.transfers.list[0].request), "Restore the instance from i.tar.gz");
       }},
      {"a failed transfer logs and toasts",
       [](AppState& s) { s.transfers.add(TransferRequest{TransferRequest::ArchiveInstance{"/a.tar.gz"}}); },
       {msg::TransferProgress{1, 5, 10}, msg::TransferProgress{9, 1, 1},
        msg::TransferDone{1, Fallible<std::string>(std::unexpected(std::string("disk full")))}},
       [](const AppState& s) {
         // The progress message for id 9 matches no transfer and must be ignored; the failure for
         // id 1 lands on the single entry in the list.
         EXPECT_EQ(std::get<Transfer::Failed>(s.transfers.list[0].state).error, "disk full");
         EXPECT_EQ(s.log.lines.back().level, LogLevel::Error);
         EXPECT_EQ(s.toasts.back().kind, ToastKind::Error);
         // A failed transfer no longer counts as running, so it must not block the next one.
         EXPECT_TRUE(s.transfers.can_start());
       }},
      {"the password choice fetches and forgets", {},
       {msg::SetMcpIncludePassword{true}, msg::McpPassword{std::string("pw")}},
       [](const AppState& s) {
         // The password arrives in a message of its own some time after the choice, so the choice
         // may have changed by then. The next case undoes it in between and expects the late
         // password not to be kept.
         EXPECT_EQ(s.mcp_commands, std::vector<McpCommand>{McpCommand::FetchPassword});
         EXPECT_EQ(s.mcp_password, "pw");
       }},
      {"a password arriving after the choice was undone is dropped", {},
       {msg::SetMcpIncludePassword{true}, msg::SetMcpIncludePassword{false}, msg::McpPassword{std::string("pw")}},
       [](const AppState& s) { EXPECT_FALSE(s.mcp_password.has_value()); }},
      {"audit entries are logged and the newest 200 kept", {},
       [] {
         // Builds 201 entries, one more than is kept, and marks just the last as "denied". If the
         // newest were dropped in place of the oldest, the final log line and its level would not
         // match.
         std::vector<Message> m;
         for (int i = 0; i < 201; ++i) {
           McpAuditEntry e;
           e.tool = "read";
           e.outcome = i == 200 ? "denied" : "ok";
           e.user = "mcp";
           e.database = "quarvel";
           e.rows = 3;
           e.duration_ms = 12;
           m.push_back(msg::McpAudit{e});
         }
         return m;
       }(),
       [](const AppState& s) {
         EXPECT_EQ(s.mcp_audit.size(), 200u);
         EXPECT_EQ(s.log.lines.back().text, "read \u00b7 denied by mcp on quarvel \u00b7 3 rows \u00b7 12 ms");
         // An outcome of "denied" is logged as a warning, so refused calls stand out in the log.
         EXPECT_EQ(s.log.lines.back().level, LogLevel::Warn);
       }},
      {"a call on no database names none", {},
       [] {
         // Database and row count are not set. The log text must leave out the "on ..." part
         // altogether, while the row count still appears as 0.
         McpAuditEntry e;
         e.tool = "list-docs";
         e.outcome = "ok";
         e.user = "mcp";
         e.duration_ms = 1;
         return std::vector<Message>{msg::McpAudit{e}};
       }(),
       [](const AppState& s) { EXPECT_EQ(s.log.lines.back().text, "list-docs \u00b7 ok by mcp \u00b7 0 rows \u00b7 1 ms"); }},
      {"the tool list goes when the endpoint stops",
       [](AppState& s) { s.mcp_status.state = McpStatus::Running{"a"}; },
       {msg::McpToolList{McpTools{std::vector<McpTool>{{"read", "Reads"}}}}, msg::McpStopped{}},
       [](const AppState& s) { EXPECT_TRUE(std::holds_alternative<McpTools::Off>(s.mcp_tools.tools)); }},
      {"renaming a connection trims and saves",
       [](AppState& s) {
         SavedConnection c;
         c.id = "c1";
         c.name = "films";
         s.explore.connections.push_back(c);
       },
       {msg::BeginRename{RenameTarget{RenameTarget::Connection{"c1"}}}, msg::SetRenameText{"  movies "}, msg::CommitRename{}},
       [](const AppState& s) {
         EXPECT_EQ(s.explore.connections[0].name, "movies");
         EXPECT_FALSE(s.rename.has_value());
         // The new name is in the state at once, but saving it is one queued effect, which this
         // test does not run.
         ASSERT_EQ(s.effects.size(), 1u);
       }},
      {"a refused instance rename reopens with a warning",
       [](AppState& s) {
         Instance dev;
         dev.name = "dev";
         s.instances.list.push_back(dev);
       },
       {msg::BeginRename{RenameTarget{RenameTarget::Instance{"dev"}}}, msg::SetRenameText{"LOCAL"}, msg::CommitRename{}},
       [](const AppState& s) {
         // "LOCAL" collides with the existing instance "local", so names are compared without
         // regard to case. The rename stays open with the typed text, so the user can correct it
         // rather than type it again.
         ASSERT_TRUE(s.rename.has_value());
         EXPECT_EQ(s.rename->text, "LOCAL");
         EXPECT_EQ(s.toasts.back().text, "There is already an instance called LOCAL.");
         EXPECT_EQ(s.toasts.back().kind, ToastKind::Warning);
       }},
      {"renaming a tab to its own name with blanks does nothing", {},
       {msg::BeginRename{RenameTarget{RenameTarget::Tab{1}}}, msg::SetRenameText{" Query 1 "}, msg::CommitRename{}},
       [](const AppState& s) {
         // " Query 1 " equals the old title once trimmed, so nothing is renamed; the rename still
         // ends and the focus returns to the editor.
         EXPECT_EQ(s.explore.tabs[0].title, "Query 1");
         EXPECT_TRUE(s.focus_editor);
       }},
      {"choosing another server clears the dashboard",
       [](AppState& s) { s.admin.data = Fallible<Dashboard>(Dashboard{}); },
       {msg::Explore{explore_msg::ChooseServer{std::string("c1")}}},
       [](const AppState& s) {
         // The dashboard's figures belong to the server that was selected before, so keeping them
         // would show one server's data under another's name.
         EXPECT_FALSE(s.admin.data.has_value());
         EXPECT_EQ(s.explore.selected_server, "c1");
       }},
      {"a stale dashboard answer is dropped", {},
       {msg::Admin{admin_msg::Refresh{}}, msg::Admin{admin_msg::Reset{}},
        msg::Admin{admin_msg::Loaded{Fallible<Dashboard>(Dashboard{}), 1}}},
       [](const AppState& s) {
         // Refresh and Reset bring the generation to 2, but the answer carries 1, the generation
         // it was asked in. The mismatch shows that it is out of date, and its data is not stored.
         EXPECT_FALSE(s.admin.data.has_value());
         EXPECT_EQ(s.admin.generation, 2u);
       }},
      {"a taken port offers the next free one",
       [](AppState& s) { s.server_status = ServerStatus{ServerStatus::Starting{}}; },
       {msg::ServerPhaseMsg{ServerPhase{ServerPhase::Failed{"The Bolt port is already in use by another program."}}}},
       [](const AppState& s) {
         // The search looks at real ports of the machine, so the test can only require one above
         // 7687 and not an exact number. The next case differs just in the failure's text, and
         // that text decides whether a port is suggested.
         ASSERT_TRUE(s.suggested_port.has_value());
         EXPECT_GT(*s.suggested_port, 7687);
       }},
      {"another failure probes no port",
       [](AppState& s) { s.server_status = ServerStatus{ServerStatus::Starting{}}; },
       {msg::ServerPhaseMsg{ServerPhase{ServerPhase::Failed{"The user name cannot be empty."}}}},
       [](const AppState& s) { EXPECT_FALSE(s.suggested_port.has_value()); }},
  };
  // The trace adds the case's name to a failure's output. An ASSERT inside a check returns from
  // that lambda only, so the remaining cases still run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case keeps the status, toasts and queues of one from reaching the next.
    build();
    if (c.before) c.before(st());
    for (const auto& m : c.messages) st().handle_message(m);
    c.check(st());
  }
}

// close_requested answers whether the window may go at this moment. The first request gets false
// even when the server is stopped: it sets allow_close, and process_requests then reports true. A
// request made with allow_close set and the server stopped gets true.
TEST_F(Handler, QuittingFollowsTheServer) {
  // Stopped: closes at once.
  EXPECT_FALSE(st().close_requested());
  EXPECT_TRUE(st().allow_close);
  EXPECT_TRUE(st().process_requests());

  // Running with no client: stops without asking.
  build();
  set_status(ServerStatus{ServerStatus::Running{1}});
  EXPECT_FALSE(st().close_requested());
  EXPECT_TRUE(st().allow_close);
  EXPECT_FALSE(st().confirm_quit);
  EXPECT_EQ(st().pending_server_command, ServerCommandKind::Stop);

  // Running with two clients: asks; Cancel leaves everything running.
  build();
  set_status(ServerStatus{ServerStatus::Running{1}});
  // The number of clients decides whether to ask: with the same running status and no client, the
  // case above queued a Stop without a question.
  st().server_connections = 2;
  EXPECT_FALSE(st().close_requested());
  EXPECT_TRUE(st().confirm_quit);
  EXPECT_FALSE(st().allow_close);
  st().handle_message(msg::CancelQuit{});
  EXPECT_FALSE(st().confirm_quit);
  EXPECT_FALSE(st().pending_server_command.has_value());

  // Stop and quit.
  st().close_requested();
  // Cancel took the question away, so it had to be raised again by a new close request before this
  // answer.
  st().handle_message(msg::StopAndQuit{});
  EXPECT_TRUE(st().allow_close);
  EXPECT_FALSE(st().confirm_quit);
  EXPECT_EQ(st().pending_server_command, ServerCommandKind::Stop);

  // A second close while stopping waits for Stopped.
  set_status(ServerStatus{ServerStatus::Stopping{}});
  // The test plays the supervisor's part here: the status is set to Stopping by hand, and the
  // command is cleared as if it had been taken up.
  st().pending_server_command.reset();
  EXPECT_FALSE(st().close_requested());
  EXPECT_FALSE(st().process_requests());
  // allow_close is still set from StopAndQuit, so reaching Stopped is all that was missing for
  // both calls below to return true.
  st().handle_message(msg::ServerPhaseMsg{ServerPhase{ServerPhase::Stopped{}}});
  EXPECT_TRUE(st().close_requested());
  EXPECT_TRUE(st().process_requests());
}

// Start, run and close over the supervisor: the password is generated and
// stored on first use, the server runs on the instance's port, and a close
// while it runs stops it before the window may go.
TEST_F(Handler, StartAndCloseWhileRunning) {
  std::uint16_t port = 0;
  {
    // The search begins between 20000 and 39999, depending on the process id: 45678 gives 25678.
    // Test processes running side by side thus usually begin at different ports.
    auto p = find_free_port(20000 + static_cast<std::uint16_t>(::getpid() % 20000));
    ASSERT_TRUE(p.has_value());
    port = *p;
  }
  st().current_instance.bolt_port = port;
  // The MCP port is the one above the Bolt port. 65535 + 1 would wrap to 0 in 16 bits, so 1 is
  // used in that case.
  st().current_instance.mcp_port = static_cast<std::uint16_t>(port == 65535 ? 1 : port + 1);
  ASSERT_TRUE(frames_until(2, {msg::StartServer{}}));
  EXPECT_EQ(st().server_addresses, std::vector<std::string>{fmt::format("127.0.0.1:{}", port)});
  const auto stored = store_->items();
  // The key combines the instance's name and the user, here "local" and "qdb", so each instance
  // and user has a password of its own.
  ASSERT_EQ(stored.count("instance:local:qdb"), 1u);
  EXPECT_EQ(stored.at("instance:local:qdb").size(), kPasswordLength);
  // The Ready phase queued the listing of the local server's databases.
  ASSERT_EQ(st().effects.size(), 1u);
  // instances.json now holds the port.
  EXPECT_NE(test::read_bytes(dir_ / "data/instances.json").find(fmt::format("\"bolt_port\": {}", port)), std::string::npos);

  EXPECT_FALSE(st().close_requested());
  // No client is connected, so the close asks nothing and queues the Stop directly.
  EXPECT_EQ(st().pending_server_command, ServerCommandKind::Stop);
  bool closed = false;
  // Up to 1000 frames with 5 ms of sleep allow at least five seconds for the stop.
  // process_requests turns true only after the Stopped event has been drained, hence the order of
  // the two calls.
  for (int i = 0; i < 1000 && !closed; ++i) {
    st().drain_server_events();
    closed = st().process_requests();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(std::holds_alternative<ServerStatus::Stopped>(st().server_status.state));
  // The search begins at the port itself, so getting the same number back shows that the stopped
  // server has released it.
  EXPECT_EQ(find_free_port(port), port);
}

TEST_F(Handler, AReadyServerIsListedOnlyWhenTheWorkspaceUsesIt) {
  // Begins between 40000 and 59999, apart from the range of the test above, and low enough that
  // adding one for the MCP port normally cannot overflow.
  auto port = find_free_port(static_cast<std::uint16_t>(40000 + ::getpid() % 20000));
  ASSERT_TRUE(port.has_value());
  st().current_instance.bolt_port = *port;
  st().current_instance.mcp_port = static_cast<std::uint16_t>(*port + 1);
  st().current_instance.mcp_with_server = true;
  st().explore.connections.push_back(SavedConnection{"c1", "box", "bolt://h:7687", "u", "", std::nullopt});
  // With the saved connection selected, the workspace does not show the local server's databases,
  // so its becoming ready must not queue a listing.
  st().explore.selected_server = "c1";
  ASSERT_TRUE(frames_until(2, {msg::StartServer{}}));
  EXPECT_TRUE(st().effects.empty());  // no listing of the local server
  // The endpoint is still asked to start with the server.
  EXPECT_TRUE(std::holds_alternative<McpStatus::Starting>(st().mcp_status.state));
  // The Start is still in the queue because frames_until returned before process_requests could
  // pass it on.
  EXPECT_EQ(st().mcp_commands, std::vector<McpCommand>{McpCommand::Start});
}

TEST_F(Handler, AKeyringFailureStartsNothing) {
  store_->fail(test::FakeSecretStore::Op::Get, "no secret service");
  st().handle_message(msg::StartServer{});
  // The start command stays pending while the keyring is read and is cleared once the answer is
  // in, even when that answer is a failure. The count keeps a missing answer from hanging the
  // test.
  for (int i = 0; i < 200 && st().pending_server_command; ++i) {
    st().process_requests();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(st().pending_server_command.has_value());
  EXPECT_EQ(log_texts(LogLevel::Error),
            std::vector<std::string>{"Could not read the password from the keyring: no secret service"});
  // Draining before the check matters: a server started by mistake would show up only in its
  // events, and the status would read Stopped until they are taken in.
  st().drain_server_events();
  EXPECT_TRUE(std::holds_alternative<ServerStatus::Stopped>(st().server_status.state));
}

// Frames until `done` holds: the keyring's thread answers between them.
template <class F>
bool frames_while_not(AppState& st, F done) {
  // Drains the MCP side but no server events, so a server status set by hand stays as the test
  // left it. True is returned once the condition holds, false after 400 frames.
  for (int i = 0; i < 400; ++i) {
    st.drain_mcp();
    if (done()) return true;
    st.process_requests();
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The MCP commands reach the controller and its reports come back as
// messages: a start whose mcp user cannot be set up (no Bolt server answers
// on the instance's port) ends in Failed with the reason instead of staying
// Starting; the mcp user's password is read (and made once) through the
// keyring; audit entries of tool calls arrive on the feed.
TEST_F(Handler, McpCommandsAreAnsweredThroughTheFrame) {
  // No server runs in this test. The status is set by hand because StartMcp is ignored otherwise
  // and would never reach the controller.
  set_status(ServerStatus{ServerStatus::Running{1}});
  st().current_instance.bolt_port = 1;  // nothing listens there
  st().handle_message(msg::StartMcp{});
  ASSERT_TRUE(frames_while_not(st(), [&] { return !std::holds_alternative<McpStatus::Starting>(st().mcp_status.state); }));
  const auto* failed = std::get_if<McpStatus::Failed>(&st().mcp_status.state);
  ASSERT_NE(failed, nullptr);
  // Only the beginning is compared, as the rest of the text gives the connection's own reason,
  // which can differ between systems.
  EXPECT_TRUE(failed->text.starts_with("Could not set up the mcp user: could not connect to 127.0.0.1:1")) << failed->text;
  EXPECT_EQ(st().log.lines.back().source, LogSource::Mcp);
  EXPECT_EQ(st().log.lines.back().level, LogLevel::Error);

  st().handle_message(msg::SetMcpIncludePassword{true});
  ASSERT_TRUE(frames_while_not(st(), [&] { return st().mcp_password.has_value(); }));
  EXPECT_EQ(st().mcp_password->size(), kPasswordLength);
  // The password in the state must be the very one that was stored, under a key separate from that
  // of the "qdb" user.
  EXPECT_EQ(store_->items().at("instance:local:mcp"), *st().mcp_password);
  st().handle_message(msg::SetMcpIncludePassword{false});
  // Undoing the choice drops the password from the state, so the request further down has to go to
  // the keyring again and meets the failure set up there.
  EXPECT_FALSE(st().mcp_password.has_value());
  // A keyring that fails says so, and no password is shown.
  store_->fail(test::FakeSecretStore::Op::Get, "locked");
  st().handle_message(msg::SetMcpIncludePassword{true});
  // The failed start above has already logged an error, so waiting for any error would end at
  // once; the wait is for one that ends in "locked".
  ASSERT_TRUE(frames_while_not(st(), [&] { return !log_texts(LogLevel::Error).empty() &&
                                                     log_texts(LogLevel::Error).back().ends_with("locked"); }));
  EXPECT_EQ(log_texts(LogLevel::Error).back(), "Could not read the password from the keyring: locked");
  EXPECT_FALSE(st().mcp_password.has_value());

  McpAuditEntry e;
  e.time_ms = 1'700'000'000'000;
  e.tool = "read";
  e.outcome = "ok";
  e.user = "mcp";
  e.database = "quarvel";
  e.rows = 3;
  e.duration_ms = 5;
  // Publishing takes no state, so nothing has changed here yet. The entry reaches the feed and the
  // log when drain_mcp picks it up.
  publish_mcp_audit(e);
  st().drain_mcp();
  ASSERT_EQ(st().mcp_audit.size(), 1u);
  EXPECT_EQ(st().log.lines.back().text, "read \u00b7 ok by mcp on quarvel \u00b7 3 rows \u00b7 5 ms");
}

// "+ Snippet" opens the form; saving it with a name keeps the tab as a
// snippet in "My snippets", made for it when there is no collection yet.
TEST_F(Handler, TheSnippetFormSavesTheTab) {
  st().explore.tab().query = "MATCH (n) RETURN n";
  st().handle_message(msg::Explore{explore_msg::OpenSnippetForm{std::nullopt}});
  ASSERT_TRUE(st().explore.snippet_form.has_value());
  EXPECT_EQ(st().explore.snippet_form->new_collection, kDefaultCollectionName);
  // The change message carries the whole form, so this copies the current one and replaces the
  // name. A form built from scratch would lose the chosen collection.
  auto named = [&](std::string name) {
    SnippetForm f = *st().explore.snippet_form;
    f.name = std::move(name);
    return msg::Explore{explore_msg::SnippetFormChanged{std::move(f)}};
  };
  // A name of blanks counts as empty. The form must stay open with its error, and the name has to
  // be checked before the collection is made, or a refused save would leave an empty collection
  // behind.
  st().handle_message(named("  "));
  st().handle_message(msg::Explore{explore_msg::SubmitSnippetForm{}});
  ASSERT_TRUE(st().explore.snippet_form.has_value());
  EXPECT_EQ(st().explore.snippet_form->error, "Give the snippet a name.");
  EXPECT_TRUE(st().explore.library.collections.empty()) << "a refused save made its collection";
  st().handle_message(named(" all nodes "));
  st().handle_message(msg::Explore{explore_msg::SubmitSnippetForm{}});
  EXPECT_FALSE(st().explore.snippet_form.has_value());
  ASSERT_EQ(st().explore.library.collections.size(), 1u);
  const Collection& c = st().explore.library.collections[0];
  EXPECT_EQ(c.name, kDefaultCollectionName);
  ASSERT_EQ(c.snippets.size(), 1u);
  EXPECT_EQ(c.snippets[0].name, "all nodes");
  EXPECT_EQ(c.snippets[0].query, "MATCH (n) RETURN n");
  // The tab is tied to the new snippet by both ids and takes the trimmed name as its title, so it
  // now stands for the saved snippet.
  EXPECT_EQ(st().explore.tab().link, (SnippetLink{c.id, c.snippets[0].id}));
  EXPECT_EQ(st().explore.tab().title, "all nodes");
  EXPECT_EQ(st().toasts.back().text, "Saved all nodes to My snippets");
  st().run_effects();
  // run_effects only hands the save over. Reading the file without this wait could find it missing
  // or incomplete.
  st().snippet_writer->wait_idle();  // saved off the GUI thread
  EXPECT_NE(test::read_bytes(dir_ / "data/snippets.json").find("\"all nodes\""), std::string::npos);
}

// Records each dialog the frame opens; the test answers.
class ScriptedDialogs final : public FileDialogs {
 public:
  // Returns without answering, as a real chooser would while the user decides. specs[i] and
  // answers[i] belong to the same dialog, and the test calls the answer when it wants to.
  void open(FileDialogSpec spec, std::function<void(FileDialogAnswer)> answer) override {
    specs.push_back(std::move(spec));
    answers.push_back(std::move(answer));
  }
  std::vector<FileDialogSpec> specs;
  std::vector<std::function<void(FileDialogAnswer)>> answers;
};

// A file request opens the chooser as its kind says; the chosen path starts
// the transfer (a replacing one after the typed confirmation), which in
// this build ends at once saying why; a cancel does nothing and a chooser
// that cannot be reached says so.
TEST_F(Handler, AChosenFileStartsItsTransfer) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The name holds local time, so the zone was set to UTC first; in another zone the hour, and
  // perhaps the day, would differ. The setting lasts for the rest of the process.
  EXPECT_EQ(timestamped_file_name("local", "quarvel", "qdb", 1'700'000'000'000), "local-quarvel-20231114-221320.qdb");
  auto owned = std::make_unique<ScriptedDialogs>();
  // The state takes over ownership below, so this reference is the test's way to the recorded
  // dialogs. It is valid as long as the state keeps this object.
  ScriptedDialogs& d = *owned;
  st().file_dialogs = std::move(owned);
  // Applying the message only records the request; process_requests is what opens the dialog and
  // adds the next entry to specs.
  auto choose = [&](FileRequestKind kind) {
    st().apply_queue({msg::ChooseTransferFile{FileRequest{kind, std::nullopt, "", 0}}});
    st().process_requests();
  };
  choose(FileRequestKind::BackupLocal);
  ASSERT_EQ(d.specs.size(), 1u);
  // The first value is true for the backup, which writes a file and comes with a suggested name,
  // and false for the script below, which reads one and has none.
  EXPECT_EQ(d.specs[0], (FileDialogSpec{true, dir_ / "data/backups", "local-quarvel-20231114-221320.qdb",
                                        "Quarvel snapshot", {"qdb"}}));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data/backups"));
  // An answer with neither path nor error is a cancel.
  d.answers[0](FileDialogAnswer{});
  st().drain_file_answers();
  st().process_requests();
  EXPECT_TRUE(st().transfers.list.empty());

  choose(FileRequestKind::RunScript);
  EXPECT_EQ(d.specs[1], (FileDialogSpec{false, dir_ / "data/backups", std::nullopt, "Cypher script", {"cypher", "cql", "txt"}}));
  d.answers[1](FileDialogAnswer{"/tmp/load.cypher", std::nullopt});
  // Calling the answer does not touch the transfers. drain_file_answers turns it into a transfer,
  // and process_requests then tries to start that.
  st().drain_file_answers();
  st().process_requests();
  ASSERT_EQ(st().transfers.list.size(), 1u);
  EXPECT_EQ(st().transfers.list[0].request,
            (TransferRequest{TransferRequest::DatabaseJob{std::nullopt, TransferRequest::DatabaseJob::Kind::RunScript,
                                                          "/tmp/load.cypher"}}));
  // A script for the local instance needs its server running.
  EXPECT_EQ(std::get<Transfer::Failed>(st().transfers.list[0].state).error, "Start the local server first.");
  EXPECT_EQ(st().toasts.back().text, "Start the local server first.");
  EXPECT_EQ(st().toasts.back().kind, ToastKind::Error);

  // Restoring an archive replaces the instance: the path waits for the
  // typed database name.
  choose(FileRequestKind::RestoreArchive);
  d.answers[2](FileDialogAnswer{"/tmp/old.tar.gz", std::nullopt});
  // The replacing transfer gets no further than the question, so the list still has its single
  // entry until the name has been typed correctly.
  st().drain_file_answers();
  ASSERT_TRUE(st().pending_replace.has_value());
  EXPECT_EQ(st().pending_replace->database, "quarvel");
  st().apply_queue({msg::SetReplaceConfirmation{"quarve"}, msg::ConfirmReplace{}});
  EXPECT_TRUE(st().pending_replace.has_value());
  st().apply_queue({msg::SetReplaceConfirmation{"quarvel"}, msg::ConfirmReplace{}});
  EXPECT_FALSE(st().pending_replace.has_value());
  st().process_requests();
  ASSERT_EQ(st().transfers.list.size(), 2u);
  // Its task thread started: the entry runs.
  EXPECT_TRUE(st().transfers.list[1].running());

  // Without the portal the window's own chooser asks the same question,
  // and its path starts the same transfer.
  choose(FileRequestKind::ImportDump);
  // The count is taken first because the script's failure already left a toast. Falling back to
  // the window's chooser is logged as information and must not add another.
  const std::size_t toasts = st().toasts.size();
  d.answers[3](FileDialogAnswer{std::nullopt, "The file chooser could not be reached: no portal"});
  st().drain_file_answers();
  EXPECT_EQ(st().toasts.size(), toasts);
  EXPECT_EQ(log_texts(LogLevel::Info).back(), "The file chooser could not be reached: no portal; using the window's own.");
  ASSERT_TRUE(st().file_chooser.has_value());
  EXPECT_EQ(st().file_chooser->spec, d.specs[3]);
  EXPECT_EQ(st().file_chooser->folder, dir_ / "data/backups");
  // The folder is read in process_requests, not when the chooser opens, so a file written at this
  // point still appears in the list.
  test::write_bytes(dir_ / "data/backups/old.dump", "x");
  st().process_requests();
  ASSERT_EQ(st().file_chooser->entries, (std::vector<ChooserEntry>{{"old.dump", false}}));
  st().apply_queue({msg::Chooser{chooser_msg::Pick{"old.dump"}}, msg::Chooser{chooser_msg::Accept{}}});
  st().process_requests();
  EXPECT_FALSE(st().file_chooser.has_value());
  // The window's chooser hands its path over like the portal does, so it too has to be drained
  // before a transfer exists.
  st().drain_file_answers();
  st().process_requests();
  ASSERT_EQ(st().transfers.list.size(), 3u);
  EXPECT_EQ(st().transfers.list[2].request,
            (TransferRequest{TransferRequest::DatabaseJob{std::nullopt, TransferRequest::DatabaseJob::Kind::ImportDump,
                                                          dir_ / "data/backups/old.dump"}}));
  // Cancelled, it starts nothing.
  choose(FileRequestKind::RunScript);
  d.answers[4](FileDialogAnswer{std::nullopt, "The file chooser could not be reached: no portal"});
  st().drain_file_answers();
  st().apply_queue({msg::Chooser{chooser_msg::Cancel{}}});
  EXPECT_FALSE(st().file_chooser.has_value());
  // A cancelled chooser is followed through the same steps as an accepted one, so that a transfer
  // started by mistake would be seen in the count.
  st().drain_file_answers();
  st().process_requests();
  EXPECT_EQ(st().transfers.list.size(), 3u);
}

// Each server page lists its own transfers: the instance's jobs and
// archives on its page, a saved connection's backups and the rows exported
// while it is selected on the connection's.
TEST_F(Handler, EachTransferBelongsToThePageItRanFor) {
  using Job = TransferRequest::DatabaseJob;
  // New transfers are appended, so the last entry is the one just requested. Its place is set when
  // it is added, before process_requests has run.
  auto start = [&](TransferRequest r) {
    st().apply_queue({msg::StartTransfer{std::move(r)}});
    return st().transfers.list.back().place;
  };
  EXPECT_EQ(start(TransferRequest{Job{std::nullopt, Job::Kind::Backup, "/tmp/a.qdb"}}), "instance:local");
  EXPECT_EQ(start(TransferRequest{TransferRequest::ArchiveInstance{"/tmp/a.tar.gz"}}), "instance:local");
  // From here on a saved connection is selected; the transfers above keep the place they were
  // given.
  st().explore.selected_server = "c1";
  EXPECT_EQ(start(TransferRequest{Job{"neo4j", Job::Kind::Backup, "/tmp/b.qdb"}}), "connection:c1");
  EXPECT_EQ(start(TransferRequest{TransferRequest::Export{"RETURN 1", "/tmp/r.csv", 0}}), "connection:c1");
  // With nothing in its first field the job belongs to the local instance, even while a connection
  // is selected. The export names no server, so it went by the selection.
  EXPECT_EQ(start(TransferRequest{Job{std::nullopt, Job::Kind::RunScript, "/tmp/s.cypher"}}), "instance:local");
  const auto titles = [&](std::string_view place) {
    std::vector<std::string> out;
    // The list comes back newest first, the reverse of the order in which the transfers were
    // started, and holds at most the given number.
    for (const Transfer* t : page_transfers(st().transfers.list, place, 6)) out.push_back(t->request.path());
    return out;
  };
  EXPECT_EQ(titles("connection:c1"), (std::vector<std::string>{"/tmp/r.csv", "/tmp/b.qdb"}));
  EXPECT_EQ(titles("instance:local"), (std::vector<std::string>{"/tmp/s.cypher", "/tmp/a.tar.gz", "/tmp/a.qdb"}));
  // The instance has three transfers, so a limit of 2 must leave one out.
  EXPECT_EQ(page_transfers(st().transfers.list, "instance:local", 2).size(), 2u);
  EXPECT_EQ(st().page_place(), "connection:c1");
}

// A batch of the dashboard that went through (a database made or dropped)
// has the sidebar's database list read again; one that failed does not.
TEST_F(Handler, ADashboardBatchThatRanReadsTheDatabasesAgain) {
  // Counts the queued jobs that ask for the list of databases. The effects are not run in this
  // test, so each request stays visible.
  auto listings = [&] {
    return std::count_if(st().effects.begin(), st().effects.end(), [](const Effect& e) {
      const auto* job = std::get_if<Effect::RunJob>(&e.effect);
      return job && std::holds_alternative<worker_request::ListDatabases>(job->job.request);
    });
  };
  // Anything queued while the state was built would spoil the counts, so the test begins with an
  // empty list.
  st().effects.clear();
  st().handle_message(msg::Admin{admin_msg::Finished{std::unexpected(std::string("denied"))}});
  EXPECT_EQ(listings(), 0);
  st().handle_message(msg::Admin{admin_msg::Finished{std::string("Created database films")}});
  EXPECT_EQ(listings(), 1);
}

TEST_F(Handler, ScheduleViewStatesFollowTheTabs) {
  // The values are set so that the comparison below can tell this state from one that was made
  // anew.
  ScheduleViewState kept;
  kept.generation = 4;
  kept.pick = 2;
  const std::uint64_t first = st().explore.tabs.front().id;
  st().apply_queue({msg::SetScheduleView{first, kept}, msg::SetScheduleView{first + 100, kept}});
  ASSERT_EQ(st().schedule_views.size(), 1u);  // no tab has the second id
  EXPECT_EQ(st().schedule_views.at(first), kept);
  // Opening a tab adds no view state, and it leaves another tab in place when the first one is
  // closed.
  st().apply_queue({msg::Explore{explore_msg::NewTab{}}});
  EXPECT_EQ(st().schedule_views.size(), 1u);
  st().apply_queue({msg::Explore{explore_msg::CloseTab{first}}});
  // Closing the tab has to remove its entry, or view states would pile up for tabs that are gone.
  EXPECT_TRUE(st().schedule_views.empty());
}

}  // namespace
}  // namespace qdb::app
