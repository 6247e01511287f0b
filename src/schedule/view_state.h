// view_state.h: what the schedule view keeps per result (the shown
// schedule, the lanes and colouring chosen, the visible time range, the
// picked bar) and the decisions it takes from a schedule: which lanes are
// shown, the range that fits everything, the unassigned tasks grouped by
// reason. Pure; the GUI thread owns the states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "files/orderings.h"
#include "schedule/schedule.h"

namespace qdb::app {

enum class LaneGrouping : std::uint8_t { Resources = 0, Participants = 1, AllTimelines = 2 };
enum class BarColouring : std::uint8_t { Task = 0, FirstTimeline = 1 };

// The visible part of the schedule axis.
struct ViewRange {
  double start = 0;
  double end = 1;
  bool operator==(const ViewRange&) const = default;
};

struct ScheduleViewState {
  std::uint64_t generation = 0;
  std::size_t schedule_index = 0;
  LaneGrouping grouping = LaneGrouping::Resources;
  BarColouring colour = BarColouring::Task;
  std::optional<ViewRange> range;  // none until the view is first fitted
  std::optional<std::size_t> pick;  // an index into the shown schedule's items
  bool operator==(const ScheduleViewState&) const = default;
};

// Keyed by the result's id (the query tab's id).
using ScheduleViewStates = std::unordered_map<std::uint64_t, ScheduleViewState>;

// The state of a result, made when missing. A new generation resets the
// range, the pick, the schedule and the lanes; the colouring stays.
ScheduleViewState& schedule_view_state(ScheduleViewStates& states, std::uint64_t result_id, std::uint64_t generation);

// All timelines when no lane is a resource; Resources instead of
// Participants when no lane is a participant; otherwise as chosen.
LaneGrouping normalised_grouping(const Schedule& schedule, LaneGrouping grouping);
bool has_participant(const Schedule& schedule);
bool has_resource(const Schedule& schedule);
// The timeline indices the grouping shows, in schedule order.
std::vector<std::size_t> visible_timelines(const Schedule& schedule, LaneGrouping grouping);

// The smallest start and largest end of the items and windows (NaN and
// infinities skipped); 0..1 when there is nothing; an empty span widened by an hour
// (temporal) or by 1 (numbers).
std::pair<double, double> schedule_extent(const Schedule& schedule);
// The extent with 2 % of its span added on each side.
ViewRange fitted_range(const Schedule& schedule);

// The unassigned tasks by reason ("Unplaced" for none), each group holding
// its tasks' labels in order; groups by reason's bytes.
std::vector<UnassignedGroup> unassigned_groups(const Schedule& schedule);
// The first 40 labels joined by ", ", then " …" when there are more.
std::string unassigned_group_text(const UnassignedGroup& group);
// "{} placed · {} unassigned · {} timelines".
std::string schedule_summary(const Schedule& schedule);

}  // namespace qdb::app
