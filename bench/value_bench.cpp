// Copying a value that shares its payload against copying a std::shared_ptr:
// both are one atomic increment and one decrement.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "value/value.h"

namespace {

QDB_BENCH_GOAL("value_copy_shared", 1.2, "std::shared_ptr copy");

void value_copy_shared_ours(benchmark::State& state) {
  const qdb::Value v = qdb::Value::string("a shared payload of some length");
  for (auto _ : state) {
    qdb::Value copy = v;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(value_copy_shared_ours)->Name("value_copy_shared/ours");

void value_copy_shared_ref(benchmark::State& state) {
  const auto p = std::make_shared<const std::string>("a shared payload of some length");
  for (auto _ : state) {
    std::shared_ptr<const std::string> copy = p;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(value_copy_shared_ref)->Name("value_copy_shared/ref");

}  // namespace
