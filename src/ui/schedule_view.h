// schedule_view.h: the Schedule view of a result: a header that picks the
// schedule, the lanes and the colouring and zooms; the lanes canvas (time
// axis, one row per visible timeline, bars, pan, zoom, picking); and a side
// panel with the picked bar or the overview, the unassigned tasks by reason
// and the objective. Drawn every frame from the result's ScheduleSet and the
// result's kept ScheduleViewState (read only): the frame works on a copy and
// sends SetScheduleView with it when anything changed. Only the lane rows
// inside the scroll area's visible rectangle are painted.
// GUI thread only, between NewFrame and Render, inside a window.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "schedule/labels.h"
#include "schedule/lanes.h"
#include "schedule/schedule.h"
#include "schedule/view_state.h"
#include "ui/window.h"

namespace qdb::app {

// What the canvas asks of the pick this frame.
struct PickRequest {
  bool set = false;                 // false: leave the pick as it is
  std::optional<std::size_t> item;  // when set: the new pick, or none to clear it
};

// The values of one frame of the view that are not kept.
struct ScheduleFrame {
  bool needs_fit = false;
  double zoom = 1.0;  // the header's zoom: the new span over the old
  PickRequest pick;
  std::vector<std::size_t> visible;
  std::vector<TimelineLoad> loads;
  float view_height = 260;
};

// The state the frame starts from: the kept one (a fresh one when none),
// reset when the generation changed.
ScheduleViewState current_view_state(const ScheduleViewStates& states, std::uint64_t result_id, std::uint64_t generation);

void schedule_view(std::uint64_t result_id, std::uint64_t generation, const ScheduleSet& set,
                   const ScheduleViewStates& states, Outbox& out);
// The header row; true when another schedule was chosen.
bool schedule_view_header(const ScheduleSet& set, const Schedule& schedule, ScheduleViewState& state,
                          ScheduleFrame& frame);
void schedule_view_body(std::uint64_t result_id, const Schedule& schedule, ScheduleViewState& state,
                        ScheduleFrame& frame);
void schedule_lanes_panel(std::uint64_t result_id, const Schedule& schedule, ScheduleViewState& state,
                          ScheduleFrame& frame, float width);
void schedule_side_panel(std::uint64_t result_id, const Schedule& schedule, const ScheduleViewState& state,
                         const ScheduleFrame& frame);
void schedule_details(std::uint64_t result_id, const Schedule& schedule, const ScheduleViewState& state);
void unassigned_group_body(const UnassignedGroup& group);
void objective_grid_rows(const Schedule& schedule);
void schedule_empty_state(const ScheduleSet& set);
// The canvas at the width: reads and writes the range, writes the pick
// request.
void schedule_lanes_canvas(float width, const Schedule& schedule, const std::vector<std::size_t>& visible,
                           BarColouring colour, std::optional<ViewRange>& range, std::optional<std::size_t> pick,
                           double zoom, PickRequest& request, const std::vector<TimelineLoad>& loads);

}  // namespace qdb::app
