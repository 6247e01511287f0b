/*
 * Finds a centroid by adding up a weighted position (the moment) and a weight over the parts of a
 * shape. shape_centroid picks the dimension that counts and starts both totals at zero;
 * accumulate_moments walks the shape, recursing into collections, and lets one helper per kind add
 * to them. Planar results are moment divided by weight. On the sphere the direction of the moment
 * is the answer, and the weight only helps to tell whether the moment has cancelled out.
 */
#include "spatial/centroid.h"

#include <cmath>

namespace qdb {

namespace {

constexpr double kDegrees = 57.29577951308232;

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
void add_scaled(Vec3& to, const Vec3& v, double k) {
  for (int i = 0; i < 3; ++i) to[i] += v[i] * k;
}

EngineError zero_area() { return spatial_error(SpatialErrorKind::InvalidGeometry, "zero-area centroid ring"); }

void line_moments(const std::vector<Coord>& line, bool geographic, Vec3& s, double& w) {
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const Coord& p = line[i];
    const Coord& q = line[i + 1];
    if (geographic) {
      const Vec3 a = unit_vector(p.x, p.y);
      const Vec3 b = unit_vector(q.x, q.y);
      // atan2 of sine and cosine keeps its precision for very short arcs, where acos of the dot
      // product would lose it.
      const double theta = std::atan2(norm(cross(a, b)), dot(a, b));
      // Summing unit vectors along an arc gives (a + b) * tan(theta / 2). For the quarter arc from
      // (1,0,0) to (0,1,0) the tangent is 1, so (1,1,0) is added with weight pi / 2.
      const double k = std::tan(theta / 2);
      for (int j = 0; j < 3; ++j) s[j] += (a[j] + b[j]) * k;
      w += theta;
    } else {
      const double len = std::hypot(q.x - p.x, q.y - p.y);
      s[0] += len * (p.x + q.x) / 2;
      s[1] += len * (p.y + q.y) / 2;
      w += len;
    }
  }
}

Result<void> planar_polygon_moments(const std::vector<std::vector<Coord>>& rings, Vec3& s, double& w) {
  for (std::size_t r = 0; r < rings.size(); ++r) {
    const auto& ring = rings[r];
    if (ring.size() == 1) return Unexpected(zero_area());
    // Vertices are taken relative to the first one, so that a small ring far from zero does not
    // lose its area to rounding.
    const Coord& origin = ring.empty() ? Coord{} : ring[0];
    double twice = 0, gx = 0, gy = 0;
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
      const double px = ring[i].x - origin.x, py = ring[i].y - origin.y;
      const double qx = ring[i + 1].x - origin.x, qy = ring[i + 1].y - origin.y;
      const double c = std::fma(px, qy, -(py * qx));
      twice += c;
      gx += c * (px + qx);
      gy += c * (py + qy);
    }
    if (twice == 0) return Unexpected(zero_area());
    // fabs makes the winding direction irrelevant; the first ring adds and later ones, the holes,
    // subtract. A closed square of side 2 from (0,0) has twice = 8 and gx = 24, giving area 4 and
    // x = 24 / (3 * 8) = 1.
    const double area = (r == 0 ? 1 : -1) * std::fabs(twice) / 2;
    s[0] += area * (origin.x + gx / (3 * twice));
    s[1] += area * (origin.y + gy / (3 * twice));
    w += area;
  }
  return {};
}

void spherical_polygon_moments(const std::vector<std::vector<Coord>>& rings, Vec3& s, double& w) {
  for (std::size_t r = 0; r < rings.size(); ++r) {
    const auto& ring = rings[r];
    // Counts rings, not area: this weight only scales the cancellation test in shape_centroid.
    w += 1;
    if (ring.size() < 2) continue;
    Vec3 m{0, 0, 0}, t{0, 0, 0};
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
      const Vec3 a = unit_vector(ring[i].x, ring[i].y);
      const Vec3 b = unit_vector(ring[i + 1].x, ring[i + 1].y);
      const Vec3 c = cross(a, b);
      const double theta = std::atan2(norm(c), dot(a, b));
      const double c2 = dot(c, c);
      // Equal or opposite neighbours define no plane, and their zero cross product must not be
      // divided by.
      if (c2 > 0) {
        const double len = std::sqrt(c2);
        for (int j = 0; j < 3; ++j) m[j] += (theta / 2) * c[j] / len;
      }
      add_scaled(t, a, 1);
    }
    // Turns the ring's vector towards the side where its vertices lie, whichever way it winds;
    // holes are then subtracted.
    const double sign = dot(t, m) >= 0 ? 1 : -1;
    add_scaled(s, m, r == 0 ? sign : -sign);
  }
}

}  // namespace

// On failure the totals may already hold earlier parts, so the caller must discard them.
Result<void> accumulate_moments(const Shape& shape, int dimension, bool geographic, Vec3& moment, double& weight) {
  switch (shape.kind) {
    case Shape::Kind::Point:
      if (dimension == 0 && shape.point) {
        if (geographic) {
          add_scaled(moment, unit_vector(shape.point->x, shape.point->y), 1);
        } else {
          moment[0] += shape.point->x;
          moment[1] += shape.point->y;
        }
        weight += 1;
      }
      return {};
    case Shape::Kind::LineString:
      if (dimension == 1) line_moments(shape.line, geographic, moment, weight);
      return {};
    case Shape::Kind::Polygon:
      if (dimension != 2) return {};
      if (geographic) {
        spherical_polygon_moments(shape.rings, moment, weight);
        return {};
      }
      return planar_polygon_moments(shape.rings, moment, weight);
    case Shape::Kind::Collection:
      for (const Shape& m : shape.members) QDB_TRY(accumulate_moments(m, dimension, geographic, moment, weight));
      return {};
  }
  return {};
}

Result<std::optional<CentroidXY>> shape_centroid(const Shape& shape, bool geographic) {
  const int d = shape_dimension(shape);
  if (d < 0) return std::optional<CentroidXY>{};
  Vec3 s{0, 0, 0};
  double w = 0;
  QDB_TRY(accumulate_moments(shape, d, geographic, s, w));
  CentroidXY out;
  if (geographic) {
    const double len = norm(s);
    // Opposite points such as (0,0) and (180,0) sum to a zero vector with weight 2, and no
    // direction can be given.
    if (std::fabs(w) * 7.105427357601002e-15 >= len)
      return Unexpected(spatial_error(SpatialErrorKind::NumericalFailure, "spherical centroid has no unique direction"));
    const Vec3 c{s[0] / len, s[1] / len, s[2] / len};
    out.x = std::atan2(c[1], c[0]) * kDegrees;
    out.y = std::atan2(c[2], std::hypot(c[0], c[1])) * kDegrees;
  } else {
    // Stops lines of zero length, whose weight is 0, and holes that outweigh their outer ring.
    if (!(std::isfinite(w) && w > 0))
      return Unexpected(spatial_error(SpatialErrorKind::NumericalFailure, "centroid has no finite positive weight"));
    out.x = s[0] / w;
    out.y = s[1] / w;
  }
  if (!std::isfinite(out.x) || !std::isfinite(out.y))
    return Unexpected(spatial_error(SpatialErrorKind::NumericalFailure, "centroid overflow"));
  return std::optional<CentroidXY>{out};
}

}  // namespace qdb
