// float_text.h: the text form of a double: the shortest digits that read back
// as the same double, always positional (1e21 is 1 and 21 zeros, 1.5e-7 is
// 0.00000015), "-0" for negative zero, "NaN", "inf" and "-inf".
#pragma once

#include <string>

namespace qdb {

void append_float_text(double f, std::string& out);
std::string float_text(double f);

// The developer form: the float text with ".0" after a finite whole number,
// so 1.0 reads 1.0 and stays apart from the integer 1.
void append_float_debug_text(double f, std::string& out);

}  // namespace qdb
