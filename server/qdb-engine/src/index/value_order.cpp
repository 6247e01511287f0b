/*
 * Orders two property values by comparing their class ranks first and their contents only when the
 * ranks agree. compare_values does the dispatch: numbers go to compare_numbers, strings and byte
 * arrays to an unsigned byte comparison, and lists and maps recurse into their elements. The
 * remaining kinds compare field by field, and the first field that differs decides. Nothing here
 * keeps state, and some values that differ still come out equivalent, such as two tables.
 */
#include "index/value_order.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qdb {
namespace {

// Needs nothing but `<` from the type. Two values neither of which is less than the other count as
// equivalent.
template <class T>
std::weak_ordering three_way(const T& a, const T& b) {
  if (a < b) return std::weak_ordering::less;
  if (b < a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering compare_byte_strings(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  // The guard keeps memcmp from being handed the null pointers that empty views may carry. memcmp
  // compares bytes as unsigned, so 0x80 sorts above 0x7F whatever the sign of char.
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  // With the common prefix equal the shorter string comes first: "ab" against "abc" ties on 2
  // bytes, then 2 < 3 gives less.
  return three_way(a.size(), b.size());
}

std::weak_ordering from_strong(std::strong_ordering o) {
  if (o < 0) return std::weak_ordering::less;
  if (o > 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering decimal_vs_float(const DecimalVal& d, double f) {
  // NaN has to leave before the conversions, since no decimal stands for it; it ties with the
  // decimal, as it does in compare_as_doubles.
  if (std::isnan(f)) return std::weak_ordering::equivalent;
  if (std::isfinite(f)) {
    // A finite double is turned into a decimal, so the comparison does not round the decimal side.
    // Infinities, and doubles from_f64 gives no decimal for, fall through to the comparison as
    // doubles.
    if (auto exact = DecimalVal::from_f64(f)) return from_strong(DecimalVal::cmp(d, *exact));
  }
  return compare_as_doubles(d.to_f64(), f);
}

// Rounds beyond 2^53: 9007199254740993 becomes 9007199254740992.0 and so ties with that Float.
double int_as_double(std::int64_t i) { return static_cast<double>(i); }

std::weak_ordering compare_numbers(const Value& a, const Value& b) {
  using K = Value::Kind;
  const K ka = a.kind();
  const K kb = b.kind();
  // Two Ints must not go through doubles: 2^53 and 2^53 + 1 differ here although both tie with the
  // Float 2^53.
  if (ka == K::Int && kb == K::Int) return three_way(a.as_int(), b.as_int());
  if (ka == K::Decimal || kb == K::Decimal) {
    if (ka == K::Decimal && kb == K::Decimal) return from_strong(DecimalVal::cmp(a.as_decimal(), b.as_decimal()));
    // The decimal is put on the left whichever side it came from, so one path serves both argument
    // orders; `left` remembers whether the result has to be turned round.
    const bool left = ka == K::Decimal;
    const DecimalVal& d = left ? a.as_decimal() : b.as_decimal();
    const Value& other = left ? b : a;
    std::weak_ordering o = other.kind() == K::Int
                               ? from_strong(DecimalVal::cmp(d, DecimalVal{other.as_int(), 0}))
                               : decimal_vs_float(d, other.as_float());
    // `0 <=> o` reverses an ordering: less becomes greater, greater becomes less, and equivalent
    // stays.
    if (!left) o = 0 <=> o;
    return o;
  }
  const double x = ka == K::Int ? int_as_double(a.as_int()) : a.as_float();
  const double y = kb == K::Int ? int_as_double(b.as_int()) : b.as_float();
  return compare_as_doubles(x, y);
}

}  // namespace

// The switch has no default, so a compiler can warn when a kind is added without a rank. A value
// outside the listed kinds gets 16 and sorts last.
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

std::weak_ordering compare_values(const Value& a, const Value& b) {
  using K = Value::Kind;
  const int ra = value_order_rank(a.kind());
  const int rb = value_order_rank(b.kind());
  // Past this point both values are of one kind, or both are numbers. The cases below rely on that
  // when they call b's accessor after switching on a's kind alone.
  if (ra != rb) return three_way(ra, rb);
  switch (a.kind()) {
    case K::Null:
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
      for (std::size_t i = 0; i < n; ++i) {
        // The first unequal pair decides before the lengths are looked at: [1, 9] sorts before
        // [2], while [1] sorts before [1, 0].
        if (auto o = compare_values(x[i], y[i]); o != 0) return o;
      }
      return three_way(x.size(), y.size());
    }
    case K::Map: {
      const auto& x = a.as_map().entries();
      const auto& y = b.as_map().entries();
      const std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        // Entries are paired by position in the order entries() gives, key before value. {a: 1, b:
        // 2} sorts before {a: 2}: the keys tie, then 1 < 2 decides and the sizes are never
        // reached.
        if (auto o = compare_byte_strings(x[i].key, y[i].key); o != 0) return o;
        if (auto o = compare_values(x[i].value, y[i].value); o != 0) return o;
      }
      return three_way(x.size(), y.size());
    }
    case K::Point: {
      const GeoPoint& x = a.as_point();
      const GeoPoint& y = b.as_point();
      // Points of different reference systems are separated before any coordinate is compared, so
      // coordinates are weighed only within one srid.
      if (auto o = three_way(x.srid, y.srid); o != 0) return o;
      const std::size_t n = std::min(x.coords.size(), y.coords.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (auto o = compare_as_doubles(x.coords[i], y.coords[i]); o != 0) return o;
      }
      return three_way(x.coords.size(), y.coords.size());
    }
    case K::DateTime: {
      const DateTimeVal& x = a.as_datetime();
      const DateTimeVal& y = b.as_datetime();
      if (auto o = three_way(x.epoch_seconds, y.epoch_seconds); o != 0) return o;
      if (auto o = three_way(x.nanos, y.nanos); o != 0) return o;
      // The offset comes last, so equal instants written with different offsets stay apart instead
      // of collapsing into one index key.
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
      // Fields are compared as stored, with no carry between units: 1 month sorts after 40 days
      // because months 1 > 0 settles it.
      if (auto o = three_way(x.months, y.months); o != 0) return o;
      if (auto o = three_way(x.days, y.days); o != 0) return o;
      if (auto o = three_way(x.seconds, y.seconds); o != 0) return o;
      return three_way(x.nanos, y.nanos);
    }
    case K::Spatial: {
      const SpatialValue& x = a.as_spatial();
      const SpatialValue& y = b.as_spatial();
      if (auto o = three_way(static_cast<int>(x.domain), static_cast<int>(y.domain)); o != 0) return o;
      if (auto o = three_way(x.srid, y.srid); o != 0) return o;
      if (auto o = three_way(x.dimensions, y.dimensions); o != 0) return o;
      // The byte order of the encoding says nothing about size or position; it just gives distinct
      // encodings a fixed order.
      return compare_byte_strings(x.wkb.view(), y.wkb.view());
    }
  }
  return std::weak_ordering::equivalent;
}

}  // namespace qdb
