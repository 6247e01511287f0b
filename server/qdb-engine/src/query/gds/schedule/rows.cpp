/*
 * Runs the schedule search and turns the finished plan into output: procedure rows, a summary row,
 * records for writing and one nested document. schedule_run comes first and hands back a
 * ScheduleRun, which the output functions only read. They walk the tasks by index and treat placed
 * and unplaced ones apart. Times stay in minutes on the model's axis until
 * schedule_time_point_value or schedule_length_value converts them. Where node arrays are passed
 * in, they must run parallel to the model's tasks and timelines.
 */
#include "query/gds/schedule/rows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "query/gds/algorithms/algorithm_dispatch.h"
#include "query/gds/control/run_control.h"
#include "query/gds/schedule/placement.h"
#include "query/gds/schedule/search.h"
#include "value/temporal.h"

namespace qdb {
namespace {

constexpr double kNanosPerMinute = 60'000'000'000.0;

// The drift is signed: a target of 60 and a start of 45 give -15 minutes. Without a target it is
// null, not zero.
Value drift_value(const ScheduleModel& m, std::uint32_t task, double start) {
  const auto& target = m.tasks[task].target;
  if (!target) return Value::null();
  return schedule_length_value(m, start - *target);
}

// The task's timelines ordered by their nodes' dense indexes (stable, so
// equal indexes keep slot order).
std::vector<std::uint32_t> slots_by_node(const ScheduleRun& run, std::uint32_t task,
                                         std::span<const std::uint64_t> timeline_nodes) {
  const auto slots = task_slots(run.plan, *run.model, task);
  std::vector<std::uint32_t> out(slots.begin(), slots.end());
  std::stable_sort(out.begin(), out.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return timeline_nodes[a] < timeline_nodes[b]; });
  return out;
}

// Returns seq.size() when the task is absent, which is why callers test p < seq.size() before
// looking at a neighbour.
std::size_t position_in(const std::vector<std::uint32_t>& seq, std::uint32_t task) {
  return static_cast<std::size_t>(std::find(seq.begin(), seq.end(), task) - seq.begin());
}

Value objective_map(const ScheduleRun& run) {
  std::vector<MapEntry> entries;
  for (const std::uint64_t tier : run.model->objective) {
    // The tier number both picks the name and indexes the score, so the map shows just the tiers
    // in the model's objective.
    entries.push_back({std::string(objective_tier_name(tier)), Value::float64(run.score.tiers[tier])});
  }
  return Value::map(ValueMap(std::move(entries)));
}

std::int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  // Casting a double outside the i64 range is undefined, so the limits are tested first. 2^63
  // itself does not fit, hence >=, while -2^63 does, hence < below.
  if (x >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (x < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

}  // namespace

// For 10 tasks, 20 slots, 5 participant entries and 4 timelines the plan part is 80 + 80 + 100 +
// 128 + 10 = 398 bytes and a snapshot is 160, so the result is 718. The counts are held in 64 bits
// before they are multiplied.
std::uint64_t schedule_run_bytes(const ScheduleModel& m) {
  const std::uint64_t tasks = m.tasks.size();
  const std::uint64_t slots = m.needSlotCount;
  const std::uint64_t timelines = m.timelines.size();
  // starts and slots, the sequences (each placed task stands once per
  // timeline it takes, at most one per slot and participant), the work and
  // touched flags; then the snapshot of the best plan and an undo log as
  // large as one plan.
  const std::uint64_t plan = 8 * tasks + 4 * slots + 4 * (slots + m.participants.size()) + 32 * timelines + tasks;
  const std::uint64_t snapshot = 8 * tasks + 4 * slots;
  return plan + 2 * snapshot;
}

Result<ScheduleRun> schedule_run(ScheduleModel model, std::uint64_t started, const Clock& clock) {
  // Sized while the model is still here, as the next line moves it away. The reservation is a
  // named local, so it lasts through the whole search.
  const BufferReservation reserved = QDB_TRY(reserve_gds_buffer(schedule_run_bytes(model)));
  auto shared = std::make_shared<const ScheduleModel>(std::move(model));
  SearchState s(shared);
  const SearchOutcome outcome = QDB_TRY(schedule_search(s, clock));
  ScheduleRun run;
  // Has to run before the plan is moved out of the state below: it reads which tasks are placed
  // and may try placements against that plan.
  run.reasons = unassigned_reasons(s);
  const std::uint64_t now = clock.mono_nanos();
  // The comparison keeps the unsigned subtraction from wrapping. Division cuts off part
  // milliseconds, so 1,999,999 ns counts as 1.
  run.computeMillis = now > started ? (now - started) / 1'000'000 : 0;
  run.model = std::move(shared);
  run.plan = std::move(s.plan);
  run.score = outcome.score;
  run.iterations = outcome.iterations;
  return run;
}

std::string unassigned_reason_text(SearchState& s, std::uint32_t task) {
  const std::uint8_t pre = s.model->tasks[task].precheck;
  // Codes 0 to 4 name the reason by themselves. Any other value goes to explain_unassigned, whose
  // answer depends on the plan as the search left it.
  if (pre <= 4) return std::string(unassigned_reason_name(pre));
  return explain_unassigned(s, task);
}

std::vector<std::optional<std::string>> unassigned_reasons(SearchState& s) {
  // One entry per task, so that it can be indexed like the tasks; placed tasks keep an empty
  // optional.
  std::vector<std::optional<std::string>> out(s.model->tasks.size());
  for (std::uint32_t i = 0; i < out.size(); ++i) {
    if (!is_placed(s.plan, i)) out[i] = unassigned_reason_text(s, i);
  }
  return out;
}

Value schedule_time_point_value(const ScheduleModel& m, double minutes) {
  // A model without a time axis is read as having a plain number axis, as schedule_length_value
  // does too.
  return axis_minutes_to_value(m.timeAxis ? *m.timeAxis : TimeAxisKind::number(), minutes);
}

Value schedule_length_value(const ScheduleModel& m, double minutes) {
  // On a number axis the length stays a bare float; on the others it becomes a duration.
  if (!m.timeAxis || m.timeAxis->tag == TimeAxisKind::Tag::Number) return Value::float64(minutes);
  // A drift on a temporal axis may exceed what i64 nanoseconds hold (about
  // 292 years); the count saturates rather than wrapping.
  const std::int64_t n = saturating_i64(std::round(minutes * kNanosPerMinute));
  std::int64_t seconds = n / 1'000'000'000;
  std::int64_t nanos = n % 1'000'000'000;
  // Division truncates towards zero, so negative lengths need a borrow to keep nanos within 0 to
  // 999,999,999. For -0.025 minutes, n is -1,500,000,000, which splits into -1 and -500,000,000
  // and ends as -2 seconds plus 500,000,000 nanos.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  DurationVal d;
  d.seconds = seconds;
  d.nanos = static_cast<std::int32_t>(nanos);
  return Value::duration(d);
}

// A node is shown by its integer id, while other elements stand for themselves.
Value element_id_value(const ScheduleElement& e) {
  if (e.is_node()) return Value::integer(static_cast<std::int64_t>(e.node().value));
  return e.value();
}

// Gives one row per task, placed or not, in task index order. Both branches must push nine values
// in the order of the column names.
ProcedureOutput solve_rows(const ScheduleRun& run, const ElementValueFn& element_value) {
  const ScheduleModel& m = *run.model;
  ProcedureOutput out;
  out.columns = {"task", "resource", "resources", "start", "end", "drift", "previous", "next", "unassignedReason"};
  out.rows.reserve(m.tasks.size());
  for (std::uint32_t i = 0; i < m.tasks.size(); ++i) {
    const ScheduleTask& t = m.tasks[i];
    std::vector<Value> row;
    row.reserve(9);
    row.push_back(element_value(t.element));
    if (!is_placed(run.plan, i)) {
      row.push_back(Value::null());
      row.push_back(Value::list({}));
      // The five nulls fill start, end, drift, previous and next; the resources column above gets
      // an empty list instead of null.
      for (int k = 0; k < 5; ++k) row.push_back(Value::null());
      row.push_back(Value::string(run.reasons[i].value_or("")));
      out.rows.push_back(std::move(row));
      continue;
    }
    const double start = run.plan.starts[i];
    const auto slots = task_slots(run.plan, m, i);
    std::vector<Value> resources;
    resources.reserve(slots.size());
    for (std::uint32_t tl : slots) resources.push_back(element_value(m.timelines[tl].element));
    // Copies the first resource before the next line moves the vector away.
    row.push_back(resources.empty() ? Value::null() : resources.front());
    row.push_back(Value::list(std::move(resources)));
    row.push_back(schedule_time_point_value(m, start));
    row.push_back(schedule_time_point_value(m, start + t.duration));
    row.push_back(drift_value(m, i, start));
    Value previous, next;
    if (!slots.empty()) {
      // Neighbours come from the first slot's timeline alone, even when the task holds several
      // resources. The first task there has a null previous and the last a null next.
      const auto& seq = run.plan.sequences[slots.front()];
      const std::size_t p = position_in(seq, i);
      if (p > 0 && p < seq.size()) previous = element_value(m.tasks[seq[p - 1]].element);
      if (p + 1 < seq.size()) next = element_value(m.tasks[seq[p + 1]].element);
    }
    row.push_back(std::move(previous));
    row.push_back(std::move(next));
    row.push_back(Value::null());
    out.rows.push_back(std::move(row));
  }
  return out;
}

// A placed task gives one row per slot, so one holding two resources appears twice with the same
// times. Participants get no rows, and an unplaced task gives a single row with its reason.
ProcedureOutput stream_rows(const ScheduleRun& run, const ProjectedGraph& graph,
                            std::span<const std::uint64_t> task_nodes, std::span<const std::uint64_t> timeline_nodes) {
  const ScheduleModel& m = *run.model;
  auto node_id = [&](std::uint64_t dense) { return Value::integer(static_cast<std::int64_t>(graph.node_ids[dense].value)); };
  ProcedureOutput out;
  out.columns = {"taskId", "resourceId", "start", "end", "drift", "travelTime", "unassignedReason"};
  for (std::uint32_t i = 0; i < m.tasks.size(); ++i) {
    if (!is_placed(run.plan, i)) {
      out.rows.push_back({node_id(task_nodes[i]), Value::null(), Value::null(), Value::null(), Value::null(),
                          Value::null(), Value::string(run.reasons[i].value_or(""))});
      continue;
    }
    const double start = run.plan.starts[i];
    for (std::uint32_t tl : slots_by_node(run, i, timeline_nodes)) {
      const auto& seq = run.plan.sequences[tl];
      const std::size_t p = position_in(seq, i);
      Value travel;
      // Travel is measured from the task just before on this timeline, so the rows of one task can
      // differ here. The first task on a timeline has null.
      if (p > 0 && p < seq.size()) travel = schedule_length_value(m, travel_between(m, seq[p - 1], i).time);
      out.rows.push_back({node_id(task_nodes[i]), node_id(timeline_nodes[tl]), schedule_time_point_value(m, start),
                          schedule_time_point_value(m, start + m.tasks[i].duration), drift_value(m, i, start),
                          std::move(travel), Value::null()});
    }
  }
  return out;
}

ProcedureOutput schedule_summary_row(const ScheduleRun& run, const StatisticsMap& extra) {
  const ScheduleModel& m = *run.model;
  std::int64_t resources = 0;
  for (const Timeline& tl : m.timelines) resources += tl.isResource ? 1 : 0;
  std::uint64_t assignments = 0;
  for (std::uint32_t i = 0; i < m.tasks.size(); ++i) {
    // Counts slots, not tasks: a task holding three resources adds 3. Participants are not
    // counted.
    if (is_placed(run.plan, i)) assignments += task_slots(run.plan, m, i).size();
  }
  StatisticsMap stats;
  stats["taskCount"] = Value::integer(static_cast<std::int64_t>(m.tasks.size()));
  stats["resourceCount"] = Value::integer(resources);
  // Timelines are either resources or participants, so 10 timelines with 7 resources leave 3.
  stats["participantCount"] = Value::integer(static_cast<std::int64_t>(m.timelines.size()) - resources);
  stats["tasksAssigned"] = Value::integer(static_cast<std::int64_t>(run.score.placed));
  stats["tasksUnassigned"] = Value::integer(static_cast<std::int64_t>(run.score.unplaced));
  stats["assignmentCount"] = Value::integer(static_cast<std::int64_t>(assignments));
  stats["objective"] = objective_map(run);
  stats["ranIterations"] = Value::integer(static_cast<std::int64_t>(run.iterations));
  // Written last, so an extra entry replaces a statistic of the same name.
  for (const auto& [k, v] : extra) stats[k] = v;
  return gds_timing_stats(m.tasks.size(), static_cast<std::int64_t>(run.computeMillis), stats);
}

// Gives one placement per slot of each placed task, and a pair of task nodes for each two
// neighbours on a resource. Unplaced tasks appear in neither.
WriteRecords write_records(const ScheduleRun& run, std::span<const std::uint64_t> task_nodes,
                           std::span<const std::uint64_t> timeline_nodes) {
  const ScheduleModel& m = *run.model;
  WriteRecords out;
  for (std::uint32_t i = 0; i < m.tasks.size(); ++i) {
    if (!is_placed(run.plan, i)) continue;
    const double start = run.plan.starts[i];
    for (std::uint32_t tl : slots_by_node(run, i, timeline_nodes)) {
      out.placements.push_back({schedule_time_point_value(m, start),
                                schedule_time_point_value(m, start + m.tasks[i].duration), timeline_nodes[tl],
                                task_nodes[i]});
    }
  }
  for (std::uint32_t tl = 0; tl < m.timelines.size(); ++tl) {
    // Participant sequences are skipped, so following one another on a participant alone does not
    // make two tasks successors.
    if (!m.timelines[tl].isResource) continue;
    const auto& seq = run.plan.sequences[tl];
    // Starting at 1 pairs each task with the one before it; sequences of no or one task give
    // nothing.
    for (std::size_t k = 1; k < seq.size(); ++k) out.successors.push_back({task_nodes[seq[k - 1]], task_nodes[seq[k]]});
  }
  // Two tasks may follow each other on several resources. Sorting brings equal pairs together, as
  // unique drops only adjacent repeats: (4, 9) from two resources is kept once.
  std::sort(out.successors.begin(), out.successors.end());
  out.successors.erase(std::unique(out.successors.begin(), out.successors.end()), out.successors.end());
  return out;
}

Value schedule_document(const ScheduleRun& run, const ElementValueFn& element_value, const ElementValueFn& label) {
  const ScheduleModel& m = *run.model;
  std::vector<Value> timelines;
  timelines.reserve(m.timelines.size());
  for (const Timeline& tl : m.timelines) {
    Value windows;
    // Null windows mean always available. A timeline that is not so gets a list, even an empty
    // one, and the two must stay distinct for a reader.
    if (!tl.alwaysAvailable) {
      std::vector<Value> ws;
      for (std::uint32_t w = tl.windowsFirst; w < tl.windowsEnd; ++w) {
        ws.push_back(Value::list({schedule_time_point_value(m, m.windows[w].start),
                                  schedule_time_point_value(m, m.windows[w].end)}));
      }
      windows = Value::list(std::move(ws));
    }
    timelines.push_back(Value::map(ValueMap({{"key", element_value(tl.element)},
                                             {"label", label(tl.element)},
                                             {"kind", Value::string(tl.isResource ? "resource" : "participant")},
                                             {"units", Value::integer(tl.units)},
                                             {"windows", std::move(windows)}})));
  }
  std::vector<Value> items, unassigned;
  for (std::uint32_t i = 0; i < m.tasks.size(); ++i) {
    const ScheduleTask& t = m.tasks[i];
    if (!is_placed(run.plan, i)) {
      unassigned.push_back(Value::map(ValueMap({{"task", element_value(t.element)},
                                                {"label", label(t.element)},
                                                {"reason", Value::string(run.reasons[i].value_or(""))}})));
      continue;
    }
    std::vector<Value> on;
    // These numbers are positions in the timelines list above, which holds every timeline in model
    // order. Leaving one out or sorting that list would make them point at the wrong entries.
    for (std::uint32_t tl : task_slots(run.plan, m, i)) on.push_back(Value::integer(tl));
    // Participants follow the slots in the same list; the timeline's own kind tells them apart.
    for (std::uint32_t p = t.participantsFirst; p < t.participantsEnd; ++p) on.push_back(Value::integer(m.participants[p]));
    const double start = run.plan.starts[i];
    items.push_back(Value::map(ValueMap({{"task", element_value(t.element)},
                                         {"label", label(t.element)},
                                         {"start", schedule_time_point_value(m, start)},
                                         {"end", schedule_time_point_value(m, start + t.duration)},
                                         {"on", Value::list(std::move(on))}})));
  }
  return Value::map(ValueMap({{"_schedule", Value::integer(1)},
                              {"dimensions", Value::list({Value::string("time"), Value::string("resource"),
                                                          Value::string("participant")})},
                              {"timelines", Value::list(std::move(timelines))},
                              {"items", Value::list(std::move(items))},
                              {"unassigned", Value::list(std::move(unassigned))},
                              {"objective", objective_map(run)}}));
}

}  // namespace qdb
