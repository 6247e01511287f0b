// What the constraint rules measure over hand-built plans (hard and soft
// amounts, periods, curves per group) and the per-timeline limits placement
// asks about.
#include <gtest/gtest.h>

#include "query/gds/schedule/rule_eval.h"
#include "schedule_fixture.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using namespace schedule_test;

struct Placed {
  std::uint32_t task;
  std::vector<std::uint32_t> lines;
  double start;
};

// The tables below fill a Scene by position, so the order of these members is part of each case. A
// member added in the middle would shift the values after it.
struct Scene {
  std::vector<double> durations = {60, 60, 60};
  std::uint32_t count = 1;  // how many of A, B, C each task needs
  // In the tables {} gives an empty optional here, which leaves A without a window list. That
  // differs from a list holding no windows, which would leave A with no availability at all.
  std::optional<std::vector<AvailabilityWindow>> windows_a;
  double changeover_a = 0;
  Value rule;
  std::vector<Placed> placed;
};

// Builds a model whose single constraint is the scene's rule and puts the placements straight into
// a new state. No search runs, and restore_placement does not refuse a placement that breaks the
// rule, so a case can hold 120 minutes of work under a limit of 90.
std::pair<std::shared_ptr<const ScheduleModel>, std::unique_ptr<SearchState>> stage(const Scene& sc) {
  ScheduleInput in;
  TimelineInput a = resource("A", sc.windows_a);
  a.changeover = sc.changeover_a;
  in.timelines = {a, resource("B"), resource("C")};
  in.horizon = {{0, 100000}};
  for (std::size_t i = 0; i < sc.durations.size(); ++i) {
    // Each task may use A, B or C, so the lines of a case are free to choose as long as their
    // number matches the scene's count.
    in.tasks.push_back(task("t" + std::to_string(i), sc.durations[i], {need({0, 1, 2}, sc.count)}));
  }
  auto m = build(std::move(in), options({{"constraints", list({sc.rule})}}));
  auto s = std::make_unique<SearchState>(m);
  for (const Placed& p : sc.placed) restore_placement(*s, p.task, p.lines, p.start);
  return {m, std::move(s)};
}

// Scores the one rule of each scene as a hard and a soft amount. A rule with a penalty or a curve
// reports its excess as soft. The penalty is not multiplied in here: 120 minutes against a maxWork
// of 90 give 30 with a penalty of 3, not 90.
TEST(ScheduleRuleEval, AmountsOfEachKind) {
  // The steps tell the two ways of summing apart. A and B each work 70 against 60, an excess of 10
  // that the curve turns into 1, so the rule gives 2. The summed excess of 20 would reach the
  // second step and give 10.
  const Value two_steps = list({list({num(10), num(1)}), list({num(20), num(10)})});
  const Value three_days = Value::null();
  struct Case {
    std::string what;
    Scene scene;
    // At most one of the two is above zero in a case, so an amount booked on the wrong side fails
    // both checks.
    double hard, soft;
  };
  // Precedence: t0 ends at 10 and t1 starts at 35, a gap of 25 and so 5 over maxGap; t1 ends at 45
  // and t2 starts at 48, a gap of 3 and so 7 under minGap; the unplaced t3 adds nothing, which
  // makes 12. For minTasks the first day holds both tasks and the two empty days lack 2 each, so
  // 4. Idle time is the gap from 60 to 90 less the changeover of 10, so 20.
  const std::vector<Case> cases = {
      {"hard maxWork is kept by placement, not scored",
       {{60, 60}, 1, {}, 0, rule({{"type", str("maxWork")}, {"resources", members({"A"})}, {"amount", num(90)}}),
        {{0, {0}, 0}, {1, {0}, 60}}},
       0, 0},
      {"soft maxWork",
       {{60, 60}, 1, {}, 0,
        rule({{"type", str("maxWork")}, {"resources", members({"A"})}, {"amount", num(90)}, {"penalty", num(3)}}),
        {{0, {0}, 0}, {1, {0}, 60}}},
       0, 30},
      {"hard minTasks per day counts empty days of the windows",
       {{60, 60}, 1, std::vector{window(0, 600), window(1440, 2040), window(2880, 3480)}, 0,
        rule({{"type", str("minTasks")}, {"resources", members({"A"})}, {"count", num(2)}, {"period", num(1440)}}),
        {{0, {0}, 0}, {1, {0}, 100}}},
       4, 0},
      {"a window over more than 4097 periods adds no empty periods",
       {{60}, 1, std::vector{window(0, 5000)}, 0,
        rule({{"type", str("minTasks")}, {"resources", members({"A"})}, {"count", num(1)}, {"period", num(1)}}),
        {}},
       0, 0},
      {"a window ending at a period boundary stays in its period",
       {{60}, 1, std::vector{window(0, 1440)}, 0,
        rule({{"type", str("minTasks")}, {"resources", members({"A"})}, {"count", num(1)}, {"period", num(1440)}}),
        {}},
       1, 0},
      {"soft minWork is soft",
       {{60}, 1, {}, 0,
        rule({{"type", str("minWork")}, {"resources", members({"B"})}, {"amount", num(100)}, {"penalty", num(1)}}),
        {{0, {1}, 0}}},
       0, 40},
      {"maxContinuous bridges a gap shorter than the break",
       {{60, 60}, 1, {}, 0,
        rule({{"type", str("maxContinuous")}, {"resources", members({"A"})}, {"amount", num(100)},
              {"breakLength", num(15)}, {"penalty", num(1)}}),
        {{0, {0}, 0}, {1, {0}, 70}}},
       0, 30},
      {"maxContinuous breaks at the break length",
       {{60, 60}, 1, {}, 0,
        rule({{"type", str("maxContinuous")}, {"resources", members({"A"})}, {"amount", num(100)},
              {"breakLength", num(10)}, {"penalty", num(1)}}),
        {{0, {0}, 0}, {1, {0}, 70}}},
       0, 0},
      {"precedence gaps outside [minGap, maxGap]",
       {{10, 10, 10, 10}, 1, {}, 0,
        rule({{"type", str("precedence")}, {"tasks", members({"t0", "t1", "t2", "t3"})}, {"minGap", num(10)},
              {"maxGap", num(20)}, {"penalty", num(1)}}),
        {{0, {0}, 0}, {1, {1}, 35}, {2, {2}, 48}}},
       0, 12},
      {"sameResource over A, A, B",
       {{10, 10, 10}, 1, {}, 0, rule({{"type", str("sameResource")}, {"tasks", members({"t0", "t1", "t2"})}, {"penalty", num(1)}}),
        {{0, {0}, 0}, {1, {0}, 20}, {2, {1}, 0}}},
       0, 1},
      {"differentResources over A, A, B",
       {{10, 10, 10}, 1, {}, 0,
        rule({{"type", str("differentResources")}, {"tasks", members({"t0", "t1", "t2"})}, {"penalty", num(1)}}),
        {{0, {0}, 0}, {1, {0}, 20}, {2, {1}, 0}}},
       0, 1},
      {"sameResource over A, B, C",
       {{10, 10, 10}, 1, {}, 0, rule({{"type", str("sameResource")}, {"tasks", members({"t0", "t1", "t2"})}, {"penalty", num(1)}}),
        {{0, {0}, 0}, {1, {1}, 0}, {2, {2}, 0}}},
       0, 2},
      {"sameStart spread",
       {{10, 10, 10}, 1, {}, 0, rule({{"type", str("sameStart")}, {"tasks", members({"t0", "t1", "t2"})}, {"penalty", num(1)}}),
        {{0, {0}, 5}, {1, {1}, 12}}},
       0, 7},
      {"allOrNothing with one of three placed",
       {{10, 10, 10}, 1, {}, 0, rule({{"type", str("allOrNothing")}, {"tasks", members({"t0", "t1", "t2"})}, {"penalty", num(1)}}),
        {{0, {0}, 0}}},
       0, 2},
      {"together over A, B, C with a task holding A and B",
       {{10}, 2, {}, 0, rule({{"type", str("together")}, {"resources", members({"A", "B", "C"})}, {"penalty", num(1)}}),
        {{0, {0, 1}, 0}}},
       0, 1},
      {"notTogether over A, B, C with a task holding all three",
       {{10}, 3, {}, 0, rule({{"type", str("notTogether")}, {"resources", members({"A", "B", "C"})}, {"penalty", num(1)}}),
        {{0, {0, 1, 2}, 0}}},
       0, 2},
      {"idle time in one window, less the changeover",
       {{60, 30}, 1, std::vector{window(0, 200)}, 10, rule({{"type", str("idle")}, {"resources", members({"A"})}, {"penalty", num(1)}}),
        {{0, {0}, 0}, {1, {0}, 90}}},
       0, 20},
      {"no idle time across two windows",
       {{60, 30}, 1, std::vector{window(0, 70), window(80, 200)}, 10,
        rule({{"type", str("idle")}, {"resources", members({"A"})}, {"penalty", num(1)}}), {{0, {0}, 0}, {1, {0}, 90}}},
       0, 0},
      {"a curve sees each group's amount, not the sum",
       {{70, 70}, 1, {}, 0,
        rule({{"type", str("maxWork")}, {"resources", members({"A", "B"})}, {"amount", num(60)}, {"curve", two_steps}}),
        {{0, {0}, 0}, {1, {1}, 0}}},
       0, 2},
  };
  for (const Case& c : cases) {
    auto [m, s] = stage(c.scene);
    ASSERT_TRUE(m) << c.what;
    // The rule list has one entry because stage() passes one constraint, so index 0 is the scene's
    // rule.
    const RuleAmounts a = evaluate_rule(*s, m->rules[0]);
    // Exact comparison of doubles works here because the amounts are sums and differences of small
    // whole numbers. A case with fractional minutes may need a tolerance.
    EXPECT_EQ(a.hard, c.hard) << c.what;
    EXPECT_EQ(a.soft, c.soft) << c.what;
  }
}

// Asks whether a task may start on timeline A at a given time beside what is already placed. The
// candidate is not placed first; the check has to count it in by itself. The answer names the type
// of the broken rule, or is empty when the start is allowed.
TEST(ScheduleRuleEval, LimitsAtACandidateStart) {
  struct Case {
    std::string what;
    Value rule;
    std::vector<Placed> placed;
    // The candidate, which the cases leave out of placed so that it is not counted twice.
    std::uint32_t task;
    double start;
    std::optional<std::string_view> broken;
  };
  // Tasks last 60 minutes. With one task at 0, maxWork sees 60 + 60 = 120, which breaks 100 but
  // not 120, as the limit itself is still allowed. A start at 150 ends at 210, past the maxSpan of
  // 200. A start at 70 leaves a gap of 10, less than the break of 30, so the stretch is 130
  // against 100.
  const std::vector<Case> cases = {
      {"maxWork", rule({{"type", str("maxWork")}, {"resources", members({"A"})}, {"amount", num(100)}}),
       {{0, {0}, 0}}, 1, 100, "maxWork"},
      {"maxWork at exactly the amount", rule({{"type", str("maxWork")}, {"resources", members({"A"})}, {"amount", num(120)}}),
       {{0, {0}, 0}}, 1, 100, std::nullopt},
      {"maxTasks", rule({{"type", str("maxTasks")}, {"resources", members({"A"})}, {"count", num(1)}}),
       {{0, {0}, 0}}, 1, 500, "maxTasks"},
      {"maxTasks counts the same day only",
       rule({{"type", str("maxTasks")}, {"resources", members({"A"})}, {"count", num(1)}, {"period", num(1440)}}),
       {{0, {0}, 0}}, 1, 1440, std::nullopt},
      {"maxSpan", rule({{"type", str("maxSpan")}, {"resources", members({"A"})}, {"amount", num(200)}}),
       {{0, {0}, 0}}, 1, 150, "maxSpan"},
      // over no other task the span is the task's own length
      {"maxSpan of a lone task", rule({{"type", str("maxSpan")}, {"resources", members({"A"})}, {"amount", num(50)}}),
       {}, 1, 0, "maxSpan"},
      {"maxContinuous", rule({{"type", str("maxContinuous")}, {"resources", members({"A"})}, {"amount", num(100)},
                              {"breakLength", num(30)}}),
       {{0, {0}, 0}}, 1, 70, "maxContinuous"},
      {"soft rules never limit",
       rule({{"type", str("maxTasks")}, {"resources", members({"A"})}, {"count", num(0)}, {"penalty", num(1)}}),
       {{0, {0}, 0}}, 1, 500, std::nullopt},
      {"another timeline's rule", rule({{"type", str("maxTasks")}, {"resources", members({"B"})}, {"count", num(0)}}),
       {}, 1, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // The defaults of Scene supply the three tasks of 60 minutes, and A has no window list and no
    // changeover, so the rule alone decides.
    Scene sc;
    sc.rule = c.rule;
    sc.placed = c.placed;
    auto [m, s] = stage(sc);
    ASSERT_TRUE(m) << c.what;
    // The 0 is timeline A. A rule over B therefore has to stay silent, even with a count of 0.
    EXPECT_EQ(rule_limit_violation(*s, 0, c.task, c.start), c.broken) << c.what;
  }
}

// Days are cut at local midnight, not at UTC midnight. Both tasks can go on A alone, and the rule
// allows one task a day there.
TEST(ScheduleRuleEval, DailyPeriodsFollowTheAxisOffset) {
  ScheduleInput in;
  in.timelines = {resource("A")};
  in.horizon = {{0, 10000}};
  in.tasks = {task("a", 10, {need({0})}), task("b", 10, {need({0})})};
  const ValueMap opts = options({{"constraints", list({rule({{"type", str("maxTasks")},
                                                             {"resources", members({"A"})},
                                                             {"count", num(1)},
                                                             {"period", num(1440)}})})}});
  // at +02:00, 1380 UTC minutes are 01:00 on the next local day
  auto m = schedule_model_build(nullptr, in, opts, TimeAxisKind::date_time(7200));
  ASSERT_TRUE(m);
  // The state shares ownership of a const model, so the built model is moved into a shared
  // pointer. The result m is not to be read after this.
  auto shared = std::make_shared<const ScheduleModel>(std::move(*m));
  SearchState s(shared);
  const std::uint32_t a[] = {0};
  restore_placement(s, 0, a, 1300);  // 23:40 local
  // With the offset of 120 minutes, 1300 becomes 1420 on day 0 and 1380 becomes 1500 on day 1, so
  // the two starts do not share a day. Without the offset both would be on day 0 and the rule
  // would be reported.
  EXPECT_EQ(rule_limit_violation(s, 0, 1, 1380), std::nullopt);
  // 1310 becomes 1430, still day 0, where one task already stands.
  EXPECT_EQ(rule_limit_violation(s, 0, 1, 1310), std::optional<std::string_view>("maxTasks"));
  // Converting a NaN or a double beyond the integer's range is undefined in C++, so period_bucket
  // has to settle these inputs itself: NaN goes to period 0 and a huge time to the largest period.
  EXPECT_EQ(period_bucket(std::nan(""), 0, 1440), 0);
  EXPECT_EQ(period_bucket(1e300, 0, 1), std::numeric_limits<std::int64_t>::max());
}

TEST(ScheduleRuleEval, LongestStretch) {
  struct Case {
    std::vector<std::pair<double, double>> iv;
    double brk, longest;
  };
  // The third case is out of order and still merges to 0 to 130, as the gap of 10 is below 15. In
  // the last case the interval 10 to 20 lies inside 0 to 100 and must not pull the end back: the
  // gap to 105 is then 5, and the stretch runs to 110.
  const std::vector<Case> cases = {
      {{}, 10, 0},
      {{{5, 25}}, 10, 20},
      {{{70, 130}, {0, 60}}, 15, 130},
      {{{0, 60}, {70, 130}}, 10, 60},  // a break of exactly the length ends the stretch
      {{{0, 100}, {10, 20}, {105, 110}}, 10, 110},
  };
  // The copy gives longest_stretch a vector that is not const, as cases itself is.
  for (Case c : cases) EXPECT_EQ(longest_stretch(c.iv, c.brk), c.longest);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
