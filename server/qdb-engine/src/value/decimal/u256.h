// u256.h: U256, the unsigned 256-bit magnitude that decimal arithmetic forms
// its wide intermediates in (aligned sums, full products, scaled dividends),
// and the powers of ten that decimal code indexes by a digit count.
// Plain values; every function is pure and thread-safe.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>

namespace qdb {

using u128 = unsigned __int128;

// 10^0 ... 10^38; 10^38 < 2^127, so every entry also fits a signed 128-bit integer.
inline constexpr std::array<u128, 39> kPow10 = [] {
  std::array<u128, 39> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}();

struct U256 {
  std::uint64_t w[4] = {0, 0, 0, 0};  // little-endian 64-bit limbs

  static constexpr U256 from(u128 v) {
    return U256{{static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v >> 64), 0, 0}};
  }
  constexpr bool is_zero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  constexpr bool fits_u128() const { return (w[2] | w[3]) == 0; }
  // The low 128 bits; the whole value when fits_u128().
  constexpr u128 low() const { return (static_cast<u128>(w[1]) << 64) | w[0]; }
  // Significant bits: 0 for zero.
  constexpr unsigned bit_width() const {
    for (int i = 3; i >= 0; --i) {
      if (w[i] != 0) return static_cast<unsigned>(64 * i) + static_cast<unsigned>(std::bit_width(w[i]));
    }
    return 0;
  }

  friend constexpr bool operator==(const U256&, const U256&) = default;
  friend constexpr std::strong_ordering operator<=>(const U256& a, const U256& b) {
    for (int i = 3; i >= 0; --i) {
      if (a.w[i] != b.w[i]) return a.w[i] <=> b.w[i];
    }
    return std::strong_ordering::equal;
  }
};

// The full product of two 128-bit magnitudes: it always fits in 256 bits.
constexpr U256 mul_wide(u128 a, u128 b) {
  const std::uint64_t a0 = static_cast<std::uint64_t>(a), a1 = static_cast<std::uint64_t>(a >> 64);
  const std::uint64_t b0 = static_cast<std::uint64_t>(b), b1 = static_cast<std::uint64_t>(b >> 64);
  const u128 p00 = static_cast<u128>(a0) * b0;
  const u128 p01 = static_cast<u128>(a0) * b1;
  const u128 p10 = static_cast<u128>(a1) * b0;
  const u128 p11 = static_cast<u128>(a1) * b1;
  // Middle column: three 64-bit terms, so the carry needs the wide sum.
  const u128 mid = (p00 >> 64) + static_cast<std::uint64_t>(p01) + static_cast<std::uint64_t>(p10);
  const u128 high = p11 + (p01 >> 64) + (p10 >> 64) + (mid >> 64);
  return U256{{static_cast<std::uint64_t>(p00), static_cast<std::uint64_t>(mid), static_cast<std::uint64_t>(high),
               static_cast<std::uint64_t>(high >> 64)}};
}

// out = a + b; true when the sum leaves 256 bits (out then holds it modulo 2^256).
constexpr bool add_overflow(const U256& a, const U256& b, U256& out) {
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = static_cast<u128>(a.w[i]) + b.w[i] + carry;
    out.w[i] = static_cast<std::uint64_t>(s);
    carry = static_cast<std::uint64_t>(s >> 64);
  }
  return carry != 0;
}

// a - b; requires a >= b.
constexpr U256 sub(const U256& a, const U256& b) {
  U256 out;
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = static_cast<u128>(a.w[i]) - b.w[i] - borrow;
    out.w[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>(d >> 64) & 1;
  }
  return out;
}

// out = a * b; true when the product leaves 256 bits.
constexpr bool mul_overflow(const U256& a, u128 b, U256& out) {
  const std::uint64_t b0 = static_cast<std::uint64_t>(b), b1 = static_cast<std::uint64_t>(b >> 64);
  std::uint64_t r[6] = {0, 0, 0, 0, 0, 0};
  for (int j = 0; j < 2; ++j) {
    const std::uint64_t bj = j == 0 ? b0 : b1;
    if (bj == 0) continue;
    std::uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
      const u128 p = static_cast<u128>(a.w[i]) * bj + r[i + j] + carry;
      r[i + j] = static_cast<std::uint64_t>(p);
      carry = static_cast<std::uint64_t>(p >> 64);
    }
    r[4 + j] += carry;
  }
  for (int i = 0; i < 4; ++i) out.w[i] = r[i];
  return (r[4] | r[5]) != 0;
}

// 10^0 ... 10^77, every power of ten below 2^256.
inline constexpr std::array<U256, 78> kPow10Wide = [] {
  std::array<U256, 78> p{};
  p[0] = U256::from(1);
  for (std::size_t i = 1; i < p.size(); ++i) mul_overflow(p[i - 1], 10, p[i]);
  return p;
}();

struct U256DivMod {
  U256 quot;
  u128 rem;
};

// n / d and n % d; d must not be zero.
U256DivMod divmod(const U256& n, u128 d);

// Decimal digits of v, 1 for zero. Compares against the powers of ten.
constexpr unsigned digit_count(u128 v) {
  const unsigned bits = static_cast<unsigned>(
      (v >> 64) != 0 ? 64 + std::bit_width(static_cast<std::uint64_t>(v >> 64))
                     : std::bit_width(static_cast<std::uint64_t>(v)));
  // bits * 1233 / 4096 never exceeds bits * log10(2), so this is at most the
  // answer and at most one below it.
  unsigned d = (bits * 1233) >> 12;
  if (d == 0) d = 1;
  while (d < kPow10.size() && v >= kPow10[d]) ++d;
  return d;
}

constexpr unsigned digit_count(const U256& v) {
  if (v.fits_u128()) return digit_count(v.low());
  unsigned d = (v.bit_width() * 1233) >> 12;
  while (d < kPow10Wide.size() && v >= kPow10Wide[d]) ++d;
  return d;
}

}  // namespace qdb
