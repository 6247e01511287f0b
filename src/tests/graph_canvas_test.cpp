// The Graph view's widgets in a bare Dear ImGui context with injected
// pointer and key input, their messages applied to an application state
// between frames as the window does: the canvas's gestures, the inspector's
// label field, the property editor, the value window and the dialog.
#include <gtest/gtest.h>

#include <functional>

#include "explore/graph_canvas.h"
#include "explore/value_entry.h"
#include "drawn_widgets.h"
#include "imgui_fixture.h"
#include "shell/state.h"
#include "ui/graph_view.h"
#include "ui/query_editor.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;
using test::ImGuiHarness;
using K = DragGesture::Kind;

// These are indexes into ImGui's KeysDown array. The fixture enters them in io.KeyMap, so a test
// presses Escape or Enter by setting KeysDown at that index for a frame and clearing it again.
constexpr int kEscape = 256, kEnter = 257;

BoltValue node_value(std::int64_t id, std::vector<std::string> labels, BoltValue::Map props = {}) {
  return node_record(id, std::move(labels), std::move(props)).bolt;
}

// The structure's fields are positional: id, start node, end node, type, then properties, which
// are left empty here.
BoltValue rel_value(std::int64_t id, std::int64_t start, std::int64_t end, std::string type) {
  return BoltValue::structure(0x52, {BoltValue::integer(id), BoltValue::integer(start), BoltValue::integer(end),
                                     BoltValue::string(std::move(type)), BoltValue::map({})});
}

// Each row has to hold three values, in the order of the columns n, r and m.
PreparedResultPtr result_of(std::vector<BoltValue::List> rows) {
  ScriptOutcome o;
  o.result.columns = {"n", "r", "m"};
  o.result.rows = std::move(rows);
  o.statements = 1;
  return std::make_shared<const PreparedResult>(prepare_result(std::move(o)));
}

// Node 1 (:Person "Ada") and node 2 (:City) joined by relationship 9 of the
// current tab, shown as a graph.
class Canvas : public ::testing::Test {
 protected:
  // The body can use ImGui::GetIO() because the members, the harness with its context among them,
  // are constructed before it runs.
  Canvas() {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Escape] = kEscape;
    io.KeyMap[ImGuiKey_Enter] = kEnter;
    QueryTab& t = st.explore.tab();
    // The graph is built per run id, so the tests compare with this number and ask for a rebuild
    // by changing it.
    t.run_id = 3;
    t.view = ResultView::Graph;
    t.outcome.state = TabOutcome::State::Done;
    t.outcome.done = result_of({{node_value(1, {"Person"}, {{"name", BoltValue::string("Ada")}}),
                                 rel_value(9, 1, 2, "LIVES_IN"), node_value(2, {"City"})}});
    frame();  // asks for the build
    // Only after the frame above is there an entry for the tab; before it, entry() would throw.
    settle();
  }
  // Looks the entry up on each call, and at() throws std::out_of_range while the tab has no graph
  // entry yet.
  GraphEntry& entry() { return st.explore.graphs.tabs.at(st.explore.tab().id); }
  // Fixed places, out of the legend's way, and no layout motion.
  void settle() {
    Graph& g = entry().graph;
    g.alpha = 0;
    g.auto_fit = false;
    // With zoom 1 and pan 0 a node's 2D graph position equals its offset in the canvas. So at(600,
    // 300) is on node 1, at(800, 300) on node 2 and at(700, 300) on the line between them; tests
    // that aim at these points depend on it.
    g.zoom = 1;
    g.pan = {0, 0};
    g.nodes[0].x = 600, g.nodes[0].y = 300;
    g.nodes[1].x = 800, g.nodes[1].y = 300;
    frame();
  }
  // Turns an offset within the canvas into the screen position that the injected mouse needs.
  ImVec2 at(float x, float y) { return ImVec2(entry().canvas_rect[0] + x, entry().canvas_rect[1] + y); }
  // One frame of the canvas and then its messages, as the window applies them.
  Outbox frame() {
    // Messages are applied after the drawing is over, so a change they make shows in the next
    // frame at the earliest. The loop leaves them intact, and the caller gets the same, already
    // applied messages to inspect.
    Outbox out;
    ui.frame([&] { graph_canvas(st, st.explore.tab(), out); });
    for (const auto& m : out) st.handle_message(m);
    return out;
  }
  // Press and release each get a frame of their own, since ImGui finds clicks by comparing the
  // button's state between frames.
  void press(ImVec2 p) {
    ui.mouse(p, true);
    frame();
  }
  void release(ImVec2 p) {
    ui.mouse(p, false);
    frame();
  }
  // Moves in equal steps with the button held. From (600, 300) to (640, 330) in 4 steps the
  // pointer visits (610, 307.5), (620, 315), (630, 322.5) and (640, 330). The last step is already
  // at the target, so the release adds no movement.
  void drag(ImVec2 from, ImVec2 to, int steps = 4) {
    press(from);
    for (int i = 1; i <= steps; ++i) {
      const float f = static_cast<float>(i) / static_cast<float>(steps);
      ui.mouse(ImVec2(from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f), true);
      frame();
    }
    release(to);
  }
  // Returns the messages of the press frame followed by those of the release frame, as either of
  // them may carry the result of the click.
  Outbox click(ImVec2 p) {
    ui.mouse(p, true);
    Outbox all = frame();
    ui.mouse(p, false);
    for (auto& m : frame()) all.push_back(std::move(m));
    // Parks the pointer outside the window so that no hover carries over into the next step. The
    // messages of this last frame are applied but not returned.
    ui.mouse(ImVec2(-100, -100), false);
    frame();
    return all;
  }
  // Sets both keys at once, and they stay as set until the next call, so a whole drag runs with
  // them held.
  void modifiers(bool alt, bool shift) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyAlt = alt;
    io.KeyShift = shift;
  }
  // Declared before the state, so the ImGui context is made first and destroyed last.
  ImGuiHarness ui;
  AppState st;
};

TEST_F(Canvas, BuildsTheTabsGraphOnceAPerRun) {
  ASSERT_EQ(entry().graph.nodes.size(), 2u);
  EXPECT_EQ(entry().run_id, 3u);
  // The pin serves as a mark: a graph built anew from the result has none, so whether it survives
  // tells if the graph was kept or rebuilt.
  entry().graph.nodes[0].pin = std::array<float, 3>{1, 2, 0};
  frame();
  EXPECT_TRUE(entry().graph.nodes[0].pin.has_value());  // same run: the same graph
  // The outcome stays the same object; the changed run id alone has to cause the rebuild.
  st.explore.tab().run_id = 4;
  frame();
  EXPECT_EQ(entry().run_id, 4u);
  EXPECT_FALSE(entry().graph.nodes[0].pin.has_value());  // a new run: a fresh graph
}

TEST_F(Canvas, DragsPinMovePanAndOrbit) {
  // A node dragged follows the pointer and is pinned there.
  drag(at(600, 300), at(640, 330));
  EXPECT_EQ(entry().gesture.kind, K::None);
  const GraphNode& n = entry().graph.nodes[0];
  ASSERT_TRUE(n.pin.has_value());
  // At zoom 1 the pointer's way of (+40, +30) is also the node's way, from (600, 300) to (640,
  // 330).
  EXPECT_NEAR(n.x, 640, 0.01);
  EXPECT_NEAR(n.y, 330, 0.01);
  // Empty canvas pans, Shift or not, in 2D.
  settle();
  modifiers(false, true);
  // The point (300, 600) is far from both nodes and from the line between them, so the press lands
  // on empty canvas. The pan follows the pointer one to one: (+30, -10) from zero.
  drag(at(300, 600), at(330, 590));
  EXPECT_NEAR(entry().graph.pan.first, 30, 0.01);
  EXPECT_NEAR(entry().graph.pan.second, -10, 0.01);
  EXPECT_EQ(entry().graph.yaw, 0.0f);
  // In 3D Shift orbits, also from a node.
  st.prefs.graph.dimension = Dimension::Three;
  // The canvas takes over the changed dimension while it draws, so the graph is in 3D only after
  // this frame.
  frame();
  ASSERT_TRUE(entry().graph.three_d);
  // Stills the layout and the automatic fit again, so that what changes from here on comes from
  // the drag alone.
  entry().graph.alpha = 0;
  entry().graph.auto_fit = false;
  const auto pan = entry().graph.pan;
  const float yaw = entry().graph.yaw;
  drag(at(300, 600), at(400, 1000), 8);
  // A way of 100 pixels to the right gives 0.8, which is 0.008 per pixel. The way down would give
  // 2.4, well past the limit of 1.2 that the next check expects.
  EXPECT_NEAR(entry().graph.yaw, yaw + 0.8f, 1e-3);
  EXPECT_EQ(entry().graph.pitch, 1.2f);  // + 0.006 × 400, clamped
  EXPECT_EQ(entry().graph.pan, pan);
  modifiers(false, false);
}

TEST_F(Canvas, AltDragLinksNodesAndEmptyReleaseMakesNothing) {
  modifiers(true, false);
  drag(at(600, 300), at(800, 300));
  ASSERT_TRUE(st.explore.graphs.graph_form.has_value());
  const auto& form = *st.explore.graphs.graph_form;
  // The body holds the start node, the end node, and the type and properties, both still empty for
  // the user to fill in.
  EXPECT_EQ(std::get<GraphForm::NewRelationship>(form.body), (GraphForm::NewRelationship{1, 2, "", ""}));
  EXPECT_EQ(form.tab, st.explore.tab().id);
  EXPECT_FALSE(form.busy);
  // Nodes did not move: a link drag changes nothing on its way.
  EXPECT_EQ(entry().graph.nodes[0].x, 600.0f);
  st.explore.graphs.graph_form.reset();
  frame();  // the dialog's window closes
  // The steps are made by hand instead of with drag(), because the gesture has to be looked at
  // while the button is still down.
  press(at(600, 300));
  ui.mouse(at(700, 500), true);
  frame();
  // The gesture carries the id of the node it started from, which the release needs to fill in the
  // start of the relationship.
  EXPECT_EQ(entry().gesture, (DragGesture{K::Link, 1}));
  release(at(700, 500));
  EXPECT_FALSE(st.explore.graphs.graph_form.has_value());
  EXPECT_EQ(entry().gesture.kind, K::None);
  // Released over its start node: a relationship to itself.
  frame();
  // The pointer moves about 12 pixels: far enough to count as a drag, and short enough that the
  // release is still over node 1.
  drag(at(600, 300), at(602, 312));
  ASSERT_TRUE(st.explore.graphs.graph_form.has_value());
  EXPECT_EQ(std::get<GraphForm::NewRelationship>(st.explore.graphs.graph_form->body).to, 1);
  modifiers(false, false);
}

TEST_F(Canvas, ClicksSelectAndTheFirstSelectionShowsTheInformationPanel) {
  // Tells whether a click asked for the information panel; other messages of the click are
  // ignored.
  auto shows_info = [](const Outbox& out) {
    return std::any_of(out.begin(), out.end(), [](const Message& m) { return std::holds_alternative<msg::ShowInfo>(m); });
  };
  // Nothing was selected before this click, which is the condition for asking for the panel.
  EXPECT_TRUE(shows_info(click(at(600, 300))));
  EXPECT_EQ(entry().selected, (ElementRef{ElementKind::Node, 1}));
  // Halfway between the nodes and one pixel below the line, so the relationship is hit and neither
  // node is.
  EXPECT_FALSE(shows_info(click(at(700, 301))));  // one selection to another
  EXPECT_EQ(entry().selected, (ElementRef{ElementKind::Relationship, 9}));
  // A click on empty canvas clears the selection.
  click(at(300, 600));
  EXPECT_FALSE(entry().selected.has_value());
}

TEST_F(Canvas, DoubleClickExpandsANode) {
  st.spawn_query_thread = nullptr;
  // The clicks are written out, since click() moves the pointer away after each release and this
  // test has to look between the second press and its release.
  ui.mouse(at(800, 300), true);
  frame();
  ui.mouse(at(800, 300), false);
  frame();
  ui.mouse(at(800, 300), true);
  frame();
  // The expansion starts on the second press already; the button has not been released yet.
  EXPECT_EQ(entry().status, "Expanding\u2026");
  ui.mouse(at(800, 300), false);
  frame();
  // A double click on empty canvas does nothing.
  entry().status.clear();
  // Two complete clicks on one spot. The status was cleared before them, so a text found
  // afterwards could only come from this double click.
  for (bool down : {true, false, true, false}) {
    ui.mouse(at(300, 600), down);
    frame();
  }
  EXPECT_EQ(entry().status, "");
}

TEST_F(Canvas, LinkModeTakesTheNextNodeAndEscapeEndsIt) {
  const std::uint64_t tab = st.explore.tab().id;
  // Link mode remembers the tab and the start node, here node 2, so only the end node is still to
  // be picked.
  st.explore.graphs.link_mode = LinkMode{tab, 2};
  frame();
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[kEscape] = true;
  const Outbox esc = frame();
  // Escape causes exactly one message, the one that ends link mode.
  EXPECT_EQ(esc.size(), 1u);
  // The key is let go and a frame is run, so that the following steps do not see it held.
  io.KeysDown[kEscape] = false;
  frame();
  EXPECT_FALSE(st.explore.graphs.link_mode.has_value());
  // A click on a node ends the link there, without selecting it.
  st.explore.graphs.link_mode = LinkMode{tab, 2};
  click(at(600, 300));
  EXPECT_FALSE(st.explore.graphs.link_mode.has_value());
  ASSERT_TRUE(st.explore.graphs.graph_form.has_value());
  // The relationship runs from the remembered node 2 to the clicked node 1, the reverse of the
  // direction in the Alt drag test.
  EXPECT_EQ(std::get<GraphForm::NewRelationship>(st.explore.graphs.graph_form->body), (GraphForm::NewRelationship{2, 1, "", ""}));
  EXPECT_FALSE(entry().selected.has_value());
  // A click elsewhere only ends link mode.
  st.explore.graphs.graph_form.reset();
  st.explore.graphs.link_mode = LinkMode{tab, 2};
  frame();  // the dialog's window closes
  click(at(300, 600));
  EXPECT_FALSE(st.explore.graphs.link_mode.has_value());
  EXPECT_FALSE(st.explore.graphs.graph_form.has_value());
}

TEST_F(Canvas, WheelZoomsAboutThePointer) {
  ui.mouse(at(600, 300), false);
  // The wheel is input for a single frame: it is set before the frame and zeroed after it.
  ImGui::GetIO().MouseWheel = 1.0f;
  frame();
  ImGui::GetIO().MouseWheel = 0.0f;
  // One wheel step multiplies the zoom by exp(0.09), about 1.094, and the zoom was 1 before.
  EXPECT_NEAR(entry().graph.zoom, std::exp(0.09f), 1e-4);
  // The node under the pointer stays there.
  const Graph& g = entry().graph;
  // With the zoom at about 1.094 the node's x of 600 scales to about 656.5, so the pan has to
  // become about -56.5 for the sum to be 600 again.
  EXPECT_NEAR(g.nodes[0].x * g.zoom + g.pan.first, 600, 1e-2);
}

// The page under a canvas is taller than the window: the wheel the canvas
// takes for its zoom does not scroll the page too.
TEST_F(Canvas, TheWheelItTakesDoesNotScrollThePage) {
  // Draws the canvas with more page below it, which the fixture's own frame() does not do.
  auto page = [&] {
    Outbox out;
    ui.frame([&] {
      graph_canvas(st, st.explore.tab(), out);
      // Makes the content taller than the window; without it there would be nothing to scroll and
      // the test would prove nothing.
      ImGui::Dummy(ImVec2(10, 3000));
    });
    for (const auto& m : out) st.handle_message(m);
  };
  ui.mouse(at(600, 300), false);
  // A first frame without the wheel lets ImGui measure the content and notice what is under the
  // pointer.
  page();
  const float zoom = entry().graph.zoom;
  // Turned downwards on purpose: the page is at its top, so an upward turn could not scroll it in
  // any case.
  ImGui::GetIO().MouseWheel = -1.0f;
  page();
  ImGui::GetIO().MouseWheel = 0.0f;
  // ImGui applies a scroll request when the window next begins, so a scroll caused by the wheel
  // would show only after one more frame.
  page();
  EXPECT_LT(entry().graph.zoom, zoom);
  // "test" is the window that the harness opens around the drawn content.
  EXPECT_EQ(ImGui::FindWindowByName("test")->Scroll.y, 0.0f);
}

TEST_F(Canvas, StatusLineJoinsItsParts) {
  GraphEntry e;
  EXPECT_EQ(graph_status_line(e, false), "");
  // The number left out only decides whether the notice appears; the text names the limit of 500
  // and not the 200.
  e.graph.left_out = 200;
  e.status = "Expanded +3 nodes";
  EXPECT_EQ(graph_status_line(e, true),
            "Graph limited to 500 nodes \u00b7 Table and JSON have the full result \u00b7 Expanded +3 nodes \u00b7 "
            "Click the node the relationship goes to \u00b7 Esc cancels");
  e.status.clear();
  // When both limits are hit they share one sentence instead of making two parts.
  e.graph.rels_left_out = 15000;
  EXPECT_EQ(graph_status_line(e, false),
            "Graph limited to 500 nodes and 5000 relationships \u00b7 Table and JSON have the full result");
  e.graph.left_out = 0;
  EXPECT_EQ(graph_status_line(e, false), "Graph limited to 5000 relationships \u00b7 Table and JSON have the full result");
}

// --- the element panel

class Panel : public Canvas {
 protected:
  // Draws the panel without the canvas. The graph entry it reads was made by the canvas frames of
  // the fixture's constructor.
  Outbox panel_frame() {
    Outbox out;
    ui.frame([&] { element_panel(st, out); });
    for (const auto& m : out) st.handle_message(m);
    return out;
  }
  // The second of two frames: scroll areas take the height of their
  // content from the frame before.
  std::vector<DrawnWidget> drawn_panel() {
    panel_frame();
    // Recording is on for the second frame only, so each control is listed once, at its final
    // place.
    record_widgets(true);
    panel_frame();
    auto w = take_drawn_widgets();
    record_widgets(false);
    return w;
  }
  // Draws two frames as a side effect, and their messages are applied, so a call also moves the
  // state on. The first control with the label is returned.
  std::optional<DrawnWidget> widget(std::string_view label) {
    for (const auto& w : drawn_panel()) {
      if (w.label == label) return w;
    }
    return std::nullopt;
  }
  // Finds the control, then hovers, presses and releases at its centre, one frame each. Only the
  // messages of these three frames are returned; those of the search frames are applied but
  // dropped from the result.
  Outbox click_panel(std::string_view label) {
    auto w = widget(label);
    // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function that returns
    // void. The next line does the early return instead.
    EXPECT_TRUE(w.has_value()) << "no control " << label;
    if (!w) return {};
    const ImVec2 c((w->min.x + w->max.x) / 2, (w->min.y + w->max.y) / 2);
    Outbox all;
    for (bool down : {false, true, false}) {
      ui.mouse(c, down);
      for (auto& m : panel_frame()) all.push_back(std::move(m));
    }
    return all;
  }
  // Picks the graph edits out of the messages, in the order sent, and skips other kinds.
  static std::vector<GraphEdit> edits(const Outbox& out) {
    std::vector<GraphEdit> v;
    for (const auto& m : out) {
      if (auto* e = std::get_if<msg::Explore>(&m)) {
        if (auto* a = std::get_if<explore_msg::ApplyGraphEdit>(&e->message)) v.push_back(a->edit);
      }
    }
    return v;
  }
};

TEST_F(Panel, ShowsTheSelectedElementOnly) {
  Outbox out;
  // Starts as true, so the false checked below must come from the call.
  bool shown = true;
  ui.frame([&] { shown = element_panel(st, out); });
  EXPECT_FALSE(shown);
  entry().selected = ElementRef{ElementKind::Node, 1};
  // The recorded label is a prefix ending in a colon followed by the title ":Person #1", hence the
  // two colons.
  EXPECT_TRUE(widget("inspector-title::Person #1").has_value());
  entry().selected = ElementRef{ElementKind::Relationship, 9};
  EXPECT_TRUE(widget("inspector-title:[:LIVES_IN] #9").has_value());
  EXPECT_FALSE(widget("+ label").has_value());
  // The selection is still there, but it shows only while the tab is in its graph view.
  st.explore.tab().view = ResultView::Table;
  ui.frame([&] { shown = element_panel(st, out); });
  EXPECT_FALSE(shown);
}

// In a panel or page as narrow as they get (the information panel's
// default width, a page at a large zoom), the inspector's frame, its
// texts and the toolbar's hint stay inside the room they have.
TEST_F(Panel, TheInspectorAndTheToolbarFitANarrowRoom) {
  GraphNode& ada = entry().graph.nodes[0];
  ada.labels = {"Person", "Administrator", "ReviewerOfEverything", "Employee"};
  // 400 characters without a space offer no place to wrap at a word, the hardest text for a narrow
  // panel.
  ada.properties.push_back({"biography", BoltValue::string(std::string(400, 'x'))});
  // One layout to measure: arrange prepares the state, draw puts out the widgets, and width is the
  // width of the whole display.
  struct Case {
    const char* name;
    float width;
    std::function<void()> arrange;
    std::function<void(Outbox&)> draw;
  };
  const auto inspect = [&](ElementRef e) {
    return [this, e] {
      entry().selected = e;
      // Set back to 2D in each of these cases, so they do not depend on what ran before them.
      st.prefs.graph.dimension = Dimension::Two;
    };
  };
  const auto panel = [&](Outbox& out) { element_panel(st, out); };
  const auto toolbar = [&](Outbox& out) { graph_toolbar(st, st.explore.tab(), out); };
  const Case cases[] = {
      {"node inspector", 330, inspect({ElementKind::Node, 1}), panel},
      {"relationship inspector", 330, inspect({ElementKind::Relationship, 9}), panel},
      {"2D toolbar", 520, inspect({ElementKind::Node, 1}), toolbar},
      {"3D toolbar", 520, [this] { st.prefs.graph.dimension = Dimension::Three; }, toolbar},
  };
  for (const auto& c : cases) {
    ImGui::GetIO().DisplaySize = ImVec2(c.width, 920);
    c.arrange();
    float past = 0;
    Outbox out;
    // The first frame lets the layout settle on the new width; past is overwritten by the second,
    // whose value is the one checked. Half a pixel is allowed for rounding.
    for (int frame = 0; frame < 2; ++frame) ui.frame([&] { past = test::group_overrun([&] { c.draw(out); }); });
    EXPECT_LE(past, 0.5f) << c.name;
  }
}

TEST_F(Panel, TheLabelFieldSendsOnEnterOnly) {
  entry().selected = ElementRef{ElementKind::Node, 1};
  // The click gives the text field the keyboard focus, without which the typed characters would go
  // nowhere.
  click_panel("+ label");
  for (char32_t c : std::u32string(U" ::Admin ")) ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
  panel_frame();
  // The text is kept exactly as typed, spaces and colons included; it is cleaned only when it is
  // sent.
  EXPECT_EQ(st.explore.graphs.new_label, " ::Admin ");
  // Leaving the field without Enter sends nothing and keeps the text.
  Outbox away = click_panel("Remove :Person");
  // The one edit is the removal that was clicked, so losing the focus did not submit the
  // half-entered label.
  ASSERT_EQ(edits(away).size(), 1u);
  EXPECT_EQ(edits(away)[0].kind, GraphEdit::Kind::RemoveLabel);
  EXPECT_EQ(st.explore.graphs.new_label, " ::Admin ");
  // The text kept from before is still in the field; focusing it again is enough for Enter to send
  // it.
  click_panel("+ label");
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[kEnter] = true;
  const Outbox entered = panel_frame();
  io.KeysDown[kEnter] = false;
  panel_frame();
  ASSERT_EQ(edits(entered).size(), 1u);
  EXPECT_EQ(edits(entered)[0].kind, GraphEdit::Kind::AddLabel);
  // The outer spaces go first and the leading colons after them: " ::Admin " becomes "::Admin" and
  // then "Admin".
  EXPECT_EQ(edits(entered)[0].text, "Admin");
  EXPECT_EQ(edits(entered)[0].target, (ElementRef{ElementKind::Node, 1}));
  EXPECT_EQ(st.explore.graphs.new_label, "");
}

TEST_F(Panel, ElementButtonsFollowTheElement) {
  // Each call draws fresh frames, so it reflects changes made to the entry just before it.
  auto has = [&](std::string_view label) { return widget(label).has_value(); };
  entry().selected = ElementRef{ElementKind::Node, 1};
  EXPECT_TRUE(has("Expand") && has("Edit") && has("Link") && has("Delete"));
  EXPECT_FALSE(has("Unpin"));
  entry().graph.nodes[0].pin = std::array<float, 3>{600, 300, 0};
  EXPECT_TRUE(has("Unpin"));
  click_panel("Unpin");
  EXPECT_FALSE(entry().graph.nodes[0].pin.has_value());
  // The fixture left alpha at 0, which holds the layout still. Unpinning has to raise it, or the
  // freed node would not move.
  EXPECT_GE(entry().graph.alpha, 0.5f);
  entry().selected = ElementRef{ElementKind::Relationship, 9};
  EXPECT_TRUE(has("Edit") && has("Delete"));
  EXPECT_FALSE(has("Expand") || has("Collapse") || has("Link") || has("Unpin"));
  click_panel("Delete");
  ASSERT_TRUE(st.explore.graphs.graph_form.has_value());
  // Delete opens a form that names the element and sends no edit yet; the relationship is still in
  // place here.
  EXPECT_EQ(std::get<GraphForm::Delete>(st.explore.graphs.graph_form->body),
            (GraphForm::Delete{"relationship [:LIVES_IN] #9", ElementRef{ElementKind::Relationship, 9}}));
}

// The toolbar and, over the canvas, the dialog's window.
class Toolbar : public Canvas {
 protected:
  // Draws the whole result view, so one frame covers the toolbar, the canvas and an open dialog.
  Outbox bar_frame() {
    Outbox out;
    ui.frame([&] { graph_result_view(st, st.explore.tab(), out); });
    for (const auto& m : out) st.handle_message(m);
    return out;
  }
  // Draws two frames and records the second. If several controls share the label, the last one
  // drawn is returned, unlike in Panel, where it is the first.
  std::optional<DrawnWidget> find(std::string_view label) {
    bar_frame();
    record_widgets(true);
    bar_frame();
    std::optional<DrawnWidget> found;
    for (const auto& w : take_drawn_widgets()) {
      if (w.label == label) found = w;
    }
    record_widgets(false);
    return found;
  }
  // A failed ASSERT leaves only this function; the calling test goes on with its next line.
  void press_button(std::string_view label) {
    auto w = find(label);
    ASSERT_TRUE(w.has_value()) << label;
    for (bool down : {false, true, false}) {
      ui.mouse(ImVec2((w->min.x + w->max.x) / 2, (w->min.y + w->max.y) / 2), down);
      bar_frame();
    }
    // Takes effect in the next frame drawn, as none is run here.
    ui.mouse(ImVec2(-100, -100), false);
  }
};

TEST_F(Toolbar, NewNodeRemembersASelectedNodeOnly) {
  press_button("3D");
  EXPECT_EQ(st.prefs.graph.dimension, Dimension::Three);
  entry().selected = ElementRef{ElementKind::Relationship, 9};
  press_button("+ Node");
  ASSERT_TRUE(st.explore.graphs.graph_form.has_value());
  // The selected element is a relationship, so the form has no node to place the new one near.
  EXPECT_FALSE(std::get<GraphForm::NewNode>(st.explore.graphs.graph_form->body).near.has_value());
  // The form is removed and a frame drawn so that the dialog closes; while open it would keep the
  // next click from reaching the toolbar.
  st.explore.graphs.graph_form.reset();
  bar_frame();
  entry().selected = ElementRef{ElementKind::Node, 2};
  press_button("+ Node");
  ASSERT_TRUE(st.explore.graphs.graph_form.has_value());
  EXPECT_EQ(std::get<GraphForm::NewNode>(st.explore.graphs.graph_form->body).near, 2);
}

TEST_F(Toolbar, TheDialogIgnoresEscapeAndIsInertWhileBusy) {
  // In order: the body, the busy flag, the id of the tab and the error text.
  st.explore.graphs.graph_form = GraphForm{GraphForm::NewNode{}, false, st.explore.tab().id, std::nullopt};
  bar_frame();
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[kEscape] = true;
  bar_frame();
  io.KeysDown[kEscape] = false;
  bar_frame();
  ASSERT_TRUE(st.explore.graphs.graph_form.has_value());
  auto action = find("form-action:Create node");
  ASSERT_TRUE(action.has_value());
  EXPECT_TRUE(action->enabled);
  st.explore.graphs.graph_form->busy = true;
  action = find("form-action:Create node");
  ASSERT_TRUE(action.has_value());
  EXPECT_FALSE(action->enabled);
  // Busy disables the action button, but Cancel still works and removes the form.
  press_button("Cancel");
  EXPECT_FALSE(st.explore.graphs.graph_form.has_value());
}

TEST_F(Toolbar, TheDialogClosesWhileUnseenAndComesBack) {
  st.explore.graphs.graph_form = GraphForm{GraphForm::NewNode{}, false, st.explore.tab().id, std::nullopt};
  bar_frame();
  // The stack of open popups is internal to ImGui and is read through GImGui; a size of 1 means
  // the dialog is open.
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 1);
  // Another view: nothing draws the canvas, and the modal must not stay.
  ui.frame([] { close_unseen_graph_windows(); });
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 0);
  // The result view is drawn in the same frame before the clean-up call, so the dialog counts as
  // seen and stays. The temporary Outbox lives until the end of the statement, and its messages
  // are dropped.
  ui.frame([&] { graph_result_view(st, st.explore.tab(), *std::make_unique<Outbox>()); close_unseen_graph_windows(); });
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 1);
  // Closing the window did not touch the form in the state, which is why the dialog could come
  // back.
  EXPECT_TRUE(st.explore.graphs.graph_form.has_value());
}

TEST_F(Panel, ABooleanRowStoresExactlyTrueOrFalse) {
  entry().selected = ElementRef{ElementKind::Node, 1};
  // Case and outer spaces do not matter, so " TRUE " is true. Everything else tried here, "yes"
  // and "1" included, becomes false.
  for (const auto& [typed, want] : {std::pair{" TRUE ", "true"}, std::pair{"yes", "false"}, std::pair{"1", "false"}}) {
    st.explore.graphs.property_editor = EditState{ElementRef{ElementKind::Node, 1},
                                                  {EditRow{"ok", typed, EditKind::Boolean, std::nullopt}},
                                                  std::nullopt, st.explore.tab().id, false};
    // Drawing the row is enough to normalise its text; no click or key is needed.
    panel_frame();
    EXPECT_EQ(st.explore.graphs.property_editor->rows[0].text, want) << typed;
  }
}

TEST_F(Panel, AnEditorOfAnotherTabIsDroppedWhenThisTabShowsASelection) {
  // A copy and not a reference: the push_back below may move the tabs in memory.
  const QueryTab first = st.explore.tab();
  entry().selected = ElementRef{ElementKind::Node, 1};
  st.explore.graphs.property_editor = EditState{ElementRef{ElementKind::Node, 1}, {}, std::nullopt, first.id, false};
  panel_frame();
  EXPECT_TRUE(st.explore.graphs.property_editor.has_value());
  // A second tab showing the same result, with its own graph and selection.
  QueryTab second = first;
  second.id = 2;
  st.explore.tabs.push_back(second);
  st.explore.current_tab = 2;
  // A canvas frame for the second tab creates its graph entry, which the lines below look up.
  frame();
  ASSERT_TRUE(st.explore.graphs.tabs.contains(2));
  st.explore.graphs.tabs.at(2).selected = ElementRef{ElementKind::Node, 2};
  panel_frame();
  EXPECT_FALSE(st.explore.graphs.property_editor.has_value());
}

TEST_F(Panel, EnteredLabelRule) {
  // Outer spaces are removed before the colons, so the space in ": Admin" survives. Blank text
  // gives no label at all, whereas a lone colon gives an empty one.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"  :Admin  ", "Admin"}, {"::Admin", "Admin"}, {": Admin", " Admin"}, {"   ", std::nullopt}, {":", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(entered_label(text), want) << text;
}

TEST_F(Panel, RemovingARowClosesAnEditorRowWindowOnly) {
  entry().selected = ElementRef{ElementKind::Node, 1};
  EditState edit{ElementRef{ElementKind::Node, 1}, {}, std::nullopt, st.explore.tab().id, false};
  for (int i = 0; i < 5; ++i) edit.rows.push_back(EditRow{fmt::format("k{}", i), "v", EditKind::String, std::nullopt});
  st.explore.graphs.property_editor = edit;
  // The window is bound to a row by its index, here 4, the last of the rows k0 to k4.
  st.explore.graphs.value_window = ValueWindow{ValueWindow::EditorRow{4, "k4", "v"}};
  // Rows are numbered from 1 in the label, so this removes k1. What is left is k0, k2, k3 and k4,
  // and index 4 no longer exists, so the window on it has to close.
  click_panel("Remove property row 2");
  ASSERT_TRUE(st.explore.graphs.property_editor.has_value());
  ASSERT_EQ(st.explore.graphs.property_editor->rows.size(), 4u);
  EXPECT_EQ(st.explore.graphs.property_editor->rows[1].key, "k2");
  EXPECT_TRUE(st.explore.graphs.value_window.none());
  // This window refers to a property by key and not to an editor row, so removing a row does not
  // affect it.
  st.explore.graphs.value_window = ValueWindow{ValueWindow::Property{"name", "Ada"}};
  click_panel("Remove property row 1");
  EXPECT_EQ(st.explore.graphs.property_editor->rows.size(), 3u);
  EXPECT_FALSE(st.explore.graphs.value_window.none());
}

TEST_F(Panel, EditSavesTheRowsOrShowsTheirProblem) {
  entry().selected = ElementRef{ElementKind::Node, 1};
  click_panel("Edit");
  ASSERT_TRUE(st.explore.graphs.property_editor.has_value());
  ASSERT_EQ(st.explore.graphs.property_editor->rows.size(), 1u);
  // Edit fills the editor from the node's properties, here the single one, name.
  EXPECT_EQ(st.explore.graphs.property_editor->rows[0].text, "Ada");
  // Changed directly in the state, since the test is about the checks made by Save and not about
  // typing.
  st.explore.graphs.property_editor->rows[0].key = "";
  click_panel("Save");
  EXPECT_EQ(st.explore.graphs.property_editor->error, "Row 1 needs a key.");
  EXPECT_FALSE(st.explore.graphs.property_editor->saving);
  st.explore.graphs.property_editor->rows[0] = EditRow{"deep", std::string(100000, '['), EditKind::Json, std::nullopt};
  click_panel("Save");
  // The nesting limit refuses the text with an ordinary message that starts with the row's key,
  // and the editor stays open with it.
  EXPECT_EQ(st.explore.graphs.property_editor->error, "deep: not valid JSON (nesting deeper than 60 levels)");
  st.explore.graphs.property_editor->rows[0] = EditRow{"name", "Bo \U0001F680", EditKind::String, std::nullopt};
  const Outbox saved = click_panel("Save");
  // A valid save clears the error of the attempt before and marks the editor as saving until the
  // answer comes.
  EXPECT_TRUE(st.explore.graphs.property_editor->saving);
  EXPECT_FALSE(st.explore.graphs.property_editor->error.has_value());
  // Without this flag the checks inside the loop would be skipped unnoticed if no such message was
  // sent.
  bool sent = false;
  for (const auto& m : saved) {
    if (auto* e = std::get_if<msg::Explore>(&m)) {
      if (auto* s = std::get_if<explore_msg::SaveProperties>(&e->message)) {
        sent = true;
        ASSERT_EQ(s->properties.size(), 1u);
        EXPECT_EQ(s->properties[0].value.as_string(), "Bo \U0001F680");
      }
    }
  }
  EXPECT_TRUE(sent);
  EXPECT_FALSE(widget("Save").has_value());  // "Saving…" while it runs
}

TEST_F(Panel, ValueWindowDoneWritesTheRowAndCancelLeavesIt) {
  EditState edit{ElementRef{ElementKind::Node, 1}, {}, std::nullopt, 1, false};
  for (int i = 0; i < 3; ++i) edit.rows.push_back(EditRow{fmt::format("k{}", i), "old", EditKind::String, std::nullopt});
  for (const auto& [button, want] : {std::pair{"Done", "new"}, std::pair{"Cancel", "old"}}) {
    Outbox out;
    // The window already holds "new" while row 2 holds "old", so the row's text afterwards tells
    // which button wrote.
    ValueWindow w{ValueWindow::EditorRow{2, "k2", "new"}};
    // The body needs a window of its own at a known place, so it opens one itself and is drawn
    // with raw_frame().
    auto body = [&](Outbox& o) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::Begin("big-value", nullptr, ImGuiWindowFlags_NoDecoration);
      const bool close = value_window_body(w, edit, o);
      ImGui::End();
      return close;
    };
    // A new window measures itself hidden in its first frame; its
    // controls are where a user sees them from the second.
    ui.raw_frame([&] { body(out); });
    record_widgets(true);
    ui.raw_frame([&] { body(out); });
    std::optional<DrawnWidget> target;
    for (const auto& d : take_drawn_widgets()) {
      if (d.label == button) target = d;
    }
    record_widgets(false);
    ASSERT_TRUE(target.has_value()) << button;
    bool closed = false;
    for (bool down : {false, true, false}) {
      ui.mouse(ImVec2((target->min.x + target->max.x) / 2, (target->min.y + target->max.y) / 2), down);
      // The body reports the close in one of the three frames only, so the results are gathered
      // with |=.
      ui.raw_frame([&] { closed |= body(out); });
    }
    EXPECT_TRUE(closed) << button;
    // Starts from the unchanged editor: if no new state was sent, as with Cancel, the old text
    // remains. The messages are read and not applied, so both buttons begin with the same rows.
    EditState after = edit;
    for (const auto& m : out) {
      if (auto* g = std::get_if<msg::Graph>(&m)) {
        if (auto* s = std::get_if<graph_msg::SetEditState>(&g->message)) after = *s->state;
      }
    }
    EXPECT_EQ(after.rows[2].text, want) << button;
  }
}

TEST(GraphViewText, PreviewsAndNames) {
  // A preview is cut at 300 characters or at four lines. "\r\n" is shown as "\n", and a final line
  // break counts as text left out, so "a\r\nb\n" ends in an ellipsis.
  const std::pair<std::string, std::string> previews[] = {
      {"short", "short"},
      {std::string(310, 'x'), std::string(300, 'x') + " \u2026"},
      {"1\n2\n3\n4\n5\n6\n7\n8", "1\n2\n3\n4 \u2026"},
      {"a\r\nb\n", "a\nb \u2026"},
      {"", ""},
  };
  for (const auto& [text, want] : previews) EXPECT_EQ(value_preview(text), want) << text;
  // This letter takes two bytes in UTF-8 but counts as one character, and so gets the singular.
  EXPECT_EQ(char_count_text("\u00e9"), "1 char");
  EXPECT_EQ(char_count_text(""), "0 chars");
  EXPECT_EQ(depth_text(1.2), "120 %");
  EXPECT_EQ(delete_name({ElementKind::Node, 4}, " #4", ""), "node #4");
  EXPECT_EQ(delete_name({ElementKind::Node, 4}, ":Person #4", "Ada"), "node :Person #4 (Ada)");
  // The caption is put in brackets for nodes only; for a relationship it is dropped.
  EXPECT_EQ(delete_name({ElementKind::Relationship, 9}, "[:R] #9", "a \u2192 b"), "relationship [:R] #9");
  // Below and above its range the width is held at 420 and 1100.
  EXPECT_EQ(value_window_width(600), 420.0f);
  EXPECT_EQ(value_window_width(2400), 1100.0f);
  // The text's scroll area: 16 rows for a short text, growing with the text
  // up to 0.6 H, and 240 on a screen too low for that.
  EXPECT_FLOAT_EQ(value_window_scroll_height(920, 1), 264.0f);
  EXPECT_FLOAT_EQ(value_window_scroll_height(920, 30), 488.0f);
  EXPECT_FLOAT_EQ(value_window_scroll_height(920, 500), 552.0f);
  EXPECT_FLOAT_EQ(value_window_scroll_height(300, 500), 240.0f);
  EXPECT_EQ(legend_label_text(""), "(no label)");
  EXPECT_EQ(legend_label_text("City"), ":City");
}

TEST(GraphViewText, InspectorTitles) {
  Graph g;
  g.nodes.resize(2);
  g.nodes[0].id = 1;
  g.nodes[0].labels = {"Person", "Admin"};
  g.nodes[0].properties = {{"name", BoltValue::string("Ada")}};
  g.nodes[1].id = 2;
  // Runs from node 1 to node 3, and no node 3 is in the graph.
  g.rels.push_back(GraphRel{9, 1, 3, "KNOWS", {}});
  const GraphPrefs prefs;
  EXPECT_EQ(inspector_titles(g, prefs, {ElementKind::Node, 1}), (std::pair<std::string, std::string>{":Person:Admin #1", "Ada"}));
  // Without labels nothing stands before the space, so the title begins with it.
  EXPECT_EQ(inspector_titles(g, prefs, {ElementKind::Node, 2}).first, " #2");
  // The end node is not drawn: its caption is empty.
  EXPECT_EQ(inspector_titles(g, prefs, {ElementKind::Relationship, 9}),
            (std::pair<std::string, std::string>{"[:KNOWS] #9", "Ada \u2192 "}));
}

TEST(GraphViewText, DragGestureRules) {
  Graph g;
  g.nodes.resize(1);
  g.nodes[0].id = 5;
  g.nodes[0].x = 100, g.nodes[0].y = 100;
  g.zoom = 1;
  g.auto_fit = false;
  // One point at the node's centre and one 200 away from it in both directions.
  const std::pair<float, float> on{100, 100}, off{300, 300};
  struct Case {
    bool three_d;
    // Empty when there is no position to test; the drag then pans even if a link was asked for.
    std::optional<std::pair<float, float>> at;
    bool link, shift;
    DragGesture want;
  };
  // A link needs a node under the pointer and wins over Shift. Shift orbits in 3D only and pans in
  // 2D. The number in the result is the node's id, or 0 when the gesture has no node.
  const Case cases[] = {
      {false, on, true, false, {K::Link, 5}},   {false, on, false, false, {K::MoveNode, 5}},
      {false, off, true, false, {K::Pan, 0}},   {false, off, false, true, {K::Pan, 0}},
      {true, off, false, true, {K::Orbit, 0}},  {true, on, true, true, {K::Link, 5}},
      {false, std::nullopt, true, false, {K::Pan, 0}},
  };
  for (const auto& c : cases) {
    g.three_d = c.three_d;
    EXPECT_EQ(drag_gesture_for(g, c.at, c.link, c.shift), c.want) << c.three_d << c.link << c.shift;
  }
}

// Each picker's entries, one under the other from the window's top: a
// click on entry `i` in the frame the picker is drawn.
TEST(GraphPickers, ChangeOnlyOnAnotherEntryButCaptionsAlwaysSend) {
  ImGuiHarness ui;
  float row = 0, top = 0;
  // This frame only measures the height of a row and the top of the content, from which the click
  // positions are worked out.
  ui.frame([&] {
    row = ImGui::GetTextLineHeightWithSpacing();
    top = ImGui::GetCursorScreenPos().y;
  });
  auto click_entry = [&](int i, auto&& draw) {
    for (bool down : {false, true, false}) {
      // Aims at the middle of the entry: entry 2 lies 2.5 rows below the top.
      ui.mouse(ImVec2(40, top + row * (static_cast<float>(i) + 0.5f)), down);
      ui.frame(draw);
    }
  };
  EditKind kind = EditKind::String;
  int changes = 0;
  // The picker returns true on a change, which adds 1; the frames without a change add 0.
  click_entry(2, [&] { changes += value_type_picker(kind); });
  EXPECT_EQ(kind, EditKind::Float);
  click_entry(2, [&] { changes += value_type_picker(kind); });
  click_entry(6, [&] { changes += value_type_picker(kind); });
  EXPECT_EQ(kind, EditKind::Null);
  // Three clicks but two changes, because the second was on the entry already chosen.
  EXPECT_EQ(changes, 2);
  bool value = false;
  click_entry(0, [&] { changes += bool_picker(value); });
  EXPECT_TRUE(value);
  click_entry(0, [&] { changes += bool_picker(value); });
  EXPECT_EQ(changes, 3);
  Outbox out;
  const std::vector<std::string> keys = {"born", "name"};
  // Entry 0 stands for no key and the keys follow, so entry 2 is "name". It is the current choice
  // already, and is sent all the same.
  click_entry(2, [&] { caption_key_picker("Person", "name", keys, out); });
  click_entry(0, [&] { caption_key_picker("Person", std::nullopt, keys, out); });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<msg::SetLabelCaption>(out[0]).key, "name");
  EXPECT_EQ(std::get<msg::SetLabelCaption>(out[1]).key, std::nullopt);
}

// --- the dialog

TEST(GraphFormAction, ParsesLabelsAndProperties) {
  GraphForm f{GraphForm::NewNode{":Person :Admin", "", 4}, false, 1, std::nullopt};
  auto a = graph_form_action(f);
  ASSERT_TRUE(std::holds_alternative<GraphEdit>(a));
  EXPECT_EQ(std::get<GraphEdit>(a).labels, (std::vector<std::string>{"Person", "Admin"}));
  EXPECT_EQ(std::get<GraphEdit>(a).near, 4);
  // An empty map is valid input and gives no properties, just like the empty text before it.
  std::get<GraphForm::NewNode>(f.body).properties = "{}";
  EXPECT_TRUE(std::get<GraphEdit>(graph_form_action(f)).properties.empty());
  // Valid as a list, but properties have to be a map, so the action returns an error text in place
  // of an edit.
  std::get<GraphForm::NewNode>(f.body).properties = "[1]";
  EXPECT_TRUE(std::holds_alternative<std::string>(graph_form_action(f)));
  // A pasted 100,000-deep nesting is refused, not a stack overflow.
  std::get<GraphForm::NewNode>(f.body).properties = "{a: " + std::string(100000, '[');
  EXPECT_TRUE(std::holds_alternative<std::string>(graph_form_action(f)));
  std::get<GraphForm::NewNode>(f.body).properties = "{a: " + std::string(100000, '{');
  EXPECT_TRUE(std::holds_alternative<std::string>(graph_form_action(f)));
  // An empty type reaches the check, which refuses it into the form.
  GraphForm r{GraphForm::NewRelationship{1, 2, " ", ""}, false, 1, std::nullopt};
  GraphFormSubmission s;
  // Parsing alone does not refuse the blank type; the refusal comes when the submission is
  // applied.
  s.result = std::get<GraphEdit>(graph_form_action(r));
  Outbox out;
  apply_graph_form_result(r, s, false, out);
  ASSERT_EQ(out.size(), 1u);
  const auto& set = std::get<graph_msg::SetForm>(std::get<msg::Graph>(out[0]).message);
  ASSERT_TRUE(set.form.has_value());
  EXPECT_TRUE(set.form->error.has_value());
  EXPECT_FALSE(set.form->busy);
  // A good edit sets busy and goes to the controller.
  std::get<GraphForm::NewRelationship>(r.body).rel_type = "KNOWS";
  s.result = std::get<GraphEdit>(graph_form_action(r));
  out.clear();
  apply_graph_form_result(r, s, false, out);
  // The busy form is sent before the edit, so the dialog is already inert when the edit is
  // handled.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::get<graph_msg::SetForm>(std::get<msg::Graph>(out[0]).message).form->busy);
  EXPECT_TRUE(std::holds_alternative<explore_msg::ApplyGraphEdit>(std::get<msg::Explore>(out[1]).message));
  // Cancel wins over a submission of the same frame.
  out.clear();
  apply_graph_form_result(r, s, true, out);
  // Only the message that removes the form is sent; the edit still held in the submission is
  // dropped.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(std::get<graph_msg::SetForm>(std::get<msg::Graph>(out[0]).message).form.has_value());
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
