// Seeded random pairs where rounding decides: coordinates in tenths (which
// binary floating point cannot hold), self-crossing lines whose crossings
// round off both segments, slivers (polygons whose vertices lie on one line
// in decimal, a rounding apart in binary), points at the rounded midpoints
// and on the vertices of the other shape, touching copies and shapes against
// themselves. Every named predicate must equal what the pair's own matrix
// gives, a valid pair must be answered, and the interior of each shape must
// meet the other's interior, boundary or exterior in its own dimension. Against points no crossing is
// computed: each point's place (CGAL's exact predicates) must be the matrix's
// row of the points' interior, and the whole matrix GEOS's unless a point
// lies within 1e-9 of a segment without being one of its ends: GEOS's
// orientation is not exact there, and it takes points that lie exactly on a
// segment (as midpoints in tenths often do) for points beside it.
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_2_algorithms.h>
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

Shape point(const Coord& c) {
  Shape s;
  s.point = c;
  return s;
}

class TenthPairs {
 public:
  explicit TenthPairs(std::uint64_t seed) : rng_(seed) {}

  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  double tenth(int n) { return pick(n) / 10.0; }
  Coord at() { return Coord{tenth(31), tenth(31), 0}; }

  std::vector<Coord> ring(double cx, double cy, double radius) {
    std::vector<double> angles;
    for (int i = 0, n = 3 + pick(5); i < n; ++i)
      angles.push_back(std::uniform_real_distribution<double>(0, 2 * std::numbers::pi)(rng_));
    std::sort(angles.begin(), angles.end());
    std::vector<Coord> r;
    for (double a : angles) {
      const double len = radius * std::uniform_real_distribution<double>(0.4, 1)(rng_);
      r.push_back(Coord{std::round((cx + len * std::cos(a)) * 10) / 10, std::round((cy + len * std::sin(a)) * 10) / 10, 0});
    }
    r.push_back(r.front());
    return r;
  }

  // Three to five vertices along one line in tenths.
  std::vector<Coord> sliver() {
    const Coord p = at();
    const double dx = (pick(9) - 4) / 10.0, dy = (pick(9) - 4) / 10.0;
    std::vector<Coord> r;
    for (int k = 0, n = 3 + pick(3); k < n; ++k) {
      const int step = k == 0 ? 0 : 1 + pick(3);
      const Coord& last = r.empty() ? p : r.back();
      r.push_back(Coord{std::round((last.x + step * dx) * 10) / 10, std::round((last.y + step * dy) * 10) / 10, 0});
    }
    r.push_back(r.front());
    return r;
  }

  Shape shape() {
    Shape s;
    switch (pick(6)) {
      case 0:
        s.point = at();
        return s;
      case 1:
        s.kind = Shape::Kind::Collection;
        s.collection = kMultiPoint;
        for (int i = 0, n = 2 + pick(3); i < n; ++i) s.members.push_back(point(at()));
        return s;
      case 2:
        // Free line strings, so self-crossings and overlaps are common.
        s.kind = Shape::Kind::LineString;
        for (int i = 0, n = 2 + pick(4); i < n; ++i) s.line.push_back(at());
        return s;
      case 3:
        s.kind = Shape::Kind::Polygon;
        s.rings.push_back(sliver());
        return s;
      default:
        s.kind = Shape::Kind::Polygon;
        s.rings.push_back(ring(0.5 + tenth(21), 0.5 + tenth(21), 0.4 + tenth(12)));
        return s;
    }
  }

  // A partner for `a` that meets it in a degenerate way.
  Shape partner(const Shape& a) {
    std::vector<Coord> cs;
    if (a.point) cs.push_back(*a.point);
    for (const auto& m : a.members)
      if (m.point) cs.push_back(*m.point);
    cs.insert(cs.end(), a.line.begin(), a.line.end());
    for (const auto& r : a.rings) cs.insert(cs.end(), r.begin(), r.end());
    switch (pick(5)) {
      case 0:
        return a;
      case 1:
        if (cs.size() >= 2) {
          // The rounded midpoint of one of its segments: on it or just off it.
          const std::size_t i = pick(static_cast<int>(cs.size() - 1));
          return point(Coord{(cs[i].x + cs[i + 1].x) * 0.5, (cs[i].y + cs[i + 1].y) * 0.5, 0});
        }
        [[fallthrough]];
      case 2:
        if (!cs.empty()) return point(cs[pick(static_cast<int>(cs.size()))]);
        [[fallthrough]];
      case 3: {
        // A copy moved by whole tenths, so edges and vertices touch often.
        Shape moved = a;
        const double dx = (pick(5) - 2) / 10.0, dy = (pick(5) - 2) / 10.0;
        const auto shift = [&](Coord& c) { c.x += dx, c.y += dy; };
        if (moved.point) shift(*moved.point);
        for (auto& m : moved.members)
          if (m.point) shift(*m.point);
        for (auto& c : moved.line) shift(c);
        for (auto& r : moved.rings)
          for (auto& c : r) shift(c);
        return moved;
      }
      default:
        return shape();
    }
  }

 private:
  std::mt19937_64 rng_;
};

using K = CGAL::Exact_predicates_inexact_constructions_kernel;

std::vector<Coord> points_of(const Shape& s) {
  std::vector<Coord> out;
  if (s.point) out.push_back(*s.point);
  for (const auto& m : s.members)
    if (m.point) out.push_back(*m.point);
  return out;
}

// The place of p in `s` (a point, points, a line string or a one-ring
// polygon), 0 interior, 1 boundary, 2 exterior; `near` is set when p lies
// within 1e-9 of a segment of `s`, on it or not, and is not one of its ends.
int exact_place(const Shape& s, const Coord& p, bool& near) {
  const K::Point_2 q(p.x, p.y);
  const auto on_path = [&](const std::vector<Coord>& cs) {
    bool on = false;
    for (std::size_t i = 1; i < cs.size(); ++i) {
      const K::Segment_2 seg(K::Point_2(cs[i - 1].x, cs[i - 1].y), K::Point_2(cs[i].x, cs[i].y));
      if (seg.is_degenerate()) continue;
      const bool here = seg.has_on(q);
      on |= here;
      near |= q != seg.source() && q != seg.target() &&
              (here || std::sqrt(CGAL::to_double(CGAL::squared_distance(seg, q))) < 1e-9);
    }
    return on;
  };
  if (s.kind == Shape::Kind::Polygon) {
    on_path(s.rings[0]);
    std::vector<K::Point_2> ring;
    for (std::size_t i = 0; i + 1 < s.rings[0].size(); ++i) ring.emplace_back(s.rings[0][i].x, s.rings[0][i].y);
    const auto side = CGAL::bounded_side_2(ring.begin(), ring.end(), q, K());
    return side == CGAL::ON_BOUNDED_SIDE ? 0 : side == CGAL::ON_BOUNDARY ? 1 : 2;
  }
  if (s.kind == Shape::Kind::LineString) {
    if (!on_path(s.line)) return 2;
    const auto at = [&](const Coord& c) { return c.x == p.x && c.y == p.y; };
    return (at(s.line.front()) + at(s.line.back())) % 2 == 1 ? 1 : 0;
  }
  for (const Coord& c : points_of(s))
    if (c.x == p.x && c.y == p.y) return 0;
  return 2;
}

IntersectionMatrix from_text(const std::string& text) {
  IntersectionMatrix m;
  for (int i = 0; i < 9; ++i) m.cell[i] = static_cast<std::int8_t>(text[i] == 'F' ? -1 : text[i] - '0');
  return m;
}

TEST(PredicateMatrixReference, PredicatesFollowTheMatrixOnDegeneratePairs) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(fmt::format("QDB_TEST_SEED={}", seed));
  TenthPairs gen(seed);
  GEOSContextHandle_t ctx = GEOS_init_r();
  GEOSWKTReader* reader = GEOSWKTReader_create_r(ctx);
  const char* const names[] = {"intersects", "disjoint", "touches",   "overlaps", "contains",
                               "within",     "covers",   "coveredby", "crosses",  "equals"};
  int answered = 0, refused = 0, against_points = 0;
  for (int i = 0; i < 6000; ++i) {
    const Shape sa = gen.shape();
    const Shape sb = gen.partner(sa);
    auto a = spatial_value_from_shape(sa, SpatialDomain::Geometry, std::nullopt, 2);
    auto b = spatial_value_from_shape(sb, SpatialDomain::Geometry, std::nullopt, 2);
    if (!a || !b) continue;
    const std::string ta = spatial_value_text(*a), tb = spatial_value_text(*b);
    const auto relate = spatial_relate(*a, *b);
    if (!relate) {
      // A shape against itself is always answered. Two shapes whose edges
      // cross within rounding of each other may pinch a sliver shut where
      // both its sides round to one crossing, or leave crossings unnoded.
      const std::string error = relate.error().text();
      EXPECT_TRUE(ta != tb &&
                  (error == "Spatial.NumericalFailure: insufficient precision to distinguish adjacent faces" ||
                   error == "Spatial.NumericalFailure: arrangement contains an unnoded crossing"))
          << error << ": " << ta << " / " << tb;
      ++refused;
      continue;
    }
    ++answered;
    const IntersectionMatrix m = from_text(*relate);
    const int da = shape_dimension(sa), db = shape_dimension(sb);
    EXPECT_EQ(std::max({m.cell[0], m.cell[1], m.cell[2]}), da) << *relate << ": " << ta << " / " << tb;
    EXPECT_EQ(std::max({m.cell[0], m.cell[3], m.cell[6]}), db) << *relate << ": " << ta << " / " << tb;
    for (const char* name : names) {
      const auto ours = spatial_predicate(*a, name, *b);
      ASSERT_TRUE(ours) << name << ": " << ours.error().text() << ": " << ta << " / " << tb;
      EXPECT_EQ(*ours, predicate_from_matrix(name, m, shape_dimension(sa), shape_dimension(sb)))
          << name << " against " << *relate << ": " << ta << " / " << tb;
    }
    const bool first_points = shape_dimension(sa) == 0, second_points = shape_dimension(sb) == 0;
    if (first_points || second_points) {
      const Shape& pts = first_points ? sa : sb;
      const Shape& other = first_points ? sb : sa;
      GEOSGeometry* ga = GEOSWKTReader_read_r(ctx, reader, ta.c_str());
      GEOSGeometry* gb = GEOSWKTReader_read_r(ctx, reader, tb.c_str());
      ASSERT_TRUE(ga && gb) << ta << " / " << tb;
      // A line that crosses itself has a rounded crossing node, which may
      // be one of the points; without one every node is an input position.
      if (GEOSisSimple_r(ctx, first_points ? gb : ga) == 1) {
        bool near = false;
        std::string row = "FFF";
        for (const Coord& p : points_of(pts)) row[exact_place(other, p, near)] = '0';
        const std::string ours = first_points ? relate->substr(0, 3)
                                              : std::string{(*relate)[0], (*relate)[3], (*relate)[6]};
        EXPECT_EQ(ours, row) << *relate << ": " << ta << " / " << tb;
        if (!near) {
          char* theirs = GEOSRelate_r(ctx, ga, gb);
          EXPECT_EQ(*relate, theirs) << ta << " / " << tb;
          GEOSFree_r(ctx, theirs);
        }
        ++against_points;
      }
      GEOSGeom_destroy_r(ctx, ga);
      GEOSGeom_destroy_r(ctx, gb);
    }
  }
  GEOSWKTReader_destroy_r(ctx, reader);
  GEOS_finish_r(ctx);
  EXPECT_GT(answered, 3000);
  EXPECT_GT(against_points, 1000);
  EXPECT_LT(refused, answered / 50);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
