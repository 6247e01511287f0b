// The search driver: seeded replay, the independent plan checker over many
// seeded instances and option sets, the verification's messages, stopping
// rules, cancellation, and adversarial models that must end with a plan or a
// clear error.
#include <gtest/gtest.h>

#include <bit>

#include "query/gds/control/run_control.h"
#include "query/gds/schedule/placement.h"
#include "query/gds/schedule/search.h"
#include "schedule_checker.h"
#include "schedule_fixture.h"
#include "test_seed.h"
#include "value/temporal.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using namespace schedule_test;

// What one run leaves behind. The plan is read from the state, so the tests need the state as well
// as the outcome. Model and state are null when the model could not be built.
struct Solved {
  std::shared_ptr<const ScheduleModel> model;
  std::unique_ptr<SearchState> state;
  Result<SearchOutcome> outcome;
};

// Builds the model and runs the search on a new state. A failed build and a failed search both
// arrive as an error in outcome, so a caller has to assert outcome before it touches state or
// model.
Solved solve(const ScheduleInput& in, const ValueMap& opts, TimeAxis axis = std::nullopt) {
  auto m = schedule_model_build(nullptr, in, opts, axis);
  // ASSERT_TRUE returns without a value and so cannot be used in a function that returns one. The
  // check is recorded here, and the next line does the leaving.
  EXPECT_TRUE(m) << (m ? "" : m.error().text());
  if (!m) return {nullptr, nullptr, Unexpected(m.error())};
  auto model = std::make_shared<const ScheduleModel>(std::move(*m));
  auto state = std::make_unique<SearchState>(model);
  auto outcome = schedule_search(*state);
  return {model, std::move(state), std::move(outcome)};
}

// Hashes a plan into one number by mixing in each byte with an xor and a multiplication. Starts go
// in by their bit pattern, so a difference in the last bit of a double changes the result, which a
// comparison with a tolerance would hide.
std::uint64_t fingerprint(const SchedulePlan& p) {
  std::uint64_t h = 1469598103934665603ULL;
  // Takes the bytes from the lowest up by shifting, so the result does not depend on the byte
  // order of the machine.
  auto mix = [&](std::uint64_t v) {
    for (int k = 0; k < 8; ++k) {
      h ^= (v >> (8 * k)) & 0xFF;
      h *= 1099511628211ULL;
    }
  };
  // All starts come before all slots. The pinned value in the replay test depends on this order.
  for (double s : p.starts) mix(std::bit_cast<std::uint64_t>(s));
  for (std::uint32_t v : p.slots) mix(v);
  return h;
}

// Solves 40 random instances under four option sets each and has every plan judged by check_plan,
// which is handed the input as well as the model.
TEST(ScheduleSearch, EveryPlanPassesTheIndependentChecker) {
  const std::uint64_t base = testing::test_seed();
  // Adds the base seed to any failure message below, so that the same instances can be drawn
  // again.
  SCOPED_TRACE(fmt::format("QDB_TEST_SEED={}", base));
  // Each set is laid over the options of the instance and replaces entries with the same key. The
  // empty set runs the instance as it was drawn.
  const std::vector<std::vector<MapEntry>> variants = {
      {},
      {{"objective", list({str("unassigned"), str("drift"), str("travel")})}},
      {{"timeStep", num(15)}, {"windowSlack", num(5)}, {"initialTemperature", num(0)}, {"finalTemperature", num(0)}},
      {{"destroyFraction", num(1)}, {"destroyLimit", num(3)}, {"maxDrift", num(120)}},
  };
  int placed = 0;
  for (std::uint64_t k = 0; k < 40; ++k) {
    const std::uint64_t seed = base + k;
    // The sizes follow from the seed: the second argument runs from 3 to 12 and the third from 1
    // to 4. Seed 17 gives 10 and 2. Forty seeds in a row reach every value of both.
    RandomInstance ri = random_instance(seed, 3 + static_cast<std::uint32_t>(seed % 10), 1 + static_cast<std::uint32_t>(seed % 4));
    for (const auto& extra : variants) {
      ValueMap opts = ri.options;
      for (const MapEntry& e : extra) opts.set(e.key, e.value);
      Solved s = solve(ri.input, opts);
      ASSERT_TRUE(s.outcome) << "seed " << seed << ": " << s.outcome.error().text();
      const auto problems = check_plan(ri.input, *s.model, s.state->plan);
      // The message is evaluated only when the check fails, so front() is not called on an empty
      // list.
      ASSERT_TRUE(problems.empty()) << "seed " << seed << ": " << problems.front();
      placed += static_cast<int>(s.outcome->score.placed);
      // the outcome's score is the plan's
      const PlanScore again = score_plan(*s.state);
      for (std::size_t t = 0; t < kTierCount; ++t) {
        // Compares bits, not values within a tolerance. The state has to be left holding the very
        // plan that the outcome was scored on, and scoring it again has to repeat the same
        // arithmetic.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(again.tiers[t]), std::bit_cast<std::uint64_t>(s.outcome->score.tiers[t]))
            << "seed " << seed << " tier " << t;
      }
    }
  }
  // An empty plan breaks no placement rule, so a search that placed nothing could pass all the
  // checks above.
  EXPECT_GT(placed, 0);
}

TEST(ScheduleSearch, AFixedSeedReplaysBitForBit) {
  // The seed is written out instead of taken from test_seed(), because the fingerprint below
  // belongs to this one instance.
  RandomInstance ri = random_instance(20261230, 12, 3);
  Solved a = solve(ri.input, ri.options);
  Solved b = solve(ri.input, ri.options);
  ASSERT_TRUE(a.outcome && b.outcome);
  EXPECT_EQ(fingerprint(a.state->plan), fingerprint(b.state->plan));
  // The pinned fingerprint belongs to a run of this length. Another count here explains a changed
  // fingerprint before anyone looks at the arithmetic.
  EXPECT_EQ(a.outcome->iterations, 60u);
  // Pinned across builds: a change here means the arithmetic or the draws
  // moved (a fused multiply-add, a different sort), and seeds no longer replay.
  EXPECT_EQ(fingerprint(a.state->plan), 2564004173123265364u) << "fingerprint " << fingerprint(a.state->plan);
}

// Covers three ways to end: no iterations allowed, patience used up, and nothing that could be
// placed. Each still returns an outcome, not an error.
TEST(ScheduleSearch, StoppingRules) {
  RandomInstance ri = random_instance(99, 8, 2);
  ValueMap none = ri.options;
  none.set("maxIterations", Value::integer(0));
  Solved zero = solve(ri.input, none);
  ASSERT_TRUE(zero.outcome);
  EXPECT_EQ(zero.outcome->iterations, 0u);
  ValueMap patient = ri.options;
  patient.set("patience", Value::integer(1));
  patient.set("maxIterations", Value::integer(1000));
  Solved one = solve(ri.input, patient);
  ASSERT_TRUE(one.outcome);
  // The exact count depends on the draws, so the test asks only that patience ends the run before
  // the limit does.
  EXPECT_LT(one.outcome->iterations, 1000u);
  // every task ruled out by its precheck: construction only
  ScheduleInput in;
  // Task x has a need without candidates, and y needs two timelines out of one. Neither can ever
  // be placed, so improving the plan would be wasted work.
  in.timelines = {resource("A")};
  in.tasks = {task("x", 5, {need({})}), task("y", 5, {need({0}, 2)})};
  Solved pre = solve(in, options());
  ASSERT_TRUE(pre.outcome);
  EXPECT_EQ(pre.outcome->iterations, 0u);
  EXPECT_EQ(pre.outcome->score.unplaced, 2u);
  // Both tasks keep their default priority, and each adds 1 to the tier.
  EXPECT_EQ(pre.outcome->score.tiers[static_cast<std::size_t>(ObjectiveTier::Unassigned)], 2);
}

// Each block is a model of its own that strains one part of the search, which must come back with
// an outcome.
TEST(ScheduleSearch, AdversarialModelsEndWithAPlan) {
  {
    // a need of 4294967295 timelines, beside an ordinary task
    ScheduleInput in;
    in.timelines = {resource("A"), resource("B")};
    // The count is the largest 32-bit value, so adding even 1 to it in that width wraps to 0. The
    // impossible task must not keep the ordinary one from its place.
    in.tasks = {task("greedy", 5, {need({0, 1}, 4294967295u)}), task("plain", 5, {need({0, 1})})};
    Solved s = solve(in, options());
    ASSERT_TRUE(s.outcome);
    EXPECT_EQ(s.outcome->score.placed, 1u);
    EXPECT_TRUE(check_plan(in, *s.model, s.state->plan).empty());
  }
  {
    // tasks that occupy no timeline at all: the same-timeline destroy has no
    // anchor line to draw from
    ScheduleInput in;
    for (int i = 0; i < 5; ++i) in.tasks.push_back(task("t" + std::to_string(i), 10));
    Solved s = solve(in, options({{"maxIterations", Value::integer(300)}}));
    ASSERT_TRUE(s.outcome);
    EXPECT_EQ(s.outcome->score.placed, 5u);
    // The full count shows that the loop carried on where one of its moves had nothing to draw
    // from.
    EXPECT_EQ(s.outcome->iterations, 300u);
  }
  {
    // placeable tasks that never fit: the improvement starts with nothing placed
    ScheduleInput in;
    in.timelines = {resource("A")};
    // Each task has an eligible timeline, so unlike the tasks ruled out beforehand these do reach
    // the improvement loop. The rule with a count of 0 then refuses every start.
    in.tasks = {task("a", 10, {need({0})}), task("b", 10, {need({0})})};
    Solved s = solve(in, options({{"constraints", list({rule({{"type", str("maxTasks")},
                                                             {"resources", members({"A"})},
                                                             {"count", num(0)}})})}}));
    ASSERT_TRUE(s.outcome);
    EXPECT_EQ(s.outcome->score.placed, 0u);
    EXPECT_EQ(s.outcome->iterations, 200u);
    // The reason carries the type of the rule after the colon, so a user can see which constraint
    // kept the task out.
    EXPECT_EQ(explain_unassigned(*s.state, 0), "RuleLimit:maxTasks");
  }
  {
    // date-times after 2262, where nanoseconds leave 64 bits
    TimeAxis axis;
    // In nanoseconds this is about 3.25e19, while a signed 64-bit integer ends near 9.22e18. The
    // conversions to minutes and back must therefore not pass through nanoseconds.
    const std::int64_t year_3000 = 32503680000;
    const double at = *schedule_time_point(axis, Value::datetime(DateTimeVal{year_3000, 0, 3600, std::nullopt}), "x");
    ScheduleInput in;
    in.timelines = {resource("A", std::vector{window(at, at + 600)})};
    TaskInput t = task("t", 30, {need({0})});
    // The task runs from 60 to 90 minutes into a window of 600, so it can stand exactly at its
    // target.
    t.target = at + 60;
    in.tasks = {t};
    Solved s = solve(in, options(), axis);
    ASSERT_TRUE(s.outcome);
    EXPECT_EQ(s.state->plan.starts[0], at + 60);
    const Value shown = axis_minutes_to_value(*s.model->timeAxis, s.state->plan.starts[0]);
    ASSERT_TRUE(shown.is(Value::Kind::DateTime));
    // The start is 60 minutes after the window opens, which is 3600 seconds. The offset checked
    // next is the one the input value carried.
    EXPECT_EQ(shown.as_datetime().epoch_seconds, year_3000 + 3600);
    EXPECT_EQ(shown.as_datetime().offset_seconds, 3600);
  }
}

// The cancellation is raised before the search begins, so the test needs no second thread and no
// timing. The search must return the error and not a plan.
TEST(ScheduleSearch, CancellationEndsTheSearch) {
  RandomInstance ri = random_instance(5, 8, 2);
  auto m = schedule_model_build(nullptr, ri.input, ri.options, std::nullopt);
  ASSERT_TRUE(m);
  auto model = std::make_shared<const ScheduleModel>(std::move(*m));
  auto jobs = std::make_shared<GdsJobState>();
  // The search is not handed this guard as an argument, so it has to stay in scope until the
  // search returns. It is made before the cancellation below is raised.
  auto guard = RunControl::from_config(jobs, nullptr);
  ASSERT_TRUE(guard);
  jobs->cancel_generation.fetch_add(1);
  SearchState s(model);
  auto r = schedule_search(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "GDS computation cancelled or timed out");
}

// Damages a plan in one way per case and expects the matching message, where an empty message
// means that the plan passes. Timelines 0 to 4 are A, B, C, D and P; tasks 0 to 3 are the plain
// ones, 4 needs two of B and C, and 5 has P as its participant.
TEST(ScheduleSearch, VerificationNamesTheFirstBrokenRule) {
  ScheduleInput in;
  TimelineInput a = resource("A", std::vector{window(0, 100)});
  a.maxWork = 50;
  TimelineInput c = resource("C");
  c.changeover = 10;
  in.timelines = {a, resource("B"), c, resource("D", std::nullopt, 2), participant("P", std::vector{window(0, 1000)})};
  in.horizon = {{0, 1000}};
  for (int i = 0; i < 4; ++i) in.tasks.push_back(task("t" + std::to_string(i), 30, {need({0, 1, 2, 3})}));
  TaskInput two = task("two", 30, {need({1, 2}, 2)});
  two.earliest = 10;
  in.tasks.push_back(two);
  TaskInput guest = task("guest", 30, {need({1})});
  guest.participants = {4};
  in.tasks.push_back(guest);
  const ValueMap opts = options({{"constraints", list({rule({{"type", str("maxTasks")},
                                                             {"resources", members({"B"})},
                                                             {"count", num(1)}})})}});
  auto m = schedule_model_build(nullptr, in, opts, std::nullopt);
  ASSERT_TRUE(m);
  auto model = std::make_shared<const ScheduleModel>(std::move(*m));
  struct Case {
    std::string what;
    std::function<void(SearchState&)> make;
    std::string message;
  };
  // Places without asking whether the placement is allowed, which is what lets the cases build
  // broken plans.
  auto put = [](SearchState& s, std::uint32_t t, std::vector<std::uint32_t> lines, double at) {
    restore_placement(s, t, lines, at);
  };
  // A start 0.000002 early is refused and one 0.0000005 early is accepted. On A, two tasks make 60
  // minutes against a maxWork of 50. On C, an end at 30 and a start at 35 leave 5 of the 10
  // minutes of changeover. On D, three tasks overlap from 20 to 30 with 2 units, while a start at
  // 30 takes over the unit freed at 30.
  const std::vector<Case> cases = {
      {"empty plan", [](SearchState&) {}, ""},
      {"slot without a start", [](SearchState& s) { s.plan.slots[0] = 1; }, "task 0 is partially placed"},
      {"start before the window", [&](SearchState& s) { put(s, 4, {1, 2}, 9.999998); }, "task 4 starts outside its window"},
      {"start just inside the slack", [&](SearchState& s) { put(s, 4, {1, 2}, 9.9999995); }, ""},
      {"repeated timeline", [&](SearchState& s) { put(s, 4, {1, 1}, 20); }, "task 4 has missing or repeated resources"},
      {"ineligible timeline", [&](SearchState& s) { put(s, 4, {1, 0}, 20); }, "task 4 uses an ineligible resource"},
      {"outside every window", [&](SearchState& s) { put(s, 0, {0}, 90); }, "task 0 is outside every window of timeline 0"},
      {"missing from its timeline",
       [&](SearchState& s) {
         put(s, 0, {1}, 0);
         // The timeline comes before the task here, the other way round from put. The plan still
         // says that task 0 is on timeline 1, and just the timeline's own record loses it.
         timeline_remove(s, 1, 0);
       },
       "task 0 is missing from timeline 1"},
      {"missing from its second timeline",
       [&](SearchState& s) {
         put(s, 4, {1, 2}, 20);
         timeline_remove(s, 2, 4);
       },
       "task 4 is missing from timeline 2"},
      {"missing from its participant",
       [&](SearchState& s) {
         put(s, 5, {1}, 200);
         // Participants are no part of the task's slots, yet the check must look at their
         // timelines too.
         timeline_remove(s, 4, 5);
       },
       "task 5 is missing from timeline 4"},
      {"standing in both timelines", [&](SearchState& s) { put(s, 4, {1, 2}, 20); }, ""},
      {"standing in its participant", [&](SearchState& s) { put(s, 5, {1}, 200); }, ""},
      {"maxWork", [&](SearchState& s) { put(s, 0, {0}, 0), put(s, 1, {0}, 40); }, "timeline 0 exceeds its maxWork"},
      {"changeover", [&](SearchState& s) { put(s, 0, {2}, 0), put(s, 1, {2}, 35); },
       "timeline 2: tasks 0 and 1 overlap or lack changeover"},
      {"units", [&](SearchState& s) { put(s, 0, {3}, 0), put(s, 1, {3}, 10), put(s, 2, {3}, 20); },
       "timeline 3 exceeds its units"},
      {"units with an end meeting a start",
       [&](SearchState& s) { put(s, 0, {3}, 0), put(s, 1, {3}, 30), put(s, 2, {3}, 10); }, ""},
      {"hard rule", [&](SearchState& s) { put(s, 0, {1}, 0), put(s, 1, {1}, 100); }, "hard rule `maxTasks` is violated"},
  };
  for (const Case& c : cases) {
    // Each case gets a new state, so no damage carries over; the model is const and shared.
    SearchState s(model);
    c.make(s);
    EXPECT_EQ(verify_plan(s), c.message) << c.what;
  }
}

// Tests the checker itself, since the random test above proves little if check_plan accepts broken
// plans.
TEST(SchedulePlanChecker, FindsBrokenPlans) {
  ScheduleInput in;
  TimelineInput a = resource("A", std::vector{window(0, 100)});
  a.changeover = 10;
  in.timelines = {a, resource("B", std::nullopt, 2)};
  in.horizon = {{0, 1000}};
  for (int i = 0; i < 3; ++i) in.tasks.push_back(task("t" + std::to_string(i), 30, {need({0, 1})}));
  in.tasks[2].fixedStart = 500;
  // Task 2 can go on B alone, unlike the first two tasks.
  in.tasks[2].needs = {need({1})};
  in.travel = {{0, 1, 25, std::nullopt}};
  // The timelines were copied into the input above, so the flag has to be set there and not on a,
  // and before the model is built.
  in.timelines[0].travels = true;
  auto model = build(in);
  ASSERT_TRUE(model);
  struct Case {
    std::string what;
    std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, double>>> placed;
    bool ok;
  };
  // Task 0 ends at 30. With 25 minutes of travel task 1 may start at 55, while a start at 40 meets
  // the changeover of 10 but not the travel. A start at 80 ends at 110, past A's window of 100. In
  // the third units case all three tasks overlap from 510 to 530.
  const std::vector<Case> cases = {
      {"apart by the travel time", {{0, {0, 0}}, {1, {0, 55}}}, true},
      {"apart by the changeover only", {{0, {0, 0}}, {1, {0, 40}}}, false},
      {"beyond the window", {{0, {0, 80}}}, false},
      {"units 2 hold two", {{0, {1, 0}}, {1, {1, 10}}}, true},
      {"units 2 hold no third", {{0, {1, 500}}, {1, {1, 510}}, {2, {1, 500}}}, false},
      {"fixed start moved", {{2, {1, 400}}}, false},
      {"a timeline its need does not list", {{2, {0, 500}}}, false},
  };
  for (const Case& c : cases) {
    SearchState s(model);
    for (const auto& [t, at] : c.placed) {
      const std::uint32_t line[] = {at.first};
      restore_placement(s, t, line, at.second);
    }
    EXPECT_EQ(check_plan(in, *model, s.plan).empty(), c.ok) << c.what;
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
