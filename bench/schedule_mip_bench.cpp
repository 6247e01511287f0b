// The scheduler's own case against CBC (Debian's coinor-cbc, run as
// /usr/bin/cbc) on a time-indexed MIP, in the same run, on seeded instances
// whose generator is here (the seed is printed): up to 20 tasks on 4
// resources over 100 one-minute buckets, with skills (each task's eligible
// resources), resource windows, task windows, targets, travel between tasks
// and set-ups between task kinds. The objective is the solver's own
// `["unassigned", "drift"]`: the fewest unplaced tasks, then the least sum of
// |start - target| over the placed ones.
//
// schedule_mip/<tasks>/<resources>/<buckets> reports CBC's proven optimum and
// its time, our search's plan at searchMillis 1000, and the time our search
// took to first hold a plan with the optimum's unplaced count and a drift
// within 5% of the optimum's, as a ratio to CBC's time. CBC's optimum is
// also replayed through our own placement and verification, which must
// accept it as it stands, so that both sides solve the same problem.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_ratio.h"
#include "schedule_instances.h"

namespace {

using namespace qdb;
using namespace qdb::schedule_bench;

// As in the other search benchmarks, a cooling horizon the search can reach
// within its second: the largest instance runs about 60,000-80,000
// iterations in one, the smaller ones finish sooner.
constexpr std::int64_t kSearchIterations = 80000;

// The annealing compares energies in the objective's own units: here the
// unplaced count plus the mean drift in minutes, where one task a minute
// off moves the energy by 1/tasks. The default temperatures (50 to 0.5)
// accept nearly every worse plan until the last few thousand iterations, so
// the model sets its own: 2 (one more unplaced task, or 20 minutes more in
// total at 20 tasks, passes about six times in ten) down to 0.02 (one
// minute more passes about one time in twelve), with three tenths of the
// plan destroyed per iteration.
// Over 16 seeds at 60,000 iterations these give 218 on every seed, the
// defaults 220-231.
std::shared_ptr<const ScheduleModel> model_of(const Instance& in, const std::vector<Placement>* baseline = nullptr) {
  return mip_model(in, baseline,
                   {{"objective", Value::list({str("unassigned"), str("drift")})},
                    {"searchMillis", Value::integer(1000)},
                    {"maxIterations", Value::integer(kSearchIterations)},
                    {"initialTemperature", Value::float64(2.0)},
                    {"finalTemperature", Value::float64(0.02)},
                    {"destroyFraction", Value::float64(0.3)}});
}

// ---- the time-indexed MIP
//
// x_i_r_t = 1 when task i starts at bucket t on resource r (r eligible, the
// task inside its own and the resource's window). At most one start per
// task; per resource and bucket at most one task running; per task start,
// no other task starting on that resource within the gap after its end.
// Minimized: sum of (|t - target| - W) x, W above any total drift, so that a
// placed task always outweighs drift (the constant W n is left out).

struct Solved {
  bool optimal = false;
  int unplaced = 0;
  double drift = 0;
  double millis = 0;
  std::vector<Placement> plan;
};

struct Start {
  int task, resource, t;
};

std::vector<Start> starts_of(const Instance& in) {
  std::vector<Start> v;
  for (int i = 0; i < static_cast<int>(in.tasks.size()); ++i) {
    const Task& t = in.tasks[i];
    for (int r : t.eligible) {
      const int lo = std::max(t.e, in.windows[r].first);
      const int hi = std::min(t.l, in.windows[r].second) - t.d;
      for (int s = lo; s <= hi; ++s) v.push_back({i, r, s});
    }
  }
  return v;
}

std::string var(const Start& s) { return fmt::format("x_{}_{}_{}", s.task, s.resource, s.t); }

void write_lp(const Instance& in, const std::string& path) {
  const std::vector<Start> all = starts_of(in);
  const int n = static_cast<int>(in.tasks.size());
  const int weight = n * in.horizon + 1;
  std::ofstream f(path);
  f << "Minimize\n obj:";
  int k = 0;
  for (const Start& s : all) {
    const int c = std::abs(s.t - in.tasks[s.task].target) - weight;
    f << (c < 0 ? " - " : " + ") << std::abs(c) << " " << var(s) << (++k % 8 == 0 ? "\n" : "");
  }
  f << "\nSubject To\n";
  int row = 0;
  auto emit = [&](const std::vector<const Start*>& terms) {
    if (terms.size() < 2) return;
    f << " c" << row++ << ":";
    int j = 0;
    for (const Start* s : terms) f << " + " << var(*s) << (++j % 8 == 0 ? "\n" : "");
    f << " <= 1\n";
  };
  std::vector<const Start*> terms;
  for (int i = 0; i < n; ++i) {
    terms.clear();
    for (const Start& s : all) {
      if (s.task == i) terms.push_back(&s);
    }
    emit(terms);
  }
  for (int r = 0; r < static_cast<int>(in.windows.size()); ++r) {
    for (int u = 0; u < in.horizon; ++u) {
      terms.clear();
      for (const Start& s : all) {
        if (s.resource == r && s.t <= u && u < s.t + in.tasks[s.task].d) terms.push_back(&s);
      }
      emit(terms);
    }
  }
  for (const Start& a : all) {
    terms.assign(1, &a);
    const int end = a.t + in.tasks[a.task].d;
    for (const Start& b : all) {
      if (b.resource != a.resource || b.task == a.task) continue;
      if (b.t >= end && b.t < end + in.gap(a.task, b.task)) terms.push_back(&b);
    }
    emit(terms);
  }
  f << "Binary\n";
  for (const Start& s : all) f << " " << var(s) << "\n";
  f << "End\n";
}

Solved solve_with_cbc(const Instance& in) {
  char pattern[] = "/tmp/qdb-schedule-mip-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) std::abort();
  const std::string lp = std::string(dir) + "/m.lp", sol = std::string(dir) + "/s.txt", log = std::string(dir) + "/log";
  write_lp(in, lp);
  const std::string cmd = fmt::format("/usr/bin/cbc {} sec 300 solve solution {} > {} 2>&1", lp, sol, log);
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const auto t1 = std::chrono::steady_clock::now();
  Solved out;
  out.millis = std::chrono::duration<double, std::milli>(t1 - t0).count();
  std::ifstream f(sol);
  std::string first;
  std::getline(f, first);
  out.optimal = rc == 0 && first.rfind("Optimal", 0) == 0;
  out.plan.assign(in.tasks.size(), {});
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string index, name;
    double value = 0;
    if (!(ss >> index >> name >> value) || value < 0.5 || name.rfind("x_", 0) != 0) continue;
    int i = 0, r = 0, t = 0;
    if (std::sscanf(name.c_str(), "x_%d_%d_%d", &i, &r, &t) != 3) continue;
    out.plan[i] = {r, t};
    out.drift += std::abs(t - in.tasks[i].target);
  }
  for (const Placement& p : out.plan) out.unplaced += p.resource < 0 ? 1 : 0;
  for (const std::string& p : {lp, sol, log}) ::unlink(p.c_str());
  ::rmdir(dir);
  return out;
}

// ---- our search, watched

struct Measured {
  int unplaced = 0;
  double drift = 0;
};

Measured measure(const Instance& in, const SchedulePlan& plan) {
  Measured m;
  for (std::size_t i = 0; i < in.tasks.size(); ++i) {
    if (std::isnan(plan.starts[i])) {
      ++m.unplaced;
    } else {
      m.drift += std::fabs(plan.starts[i] - in.tasks[i].target);
    }
  }
  return m;
}

// The search reads the clock once as its improvement phase begins and once
// per iteration: each read notes when the current plan first meets the
// optimum (the unplaced count equal, the drift within 5%).
class Watch : public Clock {
 public:
  Watch(const Instance& in, const SearchState& s, const Solved& opt) : in_(in), s_(s), opt_(opt) {}
  std::uint64_t wall_nanos() const override { return Clock::system().wall_nanos(); }
  std::uint64_t mono_nanos() const override {
    const std::uint64_t now = Clock::system().mono_nanos();
    if (reached_ == 0) {
      const Measured m = measure(in_, s_.plan);
      if (m.unplaced == opt_.unplaced && m.drift <= opt_.drift * 1.05 + 1e-6) reached_ = now;
    }
    return now;
  }
  std::uint64_t reached() const { return reached_; }

 private:
  const Instance& in_;
  const SearchState& s_;
  const Solved& opt_;
  mutable std::uint64_t reached_ = 0;
};

void BM_mip(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0)), m = static_cast<int>(st.range(1)), h = static_cast<int>(st.range(2));
  const std::uint64_t seed = kSeed + static_cast<std::uint64_t>(n);
  fmt::print("schedule_mip seed {}\n", seed);
  const Instance in = generate(seed, n, m, h);
  const Solved opt = solve_with_cbc(in);
  if (!opt.optimal) {
    st.SkipWithError("CBC proved no optimum");
    return;
  }
  // The optimum, replayed as every task's baseline, must be a plan our own
  // placement and verification accept as it stands: else the two models
  // disagree and the comparison means nothing.
  {
    SearchState replay(model_of(in, &opt.plan));
    auto out = schedule_search(replay);
    bool same = out.has_value();
    for (std::size_t i = 0; same && i < in.tasks.size(); ++i) {
      const double at = replay.plan.starts[i];
      same = opt.plan[i].resource < 0 ? std::isnan(at) : at == opt.plan[i].start;
    }
    st.counters["cbc_plan_replays"] = same ? 1 : 0;
  }
  const auto model = model_of(in);
  Measured ours;
  double to_target = NAN;
  std::uint64_t iterations = 0;
  for (auto _ : st) {
    SearchState s(model);
    Watch watch(in, s, opt);
    const std::uint64_t t0 = Clock::system().mono_nanos();
    auto out = schedule_search(s, watch);
    if (!out) {
      st.SkipWithError(out.error().text().c_str());
      return;
    }
    iterations = out->iterations;
    ours = measure(in, s.plan);
    if (watch.reached() != 0) to_target = static_cast<double>(watch.reached() - t0) / 1e6;
  }
  st.counters["opt_unplaced"] = opt.unplaced;
  st.counters["opt_drift"] = opt.drift;
  st.counters["cbc_ms"] = opt.millis;
  st.counters["unplaced"] = ours.unplaced;
  st.counters["drift"] = ours.drift;
  st.counters["iterations"] = static_cast<double>(iterations);
  // 1 unless our plan beats the proven optimum, which would mean a broken
  // rule or score on one side
  st.counters["not_below_optimum"] =
      ours.unplaced > opt.unplaced || (ours.unplaced == opt.unplaced && ours.drift >= opt.drift - 1e-6) ? 1 : 0;
  // 1 when the plan has the optimum's unplaced count and a drift within 5%
  st.counters["at_optimum"] = ours.unplaced == opt.unplaced && ours.drift <= opt.drift * 1.05 + 1e-6 ? 1 : 0;
  st.counters["to_optimum_ms"] = to_target;
  st.counters["to_optimum_over_cbc"] = to_target / opt.millis;
}
BENCHMARK(BM_mip)
    ->Name("schedule_mip")
    ->Args({8, 2, 50})
    ->Args({14, 3, 80})
    ->Args({20, 4, 100})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
const int kGoals = [] {
  for (const char* size : {"8/2/50", "14/3/80", "20/4/100"}) {
    const std::string name = fmt::format("schedule_mip/{}/iterations:1/real_time", size);
    bench::set_counter_goal(name, "cbc_plan_replays", 1.0, "CBC's optimum replays as a plan our verification accepts");
    bench::set_counter_goal(name, "not_below_optimum", 1.0, "no plan of ours better than the proven optimum");
    bench::set_counter_goal(name, "at_optimum", 1.0, "the optimum's unplaced count, drift within 5%");
  }
  return 0;
}();

}  // namespace
