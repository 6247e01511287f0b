#include "query/exec/property_values.h"

#include "query/exec/element_map.h"
#include "query/exec/value_compare.h"
#include "value/column_type.h"

namespace qdb::exec {
namespace {

// "node" or "relationship" for a map that readers take for an element.
const char* element_kind(const ValueMap& m) {
  const Value* id = m.find(kIdKey);
  if (id == nullptr || !id->is(Value::Kind::Int)) return nullptr;
  if (const Value* labels = m.find(kLabelsKey); labels != nullptr && labels->is(Value::Kind::List)) return "node";
  if (m.find(kStartKey) != nullptr && m.find(kEndKey) != nullptr && m.find(kTypeKey) != nullptr) {
    return "relationship";
  }
  return nullptr;
}

// The kind of the first element found in `v` or below it; values nest at
// most kMaxValueDepth deep, which bounds the recursion.
const char* held_element(const Value& v) {
  if (v.is(Value::Kind::List)) {
    for (const Value& e : v.as_list()) {
      if (const char* k = held_element(e)) return k;
    }
    return nullptr;
  }
  if (!v.is(Value::Kind::Map)) return nullptr;
  if (const char* k = element_kind(v.as_map())) return k;
  for (const MapEntry& e : v.as_map()) {
    if (const char* k = held_element(e.value)) return k;
  }
  return nullptr;
}

}  // namespace

Result<> check_property_value(std::string_view key, const Value& value) {
  if (!value.is(Value::Kind::List) && !value.is(Value::Kind::Map)) return {};
  if (value.is(Value::Kind::Map)) {
    if (const char* k = element_kind(value.as_map())) {
      return Unexpected(query_error("{}: property '{}' cannot hold a {}: store its id or its properties instead",
                                    kTypeErrorCode, key, k));
    }
  }
  if (const char* k = held_element(value)) {
    return Unexpected(query_error("{}: property '{}' cannot hold a {} that holds a {}: store ids or properties instead",
                                  kTypeErrorCode, key, value_type_name(value), k));
  }
  return {};
}

}  // namespace qdb::exec
