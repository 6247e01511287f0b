// schedule_fixture.h: small builders of scheduling inputs for the solver
// tests, and a seeded generator of small random instances.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "query/gds/schedule/model.h"
#include "query/gds/schedule/plan.h"

namespace qdb::schedule_test {

// Wraps names and numbers into the solver's input structs and into option values, so that a test
// writes an instance as nested calls. Needs and participant lists refer to timelines by their
// position in the input, so the order of the pushes gives those indexes their meaning. The rules
// in the options refer to tasks and resources by name instead. random_instance makes both halves
// to fit each other, and build turns an input and its options into a shared model.
inline ScheduleElement named(const std::string& name) { return ScheduleElement{Value::string(name)}; }

// Leaving `windows` out keeps the optional unset, which is not the same input as an empty list of
// windows.
inline TimelineInput resource(const std::string& name, std::optional<std::vector<AvailabilityWindow>> windows = {},
                              std::uint32_t units = 1) {
  TimelineInput t;
  t.element = named(name);
  t.windows = std::move(windows);
  t.units = units;
  return t;
}

inline TimelineInput participant(const std::string& name, std::optional<std::vector<AvailabilityWindow>> windows = {}) {
  TimelineInput t = resource(name, std::move(windows));
  t.isResource = false;
  return t;
}

inline AvailabilityWindow window(double s, double e) { return AvailabilityWindow{s, e}; }

// `count` is not compared with the number of candidates; random_instance asks for 2 only when it
// has at least two.
inline NeedInput need(std::vector<std::uint32_t> timelines, std::uint32_t count = 1) {
  NeedInput n;
  n.count = count;
  for (std::uint32_t t : timelines) n.candidates.push_back({t, 0, 0});
  return n;
}

inline TaskInput task(const std::string& name, double duration, std::vector<NeedInput> needs = {}) {
  TaskInput t;
  t.element = named(name);
  t.duration = duration;
  t.needs = std::move(needs);
  return t;
}

inline Value list(std::vector<Value> v) { return Value::list(std::move(v)); }
inline Value num(double x) { return Value::float64(x); }
inline Value str(std::string_view s) { return Value::string(s); }
inline Value map(std::vector<MapEntry> e) { return Value::map(ValueMap(std::move(e))); }

// Options with a fixed seed, so that every test replays.
inline ValueMap options(std::vector<MapEntry> entries = {}) {
  ValueMap m(std::move(entries));
  // A seed from the caller wins; 7 goes in only when the key is absent.
  if (m.find("randomSeed") == nullptr) m.set("randomSeed", Value::integer(7));
  return m;
}

inline std::shared_ptr<const ScheduleModel> build(ScheduleInput in, const ValueMap& opts = options()) {
  auto m = schedule_model_build(nullptr, std::move(in), opts, std::nullopt);
  EXPECT_TRUE(m) << (m ? "" : m.error().text());
  // EXPECT_TRUE records the failure and carries on, so this return keeps the dereference below
  // from running on an error. Callers get null then.
  if (!m) return nullptr;
  return std::make_shared<const ScheduleModel>(std::move(*m));
}

inline Value rule(std::vector<MapEntry> e) { return map(std::move(e)); }
inline Value members(std::initializer_list<std::string_view> names) {
  std::vector<Value> v;
  for (auto n : names) v.push_back(Value::string(n));
  return Value::list(std::move(v));
}

// A seeded random instance: up to `tasks` tasks over `lines` resources with
// windows, skills, targets, travel, set-ups, a participant and a few rules.
struct RandomInstance {
  ScheduleInput input;
  ValueMap options;
};

// Every choice comes from one generator, so adding or removing a draw changes everything drawn
// after it for the same seed. `lines` must be at least 1 when there are tasks, since an empty
// candidate list falls back to below(lines), a remainder by `lines`.
inline RandomInstance random_instance(std::uint64_t seed, std::uint32_t tasks, std::uint32_t lines) {
  std::mt19937_64 rng(seed);
  auto below = [&](std::uint64_t n) { return static_cast<std::uint32_t>(rng() % n); };
  RandomInstance r;
  ScheduleInput& in = r.input;
  for (std::uint32_t l = 0; l < lines; ++l) {
    TimelineInput tl = resource("r" + std::to_string(l));
    if (below(3) != 0) {
      std::vector<AvailabilityWindow> ws;
      double at = below(30);
      for (int w = 0, n = 1 + static_cast<int>(below(3)); w < n; ++w) {
        const double len = 60 + below(240);
        ws.push_back(window(at, at + len));
        // The next window starts 0 to 59 after this one ends, so windows come in order and never
        // overlap, though they may touch. From 10 with length 100 and a gap of 20, the first is 10
        // to 110 and the next starts at 130.
        at += len + below(60);
      }
      tl.windows = ws;
    }
    tl.units = below(4) == 0 ? 2 : 1;
    tl.changeover = below(3) == 0 ? below(15) : 0;
    tl.travels = below(2) == 0;
    tl.maxWork = below(5) == 0 ? 200 : std::numeric_limits<double>::infinity();
    tl.costRate = below(3);
    in.timelines.push_back(std::move(tl));
  }
  const bool with_participant = below(2) == 0;
  if (with_participant) {
    // Pushed after all the resources, so the participant's index equals `lines`, which the tasks
    // below use.
    in.timelines.push_back(below(2) == 0 ? participant("p") : participant("p", std::vector{window(0, 200), window(260, 500)}));
  }
  for (std::uint32_t t = 0; t < tasks; ++t) {
    std::vector<std::uint32_t> cand;
    for (std::uint32_t l = 0; l < lines; ++l) {
      if (below(3) != 0) cand.push_back(l);
    }
    // The list must not be empty: cand[0] and cand.back() are read further down.
    if (cand.empty()) cand.push_back(below(lines));
    TaskInput ti = task("t" + std::to_string(t), 10 + below(50), {need(cand, cand.size() >= 2 && below(5) == 0 ? 2 : 1)});
    if (below(2) == 0) ti.target = below(300);
    if (below(4) == 0) ti.earliest = below(100);
    // Leaves room for any task: the largest earliest is 99 and the longest duration 59, which
    // makes 158, below the smallest latest of 200.
    if (below(6) == 0) ti.latest = 200 + below(200);
    if (below(3) == 0) ti.kind = below(2) == 0 ? "a" : "b";
    ti.demand = below(4) == 0 ? 2 : 1;
    ti.priority = 1 + below(3);
    if (with_participant && below(4) == 0) ti.participants.push_back(lines);
    if (below(5) == 0) {
      ti.baselineStart = below(300);
      // One entry for each unit of the count, all naming the first candidate; with a count of 1
      // the next line may put the last candidate there instead.
      if (below(2) == 0) ti.baselineResources = std::vector<std::uint32_t>(ti.needs[0].count, cand[0]);
      if (ti.needs[0].count == 1 && below(2) == 0) ti.baselineResources = std::vector<std::uint32_t>{cand.back()};
    }
    in.tasks.push_back(std::move(ti));
  }
  for (std::uint32_t k = 0; k < tasks; ++k) {
    // Both ends are drawn freely, so a task can be paired with itself and a pair can come up more
    // than once.
    in.travel.push_back({below(tasks), below(tasks), static_cast<double>(below(20)), std::nullopt});
  }
  std::vector<MapEntry> o;
  o.push_back({"setups", list({map({{"from", str("a")}, {"to", str("b")}, {"time", num(12)}}),
                               map({{"from", str("b")}, {"time", num(5)}})})});
  std::vector<Value> rules;
  // The rules spell out their names, so each group is added only when those exist: t2 takes three
  // tasks, r1 two lines, r2 three lines and t6 seven tasks.
  if (tasks >= 3) {
    rules.push_back(rule({{"type", str("precedence")},
                          {"tasks", members({"t0", "t1"})},
                          {"minGap", num(5)},
                          {"maxGap", num(400)}}));
    rules.push_back(rule({{"type", str("differentResources")}, {"tasks", members({"t1", "t2"})}}));
  }
  if (lines >= 2) {
    rules.push_back(rule({{"type", str("maxTasks")}, {"resources", members({"r0"})}, {"count", num(3)}}));
    rules.push_back(rule({{"type", str("maxWork")}, {"resources", members({"r1"})}, {"amount", num(150)}}));
    rules.push_back(rule({{"type", str("notTogether")}, {"resources", members({"r0", "r1"})}}));
    rules.push_back(rule({{"type", str("maxContinuous")}, {"resources", members({"r0"})}, {"amount", num(90)},
                          {"breakLength", num(20)}}));
    rules.push_back(rule({{"type", str("idle")}, {"per", str("all")}, {"penalty", num(0.5)}}));
  }
  if (lines >= 3) {
    rules.push_back(rule({{"type", str("maxSpan")}, {"resources", members({"r2"})}, {"amount", num(200)},
                          {"period", num(240)}}));
    rules.push_back(rule({{"type", str("together")}, {"resources", members({"r1", "r2"})}, {"penalty", num(1)}}));
  }
  if (tasks >= 7) {
    rules.push_back(rule({{"type", str("sameResource")}, {"tasks", members({"t3", "t4"})}}));
    rules.push_back(rule({{"type", str("allOrNothing")}, {"tasks", members({"t5", "t6"})}}));
    rules.push_back(rule({{"type", str("sameStart")}, {"tasks", members({"t2", "t6"})}, {"penalty", num(1)}}));
    rules.push_back(rule({{"type", str("minTasks")}, {"resources", members({"r0"})}, {"count", num(2)}}));
  }
  o.push_back({"constraints", Value::list(std::move(rules))});
  // The mask keeps the low 31 bits, so the value is never negative; seeds that differ only above
  // them share this option but not the instance.
  o.push_back({"randomSeed", Value::integer(static_cast<std::int64_t>(seed & 0x7FFFFFFF))});
  o.push_back({"maxIterations", Value::integer(60)});
  o.push_back({"seedRuns", Value::integer(2)});
  r.options = ValueMap(std::move(o));
  return r;
}

}  // namespace qdb::schedule_test
