// Digests of seeded plans: each line names a seeded run and hashes its
// plan (starts, slots, sequences, work), score and iteration count, so that
// two builds of the solver can be compared plan for plan (run both, diff the
// output). No time budget anywhere, so the output does not depend on the
// machine. The families are those of schedule_bench.cpp and
// schedule_mip_bench.cpp, with the same generators.
//
// `schedule_plans mip <tasks> <iterations> <seed> [seedRuns [destroyFraction
// [initialTemperature [finalTemperature [unranked]]]]]` instead searches the
// MIP family's instance of 8, 14 or 20 tasks once with those settings and
// prints its unplaced count and total drift. With `unranked` 1 every task
// gets the same construction rank, so that constructions and repairs place
// their tasks in shuffled order alone: an experiment for weighing what the
// fewest-candidates-first order costs on this family, not a setting a model
// can ask for.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "schedule_instances.h"

namespace {

using namespace qdb;
using namespace qdb::schedule_bench;

struct Digest {
  std::uint64_t h = 1469598103934665603ull;
  void add(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  }
  template <class T>
  void add(const T& v) { add(&v, sizeof v); }
};

std::uint64_t plan_digest(const SearchState& s) {
  Digest d;
  for (double x : s.plan.starts) d.add(x);
  for (std::uint32_t x : s.plan.slots) d.add(x);
  for (std::size_t tl = 0; tl < s.plan.sequences.size(); ++tl) {
    for (std::uint32_t x : s.plan.sequences[tl]) d.add(x);
    d.add(s.plan.work[tl]);
  }
  return d.h;
}

void run(const std::string& name, const std::shared_ptr<const ScheduleModel>& m) {
  SearchState s(m);
  auto out = schedule_search(s);
  if (!out) {
    fmt::print("{} error {}\n", name, out.error().text());
    return;
  }
  Digest sd;
  for (double t : out->score.tiers) sd.add(t);
  fmt::print("{} plan {:016x} score {:016x} iterations {} unplaced {}\n", name, plan_digest(s), sd.h, out->iterations,
             out->score.unplaced);
}

std::shared_ptr<const ScheduleModel> model_of(const Instance& in, std::int64_t iters, Value objective) {
  return mip_model(in, nullptr, {{"objective", std::move(objective)}, {"maxIterations", Value::integer(iters)}});
}

}  // namespace

int mip_trial(int argc, char** argv) {
  const int n = std::atoi(argv[2]);
  if (n != 8 && n != 14 && n != 20) return 2;
  const int r = n == 8 ? 2 : n == 14 ? 3 : 4, h = n == 8 ? 50 : n == 14 ? 80 : 100;
  const Instance in = generate(kSeed + static_cast<std::uint64_t>(n), n, r, h);
  auto base = model_of(in, std::atoll(argv[3]), Value::list({str("unassigned"), str("drift")}));
  ScheduleModel m = *base;
  m.randomSeed = std::strtoull(argv[4], nullptr, 10);
  if (argc > 5) m.seedRuns = std::strtoull(argv[5], nullptr, 10);
  if (argc > 6) m.destroyFraction = std::atof(argv[6]);
  if (argc > 7) m.initialTemperature = std::atof(argv[7]);
  if (argc > 8) m.finalTemperature = std::atof(argv[8]);
  if (argc > 9 && std::atoi(argv[9]) == 1) std::fill(m.constructionRank.begin(), m.constructionRank.end(), 0u);
  SearchState s(std::make_shared<const ScheduleModel>(std::move(m)));
  auto out = schedule_search(s);
  double drift = 0;
  int unplaced = 0;
  for (std::size_t i = 0; i < in.tasks.size(); ++i) {
    if (std::isnan(s.plan.starts[i])) {
      ++unplaced;
    } else {
      drift += std::fabs(s.plan.starts[i] - in.tasks[i].target);
    }
  }
  fmt::print("unplaced {} drift {} iterations {}\n", unplaced, drift, out ? out->iterations : 0);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 4 && std::string_view(argv[1]) == "mip") return mip_trial(argc, argv);
  for (std::uint64_t seed : {kSeed, kSeed + 1, kSeed + 2}) {
    const Project p = make_project(seed, 30);
    for (std::int64_t runs : {1, 3}) {
      for (std::int64_t iters : {0, 300, 3000}) {
        for (bool every : {false, true}) {
          std::vector<MapEntry> extra = {{"seedRuns", Value::integer(runs)}, {"maxIterations", Value::integer(iters)},
                                         {"randomSeed", Value::integer(static_cast<std::int64_t>(seed))}};
          if (every) extra.push_back({"objective", all_tiers()});
          run(fmt::format("project/{}/runs{}/it{}/{}", seed, runs, iters, every ? "all" : "default"),
              project_model(p, std::move(extra)));
        }
      }
      run(fmt::format("project/{}/runs{}/step", seed, runs),
          project_model(p, {{"seedRuns", Value::integer(runs)}, {"maxIterations", Value::integer(300)},
                            {"timeStep", Value::integer(2)}, {"randomSeed", Value::integer(static_cast<std::int64_t>(seed))}}));
    }
  }
  for (int n : {5, 10}) {
    const JobShop js = make_job_shop(kSeed + static_cast<std::uint64_t>(n), n);
    for (std::int64_t iters : {0, 3000, 15000}) {
      run(fmt::format("jobshop/{}/it{}", n, iters), job_shop_model(js, {{"maxIterations", Value::integer(iters)}}));
    }
  }
  for (int tasks : {10, 100, 1000}) {
    for (int needs : {1, 8}) {
      Crowd c = crowd(tasks, needs);
      const auto last = static_cast<std::uint32_t>(tasks - 1);
      const PlaceOutcome o = place_task(*c.state, last, {});
      fmt::print("crowd/{}/{} plan {:016x} placed {}\n", tasks, needs, plan_digest(*c.state), o.placed());
    }
  }
  for (auto [n, r, h] : {std::tuple{8, 2, 50}, std::tuple{14, 3, 80}, std::tuple{20, 4, 100}}) {
    const Instance in = generate(kSeed + static_cast<std::uint64_t>(n), n, r, h);
    for (std::int64_t iters : {0, 3000, 80000}) {
      run(fmt::format("mip/{}/{}/{}/it{}", n, r, h, iters),
          model_of(in, iters, Value::list({str("unassigned"), str("drift")})));
      run(fmt::format("mip/{}/{}/{}/it{}/all", n, r, h, iters), model_of(in, iters, all_tiers()));
    }
  }
  return 0;
}
