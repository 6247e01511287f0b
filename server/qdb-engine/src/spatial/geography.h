// geography.h: the chart of geographic shapes and the checks that need no
// planar kernel. Geographic shapes join positions by minor great-circle arcs;
// every operation on them runs on one gnomonic chart whose open hemisphere
// holds all the positions involved, and inputs that fit no such hemisphere are
// refused rather than approximated. Pure functions; thread-safe.
#pragma once

#include "spatial/chart.h"
#include "value/shape.h"

namespace qdb {

// A unit vector is inside a centre's open hemisphere when its dot product
// with the centre exceeds this.
inline constexpr double kHemisphereMargin = 1e-8;

// One chart for the positions of both shapes (longitude/latitude, XY); for one
// shape pass an empty collection as the second. Fails with UnsupportedOperation
// when no open hemisphere holds them all.
Result<Chart> choose_chart(const Shape& first, const Shape& second);

// Refuses the first edge of a line or ring whose ends are antipodal: the arc
// between them is not unique.
Result<void> check_antipodal_edges(const Shape& shape);

// The topology check of a geographic shape: antipodal edges refused, then a
// line, polygon or multipolygon validated whole on its chart; the members of
// other collections one by one, each on its own chart.
Result<void> validate_geography(const Shape& shape);

}  // namespace qdb
