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
// toString: the shortest round-trip digits of a Float without an exponent
// (1.0 is '1'), a Decimal's canonical text, the display text of points and
// temporal values; bytes, lists, maps, shapes and tables fail.
Result<Value> fn_to_string(const Value& v);
// toFloat: a String trimmed and read as a decimal float (or inf, infinity,
// nan in any case), null when it does not read; a Boolean fails.
Result<Value> fn_to_float(const Value& v);
// toBoolean: 'true' / 'false' in any ASCII case after trimming; a Boolean
// unchanged; null for everything else, never an error.
Value fn_to_boolean(const Value& v);

}  // namespace qdb::exec
