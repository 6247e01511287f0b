// The scheduling model: time points on one axis, element identities, the
// option readers and their order, cost curves, rule parsing, and the build
// (horizon, windows, start ranges, prechecks, candidate filtering, slots,
// travel, set-ups) with its refusals of hostile sizes and numbers.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <functional>
#include <thread>

#include "query/gds/control/run_control.h"
#include "query/gds/schedule/model.h"
#include "schedule_fixture.h"
#include "value/temporal.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using namespace schedule_test;

// Takes the instant in epoch seconds and the offset in seconds. The offset does not move the
// instant, so two values with one epoch and different offsets must land on the same point.
Value dt(std::int64_t epoch, std::int32_t offset) { return Value::datetime(DateTimeVal{epoch, 0, offset, std::nullopt}); }

TEST(ScheduleTimeAxis, KindsMinutesAndMixing) {
  // The axis starts unset and the first value read fixes its kind. Integers and floats share the
  // Number kind, so 90 and 90.5 go together, while the date that follows is refused under the
  // label its caller passed.
  TimeAxis axis;
  EXPECT_EQ(*schedule_time_point(axis, Value::integer(90), "a"), 90.0);
  EXPECT_EQ(*schedule_time_point(axis, num(90.5), "b"), 90.5);
  EXPECT_EQ(axis->tag, TimeAxisKind::Tag::Number);
  auto mixed = schedule_time_point(axis, Value::date(DateVal{1}), "task 0: earliest");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().text(), "task 0: earliest: times mix numbers and temporal types, or different temporal types");

  // 2024-05-01T08:00+02:00 and 06:00Z are one instant; the axis keeps +02:00.
  TimeAxis z;
  const double a = *schedule_time_point(z, dt(1714543200, 7200), "x");
  const double b = *schedule_time_point(z, dt(1714543200, 0), "y");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, 1714543200.0 / 60.0);
  EXPECT_EQ(z->offset_seconds, 7200);
  EXPECT_EQ(axis_offset_minutes(z), 120.0);

  TimeAxis d;
  // Points are minutes: day 1 after the epoch is 1 * 1440.
  EXPECT_EQ(*schedule_time_point(d, Value::date(DateVal{1}), "x"), 1440.0);
  TimeAxis t;  // 23:00-02:00 lies at 1500 minutes, no wrap to the day
  // The offset is taken off the local time: 23 * 60 = 1380, less an offset of -120 minutes, gives
  // 1500.
  EXPECT_EQ(*schedule_time_point(t, Value::time(TimeVal{23LL * 3600 * 1'000'000'000, -7200}), "x"), 1500.0);

  struct Case {
    Value v;
    TimeAxis axis;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Value::null(), std::nullopt, "window start must be a number or a temporal value"},
      {str("8:00"), std::nullopt, "window start must be a number or a temporal value"},
      {num(std::numeric_limits<double>::infinity()), std::nullopt, "window start must be a finite number"},
      // the kind check comes first
      {num(std::nan("")), TimeAxisKind::date(),
       "window start: times mix numbers and temporal types, or different temporal types"},
  };
  for (const Case& c : cases) {
    // Reading a point can set the axis, so each case works on its own copy. An unset axis lets the
    // value's own check speak, and a date axis makes the kind check fail first.
    TimeAxis ax = c.axis;
    auto r = schedule_time_point(ax, c.v, "window start");
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(ScheduleElements, NodesValuesAndRuleNames) {
  // A map stands for a node when it has `_labels` and a non-negative `_id`. The two maps further
  // down show that an added `_type` or an id of -1 turns it back into a plain value.
  const Value node5 = map({{"_labels", list({})}, {"_id", Value::integer(5)}});
  EXPECT_TRUE(normalise_element(node5).is_node());
  EXPECT_EQ(element_identity_key(normalise_element(node5)), "n5");
  // value_identity_key reads a bare integer as a node id, so 5 and the node map with id 5 share
  // the key "n5". normalise_element does not do this, which is why the two functions part ways on
  // the plain 7 below.
  EXPECT_EQ(value_identity_key(Value::integer(5)), "n5");
  EXPECT_EQ(value_identity_key(node5), "n5");
  EXPECT_FALSE(normalise_element(map({{"_labels", list({})}, {"_type", str("R")}, {"_id", Value::integer(5)}})).is_node());
  EXPECT_FALSE(normalise_element(map({{"_labels", list({})}, {"_id", Value::integer(-1)}})).is_node());
  // a map-form element that is the plain Int 7 is a value, never node 7
  const ScheduleElement seven = normalise_element(Value::integer(7));
  EXPECT_FALSE(seven.is_node());
  EXPECT_NE(element_identity_key(seven), value_identity_key(Value::integer(7)));
}

TEST(ScheduleOptions, RefusalsInReadingOrder) {
  struct Case {
    std::vector<MapEntry> options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"objective", str("unassigned")}}, "expected a list"},
      {{{"objective", list({})}}, "objective must include `unassigned`"},
      {{{"objective", list({str("unassigned"), str("unassigned")})}}, "objective tier `unassigned` is listed twice"},
      {{{"objective", list({str("speed")})}},
       "unknown objective tier `speed`; the tiers are violations, unassigned, stability, penalty, drift, travel, cost, "
       "affinity, workload"},
      {{{"tolerances", map({{"drift", num(-1)}})}}, "tolerances must be non-negative"},
      {{{"tolerances", map({{"nope", num(1)}})}}, "unknown objective tier `nope`; the tiers are violations, "
                                                  "unassigned, stability, penalty, drift, travel, cost, affinity, workload"},
      // the value is tested before the key
      {{{"tolerances", map({{"nope", str("x")}})}}, "expected a number"},
      {{{"travelSpeedKmh", num(0)}}, "travelSpeedKmh must be positive"},
      {{{"destroyFraction", num(0)}}, "destroyFraction must be in (0,1]"},
      {{{"destroyFraction", num(1.5)}}, "destroyFraction must be in (0,1]"},
      {{{"finalTemperature", num(60)}}, "finalTemperature must not exceed initialTemperature"},
      {{{"driftExponent", num(0)}}, "driftExponent must be positive"},
      {{{"parameters", Value::null()}}, "expected a configuration/property map"},
      {{{"distanceWeight", Value::null()}}, "expected a number"},
      {{{"windowSlack", Value::duration(DurationVal{1, 0, 0, 0})}}, "windowSlack cannot use months; use days"},
      {{{"windowSlack", str("1h")}}, "windowSlack must be a number or a duration"},
      {{{"windowSlack", num(-5)}}, "windowSlack must be non-negative"},
      {{{"seedRuns", num(2.5)}}, "expected an integer"},
      {{{"seedRuns", Value::integer(-1)}}, "seedRuns must be a non-negative integer"},
      {{{"lateCurve", Value::null()}}, "lateCurve must be a list of points or a map"},
      // the first bad option in reading order wins
      {{{"seedRuns", Value::integer(-1)}, {"travelSpeedKmh", num(0)}}, "travelSpeedKmh must be positive"},
  };
  // The order of refusal is the reader's, not the map's: the last case lists seedRuns before
  // travelSpeedKmh, yet it is the speed that gets reported.
  for (const Case& c : cases) {
    // The input has no timelines and no tasks, so a refusal here can come from the options alone.
    auto m = schedule_model_build(nullptr, {}, ValueMap(c.options), std::nullopt);
    ASSERT_FALSE(m) << c.error;
    EXPECT_EQ(m.error().text(), c.error);
    EXPECT_EQ(m.error().kind(), EngineError::Kind::Query);
  }
  // Values at the edge of what is accepted: a destroyFraction of exactly 1 belongs to (0,1], and a
  // seedRuns of 0 passes the check for negatives and is then raised to 1 run.
  auto m = build({}, options({{"windowSlack", Value::duration(DurationVal{0, 0, 3600, 0})},
                              {"travelSpeedKmh", num(60)},
                              {"seedRuns", num(0)},
                              {"destroyFraction", num(1)},
                              {"objective", list({str("unassigned"), str("drift")})}}));
  ASSERT_TRUE(m);
  // Durations become minutes, so 3600 seconds is 60. Speed becomes metres per minute: 60 km/h is
  // 60,000 m in 60 minutes, or 1000.
  EXPECT_EQ(m->windowSlack, 60);
  EXPECT_EQ(m->speedMetresPerMinute, 1000);
  EXPECT_EQ(m->seedRuns, 1u);
  EXPECT_TRUE(m->tier(ObjectiveTier::Drift));
  // A tier left out of the given objective list is off.
  EXPECT_FALSE(m->tier(ObjectiveTier::Cost));
  // With no time value to go by, the horizon falls back to [0, 1], which still has a positive
  // length.
  EXPECT_EQ(m->horizonStart, 0);
  EXPECT_EQ(m->horizonEnd, 1);
}

TEST(ScheduleCurves, ValuesOfEachForm) {
  // The curve runs from an implied (0, 0) through its points. At 15 it is halfway to (30, 10) and
  // costs 5; at 45 it is halfway between the points and costs 25; at 75 it goes on with the last
  // slope of 1 and costs 40 + 15 = 55.
  const CostCurve pts = *schedule_curve_parse(list({list({num(30), num(10)}), list({num(60), num(40)})}), "c");
  struct Probe {
    const CostCurve* c;
    double x, cost;
  };
  // A single point at amount 0 cannot be reached by a slope from the origin: the cost is 0 at
  // amount 0 and jumps to 5 past it.
  const CostCurve single = *schedule_curve_parse(list({list({num(0), num(5)})}), "c");
  // Cost begins past `after` and is then capped: 15 gives (15 - 10) * 2 = 10, while 500 would give
  // 980 and is held at 100.
  const CostCurve after = *schedule_curve_parse(map({{"slope", num(2)}, {"after", num(10)}, {"cap", num(100)}}), "c");
  // A negative cap leaves amount 0 at cost 0 and applies past it, so at 5 the cost is -3 and not
  // 5.
  const CostCurve neg_cap = *schedule_curve_parse(map({{"slope", num(1)}, {"cap", num(-3)}}), "c");
  // A step takes effect at its amount, with a small tolerance below it: 9.9999995 already counts
  // as 10 and costs 1, while 9.99 still costs 0.
  const CostCurve steps = *schedule_curve_parse(map({{"steps", list({list({num(10), num(1)}), list({num(20), num(5)})})}}), "c");
  // 1e10 to the power 300 overflows a double. The result is held at the largest finite value with
  // the sign of the scale, so costs built on it do not become infinite.
  const CostCurve huge = *schedule_curve_parse(map({{"power", num(300)}, {"scale", num(-1)}}), "c");
  const CostCurve expo = *schedule_curve_parse(map({{"exponential", num(1000)}}), "c");
  // Past the last point a falling curve holds its last cost, a rising one
  // keeps its slope: lateness never earns a negative cost.
  const CostCurve falling = *schedule_curve_parse(list({list({num(50), num(10)}), list({num(60), num(0)})}), "c");
  const CostCurve smooth_falling = *schedule_curve_parse(
      map({{"points", list({list({num(0), num(10)}), list({num(10), num(4)})})}, {"smooth", Value::boolean(true)}}),
      "c");
  const std::vector<Probe> probes = {
      {&falling, 55, 5}, {&falling, 60, 0}, {&falling, 100, 0}, {&smooth_falling, 30, 4},
      {&pts, 15, 5},      {&pts, 45, 25},     {&pts, 75, 55},      {&single, 0, 0},     {&single, 7, 5},
      {&after, 10, 0},    {&after, 15, 10},   {&after, 500, 100},  {&neg_cap, 0, 0},    {&neg_cap, 5, -3},
      {&steps, 9.99, 0},  {&steps, 9.9999995, 1}, {&steps, 19.99, 1}, {&steps, 19.9999995, 5},
      // overflowing forms stay finite
      {&huge, 1e10, -DBL_MAX}, {&expo, 1e10, DBL_MAX},
  };
  // The comparison is exact, so a change in how a form is computed can fail here even where the
  // difference is mere rounding.
  for (const Probe& p : probes) EXPECT_EQ(curve_value(*p.c, p.x), p.cost) << p.x;
  // a smooth curve over monotone data never overshoots its points
  const CostCurve smooth = *schedule_curve_parse(
      map({{"points", list({list({num(0), num(0)}), list({num(10), num(1)}), list({num(20), num(10)}),
                            list({num(30), num(10.5)})})},
           {"smooth", Value::boolean(true)}}),
      "c");
  // The data rise by 1, then 9, then 0.5. After so steep a middle part an ordinary cubic spline
  // can swing above the last point and come back down. The walk in half steps catches both: a
  // value below the one before it, or one above 10.5.
  double prev = 0;
  for (double x = 0.5; x < 30; x += 0.5) {
    const double v = curve_value(smooth, x);
    EXPECT_GE(v, prev - 1e-12) << x;
    EXPECT_LE(v, 10.5 + 1e-12) << x;
    prev = v;
  }
  // points wins over slope, which is then not read
  EXPECT_TRUE(schedule_curve_parse(map({{"points", list({list({num(1), num(1)})})}, {"slope", str("x")}}), "c"));
}

TEST(ScheduleCurves, Refusals) {
  struct Case {
    Value v;
    std::string error;
  };
  // Amounts are compared with a tolerance here too: 10 and 10.0000005 differ by 5e-7 and are
  // refused as not distinct. An unknown key such as `bend` is refused even beside a valid slope.
  const std::vector<Case> cases = {
      {Value::null(), "c must be a list of points or a map"},
      {map({{"after", num(1)}}), "c needs points, steps, slope, power or exponential"},
      {map({{"power", num(0)}}), "c power must be positive"},
      {map({{"points", list({list({num(1), num(1)})})}, {"smooth", num(1)}}), "smooth must be boolean"},
      {map({{"slope", num(1)}, {"bend", num(1)}}), "unsupported configuration option `bend`"},
      {list({}), "c needs at least one point"},
      {list({num(1)}), "expected a list"},
      {list({list({num(1)})}), "c points are [amount, cost] pairs"},
      {list({list({num(-1), num(1)})}), "c amounts must be non-negative"},
      {list({list({num(10), num(1)}), list({num(10.0000005), num(2)})}), "c amounts must be distinct"},
      {list({list({Value::duration(DurationVal{1, 0, 0, 0}), num(1)})}), "c cannot use months; use days"},
      {map({{"slope", num(std::numeric_limits<double>::infinity())}}), "expected a finite number"},
  };
  for (const Case& c : cases) {
    auto r = schedule_curve_parse(c.v, "c");
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// The tests below name members by position: timelines 0 and 1 are the resources A and B, timeline
// 2 is the participant P, task 0 is x and task 1 is y. Reordering these lists changes the indices
// they expect.
ScheduleInput two_resources_two_tasks() {
  ScheduleInput in;
  in.timelines = {resource("A"), resource("B"), participant("P")};
  in.tasks = {task("x", 10, {need({0, 1})}), task("y", 10, {need({0, 1})})};
  return in;
}

// Builds the fixture with one constraint, which is therefore rules[0]. The Result is returned as
// it is, so that callers can look at a refusal as well as at a model.
Result<ScheduleModel> with_rule(Value r) {
  return schedule_model_build(nullptr, two_resources_two_tasks(), options({{"constraints", list({std::move(r)})}}),
                              std::nullopt);
}

TEST(ScheduleRules, ParsingAndMembers) {
  struct Case {
    Value rule;
    std::string error;
  };
  // The cases go from the rule's shape to its type, its required fields, their ranges and the
  // names it refers to. notOverlapping has a message of its own that points to a shared
  // participant, where maxHours is merely unknown.
  const std::vector<Case> cases = {
      {num(1), "expected a configuration/property map"},
      {map({{"amount", num(1)}}), "every constraint needs a `type`"},
      {map({{"type", str("notOverlapping")}}), "notOverlapping is expressed with a shared participant; see the scheduling guide"},
      {map({{"type", str("maxHours")}}), "unknown constraint type `maxHours`"},
      {map({{"type", str("maxWork")}}), "constraint `maxWork` needs `amount`"},
      {map({{"type", str("maxContinuous")}, {"amount", num(1)}}), "constraint `maxContinuous` needs `breakLength`"},
      {map({{"type", str("maxTasks")}}), "constraint `maxTasks` needs `count`"},
      {map({{"type", str("maxTasks")}, {"count", num(-1)}}), "count must be non-negative"},
      {map({{"type", str("idle")}}), "constraint `idle` is soft only; give it a `penalty`"},
      {map({{"type", str("maxWork")}, {"amount", num(1)}, {"penalty", num(-1)}}), "penalty must be non-negative"},
      {map({{"type", str("maxWork")}, {"amount", num(1)}, {"period", num(0)}}), "period must be positive"},
      {map({{"type", str("maxWork")}, {"amount", num(1)}, {"per", str("team")}}),
       "per must be 'resource', 'participant' or 'all'"},
      {map({{"type", str("maxWork")}, {"amount", num(1)}, {"resources", list({str("C")})}}),
       "constraint names a resource that is not in the schedule"},
      {map({{"type", str("sameStart")}, {"penalty", num(1)}}), "constraint `sameStart` needs `tasks`"},
      {map({{"type", str("sameStart")}, {"penalty", num(1)}, {"tasks", list({str("z")})}}),
       "constraint names a task that is not in the schedule"},
      {map({{"type", str("maxWork")}, {"amount", num(1)}, {"bogus", num(1)}}), "unsupported configuration option `bogus`"},
  };
  for (const Case& c : cases) {
    auto m = with_rule(c.rule);
    ASSERT_FALSE(m) << c.error;
    EXPECT_EQ(m.error().text(), c.error);
  }
  // A curve makes the rule soft without an explicit penalty, and the penalty then defaults to 1.
  // With neither of them, idle is refused in the table above.
  auto idle = with_rule(map({{"type", str("idle")}, {"curve", list({list({num(0), num(0)}), list({num(60), num(1)})})}}));
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->rules[0].soft);
  EXPECT_EQ(idle->rules[0].penalty, 1);
  EXPECT_EQ(idle->rules[0].members, (std::vector<std::uint32_t>{0, 1}));  // resources only
  // `per` set to all brings the participant in beside the two resources, so timeline 2 becomes a
  // member.
  auto all = with_rule(map({{"type", str("maxWork")}, {"amount", num(5)}, {"per", str("all")}}));
  EXPECT_EQ(all->rules[0].members, (std::vector<std::uint32_t>{0, 1, 2}));
  // timelineRules is the reverse index, from a timeline to the rules it is a member of, and has to
  // agree with each rule's members.
  EXPECT_EQ(all->timelineRules[2], std::vector<std::uint32_t>{0});
  // For precedence the order is the meaning, so the list is kept as given, repeats included: y, x,
  // y becomes 1, 0, 1. Task y is then listed under the rule twice in taskRules.
  auto prec = with_rule(map({{"type", str("precedence")}, {"tasks", members({"y", "x", "y"})}}));
  EXPECT_EQ(prec->rules[0].members, (std::vector<std::uint32_t>{1, 0, 1}));
  EXPECT_EQ(prec->taskRules[1], (std::vector<std::uint32_t>{0, 0}));
  // With no upper limit given, amount2 is infinity, so a comparison against it holds for any
  // finite gap.
  EXPECT_EQ(prec->rules[0].amount2, std::numeric_limits<double>::infinity());
  // For sameStart the members are a set: the same y, x, y is sorted and stripped of its repeat,
  // giving 0, 1.
  auto same = with_rule(map({{"type", str("sameStart")}, {"penalty", num(2)}, {"tasks", members({"y", "x", "y"})}}));
  EXPECT_EQ(same->rules[0].members, (std::vector<std::uint32_t>{0, 1}));
  // A fractional count is kept and not rounded, and a rule with neither penalty nor curve is hard.
  auto frac = with_rule(map({{"type", str("minTasks")}, {"count", num(2.5)}}));
  EXPECT_EQ(frac->rules[0].amount, 2.5);
  EXPECT_FALSE(frac->rules[0].soft);
}

TEST(ScheduleRules, WhereKeepsOnlyTrueMembers) {
  struct Cond final : ScheduleCondition {
    // The three timelines cover the three outcomes: A gives true, B gives the integer 1 and P
    // gives null. A member stays on a boolean true alone, so 1 is not taken as truth and null is
    // not an error.
    Result<Value> evaluate(const ScheduleElement& e, const ValueMap&) const override {
      const std::string_view name = e.value().as_string();
      if (name == "A") return Value::boolean(true);
      if (name == "B") return Value::integer(1);  // not true: dropped
      return Value::null();
    }
  };
  struct Ctx final : ScheduleContext {
    Result<std::unique_ptr<ScheduleCondition>> compile_condition(std::string_view text) const override {
      // A condition that fails to compile must end the build, with its own message passed on
      // unchanged.
      if (text == "bad") return Unexpected(query_error("cannot compile"));
      return std::unique_ptr<ScheduleCondition>(std::make_unique<Cond>());
    }
  } ctx;
  // `per` is all so that P reaches the condition too; with resources alone the null answer would
  // go untried.
  auto opts = [](const char* where) {
    return options({{"constraints", list({map({{"type", str("maxWork")}, {"amount", num(1)}, {"per", str("all")},
                                               {"where", str(where)}})})}});
  };
  auto m = schedule_model_build(&ctx, two_resources_two_tasks(), opts("e.ok"), std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rules[0].members, std::vector<std::uint32_t>{0});
  auto bad = schedule_model_build(&ctx, two_resources_two_tasks(), opts("bad"), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "cannot compile");
}

TEST(ScheduleBuild, HorizonWindowsAndStartRanges) {
  ScheduleInput in;
  // The windows are out of order, two of them overlap and one has no length. All four are kept
  // without merging, and sorting gives 50-60, 50-80, 100-200, 300-300. An empty window list, as on
  // "Never", means never available.
  in.timelines = {resource("A", std::vector{window(100, 200), window(50, 80), window(50, 60), window(300, 300)}),
                  resource("Never", std::vector<AvailabilityWindow>{})};
  TaskInput late = task("late", 30, {need({0})});
  // `latest` bounds the end of a task, not its start: with a duration of 30 the last possible
  // start is 400 - 30 = 370.
  late.latest = 400;
  TaskInput fixed = task("fixed", 10, {need({0})});
  fixed.fixedStart = 120;
  TaskInput empty = task("empty", 30, {need({0})});
  empty.earliest = 380;
  empty.latest = 400;  // 380 > 370 + 1e-6
  TaskInput edge = task("edge", 30, {need({0})});
  // This is 5e-7 past the last start of 370, inside the 1e-6 tolerance, so the range does not
  // count as empty. The task goes on to the window check and fails there for another reason.
  edge.earliest = 370.0000005;
  edge.latest = 400;
  TaskInput never = task("never", 5, {need({1})});
  in.tasks = {late, fixed, empty, edge, never};
  auto m = build(in);
  ASSERT_TRUE(m);
  // windows sorted by start, then end
  ASSERT_EQ(m->windows.size(), 4u);
  EXPECT_EQ(m->windows[0].end, 60);
  EXPECT_EQ(m->windows[1].end, 80);
  EXPECT_EQ(m->windows[3].start, 300);
  // horizon from the time values seen: [50, 410 + 105]
  EXPECT_EQ(m->horizonStart, 50);
  // 105 is the sum of the five durations, 30 + 10 + 30 + 30 + 5. 410 matches the earliest start of
  // "empty" plus its duration, 380 + 30.
  EXPECT_EQ(m->horizonEnd, 410 + 105);
  // A fixed start shrinks the range to one point, so both ends are 120.
  EXPECT_EQ(m->tasks[1].earliestStart, 120);
  EXPECT_EQ(m->tasks[1].latestStart, 120);
  EXPECT_EQ(m->tasks[2].precheck, static_cast<std::uint8_t>(UnassignedReason::EmptyTaskWindow));
  EXPECT_EQ(m->tasks[3].precheck, static_cast<std::uint8_t>(UnassignedReason::NoFittingWindow));  // no window holds it
  EXPECT_EQ(m->tasks[4].precheck, static_cast<std::uint8_t>(UnassignedReason::NoFittingWindow));
  // Each timeline holds a first-to-end range into the shared windows array, so sorting must stay
  // within a timeline's own range.
  EXPECT_TRUE(m->timelines[0].windowsEnd > m->timelines[0].windowsFirst);
  EXPECT_FALSE(m->timelines[1].alwaysAvailable);

  ScheduleInput bad;
  // An end before the start is refused, unlike the zero-length 300-300 above, which is accepted.
  bad.timelines = {resource("A", std::vector{window(10, 5)})};
  auto e = schedule_model_build(nullptr, bad, options(), std::nullopt);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "an availability window ends before it starts");
}

TEST(ScheduleBuild, PrechecksAndCandidateFilter) {
  ScheduleInput in;
  TimelineInput small = resource("small");
  // The limit of 20 is below the big task's duration of 30, so no empty calendar could make room
  // for it here.
  small.maxWork = 20;
  TimelineInput one_unit = resource("one");
  in.timelines = {small, one_unit, resource("wide", std::nullopt, 4), participant("P", std::vector{window(0, 10)})};
  TaskInput big = task("big", 30, {need({0, 1, 2, 2})});
  big.demand = 2;
  // A need with no candidates cannot be met, while the next task asks for 0 resources from an
  // empty list and so passes the precheck.
  TaskInput none = task("none", 5, {need({})});
  TaskInput zero = task("zero", 5, {need({}, 0)});
  // Three resources are wanted and two candidates exist, so the task can be ruled out before any
  // search.
  TaskInput more = task("more", 5, {need({1, 2}, 3)});
  TaskInput part = task("part", 30, {need({2})});
  // The participant's one window is 10 long and the task takes 30. Naming P twice must count once,
  // as the range length of 1 below shows.
  part.participants = {3, 3};
  in.tasks = {big, none, zero, more, part};
  auto m = build(in);
  ASSERT_TRUE(m);
  // only "wide" keeps the big task: "small" lacks the work, "one" the units; the repeat is dropped
  const TaskNeed& n0 = m->needs[m->tasks[0].needsFirst];
  // Needs, candidates and participants lie in flat arrays, and each owner holds a first-to-end
  // range into them, so a count is the difference of the two indices.
  ASSERT_EQ(n0.candidatesEnd - n0.candidatesFirst, 1u);
  EXPECT_EQ(m->candidates[n0.candidatesFirst].timeline, 2u);
  EXPECT_EQ(m->tasks[0].precheck, kNoPrecheck);
  EXPECT_EQ(m->tasks[1].precheck, static_cast<std::uint8_t>(UnassignedReason::NoEligibleResource));
  EXPECT_EQ(m->tasks[2].precheck, kNoPrecheck);
  EXPECT_EQ(m->tasks[3].precheck, static_cast<std::uint8_t>(UnassignedReason::InsufficientResources));
  EXPECT_EQ(m->tasks[4].precheck, static_cast<std::uint8_t>(UnassignedReason::ParticipantUnavailable));
  EXPECT_EQ(m->tasks[4].participantsEnd - m->tasks[4].participantsFirst, 1u);
  // slots only for the tasks that can be placed
  EXPECT_EQ(m->needSlotCount, 1u);
  EXPECT_EQ(m->tasks[3].needSlotLength, 0u);
}

TEST(ScheduleBuild, HugeNeedCountsReserveNoSlots) {
  ScheduleInput in;
  in.timelines = {resource("A")};
  // 4294967295 is the largest 32-bit unsigned value. If slots were reserved before the precheck
  // ruled the task out, this one need would ask for billions of them.
  in.tasks = {task("t", 5, {need({0}, 4294967295u)})};
  auto m = build(in);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->needSlotCount, 0u);
  EXPECT_EQ(m->tasks[0].precheck, static_cast<std::uint8_t>(UnassignedReason::InsufficientResources));
  // The full count is kept, neither wrapped nor cut to the one candidate.
  EXPECT_EQ(m->tasks[0].totalNeed, 4294967295u);
}

TEST(ScheduleBuild, NumbersBeyondThirtyTwoBitsAreRefused) {
  struct Case {
    std::function<void(ScheduleInput&)> change;
    std::string error;
  };
  // 1e39 is finite as a double but beyond the largest float, about 3.4e38, and would turn into
  // infinity when narrowed. The messages therefore call it not finite. The travel entries run from
  // task 0 to itself, which does not excuse them from the checks.
  const std::vector<Case> cases = {
      {[](ScheduleInput& in) { in.tasks[0].priority = 1e39; }, "task 0: priority must be a finite number"},
      {[](ScheduleInput& in) { in.tasks[0].lateWeight = -1e39; }, "task 0: lateWeight must be a finite number"},
      {[](ScheduleInput& in) { in.tasks[0].needs[0].candidates[0].cost = 1e39; },
       "task 0: candidate cost must be a finite number"},
      {[](ScheduleInput& in) { in.timelines[0].costRate = 1e39; }, "timeline 0: costRate must be a finite number"},
      {[](ScheduleInput& in) { in.timelines[0].windows = std::vector{AvailabilityWindow{0, 10, 1e39}}; },
       "timeline 0: window costRate must be a finite number"},
      {[](ScheduleInput& in) { in.travel.push_back({0, 0, 1e39, std::nullopt}); }, "travel time must be a finite number"},
      {[](ScheduleInput& in) { in.travel.push_back({0, 0, -1, std::nullopt}); }, "travel times must be non-negative"},
      {[](ScheduleInput& in) { in.tasks[0].duration = 0; }, "every task needs a positive duration"},
      {[](ScheduleInput& in) { in.timelines[0].units = 0; }, "units must be at least 1"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh valid input and spoils one field, so one case's change cannot
    // hide another's error.
    ScheduleInput in;
    in.timelines = {resource("A")};
    in.tasks = {task("t", 5, {need({0})})};
    c.change(in);
    auto m = schedule_model_build(nullptr, in, options(), std::nullopt);
    ASSERT_FALSE(m) << c.error;
    EXPECT_EQ(m.error().text(), c.error);
  }
}

TEST(ScheduleBuild, TravelAndGaps) {
  ScheduleInput in;
  TimelineInput road = resource("road");
  // Travel counts on timelines that have this flag. "desk" lacks it, so the same pair of tasks
  // needs a different gap there.
  road.travels = true;
  road.changeover = 5;
  TimelineInput desk = resource("desk");
  desk.changeover = 2;
  in.timelines = {road, desk, participant("P")};
  TaskInput a = task("a", 10, {need({0, 1})});
  a.kind = "paint";
  a.location = GeoPoint{7203, {0, 0}};
  TaskInput b = task("b", 10, {need({0, 1})});
  b.kind = "dry";
  // The offsets 3000 and 4000 form a 3-4-5 triangle with the origin, giving a distance of exactly
  // 5000.
  b.location = GeoPoint{7203, {3000, 4000}};
  TaskInput c = task("c", 10, {need({0, 1})});
  in.tasks = {a, b, c};
  // Entries have a direction and read from, to, time, distance: 0 to 2 takes 7 while 2 to 0 takes
  // 3. Where a pair is listed twice the first entry holds, the opposite of the set-ups below.
  in.travel = {{0, 2, 7, std::nullopt}, {0, 2, 99, 1.0}, {2, 0, 3, -5.0}};
  // A missing `from` means the same as "*", and a later entry overwrites an earlier one: any kind
  // to paint is first 1, then 4. The entry from "ghost" matches no task's kind and is dropped
  // without an error.
  auto m = build(in, options({{"setups", list({map({{"from", str("paint")}, {"to", str("dry")}, {"time", num(20)}}),
                                               map({{"from", str("ghost")}, {"to", num(1)}, {"time", num(50)}}),
                                               map({{"to", str("paint")}, {"time", num(1)}}),
                                               map({{"from", str("*")}, {"to", str("paint")}, {"time", num(4)}})})}}));
  ASSERT_TRUE(m);
  EXPECT_EQ(travel_between(*m, 0, 0).time, 0);
  const Travel ab = travel_between(*m, 0, 1);  // 5000 m at 500 m/min
  EXPECT_EQ(ab.distance, 5000);
  EXPECT_EQ(ab.time, 10);
  const Travel ac = travel_between(*m, 0, 2);  // the first of two entries wins
  EXPECT_EQ(ac.time, 7);
  EXPECT_EQ(ac.distance, 0);  // no distance, and c has no location
  EXPECT_EQ(travel_between(*m, 2, 0).distance, 0);  // a negative distance becomes 0
  // The pair has no entry and task c has no location to measure from, so travel is 0 and not an
  // error.
  EXPECT_EQ(travel_between(*m, 1, 2).time, 0);
  // The arguments are timeline, earlier task, later task. The gap is the largest of the times that
  // apply, not their sum: set-up 20 and travel 10 give 20, not 30.
  EXPECT_EQ(required_gap(*m, 0, 0, 1), 20);  // set-up over travel and changeover
  EXPECT_EQ(required_gap(*m, 0, 1, 0), 10);  // later entry 4 < travel 10
  EXPECT_EQ(required_gap(*m, 1, 1, 0), 4);   // no travel on the desk
  EXPECT_EQ(required_gap(*m, 1, 0, 2), 2);   // c has no kind: changeover
  EXPECT_EQ(required_gap(*m, 2, 0, 1), 0);   // participants ignore set-ups

  ScheduleInput many;
  many.timelines = {resource("A")};
  // This is one kind over the limit of 4096. The limit guards the kind-by-kind table, so it
  // applies as soon as `setups` is given, even as an empty list, and the same input builds without
  // that option.
  for (int k = 0; k < 4097; ++k) {
    TaskInput t = task("t" + std::to_string(k), 1);
    t.kind = std::to_string(k);
    many.tasks.push_back(std::move(t));
  }
  auto refused = schedule_model_build(nullptr, many, options({{"setups", list({})}}), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "setups support at most 4096 task kinds");
  EXPECT_TRUE(schedule_model_build(nullptr, many, options(), std::nullopt));
  auto no_time = schedule_model_build(nullptr, two_resources_two_tasks(), options({{"setups", list({map({})})}}),
                                      std::nullopt);
  EXPECT_EQ(no_time.error().text(), "a setup needs `time`");
}

// A clock that moves one millisecond each time it is read, so that a run's
// deadline falls after a known number of checks.
class TickingClock final : public Clock {
 public:
  // Both clocks share one counter, so a read of either brings the deadline closer.
  std::uint64_t wall_nanos() const override { return mono_nanos(); }
  std::uint64_t mono_nanos() const override { return 1'000'000'000 + 1'000'000 * reads++; }
  // Mutable because the clock's methods are const, and public so that a test can tell how far the
  // work got before it stopped.
  mutable std::uint64_t reads = 0;
};

TEST(ScheduleBuild, CancelledMidSetups) {
  // 4096 kinds with one "*" to "*" entry writes 16.7M cells; the run's
  // deadline stops the build inside that one entry.
  ScheduleInput in;
  // 4096 is the largest number of kinds allowed, and the table has 4096 * 4096 cells.
  for (int k = 0; k < 4096; ++k) {
    TaskInput t = task("t" + std::to_string(k), 1);
    t.kind = std::to_string(k);
    in.tasks.push_back(std::move(t));
  }
  TickingClock clock;
  auto jobs = std::make_shared<GdsJobState>();
  // At one millisecond a read, the 10 ms limit passes after about ten reads of the clock, whatever
  // the speed of the machine.
  const Value config = map({{"timeoutMillis", Value::integer(10)}});
  // The build is not passed this guard, yet it stops by it, so the guard has to stay in scope
  // through both builds below.
  auto guard = RunControl::from_config(jobs, &config.as_map(), clock);
  ASSERT_TRUE(guard);
  auto m = schedule_model_build(nullptr, in, options({{"setups", list({map({{"time", num(3)}})})}}), std::nullopt);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "GDS computation cancelled or timed out");
  // one row in 64 reads the clock: the whole entry would read it 64 times
  EXPECT_LT(clock.reads, 40u);

  // This small input has one rule and no set-ups, so the build must notice the stop at a check
  // outside the set-up loop.
  jobs->cancel_generation.fetch_add(1);
  auto cancelled = schedule_model_build(nullptr, two_resources_two_tasks(),
                                        options({{"constraints", list({map({{"type", str("idle")}, {"penalty", num(1)}})})}}),
                                        std::nullopt);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "GDS computation cancelled or timed out");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
