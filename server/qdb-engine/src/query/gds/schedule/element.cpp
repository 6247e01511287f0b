/*
 * Maps a caller's value to a node or plain value, then to a text key whose first letter keeps
 * nodes and values apart.
 */
#include "query/gds/schedule/element.h"

#include <fmt/format.h>

namespace qdb {

ScheduleElement normalise_element(const Value& v) {
  if (v.is(Value::Kind::Map)) {
    const ValueMap& m = v.as_map();
    const Value* id = m.find("_id");
    if (m.find("_labels") != nullptr && m.find("_type") == nullptr && id != nullptr && id->is(Value::Kind::Int) &&
        id->as_int() >= 0) {
      return ScheduleElement{NodeId(static_cast<std::uint64_t>(id->as_int()))};
    }
  }
  return ScheduleElement{v};
}

std::string element_identity_key(const ScheduleElement& e) {
  if (e.is_node()) return fmt::format("n{}", e.node().value);
  return "v" + e.value().debug_string();
}

std::string value_identity_key(const Value& v) {
  // Int 7 gives "n7" here, equal to node 7's key, while normalise_element alone would keep it a
  // plain value.
  if (v.is(Value::Kind::Int)) return fmt::format("n{}", v.as_int());
  return element_identity_key(normalise_element(v));
}

}  // namespace qdb
