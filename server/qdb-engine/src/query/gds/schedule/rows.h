// rows.h: ScheduleRun, the result of one solve, and what the procedures make
// of it: the reason of every unplaced task, the solve and stream rows, the
// summary row, the schedule document and the records the write and mutate
// modes store. Times leave in the kind of the call's time axis.
//
// schedule_run owns the search of one call and charges its plan-sized
// buffers to the thread's run control. Everything else only reads the run.
// One thread per run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "query/gds/algorithms/community_ids.h"
#include "query/gds/projected_graph.h"
#include "query/gds/schedule/plan.h"
#include "query/gds/schedule/score.h"
#include "query/procedures/procedure_output.h"
#include "util/clock.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

struct ScheduleRun {
  std::shared_ptr<const ScheduleModel> model;
  SchedulePlan plan;
  std::vector<std::optional<std::string>> reasons;  // none for a placed task
  PlanScore score;
  std::uint64_t iterations = 0;
  std::uint64_t computeMillis = 0;
};

// `started`: the caller's instant on the clock's monotonic scale, taken
// before the input was read, so the reported time covers reading and
// building as well.
Result<ScheduleRun> schedule_run(ScheduleModel model, std::uint64_t started, const Clock& clock = Clock::system());

// The bytes a solve of the model holds beyond the model (whose set-up matrix
// and lists its own heap charge): the plan, the best plan kept aside and the
// undo log.
std::uint64_t schedule_run_bytes(const ScheduleModel& m);

std::vector<std::optional<std::string>> unassigned_reasons(SearchState& s);
std::string unassigned_reason_text(SearchState& s, std::uint32_t task);

// A time point as a value of the axis kind; a length of time as a Float on a
// number axis, else a Duration of whole nanoseconds (saturating at the i64
// range, NaN as 0).
Value schedule_time_point_value(const ScheduleModel& m, double minutes);
Value schedule_length_value(const ScheduleModel& m, double minutes);

// Node elements as Int(node id), others as their value.
Value element_id_value(const ScheduleElement& e);

// Columns task, resource, resources, start, end, drift, previous, next,
// unassignedReason; one row per task.
ProcedureOutput solve_rows(const ScheduleRun& run, const ElementValueFn& element_value);

// Columns taskId, resourceId, start, end, drift, travelTime,
// unassignedReason. `task_nodes` and `timeline_nodes` are dense indexes.
ProcedureOutput stream_rows(const ScheduleRun& run, const ProjectedGraph& graph,
                            std::span<const std::uint64_t> task_nodes, std::span<const std::uint64_t> timeline_nodes);

// The summary with the caller's extra entries, columns in byte order.
ProcedureOutput schedule_summary_row(const ScheduleRun& run, const StatisticsMap& extra);

struct PlacementRecord {
  Value start;
  Value end;
  std::uint64_t resource = 0;  // dense index
  std::uint64_t task = 0;      // dense index
};
struct SuccessorPair {
  std::uint64_t earlier = 0;
  std::uint64_t later = 0;
  auto operator<=>(const SuccessorPair&) const = default;
};
struct WriteRecords {
  std::vector<PlacementRecord> placements;
  std::vector<SuccessorPair> successors;
};
WriteRecords write_records(const ScheduleRun& run, std::span<const std::uint64_t> task_nodes,
                           std::span<const std::uint64_t> timeline_nodes);

// The schedule map of the stats procedures: `_schedule` 1, `dimensions`,
// `timelines` (key, label, kind, units, windows), `items` (task, label,
// start, end, on), `unassigned` (task, label, reason) and `objective`.
// The application's schedule view reads every entry but `dimensions` and
// draws at most 2,000 timelines and 20,000 items of it.
Value schedule_document(const ScheduleRun& run, const ElementValueFn& element_value,
                      const ElementValueFn& label);

}  // namespace qdb
