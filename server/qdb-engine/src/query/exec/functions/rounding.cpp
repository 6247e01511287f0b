/*
 * Rounds Floats through their decimal digits and DECIMALs through their integer coefficient, so a
 * tie is judged on the number as it is written. round_function serves Int and Float,
 * decimal_math_function serves DECIMAL, and both read the third argument with round_mode_argument.
 * A null precision or mode makes the result null. The two paths differ in their limits: a negative
 * precision is an error for a Float but is accepted for a DECIMAL.
 */
#include "query/exec/functions/rounding.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "query/exec/value_compare.h"

namespace qdb::exec {
namespace {

// Heads the messages about an unknown mode, a Float precision out of range and a rounding that was
// declared unnecessary; errors about an argument's kind go without it.
constexpr std::string_view kArgumentError = "Quarvel.ClientError.Statement.ArgumentError";
// Beyond this a DECIMAL has no digit left to keep (at most 38 digits and a
// scale of at most 38) and the answer is 0; above the positive one no scale
// can hold the result.
constexpr std::int64_t kDecimalPrecisionBound = 38;

std::int64_t saturating_i64(double f) {
  if (std::isnan(f)) return 0;
  // The bounds are 2^63 and -2^63, both exact as doubles. 2^63 itself is already too large for the
  // integer, hence >=, and a cast of a value out of range is undefined behaviour.
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// Whether to add one unit in the last kept place.
enum class Discarded : std::uint8_t { Exact, Below, Half, Above };

// Decides on the magnitude, so an increase moves away from zero: Ceiling increases positive
// numbers only and Floor negative ones only. Under HalfEven 2.5 stays at 2, since 2 is even, and
// 3.5 becomes 4. Callers must refuse Unnecessary with a nonzero rest beforehand, as here it just
// truncates.
bool increases(RoundingMode mode, Discarded part, bool negative, bool last_odd) {
  if (part == Discarded::Exact) return false;
  switch (mode) {
    case RoundingMode::Up: return true;
    case RoundingMode::Down: return false;
    case RoundingMode::Ceiling: return !negative;
    case RoundingMode::Floor: return negative;
    case RoundingMode::HalfUp: return part == Discarded::Half || part == Discarded::Above;
    case RoundingMode::HalfDown: return part == Discarded::Above;
    case RoundingMode::HalfEven: return part == Discarded::Above || (part == Discarded::Half && last_odd);
    case RoundingMode::Unnecessary: return false;
  }
  return false;
}

}  // namespace

// Has three outcomes that callers tell apart: no third argument (not given), a null one (given
// without a mode, which makes the whole result null) and a parsed mode.
Result<RoundMode> round_mode_argument(const std::vector<Value>& args) {
  if (args.size() < 3) return RoundMode{};
  const Value& m = args[2];
  if (m.is_null()) return RoundMode{true, std::nullopt};
  if (!m.is(Value::Kind::String)) {
    return Unexpected(query_error("round() mode must be a string, got {}", value_type_name(m)));
  }
  const auto mode = parse_rounding_mode(m.as_string());
  if (!mode) {
    return Unexpected(query_error("{}: unknown rounding mode '{}' in round(); use one of {}", kArgumentError,
                                  m.as_string(), "CEILING, FLOOR, UP, DOWN, HALF_EVEN, HALF_UP, HALF_DOWN, UNNECESSARY"));
  }
  return RoundMode{true, *mode};
}

// Needs a finite x and a precision of 0 or more, which round_function ensures: an infinity has no
// 'e' in its text, and the precision is written after "e-" at the end. Example: 1.005 to 2 places
// has the digits 1005 and exponent 0, keeps 101 after HalfUp sees a lone 5, and is read back from
// "101e-2" as 1.01, although the double lies slightly below 1.005.
std::optional<double> round_float_digits(std::int64_t precision, RoundingMode mode, double x) {
  // The shortest exponential text of |x|: d[.ddd]e±E, at most 17 digits.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_at = text.find('e');
  // The digits as values 0..9, with room for a carry digit in front.
  std::uint8_t digit_store[24];
  std::uint8_t* digits = digit_store + 1;
  std::int64_t n = 0;
  for (const char c : text.substr(0, e_at)) {
    if (c != '.') digits[n++] = static_cast<std::uint8_t>(c - '0');
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e_at + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // The number of decimal places in the text: 12.5 is 1.25e+01, so 3 - 1 - 1 = 1. With no more
  // places than asked for, x is returned unchanged, except that -0.0 becomes 0.0.
  const std::int64_t fractional = n - 1 - exponent;
  if (precision >= fractional) return x == 0.0 ? 0.0 : x;
  // Keep k digits (k < n here); for k <= 0 none are kept and the discarded
  // ones are -k zeros followed by all the digits.
  const std::int64_t k = exponent + precision + 1;
  // 0.006 to 2 places has exponent -3, so k is 0: nothing is kept and the rest starts at the 6.
  // For 0.0006 k is -1, and the rest starts with a zero that is not stored.
  const std::int64_t kept = k > 0 ? k : 0;
  const std::uint8_t* rest = digits + kept;
  const std::int64_t rest_n = n - kept;
  const auto all_zero = [](const std::uint8_t* p, std::int64_t len) {
    for (std::int64_t i = 0; i < len; ++i) {
      if (p[i] != 0) return false;
    }
    return true;
  };
  Discarded part;
  if (all_zero(rest, rest_n)) {
    part = Discarded::Exact;
  } else if (k < 0) {
    part = Discarded::Below;  // the first discarded digit is a leading zero
  } else if (rest[0] > 5) {
    part = Discarded::Above;
  } else if (rest[0] == 5) {
    part = all_zero(rest + 1, rest_n - 1) ? Discarded::Half : Discarded::Above;
  } else {
    part = Discarded::Below;
  }
  if (mode == RoundingMode::Unnecessary && part != Discarded::Exact) return std::nullopt;
  const bool negative = x < 0;
  // With no digit kept the last one counts as 0, which is even, so HalfEven takes 0.5 to 0.
  const bool last_odd = kept > 0 && (digits[kept - 1] % 2) == 1;
  std::uint8_t* first = digits;
  std::int64_t count = kept;
  if (increases(mode, part, negative, last_odd)) {
    // Adds one from the last kept digit leftwards. 9.99 to 1 place keeps 99, which turns to 00
    // with a carry, and the spare cell in front makes it 100, read as "100e-1". With nothing kept
    // the loop is skipped and the carry alone is the result: 0.006 gives "1e-2".
    std::int64_t i = kept;
    bool carry = true;
    while (carry && i > 0) {
      --i;
      if (digits[i] == 9) {
        digits[i] = 0;
      } else {
        ++digits[i];
        carry = false;
      }
    }
    if (carry) {
      *--first = 1;
      ++count;
    }
  }
  // Covers the case of no digits at all, which would leave no number to parse, and gives a small
  // negative such as -0.004 a plain 0.0 without a sign.
  if (all_zero(first, count)) return 0.0;
  // "-", the kept digits, "e-", the precision: read as the nearest double.
  char out[64];
  // A sign, at most 18 digits, "e-" and at most 19 digits of precision come to 40 characters, so
  // the buffer is large enough.
  char* w = out;
  if (negative) *w++ = '-';
  for (std::int64_t i = 0; i < count; ++i) *w++ = static_cast<char>('0' + first[i]);
  *w++ = 'e';
  *w++ = '-';
  w = std::to_chars(w, out + sizeof out, precision).ptr;
  double r = 0;
  std::from_chars(out, w, r);
  return r;
}

Result<Value> round_function(const std::vector<Value>& args) {
  if (args.empty() || args.size() > 3) return Unexpected(EngineError::query("round() takes 1 to 3 arguments"));
  const Value& xv = args[0];
  double x = 0;
  switch (xv.kind()) {
    case Value::Kind::Null: break;
    case Value::Kind::Int: x = static_cast<double>(xv.as_int()); break;
    case Value::Kind::Float: x = xv.as_float(); break;
    default: return Unexpected(query_error("round() expects a number, got {}", value_type_name(xv)));
  }
  std::int64_t p = 0;
  if (args.size() >= 2) {
    const Value& pv = args[1];
    switch (pv.kind()) {
      case Value::Kind::Null: return Value();
      case Value::Kind::Int: p = pv.as_int(); break;
      // The fraction is cut off toward zero: 2.9 counts as 2, and -0.5 as 0, which passes the
      // check for negatives.
      case Value::Kind::Float: p = saturating_i64(pv.as_float()); break;
      case Value::Kind::Decimal: p = saturating_i64(pv.as_decimal().to_f64()); break;
      default: return Unexpected(query_error("round() precision must be a number, got {}", value_type_name(pv)));
    }
  }
  // The order of checks shows in the result: round(null, 'a') has already failed on the precision,
  // while round(null, 0, 'x') is null because the mode is not read yet.
  if (xv.is_null()) return Value();
  const RoundMode mode = QDB_TRY(round_mode_argument(args));
  if (mode.given && !mode.mode) return Value();
  if (p < 0) return Unexpected(query_error("{}: round() precision cannot be negative, got {}", kArgumentError, p));
  if (p > kMaxFloatRoundPrecision) {
    return Unexpected(query_error("{}: round() precision must be at most {}, got {}", kArgumentError,
                                  kMaxFloatRoundPrecision, p));
  }
  // Placed after the argument checks, so a bad precision or mode fails even for NaN or an
  // infinity.
  if (!std::isfinite(x)) return Value::float64(x);
  if (!mode.given && p == 0) {
    // Halves toward positive infinity, through the 64-bit integer range.
    const double f = std::floor(x);
    // Comparing the difference avoids x + 0.5, which would lift 0.49999999999999994 to 1. For -2.5
    // the floor is -3 and the difference 0.5, so the result is -2; with HALF_UP given it would be
    // -3.
    const double r = x - f >= 0.5 ? f + 1 : f;
    return Value::float64(static_cast<double>(saturating_i64(r)) + 0.0);
  }
  // Without a mode but with places to keep, ties go away from zero: round(-1.25, 1) is -1.3.
  const auto r = round_float_digits(p, mode.mode.value_or(RoundingMode::HalfUp), x);
  if (!r) return Unexpected(query_error("{}: round(): rounding necessary", kArgumentError));
  return Value::float64(*r);
}

// The caller must pass a DECIMAL as the first argument and a lower-cased name. A name other than
// round, abs, sign and floor is computed as ceil.
Result<Value> decimal_math_function(std::string_view lower_name, const std::vector<Value>& args) {
  const DecimalVal d = args[0].as_decimal();
  if (lower_name == "round") {
    if (args.size() > 3) return Unexpected(EngineError::query("round() takes 1 to 3 arguments"));
    std::int64_t precision = 0;
    RoundingMode mode = RoundingMode::HalfUp;
    if (args.size() >= 2) {
      const Value& pv = args[1];
      if (pv.is_null()) return Value();
      if (!pv.is(Value::Kind::Int)) {
        return Unexpected(query_error("round() precision must be an integer, got {}", value_type_name(pv)));
      }
      precision = pv.as_int();
      const RoundMode m = QDB_TRY(round_mode_argument(args));
      if (m.given && !m.mode) return Value();
      if (m.mode) mode = *m.mode;
    }
    // Far below every kept digit the answer is zero whatever the mode
    // (rounding up a nonzero value to 10^39 would not fit); far above, no
    // scale holds it: both settled before any power of ten is formed.
    if (precision > kDecimalPrecisionBound) {
      return Unexpected(query_error("round(): {}", decimal_error_message(DecimalError::TooManyDigits)));
    }
    if (precision < -kDecimalPrecisionBound) {
      // A nonzero value would lose all its digits here, which Unnecessary forbids; zero loses
      // nothing.
      if (mode == RoundingMode::Unnecessary && d.coef != 0) {
        return Unexpected(query_error("{}: round(): {}", kArgumentError,
                                      decimal_error_message(DecimalError::RoundingNecessary)));
      }
      return Value::decimal(DecimalVal{0, 0});
    }
    const auto r = DecimalVal::round(d, precision, mode);
    if (!r && r.error() == DecimalError::RoundingNecessary) {
      return Unexpected(query_error("{}: round(): {}", kArgumentError, decimal_error_message(r.error())));
    }
    if (!r) return Unexpected(query_error("round(): {}", decimal_error_message(r.error())));
    return Value::decimal(*r);
  }
  if (args.size() != 1) return Unexpected(query_error("{}() takes 1 argument", lower_name));
  if (lower_name == "abs") return Value::decimal(DecimalVal{d.coef < 0 ? -d.coef : d.coef, d.scale});
  if (lower_name == "sign") return Value::integer((d.coef > 0) - (d.coef < 0));
  // floor / ceil: the integral part toward -inf / +inf, at scale 0.
  __int128 pow10 = 1;
  // 10^38 still fits in a signed 128-bit integer, 10^39 does not, so this relies on the scale
  // being at most 38.
  for (int i = 0; i < d.scale; ++i) pow10 *= 10;
  const __int128 mag = d.coef < 0 ? -d.coef : d.coef;
  __int128 q = mag / pow10;
  const bool inexact = mag % pow10 != 0;
  // The division works on the magnitude and so cuts toward zero; one is added only where the
  // direction leads away from zero. For -2.5 the quotient is 2: floor makes it 3 and returns -3,
  // ceil leaves it and returns -2.
  const bool up = lower_name == "floor" ? d.coef < 0 : d.coef > 0;
  if (inexact && up) ++q;
  __int128 limit = 1;
  for (int i = 0; i < 38; ++i) limit *= 10;
  // A quotient of 10^38 has 39 digits, one more than a DECIMAL may hold.
  if (q >= limit) return Unexpected(query_error("{}(): {}", lower_name, decimal_error_message(DecimalError::Overflow)));
  return Value::decimal(DecimalVal{d.coef < 0 ? -q : q, 0});
}

}  // namespace qdb::exec
