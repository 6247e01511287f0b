/*
 * Changes a schedule plan while keeping its parallel views in step: starts, slot blocks, timeline
 * sequences, work sums and load profiles. Placing goes through restore_placement, which writes the
 * start and the slots and then calls timeline_insert for each timeline; unplacing calls
 * timeline_remove for each timeline and clears the start last, since both helpers read it from the
 * plan. While recording is on, record_undo has to come before a task's first change, and the log
 * is then settled by undo_changes or keep_changes. Snapshots hold starts and slots alone, because
 * the other views can be rebuilt from them.
 */
#include "query/gds/schedule/plan.h"

#include <algorithm>
#include <utility>

namespace qdb {

// Members are initialised in declaration order: plan and touched still read through the parameter,
// which is then moved into model, so generator has to read the member. Reordering the fields in
// the struct would break this.
SearchState::SearchState(std::shared_ptr<const ScheduleModel> m)
    : plan(plan_new(*m)), touched(m->tasks.size(), 0), model(std::move(m)), generator(model->randomSeed) {}

SchedulePlan plan_new(const ScheduleModel& m) {
  SchedulePlan p;
  p.starts.assign(m.tasks.size(), std::numeric_limits<double>::quiet_NaN());
  p.slots.assign(m.needSlotCount, kEmptySlot);
  p.sequences.assign(m.timelines.size(), {});
  p.work.assign(m.timelines.size(), 0.0);
  p.loads.assign(m.timelines.size(), {});
  // (a model put together by hand may have no reserve sizes)
  for (std::size_t tl = 0; tl < m.sequenceReserve.size() && tl < m.timelines.size(); ++tl) {
    p.sequences[tl].reserve(m.sequenceReserve[tl]);
    // Each task brings two events, a rise and a fall, hence twice the sequence's reserve.
    if (m.timelines[tl].units != 1) p.loads[tl].reserve(2 * std::size_t{m.sequenceReserve[tl]});
  }
  return p;
}

void plan_reset(SchedulePlan& p, const ScheduleModel& m) {
  p.starts.assign(m.tasks.size(), std::numeric_limits<double>::quiet_NaN());
  p.slots.assign(m.needSlotCount, kEmptySlot);
  p.sequences.resize(m.timelines.size());
  // Clearing leaves each inner vector its capacity, so the reserves made by plan_new outlast the
  // reset.
  for (auto& seq : p.sequences) seq.clear();
  p.work.assign(m.timelines.size(), 0.0);
  p.loads.resize(m.timelines.size());
  for (auto& prof : p.loads) prof.clear();
}

// The span looks into p.slots itself, so it must not be used after that vector is replaced, as
// restore_snapshot does.
std::span<const std::uint32_t> task_slots(const SchedulePlan& p, const ScheduleModel& m, std::uint32_t task) {
  const ScheduleTask& t = m.tasks[task];
  return std::span<const std::uint32_t>(p.slots).subspan(t.needSlotBase, t.needSlotLength);
}

std::span<std::uint32_t> task_slots(SchedulePlan& p, const ScheduleModel& m, std::uint32_t task) {
  const ScheduleTask& t = m.tasks[task];
  return std::span<std::uint32_t>(p.slots).subspan(t.needSlotBase, t.needSlotLength);
}

namespace {

// The two load events of a placed task on a profiled timeline.
std::pair<LoadEvent, LoadEvent> load_events(const SearchState& s, std::uint32_t timeline, std::uint32_t task) {
  const ScheduleTask& t = s.model->tasks[task];
  // A resource carries the task's demand, while a participant counts one per task. A task of
  // demand 2 from 10 to 15 gives +2 at 10 and -2 at 15 on a resource.
  const std::int64_t load = s.model->timelines[timeline].isResource ? t.demand : 1;
  const double a = s.plan.starts[task], b = a + t.duration;
  return {{float_total_key(a), load, a}, {float_total_key(b), -load, b}};
}

bool profiled(const SearchState& s, std::uint32_t timeline) { return s.model->timelines[timeline].units != 1; }

}  // namespace

// The task's start must already be in the plan. Ties on the start go by task index, so the order
// of a sequence does not depend on the order of insertion.
void timeline_insert(SearchState& s, std::uint32_t timeline, std::uint32_t task) {
  std::vector<std::uint32_t>& seq = s.plan.sequences[timeline];
  const std::vector<double>& starts = s.plan.starts;
  const double st = starts[task];
  auto before = [&](std::uint32_t e) { return starts[e] < st || (starts[e] == st && e < task); };
  // A construction mostly adds tasks after everything placed so far.
  if (seq.empty() || before(seq.back())) {
    seq.push_back(task);
  } else {
    seq.insert(std::partition_point(seq.begin(), seq.end(), before), task);
  }
  s.plan.work[timeline] += s.model->tasks[task].duration;
  if (profiled(s, timeline)) {
    std::vector<LoadEvent>& prof = s.plan.loads[timeline];
    const auto [rise, fall] = load_events(s, timeline, task);
    // Everything before the rise is at most the rise, so a fall not below it
    // goes after it (a zero-length task's fall goes before).
    auto slot = [&](std::vector<LoadEvent>::iterator from, const LoadEvent& e) {
      return prof.empty() || !load_event_less(e, prof.back()) ? prof.end()
                                                               : std::upper_bound(from, prof.end(), e, load_event_less);
    };
    if (!load_event_less(fall, rise)) {
      // Both go in with one shift of the events after them: the rise at
      // its place r, the fall (not before it) one further on than its place
      // among the old events.
      const auto n = static_cast<std::ptrdiff_t>(prof.size());
      // Worked case: the profile is +1 at 0 (after 1) and -1 at 10 (after 0), and a load of 1 runs
      // from 5 to 15. Then r is 1, f0 is 2 and f is 3, and the `after` values become 1, 2, 1, 0.
      const std::ptrdiff_t r = slot(prof.begin(), rise) - prof.begin();
      const std::ptrdiff_t f0 = slot(prof.begin() + r, fall) - prof.begin();
      prof.push_back(rise);
      prof.push_back(fall);
      // Taken only now, because the two push_backs may have moved the buffer; r and f0 are offsets
      // for the same reason.
      LoadEvent* e = prof.data();
      // The tail moves by two before the middle moves by one; the other way round, the middle
      // would overwrite the tail's first event.
      std::move_backward(e + f0, e + n, e + n + 2);
      std::move_backward(e + r, e + f0, e + f0 + 1);
      e[r] = rise;
      const std::ptrdiff_t f = f0 + 1;
      e[f] = fall;
      // The loads between the two rise by the rise's change; those before
      // and after stay.
      e[r].after = (r > 0 ? e[r - 1].after : 0) + rise.delta;
      for (auto i = r + 1; i < f; ++i) e[i].after += rise.delta;
      e[f].after = e[f - 1].after + fall.delta;
      return;
    }
    // A fall before the rise (a zero-length task's): one at a time.
    const auto at = prof.insert(slot(prof.begin(), rise), rise);
    const std::ptrdiff_t r = at - prof.begin();
    const auto fat = prof.insert(slot(prof.begin(), fall), fall);
    const std::ptrdiff_t f = fat - prof.begin();
    // The loads between the two events rise by the lower one's change; those
    // before and after stay.
    const std::ptrdiff_t lo = std::min(r + (f <= r ? 1 : 0), f), hi = std::max(r + (f <= r ? 1 : 0), f);
    const std::int64_t between = prof[lo].delta;
    prof[lo].after = (lo > 0 ? prof[lo - 1].after : 0) + between;
    for (auto i = lo + 1; i < hi; ++i) prof[i].after += between;
    prof[hi].after = prof[hi - 1].after + prof[hi].delta;
  }
}

void timeline_remove(SearchState& s, std::uint32_t timeline, std::uint32_t task) {
  std::vector<std::uint32_t>& seq = s.plan.sequences[timeline];
  // A task not in the sequence leaves everything as it is, so its duration is not subtracted from
  // the work.
  auto it = std::find(seq.begin(), seq.end(), task);
  if (it == seq.end()) return;
  seq.erase(it);
  s.plan.work[timeline] -= s.model->tasks[task].duration;
  if (profiled(s, timeline)) {
    std::vector<LoadEvent>& prof = s.plan.loads[timeline];
    // The events are worked out again from the start, which must be the one used at insertion or
    // the search below won't find them.
    const auto [rise, fall] = load_events(s, timeline, task);
    for (const LoadEvent& e : {rise, fall}) {
      auto at = std::lower_bound(prof.begin(), prof.end(), e, load_event_less);
      if (at != prof.end() && !load_event_less(e, *at)) {
        // Of two +1 events at one time with `after` 1 and 2, the first is erased and the second
        // drops to 1, whichever task each came from.
        for (auto it = prof.erase(at); it != prof.end(); ++it) it->after -= e.delta;
      }
    }
  }
}

// Expects an unplaced task, since a second insertion would list it twice, and values without
// kEmptySlot, since each one is used as a timeline index.
void restore_placement(SearchState& s, std::uint32_t task, std::span<const std::uint32_t> values, double start) {
  const ScheduleModel& m = *s.model;
  s.plan.starts[task] = start;
  std::span<std::uint32_t> block = task_slots(s.plan, m, task);
  const std::size_t n = std::min(values.size(), block.size());
  std::copy_n(values.begin(), n, block.begin());
  for (std::size_t i = 0; i < n; ++i) timeline_insert(s, values[i], task);
  const ScheduleTask& t = m.tasks[task];
  for (std::uint32_t p = t.participantsFirst; p < t.participantsEnd; ++p) timeline_insert(s, m.participants[p], task);
}

void unplace_task(SearchState& s, std::uint32_t task) {
  // Makes the call harmless for an unplaced task, which undo_changes and enforce_all_or_nothing
  // rely on.
  if (!is_placed(s.plan, task)) return;
  const ScheduleModel& m = *s.model;
  std::span<std::uint32_t> block = task_slots(s.plan, m, task);
  for (std::uint32_t v : block) {
    if (v != kEmptySlot) timeline_remove(s, v, task);
  }
  const ScheduleTask& t = m.tasks[task];
  for (std::uint32_t p = t.participantsFirst; p < t.participantsEnd; ++p) timeline_remove(s, m.participants[p], task);
  std::fill(block.begin(), block.end(), kEmptySlot);
  s.plan.starts[task] = std::numeric_limits<double>::quiet_NaN();
}

void record_undo(SearchState& s, std::uint32_t task) {
  // Later changes to the same task are not logged, as undoing needs the placement from before the
  // first one.
  if (!s.recording || s.touched[task] != 0) return;
  s.touched[task] = 1;
  std::span<const std::uint32_t> block = task_slots(std::as_const(s.plan), *s.model, task);
  s.undo.push_back(SearchState::UndoEntry{s.plan.starts[task], task, std::vector<std::uint32_t>(block.begin(), block.end())});
}

PlanSnapshot take_snapshot(const SearchState& s) { return PlanSnapshot{s.plan.starts, s.plan.slots}; }

void restore_snapshot(SearchState& s, const PlanSnapshot& snap) {
  const ScheduleModel& m = *s.model;
  // restore_placement only adds to sequences and work, so it has to start from an empty plan.
  s.plan = plan_new(m);
  for (std::uint32_t i = 0; i < m.tasks.size(); ++i) {
    if (std::isnan(snap.starts[i])) continue;
    const ScheduleTask& t = m.tasks[i];
    restore_placement(s, i, std::span<const std::uint32_t>(snap.slots).subspan(t.needSlotBase, t.needSlotLength),
                      snap.starts[i]);
  }
}

void settle_as_restored(SearchState& s) {
  const ScheduleModel& m = *s.model;
  SchedulePlan& p = s.plan;
  // Floating-point sums depend on their order: 0.1 + 0.2 + 0.3 and 0.3 + 0.2 + 0.1 differ in the
  // last bit.
  std::fill(p.work.begin(), p.work.end(), 0.0);
  for (std::uint32_t i = 0; i < m.tasks.size(); ++i) {
    if (!is_placed(p, i)) continue;
    const ScheduleTask& t = m.tasks[i];
    for (std::uint32_t v : task_slots(std::as_const(p), m, i)) {
      if (v != kEmptySlot) p.work[v] += t.duration;
    }
    for (std::uint32_t q = t.participantsFirst; q < t.participantsEnd; ++q) p.work[m.participants[q]] += t.duration;
  }
}

void enforce_all_or_nothing(SearchState& s) {
  const ScheduleModel& m = *s.model;
  for (const ScheduleRule& r : m.rules) {
    if (r.kind != RuleKind::AllOrNothing || r.soft) continue;
    std::size_t placed = 0;
    for (std::uint32_t t : r.members) placed += is_placed(s.plan, t) ? 1 : 0;
    // A hard rule with two of three members placed loses both; with none or all placed it is
    // already met.
    if (placed == 0 || placed == r.members.size()) continue;
    for (std::uint32_t t : r.members) {
      record_undo(s, t);
      unplace_task(s, t);
    }
  }
}

std::vector<std::uint32_t> placed_tasks(const SearchState& s, std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = from; i < to; ++i) {
    if (is_placed(s.plan, i)) out.push_back(i);
  }
  return out;
}

std::vector<std::uint32_t> placeable_tasks(const ScheduleModel& m, std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  // Without the test, an empty range with to below from would wrap to a huge unsigned size.
  out.reserve(to > from ? to - from : 0);
  for (std::uint32_t i = from; i < to; ++i) {
    if (m.tasks[i].precheck == kNoPrecheck) out.push_back(i);
  }
  return out;
}

void undo_changes(SearchState& s) {
  s.recording = false;
  std::vector<SearchState::UndoEntry> log = std::move(s.undo);
  s.undo.clear();
  // First every logged task leaves its present place, then those that had a start go back. Work
  // reached by subtracting and adding again may differ from the earlier sum in its last bits.
  for (const SearchState::UndoEntry& e : log) unplace_task(s, e.task);
  for (const SearchState::UndoEntry& e : log) {
    s.touched[e.task] = 0;
    if (!std::isnan(e.start)) restore_placement(s, e.task, e.slots, e.start);
  }
}

void keep_changes(SearchState& s) {
  std::vector<SearchState::UndoEntry> log = std::move(s.undo);
  s.undo.clear();
  // A flag left set would keep the next recording from logging this task.
  for (const SearchState::UndoEntry& e : log) s.touched[e.task] = 0;
  s.recording = false;
}

}  // namespace qdb
