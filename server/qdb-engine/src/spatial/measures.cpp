/*
 * Each walk hands for_each_coord a lambda that folds coordinates into the caller's accumulators, a
 * local flag or the object's state, or rewrites them in place. Caller-supplied bounds and vectors
 * are never reset, so calls over several shapes accumulate. Minima need seeding high and maxima
 * low.
 */
#include "spatial/measures.h"

#include <cmath>

namespace qdb {

void shape_bbox(const Shape& shape, BoundingBox& box) {
  for_each_coord(shape, [&](const Coord& c) {
    if (!std::isnan(c.x)) {
      box.min_x = std::min(box.min_x, c.x);
      box.max_x = std::max(box.max_x, c.x);
    }
    if (!std::isnan(c.y)) {
      box.min_y = std::min(box.min_y, c.y);
      box.max_y = std::max(box.max_y, c.y);
    }
  });
}

void longitude_range(const Shape& shape, double& least, double& greatest) {
  for_each_coord(shape, [&](const Coord& c) {
    if (std::isnan(c.x)) return;
    least = std::min(least, c.x);
    greatest = std::max(greatest, c.x);
  });
}

bool outside_exponent_range(const Shape& shape) {
  bool outside = false;
  const auto test = [&](double v) {
    const double a = std::fabs(v);
    // Zero passes, infinity counts as outside, and NaN fails both comparisons, so it does not.
    if (a > 1e100 || (v != 0 && a < 1e-100)) outside = true;
  };
  for_each_coord(shape, [&](const Coord& c) {
    test(c.x);
    test(c.y);
  });
  return outside;
}

void canonicalise_coordinates(Shape& shape) {
  for_each_coord(shape, [](Coord& c) { c.x = canonical_longitude(c.x, c.y); });
}

void shift_longitudes(Shape& shape, std::int32_t k) {
  // With k = 1, 190 becomes -170.
  const double by = static_cast<double>(k) * 360.0;
  for_each_coord(shape, [&](Coord& c) { c.x -= by; });
}

void collect_unit_vectors(const Shape& shape, std::vector<Vec3>& out) {
  for_each_coord(shape, [&](const Coord& c) { out.push_back(unit_vector(c.x, c.y)); });
}

void CommonMeridian::walk(const Shape& shape) {
  for_each_coord(shape, [&](const Coord& c) {
    // At a pole every longitude names the same point.
    if (std::fabs(c.y) == 90) return;
    const double l = c.x == 180 ? -180 : c.x;
    // Comparing neighbours suffices because one_ never returns to true.
    if (last_ && !(*last_ == l)) one_ = false;
    last_ = l;
  });
}

std::optional<double> CommonMeridian::meridian() const {
  if (last_ && one_) return last_;
  return std::nullopt;
}

bool lies_opposite(const Vec3& w, const Shape& shape) {
  bool seen = false, opposite = true;
  for_each_coord(shape, [&](const Coord& c) {
    seen = true;
    const Vec3 u = unit_vector(c.x, c.y);
    // The negated test makes a NaN product count as not opposite.
    if (!(w[0] * u[0] + w[1] * u[1] + w[2] * u[2] < -1e-8)) opposite = false;
  });
  return seen && opposite;
}

}  // namespace qdb
