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

std::optional<UtcInstant> instant_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::DateTime: return UtcInstant{v.as_datetime().epoch_seconds, v.as_datetime().nanos};
    case Value::Kind::LocalDateTime: return UtcInstant{v.as_local_datetime().epoch_seconds, v.as_local_datetime().nanos};
    case Value::Kind::Date: {
      // Day counts of real dates fit easily; a wild one is refused, not wrapped.
      std::int64_t s = 0;
      if (__builtin_mul_overflow(v.as_date().days, kSecondsPerDay, &s)) return std::nullopt;
      return UtcInstant{s, 0};
    }
    case Value::Kind::LocalTime: {
      const std::int64_t n = v.as_local_time().nanos_of_day;
      std::int64_t s = n / kNanosPerSecond;
      std::int64_t r = n % kNanosPerSecond;
      if (r < 0) r += kNanosPerSecond, --s;
      return UtcInstant{s, static_cast<std::uint32_t>(r)};
    }
    default: return std::nullopt;
  }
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
  const auto a = instant_of(from);
  const auto b = instant_of(to);
  if (!a || !b) return Value();
  const __int128 diff = (static_cast<__int128>(b->seconds) - a->seconds) * kNanosPerSecond +
                        (static_cast<__int128>(b->nanos) - static_cast<__int128>(a->nanos));
  const __int128 seconds = diff / kNanosPerSecond;
  if (seconds > std::numeric_limits<std::int64_t>::max() || seconds < std::numeric_limits<std::int64_t>::min()) {
    return Unexpected(EngineError::query("duration.between(): the interval in seconds is out of range"));
  }
  return Value::duration(DurationVal{0, 0, static_cast<std::int64_t>(seconds),
                                     static_cast<std::int32_t>(diff % kNanosPerSecond)});
}

}  // namespace qdb::exec
