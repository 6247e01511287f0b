// temporal.h: the temporal constructors with one argument (date, time,
// localtime, datetime, localdatetime), duration, truncation, and the clock
// forms read in a zone. A map gives a date by calendar, week, quarter or
// ordinal fields, and may take its date, time or date-time from another
// temporal value (`date`, `time`, `datetime`), its own fields replacing
// those. A text that does not read gives null; a kind a constructor does not
// take, a missing required field, an impossible date, fields that select a
// day in two ways and arithmetic beyond the 64-bit range fail with a message
// naming it.
#pragma once

#include <vector>

#include "query/exec/functions/clock_random.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

Result<Value> make_date(const Value& arg);
Result<Value> make_time(const Value& arg);
Result<Value> make_localtime(const Value& arg);
Result<Value> make_datetime(const Value& arg);
Result<Value> make_localdatetime(const Value& arg);

// A map of unit fields (INTEGER only; others count as 0), an ISO 8601 text
// (null when it does not read) or a DURATION.
Result<Value> make_duration(const Value& arg);

enum class TruncKind : std::uint8_t { Date, DateTime, LocalDateTime };
// date.truncate / datetime.truncate / localdatetime.truncate(unit, value[, map]):
// the value cut down to the start of the unit ('weekYear': January 1 of the
// calendar year, as 'year'); the map's fields then replace the truncated
// ones, its fraction fields fill in below the unit, and for
// datetime.truncate its `timezone` replaces the zone, keeping the truncated
// wall-clock reading.
Result<Value> truncate_temporal(TruncKind kind, const std::vector<Value>& args);

// time.truncate / localtime.truncate(unit, value[, map]): the time of day of
// a TIME, LOCALTIME, DATETIME or LOCALDATETIME cut down to a unit of a day or
// less; the map's fields then replace the time's, its fraction fields fill
// in below the unit, and for time.truncate its `timezone` replaces the offset.
Result<Value> truncate_time(bool zoned, const std::vector<Value>& args);

// datetime.fromepoch(seconds, nanoseconds) and datetime.fromepochmillis(ms):
// the instant in UTC; null when an argument is null.
Result<Value> datetime_from_epoch(std::string_view fn, const std::vector<Value>& args);

// date.transaction(zone) and its kin: the current instant as a value of the
// kind, read in a zone (an offset or a zone name); null for a null zone.
Result<Value> current_temporal_in_zone(TemporalKind kind, std::string_view fn, const Value& zone);

}  // namespace qdb::exec
