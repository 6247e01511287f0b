#include "value/float_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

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
  // Below 2^53 the plain shortest form, when it comes out positional, has the
  // shortest digits already.
  if (std::fabs(f) < 9007199254740992.0) {
    char plain[32];
    char* end = std::to_chars(plain, plain + sizeof plain, f).ptr;
    if (std::memchr(plain, 'e', static_cast<std::size_t>(end - plain)) == nullptr) {
      out.append(plain, end);
      return;
    }
  }
  // The shortest round-trip digits come from the scientific form; fixed
  // notation would print the exact binary expansion where that is shorter
  // (1e23 as 99999999999999991611392), so lay the digits out ourselves.
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific).ptr;
  // sci is [-]d[.ddd]e(+|-)dd[d]
  const char* p = sci;
  char buf[340];  // 5e-324 needs 327 characters
  char* o = buf;
  if (*p == '-') *o++ = *p++;
  char digits[20];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;
  const bool neg_exp = *p++ == '-';
  int exp = 0;
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (neg_exp) exp = -exp;
  // exp is the power of ten of the first digit.
  if (exp >= n - 1) {
    o = std::copy_n(digits, n, o);
    o = std::fill_n(o, exp - (n - 1), '0');
  } else if (exp >= 0) {
    o = std::copy_n(digits, exp + 1, o);
    *o++ = '.';
    o = std::copy_n(digits + exp + 1, n - exp - 1, o);
  } else {
    *o++ = '0';
    *o++ = '.';
    o = std::fill_n(o, -exp - 1, '0');
    o = std::copy_n(digits, n, o);
  }
  out.append(buf, o);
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
