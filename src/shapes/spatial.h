// spatial.h: the spatial values of a query result made ready for display.
// A result is scanned once for point structures and spatial envelopes; each
// is read (WKB included) into flat, validated parts within display limits
// far below the engine's, so hostile or huge values cost bounded time and
// memory. Groups, projection, bounds and the details text work on those
// parts only. Pure; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bolt/packstream.h"

namespace qdb::app {

inline constexpr std::size_t kSpatialValueLimit = 2000;
inline constexpr std::size_t kSpatialContainerLimit = 100000;
inline constexpr int kSpatialNestingLimit = 64;
inline constexpr std::size_t kSpatialCoordinateLimit = 50000;
inline constexpr std::size_t kSpatialGeometryLimit = 50000;
inline constexpr int kWkbNestingLimit = 32;
inline constexpr std::size_t kWkbHexDigitLimit = 33'554'432;
inline constexpr std::size_t kProjectedPositionLimit = 200000;
inline constexpr std::size_t kSpatialTextLimit = 12000;

// x, y[, z]; for geography longitude, latitude[, height] in degrees.
using SpatialPosition = std::vector<double>;

struct SpatialPointPart {
  SpatialPosition ordinates;
  bool operator==(const SpatialPointPart&) const = default;
};
struct SpatialLinePart {
  std::vector<SpatialPosition> positions;  // never empty
  bool operator==(const SpatialLinePart&) const = default;
};
struct SpatialPolygonPart {
  // The shell first (never empty), then holes (may be empty); closing
  // positions included.
  std::vector<std::vector<SpatialPosition>> rings;
  bool operator==(const SpatialPolygonPart&) const = default;
};
using SpatialPart = std::variant<SpatialPointPart, SpatialLinePart, SpatialPolygonPart>;

struct SpatialDisplayValue {
  std::string domain;  // "geometry" or "geography"
  std::string layout;  // "XY" or "XYZ"
  std::vector<SpatialPart> parts;  // collections flattened depth first
  std::string label;   // where it was found: "Row 1.n.location"
  std::string kind;    // the outermost shape type: "Point" … "GeometryCollection"
  std::int64_t srid = 0;
};

struct SpatialRows {
  std::vector<SpatialDisplayValue> values;
  std::vector<std::string> messages;  // the truncation notice last
};

struct PlanarProjection {};
struct AzimuthalProjection {
  // Unit vectors on the Earth-centred sphere.
  std::array<double, 3> centre{}, east{}, north{};
};
using SpatialProjection = std::variant<PlanarProjection, AzimuthalProjection>;

struct ProjectedXY {
  double x = 0, y = 0;
  bool operator==(const ProjectedXY&) const = default;
};
struct ProjectedPoint {
  ProjectedXY at;
};
struct ProjectedLine {
  std::vector<ProjectedXY> positions;
};
struct ProjectedPolygon {
  std::vector<std::vector<ProjectedXY>> rings;
};
using ProjectedPart = std::variant<ProjectedPoint, ProjectedLine, ProjectedPolygon>;
// A projected value; the error text when it cannot be drawn.
using ProjectedValue = std::expected<std::vector<ProjectedPart>, std::string>;

struct SpatialBounds {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  bool operator==(const SpatialBounds&) const = default;
};

// Every spatial value of a result, in row, column and nesting order.
SpatialRows spatial_rows(const std::vector<std::string>& columns, const std::vector<bolt::BoltValue::List>& rows);
// "geography · SRID 4326 · XY" for one value.
std::string spatial_group_label(const SpatialDisplayValue& value);
// The distinct group labels in order of first appearance.
std::vector<std::string> spatial_groups(std::span<const SpatialDisplayValue> values);
std::vector<const SpatialDisplayValue*> group_members(std::span<const SpatialDisplayValue> values,
                                                      std::string_view label);
SpatialProjection projection_for(std::span<const SpatialDisplayValue* const> members);
// One position on the plane; an error when it meets the antipode.
std::expected<ProjectedXY, std::string> project_position(const SpatialPosition& position,
                                                         const SpatialProjection& projection);
// `projected` counts positions over one projection run.
ProjectedValue project_value(const SpatialDisplayValue& value, const SpatialProjection& projection,
                             std::size_t& projected);
std::optional<SpatialBounds> projected_bounds(std::span<const ProjectedValue> values);
std::string spatial_text(const SpatialDisplayValue& value);
// "(1.5, -0)": shortest round-trip decimals, never in exponent form.
std::string position_text(std::span<const double> ordinates);

}  // namespace qdb::app
