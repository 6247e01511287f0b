// value_order.h: compare_values, the total order of property values that
// range-style indexes, value-ordered index trees and sorting use.
//
// Classes rank Null < Bool < numbers (Int, Float, Decimal together) < String <
// Bytes < List < Map < Point < DateTime < Date < LocalTime < Time <
// LocalDateTime < Duration < Spatial < Table. Within numbers Int and Float
// meet as doubles and Decimal compares exactly; a NaN is equal to every number
// it meets, so around NaN (and across Int and Float beyond 2^53) the order is
// not transitive: indexes refuse NaN for that reason. Pure; never fails.
#pragma once

#include <compare>

#include "value/value.h"

namespace qdb {

std::weak_ordering compare_values(const Value& a, const Value& b);

// The class rank of a value kind in that order (numbers share rank 2).
int value_order_rank(Value::Kind kind);

// The comparison of two numbers where one is Int or Float: as doubles, NaN
// equal to everything. Shared with the non-allocating key comparator.
inline std::weak_ordering compare_as_doubles(double a, double b) {
  if (a < b) return std::weak_ordering::less;
  if (a > b) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;  // equal, -0.0 with 0.0, or a NaN
}

}  // namespace qdb
