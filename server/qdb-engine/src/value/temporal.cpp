/*
 * Converts between calendar fields, ISO 8601 text, and counts of days or seconds from 1970-01-01.
 * Readers cut text into date, time, offset and zone, turn the date into a day count and the whole
 * into local seconds, and then subtract the offset to get the instant. Writers take the opposite
 * path, adding the offset before splitting the count into fields. Calendar arithmetic runs mostly
 * in 128 bits and is narrowed behind range checks, so a result outside 64 bits becomes nullopt
 * instead of wrapping.
 */
#include "value/temporal.h"

#include <cstdint>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "text/unicode.h"

namespace qdb {
namespace {

using i128 = __int128;

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerDay = kSecondsPerDay * kNanosPerSecond;
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// The zone code subtracts an offset (at most 18 hours) from a local reading;
// keeping the reading this far inside the range leaves it room.
constexpr std::int64_t kZoneMargin = 2 * kSecondsPerDay;

// C++ division truncates towards zero, which would put the second before the epoch on day 0. Here
// -1 over 86400 gives -1, so that second falls on day -1 at 23:59:59. The calendar code relies on
// this for its non-negative remainders.
i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

bool fits_i64(i128 v) { return v >= kI64Min && v <= kI64Max; }

// Month 1..12 assumed; the day is any count, so it may run past the month.
i128 days_from_civil_wide(i128 year, int month, i128 day) {
  // Years are counted from March here, so that a leap day is the last day of its year and does not
  // shift the months after it. January and February therefore belong to the year before.
  if (month <= 2) year -= 1;
  // The Gregorian calendar repeats every 400 years, which are 146097 days.
  const i128 era = floor_div(year, 400);
  const i128 yoe = year - era * 400;  // 0..399
  const int mp = month > 2 ? month - 3 : month + 9;
  // The fraction gives the days before month mp counted from March: 0 for March, 31 for April, 61
  // for May.
  const i128 doy = (153 * mp + 2) / 5 + day - 1;
  const i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the distance from 0000-03-01 to 1970-01-01. For 1970-01-01 the year becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil_wide, using the same March-based years and 400-year eras.
CivilDate civil_from_days_wide(i128 days) {
  const i128 z = days + 719468;
  const i128 era = floor_div(z, 146097);
  const i128 doe = z - era * 146097;  // 0..146096
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096, the terms
  // give 146096 - 100 + 4 - 1 = 145999 and so year 399; without the final term it would be 400,
  // one past the era.
  const i128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const i128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const i128 mp = (5 * doy + 2) / 153;
  // Subtracts the days before the month by the same formula as the forward direction; the two must
  // stay in step.
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const i128 year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{static_cast<std::int64_t>(year), month, day};
}

// Local seconds of any day count that an int64 second count, plus an int32
// offset, can reach: the day count always fits 64 bits.
CivilDateTime civil_from_seconds_wide(i128 seconds) {
  const i128 days = floor_div(seconds, kSecondsPerDay);
  const auto sod = static_cast<std::int32_t>(seconds - days * kSecondsPerDay);
  const CivilDate d = civil_from_days_wide(days);
  return CivilDateTime{d.year, d.month, d.day, sod / 3600, sod % 3600 / 60, sod % 60};
}

// The local reading counted as if it were UTC; no offset has been applied yet. The product is
// formed in 128 bits because a day count near the end of its range overflows 64.
std::optional<std::int64_t> local_seconds(std::int64_t days, const TimeFields& t) {
  const i128 s = static_cast<i128>(days) * kSecondsPerDay + t.seconds_of_day();
  if (!fits_i64(s)) return std::nullopt;
  return static_cast<std::int64_t>(s);
}

// Whole seconds of an out-of-range nanosecond count carried into the seconds.
std::optional<std::int64_t> carry_nanos(std::int64_t seconds, std::uint32_t& nanos) {
  std::int64_t out;
  // At most 4 seconds can be carried, since nanos is an unsigned 32-bit count: 2'500'000'000 adds
  // 2 and leaves 500'000'000. On overflow nanos is left untouched.
  if (__builtin_add_overflow(seconds, static_cast<std::int64_t>(nanos / kNanosPerSecond), &out)) {
    return std::nullopt;
  }
  nanos %= kNanosPerSecond;
  return out;
}

std::optional<DateTimeVal> from_local_offset(std::int64_t local, std::uint32_t nanos,
                                             std::int32_t offset) {
  const auto carried = carry_nanos(local, nanos);
  if (!carried) return std::nullopt;
  std::int64_t epoch;
  // Offsets count east of UTC as positive, so they are subtracted: 01:00 at +01:00 is the instant
  // 00:00.
  if (__builtin_sub_overflow(*carried, static_cast<std::int64_t>(offset), &epoch)) return std::nullopt;
  return DateTimeVal{epoch, nanos, offset, std::nullopt};
}

std::optional<DateTimeVal> from_local_zone(std::int64_t local, std::uint32_t nanos, TzId zone) {
  const auto carried = carry_nanos(local, nanos);
  if (!carried || *carried < kI64Min + kZoneMargin || *carried > kI64Max - kZoneMargin) {
    return std::nullopt;
  }
  // How a reading that a clock change skips or repeats is settled is left to resolve_local, which
  // supplies both the instant and the offset stored with it.
  const TzId::Resolved r = zone.resolve_local(*carried);
  return DateTimeVal{r.instant, nanos, r.offset, zone};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional "+" or "-" and then one or more ASCII digits, within 64 bits.
std::optional<std::int64_t> read_i64(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // Refuses empty text as well as a sign with no digits after it.
  if (i == s.size()) return std::nullopt;
  // Accumulated negatively so that the smallest value can be read.
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, s[i] - '0', &v)) {
      return std::nullopt;
    }
  }
  if (negative) return v;
  // The digits 9223372036854775808 without a minus reach this value, which has no positive
  // counterpart in 64 bits.
  if (v == kI64Min) return std::nullopt;
  return -v;
}

// Digits after a decimal point as nanoseconds: the first nine kept (cut, not
// rounded), a shorter fraction padded with zeros; empty is 0.
std::optional<std::uint32_t> read_fraction(std::string_view s) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    // Digits past the ninth are still checked but add nothing: "1234567891" gives 123456789, and
    // "5" is padded below to 500000000. Nine digits fit 32 bits.
    if (i < 9) v = v * 10 + static_cast<std::uint32_t>(s[i] - '0');
  }
  for (std::size_t i = s.size(); i < 9; ++i) v *= 10;
  return v;
}

std::optional<std::int64_t> read_in_range(std::string_view s, std::int64_t lo, std::int64_t hi) {
  const auto v = read_i64(s);
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return v;
}

struct DateParts {
  std::int64_t year;
  std::int64_t month;
  std::int64_t day;
};

// Needs exactly two dashes, but not zero padding, so "2024-1-5" is read. An empty result does not
// condemn the text: "2024-W01-1" fails here on its month and is then tried as a week date.
std::optional<DateParts> read_date_parts(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  const std::size_t d1 = t.find('-');
  if (d1 == std::string_view::npos) return std::nullopt;
  const std::size_t d2 = t.find('-', d1 + 1);
  if (d2 == std::string_view::npos || t.find('-', d2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  // The parts hold no "-", so the year can carry a "+" but never be negative.
  const auto year = read_i64(t.substr(0, d1));
  const auto month = read_in_range(t.substr(d1 + 1, d2 - d1 - 1), 1, 12);
  // A coarse bound; parse_date_text compares the day with the real length of the month.
  const auto day = read_in_range(t.substr(d2 + 1), 1, 31);
  if (!year || !month || !day) return std::nullopt;
  return DateParts{*year, *month, *day};
}

// A run of exactly n ASCII digits as a number (n at most 18).
std::optional<std::int64_t> read_digits(std::string_view s, std::size_t n) {
  // The exact length matters because the compact forms have no separators, and the width of a
  // field is what tells them apart.
  if (s.size() != n || n == 0) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<std::int64_t> days_of_month_date(std::int64_t year, std::int64_t month, std::int64_t day) {
  // The month is tested first, so that days_in_month is asked about a real month.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  return days_from_civil(year, month, day);
}

// What follows the year of an ISO 8601 date other than y-m-d: a month (mm),
// an ordinal day (ddd), a week (Www) with an optional day of the week, or,
// in the basic form only, a month and day (mmdd). `extended` says whether a
// "-" separates the parts (it must then also separate the week's day).
std::optional<std::int64_t> read_date_after_year(std::int64_t year, std::string_view rest, bool extended) {
  if (rest.starts_with('W')) {
    const std::string_view w = rest.substr(1);
    // A week without a day means its Monday: "2024-W01" is 2024-01-01.
    if (w.size() == 2) {
      const auto week = read_digits(w, 2);
      return week ? days_from_week_date(year, *week, 1) : std::nullopt;
    }
    const std::string_view day = extended ? (w.size() == 4 && w[2] == '-' ? w.substr(3) : std::string_view())
                                          : w.substr(2);
    const auto week = read_digits(w.substr(0, 2), 2);
    const auto dow = read_digits(day, 1);
    if (!week || !dow) return std::nullopt;
    return days_from_week_date(year, *week, *dow);
  }
  // The length alone decides the meaning: "2024-02" is 1 February, while "2024-060" is day 60 of
  // the year, 29 February.
  switch (rest.size()) {
    case 2: {
      const auto month = read_digits(rest, 2);
      return month ? days_of_month_date(year, *month, 1) : std::nullopt;
    }
    case 3: {
      const auto ordinal = read_digits(rest, 3);
      return ordinal ? days_from_ordinal_date(year, *ordinal) : std::nullopt;
    }
    case 4: {
      // "2024-0229" mixes the two styles, with a separator after the year but none after the
      // month, and is refused.
      if (extended) return std::nullopt;
      const auto month = read_digits(rest.substr(0, 2), 2);
      const auto day = read_digits(rest.substr(2), 2);
      return month && day ? days_of_month_date(year, *month, *day) : std::nullopt;
    }
    default: return std::nullopt;
  }
}

// The ISO 8601 date forms other than y-m-d (parse_date_text lists them).
std::optional<std::int64_t> read_other_date_forms(std::string_view t) {
  const std::string_view unsigned_part = t.starts_with('+') ? t.substr(1) : t;
  if (const std::size_t dash = unsigned_part.find('-'); dash != std::string_view::npos) {
    const std::string_view year_text = unsigned_part.substr(0, dash);
    // Eighteen digits is the most that read_digits can accumulate without overflowing 64 bits.
    if (year_text.empty() || year_text.size() > 18) return std::nullopt;
    const auto year = read_digits(year_text, year_text.size());
    if (!year) return std::nullopt;
    return read_date_after_year(*year, unsigned_part.substr(dash + 1), true);
  }
  // Without separators the year has exactly four digits, or nothing could
  // tell where it ends.
  const auto year = read_digits(unsigned_part.substr(0, 4), 4);
  if (!year) return std::nullopt;
  const std::string_view rest = unsigned_part.substr(4);
  // A bare year means 1 January. With more digits, "202406" is June 2024 and "2024060" its 60th
  // day.
  if (rest.empty()) return days_from_civil(*year, 1, 1);
  return read_date_after_year(*year, rest, false);
}

// Two digits at least, a minus sign counted in the width.
void append_civil_date(std::int64_t year, int month, int day, std::string& out) {
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", year, month, day);
}

void append_fraction(std::uint32_t nanos, std::string& out) {
  char digits[16];
  // Zeros on the left are significant and stay, those on the right are trimmed: 500000000 becomes
  // "5" and 1000 becomes "000001". At least one digit is left, though both callers skip a zero
  // fraction beforehand.
  auto* end = fmt::format_to(digits, "{:09}", nanos);
  while (end > digits + 1 && end[-1] == '0') --end;
  out.append(digits, end);
}

void append_civil_datetime(const CivilDateTime& c, std::uint32_t nanos, std::string& out) {
  append_civil_date(c.year, c.month, c.day, out);
  out += 'T';
  format_time_of_day(c.hour, c.minute, c.second, nanos, out);
}

}  // namespace

// ---- Calendar arithmetic ----

std::optional<std::int64_t> days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // The day is deliberately unchecked and may run over: 32 January gives 1 February, and day 0 the
  // last day of the month before. Callers that need a real date must compare it with the month's
  // length first.
  if (month < 1 || month > 12) return std::nullopt;
  const i128 days = days_from_civil_wide(year, static_cast<int>(month), day);
  if (!fits_i64(days)) return std::nullopt;
  return static_cast<std::int64_t>(days);
}

// Goes through the wide version because shifting the epoch could overflow 64 bits for day counts
// near the maximum.
CivilDate civil_from_days(std::int64_t days) { return civil_from_days_wide(days); }

std::optional<std::int64_t> days_from_week_date(std::int64_t week_year, std::int64_t week,
                                                std::int64_t day_of_week) {
  if (week < 1 || week > 53 || day_of_week < 1 || day_of_week > 7) return std::nullopt;
  // In 2020, 4 January is day 18265, a Saturday with weekday 5, so week 1 starts on day 18260,
  // which is 2019-12-30. The extra + 7 below keeps the weekday non-negative before 1970. The
  // Thursday of a 53rd week would be 2020-12-31 for 2020, so that week exists; for 2021 it would
  // be 2022-01-06, so it is refused.
  const auto jan4 = days_from_civil(week_year, 1, 4);
  if (!jan4) return std::nullopt;
  // January 4 always lies in week 1; Monday is weekday 0 and day 0 a Thursday.
  const i128 monday1 = static_cast<i128>(*jan4) - ((*jan4 % 7 + 7 + 3) % 7);
  // Week 53 exists only when its Thursday still belongs to the year.
  if (week == 53 && civil_from_days_wide(monday1 + 52 * 7 + 3).year != week_year) return std::nullopt;
  const i128 days = monday1 + (week - 1) * 7 + (day_of_week - 1);
  if (!fits_i64(days)) return std::nullopt;
  return static_cast<std::int64_t>(days);
}

std::optional<std::int64_t> days_from_ordinal_date(std::int64_t year, std::int64_t ordinal) {
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Checked against the year's own length: 366 is 31 December in 2024 and refused in 2023.
  if (ordinal < 1 || ordinal > (leap ? 366 : 365)) return std::nullopt;
  const auto jan1 = days_from_civil(year, 1, 1);
  if (!jan1) return std::nullopt;
  std::int64_t days;
  if (__builtin_add_overflow(*jan1, ordinal - 1, &days)) return std::nullopt;
  return days;
}

std::optional<std::int64_t> epoch_seconds_from_civil(std::int64_t year, std::int64_t month,
                                                     std::int64_t day, std::int64_t hour,
                                                     std::int64_t minute, std::int64_t second) {
  // Only the month has a range here, since the month formula depends on it. The other fields
  // simply add up: 1970-01-01 at 24:00:00 gives 86400, midnight of the next day, and a second of
  // 60 rolls into the next minute.
  if (month < 1 || month > 12) return std::nullopt;
  // Every term is within 2^90, far inside 128 bits.
  const i128 s = days_from_civil_wide(year, static_cast<int>(month), day) * kSecondsPerDay +
                 static_cast<i128>(hour) * 3600 + static_cast<i128>(minute) * 60 + second;
  if (!fits_i64(s)) return std::nullopt;
  return static_cast<std::int64_t>(s);
}

CivilDateTime civil_from_epoch_seconds(std::int64_t seconds) { return civil_from_seconds_wide(seconds); }

std::int64_t TimeFields::nanos_of_day() const {
  return seconds_of_day() * kNanosPerSecond + static_cast<std::int64_t>(nanos);
}

// ---- Date-times ----

CivilDateTime DateTimeVal::to_civil() const {
  // Widened before the addition, because an instant at the edge of 64 bits plus its offset may not
  // fit.
  return civil_from_seconds_wide(static_cast<i128>(epoch_seconds) + offset_seconds);
}

std::optional<DateTimeVal> DateTimeVal::from_civil_offset(std::int64_t year, std::int64_t month,
                                                          std::int64_t day, std::int64_t hour,
                                                          std::int64_t minute, std::int64_t second,
                                                          std::uint32_t nanos, std::int32_t offset) {
  const auto local = epoch_seconds_from_civil(year, month, day, hour, minute, second);
  if (!local) return std::nullopt;
  return from_local_offset(*local, nanos, offset);
}

std::optional<DateTimeVal> DateTimeVal::from_civil_zone(std::int64_t year, std::int64_t month,
                                                        std::int64_t day, std::int64_t hour,
                                                        std::int64_t minute, std::int64_t second,
                                                        std::uint32_t nanos, TzId zone) {
  const auto local = epoch_seconds_from_civil(year, month, day, hour, minute, second);
  if (!local) return std::nullopt;
  // Stricter than the offset version: readings within two days of either end of the 64-bit range
  // are refused, whereas a fixed offset fails only on real overflow.
  return from_local_zone(*local, nanos, zone);
}

std::optional<DateTimeVal> DateTimeVal::from_instant_in_zone(std::int64_t epoch_seconds,
                                                             std::uint32_t nanos, TzId zone) {
  // The carry comes before the zone lookup, as a carried second can cross a clock change and alter
  // the offset.
  const auto instant = carry_nanos(epoch_seconds, nanos);
  if (!instant) return std::nullopt;
  return DateTimeVal{*instant, nanos, zone.offset_at(*instant), zone};
}

// The instant stays the same; the offset, and with it the local reading, follows the new zone.
DateTimeVal DateTimeVal::with_zone(TzId z) const {
  return DateTimeVal{epoch_seconds, nanos, z.offset_at(epoch_seconds), z};
}

// ---- Readers ----

std::optional<std::int64_t> parse_date_text(std::string_view text) {
  // Once the text has the y-m-d form, a day beyond the month's end, such as 2023-02-29, is refused
  // outright and not tried as another form.
  if (const auto p = read_date_parts(text)) {
    if (p->day > days_in_month(p->year, p->month)) return std::nullopt;
    return days_from_civil(p->year, p->month, p->day);
  }
  return read_other_date_forms(trim_white_space(text));
}

std::optional<TimeFields> parse_time_text(std::string_view text) {
  TimeFields t;
  const std::size_t c1 = text.find(':');
  // Two characters or fewer without a colon go on to the code further down, where "12" is read as
  // an hour alone.
  if (c1 == std::string_view::npos && text.size() > 2) {
    // The basic forms hhmm and hhmmss[.fraction].
    const std::size_t dot = text.find('.');
    const std::string_view digits = text.substr(0, dot);
    if (digits.size() != 4 && digits.size() != 6) return std::nullopt;
    // A fraction may follow seconds but not minutes: "123045.5" is read and "1230.5" is refused.
    if (dot != std::string_view::npos && digits.size() != 6) return std::nullopt;
    const auto hour = read_digits(digits.substr(0, 2), 2);
    const auto minute = read_digits(digits.substr(2, 2), 2);
    const auto second = digits.size() == 6 ? read_digits(digits.substr(4), 2) : std::optional<std::int64_t>(0);
    // 60 is let through for leap seconds, as it is in the form with colons.
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    t.hour = *hour;
    t.minute = *minute;
    t.second = *second;
    if (dot != std::string_view::npos) {
      const auto nanos = read_fraction(text.substr(dot + 1));
      if (!nanos) return std::nullopt;
      t.nanos = *nanos;
    }
    return t;
  }
  // Negative fields are refused as well: a time of day never has them.
  const auto hour = read_in_range(text.substr(0, c1), 0, 23);
  if (!hour) return std::nullopt;
  t.hour = *hour;
  if (c1 == std::string_view::npos) return t;

  const std::string_view rest = text.substr(c1 + 1);
  const std::size_t c2 = rest.find(':');
  const auto minute = read_in_range(rest.substr(0, c2), 0, 59);
  if (!minute) return std::nullopt;
  t.minute = *minute;
  if (c2 == std::string_view::npos) return t;

  // Parts after the seconds are ignored.
  std::string_view sec = rest.substr(c2 + 1);
  sec = sec.substr(0, sec.find(':'));
  const std::size_t dot = sec.find('.');
  // The seconds need at least one digit once their colon is written, while an empty fraction after
  // the point counts as zero.
  const auto second = read_in_range(sec.substr(0, dot), 0, 60);
  if (!second) return std::nullopt;
  t.second = *second;
  if (dot != std::string_view::npos) {
    const auto nanos = read_fraction(sec.substr(dot + 1));
    if (!nanos) return std::nullopt;
    t.nanos = *nanos;
  }
  return t;
}

std::optional<std::int32_t> parse_utc_offset(std::string_view text) {
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  int digits[4];
  std::size_t count = 0;
  // Characters other than digits are passed over, so "+05:30" and "+0530" both give 19800. Two
  // digits are hours alone, making "+05" 18000; one or three digits are refused.
  for (char c : text.substr(1)) {
    if (!is_digit(c)) continue;
    if (count == 4) return std::nullopt;
    digits[count++] = c - '0';
  }
  if (count != 2 && count != 4) return std::nullopt;
  const int hours = digits[0] * 10 + digits[1];
  const int minutes = count == 4 ? digits[2] * 10 + digits[3] : 0;
  if (hours > 18 || minutes > 59) return std::nullopt;
  const std::int32_t magnitude = hours * 3600 + minutes * 60;
  return text[0] == '-' ? -magnitude : magnitude;
}

std::optional<OffsetSplit> split_offset_suffix(std::string_view text) {
  // "Z" and no suffix both give offset 0. A caller that must tell them apart compares the length
  // of the returned time with the input, as parse_datetime_text does.
  if (!text.empty() && text.back() == 'Z') return OffsetSplit{text.substr(0, text.size() - 1), 0};
  // Expects the time part alone: in a text with a date, the last dash of the date could be taken
  // for the sign of an offset.
  const std::size_t sign = text.find_last_of("+-");
  if (sign == std::string_view::npos || sign == 0) return OffsetSplit{text, 0};
  const auto offset = parse_utc_offset(text.substr(sign));
  if (!offset) return std::nullopt;
  return OffsetSplit{text.substr(0, sign), *offset};
}

std::optional<LocalDateTimeVal> parse_local_datetime_text(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  const std::size_t sep = t.find_first_of("T ");
  const auto days = parse_date_text(t.substr(0, sep));
  if (!days) return std::nullopt;
  TimeFields time;
  if (sep != std::string_view::npos) {
    // No offset is split off here, so "12:00Z" fails in its minute field; a local date-time has
    // nowhere to keep one.
    const auto parsed = parse_time_text(t.substr(sep + 1));
    if (!parsed) return std::nullopt;
    time = *parsed;
  }
  const auto local = local_seconds(*days, time);
  if (!local) return std::nullopt;
  return LocalDateTimeVal{*local, time.nanos};
}

std::optional<DateTimeVal> parse_datetime_text(std::string_view text) {
  std::string_view t = trim_white_space(text);
  std::optional<std::string_view> zone_name;
  // The zone is cut off first, because its name may hold a "T", a dash or other characters that
  // the searches below would trip over.
  if (const std::size_t open = t.find('['); open != std::string_view::npos && t.ends_with(']')) {
    zone_name = trim_white_space(t.substr(open + 1, t.size() - open - 2));
    t = trim_white_space(t.substr(0, open));
  }
  const std::size_t sep = t.find_first_of("T ");
  const auto days = parse_date_text(t.substr(0, sep));
  if (!days) return std::nullopt;
  TimeFields time;
  std::int32_t offset = 0;
  bool offset_written = false;
  if (sep != std::string_view::npos) {
    const std::string_view time_text = t.substr(sep + 1);
    // Only the text after the separator is searched for an offset, which keeps the date's dashes
    // out of it. A date without a time can thus have a zone but no offset.
    const auto split = split_offset_suffix(time_text);
    if (!split) return std::nullopt;
    const auto parsed = parse_time_text(split->time);
    if (!parsed) return std::nullopt;
    time = *parsed;
    offset = split->offset_seconds;
    // A shorter remainder shows that a suffix was present, which offset 0 alone could not: "Z" and
    // "+00:00" count as written, a missing offset does not.
    offset_written = split->time.size() != time_text.size();
  }
  const auto local = local_seconds(*days, time);
  if (!local) return std::nullopt;
  // Without a zone, a missing offset is read as UTC.
  if (!zone_name) return from_local_offset(*local, time.nanos, offset);
  const auto zone = TzId::from_name(*zone_name);
  if (!zone) return std::nullopt;
  // A written offset that the zone had at that wall-clock time picks the
  // instant, so the second reading of a time the clocks went back over comes
  // back as itself (this is how such a value is written). Any other offset
  // gives way to the zone's rules.
  std::int64_t instant = 0;
  // In Europe/Berlin, 2024-10-27T02:30 occurs twice. Written with +01:00 it means the instant
  // 01:30 UTC, when the zone is at +01:00, so the later reading is kept. With +05:00 the zone's
  // offset at the resulting instant differs, and the text is resolved as if no offset had been
  // written.
  if (offset_written && !__builtin_sub_overflow(*local, static_cast<std::int64_t>(offset), &instant) &&
      zone->offset_at(instant) == offset) {
    return from_local_offset(*local, time.nanos, offset).transform([&](DateTimeVal v) {
      v.zone = *zone;
      return v;
    });
  }
  return from_local_zone(*local, time.nanos, *zone);
}

std::optional<DurationVal> parse_duration_text(std::string_view text) {
  std::string_view t = trim_white_space(text);
  // A leading minus applies to the whole duration and is carried out at the end; each number may
  // also have a sign of its own.
  const bool negative = t.starts_with('-');
  if (negative) t.remove_prefix(1);
  if (!t.starts_with('P')) return std::nullopt;
  t.remove_prefix(1);
  const std::size_t tpos = t.find('T');
  // The split at "T" decides what "M" means: months before it, minutes after it.
  const std::string_view date = t.substr(0, tpos);
  const std::string_view time = tpos == std::string_view::npos ? std::string_view() : t.substr(tpos + 1);

  DurationVal d;
  // Each step adds n * unit to a component; an overflow refuses the text.
  const auto add = [](std::int64_t& into, std::int64_t n, std::int64_t unit) {
    std::int64_t scaled;
    return !__builtin_mul_overflow(n, unit, &scaled) && !__builtin_add_overflow(into, scaled, &into);
  };

  // Units may come in any order and repeat, since each is added to a running total: "P1Y-2M" gives
  // 10 months.
  for (std::size_t i = 0; i < date.size();) {
    const std::size_t start = i;
    while (i < date.size() && (is_digit(date[i]) || date[i] == '-')) ++i;
    if (i == date.size()) return std::nullopt;  // a number without its unit
    const auto n = read_i64(date.substr(start, i - start));
    if (!n) return std::nullopt;
    bool ok;
    switch (date[i]) {
      // Years become months and weeks become days. Days are not turned into seconds, nor months
      // into days, so the three totals stay separate.
      case 'Y': ok = add(d.months, *n, 12); break;
      case 'M': ok = add(d.months, *n, 1); break;
      case 'W': ok = add(d.days, *n, 7); break;
      case 'D': ok = add(d.days, *n, 1); break;
      default: ok = false;
    }
    if (!ok) return std::nullopt;
    ++i;
  }

  // Nanoseconds are summed apart and their whole seconds carried out after
  // every part, so that they stay below one second in magnitude.
  std::int64_t nanos = 0;
  for (std::size_t i = 0; i < time.size();) {
    const std::size_t start = i;
    while (i < time.size() && (is_digit(time[i]) || time[i] == '-' || time[i] == '.')) ++i;
    if (i == time.size()) return std::nullopt;
    const std::string_view number = time.substr(start, i - start);
    const std::size_t dot = number.find('.');
    const char unit = time[i++];
    // Only seconds may have a fraction. With another unit the number goes to read_i64, which
    // refuses the point.
    if (unit == 'S' && dot != std::string_view::npos) {
      const auto whole = read_i64(number.substr(0, dot));
      const auto fraction = read_fraction(number.substr(dot + 1));
      if (!whole || !fraction || !add(d.seconds, *whole, 1)) return std::nullopt;
      // The sign comes from the text because the whole part loses it: in "-0.5" read_i64 yields 0,
      // yet the fraction must count as -500000000.
      nanos += number.starts_with('-') ? -static_cast<std::int64_t>(*fraction) : *fraction;
      // Repeated fractions can pass one second: "PT0.7S0.6S" sums to 1300000000, which carries 1
      // second and leaves 300000000.
      if (!add(d.seconds, nanos / kNanosPerSecond, 1)) return std::nullopt;
      nanos %= kNanosPerSecond;
      continue;
    }
    const auto n = read_i64(number);
    if (!n) return std::nullopt;
    bool ok;
    switch (unit) {
      case 'H': ok = add(d.seconds, *n, 3600); break;
      case 'M': ok = add(d.seconds, *n, 60); break;
      case 'S': ok = add(d.seconds, *n, 1); break;
      default: ok = false;
    }
    if (!ok) return std::nullopt;
  }
  d.nanos = static_cast<std::int32_t>(nanos);

  if (negative) {
    // The smallest 64-bit value cannot be negated without overflow. The nanoseconds need no such
    // test, being below one second in magnitude.
    if (d.months == kI64Min || d.days == kI64Min || d.seconds == kI64Min) return std::nullopt;
    d.months = -d.months;
    d.days = -d.days;
    d.seconds = -d.seconds;
    d.nanos = -d.nanos;
  }
  return d;
}

// ---- Writers ----

void format_utc_offset(std::int32_t offset_seconds, std::string& out) {
  if (offset_seconds == 0) {
    out += 'Z';
    return;
  }
  // Widened first, as the smallest 32-bit value has no positive counterpart. The sign is written
  // apart from the hours, so -1800 gives "-00:30" and does not lose it in a zero hour.
  const std::int64_t magnitude = offset_seconds < 0 ? -static_cast<std::int64_t>(offset_seconds)
                                                    : offset_seconds;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+',
                 magnitude / 3600, magnitude % 3600 / 60);
}

std::string format_utc_offset(std::int32_t offset_seconds) {
  std::string out;
  format_utc_offset(offset_seconds, out);
  return out;
}

void format_time_of_day(std::int64_t hour, std::int64_t minute, std::int64_t second,
                        std::uint32_t nanos, std::string& out) {
  fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}", hour, minute, second);
  // A whole second gets no decimal point, and append_fraction is not called with zero.
  if (nanos != 0) {
    out += '.';
    append_fraction(nanos, out);
  }
}

std::string format_time_of_day(std::int64_t hour, std::int64_t minute, std::int64_t second,
                               std::uint32_t nanos) {
  std::string out;
  format_time_of_day(hour, minute, second, nanos, out);
  return out;
}

void append_date_text(std::int64_t days, std::string& out) {
  const CivilDate c = civil_from_days(days);
  append_civil_date(c.year, c.month, c.day, out);
}

std::string format_date(std::int64_t days) {
  std::string out;
  append_date_text(days, out);
  return out;
}

void append_local_time_text(std::int64_t nanos_of_day, std::string& out) {
  // Wraps a count outside one day back into it. The remainder of a negative number is negative in
  // C++, so a day is added: -1 is written as 23:59:59.999999999.
  std::int64_t n = nanos_of_day % kNanosPerDay;
  if (n < 0) n += kNanosPerDay;
  const std::int64_t s = n / kNanosPerSecond;
  format_time_of_day(s / 3600, s % 3600 / 60, s % 60, static_cast<std::uint32_t>(n % kNanosPerSecond),
                     out);
}

std::string format_local_time(std::int64_t nanos_of_day) {
  std::string out;
  append_local_time_text(nanos_of_day, out);
  return out;
}

void DateTimeVal::to_text(std::string& out) const {
  append_civil_datetime(to_civil(), nanos, out);
  // The offset goes before the bracketed zone because parse_datetime_text cuts the bracket off
  // first and then looks for the offset at the end of what remains.
  format_utc_offset(offset_seconds, out);
  if (zone) {
    out += '[';
    out += zone->name();
    out += ']';
  }
}

void DateVal::to_text(std::string& out) const { append_date_text(days, out); }

void LocalTimeVal::to_text(std::string& out) const { append_local_time_text(nanos_of_day, out); }

void TimeVal::to_text(std::string& out) const {
  append_local_time_text(nanos_of_day, out);
  format_utc_offset(offset_seconds, out);
}

void LocalDateTimeVal::to_text(std::string& out) const {
  // The seconds already count the local reading, so they are split without adding an offset.
  append_civil_datetime(civil_from_epoch_seconds(epoch_seconds), nanos, out);
}

void DurationVal::to_text(std::string& out) const {
  // Wide, so that carrying stray whole seconds out of the nanoseconds cannot
  // overflow.
  i128 secs = static_cast<i128>(seconds) + nanos / kNanosPerSecond;
  i128 ns = nanos % kNanosPerSecond;
  // Seconds and nanoseconds are written as one signed number, so they must agree.
  if (secs > 0 && ns < 0) {
    // One second borrowed makes the signs agree: 1 s with -500000000 ns becomes 0 s with 500000000
    // ns and is written "PT0.5S". The other branch mirrors it, turning -1 s with 500000000 ns into
    // "PT-0.5S".
    secs -= 1;
    ns += kNanosPerSecond;
  } else if (secs < 0 && ns > 0) {
    secs += 1;
    ns -= kNanosPerSecond;
  }
  // Division and remainder both take the sign of the total, so -14 months are written "-1Y-2M",
  // and parse_duration_text adds them back to -14. Hours, minutes and seconds follow the same
  // rule.
  const std::int64_t years = months / 12;
  const std::int64_t rest_months = months % 12;
  const auto hours = static_cast<std::int64_t>(secs / 3600);
  const auto minutes = static_cast<std::int64_t>(secs % 3600 / 60);
  const auto rest_seconds = static_cast<std::int64_t>(secs % 60);

  auto it = std::back_inserter(out);
  out += 'P';
  if (years != 0) fmt::format_to(it, "{}Y", years);
  if (rest_months != 0) fmt::format_to(it, "{}M", rest_months);
  if (days != 0) fmt::format_to(it, "{}D", days);
  // "T" is written only when a time part follows. Each zero component is left out, so 3605 seconds
  // become "PT1H5S".
  if (hours != 0 || minutes != 0 || rest_seconds != 0 || ns != 0) {
    out += 'T';
    if (hours != 0) fmt::format_to(it, "{}H", hours);
    if (minutes != 0) fmt::format_to(it, "{}M", minutes);
    if (ns == 0) {
      if (rest_seconds != 0) fmt::format_to(it, "{}S", rest_seconds);
    } else {
      // The sign of a fraction-only part is lost in "0", so it is written itself.
      if (rest_seconds == 0) {
        out += ns < 0 ? "-0" : "0";
      } else {
        fmt::format_to(it, "{}", rest_seconds);
      }
      out += '.';
      append_fraction(static_cast<std::uint32_t>(ns < 0 ? -ns : ns), out);
      out += 'S';
    }
  } else if (months == 0 && days == 0) {
    // A duration of zero would otherwise end as a bare "P"; it is written "PT0S".
    out += "T0S";
  }
}

// Defines the form of to_text that returns a string through the one that appends, so the two
// cannot differ. A type listed below needs its appending to_text and a declaration of this one.
#define QDB_TEXT_FORM(T)            \
  std::string T::to_text() const { \
    std::string out;               \
    to_text(out);                  \
    return out;                    \
  }
QDB_TEXT_FORM(DateTimeVal)
QDB_TEXT_FORM(DateVal)
QDB_TEXT_FORM(LocalTimeVal)
QDB_TEXT_FORM(TimeVal)
QDB_TEXT_FORM(LocalDateTimeVal)
QDB_TEXT_FORM(DurationVal)
#undef QDB_TEXT_FORM

}  // namespace qdb
