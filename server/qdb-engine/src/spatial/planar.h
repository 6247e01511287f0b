// planar.h: the exact primitives of the planar kernel: the orientation test,
// segment intersection, point-segment distance and the order of points along
// a segment. Every topological decision of the kernel goes through them.
// Orientation signs are exact; coordinates are never rounded, snapped or moved,
// and there is no tolerance. The only computed coordinates are crossing points,
// exact wherever one segment is horizontal or vertical. z is carried, never read.
// Pure functions; thread-safe; nothing here allocates.
#pragma once

#include <cmath>
#include <compare>
#include <cstddef>

#include "value/shape.h"

namespace qdb {

// The determinant evaluated exactly in expansions on the stack; its sign is
// the exact sign. For the nearly degenerate triples the filter passes on.
[[gnu::cold]] double orient2d_exact(const Coord& a, const Coord& b, const Coord& c);

// A value whose sign is exactly the sign of
// (a.x - c.x)(b.y - c.y) - (a.y - c.y)(b.x - c.x): positive when a, b, c turn
// counterclockwise, negative clockwise, zero when collinear. Inline, as the
// kernel's most frequent call; the filter's bound still holds should a caller's
// build fuse l - r into one multiply-add (that only shrinks the error).
inline double orient2d(const Coord& a, const Coord& b, const Coord& c) {
  const double l = (a.x - c.x) * (b.y - c.y);
  const double r = (a.y - c.y) * (b.x - c.x);
  const double det = l - r;
  // (3 + 16 eps) eps, eps = 2^-53: the first error bound of Shewchuk's test.
  if (std::fabs(det) > (std::fabs(l) + std::fabs(r)) * 3.3306690738754716e-16) [[likely]] return det;
  return orient2d_exact(a, b, c);
}

// Up to two points: endpoint contacts (p, q on r-s, then r, s on p-q; each
// with its own z; a collinear overlap gives its two ends), else the proper
// crossing point (z 0), else none.
struct SegmentHits {
  Coord at[2];
  std::size_t count = 0;
};
SegmentHits segment_intersections(const Coord& p, const Coord& q, const Coord& r, const Coord& s);

// The distance from p to the nearest point of segment a-b.
double point_segment_distance(const Coord& p, const Coord& a, const Coord& b);

// The order of u and v along a->b by their parameter on the segment's longer
// axis, compared in IEEE total order (so -0 before +0). Sorts using it are
// stable.
std::strong_ordering segment_param_order(const Coord& a, const Coord& b, const Coord& u, const Coord& v);

}  // namespace qdb
