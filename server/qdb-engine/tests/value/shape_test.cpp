/*
 * Checks the emptiness, dimension and validity rules of in-memory shapes. Most shapes come from
 * WKT through read, while those WKT cannot express or that would be huge are built by hand or with
 * nest. The check helper turns the outcome of shape_check_coordinates into a string, empty for a
 * valid shape, so that tables can compare the exact error text. Several cases break two rules at
 * once, which pins the order in which the rules are tested.
 */
#include "value/shape.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "value/wkt.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// The EXPECT records a failure without stopping the test, and the caller then goes on with a
// default WktShape. r.error() is evaluated only when the check fails, since gtest skips the
// streamed part otherwise.
WktShape read(std::string_view wkt) {
  auto r = wkt_read(wkt);
  EXPECT_TRUE(r) << wkt << ": " << r.error().text();
  return r ? *r : WktShape{};
}

// With geographic set, x must also lie within -180 to 180 and y within -90 to 90; without it any
// finite value passes.
std::string check(const Shape& s, unsigned dims, bool geographic = false) {
  auto r = shape_check_coordinates(s, dims, geographic);
  return r ? "" : r.error().text();
}

// Wraps a shape in the given number of geometry collections: nest(point, 2) is a collection
// holding a collection holding the point, and zero levels return the shape unchanged. Moving at
// each step avoids copying the growing tree.
Shape nest(Shape inner, int levels) {
  for (int i = 0; i < levels; ++i) {
    Shape gc;
    gc.kind = Shape::Kind::Collection;
    gc.collection = kGeometryCollection;
    gc.members.push_back(std::move(inner));
    inner = std::move(gc);
  }
  return inner;
}

TEST(Shape, EmptinessAndDimension) {
  struct Case {
    std::string_view wkt;
    bool empty;
    int dimension;
  };
  // The dimension is the highest one among the non-empty parts, or -1 if there are none. A
  // collection of a point, an empty polygon and a line thus has dimension 1, not 2.
  const Case cases[] = {
      {"POINT EMPTY", true, -1},
      {"LINESTRING EMPTY", true, -1},
      {"POLYGON EMPTY", true, -1},
      {"GEOMETRYCOLLECTION EMPTY", true, -1},
      {"GEOMETRYCOLLECTION (POINT EMPTY)", true, -1},
      {"POINT (1 2)", false, 0},
      {"MULTILINESTRING (EMPTY, (0 0, 1 1))", false, 1},
      {"GEOMETRYCOLLECTION (POINT (1 2), POLYGON EMPTY, LINESTRING (0 0, 1 1))", false, 1},
      {"GEOMETRYCOLLECTION (GEOMETRYCOLLECTION (POLYGON ((0 0, 1 0, 1 1, 0 0))), POINT (1 2))", false, 2},
  };
  for (const auto& c : cases) {
    const Shape s = read(c.wkt).shape;
    EXPECT_EQ(shape_is_empty(s), c.empty) << c.wkt;
    EXPECT_EQ(shape_dimension(s), c.dimension) << c.wkt;
    EXPECT_EQ(check(s, read(c.wkt).dimensions), "") << c.wkt;  // empties are valid values
  }
}

TEST(Shape, Checks) {
  struct Case {
    std::string_view wkt;
    bool geographic;
    std::string error;
  };
  // Lines and rings count distinct positions by XY alone, so a vertical line from z 0 to z 5
  // fails. Ring closure does compare z: a ring that starts at z 0 and ends at z 1 is open. The
  // ring 0 0, 1 1, 0 0, 0 0 is closed and long enough but has only two distinct positions.
  const Case cases[] = {
      {"LINESTRING (1 1)", false, "Spatial.InvalidGeometry: line needs two distinct XY positions"},
      {"LINESTRING (1 1, 1 1)", false, "Spatial.InvalidGeometry: line needs two distinct XY positions"},
      {"LINESTRING Z (1 1 0, 1 1 5)", false, "Spatial.InvalidGeometry: line needs two distinct XY positions"},
      {"LINESTRING (1 1, 1 2)", false, ""},
      {"POLYGON ((0 0, 1 0, 0 0))", false, "Spatial.InvalidGeometry: polygon ring must be closed with at least four positions"},
      {"POLYGON ((0 0, 1 0, 1 1, 0 1))", false, "Spatial.InvalidGeometry: polygon ring must be closed with at least four positions"},
      {"POLYGON Z ((0 0 0, 1 0 0, 1 1 0, 0 0 1))", false,
       "Spatial.InvalidGeometry: polygon ring must be closed with at least four positions"},
      {"POLYGON ((0 0, 1 1, 0 0, 0 0))", false, "Spatial.InvalidGeometry: ring needs three distinct XY positions"},
      {"POLYGON ((0 0, 1 0, 1 1, 0 0), (5 5, 5 5, 5 5, 5 5))", false, "Spatial.InvalidGeometry: ring needs three distinct XY positions"},
      {"POLYGON ((0 0, 1 0, 1 1, 0 0))", false, ""},
      {"POINT (180 90)", true, ""},
      {"POINT (-180 -90)", true, ""},
      {"POINT (180.5 0)", true, "Spatial.InvalidGeometry: non-finite or out-of-range coordinate"},
      {"POINT (0 90.000001)", true, "Spatial.InvalidGeometry: non-finite or out-of-range coordinate"},
      {"POINT (180.5 0)", false, ""},
      // Coordinates are checked before structure.
      {"LINESTRING (1 1, 200 1, 1 1)", true, "Spatial.InvalidGeometry: non-finite or out-of-range coordinate"},
  };
  for (const auto& c : cases) {
    // wkt_read has to accept these malformed shapes, such as a line with one position; the
    // structural rules belong to shape_check_coordinates.
    const WktShape s = read(c.wkt);
    EXPECT_EQ(check(s.shape, s.dimensions, c.geographic), c.error) << c.wkt;
  }
}

TEST(Shape, NonFiniteOrdinatesAndLayouts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (bool geographic : {false, true}) {
    for (double bad : {nan, inf, -inf}) {
      Shape p;
      // A default Shape is a point, so setting the coordinate is enough. NaN needs its own case
      // because range comparisons with it are false both ways.
      p.point = Coord{1, bad, 0};
      EXPECT_EQ(check(p, 2, geographic), "Spatial.InvalidGeometry: non-finite or out-of-range coordinate") << bad;
      // z counts only in an XYZ layout.
      p.point = Coord{1, 2, bad};
      EXPECT_EQ(check(p, 2, geographic), "") << bad;
      EXPECT_EQ(check(p, 3, geographic), "Spatial.InvalidGeometry: non-finite or out-of-range coordinate") << bad;
    }
  }
  // The layout is refused even for an empty point, which has no coordinates to check.
  EXPECT_EQ(check(Shape{}, 4), "Spatial.UnsupportedDimension: only XY and XYZ are supported");
  EXPECT_EQ(check(Shape{}, 1), "Spatial.UnsupportedDimension: only XY and XYZ are supported");
}

TEST(Shape, Limits) {
  Shape point;
  point.point = Coord{1, 2, 0};
  // Depth counts the collections around the point: 32 pass and 33 do not.
  EXPECT_EQ(check(nest(point, 32), 2), "");
  EXPECT_EQ(check(nest(point, 33), 2), "Spatial.LimitExceeded: component count or nesting depth");

  Shape mp;
  mp.kind = Shape::Kind::Collection;
  mp.collection = kMultiPoint;
  // The largest multipoint that passes has 99,999 members; one more point fails, with the same
  // message as too much nesting.
  mp.members.assign(99999, point);
  EXPECT_EQ(check(mp, 2), "");
  mp.members.push_back(point);
  EXPECT_EQ(check(mp, 2), "Spatial.LimitExceeded: component count or nesting depth");

  Shape rings;
  rings.kind = Shape::Kind::Polygon;
  // These rings hold 400,000 positions, well under the position limit, so the error can only come
  // from the ring count.
  rings.rings.assign(100000, {Coord{0, 0, 0}, Coord{1, 0, 0}, Coord{1, 1, 0}, Coord{0, 0, 0}});
  EXPECT_EQ(check(rings, 2), "Spatial.LimitExceeded: ring count");

  // The position limit wins over a bad position.
  Shape line;
  line.kind = Shape::Kind::LineString;
  line.line.assign(1000001, Coord{1, 2, 0});
  line.line[5].x = 500;
  EXPECT_EQ(check(line, 2, true), "Spatial.LimitExceeded: coordinate count");
  // Dropping one position leaves 1,000,000, which the limit admits, and the x of 500 at index 5 is
  // then reported.
  line.line.pop_back();
  EXPECT_EQ(check(line, 2, true), "Spatial.InvalidGeometry: non-finite or out-of-range coordinate");
}

TEST(Shape, CollectionMembers) {
  Shape line = read("LINESTRING (0 0, 1 1)").shape;
  Shape point = read("POINT (1 2)").shape;
  struct Case {
    std::uint32_t kind;
    std::vector<Shape> members;
    std::string error;
  };
  // Multiparts take only their own simple kind, so a line wrapped in a collection is no valid
  // child of a multilinestring, and neither is an empty multipolygon inside a multipolygon. A
  // geometry collection takes mixed and nested members. Code 3 is the WKB polygon, not a
  // collection, and is refused like 8.
  const Case cases[] = {
      {kMultiPoint, {point, line}, "Spatial.InvalidGeometry: wrong multipart child type"},
      {kMultiLineString, {line, nest(line, 1)}, "Spatial.InvalidGeometry: wrong multipart child type"},
      {kMultiPolygon, {read("MULTIPOLYGON EMPTY").shape}, "Spatial.InvalidGeometry: wrong multipart child type"},
      // Each member is checked right after its kind test, before the next.
      {kMultiPoint, {read("LINESTRING (1 1)").shape}, "Spatial.InvalidGeometry: wrong multipart child type"},
      {kMultiLineString, {read("LINESTRING (1 1)").shape, point}, "Spatial.InvalidGeometry: line needs two distinct XY positions"},
      {kGeometryCollection, {point, line, nest(line, 2)}, ""},
      {8, {}, "Spatial.InvalidGeometry: unknown collection type"},
      {3, {}, "Spatial.InvalidGeometry: unknown collection type"},
  };
  for (const auto& c : cases) {
    Shape s;
    s.kind = Shape::Kind::Collection;
    s.collection = c.kind;
    s.members = c.members;
    EXPECT_EQ(check(s, 2), c.error) << c.kind;
  }
}

}  // namespace
}  // namespace qdb
