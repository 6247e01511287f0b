// labels.h: the texts of a schedule's time axis (tick labels, dates,
// lengths, full time points), the number texts of the schedule builder's
// fields, and how loaded each lane is. Pure functions over the schedule
// model of schedule.h; safe on any thread.
//
// Positions are milliseconds held as doubles. Calendar texts floor and
// reduce in double precision and refuse day numbers beyond about ±10^12, so
// no position (NaN, infinities, 1e300 included) reaches an integer
// conversion out of range: such a position is shown as number_text of the
// raw value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schedule/schedule.h"

namespace qdb::app {

inline constexpr double kDayMs = 86'400'000.0;
inline constexpr double kMinuteMs = 60'000.0;

// The text of an axis tick at `position` where ticks are `step` apart;
// `offset_ms` is added before a temporal position is formatted.
std::string time_label(double position, TimeKind axis, double step, double offset_ms);
// "Thu 1 Jan": weekday, day of the month, month of the instant's day.
std::string date_label(double instant_ms);
// A length on an axis: number_text on a number axis, else "1d 1h",
// "1h 30m", "0m", "-5m" from the whole minutes.
std::string duration_label(TimeKind axis, double length);
// The number a form field holds, written by number_text; none when the
// text (trimmed) is not a finite number.
std::optional<std::string> number_field_text(std::string_view text);
// A time point in full on its own wall clock: "Mon 3 Jun 2024 08:05:30",
// "08:05", a date, or a number.
std::string time_point_text(const TimePoint& point);

// How busy one lane is: the summed lengths of the items on it and, when it
// has windows with a positive total, that sum over units × the total.
struct TimelineLoad {
  double busy = 0;
  std::optional<double> share;
  bool operator==(const TimelineLoad&) const = default;
};
// One load per timeline, in timeline order.
std::vector<TimelineLoad> timeline_loads(const Schedule& schedule);

}  // namespace qdb::app
