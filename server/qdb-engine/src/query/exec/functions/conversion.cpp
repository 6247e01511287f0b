#include "query/exec/functions/conversion.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "query/exec/value_compare.h"
#include "text/unicode.h"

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

}  // namespace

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
