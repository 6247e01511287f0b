#include "query/gds/schedule/placement.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "query/gds/schedule/rule_eval.h"
#include "util/thread_owned.h"

namespace qdb {
namespace {

constexpr std::size_t kMaxCandidateStarts = 64;

bool contains_start_searched(std::span<const StartInterval> iv, double t) {
  auto it = std::partition_point(iv.begin(), iv.end(), [&](const StartInterval& x) { return x.last < t - kScheduleEps; });
  return it != iv.end() && it->first <= t + kScheduleEps;
}

// The test of one interval is a few compares, made where it is called.
inline bool contains_start(std::span<const StartInterval> iv, double t) {
  if (iv.size() == 1) return !(iv.front().last < t - kScheduleEps) && iv.front().first <= t + kScheduleEps;
  return contains_start_searched(iv, t);
}

bool has(std::span<const std::uint32_t> list, std::uint32_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

struct SlotOffer {
  double cost;
  std::uint32_t timeline;
};

double travel_cost(const ScheduleModel& m, std::uint32_t a, std::uint32_t b) {
  const Travel tr = travel_between(m, a, b);
  return tr.time + tr.distance * m.distanceWeight / 1000.0;
}

double slot_offer_cost(const SearchState& s, std::uint32_t r, std::uint32_t task, double t) {
  const ScheduleModel& m = *s.model;
  const SchedulePlan& p = s.plan;
  const Timeline& tl = m.timelines[r];
  const ScheduleTask& tk = m.tasks[task];
  double cost = 0;
  if (m.tier(ObjectiveTier::Travel) && tl.travels) {
    const std::vector<std::uint32_t>& seq = p.sequences[r];
    const auto pos = static_cast<std::size_t>(
        std::partition_point(seq.begin(), seq.end(), [&](std::uint32_t e) { return p.starts[e] <= t; }) - seq.begin());
    std::optional<std::uint32_t> prev, next;
    for (std::size_t k = pos; k-- > 0;) {
      if (seq[k] != task) {
        prev = seq[k];
        break;
      }
    }
    for (std::size_t k = pos; k < seq.size(); ++k) {
      if (seq[k] != task) {
        next = seq[k];
        break;
      }
    }
    if (prev) cost += travel_cost(m, *prev, task);
    if (next) cost += travel_cost(m, task, *next);
    if (prev && next) cost -= travel_cost(m, *prev, *next);
  }
  // the candidate's own cost and affinity count only under their tiers
  const bool priced = m.tier(ObjectiveTier::Cost) || m.tier(ObjectiveTier::Affinity);
  const NeedCandidate* c = priced ? find_need_candidate(m, tk, r) : nullptr;
  if (m.tier(ObjectiveTier::Cost)) {
    cost += tk.duration * timeline_cost_rate(m, tl, t, tk.duration);
    if (c) cost += c->cost;
    if (p.work[r] <= kScheduleEps) cost += tl.fixedCost;
  }
  if (m.tier(ObjectiveTier::Affinity) && c) cost -= c->affinity;
  if (m.tier(ObjectiveTier::Workload)) cost += m.workloadWeight * p.work[r] * 0.001;
  return cost;
}

bool not_together_refuses(const ScheduleModel& m, std::uint32_t r, std::span<const std::uint32_t> chosen) {
  for (std::uint32_t ri : m.timelineRules[r]) {
    const ScheduleRule& rule = m.rules[ri];
    if (rule.soft || rule.kind != RuleKind::NotTogether) continue;
    for (std::uint32_t other : rule.members) {
      if (other != r && has(chosen, other)) return true;
    }
  }
  return false;
}

// Buffers reused from call to call on the thread, since placement runs once
// per task per iteration and allocating them each time was most of its cost.
// Neither function below calls itself or the other's caller, so each buffer
// has one user at a time.
struct WindowScratch {
  std::vector<StartInterval> avail, merged;
};

// A timeline that can take one of a task's needs, with its intervals as a
// run of the placement's pool.
struct NeedOption {
  std::uint32_t timeline;
  std::uint32_t first, end;
};

struct PlaceScratch {
  std::vector<StartInterval> own, next, pool;
  std::vector<NeedOption> options;
  std::vector<std::uint32_t> option_first;
  std::vector<double> starts, grid;
  std::vector<std::pair<double, double>> keyed;
  std::vector<std::uint32_t> chosen, best_chosen, excluded, held;
  std::vector<SlotOffer> offers;
};

WindowScratch& window_scratch() {
  constinit thread_local ThreadOwned<WindowScratch> w;
  return *w;
}

PlaceScratch& place_scratch() {
  constinit thread_local ThreadOwned<PlaceScratch> p;
  return *p;
}

// A call on a huge timeline leaves large buffers behind: past a few
// thousand entries they are given back when the call ends, so that an idle
// worker holds no more than that.
constexpr std::size_t kKeptScratch = 4096;

template <class V>
void trim(V& v) {
  if (v.capacity() > kKeptScratch) V().swap(v);
}

// Calls nest through PlacementScope: only the outermost one to end trims.
thread_local std::uint32_t t_scratch_depth = 0;

void trim_scratch() {
  WindowScratch& w = window_scratch();
  trim(w.avail);
  trim(w.merged);
  PlaceScratch& p = place_scratch();
  trim(p.own);
  trim(p.next);
  trim(p.pool);
  trim(p.options);
  trim(p.option_first);
  trim(p.starts);
  trim(p.grid);
  trim(p.keyed);
  trim(p.chosen);
  trim(p.best_chosen);
  trim(p.excluded);
  trim(p.held);
  trim(p.offers);
}

// The free start intervals of the task on the timeline within `given`,
// written to `iv` (which must not alias `given`). With `truncated`, the
// capacity sweep may stop as soon as the first interval's first is final:
// `*truncated` then says whether it stopped, and when it did only that first
// is exact (every other bound is at or after it, in the exact list too).
void free_windows_into(const SearchState& s, std::uint32_t timeline, std::uint32_t task,
                       std::span<const StartInterval> given, std::vector<StartInterval>& iv,
                       bool* truncated = nullptr);

}  // namespace

namespace {

// cut_start_window with its most common case inline: a list of one
// interval, as a first fit sweeps it, trimmed or split by the cut.
void cut_start_window_fast(std::vector<StartInterval>& iv, double a, double b) {
  if (iv.size() != 1) {
    cut_start_window(iv, a, b);
    return;
  }
  if (a >= b - kScheduleEps) return;
  const StartInterval x = iv.front();
  if (x.last <= a + kScheduleEps || x.first >= b - kScheduleEps) return;
  const bool left = x.first <= a + kScheduleEps;
  const bool right = x.last >= b - kScheduleEps;
  if (left && right) {
    iv.front() = {x.first, std::max(a, x.first)};
    iv.push_back({std::min(b, x.last), x.last});
  } else if (left) {
    iv.front() = {x.first, std::max(a, x.first)};
  } else if (right) {
    iv.front() = {std::min(b, x.last), x.last};
  } else {
    iv.clear();
  }
}

}  // namespace

PlacementScope::PlacementScope() { ++t_scratch_depth; }

PlacementScope::~PlacementScope() {
  if (--t_scratch_depth == 0) trim_scratch();
}

void cut_start_window(std::vector<StartInterval>& iv, double a, double b) {
  if (a >= b - kScheduleEps) return;
  // The list is sorted and disjoint, so its lasts ascend too: only the run of
  // intervals reaching past a and starting before b changes, found by
  // bisection and rebuilt in place (a placement cuts once per neighbour).
  const auto lo = std::partition_point(iv.begin(), iv.end(),
                                       [&](const StartInterval& x) { return x.last <= a + kScheduleEps; });
  const auto hi = std::partition_point(lo, iv.end(), [&](const StartInterval& x) { return x.first < b - kScheduleEps; });
  if (lo == hi) return;
  if (hi - lo == 1) {  // the common case: one interval trimmed, split or dropped
    const StartInterval x = *lo;
    const bool left = x.first <= a + kScheduleEps;
    const bool right = x.last >= b - kScheduleEps;
    if (left && right) {
      *lo = {x.first, std::max(a, x.first)};
      iv.insert(lo + 1, {std::min(b, x.last), x.last});
    } else if (left) {
      *lo = {x.first, std::max(a, x.first)};
    } else if (right) {
      *lo = {std::min(b, x.last), x.last};
    } else {
      iv.erase(lo);
    }
    return;
  }
  std::vector<StartInterval> remains;
  remains.reserve(2);
  for (auto it = lo; it != hi; ++it) {
    if (it->first <= a + kScheduleEps) remains.push_back({it->first, std::max(a, it->first)});
    if (it->last >= b - kScheduleEps) remains.push_back({std::min(b, it->last), it->last});
  }
  // Most cuts split or trim one interval: overwrite the run in place.
  const auto run = static_cast<std::size_t>(hi - lo);
  const std::size_t common = std::min(run, remains.size());
  std::copy_n(remains.begin(), common, lo);
  if (remains.size() < run) {
    iv.erase(lo + static_cast<std::ptrdiff_t>(common), hi);
  } else {
    iv.insert(hi, remains.begin() + static_cast<std::ptrdiff_t>(common), remains.end());
  }
}

std::vector<StartInterval> free_start_windows(const SearchState& s, std::uint32_t timeline, std::uint32_t task,
                                              std::vector<StartInterval> given) {
  const PlacementScope scratch_scope;
  std::vector<StartInterval> iv;
  free_windows_into(s, timeline, task, given, iv);
  return iv;
}

namespace {

void free_windows_into(const SearchState& s, std::uint32_t timeline, std::uint32_t task,
                       std::span<const StartInterval> given, std::vector<StartInterval>& iv, bool* truncated) {
  if (truncated) *truncated = false;
  const ScheduleModel& m = *s.model;
  const SchedulePlan& p = s.plan;
  const Timeline& tl = m.timelines[timeline];
  const ScheduleTask& tk = m.tasks[task];
  const double d = tk.duration;
  WindowScratch& w = window_scratch();
  iv.clear();
  if (tl.alwaysAvailable) {
    iv.assign(given.begin(), given.end());
  } else {
    std::vector<StartInterval>& avail = w.avail;
    avail.clear();
    for (std::uint32_t wi = tl.windowsFirst; wi < tl.windowsEnd; ++wi) {
      const StartInterval x{m.windows[wi].start - m.windowSlack, m.windows[wi].end + m.windowSlack - d};
      if (x.last + kScheduleEps >= x.first) avail.push_back(x);
    }
    std::stable_sort(avail.begin(), avail.end(),
                     [](const StartInterval& a, const StartInterval& b) { return total_less(a.first, b.first); });
    std::vector<StartInterval>& merged = w.merged;
    merged.clear();
    for (const StartInterval& x : avail) {
      if (!merged.empty() && x.first <= merged.back().last + kScheduleEps) {
        merged.back().last = std::max(merged.back().last, x.last);
      } else {
        merged.push_back(x);
      }
    }
    std::size_t i = 0, j = 0;
    while (i < given.size() && j < merged.size()) {
      const double lo = std::max(given[i].first, merged[j].first);
      const double hi = std::min(given[i].last, merged[j].last);
      if (hi + kScheduleEps >= lo) iv.push_back({lo, std::max(hi, lo)});
      if (merged[j].last > given[i].last) {
        ++i;
      } else {
        ++j;
      }
    }
  }
  if (iv.empty()) return;
  const std::vector<std::uint32_t>& seq = p.sequences[timeline];
  // Whether the task stands in the sequence matters only when the work
  // without that correction is over the limit (x - 0.0 is x).
  if (p.work[timeline] + d > tl.maxWork + kScheduleEps) {
    const bool present = is_placed(p, task) && std::find(seq.begin(), seq.end(), task) != seq.end();
    if (p.work[timeline] - (present ? d : 0.0) + d > tl.maxWork + kScheduleEps) {
      iv.clear();
      return;
    }
  }
  if (tl.units == 1) {
    // The sequence is in start order, and a task whose block, widened by the
    // largest gap, misses the intervals cuts nothing: only the tasks starting
    // near them are visited, so a placement costs the tasks around it, not
    // the timeline's. Travel has no such bound, so a travelling timeline is
    // walked whole.
    auto first = seq.begin(), last = seq.end();
    if (!tl.travels) {
      const double gap = std::max(tl.changeover, tl.isResource ? m.maxSetupTime : 0.0) + 1;
      const double lo = iv.front().first - m.maxTaskDuration - gap;
      const double hi = iv.back().last + d + gap;
      first = std::partition_point(seq.begin(), seq.end(), [&](std::uint32_t o) { return p.starts[o] < lo; });
      last = std::partition_point(first, seq.end(), [&](std::uint32_t o) { return p.starts[o] <= hi; });
    }
    for (auto it = first; it != last; ++it) {
      const std::uint32_t o = *it;
      if (o == task) continue;
      const double so = p.starts[o];
      cut_start_window_fast(iv, so - d - required_gap(m, timeline, task, o),
                            so + m.tasks[o].duration + required_gap(m, timeline, o, task));
      if (iv.empty()) break;
    }
    return;
  }
  // Loads are 64-bit sums of 32-bit demands, and what is left may be negative.
  const std::int64_t own = tl.isResource ? tk.demand : 1;
  const std::int64_t allowed = static_cast<std::int64_t>(tl.units) - own;
  // The plan keeps the timeline's events in sweep order. A task that stands
  // in the sequence itself is left out by skipping one event equal to each
  // of its own (equal events are interchangeable); an unplaced task stands
  // in no sequence.
  const std::vector<LoadEvent>& events = p.loads[timeline];
  const bool present = is_placed(p, task) && std::find(seq.begin(), seq.end(), task) != seq.end();
  LoadEvent skip_rise{}, skip_fall{};
  bool skip_r = false, skip_f = false;
  if (present) {
    const double a = p.starts[task], b = a + d;
    skip_rise = {float_total_key(a), own, a};
    skip_fall = {float_total_key(b), -own, b};
    skip_r = skip_f = true;
  }
  auto same = [](const LoadEvent& x, const LoadEvent& y) { return x.key == y.key && x.delta == y.delta; };
  std::int64_t running = 0;
  bool over = false;
  double s0 = 0;
  std::size_t from = 0;
  if (!present && !events.empty()) {
    // A stretch ending within the slack of the first interval's first cuts
    // nothing, so the sweep may start after every event that could end one,
    // from the load the profile holds there. A stretch still open there
    // began at or before the last skipped event: when even that one, less
    // the length, lies more than the slack before the first, so does the
    // cut's start, and where exactly it starts then changes nothing.
    const double f = iv.front().first;
    from = static_cast<std::size_t>(
        std::partition_point(events.begin(), events.end(),
                             [&](const LoadEvent& e) { return f >= e.time - kScheduleEps; }) -
        events.begin());
    if (from > 0 && f > (events[from - 1].time - d) + kScheduleEps) {
      running = events[from - 1].after;
      over = running > allowed;
      s0 = events[from - 1].time;
    } else {
      from = 0;
    }
  }
  if (truncated && !present && iv.size() == 1) {
    // The loop below on one interval swept for its first only (a first fit):
    // every stretch it reaches starts more than the slack before the first
    // (else the sweep stops there), so a cut either raises the first to the
    // stretch's end or, when the interval ends inside the stretch, leaves
    // nothing.
    double f = iv.front().first;
    const double l = iv.front().last;
    for (std::size_t i = from; i < events.size(); ++i) {
      const LoadEvent& e = events[i];
      running += e.delta;
      if (!over && running > allowed) {
        s0 = e.time;
        const double a = s0 - d;
        if (l <= a + kScheduleEps) break;
        if (f <= a + kScheduleEps) {
          *truncated = true;
          break;
        }
        over = true;
      } else if (over && running <= allowed) {
        over = false;
        const double b = e.time;
        if (f >= b - kScheduleEps) continue;
        if (l < b - kScheduleEps) {
          iv.clear();
          return;
        }
        f = std::min(b, l);
      }
    }
    iv.front().first = f;
    return;
  }
  for (std::size_t i = from; i < events.size(); ++i) {
    const LoadEvent& e = events[i];
    if (skip_r && same(e, skip_rise)) {
      skip_r = false;
      continue;
    }
    if (skip_f && same(e, skip_fall)) {
      skip_f = false;
      continue;
    }
    running += e.delta;
    if (!over && running > allowed) {
      // The stretches come in time order, so their cuts start (at s0 - d)
      // in ascending order: once one starts within the slack of the last
      // interval's end, it and every later one leave the list as it is
      // (the test is the cut's own).
      s0 = e.time;
      const double a = s0 - d;
      if (iv.back().last <= a + kScheduleEps) break;
      // A cut starting within the slack of the first interval's first keeps
      // that first, and so does every later cut.
      if (truncated && iv.front().first <= a + kScheduleEps) {
        *truncated = true;
        break;
      }
      over = true;
    } else if (over && running <= allowed) {
      over = false;
      // (a stretch ending within the slack of every first cuts nothing)
      if (iv.front().first >= e.time - kScheduleEps) continue;
      cut_start_window_fast(iv, s0 - d, e.time);
      if (iv.empty()) break;
    }
  }
}

}  // namespace

PlaceOutcome place_task(SearchState& s, std::uint32_t task, const PlaceRequest& req) {
  const ScheduleModel& m = *s.model;
  const SchedulePlan& p = s.plan;
  const ScheduleTask& tk = m.tasks[task];
  using Tag = PlaceOutcome::Tag;
  if (tk.precheck != kNoPrecheck) return {Tag::Reason, tk.precheck, {}};
  const PlacementScope scratch_scope;
  // precedence bounds
  double lo = tk.earliestStart, hi = tk.latestStart;
  bool bounded = false;
  for (std::uint32_t li = m.precedenceFirst[task]; li < m.precedenceFirst[task + 1]; ++li) {
    const ScheduleModel::PrecedenceLink& l = m.precedenceLinks[li];
    if (!is_placed(p, l.other)) continue;
    if (l.predecessor) {
      const double end = p.starts[l.other] + m.tasks[l.other].duration;
      lo = std::max(lo, end + l.minGap);
      hi = std::min(hi, end + l.maxGap);
    } else {
      const double succ = p.starts[l.other];
      hi = std::min(hi, succ - l.minGap - tk.duration);
      lo = std::max(lo, succ - l.maxGap - tk.duration);
    }
    bounded = true;
  }
  if (lo > hi + kScheduleEps) return bounded ? PlaceOutcome{Tag::RuleLimit, 0, "precedence"} : PlaceOutcome{};
  PlaceScratch& sc = place_scratch();
  std::vector<StartInterval>& own = sc.own;
  own.assign(1, {lo, hi});
  if (req.pin && !std::isnan(req.pin_start)) {
    const double a = std::max(lo, req.pin_start);
    const double b = std::min(hi, req.pin_start);
    if (b + kScheduleEps >= a) {
      own.assign(1, {a, std::max(b, a)});
    } else {
      own.clear();
    }
  }
  // participants
  for (std::uint32_t pi = tk.participantsFirst; pi < tk.participantsEnd; ++pi) {
    free_windows_into(s, m.participants[pi], task, own, sc.next);
    own.swap(sc.next);
    if (own.empty()) return {Tag::ParticipantsBusy, 0, {}};
  }
  // resource rules
  std::optional<std::vector<std::uint32_t>> same;
  std::vector<std::uint32_t>& excluded = sc.excluded;
  excluded.clear();
  for (std::uint32_t k = m.resourceRulesFirst[task]; k < m.resourceRulesFirst[task + 1]; ++k) {
    const ScheduleRule& r = m.rules[m.resourceRules[k]];
    std::vector<std::uint32_t>& held = sc.held;
    held.clear();
    for (std::uint32_t o : r.members) {
      if (o == task || !is_placed(p, o)) continue;
      for (std::uint32_t tl : task_slots(p, m, o)) held.push_back(tl);
    }
    if (r.kind == RuleKind::SameResource) {
      // A task holding two timelines itself already breaks "one timeline for
      // all": placing it would only fail the plan's verification.
      if (tk.totalNeed > 1) return {Tag::RuleLimit, 0, "sameResource"};
      if (held.empty()) continue;
      if (!same) {
        same = held;
      } else {
        std::erase_if(*same, [&](std::uint32_t v) { return !has(held, v); });
      }
    } else {
      excluded.insert(excluded.end(), held.begin(), held.end());
    }
  }
  // Without the travel, cost, affinity and workload tiers every offer costs
  // exactly 0, so a candidate costs its drift (or 0), and the candidates
  // come in ascending drift: none after the first that fits can beat it by
  // more than the slack.
  const bool first_fit_wins = !m.tier(ObjectiveTier::Travel) && !m.tier(ObjectiveTier::Cost) &&
                              !m.tier(ObjectiveTier::Affinity) && !m.tier(ObjectiveTier::Workload);
  // Without a target every drift is 0 as well, and without a time grid or a
  // hint the first candidate is the earliest first of the source intervals:
  // only that first needs to be exact to try it.
  const bool earliest_first = first_fit_wins && !tk.target && !(m.timeStep > 0) && !req.offer_hint;
  const std::uint32_t need_count = tk.needsEnd - tk.needsFirst;
  // One need of one timeline with a single candidate, and no participants
  // (a machine's operation, a job on its resource): the only option's
  // earliest start is tried straight away, the walk below making the same
  // choice. It is left to that walk when the start does not fit.
  if (earliest_first && need_count == 1 && tk.participantsFirst == tk.participantsEnd) {
    const TaskNeed& need = m.needs[tk.needsFirst];
    if (need.count == 1 && need.candidatesEnd - need.candidatesFirst == 1) {
      const std::uint32_t tl = m.candidates[need.candidatesFirst].timeline;
      if ((req.allowed && !has(*req.allowed, tl)) || (same && !has(*same, tl)) || has(excluded, tl)) {
        return {Tag::ResourcesBusy, 0, {}};
      }
      bool cut_short = false;
      std::vector<StartInterval>& iv = sc.next;
      free_windows_into(s, tl, task, own, iv, &cut_short);
      if (iv.empty()) return {Tag::ResourcesBusy, 0, {}};
      double earliest = iv.front().first;
      for (const StartInterval& x : iv) {
        if (total_less(x.first, earliest)) earliest = x.first;
        if (total_less(x.last, earliest)) earliest = x.last;
      }
      if (contains_start(own, earliest) && contains_start(iv, earliest) &&
          (m.timelineRules[tl].empty() || !rule_limit_violation(s, tl, task, earliest))) {
        if (!req.diagnose) {
          record_undo(s, task);
          restore_placement(s, task, std::span<const std::uint32_t>(&tl, 1), earliest);
        }
        return {Tag::Placed, 0, {}};
      }
    }
  }
  // need options: need n's are options[option_first[n] .. option_first[n + 1]),
  // each option's intervals a run of the pool
  std::vector<NeedOption>& options = sc.options;
  std::vector<std::uint32_t>& option_first = sc.option_first;
  std::vector<StartInterval>& pool = sc.pool;
  bool any_option = false;
  bool any_cut_short = false;
  auto gather_options = [&](bool cut_short) -> bool {
    options.clear();
    option_first.clear();
    pool.clear();
    any_option = false;
    any_cut_short = false;
    for (std::uint32_t n = 0; n < need_count; ++n) {
      option_first.push_back(static_cast<std::uint32_t>(options.size()));
      const TaskNeed& need = m.needs[tk.needsFirst + n];
      if (need.candidatesEnd == need.candidatesFirst) {
        if (need.count == 0) continue;
        return false;
      }
      for (std::uint32_t c = need.candidatesFirst; c < need.candidatesEnd; ++c) {
        const std::uint32_t tl = m.candidates[c].timeline;
        if (req.allowed && !has(*req.allowed, tl)) continue;
        if (same && !has(*same, tl)) continue;
        if (has(excluded, tl)) continue;
        bool short_here = false;
        free_windows_into(s, tl, task, own, sc.next, cut_short ? &short_here : nullptr);
        if (sc.next.empty()) continue;
        any_cut_short = any_cut_short || short_here;
        const auto first = static_cast<std::uint32_t>(pool.size());
        pool.insert(pool.end(), sc.next.begin(), sc.next.end());
        options.push_back({tl, first, static_cast<std::uint32_t>(pool.size())});
        any_option = true;
      }
      if (options.size() - option_first.back() < need.count) return false;
    }
    option_first.push_back(static_cast<std::uint32_t>(options.size()));
    return true;
  };
  // A list cut short is empty only when the whole one is, so both give the
  // same options and the same refusal.
  if (!gather_options(earliest_first)) return {Tag::ResourcesBusy, 0, {}};
  auto intervals_of = [&](const NeedOption& o) {
    return std::span<const StartInterval>(pool).subspan(o.first, o.end - o.first);
  };
  // evaluation of one candidate start
  PlaceOutcome failure;
  bool found = false;
  double best_cost = 0, best_start = 0;
  std::vector<std::uint32_t>& best_chosen = sc.best_chosen;
  std::vector<std::uint32_t>& chosen = sc.chosen;
  best_chosen.clear();
  std::vector<SlotOffer>& offers = sc.offers;
  auto evaluate = [&](double t) {
    if (!contains_start(own, t)) return;
    for (std::uint32_t pi = tk.participantsFirst; pi < tk.participantsEnd; ++pi) {
      if (auto rule = rule_limit_violation(s, m.participants[pi], task, t)) {
        failure = {Tag::RuleLimit, 0, *rule};
        return;
      }
    }
    double cost = m.tier(ObjectiveTier::Drift) ? drift_cost(m, task, t) : 0.0;
    chosen.clear();
    for (std::uint32_t n = 0; n < need_count; ++n) {
      const TaskNeed& need = m.needs[tk.needsFirst + n];
      offers.clear();
      for (std::uint32_t oi = option_first[n]; oi < option_first[n + 1]; ++oi) {
        const NeedOption& o = options[oi];
        if (!contains_start(intervals_of(o), t) || has(chosen, o.timeline)) continue;
        if (auto rule = rule_limit_violation(s, o.timeline, task, t)) {
          failure = {Tag::RuleLimit, 0, *rule};
          continue;
        }
        // in (cost, timeline) order as they come: a stable insertion
        const SlotOffer offer{first_fit_wins ? 0.0 : slot_offer_cost(s, o.timeline, task, t), o.timeline};
        auto before = [&](const SlotOffer& a, const SlotOffer& b) {
          if (total_less(a.cost, b.cost)) return true;
          if (total_less(b.cost, a.cost)) return false;
          return a.timeline < b.timeline;
        };
        std::size_t at = offers.size();
        offers.push_back(offer);
        for (; at > 0 && before(offer, offers[at - 1]); --at) offers[at] = offers[at - 1];
        offers[at] = offer;
      }
      std::uint32_t taken = 0;
      for (const SlotOffer& o : offers) {
        if (taken == need.count) break;
        if (not_together_refuses(m, o.timeline, chosen)) continue;
        chosen.push_back(o.timeline);
        cost += o.cost;
        ++taken;
      }
      if (taken < need.count) {
        if (failure.tag != Tag::RuleLimit) failure = {Tag::ResourcesBusy, 0, {}};
        return;
      }
    }
    if (!found || best_cost - kScheduleEps > cost) {
      found = true;
      best_cost = cost;
      best_start = t;
      best_chosen.assign(chosen.begin(), chosen.end());
    }
  };
  auto place_best = [&]() -> PlaceOutcome {
    if (!req.diagnose) {
      record_undo(s, task);
      restore_placement(s, task, best_chosen, best_start);
    }
    return {Tag::Placed, 0, {}};
  };
  const std::vector<StartInterval>& source = any_option ? pool : own;
  if (earliest_first && !source.empty()) {
    // The sorted candidates would start with the least first (total order):
    // when it fits it wins, and the rest need not exist.
    double earliest = source.front().first;
    for (const StartInterval& x : source) {
      if (total_less(x.first, earliest)) earliest = x.first;
      if (total_less(x.last, earliest)) earliest = x.last;  // only a zero of the other sign
    }
    evaluate(earliest);
    if (found) return place_best();
    // Otherwise the whole lists are needed, and the full walk tries the
    // earliest again, as the first of its candidates.
    failure = {};
    if (any_cut_short) (void)gather_options(false);
  }
  // candidate starts
  std::vector<double>& starts = sc.starts;
  starts.clear();
  auto add_interval = [&](const StartInterval& x) {
    starts.push_back(tk.target ? std::clamp(*tk.target, x.first, std::max(x.first, x.last)) : x.first);
    starts.push_back(x.first);
    starts.push_back(x.last);
  };
  // every option's intervals, need by need and option by option: the pool's order
  for (const StartInterval& x : source) add_interval(x);
  if (req.offer_hint) starts.push_back(req.hint_start);
  if (m.timeStep > 0) {
    std::vector<double>& grid = sc.grid;
    grid.clear();
    for (double c : starts) {
      const double g = std::floor((c + m.axisOffset) / m.timeStep) * m.timeStep - m.axisOffset;
      grid.push_back(g);
      grid.push_back(g + m.timeStep);
    }
    starts.swap(grid);
  }
  std::vector<std::pair<double, double>>& keyed = sc.keyed;
  keyed.clear();
  for (double c : starts) keyed.emplace_back(drift_cost(m, task, c), c);
  // Equal keys are equal candidates, so any sort gives the same list.
  auto less = [](const std::pair<double, double>& a, const std::pair<double, double>& b) {
    const std::int64_t ka = float_total_key(a.first), kb = float_total_key(b.first);
    if (ka != kb) return ka < kb;
    return float_total_key(a.second) < float_total_key(b.second);
  };
  if (first_fit_wins) {
    // The first candidate that fits wins: they are taken from a heap in
    // sorted order until one does, the list never sorted whole.
    auto greater = [&](const std::pair<double, double>& a, const std::pair<double, double>& b) { return less(b, a); };
    std::make_heap(keyed.begin(), keyed.end(), greater);
    std::size_t kept = 0;
    double last = 0;
    for (auto end = keyed.end(); end != keyed.begin() && kept < kMaxCandidateStarts && !found;) {
      std::pop_heap(keyed.begin(), end, greater);
      --end;
      const double c = end->second;
      if (kept > 0 && std::fabs(c - last) <= kScheduleEps) continue;
      ++kept;
      last = c;
      evaluate(c);
    }
    if (!found) return failure;
    return place_best();
  }
  {
    // Only the first 64 kept are used: a sorted prefix usually holds them,
    // and the rest is sorted only when it does not.
    const std::size_t prefix = std::min<std::size_t>(keyed.size(), 4 * kMaxCandidateStarts);
    if (prefix == keyed.size()) {
      std::sort(keyed.begin(), keyed.end(), less);
    } else {
      std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(prefix), keyed.end(), less);
    }
    starts.clear();
    auto take = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to && starts.size() < kMaxCandidateStarts; ++i) {
        const double c = keyed[i].second;
        if (!starts.empty() && std::fabs(c - starts.back()) <= kScheduleEps) continue;
        starts.push_back(c);
      }
    };
    take(0, prefix);
    if (starts.size() < kMaxCandidateStarts && prefix < keyed.size()) {
      std::sort(keyed.begin() + static_cast<std::ptrdiff_t>(prefix), keyed.end(), less);
      take(prefix, keyed.size());
    }
  }
  for (double t : starts) evaluate(t);
  if (!found) return failure;
  return place_best();
}

std::string explain_unassigned(SearchState& s, std::uint32_t task) {
  PlaceRequest req;
  req.diagnose = true;
  const PlaceOutcome o = place_task(s, task, req);
  switch (o.tag) {
    case PlaceOutcome::Tag::Placed: return "NotChosen";
    case PlaceOutcome::Tag::Reason: return std::string(unassigned_reason_name(o.reason));
    case PlaceOutcome::Tag::ParticipantsBusy: return "ParticipantsBusy";
    case PlaceOutcome::Tag::ResourcesBusy: return "ResourcesBusy";
    case PlaceOutcome::Tag::RuleLimit: return fmt::format("RuleLimit:{}", o.rule);
    case PlaceOutcome::Tag::NoCommonTime: return "NoCommonTime";
  }
  return "NoCommonTime";
}

}  // namespace qdb
