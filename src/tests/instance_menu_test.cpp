// The context menu of a local instance in a bare Dear ImGui context: which
// entries it enables for each state of the server, what a choice sends or
// hands back, and what the servers list makes of it.
#include <gtest/gtest.h>

#include <functional>

#include "imgui_fixture.h"
#include "shell/state.h"
#include "ui/sidebar.h"
#include "widget_clicks.h"
#include "drawn_widgets.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::ImGuiHarness;

// "local" (selected) and "dev", with the server in the given state.
AppState two_instances(ServerStatus status) {
  AppState st;
  // Cleared so that index 0 is local and index 1 is dev, whatever a fresh state holds.
  st.instances.list.clear();
  for (const char* name : {"local", "dev"}) {
    Instance in;
    in.name = name;
    st.instances.list.push_back(in);
  }
  // The selected name and the current instance must agree, because the server status describes the
  // selected instance only.
  st.instances.selected = "local";
  st.current_instance = st.instances.list.front();
  st.server_status = std::move(status);
  return st;
}

TEST(InstanceMenu, EntriesFollowTheServerState) {
  ImGuiHarness ui;
  struct Case {
    const char* what;
    ServerStatus status;
    std::size_t index;
    bool only_one;
    const char* entry;  // the start-or-stop entry as shown
    bool enabled;
  };
  // The status counts only for the selected instance at index 0. While it is stopping, its own
  // entry is a disabled Start, yet dev at index 1 can still be started.
  const Case cases[] = {
      {"stopped", {ServerStatus::Stopped{}}, 0, false, "Start", true},
      {"starting", {ServerStatus::Starting{}}, 0, false, "Stop", true},
      {"running", {ServerStatus::Running{}}, 0, false, "Stop", true},
      {"stopping", {ServerStatus::Stopping{}}, 0, false, "Start", false},
      {"failed", {ServerStatus::Error{"port in use"}}, 0, false, "Start", true},
      {"another while running", {ServerStatus::Running{}}, 1, false, "Start", true},
      {"another while stopping", {ServerStatus::Stopping{}}, 1, false, "Start", true},
      {"the only instance, running", {ServerStatus::Running{}}, 0, true, "Stop", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppState st = two_instances(c.status);
    // Removes dev and leaves the selected local, the case in which Delete must be disabled.
    if (c.only_one) st.instances.list.pop_back();
    const std::size_t count = st.instances.list.size();
    // The flags go both ways: they tell the menu what to enable and come back with the choice
    // made.
    InstanceMenuFlags flags = instance_menu_flags(st, c.index);
    const auto ws = drawn(ui, [&](Outbox& out) {
      instance_menu(st.instances.list[c.index].name, c.index, count, flags, out);
    });
    const auto entry = test::find_widget(ws, c.entry);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->enabled, c.enabled);
    // Start and Stop share one place in the menu, so the opposite label must not be drawn.
    EXPECT_FALSE(test::find_widget(ws, std::string_view(c.entry) == "Start" ? "Stop" : "Start"));
    // Stops here if an entry is absent, since the lines below dereference the results.
    ASSERT_TRUE(test::find_widget(ws, "Delete\u2026") && test::find_widget(ws, "Move up") && test::find_widget(ws, "Move down"));
    EXPECT_EQ(test::find_widget(ws, "Delete\u2026")->enabled, !c.only_one);
    EXPECT_EQ(test::find_widget(ws, "Move up")->enabled, c.index > 0);
    // For index 0 of two, 1 < 2 enables the move; for a single instance 1 < 1 does not, and both
    // moves are disabled.
    EXPECT_EQ(test::find_widget(ws, "Move down")->enabled, c.index + 1 < count);
    EXPECT_TRUE(test::find_widget(ws, "Open dashboard")->enabled);
    EXPECT_TRUE(test::find_widget(ws, "Rename")->enabled);
    EXPECT_FALSE(flags.start_or_stop_chosen || flags.delete_chosen) << "nothing was clicked";
  }
}

TEST(InstanceMenu, AChoiceIsHandedBackOrSent) {
  ImGuiHarness ui;
  struct Pick {
    const char* entry;
    InstanceMenuFlags in;
    bool start_or_stop, remove;
    std::function<void(const Outbox&)> check;  // the messages sent, when any
  };
  // Returns the inner message by value. std::get throws if the message is of another kind, which
  // fails the test.
  auto instance_of = [](const Message& m) { return std::get<msg::InstanceMessage>(m).message; };
  // Start, Stop and Delete only set a flag and send nothing, while the other entries send messages
  // and leave both flags unset. A disabled entry does neither when clicked.
  const Pick picks[] = {
      {"Start", {}, true, false, [](const Outbox& o) { EXPECT_TRUE(o.empty()); }},
      {"Stop", {.running = true}, true, false, [](const Outbox& o) { EXPECT_TRUE(o.empty()); }},
      {"Start", {.start_stop_enabled = false}, false, false, [](const Outbox& o) { EXPECT_TRUE(o.empty()); }},
      {"Delete\u2026", {}, false, true, [](const Outbox& o) { EXPECT_TRUE(o.empty()); }},
      {"Delete\u2026", {.delete_disabled = true}, false, false, [](const Outbox& o) { EXPECT_TRUE(o.empty()); }},
      {"Open dashboard", {}, false, false,
       [&](const Outbox& o) {
         // A fatal assertion returns from this lambda only, which is enough to keep the indexing
         // below within bounds. The order matters too: the instance is selected before the view
         // changes.
         ASSERT_EQ(o.size(), 2u);
         EXPECT_EQ(std::get<instance_msg::Select>(instance_of(o[0])).name, "dev");
         EXPECT_EQ(std::get<msg::SetView>(o[1]).view, View::Server);
       }},
      {"Rename", {}, false, false,
       [](const Outbox& o) {
         ASSERT_EQ(o.size(), 1u);
         EXPECT_EQ(std::get<msg::BeginRename>(o[0]).target, (RenameTarget{RenameTarget::Instance{"dev"}}));
       }},
      {"Move up", {}, false, false,
       [&](const Outbox& o) {
         ASSERT_EQ(o.size(), 1u);
         const auto held = instance_of(o[0]);  // the message the move is read from, kept while it is
         const auto& m = std::get<instance_msg::Move>(held);
         EXPECT_EQ(m.name, "dev");
         // The drop value is a gap between rows, not a final index: moving up from index 1 gives
         // gap 0, ahead of the first row.
         EXPECT_EQ(m.drop, 0u);
       }},
      {"Move down", {}, false, false,
       [&](const Outbox& o) {
         ASSERT_EQ(o.size(), 1u);
         // Three rows have gaps 0 to 3. Gap 2 lies directly behind dev itself and would leave it
         // in place, so moving down one row needs gap 3.
         EXPECT_EQ(std::get<instance_msg::Move>(instance_of(o[0])).drop, 3u);
       }},
  };
  for (const Pick& p : picks) {
    SCOPED_TRACE(testing::Message() << p.entry << " running " << p.in.running);
    // A copy, because the menu writes the choice into the flags and the pick is const.
    InstanceMenuFlags flags = p.in;
    // Drawn as the middle one of three, so both moves are enabled and each has somewhere to go.
    const Outbox out = test::click_control(ui, p.entry, [&](Outbox& o) { instance_menu("dev", 1, 3, flags, o); });
    EXPECT_EQ(flags.start_or_stop_chosen, p.start_or_stop);
    EXPECT_EQ(flags.delete_chosen, p.remove);
    p.check(out);
  }
}

// The list turns the handed-back choice into the message for the state.
TEST(InstanceMenu, TheServersListSendsTheChoice) {
  ImGuiHarness ui;
  struct Case {
    const char* what;
    ServerStatus status;
    const char* row;
    const char* entry;
    std::function<void(const Outbox&)> check;
  };
  auto instance_of = [](const Message& m) { return std::get<msg::InstanceMessage>(m).message; };
  // Starting an instance that is not selected has to name it, so the message selects and starts in
  // one. Stop needs no name, as it is offered for the selected instance. Delete only asks and
  // removes nothing yet.
  const Case cases[] = {
      {"start a stopped one", {ServerStatus::Stopped{}}, "Instance dev", "Start",
       [&](const Outbox& o) {
         ASSERT_EQ(o.size(), 1u);
         EXPECT_EQ(std::get<instance_msg::SelectAndStart>(instance_of(o[0])).name, "dev");
       }},
      {"stop the running one", {ServerStatus::Running{}}, "Instance local", "Stop",
       [](const Outbox& o) {
         ASSERT_EQ(o.size(), 1u);
         EXPECT_TRUE(std::holds_alternative<msg::StopServer>(o[0]));
       }},
      {"delete", {ServerStatus::Running{}}, "Instance dev", "Delete\u2026",
       [&](const Outbox& o) {
         ASSERT_EQ(o.size(), 1u);
         EXPECT_EQ(std::get<instance_msg::AskDelete>(instance_of(o[0])).name, "dev");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppState st = two_instances(c.status);
    // The sidebar draws the instance rows only with this panel chosen, and the row is looked up
    // next.
    st.prefs.panel = Panel::Servers;
    const auto list = [&](Outbox& o) { explore_sidebar(st, o); };
    // A first frame is drawn just to learn the row's rectangle, whose centre the pointer is then
    // moved to.
    const auto row = test::find_widget(test::drawn(ui, list), c.row);
    ASSERT_TRUE(row.has_value());
    // A right click on the row opens its menu.
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((row->min.x + row->max.x) / 2, (row->min.y + row->max.y) / 2);
    // Messages from the right click are kept apart, so the checks count only what choosing the
    // entry sends.
    Outbox ignored;
    // Press and release need a frame each: Dear ImGui reads the button level once per NewFrame,
    // and a press undone before that would go unseen.
    for (bool down : {true, false}) {
      io.MouseDown[1] = down;
      ui.frame([&] { list(ignored); });
    }
    // The open menu is remembered in the ImGui context, not in the state, so it is still there
    // when the same list is drawn again for this click.
    const Outbox out = test::click_control(ui, c.entry, list);
    c.check(out);
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
