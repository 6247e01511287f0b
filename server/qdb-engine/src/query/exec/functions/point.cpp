#include "query/exec/functions/point.h"

namespace qdb::exec {
namespace {

Value coordinate(const GeoPoint& p, std::size_t i) {
  return i < p.coords.size() ? Value::float64(p.coords[i]) : Value();
}

}  // namespace

Value point_field(const GeoPoint& p, std::string_view key) {
  if (key == "x" || key == "longitude") return coordinate(p, 0);
  if (key == "y" || key == "latitude") return coordinate(p, 1);
  if (key == "z" || key == "height") return coordinate(p, 2);
  if (key == "srid") return Value::integer(p.srid);
  if (key == "crs") return Value::string(crs_name(p.srid));
  return Value();
}

}  // namespace qdb::exec
