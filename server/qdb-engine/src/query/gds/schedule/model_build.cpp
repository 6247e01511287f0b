// schedule_model_build and the model queries.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "query/gds/algorithms/algorithm_config.h"
#include "query/gds/control/run_control.h"
#include "query/gds/schedule/model.h"
#include "query/gds/schedule/schedule_memory.h"
#include "query/procedures/procedure_args.h"

namespace qdb {
namespace {

constexpr std::uint64_t kMaxEntities = 0xFFFFFFFF;  // 32-bit indexes; 0xFFFFFFFF itself means none
// The sum of the placeable tasks' needs stays at or below this, so a slot base and the end of its
// block both fit in 32 bits and neither can equal kNoIndex.
constexpr std::uint64_t kMaxSlots = 0xFFFFFFFE;
// The set-up table is square in the kinds: 4096 of them already take 4096 x 4096 = 16,777,216
// floats, or 64 MiB.
constexpr std::uint64_t kMaxSetupKinds = 4096;


// The model keeps rates, costs, weights and travel in 32 bits. A finite value
// beyond that range would become an infinity there, and an infinity times a
// zero a NaN tier that no comparison can decide, so such values are refused.
template <class... A>
Result<float> narrow(double v, bool nan_allowed, fmt::format_string<A...> name, A&&... a) {
  // The test runs on the narrowed value: 1e39 is finite as a double but becomes an infinity as a
  // float and is refused. An infinity is refused even where a NaN is allowed, while a tiny value
  // such as 1e-50 rounds to 0 and passes.
  const auto f = static_cast<float>(v);
  if (std::isfinite(f) || (nan_allowed && std::isnan(v))) return f;
  return Unexpected(query_error("{} must be a finite number", fmt::format(name, std::forward<A>(a)...)));
}

// Gives back what the input's charge held for a part the build has freed.
void give_back(ScheduleInput& in, std::uint64_t bytes) {
  // The charge is null when nothing charged the input, or when schedule_model_build dropped it
  // because another copy shares it.
  if (in.heap) in.heap->shrink(bytes);
}

// Callers pass the size a list is about to have and call this before casting an offset into it to
// 32 bits. A count of 4294967294 passes and 4294967295 does not, which keeps kNoIndex free to mean
// none.
Result<> check_entities(std::uint64_t n, std::string_view what) {
  if (n >= kMaxEntities) return Unexpected(query_error("a schedule holds fewer than 4294967295 {}", what));
  return {};
}

// Fills the scalar settings, curves and parameters of the model; an absent key leaves its default.
// It runs before the structure is built because maxDrift and windowSlack decide the tasks' start
// ranges and which candidates fit, and `parameters` must be there when the constraints are parsed.
Result<> read_settings(ScheduleModel& m, const ValueMap& o) {
  // objective
  if (const Value* v = o.find("objective")) {
    const std::span<const Value> items = QDB_TRY(expect_list_arg(*v));
    std::array<bool, kTierCount> seen{};
    for (const Value& item : items) {
      const std::string_view name = QDB_TRY(expect_string_arg(item));
      const std::size_t t = QDB_TRY(schedule_objective_tier(name));
      if (seen[t]) return Unexpected(query_error("objective tier `{}` is listed twice", name));
      seen[t] = true;
      // The order of the given list is kept in m.objective; a tier that is not listed stays
      // disabled.
      m.objective.push_back(t);
    }
    if (!seen[static_cast<std::size_t>(ObjectiveTier::Unassigned)]) {
      return Unexpected(query_error("objective must include `unassigned`"));
    }
  } else {
    // Without an `objective` option each tier takes part, in the order of the enum values.
    for (std::size_t t = 0; t < kTierCount; ++t) m.objective.push_back(t);
  }
  for (std::uint64_t t : m.objective) m.tierEnabled[t] = true;
  // tolerances
  m.tolerances = {0, 0, 0, 0, 0.1, 0.05, 0.05, 0.1, 0};
  if (const Value* v = o.find("tolerances")) {
    const ValueMap* tm = QDB_TRY(expect_map_arg(*v));
    // Entries replace the defaults tier by tier, so a map with just `drift`-like entries leaves
    // the other tolerances as set above. A tier may be given a tolerance even when the objective
    // does not list it.
    for (const MapEntry& e : *tm) {
      const double x = QDB_TRY(expect_finite_number(e.value));
      if (x < 0) return Unexpected(query_error("tolerances must be non-negative"));
      const std::size_t t = QDB_TRY(schedule_objective_tier(e.key));
      m.tolerances[t] = x;
    }
  }
  const double speed = QDB_TRY(config_number_option(&o, "travelSpeedKmh", 30.0));
  if (speed <= 0) return Unexpected(query_error("travelSpeedKmh must be positive"));
  // Kilometres per hour to metres per minute: the default 30 gives 30 * 1000 / 60 = 500. It has to
  // be positive because travel_between divides by it.
  m.speedMetresPerMinute = speed * 1000.0 / 60.0;
  m.destroyFraction = QDB_TRY(config_number_option(&o, "destroyFraction", 0.2));
  // The negated form also turns a NaN away, since both comparisons are false for it.
  if (!(m.destroyFraction > 0 && m.destroyFraction <= 1)) {
    return Unexpected(query_error("destroyFraction must be in (0,1]"));
  }
  m.initialTemperature = QDB_TRY(schedule_number_option(o, "initialTemperature", 50.0));
  m.finalTemperature = QDB_TRY(schedule_number_option(o, "finalTemperature", 0.5));
  // Equal temperatures are accepted.
  if (m.finalTemperature > m.initialTemperature) {
    return Unexpected(query_error("finalTemperature must not exceed initialTemperature"));
  }
  m.driftExponent = QDB_TRY(config_number_option(&o, "driftExponent", 1.0));
  if (m.driftExponent <= 0) return Unexpected(query_error("driftExponent must be positive"));
  if (const Value* v = o.find("parameters")) m.parameters = *QDB_TRY(expect_map_arg(*v));
  m.distanceWeight = QDB_TRY(schedule_number_option(o, "distanceWeight", 0.0));
  m.workloadWeight = QDB_TRY(schedule_number_option(o, "workloadWeight", 1.0));
  m.windowSlack = QDB_TRY(schedule_duration_option(o, "windowSlack", 0.0));
  // The infinite default means no limit: in build_tasks, target - infinity and target + infinity
  // leave both start bounds as they were.
  m.maxDrift = QDB_TRY(schedule_duration_option(o, "maxDrift", std::numeric_limits<double>::infinity()));
  m.timeStep = QDB_TRY(schedule_duration_option(o, "timeStep", 0.0));
  m.randomSeed = QDB_TRY(config_random_seed(&o));
  // A given 0 is raised to 1, as for destroyLimit below; patience and searchMillis keep a 0.
  m.seedRuns = std::max<std::uint64_t>(QDB_TRY(schedule_count_option(o, "seedRuns", 4)), 1);
  m.maxIterations = QDB_TRY(schedule_count_option(o, "maxIterations", 200));
  m.patience = QDB_TRY(schedule_count_option(o, "patience", 0));
  m.searchMillis = QDB_TRY(schedule_count_option(o, "searchMillis", 0));
  m.destroyLimit = std::max<std::uint64_t>(QDB_TRY(schedule_count_option(o, "destroyLimit", 50)), 1);
  if (const Value* v = o.find("lateCurve")) m.lateCurve = QDB_TRY(schedule_curve_parse(*v, "lateCurve"));
  if (const Value* v = o.find("earlyCurve")) m.earlyCurve = QDB_TRY(schedule_curve_parse(*v, "earlyCurve"));
  return {};
}

// Uses the given horizon as it stands, or else spans the windows and task times and adds the sum
// of the durations at the end. It reads the raw window lists, so it must run before
// build_timelines empties them, and before build_tasks, which clips start ranges to the horizon.
// Example: a window 0..100 and one 30-minute task with target 90 give lo 0, hi 120 and a horizon
// of 0..150.
void derive_horizon(ScheduleModel& m, const ScheduleInput& in) {
  if (in.horizon) {
    m.horizonStart = in.horizon->first;
    m.horizonEnd = in.horizon->second;
    return;
  }
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  double total = 0;
  for (const TimelineInput& tl : in.timelines) {
    if (!tl.windows) continue;
    for (const AvailabilityWindow& w : *tl.windows) {
      // fmin and fmax return the other operand when one is NaN, so a NaN time does not spread into
      // the bounds.
      lo = std::fmin(lo, w.start);
      hi = std::fmax(hi, w.end);
    }
  }
  for (const TaskInput& t : in.tasks) {
    total += t.duration;
    // These four are start times, so the task reaches one duration beyond them.
    for (const auto* p : {&t.target, &t.earliest, &t.fixedStart, &t.baselineStart}) {
      if (!*p) continue;
      lo = std::fmin(lo, **p);
      hi = std::fmax(hi, **p + t.duration);
    }
    // `latest` bounds the end of the task, not its start: with latest 200 and duration 30 the task
    // spans 170..200.
    if (t.latest) {
      hi = std::fmax(hi, *t.latest);
      lo = std::fmin(lo, *t.latest - t.duration);
    }
  }
  // lo is still infinite when no window and no task gives a time. The horizon is then 0 to the
  // summed durations, and at least one minute long so that it is not empty without tasks.
  if (std::isfinite(lo)) {
    m.horizonStart = lo;
    m.horizonEnd = hi + total;
  } else {
    m.horizonStart = 0;
    m.horizonEnd = std::fmax(total, 1.0);
  }
}

// The kinds a side of a set-up entry names, ascending.
Result<std::vector<std::uint32_t>> setup_kinds(const ValueMap& entry, std::string_view key,
                                               const std::unordered_map<std::string, std::uint32_t>& kinds,
                                               std::uint64_t kind_count) {
  // A missing key counts as "*", which names each kind. A text that no task has as its kind yields
  // an empty list rather than an error, so the entry has no effect.
  std::vector<std::uint32_t> out;
  const Value* v = entry.find(key);
  std::string_view text = "*";
  if (v != nullptr) text = QDB_TRY(expect_string_arg(*v));
  if (text == "*") {
    out.resize(kind_count);
    for (std::uint64_t k = 0; k < kind_count; ++k) out[k] = static_cast<std::uint32_t>(k);
  } else if (auto it = kinds.find(std::string(text)); it != kinds.end()) {
    out.push_back(it->second);
  }
  return out;
}

// Expands the set-up entries into a kind-by-kind table, row = from, column = to. Entries are
// written in list order and a later one overwrites an earlier one, so general "*" entries belong
// before specific ones. With kinds A = 0 and B = 1, an entry A to "*" of 10 and then A to B of 5
// leave cell 0 * 2 + 0 = 10 and cell 0 * 2 + 1 = 5. Needs m.kindCount and m.heap to be set.
Result<> build_setups(ScheduleModel& m, const Value& setups,
                      const std::unordered_map<std::string, std::uint32_t>& kinds) {
  if (m.kindCount > kMaxSetupKinds) return Unexpected(query_error("setups support at most 4096 task kinds"));
  const std::span<const Value> entries = QDB_TRY(expect_list_arg(setups));
  const std::uint64_t n = m.kindCount;
  // Charged before the allocation. The kind limit above keeps n * n within 2^24, so the product
  // cannot overflow.
  QDB_TRY(m.heap->grow(reserved_bytes<float>(n * n)));
  // NaN marks a pair without an entry. It differs from an explicit 0, yet adds no gap, because a
  // comparison with NaN is false in required_gap.
  m.setupTimes.assign(n * n, std::numeric_limits<float>::quiet_NaN());
  static constexpr std::array<std::string_view, 3> kKeys = {"from", "time", "to"};
  for (const Value& ev : entries) {
    QDB_TRY(check_run_control());
    const ValueMap* e = QDB_TRY(expect_map_arg(ev));
    QDB_TRY(reject_unknown_options(e, kKeys));
    const Value* tv = e->find("time");
    if (tv == nullptr) return Unexpected(query_error("a setup needs `time`"));
    const double minutes = QDB_TRY(schedule_time_value(*tv, "setup time"));
    // The time is checked before the kinds are looked up, so a bad time is refused even in an
    // entry whose kinds no task has.
    const float time = QDB_TRY(narrow(minutes, false, "setup time"));
    const std::vector<std::uint32_t> from = QDB_TRY(setup_kinds(*e, "from", kinds, n));
    if (from.empty()) continue;
    const std::vector<std::uint32_t> to = QDB_TRY(setup_kinds(*e, "to", kinds, n));
    for (std::uint32_t f : from) {
      // A "*" to "*" entry over 4096 kinds writes 16.7M cells.
      QDB_TRY(check_run_control(RunCheck::Node));
      for (std::uint32_t t : to) m.setupTimes[static_cast<std::size_t>(f) * n + t] = time;
    }
  }
  return {};
}

// Moves the timelines into the model and lays their windows end to end in m.windows. It must
// finish before build_tasks, whose fit tests read both lists. Each input's window list is released
// as soon as it is copied.
Result<> build_timelines(ScheduleModel& m, ScheduleInput& in) {
  QDB_TRY(check_entities(in.timelines.size(), "timelines"));
  QDB_TRY(m.heap->grow(reserved_bytes<Timeline>(in.timelines.size())));
  m.timelines.reserve(in.timelines.size());
  for (std::size_t i = 0; i < in.timelines.size(); ++i) {
    TimelineInput& ti = in.timelines[i];
    // Measured before anything is moved out; the difference to the size at the end of the loop
    // body is what the input's charge gives back.
    const std::uint64_t held = timeline_input_bytes(ti);
    Timeline tl;
    if (ti.windows) {
      std::vector<AvailabilityWindow>& ws = *ti.windows;
      for (const AvailabilityWindow& w : ws) {
        // A window of zero length is accepted.
        if (w.start > w.end) return Unexpected(query_error("an availability window ends before it starts"));
      }
      // Sorted by start, then end, because the window scans take the first match. The sort is
      // stable, so of two windows with the same bounds the one given first comes first and its
      // rate is the one timeline_cost_rate finds.
      std::stable_sort(ws.begin(), ws.end(), [](const AvailabilityWindow& a, const AvailabilityWindow& b) {
        if (total_less(a.start, b.start)) return true;
        if (total_less(b.start, a.start)) return false;
        return total_less(a.end, b.end);
      });
      QDB_TRY(check_entities(m.windows.size() + ws.size(), "availability windows"));
      tl.windowsFirst = static_cast<std::uint32_t>(m.windows.size());
      for (AvailabilityWindow w : ws) {
        // NaN is let through here because it means the window has no rate of its own.
        w.costRate = QDB_TRY(narrow(w.costRate, true, "timeline {}: window costRate", i));
        QDB_TRY(charge_append(*m.heap, m.windows));
        m.windows.push_back(w);
      }
      tl.windowsEnd = static_cast<std::uint32_t>(m.windows.size());
      ti.windows->clear();
      // clear() alone would keep the capacity; shrinking asks for the memory back before the next
      // timeline is read.
      ti.windows->shrink_to_fit();
    } else {
      // The range is empty in two different cases, and the flag tells them apart: without a window
      // list the timeline is always available, while a list given with no windows leaves the flag
      // false and window_admits_task then admits nothing.
      tl.windowsFirst = tl.windowsEnd = static_cast<std::uint32_t>(m.windows.size());
      tl.alwaysAvailable = true;
    }
    if (ti.units == 0) return Unexpected(query_error("units must be at least 1"));
    tl.maxWork = ti.maxWork;
    tl.changeover = ti.changeover;
    tl.element = std::move(ti.element);
    tl.units = ti.units;
    tl.costRate = QDB_TRY(narrow(ti.costRate, false, "timeline {}: costRate", i));
    tl.fixedCost = QDB_TRY(narrow(ti.fixedCost, false, "timeline {}: fixedCost", i));
    tl.isResource = ti.isResource;
    tl.travels = ti.travels;
    m.timelines.push_back(std::move(tl));
    give_back(in, held - timeline_input_bytes(ti));
  }
  return {};
}

// Derives each task's start range, filters its candidates and reserves its resource slots. A task
// that cannot be placed is no error: it stays in the model, so indexes still match the input, and
// its precheck holds the first reason found. Needs the horizon, maxDrift, windowSlack and the
// timelines in m; task_kinds runs parallel to in.tasks.
Result<> build_tasks(ScheduleModel& m, ScheduleInput& in, const std::vector<std::uint32_t>& task_kinds) {
  QDB_TRY(check_entities(in.tasks.size(), "tasks"));
  QDB_TRY(m.heap->grow(reserved_bytes<ScheduleTask>(in.tasks.size())));
  m.tasks.reserve(in.tasks.size());
  std::uint64_t slots = 0;
  for (std::size_t i = 0; i < in.tasks.size(); ++i) {
    TaskInput& ti = in.tasks[i];
    const std::uint64_t held = task_input_bytes(ti);
    ScheduleTask t;
    // Zero, negative and NaN durations all fail this form of the test.
    if (!(ti.duration > 0)) return Unexpected(query_error("every task needs a positive duration"));
    t.duration = ti.duration;
    // `earliest` bounds the start and `latest` the end, hence the duration taken off below. With
    // horizon 0..480, duration 60, earliest 30, latest 300, target 100 and maxDrift 50, es goes
    // from 30 to 50 and ls from 240 to 150.
    double es = ti.earliest ? std::max(m.horizonStart, *ti.earliest) : m.horizonStart;
    double ls = (ti.latest ? std::min(m.horizonEnd, *ti.latest) : m.horizonEnd) - ti.duration;
    if (ti.target) {
      es = std::max(es, *ti.target - m.maxDrift);
      ls = std::min(ls, *ti.target + m.maxDrift);
    }
    // Inside the range a fixed start makes both bounds equal to it. Outside, the bounds cross: a
    // fixed start of 200 against 50..150 gives es 200 and ls 150, which is diagnosed below as an
    // empty window.
    if (ti.fixedStart) {
      es = std::max(es, *ti.fixedStart);
      ls = std::min(ls, *ti.fixedStart);
    }
    t.earliestStart = es;
    t.latestStart = ls;
    // participants
    std::vector<std::uint32_t>& ps = ti.participants;
    // Duplicates are removed so that a participant named twice is not counted twice in the
    // construction rank or in the sequence reserve.
    std::sort(ps.begin(), ps.end());
    ps.erase(std::unique(ps.begin(), ps.end()), ps.end());
    QDB_TRY(check_entities(m.participants.size() + ps.size(), "participant entries"));
    t.participantsFirst = static_cast<std::uint32_t>(m.participants.size());
    QDB_TRY(charge_append(*m.heap, m.participants, ps.size()));
    m.participants.insert(m.participants.end(), ps.begin(), ps.end());
    t.participantsEnd = static_cast<std::uint32_t>(m.participants.size());
    // Bounds that cross by no more than the slack still count as one possible start.
    if (es > ls + kScheduleEps) {
      t.precheck = static_cast<std::uint8_t>(UnassignedReason::EmptyTaskWindow);
    } else {
      // The fit test reads the duration and start bounds of t, so these must be set by now. One
      // participant without a fitting window rules the task out.
      for (std::uint32_t p : ps) {
        if (!window_admits_task(m, m.timelines[p], t)) {
          t.precheck = static_cast<std::uint8_t>(UnassignedReason::ParticipantUnavailable);
          break;
        }
      }
    }
    // Set before the needs are read, because the candidate filter compares it with the units of
    // each timeline.
    t.demand = std::max<std::uint32_t>(ti.demand, 1);
    // needs
    QDB_TRY(check_entities(m.needs.size() + ti.needs.size(), "needs"));
    t.needsFirst = static_cast<std::uint32_t>(m.needs.size());
    for (NeedInput& ni : ti.needs) {
      std::vector<NeedCandidateInput>& cs = ni.candidates;
      // Ascending timelines are what find_need_candidate bisects on. As the sort is stable and
      // unique keeps the first of a run, a timeline listed twice keeps the cost and affinity given
      // first.
      std::stable_sort(cs.begin(), cs.end(),
                       [](const NeedCandidateInput& a, const NeedCandidateInput& b) { return a.timeline < b.timeline; });
      cs.erase(std::unique(cs.begin(), cs.end(),
                           [](const NeedCandidateInput& a, const NeedCandidateInput& b) {
                             return a.timeline == b.timeline;
                           }),
               cs.end());
      // Taken before the filter, to tell a need that listed nobody from one whose candidates all
      // dropped out.
      const bool had = !cs.empty();
      TaskNeed need;
      need.count = ni.count;
      need.candidatesFirst = static_cast<std::uint32_t>(m.candidates.size());
      for (const NeedCandidateInput& c : cs) {
        const Timeline& tl = m.timelines[c.timeline];
        // A candidate stays when it could take this task on its own: enough units, enough work
        // allowance for the duration, and a window that holds it. Other tasks are not considered
        // here.
        if (tl.units < t.demand) continue;
        if (!(t.duration <= tl.maxWork + kScheduleEps)) continue;
        if (!window_admits_task(m, tl, t)) continue;
        QDB_TRY(check_entities(m.candidates.size() + 1, "need candidates"));
        NeedCandidate nc;
        nc.timeline = c.timeline;
        nc.cost = QDB_TRY(narrow(c.cost, false, "task {}: candidate cost", i));
        nc.affinity = QDB_TRY(narrow(c.affinity, false, "task {}: candidate affinity", i));
        QDB_TRY(charge_append(*m.heap, m.candidates));
        m.candidates.push_back(nc);
      }
      need.candidatesEnd = static_cast<std::uint32_t>(m.candidates.size());
      const std::uint32_t left = need.candidatesEnd - need.candidatesFirst;
      // An earlier reason is kept, and a need with count 0 never rules a task out. For a count of
      // 3: nothing listed gives NoEligibleResource, five listed with none left gives
      // NoFittingWindow, and five listed with two left gives InsufficientResources.
      if (t.precheck == kNoPrecheck && need.count > 0) {
        if (!had) {
          t.precheck = static_cast<std::uint8_t>(UnassignedReason::NoEligibleResource);
        } else if (left == 0) {
          t.precheck = static_cast<std::uint8_t>(UnassignedReason::NoFittingWindow);
        } else if (left < need.count) {
          t.precheck = static_cast<std::uint8_t>(UnassignedReason::InsufficientResources);
        }
      }
      // Fewer than 2^32 needs with 32-bit counts cannot overflow the 64-bit sum. It is kept for
      // ruled-out tasks too, since the construction rank reads it.
      t.totalNeed += need.count;
      QDB_TRY(charge_append(*m.heap, m.needs));
      m.needs.push_back(need);
    }
    t.needsEnd = static_cast<std::uint32_t>(m.needs.size());
    // Slots are reserved only for a task that can be placed, whose needs all
    // have at least as many candidates as their counts: a count of 4e9 never
    // allocates 4e9 slots in every plan and snapshot.
    t.needSlotBase = static_cast<std::uint32_t>(slots);
    if (t.precheck == kNoPrecheck) {
      // Written as a subtraction so that it cannot overflow; slots never exceeds kMaxSlots. Three
      // tasks needing 2, 3 and 1 slots, the second ruled out, get bases 0, 2, 2 and lengths 2, 0,
      // 1, for 3 slots in total.
      if (t.totalNeed > kMaxSlots - slots) {
        return Unexpected(query_error("the tasks' needs take more than 4294967294 resource slots"));
      }
      t.needSlotLength = static_cast<std::uint32_t>(t.totalNeed);
      slots += t.totalNeed;
    }
    // baseline
    t.baselineResourcesFirst = t.baselineResourcesEnd = static_cast<std::uint32_t>(m.baselineResources.size());
    // Baseline resources count only along with a baseline start; without one the range stays empty
    // even if resources were given.
    if (ti.baselineStart) {
      t.baselineStart = ti.baselineStart;
      if (ti.baselineResources) {
        QDB_TRY(check_entities(m.baselineResources.size() + ti.baselineResources->size(), "baseline resources"));
        QDB_TRY(charge_append(*m.heap, m.baselineResources, ti.baselineResources->size()));
        m.baselineResources.insert(m.baselineResources.end(), ti.baselineResources->begin(),
                                   ti.baselineResources->end());
        t.baselineResourcesEnd = static_cast<std::uint32_t>(m.baselineResources.size());
      }
    }
    for (auto [given, index] : {std::pair(&ti.lateCurve, &t.lateCurve), std::pair(&ti.earlyCurve, &t.earlyCurve)}) {
      if (!*given) continue;
      QDB_TRY(charge_append(*m.heap, m.curves));
      // The curve's own lists are charged before the move below empties them. A task without a
      // curve keeps kNoIndex.
      QDB_TRY(m.heap->grow(curve_heap_bytes(**given)));
      *index = static_cast<std::uint32_t>(m.curves.size());
      m.curves.push_back(std::move(**given));
      given->reset();
    }
    t.kind = task_kinds[i];
    t.element = std::move(ti.element);
    t.target = ti.target;
    t.location = std::move(ti.location);
    t.priority = QDB_TRY(narrow(ti.priority, false, "task {}: priority", i));
    t.earlyWeight = QDB_TRY(narrow(ti.earlyWeight, false, "task {}: earlyWeight", i));
    t.lateWeight = QDB_TRY(narrow(ti.lateWeight, false, "task {}: lateWeight", i));
    m.tasks.push_back(std::move(t));
    // The task's input is copied out; its lists go now, not with the whole
    // input, so the build does not hold both at their largest.
    std::vector<NeedInput>().swap(ti.needs);
    std::vector<std::uint32_t>().swap(ti.participants);
    ti.baselineResources.reset();
    // Comes after the lists are released, so that the second measurement sees them gone.
    give_back(in, held - task_input_bytes(ti));
  }
  m.needSlotCount = slots;
  return {};
}

// Builds one sorted list of outgoing links per task. Links are directed: one from 3 to 5 says
// nothing about 5 to 3, for which travel_between falls back on the locations. Runs after
// build_tasks because it reads the locations from m.tasks.
Result<> build_travel(ScheduleModel& m, const ScheduleInput& in) {
  QDB_TRY(m.heap->grow(reserved_bytes<std::vector<TravelLink>>(m.tasks.size())));
  m.travel.assign(m.tasks.size(), {});
  for (const TravelInput& ti : in.travel) {
    if (ti.time < 0) return Unexpected(query_error("travel times must be non-negative"));
    double distance = 0;
    if (ti.distance) {
      distance = *ti.distance;
    } else {
      const auto& a = m.tasks[ti.from].location;
      const auto& b = m.tasks[ti.to].location;
      // Without both locations, or when no distance can be computed between them, the link keeps
      // its time and a distance of 0.
      if (a && b) distance = point_distance(*a, *b).value_or(0.0);
    }
    // Catches a given distance that is negative or NaN; an infinite one gets past this and is
    // refused by narrow.
    if (!(distance >= 0)) distance = 0;
    TravelLink link;
    link.to = ti.to;
    link.time = QDB_TRY(narrow(ti.time, false, "travel time"));
    link.distance = QDB_TRY(narrow(distance, false, "travel distance"));
    QDB_TRY(charge_append(*m.heap, m.travel[ti.from]));
    m.travel[ti.from].push_back(link);
  }
  for (auto& links : m.travel) {
    // travel_between bisects on `to`. The stable sort followed by unique keeps the first link
    // given for a pair.
    std::stable_sort(links.begin(), links.end(), [](const TravelLink& a, const TravelLink& b) { return a.to < b.to; });
    links.erase(std::unique(links.begin(), links.end(),
                            [](const TravelLink& a, const TravelLink& b) { return a.to == b.to; }),
                links.end());
  }
  return {};
}

// Dense ranks of the construction order's keys, so that ordering a list of
// tasks compares one number per task.
Result<> rank_for_construction(ScheduleModel& m) {
  struct Key {
    std::int64_t priority;  // total-order key, higher first
    std::uint64_t fewest;
    std::uint64_t total;
    std::uint32_t participants;
  };
  const std::uint64_t n = m.tasks.size();
  // Covers the keys and the order list, which live no longer than this function; the ranks
  // themselves are charged to the model.
  const BufferReservation scratch = QDB_TRY(reserve_gds_buffer(reserved_bytes<Key>(n) + reserved_bytes<std::uint32_t>(n)));
  QDB_TRY(m.heap->grow(reserved_bytes<std::uint32_t>(n)));
  std::vector<Key> keys;
  keys.reserve(m.tasks.size());
  for (const ScheduleTask& t : m.tasks) {
    // A task without needs keeps this largest value and so comes after tasks of equal priority
    // that have needs.
    std::uint64_t fewest = ~std::uint64_t{0};
    for (std::uint32_t n = t.needsFirst; n < t.needsEnd; ++n) {
      fewest = std::min<std::uint64_t>(fewest, m.needs[n].candidatesEnd - m.needs[n].candidatesFirst);
    }
    keys.push_back({float_total_key(static_cast<double>(t.priority)), fewest, t.totalNeed,
                    t.participantsEnd - t.participantsFirst});
  }
  // Higher priority first, then the shortest candidate list, then the larger total need, then more
  // participants. Tasks alike in all four compare as equal in both directions, with no tie-break
  // by index, and the ranking below relies on that.
  auto before = [&](std::uint32_t x, std::uint32_t y) {
    const Key& a = keys[x];
    const Key& b = keys[y];
    if (a.priority != b.priority) return a.priority > b.priority;
    if (a.fewest != b.fewest) return a.fewest < b.fewest;
    if (a.total != b.total) return a.total > b.total;
    return a.participants > b.participants;
  };
  std::vector<std::uint32_t> order(m.tasks.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), before);
  m.constructionRank.assign(m.tasks.size(), 0);
  std::uint32_t rank = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    // The rank rises only where the order is strict: priorities 5, 5, 1 with the other keys equal
    // give ranks 0, 0, 1. Whatever order the unstable sort leaves among equal tasks therefore does
    // not show.
    if (k > 0 && before(order[k - 1], order[k])) ++rank;
    m.constructionRank[order[k]] = rank;
  }
  return {};
}

// Counts per timeline how often placeable tasks name it. A task that lists a timeline in two needs
// adds two, so the result is a size hint rather than an exact number of tasks.
Result<> reserve_for_sequences(ScheduleModel& m) {
  constexpr std::uint32_t kMostReserved = 64;
  QDB_TRY(m.heap->grow(reserved_bytes<std::uint32_t>(m.timelines.size())));
  m.sequenceReserve.assign(m.timelines.size(), 0);
  auto count = [&](std::uint32_t tl) {
    if (m.sequenceReserve[tl] < kMostReserved) ++m.sequenceReserve[tl];
  };
  for (const ScheduleTask& t : m.tasks) {
    // A ruled-out task never stands on a timeline, so it needs no room.
    if (t.precheck != kNoPrecheck) continue;
    for (std::uint32_t n = t.needsFirst; n < t.needsEnd; ++n) {
      for (std::uint32_t c = m.needs[n].candidatesFirst; c < m.needs[n].candidatesEnd; ++c) count(m.candidates[c].timeline);
    }
    for (std::uint32_t p = t.participantsFirst; p < t.participantsEnd; ++p) count(m.participants[p]);
  }
  return {};
}

}  // namespace

// The steps depend on one another: settings, then the horizon from the untouched input, kinds
// before set-ups, timelines before tasks, tasks before travel, and both before the rules that name
// them. The derived lists and bounds come last. An error at any step returns at once and drops the
// partly built model.
Result<ScheduleModel> schedule_model_build(const ScheduleContext* context, ScheduleInput input,
                                           const ValueMap& options, const TimeAxis& timeAxis) {
  // A copied input's charge is its original's, which still holds its lists:
  // only an input the build alone holds gives its bytes back as it frees them.
  if (input.heap.use_count() > 1) input.heap.reset();
  ScheduleModel m;
  m.heap = new_schedule_charge();
  QDB_TRY(read_settings(m, options));
  // An unset axis is replaced by the number axis before the offset is taken from it.
  m.timeAxis = timeAxis ? timeAxis : TimeAxis(TimeAxisKind::number());
  m.axisOffset = axis_offset_minutes(m.timeAxis);
  derive_horizon(m, input);
  // kinds, numbered in order of first appearance
  BufferReservation scratch = QDB_TRY(reserve_gds_buffer(reserved_bytes<std::uint32_t>(input.tasks.size())));
  std::unordered_map<std::string, std::uint32_t> kinds;
  std::vector<std::uint32_t> task_kinds(input.tasks.size(), kNoIndex);
  for (std::size_t i = 0; i < input.tasks.size(); ++i) {
    if (!input.tasks[i].kind) continue;
    // The size is taken before the insertion, so a new kind gets the next free number: kinds A, B,
    // A become 0, 1, 0. A task without a kind keeps kNoIndex and takes no part in set-ups.
    auto [it, fresh] = kinds.try_emplace(*input.tasks[i].kind, static_cast<std::uint32_t>(kinds.size()));
    if (fresh) QDB_TRY(scratch.grow(identity_entry_bytes(it->first)));
    task_kinds[i] = it->second;
  }
  m.kindCount = kinds.size();
  if (const Value* setups = options.find("setups")) QDB_TRY(build_setups(m, *setups, kinds));
  QDB_TRY(build_timelines(m, input));
  QDB_TRY(build_tasks(m, input, task_kinds));
  QDB_TRY(build_travel(m, input));
  QDB_TRY(m.heap->grow(reserved_bytes<std::vector<std::uint32_t>>(m.timelines.size()) +
                       reserved_bytes<std::vector<std::uint32_t>>(m.tasks.size())));
  m.timelineRules.assign(m.timelines.size(), {});
  m.taskRules.assign(m.tasks.size(), {});
  if (const Value* cs = options.find("constraints")) {
    const std::span<const Value> items = QDB_TRY(expect_list_arg(*cs));
    auto index_identities = [&](auto& map, const auto& elements) -> Result<> {
      for (std::size_t i = 0; i < elements.size(); ++i) {
        QDB_TRY(check_run_control(RunCheck::Node));
        // try_emplace leaves an existing entry alone, so elements with the same identity resolve
        // to the first of them.
        auto [it, fresh] = map.try_emplace(element_identity_key(elements[i].element), static_cast<std::uint32_t>(i));
        if (fresh) QDB_TRY(m.heap->grow(identity_entry_bytes(it->first)));
      }
      return {};
    };
    // Both maps must be filled before the first rule is parsed, since rule members are resolved
    // through them. Without a `constraints` option they stay empty.
    QDB_TRY(index_identities(m.timelineByIdentity, m.timelines));
    QDB_TRY(index_identities(m.taskByIdentity, m.tasks));
    for (const Value& item : items) {
      QDB_TRY(check_run_control());
      ScheduleRule r = QDB_TRY(schedule_constraints_parse(item, m, context, m.parameters));
      // The position the rule will take: nothing else is added to m.rules before the push at the
      // end of this pass.
      const auto index = static_cast<std::uint32_t>(m.rules.size());
      auto& lists = rule_over_timelines(r.kind) ? m.timelineRules : m.taskRules;
      for (std::uint32_t member : r.members) {
        QDB_TRY(charge_append(*m.heap, lists[member]));
        lists[member].push_back(index);
      }
      if (r.soft || r.kind == RuleKind::MinWork || r.kind == RuleKind::MinTasks) {
        QDB_TRY(charge_append(*m.heap, m.scoredRules));
        m.scoredRules.push_back(index);
      }
      QDB_TRY(charge_append(*m.heap, m.rules));
      // The member list and curve are measured while r still owns them, before the move.
      QDB_TRY(m.heap->grow(vector_heap_bytes(r.members) + (r.curve ? curve_heap_bytes(*r.curve) : 0)));
      m.rules.push_back(std::move(r));
    }
  }
  QDB_TRY(m.heap->grow(2 * reserved_bytes<std::uint32_t>(m.tasks.size() + 1)));
  m.precedenceFirst.reserve(m.tasks.size() + 1);
  m.resourceRulesFirst.reserve(m.tasks.size() + 1);
  for (std::uint32_t i = 0; i < m.tasks.size(); ++i) {
    // The start is recorded before the task's entries are added, so a task without any gets an
    // empty range. Link counts of 2, 0 and 1 give starts 0, 2, 2 and a closing 3.
    m.precedenceFirst.push_back(static_cast<std::uint32_t>(m.precedenceLinks.size()));
    m.resourceRulesFirst.push_back(static_cast<std::uint32_t>(m.resourceRules.size()));
    for (std::uint32_t ri : m.taskRules[i]) {
      const ScheduleRule& r = m.rules[ri];
      // Soft rules are left out of both lists; they take effect through scoredRules instead.
      if (!r.soft && (r.kind == RuleKind::SameResource || r.kind == RuleKind::DifferentResources)) {
        QDB_TRY(charge_append(*m.heap, m.resourceRules));
        m.resourceRules.push_back(ri);
      }
      if (r.soft || r.kind != RuleKind::Precedence) continue;
      for (std::size_t k = 0; k < r.members.size(); ++k) {
        // The members of a precedence rule form a chain, and a task is linked to its direct
        // neighbours alone. In members 4, 7, 9, task 7 gets predecessor 4 and successor 9, while 4
        // and 9 get one link each; the links carry the rule's minimum and maximum gap.
        if (r.members[k] != i) continue;
        if (k > 0) {
          QDB_TRY(charge_append(*m.heap, m.precedenceLinks));
          m.precedenceLinks.push_back({r.members[k - 1], true, r.amount, r.amount2});
        }
        if (k + 1 < r.members.size()) {
          QDB_TRY(charge_append(*m.heap, m.precedenceLinks));
          m.precedenceLinks.push_back({r.members[k + 1], false, r.amount, r.amount2});
        }
      }
    }
  }
  // The closing entry lets the last task read its end at [i + 1] like the others.
  m.precedenceFirst.push_back(static_cast<std::uint32_t>(m.precedenceLinks.size()));
  m.resourceRulesFirst.push_back(static_cast<std::uint32_t>(m.resourceRules.size()));
  // Reads the candidate ranges as filtered by build_tasks, so it ranks by the candidates that are
  // left, not by those given.
  QDB_TRY(rank_for_construction(m));
  QDB_TRY(reserve_for_sequences(m));
  for (const ScheduleTask& t : m.tasks) m.maxTaskDuration = std::max(m.maxTaskDuration, t.duration);
  for (const float st : m.setupTimes)
    if (st > m.maxSetupTime) m.maxSetupTime = st;  // a NaN entry is no gap
  return m;
}

// Tests whether some start both lies in the task's start range and keeps the whole task in one
// window. The latest such start must not fall before the earliest: window 60..120, duration 45 and
// range 0..70 give 70 against 60, which fits. Neighbouring windows are not joined, so 0..30 and
// 30..60 do not admit 45 minutes.
bool window_admits_task(const ScheduleModel& m, const Timeline& tl, const ScheduleTask& t) {
  const double d = t.duration;
  const double es = t.earliestStart;
  const double ls = t.latestStart;
  // The horizon takes the place of a window here, without windowSlack.
  if (tl.alwaysAvailable) return std::min(m.horizonEnd - d, ls) + kScheduleEps >= std::max(m.horizonStart, es);
  const double slack = m.windowSlack;
  for (std::uint32_t w = tl.windowsFirst; w < tl.windowsEnd; ++w) {
    const AvailabilityWindow& win = m.windows[w];
    // The windows need no clipping to the horizon, because build_tasks already put the task's
    // start bounds within it.
    if (std::min(win.end + slack - d, ls) + kScheduleEps >= std::max(win.start - slack, es)) return true;
  }
  return false;
}

// A given link wins over the locations, and its time is used as given, whatever the travel speed.
// Otherwise the time follows from the distance: 1500 metres at 500 metres per minute take 3
// minutes.
Travel travel_between(const ScheduleModel& m, std::uint32_t from, std::uint32_t to) {
  if (from == to) return {};
  const auto& links = m.travel[from];
  auto it = std::lower_bound(links.begin(), links.end(), to, [](const TravelLink& l, std::uint32_t v) { return l.to < v; });
  if (it != links.end() && it->to == to) return {it->time, it->distance};
  const auto& a = m.tasks[from].location;
  const auto& b = m.tasks[to].location;
  // A task without a location costs no travel, rather than ruling the pair out.
  if (!a || !b) return {};
  const double distance = point_distance(*a, *b).value_or(0.0);
  return {distance / m.speedMetresPerMinute, distance};
}

// The least time between the end of a and the start of b when b follows a on the timeline. The
// parts overlap rather than add up: changeover 5, travel 12 and set-up 8 give 12. The order of a
// and b matters, as links and set-ups are directed.
double required_gap(const ScheduleModel& m, std::uint32_t timeline, std::uint32_t a, std::uint32_t b) {
  const Timeline& tl = m.timelines[timeline];
  double gap = tl.changeover;
  if (tl.travels) {
    const double t = travel_between(m, a, b).time;
    if (t > gap) gap = t;
  }
  // Set-ups apply to resources, not to other timelines. The table is empty without a `setups`
  // option and must not be indexed then, nor with a task that has no kind.
  if (tl.isResource && !m.setupTimes.empty()) {
    const std::uint32_t ka = m.tasks[a].kind;
    const std::uint32_t kb = m.tasks[b].kind;
    if (ka != kNoIndex && kb != kNoIndex) {
      const double s = m.setupTimes[static_cast<std::size_t>(ka) * m.kindCount + kb];
      if (s > gap) gap = s;  // a NaN entry never replaces the gap
    }
  }
  return gap;
}

// Timelines the build filtered out are not found even if the input listed them. The pointer leads
// into m.candidates, so it holds only as long as the model keeps that list.
const NeedCandidate* find_need_candidate(const ScheduleModel& m, const ScheduleTask& t, std::uint32_t timeline) {
  for (std::uint32_t n = t.needsFirst; n < t.needsEnd; ++n) {
    const TaskNeed& need = m.needs[n];
    const auto first = m.candidates.begin() + need.candidatesFirst;
    const auto last = m.candidates.begin() + need.candidatesEnd;
    auto it = std::lower_bound(first, last, timeline,
                               [](const NeedCandidate& c, std::uint32_t v) { return c.timeline < v; });
    if (it != last && it->timeline == timeline) return &*it;
  }
  return nullptr;
}

double timeline_cost_rate(const ScheduleModel& m, const Timeline& tl, double start, double duration) {
  for (std::uint32_t w = tl.windowsFirst; w < tl.windowsEnd; ++w) {
    const AvailabilityWindow& win = m.windows[w];
    // The task must lie wholly in one window. With windows 0..60 at rate 2 and 60..120 without a
    // rate, on a timeline of rate 1, a 20-minute task costs 2 at start 10, and 1 both at 50, where
    // it straddles them, and at 70.
    if (start + kScheduleEps >= win.start - m.windowSlack &&
        win.end + m.windowSlack + kScheduleEps >= start + duration) {
      // The first window that holds the task decides: if it has no rate, the timeline's rate
      // applies and a later overlapping window is not tried.
      return std::isnan(win.costRate) ? static_cast<double>(tl.costRate) : win.costRate;
    }
  }
  // Also reached by a timeline that is always available, whose window range is empty.
  return tl.costRate;
}

}  // namespace qdb
