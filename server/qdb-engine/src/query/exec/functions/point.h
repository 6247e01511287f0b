// point.h: the fields of a POINT value as property access reads them.
#pragma once

#include <string_view>

#include "value/value.h"

namespace qdb::exec {

// "x"/"longitude", "y"/"latitude", "z"/"height" (null with two coordinates)
// as Floats, "srid" as an Int, "crs" as the name of the coordinate system
// ("unknown" for other SRIDs); null for any other key.
Value point_field(const GeoPoint& p, std::string_view key);

}  // namespace qdb::exec
