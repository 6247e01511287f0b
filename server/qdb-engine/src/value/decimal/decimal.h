// decimal.h: exact decimal numbers of at most 38 digits, their text forms,
// arithmetic kernels and rounding. Every operation either returns a value or
// one DecimalError; overflow is detected before it happens, never by wrapping.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qdb {

class Value;
struct U256;

enum class DecimalError : std::uint8_t { Overflow, DivisionByZero, Invalid, TooManyDigits, RoundingNecessary };

const char* decimal_error_message(DecimalError e);

enum class RoundingMode : std::uint8_t { Up, Down, Ceiling, Floor, HalfUp, HalfDown, HalfEven, Unnecessary };

// Exact, case-sensitive: "UP", "DOWN", "CEILING", "FLOOR", "HALF_UP", ...
std::optional<RoundingMode> parse_rounding_mode(std::string_view name);
const char* rounding_mode_name(RoundingMode mode);

struct DecimalVal {
  __int128 coef = 0;       // |coef| <= 10^38 - 1
  std::uint8_t scale = 0;  // 0..38; the value is coef * 10^-scale

  template <class T>
  using Outcome = std::expected<T, DecimalError>;

  // Leading and trailing white space allowed; an optional exponent.
  static Outcome<DecimalVal> parse(std::string_view text);
  // Positional, scale shown in full: 0.00, -0.05, 1.50. Never an exponent.
  void to_text(std::string& out) const;
  std::string to_text() const;

  // At the larger of the two scales.
  static Outcome<DecimalVal> add(const DecimalVal& a, const DecimalVal& b);
  // a + (-b); negating a coefficient is safe since |coef| < 10^38 < 2^127.
  static Outcome<DecimalVal> sub(const DecimalVal& a, const DecimalVal& b);
  // The full product narrowed at the sum of the two scales.
  static Outcome<DecimalVal> mul(const DecimalVal& a, const DecimalVal& b);
  // The last step of every operation: a 256-bit magnitude brought back to at
  // most 38 digits and a scale of at most 38, dropped digits rounded half away
  // from zero. Overflow when the integer part alone needs more than 38 digits.
  static Outcome<DecimalVal> narrow(bool negative, const U256& magnitude, std::uint32_t scale);
  // About 19 significant digits, at least the larger operand scale, rounded
  // half away from zero; trailing zeros beyond the larger operand scale dropped.
  static Outcome<DecimalVal> div(const DecimalVal& a, const DecimalVal& b);
  // Truncating: the result has the sign of the dividend.
  static Outcome<DecimalVal> rem(const DecimalVal& a, const DecimalVal& b);
  // Target scale may be negative (rounding to tens, hundreds...); any value of
  // it is handled, however far below -38.
  static Outcome<DecimalVal> round(const DecimalVal& d, std::int64_t scale, RoundingMode mode);

  // Numeric, scale-blind: 1.5 equals 1.50.
  static std::strong_ordering cmp(const DecimalVal& a, const DecimalVal& b);
  // Against an Int, Float or Decimal value; none when not comparable.
  static std::optional<std::strong_ordering> partial_cmp_value(const DecimalVal& d, const Value& v);

  // Through the float's shortest round-trip text: 0.1 becomes 0.1 exactly.
  static std::optional<DecimalVal> from_f64(double f);
  // The nearest float to the decimal's text; NaN only if that fails.
  double to_f64() const;
  // The integer part, truncated toward zero, when it fits in 64 bits.
  static std::optional<std::int64_t> to_i64(__int128 coef, std::uint8_t scale);
  static Value into_value(__int128 coef, std::uint8_t scale);

  // Structural: 1.5 and 1.50 differ here; cmp() compares numerically.
  bool operator==(const DecimalVal&) const = default;
};

}  // namespace qdb
