// The schedule builder's window in a bare Dear ImGui context, and the
// shell's working copy behind it.
#include <gtest/gtest.h>

#include <algorithm>

#include "imgui_fixture.h"
#include "shell/state.h"
#include "ui/window.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::ImGuiHarness;
namespace em = explore_msg;

// Reads the jobs the state has queued without running them. Nothing here empties the list, so it
// holds every script since the state was made.
std::vector<std::string> scripts_run(const AppState& st) {
  std::vector<std::string> out;
  for (const auto& e : st.effects) {
    if (const auto* job = std::get_if<Effect::RunJob>(&e.effect)) {
      if (const auto* run = std::get_if<worker_request::RunScript>(&job->job.request)) out.push_back(run->script);
    }
  }
  return out;
}

// Frames of the builder over a state whose messages are applied after each.
struct BuilderUi {
  ImGuiHarness ui;
  AppState st;
  std::vector<DrawnWidget> drawn;

  // The builder is opened before the first frame, because a change sent to a closed one is
  // dropped.
  BuilderUi() { st.handle_message(msg::Explore{em::OpenScheduleBuilder{}}); }

  // The outbox can be passed in with messages already in it, to see where the window puts its own.
  // Messages are applied after the drawing, so their effect is visible from the next frame on.
  Outbox frame(Outbox out = {}) {
    record_widgets(true);
    ui.frame([&] { schedule_builder_window(st, out); });
    drawn = take_drawn_widgets();
    record_widgets(false);
    for (const Message& m : out) st.handle_message(m);
    return out;
  }
  // Looks in the last frame only and returns the first match, so controls that share a label have
  // to be picked out of drawn by hand.
  std::optional<DrawnWidget> find(std::string_view label) const {
    for (const auto& w : drawn)
      if (w.label == label) return w;
    return std::nullopt;
  }
  // Scrolls the form column until the control is in view.
  void reveal(std::string_view label) {
    auto w = find(label);
    if (!w) return;
    for (ImGuiWindow* win : ImGui::GetCurrentContext()->Windows) {
      if (std::string_view(win->Name).find("builder-form") == std::string_view::npos) continue;
      const float mid = (w->min.y + w->max.y) / 2;
      // A control whose middle lies at least 4 pixels inside the view can be clicked where it is.
      if (mid > win->InnerRect.Min.y + 4 && mid < win->InnerRect.Max.y - 4) return;
      // Brings the control's middle to the middle of the view: at 700 in a view from 100 to 500,
      // the form scrolls 400 further.
      ImGui::SetScrollY(win, win->Scroll.y + mid - (win->InnerRect.Min.y + win->InnerRect.Max.y) / 2);
      // ImGui applies a new scroll position when the window next begins, so the recorded places
      // are right only after drawing again.
      frame();
      frame();
      return;
    }
  }
  // Press and release on the control (drawn in the last frame); the
  // messages of the release frame.
  Outbox click(std::string_view label) {
    reveal(label);
    // Looked up a second time, since reveal may have scrolled it to another place.
    auto w = find(label);
    EXPECT_TRUE(w.has_value()) << "no control " << label;
    if (!w) return {};
    const ImVec2 at((w->min.x + w->max.x) / 2, (w->min.y + w->max.y) / 2);
    ui.mouse(at, true);
    frame();
    ui.mouse(at, false);
    // Only these messages are returned; those of the press frame have still been applied to the
    // state.
    Outbox out = frame();
    ui.mouse(ImVec2(-100, -100), false);
    return out;
  }
};

TEST(BuilderWorkingCopy, OpensFromTheKeptModelAndWritesItsCallIntoTheTab) {
  AppState st;
  BuilderModel changed;
  changed.task_label = "Visit";
  // Closed: an edit is dropped and nothing is written.
  st.handle_message(msg::ScheduleBuilderChanged{changed});
  st.handle_message(msg::WriteScheduleCall{true});
  EXPECT_FALSE(st.schedule_builder_edit);
  EXPECT_EQ(st.schedule_builder, BuilderModel::defaults());
  EXPECT_TRUE(scripts_run(st).empty());

  st.handle_message(msg::Explore{em::OpenScheduleBuilder{}});
  ASSERT_TRUE(st.schedule_builder_edit);
  st.handle_message(msg::ScheduleBuilderChanged{changed});
  // Closing stores the working copy as the kept model and then drops it, so edits survive without
  // a separate save.
  st.handle_message(msg::Explore{em::CloseScheduleBuilder{}});
  EXPECT_FALSE(st.schedule_builder_edit);
  EXPECT_EQ(st.schedule_builder.task_label, "Visit");
  // Reopening shows the last edits; Insert into editor writes without running.
  st.handle_message(msg::Explore{em::OpenScheduleBuilder{}});
  EXPECT_EQ(st.schedule_builder_edit->task_label, "Visit");
  const ResultView before = st.explore.tab().view;
  // With false the call replaces the tab's query and nothing else: the result view stays and no
  // job is queued.
  st.handle_message(msg::WriteScheduleCall{false});
  EXPECT_EQ(st.explore.tab().query, build_solve_call(changed));
  EXPECT_EQ(st.explore.tab().view, before);
  EXPECT_TRUE(scripts_run(st).empty());

  struct Case {
    BuilderOutput output;
    bool schedule_view;
  };
  for (const Case c : {Case{BuilderOutput::Chart, true}, Case{BuilderOutput::WriteBookings, false}}) {
    AppState s;
    // Starts from Table so that a switch can be seen. The chart moves the tab to the Schedule
    // view, while writing bookings leaves the view alone.
    s.handle_message(msg::Explore{em::SetResultView{ResultView::Table}});
    s.handle_message(msg::Explore{em::OpenScheduleBuilder{}});
    BuilderModel m;
    m.output = c.output;
    s.handle_message(msg::ScheduleBuilderChanged{m});
    s.handle_message(msg::WriteScheduleCall{true});
    EXPECT_EQ(s.explore.tab().view, c.schedule_view ? ResultView::Schedule : ResultView::Table);
    EXPECT_EQ(scripts_run(s), std::vector<std::string>{build_solve_call(m)});
    EXPECT_EQ(s.schedule_builder, m);
  }
}

TEST(BuilderWindow, AnEditReachesTheModelBeforeRunActs) {
  BuilderUi b;
  b.frame();
  b.frame();
  EXPECT_FALSE(b.find("Writing a qdb.schedule.solve call from forms needs the schedule views").has_value());
  // The click lands behind the short default text, so the typed letter is added to Task and does
  // not split it.
  b.click("task-label");
  ImGui::GetIO().AddInputCharactersUTF8("X");
  // The edit goes before whatever the frame held already.
  const Outbox edited = b.frame(Outbox{msg::ToggleLog{}});
  ASSERT_GE(edited.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<msg::ScheduleBuilderChanged>(edited.front()));
  EXPECT_EQ(std::get<msg::ScheduleBuilderChanged>(edited.front()).model.task_label, "TaskX");
  // Run uses the model in the state, so the script shows the edit only because the earlier frame's
  // change was applied. Running also closes the builder.
  b.click("Run");
  EXPECT_FALSE(b.st.schedule_builder_edit);
  const auto scripts = scripts_run(b.st);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_TRUE(scripts[0].starts_with("MATCH (t:TaskX)")) << scripts[0];
}

TEST(BuilderWindow, AddRuleStopsAtTwentyAndRemovingOneBringsItBack) {
  BuilderUi b;
  BuilderModel m;
  // One below the limit, so a single click reaches it and the button has to vanish in the next
  // frame.
  m.rules.assign(19, BuilderRule{});
  b.st.handle_message(msg::ScheduleBuilderChanged{m});
  b.frame();
  b.frame();
  b.click("+ Add rule");
  EXPECT_EQ(b.st.schedule_builder_edit->rules.size(), 20u);
  b.frame();
  EXPECT_FALSE(b.find("+ Add rule").has_value());
  b.click("Remove rule");
  EXPECT_EQ(b.st.schedule_builder_edit->rules.size(), 19u);
  b.frame();
  EXPECT_TRUE(b.find("+ Add rule").has_value());
}

TEST(BuilderWindow, ObjectiveTicksMoveTermsAndUnassignedStays) {
  BuilderUi b;
  BuilderModel m;
  m.objective = {"violations", "unassigned"};
  b.st.handle_message(msg::ScheduleBuilderChanged{m});
  b.frame();
  b.frame();
  auto unassigned = b.find("unassigned");
  ASSERT_TRUE(unassigned);
  EXPECT_FALSE(unassigned->enabled);
  // Clicked in spite of being disabled, to show that the objective keeps this term.
  b.click("unassigned");
  EXPECT_EQ(b.st.schedule_builder_edit->objective, (std::vector<std::string>{"violations", "unassigned"}));
  // Ticking a term adds it at the end, wherever its box stands in the form.
  b.click("workload");
  EXPECT_EQ(b.st.schedule_builder_edit->objective,
            (std::vector<std::string>{"violations", "unassigned", "workload"}));
  b.frame();
  EXPECT_TRUE(b.find("Move workload up")->enabled);
  EXPECT_FALSE(b.find("Move workload down")->enabled);
  EXPECT_FALSE(b.find("Move violations up")->enabled);
  // A move swaps the term with its neighbour, and the ends of the list have their outward button
  // disabled.
  b.click("Move workload up");
  EXPECT_EQ(b.st.schedule_builder_edit->objective,
            (std::vector<std::string>{"violations", "workload", "unassigned"}));
  b.click("violations");
  EXPECT_EQ(b.st.schedule_builder_edit->objective, (std::vector<std::string>{"workload", "unassigned"}));
  EXPECT_EQ(build_solve_call(*b.st.schedule_builder_edit).find("'violations'"), std::string::npos);
}

TEST(BuilderWindow, ChoicesShowTheirFieldsAndResetRestoresTheDefaults) {
  BuilderUi b;
  BuilderModel m;
  m.windows_mode = WindowsMode::SameWindow;
  m.task_label = "Visit";
  // Not one of the two directions; the window corrects it through a change message while drawing,
  // without a click.
  m.participant_direction = "sideways";
  b.st.handle_message(msg::ScheduleBuilderChanged{m});
  b.frame();
  b.frame();
  EXPECT_TRUE(b.find("window-start") && b.find("window-end"));
  EXPECT_FALSE(b.find("windows"));
  // The direction is stored as one of its two values.
  EXPECT_EQ(b.st.schedule_builder_edit->participant_direction, "in");
  b.click("Reset");
  EXPECT_EQ(*b.st.schedule_builder_edit, BuilderModel::defaults());
  b.frame();
  EXPECT_FALSE(b.find("window-start"));
  // Escape closes and keeps the model.
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_Escape] = 256;  // GLFW's key code, as the window maps it
  io.KeysDown[256] = true;
  b.frame();
  io.KeysDown[256] = false;
  EXPECT_FALSE(b.st.schedule_builder_edit);
  EXPECT_EQ(b.st.schedule_builder, BuilderModel::defaults());
}

TEST(BuilderWindow, AClickBesideTheWindowClosesIt) {
  BuilderUi b;
  b.frame();
  b.frame();
  // The corner lies outside the builder's window, and the press and the release each get their own
  // frame.
  b.ui.mouse(ImVec2(2, 2), true);
  b.frame();
  b.ui.mouse(ImVec2(2, 2), false);
  b.frame();
  EXPECT_FALSE(b.st.schedule_builder_edit);
}

TEST(BuilderWindow, SchemaPicksReplaceTheFieldWithThePrefixedName) {
  BuilderUi b;
  SchemaInfo schema;
  schema.labels = {"Visit", "Carer"};
  schema.property_keys = {"minutes"};
  b.st.explore.schema = schema;
  b.frame();
  b.frame();
  // Several fields have a pick button with this same label, so find, which returns the first,
  // cannot reach the second.
  std::vector<DrawnWidget> picks;
  for (const auto& w : b.drawn)
    if (w.label == "Pick from the schema") picks.push_back(w);
  ASSERT_FALSE(picks.empty());
  // The second pick button belongs to Duration (the first to Label).
  ASSERT_GE(picks.size(), 2u);
  const ImVec2 at((picks[1].min.x + picks[1].max.x) / 2, (picks[1].min.y + picks[1].max.y) / 2);
  b.ui.mouse(at, true);
  b.frame();
  b.ui.mouse(at, false);
  b.frame();
  // Gives the list that the click opened a further frame, so its entries are drawn and in place
  // before one is looked up.
  b.frame();
  b.click("t.minutes");
  EXPECT_EQ(b.st.schedule_builder_edit->duration, "t.minutes");
  // A click in the list must not count as one beside the window, which would close the builder.
  EXPECT_TRUE(b.st.schedule_builder_edit.has_value());
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
