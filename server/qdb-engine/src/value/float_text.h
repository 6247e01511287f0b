// float_text.h: the text form of a double: the shortest digits that read back
// as the same double, always positional (1e21 is 1 and 21 zeros, 1.5e-7 is
// 0.00000015), "-0" for negative zero, "NaN", "inf" and "-inf".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qdb {

void append_float_text(double f, std::string& out);
std::string float_text(double f);

// The developer form: the float text with ".0" after a finite whole number,
// so 1.0 reads 1.0 and stays apart from the integer 1.
void append_float_debug_text(double f, std::string& out);

// Reads a float from text inside White_Space: a sign, digits with an
// optional point (digits on at least one side) and an optional exponent; or
// inf, infinity, nan in any case. Beyond the double range it gives the
// infinity or zero the text tends to; anything else gives nullopt.
std::optional<double> parse_float_text(std::string_view t);

}  // namespace qdb
