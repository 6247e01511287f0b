// value_order.h: compare_values, the total order of property values that
// range-style indexes, value-ordered index trees and sorting use.
//
// Classes rank Null < Bool < numbers (Int, Float, Decimal together) < String <
// Bytes < List < Map < Point < DateTime < Date < LocalTime < Time <
// LocalDateTime < Duration < Spatial < Table. Numbers meet at their exact
// values, a Float counting as its exact binary value: Int 2^53 + 1 lies above
// Float 2^53, Decimal 0.1 below Float 0.1 (0.1000000000000000055...), and
// Int 1, Float 1.0 and Decimal 1.00 are equal. -0.0 equals 0.0; NaN sorts after
// +infinity and equals only NaN. (Ranking numbers by their nearest double
// first, then by exact value, gives the same order, since rounding to the
// nearest double never reverses two numbers.)
//
// The order is a strict weak order over every pair of values, so ordered
// containers and sorts over it behave. Pure; never fails; thread-safe.
#pragma once

#include <cmath>
#include <compare>
#include <cstdint>
#include <span>

#include "value/value.h"

namespace qdb {

std::weak_ordering compare_values(const Value& a, const Value& b);


// A strict-weak "less" over values, for ordered containers. Two integers,
// the bulk of indexed keys, compare inline: a map's search makes a dozen
// comparisons or more.
struct ValueLess {
  bool operator()(const Value& a, const Value& b) const {
    if (a.is(Value::Kind::Int) && b.is(Value::Kind::Int)) return a.as_int() < b.as_int();
    return compare_values(a, b) < 0;
  }
};

// The class rank of a value kind in that order (numbers share rank 2).
int value_order_rank(Value::Kind kind);

inline bool is_number(const Value& v) {
  return v.is(Value::Kind::Int) || v.is(Value::Kind::Float) || v.is(Value::Kind::Decimal);
}

// The double nearest a number (an Int or Decimal rounded, a Float itself);
// 0 for any other value.
inline double nearest_double(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return static_cast<double>(v.as_int());
    case Value::Kind::Float: return v.as_float();
    case Value::Kind::Decimal: return v.as_decimal().to_f64();
    default: return 0;
  }
}

// Doubles in the value order: -0.0 equals 0.0, NaN after +infinity and equal
// only to NaN.
inline std::weak_ordering compare_doubles(double a, double b) {
  if (a < b) return std::weak_ordering::less;
  if (a > b) return std::weak_ordering::greater;
  if (a == b) return std::weak_ordering::equivalent;
  const bool na = std::isnan(a);
  const bool nb = std::isnan(b);
  if (na == nb) return std::weak_ordering::equivalent;
  return na ? std::weak_ordering::greater : std::weak_ordering::less;
}

// An Int against a Float, exactly.
inline std::weak_ordering compare_int_double(std::int64_t i, double f) {
  if (std::isnan(f)) return std::weak_ordering::less;
  const double d = static_cast<double>(i);
  if (d < f) return std::weak_ordering::less;
  if (d > f) return std::weak_ordering::greater;
  // Equal as doubles: f is a whole number within [-2^63, 2^63].
  if (f >= 9223372036854775808.0) return std::weak_ordering::less;
  const auto g = static_cast<std::int64_t>(f);
  if (i < g) return std::weak_ordering::less;
  if (i > g) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// A Decimal against a Float at its exact binary value.
std::weak_ordering compare_decimal_double(const DecimalVal& d, double f);

// The nearest double of a number when it is exact and cheap to find: an Int
// or a Float always, a Decimal when its coefficient (below 2^53) and
// 10^scale (scale up to 22) are exact doubles, so that one correctly rounded
// division gives it. False otherwise.
inline bool cheap_nearest_double(const Value& v, double& out) {
  switch (v.kind()) {
    case Value::Kind::Int: out = static_cast<double>(v.as_int()); return true;
    case Value::Kind::Float: out = v.as_float(); return true;
    case Value::Kind::Decimal: {
      const DecimalVal d = v.as_decimal();
      const __int128 limit = static_cast<__int128>(1) << 53;
      if (d.coef <= -limit || d.coef >= limit || d.scale > 22) return false;
      out = d.to_f64();
      return true;
    }
    default: return false;
  }
}

// sort_cmp_values for the pairs the inline test leaves.
std::weak_ordering sort_cmp_other(const Value& a, const Value& b);

// The order of sorting (ORDER BY, top-k selection, min and max): the same
// order with nulls after every other value instead of before. A strict weak
// order too, so sorts and heaps over any mix of values stay well defined.
// Inline for the pairs sorts meet most, Ints and Floats in any mix: their
// nearest doubles decide unless equal (rounding never reverses two numbers),
// with no branch on the kinds. Ties, NaN and every other kind go out of line,
// which keeps this small enough to inline into a sort's loops.
[[gnu::always_inline]] inline std::weak_ordering sort_cmp_values(const Value& a, const Value& b) {
  const auto ka = static_cast<unsigned>(a.kind());
  const auto kb = static_cast<unsigned>(b.kind());
  constexpr auto kInt = static_cast<unsigned>(Value::Kind::Int);
  static_assert(static_cast<unsigned>(Value::Kind::Float) == kInt + 1);
  if (((ka - kInt) | (kb - kInt)) <= 1) [[likely]] {
    const double x = a.int_or_float_as_double();
    const double y = b.int_or_float_as_double();
    if (x < y) return std::weak_ordering::less;
    if (y < x) return std::weak_ordering::greater;
  }
  return sort_cmp_other(a, b);
}

// A stable sort of `values` by sort_cmp_values. When every value has a cheap
// nearest double (cheap_nearest_double) and none is NaN, each one's is found once
// and the sort runs over those, going to the values only where two are equal.
void sort_values(std::span<Value> values);

}  // namespace qdb
