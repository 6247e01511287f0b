// The Graph view's toolbar, canvas and legend.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "explore/graph_canvas.h"
#include "platform/theme.h"
#include "shell/state.h"
#include "ui/export_menus.h"
#include "ui/graph_view.h"

namespace qdb::app {
namespace {

// Handed straight to ImGui::IsKeyPressed, so it has to be the index under which the platform code
// reports the key.
constexpr int kKeyEscape = 256;

// The frame in which the canvas last opened its windows.
int& windows_frame() {
  // Starts at -1, which equals no ImGui frame count, so until the canvas has been drawn its
  // windows count as unseen.
  static int frame = -1;
  return frame;
}
// Labels beyond this number get no row; legend and legend_height both use it, so the box and its
// content agree.
constexpr std::size_t kLegendRows = 12;
constexpr float kLegendWidth = 280.0f;

// Falls back to ImGui's current font when there is no font book or the book has none for this
// size, so callers can use the result without a null test.
ImFont* font_for(FontFamily family, float size) {
  const FontBook* book = current_fonts();
  ImFont* f = book ? book->font(family, size) : nullptr;
  return f ? f : ImGui::GetFont();
}

void graph(Outbox& out, GraphMsg m) { out.push_back(msg::Graph{std::move(m)}); }

ImU32 colour_of(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Measures with the same font and size it draws with, then moves back by half the extent, so the
// text's middle lands on `centre`.
void centred_text(ImDrawList* dl, ImVec2 centre, float size, ImU32 colour, std::string_view text) {
  ImFont* font = font_for(FontFamily::Proportional, size);
  const ImVec2 s = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
  dl->AddText(font, size, ImVec2(centre.x - s.x / 2, centre.y - s.y / 2), colour, text.data(), text.data() + text.size());
}

ImVec2 add(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }
ImVec2 sub(ImVec2 a, ImVec2 b) { return ImVec2(a.x - b.x, a.y - b.y); }
ImVec2 mul(ImVec2 a, float k) { return ImVec2(a.x * k, a.y * k); }

// Where a layout point of the grid lands on the screen.
ImVec2 grid_point(const Graph& g, float x, float y, float z, ImVec2 corner) {
  // A temporary node carries the point through Graph::project, so the floor turns and scales with
  // the real nodes. Zoom, pan and corner follow in the same order as in paint_graph.
  GraphNode n;
  n.x = x;
  n.y = y;
  n.z = z;
  const Projected p = g.project(n);
  return ImVec2(p.px * g.zoom + g.pan.first + corner.x, p.py * g.zoom + g.pan.second + corner.y);
}

// Draws nine lines each way over a rectangle around the middle of the area, at 76 % of its height.
// For an area of 1000 by 600, a = 420 and b = 276, so the lines lie at x = 80, 185 and so on to
// 920, at y = 456, and run from z = -276 to 276.
void paint_floor(ImDrawList* dl, const Graph& g, ImVec2 corner, ImU32 colour) {
  const float w = g.area.first, h = g.area.second;
  const float a = std::min(0.42f * w, 430.0f), b = std::min(0.46f * h, 280.0f), y = 0.76f * h;
  for (int i = -4; i <= 4; ++i) {
    const float fi = static_cast<float>(i);
    dl->AddLine(grid_point(g, w / 2 + fi * a / 4, y, -b, corner), grid_point(g, w / 2 + fi * a / 4, y, b, corner), colour,
                1.0f);
    dl->AddLine(grid_point(g, w / 2 - a, y, fi * b / 4, corner), grid_point(g, w / 2 + a, y, fi * b / 4, corner), colour,
                1.0f);
  }
}

// The canvas's ground: the field colour within its border.
void paint_field(ImDrawList* dl, ImVec2 min, ImVec2 max, const Palette& p) {
  const float radius = static_cast<float>(p.corner_radius);
  dl->AddRectFilled(min, max, p.field, radius);
  dl->AddRect(min, max, p.border, radius, 0, 1.0f);
}

// One node's screen position, with the depth used for sorting and fading and the scale used for
// its size. paint_graph works it out once per node, and lines and circles share it.
struct Placed {
  ImVec2 at;
  float depth = 0, scale = 1;
};

// The legend's height for its rows: margins, heading, rows, the more line.
float legend_height(std::size_t labels) {
  const ImGuiStyle& s = ImGui::GetStyle();
  const float row = ImGui::GetFrameHeight() + s.ItemSpacing.y;
  const std::size_t rows = std::min(labels, kLegendRows);
  return 16.0f + 2 * s.WindowPadding.y + 14.0f + s.ItemSpacing.y + static_cast<float>(rows) * row +
         (labels > kLegendRows ? 16.0f : 0.0f);
}

// The modal `id` while `shown`; one the state no longer asks for is closed,
// or it would stay open unseen and take every click.
void open_modal(const char* id, bool shown, float width, const std::function<void()>& body) {
  if (!shown) {
    // CloseCurrentPopup acts on the popup being built, so the modal has to be begun once more just
    // to close it. EndPopup belongs only to a begin that returned true.
    if (ImGui::IsPopupOpen(id) && ImGui::BeginPopupModal(id)) {
      ImGui::CloseCurrentPopup();
      ImGui::EndPopup();
    }
    return;
  }
  // Popup ids are looked up relative to the current window and id stack, so every call for one
  // modal must come from the same place, or it is neither found nor closed.
  if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // Centred anew on each frame through the 0.5 pivot, so the modal stays in the middle when the
  // main window or its own height changes.
  ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x / 2, vp->WorkPos.y + vp->WorkSize.y / 2),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // The window's width includes its padding, so that is added to leave the body exactly `width`. A
  // height of 0 lets ImGui fit it to the content.
  ImGui::SetNextWindowSize(ImVec2(width + 2 * ImGui::GetStyle().WindowPadding.x, 0.0f));
  ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg, IM_COL32(0, 0, 0, 100));
  const bool open = ImGui::BeginPopupModal(id, nullptr,
                                           ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                               ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove);
  // Popped before the early return, so the colour stack stays balanced when the modal is not open.
  ImGui::PopStyleColor();
  if (!open) return;
  body();
  ImGui::EndPopup();
}

}  // namespace

// Scales the four 8-bit channels alike, alpha included, so their order in the packed value does
// not matter. Adding 0.5 rounds to nearest: 255 at f = 0.5 gives 128. The clamp stops a channel
// from spilling into its neighbour when f is above 1.
ImU32 faded(ImU32 colour, float f) {
  ImU32 out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const float ch = static_cast<float>((colour >> shift) & 0xFF) * f + 0.5f;
    out |= static_cast<ImU32>(std::clamp(ch, 0.0f, 255.0f)) << shift;
  }
  return out;
}

// Farther ends, those with greater depth, give a fainter line. For an area 1000 wide and 600 high
// the span is 1615: two ends at depth 0 give 0.7, two at 323 give 0.5 and two at -323 give 0.9.
// The result stays within 0.28 and 1.
float relationship_fade(const Graph& g, float depth_a, float depth_b) {
  const float span = std::max(g.area.first, g.area.second) * 0.95f * 1.7f;
  return std::clamp(0.7f - 0.5f * (depth_a + depth_b) / span, 0.28f, 1.0f);
}

// The same idea for nodes, with a higher floor so that far ones stay readable. With a longest side
// of 1000 the span is 1472.5: depth 0 gives 0.84, depth 294.5 gives 0.64, and depth 736.25 would
// give 0.34 but is raised to 0.48.
float node_fade(const Graph& g, float depth) {
  const float span = std::max(g.area.first, g.area.second) * 0.95f * 1.55f;
  return std::max(std::clamp(0.84f - depth / span, 0.28f, 1.0f), 0.48f);
}

// Paints from back to front: the floor in 3D, then relationships, then nodes with their captions,
// so a node covers the lines behind it. It reads the graph without changing it, which lets the
// canvas and the saved image share it; only `corner` differs between them.
void paint_graph(ImDrawList* dl, const GraphEntry& e, const GraphPrefs& prefs, ImVec2 corner, const Palette& p) {
  const Graph& g = e.graph;
  if (g.three_d) paint_floor(dl, g, corner, p.border);
  // Relationships and nodes below keep pointers into this map, so no entry may be removed while
  // painting.
  std::unordered_map<std::int64_t, Placed> placed;
  placed.reserve(g.nodes.size());
  for (const GraphNode& n : g.nodes) {
    const Projected pr = g.project(n);
    placed.emplace(n.id, Placed{ImVec2(pr.px * g.zoom + g.pan.first + corner.x, pr.py * g.zoom + g.pan.second + corner.y),
                                pr.depth, pr.scale});
  }
  const std::optional<ElementRef>& sel = e.selected;
  // Relationships, far ones first.
  struct RelDraw {
    const GraphRel* rel;
    const Placed* a;
    const Placed* b;
    float depth;
    std::size_t loop = 0;  // the how-manyth loop on its node
  };
  std::vector<RelDraw> rels;
  rels.reserve(g.rels.size());
  // This list runs parallel to g.rels. It has to be indexed with `i`, since `rels` can be shorter
  // after the skip below.
  const std::vector<std::size_t> loops = g.loop_indices();
  for (std::size_t i = 0; i < g.rels.size(); ++i) {
    const GraphRel& r = g.rels[i];
    auto ia = placed.find(r.start), ib = placed.find(r.end);
    // A relationship with an end that is not among the graph's nodes has no place to be drawn to
    // and is skipped.
    if (ia == placed.end() || ib == placed.end()) continue;
    rels.push_back(RelDraw{&r, &ia->second, &ib->second, (ia->second.depth + ib->second.depth) / 2, loops[i]});
  }
  // Every depth is 0 in 2D: the order is the graph's.
  if (g.three_d) {
    // Greater depth means farther away and is drawn first. The stable sort keeps the graph's order
    // among equal depths, so overlapping lines do not swap places from one frame to the next.
    std::stable_sort(rels.begin(), rels.end(), [](const RelDraw& x, const RelDraw& y) { return x.depth > y.depth; });
  }
  // Type names grow with the zoom only between 8 and 13 points: zoom 0.5 gives 8, zoom 1 gives 10
  // and zoom 2 gives 13.
  const float label_size = std::clamp(g.zoom, 0.8f, 1.3f) * 10.0f;
  ImFont* label_font = font_for(FontFamily::Proportional, label_size);
  for (const RelDraw& d : rels) {
    const bool selected_rel = sel && sel->kind == ElementKind::Relationship && sel->id == d.rel->id;
    // A relationship from a node to itself has no direction to draw a line along, so it becomes a
    // circle beside the node. The division by length further down is never reached for it.
    if (d.rel->start == d.rel->end) {
      ImU32 colour = selected_rel ? p.accent : p.border_strong;
      if (g.three_d) colour = faded(colour, relationship_fade(g, d.a->depth, d.a->depth));
      // The radius passed here is the one the node is painted with below, so the two must change
      // together. The loop's number goes in as well, since one node can have several.
      const LoopShape s = loop_shape(d.a->at.x, d.a->at.y, 20.0f * d.a->scale * g.zoom, d.loop);
      dl->AddCircle(ImVec2(s.cx, s.cy), s.radius, colour, 32, selected_rel ? 2.5f : 1.4f);
      const float k = std::clamp(g.zoom, 0.6f, 1.6f) * 8.0f;
      const ImVec2 tip(s.tip_x, s.tip_y), u(s.dir_x, s.dir_y), normal(-s.dir_y, s.dir_x);
      // The arrowhead's base lies k behind the tip and reaches 0.45 k to either side. At zoom 1, k
      // is 8, so the head is 8 long and 7.2 wide; the clamp keeps k between 4.8 and 12.8.
      dl->AddTriangleFilled(tip, add(sub(tip, mul(u, k)), mul(normal, 0.45f * k)),
                            sub(sub(tip, mul(u, k)), mul(normal, 0.45f * k)), colour);
      if (g.zoom > 0.45f) {
        const std::string& t = d.rel->type;
        const ImVec2 ts = label_font->CalcTextSizeA(label_size, FLT_MAX, 0.0f, t.data(), t.data() + t.size());
        dl->AddText(label_font, label_size, ImVec2(s.label_x - ts.x / 2, s.label_y - ts.y / 2), p.text_muted, t.data(),
                    t.data() + t.size());
      }
      continue;
    }
    const ImVec2 a = d.a->at, b = d.b->at;
    const ImVec2 dv = sub(b, a);
    const float len = std::sqrt(dv.x * dv.x + dv.y * dv.y);
    // Two nodes at the same spot give a length of 0; the zero vector is then kept as the
    // direction, which avoids dividing by zero and shrinks line and arrowhead to a point.
    const ImVec2 u = len > 0.0f ? mul(dv, 1.0f / len) : dv;
    const ImVec2 from = add(a, mul(u, 21.0f * d.a->scale * g.zoom));
    const ImVec2 to = sub(b, mul(u, 21.0f * d.b->scale * g.zoom));
    const bool selected = selected_rel;
    ImU32 colour = selected ? p.accent : p.border_strong;
    if (g.three_d) colour = faded(colour, relationship_fade(g, d.a->depth, d.b->depth));
    dl->AddLine(from, to, colour, selected ? 2.5f : 1.4f);
    const float k = std::clamp(g.zoom, 0.6f, 1.6f) * 8.0f;
    const ImVec2 normal(-u.y, u.x);
    dl->AddTriangleFilled(to, add(sub(to, mul(u, k)), mul(normal, 0.45f * k)),
                          sub(sub(to, mul(u, k)), mul(normal, 0.45f * k)), colour);
    // At zoom 0.45 and below the type names are left out, for loops and straight lines alike.
    if (g.zoom > 0.45f) {
      const ImVec2 mid = mul(add(from, to), 0.5f);
      const std::string& t = d.rel->type;
      const ImVec2 s = label_font->CalcTextSizeA(label_size, FLT_MAX, 0.0f, t.data(), t.data() + t.size());
      dl->AddText(label_font, label_size, ImVec2(mid.x - s.x / 2, mid.y - s.y / 2), p.text_muted, t.data(),
                  t.data() + t.size());
    }
  }
  // Nodes, far ones first.
  std::vector<std::pair<const GraphNode*, const Placed*>> order;
  order.reserve(g.nodes.size());
  // Every node was entered in the map above, so at() finds each one.
  for (const GraphNode& n : g.nodes) order.emplace_back(&n, &placed.at(n.id));
  if (g.three_d) {
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& x, const auto& y) { return x.second->depth > y.second->depth; });
  }
  // A result has few labels: each fill is worked out once a frame.
  std::vector<std::pair<std::string_view, ImU32>> fills;
  // A plain search through the few pairs seen so far, calling label_fill only for a new label. The
  // keys are views of the label strings in the graph, which outlive this call.
  auto fill_of = [&](std::string_view label) {
    for (const auto& [l, c] : fills) {
      if (l == label) return c;
    }
    fills.emplace_back(label, colour_of(label_fill(prefs, label)));
    return fills.back().second;
  };
  // The font is looked up again only when the size changes between nodes, so a run of captions of
  // one size needs a single lookup.
  float font_size = 0;
  ImFont* font = nullptr;
  for (const auto& [n, at] : order) {
    const ImVec2 c = at->at;
    const float r = 20.0f * at->scale * g.zoom;
    // The first label alone decides the fill. A node without labels uses the empty label, which
    // the legend shows as "(no label)".
    const std::string_view first = n->labels.empty() ? std::string_view() : std::string_view(n->labels.front());
    ImU32 fill = fill_of(first);
    ImU32 caption_colour = p.text;
    if (g.three_d) {
      const float f = node_fade(g, at->depth);
      fill = faded(fill, f);
      caption_colour = faded(caption_colour, f);
    }
    // Rings are stacked outwards so they can all show at once: the outline at r, the expanded mark
    // at r + 3 and the selection at r + 4. A segment count of 0 leaves it to ImGui to pick one for
    // the radius.
    dl->AddCircleFilled(c, r, fill);
    dl->AddCircle(c, r, p.surface, 0, 1.5f);
    if (n->expanded) dl->AddCircle(c, r + 3.0f, p.text_muted, 0, 1.0f);
    if (sel && sel->kind == ElementKind::Node && sel->id == n->id) dl->AddCircle(c, r + 4.0f, p.accent, 0, 2.5f);
    // The pin's dot sits on the upper right rim: for r = 20 it is 14 right and 14 up, about 19.8
    // from the centre.
    if (n->pin) dl->AddCircleFilled(ImVec2(c.x + 0.7f * r, c.y - 0.7f * r), 3.0f, p.text);
    // The test uses the node's size on the screen, so in 3D far nodes lose their captions before
    // near ones. The caption's own size stays between 8.8 and 15.4 points, and it is centred 9
    // below the rim.
    if (at->scale * g.zoom > 0.35f) {
      const float size = std::clamp(at->scale * g.zoom, 0.8f, 1.4f) * 11.0f;
      const std::string caption = node_caption(prefs.captions, *n);
      if (!font || size != font_size) {
        font = font_for(FontFamily::Proportional, size);
        font_size = size;
      }
      const ImVec2 s = font->CalcTextSizeA(size, FLT_MAX, 0.0f, caption.data(), caption.data() + caption.size());
      dl->AddText(font, size, ImVec2(c.x - s.x / 2, c.y + r + 9.0f - s.y / 2), caption_colour, caption.data(),
                  caption.data() + caption.size());
    }
  }
}

// Uses the graph's own zoom and pan with the corner at the origin, so the picture shows the same
// part as the canvas, without the legend or the status line.
void paint_graph_image(ImDrawList* dl, const GraphEntry& e, const GraphPrefs& prefs, ImVec2 size, const Palette& p) {
  paint_field(dl, ImVec2(0, 0), size, p);
  paint_graph(dl, e, prefs, ImVec2(0, 0), p);
}

// Joins what applies, in this order: the limit notice, the entry's own status, the linking hint.
// When only one kind was cut, only that kind is named. With nothing to say the result is empty,
// and graph_canvas then draws no line.
std::string graph_status_line(const GraphEntry& e, bool link_active) {
  std::vector<std::string> parts;
  // Relationships are capped like nodes, and said so the same way.
  const bool nodes_cut = e.graph.left_out != 0, rels_cut = e.graph.rels_left_out != 0;
  if (nodes_cut || rels_cut) {
    const std::string nodes = fmt::format("{} nodes", MAX_DRAWN_NODES);
    const std::string rels = fmt::format("{} relationships", MAX_DRAWN_RELATIONSHIPS);
    parts.push_back(fmt::format("Graph limited to {} \u00b7 Table and JSON have the full result",
                                nodes_cut && rels_cut ? nodes + " and " + rels : nodes_cut ? nodes : rels));
  }
  if (!e.status.empty()) parts.push_back(e.status);
  if (link_active) parts.emplace_back("Click the node the relationship goes to \u00b7 Esc cancels");
  std::string out;
  for (const auto& s : parts) {
    if (!out.empty()) out += " \u00b7 ";
    out += s;
  }
  return out;
}

// The order of the tests sets the priority. The link modifier counts only over a node, and on
// empty ground it falls through to orbit or pan. In 3D, shift orbits even when the drag starts on
// a node. Without a valid position there is no node, which leaves orbit or pan.
DragGesture drag_gesture_for(const Graph& g, std::optional<std::pair<float, float>> at, bool link_modifier, bool shift) {
  using K = DragGesture::Kind;
  const std::optional<std::int64_t> on = at ? g.node_at(*at) : std::nullopt;
  if (on && link_modifier) return {K::Link, *on};
  if (g.three_d && shift) return {K::Orbit, 0};
  if (on) return {K::MoveNode, *on};
  return {K::Pan, 0};
}

// The stored depth is a factor, so 1.4 reads "140 %".
std::string depth_text(double depth) { return fmt::format("{:.0f} %", depth * 100.0); }

std::string_view graph_help_text(Dimension d) {
  return d == Dimension::Two ? "double-click expands \u00b7 drag pins \u00b7 scroll zooms \u00b7 alt+drag links"
                             : "shift+drag orbits \u00b7 drag pins \u00b7 scroll zooms \u00b7 double-click expands";
}

void graph_help_line(Dimension d) { text_label(plain_text(graph_help_text(d), 10.5f, current_palette().text_muted)); }

std::string legend_label_text(std::string_view label) {
  return label.empty() ? std::string("(no label)") : fmt::format(":{}", label);
}

// Shows and edits one label's colour and caption key. Both edits leave as messages, so the
// preferences passed in stay as they are during the frame.
void legend_row(std::string_view label, std::size_t count, const Graph& g, const GraphPrefs& prefs, Outbox& out) {
  const Palette& p = current_palette();
  // The widget ids "##colour" and "##caption" are the same in each row; the label on the id stack
  // keeps the rows apart.
  ImGui::PushID(label.data(), label.data() + label.size());
  const Rgba fill = label_fill(prefs, label);
  float rgb[3] = {fill.r / 255.0f, fill.g / 255.0f, fill.b / 255.0f};
  if (ImGui::ColorEdit3("##colour", rgb, ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel)) {
    // Rounds rather than truncates, so a channel the user did not touch comes back as the same
    // byte: 128 becomes about 0.502 and returns to 128.
    const auto byte = [](float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    out.push_back(msg::SetLabelColour{std::string(label), Rgba{byte(rgb[0]), byte(rgb[1]), byte(rgb[2]), 255}});
  }
  record_last_item(fmt::format("colour:{}", label));
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  text_label(plain_text(fmt::format("{}  {}", legend_label_text(label), count), 11.5f, p.text));
  ImGui::SameLine();
  const auto current = prefs.captions.find(std::string(label));
  const bool has_key = current != prefs.captions.end();
  ImGui::SetNextItemWidth(110.0f);
  ImGui::PushFont(font_for(FontFamily::Proportional, 11.0f));
  const std::string shown = has_key ? current->second : std::string("auto caption");
  // BeginCombo returns true only while the list is open, and EndCombo is due only then. The font
  // pop below runs either way.
  if (ImGui::BeginCombo("##caption", shown.c_str())) {
    caption_key_picker(label, has_key ? std::optional<std::string>(current->second) : std::nullopt,
                       caption_keys(g, label), out);
    ImGui::EndCombo();
  }
  ImGui::PopFont();
  record_last_item(fmt::format("caption:{}", label));
  ImGui::PopID();
}

void legend(const std::vector<std::pair<std::string, std::size_t>>& counts, const Graph& g, const GraphPrefs& prefs,
            Outbox& out) {
  const Palette& p = current_palette();
  text_label(plain_text("Legend", 9.5f, p.text_muted));
  // Follows the order of `counts`, so when there are too many labels it is the ones at the end
  // that are merely counted.
  for (std::size_t i = 0; i < counts.size() && i < kLegendRows; ++i) legend_row(counts[i].first, counts[i].second, g, prefs, out);
  if (counts.size() > kLegendRows) {
    text_label(plain_text(fmt::format("+{} more labels", counts.size() - kLegendRows), 10.5f, p.text_muted));
  }
}

void graph_toolbar(const AppState& st, const QueryTab& tab, Outbox& out) {
  const Palette& p = current_palette();
  const GraphPrefs& prefs = st.prefs.graph;
  // No horizontal spacing, so the two tabs touch like one switch; the vertical spacing is kept.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, ImGui::GetStyle().ItemSpacing.y));
  if (tab_label("2D", prefs.dimension == Dimension::Two).clicked) out.push_back(msg::SetGraphDimension{Dimension::Two});
  ImGui::SameLine();
  if (tab_label("3D", prefs.dimension == Dimension::Three).clicked) out.push_back(msg::SetGraphDimension{Dimension::Three});
  ImGui::PopStyleVar();
  ImGui::SameLine(0.0f, 12.0f);
  if (prefs.dimension == Dimension::Three) {
    ImGui::AlignTextToFramePadding();
    text_label(plain_text("Depth", 10.0f, p.text_muted));
    ImGui::SameLine(0.0f, 6.0f);
    float depth = prefs.depth;
    ImGui::SetNextItemWidth(120.0f);
    // A slider is as high as its font plus twice this padding, so the value is chosen to make it
    // 20 at the current font size.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4.0f, (20.0f - ImGui::GetFontSize()) / 2));
    std::string shown = depth_text(depth);
    // The slider takes its text as a printf format, so a literal percent sign has to be doubled:
    // "140 %" becomes "140 %%". Going on at `at + 2` steps over the pair just made; otherwise the
    // loop would find the same sign forever.
    for (std::size_t at = shown.find('%'); at != std::string::npos; at = shown.find('%', at + 2)) shown.insert(at, "%");
    // The clamp flag also holds a value typed into the slider within 0.6 and 2.4, not just a
    // dragged one.
    if (ImGui::SliderFloat("##depth", &depth, 0.6f, 2.4f, shown.c_str(), ImGuiSliderFlags_AlwaysClamp)) {
      out.push_back(msg::SetGraphDepth{depth});
    }
    ImGui::PopStyleVar();
    record_last_item("depth");
    ImGui::SameLine(0.0f, 12.0f);
  }
  ImGui::PushFont(font_for(FontFamily::Bold, 10.5f));
  // Null until the tab's graph has been built. Fit then does nothing, while "+ Node" still opens
  // its form.
  const GraphEntry* entry = current_graph(st.explore, tab);
  if (plain_button("Fit", true).clicked && entry) graph(out, graph_msg::Fit{tab.id});
  ImGui::SameLine(0.0f, 6.0f);
  if (plain_button("+ Node", true).clicked) {
    GraphForm form{GraphForm::NewNode{}, false, tab.id, std::nullopt};
    // With a node selected, the form carries its id in `near`; a selected relationship leaves that
    // unset.
    if (entry && entry->selected && entry->selected->kind == ElementKind::Node) {
      std::get<GraphForm::NewNode>(form.body).near = entry->selected->id;
    }
    graph(out, graph_msg::SetForm{std::move(form)});
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Create a node");
  ImGui::SameLine(0.0f, 6.0f);
  if (plain_button("Save image", true).clicked) ImGui::OpenPopup("graph-image");
  // Popped before the popup is begun, so the image menu does not take on the toolbar's bold font.
  ImGui::PopFont();
  if (ImGui::BeginPopup("graph-image")) {
    graph_image_menu(out);
    ImGui::EndPopup();
  }
  // The hint at the right of the buttons, or wrapped on a line of its own
  // below them when it does not fit there (the 3D one is the longer).
  const TextRun help = plain_text(graph_help_text(prefs.dimension), 10.5f, p.text_muted);
  ImGui::SameLine();
  const float right = ImGui::GetWindowContentRegionMax().x;
  // Read after SameLine, so the cursor stands just behind the last button and this is the free
  // width in that row, less a gap of 8.
  const float room = right - ImGui::GetCursorPosX() - 8.0f;
  if (text_run_size(help).x <= room) {
    ImGui::SetCursorPosX(right - text_run_size(help).x);
    ImGui::AlignTextToFramePadding();
    text_label(help);
  } else {
    // Undoes the SameLine above, which had kept the cursor in the button row.
    ImGui::NewLine();
    wrapped_label(help, ImGui::GetContentRegionAvail().x);
  }
}

// Reads the state and sends messages, changing nothing itself, so what it paints is the graph as
// it stood before this frame's input. The early returns skip the windows at the end and leave
// windows_frame unset, and close_unseen_graph_windows then closes any that were open.
void graph_canvas(const AppState& st, const QueryTab& tab, Outbox& out) {
  const Palette& p = current_palette();
  const GraphPrefs& prefs = st.prefs.graph;
  const GraphView& views = st.explore.graphs;
  ImGuiIO& io = ImGui::GetIO();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float width = std::max(avail.x, 1.0f);
  // Leaves 16 below the canvas but never goes under 300: with 200 available it is still 300 high
  // and the page has to scroll.
  const float height = std::clamp(avail.y - 16.0f, 300.0f, 1400.0f);
  const ImVec2 corner = ImGui::GetCursorScreenPos();
  const ImVec2 far(corner.x + width, corner.y + height);
  ImGui::InvisibleButton("graph-canvas", ImVec2(width, height), ImGuiButtonFlags_MouseButtonLeft);
  // A release counts as a click when the pointer is still over the canvas. These queries refer to
  // the last item, so they must be read before another widget is submitted.
  const bool clicked = ImGui::IsItemDeactivated() && ImGui::IsItemHovered();
  const bool hovered = ImGui::IsItemHovered();
  const bool active = ImGui::IsItemActive();
  // The wheel zooms the canvas: the page around it must not scroll too.
  if (hovered) ImGui::SetItemUsingMouseWheel();
  record_last_item("graph-canvas");
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Each way out of this function after this point needs its own PopClipRect.
  dl->PushClipRect(corner, far, true);
  const float radius = static_cast<float>(p.corner_radius);
  paint_field(dl, corner, far, p);

  const GraphEntry* entry = current_graph(st.explore, tab);
  const std::array<float, 4> rect{corner.x, corner.y, far.x, far.y};
  const bool three_d = prefs.dimension == Dimension::Three;
  if (!entry) {
    // Built after this frame; drawn from the next one.
    graph(out, graph_msg::Frame{tab.id, width, height, rect});
    dl->PopClipRect();
    return;
  }
  const Graph& g = entry->graph;
  if (g.nodes.empty()) {
    centred_text(dl, ImVec2((corner.x + far.x) / 2, (corner.y + far.y) / 2), 12.0f, p.text_faint,
                 "No nodes or relationships in this result.");
    dl->PopClipRect();
    return;
  }
  // The legend's box over the canvas's top-left corner, kept clear by a fit.
  const auto counts = g.label_counts();
  // Limited so that 10 stays free above and below the legend. The box passed on is measured from
  // the canvas's corner and includes the margin, so its width is 290.
  const float legend_h = std::min(legend_height(counts.size()), height - 20.0f);
  const std::pair<float, float> legend_box{10.0f + kLegendWidth, 10.0f + legend_h};
  // The layout steps, the fit and the preferences are carried out after
  // the frame; a settled graph asks for nothing.
  if (g.alpha > 0.02f || g.auto_fit || g.three_d != three_d || g.depth != prefs.depth || entry->canvas_rect != rect ||
      entry->canvas_size != std::pair{width, height} || g.legend_box != legend_box) {
    graph(out, graph_msg::Frame{tab.id, width, height, rect, legend_box});
  }

  // Link mode is kept once for all tabs, so it counts here only if it was started in this one.
  const bool link_active = views.link_mode && views.link_mode->tab_id == tab.id;
  if (link_active && ImGui::IsKeyPressed(kKeyEscape, false)) graph(out, graph_msg::SetLinkMode{std::nullopt});

  const auto local = [&](ImVec2 v) { return std::pair{v.x - corner.x, v.y - corner.y}; };
  const std::pair<float, float> pointer = local(io.MousePos);
  const bool had_selection = entry->selected.has_value();
  // The outer optional tells whether a click changed the selection in this frame; an empty inner
  // one means the click hit empty ground and cleared it.
  std::optional<std::optional<ElementRef>> new_selection;
  // Leaves link mode before opening the form, so the next click on the canvas is an ordinary one.
  // Both a finished link drag and a click in link mode end here.
  auto relationship_request = [&](std::int64_t from, std::int64_t to) {
    graph(out, graph_msg::SetLinkMode{std::nullopt});
    graph(out, graph_msg::SetForm{GraphForm{GraphForm::NewRelationship{from, to, "", ""}, false, tab.id, std::nullopt}});
  };
  // 1. wheel zoom
  if (hovered && io.MouseWheel != 0.0f) {
    const float s = 50.0f * io.MouseWheel;
    // The factor is exponential, so equal turns back and forth cancel out: one step up gives
    // exp(0.09), about 1.094, and one step down about 0.914. The pointer goes along with the
    // factor.
    graph(out, graph_msg::Zoom{tab.id, std::exp(0.0018f * s), pointer});
  }
  using K = DragGesture::Kind;
  // A copy, because the state takes on a new gesture only after the frame, while the steps below
  // already need it in the frame the drag starts.
  DragGesture gesture = entry->gesture;
  // 2. drag start, 3. dragging
  if (active && ImGui::IsMouseDragging(0)) {
    if (gesture.kind == K::None) {
      // Uses the place where the button went down. ImGui reports a drag only past a threshold, by
      // which time the pointer may have left the node that was grabbed.
      const std::optional<std::pair<float, float>> at =
          ImGui::IsMousePosValid(&io.MouseClickedPos[0]) ? std::optional(local(io.MouseClickedPos[0])) : std::nullopt;
      gesture = drag_gesture_for(g, at, io.KeyAlt || io.KeyCtrl, io.KeyShift);
      graph(out, graph_msg::StartGesture{tab.id, gesture});
    }
    if (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f) graph(out, graph_msg::Drag{tab.id, io.MouseDelta.x, io.MouseDelta.y});
  }
  // 4. drag end
  const bool drag_ended = gesture.kind != K::None && !ImGui::IsMouseDown(0);
  if (drag_ended) {
    if (gesture.kind == K::Link) {
      // A link dropped on empty ground opens no form; the gesture just ends.
      if (auto end = g.node_at(pointer)) relationship_request(gesture.node, *end);
    }
    graph(out, graph_msg::EndGesture{tab.id});
  }
  // 5. double click, 6. click
  if (hovered && ImGui::IsMouseDoubleClicked(0)) {
    if (auto n = g.node_at(pointer)) graph(out, graph_msg::ToggleExpand{tab.id, *n});
  } else if (clicked && !drag_ended && entry->gesture.kind == K::None) {
    const std::optional<std::int64_t> on = g.node_at(pointer);
    if (link_active && on) {
      relationship_request(views.link_mode->start, *on);
    } else {
      if (link_active) graph(out, graph_msg::SetLinkMode{std::nullopt});
      // Nodes are tried before relationships, matching the painting order, where they lie on top.
      if (on) {
        new_selection = ElementRef{ElementKind::Node, *on};
      } else if (auto r = g.relationship_at(pointer)) {
        new_selection = ElementRef{ElementKind::Relationship, *r};
      } else {
        new_selection = std::optional<ElementRef>();
      }
      graph(out, graph_msg::Select{tab.id, *new_selection});
    }
  }
  // 9. the information panel opens on a first selection
  if (!had_selection && new_selection && new_selection->has_value()) out.push_back(msg::ShowInfo{});

  // 10. painting
  paint_graph(dl, *entry, prefs, corner, p);
  const bool linking = gesture.kind == K::Link || link_active;
  // A link being dragged takes precedence over link mode. The 0 is not used, because `linking` is
  // false in that case.
  const std::int64_t link_start = gesture.kind == K::Link ? gesture.node : link_active ? views.link_mode->start : 0;
  if (linking && hovered) {
    // The start node may no longer be in the graph; the line is then left out.
    if (const GraphNode* n = g.node(link_start)) {
      const Projected pr = g.project(*n);
      dl->AddLine(ImVec2(pr.px * g.zoom + g.pan.first + corner.x, pr.py * g.zoom + g.pan.second + corner.y), io.MousePos,
                  p.accent, 2.0f);
    }
  }
  const std::string status = graph_status_line(*entry, link_active);
  if (!status.empty()) {
    ImFont* font = font_for(FontFamily::Proportional, 11.0f);
    const ImVec2 s = font->CalcTextSizeA(11.0f, FLT_MAX, 0.0f, status.c_str());
    dl->AddText(font, 11.0f, ImVec2(corner.x + 10.0f, far.y - 10.0f - s.y), p.text_muted, status.c_str());
    if (recording_widgets()) record_area(fmt::format("graph-status:{}", status), corner, far);
  }
  dl->PopClipRect();

  // The legend over the canvas's top-left corner.
  const ImVec2 after = ImGui::GetCursorScreenPos();
  // The cursor goes back over the canvas for the legend and is restored afterwards, so whatever
  // follows is laid out below the canvas. The legend is a child window of its own, so the pointer
  // over it does not hover the canvas.
  ImGui::SetCursorScreenPos(ImVec2(corner.x + 10.0f, corner.y + 10.0f));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, p.surface);
  ImGui::PushStyleColor(ImGuiCol_Border, p.border);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, radius);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f, 8.0f));
  if (ImGui::BeginChild("graph-legend", ImVec2(kLegendWidth, legend_h), true,
                        ImGuiWindowFlags_NoScrollbar)) {
    legend(counts, g, prefs, out);
  }
  // EndChild is due whatever BeginChild returned, unlike EndPopup and EndCombo.
  ImGui::EndChild();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  ImGui::SetCursorScreenPos(after);
  ImGui::Dummy(ImVec2(0, 0));

  // The windows.
  windows_frame() = ImGui::GetFrameCount();
  open_modal("big-value", !views.value_window.none(), value_window_width(ImGui::GetMainViewport()->WorkSize.x), [&] {
    if (value_window_body(views.value_window, views.property_editor, out)) {
      graph(out, graph_msg::SetValueWindow{ValueWindow{}});
    }
  });
  {
    open_modal("graph-form", views.graph_form.has_value(), 440.0f, [&] {
      // The view edits a copy, as the state can only change through messages.
      GraphForm form = *views.graph_form;
      GraphFormSubmission submission;
      bool close = false;
      graph_form_view(form, submission, close);
      apply_graph_form_result(form, submission, close, out);
      // The edited copy is sent back only if the form stays open and nothing was submitted; sent
      // after a close, it would set the form again.
      if (!close && std::holds_alternative<std::monostate>(submission.result) && form != *views.graph_form) {
        graph(out, graph_msg::SetForm{std::move(form)});
      }
    });
  }
}

// Catches the case where the canvas was not drawn at all, such as after a change of page, so
// open_modal had no chance to close its modals.
void close_unseen_graph_windows() {
  if (windows_frame() == ImGui::GetFrameCount()) return;
  ImGuiContext& g = *GImGui;
  for (int i = 0; i < g.OpenPopupStack.Size; ++i) {
    const ImGuiWindow* w = g.OpenPopupStack[i].Window;
    // An entry's window can still be null when its popup was opened but not yet begun. The names
    // must match the ids given to open_modal.
    if (w && (std::strcmp(w->Name, "graph-form") == 0 || std::strcmp(w->Name, "big-value") == 0)) {
      // Closes this popup and those stacked above it. The stack is shorter afterwards, so the loop
      // must not go on.
      ImGui::ClosePopupToLevel(i, true);
      return;
    }
  }
}

// The toolbar comes first because the canvas takes its height from the space that is left.
void graph_result_view(const AppState& st, const QueryTab& tab, Outbox& out) {
  graph_toolbar(st, tab, out);
  ImGui::Dummy(ImVec2(1, 6.0f));
  graph_canvas(st, tab, out);
}

}  // namespace qdb::app
