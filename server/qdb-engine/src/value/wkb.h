// wkb.h: well-known binary, the canonical encoding of shapes. The reader takes
// WKB or EWKB in either byte order and checks the encoding and the size, depth
// and count limits, nothing more; the writer produces little-endian WKB with
// ISO type codes (EWKB when given an SRID). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "value/shape.h"

namespace qdb {

struct WkbShape {
  Shape shape;
  std::uint8_t dimensions = 2;        // 2 for XY, 3 for XYZ
  std::optional<std::int32_t> srid;  // embedded by an EWKB node, never negative
};

Result<WkbShape> wkb_read(std::span<const std::uint8_t> bytes);

// Appends the shape; NaN ordinates are written as the one quiet NaN and -0.0
// as +0.0, an empty point as NaN ordinates.
void wkb_write(const Shape& shape, std::uint8_t dimensions, std::optional<std::int32_t> srid,
               std::vector<std::uint8_t>& out);

}  // namespace qdb
