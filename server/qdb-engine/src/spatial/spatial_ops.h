// spatial_ops.h: the operations on two spatial values: the named predicates,
// the intersection-matrix text and the overlays. One preparation checks the
// pair and brings both shapes into a plane: geometry shapes as they are,
// geography shapes projected into one shared chart, or settled as apart when
// one lies wholly in the hemisphere opposite the other's chart. Pure;
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "spatial/chart.h"
#include "spatial/planar.h"
#include "value/shape.h"
#include "value/spatial_value.h"

namespace qdb {

struct PreparedPair {
  Shape first;
  Shape second;
  std::optional<Chart> chart;  // set for a charted pair: the shapes are in its plane
  bool separated = false;      // the shapes are as decoded and share no point
};

Result<PreparedPair> spatial_check_compatible(const SpatialValue& a, const SpatialValue& b);

// Names are matched after ASCII lower-casing: intersects, disjoint, touches,
// overlaps, contains, within, covers, coveredby, crosses, equals.
Result<bool> spatial_predicate(const SpatialValue& a, std::string_view name, const SpatialValue& b);
// The name already lower-cased and known.
bool predicate_from_matrix(std::string_view name, const IntersectionMatrix& matrix, int dimension_a, int dimension_b);
// The nine characters II IB IE BI BB BE EI EB EE; planar values only.
Result<std::string> spatial_relate(const SpatialValue& a, const SpatialValue& b);
// union, intersection, difference, symdifference, clip (a polygonal mask).
Result<SpatialValue> spatial_overlay(const SpatialValue& a, std::string_view name, const SpatialValue& b);

}  // namespace qdb
