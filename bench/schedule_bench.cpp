// The scheduler against plain references in the same run, on seeded
// families whose generators are here (the seed is printed):
// - schedule_construct: one randomized greedy construction (construct_plan
//   with one seed run) of a 30-job single-resource project with precedence
//   rules and a sink task, whose drift is the makespan, against a serial
//   schedule-generation pass (the greedy list scheduler that is the floor);
//   schedule_construct_call the whole call around it (a fresh state,
//   schedule_search with no improvement, the plan's verification) against
//   the same pass;
// - schedule_search_1s: the search at searchMillis 1000 (and at most
//   kSearchIterations iterations) on the same family, reporting its
//   makespan and the greedy pass's, and the optimum MiniZinc's Gecode proves
//   in the same run (within 5% of it is the goal);
// - schedule_jobshop_1s/<n>: seeded random n x n job shops (each job a chain
//   of n operations, one per machine in a random order) searched for one
//   second, reporting the makespan against a greedy list scheduler's and
//   against Gecode's proven optimum;
// - schedule_score: score_plan against a plain pass over the same arrays;
//   schedule_score_all_tiers the same with every tier in the objective, so
//   that no tier's work is skipped;
// - schedule_place/<tasks>/<needs>: place_task of one task into a plan of 10,
//   100 and 1000 tasks with 1 and 8 needs, against the greedy earliest-fit
//   placement of the same task.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <random>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_ratio.h"
#include "schedule_instances.h"

namespace {

using namespace qdb;
using namespace qdb::schedule_bench;

QDB_BENCH_GOAL("schedule_construct", 2.0, "serial schedule-generation pass");
QDB_BENCH_GOAL("schedule_score", 3.0, "plain pass over the plan's arrays");
QDB_BENCH_GOAL("schedule_score_all_tiers", 3.0, "plain pass over the plan's arrays");


// The annealing temperature falls from its initial to its final value over
// maxIterations iterations: with an unreachable count (say 2^40) it stays
// at its initial value for the whole second and the search only wanders.
// The searches below stop at 15,000 iterations or searchMillis 1000,
// whichever comes first; this machine runs 25,000 to 45,000 in a second.
constexpr std::int64_t kSearchIterations = 15000;

// Serial schedule generation: jobs in index order (every predecessor comes
// earlier), each at the first time after its predecessors with room for its
// whole length. Times are whole units.
int greedy_makespan(const Project& p) {
  const int n = static_cast<int>(p.duration.size());
  int total = 0;
  for (int d : p.duration) total += d;
  std::vector<int> load(static_cast<std::size_t>(total) + 1, 0);
  std::vector<int> end(n, 0);
  int makespan = 0;
  for (int j = 0; j < n; ++j) {
    int t = 0;
    for (int q : p.preds[j]) t = std::max(t, end[q]);
    for (;; ++t) {
      bool fits = true;
      for (int u = t; u < t + p.duration[j] && fits; ++u) fits = load[u] + p.demand[j] <= static_cast<int>(p.units);
      if (fits) break;
    }
    for (int u = t; u < t + p.duration[j]; ++u) load[u] += p.demand[j];
    end[j] = t + p.duration[j];
    makespan = std::max(makespan, end[j]);
  }
  return makespan;
}

const Project& project() {
  static const Project p = [] {
    fmt::print("schedule bench seed {}\n", kSeed);
    return make_project(kSeed, 30);
  }();
  return p;
}

// The construction phase on its own, as the search runs it: from the state's
// seed every time, so that every iteration builds the same plan.
void BM_construct_ours(benchmark::State& st) {
  auto m = project_model(project(), {{"seedRuns", Value::integer(1)}, {"maxIterations", Value::integer(0)}});
  SearchState s(m);
  double makespan = 0;
  for (auto _ : st) {
    s.generator = m->randomSeed;
    auto out = construct_plan(s);
    benchmark::DoNotOptimize(out);
    makespan = s.plan.starts.back();
  }
  st.counters["makespan"] = makespan;
}
// A construction is a few microseconds: on a loaded machine a single window
// of either side may fall on a busy stretch, so each side takes the least of
// several shorter ones, run in a random order among the other side's.
[[maybe_unused]] const int kInterleaved = bench::interleave_repetitions();
BENCHMARK(BM_construct_ours)->Name("schedule_construct/ours")->Repetitions(8)->MinTime(0.1);

void BM_construct_ref(benchmark::State& st) {
  int makespan = 0;
  for (auto _ : st) {
    makespan = greedy_makespan(project());
    benchmark::DoNotOptimize(makespan);
  }
  st.counters["makespan"] = makespan;
}
BENCHMARK(BM_construct_ref)->Name("schedule_construct/ref")->Repetitions(8)->MinTime(0.1);

// The whole call that makes one construction: a fresh state, the search with
// no improvement iterations, and the verification of its plan.
void BM_construct_call_ours(benchmark::State& st) {
  auto m = project_model(project(), {{"seedRuns", Value::integer(1)}, {"maxIterations", Value::integer(0)}});
  double makespan = 0;
  for (auto _ : st) {
    SearchState s(m);
    auto out = schedule_search(s);
    benchmark::DoNotOptimize(out);
    makespan = s.plan.starts.back();
  }
  st.counters["makespan"] = makespan;
}
BENCHMARK(BM_construct_call_ours)->Name("schedule_construct_call/ours")->Repetitions(8)->MinTime(0.1);

void BM_construct_call_ref(benchmark::State& st) { BM_construct_ref(st); }
BENCHMARK(BM_construct_call_ref)->Name("schedule_construct_call/ref")->Repetitions(8)->MinTime(0.1);

// ---- the exact reference: MiniZinc with Gecode

struct Optimum {
  int makespan = 0;
  bool proven = false;  // the solver finished its search
  double millis = 0;
};

// Solves a minimal-makespan model; nothing when minizinc is missing or finds
// no plan within its limit.
std::optional<Optimum> gecode_makespan(const std::string& model, const std::string& data) {
  char pattern[] = "/tmp/qdb-schedule-mzn-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) return std::nullopt;
  const std::string mzn = std::string(dir) + "/m.mzn", dzn = std::string(dir) + "/d.dzn", log = std::string(dir) + "/log";
  std::ofstream(mzn) << model;
  std::ofstream(dzn) << data;
  const std::string cmd =
      fmt::format("minizinc --solver gecode --time-limit 120000 {} {} > {} 2>&1", mzn, dzn, log);
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const auto t1 = std::chrono::steady_clock::now();
  std::optional<Optimum> out;
  std::ifstream f(log);
  std::string line;
  while (std::getline(f, line)) {
    int v = 0;
    if (std::sscanf(line.c_str(), "makespan=%d", &v) == 1) {
      if (!out) out.emplace();
      out->makespan = v;  // the last one printed is the best
    }
    if (line == "==========" && out) out->proven = true;
  }
  if (out) out->millis = std::chrono::duration<double, std::milli>(t1 - t0).count();
  if (rc != 0) out.reset();
  for (const std::string& name : {mzn, dzn, log}) ::unlink(name.c_str());
  ::rmdir(dir);
  return out;
}

std::string mzn_list(const std::vector<int>& v) {
  return fmt::format("[{}]", fmt::join(v, ","));
}

std::optional<Optimum> project_optimum(const Project& p) {
  static const char* model = R"(include "cumulative.mzn";
int: n; int: cap; array[1..n] of int: d; array[1..n] of int: r;
int: np; array[1..np] of int: pa; array[1..np] of int: pb;
array[1..n] of var 0..sum(d): s;
constraint forall(k in 1..np)(s[pa[k]] + d[pa[k]] <= s[pb[k]]);
constraint cumulative(s, d, r, cap);
var int: makespan = max(i in 1..n)(s[i] + d[i]);
solve minimize makespan;
output ["makespan=\(makespan)\n"];
)";
  std::vector<int> pa, pb;
  for (std::size_t j = 0; j < p.preds.size(); ++j) {
    for (int q : p.preds[j]) {
      pa.push_back(q + 1);
      pb.push_back(static_cast<int>(j) + 1);
    }
  }
  const std::string data = fmt::format("n={};cap={};d={};r={};np={};pa={};pb={};\n", p.duration.size(), p.units,
                                       mzn_list(p.duration), mzn_list(p.demand), pa.size(), mzn_list(pa), mzn_list(pb));
  return gecode_makespan(model, data);
}

std::optional<Optimum> job_shop_optimum(const JobShop& js) {
  static const char* model = R"(include "disjunctive.mzn";
int: n; array[1..n, 1..n] of int: m; array[1..n, 1..n] of int: d;
array[1..n, 1..n] of var 0..sum(d): s;
constraint forall(j in 1..n, k in 1..n - 1)(s[j, k] + d[j, k] <= s[j, k + 1]);
constraint forall(c in 0..n - 1)(disjunctive([s[j, k] | j, k in 1..n where m[j, k] = c],
                                             [d[j, k] | j, k in 1..n where m[j, k] = c]));
var int: makespan = max(j in 1..n)(s[j, n] + d[j, n]);
solve minimize makespan;
output ["makespan=\(makespan)\n"];
)";
  std::vector<int> m, d;
  for (const auto& chain : js.ops) {
    for (const auto& [machine, duration] : chain) {
      m.push_back(machine);
      d.push_back(duration);
    }
  }
  const std::string data = fmt::format("n={};m=array2d(1..n,1..n,{});d=array2d(1..n,1..n,{});\n", js.n, mzn_list(m),
                                       mzn_list(d));
  return gecode_makespan(model, data);
}

// The optimum's counters beside ours: within 5 % only against a proven one.
void report_optimum(benchmark::State& st, const std::optional<Optimum>& opt, double makespan) {
  if (!opt) {
    st.counters["optimum_makespan"] = 0;
    st.counters["within_5pct"] = 0;
    return;
  }
  st.counters["optimum_makespan"] = opt->makespan;
  st.counters["optimum_proven"] = opt->proven ? 1 : 0;
  st.counters["optimum_ms"] = opt->millis;
  st.counters["within_5pct"] = opt->proven && makespan <= opt->makespan * 1.05 + 1e-9 ? 1 : 0;
}

void BM_search_1s(benchmark::State& st) {
  auto m = project_model(project(), {{"searchMillis", Value::integer(1000)},
                                     {"maxIterations", Value::integer(kSearchIterations)}});
  double makespan = 0, unplaced = 0, iterations = 0;
  for (auto _ : st) {
    SearchState s(m);
    auto out = schedule_search(s);
    if (!out) {
      st.SkipWithError(out.error().text().c_str());
      return;
    }
    makespan = s.plan.starts.back();
    unplaced = static_cast<double>(out->score.unplaced);
    iterations = static_cast<double>(out->iterations);
  }
  const double greedy = greedy_makespan(project());
  st.counters["makespan"] = makespan;
  st.counters["greedy_makespan"] = greedy;
  st.counters["greedy_over_ours"] = std::isnan(makespan) ? 0 : greedy / makespan;
  st.counters["unplaced"] = unplaced;
  st.counters["iterations"] = iterations;
  report_optimum(st, project_optimum(project()), makespan);
}
BENCHMARK(BM_search_1s)->Name("schedule_search_1s")->Iterations(1)->Unit(benchmark::kMillisecond);
QDB_BENCH_COUNTER_GOAL("schedule_search_1s/iterations:1", "greedy_over_ours", 1.0,
                       "the search's makespan no longer than the greedy pass's");
QDB_BENCH_COUNTER_GOAL("schedule_search_1s/iterations:1", "within_5pct", 1.0,
                       "makespan within 5% of Gecode's proven optimum");


// Greedy list scheduling: repeatedly the operation that can start first
// (ties to the lower job), each job's chain in order.
int job_shop_greedy(const JobShop& js) {
  std::vector<int> next(js.n, 0), job_free(js.n, 0), machine_free(js.n, 0);
  int makespan = 0;
  for (int placed = 0; placed < js.n * js.n; ++placed) {
    int best = -1, best_start = 0;
    for (int j = 0; j < js.n; ++j) {
      if (next[j] == js.n) continue;
      const int start = std::max(job_free[j], machine_free[js.ops[j][next[j]].first]);
      if (best < 0 || start < best_start) {
        best = j;
        best_start = start;
      }
    }
    const auto [machine, d] = js.ops[best][next[best]];
    job_free[best] = machine_free[machine] = best_start + d;
    makespan = std::max(makespan, best_start + d);
    ++next[best];
  }
  return makespan;
}

void BM_job_shop_1s(benchmark::State& st) {
  const JobShop js = make_job_shop(kSeed + static_cast<std::uint64_t>(st.range(0)), static_cast<int>(st.range(0)));
  // The energy the annealing compares is the makespan in minutes plus the
  // priorities of the unplaced operations (3 to 12 each), so the default
  // temperatures (50 to 0.5) accept a plan 50 minutes longer with
  // probability 1/e at the start: here a worse plan by 5 minutes is taken
  // that often at first and one by a minute rarely at the end. A larger
  // destroyed share lets a repair re-sequence a machine's block at once.
  auto m = job_shop_model(js, {{"searchMillis", Value::integer(1000)},
                               {"maxIterations", Value::integer(kSearchIterations)},
                               {"initialTemperature", Value::float64(5.0)},
                               {"finalTemperature", Value::float64(0.5)},
                               {"destroyFraction", Value::float64(0.5)}});
  double makespan = 0, unplaced = 0, iterations = 0;
  for (auto _ : st) {
    SearchState s(m);
    auto out = schedule_search(s);
    if (!out) {
      st.SkipWithError(out.error().text().c_str());
      return;
    }
    makespan = s.plan.starts.back();
    unplaced = static_cast<double>(out->score.unplaced);
    iterations = static_cast<double>(out->iterations);
  }
  const double greedy = job_shop_greedy(js);
  st.counters["makespan"] = makespan;
  st.counters["greedy_makespan"] = greedy;
  st.counters["greedy_over_ours"] = std::isnan(makespan) ? 0 : greedy / makespan;
  st.counters["unplaced"] = unplaced;
  st.counters["iterations"] = iterations;
  report_optimum(st, job_shop_optimum(js), makespan);
}
BENCHMARK(BM_job_shop_1s)->Name("schedule_jobshop_1s")->Arg(5)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
QDB_BENCH_COUNTER_GOAL("schedule_jobshop_1s/5/iterations:1", "within_5pct", 1.0,
                       "makespan within 5% of Gecode's proven optimum");
QDB_BENCH_COUNTER_GOAL("schedule_jobshop_1s/10/iterations:1", "within_5pct", 1.0,
                       "makespan within 5% of Gecode's proven optimum");

// ---- scoring

struct Placed {
  std::shared_ptr<const ScheduleModel> model;
  std::unique_ptr<SearchState> state;
};

Placed placed_project(bool every_tier) {
  Placed p;
  std::vector<MapEntry> extra = {{"seedRuns", Value::integer(1)}, {"maxIterations", Value::integer(0)}};
  if (every_tier) extra.push_back({"objective", all_tiers()});
  p.model = project_model(project(), std::move(extra));
  p.state = std::make_unique<SearchState>(p.model);
  (void)schedule_search(*p.state);
  return p;
}

void score_ours(benchmark::State& st, bool every_tier) {
  Placed p = placed_project(every_tier);
  for (auto _ : st) benchmark::DoNotOptimize(score_plan(*p.state));
}
void BM_score_ours(benchmark::State& st) { score_ours(st, false); }
void BM_score_all_ours(benchmark::State& st) { score_ours(st, true); }
BENCHMARK(BM_score_ours)->Name("schedule_score/ours");
BENCHMARK(BM_score_all_ours)->Name("schedule_score_all_tiers/ours");

// The same arrays read once each: starts and priorities, slots and their
// candidates, sequences pairwise, and every rule's two members.
void score_ref(benchmark::State& st, bool every_tier) {
  Placed p = placed_project(every_tier);
  const ScheduleModel& m = *p.model;
  const SchedulePlan& plan = p.state->plan;
  for (auto _ : st) {
    double unassigned = 0, drift = 0, cost = 0, gaps = 0, rules = 0;
    for (std::size_t i = 0; i < m.tasks.size(); ++i) {
      if (std::isnan(plan.starts[i])) {
        unassigned += m.tasks[i].priority;
        continue;
      }
      if (m.tasks[i].target) drift += std::fabs(plan.starts[i] - *m.tasks[i].target);
      for (std::uint32_t k = 0; k < m.tasks[i].needSlotLength; ++k) {
        cost += m.candidates[m.needs[m.tasks[i].needsFirst].candidatesFirst].cost * plan.slots[m.tasks[i].needSlotBase + k];
      }
    }
    for (const auto& seq : plan.sequences) {
      for (std::size_t k = 0; k + 1 < seq.size(); ++k) gaps += plan.starts[seq[k + 1]] - plan.starts[seq[k]];
    }
    for (const ScheduleRule& r : m.rules) {
      const double a = plan.starts[r.members[0]], b = plan.starts[r.members[1]];
      rules += std::max(0.0, a + m.tasks[r.members[0]].duration - b);
    }
    benchmark::DoNotOptimize(unassigned + drift + cost + gaps + rules);
  }
}
void BM_score_ref(benchmark::State& st) { score_ref(st, false); }
void BM_score_all_ref(benchmark::State& st) { score_ref(st, true); }
BENCHMARK(BM_score_ref)->Name("schedule_score/ref");
BENCHMARK(BM_score_all_ref)->Name("schedule_score_all_tiers/ref");

void BM_place_ours(benchmark::State& st) {
  Crowd c = crowd(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
  const auto last = static_cast<std::uint32_t>(st.range(0) - 1);
  for (auto _ : st) {
    const PlaceOutcome o = place_task(*c.state, last, {});
    benchmark::DoNotOptimize(o);
    unplace_task(*c.state, last);
  }
}
BENCHMARK(BM_place_ours)->Name("schedule_place/ours")->ArgsProduct({{10, 100, 1000}, {1, 8}});

// Earliest fit: for each need, the first gap of the task's length on each of
// its timelines, the earliest of those taken.
void BM_place_ref(benchmark::State& st) {
  Crowd c = crowd(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
  const ScheduleModel& m = *c.model;
  const SchedulePlan& plan = c.state->plan;
  const ScheduleTask& t = m.tasks.back();
  for (auto _ : st) {
    double latest = 0;
    std::vector<std::uint32_t> chosen;
    for (std::uint32_t n = t.needsFirst; n < t.needsEnd; ++n) {
      double best = INFINITY;
      std::uint32_t best_r = 0;
      for (std::uint32_t k = m.needs[n].candidatesFirst; k < m.needs[n].candidatesEnd; ++k) {
        const std::uint32_t r = m.candidates[k].timeline;
        if (std::find(chosen.begin(), chosen.end(), r) != chosen.end()) continue;
        double at = 0;
        for (std::uint32_t o : plan.sequences[r]) {
          if (plan.starts[o] >= at + t.duration) break;
          at = std::max(at, plan.starts[o] + m.tasks[o].duration);
        }
        if (at < best) {
          best = at;
          best_r = r;
        }
      }
      chosen.push_back(best_r);
      latest = std::max(latest, best);
    }
    benchmark::DoNotOptimize(latest);
  }
}
BENCHMARK(BM_place_ref)->Name("schedule_place/ref")->ArgsProduct({{10, 100, 1000}, {1, 8}});

}  // namespace
