// temporal.h: the temporal payloads of values (date-times, dates, times,
// durations) with the calendar arithmetic and the text forms read and written.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

#include "value/tz/tz.h"

namespace qdb {

// An instant with the offset and zone it is shown in.
struct DateTimeVal {
  std::int64_t epoch_seconds = 0;  // UTC
  std::uint32_t nanos = 0;         // 0..999999999
  std::int32_t offset_seconds = 0; // local minus UTC
  std::optional<TzId> zone;        // none for a fixed offset

  bool operator==(const DateTimeVal&) const = default;
};

struct DateVal {
  std::int64_t days = 0;  // since 1970-01-01, proleptic Gregorian
  bool operator==(const DateVal&) const = default;
};

struct LocalTimeVal {
  std::int64_t nanos_of_day = 0;
  bool operator==(const LocalTimeVal&) const = default;
};

struct TimeVal {
  std::int64_t nanos_of_day = 0;
  std::int32_t offset_seconds = 0;
  bool operator==(const TimeVal&) const = default;
};

struct LocalDateTimeVal {
  std::int64_t epoch_seconds = 0;  // on the local clock
  std::uint32_t nanos = 0;
  bool operator==(const LocalDateTimeVal&) const = default;
};

// Four components, never folded into one another: a month is not 30 days and
// a day is not 86400 seconds.
struct DurationVal {
  std::int64_t months = 0;
  std::int64_t days = 0;
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  bool operator==(const DurationVal&) const = default;
};

}  // namespace qdb
