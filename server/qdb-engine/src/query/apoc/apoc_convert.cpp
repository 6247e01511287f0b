// Conversions of one value into another kind. They answer NULL (or wrap the
// value) rather than fail on an unsuitable input; only the map conversion
// of unsuitable kinds and the JSON readers refuse.
#include <charconv>
#include <cmath>
#include <limits>

#include "query/apoc/apoc_args.h"
#include "query/apoc/apoc_bodies.h"
#include "text/unicode.h"
#include "value/float_text.h"
#include "value/json_text.h"

namespace qdb::apoc {
namespace {

// Both JSON readers end here, differing in the kind they want and in the message for valid JSON of
// another kind: `{}` given to the list reader parses, then fails with `not_that`. NULL is answered
// before the String test, so it never counts as a wrong kind.
Result<Value> read_json(std::string_view name, const Value& v, Value::Kind want, std::string_view not_that) {
  if (v.is_null()) return Value::null();
  if (!v.is(Value::Kind::String)) {
    return Unexpected(query_error("{}() expects a JSON string, got {}", name, apoc_type_name(v)));
  }
  auto parsed = parse_json_text(v.as_string());
  if (!parsed) return Unexpected(apoc_call_error(name, parsed.error()));
  if (!parsed->is(want)) return Unexpected(apoc_call_error(name, not_that));
  return std::move(*parsed);
}

}  // namespace

Result<Value> convert_toboolean(std::string_view name, std::vector<Value>& args) {
  const Value v = QDB_TRY(apoc_exact_arity(name, args));
  switch (v.kind()) {
    case Value::Kind::Bool: return v;
    case Value::Kind::Int:
      // Just 0 and 1 have a truth value here; 2 or -1 gives NULL, not true.
      if (v.as_int() == 0) return Value::boolean(false);
      if (v.as_int() == 1) return Value::boolean(true);
      return Value::null();
    case Value::Kind::String: {
      std::string t(trim_white_space(v.as_string()));
      // Folds ASCII capitals in the trimmed copy, 'T' (84) becoming 't' (116), so " TRUE " matches
      // "true" below. Other bytes stay as they are.
      for (char& c : t) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      if (t == "true") return Value::boolean(true);
      if (t == "false") return Value::boolean(false);
      return Value::null();
    }
    // Floats end here as well: 1.0 gives NULL although the Int 1 gives true.
    default: return Value::null();
  }
}

Result<Value> convert_tointeger(std::string_view name, std::vector<Value>& args) {
  const Value v = QDB_TRY(apoc_exact_arity(name, args));
  switch (v.kind()) {
    case Value::Kind::Bool: return Value::integer(v.as_bool() ? 1 : 0);
    case Value::Kind::Int: return v;
    case Value::Kind::Float: return Value::integer(apoc_saturating_int(v.as_float()));
    case Value::Kind::String: {
      const std::string_view t = trim_white_space(v.as_string());
      // Digits are tried before the float reading because a double holds whole numbers exactly
      // only up to 2^53: 9007199254740993 read as a float would come back as 9007199254740992.
      // Text that is no plain integer but reads as a float takes the same path as a Float
      // argument.
      if (const auto i = apoc_signed_digits(t)) return Value::integer(*i);
      if (const auto f = parse_float_text(t)) return Value::integer(apoc_saturating_int(*f));
      return Value::null();
    }
    default: return Value::null();
  }
}

Result<Value> convert_tofloat(std::string_view name, std::vector<Value>& args) {
  const Value v = QDB_TRY(apoc_exact_arity(name, args));
  switch (v.kind()) {
    case Value::Kind::Float: return v;
    // An Int beyond 2^53 may be rounded to the nearest double.
    case Value::Kind::Int: return Value::float64(static_cast<double>(v.as_int()));
    case Value::Kind::String: {
      // The text is passed on untrimmed, unlike in convert_tointeger, so parse_float_text alone
      // decides about surrounding spaces.
      if (const auto f = parse_float_text(v.as_string())) return Value::float64(*f);
      return Value::null();
    }
    default: return Value::null();
  }
}

Result<Value> convert_tostring(std::string_view name, std::vector<Value>& args) {
  const Value v = QDB_TRY(apoc_exact_arity(name, args));
  if (v.is_null()) return Value::null();
  if (v.is(Value::Kind::String)) return v;
  return Value::string(QDB_TRY(apoc_value_text(v)));
}

Result<Value> convert_tolist(std::string_view name, std::vector<Value>& args) {
  Value v = QDB_TRY(apoc_exact_arity(name, args));
  // A list is not wrapped again, so a second call changes nothing, and NULL stays NULL instead of
  // becoming a list holding NULL.
  if (v.is_null() || v.is(Value::Kind::List)) return v;
  std::vector<Value> one;
  one.push_back(std::move(v));
  return Value::list(std::move(one));
}

Result<Value> convert_tomap(std::string_view name, std::vector<Value>& args) {
  const Value v = QDB_TRY(apoc_exact_arity(name, args));
  if (v.is_null() || v.is(Value::Kind::Map)) return v;
  // Shares map_from_pairs with map_frompairs, so both accept and refuse the same pairs: [["a", 1],
  // ["b"]] gives a = 1 and b = NULL.
  if (v.is(Value::Kind::List)) return Value::map(QDB_TRY(map_from_pairs(name, v.as_list())));
  return Unexpected(query_error("{}() cannot convert a {} to a map", name, apoc_type_name(v)));
}

Result<Value> convert_fromjsonlist(std::string_view name, std::vector<Value>& args) {
  const Value v = QDB_TRY(apoc_exact_arity(name, args));
  return read_json(name, v, Value::Kind::List, "JSON is not an array");
}

Result<Value> convert_fromjsonmap(std::string_view name, std::vector<Value>& args) {
  const Value v = QDB_TRY(apoc_exact_arity(name, args));
  return read_json(name, v, Value::Kind::Map, "JSON is not an object");
}

}  // namespace qdb::apoc
