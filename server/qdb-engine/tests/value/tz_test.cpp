/*
 * Checks time zone lookup by name and index, conversion between instants and wall-clock readings
 * in both directions, and the table behind them. Expected values are built with civil(), and
 * zone() turns names into TzId values. Some tests go through TzId alone, while others read the
 * tz_data arrays directly and compare them with what TzId reports. The last test runs the table
 * generator and compares its output with the committed source byte for byte, skipping when the
 * machine lacks the tools or has another tzdata version.
 */
#include "value/tz/tz.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <unistd.h>

#include "value/tz/tz_data.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Seconds since 1970-01-01T00:00 of a proleptic Gregorian date and time.
constexpr std::int64_t civil(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // falls at the year's end, where it shifts no later month.
  y -= m <= 2;
  // Integer division truncates toward zero, so negative years are lowered by 399 first to round
  // down: year -1 gives -400 / 400 = -1, not 0. That keeps yoe within 0 to 399.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // Months become March = 0 to February = 11, and (153 * m + 2) / 5 is the number of days before
  // each. April (1) gives 155 / 5 = 31, and July (4) gives 614 / 5 = 122.
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01. For that date era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  const std::int64_t days = std::int64_t{era} * 146097 + doe - 719468;
  return days * 86400 + hh * 3600 + mm * 60 + ss;
}

TzId zone(std::string_view name) {
  const auto z = TzId::from_name(name);
  EXPECT_TRUE(z.has_value()) << name;
  // An unknown name is recorded as a failure, but the test goes on with row 0 instead of
  // dereferencing an empty optional. The argument of value_or is evaluated even when the name was
  // found, so row 0 has to exist.
  return z.value_or(*TzId::from_index(0));
}

TEST(TzId, FromName) {
  struct Case {
    std::string_view name;
    std::string_view row;  // the row's name; empty for none
  };
  const Case cases[] = {
      {"Europe/Paris", "Europe/Paris"},
      // Aliases, searched only when the name is not a row.
      {"US/Eastern", "America/New_York"},
      {"US/Pacific", "America/Los_Angeles"},
      {"Z", "UTC"},
      {"Etc/UTC", "UTC"},
      {"UCT", "UTC"},
      {"Navajo", "America/Denver"},
      {"Australia/Canberra", "Australia/Sydney"},
      // Rows of their own, even though the alias table has them too.
      {"Asia/Calcutta", "Asia/Calcutta"},
      {"Europe/Kiev", "Europe/Kiev"},
      // Exact bytes only.
      {"EST", ""},
      {"utc", ""},
      {"Europe/paris", ""},
      {"", ""},
      {"America/New_Yor", ""},
      {"America/New_York ", ""},
      {" UTC", ""},
      {std::string_view("UTC\0", 4), ""},
      {"Zulu", ""},
      {"Africa", ""},
  };
  for (const auto& c : cases) {
    const auto z = TzId::from_name(c.name);
    // An empty expected row means the lookup must fail. Otherwise name() must give the row's name
    // rather than the one asked for, so US/Eastern reports America/New_York.
    ASSERT_EQ(z.has_value(), !c.row.empty()) << c.name;
    if (z) {
      EXPECT_EQ(z->name(), c.row) << c.name;
    }
  }

  // Indices are positions in the byte-ordered name list.
  const std::pair<std::string_view, std::uint16_t> indices[] = {
      {"Africa/Abidjan", 0}, {"America/New_York", 154}, {"Europe/Paris", 349},
      {"GMT", 373},          {"UTC", 424},              {"US/Eastern", 154},
      {"Z", 424},
  };
  // An alias yields the index of its target, which is why US/Eastern and America/New_York are both
  // 154.
  for (const auto& [name, index] : indices) EXPECT_EQ(zone(name).index(), index) << name;
}

TEST(TzId, EveryRowIsFoundByItsName) {
  ASSERT_EQ(tz_zone_count(), 425u);
  // Starting from an empty name makes the strict comparison below also reject an empty first name.
  // Being strict, it rules out duplicates as well as disorder.
  std::string_view previous;
  for (std::size_t i = 0; i < tz_zone_count(); ++i) {
    const auto z = TzId::from_index(static_cast<std::uint16_t>(i));
    ASSERT_TRUE(z.has_value());
    const std::string_view name = z->name();
    EXPECT_LT(previous, name) << "row " << i;
    const auto found = TzId::from_name(name);
    ASSERT_TRUE(found.has_value()) << name;
    EXPECT_EQ(found->index(), i) << name;
    previous = name;
  }
  // 425 is the first index past the last row, and 0xFFFF is the largest the parameter type can
  // hold.
  EXPECT_FALSE(TzId::from_index(425).has_value());
  EXPECT_FALSE(TzId::from_index(0xFFFF).has_value());
}

// What the lookups rely on: each zone starts at INT64_MIN, starts rise
// strictly, every change lies in 1900-2099 and changes something.
TEST(TzData, TableIsWellFormed) {
  using namespace tz_data;
  EXPECT_EQ(kZones[0].transitions_begin, 0u);
  // kZones has one entry beyond the last zone, so kZones[z + 1] is a valid end for every zone, the
  // last included.
  EXPECT_EQ(kZones[kZoneCount].transitions_begin, kTransitionCount);
  for (std::size_t z = 0; z < kZoneCount; ++z) {
    const std::size_t begin = kZones[z].transitions_begin;
    const std::size_t end = kZones[z + 1].transitions_begin;
    // Fatal, because with an empty range kStarts[begin] would belong to the next zone.
    ASSERT_LT(begin, end) << z;
    EXPECT_EQ(kStarts[begin], kMin) << z;
    for (std::size_t i = begin; i < end; ++i) {
      // kStarts and kPeriodOf run in parallel: entry i says when a period begins and which
      // kPeriods row describes it.
      const Period& p = kPeriods[kPeriodOf[i]];
      // Offsets are seconds east of UTC, here from -12 to +14 hours.
      EXPECT_GE(p.offset, -43200) << z;
      EXPECT_LE(p.offset, 50400) << z;
      EXPECT_LE(p.dst, 1) << z;
      // The period stores a position in one shared character array, and the abbreviation runs from
      // there to the next NUL.
      const std::string_view abbr = kAbbreviations + p.abbreviation;
      EXPECT_GE(abbr.size(), 3u) << z;
      EXPECT_LE(abbr.size(), 12u) << z;
      // The first entry starts at INT64_MIN and has no predecessor within its zone, so the checks
      // below don't apply to it.
      if (i == begin) continue;
      EXPECT_GE(kStarts[i], civil(1900, 1, 1)) << z;
      EXPECT_LT(kStarts[i], civil(2100, 1, 1)) << z;
      EXPECT_LT(kStarts[i - 1], kStarts[i]) << z;
      EXPECT_NE(kPeriodOf[i - 1], kPeriodOf[i]) << z;
    }
  }
  for (std::string_view name : {"UTC", "GMT"}) {
    const std::size_t row = zone(name).index();
    // A single period means no transitions at all. GMT is a row of its own, yet it carries the
    // abbreviation UTC too.
    ASSERT_EQ(kZones[row + 1].transitions_begin - kZones[row].transitions_begin, 1u) << name;
    const Period& p = kPeriods[kPeriodOf[kZones[row].transitions_begin]];
    EXPECT_EQ(p.offset, 0);
    EXPECT_STREQ(kAbbreviations + p.abbreviation, "UTC");
  }
}

TEST(TzData, Abbreviations) {
  using namespace tz_data;
  struct Case {
    std::string_view zone;
    std::int64_t at;
    const char* abbreviation;
    int dst;
  };
  const Case cases[] = {
      {"America/New_York", civil(2024, 7, 1), "EDT", 1},
      {"America/New_York", civil(1944, 7, 1), "GMT-4", 1},  // war time: not one of the usual letters
      {"Pacific/Honolulu", civil(2024, 7, 1), "HST", 0},
      {"America/St_Johns", civil(2024, 1, 1), "GMT-3:30", 0},
      {"Asia/Shanghai", civil(2024, 1, 1), "GMT+8", 0},  // CST, but not North American
      {"Africa/Abidjan", civil(1905, 1, 1), "GMT-0:16:08", 0},
      {"Africa/Abidjan", civil(2024, 1, 1), "GMT", 0},
      {"Europe/London", civil(2024, 7, 1), "GMT+1", 1},
  };
  for (const auto& c : cases) {
    const std::size_t row = zone(c.zone).index();
    // Walks to the last period starting at or before the instant, without using TzId. The first
    // start is INT64_MIN, so some period always matches, and the loop bound keeps i inside this
    // zone.
    std::size_t i = kZones[row].transitions_begin;
    while (i + 1 < kZones[row + 1].transitions_begin && kStarts[i + 1] <= c.at) ++i;
    const Period& p = kPeriods[kPeriodOf[i]];
    EXPECT_STREQ(kAbbreviations + p.abbreviation, c.abbreviation) << c.zone << " " << c.at;
    EXPECT_EQ(p.dst, c.dst) << c.zone << " " << c.at;
  }
}

TEST(TzId, OffsetAt) {
  struct Case {
    std::string_view zone;
    std::int64_t at;
    std::int32_t offset;
  };
  // The kMin and kMax rows reach the first and last period of a zone. For Asia/Kolkata these are
  // 19270 (5:21:10) and 19800 (5:30).
  const Case cases[] = {
      {"Europe/London", civil(2024, 7, 1), 3600},
      {"Europe/London", civil(2024, 12, 1), 0},
      {"Asia/Kolkata", kMin, 19270},
      {"Asia/Kolkata", kMax, 19800},
      {"America/New_York", civil(2150, 7, 1), -18000},  // no daylight saving after 2099
      {"America/New_York", civil(2099, 7, 1), -14400},
      {"America/New_York", kMax, -18000},
      // The change takes effect at its start, not a second later.
      {"America/New_York", civil(2024, 3, 10, 7) - 1, -18000},
      {"America/New_York", civil(2024, 3, 10, 7), -14400},
      // Local mean time to the second, until 1912-01-01T00:16:08Z.
      {"Africa/Abidjan", kMin, -968},
      {"Africa/Abidjan", civil(1911, 6, 1), -968},
      {"Africa/Abidjan", civil(1912, 1, 1, 0, 16, 7), -968},
      {"Africa/Abidjan", civil(1912, 1, 1, 0, 16, 8), 0},
      {"Australia/Lord_Howe", civil(2024, 1, 1), 39600},
      {"Australia/Lord_Howe", civil(2024, 7, 1), 37800},
      {"Pacific/Apia", civil(2011, 12, 30, 10) - 1, -36000},
      {"Pacific/Apia", civil(2011, 12, 30, 10), 50400},
      {"UTC", kMin, 0},
      {"UTC", 0, 0},
      {"UTC", kMax, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(zone(c.zone).offset_at(c.at), c.offset) << c.zone << " " << c.at;
}

TEST(TzId, ResolveLocal) {
  struct Case {
    std::string_view zone;
    std::int64_t local;
    std::int64_t instant;
    std::int32_t offset;
  };
  // Outside a gap, instant + offset equals the local reading. In a gap the reading is taken with
  // the offset before the change: in New York 02:30 + 5 h is 07:30Z, but the result carries the
  // offset after it, -14400. In an overlap the offset before the change wins too: 01:30 + 4 h is
  // 05:30Z, not 06:30Z.
  const Case cases[] = {
      // Gap (clocks forward 02:00 -> 03:00): 02:30 is shown as 03:30.
      {"America/New_York", civil(2024, 3, 10, 2, 30), civil(2024, 3, 10, 7, 30), -14400},
      {"America/New_York", civil(2024, 3, 10, 1, 59, 59), civil(2024, 3, 10, 6, 59, 59), -18000},
      {"America/New_York", civil(2024, 3, 10, 3), civil(2024, 3, 10, 7), -14400},
      // Overlap (clocks back 02:00 -> 01:00): the earlier reading wins.
      {"America/New_York", civil(2024, 11, 3, 1, 30), civil(2024, 11, 3, 5, 30), -14400},
      {"America/New_York", civil(2024, 11, 3, 2), civil(2024, 11, 3, 7), -18000},
      {"America/New_York", civil(2024, 7, 1, 12), civil(2024, 7, 1, 16), -14400},
      {"Europe/Berlin", civil(2024, 3, 31, 2, 30), civil(2024, 3, 31, 1, 30), 7200},
      {"Europe/Berlin", civil(2024, 10, 27, 2, 30), civil(2024, 10, 27, 0, 30), 7200},
      {"Europe/Berlin", civil(2024, 10, 27, 3), civil(2024, 10, 27, 2), 3600},
      // Half-hour daylight saving: gap 02:00 -> 02:30, overlap 02:00 -> 01:30.
      {"Australia/Lord_Howe", civil(2024, 10, 6, 2, 15), civil(2024, 10, 5, 15, 45), 39600},
      {"Australia/Lord_Howe", civil(2024, 4, 7, 1, 45), civil(2024, 4, 6, 14, 45), 39600},
      {"Australia/Lord_Howe", civil(2024, 4, 7, 2), civil(2024, 4, 6, 15, 30), 37800},
      // Samoa skipped 2011-12-30 (-10 to +14): a reading that day moves a day on.
      {"Pacific/Apia", civil(2011, 12, 30, 12), civil(2011, 12, 30, 22), 50400},
      {"Pacific/Apia", civil(2011, 12, 29, 23, 59, 59), civil(2011, 12, 30, 9, 59, 59), -36000},
      {"Pacific/Apia", civil(2011, 12, 31), civil(2011, 12, 30, 10), 50400},
      // Moscow's base offset: +3 -> +4 in 2011 (gap), back to +3 in 2014 (overlap).
      {"Europe/Moscow", civil(2011, 3, 27, 2, 30), civil(2011, 3, 26, 23, 30), 14400},
      {"Europe/Moscow", civil(2014, 10, 26, 1, 30), civil(2014, 10, 25, 21, 30), 14400},
      {"Europe/Moscow", civil(2014, 10, 26, 2), civil(2014, 10, 25, 23), 10800},
      {"Africa/Abidjan", civil(1911, 6, 1), civil(1911, 6, 1) + 968, -968},
      // After 2099 the last offset holds.
      {"America/New_York", civil(2150, 7, 1, 12), civil(2150, 7, 1, 17), -18000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zone(c.zone).resolve_local(c.local), (TzId::Resolved{c.instant, c.offset}))
        << c.zone << " local " << c.local;
  }
}

TEST(TzId, ResolveLocalInUtcIsIdentity) {
  // UTC has one period with offset 0, so even the extreme readings must come back unchanged, with
  // no clamping.
  const TzId utc = zone("UTC");
  for (std::int64_t l : {kMin, kMin + 1, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1},
                         civil(2024, 3, 10, 2, 30), kMax - 1, kMax}) {
    EXPECT_EQ(utc.resolve_local(l), (TzId::Resolved{l, 0})) << l;
  }
}

// Readings that denote instants beyond the int64 range clamp to its ends.
TEST(TzId, ResolveLocalSaturates) {
  struct Case {
    std::string_view zone;
    std::int64_t local;
    std::int64_t instant;
    std::int32_t offset;
  };
  // The middle rows sit on each side of the edge. In New York kMax - 18000 maps exactly to kMax,
  // while kMax - 17999 would be one second beyond and is clamped. Kolkata mirrors this at kMin +
  // 19270 and kMin + 19269.
  const Case cases[] = {
      {"America/New_York", kMax, kMax, -18000},
      {"America/New_York", kMax - 17999, kMax, -18000},
      {"America/New_York", kMax - 18000, kMax, -18000},
      {"America/New_York", kMin, kMin + 18000, -18000},
      {"Asia/Kolkata", kMin, kMin, 19270},
      {"Asia/Kolkata", kMin + 19269, kMin, 19270},
      {"Asia/Kolkata", kMin + 19270, kMin, 19270},
      {"Asia/Kolkata", kMax, kMax - 19800, 19800},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zone(c.zone).resolve_local(c.local), (TzId::Resolved{c.instant, c.offset}))
        << c.zone << " local " << c.local;
  }
  // And nothing overflows anywhere near the limits, in any zone.
  for (std::size_t i = 0; i < tz_zone_count(); ++i) {
    const TzId z = *TzId::from_index(static_cast<std::uint16_t>(i));
    // A day is more than any offset in the table, so the readings 86400 from a limit convert
    // without clamping, while those nearer may clamp.
    for (std::int64_t l : {kMin, kMin + 1, kMin + 86400, kMax - 86400, kMax - 1, kMax}) {
      const TzId::Resolved r = z.resolve_local(l);
      // Holds for clamped results too: the offset must be the one in force at the instant
      // returned. Instant + offset need not equal the reading there, so that isn't checked.
      EXPECT_EQ(r.offset, z.offset_at(r.instant)) << z.name() << " " << l;
    }
  }
}

// Every wall-clock reading that some instant shows resolves to the earliest
// instant showing it. Probed around every transition of every zone.
TEST(TzId, ResolveLocalInvertsOffsetAt) {
  using namespace tz_data;
  for (std::size_t row = 0; row < kZoneCount; ++row) {
    const TzId z = *TzId::from_index(static_cast<std::uint16_t>(row));
    // Begins at the second entry, since the first start is INT64_MIN and adding a negative delta
    // to it would overflow.
    for (std::size_t i = kZones[row].transitions_begin + 1; i < kZones[row + 1].transitions_begin; ++i) {
      for (std::int64_t delta : {-7200, -1, 0, 1, 1800, 43200}) {
        const std::int64_t t = kStarts[i] + delta;
        // Built from a real instant, so this reading is never inside a gap and must convert back
        // exactly.
        const std::int64_t local = t + z.offset_at(t);
        const TzId::Resolved r = z.resolve_local(local);
        ASSERT_EQ(r.offset, z.offset_at(r.instant)) << z.name() << " " << t;
        ASSERT_EQ(r.instant + r.offset, local) << z.name() << " " << t;
        // Not an equality, because in an overlap the result may be an earlier instant. Half an
        // hour after New York's change at 06:00Z on 2024-11-03, t is 06:30Z and shows 01:30, which
        // resolves to 05:30Z.
        ASSERT_LE(r.instant, t) << z.name() << " " << t;
      }
    }
  }
}

std::string read_file(const std::string& path) {
  // Binary mode keeps the bytes as stored, which the exact comparison below depends on. A file
  // that can't be opened reads as an empty string, and callers test for that.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The version named by the first line of a tzdata.zi, or by the header of
// the generated table.
std::string version_in(const std::string& text, std::string_view marker) {
  const auto at = text.find(marker);
  if (at == std::string::npos) return {};
  const auto begin = at + marker.size();
  const auto end = text.find_first_of(";\n ", begin);
  // When no delimiter follows, end is npos and the count is huge, but substr stops at the end of
  // the text. This happens for a tzdata.zi line that ends with its version, as the newline is
  // already cut off.
  return text.substr(begin, end - begin);
}

// The committed table is exactly what the generator makes of the installed
// tzdata, so nobody has edited it by hand or forgotten to regenerate it.
TEST(TzData, MatchesGenerator) {
  const std::string source = QDB_SOURCE_DIR;
  const std::string zi = read_file("/usr/share/zoneinfo/tzdata.zi");
  if (zi.empty()) GTEST_SKIP() << "tzdata is not installed";
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  const std::string committed = read_file(source + "/server/qdb-engine/src/value/tz/tz_data.cpp");
  // A missing table is a failure, unlike missing tzdata or python3, which only skip the test.
  ASSERT_FALSE(committed.empty());
  const std::string installed_version = version_in(zi.substr(0, zi.find('\n')), "# version ");
  const std::string committed_version = version_in(committed, "from tzdata ");
  ASSERT_FALSE(committed_version.empty());
  // Different releases can give different tables, so a comparison means something only when the
  // versions match. An installed file without a version line is skipped here as well.
  if (installed_version != committed_version) {
    GTEST_SKIP() << "installed tzdata " << installed_version << " is not the table's " << committed_version;
  }

  // The process id keeps test processes running at the same time from writing to the same file.
  const std::string out = ::testing::TempDir() + "tz_data_" + std::to_string(::getpid()) + ".cpp";
  const std::string command = "python3 '" + source + "/tools/gen_tz.py' --output '" + out + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string generated = read_file(out);
  // Removed before the comparison, so no copy stays behind whether or not the texts match.
  std::remove(out.c_str());
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message rather than the
  // contents of both files.
  EXPECT_TRUE(generated == committed) << "tz_data.cpp differs from what tools/gen_tz.py writes; regenerate it";
}

}  // namespace
}  // namespace qdb
