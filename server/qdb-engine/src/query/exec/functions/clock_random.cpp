#include "query/exec/functions/clock_random.h"

#include <chrono>
#include <limits>
#include <optional>

#include "query/profile/query_profile.h"
#include "value/temporal.h"

namespace qdb::exec {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// What a value gives an interval: its local calendar day and its time of
// day where it has them, and for a DATETIME the instant and the zone or
// offset it is shown in. A TIME (a time of day with an offset but no date)
// and every non-temporal kind give nothing.
struct Reading {
  std::optional<std::int64_t> days;
  std::optional<std::int64_t> nanos_of_day;
  const DateTimeVal* zoned = nullptr;
};

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

std::optional<Reading> reading_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::DateTime: return Reading{std::nullopt, std::nullopt, &v.as_datetime()};
    case Value::Kind::Date: return Reading{v.as_date().days, std::nullopt, nullptr};
    case Value::Kind::LocalDateTime: {
      const LocalDateTimeVal& l = v.as_local_datetime();
      const std::int64_t day = floor_div(l.epoch_seconds, kSecondsPerDay);
      return Reading{day, (l.epoch_seconds - day * kSecondsPerDay) * kNanosPerSecond + l.nanos, nullptr};
    }
    case Value::Kind::LocalTime: {
      std::int64_t n = v.as_local_time().nanos_of_day % (kSecondsPerDay * kNanosPerSecond);
      if (n < 0) n += kSecondsPerDay * kNanosPerSecond;
      return Reading{std::nullopt, n, nullptr};
    }
    default: return std::nullopt;
  }
}

// The local day of a date-time, on its own clock.
std::int64_t local_day_of(const DateTimeVal& dt) {
  const __int128 local = static_cast<__int128>(dt.epoch_seconds) + dt.offset_seconds;
  __int128 q = local / kSecondsPerDay;
  if (local % kSecondsPerDay < 0) --q;
  return static_cast<std::int64_t>(q);
}

// The point in nanoseconds that a value stands for against the other value
// of the pair. A value without a date (a LOCALTIME) takes the other's date
// (a DATETIME's local date); one without a time of day (a DATE) is its
// midnight. Local values against a DATETIME are read on that date-time's
// clock, in its zone or at its offset, so that an interval across a
// daylight-saving change counts the hours that really pass; two local values
// are read on one clock.
std::optional<__int128> point_of(const Reading& r, const Reading& other) {
  if (r.zoned != nullptr) {
    return static_cast<__int128>(r.zoned->epoch_seconds) * kNanosPerSecond + r.zoned->nanos;
  }
  std::optional<std::int64_t> days = r.days;
  if (!days) days = other.zoned != nullptr ? std::optional(local_day_of(*other.zoned)) : other.days;
  const std::int64_t day = days.value_or(0);
  const std::int64_t nanos_of_day = r.nanos_of_day.value_or(0);
  const std::int64_t second_of_day = nanos_of_day / kNanosPerSecond;
  const auto nanos = static_cast<std::uint32_t>(nanos_of_day % kNanosPerSecond);
  if (other.zoned == nullptr) {
    return (static_cast<__int128>(day) * kSecondsPerDay + second_of_day) * kNanosPerSecond + nanos;
  }
  const CivilDate c = civil_from_days(day);
  const auto placed = other.zoned->zone
                          ? DateTimeVal::from_civil_zone(c.year, c.month, c.day, 0, 0, second_of_day, nanos,
                                                         *other.zoned->zone)
                          : DateTimeVal::from_civil_offset(c.year, c.month, c.day, 0, 0, second_of_day, nanos,
                                                           other.zoned->offset_seconds);
  if (!placed) return std::nullopt;
  return static_cast<__int128>(placed->epoch_seconds) * kNanosPerSecond + placed->nanos;
}

}  // namespace

UtcInstant current_utc_instant() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  if (ns < 0) return {};
  return {ns / kNanosPerSecond, static_cast<std::uint32_t>(ns % kNanosPerSecond)};
}

Value fn_timestamp() {
  const UtcInstant now = current_utc_instant();
  return Value::integer(now.seconds * 1000 + now.nanos / 1'000'000);
}

Value fn_rand() { return Value::float64(next_random_unit()); }

std::string random_uuid() {
  const std::uint64_t a = next_random();
  const std::uint64_t b = next_random();
  const std::uint64_t hi = (a & ~std::uint64_t{0xF000}) | 0x4000;
  const std::uint64_t lo = (b & ~(std::uint64_t{3} << 62)) | (std::uint64_t{1} << 63);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    const std::uint64_t word = i < 16 ? hi : lo;
    const int shift = 60 - 4 * (i % 16);
    out.push_back(kHex[(word >> shift) & 0xF]);
  }
  return out;
}

Value current_temporal(TemporalKind kind) {
  const UtcInstant now = current_utc_instant();
  const std::int64_t day = now.seconds / kSecondsPerDay;
  const std::int64_t nanos_of_day = (now.seconds % kSecondsPerDay) * kNanosPerSecond + now.nanos;
  switch (kind) {
    case TemporalKind::DateTime: return Value::datetime(DateTimeVal{now.seconds, now.nanos, 0, std::nullopt});
    case TemporalKind::LocalDateTime: return Value::local_datetime(LocalDateTimeVal{now.seconds, now.nanos});
    case TemporalKind::Date: return Value::date(DateVal{day});
    case TemporalKind::Time: return Value::time(TimeVal{nanos_of_day, 0});
    case TemporalKind::LocalTime: return Value::local_time(LocalTimeVal{nanos_of_day});
  }
  return Value();
}

Result<Value> duration_between(const Value& from, const Value& to) {
  const auto a = reading_of(from);
  const auto b = reading_of(to);
  if (!a || !b) return Value();
  const auto pa = point_of(*a, *b);
  const auto pb = point_of(*b, *a);
  if (!pa || !pb) return Unexpected(EngineError::query("duration.between(): the interval in seconds is out of range"));
  const __int128 diff = *pb - *pa;
  const __int128 seconds = diff / kNanosPerSecond;
  if (seconds > std::numeric_limits<std::int64_t>::max() || seconds < std::numeric_limits<std::int64_t>::min()) {
    return Unexpected(EngineError::query("duration.between(): the interval in seconds is out of range"));
  }
  return Value::duration(DurationVal{0, 0, static_cast<std::int64_t>(seconds),
                                     static_cast<std::int32_t>(diff % kNanosPerSecond)});
}

}  // namespace qdb::exec
