// spatial_make.h: the constructors of spatial values. Every SpatialValue is
// built here from a checked shape, so a value's WKB always decodes and agrees
// with its SRID, domain and dimensions. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "value/shape.h"
#include "value/spatial_value.h"

namespace qdb {

// The SRID (explicit, else the domain's default for the layout) must fix the
// shape's layout and suit the domain; the coordinates and structure must pass
// their checks; the stored WKB must stay within its byte limit.
Result<SpatialValue> spatial_value_from_shape(const Shape& shape, SpatialDomain domain,
                                              std::optional<std::int32_t> srid, std::uint8_t dimensions);

// WKB or EWKB input; an embedded SRID must agree with an explicit one.
Result<SpatialValue> spatial_value_from_wkb(std::span<const std::uint8_t> bytes, SpatialDomain domain,
                                            std::optional<std::int32_t> srid);

}  // namespace qdb
