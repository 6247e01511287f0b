// The spatial index and the operations around it against references doing
// the same job: a window query of 0.1% selectivity over 1M boxes against
// Boost.Geometry's rtree<rstar<16>> and libspatialindex's R*-tree, index
// insert and remove against std::map, intersects on polygon pairs against
// GEOSIntersects, and GeoJSON text parsing against RapidJSON.
#include <geos_c.h>
#include <rapidjson/document.h>
#include <spatialindex/SpatialIndex.h>

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_ratio.h"
#include "index/spatial_index.h"
#include "spatial/geojson.h"
#include "spatial/spatial_make.h"
#include "spatial/spatial_ops.h"

namespace {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using BoostPoint = bg::model::point<double, 2, bg::cs::cartesian>;
using BoostBox = bg::model::box<BoostPoint>;
using BoostTree = bgi::rtree<std::pair<BoostBox, std::uint64_t>, bgi::rstar<16>>;

// Both window goals measure the same function of ours, which is registered twice at the end under
// different names so that each has its own reference.
QDB_BENCH_GOAL("window_query_boost", 5.0, "Boost.Geometry rtree<rstar<16>>");
QDB_BENCH_GOAL("window_query_spatialindex", 5.0, "libspatialindex R*-tree");
QDB_BENCH_GOAL("index_insert_remove", 2.0, "std::map");
QDB_BENCH_GOAL("intersects", 3.0, "GEOSIntersects");
// Ours may take up to 1 / 0.3, about 3.3 times as long, which is the same as at least 0.3 of
// RapidJSON's throughput.
QDB_BENCH_GOAL("geojson_parse", 1.0 / 0.3, "RapidJSON");

constexpr std::size_t kBoxes = 1'000'000;
constexpr double kWorld = 10000;
// A window of 0.1% of the world's area; boxes are small beside it.
const double kWindow = kWorld * std::sqrt(0.001);
// The indexes are created, filled and emptied under this one label and key pair.
const qdb::LabelId kLabel{1};
const qdb::PropKeyId kKey{1};

// Corners in order: x0 < x1 and y0 < y1 hold for the boxes and windows made below, as their sides
// are positive.
struct Box {
  double x0, y0, x1, y1;
};

// A box's position in this vector is its id in all three indexes, so their answers can be
// compared. The vector is built once and shared.
const std::vector<Box>& boxes() {
  static const std::vector<Box> b = [] {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> at(0, kWorld), size(0.5, 5);
    std::vector<Box> out;
    out.reserve(kBoxes);
    for (std::size_t i = 0; i < kBoxes; ++i) {
      const double x = at(rng), y = at(rng);
      // Braced arguments are evaluated from left to right, so the width is drawn before the
      // height. A box that starts near the far edge may reach up to 5 beyond the world.
      out.push_back({x, y, x + size(rng), y + size(rng)});
    }
    return out;
  }();
  return b;
}

std::vector<Box> windows() {
  std::mt19937_64 rng(12);
  // The range stops one window side, about 316, short of the edge, so each window lies wholly
  // inside the world. With a million boxes a query finds about a thousand.
  std::uniform_real_distribution<double> at(0, kWorld - kWindow);
  std::vector<Box> out;
  for (int i = 0; i < 64; ++i) {
    const double x = at(rng), y = at(rng);
    out.push_back({x, y, x + kWindow, y + kWindow});
  }
  return out;
}

// Writes the box as a closed counterclockwise ring with its first corner repeated at the end: {1,
// 2, 4, 6} becomes POLYGON((1 2,4 2,4 6,1 6,1 2)).
qdb::SpatialValue polygon_value(const Box& b) {
  auto v = qdb::spatial_value_from_wkt(
      fmt::format("POLYGON(({0} {1},{2} {1},{2} {3},{0} {3},{0} {1}))", b.x0, b.y0, b.x1, b.y1),
      qdb::SpatialDomain::Geometry, 7203);
  // Taken without a check, so callers must pass a box with positive sides and finite corners.
  return std::move(v).value();
}

// Filled by a million single inserts on first use. The benchmark calls this before its loop, so
// the filling isn't timed.
const qdb::SpatialIndexSet& our_index() {
  static const std::unique_ptr<qdb::SpatialIndexSet> set = [] {
    auto s = std::make_unique<qdb::SpatialIndexSet>();
    (void)s->create_spatial_index("boxes", kLabel, kKey);
    const auto& all = boxes();
    for (std::size_t i = 0; i < all.size(); ++i) {
      (void)s->spatial_index_insert(kLabel, kKey, qdb::NodeId(i), polygon_value(all[i]));
    }
    return s;
  }();
  return *set;
}

void window_query_ours(benchmark::State& state) {
  const auto& set = our_index();
  std::vector<qdb::SpatialValue> qs;
  // The windows are turned into values beforehand, which keeps WKT parsing out of the query time.
  for (const Box& w : windows()) qs.push_back(polygon_value(w));
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    // The 64 windows are used in turn, so the time is an average over many places. The callback
    // always returns success and so never gives the query a reason to stop.
    auto r = set.spatial_index_query("boxes", qs[i++ % qs.size()], [] { return qdb::Result<>(); });
    found += r->nodes.size();
    benchmark::DoNotOptimize(r);
  }
  // The counter divides the total by the iterations, giving the mean hits a query. Ours and both
  // references should show about the same number; a clear gap means that they don't answer the
  // same question. Small differences arise when the iterations aren't a multiple of 64.
  state.counters["hits"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}

void window_query_boost_ref(benchmark::State& state) {
  // Static because the library may call this function several times while it looks for an
  // iteration count. The tree is then built only once.
  static const BoostTree tree = [] {
    std::vector<std::pair<BoostBox, std::uint64_t>> values;
    const auto& all = boxes();
    values.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      values.emplace_back(BoostBox({all[i].x0, all[i].y0}, {all[i].x1, all[i].y1}), i);
    }
    // Inserted one by one, as the index is filled.
    BoostTree t;
    for (const auto& v : values) t.insert(v);
    return t;
  }();
  const std::vector<Box> ws = windows();
  std::size_t i = 0, found = 0;
  std::vector<std::pair<BoostBox, std::uint64_t>> hits;
  for (auto _ : state) {
    const Box& w = ws[i++ % ws.size()];
    // Clearing keeps the capacity, so later queries seldom need to allocate for their hits.
    hits.clear();
    tree.query(bgi::intersects(BoostBox({w.x0, w.y0}, {w.x1, w.y1})), std::back_inserter(hits));
    // The index answers node ids in order.
    std::vector<std::uint64_t> ids;
    ids.reserve(hits.size());
    for (const auto& h : hits) ids.push_back(h.second);
    // Copying out the ids and sorting them is timed on purpose, as our query's time includes
    // giving them in order.
    std::sort(ids.begin(), ids.end());
    found += ids.size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["hits"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}

// Receives the hits of a libspatialindex query through callbacks and keeps only their ids. Ids are
// appended, so each query needs a new visitor.
class CollectIds final : public SpatialIndex::IVisitor {
 public:
  std::vector<std::uint64_t> ids;
  void visitNode(const SpatialIndex::INode&) override {}
  void visitData(const SpatialIndex::IData& d) override { ids.push_back(static_cast<std::uint64_t>(d.getIdentifier())); }
  // The interface can also deliver hits in batches; these go through the single form so that both
  // end up in ids.
  void visitData(std::vector<const SpatialIndex::IData*>& v) override {
    for (const auto* d : v) visitData(*d);
  }
};

void window_query_spatialindex_ref(benchmark::State& state) {
  // Declared before the tree because statics are destroyed in reverse order: the tree refers to
  // this storage, which has to outlive it.
  static std::unique_ptr<SpatialIndex::IStorageManager> storage(SpatialIndex::StorageManager::createNewMemoryStorageManager());
  static std::unique_ptr<SpatialIndex::ISpatialIndex> tree = [] {
    SpatialIndex::id_type id = 0;
    // Fill factor 0.7, at most 16 entries in inner nodes and in leaves, two dimensions and the R*
    // variant. The 16 matches rstar<16> in the Boost tree. The last argument is an output that
    // receives the new index's id.
    std::unique_ptr<SpatialIndex::ISpatialIndex> t(
        SpatialIndex::RTree::createNewRTree(*storage, 0.7, 16, 16, 2, SpatialIndex::RTree::RV_RSTAR, id));
    const auto& all = boxes();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const double lo[2] = {all[i].x0, all[i].y0}, hi[2] = {all[i].x1, all[i].y1};
      // No payload is stored with the entry (length 0, null data); the id is all that a hit has to
      // give back.
      t->insertData(0, nullptr, SpatialIndex::Region(lo, hi, 2), static_cast<SpatialIndex::id_type>(i));
    }
    return t;
  }();
  const std::vector<Box> ws = windows();
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    const Box& w = ws[i++ % ws.size()];
    const double lo[2] = {w.x0, w.y0}, hi[2] = {w.x1, w.y1};
    CollectIds v;
    tree->intersectsWithQuery(SpatialIndex::Region(lo, hi, 2), v);
    std::sort(v.ids.begin(), v.ids.end());
    found += v.ids.size();
    benchmark::DoNotOptimize(v.ids);
  }
  state.counters["hits"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}

// One insert and one remove of a node among 100,000, values made beforehand.
constexpr std::size_t kChurn = 100'000;
std::vector<qdb::SpatialValue> churn_values() {
  std::vector<qdb::SpatialValue> out;
  const auto& all = boxes();
  // 1,024 values are enough, since the loops below reuse them in turn for different nodes.
  for (std::size_t i = 0; i < 1024; ++i) out.push_back(polygon_value(all[i]));
  return out;
}

void index_insert_remove_ours(benchmark::State& state) {
  qdb::SpatialIndexSet set;
  (void)set.create_spatial_index("churn", kLabel, kKey);
  const std::vector<qdb::SpatialValue> values = churn_values();
  // Fills the index to 100,000 nodes first, so the timed steps work on a set of that size rather
  // than an empty one.
  for (std::size_t i = 0; i < kChurn; ++i) (void)set.spatial_index_insert(kLabel, kKey, qdb::NodeId(i), values[i % values.size()]);
  std::size_t i = 0;
  for (auto _ : state) {
    // Each step adds the next new node and removes the oldest: i = 0 inserts 100000 and removes 0,
    // i = 1 inserts 100001 and removes 1. The size stays at 100,000 however many iterations run.
    const qdb::NodeId n(kChurn + i);
    (void)set.spatial_index_insert(kLabel, kKey, n, values[i % values.size()]);
    (void)set.spatial_index_remove(kLabel, kKey, qdb::NodeId(i));
    ++i;
  }
}

void index_insert_remove_ref(benchmark::State& state) {
  // The node map and the box map of the index, as plain std::maps.
  const std::vector<qdb::SpatialValue> values = churn_values();
  std::vector<qdb::SpatialIndexBox> bs;
  // The boxes are worked out before timing, so the loop measures map operations only.
  for (const auto& v : values) bs.push_back(qdb::spatial_index_box(v));
  std::map<std::uint64_t, qdb::SpatialIndexBox> nodes;
  // The node id is part of the key because boxes repeat: 1,024 of them serve 100,000 nodes, so
  // about 98 nodes share each min_x. Keyed by min_x alone they would collide and most would be
  // lost.
  std::map<std::pair<std::uint64_t, std::uint64_t>, char> order;
  for (std::size_t i = 0; i < kChurn; ++i) {
    const auto& b = bs[i % bs.size()];
    nodes[i] = b;
    order.emplace(std::pair{qdb::encode_ordered_f64(b.min_x), i}, 0);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint64_t n = kChurn + i;
    const auto& b = bs[i % bs.size()];
    nodes[n] = b;
    order.emplace(std::pair{qdb::encode_ordered_f64(b.min_x), n}, 0);
    // Removing by id needs the stored box first, since its min_x is part of the key in the second
    // map. That entry goes before the node's own, because erasing the node invalidates the
    // iterator that the key is read from.
    if (auto it = nodes.find(i); it != nodes.end()) {
      order.erase(std::pair{qdb::encode_ordered_f64(it->second.min_x), static_cast<std::uint64_t>(i)});
      nodes.erase(it);
    }
    ++i;
  }
}

// Pairs of seeded random polygons of 64 positions each, half of them meeting.
std::vector<std::pair<std::string, std::string>> polygon_pairs() {
  std::mt19937_64 rng(13);
  // Positions lie at most 1.2 from their polygon's centre, so a pair whose centres are more than
  // 2.4 apart can't meet, while a small shift makes the two overlap.
  std::uniform_real_distribution<double> jitter(0.8, 1.2), shift(0, 3);
  const auto ring = [&](double cx, double cy) {
    std::string s = "POLYGON((";
    std::string first;
    for (int i = 0; i < 64; ++i) {
      // One radius serves both ordinates, so the positions lie on rays of rising angle and the
      // ring can't cross itself.
      const double a = 2 * M_PI * i / 64, r = jitter(rng);
      const std::string p = fmt::format("{} {}", cx + r * std::cos(a), cy + r * std::sin(a));
      // The first position is kept as text and appended again at the end, so that the ring closes
      // on exactly the same digits.
      if (i == 0) first = p;
      s += p + ",";
    }
    return s + first + "))";
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < 64; ++i) out.emplace_back(ring(0, 0), ring(shift(rng), shift(rng)));
  return out;
}

void intersects_ours(benchmark::State& state) {
  std::vector<std::pair<qdb::SpatialValue, qdb::SpatialValue>> pairs;
  for (const auto& [a, b] : polygon_pairs()) {
    auto va = qdb::spatial_value_from_wkt(a, qdb::SpatialDomain::Geometry, 7203);
    auto vb = qdb::spatial_value_from_wkt(b, qdb::SpatialDomain::Geometry, 7203);
    // A pair is used only if both texts parse. The modulo in the loop needs at least one pair.
    if (va && vb) pairs.emplace_back(*va, *vb);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [a, b] = pairs[i++ % pairs.size()];
    benchmark::DoNotOptimize(qdb::spatial_predicate(a, "intersects", b));
  }
}

void intersects_ref(benchmark::State& state) {
  // Uses a context of its own. The order at the end matters: geometries and reader first, then the
  // context they were made with.
  GEOSContextHandle_t ctx = GEOS_init_r();
  GEOSWKTReader* reader = GEOSWKTReader_create_r(ctx);
  std::vector<std::pair<GEOSGeometry*, GEOSGeometry*>> pairs;
  for (const auto& [a, b] : polygon_pairs()) {
    // Parsing happens here, before timing, so the loop measures the intersection test alone.
    pairs.emplace_back(GEOSWKTReader_read_r(ctx, reader, a.c_str()), GEOSWKTReader_read_r(ctx, reader, b.c_str()));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [a, b] = pairs[i++ % pairs.size()];
    benchmark::DoNotOptimize(GEOSIntersects_r(ctx, a, b));
  }
  for (auto& [a, b] : pairs) {
    GEOSGeom_destroy_r(ctx, a);
    GEOSGeom_destroy_r(ctx, b);
  }
  GEOSWKTReader_destroy_r(ctx, reader);
  GEOS_finish_r(ctx);
}

// A feature collection's geometry: a multipolygon of 200 polygons of 50
// positions, ordinates of full precision.
const std::string& geojson_text() {
  static const std::string t = [] {
    std::mt19937_64 rng(14);
    // The second ordinate is halved when written, which gives x within 170 and y within 85 either
    // way, inside the limits of longitude and latitude.
    std::uniform_real_distribution<double> at(-170, 170);
    std::string s = R"({"type":"MultiPolygon","coordinates":[)";
    for (int p = 0; p < 200; ++p) {
      // The first bracket opens a polygon and the second its only ring. Each polygon but the first
      // is preceded by a comma, as JSON allows none after the last.
      s += p ? ",[[" : "[[";
      for (int i = 0; i <= 50; ++i) s += fmt::format("{}[{},{}]", i ? "," : "", at(rng), at(rng) / 2);
      s += "]]";
    }
    return s + "]}";
  }();
  return t;
}

void geojson_parse_ours(benchmark::State& state) {
  const std::string& text = geojson_text();
  for (auto _ : state) benchmark::DoNotOptimize(qdb::geojson_parse_text(text));
  // Turns the time into bytes a second, so the two parsers can also be read as throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void geojson_parse_ref(benchmark::State& state) {
  const std::string& text = geojson_text();
  for (auto _ : state) {
    // A new document for each pass, since it owns the memory of the parsed values. Building and
    // freeing it are timed, and the input isn't parsed in place, so the shared text stays intact
    // for the next pass.
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d.HasParseError());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(window_query_ours)->Name("window_query_boost/ours");
BENCHMARK(window_query_boost_ref)->Name("window_query_boost/ref");
// The same function as two lines above, under the name that pairs it with libspatialindex. Our
// index is static, so it isn't built a second time.
BENCHMARK(window_query_ours)->Name("window_query_spatialindex/ours");
BENCHMARK(window_query_spatialindex_ref)->Name("window_query_spatialindex/ref");
BENCHMARK(index_insert_remove_ours)->Name("index_insert_remove/ours");
BENCHMARK(index_insert_remove_ref)->Name("index_insert_remove/ref");
BENCHMARK(intersects_ours)->Name("intersects/ours");
BENCHMARK(intersects_ref)->Name("intersects/ref");
BENCHMARK(geojson_parse_ours)->Name("geojson_parse/ours");
BENCHMARK(geojson_parse_ref)->Name("geojson_parse/ref");
