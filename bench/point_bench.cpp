// The point index's within-distance seek against a scan of every point: the
// nodes within 1 km of a query point among 10^6 geographic points spread
// over latitudes -80..80, nearest first. The reference computes the same
// distance for each point of a flat array and sorts what it keeps.
//
// QDB_POINT_BENCH_POINTS sets the number of points (default 1,000,000).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "index/point_index.h"

namespace {

using namespace qdb;

QDB_BENCH_GOAL("point_within_1km", 0.02, "a distance test of every point, sorted");

const LabelId kLabel{1};
const PropKeyId kKey{1};
constexpr double kRadius = 1000;
constexpr std::size_t kQueries = 1024;

std::size_t point_count() {
  static const std::size_t n = [] {
    const char* s = std::getenv("QDB_POINT_BENCH_POINTS");
    return s != nullptr && *s != 0 ? static_cast<std::size_t>(std::strtoull(s, nullptr, 10)) : 1000000;
  }();
  return n;
}

GeoPoint random_point(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> lon(-180, 180), lat(-80, 80);
  return GeoPoint{4326, {lon(rng), lat(rng)}};
}

const std::vector<GeoPoint>& points() {
  static const std::vector<GeoPoint> p = [] {
    std::mt19937_64 rng(3);
    std::vector<GeoPoint> out;
    out.reserve(point_count());
    for (std::size_t i = 0; i < point_count(); ++i) out.push_back(random_point(rng));
    return out;
  }();
  return p;
}

// Queries next to indexed points, so each finds at least that one.
const std::vector<GeoPoint>& queries() {
  static const std::vector<GeoPoint> q = [] {
    std::mt19937_64 rng(5);
    std::vector<GeoPoint> out;
    for (std::size_t i = 0; i < kQueries; ++i) {
      GeoPoint p = points()[rng() % points().size()];
      p.coords[0] += 0.001;
      out.push_back(std::move(p));
    }
    return out;
  }();
  return q;
}

const PointIndexSet& index() {
  static const PointIndexSet* set = [] {
    auto* s = new PointIndexSet;
    if (!s->create_point_index("bench", kLabel, kKey)) std::abort();
    for (std::size_t i = 0; i < points().size(); ++i) {
      if (!s->point_index_insert(kLabel, kKey, NodeId(i), points()[i])) std::abort();
    }
    return s;
  }();
  return *set;
}

void within_ours(benchmark::State& state) {
  const PointIndexSet& set = index();
  std::size_t i = 0;
  for (auto _ : state) {
    auto hits = set.point_index_within_distance("bench", queries()[i++ % kQueries], kRadius);
    if (!hits || !*hits || (*hits)->empty()) std::abort();
    benchmark::DoNotOptimize(hits);
  }
}

void within_scan(benchmark::State& state) {
  const auto& all = points();
  std::size_t i = 0;
  for (auto _ : state) {
    const GeoPoint& q = queries()[i++ % kQueries];
    std::vector<PointHit> hits;
    for (std::size_t n = 0; n < all.size(); ++n) {
      const auto d = point_distance(q, all[n]);
      if (d && *d <= kRadius) hits.push_back({NodeId(n), *d});
    }
    std::sort(hits.begin(), hits.end(), [](const PointHit& a, const PointHit& b) {
      return a.distance != b.distance ? a.distance < b.distance : a.node.value < b.node.value;
    });
    if (hits.empty()) std::abort();
    benchmark::DoNotOptimize(hits);
  }
}

BENCHMARK(within_ours)->Name("point_within_1km/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(within_scan)->Name("point_within_1km/ref")->Unit(benchmark::kMicrosecond);

}  // namespace
