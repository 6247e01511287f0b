/*
 * Joins a spatial value's common entries and its WKB bytes in one map.
 */
#include "spatial/spatial_map.h"

#include "value/spatial_json.h"

namespace qdb {

Value spatial_value_map(const SpatialValue& s) {
  ValueMap m = spatial_value_common_entries(s);
  m.set("wkb", Value::bytes(s.wkb));
  return Value::map(std::move(m));
}

}  // namespace qdb
