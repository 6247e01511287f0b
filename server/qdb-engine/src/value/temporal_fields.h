// temporal_fields.h: the named components of temporal values as the member
// access of queries reads them. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "value/temporal.h"
#include "value/value.h"

namespace qdb {

// The named component of a date-time, names matched exactly: "year", "month",
// "day", "hour", "minute", "second" (local fields), "millisecond",
// "microsecond", "nanosecond" (the fraction in those units), "epochSeconds",
// "epochMillis", "offsetSeconds", "offsetMinutes", "offset" (text) and
// "timezone" (the zone name, or the offset text without a zone). Other names
// go to calendar_field with the local date. Null for an unknown name, and for
// epochMillis outside the 64-bit range.
Value datetime_component(const DateTimeVal& dt, std::string_view name);

// The week-based and ordinal fields of a date: "week", "weekYear" (ISO 8601),
// "quarter", "weekDay" / "dayOfWeek" (Monday 1 .. Sunday 7), "dayOfYear" /
// "ordinalDay", "dayOfQuarter" / "quarterDay". The date is normalised first
// (2024-02-30 is 2024-03-01). None for any other key, or a date outside the calendar range.
std::optional<Value> calendar_field(std::int64_t year, std::int64_t month, std::int64_t day,
                                    std::string_view key);

}  // namespace qdb
