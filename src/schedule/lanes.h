// lanes.h: the geometry of the schedule's lanes canvas: where each bar
// goes (sub-rows for lanes that run several tasks at once), the axis ticks,
// the bar colours and the texts cut to fit. Pure, so the canvas only paints
// what these return; safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/prefs.h"
#include "schedule/labels.h"
#include "schedule/schedule.h"
#include "schedule/view_state.h"

namespace qdb::app {

inline constexpr float kLaneLabelWidth = 170;
inline constexpr float kAxisBandHeight = 28;
inline constexpr float kLaneRowHeight = 26;
inline constexpr float kLaneBarArea = 20;
inline constexpr std::size_t kMaxTicks = 400;

inline constexpr std::array<Rgba, 10> kBarColours = {{{20, 213, 197, 255},
                                                       {74, 169, 255, 255},
                                                       {233, 169, 66, 255},
                                                       {189, 141, 240, 255},
                                                       {242, 125, 145, 255},
                                                       {123, 216, 143, 255},
                                                       {247, 195, 95, 255},
                                                       {111, 194, 255, 255},
                                                       {255, 159, 110, 255},
                                                       {195, 232, 141, 255}}};

// Each channel, alpha included, × f + 0.5, clamped to 0..255, truncated.
Rgba scale_colour(Rgba c, float f);
// FNV-1a (32-bit) over the UTF-16 code units of a text.
std::uint32_t colour_hash(std::string_view key);
// The text a bar's colour comes from: its label (its index when the label
// is empty) or the index of its first timeline (empty when it has none).
std::string colour_key(const Schedule& schedule, std::size_t item, BarColouring mode);
Rgba bar_colour(const Schedule& schedule, std::size_t item, BarColouring mode);

// The plot: the canvas right of the label column and below the axis band.
struct PlotRect {
  float left = 0, top = 0, right = 0, bottom = 0;
};

struct BarPlacement {
  std::size_t item = 0;
  float left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const BarPlacement&) const = default;
};

// x of a time in the plot, computed in doubles.
float time_x(double t, const PlotRect& plot, double view_start, double view_end);
// 1 for units 0 or 1, else min(units, 6).
std::size_t sub_rows(std::uint32_t units);
bool item_on_visible_lane(const ScheduleItem& item, const std::vector<bool>& visible);
// One placement per visible lane an item uses, items by start (ties in
// schedule order), each lane's tasks packed into its sub-rows.
std::vector<BarPlacement> layout_schedule_bars(const Schedule& schedule, const std::vector<std::size_t>& visible,
                                               const PlotRect& plot, double view_start, double view_end);

struct AxisTicks {
  double step = 0;
  std::vector<double> ticks;  // ascending
};
// Ticks every step (a 1-2-5 number step, or a fixed time step) from the first
// multiple of it on the wall clock, at most kMaxTicks.
AxisTicks axis_ticks(double start, double end, double budget, TimeKind axis, double offset_ms);

// The placement under a point, searched from the last drawn; `grow` widens
// each rectangle on every side.
std::optional<std::size_t> placement_at(const std::vector<BarPlacement>& placements, float x, float y, float grow);

// The first n code points, then "…" when cut: a lane's title (18, then
// " ×{units}" from 2 units up) and a bar's label (as many as its width holds).
std::string lane_name_text(const Timeline& timeline);
std::string bar_label_text(std::string_view label, float width);
// "{}%" of a share, rounded half away from zero.
std::string load_share_text(double share);

// Whether a zoomed span stays within 1/20,000 and 50 times the full span.
bool zoom_span_allowed(double full_span, double span);
// The range given a new span, keeping the time at `anchor` (0..1 across the
// range) where it is.
ViewRange zoomed_about(ViewRange range, double new_span, double anchor);

}  // namespace qdb::app
