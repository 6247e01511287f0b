#include "value/decimal/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "text/unicode.h"
#include "value/decimal/u256.h"

namespace qdb {

namespace {

constexpr u128 kLimit = kPow10[38];  // every magnitude stays below it
constexpr u128 kMaxCoef = kLimit - 1;
constexpr unsigned kMaxScale = 38;

using Outcome = DecimalVal::Outcome<DecimalVal>;

std::unexpected<DecimalError> fail(DecimalError e) { return std::unexpected(e); }

u128 magnitude(__int128 c) { return c < 0 ? u128{0} - static_cast<u128>(c) : static_cast<u128>(c); }

// m <= 10^38 - 1 < 2^127, so the negation cannot overflow.
DecimalVal make(bool negative, u128 m, unsigned scale) {
  const auto c = static_cast<__int128>(m);
  return DecimalVal{negative ? -c : c, static_cast<std::uint8_t>(scale)};
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An optional sign and at least one ASCII digit, within a signed 64-bit integer.
std::optional<std::int64_t> parse_exponent(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !all_digits(s)) return std::nullopt;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t m = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (m > (limit - digit) / 10) return std::nullopt;
    m = m * 10 + digit;
  }
  // Negate in unsigned arithmetic: -2^63 has no positive counterpart.
  return negative ? static_cast<std::int64_t>(std::uint64_t{0} - m) : static_cast<std::int64_t>(m);
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the digits of v ending just before p; returns the first digit. With
// min_digits, pads with leading zeros to that many.
char* write_u64(std::uint64_t v, char* p, int min_digits = 1) {
  char* const end = p;
  while (v >= 100) {
    const auto pair = static_cast<unsigned>(v % 100);
    v /= 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * pair, 2);
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * v, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  while (end - p < min_digits) *--p = '0';
  return p;
}

char* write_u128(u128 v, char* p) {
  constexpr std::uint64_t k19 = 10000000000000000000ull;
  while ((v >> 64) != 0) {
    const u128 q = v / k19;
    p = write_u64(static_cast<std::uint64_t>(v - q * k19), p, 19);
    v = q;
  }
  return write_u64(static_cast<std::uint64_t>(v), p);
}

Outcome add_wide(bool neg_a, u128 ma, bool neg_b, u128 mb, unsigned sa, unsigned sb, unsigned scale) {
  const U256 wa = mul_wide(ma, kPow10[scale - sa]);
  const U256 wb = mul_wide(mb, kPow10[scale - sb]);
  if (neg_a == neg_b) {
    U256 sum;
    add_overflow(wa, wb, sum);  // both below 10^76: the sum fits
    return DecimalVal::narrow(neg_a, sum, scale);
  }
  if (wa >= wb) return DecimalVal::narrow(neg_a, sub(wa, wb), scale);
  return DecimalVal::narrow(neg_b, sub(wb, wa), scale);
}

// Drops fraction zeros while the scale stays above floor.
DecimalVal strip_zeros_to(DecimalVal d, unsigned floor) {
  const bool negative = d.coef < 0;
  u128 m = magnitude(d.coef);
  unsigned scale = d.scale;
  if (m == 0) return DecimalVal{0, static_cast<std::uint8_t>(floor)};
  while (scale > floor && (m >> 64) != 0 && m % 10 == 0) {
    m /= 10;
    --scale;
  }
  if ((m >> 64) == 0) {
    auto m64 = static_cast<std::uint64_t>(m);  // 64-bit division by a constant is a multiply
    while (scale > floor && m64 % 10 == 0) {
      m64 /= 10;
      --scale;
    }
    m = m64;
  }
  return make(negative, m, scale);
}

}  // namespace

const char* decimal_error_message(DecimalError e) {
  switch (e) {
    case DecimalError::Overflow: return "decimal out of range: needs more than 38 digits";
    case DecimalError::DivisionByZero: return "decimal division by zero";
    case DecimalError::Invalid: return "not a decimal number";
    case DecimalError::TooManyDigits: return "decimal has more than 38 significant digits";
    case DecimalError::RoundingNecessary: return "rounding necessary";
  }
  return "not a decimal number";
}

namespace {
constexpr const char* kModeNames[] = {"UP",      "DOWN",      "CEILING",   "FLOOR",
                                      "HALF_UP", "HALF_DOWN", "HALF_EVEN", "UNNECESSARY"};
}  // namespace

std::optional<RoundingMode> parse_rounding_mode(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kModeNames); ++i) {
    if (name == kModeNames[i]) return static_cast<RoundingMode>(i);
  }
  return std::nullopt;
}

const char* rounding_mode_name(RoundingMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

// ---- text

DecimalVal::Outcome<DecimalVal> DecimalVal::parse(std::string_view text) {
  // Most texts have no white space to trim; the Unicode scan is for the rest.
  const auto plain = [](char c) { return c > ' ' && c < '\x7f'; };
  std::string_view s = !text.empty() && plain(text.front()) && plain(text.back()) ? text : trim_white_space(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // One pass finds the exponent marker and the point and checks every
  // mantissa character (the texts are short; a library search per piece costs more).
  std::size_t dot = std::string_view::npos;
  std::size_t e = s.size();
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') continue;
    if (c == '.' && dot == std::string_view::npos) {
      dot = i;
    } else if (c == 'e' || c == 'E') {
      e = i;
      break;
    } else {
      return fail(DecimalError::Invalid);
    }
  }
  std::int64_t exponent = 0;
  if (e < s.size()) {
    const auto x = parse_exponent(s.substr(e + 1));
    if (!x) return fail(DecimalError::Invalid);
    exponent = *x;
    s = s.substr(0, e);
  }
  const std::string_view int_digits = s.substr(0, dot);
  std::string_view frac_digits = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (int_digits.empty() && frac_digits.empty()) return fail(DecimalError::Invalid);

  const std::size_t written_frac = frac_digits.size();
  while (!frac_digits.empty() && frac_digits.back() == '0') frac_digits.remove_suffix(1);

  // Digits gather in 64 bits, 19 at a time, and are folded into the coefficient.
  u128 coef = 0;
  unsigned digits = 0;
  std::uint64_t chunk = 0;
  unsigned chunk_digits = 0;
  auto take = [&](std::string_view part) {
    for (char c : part) {
      if (digits == 0 && c == '0') continue;
      if (++digits > 38) return false;
      chunk = chunk * 10 + static_cast<unsigned>(c - '0');
      if (++chunk_digits == 19) {
        coef = coef * kPow10[19] + chunk;
        chunk = 0;
        chunk_digits = 0;
      }
    }
    return true;
  };
  if (!take(int_digits) || !take(frac_digits)) return fail(DecimalError::TooManyDigits);
  coef = coef * kPow10[chunk_digits] + chunk;

  // In 128 bits: a length minus any 64-bit exponent cannot overflow there.
  __int128 scale = static_cast<__int128>(frac_digits.size()) - exponent;
  // Give back the written trailing zeros that still fit in 38 digits and scale 38.
  const __int128 wanted = std::min<__int128>(static_cast<__int128>(written_frac) - exponent, kMaxScale);
  if (coef == 0) {
    scale = std::max(scale, wanted);
  } else {
    while (scale < wanted && coef < kPow10[37]) {
      coef *= 10;
      ++scale;
    }
  }

  if (scale > kMaxScale) {
    if (coef == 0) return DecimalVal{};
    return fail(DecimalError::TooManyDigits);
  }
  if (scale < 0) {
    const __int128 shift = -scale;
    if (shift >= (__int128{1} << 32)) return fail(DecimalError::Overflow);
    if (shift > kMaxScale) {
      if (coef == 0) return DecimalVal{};
      return fail(DecimalError::Overflow);
    }
    const u128 p = kPow10[static_cast<unsigned>(shift)];
    if (coef > kMaxCoef / p) return fail(DecimalError::Overflow);
    return make(negative, coef * p, 0);
  }
  return make(negative, coef, static_cast<unsigned>(scale));
}

void DecimalVal::to_text(std::string& out) const {
  char buf[48];
  char* const end = buf + sizeof buf;
  const char* p = write_u128(magnitude(coef), end);
  const auto n = static_cast<std::size_t>(end - p);
  if (coef < 0) out.push_back('-');
  if (scale == 0) {
    out.append(p, n);
  } else if (scale < n) {
    out.append(p, n - scale);
    out.push_back('.');
    out.append(p + (n - scale), scale);
  } else {
    out.append("0.", 2);
    out.append(scale - n, '0');
    out.append(p, n);
  }
}

std::string DecimalVal::to_text() const {
  std::string s;
  to_text(s);
  return s;
}

// ---- arithmetic

DecimalVal::Outcome<DecimalVal> DecimalVal::narrow(bool negative, const U256& m, std::uint32_t e) {
  if (m.fits_u128() && m.low() < kLimit && e <= kMaxScale) return make(negative, m.low(), e);

  const unsigned d = digit_count(m);
  const std::uint32_t excess = d > 38 ? d - 38 : 0;
  if (e < excess) return fail(DecimalError::Overflow);
  const std::uint32_t t = std::max(excess, e > kMaxScale ? e - kMaxScale : 0);
  const std::uint32_t scale = e - t;

  u128 q;
  if (t > d) {
    q = 0;  // every digit dropped, and the first dropped one is a leading zero
  } else {
    // The first dropped digit is the top digit of the last division's
    // remainder: 5 or more exactly when that remainder is at least half.
    U256 rest = m;
    std::uint32_t last = t;  // at most 78 here
    while (last > 38) {
      const std::uint32_t step = std::min(last - 38, 38u);
      rest = divmod(rest, kPow10[step]).quot;
      last -= step;
    }
    const auto [quot, rem] = divmod(rest, kPow10[last]);
    q = quot.low();  // at most 38 digits are left
    if (rem >= 5 * kPow10[last - 1]) ++q;
  }
  if (q == kLimit) {
    if (scale == 0) return fail(DecimalError::Overflow);
    return make(negative, kPow10[37], scale - 1);
  }
  return make(negative, q, scale);
}

DecimalVal::Outcome<DecimalVal> DecimalVal::add(const DecimalVal& a, const DecimalVal& b) {
  const unsigned scale = std::max(a.scale, b.scale);
  __int128 x = a.coef;
  __int128 y = b.coef;
  bool fits = true;
  if (a.scale < scale) {
    fits = !__builtin_mul_overflow(x, static_cast<__int128>(kPow10[scale - a.scale]), &x);
  } else if (b.scale < scale) {
    fits = !__builtin_mul_overflow(y, static_cast<__int128>(kPow10[scale - b.scale]), &y);
  }
  __int128 sum;
  constexpr auto kMax = static_cast<__int128>(kMaxCoef);
  if (fits && !__builtin_add_overflow(x, y, &sum) && sum <= kMax && sum >= -kMax) {
    return DecimalVal{sum, static_cast<std::uint8_t>(scale)};
  }
  return add_wide(a.coef < 0, magnitude(a.coef), b.coef < 0, magnitude(b.coef), a.scale, b.scale, scale);
}

DecimalVal::Outcome<DecimalVal> DecimalVal::sub(const DecimalVal& a, const DecimalVal& b) {
  return add(a, DecimalVal{-b.coef, b.scale});
}

DecimalVal::Outcome<DecimalVal> DecimalVal::mul(const DecimalVal& a, const DecimalVal& b) {
  const bool negative = (a.coef < 0) != (b.coef < 0);
  const u128 ma = magnitude(a.coef);
  const u128 mb = magnitude(b.coef);
  const unsigned scale = unsigned{a.scale} + b.scale;
  if (((ma | mb) >> 64) == 0) {
    const u128 p = static_cast<u128>(static_cast<std::uint64_t>(ma)) * static_cast<std::uint64_t>(mb);
    if (p < kLimit && scale <= kMaxScale) return make(negative, p, scale);
  }
  return narrow(negative, mul_wide(ma, mb), scale);
}

DecimalVal::Outcome<DecimalVal> DecimalVal::div(const DecimalVal& a, const DecimalVal& b) {
  if (b.coef == 0) return fail(DecimalError::DivisionByZero);
  const unsigned max_scale = std::max(a.scale, b.scale);
  if (a.coef == 0) return DecimalVal{0, static_cast<std::uint8_t>(max_scale)};
  const bool negative = (a.coef < 0) != (b.coef < 0);
  const u128 ma = magnitude(a.coef);
  const u128 mb = magnitude(b.coef);

  // Estimated integer digits of the quotient.
  const int u = (static_cast<int>(digit_count(ma)) - a.scale) - (static_cast<int>(digit_count(mb)) - b.scale);
  if (u > 38) return fail(DecimalError::Overflow);
  const auto working = static_cast<unsigned>(std::min(38, std::max(static_cast<int>(max_scale), 19 - u)));
  // Quotient digits wanted beyond the integer quotient of the coefficients.
  const unsigned extra = working - a.scale + b.scale;  // 0..76

  U256 acc;
  u128 rem;
  u128 scaled;
  if (extra <= 38 && !__builtin_mul_overflow(ma, kPow10[extra], &scaled)) {
    acc = U256::from(scaled / mb);
    rem = scaled % mb;
  } else {
    acc = U256::from(ma / mb);
    rem = ma % mb;
    for (unsigned left = extra; left > 0;) {
      const unsigned step = std::min(left, 38u);
      // rem < mb < 10^38, so rem * 10^step < 10^76 fits.
      const auto [chunk, next] = divmod(mul_wide(rem, kPow10[step]), mb);
      if (mul_overflow(acc, kPow10[step], acc) || add_overflow(acc, chunk, acc)) {
        return fail(DecimalError::Overflow);
      }
      rem = next;
      left -= step;
    }
  }
  // The next quotient digit is 5 or more exactly when 2 * rem >= mb.
  if (rem >= mb - rem && add_overflow(acc, U256::from(1), acc)) return fail(DecimalError::Overflow);

  auto r = narrow(negative, acc, working);
  if (!r) return r;
  return strip_zeros_to(*r, max_scale);
}

DecimalVal::Outcome<DecimalVal> DecimalVal::rem(const DecimalVal& a, const DecimalVal& b) {
  if (b.coef == 0) return fail(DecimalError::DivisionByZero);
  const unsigned scale = std::max(a.scale, b.scale);
  const u128 ma = magnitude(a.coef);
  const u128 mb = magnitude(b.coef);
  u128 r;
  if (a.scale == b.scale) {
    r = ma % mb;
  } else if (a.scale < b.scale) {
    r = divmod(mul_wide(ma, kPow10[b.scale - a.scale]), mb).rem;
  } else {
    const U256 wb = mul_wide(mb, kPow10[a.scale - b.scale]);
    r = wb > U256::from(ma) ? ma : ma % wb.low();
  }
  // r is below one of the two magnitudes, so it already fits.
  return make(a.coef < 0, r, scale);
}

DecimalVal::Outcome<DecimalVal> DecimalVal::round(const DecimalVal& d, std::int64_t n, RoundingMode mode) {
  const bool negative = d.coef < 0;
  const u128 m = magnitude(d.coef);
  const std::int64_t s = d.scale;
  if (n >= s) {
    if (n > kMaxScale) return fail(DecimalError::TooManyDigits);
    const u128 p = kPow10[n - s];
    if (m > kMaxCoef / p) return fail(DecimalError::Overflow);
    return make(negative, m * p, static_cast<unsigned>(n));
  }

  // Digits dropped: k = s - n, computed only when k <= 38 (n may be near INT64_MIN).
  u128 q = 0;
  u128 r = m;
  std::strong_ordering half = std::strong_ordering::less;  // 2r against 10^k
  if (n >= s - 38) {
    const u128 p = kPow10[s - n];
    q = m / p;
    r = m % p;
    half = 2 * r <=> p;
  }
  bool up = false;
  switch (mode) {
    case RoundingMode::Up: up = r != 0; break;
    case RoundingMode::Down: break;
    case RoundingMode::Ceiling: up = r != 0 && !negative; break;
    case RoundingMode::Floor: up = r != 0 && negative; break;
    case RoundingMode::HalfUp: up = half != std::strong_ordering::less; break;
    case RoundingMode::HalfDown: up = half == std::strong_ordering::greater; break;
    case RoundingMode::HalfEven:
      up = half == std::strong_ordering::greater || (half == std::strong_ordering::equal && (q & 1) != 0);
      break;
    case RoundingMode::Unnecessary:
      if (r != 0) return fail(DecimalError::RoundingNecessary);
      break;
  }
  if (up) ++q;

  if (n >= 0) {
    if (q >= kLimit) return fail(DecimalError::Overflow);
    return make(negative, q, static_cast<unsigned>(n));
  }
  if (q == 0) return DecimalVal{};
  if (n < -static_cast<std::int64_t>(kMaxScale)) return fail(DecimalError::Overflow);
  const u128 p = kPow10[-n];
  if (q > kMaxCoef / p) return fail(DecimalError::Overflow);
  return make(negative, q * p, 0);
}

std::strong_ordering DecimalVal::cmp(const DecimalVal& a, const DecimalVal& b) {
  if (a.scale == b.scale) return a.coef <=> b.coef;
  const int sa = (a.coef > 0) - (a.coef < 0);
  const int sb = (b.coef > 0) - (b.coef < 0);
  if (sa != sb || sa == 0) return sa <=> sb;
  const u128 ma = magnitude(a.coef);
  const u128 mb = magnitude(b.coef);
  // Align the smaller scale up. A product that leaves 128 bits exceeds the
  // other magnitude, which is below 10^38.
  u128 aligned;
  std::strong_ordering r = std::strong_ordering::equal;
  if (a.scale < b.scale) {
    r = __builtin_mul_overflow(ma, kPow10[b.scale - a.scale], &aligned) ? std::strong_ordering::greater
                                                                          : aligned <=> mb;
  } else {
    r = __builtin_mul_overflow(mb, kPow10[a.scale - b.scale], &aligned) ? std::strong_ordering::less
                                                                          : ma <=> aligned;
  }
  return sa < 0 ? 0 <=> r : r;
}

// ---- conversions

std::optional<DecimalVal> DecimalVal::from_f64(double f) {
  if (!std::isfinite(f)) return std::nullopt;
  // The shortest round-trip digits, with an exponent where that is shorter.
  // Read back they give the same value and scale as their positional form,
  // and fail exactly when it would. (Fixed notation is not used here: for
  // large floats it may spell the exact binary value, 1e23 as
  // 99999999999999991611392, rather than the shortest digits.)
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  auto d = parse(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  if (!d) return std::nullopt;
  return *d;
}

double DecimalVal::to_f64() const {
  // Both operands exact as doubles: one correctly rounded division gives the
  // same double as reading the text.
  const u128 m = magnitude(coef);
  if (m < (u128{1} << 53) && scale <= 22) {
    static constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const double x = static_cast<double>(static_cast<std::uint64_t>(m)) / kExact[scale];
    return coef < 0 ? -x : x;
  }
  std::string text;
  to_text(text);
  double out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::numeric_limits<double>::quiet_NaN();
  return out;
}

std::optional<std::int64_t> DecimalVal::to_i64(__int128 coef, std::uint8_t scale) {
  if (scale > kMaxScale) return std::nullopt;
  const __int128 q = coef / static_cast<__int128>(kPow10[scale]);  // truncates toward zero
  if (q < std::numeric_limits<std::int64_t>::min() || q > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(q);
}

}  // namespace qdb
