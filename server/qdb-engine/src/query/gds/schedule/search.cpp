/*
 * Builds a schedule in place in the SearchState's plan, then improves it there. construction_runs
 * fills the plan anew for each seed run, feeding tasks to place_task in the order priority_order
 * draws. schedule_search then loops: it removes some placed tasks, places them again, scores the
 * result and either keeps the change or undoes it, with the best plan held aside as a snapshot.
 * The draws made here all step the one generator in the state, so adding or reordering a draw
 * shifts those after it. verify_plan runs last, on the restored best plan.
 */
#include "query/gds/schedule/search.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "query/gds/control/run_control.h"
#include "query/gds/schedule/placement.h"
#include "query/gds/schedule/rule_eval.h"
#include "util/split_mix.h"
#include "util/thread_owned.h"

namespace qdb {
namespace {

// The generator's state lives in the SearchState, so that it carries over
// from run to run and iteration to iteration.
class Draws {
 public:
  explicit Draws(SearchState& s) : s_(s) {}
  std::uint64_t below(std::uint64_t n) {
    SplitMix64 g{s_.generator};
    const std::uint64_t r = g.below(n);
    s_.generator = g.state;
    return r;
  }
  // below(n) with the remainder taken by multiplication with `recip`, the
  // bound's 2^128 / n rounded up: the same draws and the same result, without
  // a 64-bit division per draw.
  std::uint64_t below(std::uint64_t n, unsigned __int128 recip) {
    SplitMix64 g{s_.generator};
    std::uint64_t r = 0;
    for (;;) {
      const std::uint64_t z = g.next();
      // Values below 2^64 mod n are drawn again, since keeping them would favour small remainders.
      // That bound is less than n, so z >= n settles most draws without the division; for n = 10
      // it is 6, and z = 0 to 5 is rejected.
      if (z >= n || z >= (0 - n) % n) {
        // The low 128 bits of recip * z are the fractional part of z / n, and n times that
        // fraction is the remainder: z = 47 and n = 10 leave 0.7, hence 7. That product needs 192
        // bits, so it is summed from two halves.
        const unsigned __int128 low = recip * z;
        const unsigned __int128 bottom = (static_cast<unsigned __int128>(static_cast<std::uint64_t>(low)) * n) >> 64;
        const unsigned __int128 top = static_cast<unsigned __int128>(static_cast<std::uint64_t>(low >> 64)) * n;
        r = static_cast<std::uint64_t>((bottom + top) >> 64);
        break;
      }
    }
    s_.generator = g.state;
    return r;
  }
  double unit() {
    SplitMix64 g{s_.generator};
    const double r = g.half_open_unit();
    s_.generator = g.state;
    return r;
  }

 private:
  SearchState& s_;
};

// The reciprocals of the bounds 0 .. n - 1, kept per thread: every shuffle
// of a list of one length draws below the same bounds.
constexpr std::size_t kKeptReciprocals = 4096;

// The result refers to the thread's own vector, which a later call may grow and so move. Bounds 0
// and 1 hold 0, as 2^128 / 1 does not fit in 128 bits; shuffle_all reads neither.
const std::vector<unsigned __int128>& reciprocals(std::size_t n) {
  constinit thread_local ThreadOwned<std::vector<unsigned __int128>> kept;
  std::vector<unsigned __int128>& r = *kept;
  for (std::size_t b = r.size(); b < n; ++b) r.push_back(b < 2 ? 0 : ~static_cast<unsigned __int128>(0) / b + 1);
  return r;
}

// Fisher-Yates from the back: n entries draw below n, then n - 1, down to 2. Both branches use the
// same bounds in the same order, so the length limit caps the table's memory without changing the
// outcome.
void shuffle_all(Draws& d, std::vector<std::uint32_t>& v) {
  if (v.size() >= kKeptReciprocals) {
    for (std::size_t i = v.size(); i >= 2; --i) std::swap(v[i - 1], v[d.below(i)]);
    return;
  }
  const std::vector<unsigned __int128>& recip = reciprocals(v.size() + 1);
  for (std::size_t i = v.size(); i >= 2; --i) std::swap(v[i - 1], v[d.below(i, recip[i])]);
}

std::uint64_t rounded_count(double x) {
  const double r = std::round(x);
  // Written as a negation so that NaN gives 0 too. The next test keeps the cast in range, where it
  // is defined.
  if (!(r > 0)) return 0;
  if (r >= 0x1p64) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(r);
}

PlaceRequest free_mode() { return {}; }

Result<> poll() { return check_run_control(RunCheck::Pass); }

// Buffers of priority_order, reused from call to call on the thread.
struct OrderScratch {
  std::vector<std::uint64_t> keyed;
  std::vector<std::uint32_t> shuffled, counts;
};

OrderScratch& order_scratch() {
  constinit thread_local ThreadOwned<OrderScratch> o;
  return *o;
}

bool has(const std::vector<std::uint32_t>& v, std::uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// The shuffle decides the order among equal ranks, so repeated calls can differ. The sorting paths
// below differ in speed alone.
std::vector<std::uint32_t> priority_order(SearchState& s, std::vector<std::uint32_t> tasks) {
  const ScheduleModel& m = *s.model;
  if (tasks.size() >= 2) {
    Draws d(s);
    shuffle_all(d, tasks);
  }
  // The keys are ranked once with the model, so a stable sort by them is a
  // sort by (rank, shuffled position): those pairs are distinct, and any
  // sort of them gives the stable sort's order.
  OrderScratch& sc = order_scratch();
  std::vector<std::uint32_t>& shuffled = sc.shuffled;
  std::uint32_t top = 0;
  for (std::uint32_t t : tasks) top = std::max(top, m.constructionRank[t]);
  if (tasks.size() >= 8 && top / 4 < tasks.size()) {
    // Ranks few against the list (a construction's whole list): a counting
    // sort, which keeps the shuffled order among equal ranks.
    std::vector<std::uint32_t>& counts = sc.counts;
    // Counts sit one place up, so after the running sum counts[r] is the first position of rank r.
    // Ranks 2, 0, 2 give 0, 1, 0, 2 and then 0, 1, 1, 3: rank 0 goes to position 0, rank 2 starts
    // at 1.
    counts.assign(std::size_t{top} + 2, 0);
    for (std::uint32_t t : tasks) ++counts[std::size_t{m.constructionRank[t]} + 1];
    for (std::size_t r = 1; r < counts.size(); ++r) counts[r] += counts[r - 1];
    shuffled.assign(tasks.begin(), tasks.end());
    for (std::uint32_t t : shuffled) tasks[counts[m.constructionRank[t]]++] = t;
  } else {
    std::vector<std::uint64_t>& keyed = sc.keyed;
    keyed.clear();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      // Rank in the high half, shuffled position in the low half: the comparison sees the rank
      // first, and the low half later leads back to the task.
      keyed.push_back(std::uint64_t{m.constructionRank[tasks[i]]} << 32 | i);
    }
    if (keyed.size() <= 32) {
      for (std::size_t i = 1; i < keyed.size(); ++i) {
        const std::uint64_t e = keyed[i];
        std::size_t j = i;
        for (; j > 0 && e < keyed[j - 1]; --j) keyed[j] = keyed[j - 1];
        keyed[j] = e;
      }
    } else {
      std::sort(keyed.begin(), keyed.end());
    }
    shuffled.assign(tasks.begin(), tasks.end());
    for (std::size_t i = 0; i < keyed.size(); ++i) tasks[i] = shuffled[keyed[i] & 0xFFFFFFFF];
  }
  // a huge model's order leaves no large buffers behind on the thread
  if (sc.keyed.capacity() > 4096 || shuffled.capacity() > 4096 || sc.counts.capacity() > 4096) {
    std::vector<std::uint64_t>().swap(sc.keyed);
    std::vector<std::uint32_t>().swap(shuffled);
    std::vector<std::uint32_t>().swap(sc.counts);
  }
  return tasks;
}

// Lower is better. A tier decides only when the change exceeds its band: with current 200 and
// tolerance 0.01 the band is about 2, so 201 passes on to the next tier, 197 returns 1 and 203
// returns -1. A small loss in an early tier can thus buy a gain in a later one. The last tier has
// nothing to trade with and gets kScheduleEps alone.
int score_compare_tolerant(const ScheduleModel& m, const PlanScore& current, const PlanScore& next) {
  const std::size_t n = m.objective.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t t = m.objective[i];
    const double c = current.tiers[t], x = next.tiers[t];
    if (std::isnan(c) || std::isnan(x)) continue;
    const double tol = i + 1 == n ? kScheduleEps : std::max(std::fabs(c), 1.0) * m.tolerances[t] + kScheduleEps;
    if (std::fabs(x - c) > tol) return x < c ? 1 : -1;
  }
  return 0;
}

// Folds the tiers into one number for the annealing test, last objective first. The weight grows a
// thousandfold after a tier index of 2 or less: objectives 0, 1, 3 give tiers[3] + tiers[1] + 1000
// * tiers[0].
double score_energy(const ScheduleModel& m, const PlanScore& s) {
  double e = 0, w = 1;
  for (std::size_t i = m.objective.size(); i-- > 0;) {
    const std::uint64_t t = m.objective[i];
    e += w * s.tiers[t];
    if (t <= 2) w *= 1000;
  }
  return e;
}

std::string verify_plan(const SearchState& s) {
  const ScheduleModel& m = *s.model;
  const SchedulePlan& p = s.plan;
  std::vector<std::uint32_t> sorted;
  // Which of its timelines each placed task stands in, from one walk over
  // every sequence: per slot of its block and per participant entry.
  std::vector<std::uint8_t> slot_stands(p.slots.size(), 0), participant_stands(m.participants.size(), 0);
  for (std::uint32_t tl = 0; tl < p.sequences.size(); ++tl) {
    for (std::uint32_t e : p.sequences[tl]) {
      if (e >= m.tasks.size() || !is_placed(p, e)) continue;
      const ScheduleTask& t = m.tasks[e];
      const auto block = task_slots(p, m, e);
      for (std::size_t k = 0; k < block.size(); ++k) {
        if (block[k] == tl) slot_stands[t.needSlotBase + k] = 1;
      }
      for (std::uint32_t pi = t.participantsFirst; pi < t.participantsEnd; ++pi) {
        if (m.participants[pi] == tl) participant_stands[pi] = 1;
      }
    }
  }
  for (std::uint32_t i = 0; i < m.tasks.size(); ++i) {
    const ScheduleTask& t = m.tasks[i];
    const auto block = task_slots(p, m, i);
    if (!is_placed(p, i)) {
      for (std::uint32_t v : block) {
        if (v != kEmptySlot) return fmt::format("task {} is partially placed", i);
      }
      continue;
    }
    const double st = p.starts[i];
    if (st < t.earliestStart - kScheduleEps || st > t.latestStart + kScheduleEps) {
      return fmt::format("task {} starts outside its window", i);
    }
    // Whole means that each needed slot is filled and no resource fills two. Checking just the
    // last sorted entry for an empty slot relies on kEmptySlot ordering after the timeline
    // indexes.
    bool whole = block.size() == t.totalNeed;
    if (block.size() == 1) {
      whole = whole && block[0] != kEmptySlot;
    } else if (whole) {
      sorted.assign(block.begin(), block.end());
      std::sort(sorted.begin(), sorted.end());
      whole = (sorted.empty() || sorted.back() != kEmptySlot) &&
              std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    }
    if (!whole) return fmt::format("task {} has missing or repeated resources", i);
    // Slots lie need by need: counts 2 and 1 own slots 0 to 1 and slot 2. The binary search
    // requires each need's candidates to be sorted by timeline.
    std::size_t at = 0;
    for (std::uint32_t n = t.needsFirst; n < t.needsEnd; ++n) {
      const TaskNeed& need = m.needs[n];
      const auto first = m.candidates.begin() + need.candidatesFirst;
      const auto last = m.candidates.begin() + need.candidatesEnd;
      for (std::uint32_t k = 0; k < need.count; ++k, ++at) {
        const std::uint32_t tl = block[at];
        auto it = std::lower_bound(first, last, tl, [](const NeedCandidate& c, std::uint32_t v) { return c.timeline < v; });
        if (it == last || it->timeline != tl) return fmt::format("task {} uses an ineligible resource", i);
      }
    }
    // 0 when the task stands within a window of the timeline and in its
    // sequence, else which of the two fails
    auto check_timeline = [&](std::uint32_t tl, bool stands) -> int {
      const Timeline& line = m.timelines[tl];
      if (!line.alwaysAvailable) {
        bool inside = false;
        // Start and end are tested against the same window, so apart from the slack a task may not
        // run from one window into an adjoining one.
        for (std::uint32_t w = line.windowsFirst; w < line.windowsEnd && !inside; ++w) {
          inside = st + kScheduleEps >= m.windows[w].start - m.windowSlack &&
                   st + t.duration <= m.windows[w].end + m.windowSlack + kScheduleEps;
        }
        if (!inside) return 1;
      }
      return stands ? 0 : 2;
    };
    auto failed = [&](std::uint32_t tl, int why) {
      return why == 1 ? fmt::format("task {} is outside every window of timeline {}", i, tl)
                      : fmt::format("task {} is missing from timeline {}", i, tl);
    };
    for (std::size_t k = 0; k < block.size(); ++k) {
      if (const int why = check_timeline(block[k], slot_stands[t.needSlotBase + k] != 0)) return failed(block[k], why);
    }
    for (std::uint32_t pi = t.participantsFirst; pi < t.participantsEnd; ++pi) {
      if (const int why = check_timeline(m.participants[pi], participant_stands[pi] != 0)) {
        return failed(m.participants[pi], why);
      }
    }
  }
  // (time key, change): equal entries are equal events, so any sort sums
  // the same loads. Built in sequence order they are nearly sorted already
  // (each end lags only the starts of the tasks it overlaps), so a short
  // list takes an insertion sort.
  std::vector<std::pair<std::int64_t, std::int64_t>> ev;
  for (std::uint32_t tl = 0; tl < m.timelines.size(); ++tl) {
    const Timeline& line = m.timelines[tl];
    const std::vector<std::uint32_t>& seq = p.sequences[tl];
    if (p.work[tl] > line.maxWork + kScheduleEps) return fmt::format("timeline {} exceeds its maxWork", tl);
    // With one unit nothing may overlap, so comparing neighbours in the sequence is enough and
    // covers the changeover too. With more units the load is summed over time instead.
    if (line.units == 1) {
      for (std::size_t k = 0; k + 1 < seq.size(); ++k) {
        const std::uint32_t a = seq[k], b = seq[k + 1];
        if (p.starts[a] + m.tasks[a].duration + required_gap(m, tl, a, b) > p.starts[b] + kScheduleEps) {
          return fmt::format("timeline {}: tasks {} and {} overlap or lack changeover", tl, a, b);
        }
      }
    } else {
      ev.clear();
      ev.reserve(2 * seq.size());
      for (std::uint32_t t : seq) {
        // A resource is loaded by the task's demand, another timeline by 1 per task. At equal time
        // keys the negative change sorts first, so an end frees its units before a start takes
        // them: on 2 units, a demand of 2 ending at 60 and another starting at 60 give -2, then
        // +2.
        const std::int64_t u = line.isResource ? m.tasks[t].demand : 1;
        ev.emplace_back(float_total_key(p.starts[t]), u);
        ev.emplace_back(float_total_key(p.starts[t] + m.tasks[t].duration), -u);
      }
      if (ev.size() > 128) {
        std::sort(ev.begin(), ev.end());
      } else {
        for (std::size_t k = 1; k < ev.size(); ++k) {
          const auto e = ev[k];
          std::size_t j = k;
          for (; j > 0 && e < ev[j - 1]; --j) ev[j] = ev[j - 1];
          ev[j] = e;
        }
      }
      std::int64_t sum = 0;
      for (const auto& e : ev) {
        sum += e.second;
        if (sum > static_cast<std::int64_t>(line.units)) return fmt::format("timeline {} exceeds its units", tl);
      }
    }
  }
  // Every hard precedence pair at once, from each task's successor links:
  // when all hold, the rules below need not walk their members again (when
  // one fails, they do, to report the first failing rule).
  bool precedence_holds = true;
  for (std::uint32_t a = 0; a < m.tasks.size() && precedence_holds; ++a) {
    if (!is_placed(p, a)) continue;
    for (std::uint32_t li = m.precedenceFirst[a]; li < m.precedenceFirst[a + 1]; ++li) {
      const ScheduleModel::PrecedenceLink& l = m.precedenceLinks[li];
      if (l.predecessor || !is_placed(p, l.other)) continue;
      const double gap = p.starts[l.other] - (p.starts[a] + m.tasks[a].duration);
      if (gap > l.maxGap + kScheduleEps || gap + kScheduleEps < l.minGap) {
        precedence_holds = false;
        break;
      }
    }
  }
  for (const ScheduleRule& r : m.rules) {
    if (r.soft || (precedence_holds && r.kind == RuleKind::Precedence)) continue;
    bool violated = false;
    switch (r.kind) {
      case RuleKind::Precedence:
        for (std::size_t k = 0; k + 1 < r.members.size() && !violated; ++k) {
          const std::uint32_t a = r.members[k], b = r.members[k + 1];
          if (!is_placed(p, a) || !is_placed(p, b)) continue;
          const double gap = p.starts[b] - (p.starts[a] + m.tasks[a].duration);
          violated = gap > r.amount2 + kScheduleEps || gap + kScheduleEps < r.amount;
        }
        break;
      case RuleKind::AllOrNothing: {
        std::size_t placed = 0;
        for (std::uint32_t t : r.members) placed += is_placed(p, t) ? 1 : 0;
        violated = placed > 0 && placed < r.members.size();
        break;
      }
      case RuleKind::MinWork:
      case RuleKind::MinTasks: break;
      default: {
        // The remaining kinds are tested through the soft scoring: a copy made soft, with penalty
        // 1 and no curve, yields an amount, and one above kScheduleEps is a violation.
        ScheduleRule soft = r;
        soft.soft = true;
        soft.penalty = 1.0;
        soft.curve.reset();
        violated = evaluate_rule(s, soft).soft > kScheduleEps;
        break;
      }
    }
    if (violated) return fmt::format("hard rule `{}` is violated", rule_kind_name(r.kind));
  }
  return {};
}

namespace {

// The construction runs over the placeable tasks; the best run's plan is
// left in the state, settled as a restore of its snapshot would leave it.
// The list is taken by value so that the last run orders it in place.
Result<PlanScore> construction_runs(SearchState& s, std::vector<std::uint32_t> placeable) {
  const PlacementScope scratch;
  const ScheduleModel& m = *s.model;
  const auto all = static_cast<std::uint32_t>(m.tasks.size());
  PlanSnapshot best;
  PlanScore best_score;
  // The best run's plan is copied out only when a later run would overwrite
  // it; when the last run is the best, its plan stays where it is.
  bool best_is_current = false;
  for (std::uint64_t run = 0; run < m.seedRuns; ++run) {
    plan_reset(s.plan, m);
    for (std::uint32_t i = 0; i < all; ++i) {
      const ScheduleTask& t = m.tasks[i];
      // Baseline placements go in before the free tasks can take their resources. One without a
      // start, or with a resource count other than totalNeed, is passed by; one that fails to
      // place is no error, and the task gets a free try below if it is placeable.
      if (!t.baselineStart || t.baselineResourcesEnd - t.baselineResourcesFirst != t.totalNeed) continue;
      PlaceRequest req;
      req.allowed = std::span<const std::uint32_t>(m.baselineResources)
                        .subspan(t.baselineResourcesFirst, t.baselineResourcesEnd - t.baselineResourcesFirst);
      req.pin = true;
      req.pin_start = *t.baselineStart;
      (void)place_task(s, i, req);
    }
    const std::vector<std::uint32_t> order =
        run + 1 == m.seedRuns ? priority_order(s, std::move(placeable)) : priority_order(s, placeable);
    for (std::uint32_t t : order) {
      QDB_TRY(poll());
      if (!is_placed(s.plan, t)) (void)place_task(s, t, free_mode());
    }
    enforce_all_or_nothing(s);
    const PlanScore sc = score_plan(s);
    if (run == 0 || score_better(sc, best_score, m.objective)) {
      best_is_current = run + 1 == m.seedRuns;
      if (!best_is_current) best = take_snapshot(s);
      best_score = sc;
    }
  }
  if (best_is_current) {
    settle_as_restored(s);
  } else {
    restore_snapshot(s, best);
  }
  return best_score;
}

}  // namespace

// Runs the same construction as schedule_search, so from an equal state both reach the same
// constructed plan.
Result<PlanScore> construct_plan(SearchState& s) {
  const ScheduleModel& m = *s.model;
  return construction_runs(s, placeable_tasks(m, 0, static_cast<std::uint32_t>(m.tasks.size())));
}

Result<SearchOutcome> schedule_search(SearchState& s, const Clock& clock) {
  const ScheduleModel& m = *s.model;
  const auto all = static_cast<std::uint32_t>(m.tasks.size());
  Draws draws(s);
  const std::vector<std::uint32_t> placeable = placeable_tasks(m, 0, all);
  const PlacementScope scratch;

  // construction
  PlanScore best_score = QDB_TRY(construction_runs(s, placeable));
  PlanSnapshot best;
  PlanScore current = best_score;

  // improvement
  double temperature = m.initialTemperature;
  double cooling = 0;
  if (temperature > 0 && m.maxIterations > 0) {
    // The factor is chosen so that maxIterations steps lead from the initial to the final
    // temperature: 100 to 1 in 2 steps gives 0.01^(1/2) = 0.1, hence 100, 10, 1. The floor on the
    // final temperature keeps the factor above 0, which would end annealing after one step.
    cooling = std::pow(std::max(m.finalTemperature, 0.000000001) / temperature, 1.0 / static_cast<double>(m.maxIterations));
  }
  std::uint64_t iterations = 0;
  if (m.maxIterations > 0 && !placeable.empty()) {
    best = take_snapshot(s);
    const std::uint64_t started = clock.mono_nanos();
    std::uint64_t since_best = 0;
    for (;;) {
      if (m.searchMillis > 0) {
        const std::uint64_t now = clock.mono_nanos();
        // A clock reading before the start counts as no time spent; the unsigned difference would
        // otherwise wrap and end the search.
        const std::uint64_t elapsed = now < started ? 0 : (now - started) / 1'000'000;
        if (elapsed >= m.searchMillis) break;
      }
      QDB_TRY(poll());
      s.recording = true;
      std::vector<std::uint32_t> live = placed_tasks(s, 0, all);
      std::vector<std::uint32_t> destroyed;
      // With nothing placed there is nothing to destroy or re-place, and no
      // anchor to draw.
      if (!live.empty()) {
        const std::uint64_t x = rounded_count(static_cast<double>(live.size()) * m.destroyFraction);
        const std::uint64_t lim = std::min(m.destroyLimit, x);
        // At least one task is removed and at most all live ones. With 40 live, a fraction of 0.3
        // and a limit of 10, x is 12 and k is 10.
        const std::size_t k = lim == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(lim, live.size()));
        // Picks which tasks to remove: 0 a random set, 1 those starting nearest to an anchor in
        // time, 2 those sharing a timeline with an anchor.
        const std::uint64_t op = draws.below(3);
        bool random_order = op == 0;
        if (op == 1) {
          const std::uint32_t anchor = live[draws.below(live.size())];
          const double at = s.plan.starts[anchor];
          std::stable_sort(live.begin(), live.end(), [&](std::uint32_t a, std::uint32_t b) {
            // fabs clears the sign, and the bits of non-negative doubles order as their values do,
            // so this compares distances as integers. Ties go to the lower index, which keeps the
            // order repeatable.
            const auto da = std::bit_cast<std::uint64_t>(std::fabs(s.plan.starts[a] - at));
            const auto db = std::bit_cast<std::uint64_t>(std::fabs(s.plan.starts[b] - at));
            if (da != db) return da < db;
            return a < b;
          });
          destroyed.assign(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(k));
        } else if (op == 2) {
          const std::uint32_t anchor = live[draws.below(live.size())];
          const ScheduleTask& at = m.tasks[anchor];
          std::vector<std::uint32_t> lines;
          for (std::uint32_t tl : task_slots(s.plan, m, anchor)) lines.push_back(tl);
          for (std::uint32_t pi = at.participantsFirst; pi < at.participantsEnd; ++pi) lines.push_back(m.participants[pi]);
          if (lines.empty()) {
            // An anchor that occupies no timeline falls back to the random order.
            random_order = true;
          } else {
            const std::vector<std::uint32_t>& seq = s.plan.sequences[lines[draws.below(lines.size())]];
            // Takes the sequence from its front, so the anchor need not be among the removed. The
            // copy matters: unplacing below changes the sequence itself.
            destroyed.assign(seq.begin(), seq.begin() + static_cast<std::ptrdiff_t>(std::min(k, seq.size())));
            // A short sequence is topped up with random live tasks. The loop can end because k is
            // at most live.size().
            while (destroyed.size() < k) {
              const std::uint32_t u = live[draws.below(live.size())];
              if (!has(destroyed, u)) destroyed.push_back(u);
            }
          }
        }
        if (random_order) {
          shuffle_all(draws, live);
          destroyed.assign(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(k));
        }
        for (std::uint32_t t : destroyed) {
          // Recorded before the removal, while the plan still holds the task's start and slots.
          record_undo(s, t);
          unplace_task(s, t);
        }
        // repair
        std::vector<std::uint32_t> extra;
        for (std::uint32_t t : placeable) {
          // The destroyed tasks are unplaced by now as well, and without the second test they
          // would enter the repair list twice.
          if (!is_placed(s.plan, t) && !has(destroyed, t)) extra.push_back(t);
        }
        const std::size_t cap = std::max<std::size_t>(2 * k, 16);
        if (extra.size() > cap) {
          // A partial shuffle: after cap swaps the front holds a random choice from the whole
          // list. For k = 3 the cap is 16, for k = 10 it is 20.
          for (std::size_t i = 0; i < cap; ++i) std::swap(extra[i], extra[i + draws.below(extra.size() - i)]);
          extra.resize(cap);
        }
        std::vector<std::uint32_t> repair = destroyed;
        repair.insert(repair.end(), extra.begin(), extra.end());
        for (std::uint32_t t : priority_order(s, std::move(repair))) {
          QDB_TRY(poll());
          (void)place_task(s, t, free_mode());
        }
        enforce_all_or_nothing(s);
        // neighbours of the re-placed tasks
        std::vector<std::uint32_t> near;
        // Collected in full before anything moves, since the loop over `near` changes these
        // sequences. The limit of 64 bounds the work per iteration.
        auto gather = [&](std::uint32_t tl) {
          for (std::uint32_t u : s.plan.sequences[tl]) {
            if (near.size() < 64 && !has(near, u)) near.push_back(u);
          }
        };
        for (std::uint32_t d : destroyed) {
          if (!is_placed(s.plan, d)) continue;
          for (std::uint32_t tl : task_slots(s.plan, m, d)) gather(tl);
          const ScheduleTask& dt = m.tasks[d];
          for (std::uint32_t pi = dt.participantsFirst; pi < dt.participantsEnd; ++pi) gather(m.participants[pi]);
        }
        for (std::uint32_t u : near) {
          if (!m.tasks[u].target && m.tier(ObjectiveTier::Travel)) continue;
          const double was = s.plan.starts[u];
          const auto block = task_slots(s.plan, m, u);
          // A copy, because unplacing the task changes the slots that `block` views, while the
          // request and restore_placement still need them.
          const std::vector<std::uint32_t> held(block.begin(), block.end());
          record_undo(s, u);
          unplace_task(s, u);
          PlaceRequest req;
          req.allowed = std::span<const std::uint32_t>(held);
          req.hint_start = was;
          req.offer_hint = true;
          // The neighbour may shift in time but keeps its resources; if no place is found it
          // returns to where it was, so this step does not lose a task.
          if (!place_task(s, u, req).placed()) restore_placement(s, u, held, was);
        }
      }
      const PlanScore next = score_plan(s);
      ++iterations;
      bool accept = false;
      // A negative result is no rejection: it falls through to the energy test, as does 0.
      const int decided = score_compare_tolerant(m, current, next);
      if (decided > 0) {
        accept = true;
      } else {
        const double diff = score_energy(m, next) - score_energy(m, current);
        if (diff <= 0) {
          accept = true;
        } else if (temperature > 0) {
          // The worse the change and the lower the temperature, the rarer the acceptance: a diff
          // of 5 at temperature 10 passes about 61% of the time, exp(-0.5). A number is drawn in
          // this branch alone.
          accept = std::exp(-diff / temperature) > draws.unit();
        }
      }
      bool new_best = false;
      if (!accept) {
        undo_changes(s);
      } else {
        keep_changes(s);
        // `current` follows each accepted plan, even a worse one, while best_score moves only on a
        // real improvement.
        current = next;
        if (score_better(next, best_score, m.objective)) {
          best = take_snapshot(s);
          best_score = next;
          since_best = 0;
          new_best = true;
        }
      }
      if (!new_best) {
        // Accepted changes that set no new best count against the patience too; a patience of 0
        // turns this stop off.
        ++since_best;
        if (m.patience > 0 && since_best >= m.patience) break;
      }
      temperature *= cooling;
      if (iterations >= m.maxIterations) break;
    }
    // The last accepted plan may be worse than the best, so the snapshot is put back before
    // verification.
    restore_snapshot(s, best);
  }

  if (std::string failed = verify_plan(s); !failed.empty()) {
    return Unexpected(query_error("scheduler produced an infeasible plan: {}", failed));
  }
  return SearchOutcome{best_score, iterations};
}

}  // namespace qdb
