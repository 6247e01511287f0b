// Float literals: cypher_literal of 4,096 seeded floats of every magnitude
// against std::to_chars's shortest text of the same floats put into a
// std::string, as the literal is.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "util/split_mix.h"
#include "value/cypher_literal.h"

namespace {

using namespace qdb;

const std::vector<double>& floats() {
  static const std::vector<double> xs = [] {
    std::vector<double> out;
    SplitMix64 rng{5};
    while (out.size() < 4096) {
      // A signed fraction around zero scaled by a power of two, so that sizes vary widely and both
      // signs occur. A unit() of 0.75 and a below() of 70 give ldexp(0.25, 10) = 256.
      const double x = std::ldexp(rng.unit() - 0.5, static_cast<int>(rng.below(120)) - 60);
      if (std::isfinite(x)) out.push_back(x);
    }
    return out;
  }();
  return xs;
}

QDB_BENCH_GOAL("cypher_literal_float", 1.2, "std::to_chars");

void BM_LiteralOurs(benchmark::State& state) {
  std::vector<Value> values;
  // Wrapped ahead of the loop, so building the Values is not timed.
  for (const double x : floats()) values.push_back(Value::float64(x));
  for (auto _ : state) {
    for (const Value& v : values) {
      auto text = cypher_literal(v);
      // A float without a literal would make the round do less work, so the run stops.
      if (!text) std::abort();
      benchmark::DoNotOptimize(text->data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_LiteralOurs)->Name("cypher_literal_float/ours");

void BM_LiteralToChars(benchmark::State& state) {
  const std::vector<double>& xs = floats();
  for (auto _ : state) {
    for (const double x : xs) {
      // The shortest text of a double has at most 24 characters, as in -2.2250738585072014e-308,
      // so to_chars() cannot run out of room. It writes no terminator; r.ptr marks the end.
      char buf[32];
      const auto r = std::to_chars(buf, buf + sizeof buf, x);
      std::string text(buf, r.ptr);
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * xs.size()));
}
BENCHMARK(BM_LiteralToChars)->Name("cypher_literal_float/ref");

}  // namespace
