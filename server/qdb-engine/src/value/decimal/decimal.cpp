#include "value/decimal/decimal.h"

namespace qdb {

namespace {

constexpr unsigned __int128 pow10_u128(unsigned n) {
  unsigned __int128 p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

unsigned __int128 magnitude(__int128 c) {
  return c < 0 ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(c)
               : static_cast<unsigned __int128>(c);
}

}  // namespace

std::strong_ordering DecimalVal::cmp(const DecimalVal& a, const DecimalVal& b) {
  const int sa = (a.coef > 0) - (a.coef < 0);
  const int sb = (b.coef > 0) - (b.coef < 0);
  if (sa != sb) return sa <=> sb;
  if (sa == 0) return std::strong_ordering::equal;
  const unsigned __int128 ma = magnitude(a.coef);
  const unsigned __int128 mb = magnitude(b.coef);
  const unsigned __int128 pa = pow10_u128(a.scale);
  const unsigned __int128 pb = pow10_u128(b.scale);
  std::strong_ordering r = (ma / pa) <=> (mb / pb);
  if (r == std::strong_ordering::equal) {
    // Bring both fractions to the larger scale: below 10^38 each, so the
    // product stays under 2^128 (10^38 < 2^127).
    const unsigned scale = a.scale > b.scale ? a.scale : b.scale;
    const unsigned __int128 fa = (ma % pa) * pow10_u128(scale - a.scale);
    const unsigned __int128 fb = (mb % pb) * pow10_u128(scale - b.scale);
    r = fa <=> fb;
  }
  return sa < 0 ? 0 <=> r : r;
}

}  // namespace qdb
