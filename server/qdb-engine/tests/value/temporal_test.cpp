/*
 * Checks calendar arithmetic and the reading and writing of dates, times, offsets, zoned
 * date-times and durations, along with their named components and the conversion of time axis
 * positions to values. Tables hold the edge cases, and random values with constant seeds cover the
 * round trip from value to text and back. Instants are seconds since 1970 in UTC plus nanoseconds;
 * an offset or zone decides how they are shown. Many cases sit at the ends of the 64-bit range,
 * where text and calendar functions must give no value instead of wrapping, while axis conversions
 * saturate.
 */
#include "value/temporal.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "query/gds/schedule/time_axis.h"
#include "value/temporal_fields.h"
#include "value/value.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Used to build expected values inside tables. On failure it records the date and returns 0, so
// the rest of the table still runs.
std::int64_t days_of(std::int64_t y, std::int64_t m, std::int64_t d) {
  const auto days = days_from_civil(y, m, d);
  EXPECT_TRUE(days.has_value()) << y << "-" << m << "-" << d;
  return days.value_or(0);
}

// Also right for year 0 and negative years, since C++ gives remainder 0 for exact multiples of
// either sign: 0 and -4 are leap years.
bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table directly.
int month_length(std::int64_t y, int m) {
  static constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kLengths[m - 1];
}

// The day after a civil date, by month lengths: independent of the closed form.
CivilDate next_day(CivilDate c) {
  // Three cases: within the month, into the next month, into the next year. 2023-02-28 gives
  // 2023-03-01, and 2023-12-31 gives 2024-01-01.
  if (c.day < month_length(c.year, c.month)) return {c.year, c.month, c.day + 1};
  if (c.month < 12) return {c.year, c.month + 1, 1};
  return {c.year + 1, 1, 1};
}

TEST(Calendar, KnownDayCounts) {
  struct Case {
    std::int64_t y, m, d, days;
  };
  // Year 0 exists, so the day before 0000-01-01 is in year -1. A day past the end of its month
  // rolls over instead of failing: 2024-02-30 is one more than the 19782 of 2024-02-29.
  const Case cases[] = {
      {1970, 1, 1, 0},      {2000, 3, 1, 11017},  {0, 1, 1, -719528}, {1, 1, 1, -719162},
      {1969, 12, 31, -1},   {2024, 2, 29, 19782}, {-1, 12, 31, -719529},
      {2024, 2, 30, 19783},  // past the month's end: 2024-03-01
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
  }
  EXPECT_EQ(civil_from_days(-719529), (CivilDate{-1, 12, 31}));
  EXPECT_EQ(civil_from_days(-719528), (CivilDate{0, 1, 1}));
}

TEST(Calendar, CivilFromDaysInvertsAndStepsByOneDay) {
  // A failed ASSERT returns from this lambda only, so the loops below carry on with the next day.
  // Comparing the successor with next_day catches an error that the two conversion functions
  // share, which the round trip alone would let through.
  const auto check = [](std::int64_t d) {
    const CivilDate c = civil_from_days(d);
    ASSERT_GE(c.month, 1);
    ASSERT_LE(c.month, 12);
    ASSERT_GE(c.day, 1);
    ASSERT_LE(c.day, month_length(c.year, c.month));
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d);
    ASSERT_EQ(civil_from_days(d + 1), next_day(c)) << d;
  };
  // 9973 is prime, so the samples do not keep falling on the same weekday or the same place in the
  // 400-year cycle.
  for (std::int64_t d = -1'000'000'000; d <= 1'000'000'000; d += 9973) check(d);
  // Every day of the centuries around year 0 and 1970, where eras and years turn.
  for (std::int64_t d = -800'000; d <= 40'000; ++d) check(d);
  std::mt19937_64 rng(20240229);
  // Half the range leaves room for the d + 1 in check, which would overflow at the very top.
  std::uniform_int_distribution<std::int64_t> any(kI64Min / 2, kI64Max / 2);
  for (int i = 0; i < 100'000; ++i) check(any(rng));
}

TEST(Calendar, ExtremesGiveNoneInsteadOfWrapping) {
  // Four ways to fail: the year overflows the day count, the day overflows when added to the start
  // of its month, the month is outside 1 to 12, or the seconds overflow. In the last kind, 300
  // billion years are about 1.1e14 days, which fit, but times 86,400 they give about 9.5e18
  // seconds, above the 9.22e18 limit.
  EXPECT_EQ(days_from_civil(kI64Max, 12, 31), std::nullopt);
  EXPECT_EQ(days_from_civil(kI64Min, 1, 1), std::nullopt);
  EXPECT_EQ(days_from_civil(2024, 1, kI64Max), std::nullopt);
  EXPECT_EQ(days_from_civil(2024, 0, 1), std::nullopt);
  EXPECT_EQ(days_from_civil(2024, 13, 1), std::nullopt);
  EXPECT_EQ(epoch_seconds_from_civil(300'000'000'000, 1, 1, 0, 0, 0), std::nullopt);
  EXPECT_EQ(epoch_seconds_from_civil(2024, 1, 1, kI64Max, 0, 0), std::nullopt);

  // The ends of the day range are reachable and map back exactly.
  for (std::int64_t d : {kI64Min, kI64Max}) {
    const CivilDate c = civil_from_days(d);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
  for (std::int64_t s : {kI64Min, kI64Max, std::int64_t{-1}}) {
    const CivilDateTime c = civil_from_epoch_seconds(s);
    EXPECT_EQ(epoch_seconds_from_civil(c.year, c.month, c.day, c.hour, c.minute, c.second), s);
  }
  // Division must round down: truncating towards zero would put second -1 on 1970-01-01.
  EXPECT_EQ(civil_from_epoch_seconds(-1), (CivilDateTime{1969, 12, 31, 23, 59, 59}));

  // The local fields of an instant at the end of the range, shown with an
  // offset that pushes them past it, are still computed exactly.
  const CivilDateTime last = DateTimeVal{kI64Max, 0, 50400, std::nullopt}.to_civil();
  // The offset of 50,400 seconds is 14 hours. One day earlier the sum still fits 64 bits, since
  // 50,400 is less than 86,400, so this result serves as the reference: the last instant must show
  // the next date at the same time of day.
  const CivilDateTime day_before = DateTimeVal{kI64Max - 86400, 0, 50400, std::nullopt}.to_civil();
  EXPECT_EQ((CivilDate{last.year, last.month, last.day}),
            next_day(CivilDate{day_before.year, day_before.month, day_before.day}));
  EXPECT_EQ(std::tie(last.hour, last.minute, last.second),
            std::tie(day_before.hour, day_before.minute, day_before.second));
}

TEST(DateText, Reading) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> days;
  };
  // Unlike days_from_civil, reading refuses a day the month does not have. The count of digits
  // settles the basic form: six are year and month, seven year and day of the year, eight a full
  // date. Week 1 of 2024 starts on Monday January 1st, so 2024-W10-2 is 63 + 1 days later, March
  // 5th; day 65 is the same date, as 31 + 29 + 5. A form without a day means the first day of its
  // year, month or week.
  const Case cases[] = {
      {"2024-03-05", days_of(2024, 3, 5)},
      {"  2024-03-05\t", days_of(2024, 3, 5)},
      {"2024-02-29", days_of(2024, 2, 29)},
      {"2024-02-30", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2023-04-31", std::nullopt},
      {"+2024-01-05", days_of(2024, 1, 5)},
      {"2024-1-5", days_of(2024, 1, 5)},
      {"0000-01-01", -719528},
      {"12345-06-07", days_of(12345, 6, 7)},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-01-32", std::nullopt},
      {"2024-01-00", std::nullopt},
      {"-0044-03-15", std::nullopt},
      // The other ISO 8601 forms: basic, reduced, week and ordinal dates.
      {"20240305", days_of(2024, 3, 5)},
      {"2024-03", days_of(2024, 3, 1)},
      {"202403", days_of(2024, 3, 1)},
      {"2024", days_of(2024, 1, 1)},
      {"+2024", days_of(2024, 1, 1)},
      {"2024-W10-2", days_of(2024, 3, 5)},
      {"2024W102", days_of(2024, 3, 5)},
      {"2024-W10", days_of(2024, 3, 4)},
      {"2024W10", days_of(2024, 3, 4)},
      {"2020-W53-7", days_of(2021, 1, 3)},
      {"2021-W01-1", days_of(2021, 1, 4)},
      {"2024-065", days_of(2024, 3, 5)},
      {"2024065", days_of(2024, 3, 5)},
      {"2024-366", days_of(2024, 12, 31)},
      {"2023-366", std::nullopt},
      {"2024-000", std::nullopt},
      {"2021-W53", std::nullopt},  // 2021 has 52 weeks
      {"2024-W00", std::nullopt},
      {"2024-W10-8", std::nullopt},
      {"2024-W102", std::nullopt},  // extended and basic mixed
      {"2024W10-2", std::nullopt},
      {"20240230", std::nullopt},
      {"202413", std::nullopt},
      {"202403051", std::nullopt},
      {"-2024-03", std::nullopt},
      {"24", std::nullopt},
      {"2024-01-05-01", std::nullopt},
      {"2024-01-x5", std::nullopt},
      {"2024--01", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999-01-01", std::nullopt},  // beyond 64 bits
      {"100000000000000000-01-01", std::nullopt},    // the day count overflows
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date_text(c.text), c.days) << c.text;
}

TEST(DateText, Writing) {
  struct Case {
    std::int64_t days;
    std::string_view text;
  };
  // The year is padded with zeros to four characters, and a minus sign counts as one of them: -44
  // gives "-044", whereas -12345 is longer and printed in full.
  const Case cases[] = {
      {0, "1970-01-01"},
      {-1, "1969-12-31"},
      {-719528, "0000-01-01"},  // floor division: not thrown off by negative eras
      {-719529, "-001-12-31"},
      {days_of(5, 3, 9), "0005-03-09"},
      {days_of(-44, 3, 15), "-044-03-15"},
      {days_of(-12345, 1, 1), "-12345-01-01"},
      {days_of(12345, 12, 31), "12345-12-31"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_date(c.days), c.text) << c.days;
  EXPECT_EQ(DateVal{-1}.to_text(), "1969-12-31");

  // Dates from year 0 on are read back as written.
  std::mt19937_64 rng(7);
  // The lower end is 0000-01-01, as negative years do not read back; the upper end reaches years
  // far beyond four digits.
  std::uniform_int_distribution<std::int64_t> any(-719528, 4'000'000'000);
  for (int i = 0; i < 20'000; ++i) {
    const std::int64_t d = any(rng);
    ASSERT_EQ(parse_date_text(format_date(d)), d) << format_date(d);
  }
  // Negative years print but, without a leading "-" in the reader, do not read back.
  EXPECT_EQ(parse_date_text(format_date(-719529)), std::nullopt);
}

TEST(TimeText, Reading) {
  struct Case {
    std::string_view text;
    std::optional<TimeFields> fields;
  };
  // Without colons, four digits are hours and minutes and six add seconds; five are refused. A
  // fraction is accepted only after seconds, so "1015.5" fails. Its digits are scaled to
  // nanoseconds: .25 is 250,000,000. Characters after the ninth digit are cut, yet they must still
  // be digits.
  const Case cases[] = {
      {"10", TimeFields{10, 0, 0, 0}},
      {"10:30", TimeFields{10, 30, 0, 0}},
      {"7:5:3.25", TimeFields{7, 5, 3, 250'000'000}},
      {"23:59:60", TimeFields{23, 59, 60, 0}},
      {"10:00:00.", TimeFields{10, 0, 0, 0}},
      {"10:00:00.123456789999", TimeFields{10, 0, 0, 123'456'789}},  // cut, not rounded
      {"10:00:00.000000001", TimeFields{10, 0, 0, 1}},
      {"10:00:00:99", TimeFields{10, 0, 0, 0}},  // parts after the seconds are ignored
      {"1015", TimeFields{10, 15, 0, 0}},
      {"101530", TimeFields{10, 15, 30, 0}},
      {"101530.25", TimeFields{10, 15, 30, 250'000'000}},
      {"2400", std::nullopt},
      {"1060", std::nullopt},
      {"10153", std::nullopt},
      {"1015.5", std::nullopt},
      {"10153x", std::nullopt},
      {"24:00", std::nullopt},
      {"10:60", std::nullopt},
      {"10:00:61", std::nullopt},
      {"10:", std::nullopt},
      {"10:00:", std::nullopt},
      {"", std::nullopt},
      {":30", std::nullopt},
      {"10::00", std::nullopt},
      {"10:00:.5", std::nullopt},
      {" 10:00", std::nullopt},  // no white space is removed
      {"-1:00", std::nullopt},
      {"10:-5", std::nullopt},
      {"10:00:00.5x", std::nullopt},
      {"10:00:00.1234567890x", std::nullopt},
      {"10:00:00.+5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_time_text(c.text), c.fields) << c.text;
  // A leap second counts as 60 seconds: the next minute.
  EXPECT_EQ(parse_time_text("23:59:60")->nanos_of_day(), 86400 * std::int64_t{1'000'000'000});
  // 10 * 3600 + 59 * 60 + 60 is 39,600, the same as 11 * 3600.
  EXPECT_EQ(parse_time_text("10:59:60")->seconds_of_day(), parse_time_text("11:00")->seconds_of_day());
}

TEST(OffsetText, ReadingAndSplitting) {
  struct Case {
    std::string_view text;
    std::optional<std::int32_t> offset;
  };
  // +05:30 is 5 * 3600 + 30 * 60 = 19,800 seconds. Hours need two digits, and 18 hours is the
  // largest offset either way. Z is no offset for this function; split_offset_suffix deals with
  // it.
  const Case cases[] = {
      {"+05:30", 19800}, {"+0530", 19800}, {"+05h30", 19800}, {"-08", -28800},
      {"+18:00", 64800}, {"-00:00", 0},    {"+19:00", std::nullopt}, {"+05:60", std::nullopt},
      {"+5", std::nullopt}, {"+123", std::nullopt}, {"+12345", std::nullopt},
      {"05:00", std::nullopt}, {"", std::nullopt}, {"z", std::nullopt}, {"Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_utc_offset(c.text), c.offset) << c.text;

  struct Split {
    std::string_view text;
    bool ok;
    std::string_view time;
    std::int32_t offset;
  };
  // Text without a suffix comes back whole with offset 0, while a suffix that begins like an
  // offset but cannot be read fails the entire split. The time part is not examined here, which is
  // why "10:00z" still passes.
  const Split splits[] = {
      {"10:00Z", true, "10:00", 0},
      {"10:00-05:00", true, "10:00", -18000},
      {"10:00+0530", true, "10:00", 19800},
      {"10:00", true, "10:00", 0},
      {"10:00z", true, "10:00z", 0},    // only an upper-case Z; the time then fails
      {"-05:00", true, "-05:00", 0},    // a sign in first place starts no offset
      {"10:00+19", false, "", 0},
      {"10:00+5", false, "", 0},
  };
  for (const auto& s : splits) {
    const auto got = split_offset_suffix(s.text);
    ASSERT_EQ(got.has_value(), s.ok) << s.text;
    // A refused split has no parts to compare, and the remaining rows still have to run.
    if (!got) continue;
    EXPECT_EQ(got->time, s.time) << s.text;
    EXPECT_EQ(got->offset_seconds, s.offset) << s.text;
  }
}

TEST(LocalDateTimeText, ReadingAndWriting) {
  const std::int64_t jan5 = days_of(2024, 1, 5) * 86400;
  struct Case {
    std::string_view text;
    std::optional<LocalDateTimeVal> value;
  };
  // A local date-time has no offset, so a suffix, even Z, is an error rather than being ignored. A
  // bare date means midnight, but a T with nothing after it is refused. The leap second lands on
  // the midnight that follows.
  const Case cases[] = {
      {"2024-01-05T10:00", LocalDateTimeVal{jan5 + 36000, 0}},
      {" 2024-01-05 10:00:00.5 ", LocalDateTimeVal{jan5 + 36000, 500'000'000}},
      {"2024-01-05", LocalDateTimeVal{jan5, 0}},
      {"2024-01-05T23:59:60", LocalDateTimeVal{jan5 + 86400, 0}},
      {"2024-01-05T10:00+01:00", std::nullopt},
      {"2024-01-05T10:00Z", std::nullopt},
      {"2024-01-05T", std::nullopt},
      {"2024-01-05X10:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_local_datetime_text(c.text), c.value) << c.text;

  // Trailing zeros of the fraction are not printed, so 500,000,000 nanoseconds show as .5.
  EXPECT_EQ((LocalDateTimeVal{jan5 + 36000, 500'000'000}.to_text()), "2024-01-05T10:00:00.5");
  EXPECT_EQ((LocalDateTimeVal{-1, 0}.to_text()), "1969-12-31T23:59:59");

  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::int64_t> secs(-719528LL * 86400, 400'000'000'000);
  std::uniform_int_distribution<std::uint32_t> nanos(0, 999'999'999);
  for (int i = 0; i < 20'000; ++i) {
    // A third of the values have no nanoseconds, so that text without a fraction is tried as well;
    // a random draw would almost never give zero.
    const LocalDateTimeVal v{secs(rng), i % 3 == 0 ? 0 : nanos(rng)};
    ASSERT_EQ(parse_local_datetime_text(v.to_text()), v) << v.to_text();
  }
}

TEST(DateTimeText, FixedOffsets) {
  const std::int64_t jan5 = days_of(2024, 1, 5) * 86400;
  struct Case {
    std::string_view text;
    std::optional<DateTimeVal> value;
    std::string_view printed;
  };
  // The stored instant is the written time minus the offset: 00:30 at -05:30 is 06:00 UTC. The
  // offset is kept for printing, and text without one counts as UTC. Short date forms combine with
  // a time too: "2024T10-02" is 10:00 on January 1st, 12:00 UTC.
  const Case cases[] = {
      {"2024-01-05", DateTimeVal{jan5, 0, 0, {}}, "2024-01-05T00:00:00Z"},
      {"2024-01-05T10:00+01", DateTimeVal{jan5 + 9 * 3600, 0, 3600, {}}, "2024-01-05T10:00:00+01:00"},
      {"2024-01-05T10:00:00.25+01:00", DateTimeVal{jan5 + 9 * 3600, 250'000'000, 3600, {}},
       "2024-01-05T10:00:00.25+01:00"},
      {"2024-01-05 10:00Z", DateTimeVal{jan5 + 10 * 3600, 0, 0, {}}, "2024-01-05T10:00:00Z"},
      {"2024-01-05T10:00", DateTimeVal{jan5 + 10 * 3600, 0, 0, {}}, "2024-01-05T10:00:00Z"},
      {"2024-01-05T00:30-05:30", DateTimeVal{jan5 + 6 * 3600, 0, -19800, {}}, "2024-01-05T00:30:00-05:30"},
      {"2024-01-05T23:59:60Z", DateTimeVal{jan5 + 86400, 0, 0, {}}, "2024-01-06T00:00:00Z"},
      {"2024-W01-5T100000.25+0100", DateTimeVal{jan5 + 9 * 3600, 250'000'000, 3600, {}},
       "2024-01-05T10:00:00.25+01:00"},
      {"2024005T1000Z", DateTimeVal{jan5 + 10 * 3600, 0, 0, {}}, "2024-01-05T10:00:00Z"},
      {"2024T10-02", DateTimeVal{days_of(2024, 1, 1) * 86400 + 12 * 3600, 0, -7200, {}}, "2024-01-01T10:00:00-02:00"},
      {"2024-01-05T10:00+19:00", std::nullopt, ""},
      {"2024-01-05T10:00z", std::nullopt, ""},
      {"2024-01-05T24:00Z", std::nullopt, ""},
      {"2024-13-05T10:00Z", std::nullopt, ""},
      {"2024-01-05T10:00]", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto got = parse_datetime_text(c.text);
    EXPECT_EQ(got, c.value) << c.text;
    if (got) {
      EXPECT_EQ(got->to_text(), c.printed) << c.text;
    }
  }

  std::mt19937_64 rng(13);
  // Day -700,000 lies well above the start of year 0 at -719,528, so an offset of up to 18 hours
  // cannot push the local date into a negative year.
  std::uniform_int_distribution<std::int64_t> secs(-700'000LL * 86400, 400'000'000'000);
  std::uniform_int_distribution<std::uint32_t> nanos(0, 999'999'999);
  // Offsets are drawn in whole minutes because the text drops their seconds, and such a value
  // would not read back equal.
  std::uniform_int_distribution<std::int32_t> offset_minutes(-18 * 60, 18 * 60);
  for (int i = 0; i < 20'000; ++i) {
    const DateTimeVal v{secs(rng), i % 3 == 0 ? 0 : nanos(rng), offset_minutes(rng) * 60, {}};
    ASSERT_EQ(parse_datetime_text(v.to_text()), v) << v.to_text();
  }
}

TEST(DateTimeText, ExtremeInstantsRefuseInsteadOfWrapping) {
  // The local reading fits 64 bits, the instant after removing the offset does not.
  const DateTimeVal top{kI64Max, 0, 0, {}};
  const std::string text = top.to_text();
  EXPECT_EQ(parse_datetime_text(text), top);
  // Cutting the final Z and adding -01:00 moves the instant one hour past the largest second.
  EXPECT_EQ(parse_datetime_text(text.substr(0, text.size() - 1) + "-01:00"), std::nullopt);
  EXPECT_EQ(DateTimeVal::from_civil_offset(2024, 1, 5, 0, 0, 0, 0, 3600),
            (DateTimeVal{days_of(2024, 1, 5) * 86400 - 3600, 0, 3600, {}}));
  // Nanoseconds of a full second or more carry over: 2,500,000,000 adds 2 seconds and leaves
  // 500,000,000.
  EXPECT_EQ(DateTimeVal::from_civil_offset(2024, 1, 5, 0, 0, 0, 2'500'000'000u, 0),
            (DateTimeVal{days_of(2024, 1, 5) * 86400 + 2, 500'000'000, 0, {}}));
}

TzId zone(std::string_view name) {
  const auto z = TzId::from_name(name);
  EXPECT_TRUE(z.has_value()) << name;
  // The argument of value_or is evaluated even when the name is known, so index 0 must exist in
  // the zone table.
  return z.value_or(*TzId::from_index(0));
}

std::int64_t utc_seconds(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h, std::int64_t mi) {
  // The result is dereferenced unchecked; pass only dates whose seconds fit 64 bits.
  return *epoch_seconds_from_civil(y, mo, d, h, mi, 0);
}

TEST(DateTimeText, Zones) {
  const TzId ny = zone("America/New_York");
  const TzId paris = zone("Europe/Paris");
  struct Case {
    std::string_view text;
    std::optional<DateTimeVal> value;
    std::string_view printed;
  };
  // The zone rules over the written offset. New York skips from 02:00 to 03:00 on 2024-03-10, so
  // 02:30 is taken at -05:00, which is 07:30 UTC, and prints as 03:30-04:00. On 2024-11-03 the
  // reading 01:30 occurs twice, at 05:30 and 06:30 UTC. An alias such as US/Eastern is replaced by
  // its main name, and zone names are case-sensitive although blanks around them are ignored.
  const Case cases[] = {
      // A spring-forward gap moves the reading forward by the gap.
      {"2024-03-10T02:30:00[America/New_York]", DateTimeVal{utc_seconds(2024, 3, 10, 7, 30), 0, -14400, ny},
       "2024-03-10T03:30:00-04:00[America/New_York]"},
      // In an overlap a written offset of either reading picks it; without
      // one, or with an offset the zone never had there, the earlier wins.
      {"2024-11-03T01:30:00-05:00[America/New_York]",
       DateTimeVal{utc_seconds(2024, 11, 3, 6, 30), 0, -18000, ny},
       "2024-11-03T01:30:00-05:00[America/New_York]"},
      {"2024-11-03T01:30:00-04:00[America/New_York]",
       DateTimeVal{utc_seconds(2024, 11, 3, 5, 30), 0, -14400, ny},
       "2024-11-03T01:30:00-04:00[America/New_York]"},
      {"2024-11-03T01:30:00[America/New_York]", DateTimeVal{utc_seconds(2024, 11, 3, 5, 30), 0, -14400, ny},
       "2024-11-03T01:30:00-04:00[America/New_York]"},
      {"2024-11-03T01:30:00-06:00[America/New_York]",
       DateTimeVal{utc_seconds(2024, 11, 3, 5, 30), 0, -14400, ny},
       "2024-11-03T01:30:00-04:00[America/New_York]"},
      // An offset the zone has elsewhere in the year does not move a reading.
      {"2024-07-01T12:00:00-05:00[America/New_York]", DateTimeVal{utc_seconds(2024, 7, 1, 16, 0), 0, -14400, ny},
       "2024-07-01T12:00:00-04:00[America/New_York]"},
      {"2024-01-05T10:00:00Z[Europe/Paris]", DateTimeVal{utc_seconds(2024, 1, 5, 9, 0), 0, 3600, paris},
       "2024-01-05T10:00:00+01:00[Europe/Paris]"},
      {"2024-07-01T12:00:00.5[US/Eastern]",
       DateTimeVal{utc_seconds(2024, 7, 1, 16, 0), 500'000'000, -14400, ny},
       "2024-07-01T12:00:00.5-04:00[America/New_York]"},
      {" 2024-07-01 12:00 [ America/New_York ] ", DateTimeVal{utc_seconds(2024, 7, 1, 16, 0), 0, -14400, ny},
       "2024-07-01T12:00:00-04:00[America/New_York]"},
      {"2024-07-01[Europe/London]",
       DateTimeVal{utc_seconds(2024, 6, 30, 23, 0), 0, 3600, zone("Europe/London")},
       "2024-07-01T00:00:00+01:00[Europe/London]"},
      // Local mean time has an offset with seconds; its text keeps the minutes.
      {"1900-01-01T00:00[Africa/Abidjan]",
       DateTimeVal{utc_seconds(1900, 1, 1, 0, 0) + 968, 0, -968, zone("Africa/Abidjan")},
       "1900-01-01T00:00:00-00:16[Africa/Abidjan]"},
      {"2024-01-05T10:00[Mars/Olympus]", std::nullopt, ""},
      {"2024-01-05T10:00[europe/paris]", std::nullopt, ""},
      {"2024-01-05T10:00[]", std::nullopt, ""},
      {"2024-01-05T25:00[Europe/Paris]", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto got = parse_datetime_text(c.text);
    EXPECT_EQ(got, c.value) << c.text;
    if (got) {
      EXPECT_EQ(got->to_text(), c.printed) << c.text;
      // The printed text must give the same value again, even for Abidjan, whose offset of -968
      // seconds prints as -00:16 and so loses 8 seconds.
      EXPECT_EQ(parse_datetime_text(got->to_text()), got) << c.text;
    }
  }
  EXPECT_EQ(datetime_component(*parse_datetime_text("2024-07-01T12:00[US/Eastern]"), "timezone"),
            Value::string("America/New_York"));

  // Every instant across a change of the clocks, both ways, reads back from
  // its text as itself: the text is how values leave in dumps and literals.
  const TzId stockholm = zone("Europe/Stockholm");
  for (const std::int64_t change : {utc_seconds(2017, 10, 29, 1, 0), utc_seconds(2017, 3, 26, 1, 0),
                                    utc_seconds(2024, 11, 3, 6, 0)}) {
    // Both zones run over all three changes, so each instant is also tried in a zone whose clock
    // does not move at that time.
    for (const TzId z : {stockholm, ny}) {
      // Three hours on either side in steps of 15 minutes covers the whole repeated or skipped
      // hour as well as the ordinary time around it.
      for (std::int64_t s = change - 3 * 3600; s <= change + 3 * 3600; s += 15 * 60) {
        const auto v = DateTimeVal::from_instant_in_zone(s, 0, z);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(parse_datetime_text(v->to_text()), v) << v->to_text();
      }
    }
  }

  // A reading so close to the end of the range that the zone cannot resolve
  // it is refused rather than clamped.
  const std::string top = DateTimeVal{std::numeric_limits<std::int64_t>::max(), 0, 0, {}}.to_text();
  EXPECT_EQ(parse_datetime_text(top.substr(0, top.size() - 1) + "[UTC]"), std::nullopt);
  const CivilDateTime bottom = civil_from_epoch_seconds(kI64Min + 3600);
  // Building from separate fields keeps the same rule at the lower end: a reading one hour above
  // the smallest second gives no value.
  EXPECT_EQ(DateTimeVal::from_civil_zone(bottom.year, bottom.month, bottom.day, bottom.hour, bottom.minute,
                                         bottom.second, 0, paris),
            std::nullopt);
}

TEST(DateTimeText, ZonedInstantsReadBackAsPrinted) {
  std::mt19937_64 rng(19);
  std::uniform_int_distribution<std::int64_t> secs(utc_seconds(1890, 1, 1, 0, 0),
                                                   utc_seconds(2110, 1, 1, 0, 0));
  // A varied set: Lord Howe moves its clocks by only half an hour, Apia crossed the date line and
  // skipped a whole day, Kolkata has a half-hour offset, and early dates fall into local mean time
  // with odd seconds.
  const TzId zones[] = {zone("America/New_York"), zone("Europe/London"), zone("Australia/Lord_Howe"),
                        zone("Asia/Kolkata"), zone("Africa/Abidjan"), zone("Pacific/Apia"), zone("UTC")};
  for (int i = 0; i < 50'000; ++i) {
    const TzId z = zones[static_cast<std::size_t>(i) % std::size(zones)];
    const DateTimeVal v = *DateTimeVal::from_instant_in_zone(secs(rng), 0, z);
    const auto back = parse_datetime_text(v.to_text());
    ASSERT_TRUE(back) << v.to_text();
    // The local fields must agree at all times. The instant may differ only where a reading occurs
    // twice.
    ASSERT_EQ(back->to_civil(), v.to_civil()) << v.to_text();
    // The second reading of an overlap reads back as the first.
    if (*back != v) {
      // The first reading of an overlap has the larger offset, as -14,400 against -18,000 in New
      // York, so a difference in the other direction is an error.
      ASSERT_GT(back->offset_seconds, v.offset_seconds) << v.to_text();
    }
  }
}

TEST(DateTimeText, ZoneChanges) {
  const TzId paris = zone("Europe/Paris");
  const std::int64_t july = utc_seconds(2024, 7, 1, 16, 0);
  const DateTimeVal fixed{july, 5, 0, {}};
  // Changing the zone keeps the instant and its nanoseconds and only works out a new offset: 16:00
  // UTC shows as 18:00 in Paris.
  const DateTimeVal in_paris = fixed.with_zone(paris);
  EXPECT_EQ(in_paris, (DateTimeVal{july, 5, 7200, paris}));
  EXPECT_EQ(in_paris.to_text(), "2024-07-01T18:00:00.000000005+02:00[Europe/Paris]");
  EXPECT_EQ(DateTimeVal::from_instant_in_zone(july, 1'500'000'000, paris),
            (DateTimeVal{july + 1, 500'000'000, 7200, paris}));
  // The extra second carried out of the nanoseconds would pass the largest second, so there is no
  // value.
  EXPECT_EQ(DateTimeVal::from_instant_in_zone(kI64Max, 1'500'000'000, paris), std::nullopt);
  // 02:30 falls into the hour Paris skips that day; read at +01:00 it is 01:30 UTC, shown as 03:30
  // at +02:00.
  EXPECT_EQ(DateTimeVal::from_civil_zone(2024, 3, 31, 2, 30, 0, 0, paris),
            (DateTimeVal{utc_seconds(2024, 3, 31, 1, 30), 0, 7200, paris}));
  // The axis kind carries offset 0 here, but with a zone present the offset is taken from the zone
  // for that instant. Dividing by 60 loses nothing, as the instant is a whole minute.
  EXPECT_EQ(axis_minutes_to_value(TimeAxisKind::date_time(0, zone("America/New_York")),
                                  static_cast<double>(july) / 60),
            Value::datetime(DateTimeVal{july, 0, -14400, zone("America/New_York")}));
}

TEST(TimeWriters, OffsetsAndTimesOfDay) {
  struct Offset {
    std::int32_t seconds;
    std::string_view text;
  };
  // Only an offset of exactly zero prints as Z; 59 seconds give +00:00. The smallest 32-bit value
  // has no positive counterpart in 32 bits, so taking its magnitude needs a wider type: it is
  // 35,791,394 whole minutes, or 596,523 hours and 14 minutes.
  const Offset offsets[] = {
      {0, "Z"},          {19800, "+05:30"}, {-3600, "-01:00"}, {-968, "-00:16"},
      {50400, "+14:00"}, {59, "+00:00"},    {std::numeric_limits<std::int32_t>::min(), "-596523:14"},
  };
  for (const auto& o : offsets) EXPECT_EQ(format_utc_offset(o.seconds), o.text) << o.seconds;

  EXPECT_EQ(format_time_of_day(10, 0, 0, 500'000'000), "10:00:00.5");
  EXPECT_EQ(format_time_of_day(10, 0, 0, 1), "10:00:00.000000001");
  EXPECT_EQ(format_time_of_day(7, 5, 3, 0), "07:05:03");

  const std::int64_t hour = 3'600'000'000'000;
  // Times outside a day wrap into it: -1 is the last nanosecond of the day, and 25 hours is 01:00.
  EXPECT_EQ(LocalTimeVal{-1}.to_text(), "23:59:59.999999999");
  EXPECT_EQ(LocalTimeVal{25 * hour}.to_text(), "01:00:00");
  // The remainder of a negative number is negative in C++, so one day is added to bring it into
  // range.
  EXPECT_EQ(LocalTimeVal{kI64Min}.to_text(), format_local_time(kI64Min % (24 * hour) + 24 * hour));
  EXPECT_EQ((TimeVal{10 * hour, 0}.to_text()), "10:00:00Z");
  // A time with an offset stores the local time, so the offset is appended without shifting the
  // hours.
  EXPECT_EQ((TimeVal{10 * hour, 19800}.to_text()), "10:00:00+05:30");
}

TEST(DurationText, Reading) {
  struct Case {
    std::string_view text;
    std::optional<DurationVal> value;
  };
  // Fields are months, days, seconds and nanoseconds. Years become 12 months and weeks 7 days,
  // while days stay apart from hours. Units may repeat and come in any order on their own side of
  // the T. Signs are kept per part: 1.5S - 0.7S gives 1 second and -200,000,000 nanoseconds. A
  // leading minus negates the finished value, so it cannot be applied to the smallest 64-bit
  // number. Only seconds take a fraction.
  const Case cases[] = {
      {"P", DurationVal{}},
      {"PT", DurationVal{}},
      {"P1DT", DurationVal{0, 1, 0, 0}},
      {" P1Y2M10DT2H30M ", DurationVal{14, 10, 9000, 0}},
      {"PT1.5S", DurationVal{0, 0, 1, 500'000'000}},
      {"-P1W", DurationVal{0, -7, 0, 0}},
      {"PT-0.5S", DurationVal{0, 0, 0, -500'000'000}},
      {"-PT1.5S", DurationVal{0, 0, -1, -500'000'000}},
      {"PT0.9S0.9S0.9S", DurationVal{0, 0, 2, 700'000'000}},  // whole seconds carried out
      {"PT-0.9S-0.9S", DurationVal{0, 0, -1, -800'000'000}},
      {"PT1.5S-0.7S", DurationVal{0, 0, 1, -200'000'000}},
      {"P1M1Y1M", DurationVal{14, 0, 0, 0}},
      {"PT1M1H", DurationVal{0, 0, 3660, 0}},
      {"P-1D", DurationVal{0, -1, 0, 0}},
      {"-P-1D", DurationVal{0, 1, 0, 0}},
      {"PT0.1234567891S", DurationVal{0, 0, 0, 123'456'789}},
      {"PT1.S", DurationVal{0, 0, 1, 0}},
      {"1D", std::nullopt},
      {"PD", std::nullopt},
      {"P1", std::nullopt},
      {"PT1", std::nullopt},
      {"P1S", std::nullopt},
      {"P1H", std::nullopt},
      {"PT1Y", std::nullopt},
      {"PT1D", std::nullopt},
      {"PT1.5H", std::nullopt},
      {"PT.5S", std::nullopt},
      {"PT-.5S", std::nullopt},
      {"PT1.5.5S", std::nullopt},
      {"P1.5D", std::nullopt},
      {"P1-2D", std::nullopt},
      {"P+1D", std::nullopt},
      {"p1d", std::nullopt},
      {"P1d", std::nullopt},
      {"--P1D", std::nullopt},
      {"P1D T1H", std::nullopt},
      {"PT1HT1M", std::nullopt},
      {"P9223372036854775807Y", std::nullopt},
      {"P9223372036854775807D1D", std::nullopt},
      {"PT9223372036854775807H", std::nullopt},
      {"PT9223372036854775807.9S0.2S", std::nullopt},
      {"-P-9223372036854775808D", std::nullopt},
      {"P99999999999999999999D", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration_text(c.text), c.value) << c.text;
  // The smallest day count can be read directly; it is the outer minus in the table above that has
  // nowhere to go.
  EXPECT_EQ(parse_duration_text("P-9223372036854775808D"), (DurationVal{0, kI64Min, 0, 0}));
}

TEST(DurationText, Writing) {
  struct Case {
    DurationVal value;
    std::string_view text;
  };
  // Months split into years, 25 giving P2Y1M, and seconds into hours and minutes, but hours never
  // become days, so 36 hours stay PT36H. Seconds and nanoseconds are brought to one sign before
  // writing: 2 seconds and -500,000,000 nanoseconds are 1.5S. A zero duration is PT0S rather than
  // a bare P.
  const Case cases[] = {
      {{}, "PT0S"},
      {{14, 10, 9000, 0}, "P1Y2M10DT2H30M"},
      {{25, 0, 0, 0}, "P2Y1M"},
      {{0, 0, 36 * 3600, 0}, "PT36H"},
      {{0, 0, 1, 500'000'000}, "PT1.5S"},
      {{0, 0, -1, -500'000'000}, "PT-1.5S"},
      {{-14, 0, 0, 0}, "P-1Y-2M"},
      {{0, 0, -90, 0}, "PT-1M-30S"},
      {{0, 0, 0, -500'000'000}, "PT-0.5S"},
      {{0, 0, 0, 1}, "PT0.000000001S"},
      {{0, 0, 2, -500'000'000}, "PT1.5S"},    // signs made to agree
      {{0, 0, -2, 500'000'000}, "PT-1.5S"},
      {{0, 0, 1, -500'000'000}, "PT0.5S"},
      {{0, 0, -1, 500'000'000}, "PT-0.5S"},
      {{0, 7, 0, 0}, "P7D"},                  // weeks are not written
      {{1, 0, 0, 0}, "P1M"},
      {{0, 0, 3661, 0}, "PT1H1M1S"},
      {{0, 0, 0, std::numeric_limits<std::int32_t>::min()}, "PT-2.147483648S"},  // stray whole seconds
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.to_text(), c.text) << c.text;
  for (std::string_view text : {"P", "P1Y13M", "PT36H", "-PT1.5S"}) {
    SCOPED_TRACE(text);
    // Stops the test before the lines below dereference an empty result; the trace names the text
    // that failed.
    ASSERT_TRUE(parse_duration_text(text));
  }
  EXPECT_EQ(parse_duration_text("P")->to_text(), "PT0S");
  EXPECT_EQ(parse_duration_text("P1Y13M")->to_text(), "P2Y1M");
  EXPECT_EQ(parse_duration_text("PT36H")->to_text(), "PT36H");
  EXPECT_EQ(parse_duration_text("-PT1.5S")->to_text(), "PT-1.5S");
  // Extreme components are written without overflow.
  EXPECT_EQ((DurationVal{kI64Min, kI64Min, kI64Min, -999'999'999}.to_text()),
            "P-768614336404564650Y-8M-9223372036854775808DT-2562047788015215H-30M-8.999999999S");
}

TEST(DurationText, RoundTripKeepsTheValue) {
  std::mt19937_64 rng(17);
  std::uniform_int_distribution<std::int64_t> big(-1'000'000'000'000, 1'000'000'000'000);
  std::uniform_int_distribution<std::int32_t> nanos(-999'999'999, 999'999'999);
  for (int i = 0; i < 20'000; ++i) {
    // The signs of the fields are drawn independently, so mixed signs are common. At up to 1e12
    // seconds the total can reach 1e21 nanoseconds, which is why it is compared in 128 bits.
    const DurationVal v{big(rng), big(rng), big(rng), i % 4 == 0 ? 0 : nanos(rng)};
    const auto back = parse_duration_text(v.to_text());
    ASSERT_TRUE(back) << v.to_text();
    EXPECT_EQ(back->months, v.months);
    EXPECT_EQ(back->days, v.days);
    // The writer may move one second into the nanoseconds; the total is kept.
    EXPECT_EQ(static_cast<__int128>(back->seconds) * 1'000'000'000 + back->nanos,
              static_cast<__int128>(v.seconds) * 1'000'000'000 + v.nanos)
        << v.to_text();
  }
}

TEST(Components, DateTimeNamedComponents) {
  const DateTimeVal dt = *parse_datetime_text("2024-01-05T10:00:00.25+01:00");
  struct Case {
    std::string_view name;
    Value value;
  };
  // Clock fields are local: the hour is 10 although the instant is 09:00 UTC. A value without a
  // zone reports its offset as timezone. Names must match in case, and an unknown name gives null
  // rather than an error.
  const Case cases[] = {
      {"year", Value::integer(2024)},
      {"month", Value::integer(1)},
      {"day", Value::integer(5)},
      {"hour", Value::integer(10)},
      {"minute", Value::integer(0)},
      {"second", Value::integer(0)},
      {"nanosecond", Value::integer(250'000'000)},
      {"epochSeconds", Value::integer(dt.epoch_seconds)},
      {"epochMillis", Value::integer(dt.epoch_seconds * 1000 + 250)},
      {"offsetSeconds", Value::integer(3600)},
      {"offset", Value::string("+01:00")},
      {"timezone", Value::string("+01:00")},
      {"week", Value::integer(1)},
      {"dayOfWeek", Value::integer(5)},
      {"Year", Value::null()},
      {"epochDays", Value::null()},
  };
  for (const auto& c : cases) EXPECT_EQ(datetime_component(dt, c.name), c.value) << c.name;

  // -1 second plus 500 milliseconds is -1000 + 500 = -500.
  EXPECT_EQ(datetime_component(DateTimeVal{-1, 500'000'000, 0, {}}, "epochMillis"), Value::integer(-500));
  // Multiplying by 1000 overflows here, and the component is null instead of a wrapped number.
  EXPECT_EQ(datetime_component(DateTimeVal{kI64Max, 0, 0, {}}, "epochMillis"), Value::null());
  EXPECT_EQ(datetime_component(DateTimeVal{0, 0, -968, {}}, "offset"), Value::string("-00:16"));
  EXPECT_EQ(datetime_component(DateTimeVal{0, 0, 0, {}}, "timezone"), Value::string("Z"));
}

TEST(Components, CalendarFields) {
  struct Case {
    std::int64_t y, m, d;
    std::string_view key;
    std::optional<std::int64_t> value;
  };
  // 2021-01-03 is a Sunday and still belongs to week 53 of 2020, while 2024-12-30 is already in
  // week 1 of 2025. Days past the month's end roll over as in days_from_civil: 2024-02-30 is day
  // 31 + 29 + 1 = 61. Plain fields such as year are not served here.
  const Case cases[] = {
      {2021, 1, 3, "week", 53},        {2021, 1, 3, "weekYear", 2020}, {2021, 1, 3, "dayOfWeek", 7},
      {2021, 1, 3, "weekDay", 7},      {2021, 1, 3, "dayOfYear", 3},   {2021, 1, 3, "ordinalDay", 3},
      {2021, 1, 3, "quarter", 1},      {2021, 1, 3, "dayOfQuarter", 3}, {2024, 12, 30, "week", 1},
      {2024, 12, 30, "weekYear", 2025}, {2024, 6, 30, "dayOfQuarter", 91}, {2024, 12, 31, "dayOfYear", 366},
      {2024, 10, 1, "quarter", 4},     {2024, 2, 30, "dayOfYear", 61},  {2024, 2, 30, "quarter", 1},
      {1970, 1, 1, "dayOfWeek", 4},    {1969, 12, 29, "dayOfWeek", 1},  {0, 1, 1, "weekYear", -1},
      {2024, 1, 1, "WEEK", std::nullopt}, {2024, 1, 1, "year", std::nullopt},
      {kI64Max, 1, 1, "week", std::nullopt}, {2024, 13, 1, "week", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = calendar_field(c.y, c.m, c.d, c.key);
    // The presence of a value is settled first, so the comparison below never reads an empty
    // optional on either side.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.y << "-" << c.m << "-" << c.d << " " << c.key;
    if (got) {
      EXPECT_EQ(*got, Value::integer(*c.value)) << c.y << "-" << c.m << "-" << c.d << " " << c.key;
    }
  }

  // ISO weeks checked against the rule "week 1 holds January 4th", day by day.
  for (std::int64_t days = days_of(1895, 1, 1); days <= days_of(2105, 12, 31); ++days) {
    const CivilDate c = civil_from_days(days);
    const std::int64_t week = calendar_field(c.year, c.month, c.day, "week")->as_int();
    const std::int64_t week_year = calendar_field(c.year, c.month, c.day, "weekYear")->as_int();
    const std::int64_t weekday = calendar_field(c.year, c.month, c.day, "dayOfWeek")->as_int();
    const std::int64_t jan4 = days_of(week_year, 1, 4);
    const std::int64_t jan4_weekday = calendar_field(week_year, 1, 4, "dayOfWeek")->as_int();
    // Steps back from January 4th to the Monday of week 1, then forward. For 2021-01-03 the week
    // year is 2020, whose January 4th is a Saturday: back 5 days to 2019-12-30, on 52 weeks to
    // 2020-12-28, and 6 days more to January 3rd.
    ASSERT_EQ(days, jan4 - (jan4_weekday - 1) + 7 * (week - 1) + (weekday - 1)) << format_date(days);
    // A week year that is far off could still satisfy the equation with a matching large week
    // number, so it is bounded as well.
    ASSERT_LE(std::abs(week_year - c.year), 1);
  }
}

TEST(AxisValues, EachKind) {
  using K = TimeAxisKind;
  const std::int64_t hour_ns = 3'600'000'000'000;
  // Positions are minutes from 1970 and dates round down: minute -1 belongs to day -1, and minute
  // 4321 to day 3.
  EXPECT_EQ(axis_minutes_to_value(K::date(), -1), Value::date(DateVal{-1}));
  EXPECT_EQ(axis_minutes_to_value(K::date(), -1).as_date().to_text(), "1969-12-31");
  EXPECT_EQ(axis_minutes_to_value(K::date(), 1440 * 3 + 1), Value::date(DateVal{3}));
  // Only the time of day is kept: minute -1 wraps to 23:59, and minute 1500 to 01:00.
  EXPECT_EQ(axis_minutes_to_value(K::local_time(), -1),
            Value::local_time(LocalTimeVal{24 * hour_ns - 60'000'000'000}));
  EXPECT_EQ(axis_minutes_to_value(K::local_time(), 1440 + 60), Value::local_time(LocalTimeVal{hour_ns}));
  // The position is in UTC and the offset is added before wrapping: 0 at +01:00 is 01:00, and 60
  // minutes at -02:00 is 23:00 of the day before.
  EXPECT_EQ(axis_minutes_to_value(K::time(3600), 0), Value::time(TimeVal{hour_ns, 3600}));
  EXPECT_EQ(axis_minutes_to_value(K::time(-7200), 60), Value::time(TimeVal{23 * hour_ns, -7200}));
  EXPECT_EQ(axis_minutes_to_value(K::number(), 1.5), Value::float64(1.5));
  EXPECT_EQ(axis_minutes_to_value(K::local_date_time(), 90.5),
            Value::local_datetime(LocalDateTimeVal{5430, 0}));
  // 0.25 / 60 minutes is a quarter of a second. The smaller case that follows, -1.5e-11 minutes,
  // is -0.9 nanoseconds, which rounds to -1 and is then split into second -1 and 999,999,999
  // nanoseconds.
  EXPECT_EQ(axis_minutes_to_value(K::local_date_time(), 0.25 / 60),
            Value::local_datetime(LocalDateTimeVal{0, 250'000'000}));
  // Rounded half away from zero to the nanosecond, then floored to seconds.
  EXPECT_EQ(axis_minutes_to_value(K::local_date_time(), -1.5e-11),
            Value::local_datetime(LocalDateTimeVal{-1, 999'999'999}));
  // Here the offset is only attached: the instant stays at 3600 seconds.
  EXPECT_EQ(axis_minutes_to_value(K::date_time(3600), 60), Value::datetime(DateTimeVal{3600, 0, 3600, {}}));
}

TEST(AxisValues, NonFiniteAndHugePositionsSaturate) {
  using K = TimeAxisKind;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN becomes position 0, and infinities or huge values stop at the nearest end of the range.
  EXPECT_EQ(axis_minutes_to_value(K::date(), nan), Value::date(DateVal{0}));
  EXPECT_EQ(axis_minutes_to_value(K::date(), inf), Value::date(DateVal{kI64Max}));
  EXPECT_EQ(axis_minutes_to_value(K::date(), -1e300), Value::date(DateVal{kI64Min}));
  EXPECT_EQ(axis_minutes_to_value(K::local_date_time(), nan), Value::local_datetime(LocalDateTimeVal{0, 0}));
  EXPECT_EQ(axis_minutes_to_value(K::local_date_time(), inf),
            Value::local_datetime(LocalDateTimeVal{kI64Max, 999'999'999}));
  EXPECT_EQ(axis_minutes_to_value(K::local_date_time(), -inf),
            Value::local_datetime(LocalDateTimeVal{kI64Min, 0}));
  // 1e20 minutes are 6e30 nanoseconds, which still fit 128 bits, but 6e21 seconds do not fit 64,
  // so the seconds need a limit of their own.
  EXPECT_EQ(axis_minutes_to_value(K::local_date_time(), 1e20),
            Value::local_datetime(LocalDateTimeVal{kI64Max, 999'999'999}));
  EXPECT_EQ(axis_minutes_to_value(K::date_time(-3600), -inf),
            Value::datetime(DateTimeVal{kI64Min, 0, -3600, {}}));
  // 2^127 - 1 nanoseconds and -2^127 nanoseconds taken modulo a day.
  const std::int64_t day_ns = 86'400'000'000'000;
  // The shift is done unsigned because shifting a signed 1 into the sign bit and then subtracting
  // 1 would overflow.
  const auto i128_max = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
  const auto top_of_day = static_cast<std::int64_t>(i128_max % day_ns);
  // -i128_max - 1 reaches -2^127 without overflow; adding a day turns its negative remainder into
  // a time of day.
  const auto bottom_of_day = static_cast<std::int64_t>((-i128_max - 1) % day_ns + day_ns);
  // Infinity is first held at the 128-bit nanosecond limit and only then wrapped, so the result is
  // an ordinary time of day rather than midnight.
  EXPECT_EQ(axis_minutes_to_value(K::local_time(), inf), Value::local_time(LocalTimeVal{top_of_day}));
  EXPECT_EQ(axis_minutes_to_value(K::local_time(), -inf), Value::local_time(LocalTimeVal{bottom_of_day}));
  EXPECT_EQ(axis_minutes_to_value(K::time(0), inf), Value::time(TimeVal{top_of_day, 0}));
  // NaN is unequal to itself, so the plain number is tested with isnan; a number axis passes it
  // through, unlike the date kinds.
  EXPECT_TRUE(std::isnan(axis_minutes_to_value(K::number(), nan).as_float()));
}

}  // namespace
}  // namespace qdb
