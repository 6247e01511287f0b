/*
 * Builds the map forms of a spatial value: the shared entries are made first, and the JSON form
 * then adds the WKB bytes to that same map as hexadecimal text.
 */
#include "value/spatial_json.h"

#include <string>

#include "text/escape.h"

namespace qdb {

ValueMap spatial_value_common_entries(const SpatialValue& s) {
  // One flag picks both domain and model, so geography always pairs with greatCircle and geometry
  // with planar.
  const bool geography = s.domain == SpatialDomain::Geography;
  ValueMap m;
  m.set("$qdbType", Value::string("spatial"));
  m.set("version", Value::integer(1));
  m.set("domain", Value::string(geography ? "geography" : "geometry"));
  m.set("srid", Value::integer(s.srid));
  m.set("layout", Value::string(s.dimensions == 3 ? "XYZ" : "XY"));
  m.set("model", Value::string(geography ? "greatCircle" : "planar"));
  return m;
}

Value spatial_value_json(const SpatialValue& s) {
  ValueMap m = spatial_value_common_entries(s);
  std::string hex;
  append_hex_lower(s.wkb.bytes(), hex);
  m.set("wkbHex", Value::string(hex));
  return Value::map(std::move(m));
}

}  // namespace qdb
