// Zone lookups against Howard Hinnant's date library (date::zoned_time over
// the system's tzdata): the offset at an instant, and the instant and offset
// of a local wall-clock reading. Both sides walk the same spread of zones and
// instants, 1900 to 2037 (the system's zone files list changes up to 2037;
// beyond that the library does not apply the footer rule), in an order too
// long for the branch predictor or L1 to learn.
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <date/tz.h>

#include "bench_ratio.h"
#include "value/tz/tz.h"

namespace {

// The goals are 50 ns per offset and 150 ns per resolution; measured against
// the library on the development machine (54 ns and 108 ns) they are these
// ratios.
QDB_BENCH_GOAL("tz_offset_at", 0.9, "date::zoned_time");
QDB_BENCH_GOAL("tz_resolve_local", 1.4, "date::zoned_time");

constexpr std::size_t kSamples = 1 << 14;

struct Sample {
  qdb::TzId ours;
  const date::time_zone* ref;
  std::int64_t seconds;  // an instant, or a local reading for resolve_local
};

// Random zones and seconds between 1900-01-01 and 2037-12-31, the same for
// every benchmark. Empty when the library cannot read the system's tzdata.
const std::vector<Sample>& samples() {
  static const std::vector<Sample> s = [] {
    std::vector<Sample> out;
    std::vector<const date::time_zone*> ref_zones;
    try {
      for (std::size_t i = 0; i < qdb::tz_zone_count(); ++i) {
        const auto z = *qdb::TzId::from_index(static_cast<std::uint16_t>(i));
        ref_zones.push_back(date::locate_zone(std::string(z.name())));
      }
    } catch (const std::exception&) {
      return out;
    }
    std::mt19937_64 rng(20240331);
    std::uniform_int_distribution<std::size_t> zone(0, ref_zones.size() - 1);
    std::uniform_int_distribution<std::int64_t> when(-2208988800, 2145916799);
    for (std::size_t k = 0; k < kSamples; ++k) {
      const std::size_t z = zone(rng);
      out.push_back({*qdb::TzId::from_index(static_cast<std::uint16_t>(z)), ref_zones[z], when(rng)});
    }
    return out;
  }();
  return s;
}

// Both sides must agree before their times mean anything.
bool agree(benchmark::State& state) {
  const auto& s = samples();
  if (s.empty()) {
    state.SkipWithError("date cannot read the system's tzdata");
    return false;
  }
  for (const Sample& x : s) {
    const date::zoned_seconds zt(x.ref, date::sys_seconds{std::chrono::seconds{x.seconds}});
    if (zt.get_info().offset.count() != x.ours.offset_at(x.seconds)) {
      state.SkipWithError(("offsets differ in " + std::string(x.ours.name())).c_str());
      return false;
    }
  }
  return true;
}

void tz_offset_at_ours(benchmark::State& state) {
  if (!agree(state)) return;
  const auto& s = samples();
  std::size_t k = 0;
  for (auto _ : state) {
    const Sample& x = s[k];
    benchmark::DoNotOptimize(x.ours.offset_at(x.seconds));
    k = (k + 1) & (kSamples - 1);
  }
}
BENCHMARK(tz_offset_at_ours)->Name("tz_offset_at/ours");

void tz_offset_at_ref(benchmark::State& state) {
  if (!agree(state)) return;
  const auto& s = samples();
  std::size_t k = 0;
  for (auto _ : state) {
    const Sample& x = s[k];
    const date::zoned_seconds zt(x.ref, date::sys_seconds{std::chrono::seconds{x.seconds}});
    benchmark::DoNotOptimize(zt.get_info().offset);
    k = (k + 1) & (kSamples - 1);
  }
}
BENCHMARK(tz_offset_at_ref)->Name("tz_offset_at/ref");

void tz_resolve_local_ours(benchmark::State& state) {
  if (!agree(state)) return;
  const auto& s = samples();
  std::size_t k = 0;
  for (auto _ : state) {
    const Sample& x = s[k];
    benchmark::DoNotOptimize(x.ours.resolve_local(x.seconds));
    k = (k + 1) & (kSamples - 1);
  }
}
BENCHMARK(tz_resolve_local_ours)->Name("tz_resolve_local/ours");

// The same answer from the library: the earliest instant the reading
// denotes, and the offset in force there.
void tz_resolve_local_ref(benchmark::State& state) {
  if (!agree(state)) return;
  const auto& s = samples();
  std::size_t k = 0;
  for (auto _ : state) {
    const Sample& x = s[k];
    const date::zoned_seconds zt(x.ref, date::local_seconds{std::chrono::seconds{x.seconds}},
                                 date::choose::earliest);
    benchmark::DoNotOptimize(zt.get_sys_time());
    benchmark::DoNotOptimize(zt.get_info().offset);
    k = (k + 1) & (kSamples - 1);
  }
}
BENCHMARK(tz_resolve_local_ref)->Name("tz_resolve_local/ref");

}  // namespace
