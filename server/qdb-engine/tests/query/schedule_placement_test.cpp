// Task placement over hand-built plans: the free start intervals (changeover
// bounds, capacity cuts, maxWork), precedence windows, pins, the time grid,
// the choice of timelines and the reasons given when nothing fits.
#include <gtest/gtest.h>

#include "query/gds/schedule/placement.h"
#include "schedule_fixture.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using namespace schedule_test;

using Intervals = std::vector<std::pair<double, double>>;

Intervals pairs(const std::vector<StartInterval>& iv) {
  Intervals out;
  for (const StartInterval& x : iv) out.emplace_back(x.first, x.last);
  return out;
}

struct Busy {
  std::uint32_t task;
  double start;
};

// One timeline "R" (with the given units, changeover and maxWork), busy
// tasks of the given durations placed on it, and a last task of `duration`
// whose free intervals within [0, 1000] are asked for.
Intervals free_on_r(std::uint32_t units, double changeover, std::vector<double> durations, std::vector<Busy> busy,
                    double duration, double max_work = std::numeric_limits<double>::infinity()) {
  ScheduleInput in;
  TimelineInput r = resource("R", std::nullopt, units);
  r.changeover = changeover;
  r.maxWork = max_work;
  in.timelines = {r};
  in.horizon = {{0, 2000}};
  durations.push_back(duration);
  for (std::size_t i = 0; i < durations.size(); ++i) {
    in.tasks.push_back(task("t" + std::to_string(i), durations[i], {need({0})}));
  }
  auto m = build(std::move(in));
  SearchState s(m);
  const std::uint32_t on_r[] = {0};
  for (const Busy& b : busy) restore_placement(s, b.task, on_r, b.start);
  return pairs(free_start_windows(s, 0, static_cast<std::uint32_t>(durations.size() - 1), {{0, 1000}}));
}

TEST(SchedulePlacement, FreeStartIntervals) {
  struct Case {
    std::string what;
    Intervals got, want;
  };
  const std::vector<Case> cases = {
      {"changeover keeps the task clear on both sides", free_on_r(1, 10, {60}, {{0, 60}}, 30), {{0, 20}, {130, 1000}}},
      {"units 2: only the doubly booked span is cut", free_on_r(2, 0, {60, 60}, {{0, 30}, {1, 60}}, 20),
       {{0, 40}, {90, 1000}}},
      {"units 2: an end frees capacity before a start at the same instant",
       free_on_r(2, 0, {60, 60}, {{0, 0}, {1, 60}}, 20), {{0, 1000}}},
      {"units 2 ignores changeover", free_on_r(2, 50, {60, 60}, {{0, 0}, {1, 60}}, 20), {{0, 1000}}},
      {"a timeline at its maxWork offers nothing", free_on_r(1, 0, {60}, {{0, 0}}, 50, 100), {}},
      {"maxWork has room for exactly the task", free_on_r(1, 0, {60}, {{0, 0}}, 40, 100), {{60, 1000}}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // windows: widened by the slack, shortened by the duration, merged, intersected
  ScheduleInput in;
  in.timelines = {resource("W", std::vector{window(100, 200), window(150, 260), window(500, 520)}),
                  resource("none", std::vector<AvailabilityWindow>{})};
  in.tasks = {task("t", 30, {need({0, 1})})};
  in.horizon = {{0, 1000}};
  auto m = build(in, options({{"windowSlack", num(5)}}));
  SearchState s(m);
  EXPECT_EQ(pairs(free_start_windows(s, 0, 0, {{0, 120}, {240, 1000}})), (Intervals{{95, 120}, {495, 495}}));
  EXPECT_EQ(pairs(free_start_windows(s, 0, 0, {{0, 1000}})), (Intervals{{95, 235}, {495, 495}}));
  EXPECT_TRUE(free_start_windows(s, 1, 0, {{0, 1000}}).empty());
}

TEST(SchedulePlacement, CutStartWindow) {
  std::vector<StartInterval> iv = {{0, 10}, {20, 40}, {50, 60}};
  cut_start_window(iv, 25, 55);
  EXPECT_EQ(pairs(iv), (Intervals{{0, 10}, {20, 25}, {55, 60}}));
  cut_start_window(iv, 30, 30);  // an empty busy span changes nothing
  EXPECT_EQ(pairs(iv), (Intervals{{0, 10}, {20, 25}, {55, 60}}));
  cut_start_window(iv, -5, 100);
  EXPECT_TRUE(iv.empty());
}

struct World {
  std::shared_ptr<const ScheduleModel> model;
  std::unique_ptr<SearchState> state;
};

World world(ScheduleInput in, ValueMap opts = options(), TimeAxis axis = std::nullopt) {
  if (!in.horizon) in.horizon = {{0, 1000}};
  auto m = schedule_model_build(nullptr, std::move(in), opts, axis);
  EXPECT_TRUE(m) << (m ? "" : m.error().text());
  World w;
  w.model = std::make_shared<const ScheduleModel>(std::move(*m));
  w.state = std::make_unique<SearchState>(w.model);
  return w;
}

TEST(SchedulePlacement, PrecedenceWindows) {
  auto input = [](std::optional<double> earliest) {
    ScheduleInput in;
    in.timelines = {resource("A"), resource("B")};
    TaskInput b = task("b", 10, {need({1})});
    b.earliest = earliest;
    b.target = 200;  // pulls the start to the window's end
    in.tasks = {task("a", 40, {need({0})}), b};
    return in;
  };
  const Value hard = list({rule({{"type", str("precedence")}, {"tasks", members({"a", "b"})}, {"minGap", num(10)},
                                 {"maxGap", num(20)}})});
  {
    World w = world(input(std::nullopt), options({{"constraints", hard}}));
    const std::uint32_t a[] = {0};
    restore_placement(*w.state, 0, a, 60);  // ends at 100
    ASSERT_TRUE(place_task(*w.state, 1, {}).placed());
    EXPECT_EQ(w.state->plan.starts[1], 120);
  }
  {
    World w = world(input(130), options({{"constraints", hard}}));
    const std::uint32_t a[] = {0};
    restore_placement(*w.state, 0, a, 60);
    const PlaceOutcome o = place_task(*w.state, 1, {});
    EXPECT_EQ(o.tag, PlaceOutcome::Tag::RuleLimit);
    EXPECT_EQ(o.rule, "precedence");
    EXPECT_FALSE(is_placed(w.state->plan, 1));
    EXPECT_EQ(explain_unassigned(*w.state, 1), "RuleLimit:precedence");
  }
  {
    // the successor placed first bounds its predecessor from above
    World w = world(input(std::nullopt), options({{"constraints", hard}}));
    const std::uint32_t b[] = {1};
    restore_placement(*w.state, 1, b, 300);
    ASSERT_TRUE(place_task(*w.state, 0, {}).placed());
    EXPECT_EQ(w.state->plan.starts[0], 240);  // no target: the earliest of [240, 250]
  }
  {
    const Value soft = list({rule({{"type", str("precedence")}, {"tasks", members({"a", "b"})}, {"minGap", num(10)},
                                   {"maxGap", num(20)}, {"penalty", num(1)}})});
    World w = world(input(130), options({{"constraints", soft}}));
    const std::uint32_t a[] = {0};
    restore_placement(*w.state, 0, a, 60);
    ASSERT_TRUE(place_task(*w.state, 1, {}).placed());
    EXPECT_EQ(w.state->plan.starts[1], 200);  // no bound at all
  }
}

TEST(SchedulePlacement, StartsPinsAndGrid) {
  {
    // no needs and no participants: placed on its own bounds, at the target
    ScheduleInput in;
    TaskInput t = task("free", 10);
    t.target = 333;
    in.tasks = {t, task("early", 10)};
    in.tasks[1].earliest = 42;
    World w = world(in);
    ASSERT_TRUE(place_task(*w.state, 0, {}).placed());
    EXPECT_EQ(w.state->plan.starts[0], 333);
    ASSERT_TRUE(place_task(*w.state, 1, {}).placed());
    EXPECT_EQ(w.state->plan.starts[1], 42);
    EXPECT_TRUE(w.state->plan.slots.empty());
  }
  {
    // a 15-minute grid on local time at +02:00: 100 becomes 90 or 105
    ScheduleInput in;
    in.timelines = {resource("A")};
    TaskInput t = task("t", 10, {need({0})});
    t.target = 100;
    in.tasks = {t};
    World w = world(in, options({{"timeStep", num(15)}}), TimeAxisKind::date_time(7200));
    ASSERT_TRUE(place_task(*w.state, 0, {}).placed());
    EXPECT_EQ(w.state->plan.starts[0], 105);
  }
  {
    // a pin outside the bounds finds no start and leaves the plan alone
    ScheduleInput in;
    in.timelines = {resource("A")};
    TaskInput t = task("t", 10, {need({0})});
    t.earliest = 50;
    in.tasks = {t};
    World w = world(in);
    const std::uint32_t allowed[] = {0};
    PlaceRequest req;
    req.allowed = std::span<const std::uint32_t>(allowed);
    req.pin = true;
    req.pin_start = 20;
    EXPECT_FALSE(place_task(*w.state, 0, req).placed());
    EXPECT_FALSE(is_placed(w.state->plan, 0));
    req.pin_start = 70;
    ASSERT_TRUE(place_task(*w.state, 0, req).placed());
    EXPECT_EQ(w.state->plan.starts[0], 70);
  }
}

TEST(SchedulePlacement, ChoosingTimelines) {
  auto three = [](std::uint32_t count, std::vector<std::uint32_t> cands) {
    ScheduleInput in;
    TimelineInput a = resource("A");
    a.costRate = 5;  // dearer than B and C when the cost tier counts
    in.timelines = {a, resource("B"), resource("C")};
    in.tasks = {task("t", 10, {need(std::move(cands), count)})};
    return in;
  };
  const Value apart = list({rule({{"type", str("notTogether")}, {"resources", members({"A", "B"})}})});
  {
    World w = world(three(2, {0, 1, 2}), options({{"constraints", apart}, {"objective", list({str("unassigned")})}}));
    ASSERT_TRUE(place_task(*w.state, 0, {}).placed());
    const auto held = task_slots(w.state->plan, *w.model, 0);
    EXPECT_EQ(std::vector<std::uint32_t>(held.begin(), held.end()), (std::vector<std::uint32_t>{0, 2}));
  }
  {
    World w = world(three(2, {0, 1}), options({{"constraints", apart}}));
    EXPECT_EQ(place_task(*w.state, 0, {}).tag, PlaceOutcome::Tag::ResourcesBusy);
  }
  {
    // with the cost tier the rate decides; without it the lower index wins
    World cost = world(three(1, {0, 1}));
    ASSERT_TRUE(place_task(*cost.state, 0, {}).placed());
    EXPECT_EQ(cost.state->plan.slots[0], 1u);
    World plain = world(three(1, {0, 1}), options({{"objective", list({str("unassigned")})}}));
    ASSERT_TRUE(place_task(*plain.state, 0, {}).placed());
    EXPECT_EQ(plain.state->plan.slots[0], 0u);
  }
  {
    // a hard sameResource: the partner follows the placed task's timeline,
    // and a task that would hold two timelines itself is refused
    ScheduleInput in = three(1, {0, 1, 2});
    in.tasks[0].element = named("x");
    in.tasks.push_back(task("y", 10, {need({0, 1, 2})}));
    in.tasks.push_back(task("z", 10, {need({0, 1, 2}, 2)}));
    const Value same = list({rule({{"type", str("sameResource")}, {"tasks", members({"x", "y", "z"})}})});
    World w = world(in, options({{"constraints", same}}));
    const std::uint32_t c[] = {2};
    restore_placement(*w.state, 0, c, 0);
    ASSERT_TRUE(place_task(*w.state, 1, {}).placed());
    EXPECT_EQ(task_slots(w.state->plan, *w.model, 1)[0], 2u);
    const PlaceOutcome two = place_task(*w.state, 2, {});
    EXPECT_EQ(two.tag, PlaceOutcome::Tag::RuleLimit);
    EXPECT_EQ(two.rule, "sameResource");
  }
  {
    // two needs never take the same timeline
    ScheduleInput in = three(1, {0, 1});
    in.tasks[0].needs.push_back(need({0, 1}));
    World w = world(in);
    ASSERT_TRUE(place_task(*w.state, 0, {}).placed());
    EXPECT_NE(w.state->plan.slots[0], w.state->plan.slots[1]);
  }
}

TEST(SchedulePlacement, OutcomesWhenNothingFits) {
  ScheduleInput in;
  in.timelines = {resource("A"), participant("P", std::vector{window(0, 100)})};
  in.horizon = {{0, 1000}};
  TaskInput busy = task("busy", 100, {need({0})});
  busy.participants = {1};
  TaskInput second = task("second", 50, {need({0})});
  second.participants = {1};
  TaskInput limited = task("limited", 10, {need({0})});
  TaskInput impossible = task("impossible", 10, {need({})});
  in.tasks = {busy, second, limited, impossible};
  World w = world(in, options({{"constraints", list({rule({{"type", str("maxTasks")}, {"resources", members({"A"})},
                                                          {"count", num(1)}})})}}));
  const PlaceOutcome pre = place_task(*w.state, 3, {});
  EXPECT_EQ(pre.tag, PlaceOutcome::Tag::Reason);
  EXPECT_EQ(pre.reason, static_cast<std::uint8_t>(UnassignedReason::NoEligibleResource));
  EXPECT_EQ(explain_unassigned(*w.state, 3), "NoEligibleResource");
  // diagnose mode reports a placeable task and changes nothing
  EXPECT_EQ(explain_unassigned(*w.state, 0), "NotChosen");
  EXPECT_FALSE(is_placed(w.state->plan, 0));
  ASSERT_TRUE(place_task(*w.state, 0, {}).placed());
  EXPECT_EQ(place_task(*w.state, 1, {}).tag, PlaceOutcome::Tag::ParticipantsBusy);
  EXPECT_EQ(explain_unassigned(*w.state, 2), "RuleLimit:maxTasks");
}

// Without the offer tiers, a task of one need with a single candidate takes
// its earliest start at once: the hard limits, the allowed list and the
// resource rules still hold there, and a refusal leaves the plan as it was.
TEST(SchedulePlacement, SingleCandidateFirstFit) {
  struct Case {
    std::string what;
    std::vector<Value> rules;
    bool only_b = false;  // the allowed list names B only
    PlaceOutcome::Tag want;
    std::string_view rule = {};
    double start = 0;
  };
  const std::vector<Case> cases = {
      {"the first start after the busy task", {}, false, PlaceOutcome::Tag::Placed, {}, 100},
      {"a hard maxTasks of one refuses it",
       {rule({{"type", str("maxTasks")}, {"resources", members({"A"})}, {"count", num(1)}})},
       false,
       PlaceOutcome::Tag::RuleLimit,
       "maxTasks"},
      {"a hard maxWork below the two refuses it",
       {rule({{"type", str("maxWork")}, {"resources", members({"A"})}, {"amount", num(105)}})},
       false,
       PlaceOutcome::Tag::RuleLimit,
       "maxWork"},
      {"differentResources from the busy task", {rule({{"type", str("differentResources")}, {"tasks", members({"busy", "t"})}})},
       false, PlaceOutcome::Tag::ResourcesBusy},
      {"sameResource as the busy task", {rule({{"type", str("sameResource")}, {"tasks", members({"busy", "t"})}})}, false,
       PlaceOutcome::Tag::Placed, {}, 100},
      {"an allowed list without its timeline", {}, true, PlaceOutcome::Tag::ResourcesBusy},
  };
  for (const Case& c : cases) {
    ScheduleInput in;
    in.timelines = {resource("A"), resource("B")};
    in.tasks = {task("busy", 100, {need({0})}), task("t", 10, {need({0})})};
    World w = world(in, options({{"objective", list({str("unassigned"), str("drift")})},
                                 {"constraints", list(c.rules)}}));
    ASSERT_TRUE(place_task(*w.state, 0, {}).placed()) << c.what;
    const std::uint32_t b[] = {1};
    PlaceRequest req;
    if (c.only_b) req.allowed = std::span<const std::uint32_t>(b);
    const PlaceOutcome o = place_task(*w.state, 1, req);
    EXPECT_EQ(o.tag, c.want) << c.what;
    EXPECT_EQ(o.rule, c.rule) << c.what;
    if (c.want == PlaceOutcome::Tag::Placed) {
      EXPECT_EQ(w.state->plan.starts[1], c.start) << c.what;
      EXPECT_EQ(w.state->plan.slots[1], 0u) << c.what;
      EXPECT_EQ(w.state->plan.sequences[0], (std::vector<std::uint32_t>{0, 1})) << c.what;
    } else {
      EXPECT_FALSE(is_placed(w.state->plan, 1)) << c.what;
      EXPECT_EQ(w.state->plan.sequences[0], (std::vector<std::uint32_t>{0})) << c.what;
    }
  }
}

// The same first fit on a timeline of two units, past its doubly booked
// stretches [10, 50] and [80, 100]: a start is raised past each stretch the
// task would overlap, and a task whose latest start lies inside one finds
// no room.
TEST(SchedulePlacement, FirstFitPastOverloads) {
  struct Case {
    double duration;
    std::optional<double> latest;
    std::optional<double> start;  // none: refused
  };
  const std::vector<Case> cases = {
      {25, std::nullopt, 50},   // ends at 75, before the second stretch
      {35, std::nullopt, 100},  // would reach into the second
      {35, 90, std::nullopt},   // may not start after 90
      {5, std::nullopt, 0},     // fits before the first
  };
  for (const Case& c : cases) {
    ScheduleInput in;
    in.timelines = {resource("U", std::nullopt, 2)};
    in.tasks = {task("a", 50, {need({0})}), task("b", 50, {need({0})}), task("c", 30, {need({0})}),
                task("d", 40, {need({0})}), task("t", c.duration, {need({0})})};
    in.tasks[4].latest = c.latest;
    World w = world(in, options({{"objective", list({str("unassigned"), str("drift")})}}));
    const std::uint32_t on_u[] = {0};
    const double busy[] = {0, 10, 70, 80};
    for (std::uint32_t k = 0; k < 4; ++k) restore_placement(*w.state, k, on_u, busy[k]);
    const PlaceOutcome o = place_task(*w.state, 4, {});
    EXPECT_EQ(o.placed(), c.start.has_value()) << c.duration;
    if (c.start && o.placed()) {
      EXPECT_EQ(w.state->plan.starts[4], *c.start) << c.duration;
    }
    if (!c.start) {
      EXPECT_FALSE(is_placed(w.state->plan, 4)) << c.duration;
    }
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
