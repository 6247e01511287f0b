// The instance, quit and connection dialogs drawn in a bare Dear ImGui
// context: what they say, which buttons they enable, and what Enter and the
// buttons send.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "imgui_fixture.h"
#include "shell/state.h"
#include "widget_clicks.h"
#include "drawn_widgets.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::ImGuiHarness;

// One frame of all the dialogs under test; the state decides which of them show. Modals are closed
// off last, once each dialog has had its turn.
void dialogs(const AppState& st, Outbox& out) {
  confirm_quit_dialog(st, out);
  instance_dialogs(st, out);
  app_dialogs(st, out);
  end_modals();
}

// The recorded controls of two frames (a modal places itself in its first).
std::vector<DrawnWidget> drawn(ImGuiHarness& ui, const AppState& st) {
  return test::drawn(ui, [&](Outbox& out) { dialogs(st, out); });
}

// dev is added behind what a fresh state already lists, and local is the selected instance. The
// tests use dev as the one not selected. current_instance is taken from the front of the list, so
// it is set once the list is filled.
AppState two_instances() {
  AppState st;
  st.data_folder = "/data";
  Instance dev;
  dev.name = "dev";
  dev.database = "movies";
  st.instances.list.push_back(dev);
  st.instances.selected = "local";
  st.current_instance = st.instances.list.front();
  return st;
}

TEST(Dialogs, SwitchAndQuitTextsCountTheClients) {
  // The switch text leaves its second sentence out at zero, while the quit text counts 0 clients.
  // Only one takes the singular.
  const std::vector<std::tuple<std::uint64_t, std::string, std::string>> cases = {
      {0, "One instance runs at a time, so local stops first.",
       "0 clients are connected to bolt://127.0.0.1:7687. Closing Corvane stops the server."},
      {1, "One instance runs at a time, so local stops first. 1 client is connected to it.",
       "1 client is connected to bolt://127.0.0.1:7687. Closing Corvane stops the server."},
      {2, "One instance runs at a time, so local stops first. 2 clients are connected to it.",
       "2 clients are connected to bolt://127.0.0.1:7687. Closing Corvane stops the server."},
  };
  for (const auto& [n, switch_text, quit_text] : cases) {
    EXPECT_EQ(switch_instance_text("local", n), switch_text);
    EXPECT_EQ(quit_prompt_text(n, 7687), quit_text);
  }
}

// The name must match byte for byte, without trimming or folding of case. A running server blocks
// the delete only when the target is the selected instance.
TEST(Dialogs, DeleteNeedsTheExactNameAndAStoppedServer) {
  ImGuiHarness ui;
  struct Case {
    const char* name;
    std::string target;
    std::string typed;
    bool running;
    bool enabled;
  };
  const Case cases[] = {
      {"the exact name", "dev", "dev", false, true},
      {"another case", "dev", "Dev", false, false},
      {"a trailing space", "dev", "dev ", false, false},
      {"nothing typed", "dev", "", false, false},
      // Another instance's server running does not matter.
      {"the selected one stopped", "local", "local", false, true},
      {"the selected one running", "local", "local", true, false},
      {"another one while the selected runs", "dev", "dev", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState st = two_instances();
    if (c.running) st.server_status = ServerStatus{ServerStatus::Running{1}};
    st.delete_dialog = DeleteDialog{c.target, c.typed};
    const auto ws = drawn(ui, st);
    const auto button = test::find_widget(ws, "Delete instance and data");
    ASSERT_TRUE(button.has_value());
    EXPECT_EQ(button->enabled, c.enabled);
    // The button to stop the server is offered just where the running server is what blocks the
    // delete.
    EXPECT_EQ(test::find_widget(ws, "Stop server").has_value(), c.running && c.target == "local");
    // Looking disabled is not enough: a click on the button must send nothing either.
    if (!c.enabled) {
      const Outbox out = test::click_control(ui, "Delete instance and data", [&](Outbox& o) { dialogs(st, o); });
      EXPECT_TRUE(out.empty());
    }
    // The context is shared by all rows. A frame drawn without the dialog lets Dear ImGui close
    // the popup, so the next row opens its own afresh.
    st.delete_dialog.reset();
    Outbox ignored;
    ui.frame([&] { dialogs(st, ignored); });
  }
}

TEST(Dialogs, EnterSubmitsTheNameAndConfirmsOnlyAnAllowedDelete) {
  ImGuiHarness ui;
  ImGuiIO& io = ImGui::GetIO();
  // Dear ImGui finds Enter through this map, so the test picks a slot, 257, and sets the same slot
  // in KeysDown to press it.
  io.KeyMap[ImGuiKey_Enter] = 257;
  // One frame with the key down and one with it up, so that a later press counts as new. Messages
  // from both frames are collected.
  auto press_enter = [&](const AppState& st) {
    Outbox out;
    io.KeysDown[257] = true;
    ui.frame([&] { dialogs(st, out); });
    io.KeysDown[257] = false;
    ui.frame([&] { dialogs(st, out); });
    return out;
  };
  // Counts only the instance messages that pick accepts. Others, such as edits sent by a field,
  // may be in the outbox without failing the test.
  auto count = [](const Outbox& out, auto pick) {
    return std::count_if(out.begin(), out.end(), [&](const Message& m) {
      const auto* im = std::get_if<msg::InstanceMessage>(&m);
      return im && pick(im->message);
    });
  };
  {
    AppState st = two_instances();
    st.instance_form = InstanceForm{"movies", "quarvel", std::nullopt, std::nullopt, false};
    Outbox ignored;
    // The form's first frame gives the Name field the keyboard.
    for (int i = 0; i < 3; ++i) ui.frame([&] { dialogs(st, ignored); });
    const Outbox out = press_enter(st);
    EXPECT_EQ(count(out, [](const InstanceMsg& m) { return std::holds_alternative<instance_msg::Submit>(m); }), 1);
    st.instance_form.reset();
    ui.frame([&] { dialogs(st, ignored); });
  }
  // With dev typed Enter confirms exactly once. With de, one letter short, it must not get round
  // the disabled button.
  for (const auto& [typed, confirms] : {std::pair{"dev", 1}, std::pair{"de", 0}}) {
    SCOPED_TRACE(typed);
    AppState st = two_instances();
    st.delete_dialog = DeleteDialog{"dev", typed};
    Outbox ignored;
    // Frames before the key goes down, so that the modal is in place and its field has the
    // keyboard.
    for (int i = 0; i < 3; ++i) ui.frame([&] { dialogs(st, ignored); });
    const Outbox out = press_enter(st);
    EXPECT_EQ(count(out, [](const InstanceMsg& m) { return std::holds_alternative<instance_msg::ConfirmDelete>(m); }),
              confirms);
    st.delete_dialog.reset();
    ui.frame([&] { dialogs(st, ignored); });
  }
}

TEST(Dialogs, TheInstanceFormsButtons) {
  ImGuiHarness ui;
  struct Case {
    const char* name;
    bool editing;
    bool busy;
    bool one_instance;
    const char* action;
  };
  const Case cases[] = {
      {"new", false, false, false, "Create instance"},
      {"edit", true, false, false, "Save"},
      {"edit of the only instance", true, false, true, "Save"},
      {"busy", true, true, false, "Working\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState st = two_instances();
    // Leaves a single instance, which the form must not offer to delete.
    if (c.one_instance) st.instances.list.resize(1);
    // The third field names the instance being edited. Without it the form creates a new one and
    // has no delete button.
    st.instance_form = InstanceForm{"local", "quarvel", c.editing ? std::optional<std::string>("local") : std::nullopt,
                                    std::nullopt, c.busy};
    const auto ws = drawn(ui, st);
    const auto action = test::find_widget(ws, c.action);
    ASSERT_TRUE(action.has_value());
    EXPECT_EQ(action->enabled, !c.busy);
    ASSERT_EQ(test::find_widget(ws, "Cancel").has_value(), true);
    EXPECT_EQ(test::find_widget(ws, "Cancel")->enabled, !c.busy);
    const auto del = test::find_widget(ws, "Delete\u2026");
    ASSERT_EQ(del.has_value(), c.editing);
    if (del) {
      // Both conditions count: no work under way, and another instance that would remain.
      EXPECT_EQ(del->enabled, !c.busy && !c.one_instance);
    }
    if (c.editing && !c.busy && !c.one_instance) {
      // The button only asks: it sends AskDelete with the name, and the deletion itself waits for
      // the dialog where the name is typed.
      const Outbox out = test::click_control(ui, "Delete\u2026", [&](Outbox& o) { dialogs(st, o); });
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(std::get<instance_msg::AskDelete>(std::get<msg::InstanceMessage>(out[0]).message).name, "local");
    }
    st.instance_form.reset();
    Outbox ignored;
    ui.frame([&] { dialogs(st, ignored); });
  }
}

TEST(Dialogs, TheConnectionDialogTestsAndCancelsEvenWhileTesting) {
  ImGuiHarness ui;
  AppState st;
  ConnectionForm form = connection_presets(0);
  // While a test runs, the button changes its label and is disabled, but Cancel must still work,
  // so that a slow server can't hold the dialog open.
  form.testing = true;
  st.explore.connection_form = form;
  auto ws = drawn(ui, st);
  ASSERT_TRUE(test::find_widget(ws, "Testing\u2026").has_value());
  EXPECT_FALSE(test::find_widget(ws, "Testing\u2026")->enabled);
  Outbox out = test::click_control(ui, "Cancel", [&](Outbox& o) { dialogs(st, o); });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<explore_msg::CloseConnectionForm>(std::get<msg::Explore>(out[0]).message));

  // Cancel only sent a message and the state was not touched, so the form is still there to go on
  // with.
  st.explore.connection_form->testing = false;
  out = test::click_control(ui, "Test and save", [&](Outbox& o) { dialogs(st, o); });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<explore_msg::TestAndSave>(std::get<msg::Explore>(out[0]).message));
  // The box sends the whole form with the choice changed.
  out = test::click_control(ui, "Remember the password (OS keyring)", [&](Outbox& o) { dialogs(st, o); });
  ASSERT_EQ(out.size(), 1u);
  const auto& edited = std::get<explore_msg::EditConnectionForm>(std::get<msg::Explore>(out[0]).message).form;
  // The click asks for the new value through the message. The state keeps the old one, and the
  // endpoint shows that the other fields travel along.
  EXPECT_TRUE(edited.remember_password);
  EXPECT_EQ(edited.endpoint, form.endpoint);
}

TEST(Dialogs, SettingsTabsSendTheirValueAgain) {
  ImGuiHarness ui;
  AppState st;
  st.prefs.theme = ThemeChoice::Dark;
  auto draw = [&](Outbox& o) { settings_grid(st, o); };
  // Dark is already the theme, yet the click sends it again, unlike the log level box, which stays
  // silent on the current entry.
  Outbox out = test::click_control(ui, "Dark", draw);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<msg::SetTheme>(out[0]).theme, ThemeChoice::Dark);
  out = test::click_control(ui, "Corvane documentation", draw);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<msg::OpenWithSystem>(out[0]).path, kDocumentationUrl);
}

// A modal measures itself in the frame it opens, hidden, and moves once it
// knows its height: its controls are offered for clicking only from the
// frame that shows them where they stay.
TEST(Dialogs, ADialogsControlsAreRecordedOnlyWhereTheyAreShown) {
  ImGuiHarness ui;
  AppState st;
  st.pending_replace = AppState::PendingReplace{TransferRequest{TransferRequest::RestoreArchive{"/b.tar.gz"}}, "quarvel", ""};
  // Recording is switched by a free function and not held by the harness, so it is turned off
  // again after the loop.
  record_widgets(true);
  std::vector<std::optional<DrawnWidget>> field;
  for (int frame = 0; frame < 3; ++frame) {
    Outbox out;
    ui.frame([&] {
      confirm_work_dialog(st, out);
      end_modals();
    });
    // Taken after every frame, so each entry tells what that one frame offered. The label is that
    // of the field where the name is typed.
    field.push_back(test::find_widget(take_drawn_widgets(), "##replace-typed"));
  }
  record_widgets(false);
  EXPECT_FALSE(field[0].has_value());
  ASSERT_TRUE(field[1].has_value());
  ASSERT_TRUE(field[2].has_value());
  // An equal top edge in the second and third frames shows that the modal has stopped moving, so a
  // click aimed from one lands in the next.
  EXPECT_EQ(field[1]->min.y, field[2]->min.y);
}

// Of 250 tool calls the state keeps the newest 200 and the table draws the
// newest 100, newest first; a capitalised "OK" is no success.
TEST(Dialogs, TheAuditTableShowsTheNewestHundred) {
  ImGuiHarness ui;
  AppState st;
  for (int i = 0; i < 250; ++i) {
    McpAuditEntry e;
    e.tool = fmt::format("t{}", i);
    // Only the last call has the capitalised outcome, so the warning checked below, the newest log
    // line, must come from it.
    e.outcome = i == 249 ? "OK" : "ok";
    st.handle_message(msg::McpAudit{e});
  }
  ASSERT_EQ(st.mcp_audit.size(), 200u);
  // Calls t0 to t49 were dropped from the front: 250 less 200 leaves t50 as the oldest.
  EXPECT_EQ(st.mcp_audit.front().tool, "t50");
  EXPECT_EQ(st.log.lines.back().level, LogLevel::Warn);
  record_widgets(true);
  ui.frame([&] { mcp_audit_list(st); });
  std::vector<std::string> rows;
  for (const auto& w : take_drawn_widgets()) {
    // The prefix audit: is six characters long; what follows it is the tool's name.
    if (w.label.starts_with("audit:")) rows.push_back(w.label.substr(6));
  }
  record_widgets(false);
  ASSERT_EQ(rows.size(), kMcpAuditShown);
  EXPECT_EQ(rows.front(), "t249");
  // A hundred rows counted down from t249 end at t150, although the state still holds calls back
  // to t50.
  EXPECT_EQ(rows.back(), "t150");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
