// Seeded instances of the scheduler's benchmark families, shared by the
// benchmarks (schedule_bench.cpp, schedule_mip_bench.cpp) and the plan digest
// tool (schedule_plans.cpp), so that all of them build the same models.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "query/gds/schedule/placement.h"
#include "query/gds/schedule/search.h"

namespace qdb::schedule_bench {

inline constexpr std::uint64_t kSeed = 20261230;
inline constexpr int kKinds = 3;

inline Value str(std::string_view s) { return Value::string(s); }

inline Value all_tiers() {
  std::vector<Value> names;
  for (std::size_t t = 0; t < kTierCount; ++t) names.push_back(str(objective_tier_name(t)));
  return Value::list(std::move(names));
}


// A model of the input under the options; a benchmark cannot go on without
// it, so a refusal ends the run with its message.
inline std::shared_ptr<const ScheduleModel> built_model(ScheduleInput in, std::vector<MapEntry> options) {
  auto m = schedule_model_build(nullptr, std::move(in), ValueMap(std::move(options)), std::nullopt);
  if (!m) {
    fmt::print(stderr, "model: {}\n", m.error().text());
    std::abort();
  }
  return std::make_shared<const ScheduleModel>(std::move(*m));
}

// ---- the project family: one resource of `units`, jobs with demands and
// precedence on earlier jobs

// A hard precedence rule: `from` ends before `to` starts.
inline Value precedence_rule(const std::string& from, const std::string& to) {
  return Value::map(ValueMap({{"type", str("precedence")}, {"tasks", Value::list({str(from), str(to)})}}));
}

// The sink of a makespan family: placed after every job, aimed at 0, so that
// its drift is the makespan.
inline TaskInput sink_task() {
  TaskInput sink;
  sink.element = ScheduleElement{str("sink")};
  sink.duration = 0.001;
  sink.target = 0;
  sink.priority = 1;
  return sink;
}

struct Project {
  std::uint32_t units = 4;
  std::vector<int> duration, demand;
  std::vector<std::vector<int>> preds;
};

inline Project make_project(std::uint64_t seed, int jobs) {
  std::mt19937_64 rng(seed);
  Project p;
  for (int j = 0; j < jobs; ++j) {
    p.duration.push_back(1 + static_cast<int>(rng() % 10));
    p.demand.push_back(1 + static_cast<int>(rng() % p.units));
    std::vector<int> pre;
    for (int k = 0, n = j == 0 ? 0 : static_cast<int>(rng() % 3); k < n; ++k) pre.push_back(static_cast<int>(rng() % j));
    std::sort(pre.begin(), pre.end());
    pre.erase(std::unique(pre.begin(), pre.end()), pre.end());
    p.preds.push_back(pre);
  }
  return p;
}

inline std::shared_ptr<const ScheduleModel> project_model(const Project& p, std::vector<MapEntry> extra) {
  ScheduleInput in;
  TimelineInput r;
  r.element = ScheduleElement{str("machine")};
  r.units = p.units;
  in.timelines = {r};
  const int n = static_cast<int>(p.duration.size());
  // levels, so that predecessors rank first in the construction order
  std::vector<int> level(n, 0);
  int top = 0;
  for (int j = 0; j < n; ++j) {
    for (int q : p.preds[j]) level[j] = std::max(level[j], level[q] + 1);
    top = std::max(top, level[j]);
  }
  double total = 0;
  std::vector<Value> rules;
  for (int j = 0; j < n; ++j) {
    TaskInput t;
    t.element = ScheduleElement{str(fmt::format("j{}", j))};
    t.duration = p.duration[j];
    t.demand = static_cast<std::uint32_t>(p.demand[j]);
    t.priority = 2 + top - level[j];
    NeedInput need;
    need.candidates = {{0, 0, 0}};
    t.needs = {need};
    in.tasks.push_back(std::move(t));
    total += p.duration[j];
    for (int q : p.preds[j]) {
      rules.push_back(precedence_rule(fmt::format("j{}", q), fmt::format("j{}", j)));
    }
  }
  in.tasks.push_back(sink_task());
  for (int j = 0; j < n; ++j) rules.push_back(precedence_rule(fmt::format("j{}", j), "sink"));
  in.horizon = {{0, total + 1}};
  std::vector<MapEntry> o = {{"constraints", Value::list(std::move(rules))},
                             {"randomSeed", Value::integer(static_cast<std::int64_t>(kSeed))}};
  // an objective among the extras replaces the default one
  if (std::none_of(extra.begin(), extra.end(), [](const MapEntry& e) { return e.key == "objective"; })) {
    o.push_back({"objective", Value::list({str("unassigned"), str("drift")})});
  }
  for (auto& e : extra) o.push_back(std::move(e));
  return built_model(std::move(in), std::move(o));
}

// ---- job shops

struct JobShop {
  int n = 0;
  std::vector<std::vector<std::pair<int, int>>> ops;  // per job: (machine, duration) in order
};

inline JobShop make_job_shop(std::uint64_t seed, int n) {
  std::mt19937_64 rng(seed);
  JobShop js;
  js.n = n;
  for (int j = 0; j < n; ++j) {
    std::vector<int> machines(n);
    for (int k = 0; k < n; ++k) machines[k] = k;
    std::shuffle(machines.begin(), machines.end(), rng);
    std::vector<std::pair<int, int>> chain;
    for (int k = 0; k < n; ++k) chain.emplace_back(machines[k], 1 + static_cast<int>(rng() % 20));
    js.ops.push_back(chain);
  }
  return js;
}

// How the operations of a job shop rank in the construction order (their
// priority): by their place in the job's chain, earlier first; or by the
// work left in the job from the operation on, more first (the dispatching
// rule "most work remaining"). Both rank each operation above the rest of
// its chain, so that a repair puts a chain back in order.
enum class JobRank { Position, WorkLeft };

inline std::shared_ptr<const ScheduleModel> job_shop_model(const JobShop& js, std::vector<MapEntry> extra,
                                                           JobRank rank = JobRank::Position) {
  ScheduleInput in;
  for (int k = 0; k < js.n; ++k) {
    TimelineInput r;
    r.element = ScheduleElement{str(fmt::format("m{}", k))};
    in.timelines.push_back(r);
  }
  std::vector<Value> rules;
  double total = 0;
  for (int j = 0; j < js.n; ++j) {
    for (int k = 0; k < js.n; ++k) {
      TaskInput t;
      t.element = ScheduleElement{str(fmt::format("o{}_{}", j, k))};
      t.duration = js.ops[j][k].second;
      if (rank == JobRank::Position) {
        t.priority = 2 + js.n - k;
      } else {
        int left = 0;
        for (int q = k; q < js.n; ++q) left += js.ops[j][q].second;
        t.priority = 1 + left;
      }
      NeedInput need;
      need.candidates = {{static_cast<std::uint32_t>(js.ops[j][k].first), 0, 0}};
      t.needs = {need};
      in.tasks.push_back(std::move(t));
      total += js.ops[j][k].second;
      const std::string to = k + 1 < js.n ? fmt::format("o{}_{}", j, k + 1) : std::string("sink");
      rules.push_back(precedence_rule(fmt::format("o{}_{}", j, k), to));
    }
  }
  in.tasks.push_back(sink_task());
  in.horizon = {{0, total + 1}};
  std::vector<MapEntry> o = {{"constraints", Value::list(std::move(rules))},
                             {"objective", Value::list({str("unassigned"), str("drift")})},
                             {"randomSeed", Value::integer(static_cast<std::int64_t>(kSeed))}};
  for (auto& e : extra) o.push_back(std::move(e));
  return built_model(std::move(in), std::move(o));
}

// ---- placing one task

struct Crowd {
  std::shared_ptr<const ScheduleModel> model;
  std::unique_ptr<SearchState> state;
};

// `tasks` tasks of 10 minutes on 8 resources, each needing one of the eight
// (needs 1) or one from each of eight needs; all but the last placed.
inline Crowd crowd(int tasks, int needs) {
  std::mt19937_64 rng(kSeed);
  ScheduleInput in;
  for (int r = 0; r < 8; ++r) {
    TimelineInput t;
    t.element = ScheduleElement{str(fmt::format("r{}", r))};
    in.timelines.push_back(t);
  }
  for (int i = 0; i < tasks; ++i) {
    TaskInput t;
    t.element = ScheduleElement{str(fmt::format("t{}", i))};
    t.duration = 10;
    t.target = static_cast<double>(rng() % static_cast<std::uint64_t>(tasks * 10));
    for (int k = 0; k < needs; ++k) {
      NeedInput n;
      for (std::uint32_t r = 0; r < 8; ++r) n.candidates.push_back({r, 0, 0});
      t.needs.push_back(n);
    }
    in.tasks.push_back(std::move(t));
  }
  in.horizon = {{0, static_cast<double>(tasks) * 20 + 100}};
  auto m = schedule_model_build(nullptr, std::move(in), ValueMap({{"randomSeed", Value::integer(1)}}), std::nullopt);
  Crowd c;
  c.model = std::make_shared<const ScheduleModel>(std::move(*m));
  c.state = std::make_unique<SearchState>(c.model);
  for (int i = 0; i + 1 < tasks; ++i) (void)place_task(*c.state, static_cast<std::uint32_t>(i), {});
  return c;
}

// ---- the MIP family: tasks with skills, windows, targets, places and kinds

struct Task {
  int d = 0, e = 0, l = 0, target = 0, kind = 0, place = 0;
  std::vector<int> eligible;
};

struct Instance {
  int horizon = 0;
  std::vector<std::pair<int, int>> windows;  // per resource
  std::vector<Task> tasks;
  std::vector<std::vector<int>> setup;  // kind x kind

  int travel(int i, int j) const { return std::abs(tasks[i].place - tasks[j].place); }
  // What must separate i's end from j's start on a resource: the larger of
  // the travel and the set-up time (no changeover).
  int gap(int i, int j) const { return std::max(travel(i, j), setup[tasks[i].kind][tasks[j].kind]); }
};

// Gaps stay below every duration, so two tasks cannot both start inside one
// task's gap (the MIP's gap rows rely on it).
inline Instance generate(std::uint64_t seed, int n, int m, int horizon) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<std::uint64_t>(hi - lo + 1)); };
  Instance in;
  in.horizon = horizon;
  for (int r = 0; r < m; ++r) in.windows.emplace_back(pick(0, horizon / 10), pick(horizon - horizon / 10, horizon));
  in.setup.assign(kKinds, std::vector<int>(kKinds, 0));
  for (int a = 0; a < kKinds; ++a) {
    for (int b = 0; b < kKinds; ++b) in.setup[a][b] = a == b ? 0 : pick(1, 2);
  }
  for (int i = 0; i < n; ++i) {
    Task t;
    t.d = pick(3, 12);
    t.e = pick(0, 1) == 0 ? 0 : pick(0, horizon / 2);
    t.l = pick(0, 2) == 0 ? pick(t.e + t.d, horizon) : horizon;
    t.target = pick(0, horizon / 2);  // crowded early, so that tasks compete
    t.kind = pick(0, kKinds - 1);
    t.place = pick(0, 3);
    for (int r = 0; r < m; ++r) {
      if (pick(0, 1) == 0) t.eligible.push_back(r);
    }
    if (t.eligible.empty()) t.eligible.push_back(pick(0, m - 1));
    in.tasks.push_back(t);
  }
  return in;
}

// ---- the solver's model

struct Placement {
  int resource = -1, start = 0;  // -1: unplaced
};

// With `baseline`, each task placed there carries it as its baseline, so
// that a construction pins it there first.
inline std::shared_ptr<const ScheduleModel> mip_model(const Instance& in, const std::vector<Placement>* baseline,
                                                      std::vector<MapEntry> search) {
  ScheduleInput s;
  s.horizon = {{0, static_cast<double>(in.horizon)}};
  for (std::size_t r = 0; r < in.windows.size(); ++r) {
    TimelineInput tl;
    tl.element = ScheduleElement{str(fmt::format("r{}", r))};
    tl.windows = std::vector<AvailabilityWindow>{
        {static_cast<double>(in.windows[r].first), static_cast<double>(in.windows[r].second)}};
    tl.travels = true;
    s.timelines.push_back(std::move(tl));
  }
  const int n = static_cast<int>(in.tasks.size());
  for (int i = 0; i < n; ++i) {
    const Task& t = in.tasks[i];
    TaskInput ti;
    ti.element = ScheduleElement{str(fmt::format("t{}", i))};
    ti.duration = t.d;
    if (t.e > 0) ti.earliest = t.e;
    ti.latest = t.l;
    ti.target = t.target;
    ti.kind = fmt::format("k{}", t.kind);
    NeedInput need;
    for (int r : t.eligible) need.candidates.push_back({static_cast<std::uint32_t>(r), 0, 0});
    ti.needs = {need};
    if (baseline && (*baseline)[i].resource >= 0) {
      ti.baselineStart = (*baseline)[i].start;
      ti.baselineResources = std::vector<std::uint32_t>{static_cast<std::uint32_t>((*baseline)[i].resource)};
    }
    s.tasks.push_back(std::move(ti));
    for (int j = 0; j < n; ++j) {
      if (j != i) s.travel.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), 1.0 * in.travel(i, j), std::nullopt});
    }
  }
  std::vector<Value> setups;
  for (int a = 0; a < kKinds; ++a) {
    for (int b = 0; b < kKinds; ++b) {
      setups.push_back(Value::map(ValueMap({{"from", str(fmt::format("k{}", a))},
                                            {"to", str(fmt::format("k{}", b))},
                                            {"time", Value::integer(in.setup[a][b])}})));
    }
  }
  search.push_back({"setups", Value::list(std::move(setups))});
  search.push_back({"randomSeed", Value::integer(static_cast<std::int64_t>(kSeed))});
  return built_model(std::move(s), std::move(search));
}

}  // namespace qdb::schedule_bench
