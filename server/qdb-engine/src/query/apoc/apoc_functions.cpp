#include "query/apoc/apoc_functions.h"

#include <cmath>

namespace qdb {
namespace {

Result<NodeId> id_from_number(const Value& v) {
  if (v.is(Value::Kind::Int)) {
    if (v.as_int() < 0) return Unexpected(EngineError::query("node id must be non-negative"));
    return NodeId(static_cast<std::uint64_t>(v.as_int()));
  }
  if (v.is(Value::Kind::Float)) {
    const double f = v.as_float();
    if (!std::isfinite(f) || std::trunc(f) != f) return Unexpected(EngineError::query("expected an integer"));
    if (f < 0) return Unexpected(EngineError::query("node id must be non-negative"));
    if (f >= 18446744073709551616.0) return Unexpected(EngineError::query("expected an integer"));
    return NodeId(static_cast<std::uint64_t>(f));
  }
  return Unexpected(EngineError::query("expected an integer"));
}

}  // namespace

Result<Value> call_apoc_function(std::string_view name, std::string_view, std::vector<Value>) {
  return Unexpected(query_error("unknown function `{}`", name));
}

Result<NodeId> expect_node_id(const Value& v) {
  if (v.is(Value::Kind::Int) || v.is(Value::Kind::Float)) return id_from_number(v);
  if (v.is(Value::Kind::Map)) {
    const ValueMap& m = v.as_map();
    if (m.find("_labels") == nullptr || m.find("_type") != nullptr) {
      return Unexpected(EngineError::query("expected a node"));
    }
    const Value* id = m.find("_id");
    if (id == nullptr) return Unexpected(EngineError::query("node has no id"));
    return id_from_number(*id);
  }
  return Unexpected(EngineError::query("expected a node"));
}

}  // namespace qdb
