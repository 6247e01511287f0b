// decimal_value.h: where decimals meet other values: the Cypher function
// decimal(x[, scale]) and the check that turns a value into what a typed table
// column holds. (Value::numeric_key and the DecimalVal conversions to and from
// values are defined beside these.) Pure functions; thread-safe.
#pragma once

#include <span>
#include <string_view>

#include "value/column_type.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

// decimal(x[, scale]): null in, null out; a text that is not a number gives
// null; every other refusal is a Query error.
Result<Value> decimal_function(std::span<const Value> args);

// The value as a column of type `ty` named `column` stores it (an integer
// widened to a float, a number brought to a decimal column's scale...), or the
// column's TypeError.
Result<Value> check_typed_column_value(const ColumnType& ty, std::string_view column, const Value& value);

}  // namespace qdb
