/*
 * Judges shape trees by recursion over their members and words the spatial errors.
 * shape_check_coordinates is the full check: it rejects a dimension count other than 2 or 3, walks
 * the tree for the coordinate count and bad ordinates, and only then starts the structural walk.
 * That order matters, since the structural tests compare positions with ==, which a NaN never
 * satisfies. One counter, passed by reference, runs through the structural walk, so the component
 * limit holds for the whole tree and not per branch.
 */
#include "value/shape.h"

#include <cmath>

#include <fmt/format.h>

namespace qdb {

const char* spatial_error_kind_name(SpatialErrorKind kind) {
  // Indexed by the enum's value, so the order must follow SpatialErrorKind exactly; a kind added
  // there needs its name at the same place here.
  static constexpr const char* kNames[] = {
      "InvalidGeoJSON",    "InvalidWkb",  "InvalidText",     "InvalidGeometry",      "InvalidOptions",
      "InvalidArgument",   "LimitExceeded", "DimensionMismatch", "CrsMismatch",        "DomainMismatch",
      "UnsupportedCrs",    "UnsupportedDimension", "UnsupportedOperation", "TypeMismatch", "NumericalFailure",
  };
  return kNames[static_cast<unsigned>(kind)];
}

EngineError spatial_error(SpatialErrorKind kind, std::string_view message) {
  return EngineError::query(fmt::format("Spatial.{}: {}", spatial_error_kind_name(kind), message));
}

bool shape_is_empty(const Shape& shape) {
  switch (shape.kind) {
    case Shape::Kind::Point: return !shape.point.has_value();
    case Shape::Kind::LineString: return shape.line.empty();
    case Shape::Kind::Polygon: return shape.rings.empty();
    case Shape::Kind::Collection:
      // A collection of nothing but empty points counts as empty, as does one without members.
      for (const auto& m : shape.members) {
        if (!shape_is_empty(m)) return false;
      }
      return true;
  }
  return true;
}

int shape_dimension(const Shape& shape) {
  if (shape.kind == Shape::Kind::Collection) {
    // Starts at -1 so that empty members never raise the result: a point, an empty polygon and a
    // line give max(0, -1, 1) = 1.
    int d = -1;
    for (const auto& m : shape.members) d = std::max(d, shape_dimension(m));
    return d;
  }
  if (shape_is_empty(shape)) return -1;
  return shape.kind == Shape::Kind::Point ? 0 : shape.kind == Shape::Kind::LineString ? 1 : 2;
}

namespace {

// The walk adds to count and sets bad in the caller's own variables but never resets them, so the
// caller must initialise both.
struct CoordWalk {
  unsigned dimensions;
  bool geographic;
  std::uint64_t& count;
  bool& bad;

  void visit(const Coord& c) {
    ++count;
    const bool finite = std::isfinite(c.x) && std::isfinite(c.y) && (dimensions == 2 || std::isfinite(c.z));
    // Written so that a NaN fails the range tests as well.
    if (!finite || (geographic && !(std::fabs(c.x) <= 180 && std::fabs(c.y) <= 90))) bad = true;
  }
  void walk(const Shape& s) {
    switch (s.kind) {
      case Shape::Kind::Point:
        if (s.point) visit(*s.point);
        break;
      case Shape::Kind::LineString:
        for (const auto& c : s.line) visit(c);
        break;
      case Shape::Kind::Polygon:
        for (const auto& ring : s.rings) {
          for (const auto& c : ring) visit(c);
        }
        break;
      case Shape::Kind::Collection:
        for (const auto& m : s.members) walk(m);
        break;
    }
  }
};

bool same_xy(const Coord& a, const Coord& b) { return a.x == b.x && a.y == b.y; }

// Whether the positions hold at least `needed` distinct XY positions; stops as
// soon as they do.
bool has_distinct_xy(const std::vector<Coord>& cs, std::size_t needed) {
  // Holds fewer than needed entries while the loop runs, so a position meets at most needed - 1
  // comparisons and a long line stays linear.
  std::vector<const Coord*> seen;
  for (const auto& c : cs) {
    bool fresh = true;
    for (const auto* s : seen) {
      if (same_xy(*s, c)) {
        fresh = false;
        break;
      }
    }
    if (fresh) {
      seen.push_back(&c);
      if (seen.size() >= needed) return true;
    }
  }
  return false;
}

}  // namespace

void check_coordinates(const Shape& shape, unsigned dimensions, bool geographic, std::uint64_t& count, bool& bad) {
  CoordWalk{dimensions, geographic, count, bad}.walk(shape);
}

Result<void> shape_check_coordinates(const Shape& shape, unsigned dimensions, bool geographic) {
  if (dimensions != 2 && dimensions != 3) {
    return Unexpected(spatial_error(SpatialErrorKind::UnsupportedDimension, "only XY and XYZ are supported"));
  }
  std::uint64_t count = 0;
  bool bad = false;
  check_coordinates(shape, dimensions, geographic, count, bad);
  // The limit is tested first, so a shape that breaks both rules reports LimitExceeded.
  if (count > kMaxShapeCoordinates) return Unexpected(spatial_error(SpatialErrorKind::LimitExceeded, "coordinate count"));
  if (bad) {
    return Unexpected(spatial_error(SpatialErrorKind::InvalidGeometry, "non-finite or out-of-range coordinate"));
  }
  std::uint32_t counter = 0;
  return shape_check_structure(shape, 0, counter, dimensions);
}

Result<void> shape_check_structure(const Shape& shape, std::uint32_t depth, std::uint32_t& counter,
                                   unsigned dimensions) {
  ++counter;
  if (depth > kMaxShapeDepth || counter > kMaxShapeComponents) {
    return Unexpected(spatial_error(SpatialErrorKind::LimitExceeded, "component count or nesting depth"));
  }
  switch (shape.kind) {
    case Shape::Kind::Point: return {};
    case Shape::Kind::LineString:
      // An empty line passes; a single position, or one XY repeated with different z, does not.
      if (!shape.line.empty() && !has_distinct_xy(shape.line, 2)) {
        return Unexpected(spatial_error(SpatialErrorKind::InvalidGeometry, "line needs two distinct XY positions"));
      }
      return {};
    case Shape::Kind::Polygon:
      for (const auto& ring : shape.rings) {
        // Rings count as components too: a polygon with a shell and two holes adds 4, one for
        // itself and three for its rings.
        if (++counter > kMaxShapeComponents) return Unexpected(spatial_error(SpatialErrorKind::LimitExceeded, "ring count"));
        // The size test comes first, since front and back need a ring that is not empty.
        const bool closed = ring.size() >= 4 && same_xy(ring.front(), ring.back()) &&
                            (dimensions == 2 || ring.front().z == ring.back().z);
        if (!closed) {
          return Unexpected(spatial_error(SpatialErrorKind::InvalidGeometry,
                                          "polygon ring must be closed with at least four positions"));
        }
        // A, B, B, A is closed and long enough but has only two distinct positions, so it stops
        // here.
        if (!has_distinct_xy(ring, 3)) {
          return Unexpected(spatial_error(SpatialErrorKind::InvalidGeometry, "ring needs three distinct XY positions"));
        }
      }
      return {};
    case Shape::Kind::Collection: {
      if (shape.collection < kMultiPoint || shape.collection > kGeometryCollection) {
        return Unexpected(spatial_error(SpatialErrorKind::InvalidGeometry, "unknown collection type"));
      }
      static constexpr Shape::Kind kMemberKind[] = {Shape::Kind::Point, Shape::Kind::LineString, Shape::Kind::Polygon};
      for (const auto& m : shape.members) {
        // The range test above keeps the index inside the table: codes 4, 5 and 6 become 0, 1 and
        // 2, while 7 accepts any member kind without reaching the lookup.
        if (shape.collection != kGeometryCollection && m.kind != kMemberKind[shape.collection - kMultiPoint]) {
          return Unexpected(spatial_error(SpatialErrorKind::InvalidGeometry, "wrong multipart child type"));
        }
        QDB_TRY(shape_check_structure(m, depth + 1, counter, dimensions));
      }
      return {};
    }
  }
  return {};
}

}  // namespace qdb
