// Small seeded instances (up to 8 tasks on 3 resources with windows,
// changeovers, skills, release times, deadlines and targets) against the
// proven optima of two exact solvers (CBC through PuLP and MiniZinc with
// Gecode, run by tests/support/schedule_oracle.py). No plan may beat the
// optimum, which would mean a broken rule or score; with a fixed seed and an
// iteration budget the search matches the optimum's unassigned count and
// comes within 5% of its drift on most instances.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "python_oracle.h"
#include "query/gds/schedule/search.h"
#include "schedule_checker.h"
#include "schedule_fixture.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using namespace schedule_test;

struct Instance {
  int horizon;
  struct Res {
    int a, b, changeover;
  };
  std::vector<Res> res;
  struct Job {
    int d, e, l, target;
    std::vector<int> eligible;
  };
  std::vector<Job> jobs;
};

// The committed generator of the compared family.
Instance generate(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<std::uint64_t>(hi - lo + 1)); };
  Instance in;
  in.horizon = 240;
  const int m = pick(1, 3), n = pick(3, 8);
  for (int r = 0; r < m; ++r) {
    const int a = pick(0, 40);
    in.res.push_back({a, pick(a + 120, 240), pick(0, 1) * pick(0, 10)});
  }
  for (int j = 0; j < n; ++j) {
    Instance::Job job;
    job.d = pick(10, 50);
    job.e = pick(0, 1) == 0 ? 0 : pick(0, 100);
    job.l = pick(0, 2) == 0 ? pick(job.e + job.d, 240) : 240;
    job.target = pick(0, 200);
    for (int r = 0; r < m; ++r) {
      if (pick(0, 2) != 0) job.eligible.push_back(r);
    }
    if (job.eligible.empty()) job.eligible.push_back(pick(0, m - 1));
    in.jobs.push_back(job);
  }
  return in;
}

std::optional<std::pair<int, double>> oracle(const Instance& in) {
  const std::string text = testing::python_oracle_text("schedule_oracle.py", "", [&](std::ostream& f) {
    f << in.horizon << "\n" << in.res.size() << "\n";
    for (const auto& r : in.res) f << r.a << " " << r.b << " " << r.changeover << "\n";
    f << in.jobs.size() << "\n";
    for (const auto& j : in.jobs) {
      f << j.d << " " << j.e << " " << j.l << " " << j.target << " " << j.eligible.size();
      for (int r : j.eligible) f << " " << r;
      f << "\n";
    }
  });
  std::istringstream ss(text);
  int unplaced = 0;
  double drift = 0;
  if (!(ss >> unplaced >> drift)) return std::nullopt;
  return std::pair{unplaced, drift};
}

ScheduleInput as_input(const Instance& in) {
  ScheduleInput s;
  s.horizon = {{0, static_cast<double>(in.horizon)}};
  for (std::size_t r = 0; r < in.res.size(); ++r) {
    TimelineInput tl = resource("r" + std::to_string(r), std::vector{window(in.res[r].a, in.res[r].b)});
    tl.changeover = in.res[r].changeover;
    s.timelines.push_back(std::move(tl));
  }
  for (std::size_t j = 0; j < in.jobs.size(); ++j) {
    const auto& job = in.jobs[j];
    std::vector<std::uint32_t> cand(job.eligible.begin(), job.eligible.end());
    TaskInput t = task("j" + std::to_string(j), job.d, {need(cand)});
    if (job.e > 0) t.earliest = job.e;
    t.latest = job.l;
    t.target = job.target;
    s.tasks.push_back(std::move(t));
  }
  return s;
}

// Seeds whose optimum the search cannot reach as its rules stand: a repair
// puts the fewest-candidate tasks back first, and a task whose target is
// free takes it, so on seeds 8 and 12 the task that must step aside for
// another is always placed before it; on seed 2 the optimum is the found
// chain moved 3 minutes earlier as a whole, which no destroy-and-repair of
// a few tasks makes.
constexpr std::uint64_t kOutOfReach[] = {2, 8, 12};

// 300,000 iterations a seed take minutes under the address sanitizer, so
// there the search is short and only the plans' soundness is held.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::int64_t kIterations = 3000;
constexpr bool kHoldTheGap = false;
#else
constexpr std::int64_t kIterations = 300000;
constexpr bool kHoldTheGap = true;
#endif

TEST(ScheduleExact, SmallInstancesAgainstProvenOptima) {
  int matched = 0, total = 0;
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    const Instance inst = generate(seed);
    const auto opt = oracle(inst);
    ASSERT_TRUE(opt) << "seed " << seed;
    const ScheduleInput input = as_input(inst);
    auto m = schedule_model_build(nullptr, input,
                                  options({{"objective", list({str("unassigned"), str("drift")})},
                                           {"randomSeed", Value::integer(static_cast<std::int64_t>(seed))},
                                           {"maxIterations", Value::integer(kIterations)},
                                           {"seedRuns", Value::integer(8)},
                                           {"destroyFraction", num(0.5)},
                                           {"tolerances", map({{"drift", num(0)}})}}),
                                  std::nullopt);
    ASSERT_TRUE(m);
    auto model = std::make_shared<const ScheduleModel>(std::move(*m));
    SearchState s(model);
    auto out = schedule_search(s);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(check_plan(input, *model, s.plan).empty()) << "seed " << seed;
    double drift = 0;
    for (std::size_t j = 0; j < inst.jobs.size(); ++j) {
      if (!std::isnan(s.plan.starts[j])) drift += std::fabs(s.plan.starts[j] - inst.jobs[j].target);
    }
    const auto unplaced = static_cast<int>(out->score.unplaced);
    SCOPED_TRACE(fmt::format("seed {}: ours {} unplaced, drift {}; optimum {} unplaced, drift {}", seed, unplaced,
                             drift, opt->first, opt->second));
    // never better than proven: that would mean a broken rule or score
    ASSERT_GE(unplaced, opt->first);
    if (unplaced == opt->first) {
      EXPECT_GE(drift, opt->second - 1e-6);
    }
    EXPECT_EQ(unplaced, opt->first);
    const bool close = drift <= opt->second * 1.05 + 1e-6;
    if (!close) fmt::print("seed {}: drift {} against the optimum's {}\n", seed, drift, opt->second);
    if (kHoldTheGap && std::find(std::begin(kOutOfReach), std::end(kOutOfReach), seed) == std::end(kOutOfReach)) {
      EXPECT_TRUE(close);
    }
    matched += close ? 1 : 0;
    ++total;
  }
  fmt::print("drift within 5% of the optimum on {} of {} instances\n", matched, total);
  RecordProperty("matched", matched);
  RecordProperty("instances", total);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
