#include "spatial/spatial_map.h"

namespace qdb {

Value spatial_value_map(const SpatialValue& s) {
  const bool geography = s.domain == SpatialDomain::Geography;
  ValueMap m;
  m.set("$qdbType", Value::string("spatial"));
  m.set("version", Value::integer(1));
  m.set("domain", Value::string(geography ? "geography" : "geometry"));
  m.set("srid", Value::integer(s.srid));
  m.set("layout", Value::string(s.dimensions == 3 ? "XYZ" : "XY"));
  m.set("model", Value::string(geography ? "greatCircle" : "planar"));
  m.set("wkb", Value::bytes(s.wkb));
  return Value::map(std::move(m));
}

}  // namespace qdb
