// bench_ratio.h: pairs of benchmarks, ours against a reference.
// Name a pair "<group>/ours" and "<group>/ref"; after the run the shared main
// prints, per group, both times and their ratio, with the goal when one was
// set through QDB_BENCH_GOAL.
#pragma once

#include <string>

namespace qdb::bench {

// Registers the goal ratio (ours / reference) of a group; returns an int so it
// can initialise a namespace-scope variable.
int set_goal(const std::string& group, double max_ratio, const std::string& reference);
// Registers a floor for a counter of one benchmark (its full name, as the
// console shows it): printed after the ratios as met or missed.
int set_counter_goal(const std::string& benchmark, const std::string& counter, double min_value,
                     const std::string& what);

// Asks the binary's run to interleave the repetitions of its benchmarks in
// a random order (unless the command line says otherwise), so that both
// sides of a repeated pair meet the machine's load alike; returns an int so
// it can initialise a namespace-scope variable.
int interleave_repetitions();

}  // namespace qdb::bench

#define QDB_BENCH_CAT2(a, b) a##b
#define QDB_BENCH_CAT(a, b) QDB_BENCH_CAT2(a, b)
#define QDB_BENCH_GOAL(group, ratio, reference) \
  static int QDB_BENCH_CAT(qdb_goal_, __LINE__) = ::qdb::bench::set_goal(group, ratio, reference)
#define QDB_BENCH_COUNTER_GOAL(benchmark, counter, min_value, what) \
  static int QDB_BENCH_CAT(qdb_counter_goal_, __LINE__) =        \
      ::qdb::bench::set_counter_goal(benchmark, counter, min_value, what)
