// shape.h: the in-memory shape tree that spatial code decodes WKB into, the
// spatial error vocabulary, and the coordinate and structural checks every
// shape passes before it becomes a value. Shapes are plain owned data; the
// checks are pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qdb {

// Three ordinates always; in XY shapes z is carried along without meaning.
struct Coord {
  double x = 0;
  double y = 0;
  double z = 0;
};

struct Shape {
  enum class Kind : std::uint8_t { Point, LineString, Polygon, Collection };

  Kind kind = Kind::Point;
  std::optional<Coord> point;             // Point; none for POINT EMPTY
  std::vector<Coord> line;                // LineString
  std::vector<std::vector<Coord>> rings;  // Polygon: the shell, then the holes
  std::uint32_t collection = 0;           // Collection: the WKB code 4..7
  std::vector<Shape> members;             // Collection
};

// Collection kinds, by their WKB codes.
inline constexpr std::uint32_t kMultiPoint = 4;
inline constexpr std::uint32_t kMultiLineString = 5;
inline constexpr std::uint32_t kMultiPolygon = 6;
inline constexpr std::uint32_t kGeometryCollection = 7;

// Limits every spatial value keeps.
inline constexpr std::size_t kMaxWkbBytes = 16777216;
inline constexpr std::uint32_t kMaxShapeDepth = 32;  // the root is depth 0
inline constexpr std::uint32_t kMaxShapeComponents = 100000;
inline constexpr std::uint32_t kMaxShapeCoordinates = 1000000;

enum class SpatialErrorKind : std::uint8_t {
  InvalidGeoJSON,
  InvalidWkb,
  InvalidText,
  InvalidGeometry,
  InvalidOptions,
  InvalidArgument,
  LimitExceeded,
  DimensionMismatch,
  CrsMismatch,
  DomainMismatch,
  UnsupportedCrs,
  UnsupportedDimension,
  UnsupportedOperation,
  TypeMismatch,
  NumericalFailure,
};

const char* spatial_error_kind_name(SpatialErrorKind kind);

// The Query error whose text is "Spatial.{kind}: {message}".
EngineError spatial_error(SpatialErrorKind kind, std::string_view message);

bool shape_is_empty(const Shape& shape);
// Point 0, line 1, polygon 2, -1 when empty; a collection takes its largest.
int shape_dimension(const Shape& shape);

// Counts every position (walk order, empty points skipped) into `count` and
// sets `bad` for one whose first `dimensions` ordinates are not all finite or,
// when geographic, whose longitude or latitude is out of range.
void check_coordinates(const Shape& shape, unsigned dimensions, bool geographic, std::uint64_t& count, bool& bad);

// Finite ordinates (and longitude/latitude ranges when geographic), the
// coordinate limit, then the structural check.
Result<void> shape_check_coordinates(const Shape& shape, unsigned dimensions, bool geographic);
// Depth and component limits, lines of two distinct positions, closed rings of
// three distinct positions, multipart members of the right kind. Callers start
// at depth 0 with a counter of 0.
Result<void> shape_check_structure(const Shape& shape, std::uint32_t depth, std::uint32_t& counter,
                                   unsigned dimensions);

}  // namespace qdb
