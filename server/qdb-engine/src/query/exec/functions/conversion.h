// conversion.h: the conversion functions of the core library.
#pragma once

#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

// toInteger: a Float truncated toward zero (saturating, NaN 0), a String
// trimmed of white space and read as a decimal integer (null when it does not
// read or leaves the 64-bit range), a Decimal's integer part (an error when
// out of range); a Boolean and other kinds fail.
Result<Value> fn_to_integer(const Value& v);

}  // namespace qdb::exec
