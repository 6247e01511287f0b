#include "value/float_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "text/unicode.h"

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

namespace {

bool float_word_is(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<double> parse_float_text(std::string_view t) {
  t = trim_white_space(t);
  bool negative = false;
  std::string_view body = t;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (float_word_is(body, "inf") || float_word_is(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (float_word_is(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Check the grammar first: from_chars alone would take "1." but also "1e".
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double out = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  // Out of range reads as the infinity or zero the text tends to.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: strtod gives the infinity or the zero (or
    // subnormal) the text tends to; the grammar above left it only digits,
    // a point and an exponent.
    const std::string copy(body);
    out = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -out : out;
}

}  // namespace qdb
