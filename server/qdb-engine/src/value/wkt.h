// wkt.h: well-known text of spatial values. Thread-safe; every call works on
// its own output.
#pragma once

#include <string>

#include "value/spatial_value.h"

namespace qdb {

// The shape as WKT, without SRID or domain: "POINT (1 2)", "LINESTRING Z (...)",
// "POLYGON ((...), (...))", "MULTIPOINT ((1 2), EMPTY)", "GEOMETRYCOLLECTION
// EMPTY"... Ordinates are in the float text form, zero of either sign as 0.
// Values are valid by construction; should the bytes be damaged anyway, the
// text is "GEOMETRYCOLLECTION EMPTY" rather than anything half-read.
std::string spatial_value_text(const SpatialValue& value);

}  // namespace qdb
