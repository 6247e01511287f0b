// The shared main of the benchmark binaries: runs them with the console
// reporter and then prints one ratio line per ours/ref pair.
#include <algorithm>
#include <map>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_ratio.h"

namespace qdb::bench {
namespace {

struct Goal {
  double max_ratio;
  std::string reference;
};

std::map<std::string, Goal>& goals() {
  static std::map<std::string, Goal> g;
  return g;
}

struct CounterGoal {
  std::string benchmark;
  std::string counter;
  double min_value;
  std::string what;
};

std::vector<CounterGoal>& counter_goals() {
  static std::vector<CounterGoal> g;
  return g;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      // I/O benchmarks measure the wall clock (UseRealTime, UseManualTime):
      // a thread waiting for fsync uses no CPU.
      const std::string name = r.benchmark_name();
      const bool wall = name.ends_with("/real_time") || name.ends_with("/manual_time");
      // In nanoseconds whatever unit the benchmark reports in.
      const double to_ns = 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      const double ns = (wall ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime()) * to_ns;
      // Of repeated runs the least: a loaded machine only adds time.
      if (auto [it, fresh] = times_.try_emplace(name, ns); !fresh) it->second = std::min(it->second, ns);
      for (const auto& [counter, value] : r.counters) counters_[name][counter] = value;
    }
  }

  void print_ratios() const {
    std::printf("\n%-44s %12s %12s %8s  %s\n", "pair (ours / reference)", "ours ns", "ref ns", "ratio", "goal");
    for (const auto& [name, ours] : times_) {
      const auto slash = name.rfind("/ours");
      if (slash == std::string::npos) continue;
      const std::string group = name.substr(0, slash);
      const std::string suffix = name.substr(slash + 5);
      auto ref = times_.find(group + "/ref" + suffix);
      if (ref == times_.end()) continue;
      const double ratio = ours / ref->second;
      std::string goal;
      if (auto g = goals().find(group); g != goals().end()) {
        goal = fmt::format("<= {:.2f} vs {} {}", g->second.max_ratio, g->second.reference,
                           ratio <= g->second.max_ratio ? "met" : "MISSED");
      }
      std::printf("%-44s %12.1f %12.1f %8.2f  %s\n", (group + suffix).c_str(), ours, ref->second, ratio,
                  goal.c_str());
    }
    bool header = false;
    for (const CounterGoal& g : counter_goals()) {
      // The goal names the benchmark; its run's name may carry options.
      auto run = std::find_if(counters_.begin(), counters_.end(),
                              [&](const auto& c) { return c.first.starts_with(g.benchmark); });
      if (run == counters_.end()) continue;
      auto value = run->second.find(g.counter);
      if (value == run->second.end()) continue;
      if (!header) {
        std::printf("\n%-44s %12s %12s  %s\n", "counter", "value", "floor", "goal");
        header = true;
      }
      std::printf("%-44s %12.2f %12.2f  >= floor: %s %s\n", (g.benchmark + " " + g.counter).c_str(), double(value->second),
                  g.min_value, g.what.c_str(), double(value->second) >= g.min_value ? "met" : "MISSED");
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

}  // namespace

int set_goal(const std::string& group, double max_ratio, const std::string& reference) {
  goals()[group] = Goal{max_ratio, reference};
  return 0;
}

int set_counter_goal(const std::string& benchmark, const std::string& counter, double min_value,
                     const std::string& what) {
  counter_goals().push_back(CounterGoal{benchmark, counter, min_value, what});
  return 0;
}

bool& interleave_requested() {
  static bool requested = false;
  return requested;
}

int interleave_repetitions() {
  interleave_requested() = true;
  return 0;
}

}  // namespace qdb::bench

int main(int argc, char** argv) {
  // The server is never single-threaded, and libstdc++ drops to plain
  // (non-atomic) reference counts while a process has one thread; start one
  // so references such as std::shared_ptr pay what they pay in service.
  std::thread([] {}).join();
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  const bool given = std::any_of(args.begin(), args.end(), [](const char* a) {
    return std::string_view(a).starts_with("--benchmark_enable_random_interleaving");
  });
  if (qdb::bench::interleave_requested() && !given) args.push_back(interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  qdb::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
