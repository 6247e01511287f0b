// graph_canvas.h: the changes the graph view's widgets ask of the drawn
// graphs, as plain messages: the canvas's frame (build, dimension, depth,
// layout), its gestures (zoom, drag, select, expand), the toolbar's Fit, an
// unpin, and the view's forms (link mode, the node and relationship
// dialog, the property editor, the value window, the "+ label" text). The
// widgets decide what a gesture means from the state they draw; these
// messages only carry it out. GUI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "explore/explore.h"
#include "files/prefs.h"

namespace qdb::app {

namespace graph_msg {
// Once a frame for the tab whose graph is shown: a fresh graph when the tab
// ran again since it was built, the dimension and depth of the
// preferences, then one layout step (or the fit of a settled layout).
struct Frame {
  std::uint64_t tab_id = 0;
  float width = 0, height = 0;
  std::array<float, 4> rect{};  // left, top, right, bottom
  std::pair<float, float> legend{};  // the legend box's size from the corner
};
struct Zoom { std::uint64_t tab_id; float factor; std::pair<float, float> point; };
struct StartGesture { std::uint64_t tab_id; DragGesture gesture; };
// The pointer moved by (dx, dy) while the tab's gesture runs.
struct Drag { std::uint64_t tab_id; float dx, dy; };
struct EndGesture { std::uint64_t tab_id; };
struct Select { std::uint64_t tab_id; std::optional<ElementRef> element; };
struct ToggleExpand { std::uint64_t tab_id; std::int64_t node_id; };
struct Fit { std::uint64_t tab_id; };
struct Unpin { std::uint64_t tab_id; std::int64_t node_id; };
struct SetLinkMode { std::optional<LinkMode> mode; };
struct SetForm { std::optional<GraphForm> form; };
struct SetEditState { std::optional<EditState> state; };
struct SetValueWindow { ValueWindow window; };
struct SetNewLabel { std::string text; };
}  // namespace graph_msg

using GraphMsg =
    std::variant<graph_msg::Frame, graph_msg::Zoom, graph_msg::StartGesture, graph_msg::Drag, graph_msg::EndGesture,
                 graph_msg::Select, graph_msg::ToggleExpand, graph_msg::Fit, graph_msg::Unpin,
                 graph_msg::SetLinkMode, graph_msg::SetForm, graph_msg::SetEditState, graph_msg::SetValueWindow,
                 graph_msg::SetNewLabel>;

// Applies one message to the graphs of the Explore state; returns what the
// controller must do next (the expansion to ask for), if anything.
std::optional<ExploreMsg> apply_graph_msg(ExploreState& explore, const GraphPrefs& prefs, GraphMsg message);

// The tab's entry when it was built from the tab's current run.
const GraphEntry* current_graph(const ExploreState& explore, const QueryTab& tab);

// The tab's graph of the run, from its result, in the preferences'
// dimension and depth, for a canvas of width × height.
Graph build_tab_graph(const ResultRows& rows, const GraphPrefs& prefs, float width, float height);

}  // namespace qdb::app
