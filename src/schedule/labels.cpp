/*
 * Writes instants and lengths, held as milliseconds in doubles, as short texts, and also reads
 * form numbers and sums lane loads. Calendar texts go through day_number, which floors an instant
 * to a day and refuses one out of range; callers then fall back to number_text. An accepted day
 * goes to civil_from_days for its date, while clock_text works from the raw milliseconds and
 * relies on that range check having been made.
 */
#include "schedule/labels.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace qdb::app {
namespace {

// Day numbers past this are refused before any integer arithmetic; the
// proleptic calendar's year then stays far inside 64 bits.
constexpr double kDayLimit = 1e12;

struct CivilDay {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  unsigned weekday = 4;  // 0 = Sunday
};

// The day of an instant, or none when the position is not finite or its
// day number lies beyond kDayLimit.
std::optional<std::int64_t> day_number(double instant_ms) {
  // Floor, not truncation, so -1 ms falls on day -1 (31 Dec 1969) and not on day 0.
  const double d = std::floor(instant_ms / kDayMs);
  if (!std::isfinite(d) || std::fabs(d) > kDayLimit) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// Era arithmetic over 400-year cycles of 146,097 days; day 0 is 1970-01-01.
CivilDay civil_from_days(std::int64_t z) {
  CivilDay c;
  // Day 0 was a Thursday, hence the 4. The second +7 and %7 lift the negative remainder of early
  // days: z = -5 gives -1, then 6, a Saturday.
  c.weekday = static_cast<unsigned>(((z + 4) % 7 + 7) % 7);
  // Counts from 1 March of year 0, which puts the leap day at the end of each counted year. Day 0
  // becomes 719,468: era 4, yoe 369, doy 306, mp 10, and so 1 January 1970.
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146'097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  c.year = static_cast<std::int64_t>(yoe) + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string day_text(std::int64_t day) {
  const CivilDay c = civil_from_days(day);
  return fmt::format("{} {} {}", kWeekdays[c.weekday], c.day, kMonths[c.month - 1]);
}

// A non-negative remainder of a whole double, reduced in double precision.
double wrap(double whole, double modulus) {
  // fmod keeps the sign of its first argument: -1 over 1440 stays -1 and is lifted to 1439, so one
  // minute before the epoch reads 23:59.
  double r = std::fmod(whole, modulus);
  if (r < 0) r += modulus;
  return r;
}

// "HH:MM" of the minute of the day of ms; the caller has checked the range.
std::string clock_text(double ms) {
  const double minute = wrap(std::floor(ms / kMinuteMs), 1440);
  const int m = static_cast<int>(minute);
  return fmt::format("{:02}:{:02}", m / 60, m % 60);
}

bool in_calendar(double ms) { return day_number(ms).has_value(); }

}  // namespace

std::string date_label(double instant_ms) {
  const auto day = day_number(instant_ms);
  if (!day) return number_text(instant_ms);
  return day_text(*day);
}

std::string time_label(double position, TimeKind axis, double step, double offset_ms) {
  if (axis == TimeKind::Number) return number_text(position);
  const double x = position + offset_ms;
  if (!in_calendar(x)) return number_text(x);
  if (step >= kDayMs) return date_label(x);
  const double m = x / kMinuteMs;
  // Below a day's step, ticks show the clock except at midnight, where axes that carry a date show
  // the new day. Axes of pure times show 00:00 there.
  const bool clock = axis == TimeKind::Time || axis == TimeKind::LocalTime || std::fmod(std::round(m), 1440) != 0;
  return clock ? clock_text(x) : date_label(x);
}

std::string duration_label(TimeKind axis, double length) {
  if (axis == TimeKind::Number) return number_text(length);
  const double minutes = std::round(length / kMinuteMs);
  // Checked before the cast, since converting a double outside the range of int64 is undefined.
  if (!std::isfinite(minutes) || std::fabs(minutes) > kDayLimit * 1440) return number_text(length);
  auto n = static_cast<std::int64_t>(minutes);
  std::string out;
  const auto part = [&](std::string_view text) {
    if (!out.empty()) out += ' ';
    out += text;
  };
  // A negative length fails both size tests and is written whole in minutes: -90 gives "-90m", not
  // hours.
  if (n >= 1440) {
    part(fmt::format("{}d", n / 1440));
    n %= 1440;
  }
  if (n >= 60) {
    part(fmt::format("{}h", n / 60));
    n %= 60;
  }
  if (n != 0 || out.empty()) part(fmt::format("{}m", n));
  return out;
}

std::optional<std::string> number_field_text(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // from_chars takes a minus sign but not a plus.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double x = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), x);
  // The parse must use up the whole text, so "12abc" is refused; "inf" parses but fails the finite
  // test.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(x)) return std::nullopt;
  return number_text(x);
}

std::string time_point_text(const TimePoint& point) {
  const double v = point.wall_ms;
  switch (point.kind) {
    case TimeKind::Number: return number_text(v);
    case TimeKind::Date: return date_label(v);
    case TimeKind::Time:
    case TimeKind::LocalTime: return in_calendar(v) ? clock_text(v) : number_text(v);
    case TimeKind::DateTime:
    case TimeKind::LocalDateTime: break;
  }
  const auto day = day_number(v);
  if (!day) return number_text(v);
  std::string out = fmt::format("{} {} {}", day_text(*day), civil_from_days(*day).year, clock_text(v));
  const double second = wrap(std::floor(v / 1000), 60);
  if (second != 0) out += fmt::format(":{:02}", static_cast<int>(second));
  return out;
}

std::vector<TimelineLoad> timeline_loads(const Schedule& schedule) {
  std::vector<TimelineLoad> loads(schedule.timelines.size());
  for (const auto& item : schedule.items) {
    const double length = item.end.instant_ms - item.start.instant_ms;
    // An item on several timelines adds its full length to each of them.
    for (std::size_t t : item.timelines) {
      if (t < loads.size()) loads[t].busy += length;
    }
  }
  for (std::size_t i = 0; i < loads.size(); ++i) {
    const Timeline& t = schedule.timelines[i];
    if (!t.windows) continue;
    double total = 0;
    for (const auto& w : *t.windows) total += std::max(w.end.instant_ms - w.start.instant_ms, 0.0);
    // Two units with 8 hours of windows and 8 hours of work give 0.5. Without a positive total the
    // share stays empty.
    if (total > 0) loads[i].share = loads[i].busy / (static_cast<double>(t.units) * total);
  }
  return loads;
}

}  // namespace qdb::app
