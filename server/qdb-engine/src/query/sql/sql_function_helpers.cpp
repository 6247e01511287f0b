/*
 * Building blocks for SQL functions: errors that carry the function's name, coercion of arguments
 * to numbers, and text measuring, casing and searching over UTF-8. Argument helpers keep SQL null
 * apart from failure, null being an empty optional or a null value and failure an error. Text
 * helpers walk bytes but count characters where SQL does, so a byte offset from a search must be
 * converted before it is returned as a position.
 */
#include "query/sql/sql_function_helpers.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "query/sql/sql_convert.h"
#include "text/unicode.h"

namespace qdb {

EngineError sql_function_error(std::string_view name, std::string_view message) {
  return EngineError::query(fmt::format("{}(): {}", name, message));
}

EngineError sql_function_error_text(std::string_view name, std::string message) {
  return EngineError::query(fmt::format("{}(): {}", name, message));
}

EngineError sql_decimal_function_error(std::string_view name, DecimalError e) {
  return sql_function_error(name, decimal_error_message(e));
}

EngineError sql_not_a_character_error(std::string_view name, std::int64_t value) {
  return sql_function_error_text(name, fmt::format("{} is not a character", value));
}

// An empty optional means the argument was null; an error means it has no integer reading. The
// float 3.0 gives 3, while 2.5, NaN and the infinities break out to the error at the end.
Result<std::optional<std::int64_t>> sql_int_arg(std::string_view name, const Value& v) {
  using Opt = std::optional<std::int64_t>;
  switch (v.kind()) {
    case Value::Kind::Null: return Opt();
    case Value::Kind::Int: return Opt(v.as_int());
    case Value::Kind::Float: {
      const double f = v.as_float();
      // Converting a float beyond the 64-bit range is undefined, so the
      // bounds are tested first.
      if (!std::isfinite(f) || f != std::trunc(f)) break;
      // The test is >= because INT64_MAX has no exact double and this bound is one above it. The
      // lower bound is exact, so -2^63 itself passes the strict test below and is cast. 1e19
      // saturates to INT64_MAX.
      if (f >= 9223372036854775808.0) return Opt(INT64_MAX);
      if (f < -9223372036854775808.0) return Opt(INT64_MIN);
      return Opt(static_cast<std::int64_t>(f));
    }
    case Value::Kind::Decimal: {
      const DecimalVal& d = v.as_decimal();
      return DecimalVal::to_i64(d.coef, d.scale);
    }
    default: break;
  }
  return Unexpected(sql_function_error_text(name, fmt::format("expects an integer, not a {}", sql_type_name(v))));
}

// A null argument gives null, and so does a NaN result; an infinite result is kept.
Result<Value> unary_float_function(std::string_view name, std::span<const Value> args, double (*f)(double)) {
  // One Float, the call a column of floats makes once per row, as the checks
  // below would take it.
  if (args.size() == 1 && args[0].is(Value::Kind::Float)) {
    const double y = f(args[0].as_float());
    return std::isnan(y) ? Value::null() : Value::float64(y);
  }
  // Arity is checked before args[0] is read, since the span may be empty.
  QDB_TRY(sql_check_arity(name, args.size(), 1, 1));
  const std::optional<double> x = QDB_TRY(sql_number_arg(name, args[0]));
  if (!x) return Value::null();
  const double y = f(*x);
  if (std::isnan(y)) return Value::null();
  return Value::float64(y);
}

Value text_char_length(const std::optional<std::string>& text, Value absent) {
  if (!text) return absent;
  return Value::integer(static_cast<std::int64_t>(utf8_length(*text)));
}

// Counts bytes, so "é" is 2 here and 1 in text_char_length.
Value text_byte_length(const std::optional<std::string>& text, Value absent) {
  if (!text) return absent;
  return Value::integer(static_cast<std::int64_t>(text->size()));
}

Value text_initcap(const std::optional<std::string>& text, Value absent) {
  if (!text) return absent;
  const std::string_view t(*text);
  std::string out;
  out.reserve(t.size());
  std::string lower;
  std::string first_lower;
  for (std::size_t i = 0; i < t.size();) {
    const std::size_t start = i;
    const char32_t c = decode_utf8(t, i);
    if (!is_alphanumeric(c)) {
      out.append(t, start, i - start);
      continue;
    }
    std::size_t end = i;
    for (std::size_t j = i; j < t.size();) {
      if (!is_alphanumeric(decode_utf8(t, j))) break;
      end = j;
    }
    // The run lower-cased as a whole, so a final sigma is seen in its
    // context, then its first character replaced by its upper case.
    lower.clear();
    append_lowercase_text(t.substr(start, end - start), lower);
    first_lower.clear();
    append_full_lowercase(c, first_lower);
    append_full_uppercase(c, out);
    // Skips the first character by its lower-case byte length, which may differ from that of its
    // upper case. For "éCOLE", lower is "école" and first_lower is 2 bytes, so "cole" follows the
    // "É" already written.
    out.append(lower, first_lower.size());
    i = end;
  }
  return Value::string(out);
}

std::optional<std::size_t> text_find(std::string_view haystack, std::string_view needle) {
  const std::size_t p = haystack.find(needle);
  if (p == std::string_view::npos) return std::nullopt;
  return p;
}

// Turns a byte offset from text_find into a 1-based character position, 0 when not found. In
// "héllo", "l" is at byte 3; the prefix "hé" has 2 characters, so the result is 3.
Value char_position(std::optional<std::size_t> byte_pos, std::string_view haystack) {
  if (!byte_pos) return Value::integer(0);
  return Value::integer(static_cast<std::int64_t>(utf8_length(haystack.substr(0, *byte_pos))) + 1);
}

std::optional<char32_t> text_first_code_point(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t pos = 0;
  return decode_utf8(text, pos);
}

ValueSet list_value_set(std::span<const Value> elements) {
  ValueSet set;
  set.reserve(elements.size());
  for (const Value& v : elements) set.insert(v);
  return set;
}

}  // namespace qdb
