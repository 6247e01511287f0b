#include "value/float_text.h"

#include <charconv>
#include <cmath>

namespace qdb {

void append_float_text(double f, std::string& out) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f < 0 ? "-inf" : "inf";
    return;
  }
  // Fixed notation without a precision is the shortest round-trip text in
  // positional form; the longest (5e-324) needs 327 characters.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

std::string float_text(double f) {
  std::string s;
  append_float_text(f, s);
  return s;
}

void append_float_debug_text(double f, std::string& out) {
  const std::size_t start = out.size();
  append_float_text(f, out);
  if (std::isfinite(f) && out.find('.', start) == std::string::npos) out += ".0";
}

}  // namespace qdb
