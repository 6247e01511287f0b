/*
 * Draws one frame of the spatial result view in immediate mode. The pane copies the tab's stored
 * state, drops what belongs to an earlier run or group, and lets the toolbar, the canvas and the
 * list edit that copy in turn before one message carries it back. Toolbar requests reach the
 * canvas through a small per-frame struct, which also brings the clicked member back. Projected
 * shapes come from a shared cache in the state, and the screen fill computed from them is kept
 * separately per thread. One index names the same member in the projected values, the fill bands,
 * the colours and the list, so unavailable members keep their slot.
 */
#include "ui/spatial_view.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "explore/spatial_hit.h"
#include "platform/fonts.h"
#include "platform/theme.h"

namespace qdb::app {
namespace {

constexpr double kZoomStep = 1.4;
// Applied once per frame in which the wheel moved, whatever the distance, since the canvas looks
// at the sign alone.
constexpr double kWheelStep = 1.15;
constexpr std::size_t kShownMessages = 8;

// Falls back to ImGui's current font when there is no font book or the book has no such font, so
// the result can go straight to PushFont.
ImFont* font_at(FontFamily family, float size) {
  const FontBook* book = current_fonts();
  ImFont* f = book ? book->font(family, size) : nullptr;
  return f ? f : ImGui::GetFont();
}

TextRun run(std::string_view text, float size, ImU32 colour, FontFamily family = FontFamily::Proportional) {
  return TextRun{std::string(text), family, size, 0.0f, colour};
}

// Joins the first kShownMessages messages with middle dots and counts the rest: 10 messages give
// eight texts and then "2 more values unavailable". An empty list gives an empty string.
std::string messages_line(const std::vector<std::string>& messages) {
  std::string line;
  const std::size_t shown = std::min(messages.size(), kShownMessages);
  for (std::size_t i = 0; i < shown; ++i) line += (i ? " \u00b7 " : "") + messages[i];
  if (messages.size() > kShownMessages) {
    line += fmt::format(" \u00b7 {} more values unavailable", messages.size() - kShownMessages);
  }
  return line;
}

// The bands of every polygon of the group on screen, kept while the view,
// the canvas and the group stay as they were (a pan or zoom redoes them).
struct BandCache {
  std::uint64_t tab = 0;
  // Held, so no later cache can take its address while the bands stand.
  std::shared_ptr<const SpatialViewCache> cache;
  SpatialTransform transform;
  // Left, top, right, bottom on screen. Bands are in screen coordinates, so moving the canvas, for
  // example by scrolling the page, makes them stale just as a zoom does.
  std::array<double, 4> rect{};
  std::vector<std::vector<FillBand>> bands;  // per member, its polygons' bands together
};

// The result refers to thread-local storage and holds until the next call that misses, so don't
// keep it beyond the frame. There is a single entry: two tabs drawn in turn would each recompute.
// The cache is compared by pointer, not by content, and `held` must not be null.
const std::vector<std::vector<FillBand>>& member_bands(std::uint64_t tab,
                                                        const std::shared_ptr<const SpatialViewCache>& held,
                                                        const SpatialTransform& t, const ScreenRect& r) {
  const SpatialViewCache& cache = *held;
  static thread_local BandCache kept;
  const std::array<double, 4> rect{r.left, r.top, r.right, r.bottom};
  if (kept.tab == tab && kept.cache == held && kept.transform == t && kept.rect == rect &&
      kept.bands.size() == cache.projected.size()) {
    return kept.bands;
  }
  kept.tab = tab;
  kept.cache = held;
  kept.transform = t;
  kept.rect = rect;
  // One list per member, left empty for unavailable members and for those without polygons, so
  // that index i here is index i in cache.projected.
  kept.bands.assign(cache.projected.size(), {});
  std::vector<std::vector<std::array<float, 2>>> rings;
  for (std::size_t i = 0; i < cache.projected.size(); ++i) {
    if (!cache.projected[i]) continue;
    for (const ProjectedPart& part : *cache.projected[i]) {
      const auto* poly = std::get_if<ProjectedPolygon>(&part);
      if (!poly) continue;
      rings.clear();
      for (const auto& ring : poly->rings) {
        auto& out = rings.emplace_back();
        out.reserve(ring.size());
        for (const ProjectedXY& q : ring) out.push_back(spatial_to_screen(t, r, q.x, q.y));
      }
      // The rings of one polygon go in together, and `rings` is cleared between polygons, so
      // separate polygons are never filled as if they were one.
      fill_polygon_bands(rings, r, kept.bands[i]);
    }
  }
  return kept.bands;
}


// Looks at the characters entered this frame instead of key codes, so '+' is found wherever the
// keyboard layout puts it.
bool typed(ImWchar c) {
  const auto& q = ImGui::GetIO().InputQueueCharacters;
  return std::find(q.begin(), q.end(), c) != q.end();
}

// What passes between the toolbar and the canvas in one frame: `zoom` (1.0 means no request) and
// `fit` go in, `clicked` comes out.
struct CanvasFrame {
  double zoom = 1.0;
  bool fit = false;
  std::optional<std::size_t> clicked;
};

// Handles input first and draws afterwards, so a pan or zoom shows in the same frame. `cache` must
// be the object st.cache points to: the bands are taken from st.cache and indexed along with
// cache.projected.
void spatial_canvas(std::uint64_t tab_id, ImVec2 size, const SpatialViewCache& cache,
                    std::span<const SpatialDisplayValue* const> members, SpatialViewState& st, CanvasFrame& f) {
  const Palette& p = current_palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 min = ImGui::GetCursorScreenPos();
  // The button claims the press, so a drag pans instead of moving the window. The IsItem calls
  // below, including the click test at the end, refer to this item, so no other ImGui item may be
  // submitted in between.
  ImGui::InvisibleButton("spatial-canvas", size);
  const ImVec2 max(min.x + size.x, min.y + size.y);
  record_area("spatial-canvas", min, max);
  const bool hovered = ImGui::IsItemHovered();
  // The wheel zooms the canvas: the page around it must not scroll too.
  if (hovered) ImGui::SetItemUsingMouseWheel();
  const bool active = ImGui::IsItemActive();
  const bool activated = ImGui::IsItemActivated();
  const bool focused = canvas_focus(ImGui::GetItemID(), activated);
  dl->AddRectFilled(min, max, p.field, static_cast<float>(p.corner_radius));
  dl->AddRect(min, max, p.border, static_cast<float>(p.corner_radius), 0, 1.0f);
  dl->PushClipRect(min, max, true);

  const ScreenRect r{min.x, min.y, max.x, max.y};
  const auto bounds = projected_bounds(cache.projected);
  const std::optional<SpatialTransform> fitted =
      bounds ? spatial_fit(*bounds, size.x, size.y) : std::nullopt;
  // Fits on first sight of a group, when the pane has cleared the transform, or on request.
  // Otherwise the user's view stands, even if the canvas changes size. Without a usable fit a
  // request changes nothing.
  if (fitted && (!st.transform || f.fit)) st.transform = fitted;
  if (st.transform) {
    SpatialTransform& t = *st.transform;
    const double s0 = fitted ? fitted->scale : 1.0;
    // Keeps the scale within a factor of 10000 of the fitted one: a fit of 2 allows 0.0002 to
    // 20000. Scaling alone leaves cx and cy as they are, so button and key zooms hold the middle
    // of the canvas still.
    const auto rescale = [&](double factor) { t.scale = std::clamp(t.scale * factor, s0 / 10000, s0 * 10000); };
    if (f.zoom != 1.0) rescale(f.zoom);
    const ImGuiIO& io = ImGui::GetIO();
    if (hovered && io.MouseWheel != 0.0f) {
      const double mx = io.MousePos.x, my = io.MousePos.y;
      const bool known = ImGui::IsMousePosValid();
      // The world point under the pointer, taken before the scale changes. The sign differs for y
      // because screen y grows downwards and world y upwards.
      const double wx = t.cx + (mx - (r.left + r.right) / 2) / t.scale;
      const double wy = t.cy - (my - (r.top + r.bottom) / 2) / t.scale;
      rescale(io.MouseWheel > 0 ? kWheelStep : 1.0 / kWheelStep);
      if (known) {
        // Moves the centre so that the same world point is under the pointer again. With cx 0,
        // scale 2 and the pointer 100 pixels right of the middle, wx is 50; at scale 2.3 those
        // pixels span 43.48 units, so cx becomes 6.52.
        t.cx = wx - (mx - (r.left + r.right) / 2) / t.scale;
        t.cy = wy + (my - (r.top + r.bottom) / 2) / t.scale;
      }
    }
    // The press frame's own pointer move is where the pointer came from,
    // not a pan.
    if (active && !activated && (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f)) {
      // Pixels become world units by dividing by the scale, and the centre moves against the drag
      // so the shapes follow the pointer: 20 pixels right at scale 2 moves cx by -10.
      t.cx -= io.MouseDelta.x / t.scale;
      t.cy += io.MouseDelta.y / t.scale;
    }
    if (focused) {
      // The visible extent in world units. An arrow key moves a tenth of it, so the step looks
      // alike at any zoom: 800 pixels at scale 2 show 400 units and move by 40. Holding the key
      // repeats it.
      const double vw = size.x / t.scale, vh = size.y / t.scale;
      const auto key = [](ImGuiKey k) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(k), true); };
      if (key(ImGuiKey_LeftArrow)) t.cx -= 0.1 * vw;
      if (key(ImGuiKey_RightArrow)) t.cx += 0.1 * vw;
      if (key(ImGuiKey_UpArrow)) t.cy += 0.1 * vh;
      if (key(ImGuiKey_DownArrow)) t.cy -= 0.1 * vh;
      // '=' counts as well because on many layouts it is the unshifted '+' key.
      if (typed('+') || typed('=')) rescale(kZoomStep);
      if (typed('-')) rescale(1.0 / kZoomStep);
      if (typed('0') && fitted) t = *fitted;
    }
  }

  if (bounds && st.transform) {
    const SpatialTransform& t = *st.transform;
    const auto& bands = member_bands(tab_id, st.cache, t, r);
    for (std::size_t i = 0; i < cache.projected.size(); ++i) {
      if (!cache.projected[i]) continue;
      const bool sel = i == st.selected;
      const ImU32 c = spatial_colour(i);
      const ImU32 fill = spatial_fill_colour(c, sel);
      const auto at = [&](const ProjectedXY& q) {
        const auto s = spatial_to_screen(t, r, q.x, q.y);
        return ImVec2(s[0], s[1]);
      };
      // Each band is a strip two pixels high centred on b.y. Fills go down before the outlines of
      // the same member, which therefore stay on top.
      for (const FillBand& b : bands[i]) dl->AddRectFilled(ImVec2(b.x0, b.y - 1), ImVec2(b.x1, b.y + 1), fill);
      if (recording_widgets()) {
        // The member's screen box, for the window's test hook.
        ImVec2 lo(1e9f, 1e9f), hi(-1e9f, -1e9f);
        const auto grow = [&](const ProjectedXY& q) {
          const ImVec2 v = at(q);
          lo = ImVec2(std::min(lo.x, v.x), std::min(lo.y, v.y));
          hi = ImVec2(std::max(hi.x, v.x), std::max(hi.y, v.y));
        };
        for (const ProjectedPart& part : *cache.projected[i]) {
          if (const auto* pt = std::get_if<ProjectedPoint>(&part)) grow(pt->at);
          else if (const auto* line = std::get_if<ProjectedLine>(&part))
            for (const auto& q : line->positions) grow(q);
          else
            for (const auto& ring : std::get<ProjectedPolygon>(part).rings)
              for (const auto& q : ring) grow(q);
        }
        record_area(fmt::format("spatial-value-{}", i), lo, hi);
      }
      std::vector<ImVec2> pts;
      for (const ProjectedPart& part : *cache.projected[i]) {
        if (const auto* pt = std::get_if<ProjectedPoint>(&part)) {
          // Radii and line widths are in pixels, so they don't grow with the zoom; the selected
          // member is just drawn heavier.
          dl->AddCircleFilled(at(pt->at), sel ? 6.5f : 5.0f, c, 24);
        } else if (const auto* line = std::get_if<ProjectedLine>(&part)) {
          pts.clear();
          for (const auto& q : line->positions) pts.push_back(at(q));
          dl->AddPolyline(pts.data(), static_cast<int>(pts.size()), c, 0, sel ? 3.0f : 2.0f);
        } else {
          for (const auto& ring : std::get<ProjectedPolygon>(part).rings) {
            pts.clear();
            for (const auto& q : ring) pts.push_back(at(q));
            // A ring repeats its first point at its end, and points a zoom
            // puts on one pixel repeat: a segment of length zero has no
            // direction, and the thick line's joint there shot out a spike.
            const auto same = [](ImVec2 a, ImVec2 b) { return std::abs(a.x - b.x) < 0.01f && std::abs(a.y - b.y) < 0.01f; };
            // Drops neighbouring repeats, then the loop below drops closing points equal to the
            // first, since ImDrawFlags_Closed draws the last edge itself: A B C C A becomes A B C.
            // A ring that shrinks to one point draws nothing.
            pts.erase(std::unique(pts.begin(), pts.end(), same), pts.end());
            while (pts.size() > 1 && same(pts.front(), pts.back())) pts.pop_back();
            dl->AddPolyline(pts.data(), static_cast<int>(pts.size()), c, ImDrawFlags_Closed, sel ? 3.0f : 2.0f);
          }
        }
      }
    }
  } else {
    const TextRun none = run("No drawable shapes in this coordinate system. Empty values remain in the list.", 12.0f,
                             p.text_faint, FontFamily::Monospace);
    const ImVec2 ts = text_run_size(none);
    draw_text_run(dl, ImVec2((min.x + max.x - ts.x) / 2, (min.y + max.y - ts.y) / 2), none, p.text_faint);
  }

  // The first member decides the footer for the group; an empty list gets the planar text.
  const bool geography = !members.empty() && members.front()->domain == "geography";
  std::string footer = geography
                           ? "Local azimuthal projection \u00b7 great-circle edges sampled at 1\u00b0 \u00b7 drag to pan "
                             "\u00b7 scroll to zoom"
                           : "X \u2192 \u00b7 Y \u2191 \u00b7 drag to pan \u00b7 scroll to zoom";
  if (std::ranges::any_of(members, [](const SpatialDisplayValue* m) { return m->layout == "XYZ"; })) {
    footer = fmt::format("{} \u00b7 XY preview (Z in details)", footer);
  }
  const TextRun foot = run(footer, 10.5f, p.text_muted, FontFamily::Monospace);
  draw_text_run(dl, ImVec2(min.x + 8, max.y - 8 - text_run_size(foot).y), foot, p.text_muted);
  dl->PopClipRect();

  // True in the frame of the press, so a press that goes on to become a pan also selects what it
  // hit.
  if (ImGui::IsItemClicked(0) && st.transform && ImGui::IsMousePosValid()) {
    // The hit test works on screen points; its items are built only on a click.
    std::vector<SpatialItem> items;
    items.reserve(cache.projected.size());
    for (const ProjectedValue& v : cache.projected) {
      if (!v) {
        // An unavailable value still takes a place, so the index the hit test returns is the
        // member's index.
        items.emplace_back(std::nullopt);
        continue;
      }
      std::vector<SpatialShape> shapes;
      for (const ProjectedPart& part : *v) {
        SpatialShape s;
        if (const auto* pt = std::get_if<ProjectedPoint>(&part)) {
          s.coords.push_back({pt->at.x, pt->at.y});
        } else if (const auto* line = std::get_if<ProjectedLine>(&part)) {
          s.kind = SpatialShape::Kind::Line;
          for (const auto& q : line->positions) s.coords.push_back({q.x, q.y});
        } else {
          s.kind = SpatialShape::Kind::Area;
          for (const auto& ring : std::get<ProjectedPolygon>(part).rings) {
            auto& out = s.rings.emplace_back();
            for (const auto& q : ring) out.push_back({q.x, q.y});
          }
        }
        shapes.push_back(std::move(s));
      }
      items.emplace_back(std::move(shapes));
    }
    const SpatialTransform t = *st.transform;
    const ImVec2 m = ImGui::GetIO().MousePos;
    f.clicked = spatial_hit_test(
        std::span<const SpatialItem>(items), [&](const SpatialCoord& c) { return spatial_to_screen(t, r, c.x, c.y); },
        m.x, m.y);
  }
}

// Draws the rows of the group and, below them, the details of the selected one. A click on a row
// changes st.selected at once, so the details follow in the same frame.
void spatial_list(std::uint64_t tab_id, float canvas_height, const SpatialViewCache& cache,
                  std::span<const SpatialDisplayValue* const> members, SpatialViewState& st) {
  const Palette& p = current_palette();
  const std::string list_id = fmt::format("spatial-list-{}", tab_id);
  const float row_h = ImGui::GetTextLineHeightWithSpacing();
  // Grows with the rows up to 45% of the canvas height, then scrolls. With a 600 pixel canvas and
  // 17 pixel rows, 3 members take 63 pixels and 40 members stop at 270.
  const float list_h = std::min(canvas_height * 0.45f, row_h * static_cast<float>(members.size()) + 12.0f);
  if (ImGui::BeginChild(list_id.c_str(), ImVec2(280.0f, std::max(list_h, row_h)), false)) {
    ImGui::PushFont(font_at(FontFamily::Proportional, 11.0f));
    for (std::size_t i = 0; i < members.size(); ++i) {
      const SpatialDisplayValue& m = *members[i];
      const bool unavailable = i < cache.projected.size() && !cache.projected[i];
      const std::string text = fmt::format("{} \u00b7 {}{}{}", m.label, m.kind, m.parts.empty() ? " EMPTY" : "",
                                           unavailable ? " \u00b7 unavailable" : "");
      // Two members can have the same text, and ImGui derives an item's identity from its label,
      // so the index keeps the rows apart.
      ImGui::PushID(static_cast<int>(i));
      ImGui::PushStyleColor(ImGuiCol_Text, spatial_colour(i));
      if (ImGui::Selectable(text.c_str(), i == st.selected)) st.selected = i;
      ImGui::PopStyleColor();
      record_last_item(text);
      ImGui::PopID();
    }
    ImGui::PopFont();
  }
  // ImGui wants EndChild even when BeginChild returned false, so it stands outside the if.
  ImGui::EndChild();
  ImGui::Separator();
  if (st.selected >= members.size()) return;
  const SpatialDisplayValue& m = *members[st.selected];
  text_label(run(fmt::format("{}{}", m.kind, m.parts.empty() ? " \u00b7 EMPTY" : ""), 12.0f, p.text, FontFamily::Bold));
  text_label(run(m.label, 11.0f, p.text_muted));
  text_label(run(fmt::format("{} \u00b7 SRID {} \u00b7 {}", m.domain, m.srid, m.layout), 11.0f, p.text_muted));
  const std::string details_id = fmt::format("spatial-details-{}", tab_id);
  const std::string text = spatial_text(m);
  if (ImGui::BeginChild(details_id.c_str(), ImVec2(280.0f, canvas_height * 0.4f), false)) {
    ImGui::PushFont(font_at(FontFamily::Monospace, 10.5f));
    ImGui::PushStyleColor(ImGuiCol_Text, p.text);
    // Passed as a range and not as a format string, so percent signs in the text print as they
    // are.
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  ImGui::EndChild();
}

}  // namespace

// The colours repeat after five, so member 5 looks like member 0. The first two come from the
// current palette and change with the theme.
ImU32 spatial_colour(std::size_t i) {
  const Palette& p = current_palette();
  switch (i % 5) {
    case 0: return p.accent_text;
    case 1: return p.info;
    case 2: return IM_COL32(0xE9, 0xA9, 0x42, 0xFF);
    case 3: return IM_COL32(0xBD, 0x8D, 0xF0, 0xFF);
    default: return IM_COL32(0xF2, 0x7D, 0x91, 0xFF);
  }
}

// Scales all four bytes of the packed colour, alpha included: unselected, 0xFF (255) becomes 51
// and 0xE9 (233) becomes 47.
ImU32 spatial_fill_colour(ImU32 colour, bool selected) {
  const double k = selected ? 0.3 : 0.2;
  ImU32 out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const double ch = static_cast<double>((colour >> shift) & 0xFF) * k;
    out |= static_cast<ImU32>(std::lround(ch)) << shift;
  }
  return out;
}

void spatial_pane(const QueryTab& tab, const SpatialRows& rows, const SpatialViewStates& states, Outbox& out) {
  const Palette& p = current_palette();
  const auto kept = states.find(tab.id);
  const SpatialViewState before = kept == states.end() ? SpatialViewState{} : kept->second;
  SpatialViewState st = before;
  // A state from another run is dropped whole: group, view, selection and cache.
  if (st.result_serial != tab.run_id) {
    st = SpatialViewState{};
    st.result_serial = tab.run_id;
  }
  // Sends when the copy differs from the stored state or when the tab has no stored state yet, so
  // an idle frame adds no message. Both ways out of the pane must call it, after the last edit to
  // st.
  const auto send = [&] {
    if (!(st == before) || kept == states.end()) out.push_back(msg::SetSpatialView{tab.id, st});
  };

  const std::vector<std::string> groups = spatial_groups(rows.values);
  if (groups.empty()) {
    ImGui::Dummy(ImVec2(1, 18));
    text_label(heading_text("No spatial values", 15.0f).coloured(p.text_faint));
    record_last_item("empty:No spatial values");
    ImGui::Dummy(ImVec2(1, 4));
    text_label(run("Return geometry, geography or point values, directly or in properties.", 11.5f, p.text_muted));
    for (std::size_t i = 0; i < rows.messages.size() && i < kShownMessages; ++i) {
      text_label(run(rows.messages[i], 11.0f, p.warning));
    }
    send();
    return;
  }
  // The stored group may exceed what the rows now offer. The subtraction can't wrap, as an empty
  // list has returned above.
  st.group = std::min(st.group, groups.size() - 1);
  const auto members = group_members(rows.values, groups[st.group]);
  // Projection is done once per result and group, not per frame. Clearing the transform makes the
  // canvas fit the new shapes, and the selection starts again at the first member.
  if (!st.cache || st.cache->result_serial != st.result_serial || st.cache->group != st.group) {
    st.cache = std::make_shared<const SpatialViewCache>(build_spatial_cache(rows, members, st.result_serial, st.group));
    st.transform.reset();
    st.selected = 0;
  }

  // Toolbar.
  CanvasFrame f;
  text_label(caption_text("Coordinates").sized(10.0f).coloured(p.text_muted));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(250.0f);
  const std::string combo = fmt::format("##spatial-group-{}", tab.id);
  if (ImGui::BeginCombo(combo.c_str(), groups[st.group].c_str())) {
    std::size_t chosen = st.group;
    if (spatial_group_picker(chosen, groups)) {
      st.group = chosen;
      // `members` still belongs to the old group, so the cache is dropped and the canvas and list
      // are skipped for the rest of this frame. The next frame, given the stored state, rebuilds
      // it for the new group.
      st.cache.reset();
    }
    ImGui::EndCombo();
  }
  record_last_item("spatial-group");
  ImGui::SameLine();
  // The reciprocal of the zoom-in step, so one click each way returns to the same scale, unless a
  // limit was reached.
  if (icon_button("\u2212", "Zoom out").clicked) f.zoom = 1.0 / kZoomStep;
  ImGui::SameLine();
  if (icon_button("+", "Zoom in").clicked) f.zoom = kZoomStep;
  ImGui::SameLine();
  if (plain_button("Fit", true).clicked) f.fit = true;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Fit the spatial result");
  ImGui::SameLine();
  const std::string count = fmt::format("{} spatial value{}", members.size(), members.size() == 1 ? "" : "s");
  text_label(run(count, 11.0f, p.text_muted));
  record_last_item(count);
  ImGui::Dummy(ImVec2(1, 6));

  if (st.cache) {
    // A reference into the object st.cache owns, so neither the canvas nor the list may replace
    // st.cache while they run.
    const SpatialViewCache& cache = *st.cache;
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float height = std::clamp(avail.y - 60.0f, 300.0f, 900.0f);
    // Leaves 290 pixels for the 280 pixel list and the gap of 10: a 1000 by 700 area gives a
    // canvas of 710 by 640. The minimum sizes win in a small window.
    const float width = std::max(avail.x - 290.0f, 240.0f);
    spatial_canvas(tab.id, ImVec2(width, height), cache, members, st, f);
    // Set between the canvas and the list, so the list shows the new selection in this frame and
    // the canvas in the next. A click that hit nothing leaves the selection alone.
    if (f.clicked) st.selected = *f.clicked;
    ImGui::SameLine(0.0f, 10.0f);
    ImGui::BeginGroup();
    spatial_list(tab.id, height, cache, members, st);
    ImGui::EndGroup();
    if (!cache.messages.empty()) {
      const std::string line = messages_line(cache.messages);
      text_label(run(line, 11.0f, p.warning));
      if (recording_widgets()) record_last_item(fmt::format("spatial-messages:{}", line));
    }
  }
  send();
}

}  // namespace qdb::app
