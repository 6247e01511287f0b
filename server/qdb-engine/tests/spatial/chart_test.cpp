/*
 * Tests the path from longitude and latitude to a plane and back: exact degree functions first,
 * then the walks that change or measure a shape, then projection onto a chart. A chart holds only
 * the open hemisphere around its centre, and projection must refuse positions outside it as well
 * as distinct positions that land on one plane point. Results that callers may compare exactly are
 * tested with equality, the others with a tolerance.
 */
#include "spatial/chart.h"

#include <limits>

#include <gtest/gtest.h>

#include "spatial/measures.h"
#include "value/wkt.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// A WKT that fails to read is recorded as a failure and gives an empty shape, so the test goes on.
// The message calls error() only when the expectation fails.
Shape shape(std::string_view wkt) {
  auto r = wkt_read(wkt);
  EXPECT_TRUE(r) << wkt << ": " << r.error().text();
  return r ? r->shape : Shape{};
}

TEST(Chart, DegreeFunctions) {
  struct Wrap {
    double in, out;
  };
  // Both 180 and -180 are kept, and the sign of the input decides between them: 540 gives 180,
  // -540 gives -180. Other values move by whole turns, as 190 - 360 = -170.
  for (const Wrap& w : {Wrap{180, 180}, Wrap{-180, -180}, Wrap{540, 180}, Wrap{-540, -180}, Wrap{190, -170},
                        Wrap{-190, 170}, Wrap{360, 0}, Wrap{45.5, 45.5}}) {
    EXPECT_EQ(wrap_degrees(w.in), w.out) << w.in;
  }
  // Right angles and the antimeridian are exact.
  EXPECT_EQ(sincos_degrees(90), (std::pair{1.0, 0.0}));
  // The pair is sine, then cosine. Going through radians would leave about 6e-17 in place of a
  // zero, and the equality would fail.
  EXPECT_EQ(sincos_degrees(-270), (std::pair{1.0, 0.0}));
  EXPECT_EQ(sincos_degrees(-180), (std::pair{0.0, -1.0}));
  EXPECT_EQ(sincos_degrees(720), (std::pair{0.0, 1.0}));
  EXPECT_EQ(unit_vector(180, 0), (Vec3{-1, 0, 0}));
  EXPECT_EQ(unit_vector(90, 0), (Vec3{0, 1, 0}));
  // At a pole the longitude has no effect, so 37 must leave no trace in x or y.
  EXPECT_EQ(unit_vector(37, 90), (Vec3{0, 0, 1}));
  EXPECT_EQ(unit_vector(37, -90), (Vec3{0, 0, -1}));
  // One position gets one name: longitude 0 at a pole, and -180 for 180.
  EXPECT_EQ(canonical_longitude(37, 90), 0);
  EXPECT_EQ(canonical_longitude(180, 10), -180);
  EXPECT_EQ(canonical_longitude(190, 10), 190);  // no wrapping
}

TEST(Chart, Walks) {
  Shape s = shape("GEOMETRYCOLLECTION (POINT (180 10), POINT (12 -90), LINESTRING (5 1, 7 -3))");
  canonicalise_coordinates(s);
  EXPECT_EQ(wkt_write(s, 2), "GEOMETRYCOLLECTION (POINT (-180 10), POINT (0 -90), LINESTRING (5 1, 7 -3))");
  // The count is subtracted in whole turns, so -1 adds 360: -180 becomes 180 and 5 becomes 365.
  shift_longitudes(s, -1);
  EXPECT_EQ(wkt_write(s, 2), "GEOMETRYCOLLECTION (POINT (180 10), POINT (360 -90), LINESTRING (365 1, 367 -3))");

  const double inf = std::numeric_limits<double>::infinity();
  // Starts inside out, so that the first position replaces all four bounds and an empty shape
  // leaves them infinite.
  BoundingBox box{inf, inf, -inf, -inf};
  shape_bbox(shape("POINT EMPTY"), box);
  EXPECT_EQ(box.min_x, inf);
  EXPECT_EQ(box.max_y, -inf);
  Shape nan_y;
  nan_y.point = Coord{3, std::numeric_limits<double>::quiet_NaN(), 0};
  // The x of 3 lies within the polygon's 0 to 4, so the checks below show that the NaN did not
  // stick in the y bounds.
  shape_bbox(nan_y, box);
  shape_bbox(shape("POLYGON ((0 0, 4 -1, 2 5, 0 0))"), box);
  EXPECT_EQ(box.min_x, 0);
  EXPECT_EQ(box.min_y, -1);
  EXPECT_EQ(box.max_x, 4);
  EXPECT_EQ(box.max_y, 5);
  double least = inf, greatest = -inf;
  // Longitudes are compared as plain numbers: the range is -170 to 170, not the short way across
  // the antimeridian.
  longitude_range(shape("MULTIPOINT (170 0, -170 1)"), least, greatest);
  EXPECT_EQ(least, -170);
  EXPECT_EQ(greatest, 170);

  struct Range {
    std::string_view wkt;
    bool outside;
  };
  // Magnitudes of 1e100 and 1e-100 are still inside and zero is allowed, while 1e101 and 1e-101
  // are outside. The z ordinate is not looked at.
  for (const Range& r : {Range{"POINT (1e100 -1e100)", false}, Range{"POINT (0 1e-100)", false},
                         Range{"POINT (1e101 0)", true}, Range{"LINESTRING (0 0, 1 -1e-101)", true},
                         Range{"POINT Z (0 0 1e300)", false}}) {
    EXPECT_EQ(outside_exponent_range(shape(r.wkt)), r.outside) << r.wkt;
  }

  struct Meridian {
    std::string_view wkt;
    std::optional<double> meridian;
  };
  // 180 and -180 count as one meridian, reported as -180. A pole lies on every meridian and so is
  // passed over; a shape with poles only has no common meridian.
  for (const Meridian& m : {Meridian{"LINESTRING (30 10, 30 -40, 30 60)", 30.0}, Meridian{"LINESTRING (180 0, -180 5)", -180.0},
                            Meridian{"LINESTRING (30 10, 31 10)", std::nullopt}, Meridian{"LINESTRING (5 90, 7 -90)", std::nullopt},
                            Meridian{"LINESTRING (5 90, 30 1, 7 -90)", 30.0}}) {
    CommonMeridian walk;
    walk.walk(shape(m.wkt));
    EXPECT_EQ(walk.meridian(), m.meridian) << m.wkt;
  }
  EXPECT_FALSE(lies_opposite(Vec3{1, 0, 0}, shape("POINT EMPTY")));
  // Every position must lie strictly in the far hemisphere: 180 and 170 do, but 90 gives a dot
  // product of 0 with the centre.
  EXPECT_TRUE(lies_opposite(Vec3{1, 0, 0}, shape("LINESTRING (180 0, 170 10)")));
  EXPECT_FALSE(lies_opposite(Vec3{1, 0, 0}, shape("LINESTRING (180 0, 90 0)")));  // on the boundary circle
}

TEST(Chart, ProjectionRefusesWhatItCannotHold) {
  const Chart equator = chart_at(0, 0);
  struct Case {
    Chart chart;
    std::string_view wkt;
    std::string error;
  };
  // The hemisphere is open, so a position exactly 90 degrees from the centre is refused, as
  // latitude -45 is from a centre at latitude 45. An empty error means that the projection
  // succeeds.
  const Case cases[] = {
      {equator, "POINT (90 0)", "Spatial.UnsupportedOperation: coordinate is outside spherical chart"},
      {equator, "LINESTRING (10 0, 170 5)", "Spatial.UnsupportedOperation: coordinate is outside spherical chart"},
      {chart_at(0, 45), "POINT (0 -45)", "Spatial.UnsupportedOperation: coordinate is outside spherical chart"},
      // Distinct positions landing on one plane point.
      {equator, "LINESTRING (14.439999999999991 0, 14.439999999999992 0)", "Spatial.NumericalFailure: distinct spherical coordinates collapse in projection"},
      // One position under two names is one source.
      {chart_at(180, 0), "LINESTRING (180 10, -180 10, 179 0)", ""},
      {chart_at(0, 90), "LINESTRING (0 90, 45 90, 0 80)", ""},
  };
  for (const auto& c : cases) {
    auto r = project_to_chart(c.chart, shape(c.wkt));
    EXPECT_EQ(r ? "" : r.error().text(), c.error) << c.wkt;
  }
  // The outside test wins over a collapse.
  auto both = project_to_chart(equator, shape("LINESTRING (14.439999999999991 0, 14.439999999999992 0)"),
                               shape("POINT (100 0)"));
  ASSERT_FALSE(both);
  // The line alone gives the collapse error, as in the table above, yet the point in the second
  // shape decides the outcome.
  EXPECT_EQ(both.error().text(), "Spatial.UnsupportedOperation: coordinate is outside spherical chart");
  // The pair shares one record of landed points.
  auto pair = project_to_chart(equator, shape("POINT (14.439999999999991 0)"), shape("POINT (14.439999999999992 0)"));
  // Each shape has a single position and could not collapse on its own.
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().text(), "Spatial.NumericalFailure: distinct spherical coordinates collapse in projection");
}

TEST(Chart, RoundTripKeepsPositions) {
  const Chart chart = chart_at(-75.5, 40.25);
  const Shape s = shape("POLYGON Z ((-80 35 7, -70 35 7, -70 45 7, -80 35 7))");
  auto p = project_to_chart(chart, s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rings[0][0].z, 7);  // carried along
  const Shape back = unproject_from_chart(chart, *p);
  for (std::size_t i = 0; i < s.rings[0].size(); ++i) {
    // A tolerance is needed, since the positions pass through trigonometry both ways.
    EXPECT_NEAR(back.rings[0][i].x, s.rings[0][i].x, 1e-12);
    EXPECT_NEAR(back.rings[0][i].y, s.rings[0][i].y, 1e-12);
    // The way back does not restore heights: the input had 7, which the plane shape still carried.
    EXPECT_EQ(back.rings[0][i].z, 0);
  }
  // The centre is the plane's origin, exactly.
  auto centre = project_to_chart(chart_at(30, 0), shape("POINT (30 0)"));
  ASSERT_TRUE(centre);
  EXPECT_EQ(centre->point->x, 0);
  EXPECT_EQ(centre->point->y, 0);
}

}  // namespace
}  // namespace qdb
