// spatial_value.h: the shape value that Value::Spatial carries. The shape is
// held as WKB bytes, validated when the value is built; its meaning belongs to
// the spatial code.
#pragma once

#include <cstdint>

#include "value/shared.h"

namespace qdb {

enum class SpatialDomain : std::uint8_t { Geometry = 0, Geography = 1 };

struct SpatialValue {
  SpatialDomain domain = SpatialDomain::Geometry;
  std::int32_t srid = 0;
  std::uint8_t dimensions = 2;  // 2 for XY, 3 for XYZ
  SharedBytes wkb;

  bool operator==(const SpatialValue&) const = default;
};

}  // namespace qdb
