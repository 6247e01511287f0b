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
  // The shortest round-trip digits come from the scientific form; fixed
  // notation would print the exact binary expansion where that is shorter
  // (1e23 as 99999999999999991611392), so lay the digits out ourselves.
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
  const std::size_t e = text.find('e');
  char digits[20];
  std::size_t n = 0;
  std::size_t i = 0;
  if (text[0] == '-') {
    out += '-';
    i = 1;
  }
  for (; i < e; ++i) {
    if (text[i] != '.') digits[n++] = text[i];
  }
  int exp = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  const std::string_view d(digits, n);
  // exp is the power of ten of the first digit.
  if (exp >= static_cast<int>(n) - 1) {
    out += d;
    out.append(static_cast<std::size_t>(exp - (static_cast<int>(n) - 1)), '0');
  } else if (exp >= 0) {
    out += d.substr(0, static_cast<std::size_t>(exp) + 1);
    out += '.';
    out += d.substr(static_cast<std::size_t>(exp) + 1);
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += d;
  }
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
