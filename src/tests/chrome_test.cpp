/*
 * Drives the window's panels, dialogs, shortcuts and texts in a bare ImGui context and checks the
 * messages they put into an Outbox. A simple click goes from a ClickCase through run_cases, which
 * arranges a new state, draws one part and clicks a label, to a check made by sends or
 * sends_nothing. Drawing there sees the state as const, so it changes only when a test applies a
 * message itself. Tests with hovering, dragging or keys step the frames by hand, and each input
 * has to be set before the frame that should see it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <span>

#include "imgui_fixture.h"
#include "platform/theme.h"
#include "shell/state.h"
#include "ui/graph_view.h"
#include "ui/plan_view.h"
#include "ui/result_pane.h"
#include "ui/sidebar.h"
#include "ui/snippet_dialogs.h"
#include "ui/window.h"
#include "drawn_widgets.h"
#include "widget_clicks.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::click_control;
using test::ImGuiHarness;
namespace em = explore_msg;

// Returns the state it was given, so a caller can go on setting fields in the same expression.
AppState& running(AppState& s) {
  s.server_status = ServerStatus{ServerStatus::Running{1}};
  return s;
}

// An empty arrange stands for the default state. The check is called without a test for emptiness,
// so every case has to supply one.
struct ClickCase {
  std::string name;
  std::function<void(AppState&)> arrange;
  std::string label;
  std::function<void(const Outbox&)> check;
};

void run_cases(const std::vector<ClickCase>& cases, const std::function<void(const AppState&, Outbox&)>& draw) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case keeps focus, open popups and the mouse position of one case out
    // of the next.
    ImGuiHarness ui;
    AppState st;
    if (c.arrange) c.arrange(st);
    c.check(click_control(ui, c.label, [&](Outbox& out) { draw(st, out); }));
  }
}

// Builds a check for exactly one message of the named kind and passes that message on for a look
// at its fields. The kind has to be written at the call, since it cannot be deduced from a lambda.
template <class M>
std::function<void(const Outbox&)> sends(std::function<void(const M&)> more = {}) {
  return [more](const Outbox& out) {
    // An ASSERT returns from this lambda only, which is enough to keep out[0] from being read when
    // nothing was sent.
    ASSERT_EQ(out.size(), 1u);
    const M* m = std::get_if<M>(&out[0]);
    ASSERT_NE(m, nullptr) << "message kind " << out[0].index();
    // Without a further check, the kind of the message is all that is tested.
    if (more) more(*m);
  };
}

void sends_nothing(const Outbox& out) { EXPECT_TRUE(out.empty()) << out.size() << " messages"; }

TEST(Chrome, RailClicks) {
  // The Settings button works both ways: on the Settings view it sends the way back to Explore.
  run_cases(
      {
          {"a panel tile", {}, "Snippets",
           sends<msg::TogglePanel>([](const auto& m) { EXPECT_EQ(m.panel, Panel::Snippets); })},
          {"settings from explore", {}, "Settings",
           sends<msg::SetView>([](const auto& m) { EXPECT_EQ(m.view, View::Settings); })},
          {"settings on settings", [](AppState& s) { s.prefs.view = View::Settings; }, "Settings",
           sends<msg::SetView>([](const auto& m) { EXPECT_EQ(m.view, View::Explore); })},
      },
      [](const AppState& st, Outbox& out) { side_rail(st, out); });
}

TEST(Chrome, TopBarClicks) {
  // The selected tab sends its view again and is not silent, while the Bolt cell only shows
  // something and ignores the click. The theme button is labelled with the theme it switches to.
  run_cases(
      {
          {"status cell", {}, "Status", sends<msg::SetView>([](const auto& m) { EXPECT_EQ(m.view, View::Server); })},
          {"MCP cell", {}, "MCP", sends<msg::SetView>([](const auto& m) { EXPECT_EQ(m.view, View::Mcp); })},
          {"Bolt cell", {}, "Bolt", sends_nothing},
          {"theme switch in the dark", {}, "Switch to light theme",
           sends<msg::SetTheme>([](const auto& m) { EXPECT_EQ(m.theme, ThemeChoice::Light); })},
          {"selected tab still sends", {}, "Explore",
           sends<msg::SetView>([](const auto& m) { EXPECT_EQ(m.view, View::Explore); })},
          {"server tab", {}, "Server", sends<msg::SetView>([](const auto& m) { EXPECT_EQ(m.view, View::Server); })},
      },
      [](const AppState& st, Outbox& out) { top_bar(st, out); });
}

TEST(Chrome, ServerTabsSelectInstancesAndConnections) {
  // Adds one instance and one connection beside the default instance "local", so that both kinds
  // of tab have one that is not selected.
  auto arrange = [](AppState& s) {
    Instance dev;
    dev.name = "dev";
    s.instances.list.push_back(dev);
    SavedConnection c;
    c.id = "c1";
    c.name = "films";
    s.explore.connections.push_back(c);
  };
  run_cases(
      {
          {"the selected instance still sends Select", arrange, "local \u00b7 this computer",
           sends<msg::InstanceMessage>([](const auto& m) {
             EXPECT_EQ(std::get<instance_msg::Select>(m.message).name, "local");
           })},
          {"a connection not chosen", arrange, "films",
           sends<msg::Explore>([](const auto& m) { EXPECT_EQ(std::get<em::ChooseServer>(m.message).server, "c1"); })},
          {"the chosen connection sends nothing",
           [&](AppState& s) {
             arrange(s);
             // Clicking a connection that is already chosen must not choose it again, whereas the
             // selected instance above still sends its message.
             s.explore.selected_server = "c1";
           },
           "films", sends_nothing},
      },
      [](const AppState& st, Outbox& out) { target_strip(st, out); });
}

TEST(Chrome, RunBarClicks) {
  auto with_text = [](std::string text) {
    // The text is captured by value, because the returned function is called after with_text has
    // ended.
    return [text](AppState& s) {
      running(s);
      s.explore.tab().query = text;
    };
  };
  // Run needs a running server and a text that is not blank. PROFILE accepts "RETURN 1;", so a
  // closing semicolon does not make a second statement, while "RETURN 1; RETURN 2" disables
  // EXPLAIN.
  run_cases(
      {
          {"run", with_text("RETURN 1"), "Run  Ctrl \u21b5", sends<msg::Explore>([](const auto& m) {
             EXPECT_TRUE(std::holds_alternative<em::Run>(m.message));
           })},
          {"profile", with_text("RETURN 1;"), "PROFILE", sends<msg::Explore>([](const auto& m) {
             EXPECT_EQ(std::get<em::RunAs>(m.message).keyword, "PROFILE");
           })},
          {"two statements cannot be explained", with_text("RETURN 1; RETURN 2"), "EXPLAIN", sends_nothing},
          {"a blank editor cannot run", with_text("  \n"), "Run  Ctrl \u21b5", sends_nothing},
          {"the server stopped: the override disables run", [](AppState& s) { s.explore.tab().query = "RETURN 1"; },
           "Run  Ctrl \u21b5", sends_nothing},
          {"cancel while running",
           [&](AppState& s) {
             with_text("RETURN 1")(s);
             // A running query puts Cancel into the bar, so this case looks for that label and not
             // for Run.
             s.explore.tab().outcome = TabOutcome::running_now();
           },
           "Cancel  Esc", sends<msg::Explore>([](const auto& m) {
             EXPECT_TRUE(std::holds_alternative<em::Cancel>(m.message));
           })},
      },
      [](const AppState& st, Outbox& out) { run_bar(st, out); });
}

TEST(Chrome, QueryColumnTabClicks) {
  auto two_tabs = [](AppState& s) {
    s.explore.open_tab("RETURN 2", std::nullopt);
    // This field holds a tab's id and not its index. The first tab has id 1 and the opened one id
    // 2, so the tab that is clicked is not the current one.
    s.explore.current_tab = 1;
  };
  auto draw = [](const AppState& st, Outbox& out) { query_tabs_strip(st, out); };
  // The close glyph lies on the tab itself, so its case also shows that closing does not select
  // the tab as well.
  run_cases(
      {
          // An untitled tab shows its query's words.
          {"another tab", two_tabs, "RETURN 2", sends<msg::Explore>([](const auto& m) {
             EXPECT_EQ(std::get<em::SelectTab>(m.message).tab_id, 2u);
           })},
          {"its close glyph", two_tabs, "Close RETURN 2", sends<msg::Explore>([](const auto& m) {
             EXPECT_EQ(std::get<em::CloseTab>(m.message).tab_id, 2u);
           })},
          {"a new tab", {}, "New query tab", sends<msg::Explore>([](const auto& m) {
             EXPECT_TRUE(std::holds_alternative<em::NewTab>(m.message));
           })},
      },
      draw);
}

// The editor of the query column: the one-shot requests, typing, Ctrl+S
// and Escape.
class QueryColumn : public ::testing::Test {
 protected:
  // The harness member is constructed before this body runs, so GetIO already has a context.
  QueryColumn() {
    // The keys ImGui's text fields read, mapped as the GLFW backend maps them.
    ImGuiIO& io = ImGui::GetIO();
    // ImGui looks a named key up through this map, so the tests can press Escape by setting
    // KeysDown[256].
    io.KeyMap[ImGuiKey_Escape] = 256;
    io.KeyMap[ImGuiKey_Enter] = 257;
  }
  // Returns the messages without applying them, so the state stays as it was until the test calls
  // apply.
  Outbox frame() {
    Outbox out;
    ui.frame([&] { connection_status(st, out); });
    return out;
  }
  // An ImGui id is hashed together with the ids of the window around it, so it has to be computed
  // inside a frame, where the editor itself is drawn. The tab's id is part of the name, which
  // gives each tab an editor of its own.
  ImGuiID editor_id() {
    ImGuiID id = 0;
    ui.frame([&] {
      Outbox ignored;
      connection_status(st, ignored);
      id = ImGui::GetID(fmt::format("##query-editor{}", st.explore.tab().id).c_str());
    });
    return id;
  }
  void apply(const Outbox& out) {
    for (const auto& m : out) st.handle_message(m);
  }
  ImGuiHarness ui;
  AppState st;
};

TEST_F(QueryColumn, ServesItsRequestsAndTakesTyping) {
  st.focus_editor = true;
  st.editor_cursor_request = true;
  const Outbox served = frame();
  // Each request is answered with its own message, and drawing does not clear it. Until the
  // answers are applied, the next frame would serve both again.
  ASSERT_EQ(served.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<msg::EditorCursorServed>(served[0]));
  EXPECT_TRUE(std::holds_alternative<msg::EditorFocused>(served[1]));
  apply(served);
  EXPECT_FALSE(st.focus_editor);
  EXPECT_FALSE(st.editor_cursor_request);
  const ImGuiID id = editor_id();
  EXPECT_EQ(ImGui::GetActiveID(), id) << "the focus request did not reach the editor";
  // Characters wait in ImGui's queue and go to the active field in the next frame, so the focus
  // has to be there first.
  ImGui::GetIO().AddInputCharacter('x');
  const Outbox typed = frame();
  ASSERT_EQ(typed.size(), 1u);
  const auto& set = std::get<em::SetQuery>(std::get<msg::Explore>(typed[0]).message);
  // Only the length and the letter are checked, as the place of the caret is not what this test is
  // about.
  EXPECT_EQ(set.text.size(), kStartingQuery.size() + 1);
  EXPECT_NE(set.text.find('x'), std::string::npos);
  // A frame without a request sends nothing more.
  apply(typed);
  // The new text is in the state now, so the editor and the state agree and there is no change
  // left to send.
  EXPECT_TRUE(frame().empty());
}

TEST_F(QueryColumn, CtrlSSavesOnlyAWrittenQuery) {
  struct Case {
    std::string query;
    bool shift;
    bool saves;
  };
  // Shift rules the save out, because Ctrl+Shift+S is the shortcut for a new snippet.
  const Case cases[] = {{"RETURN 1", false, true}, {"  \n ", false, false}, {"RETURN 1", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + (c.shift ? " with shift" : ""));
    st.explore.tab().query = c.query;
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = true;
    io.KeyShift = c.shift;
    io.KeysDown[83] = true;
    const Outbox out = frame();
    io.KeysDown[83] = false;
    io.KeyCtrl = io.KeyShift = false;
    // A frame with the keys up, so that the next case counts as a new press and not as a key still
    // held.
    frame();
    // Looks for the save among all messages, so others in the same frame do not disturb the
    // result.
    const bool saved = std::any_of(out.begin(), out.end(), [](const Message& m) {
      const auto* e = std::get_if<msg::Explore>(&m);
      return e && std::holds_alternative<em::SaveSnippet>(e->message);
    });
    EXPECT_EQ(saved, c.saves);
  }
}

TEST_F(QueryColumn, AnEscapeTheEditorTookDoesNotCancel) {
  running(st);
  st.explore.tab().outcome = TabOutcome::running_now();
  auto cancels = [](const Outbox& out) {
    return std::any_of(out.begin(), out.end(), [](const Message& m) {
      const auto* e = std::get_if<msg::Explore>(&m);
      return e && std::holds_alternative<em::Cancel>(e->message);
    });
  };
  auto press_escape = [&] {
    ImGui::GetIO().KeysDown[256] = true;
    const Outbox out = frame();
    ImGui::GetIO().KeysDown[256] = false;
    // Lets ImGui see the release; without this frame the second Escape would be the first one
    // still held.
    frame();
    return out;
  };
  st.focus_editor = true;
  // Applying the answer clears the focus request. If it stayed set, the editor would be focused
  // again and the second Escape would never reach the query.
  apply(frame());
  ASSERT_EQ(ImGui::GetActiveID(), editor_id());
  EXPECT_FALSE(cancels(press_escape())) << "the editor's Escape also cancelled the query";
  // The first Escape only leaves the editor, and with no active field the next one is free to
  // cancel.
  EXPECT_EQ(ImGui::GetActiveID(), 0u);
  EXPECT_TRUE(cancels(press_escape()));
}

TEST(Chrome, SidePanelsResizeByTheirEdgeWithinTheirRangeAndKeepTheirWidth) {
  // Declared outside the block, since the saved settings have to outlive the context they come
  // from.
  std::string kept;
  {
    ImGuiHarness ui;
    // ImGui resizes windows by their edges only when the back end says that it can change the
    // mouse cursor.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
    AppState st;
    running(st);
    st.explore.server_description = "Quarvel/0.5.3";
    Outbox out;
    auto frame = [&] { ui.raw_frame([&] { draw_window(st, out); }); };
    // The window is found by name and exists only once it has been drawn, so a frame has to come
    // first.
    auto width = [](const char* id) { return ImGui::FindWindowByName(id)->SizeFull.x; };
    frame();
    frame();
    ASSERT_FLOAT_EQ(width("sidebar"), 250.0f);
    ASSERT_FLOAT_EQ(width("info"), 330.0f);
    // Drags an edge from x by dx in steps, a frame each.
    auto drag = [&](float x, float dx) {
      const float y = 400.0f;
      // Hovers first, so that the edge is already under the mouse when the button goes down.
      ui.mouse(ImVec2(x, y), false);
      frame();
      ui.mouse(ImVec2(x, y), true);
      frame();
      // Moves in quarters with the button held: a drag by 60 goes 15 pixels in each frame.
      for (int i = 1; i <= 4; ++i) {
        ui.mouse(ImVec2(x + dx * static_cast<float>(i) / 4.0f, y), true);
        frame();
      }
      ui.mouse(ImVec2(x + dx, y), false);
      frame();
      ui.mouse(ImVec2(-100, -100), false);
      frame();
    };
    // The sidebar begins at x = 46 and is 250 wide, so 294 lies two pixels inside its right edge.
    const float sidebar_edge = 46.0f + 250.0f - 2.0f;
    drag(sidebar_edge, 60.0f);
    EXPECT_NEAR(width("sidebar"), 310.0f, 1.0f);
    // From 310 this would reach 510, but the sidebar stops at its largest width of 380.
    drag(46.0f + width("sidebar") - 2.0f, 200.0f);
    EXPECT_FLOAT_EQ(width("sidebar"), 380.0f);
    // The information panel grows to the left and stays at the right edge.
    drag(1480.0f - 330.0f + 2.0f, -100.0f);
    EXPECT_NEAR(width("info"), 430.0f, 1.0f);
    // The left edge moved, and the right one must still be at 1480, the width of the window.
    EXPECT_NEAR(ImGui::FindWindowByName("info")->Pos.x + width("info"), 1480.0f, 0.5f);
    // From 430 a drag of 400 to the right would leave 30; the panel stops at its smallest width of
    // 240.
    drag(1480.0f - width("info") + 2.0f, 400.0f);
    EXPECT_FLOAT_EQ(width("info"), 240.0f);
    // No message: the widths are the toolkit's, not the state's.
    EXPECT_TRUE(out.empty()) << out.size();
    std::size_t n = 0;
    // The call returns a pointer to memory of this context, so the text is copied into a string
    // before the harness goes.
    kept = ImGui::SaveIniSettingsToMemory(&n);
  }
  // A new run with the toolkit's kept memory starts at those widths.
  ImGuiHarness ui;
  // Loaded before the first frame, because a window takes up its saved size when it is created.
  ImGui::LoadIniSettingsFromMemory(kept.data(), kept.size());
  AppState st;
  running(st);
  st.explore.server_description = "Quarvel/0.5.3";
  Outbox out;
  ui.raw_frame([&] { draw_window(st, out); });
  EXPECT_FLOAT_EQ(ImGui::FindWindowByName("sidebar")->SizeFull.x, 380.0f);
  EXPECT_FLOAT_EQ(ImGui::FindWindowByName("info")->SizeFull.x, 240.0f);
}

// The Explore sidebar: hover a row, then click one of its controls (hover
// buttons show only while the row is hovered or selected).
Outbox hover_and_click(ImGuiHarness& ui, const std::string& row, const std::string& label,
                       const std::function<void(Outbox&)>& draw) {
  // Finds the row, puts the mouse on it, looks for the control again and only then clicks. A
  // missing row or control fails the test and returns an empty outbox.
  record_widgets(true);
  Outbox ignored;
  auto find = [&](const std::string& name) -> std::optional<DrawnWidget> {
    ui.frame([&] { draw(ignored); });
    take_drawn_widgets();
    // Only the second frame is read: the first lets the new mouse position take effect, so that
    // buttons shown on hover are there to be found.
    ui.frame([&] { draw(ignored); });
    std::optional<DrawnWidget> found;
    for (auto& w : take_drawn_widgets()) {
      if (w.label == name) found = w;
    }
    return found;
  };
  auto centre = [](const DrawnWidget& w) { return ImVec2((w.min.x + w.max.x) / 2, (w.min.y + w.max.y) / 2); };
  Outbox out;
  const auto r = find(row);
  EXPECT_TRUE(r.has_value()) << "no row " << row;
  if (!r) return out;
  // Rightmost point of the row first, where the hover buttons sit.
  ui.mouse(ImVec2(r->max.x - 10.0f, centre(*r).y), false);
  // Searched with the mouse on the row, as the control may not have been drawn before. If the
  // label is the row's own, this finds the row again.
  const auto target = find(label);
  EXPECT_TRUE(target.has_value()) << "no control " << label << " on " << row;
  if (!target) return out;
  const ImVec2 at = centre(*target);
  // Hovering, pressing and releasing take a frame each, and all three write to the same outbox, so
  // a message sent twice is noticed.
  ui.mouse(at, false);
  ui.frame([&] { draw(out); });
  ui.mouse(at, true);
  ui.frame([&] { draw(out); });
  ui.mouse(at, false);
  ui.frame([&] { draw(out); });
  ui.mouse(ImVec2(-100, -100), false);
  ui.frame([&] { draw(ignored); });
  record_widgets(false);
  return out;
}

// Fills each panel with at least one row: the instance "dev" beside the default "local", a
// connection, a history entry and a snippet in a collection.
AppState& with_sidebar_rows(AppState& s) {
  Instance dev;
  dev.name = "dev";
  dev.bolt_port = 7690;
  s.instances.list.push_back(dev);
  SavedConnection c;
  c.id = "c1";
  c.name = "films";
  c.endpoint = "bolt://films.example:7687";
  s.explore.connections.push_back(c);
  // The query holds a line break and an indent, while its row is looked up as "RETURN 1", so the
  // label has to draw the white space together.
  s.explore.history.entries.push_back(HistoryEntry{"RETURN\n  1", "", 1'700'000'000'000, false});
  Collection col;
  col.id = "k1";
  col.name = "Mine";
  Snippet sn;
  sn.id = "s1";
  sn.name = "top";
  sn.query = "RETURN 2";
  col.snippets.push_back(sn);
  s.explore.library.collections = {col};
  return s;
}

TEST(Chrome, SidebarRowsSendTheirMessages) {
  struct Case {
    std::string name;
    Panel panel;
    std::function<void(AppState&)> arrange;
    std::string row;
    std::string label;
    std::function<void(const Outbox&)> check;
  };
  // The instance message's kind, checked before it is read.
  auto instance_msg_is = [](auto check) {
    return sends<msg::InstanceMessage>([check](const auto& m) { check(m.message); });
  };

  // The row is what gets hovered and the label what gets clicked; where both are the same, the row
  // itself is the control. A case that sends nothing still needs its control on the screen,
  // because hover_and_click fails when it cannot find it.
  const Case cases[] = {
      {"select another instance", Panel::Servers, {}, "Instance dev", "Instance dev",
       instance_msg_is([](const InstanceMsg& m) { EXPECT_EQ(std::get<instance_msg::Select>(m).name, "dev"); })},
      {"the active instance sends nothing", Panel::Servers, {}, "Instance local", "Instance local", sends_nothing},
      {"start another instance", Panel::Servers, {}, "Instance dev", "Start dev",
       instance_msg_is([](const InstanceMsg& m) { EXPECT_EQ(std::get<instance_msg::SelectAndStart>(m).name, "dev"); })},
      {"stop the running one", Panel::Servers, [](AppState& s) { running(s); }, "Instance local", "Stop local",
       sends<msg::StopServer>()},
      {"stopping: no start", Panel::Servers,
       [](AppState& s) { s.server_status = ServerStatus{ServerStatus::Stopping{}}; }, "Instance local", "Start local",
       sends_nothing},
      {"edit", Panel::Servers, {}, "Instance dev", "Rename or delete dev",
       instance_msg_is([](const InstanceMsg& m) { EXPECT_EQ(std::get<instance_msg::OpenEdit>(m).name, "dev"); })},
      {"delete", Panel::Servers, {}, "Instance dev", "Delete dev",
       instance_msg_is([](const InstanceMsg& m) { EXPECT_EQ(std::get<instance_msg::AskDelete>(m).name, "dev"); })},
      {"the only instance cannot be deleted", Panel::Servers,
       [](AppState& s) { s.instances.list.erase(s.instances.list.begin() + 1); }, "Instance local", "Delete local",
       sends_nothing},
      {"choose a connection", Panel::Servers, {}, "Connection films", "Connection films",
       sends<msg::Explore>([](const auto& m) { EXPECT_EQ(std::get<em::ChooseServer>(m.message).server, "c1"); })},
      {"edit a connection", Panel::Servers, {}, "Connection films", "Edit films",
       sends<msg::Explore>([](const auto& m) {
         EXPECT_EQ(std::get<em::OpenConnectionForm>(m.message).connection_id, "c1");
       })},
      {"remove a connection", Panel::Servers, {}, "Connection films", "Remove films",
       sends<msg::Explore>([](const auto& m) {
         EXPECT_EQ(std::get<em::DeleteConnection>(m.message).connection_id, "c1");
       })},
      {"refresh", Panel::Servers, {}, "Instance local", "Refresh databases",
       sends<msg::Explore>([](const auto& m) { EXPECT_TRUE(std::holds_alternative<em::RefreshDatabases>(m.message)); })},
      {"open a history entry", Panel::History, {}, "Load from history: RETURN 1", "Load from history: RETURN 1",
       sends<msg::Explore>([](const auto& m) { EXPECT_EQ(std::get<em::OpenHistoryEntry>(m.message).index, 0u); })},
      {"remove a history entry", Panel::History, {}, "Load from history: RETURN 1", "Remove history entry 1",
       sends<msg::Explore>([](const auto& m) { EXPECT_EQ(std::get<em::RemoveHistoryEntry>(m.message).index, 0u); })},
      {"open a snippet", Panel::Snippets, {}, "Snippet top in Mine", "Snippet top in Mine",
       sends<msg::Explore>([](const auto& m) { EXPECT_EQ(std::get<em::OpenSnippet>(m.message).snippet.snippet_id, "s1"); })},
      {"delete a snippet", Panel::Snippets, {}, "Snippet top in Mine", "Delete snippet top in Mine",
       sends<msg::Explore>([](const auto& m) { EXPECT_EQ(std::get<em::RemoveSnippet>(m.message).snippet.snippet_id, "s1"); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImGuiHarness ui;
    AppState st;
    with_sidebar_rows(st);
    st.prefs.panel = c.panel;
    // Runs after the rows are added, so a case can take one away, as the one with a single
    // instance does.
    if (c.arrange) c.arrange(st);
    const Outbox out = hover_and_click(ui, c.row, c.label, [&](Outbox& out) { sidebar_filter(st, out); });
    try {
      // The checks read nested variants with std::get, which throws on another kind. Catching that
      // here makes it a failure of this case and lets the loop go on.
      c.check(out);
    } catch (const std::bad_variant_access&) {
      ADD_FAILURE() << "another message kind: " << (out.empty() ? -1 : static_cast<int>(out[0].index()));
    }
  }
}

TEST(Chrome, InstancesAreAddedRenamedAndReorderedFromTheServersPanel) {
  ImGuiHarness ui;
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_Escape] = 256;
  io.KeyMap[ImGuiKey_Enter] = 257;
  AppState st;
  with_sidebar_rows(st);
  // All steps of this test share one harness and one state, because the menu has to stay open from
  // one click to the next.
  auto draw = [&](Outbox& out) { sidebar_filter(st, out); };
  // "+ Add" opens its menu; "New local instance…" opens the form.
  EXPECT_TRUE(click_control(ui, "+ Add", draw).empty());
  {
    // Works only because the click before it left the menu open; the entry is not drawn otherwise.
    const Outbox out = click_control(ui, "New local instance\u2026", draw);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<instance_msg::OpenNew>(std::get<msg::InstanceMessage>(out[0]).message));
  }
  // Its "Remote" preset opens the connection form and closes the menu.
  EXPECT_TRUE(click_control(ui, "Add server", draw).empty());
  {
    const Outbox out = click_control(ui, "Remote connection\u2026", draw);
    ASSERT_EQ(out.size(), 1u);
    const auto& form = std::get<em::OpenConnectionForm>(std::get<msg::Explore>(out[0]).message);
    EXPECT_EQ(form.preset, 2);
    // No id means a new connection and not the editing of a kept one.
    EXPECT_FALSE(form.connection_id.has_value());
    // The preset replaces the menu, so no popup may be left over the sidebar.
    EXPECT_FALSE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
  }
  // A double click on the active instance begins its rename.
  record_widgets(true);
  Outbox out;
  ui.frame([&] { draw(out); });
  // Both places are read once and used for the double click and for the drag; they stay right
  // because the order of the rows does not change in between.
  std::optional<DrawnWidget> local, dev;
  for (auto& w : take_drawn_widgets()) {
    if (w.label == "Instance local") local = w;
    if (w.label == "Instance dev") dev = w;
  }
  record_widgets(false);
  ASSERT_TRUE(local && dev);
  // Left of the middle, to stay clear of the buttons that appear at the row's right end.
  const ImVec2 at((local->min.x + local->max.x) / 2 - 40.0f, (local->min.y + local->max.y) / 2);
  // One frame to hover, then two presses and releases on the same spot, close enough together for
  // ImGui to count a double click.
  for (bool down : {false, true, false, true, false}) {
    ui.mouse(at, down);
    ui.frame([&] { draw(out); });
  }
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(std::get<msg::BeginRename>(out.back()).target, (RenameTarget{RenameTarget::Instance{"local"}}));
  // The field takes the focus; Enter commits, Escape cancels.
  for (const auto& [key, commits] : {std::pair{257, true}, std::pair{256, false}}) {
    SCOPED_TRACE(key);
    // Set by hand, since this test does not apply the BeginRename message to the state.
    st.rename = RenameEdit{"local", RenameTarget{RenameTarget::Instance{"local"}}};
    out.clear();
    ui.mouse(ImVec2(-100, -100), false);
    ui.frame([&] { draw(out); });
    // The first frame draws the field and asks for the focus; the typed character needs the field
    // to have it already.
    ui.frame([&] { draw(out); });
    io.AddInputCharacter('2');
    ui.frame([&] { draw(out); });
    ASSERT_EQ(out.size(), 1u);
    // The text is "2" and not "local2", so taking the focus has selected the old name.
    EXPECT_EQ(std::get<msg::SetRenameText>(out[0]).text, "2") << "the name was not selected for replacing";
    out.clear();
    io.KeysDown[key] = true;
    ui.frame([&] { draw(out); });
    io.KeysDown[key] = false;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::holds_alternative<msg::CommitRename>(out[0]), commits);
    EXPECT_EQ(std::holds_alternative<msg::CancelRename>(out[0]), !commits);
    st.rename.reset();
    // Draws once without the field, so that the next round's field is a new one and takes the
    // focus again.
    ui.frame([&] { draw(out); });
  }
  // Dragging dev onto the upper half of local puts it first.
  out.clear();
  const ImVec2 from((dev->min.x + dev->max.x) / 2 - 40.0f, (dev->min.y + dev->max.y) / 2);
  // Four pixels below the top of "local", which is in its upper half and so means a place before
  // it.
  const ImVec2 to(from.x, local->min.y + 4.0f);
  ui.mouse(from, false);
  ui.frame([&] { draw(out); });
  // The first turn presses without moving, and six more carry the row over, so ImGui sees a
  // movement with the button held and not a jump.
  for (int i = 0; i <= 6; ++i) {
    ui.mouse(ImVec2(from.x, from.y + (to.y - from.y) * static_cast<float>(i) / 6.0f), true);
    ui.frame([&] { draw(out); });
  }
  ui.mouse(to, false);
  ui.frame([&] { draw(out); });
  // A further frame after the drop, to show that the move is sent once only.
  ui.frame([&] { draw(out); });
  ASSERT_EQ(out.size(), 1u) << "messages " << out.size();
  const auto& move = std::get<instance_msg::Move>(std::get<msg::InstanceMessage>(out[0]).message);
  EXPECT_EQ(move.name, "dev");
  EXPECT_EQ(move.drop, 0u);
  // Applies the message too, so the test covers what the state makes of the drop place as well as
  // the number itself.
  st.handle_message(out[0]);
  EXPECT_EQ(st.instances.list.front().name, "dev");
}

TEST(Chrome, ToolbarSnippetButtonsFollowTheTabsLink) {
  // Links the tab to a snippet whose query is "RETURN 1". With that same text the tab is
  // unchanged, and with any other it counts as edited.
  auto linked = [](std::string text) {
    return [text](AppState& s) {
      Collection c;
      c.id = "c1";
      c.name = "Mine";
      Snippet sn;
      sn.id = "s2";
      sn.name = "top";
      sn.query = "RETURN 1";
      c.snippets.push_back(sn);
      s.explore.library.collections = {c};
      s.explore.tab().link = SnippetLink{"c1", "s2"};
      s.explore.tab().query = text;
    };
  };
  // The button shows a number only for a text that reads as a map with entries. A broken text, a
  // list and an empty map all leave the plain label, which still opens the parameters.
  run_cases(
      {
          {"linked and unchanged: Save is disabled", linked("RETURN 1"), "Save", sends_nothing},
          {"linked and edited", linked("RETURN 2"), "Save", sends<msg::Explore>([](const auto& m) {
             EXPECT_TRUE(std::holds_alternative<em::SaveSnippet>(m.message));
           })},
          {"the link's snippet is gone", [&](AppState& s) {
             linked("RETURN 2")(s);
             // The tab keeps its link, but the link now leads nowhere, so the toolbar has to offer
             // a new snippet and not a save.
             s.explore.library.collections[0].snippets.clear();
           },
           "+ Snippet", sends<msg::Explore>([](const auto& m) {
             EXPECT_TRUE(std::holds_alternative<em::OpenSnippetForm>(m.message));
           })},
          {"clear editor", {}, "Clear editor", sends<msg::Explore>([](const auto& m) {
             EXPECT_EQ(std::get<em::SetQuery>(m.message).text, "");
           })},
          // The parameters button counts the entries the text reads to.
          {"three parameters", [](AppState& s) { s.explore.tab().params = "{a: 1, b: 'x', // c\n c: [1, 2]}"; },
           "Params (3)", sends<msg::Explore>([](const auto& m) {
             EXPECT_TRUE(std::holds_alternative<em::ToggleParams>(m.message));
           })},
          {"a key written twice counts once", [](AppState& s) { s.explore.tab().params = "{a: 1, a: 2}"; },
           "Params (1)", sends<msg::Explore>([](const auto& m) {
             EXPECT_TRUE(std::holds_alternative<em::ToggleParams>(m.message));
           })},
          {"an unreadable text", [](AppState& s) { s.explore.tab().params = "{a: 1,"; }, "Params",
           sends<msg::Explore>([](const auto& m) { EXPECT_TRUE(std::holds_alternative<em::ToggleParams>(m.message)); })},
          {"not a map", [](AppState& s) { s.explore.tab().params = "[1, 2, 3]"; }, "Params",
           sends<msg::Explore>([](const auto& m) { EXPECT_TRUE(std::holds_alternative<em::ToggleParams>(m.message)); })},
          {"an empty map", [](AppState& s) { s.explore.tab().params = " {} "; }, "Params",
           sends<msg::Explore>([](const auto& m) { EXPECT_TRUE(std::holds_alternative<em::ToggleParams>(m.message)); })},
      },
      [](const AppState& st, Outbox& out) { editor_toolbar(st, out); });
}

TEST(Chrome, BackupRowsNeedTheRightServerState) {
  struct Case {
    std::function<void(AppState&)> arrange;
    // An empty value means the row can be used; otherwise it is the reason shown for refusing.
    std::optional<std::string> snapshot, archive;
  };
  // The first two rows need a running server and the archive needs a stopped one. While the server
  // is stopping, or another transfer runs, neither works, and both give the same reason.
  const Case cases[] = {
      {{}, "Start the server first.", std::nullopt},
      {[](AppState& s) { s.server_status = ServerStatus{ServerStatus::Error{"x"}}; }, "Start the server first.", std::nullopt},
      {[](AppState& s) { running(s); }, std::nullopt, "Stop the server first."},
      {[](AppState& s) { s.server_status = ServerStatus{ServerStatus::Stopping{}}; }, "Waiting for the server\u2026",
       "Waiting for the server\u2026"},
      {[](AppState& s) {
         running(s);
         s.transfers.add(TransferRequest{TransferRequest::ArchiveInstance{"/x.tar.gz"}});
       },
       "Another backup or import is running.", "Another backup or import is running."},
  };
  for (const auto& c : cases) {
    AppState st;
    if (c.arrange) c.arrange(st);
    // Rows 0 and 1 work on a running server and share a reason; row 2 is the archive, with the
    // opposite need.
    EXPECT_EQ(backup_row_reason(st, 0), c.snapshot);
    EXPECT_EQ(backup_row_reason(st, 1), c.snapshot);
    EXPECT_EQ(backup_row_reason(st, 2), c.archive);
  }
  run_cases(
      {
          {"stopped: backups ignore clicks", {}, "Back up now", sends_nothing},
          {"running: back up", [](AppState& s) { running(s); }, "Back up now",
           sends<msg::ChooseTransferFile>([](const auto& m) { EXPECT_EQ(m.request.kind, FileRequestKind::BackupLocal); })},
          {"running: dump import", [](AppState& s) { running(s); }, "Neo4j dump\u2026",
           sends<msg::ChooseTransferFile>([](const auto& m) { EXPECT_EQ(m.request.kind, FileRequestKind::ImportDump); })},
          {"stopped: archive", {}, "Restore archive\u2026", sends<msg::ChooseTransferFile>([](const auto& m) {
             EXPECT_EQ(m.request.kind, FileRequestKind::RestoreArchive);
           })},
      },
      [](const AppState& st, Outbox& out) { backup_restore_section(st, out); });
  // Each pair reads left to right: the restore, then the backup.
  ImGuiHarness ui;
  AppState st;
  record_widgets(true);
  Outbox out;
  ui.frame([&] { backup_restore_section(st, out); });
  std::map<std::string, float> x;
  // Keeps the left edge of each control by its label. A label that was not drawn makes at() throw
  // below, which fails the test.
  for (const auto& w : take_drawn_widgets()) x[w.label] = w.min.x;
  record_widgets(false);
  EXPECT_LT(x.at("Restore\u2026"), x.at("Back up now"));
  EXPECT_LT(x.at("Run script\u2026"), x.at("Neo4j dump\u2026"));
  EXPECT_LT(x.at("Restore archive\u2026"), x.at("Archive\u2026"));
}

TEST(Chrome, McpButtons) {
  // Starting depends on the database server, not only on the MCP state. During the start the
  // button already reads Stop but stays disabled until the MCP server runs.
  run_cases(
      {
          {"server stopped: start is disabled", {}, "Start MCP", sends_nothing},
          {"server running", [](AppState& s) { running(s); }, "Start MCP", sends<msg::StartMcp>()},
          {"starting: stop is disabled",
           [](AppState& s) {
             running(s);
             s.mcp_status.state = McpStatus::Starting{};
           },
           "Stop MCP", sends_nothing},
          {"running: stop",
           [](AppState& s) {
             running(s);
             s.mcp_status.state = McpStatus::Running{"127.0.0.1:7688"};
           },
           "Stop MCP", sends<msg::StopMcp>()},
      },
      [](const AppState& st, Outbox& out) { mcp_server_section(st, out); });
  // No password is known in this state, so the copied command holds a note on what to put there
  // and no encoded value.
  run_cases({{"refresh while off", {}, "Refresh tools", sends_nothing},
             {"refresh while on", [](AppState& s) { s.mcp_status.state = McpStatus::Running{"127.0.0.1:7688"}; },
              "Refresh tools", sends<msg::RefreshMcpTools>()},
             {"copy a config", {}, "Copy Claude Code", sends<msg::CopyToClipboard>([](const auto& m) {
                EXPECT_EQ(m.text,
                          "claude mcp add --transport http quarvel http://127.0.0.1:7688/mcp --header \"Authorization: "
                          "Basic <base64 of mcp:password>\"");
              })}},
            [](const AppState& st, Outbox& out) {
              // Refresh and Copy belong to different parts, so both are drawn, and one table can
              // serve them.
              mcp_tools_section(st, out);
              mcp_page(st, out);
            });
}

// On a page as narrow as the server and MCP pages get at a large zoom,
// every text and control stays inside the card it is drawn in, as the
// window draws them: long texts wrap before the buttons at their right,
// which stay whole, and a cut word ends with an ellipsis.
TEST(Chrome, PagesWrapTheirTextsBeforeTheirButtonsOnANarrowPage) {
  ImGuiHarness ui;
  // Narrow on purpose; the long texts set up below would all fit on a wide page and prove nothing.
  ImGui::GetIO().DisplaySize = ImVec2(520, 920);
  AppState st;
  running(st);
  st.mcp_status.state = McpStatus::Failed{
      "could not listen on 127.0.0.1:7692: the address is already in use by another program on this computer"};
  st.mcp_tools.tools = std::vector<McpTool>{
      {"read-cypher", "Runs a read-only Cypher query against the database and returns at most max_rows rows as JSON."}};
  using Job = TransferRequest::DatabaseJob;
  // Filed under the page on show, because transfers_list leaves out the transfers of other pages.
  const auto script = st.transfers.add(
      TransferRequest{Job{std::nullopt, Job::Kind::RunScript, "/home/ada/imports/the-whole-film-catalogue-of-2026.cypher"}},
      st.page_place());
  st.transfers.finish(script, Transfer::Done{"Ran 1204 statements from /home/ada/imports/the-whole-film-catalogue-of-2026"
                                             ".cypher; 2 failed",
                                             {"line 14: Invalid input 'RETRUN': expected a clause such as MATCH, RETURN "
                                              "or WITH (line 14, column 1 (offset: 212))"}});
  const auto failed = st.transfers.add(
      TransferRequest{TransferRequest::ArchiveInstance{"/media/backups/an-instance-archive-with-a-long-name.tar.gz"}},
      st.page_place());
  st.transfers.finish(failed, Transfer::Failed{"could not write /media/backups/an-instance-archive-with-a-long-name.tar.gz: "
                                               "no space left on device"});
  PlanNode plan_root;
  // Builds the plan from the leaf upwards: depth 6 comes first and each later node takes the tree
  // so far as its child, which gives seven levels with depth 0 as the root.
  for (int depth = 6; depth >= 0; --depth) {
    PlanNode n;
    n.operator_type = fmt::format("NodeIndexSeekByRange{}", depth);
    n.db_hits = 123456;
    n.rows = 123456;
    n.time = 987654;  // "988 µs", the widest time
    // The first node has no child, as plan_root is still an unfilled node at that point.
    if (depth < 6) n.children.push_back(std::move(plan_root));
    plan_root = std::move(n);
  }
  const Plan plan{plan_root, true};
  std::vector<PlanRow> plan_rows;
  flatten_plan(plan.root, 0, plan_rows);
  st.prefs.panel = Panel::Snippets;
  st.explore.list_error = "Neo.ClientError.Security.Forbidden: the user quarvel_reader may not list the databases of this server";
  const std::string long_query =
      "MATCH (person:Person)-[:ACTED_IN]->(film:Film)<-[:DIRECTED]-(director:Person) WHERE film.released > 2000\n"
      "  RETURN person.name, film.title, director.name\nORDER BY film.released\nLIMIT 25\n// and a fifth line";
  GraphForm graph_form;
  graph_form.body = GraphForm::Delete{"Person Ada", ElementRef{ElementKind::Node, 1}};
  graph_form.error = "Neo.ClientError.Schema.ConstraintValidationFailed: Cannot delete node<1>, because it still has "
                     "relationships. To delete this node, you must first delete its relationships.";
  struct Page {
    const char* name;
    std::function<void(Outbox&)> draw;
    // The sidebar's parts get 240 pixels, since measured against the whole card their texts would
    // have too much room.
    float room = 0;  // 0: the card's
  };
  constexpr float kSidebar = 240;
  const Page pages[] = {
      {"backup", [&](Outbox& out) { backup_restore_section(st, out); }},
      {"transfers", [&](Outbox&) { transfers_list(st); }},
      {"mcp server", [&](Outbox& out) { mcp_server_section(st, out); }},
      {"mcp clients", [&](Outbox& out) { mcp_page(st, out); }},
      {"mcp tools", [&](Outbox& out) { mcp_tools_section(st, out); }},
      {"keyboard", [&](Outbox&) { keyboard_grid(); }},
      {"script failure",
       [&](Outbox& out) {
         failure_panel("statement 2 of 3 (starting on line 4) failed after 1 completed: Variable `nmae` not defined "
                       "(line 4, column 8 (offset: 61))\n\"RETURN nmae.supercalifragilisticexpialidocious\"\n        ^",
                       out);
       }},
      {"profile", [&](Outbox&) { plan_cards(plan_rows, plan, 123456); }},
      {"snippets hint", [&](Outbox& out) { explore_sidebar(st, out); }, kSidebar},
      {"database list error", [&](Outbox& out) { database_list(st, out); }, kSidebar},
      {"snippet preview", [&](Outbox&) { snippet_preview(long_query, 400.0f); }},
      {"graph form error",
       [&](Outbox&) {
         bool close = false;
         GraphFormSubmission submission;
         graph_form_view(graph_form, submission, close);
       }},
  };
  for (const auto& [name, draw, room] : pages) {
    float past = 0;
    Outbox out;
    // Drawn twice, and the second result replaces the first, so what counts is the layout after
    // ImGui has measured the contents.
    for (int frame = 0; frame < 2; ++frame) {
      ui.frame([&] {
        section_card("01", "Page", "", [&] {
          // The edge to keep is either so many pixels from the cursor or the right side of the
          // card's own work area.
          const float right = room > 0 ? ImGui::GetCursorScreenPos().x + room : ImGui::GetCurrentWindow()->WorkRect.Max.x;
          with_right_edge(right, [&] { past = test::group_overrun([&] { draw(out); }); });
        });
      });
    }
    // Half a pixel is allowed for rounding.
    EXPECT_LE(past, 0.5f) << name;
  }
  // The longest chord keeps a gap before what it does.
  record_widgets(true);
  ui.frame([] { keyboard_grid(); });
  const auto widgets = take_drawn_widgets();
  record_widgets(false);
  const std::string chord = "Ctrl+Plus / Ctrl+Minus / Ctrl+0";
  const auto keys = test::find_widget(widgets, "chord:" + chord), does = test::find_widget(widgets, "does:" + chord);
  // Checked before the two are dereferenced; both are found by labels made of the chord's text.
  ASSERT_TRUE(keys && does);
  EXPECT_GE(does->min.x - keys->max.x, 8.0f);
}

// Text broken between words fits the width; a word wider than it is cut
// with an ellipsis; the text's own line breaks stay.
TEST(Chrome, TextLinesFitTheirWidth) {
  ImGuiHarness ui;
  ui.frame([] {
    const TextRun run = plain_text("Runs a read-only query against supercalifragilisticexpialidocious data", 12.0f, 0);
    const auto lines = text_lines_fitting(run, 90.0f);
    EXPECT_GT(lines.size(), 3u);
    std::string joined;
    for (const auto& l : lines) {
      // A copy of the run with one line as its text, so the line is measured with the same font
      // and size.
      TextRun r = run;
      r.text = l;
      EXPECT_LE(text_run_size(r).x, 90.0f) << l;
      joined += (joined.empty() ? "" : " ") + l;
    }
    // The cut word still begins with its own letters, so the ellipsis replaces its end and not the
    // whole word.
    EXPECT_TRUE(joined.starts_with("Runs a read-only query against super")) << joined;
    EXPECT_NE(joined.find("\u2026"), std::string::npos) << joined;
    // With room to spare the text comes back as one line, unchanged.
    EXPECT_EQ(text_lines_fitting(run, 10000.0f), std::vector<std::string>{run.text});
    // A server's error keeps its lines and the caret's indent under the
    // quoted statement.
    const TextRun error = plain_text("Variable `x` not defined\r\n\"RETURN x\"\n        ^", 12.0f, 0);
    // The carriage return goes with its line break, while the eight spaces before the caret stay,
    // or it would point at the wrong column.
    EXPECT_EQ(text_lines_fitting(error, 10000.0f),
              (std::vector<std::string>{"Variable `x` not defined", "\"RETURN x\"", "        ^"}));
  });
  // A label wraps where a wrap position is pushed (at the room's edge for
  // 0), keeping its line breaks, and is one line as long as the run where
  // none is.
  struct Case {
    const char* name;
    std::optional<float> wrap;  // from the cursor; 0: the room's edge
    std::string text;
    int lines;  // 0: at least as many as the text's width needs
  };
  const std::string sentence = "Queries that relied on it get slower or stop being checked. Data is not deleted.";
  const Case cases[] = {
      {"wrapped at a width", 150.0f, sentence, 0},
      {"wrapped at the edge", 0.0f, sentence, 0},
      {"its own lines", 1000.0f, "MATCH (n)\n  RETURN n", 2},
      {"short", 150.0f, "Drop it?", 1},
      {"no wrap position", std::nullopt, sentence, 1},
  };
  // Makes the window narrower than the sentence, so that wrapping at the room's edge has something
  // to do.
  ImGui::GetIO().DisplaySize = ImVec2(180, 400);
  for (const auto& c : cases) {
    const TextRun run = plain_text(c.text, 12.0f, 0);
    ImVec2 size, room;
    ui.frame([&] {
      room = ImVec2(c.wrap && *c.wrap > 0 ? *c.wrap : ImGui::GetContentRegionAvail().x, 0);
      // ImGui takes the wrap position from the window's left side, so the cursor's x is added to a
      // width; 0 stands for the right edge of the room.
      if (c.wrap) ImGui::PushTextWrapPos(*c.wrap > 0 ? ImGui::GetCursorPosX() + *c.wrap : 0.0f);
      text_label(run);
      if (c.wrap) ImGui::PopTextWrapPos();
      // The size of the label just drawn, read before another item takes its place.
      size = ImGui::GetItemRectSize();
    });
    if (c.wrap) {
      EXPECT_LE(size.x, room.x + 0.5f) << c.name;
    }
    if (c.lines == 1) {
      // A label that stays on one line has to be exactly as wide as the run, so no spare room is
      // claimed for wrapping.
      EXPECT_FLOAT_EQ(size.x, text_run_size(run).x) << c.name;
    }
    if (c.lines == 0) {
      // The text's width divided by the room and rounded up is the least number of lines: 400 in a
      // room of 150 needs three. Breaking between words can need more, so this is only a lower
      // bound.
      EXPECT_GE(size.y, std::ceil(text_run_size(run).x / room.x) * run.size) << c.name;
    } else {
      EXPECT_GE(size.y, c.lines * run.size) << c.name;
      // With the check above this fixes the line count: two lines are at least twice the font size
      // high and less than three times.
      EXPECT_LT(size.y, (c.lines + 1) * run.size) << c.name;
    }
  }
}

TEST(Chrome, McpClientConfigEncodesThePassword) {
  const auto c = mcp_client_config("http://127.0.0.1:7688/mcp", "bolt://127.0.0.1:7687", std::string("pw"));
  // The command and the JSON text have to carry the same authorization value, or one of the two
  // clients would be turned away.
  EXPECT_NE(c.command.find("Authorization: Basic bWNwOnB3"), std::string::npos) << c.command;
  EXPECT_EQ(c.http,
            "{\n  \"mcpServers\": {\n    \"quarvel\": {\n      \"type\": \"http\",\n      \"url\": "
            "\"http://127.0.0.1:7688/mcp\",\n      \"headers\": {\n        \"Authorization\": \"Basic bWNwOnB3\"\n      "
            "}\n    }\n  }\n}");
  // The standalone form takes the password as it is, in a setting of its own and not inside a
  // header.
  EXPECT_NE(c.standalone.find("\"QDB_PASSWORD\": \"pw\""), std::string::npos);
}

TEST(Chrome, StatusLineTexts) {
  struct Case {
    std::function<void(AppState&)> arrange;
    std::string text;
  };
  SavedConnection films;
  films.id = "c1";
  films.name = "films";
  // Later facts win over earlier ones: an id that matches no connection has its own text, a
  // description turns Connecting into Connected, and a list error is shown even when a description
  // is there.
  const Case cases[] = {
      {{}, "Start the local server, or choose a connection in the sidebar."},
      {[](AppState& s) { s.explore.selected_server = "gone"; }, "That connection no longer exists; choose another."},
      {[](AppState& s) { running(s); }, "Connecting to local on this computer\u2026"},
      {[](AppState& s) {
         // Works on the same state, as running returns its argument.
         running(s).explore.server_description = "Quarvel/2.1.5";
       },
       "Connected to Quarvel/2.1.5 \u00b7 local on this computer"},
      {[&](AppState& s) {
         s.explore.connections = {films};
         s.explore.selected_server = "c1";
         s.explore.server_description = "Neo4j/5";
         s.explore.list_error = "Enter the password for films.";
       },
       "Could not list databases: Enter the password for films."},
  };
  for (const auto& c : cases) {
    AppState st;
    if (c.arrange) c.arrange(st);
    EXPECT_EQ(connection_status_text(st), c.text);
  }
}

TEST(Chrome, DurationsAndShortcuts) {
  // The unit is chosen from the exact value and the number is rounded afterwards, so 999999 ns
  // reads as 1000 µs and not as 1.0 ms. A negative duration is shown as zero.
  const std::pair<std::int64_t, const char*> nanos[] = {
      {999, "999 ns"},        {1000, "1 \u00b5s"},           {1499, "1 \u00b5s"},        {999999, "1000 \u00b5s"},
      {1000000, "1.0 ms"},    {1234567, "1.2 ms"},           {999999999, "1000.0 ms"},   {1000000000, "1.0 s"},
      {-5, "0 ns"},
  };
  for (const auto& [n, text] : nanos) EXPECT_EQ(format_nanos(n), text) << n;
  // The smaller unit always has two digits: 247000 ms are 4 minutes and 7 seconds, written "4 m 07
  // s". From an hour on the seconds are left out.
  const std::pair<std::uint64_t, const char*> ms[] = {
      {999, "999 ms"}, {1000, "1 s"}, {61000, "1 m 01 s"}, {247000, "4 m 07 s"}, {3600000, "1 h 00 m"}, {7500000, "2 h 05 m"}};
  for (const auto& [n, text] : ms) EXPECT_EQ(duration_ms_text(n), text) << n;

  const auto rows = keyboard_rows_list();
  // Asserted before the rows are read by index. A new shortcut changes this count and may move the
  // indexes below.
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows.front().first, "Ctrl+T");
  EXPECT_EQ(rows[2], (std::pair<std::string, std::string>{"Ctrl+Tab", "Next query tab"}));
  EXPECT_EQ(rows[3], (std::pair<std::string, std::string>{"Ctrl+Shift+Tab", "Previous query tab"}));
  EXPECT_EQ(rows[5].first, "F5");
  EXPECT_EQ(rows[12].first, "Ctrl+,");
  EXPECT_EQ(rows.back(), (std::pair<std::string, std::string>{"Ctrl+Plus / Ctrl+Minus / Ctrl+0",
                                                               "Zoom the window in, out, back to normal"}));
  // Finds the chord by its description, so the two texts have to stay the same wherever they are
  // used.
  EXPECT_EQ(chord_of("Show the Query history panel"), "Ctrl+3");
}

TEST(Chrome, QuickQueriesQuoteNamesWithBackticks) {
  AppState st;
  // A description marks the server as connected, with the schema set below standing in for its
  // answer.
  running(st).explore.server_description = "Quarvel";
  SchemaInfo schema;
  schema.labels = {"Odd`Name"};
  st.explore.schema = schema;
  ImGuiHarness ui;
  const Outbox out = click_control(ui, "Odd`Name", [&](Outbox& o) { info_panel(st, o); });
  ASSERT_EQ(out.size(), 1u);
  const auto& m = std::get<em::RunInNewTab>(std::get<msg::Explore>(out[0]).message);
  // The backtick in the label is doubled within the quoted name, but the tab's title shows the
  // label as it is.
  EXPECT_EQ(m.query, "MATCH (n:`Odd``Name`) RETURN n LIMIT 25");
  EXPECT_EQ(m.title, ":Odd`Name");
}

// The list's kept matches against the filter applied to every line anew,
// through random pushes past the limit, filter changes and clears.
TEST(Chrome, KeptLogMatchesEqualAFreshFilter) {
  // A fixed seed repeats the same sequence of steps, and the failure message names the seed and
  // the step.
  const unsigned seed = 20261217;
  std::srand(seed);
  LogBuffer log;
  // Small against the number of pushes, so old lines drop out many times and the indexes of the
  // kept matches have to move with them.
  log.max_lines = 50;
  LogFilter f;
  const char* texts[] = {"Connection opened", "ERROR in commit", "\u00c4rger", "error", "nothing"};
  for (int step = 0; step < 2000; ++step) {
    // Of a hundred values, 80 push a line, 10 change the filter, 2 clear the log and 8 do nothing.
    const int r = std::rand() % 100;
    if (r < 80) {
      // The ranges of the random numbers match three sources and five levels; a new one of either
      // would need a larger range here to be covered.
      log.push(LogLine{texts[std::rand() % 5], 0, static_cast<LogSource>(std::rand() % 3),
                       static_cast<LogLevel>(std::rand() % 5)});
    } else if (r < 90) {
      f.text = std::rand() % 2 ? "err" : (std::rand() % 2 ? "\u00e4" : "");
      f.min_level = static_cast<LogLevel>(std::rand() % 5);
      f.show[static_cast<std::size_t>(std::rand() % 3)] = std::rand() % 2;
    } else if (r < 92) {
      log.clear();
    }
    // Compares on one step in seven only, so pushes, filter changes and clears pile up between two
    // readings of the kept matches.
    if (step % 7 != 0) continue;
    std::vector<std::size_t> fresh;
    for (std::size_t i = 0; i < log.lines.size(); ++i) {
      if (log_filter_matches(f, log.lines[i])) fresh.push_back(i);
    }
    ASSERT_EQ(log_matching_lines(log, f), fresh) << "seed " << seed << " step " << step;
  }
}

TEST(Chrome, LogFilterMatchesUnicodeCaseAndLevels) {
  LogFilter f;
  f.text = "ERR";
  EXPECT_TRUE(log_filter_matches(f, LogLine{"an Error here", 0, LogSource::App, LogLevel::Info}));
  // This text does contain ERR, so it is the level that keeps the line out: a new filter does not
  // show Debug.
  EXPECT_FALSE(log_filter_matches(f, LogLine{"ERROR in level only", 0, LogSource::App, LogLevel::Debug}));
  f.text = "\u00c4RGER";  // ÄRGER
  // Folding only the ASCII letters would miss this line, since the capital and the small Ä have
  // different bytes.
  EXPECT_TRUE(log_filter_matches(f, LogLine{"viel \u00e4rger", 0, LogSource::Server, LogLevel::Warn}));
  f.text.clear();
  f.show[static_cast<std::size_t>(LogSource::Server)] = false;
  // A hidden source is left out even with no text to match and at the Error level.
  EXPECT_FALSE(log_filter_matches(f, LogLine{"x", 0, LogSource::Server, LogLevel::Error}));
  // The time of day is cut, never rounded up.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The last millisecond of a day; rounding it would show midnight.
  EXPECT_EQ(log_time_text(86'399'999), "23:59:59");
  // One millisecond before the epoch belongs to the day before, so the division has to go
  // downwards and not towards zero.
  EXPECT_EQ(log_time_text(-1), "23:59:59");
}

// The window system's code of a record's key, from the table itself.
int key_of(std::string_view description) {
  // Looking the code up by description lets the tests follow a shortcut that is moved to another
  // key.
  for (const auto& s : shortcut_table()) {
    if (s.description == description) return s.key;
  }
  // Records the failure here, as the 0 returned would otherwise show up later as a shortcut that
  // does nothing.
  ADD_FAILURE() << "no shortcut " << description;
  return 0;
}

// One key press with modifiers as GLFW's key callback delivers it to the
// interceptor; the messages of that frame.
Outbox press(ImGuiHarness& ui, const AppState& st, int key, bool ctrl, bool shift, bool alt) {
  // Packs the modifiers into the bits that the key callback receives: Ctrl with Shift is 3.
  const int mods = (shift ? 1 : 0) | (ctrl ? 2 : 0) | (alt ? 4 : 0);
  intercept_shortcut_key(key, 1, mods);
  Outbox out;
  // The interceptor only remembers the press; the message comes when a frame asks for it, so the
  // press has to come first.
  ui.frame([&] { handle_shortcuts(st, out); });
  intercept_shortcut_key(key, 0, mods);
  Outbox ignored;
  ui.frame([&] { handle_shortcuts(st, ignored); });
  // The press must have been used up by the first frame, or the shortcut would fire again in each
  // one that follows.
  EXPECT_TRUE(ignored.empty()) << "a press fires in one frame only";
  return out;
}

TEST(Chrome, ShortcutsMatchTheirChordsInTableOrder) {
  struct Case {
    std::string name;
    std::function<void(AppState&)> arrange;
    int key;
    bool ctrl, shift, alt;
    std::function<void(const Outbox&)> check;
  };
  auto three_tabs = [](AppState& s) {
    s.explore.open_tab("", std::nullopt);
    s.explore.open_tab("", std::nullopt);
    // Makes the middle of the three tabs current, so that it has a neighbour on both sides.
    s.explore.current_tab = s.explore.tabs[1].id;
  };
  auto selects = [](std::size_t index) {
    return sends<msg::Explore>([index](const auto& m) {
      // The ids of new tabs count from 1, so the tab at index 0 has id 1.
      EXPECT_EQ(std::get<em::SelectTab>(m.message).tab_id, index + 1);
    });
  };
  // Extra modifiers are treated differently: an Alt or Shift that the record does not name is
  // ignored, but Ctrl has to match. The two Tab shortcuts share a key, so there Shift decides
  // between previous and next.
  const Case cases[] = {
      {"Ctrl+Shift+Tab selects the previous tab, never the next", three_tabs, key_of("Previous query tab"), true, true,
       false, selects(0)},
      {"Ctrl+Tab selects the next tab", three_tabs, key_of("Next query tab"), true, false, false, selects(2)},
      {"one tab: no tab shortcut", {}, key_of("Next query tab"), true, false, false, sends_nothing},
      {"F5 in any view", [](AppState& s) { s.prefs.view = View::Mcp; }, key_of("Refresh databases and schema"), false,
       false, false, sends<msg::Explore>([](const auto& m) {
         EXPECT_TRUE(std::holds_alternative<em::RefreshDatabases>(m.message));
       })},
      {"F5 with Ctrl held is no shortcut", {}, key_of("Refresh databases and schema"), true, false, false,
       sends_nothing},
      {"an Alt the record does not name is ignored", {}, key_of("Open or close the log"), true, false, true,
       sends<msg::ToggleLog>()},
      {"a Shift the record does not name is ignored", {}, key_of("Show the Snippets panel"), true, true, false,
       sends<msg::OpenPanel>([](const auto& m) { EXPECT_EQ(m.panel, Panel::Snippets); })},
      {"Ctrl+W outside Explore", [](AppState& s) { s.prefs.view = View::Server; }, key_of("Close the query tab"), true,
       false, false, sends_nothing},
      {"Ctrl+, on Settings goes back", [](AppState& s) { s.prefs.view = View::Settings; }, key_of("Open settings"),
       true, false, false, sends<msg::SetView>([](const auto& m) { EXPECT_EQ(m.view, View::Explore); })},
      {"Ctrl+Shift+S with a blank query", [](AppState& s) { s.explore.tab().query = " \n"; },
       key_of("Save the query as a new snippet"), true, true, false, sends_nothing},
      {"Ctrl+Shift+S opens the snippet form", {}, key_of("Save the query as a new snippet"), true, true, false,
       sends<msg::Explore>([](const auto& m) { EXPECT_TRUE(std::holds_alternative<em::OpenSnippetForm>(m.message)); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImGuiHarness ui;
    AppState st;
    if (c.arrange) c.arrange(st);
    // The state is not changed by the press, so a case sees only what the shortcut sends.
    c.check(press(ui, st, c.key, c.ctrl, c.shift, c.alt));
  }
  // Ctrl+T opens a tab on the Explore view from anywhere.
  ImGuiHarness ui;
  AppState st;
  st.prefs.view = View::Server;
  const Outbox out = press(ui, st, key_of("New query tab"), true, false, false);
  // The view comes first and the tab second, so applying them in order opens the tab with Explore
  // already on show.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<msg::SetView>(out[0]).view, View::Explore);
  EXPECT_TRUE(std::holds_alternative<em::NewTab>(std::get<msg::Explore>(out[1]).message));
}

// The key callback's side: what it withholds from Dear ImGui, and what the
// frame then sends. GLFW's codes: press 1, repeat 2, release 0; Shift 1,
// Ctrl 2, Alt 4.
TEST(Chrome, TheKeyInterceptorWithholdsTheShortcutsItTakes) {
  constexpr int kF5 = 294, kEqual = 61, kMinus = 45, kZero = 48, kKpAdd = 334, kA = 65;
  struct Case {
    std::string name;
    int key, mods;
    bool withheld;
    std::function<void(const Outbox&)> check;
  };
  // The flag is what the interceptor returns for the press. It says whether the key belongs to the
  // table, not whether a message follows: Ctrl+Tab is withheld even when there is no other tab to
  // go to.
  const Case cases[] = {
      {"F5 refreshes", kF5, 0, true,
       sends<msg::Explore>([](const auto& m) { EXPECT_TRUE(std::holds_alternative<em::RefreshDatabases>(m.message)); })},
      {"Ctrl+Alt+B toggles the sidebar", key_of("Show or hide the sidebar"), 2 | 4, true, sends<msg::ToggleSidebar>()},
      {"Ctrl+, opens Settings", key_of("Open settings"), 2, true,
       sends<msg::SetView>([](const auto& m) { EXPECT_EQ(m.view, View::Settings); })},
      {"Ctrl+Shift+= zooms in", kEqual, 2 | 1, true, sends<msg::Zoom>([](const auto& m) { EXPECT_EQ(m.step, 1); })},
      {"Ctrl+keypad + zooms in", kKpAdd, 2, true, sends<msg::Zoom>([](const auto& m) { EXPECT_EQ(m.step, 1); })},
      {"Ctrl+Minus zooms out", kMinus, 2, true, sends<msg::Zoom>([](const auto& m) { EXPECT_EQ(m.step, -1); })},
      {"Ctrl+0 resets", kZero, 2, true, sends<msg::Zoom>([](const auto& m) { EXPECT_EQ(m.step, 0); })},
      {"Ctrl+Tab with one tab is still taken from the window switcher", key_of("Next query tab"), 2, true,
       sends_nothing},
      {"a plain letter goes on", kA, 0, false, sends_nothing},
      {"0 without Ctrl goes on", kZero, 0, false, sends_nothing},
      {"Ctrl+F5 goes on", kF5, 2, false, sends_nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImGuiHarness ui;
    AppState st;
    EXPECT_EQ(intercept_shortcut_key(c.key, 1, c.mods), c.withheld);
    // A held key repeats: withheld with its press, and no second shortcut.
    EXPECT_EQ(intercept_shortcut_key(c.key, 2, c.mods), c.withheld);
    EXPECT_FALSE(intercept_shortcut_key(c.key, 0, c.mods)) << "releases always go on";
    Outbox out;
    // Press, repeat and release have all arrived before this frame, and the shortcut still has to
    // fire, once.
    ui.frame([&] { handle_shortcuts(st, out); });
    c.check(out);
    EXPECT_FALSE(intercept_shortcut_key(c.key, 2, c.mods)) << "a repeat after the release is not ours";
  }
  {
    // A press the table does not take ends the withholding of its key,
    // even when the release of a taken press was lost.
    EXPECT_TRUE(intercept_shortcut_key(kF5, 1, 0));
    // The same key with Ctrl is not in the table, so it goes on to ImGui, and its repeat has to
    // follow it.
    EXPECT_FALSE(intercept_shortcut_key(kF5, 1, 2));
    EXPECT_FALSE(intercept_shortcut_key(kF5, 2, 2));
    Outbox ignored;
    ImGuiHarness ui;
    AppState st;
    // Uses up the F5 press that is still waiting. The interceptor's memory does not belong to a
    // harness, so the press would otherwise fire in the next block.
    ui.frame([&] { handle_shortcuts(st, ignored); });
  }
  {
    // Ctrl+, on Settings goes back; two presses in a frame fire once.
    ImGuiHarness ui;
    AppState st;
    st.prefs.view = View::Settings;
    // Both presses are taken by the interceptor, but the frame after them sends one message only.
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(intercept_shortcut_key(key_of("Open settings"), 1, 2));
      intercept_shortcut_key(key_of("Open settings"), 0, 2);
    }
    Outbox out;
    ui.frame([&] { handle_shortcuts(st, out); });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<msg::SetView>(out[0]).view, View::Explore);
  }
  // The zoom steps in tenths between half and twice the size; Ctrl+0 is 1.
  AppState st;
  // Fifteen steps of a tenth would lead from 1 to 2.5, so the zoom has to stop at 2.
  for (int i = 0; i < 15; ++i) st.handle_message(msg::Zoom{1});
  EXPECT_FLOAT_EQ(st.zoom, 2.0f);
  st.handle_message(msg::Zoom{0});
  EXPECT_FLOAT_EQ(st.zoom, 1.0f);
  st.handle_message(msg::Zoom{-1});
  st.handle_message(msg::Zoom{1});
  // One step down and one up come back to 1, so the steps leave no rounding error behind.
  EXPECT_FLOAT_EQ(st.zoom, 1.0f);
  // Fifteen steps down from 1 would go below zero; the zoom stops at a half.
  for (int i = 0; i < 15; ++i) st.handle_message(msg::Zoom{-1});
  EXPECT_FLOAT_EQ(st.zoom, 0.5f);
}

// The dialog hosts of one frame, as the window draws them.
void dialogs(const AppState& st, Outbox& out) {
  // The order of these calls is the order in which dialogs nest when several are pending, and
  // end_modals follows once after the last of them.
  confirm_quit_dialog(st, out);
  instance_dialogs(st, out);
  app_dialogs(st, out);
  confirm_work_dialog(st, out);
  end_modals();
}

// Open and drawn this frame without having just (re)appeared: a modal that
// is closed and opened again each frame appears anew every time, losing its
// focus and the field being typed into.
bool shown(const char* id) {
  // A window that was never drawn is not found and counts as not shown.
  const ImGuiWindow* w = ImGui::FindWindowByName(id);
  return w && w->Active && !w->Appearing;
}

// The open modals, outermost first.
std::vector<std::string> open_modals() {
  std::vector<std::string> out;
  // The entry of a popup has no window until it has been drawn for the first time, hence the
  // question mark.
  for (const ImGuiPopupData& p : GImGui->OpenPopupStack) out.push_back(p.Window ? p.Window->Name : "?");
  return out;
}

// A dialog's texts, long or of several lines, stay inside its width.
TEST(Chrome, DialogTextsWrapAtTheDialogsWidth) {
  ImGuiHarness ui;
  ImGui::GetIO().DisplaySize = ImVec2(1200, 900);
  const std::string refusal = "Neo.ClientError.Schema.ConstraintDropFailed: Unable to drop constraint "
                              "`person_email_is_unique`: it is used by\n  the index backing it";
  struct Case {
    const char* id;
    std::function<void(AppState&)> arrange;
  };
  // Each text is too long for one line: a statement without a place to break near its end, an
  // error with its own line break, and a warning of a full sentence.
  const Case cases[] = {
      {"confirm-drop",
       [&](AppState& s) {
         s.explore.pending_drop = PendingDrop{"constraint person_email_is_unique",
                                              "DROP CONSTRAINT `person_email_is_unique_for_every_account_holder_of_the_catalogue` IF EXISTS",
                                              refusal};
       }},
      {"delete-collection",
       [](AppState& s) {
         Collection c;
         c.id = "c1";
         c.name = "Reports";
         c.snippets.resize(12);
         s.explore.library.collections = {c};
         s.explore.pending_collection_delete = "c1";
       }},
      {"dash-ask",
       [](AppState& s) {
         s.admin.pending = PendingConfirmation{
             "Drop the database?",
             "Dropping film_catalogue_of_2026 deletes its data files and every index on them; it cannot be undone.",
             {system_action("DROP DATABASE film_catalogue_of_2026 IF EXISTS DESTROY DATA WAIT 30 SECONDS", "Dropped")},
             "",
             ""};
       }},
  };
  for (const auto& c : cases) {
    // The state is new for each case but the harness is not, so the dialog of the case before has
    // to close because nothing asks for it any more.
    AppState st;
    running(st);
    c.arrange(st);
    Outbox out;
    // Several frames, so that the dialog has opened and settled at its size before it is measured.
    for (int frame = 0; frame < 3; ++frame) {
      ui.frame([&] {
        dialogs(st, out);
        user_dialogs(st, out);
      });
    }
    const ImGuiWindow* w = ImGui::FindWindowByName(c.id);
    ASSERT_TRUE(w && w->Active) << c.id;
    // The first value is the farthest point the contents reached, the second the inner right edge,
    // with half a pixel for rounding.
    EXPECT_LE(w->DC.CursorMaxPos.x, w->WorkRect.Max.x + 0.5f) << c.id;
  }
}

// ImGui keeps one modal per popup level, and a second one opened on the same
// level closes the first; dialogs pending together nest in table order, so
// each stays open rather than all taking turns. Neither Escape nor a click
// on the dimmed backdrop closes any of them.
TEST(Chrome, DialogsShownTogetherStayOpenTogether) {
  ImGuiHarness ui;
  AppState st;
  running(st);
  st.confirm_quit = true;
  st.pending_switch = "dev";
  st.explore.connection_form = ConnectionForm{};
  st.explore.collection_form = CollectionForm{};
  st.explore.pending_drop = PendingDrop{"index :A(x)", "DROP INDEX FOR (n:`A`) ON (n.`x`)"};
  st.pending_replace = AppState::PendingReplace{TransferRequest{TransferRequest::RestoreArchive{"/b.tar.gz"}}, "quarvel", ""};
  // From the outermost inwards, in the order in which the dialogs are drawn; the comparison with
  // open_modals depends on it.
  const char* ids[] = {"confirm-quit", "switch-instance", "connect", "collection-form", "confirm-drop", "confirm-work"};
  Outbox out;
  for (int frame = 0; frame < 6; ++frame) {
    ImGuiIO& io = ImGui::GetIO();
    // Escape is down in frame 3 only and the mouse button in frame 4 only, so each is a single
    // press on dialogs that are already open.
    io.KeysDown[ImGuiKey_Escape] = frame == 3;
    io.KeyMap[ImGuiKey_Escape] = ImGuiKey_Escape;
    ui.mouse(ImVec2(5, 5), frame == 4);
    ui.frame([&] { dialogs(st, out); });
    // The first two frames are left for opening, as a dialog that has just appeared does not count
    // as shown.
    if (frame < 2) continue;
    for (const char* id : ids) EXPECT_TRUE(shown(id)) << id << " in frame " << frame;
    EXPECT_EQ(open_modals(), std::vector<std::string>(std::begin(ids), std::end(ids))) << "frame " << frame;
  }
  // Neither the key nor the click may send a cancel, so all six are closed through the state
  // alone.
  EXPECT_TRUE(out.empty());
  // The outermost one going leaves the others shown.
  st.confirm_quit = false;
  for (int frame = 0; frame < 3; ++frame) ui.frame([&] { dialogs(st, out); });
  EXPECT_FALSE(shown("confirm-quit"));
  for (const char* id : std::span(ids).subspan(1)) EXPECT_TRUE(shown(id)) << id;
  // The others move up one level when the outermost goes, and none of them may be lost on the way.
  EXPECT_EQ(open_modals().size(), 5u);
  EXPECT_TRUE(out.empty());
}

TEST(Chrome, TheCollectionFormSavesCancelsAndDeletes) {
  auto editing = [](AppState& s) {
    Collection c;
    c.id = "c1";
    c.name = "Reports";
    s.explore.library.collections = {c};
    // The third field names the collection being edited, and the Delete button belongs to that
    // kind of form.
    s.explore.collection_form = CollectionForm{"Reports", "", "c1", std::nullopt};
  };
  auto draw = [](const AppState& st, Outbox& out) {
    app_dialogs(st, out);
    end_modals();
  };
  run_cases({{"save a new one", [](AppState& s) { s.explore.collection_form = CollectionForm{}; }, "Save collection",
              sends<msg::Explore>([](const auto& m) {
                EXPECT_TRUE(std::holds_alternative<em::SaveCollectionForm>(m.message));
              })},
             {"cancel", [](AppState& s) { s.explore.collection_form = CollectionForm{}; }, "Cancel",
              sends<msg::Explore>([](const auto& m) {
                EXPECT_TRUE(std::holds_alternative<em::CloseCollectionForm>(m.message));
              })},
             {"delete the edited one", editing, "Delete\u2026",
              [](const Outbox& out) {
                // The form is closed before the question is asked, so the two dialogs are not
                // pending together.
                ASSERT_EQ(out.size(), 2u);
                EXPECT_TRUE(std::holds_alternative<em::CloseCollectionForm>(std::get<msg::Explore>(out[0]).message));
                EXPECT_EQ(std::get<em::AskDeleteCollection>(std::get<msg::Explore>(out[1]).message).collection, "c1");
              }},
             {"the Snippets panel's + New", [](AppState& s) { s.prefs.panel = Panel::Snippets; }, "+ New",
              sends<msg::Explore>([](const auto& m) {
                EXPECT_TRUE(std::holds_alternative<em::NewCollection>(m.message));
              })}},
            [&](const AppState& st, Outbox& out) {
              // The last case sets no form and wants the sidebar, so the drawing is chosen by the
              // state and one table can hold both.
              if (st.explore.collection_form) {
                draw(st, out);
              } else {
                sidebar_filter(st, out);
              }
            });
}

// The name field takes the focus when the form opens, its text selected as
// a keyboard focus does, so a typed character replaces it; the edit sends
// the whole form with its error cleared.
TEST(Chrome, TypingInTheCollectionFormClearsItsError) {
  ImGuiHarness ui;
  AppState st;
  st.explore.collection_form = CollectionForm{"Re", "", std::nullopt, "There is already a collection called Re."};
  Outbox out;
  auto draw = [&] {
    app_dialogs(st, out);
    end_modals();
  };
  // Gives the form time to open and its name field time to take the focus; none of this may send a
  // message.
  for (int i = 0; i < 3; ++i) ui.frame(draw);
  ASSERT_TRUE(out.empty());
  ImGui::GetIO().AddInputCharacter('x');
  ui.frame(draw);
  ASSERT_EQ(out.size(), 1u);
  const auto& changed = std::get<em::CollectionFormChanged>(std::get<msg::Explore>(out[0]).message);
  // The name is "x" and not "Rex", so the old text was selected, and the error is gone from the
  // form that was sent.
  EXPECT_EQ(changed.form, (CollectionForm{"x", "", std::nullopt, std::nullopt}));
}

// Sets the two fields the tests need and leaves the others at their defaults, whatever is added to
// the form later.
SnippetForm snippet_form_named(std::string name, std::string collection = "") {
  SnippetForm f;
  f.name = std::move(name);
  f.collection = std::move(collection);
  return f;
}

TEST(Chrome, TheSnippetFormSavesWithItsName) {
  // The library judges the name: a blank one is sent too, and refused there.
  run_cases({{"save", [](AppState& s) { s.explore.snippet_form = snippet_form_named("Query 1"); }, "Save to collection",
              sends<msg::Explore>([](const auto& m) {
                EXPECT_TRUE(std::holds_alternative<em::SubmitSnippetForm>(m.message));
              })},
             {"a blank name is the library's to refuse",
              [](AppState& s) { s.explore.snippet_form = snippet_form_named(" "); }, "Save to collection",
              sends<msg::Explore>([](const auto& m) {
                EXPECT_TRUE(std::holds_alternative<em::SubmitSnippetForm>(m.message));
              })},
             {"choose a new collection",
              [](AppState& s) {
                s.explore.library.collections = {Collection{"c1", "Mine", "", {}, false, 0}};
                s.explore.snippet_form = snippet_form_named("x", "c1");
                // Opening the list of collections is no edit, so the click sends nothing, not even
                // to clear this error.
                s.explore.snippet_form->error = "earlier failure";
              },
              "##snippet-collection", sends_nothing},
             {"cancel", [](AppState& s) { s.explore.snippet_form = snippet_form_named("x"); }, "Cancel",
              sends<msg::Explore>([](const auto& m) {
                EXPECT_TRUE(std::holds_alternative<em::CloseSnippetForm>(m.message));
              })}},
            dialogs);
}

// The form's fields: the new-collection field only without a chosen
// collection, the parameters box only for a tab with parameters, and an
// edit clears a shown error.
TEST(Chrome, TheSnippetFormShowsItsFieldsAndClearsItsError) {
  for (const bool with_params : {false, true}) {
    SCOPED_TRACE(with_params);
    ImGuiHarness ui;
    AppState st;
    // Parameters of white space alone count as none, so the box is left out.
    st.explore.tab().params = with_params ? "{\"a\": 1}" : "  ";
    st.explore.snippet_form = snippet_form_named("x");
    st.explore.snippet_form->new_collection = "My snippets";
    st.explore.snippet_form->error = "Give the snippet a name.";
    record_widgets(true);
    Outbox out;
    for (int i = 0; i < 2; ++i) ui.frame([&] { app_dialogs(st, out); end_modals(); });
    bool new_field = false, params_box = false;
    std::optional<DrawnWidget> box;
    for (auto& w : take_drawn_widgets()) {
      new_field |= w.label == "##snippet-new-collection";
      if (w.label == "Keep the tab's parameters with it") box = w;
    }
    params_box = box.has_value();
    record_widgets(false);
    EXPECT_TRUE(new_field);
    EXPECT_EQ(params_box, with_params);
    // The rest needs the box, which is there only for a tab with parameters.
    if (!box) continue;
    const ImVec2 at((box->min.x + box->max.x) / 2, (box->min.y + box->max.y) / 2);
    out.clear();
    // Hover, press and release, one frame each; the release ticks the box.
    for (bool down : {false, true, false}) {
      ui.mouse(at, down);
      ui.frame([&] { app_dialogs(st, out); end_modals(); });
    }
    ASSERT_EQ(out.size(), 1u);
    const auto& changed = std::get<em::SnippetFormChanged>(std::get<msg::Explore>(out[0]).message).form;
    EXPECT_TRUE(changed.include_params);
    // The tick is unrelated to the name the error complains about, and still clears it.
    EXPECT_FALSE(changed.error.has_value());
  }
}

// The list of transfers: the first six only, nothing at all (not even the
// separator) when there are none; a running transfer of unknown size spins,
// one of a known size fills a bar in proportion, never past full.
TEST(Chrome, TransfersListShowsTheFirstSixAndTheirProgress) {
  // Those of another page are left out.
  auto height = [](std::size_t n, std::size_t elsewhere = 0) {
    ImGuiHarness ui;
    AppState st;
    // The first n transfers belong to the page on show and the others to another connection.
    for (std::size_t i = 0; i < n + elsewhere; ++i) {
      const auto id = st.transfers.add(TransferRequest{TransferRequest::ArchiveInstance{fmt::format("/a{}.tar.gz", i)}},
                                       i < n ? st.page_place() : "connection:other");
      // Failed transfers all look alike and do not move, so the heights of two lists can be
      // compared.
      st.transfers.finish(id, Transfer::Failed{"disk full"});
    }
    float before = 0, after = 0;
    // The height is how far the cursor moved down, which also counts a separator or a gap drawn
    // for an empty list.
    ui.frame([&] {
      before = ImGui::GetCursorPosY();
      transfers_list(st);
      after = ImGui::GetCursorPosY();
    });
    return after - before;
  };
  EXPECT_EQ(height(0), 0.0f);
  EXPECT_EQ(height(0, 2), 0.0f);
  EXPECT_EQ(height(3, 2), height(3));
  EXPECT_GT(height(6), height(5));
  // The seventh transfer adds nothing, not even a line saying that there are more.
  EXPECT_EQ(height(7), height(6));

  auto accent_width = [](std::uint64_t done, std::uint64_t total) {
    ImGuiHarness ui;
    AppState st;
    const auto id = st.transfers.add(TransferRequest{TransferRequest::ArchiveInstance{"/a.tar.gz"}}, st.page_place());
    st.transfers.progress(id, done, total);
    ui.frame([&] { transfers_list(st); });
    // Measures the vertices drawn in the accent colour, which is the filled part of the bar or the
    // spinner; nothing in that colour gives 0.
    const auto box = ui.vertices(current_palette().accent_text);
    return box ? box->max.x - box->min.x : 0.0f;
  };
  // 150 of 100 is held at the full 118, and half of the total gives half of that, 59.
  EXPECT_NEAR(accent_width(150, 100), 118.0f, 0.01f);  // full: the bar's inner width
  EXPECT_NEAR(accent_width(50, 100), 59.0f, 0.01f);
  // A total of 0 means the size is not known, so there is no share to show, and dividing by it has
  // to be avoided.
  const float spinner = accent_width(0, 0);
  EXPECT_GT(spinner, 0.0f);
  EXPECT_LT(spinner, 16.0f);
}

// More tabs than the row has room for: the one made current is scrolled
// into the row's view, whichever end it is at.
TEST(Chrome, TheCurrentTabIsScrolledIntoTheRow) {
  ImGuiHarness ui;
  AppState st;
  // Each new tab becomes the current one, so the last of them is the tab to be scrolled to.
  for (int i = 0; i < 30; ++i) st.explore.update(em::NewTab{}, st.effects, 0);
  Outbox out;
  auto shown = [&] {
    // A scroll position takes effect in a later frame, so the row is drawn several times before it
    // is read.
    for (int f = 0; f < 3; ++f) ui.frame([&] { query_tabs_strip(st, out); });
    const ImGuiWindow* row = nullptr;
    for (ImGuiWindow* w : GImGui->Windows) {
      // The row is a child window, whose full name also holds that of its parent, so a part of the
      // name is compared.
      if (std::string_view(w->Name).find("query-tabs") != std::string_view::npos) row = w;
    }
    EXPECT_NE(row, nullptr);
    return row;
  };
  const ImGuiWindow* row = shown();
  ASSERT_NE(row, nullptr);
  // Shows that the tabs do not all fit, without which the checks of the scroll position would mean
  // nothing.
  EXPECT_GT(row->ScrollMax.x, 0.0f);
  EXPECT_GT(row->Scroll.x, row->ScrollMax.x - 60.0f);  // the newest, last tab (the + after it)
  st.explore.update(em::SelectTab{st.explore.tabs.front().id}, st.effects, 0);
  row = shown();
  // The first tab is at the very start, so the row has to go all the way back.
  EXPECT_EQ(row->Scroll.x, 0.0f);
}

// The plan buttons' hover texts stand above them: none covers Run.
TEST(Chrome, ThePlanButtonsHoverTextsLeaveRunUncovered) {
  for (const char* button : {"EXPLAIN", "PROFILE"}) {
    SCOPED_TRACE(button);
    ImGuiHarness ui;
    AppState st;
    running(st);
    st.explore.tab().query = "MATCH (n) RETURN n";
    Outbox out;
    auto drawn = [&] {
      record_widgets(true);
      ui.frame([&] { run_bar(st, out, false); });
      auto w = take_drawn_widgets();
      record_widgets(false);
      return w;
    };
    auto first = drawn();
    // A copy: the next frames replace the list it came from.
    std::optional<DrawnWidget> b;
    for (const auto& w : first) {
      if (w.label == button) b = w;
    }
    ASSERT_TRUE(b.has_value());
    ui.mouse(ImVec2((b->min.x + b->max.x) / 2, (b->min.y + b->max.y) / 2), false);
    // The mouse rests on the button for three frames, so that the hover text has appeared and has
    // its final size and place.
    for (int f = 0; f < 3; ++f) first = drawn();
    // Points into the list of the last frame, which is not drawn again after this.
    const DrawnWidget* run = nullptr;
    for (const auto& w : first) {
      if (w.label.starts_with("Run")) run = &w;
    }
    ASSERT_NE(run, nullptr);
    const ImGuiWindow* tip = nullptr;
    for (ImGuiWindow* w : GImGui->Windows) {
      // ImGui keeps the windows of hover texts that are no longer shown, so only an active one
      // counts.
      if ((w->Flags & ImGuiWindowFlags_Tooltip) && w->Active) tip = w;
    }
    ASSERT_NE(tip, nullptr);
    const ImRect tip_rect = tip->Rect();
    EXPECT_FALSE(tip_rect.Overlaps(ImRect(run->min, run->max)))
        << tip_rect.Min.x << "," << tip_rect.Min.y << " " << tip_rect.Max.x << "," << tip_rect.Max.y;
    // Being above the button is the stricter check: the text has to end at the button's top edge
    // or higher, wherever Run stands.
    EXPECT_LE(tip_rect.Max.y, b->min.y);
  }
}

}  // namespace
}  // namespace qdb::app
