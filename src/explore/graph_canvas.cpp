/*
 * Applies the graph widgets' messages to the per-tab graph entries kept in the Explore state. The
 * frame message does the upkeep: once a tab's run is done it builds or converts the graph, records
 * the canvas geometry and advances the layout. Gesture, selection and fit messages then act on the
 * entry that a frame left behind, and do nothing for a tab that has none. An entry is tied to its
 * result by run_id, which current_graph checks before handing it out.
 */
#include "explore/graph_canvas.h"

#include <algorithm>

namespace qdb::app {
namespace {

// Raises both values to at least 0.5 so the layout moves again; a value already higher, say 0.8,
// stays as it is.
void warm(GraphEntry& e) {
  e.graph.alpha = std::max(e.graph.alpha, 0.5f);
  e.layout = std::max(e.layout, 0.5f);
}

void frame(ExploreState& ex, const GraphPrefs& prefs, const graph_msg::Frame& m) {
  const QueryTab* tab = ex.find_tab(m.tab_id);
  if (!tab || tab->outcome.state != TabOutcome::State::Done || !tab->outcome.done) return;
  const bool three_d = prefs.dimension == Dimension::Three;
  auto it = ex.graphs.tabs.find(m.tab_id);
  // A tab at run 3 with an entry stamped 2 gets a new graph, and its gesture is cleared because it
  // may name a node of the old one.
  if (it == ex.graphs.tabs.end() || it->second.run_id != tab->run_id) {
    GraphEntry& e =
        ex.graphs.reset_graph(m.tab_id, build_tab_graph(tab->outcome.done->result.rows, prefs, m.width, m.height));
    e.gesture = {};
    e.run_id = tab->run_id;
    it = ex.graphs.tabs.find(m.tab_id);
  } else if (it->second.graph.three_d != three_d) {
    // Same run, other dimension: the new graph is made from the present one, not from the result
    // rows.
    it->second.graph = Graph::rebuild_in_dimension(it->second.graph, three_d, m.width, m.height);
  }
  GraphEntry& e = it->second;
  e.graph.depth = prefs.depth;
  e.canvas_size = {m.width, m.height};
  e.canvas_rect = m.rect;
  e.graph.legend_box = m.legend;
  // The canvas size and rectangle are stored before this return, so they are current even for an
  // empty graph.
  if (e.graph.nodes.empty()) return;
  e.graph.frame_step(m.width, m.height);
}

}  // namespace

Graph build_tab_graph(const ResultRows& rows, const GraphPrefs& prefs, float width, float height) {
  return Graph::build(collect_graph(rows), prefs.dimension == Dimension::Three, prefs.depth, width, height);
}

// Null from the moment the tab's run count moves on until a frame has built the graph for that
// run.
const GraphEntry* current_graph(const ExploreState& ex, const QueryTab& tab) {
  auto it = ex.graphs.tabs.find(tab.id);
  if (it == ex.graphs.tabs.end() || it->second.run_id != tab.run_id) return nullptr;
  return &it->second;
}

std::optional<ExploreMsg> apply_graph_msg(ExploreState& ex, const GraphPrefs& prefs, GraphMsg message) {
  GraphView& v = ex.graphs;
  auto entry = [&](std::uint64_t tab_id) -> GraphEntry* {
    auto it = v.tabs.find(tab_id);
    return it == v.tabs.end() ? nullptr : &it->second;
  };
  std::optional<ExploreMsg> next;
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        namespace gm = graph_msg;
        if constexpr (std::is_same_v<M, gm::Frame>) {
          frame(ex, prefs, m);
        } else if constexpr (std::is_same_v<M, gm::Zoom>) {
          if (GraphEntry* e = entry(m.tab_id)) {
            e->graph.zoom_at(m.factor, m.point);
            e->graph.auto_fit = false;
          }
        } else if constexpr (std::is_same_v<M, gm::StartGesture>) {
          if (GraphEntry* e = entry(m.tab_id)) e->gesture = m.gesture;
        } else if constexpr (std::is_same_v<M, gm::Drag>) {
          GraphEntry* e = entry(m.tab_id);
          // Leaves the visitor only; the function still returns an empty next.
          if (!e) return;
          Graph& g = e->graph;
          using K = DragGesture::Kind;
          switch (e->gesture.kind) {
            case K::MoveNode: g.drag_node(e->gesture.node, m.dx, m.dy); break;
            case K::Pan:
              g.pan.first += m.dx;
              g.pan.second += m.dy;
              g.auto_fit = false;
              break;
            case K::Orbit:
              if (!g.three_d) break;
              g.yaw += 0.008f * m.dx;
              // Pitch stays within -1.2 to 1.2: from 1.0, a dy of 50 adds 0.3 and stops at 1.2.
              // Yaw has no limit.
              g.pitch = std::clamp(g.pitch + 0.006f * m.dy, -1.2f, 1.2f);
              g.auto_fit = false;
              break;
            case K::Link:
            case K::None: break;
          }
        } else if constexpr (std::is_same_v<M, gm::EndGesture>) {
          if (GraphEntry* e = entry(m.tab_id)) e->gesture = {};
        } else if constexpr (std::is_same_v<M, gm::Select>) {
          if (GraphEntry* e = entry(m.tab_id)) e->selected = m.element;
        } else if constexpr (std::is_same_v<M, gm::ToggleExpand>) {
          // The query is not started here; the caller gets the message to pass on.
          if (v.toggle_expand(m.tab_id, m.node_id)) next = explore_msg::ExpandNode{m.tab_id, m.node_id};
        } else if constexpr (std::is_same_v<M, gm::Fit>) {
          if (GraphEntry* e = entry(m.tab_id)) e->graph.fit_to(e->canvas_size.first, e->canvas_size.second);
        } else if constexpr (std::is_same_v<M, gm::Unpin>) {
          GraphEntry* e = entry(m.tab_id);
          if (!e) return;
          // An unknown or unpinned node leaves the layout undisturbed.
          if (GraphNode* n = e->graph.node(m.node_id); n && n->pin) {
            n->pin.reset();
            warm(*e);
          }
        } else if constexpr (std::is_same_v<M, gm::SetLinkMode>) {
          v.link_mode = m.mode;
        } else if constexpr (std::is_same_v<M, gm::SetForm>) {
          v.graph_form = std::move(m.form);
        } else if constexpr (std::is_same_v<M, gm::SetEditState>) {
          v.property_editor = std::move(m.state);
        } else if constexpr (std::is_same_v<M, gm::SetValueWindow>) {
          v.value_window = std::move(m.window);
        } else if constexpr (std::is_same_v<M, gm::SetNewLabel>) {
          v.new_label = std::move(m.text);
        }
      },
      message);
  return next;
}

}  // namespace qdb::app
