// Planar centroids against GEOSGetCentroid on seeded random points, lines,
// polygons with holes and mixed collections, to 1e-12 of the shape's extent.
#include <geos_c.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "spatial/centroid.h"
#include "spatial/planar.h"
#include "test_seed.h"
#include "value/wkt.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Draws random shapes at scales from 1e-3 to 1e5, hands each to GEOS as WKT, and compares the
// centroid GEOS computes with the one shape_centroid returns. One engine feeds every draw, so the
// sequence of shapes follows from the seed and the order of calls: adding or removing a draw
// changes the shapes after it. Draws that fail validate_topology are passed over, and a final
// count requires that enough were compared.
class RandomShapes {
 public:
  explicit RandomShapes(std::uint64_t seed) : rng_(seed) {}

  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  // Gives 0 to n - 1; n must be positive, as it is the divisor.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  // A star-shaped ring: simple by construction, of either winding.
  std::vector<Coord> ring(double cx, double cy, double radius) {
    const int n = 3 + pick(8);
    std::vector<double> angles;
    for (int i = 0; i < n; ++i) angles.push_back(uniform(0, 2 * std::numbers::pi));
    std::sort(angles.begin(), angles.end());
    // Half the rings run clockwise, so a centroid that let the sign of the ring's area through
    // would show up here.
    if (pick(2) == 0) std::reverse(angles.begin(), angles.end());
    std::vector<Coord> r;
    for (double a : angles) {
      const double len = radius * uniform(0.5, 1);
      r.push_back(Coord{cx + len * std::cos(a), cy + len * std::sin(a), 0});
    }
    r.push_back(r.front());
    return r;
  }

  Shape polygon(double cx, double cy, double radius) {
    Shape s;
    s.kind = Shape::Kind::Polygon;
    s.rings.push_back(ring(cx, cy, radius));
    // A hole well inside the shell's inner radius.
    if (pick(2) == 0) s.rings.push_back(ring(cx + radius * 0.1, cy, radius * 0.3));
    return s;
  }

  Shape shape(double scale) {
    Shape s;
    switch (pick(5)) {
      case 0:
        s.kind = Shape::Kind::Collection;
        s.collection = kMultiPoint;
        for (int i = 0, n = 1 + pick(5); i < n; ++i) {
          Shape p;
          p.point = Coord{uniform(-scale, scale), uniform(-scale, scale), 0};
          s.members.push_back(p);
        }
        return s;
      case 1:
        s.kind = Shape::Kind::LineString;
        for (int i = 0, n = 2 + pick(6); i < n; ++i) s.line.push_back(Coord{uniform(-scale, scale), uniform(-scale, scale), 0});
        return s;
      case 2:
        s.kind = Shape::Kind::Collection;
        s.collection = kMultiPolygon;
        // The parts cannot touch: with scale 10 the radius is 8, so they stay within x -18 to -2
        // and 2 to 18.
        s.members.push_back(polygon(-scale, 0, scale * 0.8));
        s.members.push_back(polygon(scale, 0, scale * 0.8));
        return s;
      case 3: {
        s.kind = Shape::Kind::Collection;
        s.collection = kGeometryCollection;
        Shape p;
        p.point = Coord{uniform(-scale, scale), uniform(-scale, scale), 0};
        // GEOS weighs only the members of highest dimension, so this point must not pull the
        // centroid away from the polygon's.
        s.members.push_back(p);
        s.members.push_back(polygon(0, 0, scale));
        return s;
      }
      default: return polygon(uniform(-scale, scale), uniform(-scale, scale), scale);
    }
  }

 private:
  std::mt19937_64 rng_;
};

TEST(CentroidReference, PlanarCentroidsMatchGeos) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(fmt::format("QDB_TEST_SEED={}", seed));
  RandomShapes gen(seed);
  GEOSContextHandle_t ctx = GEOS_init_r();
  GEOSWKTReader* reader = GEOSWKTReader_create_r(ctx);
  int compared = 0;
  for (int i = 0; i < 2000; ++i) {
    const double scale = std::pow(10.0, gen.pick(9) - 3);
    const Shape shape = gen.shape(scale);
    // Some draws are not valid: bunched angles can make a shell so thin that its hole crosses it.
    // These are skipped and not counted.
    if (!validate_topology(shape)) continue;
    const std::string wkt = wkt_write(shape, 2);
    const auto ours = shape_centroid(shape, false);
    // The result holds an optional, so both layers must have a value before the double dereference
    // below.
    ASSERT_TRUE(ours && *ours) << wkt;
    GEOSGeometry* g = GEOSWKTReader_read_r(ctx, reader, wkt.c_str());
    ASSERT_NE(g, nullptr) << wkt;
    GEOSGeometry* c = GEOSGetCentroid_r(ctx, g);
    double x = 0, y = 0;
    ASSERT_EQ(GEOSGeomGetX_r(ctx, c, &x), 1) << wkt;
    ASSERT_EQ(GEOSGeomGetY_r(ctx, c, &y), 1) << wkt;
    // A polygon's centre lies up to scale from the origin on each axis and its vertices up to
    // scale further, so coordinates span at most 4 * scale. At scale 100 the tolerance is 4e-10.
    const double tolerance = 1e-12 * 4 * scale;
    EXPECT_NEAR((*ours)->x, x, tolerance) << wkt;
    EXPECT_NEAR((*ours)->y, y, tolerance) << wkt;
    GEOSGeom_destroy_r(ctx, c);
    GEOSGeom_destroy_r(ctx, g);
    ++compared;
  }
  GEOSWKTReader_destroy_r(ctx, reader);
  GEOS_finish_r(ctx);
  // Without this floor, a validator that rejected every shape would let the test pass with nothing
  // compared.
  EXPECT_GT(compared, 1000);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
