// The schedule view's pure work against references in the same run:
//   schedule_rows       20,000 rows (task, a list of two lanes out of 50,
//                       start, end) read into a schedule, against
//                       schedule_cell_text of the same cells into a vector
//                       (goal 3);
//   layout_bars         layout_schedule_bars of 20,000 items on 50 lanes of
//                       up to 6 sub-rows, against std::stable_sort of 20,000
//                       doubles (goal 4);
//   natural_compare     lane titles with digit runs compared pairwise,
//                       against glibc's strverscmp on the same pairs (goal 3);
//   number_text         axis and objective numbers written, against
//                       fmt::format("{:.3f}") of the same numbers (goal 2).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_ratio.h"
#include "explore/value_text.h"
#include "files/orderings.h"
#include "schedule/lanes.h"
#include "schedule/schedule.h"

namespace {

using namespace qdb::app;
using qdb::bolt::BoltValue;

// Each name here is the part before the slash of a pair of benchmarks registered below, as in
// schedule_rows/ours and schedule_rows/ref.
QDB_BENCH_GOAL("schedule_rows", 3.0, "schedule_cell_text of the same cells into a vector");
QDB_BENCH_GOAL("layout_bars", 4.0, "std::stable_sort of 20,000 doubles");
QDB_BENCH_GOAL("natural_compare", 3.0, "glibc strverscmp");
QDB_BENCH_GOAL("number_text", 2.0, "fmt::format(\"{:.3f}\")");

// Sizes both the rows of the first pair and the items of the second; the goal texts above spell
// out 20,000 and do not follow a change here.
constexpr int kRows = 20'000;
constexpr int kLanes = 50;
// Each data set seeds its own generator with this, so its contents do not depend on which
// benchmarks run or in what order.
constexpr std::uint64_t kSeed = 20261230;

// Cells match the columns by position, so each row must hold four cells in the order of these
// names.
struct Rows {
  std::vector<std::string> columns{"task", "resources", "start", "end"};
  std::vector<BoltValue::List> rows;
};

// Built once, on the first call. The callers fetch the reference before their timed loop, so
// building the rows is not measured, and both sides read the same cells.
const Rows& list_lane_rows() {
  static const Rows r = [] {
    Rows out;
    std::mt19937_64 rng(kSeed);
    std::uniform_int_distribution<int> lane(0, kLanes - 1);
    std::uniform_int_distribution<int> start(0, 100'000);
    for (int i = 0; i < kRows; ++i) {
      const int s = start(rng);
      // The two lanes are drawn independently, so about one row in 50 names the same lane twice.
      // Lengths cycle from 30 to 119: row 95 gets 30 + 5 = 35.
      out.rows.push_back({BoltValue::string(fmt::format("task {}", i)),
                          BoltValue::list({BoltValue::string(fmt::format("Lane {}", lane(rng))),
                                           BoltValue::string(fmt::format("Lane {}", lane(rng)))}),
                          BoltValue::integer(s), BoltValue::integer(s + 30 + i % 90)});
    }
    return out;
  }();
  return r;
}

void BM_rows_ours(benchmark::State& state) {
  const Rows& r = list_lane_rows();
  for (auto _ : state) {
    // The set is built and destroyed inside the loop, so freeing it counts in the time, as freeing
    // the vector does in the reference.
    ScheduleSet set = schedule_rows(r.columns, r.rows);
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_rows_ours)->Name("schedule_rows/ours")->Unit(benchmark::kMillisecond);

void BM_rows_ref(benchmark::State& state) {
  const Rows& r = list_lane_rows();
  for (auto _ : state) {
    std::vector<std::string> texts;
    // Four cells a row, 80,000 texts in all: with the room reserved, the vector never regrows
    // while it is filled.
    texts.reserve(r.rows.size() * 4);
    for (const auto& row : r.rows) {
      for (const auto& cell : row) texts.push_back(schedule_cell_text(cell));
    }
    benchmark::DoNotOptimize(texts);
  }
}
BENCHMARK(BM_rows_ref)->Name("schedule_rows/ref")->Unit(benchmark::kMillisecond);

const Schedule& layout_schedule() {
  static const Schedule s = [] {
    Schedule out;
    for (int l = 0; l < kLanes; ++l) {
      Timeline t;
      t.title = fmt::format("Lane {}", l);
      // Units cycle from 1 to 8: lane 0 has 1, lane 7 has 8 and lane 8 has 1 again.
      t.units = static_cast<std::uint32_t>(1 + l % 8);
      out.timelines.push_back(std::move(t));
    }
    std::mt19937_64 rng(kSeed);
    std::uniform_int_distribution<int> lane(0, kLanes - 1);
    std::uniform_real_distribution<double> start(0, 100'000);
    for (int i = 0; i < kRows; ++i) {
      const double s0 = start(rng);
      ScheduleItem item;
      item.label = fmt::format("task {}", i);
      // An index into the timelines filled above, so the draw must stay below kLanes. About 400
      // items of length 40 fall on each lane over a span of 100,000, so overlaps occur but are
      // sparse.
      item.timelines = {static_cast<std::size_t>(lane(rng))};
      item.start = {s0, s0, TimeKind::Number};
      item.end = {s0 + 40, s0 + 40, TimeKind::Number};
      out.items.push_back(std::move(item));
    }
    return out;
  }();
  return s;
}

void BM_layout_ours(benchmark::State& state) {
  const Schedule& s = layout_schedule();
  std::vector<std::size_t> visible(s.timelines.size());
  // Every lane is visible, in its own order.
  for (std::size_t i = 0; i < visible.size(); ++i) visible[i] = i;
  // The last value grows by 26 for each lane: 28 + 26 * 50 = 1328.
  const PlotRect plot{170, 28, 1400, 28 + 26.0f * kLanes};
  for (auto _ : state) {
    // The range takes in every item with a margin on both sides: starts lie from 0 to 100,000 and
    // ends reach 100,040 at most.
    auto bars = layout_schedule_bars(s, visible, plot, -2'000, 102'000);
    benchmark::DoNotOptimize(bars);
  }
}
BENCHMARK(BM_layout_ours)->Name("layout_bars/ours")->Unit(benchmark::kMicrosecond);

void BM_layout_ref(benchmark::State& state) {
  const Schedule& s = layout_schedule();
  std::vector<double> starts;
  for (const auto& item : s.items) starts.push_back(item.start.instant_ms);
  for (auto _ : state) {
    // A fresh copy each time, since the sort works in place and later iterations would otherwise
    // sort sorted data. The copy is part of the measured time.
    std::vector<double> sorted = starts;
    std::stable_sort(sorted.begin(), sorted.end());
    benchmark::DoNotOptimize(sorted);
  }
}
BENCHMARK(BM_layout_ref)->Name("layout_bars/ref")->Unit(benchmark::kMicrosecond);

// Titles as lanes carry them: a word, a number, sometimes a second number.
const std::vector<std::string>& titles() {
  static const std::vector<std::string> t = [] {
    std::vector<std::string> out;
    std::mt19937_64 rng(kSeed);
    std::uniform_int_distribution<int> n(0, 999);
    const char* words[] = {"lane ", "room ", "machine ", "stage "};
    for (int i = 0; i < 1000; ++i) {
      std::string s = std::string(words[i % 4]) + std::to_string(n(rng));
      // Every third title gets a second number, so title 0 has the form lane N-M and title 1 the
      // form room N.
      if (i % 3 == 0) s += "-" + std::to_string(n(rng));
      out.push_back(std::move(s));
    }
    return out;
  }();
  return t;
}

void BM_natural_ours(benchmark::State& state) {
  const auto& t = titles();
  for (auto _ : state) {
    int sum = 0;
    // 1000 titles give 999 neighbouring pairs; summing the outcomes makes each comparison's result
    // count.
    for (std::size_t i = 1; i < t.size(); ++i) sum += natural_compare(t[i - 1], t[i]) < 0;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_natural_ours)->Name("natural_compare/ours");

void BM_natural_ref(benchmark::State& state) {
  const auto& t = titles();
  for (auto _ : state) {
    int sum = 0;
    // Only the sign of strverscmp's result has a meaning, hence the test against zero; it takes
    // null-terminated strings.
    for (std::size_t i = 1; i < t.size(); ++i) sum += strverscmp(t[i - 1].c_str(), t[i].c_str()) < 0;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_natural_ref)->Name("natural_compare/ref");

const std::vector<double>& numbers() {
  static const std::vector<double> v = [] {
    std::vector<double> out;
    std::mt19937_64 rng(kSeed);
    std::uniform_real_distribution<double> x(-50'000, 50'000);
    // Every fourth number is rounded to a whole one, 250 of the 1000, so both whole and fractional
    // values are written.
    for (int i = 0; i < 1000; ++i) out.push_back(i % 4 == 0 ? std::round(x(rng)) : x(rng));
    return out;
  }();
  return v;
}

void BM_number_ours(benchmark::State& state) {
  const auto& v = numbers();
  for (auto _ : state) {
    std::size_t n = 0;
    for (double x : v) n += number_text(x).size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_number_ours)->Name("number_text/ours");

void BM_number_ref(benchmark::State& state) {
  const auto& v = numbers();
  for (auto _ : state) {
    std::size_t n = 0;
    // The reference writes three decimals even for a whole number, 1234 as 1234.000, so the two
    // sides' total lengths need not agree.
    for (double x : v) n += fmt::format("{:.3f}", x).size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_number_ref)->Name("number_text/ref");

}  // namespace
