/*
 * Keeps one view state per result and derives from a schedule the lanes to show, the time range to
 * fit, the unassigned groups and the summary text. Only schedule_view_state changes anything, and
 * just the map it is handed; the other functions read a const schedule. visible_timelines takes
 * the grouping as given, so pass it through normalised_grouping first, or a choice with no
 * matching lane yields an empty list.
 */
#include "schedule/view_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qdb::app {

// The reference points into the map. It survives adding other results, but not erasing this one.
ScheduleViewState& schedule_view_state(ScheduleViewStates& states, std::uint64_t result_id, std::uint64_t generation) {
  auto [it, made] = states.try_emplace(result_id);
  ScheduleViewState& s = it->second;
  if (made) s.generation = generation;
  if (s.generation != generation) {
    s.generation = generation;
    s.range.reset();
    s.pick.reset();
    s.schedule_index = 0;
    s.grouping = LaneGrouping::Resources;
  }
  return s;
}

bool has_participant(const Schedule& schedule) {
  return std::ranges::any_of(schedule.timelines, [](const Timeline& t) { return t.participant; });
}

bool has_resource(const Schedule& schedule) {
  return std::ranges::any_of(schedule.timelines, [](const Timeline& t) { return !t.participant; });
}

LaneGrouping normalised_grouping(const Schedule& schedule, LaneGrouping grouping) {
  if (!has_resource(schedule)) return LaneGrouping::AllTimelines;
  if (grouping == LaneGrouping::Participants && !has_participant(schedule)) return LaneGrouping::Resources;
  return grouping;
}

std::vector<std::size_t> visible_timelines(const Schedule& schedule, LaneGrouping grouping) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < schedule.timelines.size(); ++i) {
    const bool p = schedule.timelines[i].participant;
    // Comparing the two flags keeps participant lanes under Participants and the other lanes under
    // Resources.
    if (grouping == LaneGrouping::AllTimelines || (grouping == LaneGrouping::Participants) == p) out.push_back(i);
  }
  return out;
}

std::pair<double, double> schedule_extent(const Schedule& schedule) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  const auto low = [&](double x) {
    if (std::isfinite(x)) lo = std::min(lo, x);
  };
  const auto high = [&](double x) {
    if (std::isfinite(x)) hi = std::max(hi, x);
  };
  for (const auto& item : schedule.items) {
    low(item.start.instant_ms);
    high(item.end.instant_ms);
  }
  for (const auto& t : schedule.timelines) {
    if (!t.windows) continue;
    for (const auto& w : *t.windows) {
      low(w.start.instant_ms);
      high(w.end.instant_ms);
    }
  }
  // lo is finite only when some start was. If no end was finite, or none lies after lo, the span
  // is widened from lo: on a number axis a start of 100 with an end of 40 gives 100 to 101.
  if (!std::isfinite(lo)) return {0.0, 1.0};
  if (!(lo < hi)) hi = lo + (schedule.axis == TimeKind::Number ? 1.0 : 3'600'000.0);
  return {lo, hi};
}

ViewRange fitted_range(const Schedule& schedule) {
  const auto [lo, hi] = schedule_extent(schedule);
  const double margin = 0.02 * (hi - lo);
  return {lo - margin, hi + margin};
}

std::vector<UnassignedGroup> unassigned_groups(const Schedule& schedule) {
  std::vector<UnassignedGroup> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& task : schedule.unassigned) {
    const std::string& reason = task.reason.empty() ? std::string("Unplaced") : task.reason;
    // index holds each reason's position in groups, so a repeated reason joins its first group.
    // The positions hold only until the sort below reorders groups.
    auto [it, made] = index.try_emplace(reason, groups.size());
    if (made) groups.push_back({reason, {}});
    groups[it->second].task_ids.push_back(task.label);
  }
  std::ranges::stable_sort(groups, unassigned_reason_order);
  return groups;
}

std::string unassigned_group_text(const UnassignedGroup& group) {
  constexpr std::size_t kShown = 40;
  std::string out;
  for (std::size_t i = 0; i < group.task_ids.size() && i < kShown; ++i) {
    if (i != 0) out += ", ";
    out += group.task_ids[i];
  }
  if (group.task_ids.size() > kShown) out += " \u2026";
  return out;
}

std::string schedule_summary(const Schedule& schedule) {
  return fmt::format("{} placed \u00b7 {} unassigned \u00b7 {} timelines", schedule.items.size(),
                     schedule.unassigned.size(), schedule.timelines.size());
}

}  // namespace qdb::app
