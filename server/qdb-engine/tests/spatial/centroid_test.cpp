/*
 * Checks the centroids of planar and geographic shapes by reading WKT, computing the centroid and
 * comparing the result as text. Errors and the missing centroid of an empty shape become text as
 * well, so one table covers all outcomes. Where dimensions mix, the polygon alone decides, and the
 * winding of a ring must not matter.
 */
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "spatial/centroid.h"
#include "value/wkt.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

std::string centroid_of(std::string_view wkt, bool geographic) {
  auto shape = wkt_read(wkt);
  if (!shape) return shape.error().text();
  auto c = shape_centroid(shape->shape, geographic);
  if (!c) return c.error().text();
  if (!*c) return "none";
  // Turns rounding residue and negative zero into plain 0, which would otherwise print as
  // something like 1e-17 or -0.
  auto fix = [](double v) { return std::fabs(v) < 1e-12 ? 0.0 : v; };
  return fmt::format("{:.12g} {:.12g}", fix((*c)->x), fix((*c)->y));
}

TEST(Centroid, PlanarAndSphericalMoments) {
  struct Case {
    const char* wkt;
    bool geographic;
    const char* expected;
  };
  // The shell has area 16 and centre 2, the hole area 1 and centre 1.5, so each coordinate is (16
  // * 2 - 1 * 1.5) / 15 = 30.5 / 15. The string must outlive the table, which keeps only its
  // c_str().
  const std::string holed = fmt::format("{:.12g} {:.12g}", 30.5 / 15, 30.5 / 15);
  const Case cases[] = {
      {"POLYGON((0 0,4 0,4 4,0 4,0 0))", false, "2 2"},
      {"POLYGON((0 0,0 4,4 4,4 0,0 0))", false, "2 2"},
      {"POLYGON((0 0,4 0,4 4,0 4,0 0),(1 1,2 1,2 2,1 2,1 1))", false, holed.c_str()},
      {"POLYGON((0 0,4 0,4 4,0 4,0 0),(1 1,1 2,2 2,2 1,1 1))", false, holed.c_str()},
      {"GEOMETRYCOLLECTION(POINT(100 100),POLYGON((0 0,4 0,4 4,0 4,0 0)))", false, "2 2"},
      {"LINESTRING(0 0,10 0)", false, "5 0"},
      {"MULTIPOINT((0 0),(2 0),(4 0))", false, "2 0"},
      {"MULTIPOINT((0 0),EMPTY,(4 0))", false, "2 0"},
      {"LINESTRING(0 0,90 0)", true, "45 0"},
      {"POINT(10 20)", true, "10 20"},
      {"POLYGON((-1 -1,1 -1,1 1,-1 1,-1 -1))", true, "0 0"},
      {"POLYGON((-1 -1,-1 1,1 1,1 -1,-1 -1))", true, "0 0"},
      {"MULTIPOINT((0 0),(180 0))", true, "Spatial.NumericalFailure: spherical centroid has no unique direction"},
      {"POLYGON((0 0,1 1,2 2,0 0))", false, "Spatial.InvalidGeometry: zero-area centroid ring"},
      {"MULTIPOINT((1e308 0),(1e308 0))", false, "Spatial.NumericalFailure: centroid overflow"},
      {"POINT EMPTY", false, "none"},
      {"GEOMETRYCOLLECTION EMPTY", true, "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(centroid_of(c.wkt, c.geographic), c.expected) << c.wkt;
}

TEST(Centroid, SphericalRingIgnoresWinding) {
  // The same triangle walked both ways. The texts are compared at 12 digits, so the last bits may
  // differ with the order of summing.
  const char* ring = "POLYGON((10 10,30 12,25 40,10 10))";
  const char* reversed = "POLYGON((10 10,25 40,30 12,10 10))";
  EXPECT_EQ(centroid_of(ring, true), centroid_of(reversed, true));
  EXPECT_EQ(centroid_of(ring, false), centroid_of(reversed, false));
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
