// temporal.h: the temporal payloads of values (date-times, dates, times,
// durations) with the calendar arithmetic and the text forms read and written.
//
// Calendar: proleptic Gregorian with astronomical years (year 0 exists, the
// year before it is -1); day 0 is 1970-01-01 and every day has 86400 seconds.
// Everything here is a pure function, safe from any thread. Arithmetic that
// would leave the 64-bit range answers none instead of wrapping; readers
// answer none for any text they refuse and never raise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "value/tz/tz.h"

namespace qdb {

struct CivilDate {
  std::int64_t year = 1970;
  std::int32_t month = 1;  // 1..12
  std::int32_t day = 1;    // 1..31
  bool operator==(const CivilDate&) const = default;
};

struct CivilDateTime {
  std::int64_t year = 1970;
  std::int32_t month = 1;
  std::int32_t day = 1;
  std::int32_t hour = 0;    // 0..23
  std::int32_t minute = 0;  // 0..59
  std::int32_t second = 0;  // 0..59
  bool operator==(const CivilDateTime&) const = default;
};

// A time of day as read from text. second may be 60 (a leap second), which
// simply counts as 60 seconds.
struct TimeFields {
  std::int64_t hour = 0;    // 0..23
  std::int64_t minute = 0;  // 0..59
  std::int64_t second = 0;  // 0..60
  std::uint32_t nanos = 0;  // 0..999999999
  bool operator==(const TimeFields&) const = default;

  // 0 .. 86400 * 10^9 inclusive (the top only with a leap second).
  std::int64_t nanos_of_day() const;
  // Whole seconds since midnight, 0..86400.
  std::int64_t seconds_of_day() const { return hour * 3600 + minute * 60 + second; }
};

// An instant with the offset and zone it is shown in.
struct DateTimeVal {
  std::int64_t epoch_seconds = 0;  // UTC
  std::uint32_t nanos = 0;         // 0..999999999
  std::int32_t offset_seconds = 0; // local minus UTC
  std::optional<TzId> zone;        // none for a fixed offset

  bool operator==(const DateTimeVal&) const = default;

  // The local fields: those of epoch_seconds + offset_seconds.
  CivilDateTime to_civil() const;

  // Nanoseconds of 10^9 or more carry into the seconds. None when the instant
  // leaves the 64-bit range of seconds.
  static std::optional<DateTimeVal> from_civil_offset(std::int64_t year, std::int64_t month,
                                                      std::int64_t day, std::int64_t hour,
                                                      std::int64_t minute, std::int64_t second,
                                                      std::uint32_t nanos, std::int32_t offset);
  // The local reading resolved by the zone's rules: inside a spring-forward gap
  // it moves forward by the gap, inside an overlap the earlier instant wins.
  static std::optional<DateTimeVal> from_civil_zone(std::int64_t year, std::int64_t month,
                                                    std::int64_t day, std::int64_t hour,
                                                    std::int64_t minute, std::int64_t second,
                                                    std::uint32_t nanos, TzId zone);
  // Nanoseconds of 10^9 or more carry into the seconds; none when that
  // overflows.
  static std::optional<DateTimeVal> from_instant_in_zone(std::int64_t epoch_seconds,
                                                         std::uint32_t nanos, TzId zone);
  // The same instant shown in another zone.
  DateTimeVal with_zone(TzId zone) const;

  // 2024-03-10T03:30:00-04:00[America/New_York], 2024-01-05T00:00:00Z.
  void to_text(std::string& out) const;
  std::string to_text() const;
};

struct DateVal {
  std::int64_t days = 0;  // since 1970-01-01, proleptic Gregorian
  bool operator==(const DateVal&) const = default;

  void to_text(std::string& out) const;
  std::string to_text() const;
};

struct LocalTimeVal {
  std::int64_t nanos_of_day = 0;
  bool operator==(const LocalTimeVal&) const = default;

  // The time of day of nanos_of_day taken modulo one day.
  void to_text(std::string& out) const;
  std::string to_text() const;
};

struct TimeVal {
  std::int64_t nanos_of_day = 0;
  std::int32_t offset_seconds = 0;
  bool operator==(const TimeVal&) const = default;

  // 10:00:00Z, 10:00:00+05:30.
  void to_text(std::string& out) const;
  std::string to_text() const;
};

struct LocalDateTimeVal {
  std::int64_t epoch_seconds = 0;  // on the local clock
  std::uint32_t nanos = 0;
  bool operator==(const LocalDateTimeVal&) const = default;

  // 2024-01-05T10:00:00.5
  void to_text(std::string& out) const;
  std::string to_text() const;
};

// Four components, never folded into one another: a month is not 30 days and
// a day is not 86400 seconds. They may differ in sign.
struct DurationVal {
  std::int64_t months = 0;
  std::int64_t days = 0;
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  bool operator==(const DurationVal&) const = default;

  // The seconds and the fraction as one count of nanoseconds. The two fields
  // may disagree in sign (2 seconds and -1 millisecond), so comparing and
  // hashing go through this count: such a duration equals PT1.999S.
  __int128 total_nanos() const { return static_cast<__int128>(seconds) * 1'000'000'000 + nanos; }
  // Months, days and the total: equal for durations that mean the same.
  bool same_as(const DurationVal& o) const {
    return months == o.months && days == o.days && total_nanos() == o.total_nanos();
  }

  // ISO 8601: P1Y2M10DT2H30M, PT-1.5S, PT0S for zero. Weeks are never written.
  void to_text(std::string& out) const;
  std::string to_text() const;
};

// ---- Calendar arithmetic (closed form, no tables) ----

// Days since 1970-01-01. The day is not checked against the month's length:
// day 31 of a 30-day month is the first of the next. None when the month is
// not 1..12 or the result leaves the 64-bit range.
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
// The days of a month 1..12 of the proleptic Gregorian calendar.
inline std::int64_t days_in_month(std::int64_t year, std::int64_t month) {
  static constexpr std::int8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}
// Defined for every day count.
CivilDate civil_from_days(std::int64_t days);
// ISO 8601 week dates: weeks start on Monday and week 1 is the one holding
// the year's first Thursday. None when the week is not one of the week-based
// year's 52 or 53, the day is not 1 (Monday) .. 7, or the count leaves 64 bits.
std::optional<std::int64_t> days_from_week_date(std::int64_t week_year, std::int64_t week,
                                                std::int64_t day_of_week);
// Day `ordinal` (1-based) of a year; none past the year's 365 or 366 days.
std::optional<std::int64_t> days_from_ordinal_date(std::int64_t year, std::int64_t ordinal);
// Seconds since the epoch on the same clock; none outside the 64-bit range.
std::optional<std::int64_t> epoch_seconds_from_civil(std::int64_t year, std::int64_t month,
                                                     std::int64_t day, std::int64_t hour,
                                                     std::int64_t minute, std::int64_t second);
// Defined for every second count.
CivilDateTime civil_from_epoch_seconds(std::int64_t seconds);

// ---- Reading text (none for refused text, never a message) ----

// A date: surrounding white space removed; the year may carry a "+" but not
// a "-". The ISO 8601 forms, extended and basic: y-m-d (the month and day may
// have one digit), yyyymmdd, yyyy-mm and yyyymm (the first of the month),
// yyyy-Www-d and yyyyWwwd (week dates), yyyy-Www and yyyyWww (their Monday),
// yyyy-ddd and yyyyddd (ordinal dates), yyyy (January 1). The day must be one
// the month has (2023-02-31 is refused: read as the third of March it would
// store a date nobody wrote).
std::optional<std::int64_t> parse_date_text(std::string_view text);
// h[:m[:s[.fraction]]], or the basic forms hhmm and hhmmss[.fraction]; no
// offset and no white space. The fraction keeps its first nine digits (cut,
// not rounded).
std::optional<TimeFields> parse_time_text(std::string_view text);
// A sign, then two digits (hours) or four (hours, minutes) among other
// characters that are ignored: +05:30, +0530 and +05h30 agree.
std::optional<std::int32_t> parse_utc_offset(std::string_view text);

struct OffsetSplit {
  std::string_view time;  // the text without the offset
  std::int32_t offset_seconds = 0;
};
// A time text that may end in "Z" or an offset; offset 0 when it has none.
std::optional<OffsetSplit> split_offset_suffix(std::string_view text);

// A date with an optional time ("T" or a space between), no offset.
std::optional<LocalDateTimeVal> parse_local_datetime_text(std::string_view text);
// A date with optional time and offset and an optional "[zone]". Without an
// offset the reading is UTC; with a zone a written offset that the zone had
// at that wall-clock time picks the instant (the later of two readings where
// the clocks went back), and otherwise the zone's rules win.
std::optional<DateTimeVal> parse_datetime_text(std::string_view text);
// ISO 8601 duration, optionally negated by a leading "-". Units may repeat and
// come in any order; sums that overflow refuse the text.
std::optional<DurationVal> parse_duration_text(std::string_view text);

// ---- Writing text (each appends to out; none can fail) ----

// "Z" for 0, else +hh:mm / -hh:mm; the seconds of an offset are dropped.
void format_utc_offset(std::int32_t offset_seconds, std::string& out);
std::string format_utc_offset(std::int32_t offset_seconds);
// hh:mm:ss, then "." and the nanoseconds without trailing zeros when not zero.
void format_time_of_day(std::int64_t hour, std::int64_t minute, std::int64_t second,
                        std::uint32_t nanos, std::string& out);
std::string format_time_of_day(std::int64_t hour, std::int64_t minute, std::int64_t second,
                               std::uint32_t nanos);
// The date of a day count: the year at least four characters with a minus
// sign counted in the width (0005, -001, 12345), then -mm-dd.
void append_date_text(std::int64_t days, std::string& out);
std::string format_date(std::int64_t days);
// The time of day of nanos_of_day taken modulo one day (-1 is 23:59:59.999999999).
void append_local_time_text(std::int64_t nanos_of_day, std::string& out);
std::string format_local_time(std::int64_t nanos_of_day);

}  // namespace qdb
