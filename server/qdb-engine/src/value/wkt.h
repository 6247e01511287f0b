// wkt.h: well-known text of shapes. The reader takes WKT, optionally behind an
// EWKT "SRID=n;" prefix, and checks syntax and the size, depth and count
// limits, nothing more; validity is the value constructor's. The writer gives
// the one canonical text of a shape. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "value/shape.h"
#include "value/spatial_value.h"

namespace qdb {

inline constexpr std::size_t kMaxWktBytes = 16777216;

struct WktShape {
  Shape shape;
  std::uint8_t dimensions = 2;       // 2 for XY, 3 for XYZ
  std::optional<std::int32_t> srid;  // from an EWKT prefix, never negative
};

Result<WktShape> wkt_read(std::string_view text);

// "POINT (1 2)", "LINESTRING Z (0 0 1, 1 1 2)", "MULTIPOINT ((1 2), EMPTY)",
// "GEOMETRYCOLLECTION EMPTY"... Ordinates are the shortest digits that read
// back to the same double, positional, zero of either sign as 0. Shapes reach
// the writer validated, so every ordinate is finite.
std::string wkt_write(const Shape& shape, std::uint8_t dimensions);
void wkt_write(const Shape& shape, std::uint8_t dimensions, std::string& out);
// The text after the keyword (and " Z"): "EMPTY" or the parenthesised body.
// The same text, stopped as soon as out holds more than max_bytes: false then,
// with a prefix in out. Huge shapes never make their whole text.
bool wkt_write_within(const Shape& shape, std::uint8_t dimensions, std::size_t max_bytes, std::string& out);
void wkt_body(const Shape& shape, std::uint8_t dimensions, std::string& out);

// The value's shape as WKT, without SRID or domain. Values are valid by
// construction; should the bytes be damaged anyway, the text is
// "GEOMETRYCOLLECTION EMPTY" rather than anything half-read.
std::string spatial_value_text(const SpatialValue& value);

}  // namespace qdb
