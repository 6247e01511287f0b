/*
 * Maps longitude and latitude in degrees onto a plane touching the unit sphere at a chosen point,
 * and back, by projecting from the sphere's centre. chart_at builds the touching point and its two
 * axes. project_to_chart copies its input and sends every coordinate through one Projector, which
 * notes failures as flags while it works; outcome() is asked once at the end, and a failed copy is
 * dropped. The trigonometry rests on sincos_degrees, which is exact at right angles.
 */
#include "spatial/chart.h"

#include <bit>
#include <cmath>
#include <limits>
#include <math.h>

#include <vector>

#include "spatial/measures.h"

namespace qdb {

// Brings an angle into -180 to 180 with both ends possible: 270 becomes -90, 540 becomes 180 and
// -540 becomes -180.
double wrap_degrees(double angle) {
  double r = std::fmod(angle, 360.0);
  if (r > 180) r -= 360;
  if (r < -180) r += 360;
  return r;
}

std::pair<double, double> sincos_degrees(double angle) {
  const double d = wrap_degrees(angle);
  // Right angles are answered directly, since 90 degrees converted to radians is rounded and its
  // cosine would come out tiny but not zero.
  if (d == 0) return {0.0, 1.0};
  if (d == 90) return {1.0, 0.0};
  if (d == -90) return {-1.0, 0.0};
  if (d == 180 || d == -180) return {0.0, -1.0};
  double sine, cosine;
  ::sincos(d * kDegreesToRadians, &sine, &cosine);
  return {sine, cosine};
}

// Gives one place one longitude: at a pole every longitude means the same point, and 180 is the
// same meridian as -180. Without this, land() would take two spellings of a place for two sources.
double canonical_longitude(double lon, double lat) {
  if (std::fabs(lat) == 90) return 0;
  if (lon == 180) return -180;
  return lon;
}

Vec3 unit_vector(double lon, double lat) {
  if (std::fabs(lat) == 90) return {0.0, 0.0, lat > 0 ? 1.0 : -1.0};
  const auto [sl, cl] = sincos_degrees(lon == 180 ? -180 : lon);
  const auto [sp, cp] = sincos_degrees(lat);
  return {cp * cl, cp * sl, sp};
}

Chart chart_at(double lon0, double lat0) {
  const auto [sl, cl] = sincos_degrees(lon0);
  const auto [sp, cp] = sincos_degrees(lat0);
  Chart c;
  c.origin = unit_vector(lon0, lat0);
  c.east = {-sl, cl, 0.0};
  c.north = {-sp * cl, -sp * sl, cp};
  c.lon0 = lon0;
  c.lat0 = lat0;
  return c;
}

namespace {

std::uint64_t key_bits(double d) { return std::bit_cast<std::uint64_t>(d == 0 ? 0.0 : d); }

// The plane points landed on so far and the source position of the latest
// one on each, keyed by the point's bits (-0 as +0): open addressing in one
// array sized for the positions to come, so a projection allocates once.
class LandedPoints {
 public:
  explicit LandedPoints(std::size_t positions) {
    // Doubling from 16 keeps the size a power of two, which the mask in land() needs, and leaves
    // at least half the slots free: 10 positions get 32. Landing more points than announced could
    // fill the table, and the search for a free slot would then never end.
    std::size_t capacity = 16;
    while (capacity < positions * 2) capacity *= 2;
    slots_.resize(capacity, Slot{0, 0, kEmpty, kEmpty});
  }

  // Records the source of plane point (u, v); true when the point was landed
  // on before from another source.
  bool land(double u, double v, double lon, double lat) {
    const std::uint64_t ku = key_bits(u), kv = key_bits(v);
    std::uint64_t h = (ku * 0x9E3779B97F4A7C15ULL) ^ (kv + 0x632BE59BD9B4E019ULL + (ku >> 7));
    // Round coordinates have zeros in their low bits, and the mask keeps only low bits, so higher
    // ones are folded in.
    h ^= h >> 29;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (std::isnan(s.lon)) {
        s = Slot{ku, kv, lon, lat};
        return false;
      }
      if (s.u == ku && s.v == kv) {
        // The same source landing again, such as the closing point of a ring, is no collision.
        const bool other = !(s.lon == lon) || !(s.lat == lat);
        s.lon = lon;
        s.lat = lat;
        return other;
      }
    }
  }

 private:
  // A free slot holds NaN as its source: a source position is finite.
  static constexpr double kEmpty = std::numeric_limits<double>::quiet_NaN();
  struct Slot {
    std::uint64_t u = 0, v = 0;
    double lon = 0, lat = 0;
  };
  std::vector<Slot> slots_;
};

std::size_t position_count(const Shape& shape) {
  std::size_t n = 0;
  for_each_coord(shape, [&](const Coord&) { ++n; });
  return n;
}

class Projector {
 public:
  // The chart is held by reference and must outlive the projector; positions must cover all shapes
  // it will be given.
  Projector(const Chart& chart, std::size_t positions) : chart_(chart), landed_(positions) {
    std::tie(sin_lat0_, cos_lat0_) = sincos_degrees(chart.lat0);
  }

  void project(Shape& shape) {
    for_each_coord(shape, [&](Coord& c) { project(c); });
  }

  Result<void> outcome() const {
    if (outside_) return Unexpected(spatial_error(SpatialErrorKind::UnsupportedOperation, "coordinate is outside spherical chart"));
    if (collapse_) {
      return Unexpected(spatial_error(SpatialErrorKind::NumericalFailure, "distinct spherical coordinates collapse in projection"));
    }
    return {};
  }

 private:
  void project(Coord& c) {
    // Taken before c is overwritten with plane coordinates.
    const double source_lon = canonical_longitude(c.x, c.y);
    const double source_lat = c.y;
    const auto [sp, cp] = sincos_degrees(c.y);
    const auto [sd, cd] = sincos_degrees(c.x - chart_.lon0);
    // The cosine of the angle between the point and the chart's centre. At 90 degrees or more
    // there is no image on the plane: for a chart at (0,0), the point (90,0) gives 0.
    const double m = cp * cos_lat0_ * cd + sp * sin_lat0_;
    if (m <= 1e-8) {
      outside_ = true;
      return;
    }
    // On an equatorial chart cp cancels out; leaving it out gives points of one meridian exactly
    // the same u.
    const double u = chart_.lat0 != 0 ? cp * sd / m : sd / cd;
    const double v = (sp * cos_lat0_ - sin_lat0_ * cp * cd) / m;
    c.x = u;
    c.y = v;
    if (landed_.land(u, v, source_lon, source_lat)) collapse_ = true;
  }

  const Chart& chart_;
  double sin_lat0_ = 0, cos_lat0_ = 1;
  bool outside_ = false;
  bool collapse_ = false;
  LandedPoints landed_;
};

}  // namespace

Result<Shape> project_to_chart(const Chart& chart, const Shape& shape) {
  Shape out = shape;
  Projector p(chart, position_count(shape));
  p.project(out);
  QDB_TRY(p.outcome());
  return out;
}

Result<std::pair<Shape, Shape>> project_to_chart(const Chart& chart, const Shape& first, const Shape& second) {
  std::pair<Shape, Shape> out{first, second};
  // One projector serves both shapes, so a point of the first that collapses onto a point of the
  // second is caught too.
  Projector p(chart, position_count(first) + position_count(second));
  p.project(out.first);
  p.project(out.second);
  QDB_TRY(p.outcome());
  return out;
}

Shape unproject_from_chart(const Chart& chart, const Shape& shape) {
  Shape out = shape;
  for_each_coord(out, [&](Coord& c) {
    // Walks from the touching point along both axes, then scales back to the sphere. On a chart at
    // (0,0), plane point (1,0) becomes (1,1,0), which is longitude 45, latitude 0.
    const Vec3 p{chart.origin[0] + c.x * chart.east[0] + c.y * chart.north[0],
                 chart.origin[1] + c.x * chart.east[1] + c.y * chart.north[1],
                 chart.origin[2] + c.x * chart.east[2] + c.y * chart.north[2]};
    const double n = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    const double px = p[0] / n, py = p[1] / n, pz = p[2] / n;
    c.x = std::atan2(py, px) * kRadiansToDegrees;
    c.y = std::atan2(pz, std::hypot(px, py)) * kRadiansToDegrees;
    c.z = 0;
  });
  return out;
}

}  // namespace qdb
