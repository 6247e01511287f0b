/*
 * Answers named predicates, the matrix text and overlays along one route. spatial_check_compatible
 * refuses unlike pairs, decodes both values and leaves them in one plane or marks them separated;
 * planar_arrangement then cuts the pair, and the intersection matrix or the result polygons are
 * read from that arrangement. Separated pairs are answered without an arrangement, so a caller
 * that can meet one tests the flag first. An overlay of a charted pair is projected back before a
 * new value is built from it.
 */
#include "spatial/spatial_ops.h"

#include <array>
#include <limits>
#include <utility>

#include "spatial/geography.h"
#include "spatial/measures.h"
#include "spatial/spatial_make.h"
#include "util/ascii.h"

namespace qdb {

namespace {

// Compared with names already lower-cased, so entries stay lower-case. A name added here also
// needs its own branch in predicate_from_matrix, which answers false for one it lacks.
constexpr std::array<std::string_view, 10> kPredicates = {"disjoint", "overlaps", "contains", "intersects",
                                                          "touches",  "within",   "covers",   "coveredby",
                                                          "crosses",  "equals"};
constexpr std::array<std::string_view, 5> kOverlays = {"clip", "union", "difference", "intersection",
                                                       "symdifference"};

template <std::size_t N>
bool known(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// Indexes into IntersectionMatrix::cell, so the order is fixed. The first letter is the interior,
// boundary or exterior of the first shape, the second that of the other.
enum Cell { II, IB, IE, BI, BB, BE, EI, EB, EE };

Shape empty_collection() {
  Shape s;
  s.kind = Shape::Kind::Collection;
  s.collection = kGeometryCollection;
  return s;
}

// A node or edge midpoint of an arrangement that the matrix places in or on
// a shape, and a face probe it finds inside one, lie in that shape's box: so
// for shapes whose boxes are apart no cell between interiors and boundaries
// is set.
bool boxes_apart(const Shape& a, const Shape& b) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Both boxes start inside out, so one that no coordinate widens keeps its max of -inf below the
  // other's min and counts as apart. The tests are strict: boxes touching at x = 5 are not apart.
  BoundingBox ba{inf, inf, -inf, -inf}, bb{inf, inf, -inf, -inf};
  shape_bbox(a, ba);
  shape_bbox(b, bb);
  return ba.max_x < bb.min_x || bb.max_x < ba.min_x || ba.max_y < bb.min_y || bb.max_y < ba.min_y;
}

}  // namespace

Result<PreparedPair> spatial_check_compatible(const SpatialValue& a, const SpatialValue& b) {
  if (a.domain != b.domain)
    return Unexpected(spatial_error(SpatialErrorKind::DomainMismatch, "geometry and geography cannot be mixed"));
  if (a.srid != b.srid) return Unexpected(spatial_error(SpatialErrorKind::CrsMismatch, "exact SRIDs must match"));
  if (a.dimensions != b.dimensions)
    return Unexpected(spatial_error(SpatialErrorKind::DimensionMismatch, "coordinate layouts must match"));
  if (a.dimensions != 2)
    return Unexpected(spatial_error(SpatialErrorKind::UnsupportedDimension,
                                    "topology requires XY; call spatial.force2D explicitly"));
  PreparedPair pair;
  pair.first = QDB_TRY(spatial_value_shape(a));
  pair.second = QDB_TRY(spatial_value_shape(b));
  if (a.domain == SpatialDomain::Geometry) return pair;
  // Points and empty shapes have no edges to project, so they keep their own coordinates,
  // canonicalised, and no chart is set.
  if (shape_dimension(pair.first) <= 0 && shape_dimension(pair.second) <= 0) {
    canonicalise_coordinates(pair.first);
    canonicalise_coordinates(pair.second);
    return pair;
  }
  auto both = choose_chart(pair.first, pair.second);
  if (both) {
    auto projected = QDB_TRY(project_to_chart(*both, pair.first, pair.second));
    pair.first = std::move(projected.first);
    pair.second = std::move(projected.second);
    pair.chart = *both;
    return pair;
  }
  // Serves as a partner without coordinates, so that choose_chart fits one shape alone. Both sides
  // are tried, since one shape may have a chart of its own where the other has none.
  const Shape none = empty_collection();
  for (int side = 0; side < 2; ++side) {
    const Shape& alone = side == 0 ? pair.first : pair.second;
    const Shape& other = side == 0 ? pair.second : pair.first;
    auto chart = choose_chart(alone, none);
    if (chart && lies_opposite(chart->origin, other)) {
      pair.separated = true;
      return pair;
    }
  }
  // Neither side proved the pair apart, so the error returned is the one from the shared chart.
  return Unexpected(both.error());
}

bool predicate_from_matrix(std::string_view name, const IntersectionMatrix& m, int da, int db) {
  // A cell holds the dimension of the shared part, negative when there is none; 0 is a shared
  // point and counts as set.
  const auto set = [&](Cell c) { return m.cell[c] >= 0; };
  const bool intersects = set(II) || set(IB) || set(BI) || set(BB);
  if (name == "intersects") return intersects;
  if (name == "disjoint") return !intersects;
  if (name == "touches") return !set(II) && intersects;
  if (name == "within") return set(II) && !set(IE) && !set(BE);
  // Accepts any contact where within needs II: a segment lying along a polygon's edge has IB but
  // not II, so it is covered by the polygon yet not within it.
  if (name == "coveredby") return intersects && !set(IE) && !set(BE);
  if (name == "contains") return set(II) && !set(EI) && !set(EB);
  if (name == "covers") return intersects && !set(EI) && !set(EB);
  if (name == "crosses") {
    // Two lines cross when their interiors share points only; a shared stretch gives II = 1, which
    // is a case for overlaps.
    if (da == 1 && db == 1) return m.cell[II] == 0;
    if (da < db) return set(II) && set(IE);
    if (da > db) return set(II) && set(EI);
    return false;
  }
  if (name == "overlaps") return da == db && da >= 0 && m.cell[II] == da && set(IE) && set(EI);
  if (name == "equals") return !set(IE) && !set(BE) && !set(EI) && !set(EB);
  return false;
}

Result<bool> spatial_predicate(const SpatialValue& a, std::string_view name, const SpatialValue& b) {
  const std::string lower = ascii_lower(name);
  if (!known(kPredicates, lower)) return Unexpected(spatial_error(SpatialErrorKind::UnsupportedOperation, lower));
  const PreparedPair pair = QDB_TRY(spatial_check_compatible(a, b));
  if (pair.separated) return lower == "disjoint";
  if (lower == "intersects" || lower == "disjoint") {
    // The exact sweep's "they meet" is one the matrix always shares: every
    // point it finds becomes a node on both shapes. Its "apart" the matrix
    // can contradict, since rounded crossings and midpoints place nodes and
    // edges, so that answer is taken only for shapes whose boxes are apart;
    // the others are decided by the matrix, as relate and the rest are.
    if (QDB_TRY(planar_intersects(pair.first, pair.second))) return lower == "intersects";
    if (boxes_apart(pair.first, pair.second)) return lower == "disjoint";
  }
  const Arrangement arrangement = QDB_TRY(planar_arrangement(pair.first, pair.second));
  return predicate_from_matrix(lower, intersection_matrix(arrangement), shape_dimension(pair.first),
                               shape_dimension(pair.second));
}

Result<std::string> spatial_relate(const SpatialValue& a, const SpatialValue& b) {
  // Only the first domain is looked at here; a geography second argument to a geometry first fails
  // as a domain mismatch in the check below.
  if (a.domain == SpatialDomain::Geography)
    return Unexpected(spatial_error(SpatialErrorKind::UnsupportedOperation, "DE-9IM strings are planar only"));
  const PreparedPair pair = QDB_TRY(spatial_check_compatible(a, b));
  const Arrangement arrangement = QDB_TRY(planar_arrangement(pair.first, pair.second));
  return matrix_text(intersection_matrix(arrangement));
}

Result<SpatialValue> spatial_overlay(const SpatialValue& a, std::string_view name, const SpatialValue& b) {
  std::string lower = ascii_lower(name);
  if (!known(kOverlays, lower)) return Unexpected(spatial_error(SpatialErrorKind::UnsupportedOperation, lower));
  // The mask is tested before the pair, so a line given as mask is a type mismatch even when the
  // SRIDs differ too.
  if (lower == "clip") {
    const Shape mask = QDB_TRY(spatial_value_shape(b));
    const bool polygonal = mask.kind == Shape::Kind::Polygon ||
                           (mask.kind == Shape::Kind::Collection && mask.collection == kMultiPolygon);
    if (!polygonal) return Unexpected(spatial_error(SpatialErrorKind::TypeMismatch, "clip mask must be polygonal"));
    lower = "intersection";
  }
  PreparedPair pair = QDB_TRY(spatial_check_compatible(a, b));
  Shape result;
  if (pair.separated) {
    if (lower == "intersection") {
      result = empty_collection();
    } else if (lower == "difference") {
      result = std::move(pair.first);
    } else {
      // Union and symmetric difference of shapes that share nothing are both shapes together; a
      // lone non-empty one is returned as itself, not as a collection of one.
      std::vector<Shape> members;
      members.push_back(std::move(pair.first));
      members.push_back(std::move(pair.second));
      drop_empty_members(members);
      if (members.size() == 1) {
        result = std::move(members[0]);
      } else {
        result = empty_collection();
        result.members = std::move(members);
      }
    }
  } else {
    const Arrangement arrangement = QDB_TRY(planar_arrangement(pair.first, pair.second));
    result = QDB_TRY(planar_polygons(arrangement, lower));
    if (pair.chart) result = unproject_from_chart(*pair.chart, result);
  }
  return spatial_value_from_shape(result, a.domain, a.srid, a.dimensions);
}

}  // namespace qdb
