// chart.h: degree arithmetic, unit vectors and the gnomonic charts on which
// geographic shapes are computed. A chart is the plane tangent to the sphere
// at its centre; every minor arc inside the open hemisphere around the centre
// projects to a straight segment, so the planar kernel runs on the projection.
// Pure functions and plain values; thread-safe.
#pragma once

#include <array>
#include <utility>

#include "value/shape.h"

namespace qdb {

using Vec3 = std::array<double, 3>;

inline constexpr double kDegreesToRadians = 0.017453292519943295;
inline constexpr double kRadiansToDegrees = 57.29577951308232;

// The angle in [-180, 180]; 180 and -180 keep their sign, 540 gives 180.
double wrap_degrees(double angle);
// Sine and cosine of an angle in degrees, exact at right angles and at the
// antimeridian.
std::pair<double, double> sincos_degrees(double angle);
// 0 at the poles, -180 for 180, else the longitude unchanged.
double canonical_longitude(double lon, double lat);
// Right-handed: x toward (0, 0), y toward (90, 0), z toward the north pole.
Vec3 unit_vector(double lon, double lat);

struct Chart {
  Vec3 origin{1, 0, 0};  // the centre's unit vector
  Vec3 east{0, 1, 0};    // (-sin lon0, cos lon0, 0)
  Vec3 north{0, 0, 1};   // (-sin lat0 cos lon0, -sin lat0 sin lon0, cos lat0)
  double lon0 = 0;
  double lat0 = 0;
};

// The chart centred at the position, in degrees.
Chart chart_at(double lon0, double lat0);

// The shape with every longitude/latitude replaced by its plane coordinates
// (u, v); z is kept. Fails when a coordinate is not strictly inside the
// chart's hemisphere, or when two distinct positions land on one point. The
// pair form projects both shapes against one record of landed points.
Result<Shape> project_to_chart(const Chart& chart, const Shape& shape);
Result<std::pair<Shape, Shape>> project_to_chart(const Chart& chart, const Shape& first, const Shape& second);
// The inverse projection: longitudes in (-180, 180], z set to 0.
Shape unproject_from_chart(const Chart& chart, const Shape& shape);

}  // namespace qdb
