// The kind names of values, and the properties of element maps.
#include <unordered_set>

#include "query/apoc/apoc_args.h"
#include "query/apoc/apoc_bodies.h"
#include "util/ascii.h"

namespace qdb::apoc {
namespace {

// Names the kind of a value and picks properties out of maps, treating a map as a graph element
// when it carries certain reserved keys. A relationship needs `_id`, `_start`, `_end` and `_type`;
// a node needs `_id` and `_labels`. The functions that read a map return NULL when apoc_map_arg
// hands back a null pointer. Keys that begin with `_` are the reserved ones, and whether they are
// dropped differs from function to function.
bool is_relationship_map(const ValueMap& m) {
  return m.find("_id") && m.find("_start") && m.find("_end") && m.find("_type");
}

bool is_node_map(const ValueMap& m) { return m.find("_id") && m.find("_labels"); }

// The argument-rule names, with element maps named as the elements they are.
// Only the reserved keys decide, not the kinds of their values.
const char* meta_type_name(const Value& v) {
  if (v.is(Value::Kind::Map)) {
    const ValueMap& m = v.as_map();
    // Tested before the node keys, so a map that also has `_labels` is still a RELATIONSHIP.
    if (is_relationship_map(m)) return "RELATIONSHIP";
    if (is_node_map(m)) return "NODE";
  }
  return apoc_type_name(v);
}

ValueMap properties_of(const ValueMap& m) {
  std::vector<MapEntry> out;
  for (const MapEntry& e : m) {
    if (!e.key.empty() && e.key[0] == '_') continue;
    out.push_back(e);
  }
  return ValueMap(std::move(out));
}

}  // namespace

Result<Value> meta_type(std::string_view name, std::vector<Value>& args) {
  const Value v = QDB_TRY(apoc_exact_arity(name, args));
  return Value::string(meta_type_name(v));
}

Result<Value> meta_types(std::string_view name, std::vector<Value>& args) {
  const Value v = QDB_TRY(apoc_exact_arity(name, args));
  const ValueMap* m = QDB_TRY(apoc_map_arg(name, v));
  if (m == nullptr) return Value::null();
  const bool element = is_node_map(*m) || is_relationship_map(*m);
  std::vector<MapEntry> out;
  out.reserve(m->size());
  for (const MapEntry& e : *m) {
    // A plain map keeps its underscore keys: {_a: 1} reports `_a`, while a node with `_id`,
    // `_labels` and `age` reports `age` alone.
    if (element && !e.key.empty() && e.key[0] == '_') continue;
    out.push_back(MapEntry{e.key, Value::string(meta_type_name(e.value))});
  }
  return Value::map(ValueMap(std::move(out)));
}

Result<Value> meta_istype(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 2) return Unexpected(apoc_arity_error(name, 2, args.size()));
  if (!args[1].is(Value::Kind::String)) {
    return Unexpected(query_error("{}() type must be a string, got {}", name, apoc_type_name(args[1])));
  }
  // A type name that matches nothing gives false, not an error.
  return Value::boolean(ascii_iequals(meta_type_name(args[0]), args[1].as_string()));
}

Result<Value> any_property(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 2) return Unexpected(apoc_arity_error(name, 2, args.size()));
  const ValueMap* m = QDB_TRY(apoc_map_arg(name, args[0]));
  if (m == nullptr) return Value::null();
  const std::string_view key = QDB_TRY(apoc_map_key(name, args[1]));
  const Value* v = m->find(key);
  return v ? *v : Value::null();
}

Result<Value> any_properties(std::string_view name, std::vector<Value>& args) {
  if (args.empty()) return Unexpected(query_error("{}() takes 1 or 2 arguments, got 0", name));
  const ValueMap* m = QDB_TRY(apoc_map_arg(name, args[0]));
  if (m == nullptr) return Value::null();
  // Underscore keys are dropped here from plain maps too, unlike in meta_types.
  if (args.size() == 1 || args[1].is_null()) return Value::map(properties_of(*m));
  if (!args[1].is(Value::Kind::List)) {
    return Unexpected(query_error("{}() keys must be a list, got {}", name, apoc_type_name(args[1])));
  }
  // Holds views into the strings of args[1], so args must stay unchanged while the set is in use.
  std::unordered_set<std::string_view> wanted;
  for (const Value& k : args[1].as_list()) {
    if (k.is(Value::Kind::String)) wanted.insert(k.as_string());
  }
  std::vector<MapEntry> out;
  for (const MapEntry& e : *m) {
    // The result follows the order of the map, not of the key list, and a reserved key is left out
    // even when asked for by name.
    if ((e.key.empty() || e.key[0] != '_') && wanted.contains(e.key)) out.push_back(e);
  }
  return Value::map(ValueMap(std::move(out)));
}

}  // namespace qdb::apoc
