/*
 * Replaces great-circle arcs by chains of straight longitude/latitude segments, and cuts shapes
 * that run past the antimeridian. The export walks a shape and sends its lines and rings through
 * linearise_path, which bisects each arc recursively and then unwraps the longitudes, so its
 * output may leave [-180, 180]. Cutting is a separate step for such unwrapped shapes: it
 * intersects them with 360-degree windows and shifts the pieces back. One counter is passed by
 * reference through all the arcs, so the position limit covers the whole export rather than a
 * single line.
 */
#include "spatial/geography_geojson.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "spatial/chart.h"
#include "spatial/measures.h"
#include "spatial/planar.h"

namespace qdb {

namespace {

constexpr double kRadians = 0.017453292519943295;
constexpr double kDegrees = 57.29577951308232;
constexpr double kSphereRadius = 6378137;

// Using atan2 on the sine and cosine keeps precision for very short arcs and for arcs near 180
// degrees, where an arccosine of the dot product loses digits.
double arc_angle(const Vec3& a, const Vec3& b) {
  const Vec3 c{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  return std::atan2(std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]), a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
}

// The plain average of the positions, with a closing position counted twice. It serves to choose a
// whole number of turns, so it need not be the centroid.
double mean_x(const std::vector<Coord>& ring) {
  double sum = 0;
  for (const Coord& c : ring) sum += c.x;
  return ring.empty() ? 0 : sum / static_cast<double>(ring.size());
}

std::int32_t saturating_i32(double v) {
  // The negated test also catches NaN and negative infinity, whose conversion to an integer would
  // be undefined.
  if (!(v > std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

Shape window(std::int32_t k) {
  // Window 0 spans -180 to 180 and window 1 spans 180 to 540, so neighbours share an edge.
  const double w = 360.0 * k - 180, e = 360.0 * k + 180;
  Shape s;
  s.kind = Shape::Kind::Polygon;
  s.rings.push_back({Coord{w, -90, 0}, Coord{e, -90, 0}, Coord{e, 90, 0}, Coord{w, 90, 0}, Coord{w, -90, 0}});
  return s;
}

}  // namespace

Result<void> geography_geojson_lines(Coord a_pos, const Coord& b_pos, int depth, std::uint32_t& counter,
                                     double max_deviation_metres, std::vector<Coord>& out) {
  const Vec3 b = unit_vector(b_pos.x, b_pos.y);
  // Each round either emits b or splits the arc: the first half goes to a recursive call and the
  // second half to the next round. That keeps the output in path order and lets b's unit vector be
  // computed once. The depth grows for both halves, so the limit bounds the loop as well as the
  // recursion.
  for (;;) {
    const Vec3 a = unit_vector(a_pos.x, a_pos.y);
    const double theta = arc_angle(a, b);
    // The short way round: from 170 to -170 the difference of -340 becomes 20.
    double dlon = b_pos.x - a_pos.x;
    while (dlon > 180) dlon -= 360;
    while (dlon < -180) dlon += 360;
    const double dlat = b_pos.y - a_pos.y;
    // The chord's point at a fraction t (straight in longitude and latitude)
    // and the arc's point at t differ by D(t), which is zero at both ends, so
    // |D(t)| <= sup|D''| / 8 on the unit sphere; the arc's second derivative
    // has length theta^2 and the chord's at most (|dlon| + |dlat|)^2. The
    // bound falls by four with each halving, as the real gap does, instead
    // of by two as the arc's length does.
    const double turn = (std::fabs(dlon) + std::fabs(dlat)) * kRadians;
    const double gap = (theta * theta + turn * turn) / 8;
    // Converts the straight-line gap to an angle and then to metres; the min keeps asin within its
    // domain. One degree along the equator gives about 486 m, half a degree about 121 m.
    const double bound = 2 * std::asin(std::min(1.0, gap / 2)) * kSphereRadius;
    if (max_deviation_metres >= bound) {
      if (++counter > kMaxGeoJsonLinearisedPositions)
        return Unexpected(spatial_error(
            SpatialErrorKind::LimitExceeded,
            "GeoJSON linearisation exceeds 4096 output positions; increase deviation tolerance"));
      // The end is appended as given, so input positions keep their exact values and z; computed
      // midpoints have z 0.
      out.push_back(b_pos);
      return {};
    }
    if (depth >= kMaxGeoJsonSubdivisionDepth)
      return Unexpected(spatial_error(SpatialErrorKind::LimitExceeded, "GeoJSON subdivision depth"));
    // The normalised sum of two unit vectors bisects the arc between them. It needs ends that are
    // not antipodal, since their sum vanishes.
    const Vec3 sum{a[0] + b[0], a[1] + b[1], a[2] + b[2]};
    const double len = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
    const Vec3 m{sum[0] / len, sum[1] / len, sum[2] / len};
    const Coord mid{std::atan2(m[1], m[0]) * kDegrees, std::atan2(m[2], std::hypot(m[0], m[1])) * kDegrees, 0};
    ++depth;
    QDB_TRY(geography_geojson_lines(a_pos, mid, depth, counter, max_deviation_metres, out));
    a_pos = mid;
  }
}

Result<std::vector<Coord>> linearise_path(const std::vector<Coord>& path, std::uint32_t& counter,
                                          double max_deviation_metres) {
  std::vector<Coord> out;
  if (path.empty()) return out;
  // The start of the path is not counted, because each call below appends what follows its own
  // start.
  out.push_back(path[0]);
  for (std::size_t i = 1; i < path.size(); ++i)
    QDB_TRY(geography_geojson_lines(path[i - 1], path[i], 0, counter, max_deviation_metres, out));
  // Works from left to right against the already shifted predecessor: 170, -170, -160 becomes 170,
  // 190, 200.
  for (std::size_t i = 1; i < out.size(); ++i) {
    while (out[i].x - out[i - 1].x > 180) out[i].x -= 360;
    while (out[i].x - out[i - 1].x < -180) out[i].x += 360;
  }
  return out;
}

Result<Shape> geography_geojson_export(const Shape& shape, std::uint32_t& counter, double max_deviation_metres) {
  Shape out = shape;
  switch (shape.kind) {
    case Shape::Kind::Point: return out;
    case Shape::Kind::LineString:
      out.line = QDB_TRY(linearise_path(shape.line, counter, max_deviation_metres));
      return out;
    case Shape::Kind::Polygon: {
      for (auto& ring : out.rings) ring = QDB_TRY(linearise_path(ring, counter, max_deviation_metres));
      if (out.rings.empty()) return out;
      const auto& shell = out.rings[0];
      // An unwrapped closed ring returns to its starting longitude unless it circles a pole.
      // Longitudes 0, 120, -120, 0 unwrap to 0, 120, 240, 360, and the ends then differ by a full
      // turn.
      if (!shell.empty() && std::fabs(shell.front().x - shell.back().x) > 180)
        return Unexpected(spatial_error(SpatialErrorKind::UnsupportedOperation,
                                        "polar GeoJSON export requires an explicit cap representation; use WKT/WKB"));
      const double shell_mean = mean_x(shell);
      for (std::size_t h = 1; h < out.rings.size(); ++h) {
        // Holes are unwrapped independently and may land a turn away from the shell. With a shell
        // mean of 185 and a hole mean of -175, k is 1 and the hole moves to 185.
        const double k = std::round((shell_mean - mean_x(out.rings[h])) / 360);
        for (Coord& c : out.rings[h]) c.x += k * 360;
      }
      return out;
    }
    case Shape::Kind::Collection:
      for (Shape& m : out.members) m = QDB_TRY(geography_geojson_export(m, counter, max_deviation_metres));
      return out;
  }
  return out;
}

Result<Shape> cut_at_antimeridian(const Shape& shape) {
  if (shape.kind == Shape::Kind::Collection) {
    Shape out;
    out.kind = Shape::Kind::Collection;
    out.collection = shape.collection;
    for (const Shape& m : shape.members) {
      Shape piece = QDB_TRY(cut_at_antimeridian(m));
      // A polygon of a multipolygon may come back as a multipolygon; splicing its members in
      // avoids nesting one inside the other. Inside a geometry collection the cut polygon stays a
      // multipolygon member of its own.
      if (piece.kind == Shape::Kind::Collection && piece.collection == shape.collection) {
        for (Shape& p : piece.members) out.members.push_back(std::move(p));
      } else {
        out.members.push_back(std::move(piece));
      }
    }
    return out;
  }
  // The range starts inverted, so if no position widens it, the test below passes and the shape is
  // returned unchanged.
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  longitude_range(shape, lo, hi);
  if (lo >= -180 && hi <= 180) return shape;
  // Longitude 190 falls in window 1 and -190 in window -1; a shape from 170 to 190 needs windows 0
  // and 1.
  const std::int32_t k0 = saturating_i32(std::floor((lo + 180) / 360));
  const std::int32_t k1 = saturating_i32(std::floor((hi + 180) / 360));
  // The 64-bit difference cannot overflow even when both indices are saturated. At most three
  // windows get past this test.
  if (static_cast<std::int64_t>(k1) - k0 >= 3)
    return Unexpected(
        spatial_error(SpatialErrorKind::UnsupportedOperation, "GeoJSON wraps around the globe multiple times"));
  const int dimension = shape_dimension(shape);
  std::vector<Shape> pieces;
  for (std::int32_t k = k0; k <= k1; ++k) {
    const Arrangement arrangement = QDB_TRY(planar_arrangement(shape, window(k)));
    Shape piece = QDB_TRY(planar_polygons(arrangement, "intersection"));
    // A shape that merely touches a window's edge leaves a piece of lower dimension there. One
    // from -200 to 180 reaches window 1 along its edge alone, and that contact must not become
    // output.
    if (shape_dimension(piece) != dimension) continue;
    shift_longitudes(piece, k);
    if (piece.kind == Shape::Kind::Collection) {
      for (Shape& p : piece.members) {
        if (shape_dimension(p) == dimension) pieces.push_back(std::move(p));
      }
    } else {
      pieces.push_back(std::move(piece));
    }
  }
  drop_empty_members(pieces);
  // A single remaining piece is returned bare, not wrapped in a collection of one.
  if (pieces.size() == 1) return std::move(pieces[0]);
  Shape out;
  out.kind = Shape::Kind::Collection;
  if (pieces.empty()) {
    out.collection = kGeometryCollection;
    return out;
  }
  out.collection = dimension == 0 ? kMultiPoint : dimension == 1 ? kMultiLineString : kMultiPolygon;
  out.members = std::move(pieces);
  return out;
}

}  // namespace qdb
