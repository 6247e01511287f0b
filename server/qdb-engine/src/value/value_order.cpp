/*
 * Puts any two values in one order: the rank of the kind decides first, then the contents, with
 * Int, Float and Decimal in one class compared by exact numeric value. Sorting tries nearest
 * doubles first, as they decide unless equal; ties go on to exact integer arithmetic, in 128 bits
 * for short decimals and in a wide integer otherwise. Lists and maps recurse through the general
 * comparison. Null comes last as a sort key of its own, but first in the general comparison and so
 * inside lists and maps.
 */
#include "value/value_order.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace qdb {
namespace {

// Built on < alone, so an unordered pair such as NaN and 1 would come out equivalent; Float values
// go through compare_doubles instead.
template <class T>
std::weak_ordering three_way(const T& a, const T& b) {
  if (a < b) return std::weak_ordering::less;
  if (b < a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering compare_byte_strings(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  // An empty view may carry a null pointer, which memcmp must not get even for zero bytes. When
  // one string is a prefix of the other, the shorter comes first: "ab" before "abc".
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  return three_way(a.size(), b.size());
}

std::weak_ordering from_strong(std::strong_ordering o) {
  if (o < 0) return std::weak_ordering::less;
  if (o > 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// An unsigned integer of up to 1,408 bits: enough for a decimal coefficient
// (127 bits) shifted by the smallest binary exponent of a double (1,074), or
// a double's 53-bit mantissa shifted by the largest (971) times 10^38.
class WideUint {
 public:
  // Words are stored lowest first and n_ counts them up to the highest nonzero one, so zero has no
  // words. compare relies on this when it takes more words to mean a larger number.
  explicit WideUint(unsigned __int128 v) {
    while (v != 0) {
      w_[n_++] = static_cast<std::uint32_t>(v);
      v >>= 32;
    }
  }
  void shift_left(unsigned bits) {
    const unsigned words = bits / 32;
    const unsigned rest = bits % 32;
    if (n_ == 0) return;
    std::uint32_t carry_out = 0;
    // With rest at 0 the shift by 32 - rest would be undefined for a 32-bit word. A shift by 70
    // does 6 bits here and 2 words below.
    if (rest != 0) {
      for (unsigned i = 0; i < n_; ++i) {
        const std::uint32_t next = w_[i] >> (32 - rest);
        w_[i] = (w_[i] << rest) | carry_out;
        carry_out = next;
      }
      if (carry_out != 0) w_[n_++] = carry_out;
    }
    if (words != 0) {
      // From the top down, so that no word is overwritten before it has moved.
      for (unsigned i = n_; i-- > 0;) w_[i + words] = w_[i];
      for (unsigned i = 0; i < words; ++i) w_[i] = 0;
      n_ += words;
    }
  }
  void multiply(std::uint32_t m) {
    std::uint64_t carry = 0;
    for (unsigned i = 0; i < n_; ++i) {
      const std::uint64_t p = std::uint64_t{w_[i]} * m + carry;
      w_[i] = static_cast<std::uint32_t>(p);
      carry = p >> 32;
    }
    if (carry != 0) w_[n_++] = static_cast<std::uint32_t>(carry);
  }
  void multiply_pow10(unsigned e) {
    for (; e >= 9; e -= 9) multiply(1000000000u);
    static constexpr std::uint32_t kSmall[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    if (e != 0) multiply(kSmall[e]);
  }
  friend std::weak_ordering compare(const WideUint& a, const WideUint& b) {
    if (a.n_ != b.n_) return three_way(a.n_, b.n_);
    for (unsigned i = a.n_; i-- > 0;) {
      if (a.w_[i] != b.w_[i]) return three_way(a.w_[i], b.w_[i]);
    }
    return std::weak_ordering::equivalent;
  }

 private:
  std::array<std::uint32_t, 44> w_{};
  unsigned n_ = 0;
};

std::weak_ordering compare_numbers(const Value& a, const Value& b) {
  using K = Value::Kind;
  const K ka = a.kind();
  const K kb = b.kind();
  if (ka == K::Int && kb == K::Int) return three_way(a.as_int(), b.as_int());
  if (ka == K::Float && kb == K::Float) return compare_doubles(a.as_float(), b.as_float());
  if (ka == K::Int && kb == K::Float) return compare_int_double(a.as_int(), b.as_float());
  if (ka == K::Float && kb == K::Int) return 0 <=> compare_int_double(b.as_int(), a.as_float());
  if (ka == K::Decimal && kb == K::Decimal) return from_strong(DecimalVal::cmp(a.as_decimal(), b.as_decimal()));
  // From here exactly one side is a Decimal. The comparison puts it on the left, and 0 <=> o
  // reverses the answer when it was on the right.
  const bool left = ka == K::Decimal;
  const DecimalVal& d = left ? a.as_decimal() : b.as_decimal();
  const Value& other = left ? b : a;
  const std::weak_ordering o = other.is(K::Int) ? from_strong(DecimalVal::cmp(d, DecimalVal{other.as_int(), 0}))
                                                : compare_decimal_double(d, other.as_float());
  return left ? o : 0 <=> o;
}

}  // namespace

std::weak_ordering compare_decimal_double(const DecimalVal& d, double f) {
  if (std::isnan(f)) return std::weak_ordering::less;
  if (std::isinf(f)) return f > 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  const int ds = d.coef < 0 ? -1 : d.coef > 0 ? 1 : 0;
  const int fs = f < 0 ? -1 : f > 0 ? 1 : 0;
  // Zero ties with zero whatever the sign bit of f, since -0.0 gives fs = 0.
  if (ds != fs || ds == 0) return three_way(ds, fs);
  // Same sign: compare magnitudes |coef| / 10^scale and m * 2^e exactly.
  using u128 = unsigned __int128;
  const auto mag = static_cast<u128>(d.coef < 0 ? -d.coef : d.coef);
  // Up to these limits both the coefficient and the power of ten are exact doubles: 10^22 = 2^22 *
  // 5^22, and 5^22 is below 2^53.
  const bool short_decimal = mag < (u128{1} << 53) && d.scale <= 22;
  if (short_decimal) {
    // Its nearest double is one correctly rounded division of two exact
    // doubles, and rounding never reverses two numbers: unequal nearest
    // doubles decide.
    const double nearest = d.to_f64();
    if (nearest != f) return nearest < f ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  int exp = 0;
  const double mant = std::frexp(std::fabs(f), &exp);  // |f| = mant * 2^exp, mant in [0.5, 1)
  // mant has at most 53 significant bits, so m is a whole number with nothing rounded, and |f| = m
  // * 2^e holds exactly.
  const auto m = static_cast<std::uint64_t>(std::ldexp(mant, 53));
  const int e = exp - 53;
  if (short_decimal) {
    // Equal nearest doubles: |coef| against m * 5^scale * 2^(e + scale), in
    // 128 bits (m * 5^22 < 2^105; f lies near the decimal, within
    // [10^-22, 2^53], so a left shift stays below 2^128).
    static constexpr auto kPow5 = [] {
      std::array<std::uint64_t, 23> p{};
      p[0] = 1;
      for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 5;
      return p;
    }();
    const u128 r = u128{m} * kPow5[d.scale];
    const int k = e + d.scale;
    std::weak_ordering o = std::weak_ordering::equivalent;
    if (k >= 0) {
      o = three_way(mag, r << k);
    } else if (-k >= 128) {
      o = std::weak_ordering::greater;  // r / 2^-k < 1 <= |coef|
    } else {
      // q drops the bits below the point; if any is set, the double lies above q and an equal
      // coefficient is the smaller. For Decimal 0.1 against the double 0.1, m = 7205759403792794,
      // e = -56, r = 5 * m = 2^55 + 2 and k = -55: q = 1 with 2 left over, so the decimal is less.
      const u128 q = r >> -k;
      const bool rest = (r & ((u128{1} << -k) - 1)) != 0;
      o = mag != q ? three_way(mag, q) : rest ? std::weak_ordering::less : std::weak_ordering::equivalent;
    }
    return ds > 0 ? o : 0 <=> o;
  }
  // Both sides are scaled by 10^scale, and a negative e moves to the left side, so only integers
  // are compared. Coefficient 2^53 + 1 at scale 0 against the double 2^53: m = 2^52, e = 1, rhs =
  // 2^53, hence greater.
  WideUint lhs(mag);
  WideUint rhs(m);
  rhs.multiply_pow10(d.scale);
  if (e >= 0) {
    rhs.shift_left(static_cast<unsigned>(e));
  } else {
    lhs.shift_left(static_cast<unsigned>(-e));
  }
  const std::weak_ordering o = compare(lhs, rhs);
  return ds > 0 ? o : 0 <=> o;
}

// The three number kinds share a rank so that they interleave by value; every other kind has its
// own. Changing a number here reorders mixed sorts.
int value_order_rank(Value::Kind kind) {
  using K = Value::Kind;
  switch (kind) {
    case K::Null: return 0;
    case K::Bool: return 1;
    case K::Int:
    case K::Float:
    case K::Decimal: return 2;
    case K::String: return 3;
    case K::Bytes: return 4;
    case K::List: return 5;
    case K::Map: return 6;
    case K::Point: return 7;
    case K::DateTime: return 8;
    case K::Date: return 9;
    case K::LocalTime: return 10;
    case K::Time: return 11;
    case K::LocalDateTime: return 12;
    case K::Duration: return 13;
    case K::Spatial: return 14;
    case K::Table: return 15;
  }
  return 16;
}

std::weak_ordering sort_cmp_other(const Value& a, const Value& b) {
  // A Decimal with another number: unequal nearest doubles decide, as in
  // sort_cmp_values.
  if (double x = 0, y = 0; cheap_nearest_double(a, x) && cheap_nearest_double(b, y)) {
    if (x < y) return std::weak_ordering::less;
    if (y < x) return std::weak_ordering::greater;
  }
  const bool na = a.is_null();
  const bool nb = b.is_null();
  // true ranks above false, so null comes after everything else and two nulls tie. compare_values,
  // which ranks Null 0, would put it first.
  if (na || nb) return three_way(na, nb);
  if (is_number(a) && is_number(b)) return compare_numbers(a, b);
  return compare_values(a, b);
}

// Sorts small keys instead of the values when each value has a cheap nearest double, and otherwise
// falls back to a stable sort of the values themselves. Nothing in values moves before the keys
// are sorted, so the key loop can leave for the fallback at any element.
void sort_values(std::span<Value> values) {
  struct Key {
    double nearest;
    std::uint32_t at;
    bool exact;  // the number is its nearest double
  };
  const auto generic = [&] {
    std::stable_sort(values.begin(), values.end(),
                     [](const Value& a, const Value& b) { return sort_cmp_values(a, b) < 0; });
  };
  if (values.size() > UINT32_MAX) return generic();
  std::vector<Key> keys(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Value& v = values[i];
    double d = 0;
    // NaN has no place in the order of doubles.
    if (!cheap_nearest_double(v, d) || std::isnan(d)) return generic();
    // Within 2^53 each integer is a double. 2^53 + 1 rounds to 2^53, so the two tie as doubles and
    // need the exact comparison.
    constexpr std::int64_t kExactInts = std::int64_t{1} << 53;
    const bool exact = v.is(Value::Kind::Float) ||
                       (v.is(Value::Kind::Int) && v.as_int() >= -kExactInts && v.as_int() <= kExactInts) ||
                       (v.is(Value::Kind::Decimal) && v.as_decimal().scale == 0);
    keys[i] = Key{d, static_cast<std::uint32_t>(i), exact};
  }
  // Unequal nearest doubles decide, as rounding never reverses two numbers;
  // equal ones go to the exact order (equal when both are exact), then to the
  // input order.
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.nearest < b.nearest) return true;
    if (b.nearest < a.nearest) return false;
    if (!(a.exact && b.exact)) [[unlikely]] {
      const std::weak_ordering o = sort_cmp_other(values[a.at], values[b.at]);
      if (o != 0) return o < 0;
    }
    // Positions differ, so no two keys tie, and std::sort, itself not stable, keeps equal values
    // in input order.
    return a.at < b.at;
  });
  std::vector<Value> sorted;
  sorted.reserve(values.size());
  // The comparator reads values through at, so they can be moved out only now. They pass through a
  // second vector because writing in place would overwrite values still waiting for their turn.
  for (const Key& k : keys) sorted.push_back(std::move(values[k.at]));
  std::move(sorted.begin(), sorted.end(), values.begin());
}

std::weak_ordering compare_values(const Value& a, const Value& b) {
  using K = Value::Kind;
  // The common sort keys first, before the class ranks are looked up.
  if (a.kind() == b.kind()) {
    if (a.kind() == K::Int) return three_way(a.as_int(), b.as_int());
    if (a.kind() == K::Float) return compare_doubles(a.as_float(), b.as_float());
    if (a.kind() == K::String) return compare_byte_strings(a.as_string(), b.as_string());
  }
  const int ra = value_order_rank(a.kind());
  const int rb = value_order_rank(b.kind());
  if (ra != rb) return three_way(ra, rb);
  switch (a.kind()) {
    case K::Null:
    // Tables are not told apart: two of them tie whatever their form.
    case K::Table: return std::weak_ordering::equivalent;
    case K::Bool: return three_way(a.as_bool(), b.as_bool());
    case K::Int:
    case K::Float:
    case K::Decimal: return compare_numbers(a, b);
    case K::String: return compare_byte_strings(a.as_string(), b.as_string());
    case K::Bytes: {
      const auto x = a.as_bytes();
      const auto y = b.as_bytes();
      return compare_byte_strings({reinterpret_cast<const char*>(x.data()), x.size()},
                                  {reinterpret_cast<const char*>(y.data()), y.size()});
    }
    case K::List: {
      const auto x = a.as_list();
      const auto y = b.as_list();
      const std::size_t n = std::min(x.size(), y.size());
      // The first unequal pair decides, then the length: [1, 2] comes before [1, 2, 0] and before
      // [1, 3]. Elements compare by this same function, so [null] comes before [1].
      for (std::size_t i = 0; i < n; ++i) {
        if (auto o = compare_values(x[i], y[i]); o != 0) return o;
      }
      return three_way(x.size(), y.size());
    }
    case K::Map: {
      const auto& x = a.as_map().entries();
      const auto& y = b.as_map().entries();
      const std::size_t n = std::min(x.size(), y.size());
      // Entries pair up by position in stored order, key before value: {a: 1, b: 9} comes before
      // {a: 2}, as the first values already differ.
      for (std::size_t i = 0; i < n; ++i) {
        if (auto o = compare_byte_strings(x[i].key, y[i].key); o != 0) return o;
        if (auto o = compare_values(x[i].value, y[i].value); o != 0) return o;
      }
      return three_way(x.size(), y.size());
    }
    case K::Point: {
      const GeoPoint& x = a.as_point();
      const GeoPoint& y = b.as_point();
      if (auto o = three_way(x.srid, y.srid); o != 0) return o;
      const std::size_t n = std::min(x.coords.size(), y.coords.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (auto o = compare_doubles(x.coords[i], y.coords[i]); o != 0) return o;
      }
      return three_way(x.coords.size(), y.coords.size());
    }
    case K::DateTime: {
      const DateTimeVal& x = a.as_datetime();
      const DateTimeVal& y = b.as_datetime();
      if (auto o = three_way(x.epoch_seconds, y.epoch_seconds); o != 0) return o;
      if (auto o = three_way(x.nanos, y.nanos); o != 0) return o;
      return three_way(x.offset_seconds, y.offset_seconds);
    }
    case K::Date: return three_way(a.as_date().days, b.as_date().days);
    case K::LocalTime: return three_way(a.as_local_time().nanos_of_day, b.as_local_time().nanos_of_day);
    case K::Time: {
      const TimeVal x = a.as_time();
      const TimeVal y = b.as_time();
      // Stored fields are not range-checked; 128 bits hold any instant.
      const __int128 ix = __int128{x.nanos_of_day} - __int128{x.offset_seconds} * 1000000000;
      const __int128 iy = __int128{y.nanos_of_day} - __int128{y.offset_seconds} * 1000000000;
      // Noon at offset 3600 gives 43,200 - 3,600 = 39,600 seconds, the same instant as 11:00 at
      // offset 0; the offset then puts the latter first.
      if (auto o = three_way(ix, iy); o != 0) return o;
      return three_way(x.offset_seconds, y.offset_seconds);
    }
    case K::LocalDateTime: {
      const LocalDateTimeVal x = a.as_local_datetime();
      const LocalDateTimeVal y = b.as_local_datetime();
      if (auto o = three_way(x.epoch_seconds, y.epoch_seconds); o != 0) return o;
      return three_way(x.nanos, y.nanos);
    }
    case K::Duration: {
      const DurationVal& x = a.as_duration();
      const DurationVal& y = b.as_duration();
      // Field by field, with no conversion between months and days: 1 month comes after 0 months
      // and 40 days.
      if (auto o = three_way(x.months, y.months); o != 0) return o;
      if (auto o = three_way(x.days, y.days); o != 0) return o;
      return three_way(x.total_nanos(), y.total_nanos());
    }
    case K::Spatial: {
      const SpatialValue& x = a.as_spatial();
      const SpatialValue& y = b.as_spatial();
      if (auto o = three_way(static_cast<int>(x.domain), static_cast<int>(y.domain)); o != 0) return o;
      if (auto o = three_way(x.srid, y.srid); o != 0) return o;
      if (auto o = three_way(x.dimensions, y.dimensions); o != 0) return o;
      return compare_byte_strings(x.wkb.view(), y.wkb.view());
    }
  }
  return std::weak_ordering::equivalent;
}

}  // namespace qdb
