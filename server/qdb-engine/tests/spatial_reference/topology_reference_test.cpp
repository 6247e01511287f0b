// Topology against GEOS on seeded random shapes on a small grid, where
// collinear edges, shared vertices and touching rings are common: the same
// validity as GEOSisValid, the same intersection matrix as GEOSRelate and
// overlays that are GEOSEquals to GEOS's.
#include <geos_c.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "spatial/chart.h"
#include "spatial/geography.h"
#include "spatial/planar.h"
#include "test_seed.h"
#include "value/wkt.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

class GridShapes {
 public:
  explicit GridShapes(std::uint64_t seed) : rng_(seed) {}

  bool simple_lines = false;

  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  // A star-shaped ring around (cx, cy) snapped to the grid: mostly simple,
  // sometimes collapsed, spiked or self-touching after snapping.
  std::vector<Coord> ring(double cx, double cy, double radius) {
    const int n = 3 + pick(6);
    std::vector<double> angles;
    for (int i = 0; i < n; ++i) angles.push_back(std::uniform_real_distribution<double>(0, 2 * std::numbers::pi)(rng_));
    std::sort(angles.begin(), angles.end());
    if (pick(2) == 0) std::reverse(angles.begin(), angles.end());
    std::vector<Coord> r;
    for (double a : angles) {
      const double len = radius * std::uniform_real_distribution<double>(0.3, 1)(rng_);
      r.push_back(Coord{std::round(cx + len * std::cos(a)), std::round(cy + len * std::sin(a)), 0});
    }
    r.push_back(r.front());
    return r;
  }

  Shape polygon(double ox, double oy) {
    Shape s;
    s.kind = Shape::Kind::Polygon;
    s.rings.push_back(ring(ox + 5, oy + 5, 5));
    for (int h = 0, holes = pick(3); h < holes; ++h)
      s.rings.push_back(ring(ox + 3 + pick(5), oy + 3 + pick(5), 1 + pick(3)));
    return s;
  }

  Shape line() {
    Shape s;
    s.kind = Shape::Kind::LineString;
    for (int i = 0, n = 2 + pick(4); i < n; ++i) s.line.push_back(Coord{double(pick(11)), double(pick(11)), 0});
    if (s.line.front().x == s.line.back().x && s.line.front().y == s.line.back().y) s.line.back().x += 1;
    // Lines that never cross themselves, when asked: a self-crossing's rounded
    // point near another shape's boundary is where references disagree.
    if (simple_lines) {
      for (std::size_t i = 0; i < s.line.size(); ++i) s.line[i].x = static_cast<double>(i) * 2 + s.line[0].x;
    }
    return s;
  }

  Shape shape() {
    switch (pick(5)) {
      case 0: return line();
      case 1: {
        Shape s;
        s.point = Coord{double(pick(11)), double(pick(11)), 0};
        return s;
      }
      case 2: {
        Shape s;
        s.kind = Shape::Kind::Collection;
        s.collection = kMultiPolygon;
        for (int i = 0, n = 2 + pick(2); i < n; ++i) s.members.push_back(polygon(pick(12) - 4, pick(12) - 4));
        return s;
      }
      default: return polygon(pick(4) - 2, pick(4) - 2);
    }
  }

 private:
  std::mt19937_64 rng_;
};

class Geos {
 public:
  Geos() : ctx_(GEOS_init_r()), reader_(GEOSWKTReader_create_r(ctx_)) {}
  ~Geos() {
    GEOSWKTReader_destroy_r(ctx_, reader_);
    GEOS_finish_r(ctx_);
  }
  GEOSContextHandle_t ctx() const { return ctx_; }
  GEOSGeometry* read(const std::string& wkt) const { return GEOSWKTReader_read_r(ctx_, reader_, wkt.c_str()); }

 private:
  GEOSContextHandle_t ctx_;
  GEOSWKTReader* reader_;
};

TEST(TopologyReference, ValidityMatchesGeos) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(fmt::format("QDB_TEST_SEED={}", seed));
  GridShapes gen(seed);
  Geos geos;
  int valid = 0, invalid = 0;
  for (int i = 0; i < 3000; ++i) {
    const Shape shape = gen.shape();
    const std::string text = wkt_write(shape, 2);
    GEOSGeometry* g = geos.read(text);
    ASSERT_NE(g, nullptr) << text;
    const bool theirs = GEOSisValid_r(geos.ctx(), g) == 1;
    const auto ours = validate_topology(shape);
    EXPECT_EQ(ours.has_value(), theirs) << text << (ours ? "" : " " + ours.error().text());
    (theirs ? valid : invalid)++;
    GEOSGeom_destroy_r(geos.ctx(), g);
  }
  // Both outcomes must be well represented, or the loop shows nothing.
  EXPECT_GT(valid, 300);
  EXPECT_GT(invalid, 300);
}

TEST(TopologyReference, IntersectionMatrixMatchesGeosRelate) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(fmt::format("QDB_TEST_SEED={}", seed));
  GridShapes gen(seed);
  gen.simple_lines = true;
  Geos geos;
  int compared = 0, refused = 0;
  for (int i = 0; i < 8000 && compared < 1500; ++i) {
    const Shape a = gen.shape();
    const Shape b = gen.shape();
    if (!validate_topology(a) || !validate_topology(b)) continue;
    const std::string ta = wkt_write(a, 2), tb = wkt_write(b, 2);
    auto arr = planar_arrangement(a, b);
    if (!arr) {
      // Rounded crossing points may leave faces the kernel cannot tell apart;
      // it refuses them rather than guess, and that must stay rare.
      EXPECT_TRUE(arr.error().text().starts_with("Spatial.NumericalFailure:")) << arr.error().text();
      ++refused;
      continue;
    }
    GEOSGeometry* ga = geos.read(ta);
    GEOSGeometry* gb = geos.read(tb);
    char* theirs = GEOSRelate_r(geos.ctx(), ga, gb);
    EXPECT_EQ(matrix_text(intersection_matrix(*arr)), theirs) << ta << " / " << tb;
    ++compared;
    GEOSFree_r(geos.ctx(), theirs);
    GEOSGeom_destroy_r(geos.ctx(), ga);
    GEOSGeom_destroy_r(geos.ctx(), gb);
  }
  EXPECT_GE(compared, 1500);
  EXPECT_LT(refused, compared / 20);
}

// The sweep's answer against the matrix's and GEOS's, self-crossing lines
// and points included, and shapes nested in holes.
TEST(TopologyReference, IntersectsMatchesTheMatrixAndGeos) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(fmt::format("QDB_TEST_SEED={}", seed));
  GridShapes gen(seed);
  Geos geos;
  int compared = 0, meeting = 0;
  for (int i = 0; i < 8000 && compared < 2000; ++i) {
    const Shape a = gen.shape();
    const Shape b = gen.shape();
    if (!validate_topology(a) || !validate_topology(b)) continue;
    const std::string ta = wkt_write(a, 2), tb = wkt_write(b, 2);
    auto ours = planar_intersects(a, b);
    ASSERT_TRUE(ours) << ta << " / " << tb << ": " << ours.error().text();
    GEOSGeometry* ga = geos.read(ta);
    GEOSGeometry* gb = geos.read(tb);
    EXPECT_EQ(*ours, GEOSIntersects_r(geos.ctx(), ga, gb) == 1) << ta << " / " << tb;
    if (auto arr = planar_arrangement(a, b)) {
      const IntersectionMatrix m = intersection_matrix(*arr);
      const bool matrix = m.cell[0] >= 0 || m.cell[1] >= 0 || m.cell[3] >= 0 || m.cell[4] >= 0;
      EXPECT_EQ(*ours, matrix) << ta << " / " << tb;
    }
    meeting += *ours;
    ++compared;
    GEOSGeom_destroy_r(geos.ctx(), ga);
    GEOSGeom_destroy_r(geos.ctx(), gb);
  }
  EXPECT_GE(compared, 2000);
  // Both answers must be common, or the loop shows nothing.
  EXPECT_GT(meeting, compared / 5);
  EXPECT_LT(meeting, compared * 4 / 5);
}

TEST(TopologyReference, OverlaysEqualGeos) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(fmt::format("QDB_TEST_SEED={}", seed));
  GridShapes gen(seed);
  Geos geos;
  GEOSContextHandle_t ctx = geos.ctx();
  using GeosOp = GEOSGeometry* (*)(GEOSContextHandle_t, const GEOSGeometry*, const GEOSGeometry*);
  const std::pair<const char*, GeosOp> ops[] = {{"union", GEOSUnion_r},
                                                {"intersection", GEOSIntersection_r},
                                                {"difference", GEOSDifference_r},
                                                {"symdifference", GEOSSymDifference_r}};
  int compared = 0, refused = 0;
  for (int i = 0; i < 4000 && compared < 400; ++i) {
    const Shape a = gen.polygon(gen.pick(6) - 3, gen.pick(6) - 3);
    const Shape b = gen.polygon(gen.pick(6) - 3, gen.pick(6) - 3);
    if (!validate_topology(a) || !validate_topology(b)) continue;
    const std::string ta = wkt_write(a, 2), tb = wkt_write(b, 2);
    auto arr = planar_arrangement(a, b);
    if (!arr) {
      ++refused;
      continue;
    }
    GEOSGeometry* ga = geos.read(ta);
    GEOSGeometry* gb = geos.read(tb);
    for (const auto& [name, op] : ops) {
      auto ours = planar_polygons(*arr, name);
      ASSERT_TRUE(ours) << name << " " << ta << " / " << tb << ": " << ours.error().text();
      // What we build must itself be a valid shape.
      const auto valid = validate_topology(*ours);
      EXPECT_TRUE(valid) << name << " " << ta << " / " << tb << ": " << wkt_write(*ours, 2) << " " << (valid ? "" : valid.error().text());
      const std::string to = wkt_write(*ours, 2);
      GEOSGeometry* mine = geos.read(to);
      GEOSGeometry* theirs = op(ctx, ga, gb);
      // Crossing points are rounded by both sides, each its own way: equal
      // point sets, or shapes of one dimension no further apart than that
      // rounding.
      bool same = GEOSEquals_r(ctx, mine, theirs) == 1;
      if (!same && GEOSisEmpty_r(ctx, mine) == 0 && GEOSisEmpty_r(ctx, theirs) == 0 &&
          GEOSGeom_getDimensions_r(ctx, mine) == GEOSGeom_getDimensions_r(ctx, theirs)) {
        double far = 1;
        same = GEOSHausdorffDistance_r(ctx, mine, theirs, &far) == 1 && far <= 1e-12;
      }
      char* their_text = GEOSGeomToWKT_r(ctx, theirs);
      EXPECT_TRUE(same) << name << " " << ta << " / " << tb << "\n ours:   " << to << "\n theirs: " << their_text;
      GEOSFree_r(ctx, their_text);
      GEOSGeom_destroy_r(ctx, mine);
      GEOSGeom_destroy_r(ctx, theirs);
    }
    ++compared;
    GEOSGeom_destroy_r(ctx, ga);
    GEOSGeom_destroy_r(ctx, gb);
  }
  EXPECT_GE(compared, 300);
  EXPECT_LT(refused, compared / 20);
}

// The grid shapes scaled onto the sphere near a random place, overlaid on
// their common chart and brought back: what comes back must pass the
// geographic validation that values pass.
TEST(TopologyReference, GeographicOverlaysRevalidate) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(fmt::format("QDB_TEST_SEED={}", seed));
  GridShapes gen(seed);
  std::mt19937_64 rng(seed ^ 0x5bd1e995);
  int checked = 0;
  for (int i = 0; i < 3000 && checked < 300; ++i) {
    Shape a = gen.polygon(gen.pick(6) - 3, gen.pick(6) - 3);
    Shape b = gen.polygon(gen.pick(6) - 3, gen.pick(6) - 3);
    const double lon = std::uniform_real_distribution<double>(-170, 170)(rng);
    const double lat = std::uniform_real_distribution<double>(-70, 70)(rng);
    const double scale = std::uniform_real_distribution<double>(0.01, 1.5)(rng);
    for (Shape* s : {&a, &b})
      for (auto& ring : s->rings)
        for (auto& c : ring) c = Coord{lon + c.x * scale, lat + c.y * scale, 0};
    if (!validate_geography(a) || !validate_geography(b)) continue;
    Shape both;
    both.kind = Shape::Kind::Collection;
    both.collection = kGeometryCollection;
    auto chart = choose_chart(a, b);
    ASSERT_TRUE(chart);
    auto projected = project_to_chart(*chart, a, b);
    ASSERT_TRUE(projected);
    auto arr = planar_arrangement(projected->first, projected->second);
    if (!arr) continue;
    for (const char* op : {"union", "intersection", "difference"}) {
      auto planar = planar_polygons(*arr, op);
      if (!planar) continue;
      const Shape back = unproject_from_chart(*chart, *planar);
      const auto valid = validate_geography(back);
      EXPECT_TRUE(valid) << op << " " << wkt_write(a, 2) << " / " << wkt_write(b, 2) << " -> " << wkt_write(back, 2) << ": "
          << (valid ? "" : valid.error().text());
    }
    ++checked;
  }
  EXPECT_GE(checked, 200);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
