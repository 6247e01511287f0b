/*
 * Small WKT inputs are run through the planar kernel and checked stage by stage:
 * planar_arrangement nodes two shapes into edges with source masks and side probes, and
 * intersection_matrix and planar_polygons work from that arrangement. validate_topology and
 * validate_geography are tested apart from it, against the error text expected for each refused
 * input. Two tests draw seeded random rings and compare the kernel's answer with a plain walk over
 * the segments. The shape and arrange helpers record a failure and hand back an empty value, so a
 * test goes on after a bad input. Each test builds its own inputs, so their order does not matter.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "spatial/geography.h"
#include "spatial/planar.h"
#include "value/wkb.h"
#include "value/wkt.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Parses only, without validating, so crossed rings and other bad polygons can reach the code
// under test. Dimensions and SRID are dropped; callers that write the shape out again state the
// dimensions themselves.
Shape shape(std::string_view wkt) {
  auto r = wkt_read(wkt);
  EXPECT_TRUE(r) << wkt << ": " << r.error().text();
  return r ? r->shape : Shape{};
}

// The order of the operands matters: in the source masks of an edge, bit 1 stands for a and bit 2
// for b, and a's points are numbered first.
Arrangement arrange(std::string_view a, std::string_view b) {
  auto r = planar_arrangement(shape(a), shape(b));
  EXPECT_TRUE(r) << a << " / " << b << ": " << r.error().text();
  return r ? std::move(*r) : Arrangement{};
}

std::string error_of(const Result<void>& r) { return r ? std::string("valid") : r.error().text(); }

// A zigzag line of n segments.
std::string many_segment_line(int n) {
  std::string s = "LINESTRING(";
  // The bound is inclusive because n segments need n + 1 points. For n = 2 this gives 0 0, 1 1, 2
  // 0. x grows at each step, so the line never meets itself beyond the shared vertices.
  for (int i = 0; i <= n; ++i) s += (i ? "," : "") + std::to_string(i) + " " + std::to_string(i % 2);
  return s + ")";
}

TEST(Arrangement, SharedEdgeCrossingsAndNodes) {
  // Two unit squares side by side: 8 corners of which 2 coincide leave 6 nodes, and 8 sides of
  // which 1 coincides leave 7 edges.
  const Arrangement squares = arrange("POLYGON((0 0,1 0,1 1,0 1,0 0))", "POLYGON((1 0,2 0,2 1,1 1,1 0))");
  EXPECT_EQ(squares.nodes.size(), 6u);
  ASSERT_EQ(squares.edges.size(), 7u);
  int shared = 0;
  for (const auto& e : squares.edges) {
    const Coord& a = squares.nodes[e.a];
    const Coord& b = squares.nodes[e.b];
    // Only the common side has both ends at x = 1. It must be stored once, with mask 3 (1 for a
    // plus 2 for b), and not as two edges.
    if (a.x == 1 && b.x == 1) {
      ++shared;
      EXPECT_EQ(e.ring_sources, 3);
    } else {
      EXPECT_NE(e.ring_sources, 3);
    }
    EXPECT_EQ(e.line_sources, 0);
  }
  EXPECT_EQ(shared, 1);

  const Arrangement crossed = arrange("POLYGON((0 0,2 0,2 2,0 2,0 0))", "LINESTRING(-1 1,3 1)");
  std::size_t crossings = 0;
  // The line enters the square at (0 1) and leaves at (2 1). Neither is an input vertex, so both
  // must come from noding.
  for (const Coord& n : crossed.nodes) crossings += n.y == 1 && (n.x == 0 || n.x == 2);
  EXPECT_EQ(crossings, 2u);
  for (const auto& e : crossed.edges) {
    // No side of the square runs along y = 1, so having both ends there marks a piece of the line.
    // Ring and line sources are kept in separate masks.
    const bool horizontal = crossed.nodes[e.a].y == 1 && crossed.nodes[e.b].y == 1;
    EXPECT_EQ(e.line_sources, horizontal ? 2 : 0);
    EXPECT_EQ(e.ring_sources, horizontal ? 0 : 1);
  }

  // A lone point lying on a line splits it, giving two edges from one segment. It comes first in
  // the node list because it belongs to the first operand.
  const Arrangement split = arrange("POINT(1 0)", "LINESTRING(0 0,2 0)");
  ASSERT_EQ(split.nodes.size(), 3u);
  EXPECT_EQ(split.nodes[0].x, 1);
  EXPECT_EQ(split.edges.size(), 2u);

  // The sign of zero must not make a second node: (0 1) and (-0.0 1) are one place, so three nodes
  // remain instead of four.
  const Arrangement zeros = arrange("LINESTRING(0 1,5 1)", "LINESTRING(-0.0 1,-0.0 7)");
  EXPECT_EQ(zeros.nodes.size(), 3u);

  // A line crossing itself is noded within one operand too. The first and third segments meet at
  // (1 1) and split in two, which with the middle one makes five edges. The new node has z = 0
  // although the input has z = 5 throughout.
  const Arrangement bow = arrange("LINESTRING Z(0 0 5,2 2 5,2 0 5,0 2 5)", "GEOMETRYCOLLECTION EMPTY");
  bool noded = false;
  for (const Coord& n : bow.nodes) noded |= n.x == 1 && n.y == 1 && n.z == 0;
  EXPECT_TRUE(noded);
  EXPECT_EQ(bow.edges.size(), 5u);

  // The repeated vertex makes a segment of no length, which must not become an edge.
  const Arrangement repeated = arrange("LINESTRING(0 0,1 0,1 0,2 0)", "POINT EMPTY");
  EXPECT_EQ(repeated.edges.size(), 2u);
  const Arrangement empty = arrange("POINT EMPTY", "GEOMETRYCOLLECTION EMPTY");
  EXPECT_TRUE(empty.nodes.empty() && empty.edges.empty() && empty.probes.empty());
}

TEST(Arrangement, ProbesLieStrictlyOnTheirSides) {
  const Arrangement arr = arrange("POLYGON((0 0,10 0,10 10,0 10,0 0),(2 2,2 3,3 3,3 2,2 2))",
                                  "MULTILINESTRING((0.1 -1,9.7 11.3),(1e-3 5,1e-3 5.000001))");
  // Probes run parallel to edges, one left and right pair per edge at the same index, and the loop
  // below relies on that.
  ASSERT_EQ(arr.probes.size(), arr.edges.size());
  for (std::size_t i = 0; i < arr.edges.size(); ++i) {
    const Coord& a = arr.nodes[arr.edges[i].a];
    const Coord& b = arr.nodes[arr.edges[i].b];
    // orient2d is positive when the third point lies left of the direction from a to b. Strict
    // comparison matters: a probe on the edge itself could not tell which side it stands for.
    EXPECT_GT(orient2d(a, b, arr.probes[i].left), 0);
    EXPECT_LT(orient2d(a, b, arr.probes[i].right), 0);
    const double len = std::hypot(b.x - a.x, b.y - a.y);
    const double mx = (a.x + b.x) * 0.5, my = (a.y + b.y) * 0.5;
    // A probe may lie no more than an eighth of the edge length from the midpoint, with a little
    // room for rounding. For an edge of length 8 that is a distance of 1. The second line above,
    // one millionth long and close to the shell, shows that the step must shrink with the edge.
    EXPECT_LE(std::hypot(arr.probes[i].left.x - mx, arr.probes[i].left.y - my), len / 8 * (1 + 1e-12));
  }
}

TEST(Arrangement, Budgets) {
  // 4096 segments pass the input checks; the zigzag's 4096 edges then need
  // 4096 squared probe checks, past the work budget.
  const std::string segs4096 = many_segment_line(4096);
  // Owns its strings, unlike the string_view tables elsewhere, because the long lines are built at
  // run time.
  struct Case {
    std::string a, b, error;
  };
  // The segment limit counts both operands together: 2000 + 2097 = 4097 is refused just as one
  // line of 4097 is. A single point next to 4096 segments meets a different limit, on points and
  // segments combined.
  const Case cases[] = {
      {segs4096, "POINT EMPTY", "Spatial.LimitExceeded: planar arrangement work budget"},
      {segs4096, "POINT(-5 -5)", "Spatial.LimitExceeded: planar point/segment count"},
      {many_segment_line(4097), "POINT EMPTY",
       "Spatial.LimitExceeded: planar kernel supports at most 4096 segments per operation"},
      {many_segment_line(2000), many_segment_line(2097),
       "Spatial.LimitExceeded: planar kernel supports at most 4096 segments per operation"},
  };
  for (const auto& c : cases) {
    auto r = planar_arrangement(shape(c.a), shape(c.b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Intersects keeps the input budgets but needs no noding, so the work
  // budget does not bind it.
  for (const auto& c : cases) {
    auto r = planar_intersects(shape(c.a), shape(c.b));
    if (c.error.ends_with("work budget")) {
      ASSERT_TRUE(r) << r.error().text();
      // The other operand is POINT EMPTY, which intersects nothing.
      EXPECT_FALSE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // One segment fewer than above leaves room for the point. (1.5 0.5) is the middle of the segment
  // from (1 1) to (2 0), so the answer is true.
  auto crossing = planar_intersects(shape(many_segment_line(4095)), shape("POINT(1.5 0.5)"));
  ASSERT_TRUE(crossing) << crossing.error().text();
  EXPECT_TRUE(*crossing);
}

// Parallel diagonals whose boxes all overlap, crossed by a short vertical
// line at x = 0.5 that meets diagonals 1 to 10. 1420 diagonals give more
// overlapping pairs than the sweep lists, 1000 fewer; both must node alike.
TEST(Arrangement, OverlappingBoxesAreNodedWithOrWithoutPairLists) {
  // n diagonals alone give n(n - 1)/2 overlapping pairs: 499500 for 1000 and 1007490 for 1420.
  // Keep one count on each side of the limit when changing either.
  for (const int n : {1000, 1420}) {
    std::string lines = "MULTILINESTRING(";
    // Diagonal i passes x = 0.5 at y = 0.5 + i / 10000. The vertical line spans 0.50005 to
    // 0.50105, so it misses i = 0 at 0.5 and i = 11 at 0.5011 and meets the ten between.
    for (int i = 0; i < n; ++i) lines += fmt::format("{}(0 {},1 {})", i ? "," : "", i / 10000.0, 1 + i / 10000.0);
    lines += ")";
    const Arrangement arr = arrange(lines, "LINESTRING(0.5 0.50005,0.5 0.50105)");
    // 2n ends of diagonals, 2 ends of the vertical and 10 crossings. For n = 1000 that is 2012.
    EXPECT_EQ(arr.nodes.size(), static_cast<std::size_t>(2 * n + 2 + 10)) << n;
    // Each of the 10 crossings cuts one diagonal into two, adding 10 to the n, and together they
    // cut the vertical into 11 pieces.
    EXPECT_EQ(arr.edges.size(), static_cast<std::size_t>(n + 10 + 11)) << n;
    std::size_t on_vertical = 0;
    // The comparison is exact, so crossings must be computed at x = 0.5 without rounding error.
    // The 12 are ten crossings and the two ends.
    for (const Coord& c : arr.nodes) on_vertical += c.x == 0.5;
    EXPECT_EQ(on_vertical, 12u) << n;
  }
}

TEST(Arrangement, LocateInParts) {
  // A line end is boundary when an odd number of members end there. (0 0) is the end of one
  // member, while (2 0) ends two and so counts as interior. (1 0) is a middle vertex and never an
  // end.
  const ShapeParts lines = collect_parts(shape("MULTILINESTRING((0 0,1 0,2 0),(2 0,3 0),(5 5,6 6))"));
  EXPECT_EQ(locate_in_parts(lines, Coord{0, 0, 0}, false, false), kBoundary);
  EXPECT_EQ(locate_in_parts(lines, Coord{1, 0, 0}, false, false), kInterior);
  EXPECT_EQ(locate_in_parts(lines, Coord{2, 0, 0}, false, false), kInterior);
  EXPECT_EQ(locate_in_parts(lines, Coord{4, 0, 0}, false, false), kExterior);
  // The point member counts as interior at its own place. Inside the hole is exterior, while the
  // hole's ring is boundary just like the shell's.
  const ShapeParts mixed = collect_parts(shape("GEOMETRYCOLLECTION(POINT(9 9),POLYGON((0 0,4 0,4 4,0 4,0 0),(1 1,1 2,2 2,2 1,1 1)))"));
  EXPECT_EQ(locate_in_parts(mixed, Coord{9, 9, 0}, false, false), kInterior);
  EXPECT_EQ(locate_in_parts(mixed, Coord{3, 3, 0}, false, false), kInterior);
  EXPECT_EQ(locate_in_parts(mixed, Coord{1.5, 1.5, 0}, false, false), kExterior);
  EXPECT_EQ(locate_in_parts(mixed, Coord{1, 1.5, 0}, false, false), kBoundary);
  EXPECT_EQ(locate_in_parts(mixed, Coord{4, 0, 0}, false, false), kBoundary);
}

TEST(IntersectionMatrix, Texts) {
  struct Case {
    std::string_view a, b, text;
  };
  // The nine characters are the interior, boundary and exterior of a, each against the interior,
  // boundary and exterior of b. A digit is the dimension of what they share, F means nothing. In
  // the second row, FF2F11212, the fifth character is 1 because the squares' boundaries share a
  // side; in the last row they share only a corner and it is 0. A point has no boundary, so its
  // boundary column is all F.
  const Case cases[] = {
      {"POLYGON((0 0,1 0,1 1,0 1,0 0))", "POLYGON((3 0,4 0,4 1,3 1,3 0))", "FF2FF1212"},
      {"POLYGON((0 0,1 0,1 1,0 1,0 0))", "POLYGON((1 0,2 0,2 1,1 1,1 0))", "FF2F11212"},
      {"POLYGON((0 0,1 0,1 1,0 1,0 0))", "POINT(0.5 0.5)", "0F2FF1FF2"},
      {"POLYGON((0 0,1 0,1 1,0 1,0 0))", "POLYGON((0 0,1 0,1 1,0 1,0 0))", "2FFF1FFF2"},
      {"POINT(0 0)", "POINT(1 1)", "FF0FFF0F2"},
      {"POLYGON((0 0,2 0,2 2,0 2,0 0))", "POLYGON((1 1,3 1,3 3,1 3,1 1))", "212101212"},
      {"LINESTRING(0 0,2 2)", "LINESTRING(0 2,2 0)", "0F1FF0102"},
      {"POLYGON((0 0,1 0,1 1,0 1,0 0))", "POLYGON((1 1,2 1,2 2,1 2,1 1))", "FF2F01212"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matrix_text(intersection_matrix(arrange(c.a, c.b))), c.text) << c.a << " / " << c.b;
  }
}

TEST(Overlay, Results) {
  struct Case {
    std::string_view a, b, operation, result;
  };
  constexpr std::string_view kUnit = "POLYGON((0 0,1 0,1 1,0 1,0 0))";
  constexpr std::string_view kRight = "POLYGON((1 0,2 0,2 1,1 1,1 0))";
  // The squares that share only a side show how "overlap" differs from "intersection": the first
  // gives an empty collection, the second the common line. Taking a point out of a line removes no
  // length but leaves the split at that node, hence two lines both starting at (1 0). In the union
  // with a line, the part inside the polygon is absorbed and only the two outer pieces remain. In
  // "symdifference" the two parts touch at corners only, so they stay separate polygons.
  const Case cases[] = {
      {kUnit, kRight, "union", "POLYGON((0 0,1 0,2 0,2 1,1 1,0 1,0 0))"},
      {kUnit, kRight, "intersection", "LINESTRING(1 0,1 1)"},
      {kUnit, "POLYGON((1 1,2 1,2 2,1 2,1 1))", "intersection", "POINT(1 1)"},
      {kUnit, kUnit, "difference", "GEOMETRYCOLLECTION EMPTY"},
      {"LINESTRING(0 0,2 0)", "POINT(1 0)", "difference", "MULTILINESTRING((1 0,0 0),(1 0,2 0))"},
      {"POLYGON((0 0,2 0,2 2,0 2,0 0))", "LINESTRING(-1 1,3 1)", "union",
       "GEOMETRYCOLLECTION(POLYGON((0 0,2 0,2 1,2 2,0 2,0 1,0 0)),MULTILINESTRING((2 1,3 1),(0 1,-1 1)))"},
      {kUnit, "POINT(0.5 0.5)", "intersection", "POINT(0.5 0.5)"},
      {kUnit, "POINT(1 0.5)", "intersection", "POINT(1 0.5)"},
      {kUnit, kRight, "overlap", "GEOMETRYCOLLECTION EMPTY"},
      {"POLYGON((0 0,4 0,4 4,0 4,0 0))", "POLYGON((1 1,3 1,3 3,1 3,1 1))", "difference",
       "POLYGON((0 0,4 0,4 4,0 4,0 0),(3 1,1 1,1 3,3 3,3 1))"},
      {"POLYGON((0 0,2 0,2 2,0 2,0 0))", "POLYGON((1 1,3 1,3 3,1 3,1 1))", "symdifference",
       "MULTIPOLYGON(((0 0,2 0,2 1,1 1,1 2,0 2,0 0)),((2 2,2 1,3 1,3 3,1 3,1 2,2 2)))"},
      {"POLYGON((0 0,2 0,2 2,0 2,0 0))", "POLYGON((1 1,3 1,3 3,1 3,1 1))", "clip",
       "POLYGON((2 1,2 2,1 2,1 1,2 1))"},
  };
  for (const auto& c : cases) {
    auto r = planar_polygons(arrange(c.a, c.b), c.operation);
    ASSERT_TRUE(r) << c.a << " " << c.operation << " " << c.b << ": " << r.error().text();
    // Comparing written text pins the start vertex, the direction of rings and the order of
    // members as well as the geometry. Nodes on a straight side stay in the result, such as (1 0)
    // in the first union.
    EXPECT_EQ(wkt_write(*r, 2), wkt_write(shape(c.result), 2)) << c.a << " " << c.operation << " " << c.b;
  }
  // A collection holding nothing but empty members counts as empty itself, so only the point and
  // the line are left, in their old order.
  std::vector<Shape> list{shape("POINT EMPTY"), shape("POINT(1 2)"), shape("GEOMETRYCOLLECTION(POINT EMPTY)"),
                          shape("LINESTRING(0 0,1 1)"), shape("POLYGON EMPTY")};
  drop_empty_members(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].kind, Shape::Kind::LineString);
}

TEST(Topology, Validation) {
  struct Case {
    std::string_view wkt, error;
  };
  // Zero area is reported before self-intersection: the ring 0 0, 2 2, 2 0, 0 2 has cross products
  // -4 and 4, which cancel, while 0 0, 4 4, 4 0, 0 2 has -16 and 8 and goes on to the crossing
  // check. A hole may touch the shell at one point, but two contacts, or a chain of holes from
  // side to side, cut the interior. For nested holes the message depends on which is listed first.
  // The exponent limits are inclusive and zero is allowed. Lines may cross themselves; only
  // polygon rings must be simple.
  const Case cases[] = {
      {"POLYGON((0 0,4 0,4 4,0 4,0 0))", "valid"},
      {"POLYGON((0 0,4 4,4 0,0 2,0 0))", "Spatial.InvalidGeometry: self-intersecting polygon ring"},
      {"POLYGON((0 0,2 2,2 0,0 2,0 0))", "Spatial.InvalidGeometry: polygon ring has zero area"},
      {"POLYGON((0 0,4 0,4 0,4 4,0 4,0 0))", "valid"},
      {"POLYGON((0 0,4 0,4 4,4 6,4 2,0 4,0 0))", "Spatial.InvalidGeometry: self-intersecting polygon ring"},
      {"POLYGON((0 0,4 0,2 2,4 4,0 4,2 2,0 0))", "Spatial.InvalidGeometry: self-intersecting polygon ring"},
      {"POLYGON((0 0,4 0,4 4,0 4,0 0),(0 0,1 2,2 1,0 0))", "valid"},
      {"POLYGON((0 0,4 0,4 4,0 4,0 0),(0 0,4 4,2 1,0 0))",
       "Spatial.InvalidGeometry: rings disconnect polygon interior"},
      // Three rings meeting at one point leave the interior connected.
      {"POLYGON((0 0,4 0,4 4,0 4,0 0),(0 0,1 2,2 1,0 0),(0 0,3 1,3 0.5,0 0))", "valid"},
      {"POLYGON((0 0,10 0,10 10,0 10,0 0),(0 5,5 5,5 8,0 5),(5 5,10 5,8 3,5 5))",
       "Spatial.InvalidGeometry: ring contact cycle disconnects polygon interior"},
      {"POLYGON((0 0,4 0,4 4,0 4,0 0),(0 1,1 2,0 3,0 1))", "Spatial.InvalidGeometry: rings share an edge"},
      {"POLYGON((0 0,4 0,4 4,0 4,0 0),(1 1,5 1,1 2,1 1))", "Spatial.InvalidGeometry: hole outside shell"},
      {"POLYGON((0 0,4 0,4 4,0 4,0 0),(1 1,3 1,3 3,1 3,1 1),(1.5 1.5,2.5 1.5,2.5 2.5,1.5 1.5))",
       "Spatial.InvalidGeometry: polygon rings cross or overlap"},
      {"POLYGON((0 0,4 0,4 4,0 4,0 0),(1.5 1.5,2.5 1.5,2.5 2.5,1.5 1.5),(1 1,3 1,3 3,1 3,1 1))",
       "Spatial.InvalidGeometry: holes overlap or nest"},
      {"POLYGON((0 0,4 0,4 4,0 4,0 0),(1 1,3 1,3 3,1 1),(1 2,3 2,2 3,1 2))",
       "Spatial.InvalidGeometry: polygon rings cross"},
      // A concave shell whose notch a hole edge bridges: vertices inside, a piece outside.
      {"POLYGON((0 0,4 0,4 4,2 1,0 4,0 0),(1 0.5,3 0.5,3 1.5,1 1.5,1 0.5))",
       "Spatial.InvalidGeometry: polygon rings cross"},
      {"POLYGON((0 0,4 0,4 4,2 2,0 4,0 0),(1 1,2 2,3 1,1 1))", "valid"},
      {"MULTIPOLYGON(((0 0,1 0,1 1,0 1,0 0)),((1 1,2 1,2 2,1 2,1 1)))", "valid"},
      {"MULTIPOLYGON(((0 0,1 0,1 1,0 1,0 0)),((1 0,2 0,2 1,1 1,1 0)))",
       "Spatial.InvalidGeometry: multipolygon interiors overlap or share an edge"},
      {"MULTIPOLYGON(((0 0,2 0,2 2,0 2,0 0)),((1 1,3 1,3 3,1 3,1 1)))",
       "Spatial.InvalidGeometry: multipolygon interiors overlap or share an edge"},
      {"MULTIPOLYGON(((0 0,9 0,9 9,0 9,0 0),(1 1,8 1,8 8,1 8,1 1)),((2 2,3 2,3 3,2 3,2 2)))", "valid"},
      {"POINT(1e-101 0)", "Spatial.NumericalFailure: topology coordinate exponent range is 1e-100 to 1e100"},
      {"LINESTRING(0 0,1e-100 1e100)", "valid"},
      {"LINESTRING(0 0,1 1.1e100)", "Spatial.NumericalFailure: topology coordinate exponent range is 1e-100 to 1e100"},
      {"LINESTRING(0 0,-1e101 1)", "Spatial.NumericalFailure: topology coordinate exponent range is 1e-100 to 1e100"},
      {"POLYGON EMPTY", "valid"},
      {"GEOMETRYCOLLECTION EMPTY", "valid"},
      {"LINESTRING(0 0,2 2,2 0,0 2,0 0)", "valid"},
      {"GEOMETRYCOLLECTION(POINT(0 0),POLYGON((0 0,1 1,1 0,0 1,0 0)))",
       "Spatial.InvalidGeometry: polygon ring has zero area"},
      // On one line in decimal: a sliver whose summed area rounds to 0, and
      // positions exactly on one line whose summed area is a rounding.
      {"POLYGON((1.2 0.1,1.5 -0.2,1.7 -0.4,1.2 0.1))", "valid"},
      {"POLYGON((0.7 0.7,1 0.6,1.3 0.5,0.7 0.7))", "Spatial.InvalidGeometry: polygon ring has zero area"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(validate_topology(shape(c.wkt))), c.error) << c.wkt;
}

// The strips only skip work: every answer must be that of a walk over every
// segment, on grid rings full of vertex and edge contacts, on zigzags long
// enough to thin the strips, and at spans near the exponent range.
TEST(Topology, RingLocatorMatchesAWalkOverTheRing) {
  // On the ring means inside the segment's box and exactly on its line. Both tests are needed, as
  // orient2d is also 0 for points beyond the ends.
  const auto walk_on = [](const std::vector<Coord>& ring, const Coord& p) {
    for (std::size_t i = 1; i < ring.size(); ++i) {
      const Coord& a = ring[i - 1];
      const Coord& b = ring[i];
      if (p.x >= std::min(a.x, b.x) && p.x <= std::max(a.x, b.x) && p.y >= std::min(a.y, b.y) &&
          p.y <= std::max(a.y, b.y) && orient2d(a, b, p) == 0)
        return true;
    }
    return false;
  };
  const auto walk_odd = [](const std::vector<Coord>& ring, const Coord& p) {
    bool odd = false;
    for (std::size_t i = 1; i < ring.size(); ++i) {
      const Coord& a = ring[i - 1];
      const Coord& b = ring[i];
      // An end level with p counts as not above it, so a ring passing through a vertex at p's
      // height is counted once and horizontal segments are skipped.
      if ((p.y < a.y) == (p.y < b.y)) continue;
      const double o = orient2d(a, b, p);
      // Counts crossings towards greater x. For p = (0 1) and the rising segment (2 0) to (2 2),
      // orient2d is 4, so p is on its left and the crossing counts; a falling segment needs the
      // opposite sign.
      if ((a.y < b.y && o > 0) || (a.y > b.y && o < 0)) odd = !odd;
    }
    return odd;
  };
  // The seed alone decides the ring's kind, scale and points, so a failure message naming the seed
  // is enough to repeat the case.
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    std::mt19937_64 rng(seed);
    const int kind = static_cast<int>(seed % 3);
    // Multiples of 5 are tested first, so seed 35 uses 1e-90 and not 1e90. Both scales stay within
    // the coordinate range of 1e-100 to 1e100.
    const double unit = seed % 5 == 0 ? 1e-90 : seed % 7 == 0 ? 1e90 : 1.0;
    std::uniform_int_distribution<int> grid(0, 12);
    std::uniform_real_distribution<double> real(-1, 1);
    const int n = std::uniform_int_distribution<int>(3, 400)(rng);
    std::vector<Coord> ring;
    for (int i = 0; i < n; ++i) {
      // Kind 0 draws from a 13 by 13 grid, so repeated points, overlaps and level edges are
      // common. Kind 1 is a zigzag that advances in x, and kind 2 is scattered points. The rings
      // may cross themselves, as the locator is compared with the walk and not with a valid
      // polygon.
      if (kind == 0) ring.push_back(Coord{grid(rng) * unit, grid(rng) * unit, 0});
      else if (kind == 1) ring.push_back(Coord{i * unit, (i % 2 ? 1 : -1) * unit * (1 + real(rng)), 0});
      else ring.push_back(Coord{real(rng) * unit, real(rng) * unit, 0});
    }
    // Both the walks and the locator see only consecutive pairs, so the last segment exists only
    // if the first point is repeated.
    ring.push_back(ring.front());
    std::vector<Coord> queries;
    for (int q = 0; q < 400; ++q) {
      const Coord& a = ring[std::uniform_int_distribution<std::size_t>(0, ring.size() - 1)(rng)];
      const Coord& b = ring[std::uniform_int_distribution<std::size_t>(0, ring.size() - 1)(rng)];
      // Vertices, middles between two vertices, grid places at half steps in y, and points up to
      // three units out in turn, so that hits on the ring are as well covered as misses.
      switch (q % 4) {
        case 0: queries.push_back(a); break;
        case 1: queries.push_back(Coord{(a.x + b.x) * 0.5, (a.y + b.y) * 0.5, 0}); break;
        case 2: queries.push_back(Coord{grid(rng) * unit, grid(rng) * unit * 0.5, 0}); break;
        default: queries.push_back(Coord{real(rng) * 3 * unit, real(rng) * 3 * unit, 0}); break;
      }
    }
    const RingLocator locator(ring);
    for (const Coord& p : queries) {
      // ASSERT stops at the first mismatch, which keeps one fault from printing up to 400 lines
      // for each of 300 rings.
      ASSERT_EQ(locator.on_ring(p), walk_on(ring, p)) << "seed " << seed << " at " << p.x << " " << p.y;
      ASSERT_EQ(locator.odd_parity(p), walk_odd(ring, p)) << "seed " << seed << " at " << p.x << " " << p.y;
      // Being on the ring goes before parity, because the parity of a point on the ring depends on
      // which side the counting rule happens to favour.
      const int place = walk_on(ring, p) ? kBoundary : walk_odd(ring, p) ? kInterior : kExterior;
      ASSERT_EQ(locator.locate(p), place) << "seed " << seed << " at " << p.x << " " << p.y;
    }
  }
}

// The sweep over least x must give the verdict of every pair of segments, on
// rings whose runs in x are short (grid rings) and long (star rings).
TEST(Topology, RingSimplicityMatchesEveryPair) {
  int self_intersecting = 0, simple = 0;
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> grid(0, 9);
    std::uniform_real_distribution<double> unit(0, 1);
    // Odd seeds make grid rings of 3 to 8 points, which often cross themselves. Even seeds make
    // star rings of 3 to 60 points.
    const int n = std::uniform_int_distribution<int>(3, seed % 2 ? 8 : 60)(rng);
    std::vector<Coord> ring;
    for (int i = 0; i < n; ++i) {
      if (seed % 2) {
        ring.push_back(Coord{static_cast<double>(grid(rng)), static_cast<double>(grid(rng)), 0});
      } else {
        // The angle grows steadily around the origin and only the radius varies, from 1 to 1.1 or,
        // when the seed is a multiple of 4, from 1 to 4. Such rings do not cross themselves, so
        // they supply simple cases.
        const double a = 2 * M_PI * i / n, r = 1 + unit(rng) * (seed % 4 ? 0.1 : 3);
        ring.push_back(Coord{r * std::cos(a), r * std::sin(a), 0});
      }
    }
    ring.push_back(ring.front());
    std::vector<std::pair<Coord, Coord>> segs;
    // Steps of no length are left out, so that neighbours in segs are also neighbours on the ring,
    // which the pair rule below relies on.
    for (std::size_t i = 1; i < ring.size(); ++i)
      if (ring[i - 1].x != ring[i].x || ring[i - 1].y != ring[i].y) segs.emplace_back(ring[i - 1], ring[i]);
    bool crossing = false;
    for (std::size_t i = 0; i < segs.size(); ++i)
      for (std::size_t j = i + 1; j < segs.size(); ++j) {
        // Neighbours share one vertex, and so do the first and last segments; other pairs may not
        // touch at all. With five segments, the pairs 0,1 and 0,4 may meet once, but 0,2 may not.
        // Neighbours that fold back over each other have more than one common point and count as
        // crossing.
        const std::size_t allowed = (j == i + 1 || (i == 0 && j + 1 == segs.size())) ? 1 : 0;
        crossing |= segment_intersections(segs[i].first, segs[i].second, segs[j].first, segs[j].second).count > allowed;
      }
    Shape poly;
    poly.kind = Shape::Kind::Polygon;
    poly.rings.push_back(ring);
    const std::string got = error_of(validate_topology(poly));
    // The area is checked before simplicity, so this answer says nothing about crossings and the
    // ring is left out of both counts.
    if (got.find("zero area") != std::string::npos) continue;
    (crossing ? self_intersecting : simple)++;
    EXPECT_EQ(got.find("self-intersecting polygon ring") != std::string::npos, crossing) << "seed " << seed << ": " << got;
    // A single ring has no holes or other members to clash with, so once it is simple and has area
    // nothing else may be refused.
    if (!crossing) {
      EXPECT_EQ(got, "valid") << "seed " << seed;
    }
  }
  // Both verdicts must occur, or the comparison shows nothing.
  EXPECT_GT(self_intersecting, 50);
  EXPECT_GT(simple, 50);
}

TEST(Topology, SegmentBudgets) {
  // The limit is inclusive: 4096 segments pass and one more is refused.
  EXPECT_EQ(error_of(validate_topology(shape(many_segment_line(4096)))), "valid");
  EXPECT_EQ(error_of(validate_topology(shape(many_segment_line(4097)))),
            "Spatial.LimitExceeded: topology validation supports at most 4096 segments");
  // The same through WKB, and a far coordinate, as a hostile client sends them.
  for (const auto& [wkt, error] :
       {std::pair{many_segment_line(4097), "Spatial.LimitExceeded: topology validation supports at most 4096 segments"},
        {std::string("MULTIPOINT((0 0),(1 2e100))"),
         "Spatial.NumericalFailure: topology coordinate exponent range is 1e-100 to 1e100"}}) {
    std::vector<std::uint8_t> bytes;
    wkb_write(shape(wkt), 2, std::nullopt, bytes);
    auto read = wkb_read(bytes);
    // Reading must succeed, as wkb_read does not apply these limits. They take effect in
    // validate_topology, so a caller that reads bytes has to validate the shape as well.
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(error_of(validate_topology(read->shape)), error);
  }
  // A ring of 4097 coordinates with one repeat: 4096 segments, over the ring budget.
  std::string ring = "POLYGON((0 0,0 0";
  // 2047 steps along y = 0, one up, 2047 back along y = 1 and one down make 4096 segments, and the
  // doubled first point adds none. That is within the general limit, so the stricter polygon
  // budget is the one that answers.
  for (int i = 1; i <= 2047; ++i) ring += "," + std::to_string(i) + " 0";
  for (int i = 2047; i >= 1; --i) ring += "," + std::to_string(i) + " 1";
  ring += ",0 1,0 0))";
  EXPECT_EQ(error_of(validate_topology(shape(ring))), "Spatial.LimitExceeded: polygon validation segment budget");
  std::string many = "MULTIPOLYGON(";
  // Triangle i spans x from 2i to 2i + 1, leaving a gap of 1 before the next. Nothing touches and
  // there are only 771 segments, so the number of components is the sole reason to refuse.
  for (int i = 0; i < 257; ++i) many += (i ? "," : "") + std::string("((") + std::to_string(2 * i) + " 0," +
                                         std::to_string(2 * i + 1) + " 0," + std::to_string(2 * i) + " 1," +
                                         std::to_string(2 * i) + " 0))";
  EXPECT_EQ(error_of(validate_topology(shape(many + ")"))),
            "Spatial.LimitExceeded: multipolygon validation component budget");
}

TEST(Geography, ValidateOnChart) {
  struct Case {
    std::string_view wkt, error;
  };
  // An edge from longitude 0 to 180 on the equator has no single shortest path, so it is refused.
  // The line from 170 to -170 is valid, as it takes the short way over the antimeridian. Two
  // polygons near longitudes 0 and 180 are each fine but fit in no common hemisphere, and a
  // multipolygon needs one to compare its members.
  const Case cases[] = {
      {"POLYGON((0 0,10 0,10 10,0 10,0 0))", "valid"},
      {"POLYGON((0 0,10 10,10 0,0 5,0 0))", "Spatial.InvalidGeometry: self-intersecting polygon ring"},
      {"LINESTRING(0 0,180 0)", "Spatial.InvalidGeometry: antipodal edge endpoints are ambiguous"},
      // Members of a plain collection each have their own hemisphere; multipolygon members share one.
      {"MULTILINESTRING((0 0,10 0),(170 0,-170 10))", "valid"},
      {"MULTIPOLYGON(((0 0,1 0,1 1,0 1,0 0)),((0.5 0.5,2 0.5,2 2,0.5 2,0.5 0.5)))",
       "Spatial.InvalidGeometry: multipolygon interiors overlap or share an edge"},
      {"MULTIPOLYGON(((0 0,1 0,1 1,0 1,0 0)),((179 0,-179 0,-179 1,179 1,179 0)))",
       "Spatial.UnsupportedOperation: geographic operation needs one open hemisphere; split the input into smaller "
       "regions"},
      {"POINT(10 10)", "valid"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(validate_geography(shape(c.wkt))), c.error) << c.wkt;
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
