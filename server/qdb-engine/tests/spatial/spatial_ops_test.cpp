#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "spatial/spatial_make.h"
#include "spatial/spatial_ops.h"
#include "value/wkt.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr SpatialDomain kGeom = SpatialDomain::Geometry;
constexpr SpatialDomain kGeog = SpatialDomain::Geography;

SpatialValue make(std::string_view wkt, SpatialDomain domain = kGeom, std::optional<std::int32_t> srid = std::nullopt) {
  auto v = spatial_value_from_wkt(wkt, domain, srid);
  EXPECT_TRUE(v) << wkt << ": " << v.error().text();
  return v ? *v : SpatialValue{};
}

std::string predicate(std::string_view a, std::string_view name, std::string_view b, SpatialDomain d = kGeom) {
  auto r = spatial_predicate(make(a, d), name, make(b, d));
  return r ? (*r ? "true" : "false") : r.error().text();
}

std::string overlay(std::string_view a, std::string_view name, std::string_view b, SpatialDomain d = kGeom) {
  auto r = spatial_overlay(make(a, d), name, make(b, d));
  return r ? spatial_value_text(*r) : r.error().text();
}

TEST(SpatialOps, PredicatesInBothDomains) {
  struct Case {
    const char* a;
    const char* name;
    const char* b;
    SpatialDomain domain;
    const char* expected;
  };
  const char* square = "POLYGON((0 0,4 0,4 4,0 4,0 0))";
  const char* east = "POLYGON((-1 -1,1 -1,1 1,-1 1,-1 -1))";
  const char* west = "POLYGON((179 -1,-179 -1,-179 1,179 1,179 -1))";
  const Case cases[] = {
      {"LINESTRING(0 0,2 2)", "crosses", "LINESTRING(0 2,2 0)", kGeom, "true"},
      {"LINESTRING(0 0,2 2)", "touches", "LINESTRING(0 2,2 0)", kGeom, "false"},
      {square, "covers", "POINT(0 2)", kGeom, "true"},
      {square, "contains", "POINT(0 2)", kGeom, "false"},
      {square, "touches", "POINT(0 2)", kGeom, "true"},
      {square, "Contains", "POINT(1 2)", kGeom, "true"},
      {"POINT(1 2)", "WITHIN", square, kGeom, "true"},
      {"POINT(1 2)", "coveredBy", square, kGeom, "true"},
      {square, "overlaps", "POLYGON((2 2,6 2,6 6,2 6,2 2))", kGeom, "true"},
      {square, "equals", "POLYGON((0 0,0 4,4 4,4 0,0 0))", kGeom, "true"},
      {square, "disjoint", "POINT(9 9)", kGeom, "true"},
      {"GEOMETRYCOLLECTION EMPTY", "equals", "POINT EMPTY", kGeom, "true"},
      {"GEOMETRYCOLLECTION EMPTY", "disjoint", "POINT EMPTY", kGeom, "true"},
      {"POINT EMPTY", "intersects", square, kGeom, "false"},
      {square, "near", "POINT(1 1)", kGeom, "Spatial.UnsupportedOperation: near"},
      {"POINT Z(1 1 1)", "intersects", "POINT Z(1 1 1)", kGeom,
       "Spatial.UnsupportedDimension: topology requires XY; call spatial.force2D explicitly"},
      // Geography: canonical longitudes for points, charts for the rest, antipodes apart.
      {"POINT(180 0)", "equals", "POINT(-180 0)", kGeog, "true"},
      {"POINT(10 90)", "equals", "POINT(20 90)", kGeog, "true"},
      {"LINESTRING(-10 0,10 0)", "crosses", "LINESTRING(0 -10,0 10)", kGeog, "true"},
      {"POLYGON((-10 -10,10 -10,10 10,-10 10,-10 -10))", "contains", "POINT(1 9.99)", kGeog, "true"},
      {east, "disjoint", west, kGeog, "true"},
      {east, "intersects", west, kGeog, "false"},
      {west, "touches", east, kGeog, "false"},
  };
  for (const Case& c : cases) EXPECT_EQ(predicate(c.a, c.name, c.b, c.domain), c.expected) << c.a << " " << c.name;
  // A great-circle edge leaves its chord on the plate: the line at 60 degrees
  // north from -30 to 30 bulges north of latitude 60 at longitude 0.
  EXPECT_EQ(predicate("LINESTRING(-30 60,30 60)", "intersects", "POINT(0 60)", kGeog), "false");
}

TEST(SpatialOps, PairChecksComeFirst) {
  const SpatialValue geom = make("POINT(1 1)", kGeom, 4326);
  const SpatialValue geog = make("POINT(1 1)", kGeog);
  EXPECT_EQ(spatial_predicate(geom, "intersects", geog).error().text(),
            "Spatial.DomainMismatch: geometry and geography cannot be mixed");
  EXPECT_EQ(spatial_overlay(geom, "union", geog).error().text(),
            "Spatial.DomainMismatch: geometry and geography cannot be mixed");
  EXPECT_EQ(spatial_relate(geom, geog).error().text(), "Spatial.DomainMismatch: geometry and geography cannot be mixed");
  EXPECT_EQ(spatial_relate(geog, geom).error().text(), "Spatial.UnsupportedOperation: DE-9IM strings are planar only");
  EXPECT_EQ(spatial_predicate(geom, "intersects", make("POINT(1 1)")).error().text(),
            "Spatial.CrsMismatch: exact SRIDs must match");
  EXPECT_EQ(spatial_relate(make("LINESTRING(0 0,2 2)"), make("LINESTRING(0 2,2 0)")).value(), "0F1FF0102");
}

TEST(SpatialOps, Overlays) {
  const char* square = "POLYGON((0 0,4 0,4 4,0 4,0 0))";
  const char* other = "POLYGON((2 2,6 2,6 6,2 6,2 2))";
  const std::string intersection = overlay(square, "intersection", other);
  EXPECT_TRUE(intersection.starts_with("POLYGON")) << intersection;
  EXPECT_EQ(overlay(square, "clip", "MULTIPOLYGON(((2 2,6 2,6 6,2 6,2 2)))"), intersection);
  EXPECT_EQ(overlay(square, "clip", "LINESTRING(0 0,1 1)"), "Spatial.TypeMismatch: clip mask must be polygonal");
  EXPECT_EQ(overlay(square, "Union", other), overlay(square, "union", other));
  EXPECT_EQ(overlay(square, "merge", other), "Spatial.UnsupportedOperation: merge");
  EXPECT_EQ(overlay(square, "difference", square), "GEOMETRYCOLLECTION EMPTY");

  const char* east = "POLYGON((-1 -1,1 -1,1 1,-1 1,-1 -1))";
  const char* west = "POLYGON((179 -1,-179 -1,-179 1,179 1,179 -1))";
  EXPECT_EQ(overlay(east, "intersection", west, kGeog), "GEOMETRYCOLLECTION EMPTY");
  EXPECT_EQ(overlay(east, "difference", west, kGeog), spatial_value_text(make(east, kGeog)));
  const std::string both = overlay(east, "union", west, kGeog);
  EXPECT_TRUE(both.starts_with("GEOMETRYCOLLECTION (POLYGON")) << both;
  EXPECT_EQ(overlay(east, "symDifference", west, kGeog), both);
  // A charted overlay comes back in longitude/latitude as a geography value.
  auto charted = spatial_overlay(make("POLYGON((0 0,10 0,10 10,0 10,0 0))", kGeog), "intersection",
                                 make("POLYGON((5 -5,15 -5,15 5,5 5,5 -5))", kGeog));
  ASSERT_TRUE(charted) << charted.error().text();
  EXPECT_EQ(charted->domain, kGeog);
  EXPECT_EQ(charted->srid, 4326);
  EXPECT_TRUE(spatial_predicate(*charted, "intersects", make("POINT(7 2)", kGeog)).value());
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb

namespace qdb {
namespace QDB_FILE_LOCAL {

std::string relate(std::string_view a, std::string_view b) {
  auto r = spatial_relate(make(a), make(b));
  return r ? *r : r.error().text();
}

// 0.1 0.2 is the rounded midpoint of the segment but not on it: the stored
// doubles are off the line, so the two share no point.
TEST(SpatialOps, APointAtAnEdgesRoundedMidpointOffTheEdgeIsApart) {
  const char* line = "LINESTRING(0 0.1,0.2 0.3)";
  const char* point = "POINT(0.1 0.2)";
  EXPECT_EQ(relate(line, point), "FF1FF00F2");
  EXPECT_EQ(relate(point, line), "FF0FFF102");
  for (const char* name : {"crosses", "intersects", "touches", "covers"})
    EXPECT_EQ(predicate(line, name, point), "false") << name;
  EXPECT_EQ(predicate(line, "disjoint", point), "true");
  EXPECT_EQ(overlay(line, "intersection", point), "GEOMETRYCOLLECTION EMPTY");
  EXPECT_EQ(overlay(line, "difference", point), "LINESTRING (0 0.1, 0.2 0.3)");
  // The same with a polygon edge: the point is inside the triangle on its
  // left and outside the one on its right, on neither's boundary.
  EXPECT_EQ(relate("POLYGON((0 0.1,0.2 0.3,0 0.3,0 0.1))", point), "0F2FF1FF2");
  EXPECT_EQ(relate("POLYGON((0 0.1,0.2 0.1,0.2 0.3,0 0.1))", point), "FF2FF10F2");
  EXPECT_EQ(predicate("POLYGON((0 0.1,0.2 0.1,0.2 0.3,0 0.1))", "touches", point), "false");
}

// Crossing points are rounded; a shape against itself, or a copy found by
// another pass, still meets at the same nodes and is answered.
TEST(SpatialOps, AShapeAgainstItselfIsAnswered) {
  const char* shapes[] = {
      "LINESTRING(1 2,3 0,3 2,0 0)",
      "LINESTRING(0 0,0.3 0.7,0.7 0.1,0.1 0.9,0.9 0.8)",
      "MULTILINESTRING((0 0.1,1 0.7),(0 0.9,0.7 0.3),(0.3 0,0.1 1))",
  };
  for (const char* s : shapes) {
    EXPECT_EQ(predicate(s, "equals", s), "true") << s;
    EXPECT_EQ(predicate(s, "within", s), "true") << s;
    const auto u = spatial_overlay(make(s), "union", make(s));
    ASSERT_TRUE(u) << s << ": " << u.error().text();
    const auto same = spatial_predicate(*u, "equals", make(s));
    ASSERT_TRUE(same) << s << ": " << same.error().text();
    EXPECT_TRUE(*same) << s;
    EXPECT_EQ(overlay(s, "difference", s), "GEOMETRYCOLLECTION EMPTY") << s;
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb

namespace qdb {
namespace QDB_FILE_LOCAL {

// Polygons whose vertices lie on one line in decimal are slivers a rounding
// wide in binary: too thin for any probe point to stand inside, but with an
// interior all the same, on the side the ring's orientation gives.
constexpr const char* kSliver = "POLYGON((-0.6 0.3,0.1 0.2,1.5 0,-0.6 0.3))";

TEST(SpatialOps, AThinPolygonKeepsItsInterior) {
  struct Case {
    const char* a;
    const char* b;
    const char* matrix;
  };
  const Case cases[] = {
      {kSliver, "POINT(3 0.6)", "FF2FF10F2"},
      {kSliver, "POLYGON((-1 -1,2 -1,2 1,-1 1,-1 -1))", "2FF1FF212"},
      {kSliver, kSliver, "2FFF1FFF2"},
      {kSliver, "POLYGON((0.45 -1,2 -1,2 1,0.45 1,0.45 -1))", "212101212"},
      {"POLYGON((0.7 2,1.3 1.7,1.9 1.4,0.7 2))", "POINT(0.7 2)", "FF20F1FF2"},
  };
  for (const Case& c : cases) EXPECT_EQ(relate(c.a, c.b), c.matrix) << c.a << " / " << c.b;
  EXPECT_EQ(predicate(kSliver, "equals", kSliver), "true");
  EXPECT_EQ(predicate("POLYGON((-1 -1,2 -1,2 1,-1 1,-1 -1))", "contains", kSliver), "true");
  const std::string sliver = overlay(kSliver, "union", kSliver);
  EXPECT_EQ(sliver, "POLYGON ((0.1 0.2, -0.6 0.3, 1.5 0, 0.1 0.2))");
  EXPECT_EQ(overlay(kSliver, "intersection", "POLYGON((-1 -1,2 -1,2 1,-1 1,-1 -1))"), sliver);
  EXPECT_EQ(overlay(kSliver, "difference", "POINT(3 0.6)"), sliver);
  EXPECT_EQ(overlay(kSliver, "difference", kSliver), "GEOMETRYCOLLECTION EMPTY");
}

// The polygons of a collection may overlap or share an edge: the outer side
// of one's ring can lie inside another, and both sides of a shared edge are
// inside the shape.
TEST(SpatialOps, ACollectionsOverlappingPolygonsHoldTheirUnion) {
  const char* overlapping = "GEOMETRYCOLLECTION(POLYGON((0 0,2 0,2 2,0 2,0 0)),POLYGON((1 0,3 0,3 2,1 2,1 0)))";
  const char* sharing = "GEOMETRYCOLLECTION(POLYGON((0 0,1 0,1 2,0 2,0 0)),POLYGON((1 0,3 0,3 2,1 2,1 0)))";
  const char* whole = "POLYGON((0 0,3 0,3 2,0 2,0 0))";
  for (const char* a : {overlapping, sharing}) {
    EXPECT_EQ(predicate(a, "covers", whole), "true") << a;
    EXPECT_EQ(predicate(whole, "covers", a), "true") << a;
    EXPECT_EQ(overlay(a, "difference", whole), "GEOMETRYCOLLECTION EMPTY") << a;
    EXPECT_EQ(overlay(whole, "difference", a), "GEOMETRYCOLLECTION EMPTY") << a;
  }
}

// A sliver that a crossing edge pinches shut where both its sides round to
// one crossing point has no face left to hold its interior: refused, never
// answered as if it had none.
TEST(SpatialOps, ASliverCollapsedByRoundingIsRefused) {
  EXPECT_EQ(relate("POLYGON((0.2 1.2,0.8 1.5,1.4 1.8,0.2 1.2))",
                   "POLYGON((1.6 2.4,1.1 2.6,1 2,0.8 1.5,0.9 1.5,1.2 1.4,1.6 2.4))"),
            "Spatial.NumericalFailure: insufficient precision to distinguish adjacent faces");
}

// Two edges within rounding of parallel that cross: the rounded cross product
// of their directions is 0, and the crossing is still found between them.
TEST(SpatialOps, NearlyParallelEdgesThatCrossAreNoded) {
  const char* a = "POLYGON((0.9 1.9,0.2 1.7,-0.3 0.4,0.2 -0.1,0.9 0.2,0.9 1.9))";
  const char* b = "POLYGON((1.1 1.7,0.4 1.5,-0.09999999999999998 0.2,0.4 -0.30000000000000004,1.1 0,1.1 1.7))";
  EXPECT_EQ(predicate(a, "overlaps", b), "true");
  const auto i = spatial_overlay(make(a), "intersection", make(b));
  ASSERT_TRUE(i) << i.error().text();
  EXPECT_EQ(predicate(spatial_value_text(*i), "within", a), "true");
  EXPECT_EQ(predicate(spatial_value_text(*i), "within", b), "true");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
