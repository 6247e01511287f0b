// value_compare.h: the relations the query language compares values with,
// and the kind names every message uses.
//
// - values_equal: `=` and `<>` between two non-null values, IN, simple CASE,
//   equality of lists and maps. Numbers of every kind meet by value (1 = 1.0,
//   decimal 0.1 = float 0.1, compared through the float's shortest text);
//   NaN equals nothing. This is not Value::identical, the structural
//   equality of grouping keys and DISTINCT.
// - order_cmp_values: the partial order behind <, <=, >, >=; unordered means
//   incomparable (nulls, NaN, lists, maps, different kinds, points of
//   different SRIDs).
// - sort_cmp_values (value/value_order.h): the total order of sorting.
//
// Pure functions over borrowed values; they allocate nothing. Lists and maps
// nest at most kMaxValueDepth deep (every builder of values refuses more), so
// the recursion is bounded.
#pragma once

#include <compare>

#include "util/error.h"
#include "value/value.h"
#include "value/value_order.h"

namespace qdb::exec {

// Query equality; call it qualified (exec::values_equal): the older name of
// Value::identical is still visible in qdb.
bool values_equal(const Value& a, const Value& b);

std::partial_ordering order_cmp_values(const Value& a, const Value& b);

// IN: Null for a null list or item, true on the first element equal to the
// item, else Null when the list held a null element, else false. A list of
// another kind fails with "IN expects a list on the right-hand side, found {}".
Result<Value> eval_in(const Value& item, const Value& list);

// "NULL", "BOOLEAN", "INTEGER", ...; a spatial value is "GEOMETRY" or
// "GEOGRAPHY" by its domain.
inline const char* value_type_name(const Value& v) { return value_kind_name(v); }

}  // namespace qdb::exec
