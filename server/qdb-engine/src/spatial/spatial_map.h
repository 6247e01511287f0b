// spatial_map.h: the map envelope that stands for a spatial value where a
// consumer has no spatial type of its own (the wire, map conversions).
// Pure function; thread-safe.
#pragma once

#include "value/spatial_value.h"
#include "value/value.h"

namespace qdb {

// {"$qdbType": "spatial", "domain", "layout": "XY"/"XYZ", "model":
// "planar"/"greatCircle", "srid", "version": 1, "wkb": the shared bytes}.
Value spatial_value_map(const SpatialValue& s);

}  // namespace qdb
