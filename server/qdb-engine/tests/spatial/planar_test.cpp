#include "spatial/planar.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace qdb {
namespace QDB_FILE_LOCAL {

Coord xy(double x, double y, double z = 0) { return Coord{x, y, z}; }

int sign(double v) { return (v > 0) - (v < 0); }

TEST(Planar, Orient2dSigns) {
  struct Case {
    Coord a, b, c;
    int sign;
  };
  const Case cases[] = {
      {xy(0, 0), xy(1, 1), xy(3, 3), 0},
      {xy(0, 0), xy(1, 0), xy(0, 1), 1},
      {xy(0, 0), xy(0, 1), xy(1, 0), -1},
      {xy(0.1, 0.1), xy(0.3, 0.3), xy(0.7, 0.7), 0},
      // Decimal literals on the line y = 3x: the stored doubles decide, where
      // the plain determinant gives the wrong sign or none.
      {xy(0.1, 0.3), xy(0.2, 0.6), xy(0.4, 1.2), 0},
      {xy(0.1, 0.3), xy(0.2, 0.6), xy(0.7, 2.1), 1},
      {xy(0.1, 0.3), xy(0.2, 0.6), xy(0.8, 2.4), 0},
      {xy(0.1, 0.3), xy(0.3, 0.9), xy(0.5, 1.5), -1},
      // Far from the origin, where the naive determinant cancels to garbage.
      {xy(1e15, 1e15), xy(1e15 + 1, 1e15 + 1), xy(1e15 + 2, 1e15 + 2.125), 1},
      {xy(0.5, 0.5), xy(12, 12), xy(24, 24.000000000000004), 1},
      {xy(0.5, 0.5), xy(12, 12), xy(24, 23.999999999999996), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(orient2d(c.a, c.b, c.c)), c.sign) << c.a.x << "," << c.a.y << " " << c.c.x << "," << c.c.y;
  }
}

// The sign agrees with exact integer arithmetic on grids fine enough that the
// filter must hand most triples to the exact path.
TEST(Planar, Orient2dMatchesIntegerArithmetic) {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    // Integers below 2^26 scaled by 2^-30: differences and products exact in
    // 128-bit integers.
    std::int64_t v[6];
    for (auto& e : v) e = static_cast<std::int64_t>(next() % (1u << 26));
    // Make c nearly collinear with a and b.
    v[4] = v[0] + (v[2] - v[0]) * 2 + static_cast<std::int64_t>(next() % 3) - 1;
    v[5] = v[1] + (v[3] - v[1]) * 2 + static_cast<std::int64_t>(next() % 3) - 1;
    const double k = std::ldexp(1.0, -30) * (1.0 + std::ldexp(1.0, -40));  // an inexact scale
    const Coord a = xy(static_cast<double>(v[0]) * k + 0.25, static_cast<double>(v[1]) * k + 0.25);
    const Coord b = xy(static_cast<double>(v[2]) * k + 0.25, static_cast<double>(v[3]) * k + 0.25);
    const Coord c = xy(static_cast<double>(v[4]) * k + 0.25, static_cast<double>(v[5]) * k + 0.25);
    // The exact determinant of the stored doubles, in units of 2^-120.
    const auto fixed = [](double d) { return static_cast<__int128>(std::ldexp(d, 60)); };
    const __int128 l = (fixed(a.x) - fixed(c.x)) * (fixed(b.y) - fixed(c.y));
    const __int128 r = (fixed(a.y) - fixed(c.y)) * (fixed(b.x) - fixed(c.x));
    const int exact = (l > r) - (l < r);
    ASSERT_EQ(sign(orient2d(a, b, c)), exact) << i;
  }
}

TEST(Planar, SegmentIntersections) {
  struct Case {
    Coord p, q, r, s;
    std::vector<Coord> hits;
  };
  const Case cases[] = {
      {xy(0, 0), xy(4, 0), xy(2, 0), xy(6, 0), {xy(4, 0), xy(2, 0)}},
      {xy(0, 0), xy(2, 2), xy(0, 2), xy(2, 0), {xy(1, 1)}},
      {xy(0, 1.25), xy(3, 1.25), xy(0.7, 0), xy(0.7, 3), {xy(0.7, 1.25)}},
      {xy(0, 0, 5), xy(1, 1, 6), xy(1, 1, 7), xy(2, 0, 8), {xy(1, 1, 6)}},
      {xy(0, 0), xy(2, 2), xy(0, 0), xy(2, 2), {xy(0, 0), xy(2, 2)}},
      {xy(0, 0), xy(4, 4), xy(1, 1), xy(5, 0), {xy(1, 1)}},  // a vertex on the other segment
      {xy(0, 0), xy(2, 0), xy(0, 1), xy(2, 1), {}},           // parallel
      {xy(0, 0), xy(1, 1), xy(2, 2), xy(3, 3), {}},           // collinear, apart
      {xy(0, 0), xy(1, 0), xy(5, 5), xy(6, 7), {}},           // boxes apart
      {xy(0, 0), xy(2, 2), xy(3, 0), xy(1.6, 1.5), {}},       // lines cross beyond the segments
  };
  for (const auto& c : cases) {
    const SegmentHits h = segment_intersections(c.p, c.q, c.r, c.s);
    ASSERT_EQ(h.count, c.hits.size()) << c.p.x << "," << c.p.y << " " << c.r.x << "," << c.r.y;
    for (std::size_t i = 0; i < h.count; ++i) {
      EXPECT_EQ(h.at[i].x, c.hits[i].x);
      EXPECT_EQ(h.at[i].y, c.hits[i].y);
      EXPECT_EQ(h.at[i].z, c.hits[i].z);
    }
  }
}

TEST(Planar, DistanceAndOrder) {
  EXPECT_EQ(point_segment_distance(xy(5, 4), xy(0, 0), xy(2, 0)), 5);   // beyond the end
  EXPECT_EQ(point_segment_distance(xy(-3, -4), xy(0, 0), xy(2, 0)), 5);  // before the start
  EXPECT_EQ(point_segment_distance(xy(1, 3), xy(0, 0), xy(2, 0)), 3);
  EXPECT_EQ(point_segment_distance(xy(3, 4), xy(0, 0), xy(0, 0)), 5);   // one position
  const Coord a = xy(0, 0), b = xy(-1, 10);  // the longer axis is y
  EXPECT_EQ(segment_param_order(a, b, xy(0, 2), xy(-5, 3)), std::strong_ordering::less);
  EXPECT_EQ(segment_param_order(a, b, xy(0, 3), xy(-5, 3)), std::strong_ordering::equal);
  EXPECT_EQ(segment_param_order(a, xy(10, 0), xy(4, 0), xy(2, 0)), std::strong_ordering::greater);
  // -0 sorts before +0: (-0 - 0) / 10 is -0.
  EXPECT_EQ(segment_param_order(a, xy(10, 0), xy(-0.0, 0), xy(0, 0)), std::strong_ordering::less);
}

}  // namespace
}  // namespace qdb
