#include "value/decimal/u256.h"

namespace qdb {

namespace {

// (hi:lo) / d with hi < d, so the quotient fits in 64 bits.
inline std::uint64_t div_2by1(std::uint64_t hi, std::uint64_t lo, std::uint64_t d, std::uint64_t& rem) {
#if defined(__x86_64__)
  std::uint64_t q;
  __asm__("divq %[d]" : "=a"(q), "=d"(rem) : [d] "r"(d), "a"(lo), "d"(hi));
  return q;
#else
  const u128 n = (static_cast<u128>(hi) << 64) | lo;
  rem = static_cast<std::uint64_t>(n % d);
  return static_cast<std::uint64_t>(n / d);
#endif
}

U256DivMod divmod_small(const U256& n, std::uint64_t d) {
  U256DivMod r;
  std::uint64_t rem = 0;
  for (int i = 3; i >= 0; --i) r.quot.w[i] = div_2by1(rem, n.w[i], d, rem);
  r.rem = rem;
  return r;
}

// Knuth's algorithm D for a divisor of two limbs (d >= 2^64).
U256DivMod divmod_large(const U256& n, u128 d) {
  const std::uint64_t d_lo = static_cast<std::uint64_t>(d), d_hi = static_cast<std::uint64_t>(d >> 64);
  const int s = std::countl_zero(d_hi);
  // Normalise so the divisor's top bit is set; the dividend grows a fifth limb.
  const std::uint64_t v1 = s == 0 ? d_hi : (d_hi << s) | (d_lo >> (64 - s));
  const std::uint64_t v0 = d_lo << s;
  std::uint64_t u[5];
  u[4] = s == 0 ? 0 : n.w[3] >> (64 - s);
  for (int i = 3; i > 0; --i) u[i] = s == 0 ? n.w[i] : (n.w[i] << s) | (n.w[i - 1] >> (64 - s));
  u[0] = n.w[0] << s;

  U256DivMod r;
  for (int j = 2; j >= 0; --j) {
    // Estimate the quotient limb from the top two limbs, then correct it with
    // the next one; it is then at most one too large.
    std::uint64_t qhat;
    std::uint64_t rhat;
    bool rhat_big = false;
    if (u[j + 2] >= v1) {
      qhat = ~std::uint64_t{0};
      const u128 top = (static_cast<u128>(u[j + 2]) << 64) | u[j + 1];
      const u128 rh = top - static_cast<u128>(qhat) * v1;
      rhat_big = (rh >> 64) != 0;
      rhat = static_cast<std::uint64_t>(rh);
    } else {
      qhat = div_2by1(u[j + 2], u[j + 1], v1, rhat);
    }
    while (!rhat_big && static_cast<u128>(qhat) * v0 > ((static_cast<u128>(rhat) << 64) | u[j])) {
      --qhat;
      const u128 rh = static_cast<u128>(rhat) + v1;
      rhat_big = (rh >> 64) != 0;
      rhat = static_cast<std::uint64_t>(rh);
    }
    // u[j..j+2] -= qhat * (v1:v0)
    const u128 p0 = static_cast<u128>(qhat) * v0;
    const u128 p1 = static_cast<u128>(qhat) * v1 + static_cast<std::uint64_t>(p0 >> 64);
    const u128 t0 = static_cast<u128>(u[j]) - static_cast<std::uint64_t>(p0);
    const u128 t1 = static_cast<u128>(u[j + 1]) - static_cast<std::uint64_t>(p1) - ((t0 >> 64) & 1);
    const u128 t2 = static_cast<u128>(u[j + 2]) - static_cast<std::uint64_t>(p1 >> 64) - ((t1 >> 64) & 1);
    u[j] = static_cast<std::uint64_t>(t0);
    u[j + 1] = static_cast<std::uint64_t>(t1);
    u[j + 2] = static_cast<std::uint64_t>(t2);
    if ((t2 >> 64) != 0) {
      // Went below zero: qhat was one too large; add the divisor back.
      --qhat;
      const u128 a0 = static_cast<u128>(u[j]) + v0;
      const u128 a1 = static_cast<u128>(u[j + 1]) + v1 + static_cast<std::uint64_t>(a0 >> 64);
      u[j] = static_cast<std::uint64_t>(a0);
      u[j + 1] = static_cast<std::uint64_t>(a1);
      u[j + 2] += static_cast<std::uint64_t>(a1 >> 64);
    }
    r.quot.w[j] = qhat;
  }
  // The remainder is below the normalised divisor, so it sits in the low two limbs.
  r.rem = ((static_cast<u128>(u[1]) << 64) | u[0]) >> s;
  return r;
}

}  // namespace

U256DivMod divmod(const U256& n, u128 d) {
  if ((d >> 64) == 0) return divmod_small(n, static_cast<std::uint64_t>(d));
  if (n < U256::from(d)) return U256DivMod{U256{}, n.low()};
  return divmod_large(n, d);
}

}  // namespace qdb
