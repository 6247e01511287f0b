// measures.h: whole-shape walks: bounding boxes, longitude ranges, the planar
// exponent range, longitude canonicalisation and shifts, unit vectors, the
// common-meridian and opposite-hemisphere tests. Every walk visits the
// coordinates depth first in stored order (a polygon's closing positions
// included, empty points skipped). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "spatial/chart.h"
#include "value/shape.h"

namespace qdb {

struct BoundingBox {
  double min_x, min_y, max_x, max_y;
};

// Widens the caller's seed by every x and y; a NaN ordinate widens nothing.
void shape_bbox(const Shape& shape, BoundingBox& box);
void longitude_range(const Shape& shape, double& least, double& greatest);

// Whether an x or y lies beyond 1e100 in magnitude, or is non-zero below 1e-100.
bool outside_exponent_range(const Shape& shape);

void canonicalise_coordinates(Shape& shape);
// Subtracts k times 360 from every x.
void shift_longitudes(Shape& shape, std::int32_t k);
void collect_unit_vectors(const Shape& shape, std::vector<Vec3>& out);

// Run over one or more shapes with one state; `meridian()` is the one
// longitude of every non-polar coordinate, or none.
class CommonMeridian {
 public:
  void walk(const Shape& shape);
  std::optional<double> meridian() const;

 private:
  std::optional<double> last_;
  bool one_ = true;
};

// Whether the shape has a coordinate and every one lies strictly in the
// hemisphere opposite w.
bool lies_opposite(const Vec3& w, const Shape& shape);

// Calls f on every coordinate in walk order.
template <class F>
void for_each_coord(const Shape& shape, F&& f) {
  switch (shape.kind) {
    case Shape::Kind::Point:
      if (shape.point) f(*shape.point);
      break;
    case Shape::Kind::LineString:
      for (const Coord& c : shape.line) f(c);
      break;
    case Shape::Kind::Polygon:
      for (const auto& ring : shape.rings) {
        for (const Coord& c : ring) f(c);
      }
      break;
    case Shape::Kind::Collection:
      for (const Shape& m : shape.members) for_each_coord(m, f);
      break;
  }
}
template <class F>
void for_each_coord(Shape& shape, F&& f) {
  switch (shape.kind) {
    case Shape::Kind::Point:
      if (shape.point) f(*shape.point);
      break;
    case Shape::Kind::LineString:
      for (Coord& c : shape.line) f(c);
      break;
    case Shape::Kind::Polygon:
      for (auto& ring : shape.rings) {
        for (Coord& c : ring) f(c);
      }
      break;
    case Shape::Kind::Collection:
      for (Shape& m : shape.members) for_each_coord(m, f);
      break;
  }
}

}  // namespace qdb
