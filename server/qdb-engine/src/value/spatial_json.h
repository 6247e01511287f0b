// spatial_json.h: the map forms of a spatial value that carry it where the
// consumer has no spatial type of its own. The entries both forms share are
// built here once, so the wire map (spatial/spatial_map.h, which adds the WKB
// bytes) and the JSON map (which adds them as hexadecimal text) cannot drift.
// Pure functions of the value's own fields; thread-safe; never fail.
#pragma once

#include "value/spatial_value.h"
#include "value/value.h"

namespace qdb {

// "$qdbType": "spatial", "version": 1, "domain", "srid", "layout" ("XY" or
// "XYZ") and "model" ("planar" or "greatCircle").
ValueMap spatial_value_common_entries(const SpatialValue& s);

// The common entries and "wkbHex": the WKB bytes as lower-case hexadecimal
// text, ready for a JSON writer.
Value spatial_value_json(const SpatialValue& s);

}  // namespace qdb
