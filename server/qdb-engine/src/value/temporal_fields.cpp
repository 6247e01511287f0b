/*
 * Answers a component name with a value computed on demand; nothing is stored between calls.
 * datetime_component shifts the instant to its local clock, tries the names it can read directly,
 * and passes any other name to calendar_field with the local year, month and day. calendar_field
 * turns that date into a day count, from which weekday, quarter, ordinal and ISO week follow by
 * integer arithmetic. An empty result there becomes a null value here.
 */
#include "value/temporal_fields.h"

namespace qdb {
namespace {

// Monday 0 .. Sunday 6; day 0 (1970-01-01) was a Thursday.
std::int64_t weekday_index(std::int64_t days) { return (days % 7 + 7 + 3) % 7; }

}  // namespace

std::optional<Value> calendar_field(std::int64_t year, std::int64_t month, std::int64_t day,
                                    std::string_view key) {
  enum class Field { Week, WeekYear, Quarter, DayOfWeek, DayOfYear, DayOfQuarter };
  Field field;
  if (key == "week") {
    field = Field::Week;
  } else if (key == "weekYear") {
    field = Field::WeekYear;
  } else if (key == "quarter") {
    field = Field::Quarter;
  } else if (key == "weekDay" || key == "dayOfWeek") {
    field = Field::DayOfWeek;
  } else if (key == "dayOfYear" || key == "ordinalDay") {
    field = Field::DayOfYear;
  } else if (key == "dayOfQuarter" || key == "quarterDay") {
    field = Field::DayOfQuarter;
  } else {
    // Unknown keys leave before any calendar arithmetic.
    return std::nullopt;
  }

  const auto days = days_from_civil(year, month, day);
  if (!days) return std::nullopt;
  // A day past the month's end (2024-02-30) counts as the date it denotes.
  const CivilDate date = civil_from_days(*days);
  const std::int64_t weekday = weekday_index(*days);
  const std::int64_t quarter = (date.month - 1) / 3 + 1;

  // The first day of a year or quarter lies before the date, so it is in range
  // whenever the date is; only the week-based year may step one year past it.
  const auto day_within = [&](std::int64_t first_month) -> std::optional<Value> {
    // Both ends count, hence the + 1 below: 2024-05-10 is day 131 of its year and, counted from
    // April 1, day 40 of its quarter.
    const auto first = days_from_civil(date.year, first_month, 1);
    if (!first) return std::nullopt;
    return Value::integer(*days - *first + 1);
  };

  switch (field) {
    case Field::Quarter: return Value::integer(quarter);
    case Field::DayOfWeek: return Value::integer(weekday + 1);
    case Field::DayOfYear: return day_within(1);
    case Field::DayOfQuarter: return day_within(3 * (quarter - 1) + 1);
    case Field::Week:
    case Field::WeekYear: {
      // ISO 8601: a week belongs to the year that holds its Thursday.
      std::int64_t thursday;
      // Moves to the Thursday of the same Monday-based week: +3 from a Monday, -3 from a Sunday.
      // Only day counts at the very edge of the range overflow.
      if (__builtin_add_overflow(*days, 3 - weekday, &thursday)) return std::nullopt;
      const std::int64_t week_year = civil_from_days(thursday).year;
      if (field == Field::WeekYear) return Value::integer(week_year);
      const auto jan1 = days_from_civil(week_year, 1, 1);
      if (!jan1) return std::nullopt;
      // Week 1 has its Thursday on January 1 to 7, so the quotient starts at 0. 2021-01-01 is a
      // Friday; its Thursday is 2020-12-31, 365 days after 2020-01-01, giving 365 / 7 + 1 = week
      // 53 of 2020.
      return Value::integer((thursday - *jan1) / 7 + 1);
    }
  }
  return std::nullopt;
}

Value datetime_component(const DateTimeVal& dt, std::string_view name) {
  const CivilDateTime c = dt.to_civil();
  if (name == "year") return Value::integer(c.year);
  if (name == "month") return Value::integer(c.month);
  if (name == "day") return Value::integer(c.day);
  if (name == "hour") return Value::integer(c.hour);
  if (name == "minute") return Value::integer(c.minute);
  if (name == "second") return Value::integer(c.second);
  // Each unit holds the whole fraction, not the remainder below the larger unit: 123456789 nanos
  // read as 123, 123456 and 123456789.
  if (name == "millisecond") return Value::integer(dt.nanos / 1'000'000);
  if (name == "microsecond") return Value::integer(dt.nanos / 1000);
  if (name == "nanosecond") return Value::integer(dt.nanos);
  if (name == "epochSeconds") return Value::integer(dt.epoch_seconds);
  if (name == "epochMillis") {
    // The fraction counts forward even before 1970: -1 seconds with 500000000 nanos is -1000 + 500
    // = -500.
    std::int64_t millis;
    if (__builtin_mul_overflow(dt.epoch_seconds, 1000, &millis) ||
        __builtin_add_overflow(millis, static_cast<std::int64_t>(dt.nanos / 1'000'000), &millis)) {
      return Value::null();
    }
    return Value::integer(millis);
  }
  if (name == "offsetSeconds") return Value::integer(dt.offset_seconds);
  // Division truncates toward zero: -12630 gives -210.
  if (name == "offsetMinutes") return Value::integer(dt.offset_seconds / 60);
  if (name == "offset") return Value::string(format_utc_offset(dt.offset_seconds));
  if (name == "timezone") {
    return dt.zone ? Value::string(dt.zone->name()) : Value::string(format_utc_offset(dt.offset_seconds));
  }
  auto field = calendar_field(c.year, c.month, c.day, name);
  return field ? std::move(*field) : Value::null();
}

}  // namespace qdb
