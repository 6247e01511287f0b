// temporal.h: the temporal constructors with one argument (date, time,
// localtime, datetime, localdatetime), duration, and truncation. A text that
// does not read gives null; a kind a constructor does not take, a missing
// required field, an impossible date, a field the constructor would not read
// and arithmetic beyond the 64-bit range fail with a message naming it.
#pragma once

#include <vector>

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
// date.truncate / datetime.truncate / localdatetime.truncate(unit, value[, map]).
Result<Value> truncate_temporal(TruncKind kind, const std::vector<Value>& args);

}  // namespace qdb::exec
