#include "spatial/chart.h"

#include <bit>
#include <cmath>
#include <unordered_map>

#include "spatial/measures.h"

namespace qdb {

double wrap_degrees(double angle) {
  double r = std::fmod(angle, 360.0);
  if (r > 180) r -= 360;
  if (r < -180) r += 360;
  return r;
}

std::pair<double, double> sincos_degrees(double angle) {
  const double d = wrap_degrees(angle);
  if (d == 0) return {0.0, 1.0};
  if (d == 90) return {1.0, 0.0};
  if (d == -90) return {-1.0, 0.0};
  if (d == 180 || d == -180) return {0.0, -1.0};
  const double r = d * kDegreesToRadians;
  return {std::sin(r), std::cos(r)};
}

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

// Plane points compared bit for bit, -0 taken as +0.
struct PlaneKey {
  std::uint64_t u, v;
  bool operator==(const PlaneKey&) const = default;
};
struct PlaneKeyHash {
  std::size_t operator()(const PlaneKey& k) const { return std::hash<std::uint64_t>()(k.u * 0x9E3779B97F4A7C15ULL ^ k.v); }
};
std::uint64_t key_bits(double d) { return std::bit_cast<std::uint64_t>(d == 0 ? 0.0 : d); }

class Projector {
 public:
  explicit Projector(const Chart& chart) : chart_(chart) {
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
    const double source_lon = canonical_longitude(c.x, c.y);
    const double source_lat = c.y;
    const auto [sp, cp] = sincos_degrees(c.y);
    const auto [sd, cd] = sincos_degrees(c.x - chart_.lon0);
    const double m = cp * cos_lat0_ * cd + sp * sin_lat0_;
    if (m <= 1e-8) {
      outside_ = true;
      return;
    }
    const double u = chart_.lat0 != 0 ? cp * sd / m : sd / cd;
    const double v = (sp * cos_lat0_ - sin_lat0_ * cp * cd) / m;
    c.x = u;
    c.y = v;
    const auto [it, fresh] = landed_.try_emplace(PlaneKey{key_bits(u), key_bits(v)}, source_lon, source_lat);
    if (!fresh) {
      if (!(it->second.first == source_lon) || !(it->second.second == source_lat)) collapse_ = true;
      it->second = {source_lon, source_lat};
    }
  }

  const Chart& chart_;
  double sin_lat0_ = 0, cos_lat0_ = 1;
  bool outside_ = false;
  bool collapse_ = false;
  std::unordered_map<PlaneKey, std::pair<double, double>, PlaneKeyHash> landed_;
};

}  // namespace

Result<Shape> project_to_chart(const Chart& chart, const Shape& shape) {
  Shape out = shape;
  Projector p(chart);
  p.project(out);
  QDB_TRY(p.outcome());
  return out;
}

Result<std::pair<Shape, Shape>> project_to_chart(const Chart& chart, const Shape& first, const Shape& second) {
  std::pair<Shape, Shape> out{first, second};
  Projector p(chart);
  p.project(out.first);
  p.project(out.second);
  QDB_TRY(p.outcome());
  return out;
}

Shape unproject_from_chart(const Chart& chart, const Shape& shape) {
  Shape out = shape;
  for_each_coord(out, [&](Coord& c) {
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
