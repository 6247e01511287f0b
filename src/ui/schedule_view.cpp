/*
 * Draws one query result's schedules in ImGui as a header row, a scrolling canvas of timeline
 * lanes with bars, and a side panel of details. Each frame schedule_view copies the view state
 * kept for the result, passes the copy down through header, lanes and side panel, and posts
 * SetScheduleView to the outbox when the copy ends up different from what is kept. ScheduleFrame
 * carries what lives for one frame: loads, visible timelines, view height, and the zoom, fit and
 * pick requests. The order matters: the header may switch schedule or ask for a fit, so ranges and
 * rows are worked out after it, and a click found by the canvas is applied only once the body is
 * drawn.
 */
#include "ui/schedule_view.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "platform/theme.h"

namespace qdb::app {
namespace {

// schedule_view_body sets aside 290 points for this panel, which is this width plus 10 for the
// gap, so the two numbers have to change together.
constexpr float kSidePanelWidth = 280;
// Points a horizontal wheel notch pans by.
constexpr float kWheelPoints = 40;
// Ctrl + wheel zooms by this factor per notch.
constexpr double kWheelZoom = 1.1;

ImU32 to_u32(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }
// Inverse of to_u32. The shift macros follow ImGui's configured channel order, and the cast to
// eight bits drops the channels above the wanted one.
Rgba to_rgba(ImU32 c) {
  return {static_cast<std::uint8_t>(c >> IM_COL32_R_SHIFT), static_cast<std::uint8_t>(c >> IM_COL32_G_SHIFT),
          static_cast<std::uint8_t>(c >> IM_COL32_B_SHIFT), static_cast<std::uint8_t>(c >> IM_COL32_A_SHIFT)};
}
ImU32 scaled(ImU32 c, float f) { return to_u32(scale_colour(to_rgba(c), f)); }

void label(std::string_view text, float size, ImU32 colour) { text_label(plain_text(text, size, colour)); }

// A label broken at spaces into lines no wider than `width` (a word longer
// than that keeps a line of its own), drawn as one group.
void wrapped_label(std::string_view text, float size, ImU32 colour, float width) {
  // The group turns all the lines into one ImGui item, so a caller's SameLine or last-item query
  // sees the whole block rather than its last line.
  ImGui::BeginGroup();
  std::string line;
  const auto fits = [&](const std::string& t) { return text_run_size(plain_text(t, size, colour)).x <= width; };
  std::size_t at = 0;
  // The test is <= so that empty text still runs once; substr at exactly size() is valid and gives
  // an empty word. After the last word, at becomes size() + 1 and the loop ends.
  while (at <= text.size()) {
    std::size_t space = text.find(' ', at);
    if (space == std::string_view::npos) space = text.size();
    const std::string_view word = text.substr(at, space - at);
    std::string longer = line.empty() ? std::string(word) : line + " " + std::string(word);
    // Without the empty test, an overlong first word would be preceded by a blank line.
    if (!line.empty() && !fits(longer)) {
      label(line, size, colour);
      line = std::string(word);
    } else {
      line = std::move(longer);
    }
    at = space + 1;
  }
  // The loop draws a line only when the next word overflows it, so the last line is still pending
  // here.
  label(line, size, colour);
  ImGui::EndGroup();
}

// A muted caption before a header control, centred on the frame height.
void header_caption(std::string_view text) {
  ImGui::AlignTextToFramePadding();
  label(text, 10.0f, current_palette().text_muted);
  ImGui::SameLine();
}

// A choice box of the header; `body` draws the open list.
template <class F>
void header_choice(const char* id, float width, const std::string& shown, F&& body) {
  ImGui::SetNextItemWidth(width);
  // EndCombo may be called only when BeginCombo returned true, that is, while the list is open.
  if (ImGui::BeginCombo(id, shown.c_str())) {
    body();
    ImGui::EndCombo();
  }
  // The text was chosen before the body ran, so on the frame a new choice is made this still
  // records the old one.
  record_last_item(fmt::format("choice:{}", shown));
  ImGui::SameLine();
}

std::string_view grouping_text(LaneGrouping g) {
  switch (g) {
    case LaneGrouping::Resources: return "Resources";
    case LaneGrouping::Participants: return "Participants";
    case LaneGrouping::AllTimelines: return "All timelines";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when an enumerator is added.
  return "";
}

// A text drawn with its left (or right) edge at x and centred on y.
void text_at(ImDrawList* dl, const TextRun& run, float x, float mid_y, bool right_aligned, ImU32 colour) {
  const ImVec2 size = text_run_size(run);
  draw_text_run(dl, ImVec2(right_aligned ? x - size.x : x, mid_y - size.y / 2), run, colour);
}


// The second argument turns on key repeat, so holding a zoom key keeps zooming.
bool key_pressed(int glfw_key) { return ImGui::IsKeyPressed(glfw_key, true); }

}  // namespace

// Passes schedule_view_state a map holding at most this result's entry, which avoids copying the
// states of other results. An id with no entry gives it an empty map.
ScheduleViewState current_view_state(const ScheduleViewStates& states, std::uint64_t result_id, std::uint64_t generation) {
  ScheduleViewStates one;
  if (auto it = states.find(result_id); it != states.end()) one.emplace(result_id, it->second);
  return schedule_view_state(one, result_id, generation);
}

void schedule_view(std::uint64_t result_id, std::uint64_t generation, const ScheduleSet& set,
                   const ScheduleViewStates& states, Outbox& out) {
  const auto kept = states.find(result_id);
  ScheduleViewState state = current_view_state(states, result_id, generation);
  // Captures by reference and compares the state as it is at the call, so it has to run after the
  // last change, on both ways out. A result with no kept entry is always sent, even if nothing was
  // touched.
  const auto send_if_changed = [&] {
    if (kept == states.end() || !(kept->second == state)) out.push_back(msg::SetScheduleView{result_id, state});
  };
  ImGui::PushID("schedule-view");
  // PushID takes an int, so the low 31 bits are used to keep it non-negative: 0x80000005 pushes 5.
  ImGui::PushID(static_cast<int>(result_id & 0x7fffffff));
  if (set.schedules.empty()) {
    schedule_empty_state(set);
    ImGui::PopID();
    ImGui::PopID();
    send_if_changed();
    return;
  }
  // The early return above guarantees at least one schedule; with none, size() - 1 would wrap
  // around. A kept index of 5 with three schedules becomes 2.
  state.schedule_index = std::min(state.schedule_index, set.schedules.size() - 1);
  const Schedule* schedule = &set.schedules[state.schedule_index];
  // Done before the header, because the lane choice shows this value and edits it.
  state.grouping = normalised_grouping(*schedule, state.grouping);
  ScheduleFrame frame;
  frame.loads = timeline_loads(*schedule);
  frame.needs_fit = !state.range;
  // After a switch the pointer, grouping and loads still belong to the previous schedule, so all
  // three are taken again. The canvas indexes the loads by timeline, and old ones would put
  // another schedule's shares beside the lanes.
  if (schedule_view_header(set, *schedule, state, frame)) {
    schedule = &set.schedules[state.schedule_index];
    state.grouping = normalised_grouping(*schedule, state.grouping);
    frame.loads = timeline_loads(*schedule);
  }
  ImGui::Dummy(ImVec2(1, 6));
  // Placed after the header so that a click on Fit takes effect in this same frame.
  if (frame.needs_fit) state.range = fitted_range(*schedule);
  frame.visible = visible_timelines(*schedule, state.grouping);
  // Keeps 40 points free below the body: 700 available gives 660. With only 200 available the
  // floor of 260 wins and the body runs past the region.
  frame.view_height = std::clamp(ImGui::GetContentRegionAvail().y - 40, 260.0f, 900.0f);
  schedule_view_body(result_id, *schedule, state, frame);
  // The set flag separates "nothing happened" from "clear the pick", which arrives as set with an
  // empty item.
  if (frame.pick.set) state.pick = frame.pick.item;
  if (!set.notes.empty()) {
    std::string line;
    for (const auto& n : set.notes) line += (line.empty() ? "" : " \u00b7 ") + n;
    label(line, 11.0f, current_palette().warning);
  }
  ImGui::PopID();
  ImGui::PopID();
  send_if_changed();
}

// Returns true when the user chose another schedule. The caller must then look its schedule up
// again, as the reference passed in here still names the old one, and the rest of this row is
// drawn from it.
bool schedule_view_header(const ScheduleSet& set, const Schedule& schedule, ScheduleViewState& state,
                          ScheduleFrame& frame) {
  const Palette& p = current_palette();
  bool switched = false;
  if (set.schedules.size() > 1) {
    header_caption("Schedule");
    header_choice("##schedule", 220, schedule.title, [&] {
      if (schedule_picker(state.schedule_index, set)) {
        // The pick is an index into the old schedule's items and would select an unrelated bar in
        // the new one.
        state.pick.reset();
        state.range = fitted_range(set.schedules[state.schedule_index]);
        // The range was just fitted to the new schedule, so a fit pending from a missing range is
        // already met.
        frame.needs_fit = false;
        switched = true;
      }
    });
  }
  if (has_participant(schedule)) {
    header_caption("Lanes");
    header_choice("##lanes", 130, std::string(grouping_text(state.grouping)),
                  [&] { timeline_group_picker(state.grouping, schedule); });
  }
  header_caption("Colour");
  header_choice("##colour", 120, state.colour == BarColouring::Task ? "Task" : "First timeline",
                [&] { bar_colour_picker(state.colour); });
  // The zoom is a factor on the visible time span, so values above 1 show more time. The two
  // buttons are reciprocal: a span of 90 zooms in to 60 and back out to 90.
  if (icon_button("\u2212", "Zoom out").clicked) frame.zoom = 1.5;
  ImGui::SameLine();
  if (icon_button("+", "Zoom in").clicked) frame.zoom = 2.0 / 3.0;
  ImGui::SameLine();
  const Response fit = plain_button("Fit", true);
  if (fit.hovered) ImGui::SetTooltip("Fit the schedule");
  if (fit.clicked) frame.needs_fit = true;
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  label(schedule_summary(schedule), 11.0f, p.text_muted);
  return switched;
}

void schedule_view_body(std::uint64_t result_id, const Schedule& schedule, ScheduleViewState& state,
                        ScheduleFrame& frame) {
  const float avail = ImGui::GetContentRegionAvail().x;
  // With 1000 points available the lanes get 710. With 500 they keep the minimum of 320, and the
  // side panel then extends beyond the available width.
  const float lanes_width = std::max(avail - 290, 320.0f);
  // Grouping the lanes with the hint below them makes SameLine put the side panel beside the pair,
  // level with the top of the lanes.
  ImGui::BeginGroup();
  schedule_lanes_panel(result_id, schedule, state, frame, lanes_width);
  ImGui::EndGroup();
  ImGui::SameLine();
  schedule_side_panel(result_id, schedule, state, frame);
}

void schedule_lanes_panel(std::uint64_t result_id, const Schedule& schedule, ScheduleViewState& state,
                          ScheduleFrame& frame, float width) {
  // Same sum as the height in schedule_lanes_canvas. If only one of them changes, the panel no
  // longer fits its content.
  const float canvas_height = kLaneRowHeight * static_cast<float>(frame.visible.size()) + kAxisBandHeight + 8;
  // A few lanes shrink the panel to their own height; more than fit in view_height make it scroll.
  const float height = std::min(frame.view_height, canvas_height + ImGui::GetStyle().WindowPadding.y * 2);
  const std::string id = fmt::format("schedule-lanes-scroll-{}", result_id);
  ImGui::BeginChild(id.c_str(), ImVec2(width, height), false, 0);
  const float inner = ImGui::GetContentRegionAvail().x;
  // The canvas writes panning and zooming straight into state.range, but a click only into
  // frame.pick. The side panel drawn later in this frame therefore still shows the previous pick.
  schedule_lanes_canvas(inner, schedule, frame.visible, state.colour, state.range, state.pick, frame.zoom, frame.pick,
                        frame.loads);
  // ImGui requires EndChild whatever BeginChild returned, unlike the combo and table calls.
  ImGui::EndChild();
  // Wrapped at the panel's width: a wider hint would widen the group and push
  // the side panel away from the lanes.
  wrapped_label("Drag or scroll sideways to pan \u00b7 Ctrl + scroll to zoom time \u00b7 shaded = outside a window \u00b7 "
                "click a bar to see every timeline it uses",
                10.5f, current_palette().text_muted, width);
}

void schedule_side_panel(std::uint64_t result_id, const Schedule& schedule, const ScheduleViewState& state,
                         const ScheduleFrame& frame) {
  const std::string id = fmt::format("schedule-side-{}", result_id);
  ImGui::BeginChild(id.c_str(), ImVec2(kSidePanelWidth, frame.view_height), false);
  schedule_details(result_id, schedule, state);
  ImGui::EndChild();
}

// Shows the picked item, or a short summary when there is none, followed by the unassigned tasks
// and the objective, each only if present.
void schedule_details(std::uint64_t result_id, const Schedule& schedule, const ScheduleViewState& state) {
  const Palette& p = current_palette();
  const float width = ImGui::GetContentRegionAvail().x;
  const auto line = [&](std::string_view text) {
    wrapped_label(text, 11.0f, p.text_muted, width);
    record_last_item(fmt::format("line:{}", text));
  };
  const auto strong = [&](std::string_view text) {
    text_label(TextRun{std::string(text), FontFamily::Bold, 13.0f, 0.0f, p.text});
    record_last_item(fmt::format("strong:{}", text));
  };
  // The pick is kept between frames and may outlive the items it was made on, so an index out of
  // range falls back to the summary.
  if (state.pick && *state.pick < schedule.items.size()) {
    const ScheduleItem& item = schedule.items[*state.pick];
    strong(item.label.empty() ? std::string_view("Task") : std::string_view(item.label));
    line(fmt::format("{} \u2192 {}", time_point_text(item.start), time_point_text(item.end)));
    // Measured on instants rather than wall times. If the wall clock gains an hour on the instants
    // between start and end, wall times three hours apart give a duration of two hours.
    line(fmt::format("Duration {}", duration_label(schedule.axis, item.end.instant_ms - item.start.instant_ms)));
    if (!item.task_key.empty()) line(fmt::format("Task {}", item.task_key));
    for (std::size_t t : item.timelines) {
      if (t >= schedule.timelines.size()) continue;
      const Timeline& tl = schedule.timelines[t];
      line(fmt::format("\u2022 {} \u00b7 {}", tl.title, tl.participant ? "participant" : "resource"));
    }
  } else {
    strong(fmt::format("{} placed", schedule.items.size()));
    line(schedule.title);
    line("Click a bar to see its task, times and every timeline it occupies.");
  }
  if (!schedule.unassigned.empty()) {
    ImGui::Separator();
    strong(fmt::format("Unassigned \u00b7 {}", schedule.unassigned.size()));
    ImGui::PushID("schedule-reason");
    for (const auto& group : unassigned_groups(schedule)) {
      // The reason scopes the IDs inside each group, so groups with different reasons keep
      // separate widgets.
      ImGui::PushID(group.reason.c_str());
      // The reason's danger colour on the panel itself: the theme's header
      // fill is the accent, on which red text does not read.
      ImGui::PushStyleColor(ImGuiCol_Text, p.danger);
      ImGui::PushStyleColor(ImGuiCol_Header, p.surface);
      ImGui::PushStyleColor(ImGuiCol_HeaderHovered, p.hover);
      ImGui::PushStyleColor(ImGuiCol_HeaderActive, p.raised);
      const std::string header = fmt::format("{} \u00b7 {}", group.reason, group.task_ids.size());
      const bool open = ImGui::CollapsingHeader(header.c_str());
      // Popped before the body so the header colours do not reach it. The count must match the
      // four pushes above.
      ImGui::PopStyleColor(4);
      record_last_item(fmt::format("group:{}", header));
      if (open) unassigned_group_body(group);
      ImGui::PopID();
    }
    ImGui::PopID();
  }
  if (!schedule.objective.empty()) {
    ImGui::Separator();
    strong("Objective");
    const std::string grid = fmt::format("schedule-objective-{}", result_id);
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 1.5f));
    // EndTable belongs only to a table that was begun, while the style variable is popped on
    // either path.
    if (ImGui::BeginTable(grid.c_str(), 2, ImGuiTableFlags_SizingFixedFit)) {
      objective_grid_rows(schedule);
      ImGui::EndTable();
    }
    ImGui::PopStyleVar();
  }
}

void unassigned_group_body(const UnassignedGroup& group) {
  const std::string text = unassigned_group_text(group);
  wrapped_label(text, 11.0f, current_palette().text_muted, ImGui::GetContentRegionAvail().x);
  record_last_item(fmt::format("tasks:{}", text));
}

// Must run between BeginTable and EndTable of a two-column table; each term fills one row, name
// first.
void objective_grid_rows(const Schedule& schedule) {
  const Palette& p = current_palette();
  for (const auto& term : schedule.objective) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    label(term.name, 11.0f, p.text_muted);
    ImGui::TableNextColumn();
    const std::string value = number_text(term.value);
    label(value, 11.0f, p.text);
    record_last_item(fmt::format("objective:{}={}", term.name, value));
  }
}

void schedule_empty_state(const ScheduleSet& set) {
  const Palette& p = current_palette();
  ImGui::BeginGroup();
  empty_state("No schedule", "Run qdb.schedule.solve.stats, or any query that returns a start and an end per row.");
  ImGui::EndGroup();
  record_last_item("empty:No schedule");
  // At most eight notes are listed, one per line; with twelve, the last four are left out.
  for (std::size_t i = 0; i < set.notes.size() && i < 8; ++i) {
    label(set.notes[i], 11.0f, p.warning);
    record_last_item(fmt::format("note:{}", set.notes[i]));
  }
}

// Handles input first and paints afterwards, so a pan or zoom is visible in the frame it happens.
// The range is changed in place, while picks only fill the request. Entries of visible index
// schedule.timelines without a check and must be in range for this schedule.
void schedule_lanes_canvas(float width, const Schedule& schedule, const std::vector<std::size_t>& visible,
                           BarColouring colour, std::optional<ViewRange>& range, std::optional<std::size_t> pick,
                           double zoom, PickRequest& request, const std::vector<TimelineLoad>& loads) {
  const Palette& p = current_palette();
  ImGuiIO& io = ImGui::GetIO();
  const float height = kLaneRowHeight * static_cast<float>(visible.size()) + kAxisBandHeight + 8;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 corner(origin.x + width, origin.y + height);
  // A press and release on the canvas without a drag between is a click.
  const bool released_click = ImGui::InvisibleButton("schedule-canvas", ImVec2(std::max(width, 1.0f), height)) &&
                              io.MouseDragMaxDistanceSqr[0] < io.MouseDragThreshold * io.MouseDragThreshold;
  // These queries describe the last submitted item, so they have to follow the button before any
  // other item is added.
  const ImGuiID canvas_id = ImGui::GetItemID();
  const bool hovered = ImGui::IsItemHovered();
  const bool active = ImGui::IsItemActive();
  const bool activated = ImGui::IsItemActivated();
  const bool focused = canvas_focus(canvas_id, activated || active);
  record_last_item("schedule-canvas");

  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Intersecting with the current clip keeps the painting inside the scrolling child. Each way out
  // has to pop this rectangle.
  dl->PushClipRect(origin, corner, true);
  dl->AddRectFilled(origin, corner, p.field, static_cast<float>(p.corner_radius));
  // Everything below dereferences the range; without one, only the empty field is drawn.
  if (!range) {
    dl->PopClipRect();
    return;
  }

  const auto [lo, hi] = schedule_extent(schedule);
  // Adds 2% of the extent on each side: an extent from 0 to 1000 gets a margin of 20 and a full
  // span of 1040.
  const double margin = 0.02 * (hi - lo);
  const double full = (hi + margin) - (lo - margin);
  // The anchor is a fraction of the plot's width, 0 at the left edge and 1 at the right. A span
  // refused by zoom_span_allowed leaves the range as it was.
  const auto zoom_to = [&](double new_span, double anchor) {
    if (zoom_span_allowed(full, new_span)) range = zoomed_about(*range, new_span, anchor);
  };
  if (zoom != 1.0) zoom_to(zoom * (range->end - range->start), 0.5);

  const PlotRect plot{origin.x + kLaneLabelWidth, origin.y + kAxisBandHeight, corner.x, corner.y};
  record_area("schedule-plot", ImVec2(plot.left, plot.top), ImVec2(plot.right, plot.bottom));
  const float plot_width = plot.right - plot.left;
  // A lambda, because the range may change between uses. An hour across 720 points is 5000 ms per
  // point; the floor of 1 avoids dividing by zero on a plot without width.
  const auto time_per_point = [&] { return (range->end - range->start) / std::max<double>(plot_width, 1.0); };
  // The pointer's moves after the press pan; the press frame's own delta is
  // where the pointer came from, not a drag.
  if (active && !activated && io.MouseDelta.x != 0) {
    // Negated so the bars follow the pointer: at 5000 ms per point, dragging 10 points right moves
    // the range 50,000 ms earlier.
    const double shift = -static_cast<double>(io.MouseDelta.x) * time_per_point();
    range = ViewRange{range->start + shift, range->end + shift};
  }
  if (hovered) {
    const bool pointer = ImGui::IsMousePosValid();
    // A pointer a quarter of the way across anchors at 0.25. Over the label column the value
    // clamps to 0, so the zoom holds the plot's left edge.
    const double anchor =
        pointer ? std::clamp((static_cast<double>(io.MousePos.x) - plot.left) / std::max(plot_width, 1.0f), 0.0, 1.0) : 0.5;
    // Read before the zoom below, so a sideways scroll in the same frame pans at the scale from
    // before it.
    const double tpp = time_per_point();
    if (io.KeyCtrl && io.MouseWheel != 0) {
      // Claims the wheel so the surrounding window does not act on it too. A plain vertical scroll
      // is not claimed and still moves the lanes.
      ImGui::SetItemUsingMouseWheel();
      // Scrolling up narrows the span: two notches divide it by 1.21, so 121 becomes 100. Negative
      // notches widen it by the same factor.
      zoom_to((range->end - range->start) / std::pow(kWheelZoom, static_cast<double>(io.MouseWheel)), anchor);
    }
    if (io.MouseWheelH != 0) {
      ImGui::SetItemUsingMouseWheel();
      const double shift = -static_cast<double>(io.MouseWheelH) * kWheelPoints * tpp;
      range = ViewRange{range->start + shift, range->end + shift};
    }
  }
  if (focused) {
    const double span = range->end - range->start;
    // Left and right add up, so pressing both in one frame cancels out and the range stays put.
    double shift = 0;
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_LeftArrow))) shift -= 0.1 * span;
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_RightArrow))) shift += 0.1 * span;
    if (shift != 0) range = ViewRange{range->start + shift, range->end + shift};
    // ImGui 1.86 names no Plus, Equals, Minus or 0 key: GLFW's codes index
    // its key table.
    if (key_pressed(GLFW_KEY_EQUAL) || key_pressed(GLFW_KEY_KP_ADD)) zoom_to(2.0 / 3.0 * (range->end - range->start), 0.5);
    if (key_pressed(GLFW_KEY_MINUS) || key_pressed(GLFW_KEY_KP_SUBTRACT)) zoom_to(1.5 * (range->end - range->start), 0.5);
    // Shows the whole extent with its margins, set directly rather than through zoom_to.
    if (key_pressed(GLFW_KEY_0) || key_pressed(GLFW_KEY_KP_0)) range = ViewRange{lo - margin, hi + margin};
    // A set request with no item clears the pick. Key repeat is off, as one press is enough.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) request = {true, std::nullopt};
  }
  // Taken after all input has been applied; ticks, windows and bars share these two values and so
  // stay aligned.
  const double start = range->start;
  const double end = range->end;
  const auto x_of = [&](double t) { return time_x(t, plot, start, end); };

  // Only rows inside the scroll area's visible rectangle are painted.
  const ImVec2 clip_min = dl->GetClipRectMin();
  const ImVec2 clip_max = dl->GetClipRectMax();
  // A row that is only partly in view counts as shown.
  const auto row_shown = [&](float y0, float y1) { return y1 >= clip_min.y && y0 <= clip_max.y; };

  // Axis.
  const double offset = schedule.items.empty() ? 0.0 : schedule.items.front().start.wall_ms - schedule.items.front().start.instant_ms;
  // Sizes the tick count by width, one per 110 points: a plot 880 points wide asks for 8.
  const AxisTicks ticks = axis_ticks(start, end, plot_width / 110.0, schedule.axis, offset);
  for (double t : ticks.ticks) {
    const float x = x_of(t);
    dl->AddLine(ImVec2(x, plot.top - 6), ImVec2(x, corner.y), p.grid, 1.0f);
    const TextRun tick{time_label(t, schedule.axis, ticks.step, offset), FontFamily::Monospace, 10.0f, 0.0f, p.text_muted};
    draw_text_run(dl, ImVec2(x + 3, plot.top - 10 - text_run_size(tick).y), tick, p.text_muted);
  }

  // Rows: stripes, then the shading outside the windows.
  for (std::size_t r = 0; r < visible.size(); ++r) {
    const float y0 = plot.top + kLaneRowHeight * static_cast<float>(r);
    const float y1 = y0 + kLaneRowHeight;
    if (!row_shown(y0, y1)) continue;
    if (r % 2 == 1) dl->AddRectFilled(ImVec2(origin.x, y0), ImVec2(corner.x, y1), scaled(p.surface, 0.55f));
    const Timeline& tl = schedule.timelines[visible[r]];
    // No windows value means no shading at all, whereas an empty list leaves the whole row shaded.
    if (!tl.windows) continue;
    // Shades the full row first; the loop then paints each window back in the field colour, so
    // what lies between windows stays shaded.
    dl->AddRectFilled(ImVec2(plot.left, y0 + 2), ImVec2(corner.x, y1 - 2), scaled(p.text_faint, 0.14f));
    for (const auto& w : *tl.windows) {
      const float x0 = std::max(plot.left, x_of(w.start.instant_ms));
      const float x1 = std::min(corner.x, x_of(w.end.instant_ms));
      // After clamping to the plot, a window wholly out of view has its right edge at or before
      // its left one and is skipped.
      if (!(x1 > x0)) continue;
      dl->AddRectFilled(ImVec2(x0, y0 + 2), ImVec2(x1, y1 - 2), p.field);
      dl->AddRect(ImVec2(x0 + 0.5f, y0 + 2.5f), ImVec2(x1 - 0.5f, y1 - 2.5f), p.border_strong, 0.0f, 0, 1.0f);
    }
  }

  // Bars, clipped to the plot.
  const std::vector<BarPlacement> bars = layout_schedule_bars(schedule, visible, plot, start, end);
  dl->PushClipRect(ImVec2(plot.left, plot.top), corner, true);
  for (const BarPlacement& b : bars) {
    if (!row_shown(b.top, b.bottom)) continue;
    // Compared by item, not by bar, so every bar of the picked item stands out together. With
    // nothing picked both flags are false and bars use the 0.85 scale.
    const bool picked = pick && *pick == b.item;
    const bool dimmed = pick && *pick != b.item;
    const ImU32 base = to_u32(bar_colour(schedule, b.item, colour));
    const ImU32 fill = picked ? base : scaled(base, dimmed ? 0.35f : 0.85f);
    dl->AddRectFilled(ImVec2(b.left, b.top), ImVec2(b.right, b.bottom), fill, 2.0f);
    if (picked) dl->AddRect(ImVec2(b.left + 1, b.top + 1), ImVec2(b.right - 1, b.bottom - 1), p.text, 2.0f, 0, 2.0f);
    const float w = b.right - b.left;
    // Bars of 34 points or narrower, or under 12 points high, go without a label.
    if (w > 34 && b.bottom - b.top >= 12) {
      const TextRun run{bar_label_text(schedule.items[b.item].label, w), FontFamily::Monospace, 10.0f, 0.0f,
                        dimmed ? scaled(p.on_accent, 0.45f) : p.on_accent};
      // Limits the text to the part of the bar inside the plot, so it cannot spill onto a
      // neighbouring bar.
      dl->PushClipRect(ImVec2(std::max(b.left, plot.left), b.top), ImVec2(std::min(b.right, corner.x), b.bottom), true);
      text_at(dl, run, b.left + 4, (b.top + b.bottom) / 2, false, *run.colour);
      dl->PopClipRect();
    }
  }
  dl->PopClipRect();

  // The label column, over the bars.
  dl->AddRectFilled(origin, ImVec2(plot.left, corner.y), p.surface);
  dl->AddLine(ImVec2(plot.left, origin.y), ImVec2(plot.left, corner.y), p.border, 1.0f);
  for (std::size_t r = 0; r < visible.size(); ++r) {
    const float mid = plot.top + kLaneRowHeight * static_cast<float>(r) + kLaneRowHeight / 2;
    if (!row_shown(mid - kLaneRowHeight / 2, mid + kLaneRowHeight / 2)) continue;
    const Timeline& tl = schedule.timelines[visible[r]];
    text_at(dl, TextRun{lane_name_text(tl), FontFamily::Monospace, 11.0f, 0.0f, p.text}, origin.x + 10, mid, false, p.text);
    // Loads are indexed by timeline, not by row: if visible is {4, 7}, row 1 reads loads[7]. A
    // missing entry or share leaves the name alone on its row.
    if (visible[r] < loads.size() && loads[visible[r]].share) {
      text_at(dl, TextRun{load_share_text(*loads[visible[r]].share), FontFamily::Monospace, 9.5f, 0.0f, p.text_muted},
              plot.left - 8, mid, true, p.text_muted);
    }
  }
  dl->PopClipRect();

  // Picking and the hover details.
  if (released_click && ImGui::IsMousePosValid()) {
    // A click that hits no bar still sets the request, with an empty item, and so clears the pick.
    request = {true, placement_at(bars, io.MousePos.x, io.MousePos.y, 1.0f)};
  }
  if (hovered && ImGui::IsMousePosValid()) {
    if (auto hit = placement_at(bars, io.MousePos.x, io.MousePos.y, 0.0f)) {
      const ScheduleItem& item = schedule.items[*hit];
      const std::string tip =
          fmt::format("{} \u00b7 {} \u2192 {}", item.label, time_point_text(item.start), time_point_text(item.end));
      // Passed through "%s" because a label may contain a percent sign, which SetTooltip would
      // otherwise read as a format.
      ImGui::SetTooltip("%s", tip.c_str());
    }
  }
}

}  // namespace qdb::app
