/*
 * Scores a plan tier by tier and compares two such scores; it also lists the findings of a built
 * model. score_plan makes one pass over the tasks, one over the timelines and one over the scored
 * rules, where evaluate_rule supplies the amounts, and then clears the disabled tiers.
 * score_better walks the tiers in the order of the objective. The audit rows need no plan: they
 * come from the model's windows and the precheck codes stored on its tasks.
 */
#include "query/gds/schedule/score.h"

#include <algorithm>
#include <cmath>

#include "query/gds/schedule/rule_eval.h"

namespace qdb {

// A tier left out of the objective scores 0 whatever the plan holds, so its
// work is skipped; the enabled tiers sum the same terms in the same order.
PlanScore score_plan(const SearchState& s) {
  const ScheduleModel& m = *s.model;
  const SchedulePlan& p = s.plan;
  PlanScore sc;
  auto& tier = sc.tiers;
  auto at = [&](ObjectiveTier t) -> double& { return tier[static_cast<std::size_t>(t)]; };
  const bool want_drift = m.tier(ObjectiveTier::Drift);
  const bool want_cost = m.tier(ObjectiveTier::Cost);
  const bool want_affinity = m.tier(ObjectiveTier::Affinity);
  const bool want_stability = m.tier(ObjectiveTier::Stability);
  double drift_sum = 0;
  std::uint64_t drift_n = 0;
  // Declared outside the loop so their storage is reused from task to task.
  std::vector<std::uint32_t> base, held;
  for (std::uint32_t i = 0; i < m.tasks.size(); ++i) {
    const ScheduleTask& t = m.tasks[i];
    const bool placed = is_placed(p, i);
    if (!placed) {
      ++sc.unplaced;
      at(ObjectiveTier::Unassigned) += t.priority;
    } else {
      ++sc.placed;
      const double start = p.starts[i];
      if (want_drift && t.target) {
        drift_sum += drift_cost(m, i, start);
        ++drift_n;
      }
      if (want_cost || want_affinity) {
        for (std::uint32_t tl : task_slots(p, m, i)) {
          // Null when the timeline is no candidate of the task's needs; such a slot still pays the
          // rate, but no candidate cost and no affinity.
          const NeedCandidate* c = find_need_candidate(m, t, tl);
          if (want_cost) {
            const double rate = timeline_cost_rate(m, m.timelines[tl], start, t.duration);
            at(ObjectiveTier::Cost) += (c ? static_cast<double>(c->cost) : 0.0) + t.duration * rate;
          }
          // Subtracted because lower is better: an affinity of 3 lowers the tier by 3.
          at(ObjectiveTier::Affinity) -= c ? static_cast<double>(c->affinity) : 0.0;
        }
      }
    }
    if (want_stability && t.baselineStart) {
      // An unplaced task with a baseline start counts as moved, and the test order keeps its start
      // from being read.
      bool moved = !placed || std::fabs(p.starts[i] - *t.baselineStart) > kScheduleEps;
      if (!moved && t.baselineResourcesEnd > t.baselineResourcesFirst) {
        base.assign(m.baselineResources.begin() + t.baselineResourcesFirst,
                    m.baselineResources.begin() + t.baselineResourcesEnd);
        const auto slots = task_slots(p, m, i);
        held.assign(slots.begin(), slots.end());
        // Both lists are sorted copies, so the same resources in another slot order are no move.
        std::sort(base.begin(), base.end());
        std::sort(held.begin(), held.end());
        moved = base != held;
      }
      if (moved) at(ObjectiveTier::Stability) += 1;
    }
  }
  // A mean over the placed tasks that have a target: drift costs of 10 and 20 give 15. Without
  // such a task the tier stays 0 instead of becoming NaN.
  if (drift_n > 0) at(ObjectiveTier::Drift) = drift_sum / static_cast<double>(drift_n);
  const bool want_travel = m.tier(ObjectiveTier::Travel);
  const bool want_workload = m.tier(ObjectiveTier::Workload);
  bool any_work = false;
  double lo = 0, hi = 0;
  if (want_travel || want_cost || want_workload) {
    for (std::uint32_t tl = 0; tl < m.timelines.size(); ++tl) {
      const Timeline& line = m.timelines[tl];
      const std::vector<std::uint32_t>& seq = p.sequences[tl];
      if (want_travel && line.travels && seq.size() >= 2) {
        for (std::size_t k = 0; k + 1 < seq.size(); ++k) {
          const Travel tr = travel_between(m, seq[k], seq[k + 1]);
          // The weight applies per 1000 units of distance: 5000 with a weight of 2 adds 10 to the
          // time.
          at(ObjectiveTier::Travel) += tr.time + tr.distance * m.distanceWeight / 1000.0;
        }
      }
      if (line.isResource && !seq.empty()) {
        // Charged once for a resource that holds at least one task, however many it holds.
        at(ObjectiveTier::Cost) += line.fixedCost;
        const double w = p.work[tl];
        if (!std::isnan(w)) {
          lo = any_work ? std::min(lo, w) : w;
          hi = any_work ? std::max(hi, w) : w;
          any_work = true;
        }
      }
    }
  }
  // The spread between the most and least loaded resources in use. Work of 300 and 120 beside an
  // empty resource gives 180 times the weight, as the empty one is not counted.
  if (any_work) at(ObjectiveTier::Workload) = (hi - lo) * m.workloadWeight;
  const bool want_violations = m.tier(ObjectiveTier::Violations);
  const bool want_penalty = m.tier(ObjectiveTier::Penalty);
  if (want_violations || want_penalty) {
    for (std::uint32_t ri : m.scoredRules) {
      const ScheduleRule& r = m.rules[ri];
      // A soft rule feeds only the penalty tier and a hard one only the violations tier, so a rule
      // is measured just when its tier is wanted.
      if (r.soft ? !want_penalty : !want_violations) continue;
      const RuleAmounts a = evaluate_rule(s, r);
      at(ObjectiveTier::Violations) += a.hard;
      if (r.soft) at(ObjectiveTier::Penalty) += a.soft * r.penalty;
    }
  }
  // Needed because the passes above also add to tiers without asking whether they are enabled:
  // Unassigned always, Affinity when only Cost is wanted.
  for (std::size_t t = 0; t < kTierCount; ++t) {
    if (!m.tierEnabled[t]) tier[t] = 0;
  }
  return sc;
}

// An earlier tier outweighs all later ones: 1 against 2 in the first wins whatever follows. A full
// tie returns false, so the incumbent stays.
bool score_better(const PlanScore& candidate, const PlanScore& incumbent, std::span<const std::uint64_t> objective) {
  for (std::uint64_t t : objective) {
    const double c = candidate.tiers[t], b = incumbent.tiers[t];
    if (std::isnan(c) || std::isnan(b)) continue;
    if (c < b - kScheduleEps) return true;
    if (c > b + kScheduleEps) return false;
  }
  return false;
}

ProcedureOutput schedule_violation_rows(const ScheduleModel& m, const ElementValueFn& element_value) {
  // Indexed by a task's precheck code, so the order of the texts must follow the codes.
  static constexpr std::array<std::string_view, 5> kMessages = {
      "earliest, latest, fixedStart and maxDrift leave no start time",
      "a need has no eligible resource",
      "eligible resources exist, but no window or capacity fits the task",
      "a need asks for more distinct resources than can take the task",
      "a participant has no window the task fits in",
  };
  ProcedureOutput out;
  out.columns = {"kind", "task", "timeline", "message"};
  for (const Timeline& tl : m.timelines) {
    const std::uint32_t nw = tl.windowsEnd - tl.windowsFirst;
    for (std::uint32_t w = tl.windowsFirst; nw >= 2 && w + 1 < tl.windowsEnd; ++w) {
      // Compares adjacent windows only and gives a row for each such pair that overlaps. Windows
      // that touch, such as 0 to 60 and 60 to 120, give none.
      if (m.windows[w + 1].start < m.windows[w].end - kScheduleEps) {
        out.rows.push_back({Value::string("OverlappingAvailability"), Value::null(), element_value(tl.element),
                            Value::string("availability windows overlap; the timeline is still booked within its units")});
      }
    }
    if (nw == 0 && tl.isResource && !tl.alwaysAvailable) {
      out.rows.push_back({Value::string("NoAvailability"), Value::null(), element_value(tl.element),
                          Value::string("resource has no availability window")});
    }
  }
  for (const ScheduleTask& t : m.tasks) {
    // A code beyond the table means the precheck has no finding to list for the task.
    if (t.precheck >= kMessages.size()) continue;
    out.rows.push_back({Value::string(unassigned_reason_name(t.precheck)), element_value(t.element), Value::null(),
                        Value::string(kMessages[t.precheck])});
  }
  return out;
}

}  // namespace qdb
