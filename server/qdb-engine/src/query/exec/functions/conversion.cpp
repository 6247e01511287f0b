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

std::optional<std::int64_t> parse_integer_text(std::string_view t) {
  t = trim_white_space(t);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// A sign, digits with an optional point (digits on at least one side), an
// optional exponent; or inf, infinity, nan with an optional sign.
std::optional<double> parse_float_text(std::string_view t) {
  t = trim_white_space(t);
  bool negative = false;
  std::string_view body = t;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Check the grammar first: from_chars alone would take "1." but also "1e".
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double out = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  // Out of range reads as the infinity or zero the text tends to.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: strtod gives the infinity or the zero (or
    // subnormal) the text tends to; the grammar above left it only digits,
    // a point and an exponent.
    const std::string copy(body);
    out = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -out : out;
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
