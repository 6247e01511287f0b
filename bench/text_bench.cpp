// The text form of floats against std::to_chars of the same doubles: ours is
// to_chars in fixed notation behind the value's kind switch, so the two should
// stay close. Both append into a reused string, as the text writers do.
#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "value/value.h"

namespace {

QDB_BENCH_GOAL("float_text", 1.3, "std::to_chars");

// What property values hold: small integers, prices, measurements of every
// magnitude from 1e-6 to 1e15, full-precision ratios, and a few zeros.
std::vector<double> spread_of_doubles() {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> exponent(-6, 15);
  std::vector<double> out;
  for (int i = 0; i < 4096; ++i) {
    switch (i % 5) {
      case 0: out.push_back(static_cast<double>(rng() % 100000)); break;
      case 1: out.push_back(static_cast<double>(rng() % 1000000) / 100.0); break;
      case 2: out.push_back(unit(rng) * std::pow(10.0, exponent(rng))); break;
      case 3: out.push_back((unit(rng) - 0.5) * 2.0); break;
      default: out.push_back(i % 2 ? 0.0 : -unit(rng) * 1e9); break;
    }
  }
  return out;
}

void float_text_ours(benchmark::State& state) {
  std::vector<qdb::Value> values;
  for (double d : spread_of_doubles()) values.push_back(qdb::Value::float64(d));
  std::string out;
  for (auto _ : state) {
    for (const qdb::Value& v : values) {
      out.clear();
      v.to_text(out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(float_text_ours)->Name("float_text/ours");

void float_text_ref(benchmark::State& state) {
  const std::vector<double> doubles = spread_of_doubles();
  std::string out;
  for (auto _ : state) {
    for (double d : doubles) {
      out.clear();
      char buf[32];
      const auto r = std::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, r.ptr);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(doubles.size()));
}
BENCHMARK(float_text_ref)->Name("float_text/ref");

}  // namespace
