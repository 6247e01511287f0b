// Plan scoring over hand-built plans (each tier's edge cases), the strict
// comparison, and the audit rows of a built model.
#include <gtest/gtest.h>

#include "query/gds/schedule/score.h"
#include "schedule_fixture.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using namespace schedule_test;

double tier(const PlanScore& s, ObjectiveTier t) { return s.tiers[static_cast<std::size_t>(t)]; }

TEST(ScheduleScore, TiersOfAHandBuiltPlan) {
  ScheduleInput in;
  TimelineInput a = resource("A", std::vector{AvailabilityWindow{0, 100, 2}, window(100, 500)});
  a.costRate = 1;
  a.fixedCost = 7;
  TimelineInput b = resource("B");
  b.fixedCost = 100;  // never used: never paid
  TimelineInput walk = participant("P");
  walk.travels = true;
  walk.fixedCost = 1000;
  in.timelines = {a, b, walk, resource("C")};
  in.horizon = {{0, 1000}};
  TaskInput t0 = task("t0", 10, {need({0, 1})});
  t0.needs[0].candidates[0] = {0, 3, 0.5};
  t0.target = 20;  // placed at its target: counts 0 in the mean
  t0.participants = {2};
  TaskInput t1 = task("t1", 20, {need({0})});
  t1.target = 100;
  t1.participants = {2};
  t1.lateWeight = 2;
  TaskInput idle = task("idle", 5, {need({1})});
  idle.priority = 0;
  TaskInput left = task("left", 5, {need({1})});
  left.priority = 3;
  left.baselineStart = 0;
  TaskInput kept = task("kept", 5, {need({3})});
  kept.baselineStart = 400;
  kept.baselineResources = std::vector<std::uint32_t>{3};
  TaskInput moved = task("moved", 5, {need({3})});
  moved.baselineStart = 400;  // at its baseline start, on another timeline than listed
  moved.baselineResources = std::vector<std::uint32_t>{0};
  in.tasks = {t0, t1, idle, left, kept, moved};
  in.travel = {{0, 1, 15, 2000.0}};
  auto m = build(in, options({{"distanceWeight", num(2)}, {"workloadWeight", num(0.5)}}));
  ASSERT_TRUE(m);
  SearchState s(m);
  const std::uint32_t on_a[] = {0};
  const std::uint32_t on_c[] = {3};
  restore_placement(s, 0, on_a, 20);
  restore_placement(s, 1, on_a, 130);
  restore_placement(s, 4, on_c, 400);
  restore_placement(s, 5, on_c, 400);
  const PlanScore sc = score_plan(s);
  EXPECT_EQ(sc.placed, 4u);
  EXPECT_EQ(sc.unplaced, 2u);
  EXPECT_EQ(tier(sc, ObjectiveTier::Unassigned), 3);  // priority 0 adds nothing
  EXPECT_EQ(tier(sc, ObjectiveTier::Stability), 2);   // left (unplaced) and moved
  EXPECT_EQ(tier(sc, ObjectiveTier::Drift), (0 + 2 * 30) / 2.0);
  // participant travel between t0 and t1: 15 + 2000 * 2 / 1000
  EXPECT_EQ(tier(sc, ObjectiveTier::Travel), 19);
  // t0: candidate 3 + 10 at the window's rate 2; t1: 20 at A's own rate 1
  // (the second window has none); fixed costs of A and C once each
  EXPECT_EQ(tier(sc, ObjectiveTier::Cost), 3 + 20 + 20 + 7 + 0);
  EXPECT_EQ(tier(sc, ObjectiveTier::Affinity), -0.5);
  EXPECT_EQ(tier(sc, ObjectiveTier::Workload), (30 - 10) * 0.5);  // A 30, C 10; P left out

  // a tier left out of the objective reads 0; the counts stay
  auto narrow = build(in, options({{"objective", list({str("unassigned")})}}));
  SearchState n(narrow);
  restore_placement(n, 0, on_a, 20);
  const PlanScore ns = score_plan(n);
  EXPECT_EQ(tier(ns, ObjectiveTier::Cost), 0);
  EXPECT_EQ(tier(ns, ObjectiveTier::Stability), 0);
  EXPECT_EQ(ns.placed, 1u);
}

TEST(ScheduleScore, StrictComparison) {
  const std::vector<std::uint64_t> objective = {1, 4};
  auto with = [](double unassigned, double drift) {
    PlanScore s;
    s.tiers[1] = unassigned;
    s.tiers[4] = drift;
    return s;
  };
  struct Case {
    PlanScore a, b;
    bool better;
  };
  const std::vector<Case> cases = {
      {with(0, 5), with(1, 0), true},
      {with(1, 0), with(0, 5), false},
      {with(0, 5), with(0, 5.0000005), false},  // equal within 1e-6 both ways
      {with(0, 5.0000005), with(0, 5), false},
      {with(0, 4), with(0, 5), true},
      {with(std::nan(""), 4), with(0, 5), true},  // a NaN tier decides nothing
  };
  for (const Case& c : cases) EXPECT_EQ(score_better(c.a, c.b, objective), c.better);
}

TEST(ScheduleScore, AuditRows) {
  ScheduleInput in;
  in.timelines = {resource("touching", std::vector{window(0, 60), window(60, 120)}),
                  resource("overlap", std::vector{window(0, 60), window(59.5, 120)}),
                  resource("closed", std::vector<AvailabilityWindow>{}),
                  participant("nobody", std::vector<AvailabilityWindow>{})};
  TaskInput empty = task("empty", 30);
  empty.earliest = 100;
  empty.latest = 110;
  in.tasks = {task("fine", 10), empty, task("unserved", 10, {need({})})};
  auto m = build(in);
  ASSERT_TRUE(m);
  const ProcedureOutput out = schedule_violation_rows(*m, [](const ScheduleElement& e) { return e.value(); });
  EXPECT_EQ(out.columns, (std::vector<std::string>{"kind", "task", "timeline", "message"}));
  std::vector<std::string> rows;
  for (const auto& r : out.rows) {
    auto shown = [](const Value& v) { return v.is_null() ? std::string("null") : std::string(v.as_string()); };
    rows.push_back(fmt::format("{}|{}|{}|{}", r[0].as_string(), shown(r[1]), shown(r[2]), r[3].as_string()));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "OverlappingAvailability|null|overlap|availability windows overlap; the timeline is still "
                      "booked within its units",
                      "NoAvailability|null|closed|resource has no availability window",
                      "EmptyTaskWindow|empty|null|earliest, latest, fixedStart and maxDrift leave no start time",
                      "NoEligibleResource|unserved|null|a need has no eligible resource",
                  }));
  ScheduleInput clean;
  clean.timelines = {resource("A")};
  const ProcedureOutput none = schedule_violation_rows(*build(clean), [](const ScheduleElement& e) { return e.value(); });
  EXPECT_EQ(none.columns.size(), 4u);
  EXPECT_TRUE(none.rows.empty());
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
