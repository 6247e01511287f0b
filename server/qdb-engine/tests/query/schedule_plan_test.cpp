// The schedule plan and its undo log: sequence order, the operations' edge
// cases, all-or-nothing enforcement, and a seeded model test of changes,
// undo, keep, snapshot and restore against plain copies of the plan.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "query/gds/schedule/plan.h"
#include "schedule_fixture.h"
#include "test_seed.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using namespace schedule_test;

// Drives the plan operations on one small model and compares the result with what plain data says
// it should be. The first three tests use hand-picked placements for ordering, undo and group
// enforcement, and the last applies random changes and compares against full copies of the plan.
// The tests share small_model for input, same_plan for exact equality and broken_invariant, which
// rebuilds sequences and work from the starts and slots alone. The undo tests follow one order:
// switch recording on, log a task before changing it, then undo or keep.
std::shared_ptr<const ScheduleModel> small_model(std::vector<Value> rules = {}) {
  ScheduleInput in;
  in.timelines = {resource("A"), resource("B"), resource("C"), participant("P"), participant("Q")};
  for (int i = 0; i < 8; ++i) {
    TaskInput t = task("t" + std::to_string(i), 5 + i, {need({0, 1, 2}, 1 + (i % 2))});
    // Participants are timeline indexes: 3 is P and 4 is Q. Tasks 0, 3 and 6 involve P, tasks 1
    // and 5 involve both, and for eight tasks the two conditions never meet, so neither assignment
    // overwrites the other.
    if (i % 3 == 0) t.participants = {3};
    if (i % 4 == 1) t.participants = {3, 4};
    in.tasks.push_back(std::move(t));
  }
  return build(std::move(in), options({{"constraints", Value::list(std::move(rules))}}));
}

bool same_plan(const SchedulePlan& a, const SchedulePlan& b) {
  if (a.starts.size() != b.starts.size()) return false;
  for (std::size_t i = 0; i < a.starts.size(); ++i) {
    // Starts are compared by their bits because an unplaced task has a NaN start, and NaN is never
    // equal to itself under ==. With plain comparison, two identical plans holding an unplaced
    // task would count as different.
    if (std::bit_cast<std::uint64_t>(a.starts[i]) != std::bit_cast<std::uint64_t>(b.starts[i])) return false;
  }
  return a.slots == b.slots && a.sequences == b.sequences && a.work == b.work;
}

// The invariants every operation keeps.
std::string broken_invariant(const SearchState& s) {
  const ScheduleModel& m = *s.model;
  const SchedulePlan& p = s.plan;
  std::vector<std::vector<std::uint32_t>> expect(m.timelines.size());
  for (std::uint32_t i = 0; i < m.tasks.size(); ++i) {
    const auto block = task_slots(p, m, i);
    const bool placed = is_placed(p, i);
    for (std::uint32_t v : block) {
      // Both sides are booleans, so equality means a mismatch: an empty slot in a placed task, or
      // a filled slot in an unplaced one.
      if ((v == kEmptySlot) == placed) return fmt::format("task {} block does not match its start", i);
      if (placed) expect[v].push_back(i);
    }
    if (placed) {
      // Participants hold no slots, but a placed task occupies their timelines too, so it is
      // expected in those sequences as well.
      for (std::uint32_t k = m.tasks[i].participantsFirst; k < m.tasks[i].participantsEnd; ++k) {
        expect[m.participants[k]].push_back(i);
      }
    }
  }
  for (std::size_t tl = 0; tl < expect.size(); ++tl) {
    std::sort(expect[tl].begin(), expect[tl].end(), [&](std::uint32_t a, std::uint32_t b) {
      return p.starts[a] < p.starts[b] || (p.starts[a] == p.starts[b] && a < b);
    });
    if (expect[tl] != p.sequences[tl]) return fmt::format("timeline {} sequence is wrong", tl);
    double w = 0;
    for (std::uint32_t t : expect[tl]) w += m.tasks[t].duration;
    // Exact comparison of doubles works here because the model's durations are whole numbers from
    // 5 to 12. Their sums carry no rounding, whatever order of additions and removals led to the
    // stored total.
    if (w != p.work[tl]) return fmt::format("timeline {} work is wrong", tl);
  }
  return {};
}

TEST(SchedulePlan, SequencesStayInStartThenIndexOrder) {
  SearchState s(small_model());
  const std::uint32_t a[] = {0};
  const std::uint32_t b[] = {0, 1};
  restore_placement(s, 3, b, 10);  // inserted before task 1 at the same start
  restore_placement(s, 1, b, 10);
  restore_placement(s, 2, a, 5);
  EXPECT_EQ(s.plan.sequences[0], (std::vector<std::uint32_t>{2, 1, 3}));
  EXPECT_EQ(broken_invariant(s), "");
  // removing a task that is not there changes nothing
  const SchedulePlan before = s.plan;
  timeline_remove(s, 2, 3);
  unplace_task(s, 0);
  EXPECT_TRUE(same_plan(before, s.plan));
  // The result is in task index order, unlike the start order 2, 1, 3 of the sequence above.
  EXPECT_EQ(placed_tasks(s, 0, 8), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(SchedulePlan, UndoKeepsOnlyTheFirstPlacement) {
  SearchState s(small_model());
  const std::uint32_t a[] = {0};
  const std::uint32_t c[] = {2};
  restore_placement(s, 0, a, 1);
  s.recording = true;
  // The log entry has to be taken while task 0 still stands at its old place; after the unplacing
  // there would be no placement left to remember.
  record_undo(s, 0);
  unplace_task(s, 0);
  restore_placement(s, 0, c, 50);
  record_undo(s, 0);  // touched: nothing more is kept
  ASSERT_EQ(s.undo.size(), 1u);
  EXPECT_EQ(s.undo[0].start, 1);
  EXPECT_EQ(s.undo[0].slots, std::vector<std::uint32_t>{0});
  // The task now stands on timeline 2 at 50, and undo must take it back to timeline 0 at 1. It
  // also ends the recording and clears the touched marks, which the checks below rely on.
  undo_changes(s);
  EXPECT_EQ(s.plan.starts[0], 1);
  EXPECT_EQ(s.plan.sequences[0], std::vector<std::uint32_t>{0});
  EXPECT_TRUE(s.plan.sequences[2].empty());
  EXPECT_FALSE(s.recording);
  EXPECT_EQ(s.touched[0], 0);
  // with recording off nothing is logged
  record_undo(s, 0);
  EXPECT_TRUE(s.undo.empty());
}

TEST(SchedulePlan, AllOrNothingUnplacesOnlyHardPartialGroups) {
  auto rules = std::vector<Value>{
      rule({{"type", str("allOrNothing")}, {"tasks", members({"t0", "t2"})}}),
      rule({{"type", str("allOrNothing")}, {"tasks", members({"t4", "t6"})}, {"penalty", num(1)}}),
      rule({{"type", str("allOrNothing")}, {"tasks", members({"t5", "t7"})}}),
  };
  // Tasks 5 and 7 form a hard group with neither member placed. It is already consistent, so it
  // must add nothing to the log.
  SearchState s(small_model(rules));
  const std::uint32_t a[] = {0};
  restore_placement(s, 0, a, 0);   // partial hard group
  restore_placement(s, 4, a, 20);  // partial soft group
  s.recording = true;
  enforce_all_or_nothing(s);
  EXPECT_FALSE(is_placed(s.plan, 0));
  EXPECT_TRUE(is_placed(s.plan, 4));
  ASSERT_EQ(s.undo.size(), 2u);  // both listed tasks, in list order
  EXPECT_EQ(s.undo[0].task, 0u);
  EXPECT_EQ(s.undo[1].task, 2u);
  // Task 2 was never placed, yet it is logged as a member of the broken group, and its NaN start
  // records that it was unplaced.
  EXPECT_TRUE(std::isnan(s.undo[1].start));
  EXPECT_EQ(broken_invariant(s), "");
}

TEST(SchedulePlan, SeededChangesUndoAndSnapshotsMatchPlainCopies) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(fmt::format("QDB_TEST_SEED={}", seed));
  std::mt19937_64 rng(seed);
  auto model = small_model();
  SearchState s(model);
  const ScheduleModel& m = *model;
  std::vector<std::pair<SchedulePlan, PlanSnapshot>> snaps;
  auto random_change = [&]() {
    const auto t = static_cast<std::uint32_t>(rng() % m.tasks.size());
    // Logged before the change, as undo needs. When one round draws the same task twice, the first
    // entry is the one that must win.
    record_undo(s, t);
    if (is_placed(s.plan, t) && rng() % 2 == 0) {
      unplace_task(s, t);
      return;
    }
    // A placed task is taken off its timelines before it is placed anew. For an unplaced task this
    // call changes nothing.
    unplace_task(s, t);
    std::vector<std::uint32_t> lines = {0, 1, 2};
    std::shuffle(lines.begin(), lines.end(), rng);
    // Cutting a shuffled list to the number of slots gives distinct resources, so a task needing
    // two never gets the same one twice.
    lines.resize(m.tasks[t].needSlotLength);
    // whole minutes, often equal, so that ties are exercised
    restore_placement(s, t, lines, static_cast<double>(rng() % 6) * 5);
  };
  for (int step = 0; step < 2000; ++step) {
    switch (rng() % 4) {
      case 0:
      case 1: {  // one iteration: changes, then undo or keep
        const SchedulePlan before = s.plan;
        s.recording = true;
        for (int k = 0, n = 1 + static_cast<int>(rng() % 6); k < n; ++k) random_change();
        const SchedulePlan changed = s.plan;
        if (rng() % 2 == 0) {
          undo_changes(s);
          ASSERT_TRUE(same_plan(before, s.plan)) << "undo at step " << step;
        } else {
          keep_changes(s);
          ASSERT_TRUE(same_plan(changed, s.plan)) << "keep at step " << step;
        }
        ASSERT_TRUE(s.undo.empty());
        ASSERT_TRUE(std::all_of(s.touched.begin(), s.touched.end(), [](std::uint8_t b) { return b == 0; }));
        break;
      }
      // The plain copy and the snapshot describe the same moment, so the copy can later judge what
      // the snapshot restores.
      case 2: snaps.emplace_back(s.plan, take_snapshot(s)); break;
      case 3:
        if (!snaps.empty()) {
          const auto& [plain, snap] = snaps[rng() % snaps.size()];
          // Snapshots stay in the list, so one may be restored several times and out of order,
          // after many unrelated changes to the plan.
          restore_snapshot(s, snap);
          ASSERT_TRUE(same_plan(plain, s.plan)) << "restore at step " << step;
        }
        break;
    }
    ASSERT_EQ(broken_invariant(s), "") << "step " << step;
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
