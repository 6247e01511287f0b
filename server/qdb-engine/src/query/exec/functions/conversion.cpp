/*
 * Converts one value at a time to an integer, string, float or boolean by switching on its kind.
 * Null gives null throughout, and text that does not read as the target gives null, so an error
 * means a kind that is refused or a Decimal too large for an integer. The functions keep no state
 * and do not call one another; those reading text trim or parse it through helpers first.
 */
#include "query/exec/functions/conversion.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "query/exec/value_compare.h"
#include "text/unicode.h"
#include "value/float_text.h"

namespace qdb::exec {
namespace {

// The whole trimmed text must be one base-10 integer: " +42 " gives 42, while "42.5" and "42abc"
// stop short of the end and give nothing. The plus sign is removed by hand because std::from_chars
// does not accept one.
std::optional<std::int64_t> parse_integer_text(std::string_view t) {
  t = trim_white_space(t);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // A number beyond 64 bits sets ec, so it gives nothing, not a clamped value.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return out;
}

// The second argument must already be lower case, since only the first is folded. Bytes outside A
// to Z are compared as they are.
bool ascii_iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}


}  // namespace

Result<Value> fn_to_string(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return Value();
    case Value::Kind::Bool: return Value::string(v.as_bool() ? "true" : "false");
    case Value::Kind::Int: return Value::string(fmt::format("{}", v.as_int()));
    case Value::Kind::Float: return Value::string(float_text(v.as_float()));
    case Value::Kind::String: return v;
    case Value::Kind::Decimal: return Value::string(v.as_decimal().to_text());
    case Value::Kind::Point:
    case Value::Kind::DateTime:
    case Value::Kind::Date:
    case Value::Kind::LocalTime:
    case Value::Kind::Time:
    case Value::Kind::LocalDateTime:
    case Value::Kind::Duration: return Value::string(v.to_text());
    default: return Unexpected(query_error("toString() does not accept a {}", value_type_name(v)));
  }
}

Result<Value> fn_to_float(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return Value();
    // Integers beyond 2^53 can lose their last digits here: 9007199254740993 becomes
    // 9007199254740992.
    case Value::Kind::Int: return Value::float64(static_cast<double>(v.as_int()));
    case Value::Kind::Float: return v;
    case Value::Kind::String: {
      const auto f = parse_float_text(v.as_string());
      return f ? Value::float64(*f) : Value();
    }
    case Value::Kind::Decimal: return Value::float64(v.as_decimal().to_f64());
    default: return Unexpected(query_error("toFloat() does not accept a {}", value_type_name(v)));
  }
}

Value fn_to_boolean(const Value& v) {
  if (v.is(Value::Kind::Bool)) return v;
  if (!v.is(Value::Kind::String)) return Value();
  const std::string_view t = trim_white_space(v.as_string());
  if (ascii_iequals(t, "true")) return Value::boolean(true);
  if (ascii_iequals(t, "false")) return Value::boolean(false);
  return Value();
}

Result<Value> fn_to_integer(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return Value();
    case Value::Kind::Int: return v;
    case Value::Kind::Float: {
      const double f = v.as_float();
      if (std::isnan(f)) return Value::integer(0);
      // The bound is 2^63, because the largest int64 has no exact double. NaN and both bounds must
      // be handled before the cast below, which is undefined for a value that does not fit.
      if (f >= 9223372036854775808.0) return Value::integer(std::numeric_limits<std::int64_t>::max());
      if (f <= -9223372036854775808.0) return Value::integer(std::numeric_limits<std::int64_t>::min());
      return Value::integer(static_cast<std::int64_t>(f));
    }
    case Value::Kind::String: {
      const auto n = parse_integer_text(v.as_string());
      return n ? Value::integer(*n) : Value();
    }
    case Value::Kind::Decimal: {
      const DecimalVal& d = v.as_decimal();
      const auto n = DecimalVal::to_i64(d.coef, d.scale);
      if (!n) return Unexpected(query_error("toInteger(): {} is out of the INTEGER range", d.to_text()));
      return Value::integer(*n);
    }
    default: return Unexpected(query_error("toInteger() does not accept a {}", value_type_name(v)));
  }
}

}  // namespace qdb::exec
