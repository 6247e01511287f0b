// The point index's within-distance seek against a scan of every point: the
// nodes within 1 km of a query point among 10^6 geographic points spread
// over latitudes -80..80, nearest first. The reference computes the same
// distance for each point of a flat array and sorts what it keeps. The
// paged index is flushed to a store in a scratch directory and its pages
// pinned, as the page store keeps small hot stores.
//
// QDB_POINT_BENCH_POINTS sets the number of points (default 1,000,000).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "index/point_index.h"
#include "paged/files.h"
#include "storage/fs.h"

namespace {

using namespace qdb;

QDB_BENCH_GOAL("point_within_1km", 0.02, "a distance test of every point, sorted");
QDB_BENCH_GOAL("point_within_1km_paged", 0.02, "a distance test of every point, sorted");

const LabelId kLabel{1};
const PropKeyId kKey{1};
constexpr double kRadius = 1000;
constexpr std::size_t kQueries = 1024;

// The environment is read once, on the first call, so the points, both indexes and the scan agree
// on one count. An unset or empty variable gives 1,000,000.
std::size_t point_count() {
  static const std::size_t n = [] {
    const char* s = std::getenv("QDB_POINT_BENCH_POINTS");
    return s != nullptr && *s != 0 ? static_cast<std::size_t>(std::strtoull(s, nullptr, 10)) : 1000000;
  }();
  return n;
}

// The longitude is drawn before the latitude, since a braced list is evaluated left to right;
// swapping the two would change every point a seed produces.
GeoPoint random_point(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> lon(-180, 180), lat(-80, 80);
  return GeoPoint{4326, {lon(rng), lat(rng)}};
}

// Built on first use from a fixed seed, so runs with the same count search the same points. A
// point's position here is also its NodeId in both indexes and in the scan.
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
      // A shift of 0.001 degrees of longitude is about 111 m at the equator and about 19 m at
      // latitude 80, well inside the 1000 m radius. The benchmarks abort on an empty result, so a
      // larger step must stay below that radius.
      p.coords[0] += 0.001;
      out.push_back(std::move(p));
    }
    return out;
  }();
  return q;
}

// Built once and kept until the process exits.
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


struct Paged {
  std::shared_ptr<PageStore> store;
  PointIndexSet set;
};

// Writes what the set has pending as one store flush, numbered one above the store's current
// watermark. The set is told whether the commit succeeded before the result is checked, so
// finish_flush runs on either outcome.
void flush_set(PageStore& store, FlushableStore& set) {
  auto builder = store.begin_flush(store.list_stores().watermark + 1);
  check(builder.has_value(), "begin_flush");
  auto job = set.begin_flush();
  check(job.has_value(), "begin set flush");
  check((*job)->write(*builder).has_value(), "write");
  auto g = builder->commit();
  set.finish_flush(std::move(*job), g.has_value());
  check(g.has_value(), "commit");
}

const PointIndexSet& paged_index() {
  static Paged* p = [] {
    auto* p = new Paged;
    auto cache = std::make_shared<PageCache>(std::uint64_t{2} << 30);
    auto store = PageStore::open(posix_file_system(), bench_scratch_dir() + "/ours", cache);
    check(store.has_value(), "open");
    p->store = std::move(*store);
    // The lambda holds its own shared_ptr, so the store lives as long as the set can ask for a
    // reader.
    p->set.attach_reader([store = p->store] { return store->reader(); });
    check(p->set.create_point_index("bench", kLabel, kKey).has_value(), "create");
    constexpr std::size_t kBatch = 250000;
    // One flush per batch: 1,000,000 points make four, while 600,000 make two full ones and a last
    // one of 100,000, cut short by std::min.
    for (std::size_t at = 0; at < points().size(); at += kBatch) {
      for (std::size_t i = at; i < std::min(at + kBatch, points().size()); ++i) {
        check(p->set.point_index_insert(kLabel, kKey, NodeId(i), points()[i]).has_value(), "insert");
      }
      flush_set(*p->store, p->set);
    }
    check(p->store->pin_stores(std::uint64_t{1} << 30).has_value(), "pin");
    p->set.refresh_reader();
    return p;
  }();
  return p->set;
}

void within_ours(benchmark::State& state, const PointIndexSet& set) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto hits = set.point_index_within_distance("bench", queries()[i++ % kQueries], kRadius);
    // A failed or empty search stops the run, as it would otherwise be timed as a very fast one.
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
      // A pair without a distance is skipped, and a point exactly at the radius is kept.
      const auto d = point_distance(q, all[n]);
      if (d && *d <= kRadius) hits.push_back({NodeId(n), *d});
    }
    // Equal distances are ordered by node id, which gives the unstable std::sort a single possible
    // result.
    std::sort(hits.begin(), hits.end(), [](const PointHit& a, const PointHit& b) {
      return a.distance != b.distance ? a.distance < b.distance : a.node.value < b.node.value;
    });
    if (hits.empty()) std::abort();
    benchmark::DoNotOptimize(hits);
  }
}

// The index is an argument, so it is built before the timed loop in within_ours starts.
void within_memory(benchmark::State& state) { within_ours(state, index()); }
void within_paged(benchmark::State& state) { within_ours(state, paged_index()); }

BENCHMARK(within_memory)->Name("point_within_1km/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(within_scan)->Name("point_within_1km/ref")->Unit(benchmark::kMicrosecond);
BENCHMARK(within_paged)->Name("point_within_1km_paged/ours")->Unit(benchmark::kMicrosecond);
// The same scan is registered again so that the paged run has a reference under its own name.
BENCHMARK(within_scan)->Name("point_within_1km_paged/ref")->Unit(benchmark::kMicrosecond);

}  // namespace
