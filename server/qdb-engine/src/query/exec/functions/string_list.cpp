#include "query/exec/functions/string_list.h"

#include <limits>

#include "query/control/query_control.h"
#include "query/exec/operators.h"
#include "query/exec/value_compare.h"
#include "query/plan/seek_predicates.h"

namespace qdb::exec {
namespace {

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

Result<Value> fn_range(std::vector<Value>& args) {
  if (args.size() < 2 || args.size() > 3) return Unexpected(EngineError::query("range() takes 2 or 3 arguments"));
  if (!args[0].is(Value::Kind::Int) || !args[1].is(Value::Kind::Int)) {
    return Unexpected(EngineError::query("range() requires integer bounds"));
  }
  const std::int64_t start = args[0].as_int();
  const std::int64_t end = args[1].as_int();
  const std::int64_t step = args.size() == 3 && args[2].is(Value::Kind::Int) ? args[2].as_int() : 1;
  if (step == 0) return Unexpected(EngineError::query("range() step must not be zero"));
  // The count in 128 bits: the ends may lie the whole 64-bit range apart.
  const __int128 span = step > 0 ? __int128{end} - start : __int128{start} - end;
  const __int128 count = span < 0 ? 0 : span / (step > 0 ? __int128{step} : -__int128{step}) + 1;
  if (count > static_cast<__int128>(kMaxRangeLength)) {
    return Unexpected(query_error("range() would make {} values, more than the {} a list may hold", count,
                                  kMaxRangeLength));
  }
  std::vector<Value> out;
  // Grown as it goes: a range stopped early never holds all it would need.
  out.reserve(static_cast<std::size_t>(std::min<__int128>(count, 4096)));
  __int128 v = start;
  for (__int128 i = 0; i < count; ++i, v += step) {
    QDB_TRY(poll_query_control());
    out.push_back(Value::integer(static_cast<std::int64_t>(v)));
  }
  return Value::list(std::move(out));
}

Value fn_coalesce(std::vector<Value>& args) {
  for (Value& v : args) {
    if (!v.is_null()) return std::move(v);
  }
  return Value();
}

Result<Value> fn_size(const Value& v) {
  if (v.is_null()) return Value();
  if (v.is(Value::Kind::String)) return Value::integer(static_cast<std::int64_t>(utf8_length(v.as_string())));
  if (v.is(Value::Kind::List)) return Value::integer(static_cast<std::int64_t>(v.as_list().size()));
  return Unexpected(query_error("size() does not accept a {}", value_type_name(v)));
}

Result<Value> fn_head(const Value& v) {
  if (v.is_null()) return Value();
  if (!v.is(Value::Kind::List)) return Unexpected(query_error("head() expects a list, got {}", value_type_name(v)));
  const auto items = v.as_list();
  return items.empty() ? Value() : items.front();
}

Result<Value> fn_last(const Value& v) {
  if (v.is_null()) return Value();
  if (!v.is(Value::Kind::List)) return Unexpected(query_error("last() expects a list, got {}", value_type_name(v)));
  const auto items = v.as_list();
  return items.empty() ? Value() : items.back();
}

Result<Value> fn_tail(const Value& v) {
  if (v.is_null()) return Value();
  if (!v.is(Value::Kind::List)) return Unexpected(query_error("tail() expects a list, got {}", value_type_name(v)));
  const auto items = v.as_list();
  if (items.size() <= 1) return Value::list({});
  return Value::list(std::vector<Value>(items.begin() + 1, items.end()));
}

Value fn_prefix_upper(const std::vector<Value>& args) {
  if (args.size() != 1 || !args[0].is(Value::Kind::String)) return Value();
  auto bound = prefix_upper_bound(args[0].as_string());
  return bound ? Value::string(*bound) : Value();
}

}  // namespace qdb::exec
