// The schedule view in a bare Dear ImGui context: the states it sends back,
// picking, fitting, keys and Ctrl + wheel on the lanes canvas, and what the
// side panel lists. The test plays the message handler: each SetScheduleView
// is stored before the next frame.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <string>

#include "imgui_fixture.h"
#include "schedule/result_views.h"
#include "shell/state.h"
#include "ui/result_pane.h"
#include "ui/schedule_view.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::ImGuiHarness;

// Tab id used for every frame the fixture draws. It is also the key under which `states` holds the
// view's state.
constexpr std::uint64_t kResult = 5;

TimePoint at(double x) { return {x, x, TimeKind::Number}; }

// Returns the first widget whose label matches exactly, or null when none was drawn. The pointer
// refers into `drawn`, so it must not be used after that vector is assigned again.
const DrawnWidget* find_drawn(const std::vector<DrawnWidget>& drawn, std::string_view label) {
  for (const auto& w : drawn) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

bool drawn_starting(const std::vector<DrawnWidget>& drawn, std::string_view prefix) {
  for (const auto& w : drawn) {
    if (w.label.starts_with(prefix)) return true;
  }
  return false;
}

// "cut" lies on both lanes, from 0 to 40, and "glue" on lane 1 only, from 50 to 100. That leaves a
// gap from 40 to 50 on lane 1, and nothing after 40 on lane 0. The click tests depend on these
// numbers and on the order of the items, because a pick is an index into `items`.
Schedule two_lanes() {
  Schedule s;
  s.title = "Row 1.schedule";
  Timeline saw, bench;
  saw.title = "saw";
  bench.title = "bench";
  s.timelines = {saw, bench};
  s.items = {{"cut", "t1", {0, 1}, at(0), at(40)}, {"glue", "", {1}, at(50), at(100)}};
  s.unassigned = {{"paint", "NoFittingWindow"}, {"pack", ""}, {"ship", "EmptyTaskWindow"}};
  s.objective = {{"violations", 0}, {"cost", 2.5}};
  return s;
}

class View : public ::testing::Test {
 protected:
  View() {
    ImGuiIO& io = ImGui::GetIO();
    // ImGui looks up its named keys through this map, while press() sets `KeysDown` by GLFW code.
    // Without these entries the two would not meet.
    io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
    io.KeyMap[ImGuiKey_LeftArrow] = GLFW_KEY_LEFT;
    io.KeyMap[ImGuiKey_RightArrow] = GLFW_KEY_RIGHT;
    set.schedules = {two_lanes()};
  }

  // One frame; the messages sent are applied as the handler would.
  std::vector<DrawnWidget> draw() {
    record_widgets(true);
    Outbox out;
    ui.frame([&] { schedule_view(kResult, generation, set, states, out); });
    auto drawn = take_drawn_widgets();
    record_widgets(false);
    // State is stored only after the frame has ended, so a change made by input shows in the
    // widgets of the next draw(). This is why tests draw once more after a click before they read
    // the side panel.
    for (auto& m : out) {
      if (auto* s = std::get_if<msg::SetScheduleView>(&m)) {
        EXPECT_EQ(s->tab_id, kResult);
        states[s->tab_id] = s->state;
        ++sent;
      }
    }
    return drawn;
  }
  // Throws if no state is stored yet, so a test has to call draw() first.
  const ScheduleViewState& state() { return states.at(kResult); }

  // The canvas's plot, from where the last frame drew the canvas.
  PlotRect plot(const std::vector<DrawnWidget>& drawn) {
    const DrawnWidget* c = find_drawn(drawn, "schedule-canvas");
    EXPECT_NE(c, nullptr);
    // The plot is the canvas without the label column on its left and the axis band on top.
    return {c->min.x + kLaneLabelWidth, c->min.y + kAxisBandHeight, c->max.x, c->max.y};
  }
  // Screen point for time `t` at the middle of a lane: rows are 26 high, so row 1 is at top + 26 +
  // 13 = top + 39. It uses the stored range, so a point worked out before a pan or zoom no longer
  // stands for the same time afterwards.
  ImVec2 point(const PlotRect& p, double t, std::size_t row) {
    return ImVec2(time_x(t, p, state().range->start, state().range->end), p.top + 26.0f * row + 13);
  }
  // ImGui finds presses and releases by comparing the button between frames, so each needs a frame
  // of its own. The pointer stays at `where` afterwards.
  void click(ImVec2 where) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = where;
    io.MouseDown[0] = true;
    draw();
    io.MouseDown[0] = false;
    draw();
  }
  void press(int key) {
    ImGui::GetIO().KeysDown[key] = true;
    draw();
    ImGui::GetIO().KeysDown[key] = false;
    draw();
  }

  // Members are built before the constructor body runs, so the ImGui context is there when the
  // body calls GetIO().
  ImGuiHarness ui;
  ScheduleSet set;
  ScheduleViewStates states;
  std::uint64_t generation = 1;
  int sent = 0;
};

TEST_F(View, FirstFrameFitsAndStoresTheState) {
  draw();
  ASSERT_TRUE(states.contains(kResult));
  EXPECT_EQ(state().range, fitted_range(set.schedules[0]));
  EXPECT_EQ(state().generation, 1u);
  // Compares with the count after the first frame instead of a fixed number, so the test doesn't
  // care how many messages the first fit takes.
  const int after_first = sent;
  draw();
  EXPECT_EQ(sent, after_first);  // nothing changed, nothing sent
}

TEST_F(View, ClickPicksABarAndTheSidePanelShowsIt) {
  auto drawn = draw();
  const PlotRect p = plot(drawn);
  // One point left of "glue"'s edge on lane 1 still picks it.
  ImVec2 edge = point(p, 50, 1);
  edge.x -= 1;
  click(edge);
  ASSERT_EQ(state().pick, 1u);
  drawn = draw();
  EXPECT_NE(find_drawn(drawn, "strong:glue"), nullptr);
  // "glue" runs from 50 to 100, hence 50.
  EXPECT_NE(find_drawn(drawn, "line:Duration 50"), nullptr);
  EXPECT_NE(find_drawn(drawn, "line:\u2022 bench \u00b7 resource"), nullptr);
  EXPECT_FALSE(drawn_starting(drawn, "line:Task "));  // an empty task key has no line

  click(point(p, 20, 0));
  EXPECT_EQ(state().pick, 0u);
  drawn = draw();
  EXPECT_NE(find_drawn(drawn, "line:Task t1"), nullptr);

  // Time 45 is past the end of "cut" at 40, by more than the small reach allowed around a bar's
  // edge. Hitting nothing clears the pick, and the panel goes back to its summary.
  click(point(p, 45, 0));  // between the bars
  EXPECT_EQ(state().pick, std::nullopt);
  drawn = draw();
  EXPECT_NE(find_drawn(drawn, "strong:2 placed"), nullptr);
}

TEST_F(View, EscapeClearsThePickAndZeroFits) {
  auto drawn = draw();
  const PlotRect p = plot(drawn);
  // This click also gives the canvas the keys, which the presses below rely on.
  click(point(p, 20, 0));
  ASSERT_EQ(state().pick, 0u);
  press(GLFW_KEY_RIGHT);  // pans by 10 %
  const ViewRange fitted = fitted_range(set.schedules[0]);
  EXPECT_DOUBLE_EQ(state().range->start, fitted.start + 0.1 * (fitted.end - fitted.start));
  press(GLFW_KEY_0);
  EXPECT_EQ(state().range, fitted);
  press(GLFW_KEY_ESCAPE);
  EXPECT_EQ(state().pick, std::nullopt);

  // A click elsewhere takes the keys away from the canvas.
  click(ImVec2(5, 900));
  press(GLFW_KEY_RIGHT);
  EXPECT_EQ(state().range, fitted);
}

TEST_F(View, DragPansWithThePointerAndPicksNothing) {
  auto drawn = draw();
  const PlotRect p = plot(drawn);
  const ViewRange before = *state().range;
  // Time covered by one point of width. With a span of 100 over 500 points it is 0.2, so dragging
  // 50 points to the right moves the range 10 earlier.
  const double per_point = (before.end - before.start) / (p.right - p.left);
  ImGuiIO& io = ImGui::GetIO();
  // The press starts on "cut", where a plain click would pick it. The empty pick at the end
  // therefore shows that the movement turned the press into a pan.
  io.MousePos = point(p, 20, 0);
  io.MouseDown[0] = true;
  draw();
  io.MousePos.x += 50;
  draw();
  io.MouseDown[0] = false;
  draw();
  EXPECT_NEAR(state().range->start, before.start - 50 * per_point, 1e-6);
  EXPECT_NEAR(state().range->end, before.end - 50 * per_point, 1e-6);
  EXPECT_EQ(state().pick, std::nullopt);
}

TEST_F(View, CtrlWheelAtThePlotsLeftEdgeKeepsTheStart) {
  auto drawn = draw();
  const PlotRect p = plot(drawn);
  const ViewRange before = *state().range;
  ImGuiIO& io = ImGui::GetIO();
  // Zoom keeps the time under the pointer in place, and at the plot's left edge that time is the
  // start. One wheel step divides the span by 1.1, so a span of 110 becomes 100.
  io.MousePos = ImVec2(p.left, p.top + 13);
  draw();
  io.KeyCtrl = true;
  io.MouseWheel = 1;
  draw();
  io.KeyCtrl = false;
  io.MouseWheel = 0;
  EXPECT_DOUBLE_EQ(state().range->start, before.start);
  EXPECT_NEAR(state().range->end - state().range->start, (before.end - before.start) / 1.1, 1e-9);
}

TEST_F(View, NewGenerationResetsAllButTheColouring) {
  draw();
  states[kResult].colour = BarColouring::FirstTimeline;
  states[kResult].pick = 1;
  // The schedules stay the same; the changed number alone makes the view drop the stored pick.
  generation = 2;
  draw();
  EXPECT_EQ(state().colour, BarColouring::FirstTimeline);
  EXPECT_EQ(state().pick, std::nullopt);
  EXPECT_EQ(state().generation, 2u);
}

TEST_F(View, HeaderSidePanelAndEmptyState) {
  auto drawn = draw();
  EXPECT_EQ(find_drawn(drawn, "choice:Row 1.schedule"), nullptr);  // one schedule: no picker
  EXPECT_EQ(find_drawn(drawn, "choice:Resources"), nullptr);       // no participant: no Lanes
  EXPECT_NE(find_drawn(drawn, "choice:Task"), nullptr);
  // "pack" has an empty reason and is listed under "Unplaced".
  for (const char* g : {"group:EmptyTaskWindow \u00b7 1", "group:NoFittingWindow \u00b7 1", "group:Unplaced \u00b7 1",
                        "objective:violations=0", "objective:cost=2.5"}) {
    EXPECT_NE(find_drawn(drawn, g), nullptr) << g;
  }

  Schedule second = two_lanes();
  second.title = "Row 2.schedule";
  second.timelines[1].participant = true;
  set.schedules.push_back(second);
  drawn = draw();
  EXPECT_NE(find_drawn(drawn, "choice:Row 1.schedule"), nullptr);

  // The generation is unchanged, so the state stored for the earlier schedules now meets an empty
  // set. Of the notes 0 to 10, the list stops after note 7, which makes eight.
  set = ScheduleSet{};
  for (int i = 0; i < 11; ++i) set.notes.push_back(fmt::format("note {}", i));
  drawn = draw();
  EXPECT_NE(find_drawn(drawn, "empty:No schedule"), nullptr);
  EXPECT_NE(find_drawn(drawn, "note:note 7"), nullptr);
  EXPECT_EQ(find_drawn(drawn, "note:note 8"), nullptr);
}

TEST_F(View, OnlyVisibleRowsArePainted) {
  // 400 lanes in a scroll area at most 900 high: the label of lane 399 is
  // not painted until scrolled to.
  Schedule many;
  many.title = "many";
  for (int i = 0; i < 400; ++i) {
    Timeline t;
    t.title = fmt::format("lane{:03}", i);
    many.timelines.push_back(t);
    many.items.push_back({"x", "", {static_cast<std::size_t>(i)}, at(0), at(1)});
  }
  set.schedules = {many};
  draw();
  const ImDrawList* lanes = nullptr;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  // The scroll area is found by part of its name, since ImGui builds a child window's name from
  // its parent's name and an id. Its draw list still holds the last frame's vertices here.
  for (ImGuiWindow* w : g.Windows) {
    if (std::string_view(w->Name).find("schedule-lanes-scroll") != std::string_view::npos) lanes = w->DrawList;
  }
  ASSERT_NE(lanes, nullptr);
  // Bars and labels are a few dozen quads per shown row: far fewer vertices
  // than 400 rows would need.
  EXPECT_LT(lanes->VtxBuffer.Size, 400 * 4 * 4);
}

TEST(ResultViews, RowsWithStartAndEndOpenTheScheduleView) {
  ScriptOutcome o;
  o.result.columns = {"task", "start", "end"};
  o.result.rows = {{bolt::BoltValue::string("cut"), bolt::BoltValue::integer(0), bolt::BoltValue::integer(5)}};
  auto done = std::make_shared<const PreparedResult>(build_result_views(std::move(o)));
  ASSERT_TRUE(done->schedule);
  EXPECT_TRUE(done->has_schedule);
  // The last argument tells whether the user chose the view: without a choice the schedule
  // replaces the table, with one the table stays.
  EXPECT_EQ(choose_result_view(*done, ResultView::Table, false), ResultView::Schedule);
  EXPECT_EQ(choose_result_view(*done, ResultView::Table, true), ResultView::Table);  // the user's choice holds

  QueryTab tab = QueryTab::make(3, std::nullopt, "RETURN 1");
  tab.outcome.state = TabOutcome::State::Done;
  tab.outcome.done = done;
  tab.view = ResultView::Schedule;
  tab.run_id = 9;
  // This test has no View fixture, so it makes its own context. No handler runs either: the
  // message stays in `out` to be inspected.
  ImGuiHarness ui;
  Outbox out;
  AppState st;
  record_widgets(true);
  ui.frame([&] { result_view(tab, out, &st); });
  const auto drawn = take_drawn_widgets();
  record_widgets(false);
  EXPECT_NE(find_drawn(drawn, "schedule-canvas"), nullptr);
  ASSERT_EQ(out.size(), 1u);
  const auto* set = std::get_if<msg::SetScheduleView>(&out[0]);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->tab_id, 3u);
  // The tab's run id arrives as the view's generation, so a new run resets the stored state.
  EXPECT_EQ(set->state.generation, 9u);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
