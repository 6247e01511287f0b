// score.h: PlanScore, the nine tier totals of a plan (lower is better in
// each), the strict comparison the search keeps its best plan by, and the
// audit listing of a built model. All only read the plan and the model.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "query/gds/schedule/model.h"
#include "query/gds/schedule/plan.h"
#include "query/procedures/procedure_output.h"

namespace qdb {

struct PlanScore {
  std::array<double, kTierCount> tiers{};
  std::uint64_t placed = 0;
  std::uint64_t unplaced = 0;
};

PlanScore score_plan(const SearchState& s);

// Whether the candidate beats the incumbent beyond 1e-6 in the first tier of
// the objective that differs; a NaN tier decides nothing.
bool score_better(const PlanScore& candidate, const PlanScore& incumbent, std::span<const std::uint64_t> objective);

// Turns a task's or timeline's element into the value a row shows.
using ElementValueFn = std::function<Value(const ScheduleElement&)>;

// The audit of a built model: columns "kind", "task", "timeline", "message";
// timeline findings first, then the tasks' precheck reasons.
ProcedureOutput schedule_violation_rows(const ScheduleModel& m, const ElementValueFn& element_value);

}  // namespace qdb
