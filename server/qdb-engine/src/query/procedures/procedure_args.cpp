#include "query/procedures/procedure_args.h"

namespace qdb {

Result<> check_arity(std::size_t count, std::size_t min, std::size_t max) {
  if (count < min || count > max) return Unexpected(query_error("expected {}..={} arguments, got {}", min, max, count));
  return {};
}

Result<std::span<const Value>> expect_list_arg(const Value& v) {
  if (!v.is(Value::Kind::List)) return Unexpected(EngineError::query("expected a list"));
  return v.as_list();
}

}  // namespace qdb
