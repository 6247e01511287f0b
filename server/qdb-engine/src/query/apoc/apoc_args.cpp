/*
 * Checks and converts the arguments of named calls, turning a Value into the C++ form a caller
 * needs or into a query error that carries the call's name. The string, list and map readers let
 * null through as an empty optional or null pointer, while the count, map-key and key-list readers
 * refuse it. Lists, maps and keys come back as views or pointers that own nothing, so the argument
 * must outlive them. The integer conversions report no error: they clamp, fall back to zero or
 * return an empty optional.
 */
#include "query/apoc/apoc_args.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "query/control/query_memory.h"
#include "text/unicode.h"

namespace qdb {

const char* apoc_type_name(const Value& v) { return value_kind_name(v); }

EngineError apoc_arity_error(std::string_view name, std::size_t expected, std::size_t got) {
  return query_error("{}() takes {} argument(s), got {}", name, expected, got);
}

EngineError apoc_call_error(std::string_view name, std::string_view message) {
  return query_error("{}(): {}", name, message);
}

// Accepts exactly one argument and moves it out, so args[0] must not be read afterwards.
Result<Value> apoc_exact_arity(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 1) return Unexpected(apoc_arity_error(name, 1, args.size()));
  return std::move(args[0]);
}

// Null gives an empty optional, which stays distinct from an empty string. Numbers and booleans
// are accepted as their text.
Result<std::optional<std::string>> apoc_string_arg(std::string_view name, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return std::optional<std::string>();
    case Value::Kind::String: return std::optional<std::string>(std::string(v.as_string()));
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::Decimal: return std::optional<std::string>(v.to_text());
    default: return Unexpected(query_error("{}() expects a string, got {}", name, apoc_type_name(v)));
  }
}

Result<std::optional<std::span<const Value>>> apoc_list_arg(std::string_view name, const Value& v) {
  if (v.is_null()) return std::optional<std::span<const Value>>();
  if (!v.is(Value::Kind::List)) {
    return Unexpected(query_error("{}() expects a list, got {}", name, apoc_type_name(v)));
  }
  return std::optional<std::span<const Value>>(v.as_list());
}

Result<const ValueMap*> apoc_map_arg(std::string_view name, const Value& v) {
  if (v.is_null()) return static_cast<const ValueMap*>(nullptr);
  if (!v.is(Value::Kind::Map)) {
    return Unexpected(query_error("{}() expects a map, got {}", name, apoc_type_name(v)));
  }
  return &v.as_map();
}

// Only the kind is checked: a negative count passes through, and a float is refused even when
// whole.
Result<std::int64_t> apoc_count_arg(std::string_view name, const Value& v) {
  if (!v.is(Value::Kind::Int)) {
    return Unexpected(query_error("{}() expects an integer count, got {}", name, apoc_type_name(v)));
  }
  return v.as_int();
}

Result<std::string_view> apoc_map_key(std::string_view name, const Value& v) {
  if (!v.is(Value::Kind::String)) {
    return Unexpected(query_error("{}(): map keys must be strings, got {}", name, apoc_type_name(v)));
  }
  return v.as_string();
}

// One key that is not a string fails the whole list; order and repeats are kept.
Result<std::vector<std::string_view>> apoc_string_keys_arg(std::string_view name, const Value& v) {
  if (!v.is(Value::Kind::List)) {
    return Unexpected(query_error("{}() expects a list of string keys, got {}", name, apoc_type_name(v)));
  }
  std::vector<std::string_view> keys;
  keys.reserve(v.as_list().size());
  for (const Value& e : v.as_list()) {
    if (!e.is(Value::Kind::String)) {
      return Unexpected(query_error("{}(): keys must be strings, got {}", name, apoc_type_name(e)));
    }
    keys.push_back(e.as_string());
  }
  return keys;
}

std::int64_t apoc_saturating_int(double f) {
  if (std::isnan(f)) return 0;
  // The largest int64 has no exact double, so the upper test is against 2^63 itself, inclusive,
  // while -2^63 is exact and still converts. Unchecked, casting a value out of range would be
  // undefined. 1e19 gives the maximum and -2.9 gives -2.
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

std::optional<std::int64_t> apoc_signed_digits(std::string_view t) {
  // from_chars takes a '-' but no '+', so a '+' is taken off here, and a
  // second sign after it refused.
  const bool plus = !t.empty() && t[0] == '+';
  if (plus) t.remove_prefix(1);
  if (t.empty() || t[0] == '+' || (plus && t[0] == '-')) return std::nullopt;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // The whole text must be one number in range: "+5" gives 5, while "12a" and
  // "9223372036854775808" give nothing.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return out;
}

std::int64_t apoc_lenient_int(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return v.as_bool() ? 1 : 0;
    case Value::Kind::Int: return v.as_int();
    case Value::Kind::Float: return apoc_saturating_int(v.as_float());
    case Value::Kind::String: return apoc_signed_digits(trim_white_space(v.as_string())).value_or(0);
    default: return 0;
  }
}

Result<std::string> apoc_value_text(const Value& v) {
  std::string out;
  if (!v.plain_text_within(out, query_text_room())) return Unexpected(query_text_room_error());
  return out;
}

}  // namespace qdb
