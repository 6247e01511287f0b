// rounding.h: round() with a precision and a rounding mode, and the exact
// forms of abs, ceil, floor, sign and round for DECIMAL arguments.
//
// An INTEGER or FLOAT is rounded on the shortest decimal text of its double,
// not its exact binary value, so what a user sees is what gets rounded
// (2.675 to two places HALF_UP is 2.68).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "value/decimal/decimal.h"
#include "value/value.h"

namespace qdb::exec {

inline constexpr std::int64_t kMaxFloatRoundPrecision = 2147483647;

// round(x[, precision[, mode]]) for a first argument that is not a DECIMAL.
Result<Value> round_function(const std::vector<Value>& args);
// abs, ceil, floor, sign or round (lower-cased) with a DECIMAL first argument.
Result<Value> decimal_math_function(std::string_view lower_name, const std::vector<Value>& args);

// The third argument of round: none when absent; a null mode (a null inner
// optional) when it is null.
struct RoundMode {
  bool given = false;
  std::optional<RoundingMode> mode;
};
Result<RoundMode> round_mode_argument(const std::vector<Value>& args);

// x finite, precision 0..kMaxFloatRoundPrecision; none when UNNECESSARY meets
// a discarded part that is not zero.
std::optional<double> round_float_digits(std::int64_t precision, RoundingMode mode, double x);

}  // namespace qdb::exec
