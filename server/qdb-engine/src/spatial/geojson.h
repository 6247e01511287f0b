// geojson.h: RFC 7946 geometry objects. The import reads JSON text with its
// own strict reader (byte, depth and token budgets, duplicate members
// refused) or takes a decoded map, bounds the decoded size, reads one
// geometry object into a shape and builds the value at SRID 4326 or 4979.
// The export writes lon/lat values as a map with RFC 7946 ring orientation.
// Pure functions; thread-safe. The text reader recurses up to 137 levels, so
// callers on small stacks give it at least 1 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "value/shape.h"
#include "value/spatial_value.h"
#include "value/value.h"

namespace qdb {

inline constexpr std::size_t kMaxGeoJsonBytes = 16777216;
inline constexpr std::size_t kMaxGeoJsonDepth = 137;  // a value at this depth is refused
inline constexpr std::size_t kMaxGeoJsonTokens = 4400000;
inline constexpr std::size_t kMaxGeoJsonDecodedSize = 16777216;
inline constexpr std::uint32_t kMaxGeoJsonObjects = 100000;
inline constexpr std::uint32_t kMaxGeoJsonObjectDepth = 33;  // a geometry at this depth is refused

// A String holds JSON text; any other value (normally a Map) is the decoded
// geometry object itself.
Result<SpatialValue> geojson_import(const Value& input, SpatialDomain domain);

// The JSON text of one value and nothing but white space after it.
Result<Value> geojson_parse_text(std::string_view text);

// The budget of a decoded value, whether read from text or handed in.
Result<void> geojson_size_check(const Value& value);

// Values in SRID 4326 or 4979 whose shapes can be written without arc
// subdivision: every geometry-domain value, and geography points.
Result<Value> geojson_export(const SpatialValue& value);
Result<Value> geojson_write(const Shape& shape, std::uint8_t dimensions);

}  // namespace qdb
