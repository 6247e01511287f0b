// point.h: the POINT value: point() from a map, distance() between two
// points, and the fields property access reads.
#pragma once

#include <string_view>

#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

// "x"/"longitude", "y"/"latitude", "z"/"height" (null with two coordinates)
// as Floats, "srid" as an Int, "crs" as the name of the coordinate system
// ("unknown" for other SRIDs); null for any other key.
Value point_field(const GeoPoint& p, std::string_view key);

// point({x, y[, z]}) or point({longitude, latitude[, height]}), with an
// optional srid (any INTEGER, taken as is) or crs name; null for null.
Result<Value> make_point(const Value& arg);
// The distance of two POINTs (haversine in metres when both are
// geographic); null for anything else, never an error.
Value distance_of_points(const Value& a, const Value& b);

}  // namespace qdb::exec
