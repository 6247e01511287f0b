// spatial_make.h: the constructors of spatial values and their other forms.
// Every SpatialValue is built by spatial_value_from_shape from a checked and
// topologically validated shape, so a value's WKB always decodes and agrees
// with its SRID, domain and dimensions; the other entries (WKB, WKT, the map
// envelope, hexadecimal WKB, legacy points) end there. Also the value-side
// services of the spatial index. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "value/shape.h"
#include "value/spatial_value.h"
#include "value/value.h"

namespace qdb {

inline constexpr std::size_t kMaxWkbHexChars = 33554432;

// The SRID (explicit, else the domain's default for the layout) must fix the
// shape's layout and suit the domain; the coordinates and structure must pass
// their checks and the shape its domain's topology validation; the stored WKB
// must stay within its byte limit.
Result<SpatialValue> spatial_value_from_shape(const Shape& shape, SpatialDomain domain,
                                              std::optional<std::int32_t> srid, std::uint8_t dimensions);

// WKB or EWKB input; an embedded SRID must agree with an explicit one.
Result<SpatialValue> spatial_value_from_wkb(std::span<const std::uint8_t> bytes, SpatialDomain domain,
                                            std::optional<std::int32_t> srid);
// WKT or EWKT input, by the same rule.
Result<SpatialValue> spatial_value_from_wkt(std::string_view text, SpatialDomain domain,
                                            std::optional<std::int32_t> srid);

// The stored shape. Values are valid by construction, so this only fails on
// bytes damaged behind the constructor's back, as an internal error.
Result<Shape> spatial_value_shape(const SpatialValue& value);

// The envelope of spatial_value_map or spatial_value_json back to a value;
// nothing but exactly those seven entries is accepted.
Result<SpatialValue> spatial_value_from_map(const Value& value);

// Lower- or upper-case digits, two per byte, within kMaxWkbHexChars.
Result<std::vector<std::uint8_t>> decode_wkb_hex(std::string_view text);

Result<SpatialValue> spatial_from_point(const GeoPoint& point, SpatialDomain domain);
// A non-empty POINT to the legacy point of the same SRID and layout.
Result<GeoPoint> spatial_to_point(const SpatialValue& value);
// The stored shape asked for as a point: its coordinates (two or three)
// with the value's SRID; a type mismatch for any other or an empty shape.
Result<GeoPoint> spatial_value_geometry(const SpatialValue& value);

// ---- Index services ----------------------------------------------------------

struct SpatialIndexBox {
  bool present = false;  // false for an empty shape
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  std::int32_t srid = 0;
  SpatialDomain domain = SpatialDomain::Geometry;
  std::uint8_t dimensions = 2;
};

// Geography values get the whole world: great-circle edges leave the box of
// their positions.
SpatialIndexBox spatial_index_box(const SpatialValue& value);

// The (domain, SRID, dimensions) of the values an index holds.
struct SpatialKind {
  SpatialDomain domain = SpatialDomain::Geometry;
  std::int32_t srid = 0;
  std::uint8_t dimensions = 2;

  auto operator<=>(const SpatialKind&) const = default;
};

Result<void> spatial_index_check_query(const SpatialValue& query, const SpatialKind& stored);

}  // namespace qdb
