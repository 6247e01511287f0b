/*
 * Decides equality, order and list membership of values. Equality and ordering both deal with Int
 * and Float first, then Decimal, and only then require equal kinds, so numbers compare across
 * kinds. Ordering answers unordered where two values have no order, while equality answers false.
 * The two can differ: null equals null but is unordered against it. The IN test builds on equality
 * and adds the null rules.
 */
#include "query/exec/value_compare.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qdb::exec {
namespace {

using K = Value::Kind;

bool is_int_or_float(K k) { return k == K::Int || k == K::Float; }

// Above 2^53 not every integer has its own double: 9007199254740993 becomes 9007199254740992. Both
// callers therefore compare two Ints as integers and convert only for mixed pairs.
double as_double(const Value& v) {
  return v.is(K::Int) ? static_cast<double>(v.as_int()) : v.as_float();
}

std::partial_ordering from_strong(std::strong_ordering o) {
  if (o < 0) return std::partial_ordering::less;
  if (o > 0) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

// A decimal against an Int, Float or Decimal; unordered otherwise.
std::partial_ordering decimal_against(const DecimalVal& d, const Value& x) {
  const auto o = DecimalVal::partial_cmp_value(d, x);
  return o ? from_strong(*o) : std::partial_ordering::unordered;
}

// Swaps less and greater and leaves equivalent and unordered alone, for when the decimal is the
// right-hand operand.
std::partial_ordering reversed(std::partial_ordering o) { return 0 <=> o; }

// Whatever is neither less nor greater counts as equivalent, which would make a NaN equal to
// everything; floating-point values are compared with <=> instead.
template <class T>
std::partial_ordering three_way(const T& a, const T& b) {
  if (a < b) return std::partial_ordering::less;
  if (b < a) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

// Compares the encoded bytes, so the same shape encoded in two ways is not equal. The address test
// spares the byte comparison for a shared value.
bool spatial_equal(const Value& a, const Value& b) {
  const SpatialValue& x = a.as_spatial();
  const SpatialValue& y = b.as_spatial();
  return &x == &y || (x.srid == y.srid && x.dimensions == y.dimensions && x.domain == y.domain &&
                      x.wkb.view() == y.wkb.view());
}

}  // namespace

bool values_equal(const Value& a, const Value& b) {
  const K ka = a.kind();
  const K kb = b.kind();
  if (is_int_or_float(ka) && is_int_or_float(kb)) {
    if (ka == K::Int && kb == K::Int) return a.as_int() == b.as_int();
    // A NaN is equal to nothing, itself included.
    return as_double(a) == as_double(b);
  }
  // An unordered result is not 0, so a decimal against a string, say, is simply not equal.
  if (ka == K::Decimal) return decimal_against(a.as_decimal(), b) == 0;
  if (kb == K::Decimal) return decimal_against(b.as_decimal(), a) == 0;
  if (ka != kb) return false;
  switch (ka) {
    // Matters inside lists and maps, where [1, null] equals [1, null]; eval_in handles nulls at
    // its own level before it calls this.
    case K::Null: return true;
    case K::Bool: return a.as_bool() == b.as_bool();
    case K::String: return a.as_string() == b.as_string();
    case K::Bytes: return std::ranges::equal(a.as_bytes(), b.as_bytes());
    case K::List: {
      const auto x = a.as_list();
      const auto y = b.as_list();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        // Elements follow the same rules as top-level values, so [1] equals [1.0].
        if (!exec::values_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case K::Map: {
      const ValueMap& x = a.as_map();
      const ValueMap& y = b.as_map();
      if (x.size() != y.size()) return false;
      for (const MapEntry& e : x) {
        const Value* other = y.find(e.key);
        if (other == nullptr || !exec::values_equal(e.value, *other)) return false;
      }
      return true;
    }
    case K::Point: {
      const GeoPoint& x = a.as_point();
      const GeoPoint& y = b.as_point();
      // std::equal reads as many coordinates from y as x has, so the sizes must be compared first.
      return x.srid == y.srid && x.coords.size() == y.coords.size() &&
             std::equal(x.coords.begin(), x.coords.end(), y.coords.begin());
    }
    case K::Spatial: return spatial_equal(a, b);
    case K::DateTime: {
      const DateTimeVal& x = a.as_datetime();
      const DateTimeVal& y = b.as_datetime();
      // The offset counts here but not in order_cmp_values, so the same instant with two offsets
      // is equivalent in order yet not equal.
      return x.epoch_seconds == y.epoch_seconds && x.nanos == y.nanos && x.offset_seconds == y.offset_seconds;
    }
    case K::Date: return a.as_date().days == b.as_date().days;
    case K::LocalTime: return a.as_local_time().nanos_of_day == b.as_local_time().nanos_of_day;
    case K::Time: return a.as_time() == b.as_time();
    case K::LocalDateTime: return a.as_local_datetime() == b.as_local_datetime();
    case K::Duration: return a.as_duration().same_as(b.as_duration());
    case K::Table: return false;  // a table value is not equal even to itself
    case K::Int:
    case K::Float:
    case K::Decimal: break;  // handled above
  }
  return false;
}

std::partial_ordering order_cmp_values(const Value& a, const Value& b) {
  const K ka = a.kind();
  const K kb = b.kind();
  if (is_int_or_float(ka) && is_int_or_float(kb)) {
    if (ka == K::Int && kb == K::Int) return three_way(a.as_int(), b.as_int());
    return as_double(a) <=> as_double(b);
  }
  if (ka == K::Decimal) return decimal_against(a.as_decimal(), b);
  if (kb == K::Decimal) return reversed(decimal_against(b.as_decimal(), a));
  if (ka != kb) return std::partial_ordering::unordered;
  switch (ka) {
    case K::Bool: return three_way(a.as_bool(), b.as_bool());
    case K::String: {
      const std::string_view x = a.as_string();
      const std::string_view y = b.as_string();
      // Orders by unsigned bytes over the common length; if that is the same, the shorter string
      // comes first, so "ab" is less than "abc".
      const int c = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
      if (c != 0) return c < 0 ? std::partial_ordering::less : std::partial_ordering::greater;
      return three_way(x.size(), y.size());
    }
    case K::Point: {
      const GeoPoint& x = a.as_point();
      const GeoPoint& y = b.as_point();
      if (x.srid != y.srid) return std::partial_ordering::unordered;
      const std::size_t n = std::min(x.coords.size(), y.coords.size());
      for (std::size_t i = 0; i < n; ++i) {
        const std::partial_ordering o = x.coords[i] <=> y.coords[i];
        if (o != 0) return o;  // a NaN makes it unordered
      }
      return three_way(x.coords.size(), y.coords.size());
    }
    case K::DateTime: {
      const DateTimeVal& x = a.as_datetime();
      const DateTimeVal& y = b.as_datetime();
      if (x.epoch_seconds != y.epoch_seconds) return three_way(x.epoch_seconds, y.epoch_seconds);
      return three_way(x.nanos, y.nanos);
    }
    case K::Date: return three_way(a.as_date().days, b.as_date().days);
    case K::LocalTime: return three_way(a.as_local_time().nanos_of_day, b.as_local_time().nanos_of_day);
    case K::Time: {
      // The UTC time of day, not reduced to one day; 128 bits hold any field.
      const TimeVal x = a.as_time();
      const TimeVal y = b.as_time();
      // 01:00 at offset +01:00 gives 0, the same as 00:00 at offset 0. 00:30 at +01:00 gives minus
      // 1800 seconds and sorts before both.
      return three_way(__int128{x.nanos_of_day} - __int128{x.offset_seconds} * 1000000000,
                       __int128{y.nanos_of_day} - __int128{y.offset_seconds} * 1000000000);
    }
    case K::LocalDateTime: {
      const LocalDateTimeVal x = a.as_local_datetime();
      const LocalDateTimeVal y = b.as_local_datetime();
      if (x.epoch_seconds != y.epoch_seconds) return three_way(x.epoch_seconds, y.epoch_seconds);
      return three_way(x.nanos, y.nanos);
    }
    case K::Duration: {
      const DurationVal& x = a.as_duration();
      const DurationVal& y = b.as_duration();
      // Fields are compared in turn without converting between them, so 1 month is greater than 40
      // days.
      if (x.months != y.months) return three_way(x.months, y.months);
      if (x.days != y.days) return three_way(x.days, y.days);
      return three_way(x.total_nanos(), y.total_nanos());
    }
    // Lists, maps, bytes and nulls are among the kinds without an order.
    default: return std::partial_ordering::unordered;
  }
}

Result<Value> eval_in(const Value& item, const Value& list) {
  if (list.is_null()) return Value();
  if (!list.is(K::List)) {
    return Unexpected(query_error("IN expects a list on the right-hand side, found {}", value_type_name(list)));
  }
  // Comes before the list is searched, so null IN [] is null and not false.
  if (item.is_null()) return Value();
  // A null element leaves the answer open only if nothing matches: 3 IN [1, null] is null, while 1
  // IN [null, 1] is true.
  bool saw_null = false;
  for (const Value& e : list.as_list()) {
    if (e.is_null()) {
      saw_null = true;
    } else if (exec::values_equal(item, e)) {
      return Value::boolean(true);
    }
  }
  return saw_null ? Value() : Value::boolean(false);
}

}  // namespace qdb::exec
