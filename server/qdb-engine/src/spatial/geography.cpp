/*
 * Picks one tangent-plane chart for a set of longitude/latitude positions and checks the topology
 * of a geographic shape on it. The centre starts at the normalised mean of the unit vectors and is
 * nudged toward the farthest position until all lie inside its hemisphere; if they still do not,
 * the request is refused. Validation refuses antipodal edges first, then projects the shape and
 * leaves the rest to the planar checks. Collections other than multipolygons are validated member
 * by member. No state is kept between calls.
 */
#include "spatial/geography.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "spatial/measures.h"
#include "spatial/planar.h"

namespace qdb {

namespace {

// Caps a walk that need not converge. Running out is not itself a failure: the test after the loop
// decides.
constexpr int kMaxCentreAdjustments = 512;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

// IEEE 754 totalOrder as a signed integer key.
std::int64_t total_order_key(double d) {
  const std::int64_t b = std::bit_cast<std::int64_t>(d);
  // For a negative double the mask is all ones except the sign bit, so the XOR reverses the order
  // of the magnitudes; other values pass unchanged. -0.0 becomes -1, just below the 0 of +0.0.
  return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}

Unexpected no_hemisphere() {
  return Unexpected(spatial_error(SpatialErrorKind::UnsupportedOperation,
                                  "geographic operation needs one open hemisphere; split the input into smaller regions"));
}

Result<void> check_edges(const std::vector<Coord>& cs) {
  for (std::size_t i = 1; i < cs.size(); ++i) {
    const Vec3 a = unit_vector(cs[i - 1].x, cs[i - 1].y);
    const Vec3 b = unit_vector(cs[i].x, cs[i].y);
    const Vec3 cross{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    // The cross product vanishes for coincident ends as well as for antipodal ones; the sign of
    // the dot product separates them. (0, 0) to (180, 0) gives -1 and is refused, while a repeated
    // position gives 1 and passes.
    if (norm(cross) < 1e-14 && dot(a, b) < 0) {
      return Unexpected(spatial_error(SpatialErrorKind::InvalidGeometry, "antipodal edge endpoints are ambiguous"));
    }
  }
  return {};
}

}  // namespace

Result<Chart> choose_chart(const Shape& first, const Shape& second) {
  std::vector<Vec3> vs;
  collect_unit_vectors(first, vs);
  collect_unit_vectors(second, vs);
  // Without positions the x axis stands in, so vs[0] and vs[far] below stay valid.
  if (vs.empty()) vs.push_back({1, 0, 0});

  Vec3 sum{0, 0, 0};
  for (const Vec3& v : vs) sum = {sum[0] + v[0], sum[1] + v[1], sum[2] + v[2]};
  const double sum_norm = norm(sum);
  // When the vectors cancel out, the direction of the sum is rounding noise, so the first position
  // becomes the start.
  Vec3 c = sum_norm >= 1e-15 ? Vec3{sum[0] / sum_norm, sum[1] / sum_norm, sum[2] / sum_norm} : vs[0];

  // Walk the centre toward the farthest position until every one is inside.
  for (int adjustments = 0; adjustments < kMaxCentreAdjustments; ++adjustments) {
    std::size_t far = 0;
    for (std::size_t i = 1; i < vs.size(); ++i) {
      // The strict comparison keeps the earliest of equally far positions, so ties resolve the
      // same way on each run.
      if (total_order_key(dot(c, vs[i])) < total_order_key(dot(c, vs[far]))) far = i;
    }
    const Vec3& r = vs[far];
    if (dot(c, r) > kHemisphereMargin) break;
    // From c = (1, 0, 0) and r = (0, 1, 0) the step gives (1, 0.25, 0), about (0.970, 0.243, 0)
    // once normalised, so r is now inside. If r is the antipode of c, the centre does not move.
    c = {c[0] + 0.25 * r[0], c[1] + 0.25 * r[1], c[2] + 0.25 * r[2]};
    const double n = norm(c);
    c = n >= 1e-15 ? Vec3{c[0] / n, c[1] / n, c[2] / n} : r;
  }
  for (const Vec3& v : vs) {
    // Negating the comparison makes a NaN dot product fail as well.
    if (!(dot(c, v) > kHemisphereMargin)) return no_hemisphere();
  }

  const double n = norm(c);
  c = {c[0] / n, c[1] / n, c[2] / n};
  double lon0 = std::atan2(c[1], c[0]) * kRadiansToDegrees;
  const double phi = std::atan2(c[2], std::hypot(c[0], c[1]));
  // The equator's chart when its hemisphere holds every position: a plane
  // whose v axis is the meridian keeps more results exact.
  const auto [s, k] = sincos_degrees(lon0 == 180 ? -180 : lon0);
  // A centre on the equator has no z component, so z drops out of the dot product. Positions at
  // latitude 60 and longitudes 10 and 20 give about 0.498 and keep the equator; a pole gives 0 and
  // forces the tilted centre.
  bool on_equator = true;
  for (const Vec3& v : vs) {
    if (!(v[0] * k + v[1] * s > kHemisphereMargin)) {
      on_equator = false;
      break;
    }
  }
  const double lat0 = on_equator ? 0.0 : phi * kRadiansToDegrees;
  CommonMeridian meridian;
  meridian.walk(first);
  meridian.walk(second);
  if (const auto l = meridian.meridian()) lon0 = *l;
  return chart_at(lon0, lat0);
}

Result<void> check_antipodal_edges(const Shape& shape) {
  switch (shape.kind) {
    case Shape::Kind::Point: return {};
    case Shape::Kind::LineString: return check_edges(shape.line);
    case Shape::Kind::Polygon:
      for (const auto& ring : shape.rings) QDB_TRY(check_edges(ring));
      return {};
    case Shape::Kind::Collection:
      for (const Shape& m : shape.members) QDB_TRY(check_antipodal_edges(m));
      return {};
  }
  return {};
}

Result<void> validate_geography(const Shape& shape) {
  // Goes first so that an antipodal edge is reported as InvalidGeometry; choose_chart would refuse
  // the same two positions as fitting no hemisphere.
  QDB_TRY(check_antipodal_edges(shape));
  if (shape.kind == Shape::Kind::Point) return {};
  if (shape.kind == Shape::Kind::Collection && shape.collection != kMultiPolygon) {
    // Each member needs an open hemisphere of its own.
    for (const Shape& m : shape.members) QDB_TRY(validate_geography(m));
    return {};
  }
  // The polygons of a multipolygon share one chart, where they may not overlap.
  Shape none;
  none.kind = Shape::Kind::Collection;
  none.collection = kGeometryCollection;
  auto chart = choose_chart(shape, none);
  if (!chart) return Unexpected(std::move(chart.error()));
  auto projected = project_to_chart(*chart, shape);
  if (!projected) return Unexpected(std::move(projected.error()));
  // Both checks see plane coordinates, not degrees, and topology is examined after the coordinates
  // have passed.
  QDB_TRY(shape_check_coordinates(*projected, 2, false));
  return validate_topology(*projected);
}

}  // namespace qdb
