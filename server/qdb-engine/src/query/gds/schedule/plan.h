// plan.h: SchedulePlan, the schedule under search (each task's start and
// resource slots, each timeline's start-ordered sequence and work), and
// SearchState, the plan with the undo log that lets the search try a change
// and take it back. One state per solve, used by one thread.
//
// Invariants the operations keep: a task is placed exactly when its start is
// a number; a placed task has its whole slot block set and stands once in the
// sequence of every timeline its slots and participants name; an unplaced
// task has an empty block and stands nowhere; a timeline's work is the sum of
// the durations in its sequence; a timeline of more than one unit has a load
// profile of each sequence member's start and end.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "query/gds/schedule/model.h"

namespace qdb {

inline constexpr std::uint32_t kEmptySlot = 0xFFFFFFFF;

// A load change on a timeline: +load at a task's start, -load at its end.
// Ordered by the time's total-order key, then the change; equal keys are
// equal times, so events equal in that order are interchangeable. `after`
// is the timeline's load once the profile has run up to and including the
// event, so that a sweep can start in the middle.
struct LoadEvent {
  std::int64_t key;
  std::int64_t delta;
  double time;
  std::int64_t after = 0;
};

inline bool load_event_less(const LoadEvent& a, const LoadEvent& b) {
  return a.key != b.key ? a.key < b.key : a.delta < b.delta;
}

struct SchedulePlan {
  std::vector<double> starts;  // NaN: not placed
  std::vector<std::uint32_t> slots;
  std::vector<std::vector<std::uint32_t>> sequences;  // by (start, task index)
  std::vector<double> work;
  // Per timeline, sorted by load_event_less; kept only for timelines of more
  // than one unit (placement sweeps it instead of sorting the sequence's
  // events on every call).
  std::vector<std::vector<LoadEvent>> loads;
};

struct PlanSnapshot {
  std::vector<double> starts;
  std::vector<std::uint32_t> slots;
};

struct SearchState {
  // A task's placement before its first change since recording began.
  // Nested: the database's own undo log has an UndoEntry of its own.
  struct UndoEntry {
    double start = std::numeric_limits<double>::quiet_NaN();
    std::uint32_t task = 0;
    std::vector<std::uint32_t> slots;
  };

  explicit SearchState(std::shared_ptr<const ScheduleModel> m);

  SchedulePlan plan;
  std::vector<UndoEntry> undo;
  std::vector<std::uint8_t> touched;
  std::shared_ptr<const ScheduleModel> model;
  std::uint64_t generator = 0;
  bool recording = false;
};

SchedulePlan plan_new(const ScheduleModel& m);
// plan_new's plan written over `p`, keeping its buffers.
void plan_reset(SchedulePlan& p, const ScheduleModel& m);

inline bool is_placed(const SchedulePlan& p, std::uint32_t task) { return !std::isnan(p.starts[task]); }

std::span<const std::uint32_t> task_slots(const SchedulePlan& p, const ScheduleModel& m, std::uint32_t task);
std::span<std::uint32_t> task_slots(SchedulePlan& p, const ScheduleModel& m, std::uint32_t task);

void timeline_insert(SearchState& s, std::uint32_t timeline, std::uint32_t task);
void timeline_remove(SearchState& s, std::uint32_t timeline, std::uint32_t task);
void restore_placement(SearchState& s, std::uint32_t task, std::span<const std::uint32_t> values, double start);
void unplace_task(SearchState& s, std::uint32_t task);
void record_undo(SearchState& s, std::uint32_t task);
PlanSnapshot take_snapshot(const SearchState& s);
void restore_snapshot(SearchState& s, const PlanSnapshot& snap);
// Makes the plan exactly what restoring its own snapshot would make: the
// sequences and load profiles already are (both are sorted by keys that fix
// them), but each timeline's work is summed again in task index order, the
// order a restore adds the durations in.
void settle_as_restored(SearchState& s);
void enforce_all_or_nothing(SearchState& s);
std::vector<std::uint32_t> placed_tasks(const SearchState& s, std::uint32_t from, std::uint32_t to);
std::vector<std::uint32_t> placeable_tasks(const ScheduleModel& m, std::uint32_t from, std::uint32_t to);

// Taking an iteration's changes back, or keeping them; both leave recording
// off, the log empty and no task touched.
void undo_changes(SearchState& s);
void keep_changes(SearchState& s);

}  // namespace qdb
