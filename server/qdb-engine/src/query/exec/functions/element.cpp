/*
 * Answers the functions over nodes, relationships and paths by looking for reserved keys in maps
 * and lists, so a plain map with the same keys is treated like an element. keys, properties and
 * length return null for null before they check the kind, so only a non-null value of the wrong
 * kind is an error. The functions that take a view turn an id into an element map through
 * node_to_map.
 */
#include "query/exec/functions/element.h"

#include "query/apoc/apoc_functions.h"
#include "query/exec/element_map.h"
#include "query/exec/evaluate.h"
#include "query/exec/functions/dispatch.h"
#include "query/exec/operators.h"
#include "query/procedures/procedure_args.h"
#include "query/exec/value_compare.h"

namespace qdb::exec {
namespace {

// The match is exact and by name alone: keys({_id: 1, a: 2}) gives ["a"], and a property stored
// under one of these names is hidden from keys() and properties() too.
bool is_reserved_key(std::string_view k) {
  return k == "_id" || k == "_labels" || k == "_type" || k == "_start" || k == "_end";
}

}  // namespace

Value fn_map_key(const Value& v, std::string_view key) { return map_entry(v, key); }

Value fn_element_id(const Value& v) {
  const Value id = map_entry(v, "_id");
  return id.is(Value::Kind::Int) ? Value::string(fmt::format("{}", id.as_int())) : Value();
}

Result<Value> fn_keys(const Value& v) {
  if (v.is_null()) return Value();
  if (!v.is(Value::Kind::Map)) {
    return Unexpected(query_error("keys() expects a node/relationship/map, got {}", value_type_name(v)));
  }
  std::vector<Value> out;
  out.reserve(v.as_map().size());
  for (const MapEntry& e : v.as_map()) {
    if (!is_reserved_key(e.key)) out.push_back(Value::string(e.key));
  }
  return Value::list(std::move(out));
}

Result<Value> fn_properties(const Value& v) {
  if (v.is_null()) return Value();
  if (!v.is(Value::Kind::Map)) {
    return Unexpected(query_error("properties() expects a node/relationship/map, got {}", value_type_name(v)));
  }
  std::vector<MapEntry> out;
  out.reserve(v.as_map().size());
  for (const MapEntry& e : v.as_map()) {
    if (!is_reserved_key(e.key)) out.push_back(e);
  }
  return Value::map(ValueMap(std::move(out)));
}

Value elements_with_key(const Value& v, std::string_view key) {
  if (!v.is(Value::Kind::List)) return Value();
  std::vector<Value> out;
  for (const Value& e : v.as_list()) {
    // find tests presence, not the value, so a key that holds null still counts. Order and
    // duplicates are kept.
    if (e.is(Value::Kind::Map) && e.as_map().find(key) != nullptr) out.push_back(e);
  }
  return Value::list(std::move(out));
}

Result<Value> fn_length(const Value& v) {
  if (v.is_null()) return Value();
  if (!v.is(Value::Kind::List)) return Unexpected(query_error("length() expects a path, got {}", value_type_name(v)));
  // Each map with a `_type` adds 1, so three nodes joined by two relationships give 2 and an empty
  // list gives 0. The alternation of a path is not checked.
  std::int64_t n = 0;
  for (const Value& e : v.as_list()) n += e.is(Value::Kind::Map) && e.as_map().find("_type") != nullptr;
  return Value::integer(n);
}

Result<Value> gds_util_as_node(const TxView& view, std::vector<Value>& args) {
  QDB_TRY(check_arity(args.size(), 1, 1));
  if (args[0].is_null()) return Value();
  const NodeId node = QDB_TRY(expect_node_id(args[0]));
  // A node that cannot be read is no error here: there is no such node.
  if (!node_labels_of(view, node)) return Value();
  return node_to_map(view, node);
}

namespace {

// gds.util.asNode of each element in order; the first failure ends it.
Result<std::vector<Value>> as_nodes_list(const TxView& view, std::span<const Value> items) {
  std::vector<Value> out;
  out.reserve(items.size());
  // Each element goes back through the dispatcher as a call with one argument. A null element
  // gives null in its place, so the result is as long as the input.
  for (const Value& v : items) out.push_back(QDB_TRY(eval_function_call(view, "gds.util.asNode", {v})));
  return out;
}

}  // namespace

Result<Value> gds_util_as_nodes(const TxView& view, std::vector<Value>& args) {
  QDB_TRY(check_arity(args.size(), 1, 1));
  const auto items = QDB_TRY(expect_list_arg(args[0]));
  return make_list(QDB_TRY(as_nodes_list(view, items)));
}

Result<Value> relationship_end_node(const TxView& view, std::string_view name, bool start, std::vector<Value>& args) {
  if (args.size() != 1) return Unexpected(query_error("{}() takes 1 argument(s), got {}", name, args.size()));
  const Value& r = args[0];
  if (r.is_null()) return Value();
  const Value end = map_entry(r, start ? kStartKey : kEndKey);
  // The sign is tested before the cast to unsigned, where -1 would become 18446744073709551615.
  // `_type` is required as well, so a map with only `_start` and `_end` is refused.
  if (!end.is(Value::Kind::Int) || end.as_int() < 0 || map_entry(r, kTypeKey).is_null()) {
    return Unexpected(query_error("{}() expects a relationship, got {}", name, value_type_name(r)));
  }
  return node_to_map(view, NodeId{static_cast<std::uint64_t>(end.as_int())});
}

}  // namespace qdb::exec
