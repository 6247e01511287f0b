// rule_eval.h: what the constraint rules measure over a plan. evaluate_rule
// gives a rule's hard and soft amounts for scoring; rule_limit_violation
// tells placement whether a task at a start would break a hard per-timeline
// limit. Both only read the plan and the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "query/gds/schedule/model.h"
#include "query/gds/schedule/plan.h"

namespace qdb {

struct RuleAmounts {
  double hard = 0;
  double soft = 0;
};

RuleAmounts evaluate_rule(const SearchState& s, const ScheduleRule& rule);

// The type name of the first hard maxWork, maxTasks, maxSpan or
// maxContinuous rule of the timeline that the task, started at `start`
// there, would break; none when it breaks none.
std::optional<std::string_view> rule_limit_violation(const SearchState& s, std::uint32_t timeline, std::uint32_t task,
                                                     double start);

// The longest run of intervals whose gaps are shorter than the break length;
// reorders the list.
double longest_stretch(std::vector<std::pair<double, double>>& intervals, double break_length);

// floor((x + offset) / period), saturated to 64 bits; NaN gives 0.
std::int64_t period_bucket(double x, double offset, double period);

}  // namespace qdb
