// geography_geojson.h: geographic shapes made fit for GeoJSON, whose segments
// are straight in longitude/latitude. Every great-circle arc is split until a
// conservative bound on its distance from the chord (which shrinks with the
// square of the arc's length) is within the budget,
// longitudes are unwrapped so no step jumps by more than 180 degrees, and the
// unwrapped shape is cut into 360-degree windows by the planar overlay and
// shifted back into [-180, 180]. Lossy; polar loops are refused. Pure;
// thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "value/shape.h"

namespace qdb {

inline constexpr std::uint32_t kMaxGeoJsonLinearisedPositions = 4096;
inline constexpr int kMaxGeoJsonSubdivisionDepth = 32;

// The arcs linearised, same kinds and nesting; `counter` counts the added
// positions of the whole export.
Result<Shape> geography_geojson_export(const Shape& shape, std::uint32_t& counter, double max_deviation_metres);
Result<std::vector<Coord>> linearise_path(const std::vector<Coord>& path, std::uint32_t& counter,
                                          double max_deviation_metres);
// Appends the positions that replace the arc from a to b, ending with b.
Result<void> geography_geojson_lines(Coord a, const Coord& b, int depth, std::uint32_t& counter,
                                     double max_deviation_metres, std::vector<Coord>& out);
Result<Shape> cut_at_antimeridian(const Shape& shape);

}  // namespace qdb
