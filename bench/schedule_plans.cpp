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
//
// `schedule_plans jobshop <n> <iterations> <seed> [millis [seedRuns
// [destroyFraction [initialTemperature [finalTemperature [unranked [weight
// [rank [swapMillis]]]]]]]]]` does the same for the seeded n x n job shop (5
// or 10) and prints its unplaced count and makespan; `millis` 0 means no
// time budget, `unranked` 1 ranks every operation equal, as above, `weight`
// multiplies every task's priority (the weight of its unplaced count) after
// the ranks are set, and `rank` 1 ranks the operations by the work left in
// their job. It then prints the improving swaps of two adjacent operations
// of one machine that a steepest descent from the search's plan finds, and
// with `swapMillis` above 0 the best makespan that a plain annealing over
// such swaps reaches from it in that time, as a yardstick.
#include <algorithm>
#include <chrono>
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

// The makespan of the semi-active schedule of the machines' orders (each
// operation as early as its job and machine allow); 0 when the orders and
// the chains form a cycle.
int semi_active_makespan(const JobShop& js, const std::vector<std::vector<std::uint32_t>>& order) {
  const int n = js.n;
  std::vector<int> end(n * n, -1), next_op(n, 0), next_on(n, 0);
  int done = 0, makespan = 0;
  for (bool moved = true; moved;) {
    moved = false;
    for (int mc = 0; mc < n; ++mc) {
      while (next_on[mc] < n) {
        const std::uint32_t t = order[mc][next_on[mc]];
        const int j = static_cast<int>(t) / n, k = static_cast<int>(t) % n;
        if (next_op[j] != k) break;
        const int job_ready = k == 0 ? 0 : end[j * n + k - 1];
        const int mc_ready = next_on[mc] == 0 ? 0 : end[order[mc][next_on[mc] - 1]];
        end[t] = std::max(job_ready, mc_ready) + js.ops[j][k].second;
        makespan = std::max(makespan, end[t]);
        ++next_op[j];
        ++next_on[mc];
        ++done;
        moved = true;
      }
    }
  }
  return done == n * n ? makespan : 0;
}

// From the plan's machine orders, a steepest descent over swaps of two
// adjacent operations of one machine, printing each improving swap with the
// chain positions of the two operations: the repair places a lower chain
// position first, so a swap that puts the higher position first is one that
// it can make only when that operation fits wholly before the other.
void swap_descent(const JobShop& js, const SearchState& s) {
  const int n = js.n;
  std::vector<std::vector<std::uint32_t>> order(n);
  for (int mc = 0; mc < n; ++mc) order[mc] = s.plan.sequences[static_cast<std::size_t>(mc)];
  int current = semi_active_makespan(js, order);
  fmt::print("semi-active {}\n", current);
  for (;;) {
    int best = current, bm = -1, bi = -1;
    for (int mc = 0; mc < n; ++mc) {
      for (int i = 0; i + 1 < n; ++i) {
        std::swap(order[mc][i], order[mc][i + 1]);
        const int v = semi_active_makespan(js, order);
        if (v > 0 && v < best) {
          best = v;
          bm = mc;
          bi = i;
        }
        std::swap(order[mc][i], order[mc][i + 1]);
      }
    }
    if (bm < 0) break;
    const std::uint32_t a = order[bm][bi], b = order[bm][bi + 1];
    std::swap(order[bm][bi], order[bm][bi + 1]);
    fmt::print("swap m{}: o{}_{} before o{}_{} -> {}{}\n", bm, b / n, b % n, a / n, a % n, best,
               b % n > a % n ? " (higher chain position first)" : "");
    current = best;
  }
}

// A plain annealing over the machines' orders for `millis` ms from the
// plan's orders: a random swap of two adjacent operations of one machine,
// decoded as the semi-active schedule, a longer one taken with probability
// exp(-increase / T), T from 5 to 0.5. A yardstick of what swaps alone reach
// in the same time.
void swap_annealing(const JobShop& js, const SearchState& s, long millis, std::uint64_t seed) {
  const int n = js.n;
  std::vector<std::vector<std::uint32_t>> order(n);
  for (int mc = 0; mc < n; ++mc) order[mc] = s.plan.sequences[static_cast<std::size_t>(mc)];
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  int current = semi_active_makespan(js, order), best = current;
  const auto t0 = std::chrono::steady_clock::now();
  const double horizon = static_cast<double>(millis);
  long steps = 0;
  for (;; ++steps) {
    const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (elapsed >= horizon) break;
    const double temp = 5.0 * std::pow(0.1, elapsed / horizon);
    const int mc = static_cast<int>(rng() % static_cast<std::uint64_t>(n));
    const int i = static_cast<int>(rng() % static_cast<std::uint64_t>(n - 1));
    std::swap(order[mc][i], order[mc][i + 1]);
    const int v = semi_active_makespan(js, order);
    if (v > 0 && (v <= current || std::exp((current - v) / temp) > unit(rng))) {
      current = v;
      best = std::min(best, v);
    } else {
      std::swap(order[mc][i], order[mc][i + 1]);
    }
  }
  fmt::print("swap annealing {} ms: best {} after {} steps\n", millis, best, steps);
}

int job_shop_trial(int argc, char** argv) {
  const int n = std::atoi(argv[2]);
  if (n != 5 && n != 10) return 2;
  const JobShop js = make_job_shop(kSeed + static_cast<std::uint64_t>(n), n);
  const JobRank rank = argc > 12 && std::atoi(argv[12]) == 1 ? JobRank::WorkLeft : JobRank::Position;
  auto base = job_shop_model(js, {{"maxIterations", Value::integer(std::atoll(argv[3]))}}, rank);
  ScheduleModel m = *base;
  m.randomSeed = std::strtoull(argv[4], nullptr, 10);
  const std::uint64_t seed = m.randomSeed;
  if (argc > 5) m.searchMillis = std::strtoull(argv[5], nullptr, 10);
  if (argc > 6) m.seedRuns = std::strtoull(argv[6], nullptr, 10);
  if (argc > 7) m.destroyFraction = std::atof(argv[7]);
  if (argc > 8) m.initialTemperature = std::atof(argv[8]);
  if (argc > 9) m.finalTemperature = std::atof(argv[9]);
  if (argc > 10 && std::atoi(argv[10]) == 1) std::fill(m.constructionRank.begin(), m.constructionRank.end(), 0u);
  if (argc > 11) {
    for (auto& t : m.tasks) t.priority = static_cast<float>(t.priority * std::atof(argv[11]));
  }
  SearchState s(std::make_shared<const ScheduleModel>(std::move(m)));
  auto out = schedule_search(s);
  int unplaced = 0;
  for (double x : s.plan.starts) unplaced += std::isnan(x) ? 1 : 0;
  fmt::print("unplaced {} makespan {} iterations {}\n", unplaced, s.plan.starts.back(), out ? out->iterations : 0);
  if (unplaced == 0) swap_descent(js, s);
  if (unplaced == 0 && argc > 13 && std::atol(argv[13]) > 0) swap_annealing(js, s, std::atol(argv[13]), seed);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 4 && std::string_view(argv[1]) == "mip") return mip_trial(argc, argv);
  if (argc > 4 && std::string_view(argv[1]) == "jobshop") return job_shop_trial(argc, argv);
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
