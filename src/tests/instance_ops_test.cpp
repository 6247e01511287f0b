#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app_fixtures.h"
#include "local/instance_ops.h"
#include "shell/state.h"
#include "state_fixture.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;
using Op = test::FakeSecretStore::Op;
namespace fs = std::filesystem;

Instance named(std::string name) {
  Instance in;
  in.name = std::move(name);
  return in;
}

// The real file system, with renames failing while `fail_renames` is set.
class RenameFailing final : public FileSystem {
 public:
  explicit RenameFailing(std::shared_ptr<FileSystem> inner) : inner_(std::move(inner)) {}
  bool fail_renames = false;
  Result<std::unique_ptr<File>> open(const std::string& p, OpenMode m, std::uint32_t perms) override {
    return inner_->open(p, m, perms);
  }
  Result<> create_dir(const std::string& p, std::uint32_t perms) override { return inner_->create_dir(p, perms); }
  Result<> sync_dir(const std::string& p) override { return inner_->sync_dir(p); }
  Result<> rename(const std::string& a, const std::string& b) override {
    if (fail_renames) return Unexpected(EngineError::io_errno(EXDEV));
    return inner_->rename(a, b);
  }
  Result<> rename_no_replace(const std::string& a, const std::string& b) override {
    if (fail_renames) return Unexpected(EngineError::io_errno(EXDEV));
    return inner_->rename_no_replace(a, b);
  }
  Result<> remove(const std::string& p) override { return inner_->remove(p); }
  Result<std::vector<std::string>> list(const std::string& d) override { return inner_->list(d); }
  Result<std::uint64_t> file_size(const std::string& p) override { return inner_->file_size(p); }
  Result<EntryKind> entry_kind(const std::string& p) override { return inner_->entry_kind(p); }
  Result<std::unique_ptr<FileLock>> lock(const std::string& p) override { return inner_->lock(p); }

 private:
  std::shared_ptr<FileSystem> inner_;
};

// carry_out_instance_request over real folders of a temporary data folder,
// with a store whose every operation can be made to fail.
class InstanceRequests : public ::testing::Test {
 protected:
  InstanceOutcome run(InstanceRequest r) {
    return carry_out_instance_request(r, files, store, dir.path(), 1'700'000'000'000);
  }
  std::string folder(std::string_view name) const { return dir / ("instances/" + std::string(name)); }
  void make_data(std::string_view name) {
    fs::create_directories(folder(name));
    test::write_bytes(folder(name) + "/storage.meta", "x");
  }
  static std::string failure(const InstanceOutcome& o) {
    const auto* f = std::get_if<InstanceOutcome::Failed>(&o.outcome);
    return f ? f->text : std::string();
  }

  test::TempDir dir;
  RenameFailing files{posix_file_system()};
  test::FakeSecretStore store;
};

TEST_F(InstanceRequests, CreateRefusesAFolderThatHoldsData) {
  EXPECT_TRUE(std::holds_alternative<InstanceOutcome::Created>(run({InstanceRequest::Create{named("dev")}}).outcome));
  fs::create_directories(folder("dev"));  // empty: still fine
  EXPECT_TRUE(std::holds_alternative<InstanceOutcome::Created>(run({InstanceRequest::Create{named("dev")}}).outcome));
  make_data("dev");
  EXPECT_EQ(failure(run({InstanceRequest::Create{named("dev")}})),
            folder("dev") + " already holds data; choose another name.");
}

TEST_F(InstanceRequests, RenameMovesDataAndPasswordsTogether) {
  make_data("dev");
  store.put("instance:dev:qdb", "server-pw");
  store.put("instance:dev:mcp", "mcp-pw");
  const auto out = run({InstanceRequest::Rename{named("dev"), "prod"}});
  ASSERT_TRUE(std::holds_alternative<InstanceOutcome::Renamed>(out.outcome)) << failure(out);
  EXPECT_TRUE(fs::exists(folder("prod") + "/storage.meta"));
  EXPECT_FALSE(fs::exists(folder("dev")));
  EXPECT_EQ(store.items(), (std::map<std::string, std::string>{{"instance:prod:mcp", "mcp-pw"},
                                                               {"instance:prod:qdb", "server-pw"}}));

  // Never started: no folder, the passwords still move.
  store.put("instance:new:qdb", "n");
  EXPECT_TRUE(std::holds_alternative<InstanceOutcome::Renamed>(run({InstanceRequest::Rename{named("new"), "newer"}}).outcome));
  EXPECT_EQ(store.items().count("instance:newer:qdb"), 1u);

  // A folder of its own is never touched.
  Instance own = named("own");
  own.data_dir = dir / "elsewhere";
  fs::create_directories(*own.data_dir);
  EXPECT_TRUE(std::holds_alternative<InstanceOutcome::Renamed>(run({InstanceRequest::Rename{own, "own2"}}).outcome));
  EXPECT_TRUE(fs::exists(*own.data_dir));
  EXPECT_FALSE(fs::exists(folder("own2")));
}

// A failure at each step leaves folders and entries as they were (or, for
// the last step, renamed with the old entry only left over and logged).
TEST_F(InstanceRequests, AFailedRenameStepLeavesFoldersAndEntriesConsistent) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool renamed;
  };
  const Case cases[] = {
      {"target folder exists", [&] { fs::create_directories(folder("prod")); }, false},
      {"reading fails", [&] { store.fail(Op::Get, "locked"); }, false},
      {"writing fails", [&] { store.fail(Op::Set, "read-only keyring"); }, false},
      {"the move fails", [&] { files.fail_renames = true; }, false},
      {"removing the old entries fails", [&] { store.fail(Op::Delete, "busy"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.clear_failures();
    files.fail_renames = false;
    fs::remove_all(dir / "instances");
    for (const auto& [k, v] : store.items()) (void)store.delete_(k);
    make_data("dev");
    store.put("instance:dev:qdb", "pw");
    c.arrange();
    const auto out = run({InstanceRequest::Rename{named("dev"), "prod"}});
    store.clear_failures();
    const auto items = store.items();
    if (c.renamed) {
      ASSERT_TRUE(std::holds_alternative<InstanceOutcome::Renamed>(out.outcome));
      EXPECT_TRUE(fs::exists(folder("prod") + "/storage.meta"));
      EXPECT_EQ(items.at("instance:prod:qdb"), "pw");
      ASSERT_EQ(out.warnings.size(), 1u);
      EXPECT_NE(out.warnings[0].find("instance:dev:qdb"), std::string::npos);
    } else {
      EXPECT_FALSE(failure(out).empty());
      EXPECT_TRUE(fs::exists(folder("dev") + "/storage.meta"));
      EXPECT_EQ(items.count("instance:prod:qdb"), 0u) << "a new key was left behind";
      EXPECT_EQ(items.at("instance:dev:qdb"), "pw");
    }
  }
}

TEST_F(InstanceRequests, DeleteMovesTheFolderAside) {
  auto deleted = [](const InstanceOutcome& o) { return std::get<InstanceOutcome::Deleted>(o.outcome); };
  EXPECT_EQ(deleted(run({InstanceRequest::Delete{named("dev")}})).moved_to, std::nullopt);  // never started
  make_data("dev");
  const auto first = deleted(run({InstanceRequest::Delete{named("dev")}}));
  ASSERT_TRUE(first.moved_to.has_value());
  EXPECT_EQ(*first.moved_to, dir / "deleted/dev-1700000000000");
  EXPECT_TRUE(fs::exists(*first.moved_to + "/storage.meta"));
  // A second deletion in the same millisecond keeps both.
  make_data("dev");
  const auto second = deleted(run({InstanceRequest::Delete{named("dev")}}));
  ASSERT_TRUE(second.moved_to.has_value());
  EXPECT_NE(*second.moved_to, *first.moved_to);
  EXPECT_TRUE(fs::exists(*first.moved_to));

  // The deleted folder cannot be made: nothing moves.
  make_data("dev");
  fs::remove_all(dir / "deleted");
  test::write_bytes(dir / "deleted", "not a folder");
  const std::string text = failure(run({InstanceRequest::Delete{named("dev")}}));
  EXPECT_TRUE(text.starts_with("Could not ")) << text;
  EXPECT_TRUE(fs::exists(folder("dev") + "/storage.meta"));
}

// The instance messages through the state, with requests carried out on
// the keyring thread and answered by Done.
class InstanceMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    state = test::make_state(dir / "data", store, &clock);
    ASSERT_NE(state, nullptr);
  }
  AppState& st() { return *state; }
  void send(InstanceMsg m) { st().handle_message(msg::InstanceMessage{std::move(m)}); }
  // The end of the frame, then frames until the request's Done has landed.
  void settle() {
    st().process_requests();
    for (int i = 0; i < 400 && !(st().secret_cache->idle() && st().task_messages.pending() == 0 && !st().instance_request);
         ++i) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(5ms);
    st().drain_task_messages();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& i : state->instances.list) out.push_back(i.name);
    return out;
  }
  void create(std::string name) {
    send(instance_msg::OpenNew{});
    InstanceForm f = *st().instance_form;
    f.name = std::move(name);
    send(instance_msg::FormChanged{f});
    send(instance_msg::Submit{});
    settle();
  }

  test::TempDir dir;
  test::FixedClock clock{1'700'000'000'000};
  std::shared_ptr<test::FakeSecretStore> store = std::make_shared<test::FakeSecretStore>();
  std::unique_ptr<AppState> state;
};

TEST_F(InstanceMessages, CreateRenameDeleteAndTheirChecks) {
  create("dev");
  EXPECT_EQ(names(), (std::vector<std::string>{"local", "dev"}));
  EXPECT_EQ(st().instances.selected, "dev");  // server stopped: the new one is selected
  EXPECT_EQ(st().toasts.back().text, "Created instance dev.");

  // Names differing only in case are duplicates.
  send(instance_msg::OpenNew{});
  InstanceForm f = *st().instance_form;
  f.name = "Dev";
  send(instance_msg::FormChanged{f});
  send(instance_msg::Submit{});
  EXPECT_EQ(st().instance_form->error, "There is already an instance called Dev.");
  f.name = "ok";
  f.database = "system_x";
  send(instance_msg::FormChanged{f});
  send(instance_msg::Submit{});
  EXPECT_EQ(st().instance_form->error, std::string(kDatabaseNameRule));
  send(instance_msg::CloseForm{});

  // Renaming to itself with blanks closes the form without a request; to DEV
  // is a real rename.
  send(instance_msg::OpenEdit{"dev"});
  f = *st().instance_form;
  f.name = "  dev ";
  send(instance_msg::FormChanged{f});
  send(instance_msg::Submit{});
  EXPECT_FALSE(st().instance_form.has_value());
  EXPECT_FALSE(st().instance_request.has_value());
  store->put("instance:dev:qdb", "pw");
  send(instance_msg::OpenEdit{"dev"});
  f = *st().instance_form;
  f.name = "DEV";
  send(instance_msg::FormChanged{f});
  send(instance_msg::Submit{});
  EXPECT_TRUE(st().instance_form->busy);
  settle();
  EXPECT_EQ(names(), (std::vector<std::string>{"local", "DEV"}));
  EXPECT_EQ(st().instances.selected, "DEV");
  EXPECT_EQ(st().current_instance.name, "DEV");
  EXPECT_EQ(store->items().count("instance:DEV:qdb"), 1u);

  // Typing the name in another case keeps the dialog open; the right name
  // deletes and selects the first remaining instance without starting.
  send(instance_msg::AskDelete{"DEV"});
  send(instance_msg::DeleteTyped{"dev"});
  send(instance_msg::ConfirmDelete{});
  EXPECT_TRUE(st().delete_dialog.has_value());
  send(instance_msg::DeleteTyped{"DEV"});
  send(instance_msg::ConfirmDelete{});
  settle();
  EXPECT_EQ(names(), (std::vector<std::string>{"local"}));
  EXPECT_EQ(st().instances.selected, "local");
  EXPECT_FALSE(st().pending_server_command.has_value());

  // The last instance cannot go.
  send(instance_msg::AskDelete{"local"});
  send(instance_msg::DeleteTyped{"local"});
  send(instance_msg::ConfirmDelete{});
  EXPECT_EQ(st().toasts.back().text, "Corvane needs one instance; make another before deleting this one.");
  EXPECT_EQ(st().log.lines.back().level, LogLevel::Warn);
}

TEST_F(InstanceMessages, SwitchingWhileTheServerRunsAsksThenStartsAfterTheStop) {
  create("dev");
  send(instance_msg::Select{"local"});
  st().server_status = ServerStatus{ServerStatus::Running{1}};
  // Renaming or deleting the running instance is refused.
  EXPECT_EQ(Instances::check_rename(st(), "local", "other").error(), "Stop local before renaming it.");
  EXPECT_EQ(Instances::check_delete(st(), "local").error(), "Stop local before deleting it.");
  // Creating while it runs keeps the selection.
  create("third");
  EXPECT_EQ(st().instances.selected, "local");

  send(instance_msg::Select{"dev"});
  EXPECT_EQ(st().pending_switch, "dev");
  EXPECT_EQ(st().instances.selected, "local");
  send(instance_msg::ConfirmSwitch{});
  EXPECT_EQ(st().switch_after_stop, "dev");
  EXPECT_EQ(st().pending_server_command, ServerCommandKind::Stop);
  st().handle_message(msg::ServerPhaseMsg{ServerPhase{ServerPhase::Stop{}}});
  st().handle_message(msg::ServerPhaseMsg{ServerPhase{ServerPhase::Stopped{}}});
  EXPECT_EQ(st().instances.selected, "dev");
  EXPECT_EQ(st().current_instance.name, "dev");
  EXPECT_EQ(st().pending_server_command, ServerCommandKind::Start);
}

// A Start asked for in the frame of a rename of the selected instance is
// carried out, and the rename is refused; a Start asked for while a rename
// is being carried out waits for its answer, so no folder moves under a
// starting server.
TEST_F(InstanceMessages, AStartAndARenameOfTheSelectedInstanceNeverOverlap) {
  create("dev");
  ASSERT_EQ(st().instances.selected, "dev");
  // Away from the ports other tests of this process start servers on: a
  // port a stopped server just closed may still refuse a new listener.
  const auto port = find_free_port(static_cast<std::uint16_t>(35000 + ::getpid() % 20000));
  ASSERT_TRUE(port.has_value());
  st().current_instance.bolt_port = *port;
  st().current_instance.mcp_port = static_cast<std::uint16_t>(*port == 65535 ? 1 : *port + 1);
  auto rename_to = [&](std::string name) {
    send(instance_msg::OpenEdit{"dev"});
    InstanceForm f = *st().instance_form;
    f.name = std::move(name);
    send(instance_msg::FormChanged{f});
    send(instance_msg::Submit{});
    ASSERT_TRUE(st().instance_request.has_value());
  };
  rename_to("prod");
  st().handle_message(msg::StartServer{});
  st().process_requests();
  EXPECT_EQ(names(), (std::vector<std::string>{"local", "dev"}));
  EXPECT_EQ(st().instance_form->error, "Stop dev before renaming it.");
  EXPECT_FALSE(st().instance_form->busy);
  for (int i = 0; i < 400 && st().pending_server_command; ++i) {
    st().process_requests();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(st().pending_server_command.has_value());  // the start went to the supervisor
  for (int i = 0; i < 400 && !st().server_status.is_running(); ++i) {
    st().drain_server_events();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(st().server_status.is_running()) << st().server_status.debug_text();
  st().handle_message(msg::StopServer{});
  for (int i = 0; i < 400 && !st().server_status.is_stopped_or_error(); ++i) {
    st().process_requests();
    st().drain_server_events();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(std::holds_alternative<ServerStatus::Stopped>(st().server_status.state));

  // The keyring holds the rename's first step; a Start waits behind it.
  store->hold();
  send(instance_msg::CloseForm{});
  rename_to("prod");
  st().process_requests();
  st().handle_message(msg::StartServer{});
  for (int i = 0; i < 5; ++i) st().process_requests();
  EXPECT_EQ(st().pending_server_command, ServerCommandKind::Start);
  EXPECT_TRUE(st().server_status.is_stopped_or_error());
  store->release();
  settle();
  EXPECT_EQ(names(), (std::vector<std::string>{"local", "prod"}));
  for (int i = 0; i < 400 && st().pending_server_command; ++i) {
    st().process_requests();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(st().pending_server_command.has_value());
  EXPECT_EQ(st().current_instance.name, "prod");
}

TEST(InstanceMove, DropPositionsCountBeforeTheMove) {
  struct Case {
    std::size_t from, drop;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {0, 3, {"b", "c", "a"}}, {0, 1, {"a", "b", "c"}}, {0, 0, {"a", "b", "c"}},
      {2, 0, {"c", "a", "b"}}, {1, 4, {"a", "b", "c"}},  // out of range: unchanged
  };
  for (const auto& c : cases) {
    std::vector<Instance> list = {named("a"), named("b"), named("c")};
    move_item(list, c.from, c.drop);
    std::vector<std::string> got;
    for (const auto& i : list) got.push_back(i.name);
    EXPECT_EQ(got, c.expected) << c.from << " to " << c.drop;
  }
}

}  // namespace
}  // namespace qdb::app
