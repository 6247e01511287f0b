// Named predicates and relate of planar values against GEOS on seeded random
// pairs on a small grid, where shared vertices, collinear edges and touching
// boundaries are common: each predicate equals GEOS's, relate equals GEOSRelate.
#include <geos_c.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "spatial/spatial_make.h"
#include "spatial/spatial_ops.h"
#include "test_seed.h"
#include "value/wkt.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// One random engine feeds all draws, so the seed decides the whole run of shapes, and adding or
// reordering a draw changes the shapes that follow it.
class GridPairs {
 public:
  explicit GridPairs(std::uint64_t seed) : rng_(seed) {}

  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  // Sorting the angles makes the 3 to 7 vertices go round the centre once, and rounding then puts
  // them on the grid. With centre (4, 4), angle 0 and length 2.6 the vertex is (7, 4). Rounding
  // can merge vertices or flatten the ring, so the result need not be a valid polygon.
  std::vector<Coord> ring(double cx, double cy, double radius) {
    std::vector<double> angles;
    for (int i = 0, n = 3 + pick(5); i < n; ++i)
      angles.push_back(std::uniform_real_distribution<double>(0, 2 * std::numbers::pi)(rng_));
    std::sort(angles.begin(), angles.end());
    std::vector<Coord> r;
    for (double a : angles) {
      const double len = radius * std::uniform_real_distribution<double>(0.4, 1)(rng_);
      r.push_back(Coord{std::round(cx + len * std::cos(a)), std::round(cy + len * std::sin(a)), 0});
    }
    // WKT rings repeat their first point at the end. There are at least three angles, so front()
    // has an element.
    r.push_back(r.front());
    return r;
  }

  // Half of the draws are polygons, since picks 2 and 3 both reach the default case. The point
  // case leaves the kind as a new Shape has it.
  Shape shape() {
    Shape s;
    switch (pick(4)) {
      case 0:
        s.point = Coord{double(pick(9)), double(pick(9)), 0};
        return s;
      case 1:
        s.kind = Shape::Kind::LineString;
        // Monotone in x, so never self-crossing: a self-crossing's rounded
        // point near another shape's boundary is where references disagree.
        for (int i = 0, n = 2 + pick(3), x = pick(4); i < n; ++i, x += 1 + pick(2))
          s.line.push_back(Coord{double(x), double(pick(9)), 0});
        return s;
      default:
        s.kind = Shape::Kind::Polygon;
        s.rings.push_back(ring(2 + pick(5), 2 + pick(5), 2 + pick(4)));
        return s;
    }
  }

 private:
  std::mt19937_64 rng_;
};

using GeosPredicate = char (*)(GEOSContextHandle_t, const GEOSGeometry*, const GEOSGeometry*);

// Each round writes both values as text, has GEOS parse that text, and compares ten predicates and
// the relate matrix.
TEST(PredicateReference, NamedPredicatesAndRelateMatchGeos) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(fmt::format("QDB_TEST_SEED={}", seed));
  GridPairs gen(seed);
  GEOSContextHandle_t ctx = GEOS_init_r();
  GEOSWKTReader* reader = GEOSWKTReader_create_r(ctx);
  const std::pair<const char*, GeosPredicate> predicates[] = {
      {"intersects", GEOSIntersects_r}, {"disjoint", GEOSDisjoint_r}, {"touches", GEOSTouches_r},
      {"overlaps", GEOSOverlaps_r},     {"contains", GEOSContains_r}, {"within", GEOSWithin_r},
      {"covers", GEOSCovers_r},         {"coveredBy", GEOSCoveredBy_r}, {"crosses", GEOSCrosses_r},
      {"equals", GEOSEquals_r}};
  int compared = 0, refused = 0;
  for (int i = 0; i < 1500; ++i) {
    auto a = spatial_value_from_shape(gen.shape(), SpatialDomain::Geometry, std::nullopt, 2);
    auto b = spatial_value_from_shape(gen.shape(), SpatialDomain::Geometry, std::nullopt, 2);
    // Random rings may be refused as values. Such pairs count neither as compared nor as refused.
    if (!a || !b) continue;
    const std::string ta = spatial_value_text(*a), tb = spatial_value_text(*b);
    // This first call decides whether the pair can be judged at all. Once it succeeds, the loop
    // below treats an error from any of the ten predicates as a test failure.
    auto first = spatial_predicate(*a, "intersects", *b);
    if (!first) {
      // The kernel refuses faces that rounded crossings leave indistinct
      // rather than guess; that must stay rare.
      EXPECT_TRUE(first.error().text().starts_with("Spatial.NumericalFailure:")) << first.error().text();
      ++refused;
      continue;
    }
    GEOSGeometry* ga = GEOSWKTReader_read_r(ctx, reader, ta.c_str());
    GEOSGeometry* gb = GEOSWKTReader_read_r(ctx, reader, tb.c_str());
    ASSERT_TRUE(ga && gb) << ta << " / " << tb;
    for (const auto& [name, geos] : predicates) {
      const auto ours = spatial_predicate(*a, name, *b);
      ASSERT_TRUE(ours) << ours.error().text() << ": " << ta << " / " << tb;
      // GEOS returns 1 for true, 0 for false and 2 for an exception, so an exception reads as
      // false here.
      EXPECT_EQ(*ours, geos(ctx, ga, gb) == 1) << name << ": " << ta << " / " << tb;
    }
    char* theirs = GEOSRelate_r(ctx, ga, gb);
    EXPECT_EQ(spatial_relate(*a, *b).value(), theirs) << ta << " / " << tb;
    // The matrix text was allocated by GEOS and has to go back through its own free function.
    GEOSFree_r(ctx, theirs);
    GEOSGeom_destroy_r(ctx, ga);
    GEOSGeom_destroy_r(ctx, gb);
    ++compared;
  }
  GEOSWKTReader_destroy_r(ctx, reader);
  GEOS_finish_r(ctx);
  // Without a floor on the count, a run that skipped nearly all pairs would pass.
  EXPECT_GT(compared, 500);
  // Integer division: with 1000 pairs compared, at most 49 may be refused.
  EXPECT_LT(refused, compared / 20);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
