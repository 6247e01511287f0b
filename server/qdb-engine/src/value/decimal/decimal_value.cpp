/*
 * Moves numbers between Int, Float and Decimal without letting binary float error leak in: a float
 * becomes a decimal through its shortest text, and every narrowing to a requested scale goes
 * through DecimalVal::round with HalfUp. Comparison and the key list for a number build on those
 * same conversions, so both treat 1, 1.0 and decimal 1 as one number. The SQL-like function and
 * the column check share a pattern: bring the input to a DecimalVal, round it, then turn a
 * DecimalError into a query error. Nothing here keeps state between calls.
 */
#include "value/decimal/decimal_value.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/unicode.h"
#include "value/decimal/u256.h"
#include "value/float_text.h"

namespace qdb {

namespace {

// Negates in unsigned arithmetic, where wrapping is defined, so even the lowest 128-bit value has
// a magnitude. For -5 the cast gives 2^128 - 5, and 0 minus that is 5.
u128 magnitude(__int128 c) { return c < 0 ? u128{0} - static_cast<u128>(c) : static_cast<u128>(c); }

// Unordered would fall through to equal here, so the caller has to filter it out first.
std::strong_ordering to_strong(std::partial_ordering o) {
  if (o == std::partial_ordering::less) return std::strong_ordering::less;
  if (o == std::partial_ordering::greater) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

}  // namespace

// Int and Float operands are turned into decimals and compared by cmp, so an integer above 2^53 is
// compared exactly instead of being rounded to a double.
std::optional<std::strong_ordering> DecimalVal::partial_cmp_value(const DecimalVal& d, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Decimal: return cmp(d, v.as_decimal());
    case Value::Kind::Int: return cmp(d, DecimalVal{v.as_int(), 0});
    case Value::Kind::Float: {
      const double x = v.as_float();
      // NaN has no order against any number, and it must leave here because the float fallback
      // below relies on x being a number.
      if (std::isnan(x)) return std::nullopt;
      if (const auto e = from_f64(x)) return cmp(d, *e);
      // Infinite, or too long for a decimal: compare as floats.
      const std::partial_ordering o = d.to_f64() <=> x;
      // x is not NaN at this point, so unordered can only mean that to_f64 failed and gave NaN.
      if (o == std::partial_ordering::unordered) return std::nullopt;
      return to_strong(o);
    }
    default: return std::nullopt;
  }
}

Value DecimalVal::into_value(__int128 coef, std::uint8_t scale) { return Value::decimal(DecimalVal{coef, scale}); }

// Lists the forms in which an equal number may appear under another kind, starting with the value
// itself. No result means the value cannot be covered by a short list of keys; a value of a
// non-numeric kind that has no special case is its own single key.
std::optional<std::vector<Value>> Value::numeric_key() const {
  std::vector<Value> keys;
  keys.reserve(5);
  // Keeps the first of equal values; at most five, so a scan beats a hash set.
  auto push = [&keys](Value v) {
    for (const Value& k : keys) {
      if (Value::identical(k, v)) return;
    }
    keys.push_back(std::move(v));
  };
  constexpr std::uint64_t kExactFloatBound = std::uint64_t{1} << 53;

  switch (kind_) {
    case Kind::Int: {
      const std::int64_t i = u_.i;
      // Unsigned, so INT64_MIN has a magnitude too.
      const std::uint64_t mag = i < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
      // From 2^53 on, neighbouring integers share a double: 2^53 and 2^53 + 1 both convert to
      // 9007199254740992.0. One float key would then stand for several integers, so no list is
      // given.
      if (mag >= kExactFloatBound) return std::nullopt;
      push(*this);
      push(float64(static_cast<double>(i)));
      push(DecimalVal::into_value(i, 0));
      // Zero has two float forms with different bits, so the negative one is offered as well.
      if (i == 0) push(float64(-0.0));
      break;
    }
    case Kind::Float: {
      const double x = u_.f;
      // The bound also makes the cast to a 64-bit integer below defined, since a finite x under
      // 2^53 in size always fits.
      if (!std::isfinite(x) || std::fabs(x) >= static_cast<double>(kExactFloatBound)) return std::nullopt;
      push(*this);
      if (x == std::trunc(x)) push(integer(static_cast<std::int64_t>(x)));
      if (x == 0) {
        push(float64(0.0));
        push(float64(-0.0));
      }
      if (const auto d = DecimalVal::from_f64(x)) push(decimal(*d));
      break;
    }
    case Kind::Decimal: {
      const DecimalVal d = as_decimal();
      push(*this);
      // Whole-number test: 3.00 is coef 300 at scale 2, and 300 % 100 is 0, so integer 3 is a key;
      // 1.50 leaves 50 and gets none.
      if (d.scale == 0 || d.coef % static_cast<__int128>(kPow10[d.scale]) == 0) {
        if (const auto i = DecimalVal::to_i64(d.coef, d.scale)) push(integer(*i));
      }
      const double f = d.to_f64();
      if (std::isfinite(f)) {
        const auto back = DecimalVal::from_f64(f);
        // A float key is added only when the trip through double loses nothing. Decimal 0.1 comes
        // back as 0.1 and qualifies; 0.1000000000000000000001 also comes back as 0.1, which
        // differs, so it does not.
        if (back && DecimalVal::cmp(*back, d) == std::strong_ordering::equal) {
          push(float64(f));
          if (f == 0) push(float64(-0.0));
        }
      }
      break;
    }
    case Kind::List:
    case Kind::Map:
    case Kind::Point:
    case Kind::DateTime: return std::nullopt;
    default: push(*this); break;
  }
  return keys;
}

Result<Value> decimal_function(std::span<const Value> args) {
  if (args.size() != 1 && args.size() != 2) return Unexpected(query_error("decimal() takes 1 or 2 arguments"));
  const Value& x = args[0];
  DecimalVal d;
  switch (x.kind()) {
    // A null input answers before the scale argument is looked at, so even an unusable scale gives
    // null here.
    case Value::Kind::Null: return Value::null();
    case Value::Kind::Int: d = DecimalVal{x.as_int(), 0}; break;
    case Value::Kind::Decimal: d = x.as_decimal(); break;
    case Value::Kind::Float: {
      const auto f = DecimalVal::from_f64(x.as_float());
      if (!f) {
        return Unexpected(query_error("decimal(): {} cannot be represented as a DECIMAL", float_text(x.as_float())));
      }
      d = *f;
      break;
    }
    case Value::Kind::String: {
      const auto p = DecimalVal::parse(x.as_string());
      if (!p) {
        // Only text that is no number becomes null; a number too large or too long for a decimal
        // is reported as an error.
        if (p.error() == DecimalError::Invalid) return Value::null();
        return Unexpected(query_error("decimal(): {}", decimal_error_message(p.error())));
      }
      d = *p;
      break;
    }
    default: return Unexpected(query_error("decimal() does not accept a {}", value_kind_name(x)));
  }
  // A decimal passes through unchanged, keeping its scale.
  if (args.size() == 1) return x.is(Value::Kind::Decimal) ? x : Value::decimal(d);

  const Value& s = args[1];
  if (s.is_null()) return Value::null();
  // round itself accepts negative scales, so the 0 to 38 limit has to be enforced here, before the
  // call.
  if (!s.is(Value::Kind::Int) || s.as_int() < 0 || s.as_int() > 38) {
    return Unexpected(query_error("decimal() scale must be an integer from 0 to 38, got {}", s.to_text()));
  }
  // HALF_UP both ways: more digits multiply (and may overflow), fewer round half away from zero.
  const auto r = DecimalVal::round(d, s.as_int(), RoundingMode::HalfUp);
  // With two arguments, decimal(1.005, 2) gives 1.01: the float enters as exactly 1.005, although
  // its binary value lies slightly below that.
  if (!r) return Unexpected(query_error("decimal(): {}", decimal_error_message(r.error())));
  return Value::decimal(*r);
}

Result<Value> check_typed_column_value(const ColumnType& ty, std::string_view column, const Value& value) {
  using K = Value::Kind;
  using C = ColumnType::Kind;
  // Null passes for every column type; this check says nothing about whether the column permits
  // nulls.
  if (value.is_null()) return value;
  const auto only = [&](K k) -> Result<Value> {
    if (value.is(k)) return value;
    return Unexpected(column_type_mismatch_error(ty, column, value));
  };
  switch (ty.kind) {
    case C::Integer: return only(K::Int);
    case C::Float:
      // Widening rounds integers beyond 2^53 to the nearest double.
      if (value.is(K::Int)) return Value::float64(static_cast<double>(value.as_int()));
      return only(K::Float);
    case C::Boolean: return only(K::Bool);
    case C::Bytes: return only(K::Bytes);
    case C::Date: return only(K::Date);
    case C::LocalTime: return only(K::LocalTime);
    case C::Time: return only(K::Time);
    case C::LocalDateTime: return only(K::LocalDateTime);
    case C::DateTime: return only(K::DateTime);
    case C::Duration: return only(K::Duration);
    case C::Point: return only(K::Point);
    case C::List: return only(K::List);
    case C::Map: return only(K::Map);
    case C::String: {
      if (!value.is(K::String)) break;
      if (ty.max_chars) {
        // The limit counts characters, not bytes, so a two-byte letter uses up one place.
        const std::size_t chars = utf8_length(value.as_string());
        if (chars > *ty.max_chars) {
          return Unexpected(query_error("{}: column `{}` is {}, and the value has {} characters", kTypeErrorCode,
                                        column, ty.render(), chars));
        }
      }
      return value;
    }
    case C::Decimal: {
      std::optional<DecimalVal> d;
      if (value.is(K::Int)) {
        d = DecimalVal{value.as_int(), 0};
      } else if (value.is(K::Float)) {
        d = DecimalVal::from_f64(value.as_float());
      } else if (value.is(K::Decimal)) {
        d = value.as_decimal();
      }
      // Empty for a non-numeric kind and for a float with no decimal form, such as NaN; both end
      // as the type mismatch below.
      if (!d) break;
      if (ty.scale > 38) return Unexpected(column_value_error(column, DecimalError::TooManyDigits));
      const auto r = DecimalVal::round(*d, ty.scale, RoundingMode::HalfUp);
      if (!r) return Unexpected(column_value_error(column, r.error()));
      // Precision is checked after rounding, because rounding can add a digit. With precision 5
      // and scale 2, 999.995 becomes 1000.00, whose coefficient 100000 has six digits, and is
      // refused.
      if (digit_count(magnitude(r->coef)) > ty.precision) {
        return Unexpected(query_error("{}: column `{}` is {}, which has no room for {}", kTypeErrorCode, column,
                                      ty.render(), r->to_text()));
      }
      // This equality includes the scale, so 1.5 in a column of scale 2 is replaced by 1.50, while
      // a value already in column form is returned as it came.
      if (value.is(K::Decimal) && *r == value.as_decimal()) return value;
      return Value::decimal(*r);
    }
  }
  return Unexpected(column_type_mismatch_error(ty, column, value));
}

}  // namespace qdb
