#include "spatial/planar.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace qdb {

namespace {

// Adds b exactly to the expansion c[0..n) (non-overlapping doubles in
// increasing magnitude), eliminating zero components; c must have room for
// n + 1.
void grow_expansion(double* c, std::size_t& n, double b) {
  double q = b;
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = c[i];
    const double x = q + e;
    const double bv = x - q;
    const double av = x - bv;
    const double h = (q - av) + (e - bv);
    q = x;
    if (h != 0) c[k++] = h;
  }
  if (q != 0) c[k++] = q;
  n = k;
}

// A value as a sum of non-overlapping doubles in increasing magnitude, zeros
// dropped. Two products of two-term differences need at most 16 terms.
struct Expansion {
  static constexpr int kMax = 32;
  double c[kMax];
  std::size_t n = 0;

  void grow(double b) { grow_expansion(c, n, b); }
};

struct TwoTerm {
  double hi, lo;
};

TwoTerm two_diff(double a, double b) {
  const double x = a - b;
  const double bv = a - x;
  const double av = x + bv;
  return {x, (a - av) + (bv - b)};
}

// Adds the exact product of two two-term values to e.
void add_product(Expansion& e, TwoTerm a, TwoTerm b, double sign) {
  const double as[2] = {a.lo, a.hi};
  const double bs[2] = {b.lo, b.hi};
  for (double x : as) {
    for (double y : bs) {
      const double p = x * y;
      const double err = std::fma(x, y, -p);
      e.grow(sign * err);
      e.grow(sign * p);
    }
  }
}

}  // namespace

double orient2d_exact(const Coord& a, const Coord& b, const Coord& c) {
  // Two equal points make the determinant exactly zero, and they are the
  // filter's most frequent failure: a segment tested at its own end point.
  if ((a.x == c.x && a.y == c.y) || (b.x == c.x && b.y == c.y) || (a.x == b.x && a.y == b.y)) return 0.0;
  const TwoTerm acx = two_diff(a.x, c.x), bcy = two_diff(b.y, c.y);
  const TwoTerm acy = two_diff(a.y, c.y), bcx = two_diff(b.x, c.x);
  Expansion e;
  add_product(e, acx, bcy, 1);
  add_product(e, acy, bcx, -1);
  return e.n == 0 ? 0.0 : e.c[e.n - 1];
}

int ring_area_sign(const std::vector<Coord>& ring) {
  if (ring.size() < 3) return 0;
  // Pairs (i, i + 1) over the ring, closing it should its last position
  // not repeat its first.
  const bool closed = ring.front().x == ring.back().x && ring.front().y == ring.back().y;
  const std::size_t pairs = closed ? ring.size() - 1 : ring.size();
  const auto next = [&](std::size_t i) -> const Coord& { return ring[i + 1 == ring.size() ? 0 : i + 1]; };
  // The shoelace sum with a bound on its rounding error (each product and
  // each addition rounds once); only a sum within the bound is summed
  // exactly.
  double sum = 0, magnitude = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    const double l = ring[i].x * next(i).y, r = next(i).x * ring[i].y;
    sum += l - r;
    magnitude += std::fabs(l) + std::fabs(r);
  }
  if (!std::isfinite(magnitude)) return (sum > 0) - (sum < 0);
  const double bound = 4.0 * static_cast<double>(pairs + 2) * std::numeric_limits<double>::epsilon() * magnitude;
  if (std::fabs(sum) > bound) return sum > 0 ? 1 : -1;
  std::vector<double> e(8);
  std::size_t n = 0;
  const auto add = [&](double v) {
    if (n + 1 >= e.size()) e.resize(e.size() * 2);
    grow_expansion(e.data(), n, v);
  };
  for (std::size_t i = 0; i < pairs; ++i) {
    const double l = ring[i].x * next(i).y, r = next(i).x * ring[i].y;
    add(std::fma(ring[i].x, next(i).y, -l));
    add(l);
    add(-std::fma(next(i).x, ring[i].y, -r));
    add(-r);
  }
  return n == 0 ? 0 : e[n - 1] > 0 ? 1 : -1;
}

namespace {

bool in_box(const Coord& w, const Coord& a, const Coord& b) {
  return w.x >= std::min(a.x, b.x) && w.x <= std::max(a.x, b.x) && w.y >= std::min(a.y, b.y) &&
         w.y <= std::max(a.y, b.y);
}

int sign(double v) { return (v > 0) - (v < 0); }

// IEEE 754 totalOrder as a signed integer key.
std::int64_t total_order_key(double d) {
  std::int64_t b = std::bit_cast<std::int64_t>(d);
  return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}

}  // namespace

SegmentHits segment_intersections(const Coord& p, const Coord& q, const Coord& r, const Coord& s) {
  SegmentHits hits;
  if (std::max(p.x, q.x) < std::min(r.x, s.x) || std::min(p.x, q.x) > std::max(r.x, s.x) ||
      std::max(p.y, q.y) < std::min(r.y, s.y) || std::min(p.y, q.y) > std::max(r.y, s.y)) {
    return hits;
  }
  const auto contact = [&](const Coord& w, const Coord& a, const Coord& b) {
    if (!in_box(w, a, b) || orient2d(a, b, w) != 0) return;
    for (std::size_t i = 0; i < hits.count; ++i) {
      if (hits.at[i].x == w.x && hits.at[i].y == w.y) return;
    }
    // Four endpoints on two segments give at most two distinct points.
    if (hits.count < 2) hits.at[hits.count++] = w;
  };
  contact(p, r, s);
  contact(q, r, s);
  contact(r, p, q);
  contact(s, p, q);
  if (hits.count != 0) return hits;

  const double o1 = orient2d(p, q, r), o2 = orient2d(p, q, s);
  const double o3 = orient2d(r, s, p), o4 = orient2d(r, s, q);
  if (o1 == 0 || o2 == 0 || o3 == 0 || o4 == 0 || sign(o1) == sign(o2) || sign(o3) == sign(o4)) return hits;

  // The rounded point depends on which segment is parametrised and from
  // which end, so both are put in one order first: the same two segments
  // then always meet at the same node, whichever shape or pass finds them
  // (a shape against itself, or a piece found again when re-noding).
  const auto before = [](const Coord& u, const Coord& v) { return u.x < v.x || (u.x == v.x && u.y < v.y); };
  Coord a0 = p, a1 = q, b0 = r, b1 = s;
  if (before(a1, a0)) std::swap(a0, a1);
  if (before(b1, b0)) std::swap(b0, b1);
  if (before(b0, a0) || (!before(a0, b0) && before(b1, a1))) {
    std::swap(a0, b0);
    std::swap(a1, b1);
  }
  const double d1x = a1.x - a0.x, d1y = a1.y - a0.y;
  const double d2x = b1.x - b0.x, d2y = b1.y - b0.y;
  const double num = std::fma(b0.x - a0.x, d2y, -((b0.y - a0.y) * d2x));
  const double den = std::fma(d1x, d2y, -(d1y * d2x));
  double t = num / den;
  // Segments within rounding of parallel: the rounded cross product of their
  // directions may be 0 or have either sign, and t then lies anywhere. The
  // ends of a0-a1 are on opposite sides of b0-b1 (exact signs), so their
  // distances from it, as the orientations measure them, put t in [0, 1].
  if (!(t >= 0 && t <= 1)) {
    const double oa0 = orient2d(b0, b1, a0), oa1 = orient2d(b0, b1, a1);
    t = oa0 / (oa0 - oa1);
  }
  Coord x;
  x.x = a0.x == a1.x ? a0.x : b0.x == b1.x ? b0.x : std::fma(d1x, t, a0.x);
  x.y = a0.y == a1.y ? a0.y : b0.y == b1.y ? b0.y : std::fma(d1y, t, a0.y);
  x.z = 0;
  hits.at[0] = x;
  hits.count = 1;
  return hits;
}

double point_segment_distance(const Coord& p, const Coord& a, const Coord& b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  double t = ((p.y - a.y) * dy + (p.x - a.x) * dx) / (dy * dy + dx * dx);
  // A segment of one position has no direction: measure to that position.
  t = t >= 0 ? std::min(t, 1.0) : 0.0;
  return std::hypot(p.x - (dx * t + a.x), p.y - (t * dy + a.y));
}

std::strong_ordering segment_param_order(const Coord& a, const Coord& b, const Coord& u, const Coord& v) {
  const bool along_x = std::fabs(b.x - a.x) >= std::fabs(b.y - a.y);
  const auto key = [&](const Coord& w) {
    return along_x ? (w.x - a.x) / (b.x - a.x) : (w.y - a.y) / (b.y - a.y);
  };
  return total_order_key(key(u)) <=> total_order_key(key(v));
}

}  // namespace qdb
