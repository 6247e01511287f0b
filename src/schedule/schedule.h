// schedule.h: the schedules found in one query result, as the schedule view
// draws them. Two sources: maps marked `_schedule` = 1 anywhere in a cell
// (what the scheduling procedures return), and, when there is none, rows
// with a start and an end column, one task per row.
//
// The extraction is pure and bounded: at most kScheduleRowLimit rows,
// kScheduleItemLimit items per schedule map, kTimelineLimit lanes per
// schedule, kScheduleVisitLimit values visited and kScheduleDepthLimit levels
// searched per result. What it leaves out shows only as notes. It owns
// everything it returns; nothing points back into the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bolt/packstream.h"
#include "explore/value_text.h"

namespace qdb::app {

inline constexpr std::size_t kScheduleRowLimit = 20'000;
inline constexpr std::size_t kScheduleItemLimit = 20'000;
inline constexpr std::size_t kTimelineLimit = 2'000;
inline constexpr std::uint64_t kScheduleVisitLimit = 200'001;
inline constexpr std::uint32_t kScheduleDepthLimit = 32;

// An availability window of a lane.
struct TimeWindow {
  TimePoint start;
  TimePoint end;
  bool operator==(const TimeWindow&) const = default;
};

// One lane.
struct Timeline {
  std::string key;    // identity used to merge rows into one lane
  std::string title;  // what the lane is called on screen
  std::optional<std::vector<TimeWindow>> windows;  // an empty list is not the same as none
  std::uint32_t units = 1;                         // tasks the lane runs at once, at least 1
  bool participant = false;
  bool operator==(const Timeline&) const = default;
};

// One bar, drawn on every lane it lists.
struct ScheduleItem {
  std::string label;
  std::string task_key;
  std::vector<std::size_t> timelines;  // indices into Schedule::timelines, in source order, repeats kept
  TimePoint start;
  TimePoint end;  // may lie before start
  bool operator==(const ScheduleItem&) const = default;
};

struct UnassignedTask {
  std::string label;
  std::string reason;
  bool operator==(const UnassignedTask&) const = default;
};

struct ObjectiveTerm {
  std::string name;
  double value = 0;
  bool operator==(const ObjectiveTerm&) const = default;
};

struct Schedule {
  std::string title;
  std::vector<Timeline> timelines;
  std::vector<ScheduleItem> items;
  std::vector<UnassignedTask> unassigned;
  std::vector<ObjectiveTerm> objective;  // empty for schedules read from rows
  bool from_value = false;
  TimeKind axis = TimeKind::Number;  // the first start's kind
  bool operator==(const Schedule&) const = default;
};

struct ScheduleSet {
  std::vector<Schedule> schedules;
  std::vector<std::string> notes;
  bool operator==(const ScheduleSet&) const = default;
};

// The schedules of a result: the schedule maps when it holds any, else the
// schedule its rows make (none without a start and an end column).
ScheduleSet schedule_rows(const std::vector<std::string>& columns, const std::vector<bolt::BoltValue::List>& rows);

// Appends every schedule map inside `value` (at `depth`, a cell being 0) to
// `out`, titled by its path. `visits` is shared by the whole result.
void find_schedule_values(const bolt::BoltValue& value, const std::string& path, std::uint32_t depth,
                          std::uint64_t& visits, ScheduleSet& out);
// The schedule of one schedule map's entries.
Schedule schedule_from_value(const bolt::BoltValue::Map& entries, const std::string& title,
                             std::vector<std::string>& notes);
// Sets the axis to the first start kind (Number when there is none) and
// notes a mix of numbers and temporal values.
Schedule finish_schedule(Schedule schedule, const std::vector<TimeKind>& start_kinds, std::vector<std::string>& notes);

// A lane's identity: a string as it is, a node as "#{id}", anything else
// as compact JSON.
std::string timeline_key_text(const bolt::BoltValue& value);
// A task's identity: empty for none or null, numbers by number_text, a
// string as it is, a node as "#{id}", anything else as compact JSON.
std::string task_key_text(const bolt::BoltValue* value);

}  // namespace qdb::app
