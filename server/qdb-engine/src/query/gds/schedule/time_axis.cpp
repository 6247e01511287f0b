#include "query/gds/schedule/time_axis.h"

#include <cmath>
#include <limits>

#include "value/temporal.h"

namespace qdb {
namespace {

using i128 = __int128;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr i128 kNanosPerDay = static_cast<i128>(86400) * kNanosPerSecond;
constexpr i128 kI128Max = static_cast<i128>((static_cast<unsigned __int128>(1) << 127) - 1);
constexpr i128 kI128Min = -kI128Max - 1;

i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

i128 floor_mod(i128 a, i128 b) { return a - floor_div(a, b) * b; }

// Converting a NaN or a float outside the target range is undefined, so both
// are settled before any cast.
i128 minutes_to_nanos(double minutes) {
  if (std::isnan(minutes)) return 0;
  const double n = std::round(minutes * 6e10);  // half away from zero
  if (n >= 0x1p127) return kI128Max;
  if (n < -0x1p127) return kI128Min;
  return static_cast<i128>(n);
}

std::int64_t minutes_to_days(double minutes) {
  if (std::isnan(minutes)) return 0;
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
      const i128 n = floor_mod(minutes_to_nanos(minutes), kNanosPerDay);
      return Value::local_time(LocalTimeVal{static_cast<std::int64_t>(n)});
    }
    case Tag::Time: {
      // Reduced before the offset is added, so that a saturated count cannot overflow.
      const i128 n = floor_mod(minutes_to_nanos(minutes), kNanosPerDay) +
                     static_cast<i128>(kind.offset_seconds) * kNanosPerSecond;
      return Value::time(TimeVal{static_cast<std::int64_t>(floor_mod(n, kNanosPerDay)), kind.offset_seconds});
    }
  }
  return Value::null();
}

}  // namespace qdb
