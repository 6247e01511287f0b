// schedule_checker.h: a plan checker for the solver tests, written from the
// scheduler's hard rules alone. It reads the raw input the model was built
// from, the built model's data (horizon, slack, set-up matrix, kinds, parsed
// rules) and the plan's starts and slots; it calls none of the solver's code,
// and derives which tasks stand on a timeline from the slots itself.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "query/gds/schedule/model.h"
#include "query/gds/schedule/plan.h"

namespace qdb::schedule_test {

// Returns one message per broken rule, so an empty list means the plan passed. A first pass over
// the tasks cuts the flat slot array into per-task blocks (`held`), checks each task alone and
// enters it on its timelines (`on`). The timeline pass and then the rule pass read these two
// tables, so both must be filled first. Comparisons of times and amounts allow `eps`, while two
// structural mismatches, in the task count or the slot length, end the check at once with that
// single message.
inline std::vector<std::string> check_plan(const ScheduleInput& in, const ScheduleModel& m, const SchedulePlan& p) {
  constexpr double eps = 1e-6;
  std::vector<std::string> bad;
  const std::size_t nt = in.tasks.size(), nl = in.timelines.size();
  if (p.starts.size() != nt) return {"plan and input disagree on the task count"};
  // Slot blocks, laid out task after task in need order.
  std::vector<std::vector<std::uint32_t>> held(nt);
  // Holds slots and participants alike, whereas `held` has the slots only; the rules below differ
  // in which of the two they read.
  std::vector<std::vector<std::uint32_t>> on(nl);  // tasks on each timeline
  std::size_t at = 0;
  for (std::size_t i = 0; i < nt; ++i) {
    const TaskInput& t = in.tasks[i];
    // A NaN start marks a task the plan left out.
    const bool placed = !std::isnan(p.starts[i]);
    std::uint64_t total = 0;
    for (const NeedInput& n : t.needs) total += n.count;
    const bool impossible = m.tasks[i].precheck != 0xFF;
    // A task with a precheck result owns no slots at all. Otherwise its block is as long as its
    // need counts together: counts 1 and 2 at offset 0 take slots 0 to 2, and the next task begins
    // at 3.
    const std::size_t len = impossible ? 0 : total;
    if (at + len > p.slots.size()) return {"slot blocks overrun the plan"};
    for (std::size_t k = 0; k < len; ++k) held[i].push_back(p.slots[at + k]);
    if (!placed) {
      // An unplaced task still owns its block, but each slot in it must carry the empty mark
      // 0xFFFFFFFF.
      for (std::uint32_t v : held[i]) {
        if (v != 0xFFFFFFFF) bad.push_back(fmt::format("unplaced task {} holds timeline {}", i, v));
      }
      // The offset has to move past this block even though the task is skipped, or all later tasks
      // would read their neighbours' slots.
      at += len;
      continue;
    }
    if (impossible) bad.push_back(fmt::format("task {} is placed despite its precheck", i));
    const double s = p.starts[i], e = s + t.duration;
    // start bounds
    if (s < m.horizonStart - eps || e > m.horizonEnd + eps) bad.push_back(fmt::format("task {} leaves the horizon", i));
    if (t.earliest && s < *t.earliest - eps) bad.push_back(fmt::format("task {} starts before its earliest", i));
    // `latest` bounds the end, not the start: a task of length 30 with latest 100 may start at 70
    // but not at 71.
    if (t.latest && e > *t.latest + eps) bad.push_back(fmt::format("task {} ends after its latest", i));
    if (t.fixedStart && std::fabs(s - *t.fixedStart) > eps) bad.push_back(fmt::format("task {} left its fixed start", i));
    if (t.target && std::fabs(s - *t.target) > m.maxDrift + eps) bad.push_back(fmt::format("task {} drifts too far", i));
    // needs: distinct timelines, each a candidate of its own need
    std::size_t k = 0;
    for (const NeedInput& n : t.needs) {
      // `k` runs on across the needs and is not reset: with counts 2 and 1, slots 0 and 1 are
      // matched against the first need's candidates and slot 2 against the second's.
      for (std::uint32_t c = 0; c < n.count; ++c, ++k) {
        const std::uint32_t tl = held[i][k];
        const bool listed = std::any_of(n.candidates.begin(), n.candidates.end(),
                                        [&](const NeedCandidateInput& x) { return x.timeline == tl; });
        if (!listed) {
          bad.push_back(fmt::format("task {} holds timeline {}, which its need does not list", i, tl));
          continue;
        }
        if (in.timelines[tl].units < std::max<std::uint32_t>(t.demand, 1)) {
          bad.push_back(fmt::format("task {} needs more units than timeline {} has", i, tl));
        }
      }
    }
    std::vector<std::uint32_t> sorted = held[i];
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      bad.push_back(fmt::format("task {} holds a timeline twice", i));
    }
    std::vector<std::uint32_t> lines = held[i];
    std::vector<std::uint32_t> parts = t.participants;
    std::sort(parts.begin(), parts.end());
    // A participant named twice in the input puts the task on that timeline once, so its work and
    // load are not doubled.
    parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
    lines.insert(lines.end(), parts.begin(), parts.end());
    for (std::uint32_t tl : lines) {
      if (tl >= nl) {
        bad.push_back(fmt::format("task {} holds a timeline that does not exist", i));
        continue;
      }
      on[tl].push_back(static_cast<std::uint32_t>(i));
      const auto& ws = in.timelines[tl].windows;
      // No window list means no limit, while a list that is present but empty rejects every task
      // on the timeline.
      if (!ws) continue;
      // One window must contain the whole task, so two adjoining windows do not add up. With slack
      // 5, a window from 100 to 200 accepts a task running from 95 to 205.
      const bool inside = std::any_of(ws->begin(), ws->end(), [&](const AvailabilityWindow& w) {
        return w.start - m.windowSlack <= s + eps && e <= w.end + m.windowSlack + eps;
      });
      if (!inside) bad.push_back(fmt::format("task {} lies outside every window of timeline {}", i, tl));
    }
    at += len;
  }
  // travel time from the input: the first entry for the ordered pair, else the locations
  auto travel_time = [&](std::uint32_t a, std::uint32_t b) -> double {
    if (a == b) return 0;
    for (const TravelInput& tr : in.travel) {
      // Direction matters: an entry from a to b says nothing about b to a.
      if (tr.from == a && tr.to == b) return static_cast<float>(tr.time);
    }
    const auto& la = in.tasks[a].location;
    const auto& lb = in.tasks[b].location;
    if (!la || !lb) return 0;
    // Points that give no distance count as no travel.
    return point_distance(*la, *lb).value_or(0.0) / m.speedMetresPerMinute;
  };
  for (std::size_t tl = 0; tl < nl; ++tl) {
    const TimelineInput& line = in.timelines[tl];
    std::vector<std::uint32_t>& ts = on[tl];
    // The id breaks ties between equal starts, which makes the order, and so the reported pairs,
    // repeatable.
    std::sort(ts.begin(), ts.end(), [&](std::uint32_t a, std::uint32_t b) {
      return p.starts[a] < p.starts[b] || (p.starts[a] == p.starts[b] && a < b);
    });
    double work = 0;
    for (std::uint32_t t : ts) work += in.tasks[t].duration;
    if (work > line.maxWork + eps) bad.push_back(fmt::format("timeline {} works beyond its maxWork", tl));
    if (line.units == 1) {
      for (std::size_t k = 0; k + 1 < ts.size(); ++k) {
        const std::uint32_t a = ts[k], b = ts[k + 1];
        // The separations overlap rather than add up: changeover 5, travel 12 and set-up 8 require
        // a gap of 12.
        double gap = line.changeover;
        if (line.travels) gap = std::max(gap, travel_time(a, b));
        const std::uint32_t ka = m.tasks[a].kind, kb = m.tasks[b].kind;
        if (line.isResource && !m.setupTimes.empty() && ka != kNoIndex && kb != kNoIndex) {
          // The row is the kind of the earlier task: with 4 kinds, going from kind 2 to kind 3
          // reads entry 11. NaN there leaves the gap as it was.
          const double su = m.setupTimes[ka * m.kindCount + kb];
          if (!std::isnan(su)) gap = std::max(gap, su);
        }
        if (p.starts[a] + in.tasks[a].duration + gap > p.starts[b] + eps) {
          bad.push_back(fmt::format("tasks {} and {} collide on timeline {}", a, b, tl));
        }
      }
    } else {
      // load at every start instant, ends at that instant already released
      for (std::uint32_t a : ts) {
        std::int64_t load = 0;
        for (std::uint32_t b : ts) {
          const double sb = p.starts[b], eb = sb + in.tasks[b].duration;
          if (sb <= p.starts[a] && p.starts[a] < eb) load += line.isResource ? std::max<std::uint32_t>(in.tasks[b].demand, 1) : 1;
        }
        if (load > line.units) bad.push_back(fmt::format("timeline {} is over its units at task {}", tl, a));
      }
    }
  }
  // hard rules
  auto placed = [&](std::uint32_t t) { return !std::isnan(p.starts[t]); };
  for (const ScheduleRule& r : m.rules) {
    if (r.soft) continue;
    switch (r.kind) {
      case RuleKind::Precedence:
        for (std::size_t k = 0; k + 1 < r.members.size(); ++k) {
          const std::uint32_t a = r.members[k], b = r.members[k + 1];
          // A pair with an unplaced member is not tested; if the middle one of three is missing,
          // neither pair is.
          if (!placed(a) || !placed(b)) continue;
          // The pause runs from the end of one to the start of the next: start 0, length 10 and a
          // successor at 15 give 5, which must lie between `amount` and `amount2`.
          const double gap = p.starts[b] - p.starts[a] - in.tasks[a].duration;
          if (gap + eps < r.amount || gap > r.amount2 + eps) {
            bad.push_back(fmt::format("precedence of tasks {} and {} is broken", a, b));
          }
        }
        break;
      case RuleKind::AllOrNothing: {
        std::size_t n = 0;
        for (std::uint32_t t : r.members) n += placed(t) ? 1 : 0;
        if (n != 0 && n != r.members.size()) bad.push_back("allOrNothing tasks are partly placed");
        break;
      }
      case RuleKind::SameResource:
      case RuleKind::DifferentResources: {
        std::vector<std::uint32_t> all;
        for (std::uint32_t t : r.members) {
          if (placed(t)) all.insert(all.end(), held[t].begin(), held[t].end());
        }
        std::sort(all.begin(), all.end());
        // Repeats must be looked for before `std::unique` overwrites the sorted list. Slots 7 and
        // 7 give a repeat and one distinct timeline; 7 and 9 give no repeat and two.
        const bool repeats = std::adjacent_find(all.begin(), all.end()) != all.end();
        const auto distinct = std::unique(all.begin(), all.end()) - all.begin();
        if (r.kind == RuleKind::SameResource && distinct > 1) bad.push_back("sameResource tasks are apart");
        if (r.kind == RuleKind::DifferentResources && repeats) bad.push_back("differentResources tasks share a timeline");
        break;
      }
      case RuleKind::NotTogether:
        for (std::size_t t = 0; t < nt; ++t) {
          std::size_t n = 0;
          // The members here are timelines, not tasks, and participants are not counted.
          for (std::uint32_t v : held[t]) n += std::count(r.members.begin(), r.members.end(), v) > 0 ? 1 : 0;
          if (n >= 2) bad.push_back(fmt::format("task {} holds timelines kept apart", t));
        }
        break;
      case RuleKind::MaxWork:
      case RuleKind::MaxTasks:
      case RuleKind::MaxSpan:
        for (std::uint32_t tl : r.members) {
          // group by period of the start, on local time
          std::vector<std::pair<double, std::uint32_t>> keyed;
          for (std::uint32_t t : on[tl]) {
            // A task belongs wholly to the period its start falls in, even when it runs past the
            // end. With period 1440 and offset 60, a start at 1400 gives key 1. Without a period
            // all tasks share key 0.
            const double key = r.period ? std::floor((p.starts[t] + m.axisOffset) / *r.period) : 0.0;
            keyed.emplace_back(key, t);
          }
          std::sort(keyed.begin(), keyed.end());
          for (std::size_t a = 0; a < keyed.size();) {
            std::size_t b = a;
            double work = 0, lo = p.starts[keyed[a].second], hi = lo;
            // Sorting made equal keys adjacent, so [a, b) is one period and the limit applies to
            // each period separately. The span reaches from the earliest start to the latest end,
            // idle time included.
            while (b < keyed.size() && keyed[b].first == keyed[a].first) {
              const std::uint32_t t = keyed[b].second;
              work += in.tasks[t].duration;
              lo = std::min(lo, p.starts[t]);
              hi = std::max(hi, p.starts[t] + in.tasks[t].duration);
              ++b;
            }
            const double n = static_cast<double>(b - a);
            if ((r.kind == RuleKind::MaxWork && work > r.amount + eps) ||
                (r.kind == RuleKind::MaxTasks && n > r.amount + eps) ||
                (r.kind == RuleKind::MaxSpan && hi - lo > r.amount + eps)) {
              bad.push_back(fmt::format("hard limit rule {} of timeline {} is exceeded", static_cast<int>(r.kind), tl));
            }
            a = b;
          }
        }
        break;
      default: break;
    }
  }
  return bad;
}

}  // namespace qdb::schedule_test
