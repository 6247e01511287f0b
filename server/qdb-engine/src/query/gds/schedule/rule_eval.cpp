/*
 * Measures the constraint rules along two paths. evaluate_rule turns soft rules and the two hard
 * minimum kinds into amounts for the score, sending the per-timeline kinds through
 * evaluate_timeline_rule, which splits a timeline's sequence into periods and has
 * timeline_group_amount measure each group. rule_limit_violation instead tests the hard maximum
 * kinds for one proposed task and start, and stops at the first broken rule. Both paths share
 * period_bucket and longest_stretch, so scoring and placement agree on what a period and a break
 * are.
 */
#include "query/gds/schedule/rule_eval.h"

#include <algorithm>
#include <cmath>

namespace qdb {
namespace {

// A miss within kScheduleEps counts as none, so rounding is not charged and a curve whose value at
// zero is not zero adds nothing to a rule that is kept. Only soft rules are bent by the curve; a
// hard minimum reports its plain shortfall.
double contribution(const ScheduleRule& r, double v) {
  if (v <= kScheduleEps) return 0;
  if (r.soft && r.curve) return curve_value(*r.curve, v);
  return v;
}

// A count passed through the curve only when it is not zero.
double count_contribution(const ScheduleRule& r, double v) {
  // No test of r.soft here: the kinds that use this reach it only when soft, since evaluate_rule
  // returns early for their hard form.
  if (v != 0 && r.curve) return curve_value(*r.curve, v);
  return v;
}

// How far one group of tasks misses the rule, never below zero. With MaxWork, an amount of 480 and
// durations of 300 and 240, d is 540 and the result 60. An empty group misses a minimum by its
// whole amount.
double timeline_group_amount(const ScheduleModel& m, const SchedulePlan& p, const ScheduleRule& r,
                             std::uint32_t timeline, std::span<const std::uint32_t> g) {
  double d = 0;
  for (std::uint32_t t : g) d += m.tasks[t].duration;
  const auto n = static_cast<double>(g.size());
  switch (r.kind) {
    case RuleKind::MaxWork: return std::max(0.0, d - r.amount);
    case RuleKind::MinWork: return std::max(0.0, r.amount - d);
    case RuleKind::MaxTasks: return std::max(0.0, n - r.amount);
    case RuleKind::MinTasks: return std::max(0.0, r.amount - n);
    case RuleKind::MaxSpan: {
      if (g.empty()) return 0;
      double lo = p.starts[g[0]], hi = p.starts[g[0]] + m.tasks[g[0]].duration;
      // Each end is looked at, as the last task to start need not be the last to end.
      for (std::uint32_t t : g) {
        lo = std::min(lo, p.starts[t]);
        hi = std::max(hi, p.starts[t] + m.tasks[t].duration);
      }
      return std::max(0.0, (hi - lo) - r.amount);
    }
    case RuleKind::MaxContinuous: {
      std::vector<std::pair<double, double>> iv;
      iv.reserve(g.size());
      for (std::uint32_t t : g) iv.emplace_back(p.starts[t], p.starts[t] + m.tasks[t].duration);
      // amount2 is the pause that ends a stretch, amount the longest stretch allowed.
      return std::max(0.0, longest_stretch(iv, r.amount2) - r.amount);
    }
    case RuleKind::Idle: {
      if (g.size() < 2) return 0;
      const Timeline& tl = m.timelines[timeline];
      double v = 0;
      // Pairs are neighbours in g, so g must keep the order of the sequence; the filter in
      // evaluate_timeline_rule does.
      for (std::size_t i = 0; i + 1 < g.size(); ++i) {
        const std::uint32_t a = g[i], b = g[i + 1];
        const double end_a = p.starts[a] + m.tasks[a].duration;
        const double end_b = p.starts[b] + m.tasks[b].duration;
        // A gap is idle time only when a single window, widened by the slack, holds both tasks.
        // With windows 0 to 100 and 200 to 300, a task ending at 90 and the next starting at 210
        // add nothing.
        bool counts = tl.alwaysAvailable;
        for (std::uint32_t w = tl.windowsFirst; !counts && w < tl.windowsEnd; ++w) {
          const AvailabilityWindow& win = m.windows[w];
          counts = win.start - m.windowSlack <= p.starts[a] + kScheduleEps &&
                   end_b <= win.end + m.windowSlack + kScheduleEps;
        }
        // The gap the model requires between the two is not idle: a pause of 30 with 20 required
        // adds 10. The floor at zero keeps a tight pair from offsetting another's idle time.
        if (counts) v += std::max(0.0, p.starts[b] - end_a - required_gap(m, timeline, a, b));
      }
      return v;
    }
    default: return 0;
  }
}

// Each timeline and period passes through contribution on its own, so a curve bends each group's
// miss and not their sum. Without a period the whole sequence is one group.
double evaluate_timeline_rule(const SearchState& s, const ScheduleRule& r) {
  const ScheduleModel& m = *s.model;
  const SchedulePlan& p = s.plan;
  const bool minimum = r.kind == RuleKind::MinWork || r.kind == RuleKind::MinTasks;
  double total = 0;
  std::vector<std::int64_t> keys;
  std::vector<std::uint32_t> group;
  for (std::uint32_t tl : r.members) {
    const std::vector<std::uint32_t>& seq = p.sequences[tl];
    if (!r.period) {
      total += contribution(r, timeline_group_amount(m, p, r, tl, seq));
      continue;
    }
    const double period = *r.period;
    keys.clear();
    // A task belongs wholly to the period its start falls in. With offset 0 and period 1440, a
    // task of 100 starting at 1400 counts all 100 in bucket 0.
    for (std::uint32_t t : seq) keys.push_back(period_bucket(p.starts[t], m.axisOffset, period));
    // A minimum can be missed in a period that holds no task, so the periods of the timeline's
    // availability are added. A maximum needs only the periods with tasks.
    if (minimum) {
      const Timeline& line = m.timelines[tl];
      auto add_window = [&](double s0, double e0) {
        const std::int64_t first = period_bucket(s0, m.axisOffset, period);
        // The window's end is exclusive: 0 to 1440 with period 1440 gives only bucket 0. The max
        // keeps a window of no length in its start's bucket.
        const std::int64_t last = period_bucket(std::max(s0, e0 - kScheduleEps), m.axisOffset, period);
        // A long window over a short period would add millions of keys.
        if (last < first || static_cast<__int128>(last) - first >= 4097) return;
        for (std::int64_t k = first;; ++k) {
          keys.push_back(k);
          // Leaving before the increment matters when last is the largest 64-bit value, where k +
          // 1 would overflow.
          if (k == last) break;
        }
      };
      if (line.alwaysAvailable) {
        add_window(m.horizonStart, m.horizonEnd);
      } else {
        for (std::uint32_t w = line.windowsFirst; w < line.windowsEnd; ++w) add_window(m.windows[w].start, m.windows[w].end);
      }
    }
    // Several tasks and windows can give the same key; without this a period would be charged more
    // than once.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (std::int64_t k : keys) {
      group.clear();
      for (std::uint32_t t : seq) {
        if (period_bucket(p.starts[t], m.axisOffset, period) == k) group.push_back(t);
      }
      total += contribution(r, timeline_group_amount(m, p, r, tl, group));
    }
  }
  return total;
}

}  // namespace

std::int64_t period_bucket(double x, double offset, double period) {
  // Floor, not truncation, so times before the origin get their own bucket: -10 with offset 0 and
  // period 1440 gives -1, not 0.
  const double q = std::floor((x + offset) / period);
  if (std::isnan(q)) return 0;
  // Casting a double outside the 64-bit range is undefined. 2^63 itself does not fit, hence >=,
  // while -2^63 does, hence < on the next line.
  if (q >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (q < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(q);
}

// Merges the intervals in order of start; pauses inside a stretch count towards its length. With a
// break of 30, the intervals 0-60, 70-120 and 180-200 give stretches 0-120 and 180-200, so 120.
double longest_stretch(std::vector<std::pair<double, double>>& iv, double break_length) {
  if (iv.empty()) return 0;
  std::stable_sort(iv.begin(), iv.end(), [](const auto& a, const auto& b) { return total_less(a.first, b.first); });
  double bs = iv[0].first, be = iv[0].second, best = 0;
  for (std::size_t i = 1; i < iv.size(); ++i) {
    const auto [s0, e0] = iv[i];
    // A pause equal to the break length ends the stretch. With a break length of 0, intervals that
    // merely touch are therefore separate stretches.
    if (s0 - be < break_length - kScheduleEps) {
      // An interval nested in the stretch must not pull its end back.
      be = std::max(be, e0);
    } else {
      best = std::max(best, be - bs);
      bs = s0;
      be = e0;
    }
  }
  return std::max(best, be - bs);
}

// Hard rules other than the minimums give zero amounts. For the rest one field is filled: hard for
// a hard minimum, soft for a soft rule.
RuleAmounts evaluate_rule(const SearchState& s, const ScheduleRule& r) {
  const ScheduleModel& m = *s.model;
  const SchedulePlan& p = s.plan;
  const bool minimum = r.kind == RuleKind::MinWork || r.kind == RuleKind::MinTasks;
  if (!r.soft && !minimum) return {};
  auto result = [&](double total) { return (minimum && !r.soft) ? RuleAmounts{total, 0} : RuleAmounts{0, total}; };
  switch (r.kind) {
    case RuleKind::MaxWork:
    case RuleKind::MinWork:
    case RuleKind::MaxTasks:
    case RuleKind::MinTasks:
    case RuleKind::MaxSpan:
    case RuleKind::MaxContinuous:
    case RuleKind::Idle: return result(evaluate_timeline_rule(s, r));
    case RuleKind::Precedence: {
      double total = 0;
      for (std::size_t i = 0; i + 1 < r.members.size(); ++i) {
        const std::uint32_t a = r.members[i], b = r.members[i + 1];
        // An unplaced task drops both pairs it is in; its two neighbours are not compared with
        // each other.
        if (!is_placed(p, a) || !is_placed(p, b)) continue;
        const double gap = p.starts[b] - (p.starts[a] + m.tasks[a].duration);
        // amount is the least gap from end to start and amount2 the greatest. With 10 and 60, a
        // gap of 4 misses by 6 and a gap of 75 by 15.
        total += contribution(r, std::max(0.0, r.amount - gap) + std::max(0.0, gap - r.amount2));
      }
      return result(total);
    }
    case RuleKind::SameResource:
    case RuleKind::DifferentResources: {
      std::vector<std::uint32_t> held;
      for (std::uint32_t t : r.members) {
        if (!is_placed(p, t)) continue;
        for (std::uint32_t tl : task_slots(p, m, t)) held.push_back(tl);
      }
      const auto n = static_cast<double>(held.size());
      std::sort(held.begin(), held.end());
      const auto d = static_cast<double>(std::unique(held.begin(), held.end()) - held.begin());
      // n counts the slots held and d the distinct timelines among them. Slots on timelines 1, 1
      // and 2 give n 3 and d 2, so either kind measures 1.
      const double v = r.kind == RuleKind::SameResource ? (d == 0 ? 0.0 : d - 1) : n - d;
      return result(count_contribution(r, v));
    }
    case RuleKind::SameStart: {
      bool any = false;
      double lo = 0, hi = 0;
      for (std::uint32_t t : r.members) {
        if (!is_placed(p, t)) continue;
        const double st = p.starts[t];
        // The first placed start sets both bounds; the initial zeros must not enter the spread.
        lo = any ? std::min(lo, st) : st;
        hi = any ? std::max(hi, st) : st;
        any = true;
      }
      return result(any ? contribution(r, hi - lo) : 0.0);
    }
    case RuleKind::AllOrNothing: {
      std::size_t placed = 0;
      for (std::uint32_t t : r.members) placed += is_placed(p, t) ? 1 : 0;
      if (placed == 0 || placed == r.members.size()) return result(0);
      // The amount is the number of members left out: 3 placed of 5 gives 2.
      return result(count_contribution(r, static_cast<double>(r.members.size() - placed)));
    }
    case RuleKind::NotTogether:
    case RuleKind::Together: {
      std::vector<std::uint32_t> listed(r.members);
      std::sort(listed.begin(), listed.end());
      std::vector<std::uint32_t> tasks;
      for (std::uint32_t tl : r.members) tasks.insert(tasks.end(), p.sequences[tl].begin(), p.sequences[tl].end());
      std::sort(tasks.begin(), tasks.end());
      // A task on several listed timelines occurs in several sequences but is measured once.
      tasks.erase(std::unique(tasks.begin(), tasks.end()), tasks.end());
      const auto mcount = static_cast<double>(r.members.size());
      double total = 0;
      for (std::uint32_t t : tasks) {
        double i = 0;
        for (std::uint32_t tl : task_slots(p, m, t)) i += std::binary_search(listed.begin(), listed.end(), tl) ? 1 : 0;
        // With three timelines listed and a task on two of them, NotTogether counts the one beyond
        // the first and Together the one lacking. A task on none is not looked at by either.
        if (r.kind == RuleKind::NotTogether) {
          if (i >= 2) total += count_contribution(r, i - 1);
        } else if (i > 0) {
          total += (r.curve && i < mcount) ? curve_value(*r.curve, mcount - i) : mcount - i;
        }
      }
      return result(total);
    }
  }
  return {};
}

// The proposed task is added by hand to what the timeline holds, so it need not be placed yet.
std::optional<std::string_view> rule_limit_violation(const SearchState& s, std::uint32_t timeline, std::uint32_t task,
                                                     double start) {
  const ScheduleModel& m = *s.model;
  const SchedulePlan& p = s.plan;
  const double dur = m.tasks[task].duration;
  std::vector<std::pair<double, double>> iv;
  for (std::uint32_t ri : m.timelineRules[timeline]) {
    const ScheduleRule& r = m.rules[ri];
    if (r.soft) continue;
    if (r.kind != RuleKind::MaxWork && r.kind != RuleKind::MaxTasks && r.kind != RuleKind::MaxSpan &&
        r.kind != RuleKind::MaxContinuous) {
      continue;
    }
    const std::int64_t key = r.period ? period_bucket(start, m.axisOffset, *r.period) : 0;
    double work = 0, n = 0;
    double lo = start, hi = start + dur;  // over no other task the span is the task's own
    iv.clear();
    for (std::uint32_t o : p.sequences[timeline]) {
      // A task already on this timeline would otherwise be counted twice, at its old start and the
      // proposed one.
      if (o == task) continue;
      if (r.period && period_bucket(p.starts[o], m.axisOffset, *r.period) != key) continue;
      const double os = p.starts[o], oe = os + m.tasks[o].duration;
      work += m.tasks[o].duration;
      n += 1;
      lo = std::min(lo, os);
      hi = std::max(hi, oe);
      iv.emplace_back(os, oe);
    }
    bool broken = false;
    switch (r.kind) {
      // Reaching the limit exactly is allowed: 300 held plus 180 against 480 passes. The tolerance
      // is the one contribution uses.
      case RuleKind::MaxWork: broken = work + dur > r.amount + kScheduleEps; break;
      case RuleKind::MaxTasks: broken = n + 1 > r.amount + kScheduleEps; break;
      case RuleKind::MaxSpan: broken = hi - lo > r.amount + kScheduleEps; break;
      case RuleKind::MaxContinuous:
        iv.emplace_back(start, start + dur);
        broken = longest_stretch(iv, r.amount2) > r.amount + kScheduleEps;
        break;
      default: break;
    }
    if (broken) return rule_kind_name(r.kind);
  }
  return std::nullopt;
}

}  // namespace qdb
