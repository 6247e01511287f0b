// clock_random.h: the functions that read the wall clock or the thread's
// random generator, and the interval between two temporal values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

struct UtcInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
};

// The wall clock; a clock before 1970 reads as the epoch.
UtcInstant current_utc_instant();

// timestamp(): milliseconds since the epoch.
Value fn_timestamp();
// rand(): a Float in [0, 1) from the thread's generator.
Value fn_rand();
// A version-4 UUID in lower-case hex, 8-4-4-4-12, from two generator steps.
std::string random_uuid();

enum class TemporalKind : std::uint8_t { Date, Time, LocalTime, DateTime, LocalDateTime };
// date(), time(), localtime(), datetime(), localdatetime(): now, in UTC.
Value current_temporal(TemporalKind kind);

// The DURATION from the first value to the second in seconds and
// nanoseconds; null when either is no date, date-time, local date-time or
// local time. A local value against a date-time is read in the date-time's
// zone, and a local time takes the other value's date. Fails only when the
// seconds leave the 64-bit range.
Result<Value> duration_between(const Value& from, const Value& to);

}  // namespace qdb::exec
