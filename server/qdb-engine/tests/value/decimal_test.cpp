/*
 * Tests the 256-bit helpers and DecimalVal's parsing, arithmetic, rounding, comparison,
 * conversions and numeric keys, with fixed tables and a random run against a separate model. The
 * model keeps a number as a string of decimal digits with a sign and a scale, and rebuilds the
 * operations with schoolbook digit arithmetic, so it shares no arithmetic with DecimalVal.
 * Operands go from the model to DecimalVal through dec_of, results come back through ref_of, and
 * show turns both sides into text to compare.
 */
#include "value/decimal/decimal.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "value/decimal/u256.h"
#include "value/value.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using E = DecimalError;
using M = RoundingMode;

// ---- an independent model: magnitudes as decimal digit strings

std::string trim_zeros(std::string s) {
  // An all-zero or empty string becomes "0", so a magnitude is never empty and zero has exactly
  // one spelling.
  const auto nz = s.find_first_not_of('0');
  return nz == std::string::npos ? "0" : s.substr(nz);
}

// A longer string counts as larger, which holds only without leading zeros. The length test must
// come first: as plain strings "9" would sort above "10".
int cmp_mag(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::string add_mag(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  // The loop runs past both inputs while a carry is left, so 99 + 1 still gets its third digit.
  for (std::size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    int s = carry;
    if (i < a.size()) s += a[a.size() - 1 - i] - '0';
    if (i < b.size()) s += b[b.size() - 1 - i] - '0';
    out.insert(out.begin(), static_cast<char>('0' + s % 10));
    carry = s / 10;
  }
  return trim_zeros(out);
}

// With a smaller than b the last borrow would be lost and the digits would be wrong, so callers
// compare the two first.
std::string sub_mag(const std::string& a, const std::string& b) {  // a >= b
  std::string out;
  int borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    int d = a[a.size() - 1 - i] - '0' - borrow;
    if (i < b.size()) d -= b[b.size() - 1 - i] - '0';
    borrow = d < 0;
    // d can fall to -10, when a 0 meets both a borrow and a 9. In 200 - 191 the middle column is 0
    // - 1 - 9 = -10, which writes 0 and still borrows from the 2, giving 009, trimmed to 9.
    out.insert(out.begin(), static_cast<char>('0' + (d + 10) % 10));
  }
  return trim_zeros(out);
}

std::string mul_mag(const std::string& a, const std::string& b) {
  // The product of digits i and j lands in column i + j + 1, and column 0 receives just the final
  // carry. Carries are settled afterwards, from the right; a column of two 38-digit inputs sums to
  // at most 38 * 81 = 3078, so int is wide enough.
  std::vector<int> acc(a.size() + b.size(), 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < b.size(); ++j) acc[i + j + 1] += (a[i] - '0') * (b[j] - '0');
  }
  for (std::size_t k = acc.size() - 1; k > 0; --k) {
    acc[k - 1] += acc[k] / 10;
    acc[k] %= 10;
  }
  std::string out;
  for (int d : acc) out.push_back(static_cast<char>('0' + d));
  return trim_zeros(out);
}

// Zero is left alone, since "000" would break the length comparison in cmp_mag.
std::string shift(const std::string& a, int k) { return a == "0" ? a : a + std::string(k, '0'); }
std::string pow10s(int k) { return "1" + std::string(k, '0'); }

// Long division that brings down one digit of a at a time and returns quotient and remainder. b
// must not be "0", or the subtraction loop would never end; ref_div and ref_rem return
// DivisionByZero before calling it.
std::pair<std::string, std::string> divmod_mag(const std::string& a, const std::string& b) {
  std::string q, r = "0";
  for (char c : a) {
    r = trim_zeros(r + c);
    int d = 0;
    // The remainder is below b before each new digit is appended, so at most nine subtractions
    // follow and d stays a single digit.
    while (cmp_mag(r, b) >= 0) {
      r = sub_mag(r, b);
      ++d;
    }
    q.push_back(static_cast<char>('0' + d));
  }
  return {trim_zeros(q), r};
}

// The value is mag * 10^-scale, negated when neg is set, so 1.50 is "150" with scale 2. mag has no
// leading zeros, and zero is never marked negative.
struct Ref {
  bool neg = false;
  std::string mag = "0";
  int scale = 0;
};
using RefResult = std::variant<Ref, E>;

Ref ref_of(const DecimalVal& d) {
  // The cast comes before the minus sign because negating the lowest signed 128-bit value would
  // overflow, while unsigned negation wraps to the right magnitude.
  unsigned __int128 m = d.coef < 0 ? -static_cast<unsigned __int128>(d.coef) : d.coef;
  std::string s;
  // A do-while gives zero its one digit instead of an empty string.
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  return Ref{d.coef < 0, s, d.scale};
}

DecimalVal dec_of(const Ref& r) {
  __int128 c = 0;
  // The coefficient fits as long as mag has at most 38 digits, since a signed 128-bit integer
  // reaches about 1.7 * 10^38.
  for (char ch : r.mag) c = c * 10 + (ch - '0');
  return DecimalVal{r.neg ? -c : c, static_cast<std::uint8_t>(r.scale)};
}

// Drops the sign of zero, so that -0.4 rounded to an integer compares equal to a plain 0.
Ref signed_ref(bool neg, std::string mag, int scale) { return Ref{neg && mag != "0", std::move(mag), scale}; }

// Brings an exact result m * 10^-e back to at most 38 digits and a scale of at most 38, rounding
// half away from zero. The operations feed it exact wide values, so that rounding happens here in
// one place; ref_div is the exception, having already rounded to its target scale.
RefResult ref_narrow(bool neg, std::string m, long e) {
  const long d = static_cast<long>(m.size());
  const long r = std::max(0L, d - 38);
  // r digits have to go, and each one lowers the scale by one. If the scale is smaller than that,
  // digits of the integer part would be lost, so the value is out of range.
  if (e < r) return E::Overflow;
  const long t = std::max(r, e > 38 ? e - 38 : 0L);
  if (t > 0) {
    // Only the first dropped digit decides. For 5 at scale 39, t is 1 and that digit is 5, so the
    // result is 1 at scale 38. At scale 40, t exceeds the length, the first dropped digit is an
    // implied zero, and the result is 0.
    const bool up = t <= d && m[d - t] >= '5';
    m = t >= d ? "0" : m.substr(0, d - t);
    if (up) m = add_mag(m, "1");
  }
  long scale = e - t;
  // Rounding up 38 nines carries into a 39th digit. Moving one trailing zero out of the
  // coefficient costs one scale step, and with scale 0 there is none to give. That is why 38 nines
  // plus 0.5 overflows while plus 0.4 does not.
  if (m == pow10s(38)) {
    if (scale == 0) return E::Overflow;
    m = pow10s(37);
    --scale;
  }
  return signed_ref(neg, m, static_cast<int>(scale));
}

// Both magnitudes are padded to the larger scale before they meet: 1.50 + 1.5 becomes 150 + 150 =
// 300 at scale 2. With unlike signs the smaller is taken from the larger, whose sign wins, which
// also meets sub_mag's precondition.
RefResult ref_add(const Ref& a, const Ref& b) {
  const int s = std::max(a.scale, b.scale);
  const std::string x = shift(a.mag, s - a.scale), y = shift(b.mag, s - b.scale);
  if (a.neg == b.neg) return ref_narrow(a.neg, add_mag(x, y), s);
  if (cmp_mag(x, y) >= 0) return ref_narrow(a.neg, sub_mag(x, y), s);
  return ref_narrow(b.neg, sub_mag(y, x), s);
}

// The exact product has the sum of both scales, which can reach 76; ref_narrow cuts it back. 1e-38
// * 0.5 is 5 at scale 39 and rounds to 1e-38.
RefResult ref_mul(const Ref& a, const Ref& b) { return ref_narrow(a.neg != b.neg, mul_mag(a.mag, b.mag), a.scale + b.scale); }

RefResult ref_div(const Ref& a, const Ref& b) {
  if (b.mag == "0") return E::DivisionByZero;
  const int ms = std::max(a.scale, b.scale);
  if (a.mag == "0") return Ref{false, "0", ms};
  // Estimates the integer digits of the quotient from the lengths alone. The true quotient is
  // above 10^(u-1), so u above 38 already means more than 10^38 and needs no division.
  const int u = (static_cast<int>(a.mag.size()) - a.scale) - (static_cast<int>(b.mag.size()) - b.scale);
  if (u > 38) return E::Overflow;
  // Aims for about 19 significant digits, but never fewer decimals than either operand has and
  // never more than 38. For 1 / 3, u is 0 and t is 19; for 10 / 3, u is 1 and t is 18.
  const int t = std::min(38, std::max({a.scale, b.scale, 19 - u}));
  auto [acc, rem] = divmod_mag(a.mag, b.mag);
  // acc starts as the quotient of the bare coefficients and gains t - a.scale + b.scale further
  // digits. The extra last pass yields no digit of its own but decides the rounding. The count
  // cannot be negative because t is at least a.scale.
  for (int i = 0; i < t - a.scale + b.scale + 1; ++i) {
    auto [digit, next] = divmod_mag(shift(rem, 1), b.mag);
    if (i == t - a.scale + b.scale) {
      if (digit >= "5") acc = add_mag(acc, "1");
    } else {
      acc = trim_zeros(acc + digit);
    }
    rem = next;
  }
  RefResult r = ref_narrow(a.neg != b.neg, acc, t);
  if (auto* v = std::get_if<Ref>(&r)) {
    // Strips the zeros that the wider target scale added, but not below the larger operand scale:
    // 1 / 8 ends as 0.125, while 1.0000 / 8 keeps four decimals as 0.1250.
    while (v->scale > ms && v->mag.back() == '0') {
      v->mag = v->mag.size() == 1 ? "0" : v->mag.substr(0, v->mag.size() - 1);
      --v->scale;
    }
    if (v->mag == "0") v->neg = false;
  }
  return r;
}

// The remainder takes the sign of the dividend, so -7 rem 2 is -1. It needs no narrowing: at least
// one operand is not padded, and the remainder exceeds neither padded operand, so it has at most
// 38 digits.
RefResult ref_rem(const Ref& a, const Ref& b) {
  if (b.mag == "0") return E::DivisionByZero;
  const int s = std::max(a.scale, b.scale);
  return signed_ref(a.neg, divmod_mag(shift(a.mag, s - a.scale), shift(b.mag, s - b.scale)).second, s);
}

RefResult ref_round(const Ref& d, long n, M mode) {
  // Nothing is dropped here, just zeros added, so the mode plays no part. 1e37 at scale 1 would
  // need 39 digits and overflows in every mode, even Unnecessary.
  if (n >= d.scale) {
    if (n > 38) return E::TooManyDigits;
    std::string m = shift(d.mag, static_cast<int>(n - d.scale));
    if (m.size() > 38) return E::Overflow;
    return signed_ref(d.neg, m, static_cast<int>(n));
  }
  const long k = d.scale - n;
  std::string q = "0", r = d.mag;
  int half = -1;
  // half is the sign of 2r - 10^k: below, at or above the midpoint. For k above 38 the whole
  // number is dropped, and as it is below 10^38 it lies under half of 10^k; the defaults q = 0, r
  // = mag and half = -1 already say so, without building a huge power.
  if (k <= 38) {
    std::tie(q, r) = divmod_mag(d.mag, pow10s(static_cast<int>(k)));
    half = cmp_mag(mul_mag(r, "2"), pow10s(static_cast<int>(k)));
  }
  const bool nonzero = r != "0";
  const bool odd = (q.back() - '0') % 2 == 1;
  bool up = false;
  // The modes act on the magnitude, so Ceiling grows only positive numbers and Floor only negative
  // ones. For -2.5 at scale 0, q is 2 and half is 0: Up, Floor and HalfUp give -3, the other
  // rounding modes -2.
  switch (mode) {
    case M::Up: up = nonzero; break;
    case M::Down: break;
    case M::Ceiling: up = nonzero && !d.neg; break;
    case M::Floor: up = nonzero && d.neg; break;
    case M::HalfUp: up = half >= 0; break;
    case M::HalfDown: up = half > 0; break;
    case M::HalfEven: up = half > 0 || (half == 0 && odd); break;
    case M::Unnecessary:
      if (nonzero) return E::RoundingNecessary;
      break;
  }
  if (up) q = add_mag(q, "1");
  if (n >= 0) {
    if (q.size() > 38) return E::Overflow;
    return signed_ref(d.neg, q, static_cast<int>(n));
  }
  // A negative n yields an integer at scale 0: 1234.5 at -2 leaves q = 12 and becomes 1200. Zero
  // must return before the range test, so that 5 at -39 gives 0 with Down but overflows with Up.
  if (q == "0") return Ref{};
  if (-n > 38) return E::Overflow;
  q = shift(q, static_cast<int>(-n));
  if (q.size() > 38) return E::Overflow;
  return signed_ref(d.neg, q, 0);
}

// Signs decide first, with both zeros counted as 0. Equal signs compare magnitudes at a common
// scale, and for negatives the answer flips.
int ref_cmp(const Ref& a, const Ref& b) {
  const int sa = a.mag == "0" ? 0 : (a.neg ? -1 : 1);
  const int sb = b.mag == "0" ? 0 : (b.neg ? -1 : 1);
  if (sa != sb) return sa < sb ? -1 : 1;
  const int s = std::max(a.scale, b.scale);
  const int c = cmp_mag(shift(a.mag, s - a.scale), shift(b.mag, s - b.scale));
  return sa < 0 ? -c : c;
}

// Prints coefficient and scale, not the numeric value, so 1.5 (15e-1) and 1.50 (150e-2) differ and
// a wrong scale fails the comparison. Errors become their message, which lets one string
// comparison cover success and failure.
std::string show(const RefResult& r) {
  if (const auto* e = std::get_if<E>(&r)) return decimal_error_message(*e);
  const auto& v = std::get<Ref>(r);
  return (v.neg ? "-" : "") + v.mag + "e-" + std::to_string(v.scale);
}

std::string show(const DecimalVal::Outcome<DecimalVal>& r) {
  if (!r) return decimal_error_message(r.error());
  return show(RefResult(ref_of(*r)));
}

// Edge-heavy operands: all nines, powers of ten, tiny and mid-sized values.
Ref random_ref(std::mt19937_64& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // A quarter of the operands are kept to four digits, so that short and long numbers meet often.
  // No length passes 38, which dec_of needs.
  const int len = pick(0, 3) == 0 ? pick(1, 4) : pick(1, 38);
  std::string mag;
  switch (pick(0, 5)) {
    case 0: mag = std::string(len, '9'); break;
    case 1: mag = pow10s(len - 1); break;
    case 2: mag = std::string(len, '9'); mag.back() = '5'; break;
    default:
      for (int i = 0; i < len; ++i) mag.push_back(static_cast<char>('0' + pick(0, 9)));
  }
  mag = trim_zeros(mag);
  const int scale = pick(0, 2) == 0 ? pick(0, 38) : pick(0, 6);
  return signed_ref(pick(0, 1) == 1, mag, scale);
}

// ---- U256

TEST(U256, DigitCountAtEveryPowerOfTen) {
  // Zero counts as one digit. In the loop below, 10^k must have k + 1 digits and 10^k - 1 just k,
  // which checks both sides of each step.
  EXPECT_EQ(digit_count(U256{}), 1u);
  EXPECT_EQ(digit_count(u128{0}), 1u);
  for (unsigned k = 1; k < kPow10Wide.size(); ++k) {
    EXPECT_EQ(digit_count(kPow10Wide[k]), k + 1) << k;
    EXPECT_EQ(digit_count(sub(kPow10Wide[k], U256::from(1))), k) << k;
  }
  const U256 max{{~0ull, ~0ull, ~0ull, ~0ull}};
  EXPECT_EQ(digit_count(max), 78u);
  EXPECT_EQ(digit_count(~u128{0}), 39u);
  for (unsigned bits = 1; bits < 256; ++bits) {
    U256 p;
    p.w[bits / 64] = 1ull << (bits % 64);
    const unsigned d = digit_count(p);
    // Each power of two must lie between 10^(d-1) and 10^d. At 78 digits the upper test is
    // skipped, because 10^78 does not fit in 256 bits.
    EXPECT_TRUE(p >= kPow10Wide[d - 1] && (d == 78 || p < kPow10Wide[d])) << bits;
  }
}

// A remainder below d together with q * d + r == n fits one quotient only, so the check needs no
// second division. Neither the product nor the sum may overflow on the way back.
TEST(U256, DivisionReassemblesTheDividend) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    U256 n;
    const int limbs = static_cast<int>(rng() % 4) + 1;
    for (int j = 0; j < limbs; ++j) n.w[j] = rng();
    u128 d = (static_cast<u128>(rng()) << 64) | rng();
    d >>= rng() % 128;  // divisors of every width
    // Every seventh divisor is a power of ten, from 1 to 10^38. The shift above can leave zero,
    // which the next line replaces by 1.
    if (i % 7 == 0) d = kPow10[rng() % 39];
    if (d == 0) d = 1;
    const auto [q, r] = divmod(n, d);
    SCOPED_TRACE(i);
    ASSERT_LT(r, d);
    U256 back;
    ASSERT_FALSE(mul_overflow(q, d, back));
    ASSERT_FALSE(add_overflow(back, U256::from(r), back));
    ASSERT_EQ(back, n);
  }
}

// ---- text

TEST(Decimal, ParseAndPrint) {
  struct Case {
    std::string_view text;
    std::string_view printed;
    int scale;
  };
  const Case kCases[] = {
      {"  -0012.3400 \u00a0", "-12.3400", 4},
      {"1e5", "100000", 0},
      {"1.5e1", "15", 0},
      {"1.50e1", "15.0", 1},
      {"0.000", "0.000", 3},
      {"-0", "0", 0},
      {"-0.00", "0.00", 2},
      {"0e-50", "0", 0},
      {"0e-9223372036854775808", "0", 0},
      {"0e99", "0", 0},
      {"1e-38", "0.00000000000000000000000000000000000001", 38},
      {"5.", "5", 0},
      {".5", "0.5", 1},
      {"+.5E+1", "5", 0},
      {"12345678901234567890123456789012345678.0", "12345678901234567890123456789012345678", 0},
      {"99999999999999999999999999999999999999", "99999999999999999999999999999999999999", 0},
      {"-9.9999999999999999999999999999999999999", "-9.9999999999999999999999999999999999999", 37},
      {"0.1000000000000000000000000000000000000000000", "0.10000000000000000000000000000000000000", 38},
      {"000000000000000000000000000000000000000000001.5", "1.5", 1},
      {"1.2000e-2", "0.012000", 6},
      {"-5e-2", "-0.05", 2},
      {"123e-2", "1.23", 2},
  };
  for (const auto& c : kCases) {
    const auto d = DecimalVal::parse(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->to_text(), c.printed) << c.text;
    EXPECT_EQ(d->scale, c.scale) << c.text;
    // The printed form reads back as the very same value and scale.
    EXPECT_EQ(DecimalVal::parse(d->to_text()), *d) << c.text;
  }
}

// The kind of error matters. Malformed text and exponents outside the signed 64-bit range are
// Invalid, too many significant digits or decimals are TooManyDigits, and too large a magnitude is
// Overflow. 0e4294967296 overflows although its value is zero.
TEST(Decimal, ParseRefusals) {
  struct Case {
    std::string_view text;
    E error;
  };
  const Case kCases[] = {
      {"", E::Invalid},
      {"   ", E::Invalid},
      {"+", E::Invalid},
      {".", E::Invalid},
      {"-.", E::Invalid},
      {"1e", E::Invalid},
      {"1e+", E::Invalid},
      {"1e-", E::Invalid},
      {"1e5x", E::Invalid},
      {"1e5e3", E::Invalid},
      {"e5", E::Invalid},
      {"+-1", E::Invalid},
      {"1.2.3", E::Invalid},
      {"1 000", E::Invalid},
      {"1_000", E::Invalid},
      {"abc", E::Invalid},
      {"inf", E::Invalid},
      {"NaN", E::Invalid},
      {"\u0661", E::Invalid},  // a non-ASCII digit
      {"1e9223372036854775808", E::Invalid},
      {"1e-9223372036854775809", E::Invalid},
      {"123456789012345678901234567890123456789", E::TooManyDigits},
      {"1.23456789012345678901234567890123456789", E::TooManyDigits},
      {"1e-39", E::TooManyDigits},
      {"1e-9223372036854775808", E::TooManyDigits},
      {"1e38", E::Overflow},
      {"1e39", E::Overflow},
      {"1e4294967296", E::Overflow},
      {"1e9223372036854775807", E::Overflow},
      {"0e4294967296", E::Overflow},
  };
  for (const auto& c : kCases) {
    const auto d = DecimalVal::parse(c.text);
    // The streamed message is evaluated only when the assertion fails, that is when d holds a
    // value, so reading it there is valid.
    ASSERT_FALSE(d) << c.text << " gave " << d->to_text();
    EXPECT_EQ(d.error(), c.error) << c.text;
  }
}

TEST(Decimal, NamesAndMessages) {
  for (int i = 0; i < 8; ++i) {
    const auto mode = static_cast<M>(i);
    EXPECT_EQ(parse_rounding_mode(rounding_mode_name(mode)), mode);
  }
  // Names must match exactly: lower case or a trailing space is refused.
  EXPECT_EQ(parse_rounding_mode("HALF_EVEN"), M::HalfEven);
  EXPECT_FALSE(parse_rounding_mode("half_even"));
  EXPECT_FALSE(parse_rounding_mode("HALF_EVEN "));
  EXPECT_STREQ(decimal_error_message(E::Overflow), "decimal out of range: needs more than 38 digits");
  EXPECT_STREQ(decimal_error_message(E::RoundingNecessary), "rounding necessary");
}

// ---- arithmetic

DecimalVal dec(std::string_view text) {
  auto d = DecimalVal::parse(text);
  // A fatal ASSERT cannot be used in a function that returns a value, so a bad literal is recorded
  // as a failure and the default DecimalVal lets the caller go on.
  EXPECT_TRUE(d) << text;
  return d.value_or(DecimalVal{});
}

TEST(Decimal, ArithmeticCases) {
  using Op = DecimalVal::Outcome<DecimalVal> (*)(const DecimalVal&, const DecimalVal&);
  struct Case {
    // A plain function pointer lets the four operations share one table and one loop.
    Op op;
    std::string a, b, want;  // want: the result's text, or an error message
  };
  const std::string nines(38, '9');
  const Case kCases[] = {
      {DecimalVal::add, "1.50", "1.5", "3.00"},
      {DecimalVal::add, nines, "1", "decimal out of range: needs more than 38 digits"},
      {DecimalVal::add, nines, "0.5", "decimal out of range: needs more than 38 digits"},
      {DecimalVal::add, nines, "0.4", nines},
      {DecimalVal::add, "9999999999999999999999999999999999999.9", "0.1", "10000000000000000000000000000000000000"},
      {DecimalVal::add, "-" + nines, "-1", "decimal out of range: needs more than 38 digits"},
      {DecimalVal::add, nines, "-" + nines, "0"},
      {DecimalVal::add, "0.00000000000000000000000000000000000001", "1",
       "1.0000000000000000000000000000000000000"},
      {DecimalVal::add, "-2.5", "2.50", "0.00"},
      {DecimalVal::sub, "1", "0.001", "0.999"},
      {DecimalVal::sub, "-" + nines, nines, "decimal out of range: needs more than 38 digits"},
      {DecimalVal::mul, "1.5", "-2.00", "-3.000"},
      {DecimalVal::mul, "0.1", "0.1", "0.01"},
      {DecimalVal::mul, nines, nines, "decimal out of range: needs more than 38 digits"},
      {DecimalVal::mul, "0." + nines.substr(0, 38), "0." + nines.substr(0, 38),
       "0.99999999999999999999999999999999999998"},
      {DecimalVal::mul, "1e-38", "0.5", "0.00000000000000000000000000000000000001"},
      {DecimalVal::mul, "1e-38", "0.4", "0.00000000000000000000000000000000000000"},
      {DecimalVal::mul, "-1e-38", "0.4", "0.00000000000000000000000000000000000000"},
      {DecimalVal::div, "1", "0", "decimal division by zero"},
      {DecimalVal::div, "0", "5.00", "0.00"},
      {DecimalVal::div, "1", "8", "0.125"},
      {DecimalVal::div, "1.0000", "8", "0.1250"},
      {DecimalVal::div, "1", "4", "0.25"},
      {DecimalVal::div, "6", "2", "3"},
      {DecimalVal::div, "1.000", "4", "0.250"},
      {DecimalVal::div, "1", "3", "0.3333333333333333333"},
      {DecimalVal::div, "2", "3", "0.6666666666666666667"},
      {DecimalVal::div, "-2", "3", "-0.6666666666666666667"},
      {DecimalVal::div, "10", "3", "3.333333333333333333"},
      {DecimalVal::div, nines, "0.1", "decimal out of range: needs more than 38 digits"},
      {DecimalVal::div, nines, "1e-38", "decimal out of range: needs more than 38 digits"},
      {DecimalVal::div, nines, "3", "33333333333333333333333333333333333333"},
      {DecimalVal::div, "1e-38", nines, "0.00000000000000000000000000000000000000"},
      {DecimalVal::div, "1", "7e-38", "14285714285714285714285714285714285714"},
      {DecimalVal::rem, "-7", "2", "-1"},
      {DecimalVal::rem, "7.5", "2", "1.5"},
      {DecimalVal::rem, "1", "0.3", "0.1"},
      {DecimalVal::rem, "-6", "3", "0"},
      {DecimalVal::rem, "5", "0.00", "decimal division by zero"},
      {DecimalVal::rem, "1", nines, "1"},
      {DecimalVal::rem, "1e-38", "7", "0.00000000000000000000000000000000000001"},
      {DecimalVal::rem, nines, "1e-38", "0.00000000000000000000000000000000000000"},
  };
  for (const auto& c : kCases) {
    const auto r = c.op(dec(c.a), dec(c.b));
    EXPECT_EQ(r ? r->to_text() : decimal_error_message(r.error()), c.want) << c.a << " , " << c.b;
  }
}

TEST(Decimal, NarrowBringsWideMagnitudesBack) {
  // The largest 256-bit value has 78 digits: 40 must go, so scale 39 is the least that fits.
  const U256 max{{~0ull, ~0ull, ~0ull, ~0ull}};
  // Each dropped digit lowers the scale by one. Forty digits have to go, so scale 39 is refused,
  // 40 ends as an integer and 42 keeps two decimals.
  EXPECT_EQ(DecimalVal::narrow(false, max, 39).error(), E::Overflow);
  EXPECT_EQ(DecimalVal::narrow(false, max, 40)->to_text(), "11579208923731619542357098500868790785");
  EXPECT_EQ(DecimalVal::narrow(false, max, 42)->to_text(), "115792089237316195423570985008687907.85");
  // A scale far above 38 leaves only rounding at scale 38.
  EXPECT_EQ(DecimalVal::narrow(true, U256::from(5), 4000000000u)->to_text(), "0.00000000000000000000000000000000000000");
  // Scale 114 must lose 76 places to reach 38, which leaves just the leading 1 of 10^76.
  EXPECT_EQ(DecimalVal::narrow(true, kPow10Wide[76], 114)->to_text(), "-0.00000000000000000000000000000000000001");
  // 10^38 has 39 digits: at scale 0 no digit can be given up, at scale 1 its last zero can.
  EXPECT_EQ(DecimalVal::narrow(false, U256::from(kPow10[38]), 0).error(), E::Overflow);
  EXPECT_EQ(DecimalVal::narrow(false, U256::from(kPow10[38]), 1)->to_text(), "10000000000000000000000000000000000000");
}

TEST(Decimal, RoundInEveryMode) {
  const std::string nines(38, '9');
  struct Case {
    std::string value;
    std::int64_t scale;
    std::string want[8];  // in mode order UP, DOWN, CEILING, FLOOR, HALF_UP, HALF_DOWN, HALF_EVEN, UNNECESSARY
  };
  const std::string kOver = "decimal out of range: needs more than 38 digits";
  const std::string kNec = "rounding necessary";
  const std::string n5 = nines.substr(0, 37) + "5";  // 38 digits ending in 5
  const std::string big_half = "-" + nines.substr(0, 37) + ".5";
  const Case kCases[] = {
      {"-2.5", 0, {"-3", "-2", "-2", "-3", "-3", "-2", "-2", kNec}},
      {"2.5", 0, {"3", "2", "3", "2", "3", "2", "2", kNec}},
      {"3.5", 0, {"4", "3", "4", "3", "4", "3", "4", kNec}},
      {"-1.251", 1, {"-1.3", "-1.2", "-1.2", "-1.3", "-1.3", "-1.3", "-1.3", kNec}},
      {"1.5", 3, {"1.500", "1.500", "1.500", "1.500", "1.500", "1.500", "1.500", "1.500"}},
      {"1234.5", -2, {"1300", "1200", "1300", "1200", "1200", "1200", "1200", kNec}},
      {"-150", -2, {"-200", "-100", "-100", "-200", "-200", "-100", "-200", kNec}},
      // 38 digits: rounding away from zero at the top carries out of range.
      {n5, -1, {kOver, nines.substr(0, 37) + "0", kOver, nines.substr(0, 37) + "0", kOver,
                nines.substr(0, 37) + "0", kOver, kNec}},
      {big_half, 0, {"-10000000000000000000000000000000000000", "-" + nines.substr(0, 37),
                     "-" + nines.substr(0, 37), "-10000000000000000000000000000000000000",
                     "-10000000000000000000000000000000000000", "-" + nines.substr(0, 37),
                     "-10000000000000000000000000000000000000", kNec}},
      {"1e37", 1, {kOver, kOver, kOver, kOver, kOver, kOver, kOver, kOver}},
      // Target scales far below -38 must neither overflow nor wrap.
      {"5", -39, {kOver, "0", kOver, "0", "0", "0", "0", kNec}},
      {"-5", std::numeric_limits<std::int64_t>::min(), {kOver, "0", "0", kOver, "0", "0", "0", kNec}},
      {"0.00", std::numeric_limits<std::int64_t>::min(), {"0", "0", "0", "0", "0", "0", "0", "0"}},
      {"0.5", -38, {kOver, "0", kOver, "0", "0", "0", "0", kNec}},
  };
  for (const auto& c : kCases) {
    // m is cast straight to the mode, so the entries of want must stay in the order of the enum's
    // values.
    for (int m = 0; m < 8; ++m) {
      const auto r = DecimalVal::round(dec(c.value), c.scale, static_cast<M>(m));
      EXPECT_EQ(r ? r->to_text() : decimal_error_message(r.error()), c.want[m])
          << c.value << " to " << c.scale << " " << rounding_mode_name(static_cast<M>(m));
    }
  }
  // A target scale above 38 is refused as TooManyDigits before any rounding, up to the largest
  // 64-bit value.
  EXPECT_EQ(DecimalVal::round(dec("2.5"), 39, M::HalfUp).error(), E::TooManyDigits);
  EXPECT_EQ(DecimalVal::round(dec("2.5"), std::numeric_limits<std::int64_t>::max(), M::Up).error(),
            E::TooManyDigits);
}

// The seed is fixed, so a failing pair comes back on the next run, and the trace prints both
// operands.
TEST(Decimal, RandomOperationsAgreeWithADigitStringModel) {
  const std::uint64_t seed = 0x6d0c1a5e;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 4000; ++i) {
    const Ref a = random_ref(rng), b = random_ref(rng);
    const DecimalVal x = dec_of(a), y = dec_of(b);
    SCOPED_TRACE(testing::Message() << show(RefResult(a)) << " , " << show(RefResult(b)));
    ASSERT_EQ(show(DecimalVal::add(x, y)), show(ref_add(a, b)));
    // The model has no subtraction of its own: it adds b with the sign turned, taking care that
    // zero does not become negative.
    ASSERT_EQ(show(DecimalVal::sub(x, y)), show(ref_add(a, Ref{!b.neg && b.mag != "0", b.mag, b.scale})));
    ASSERT_EQ(show(DecimalVal::mul(x, y)), show(ref_mul(a, b)));
    ASSERT_EQ(show(DecimalVal::div(x, y)), show(ref_div(a, b)));
    ASSERT_EQ(show(DecimalVal::rem(x, y)), show(ref_rem(a, b)));
    const int c = ref_cmp(a, b);
    ASSERT_EQ(DecimalVal::cmp(x, y), c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal));
    // The range reaches past 38 on both sides, so that refused scales and rounding away of whole
    // numbers also occur.
    const long n = std::uniform_int_distribution<long>(-42, 42)(rng);
    const auto mode = static_cast<M>(rng() % 8);
    ASSERT_EQ(show(DecimalVal::round(x, n, mode)), show(ref_round(a, n, mode))) << n << " " << rounding_mode_name(mode);
    // Text round trip, scale included.
    ASSERT_EQ(DecimalVal::parse(x.to_text()), x);
  }
}

// cmp, unlike ==, ignores the scale, so 1.5 and 1.50 are equal in order but not in structure.
TEST(Decimal, CompareIsNumeric) {
  EXPECT_EQ(DecimalVal::cmp(dec("1.5"), dec("1.50")), std::strong_ordering::equal);
  EXPECT_EQ(DecimalVal::cmp(dec("0"), dec("-0.000")), std::strong_ordering::equal);
  EXPECT_EQ(DecimalVal::cmp(dec("-1.5"), dec("-1.49")), std::strong_ordering::less);
  EXPECT_EQ(DecimalVal::cmp(dec(std::string(38, '9')), dec("0.1")), std::strong_ordering::greater);
  EXPECT_EQ(DecimalVal::cmp(dec("-0.00000000000000000000000000000000000001"), dec("0")), std::strong_ordering::less);
  EXPECT_FALSE(dec("1.5") == dec("1.50"));  // structural

  using O = std::optional<std::strong_ordering>;
  const DecimalVal d = dec("2.5");
  EXPECT_EQ(DecimalVal::partial_cmp_value(d, Value::integer(2)), O(std::strong_ordering::greater));
  EXPECT_EQ(DecimalVal::partial_cmp_value(d, Value::float64(2.5)), O(std::strong_ordering::equal));
  // The double nearest to 0.1 is not exactly a tenth, yet the two must compare equal, so the
  // comparison may not use the exact binary value.
  EXPECT_EQ(DecimalVal::partial_cmp_value(dec("0.1"), Value::float64(0.1)), O(std::strong_ordering::equal));
  EXPECT_EQ(DecimalVal::partial_cmp_value(d, Value::float64(INFINITY)), O(std::strong_ordering::less));
  EXPECT_EQ(DecimalVal::partial_cmp_value(d, Value::float64(-1e300)), O(std::strong_ordering::greater));
  // NaN, strings and null have no order against a decimal and give nullopt, whereas infinity does
  // have one.
  EXPECT_EQ(DecimalVal::partial_cmp_value(d, Value::float64(NAN)), std::nullopt);
  EXPECT_EQ(DecimalVal::partial_cmp_value(d, Value::decimal(dec("2.50"))), O(std::strong_ordering::equal));
  EXPECT_EQ(DecimalVal::partial_cmp_value(d, Value::string("2.5")), std::nullopt);
  EXPECT_EQ(DecimalVal::partial_cmp_value(d, Value::null()), std::nullopt);
}

// A double converts through its shortest decimal form: 1e23 becomes a 1 with 23 zeros, though the
// stored binary value is slightly different. Values that need more than 38 digits or decimals,
// such as 1e38 and 1e-39, give none, as do NaN and infinity.
TEST(Decimal, FloatAndIntegerConversions) {
  struct Case {
    double f;
    std::string_view text;  // empty: none
  };
  const Case kCases[] = {
      {0.1, "0.1"}, {1e-7, "0.0000001"}, {123.0, "123"}, {-0.0, "0"}, {-2.5, "-2.5"},
      {1e37, "10000000000000000000000000000000000000"}, {1e23, "100000000000000000000000"},
      {9.87654321e37, "98765432100000000000000000000000000000"}, {1e38, ""}, {1e-39, ""}, {NAN, ""}, {-INFINITY, ""},
      {5e-324, ""},
  };
  for (const auto& c : kCases) {
    const auto d = DecimalVal::from_f64(c.f);
    EXPECT_EQ(d ? d->to_text() : "", c.text) << c.f;
  }
  struct Back {
    std::string_view text;
    double f;
  };
  const Back kBack[] = {
      {"0.1", 0.1},
      {"-2.5", -2.5},
      {"0.30000000000000000000000000000000000001", 0.3},
      {"9007199254740993", 9007199254740992.0},  // a tie, to even
      {"12345678901234567890123456789012345678", 1.2345678901234568e37},
      {"0.00000000000000000000000000000000000001", 1e-38},
      {"-0.000", 0.0},
  };
  for (const auto& c : kBack) EXPECT_EQ(dec(c.text).to_f64(), c.f) << c.text;

  // The fraction is cut toward zero, so -12.9 gives -12 and not -13.
  EXPECT_EQ(DecimalVal::to_i64(-129, 1), -12);
  EXPECT_EQ(DecimalVal::to_i64(129, 1), 12);
  // The range applies after the cut: 9223372036854775807.99 still fits, while 9223372036854775808
  // does not.
  EXPECT_EQ(DecimalVal::to_i64(dec("9223372036854775807.99").coef, 2), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(DecimalVal::to_i64(dec("-9223372036854775808.9").coef, 1), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(DecimalVal::to_i64(dec("9223372036854775808").coef, 0), std::nullopt);
  EXPECT_EQ(DecimalVal::to_i64(5, 39), std::nullopt);
  const Value v = DecimalVal::into_value(150, 2);
  ASSERT_TRUE(v.is(Value::Kind::Decimal));
  EXPECT_EQ(v.as_decimal(), (DecimalVal{150, 2}));
}

// numeric_key lists the values of other kinds that equal a number, with the number itself first;
// zero lists both float zeros. From 2^53 on, integers and floats give no list, since 2^53 + 1
// already turns into the same double as 2^53. Strings and null list only themselves; lists, maps
// and points give none.
TEST(Decimal, NumericKeys) {
  const Value seven = Value::integer(7);
  struct Case {
    Value value;
    std::optional<std::vector<Value>> want;
  };
  const auto decimal = [](std::string_view t) { return Value::decimal(dec(t)); };
  const std::int64_t k53 = std::int64_t{1} << 53;
  const Case kCases[] = {
      {seven, std::vector{seven, Value::float64(7), decimal("7")}},
      {Value::integer(0), std::vector{Value::integer(0), Value::float64(0), decimal("0"), Value::float64(-0.0)}},
      {Value::integer(k53 - 1), std::vector{Value::integer(k53 - 1), Value::float64(static_cast<double>(k53 - 1)),
                                            decimal("9007199254740991")}},
      {Value::integer(k53), std::nullopt},
      {Value::integer(-k53), std::nullopt},
      {Value::integer(std::numeric_limits<std::int64_t>::min()), std::nullopt},
      {Value::float64(7.5), std::vector{Value::float64(7.5), decimal("7.5")}},
      {Value::float64(-3.0), std::vector{Value::float64(-3.0), Value::integer(-3), decimal("-3")}},
      {Value::float64(-0.0), std::vector{Value::float64(-0.0), Value::integer(0), Value::float64(0.0), decimal("0")}},
      {Value::float64(9007199254740992.0), std::nullopt},
      {Value::float64(NAN), std::nullopt},
      {Value::float64(INFINITY), std::nullopt},
      {decimal("7.50"), std::vector{decimal("7.50"), Value::float64(7.5)}},
      {decimal("7.00"), std::vector{decimal("7.00"), Value::integer(7), Value::float64(7)}},
      {decimal("0.00"), std::vector{decimal("0"), Value::integer(0), Value::float64(0), Value::float64(-0.0)}},
      // No float reads back as this many digits; no integer fits.
      {decimal("12345678901234567890123456789.1"), std::vector{decimal("12345678901234567890123456789.1")}},
      {decimal("99999999999999999999"), std::vector{decimal("99999999999999999999")}},
      {decimal("100000000000000000000"), std::vector{decimal("100000000000000000000"), Value::float64(1e20)}},
      {Value::string("7"), std::vector{Value::string("7")}},
      {Value::null(), std::vector{Value::null()}},
      {Value::list({seven}), std::nullopt},
      {Value::map(ValueMap{}), std::nullopt},
      {Value::point(GeoPoint{7203, {1, 2}}), std::nullopt},
  };
  for (std::size_t n = 0; n < std::size(kCases); ++n) {
    const auto& c = kCases[n];
    const auto keys = c.value.numeric_key();
    ASSERT_EQ(keys.has_value(), c.want.has_value()) << "case " << n;
    // The assertion above has shown that both sides agree, so here neither has a list to compare.
    if (!keys) continue;
    ASSERT_EQ(keys->size(), c.want->size()) << "case " << n;
    for (std::size_t i = 0; i < keys->size(); ++i) {
      // Keys are compared by position, so their order is part of what the test fixes.
      EXPECT_TRUE(Value::identical((*keys)[i], (*c.want)[i])) << "case " << n << " key " << i;
    }
  }
}

}  // namespace
}  // namespace qdb
