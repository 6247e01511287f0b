// numeric.h: the numeric functions of the core library: the one-argument
// float functions, abs, sign, isNaN, atan2, the decimal inspectors and the
// vector norms. The DECIMAL forms of abs, ceil, floor and sign are in
// rounding.h.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

enum class FloatOp : std::uint8_t {
  Ceil, Floor, Sqrt, Exp, Log, Log10, Sin, Cos, Tan, Cot, Asin, Acos, Atan, Haversin, Degrees, Radians,
};

// Exactly one number (an Int, Float or Decimal read as a double), the C
// library's answer as a Float; null for null.
Result<Value> unary_float_function(std::string_view name, const std::vector<Value>& args, FloatOp op);
// abs of an Int or Float; the smallest integer fails as its negation does.
Result<Value> fn_abs(std::string_view name, const std::vector<Value>& args);
Result<Value> fn_sign(const Value& v);
Result<Value> fn_is_nan(const Value& v);
Result<Value> fn_atan2(const Value& y, const Value& x);
// decimal.scale / decimal.precision of a Decimal.
Result<Value> fn_decimal_scale(std::string_view name, const Value& v);
Result<Value> fn_decimal_precision(std::string_view name, const Value& v);
// Digits of |coef|, 1 for zero.
int decimal_digit_count(__int128 coef);
// Null for anything but a list of numbers.
Value vector_norm(const Value& v);
Value vector_normalize(const Value& v);

}  // namespace qdb::exec
