// time_axis.h: the kinds of a schedule's time axis, which the scheduler
// measures in minutes, and the turning of an axis position back into a value
// of the axis kind. Plain data and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/error.h"
#include "value/tz/tz.h"
#include "value/value.h"

namespace qdb {

struct TimeAxisKind {
  enum class Tag : std::uint8_t { Number, DateTime, LocalDateTime, Date, LocalTime, Time };

  Tag tag = Tag::Number;
  // DateTime and Time: the fixed offset. A DateTime axis with a zone takes the
  // zone's offset at each instant instead.
  std::int32_t offset_seconds = 0;
  std::optional<TzId> zone;  // DateTime only

  static TimeAxisKind number() { return {}; }
  static TimeAxisKind date_time(std::int32_t offset_seconds, std::optional<TzId> zone = std::nullopt) {
    return {Tag::DateTime, offset_seconds, zone};
  }
  static TimeAxisKind local_date_time() { return {Tag::LocalDateTime, 0, std::nullopt}; }
  static TimeAxisKind date() { return {Tag::Date, 0, std::nullopt}; }
  static TimeAxisKind local_time() { return {Tag::LocalTime, 0, std::nullopt}; }
  static TimeAxisKind time(std::int32_t offset_seconds) { return {Tag::Time, offset_seconds, std::nullopt}; }

  bool operator==(const TimeAxisKind&) const = default;
};

// Minutes since the epoch (or since midnight, for the time kinds) as a value
// of the axis kind; a Number axis gives the float itself. Positions beyond the
// representable range saturate to its ends, and NaN counts as 0.
Value axis_minutes_to_value(const TimeAxisKind& kind, double minutes);

// The axis of one scheduling call: unset until its first time point is read,
// never reset afterwards. An unset axis is read as a Number axis.
using TimeAxis = std::optional<TimeAxisKind>;

// A time point of the call in minutes. The first point read fixes the axis
// kind (and the zone and offset of a DateTime, the offset of a Time); every
// later point must be of the same kind. `name` stands for the value in
// messages. The kind check comes before the finiteness check.
Result<double> schedule_time_point(TimeAxis& axis, const Value& value, std::string_view name);

// The axis's offset in minutes, for the local-time grids (time steps,
// periods): the stored offset of a DateTime or Time axis, 0 otherwise.
double axis_offset_minutes(const TimeAxis& axis);

}  // namespace qdb
