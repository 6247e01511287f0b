/*
 * Converts between query values and double minutes on a schedule's axis. On the way in,
 * schedule_time_point reads a kind and a minute count through axis_point_of, and the first value
 * fixes the axis. On the way out, axis_minutes_to_value goes through whole days for dates and
 * whole 128-bit nanoseconds for the other temporal kinds. The offset and zone travel in the axis
 * kind, because the minutes of a Time have the offset taken out and need it added back.
 */
#include "query/gds/schedule/time_axis.h"

#include <cmath>
#include <limits>

#include "value/temporal.h"

namespace qdb {
namespace {

using i128 = __int128;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr i128 kNanosPerDay = static_cast<i128>(86400) * kNanosPerSecond;
// Shifted as unsigned, since 2^127 does not fit the signed type.
constexpr i128 kI128Max = static_cast<i128>((static_cast<unsigned __int128>(1) << 127) - 1);
constexpr i128 kI128Min = -kI128Max - 1;

// C++ division rounds toward zero, so an inexact negative quotient is lowered by one: -7 / 2 gives
// -3, then -4.
i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

// Positive b. Taken from the remainder: floor(a / b) * b may lie beyond the
// range when a is near its end.
i128 floor_mod(i128 a, i128 b) {
  const i128 r = a % b;
  return r < 0 ? r + b : r;
}

// Converting a NaN or a float outside the target range is undefined, so both
// are settled before any cast.
i128 minutes_to_nanos(double minutes) {
  if (std::isnan(minutes)) return 0;
  const double n = std::round(minutes * 6e10);  // half away from zero
  // 2^127 is exact as a double while 2^127 - 1 is not, so the upper test is >= against the power
  // itself. -2^127 is in range, hence the strict test below. Infinities saturate here too.
  if (n >= 0x1p127) return kI128Max;
  if (n < -0x1p127) return kI128Min;
  return static_cast<i128>(n);
}

std::int64_t minutes_to_days(double minutes) {
  if (std::isnan(minutes)) return 0;
  // Floor, not truncation: minute -1 belongs to day -1, and minute 1439 to day 0.
  const double days = std::floor(minutes / 1440.0);
  if (days >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (days < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(days);
}

struct Instant {
  std::int64_t seconds;
  std::uint32_t nanos;
};

// An instant beyond the 64-bit second range saturates to its first or last
// nanosecond.
Instant split_nanos(i128 n) {
  // Flooring keeps the nanos within 0 to 999,999,999 before the epoch too: -1 ns becomes second -1
  // with 999,999,999 nanos.
  const i128 s = floor_div(n, kNanosPerSecond);
  if (s > std::numeric_limits<std::int64_t>::max()) {
    return {std::numeric_limits<std::int64_t>::max(), static_cast<std::uint32_t>(kNanosPerSecond - 1)};
  }
  if (s < std::numeric_limits<std::int64_t>::min()) return {std::numeric_limits<std::int64_t>::min(), 0};
  return {static_cast<std::int64_t>(s), static_cast<std::uint32_t>(n - s * kNanosPerSecond)};
}

}  // namespace

Value axis_minutes_to_value(const TimeAxisKind& kind, double minutes) {
  using Tag = TimeAxisKind::Tag;
  switch (kind.tag) {
    case Tag::Number: return Value::float64(minutes);
    case Tag::Date: return Value::date(DateVal{minutes_to_days(minutes)});
    case Tag::DateTime: {
      const Instant at = split_nanos(minutes_to_nanos(minutes));
      const std::int32_t offset = kind.zone ? kind.zone->offset_at(at.seconds) : kind.offset_seconds;
      return Value::datetime(DateTimeVal{at.seconds, at.nanos, offset, kind.zone});
    }
    case Tag::LocalDateTime: {
      const Instant at = split_nanos(minutes_to_nanos(minutes));
      return Value::local_datetime(LocalDateTimeVal{at.seconds, at.nanos});
    }
    case Tag::LocalTime: {
      // Positions past either end of the day wrap: 1500 minutes gives 01:00 and -30 gives 23:30.
      const i128 n = floor_mod(minutes_to_nanos(minutes), kNanosPerDay);
      return Value::local_time(LocalTimeVal{static_cast<std::int64_t>(n)});
    }
    case Tag::Time: {
      // Reduced before the offset is added, so that a saturated count cannot overflow.
      const i128 n = floor_mod(minutes_to_nanos(minutes), kNanosPerDay) +
                     static_cast<i128>(kind.offset_seconds) * kNanosPerSecond;
      // Adding the offset can leave the day again, hence the second reduction: 1500 minutes at
      // -02:00 reduces to 60, becomes -60 and wraps to 1380, which is 23:00.
      return Value::time(TimeVal{static_cast<std::int64_t>(floor_mod(n, kNanosPerDay)), kind.offset_seconds});
    }
  }
  return Value::null();
}

namespace {

struct AxisPoint {
  TimeAxisKind kind;
  double minutes;
};

std::optional<AxisPoint> axis_point_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return AxisPoint{TimeAxisKind::number(), static_cast<double>(v.as_int())};
    case Value::Kind::Float: return AxisPoint{TimeAxisKind::number(), v.as_float()};
    case Value::Kind::DateTime: {
      const DateTimeVal& d = v.as_datetime();
      // Seconds and nanos are scaled apart and then added: 90 s and 600,000,000 ns give 1.5 + 0.01
      // = 1.51 minutes.
      return AxisPoint{TimeAxisKind::date_time(d.offset_seconds, d.zone),
                       static_cast<double>(d.epoch_seconds) / 60.0 + static_cast<double>(d.nanos) / 6e10};
    }
    case Value::Kind::LocalDateTime: {
      const LocalDateTimeVal d = v.as_local_datetime();
      return AxisPoint{TimeAxisKind::local_date_time(),
                       static_cast<double>(d.epoch_seconds) / 60.0 + static_cast<double>(d.nanos) / 6e10};
    }
    case Value::Kind::Date:
      return AxisPoint{TimeAxisKind::date(), static_cast<double>(v.as_date().days) * 1440.0};
    case Value::Kind::LocalTime:
      return AxisPoint{TimeAxisKind::local_time(), static_cast<double>(v.as_local_time().nanos_of_day) / 6e10};
    case Value::Kind::Time: {
      const TimeVal t = v.as_time();
      // No wrap to the day: 23:00-02:00 lies at 1500 minutes.
      const double n = static_cast<double>(t.nanos_of_day - static_cast<std::int64_t>(t.offset_seconds) * 1'000'000'000);
      return AxisPoint{TimeAxisKind::time(t.offset_seconds), n / 6e10};
    }
    default: return std::nullopt;
  }
}

}  // namespace

Result<double> schedule_time_point(TimeAxis& axis, const Value& value, std::string_view name) {
  std::optional<AxisPoint> p = axis_point_of(value);
  if (!p) return Unexpected(query_error("{} must be a number or a temporal value", name));
  if (!axis) {
    axis = p->kind;
  } else if (axis->tag != p->kind.tag) {
    // Just the tags are compared, so later values may carry another offset or zone; the axis keeps
    // those of the first. Int and Float share the Number tag and may be mixed.
    return Unexpected(query_error("{}: times mix numbers and temporal types, or different temporal types", name));
  }
  if (!std::isfinite(p->minutes)) return Unexpected(query_error("{} must be a finite number", name));
  return p->minutes;
}

// Gives the offset stored from the first point even when the axis has a zone; 7200 seconds yields
// 120.
double axis_offset_minutes(const TimeAxis& axis) {
  if (!axis) return 0;
  if (axis->tag == TimeAxisKind::Tag::DateTime || axis->tag == TimeAxisKind::Tag::Time) {
    return static_cast<double>(axis->offset_seconds) / 60.0;
  }
  return 0;
}

}  // namespace qdb
