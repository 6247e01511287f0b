/*
 * Checks the schedule code as plain functions: reading schedules out of query results, writing
 * times and numbers as text, keeping view state, and laying out lanes, bars and ticks. Input
 * values are built by hand or loaded from JSON under golden/schedule, and both routes go through
 * schedule_rows, which returns the schedules found together with notes on what was left out.
 * Layout and load tests skip that step and fill Schedule values directly. Items refer to their
 * timelines by index, so the order of a schedule's timelines matters throughout. Temporal values
 * are milliseconds held in doubles; plain numbers keep their own scale.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bolt_values.h"
#include "schedule/labels.h"
#include "schedule/lanes.h"
#include "schedule/schedule.h"
#include "schedule/view_state.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;
using Row = BoltValue::List;

using namespace test;  // I, F, S, L, M
// A Bolt date is a structure tagged 'D' with a count of days since 1970-01-01.
BoltValue Date(std::int64_t days) { return BoltValue::structure('D', {I(days)}); }
// A Bolt node carries an id, its labels and its properties. The id is taken as a BoltValue so that
// tests can also pass a float or NaN.
BoltValue Node(BoltValue id, std::string name) {
  return BoltValue::structure('N', {std::move(id), L({S("Room")}), M({{"name", S(std::move(name))}})});
}

// A fixture value: JSON as it reads, {"$struct": "D", "fields": [...]} for
// a structure.
BoltValue from_json(const nlohmann::ordered_json& j) {
  if (j.is_null()) return BoltValue::null();
  if (j.is_boolean()) return BoltValue::boolean(j.get<bool>());
  // Whole numbers and floats must stay apart, because extraction treats them differently: a marker
  // of 1 makes a schedule and 1.0 does not.
  if (j.is_number_integer()) return I(j.get<std::int64_t>());
  if (j.is_number_float()) return F(j.get<double>());
  if (j.is_string()) return S(j.get<std::string>());
  BoltValue::List items;
  if (j.is_array()) {
    for (const auto& e : j) items.push_back(from_json(e));
    return L(std::move(items));
  }
  // The first character of the "$struct" text becomes the structure's tag. This has to be tested
  // before the general map case, which would otherwise take the object as a plain map.
  if (j.contains("$struct")) {
    for (const auto& e : j["fields"]) items.push_back(from_json(e));
    return BoltValue::structure(static_cast<std::uint8_t>(j["$struct"].get<std::string>()[0]), std::move(items));
  }
  BoltValue::Map m;
  for (const auto& [k, v] : j.items()) m.push_back({k, from_json(v)});
  return BoltValue::map(std::move(m));
}

struct Fixture {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// The check on the stream does not stop the test; for a missing file the parser then throws on the
// empty text. Each entry of "rows" has to be an array, since it is read as a list.
Fixture load(const std::string& name) {
  std::ifstream in(std::string(QDB_APP_TEST_DIR) + "/golden/schedule/" + name);
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  const auto j = nlohmann::ordered_json::parse(text.str());
  Fixture f;
  for (const auto& c : j["columns"]) f.columns.push_back(c.get<std::string>());
  for (const auto& r : j["rows"]) f.rows.push_back(from_json(r).as_list());
  return f;
}

ScheduleSet extract(const Fixture& f) { return schedule_rows(f.columns, f.rows); }

std::vector<std::string> titles(const Schedule& s) {
  std::vector<std::string> out;
  for (const auto& t : s.timelines) out.push_back(t.title);
  return out;
}

// The first two fields are the instant and its wall-clock value; for plain numbers they are the
// same.
TimePoint num(double x) { return {x, x, TimeKind::Number}; }

// Three decimals at most, with trailing zeros dropped, so 2.0004 is "2" and 2.0006 is "2.001".
// Sizes below 0.001 or from a million up use an exponent. That choice is made before rounding:
// 999999.9996 is still under a million and gives "1000000", while 1999999.9 gives "2.000e6". NaN,
// infinity and negative zero all read "0".
TEST(ScheduleText, NumberText) {
  const std::pair<double, const char*> cases[] = {
      {0.0004, "4.000e-4"},    {1999999.9, "2.000e6"}, {2.0004, "2"},     {2.0006, "2.001"},
      {999999.9996, "1000000"}, {1234567, "1.235e6"},  {0.0005, "5.000e-4"}, {-0.0, "0"},
      {-12, "-12"},            {0.333, "0.333"},       {-1e-3, "-0.001"},
      {std::nan(""), "0"},     {std::numeric_limits<double>::infinity(), "0"}};
  for (const auto& [x, text] : cases) EXPECT_EQ(number_text(x), text) << x;
}

TEST(ScheduleText, CalendarAndClockLabels) {
  constexpr double kHour = 3'600'000;
  struct Case {
    double at;
    TimeKind axis;
    double step;
    const char* text;
  };
  // A step shorter than a day asks for clock times and a step of a day or more for dates. Times
  // before 1970 round downwards: one minute before the epoch is 23:59 on Wed 31 Dec, not a time on
  // 1 Jan.
  const Case cases[] = {
      {1500, TimeKind::Number, 1e9, "1500"},
      {0.25, TimeKind::Number, 0, "0.25"},
      {9.5 * kHour, TimeKind::DateTime, 0.5 * kHour, "09:30"},
      {0, TimeKind::DateTime, 0.5 * kHour, "Thu 1 Jan"},            // midnight on a date axis
      {29'000, TimeKind::LocalDateTime, 0.5 * kHour, "Thu 1 Jan"},  // within half a minute of it
      {0, TimeKind::LocalTime, 0.5 * kHour, "00:00"},
      {-60'000, TimeKind::DateTime, 0.5 * kHour, "23:59"},
      {-60'000, TimeKind::DateTime, kDayMs, "Wed 31 Dec"},
      {(20'150 + 0.4) * kDayMs, TimeKind::Date, 2 * kDayMs, "Mon 3 Mar"},  // 2025-03-03 is day 20150
      // Far beyond any calendar, or not a number at all: the raw value.
      {9.3e18 * kDayMs, TimeKind::DateTime, kDayMs, "8.035e26"},
      {std::numeric_limits<double>::infinity(), TimeKind::Date, kDayMs, "0"},
      {std::nan(""), TimeKind::Time, 60'000, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(time_label(c.at, c.axis, c.step, 0), c.text) << c.at;
  EXPECT_EQ(time_label(8 * kHour, TimeKind::DateTime, kHour, 2 * kHour), "10:00");  // the wall-clock offset
  EXPECT_EQ(date_label(0), "Thu 1 Jan");
  EXPECT_EQ(date_label(-60'000), "Wed 31 Dec");
  // Day 10^12 is still a date; past it, and near 2^63 days, the raw number.
  EXPECT_NE(date_label(1e12 * kDayMs), number_text(1e12 * kDayMs));
  // The limit keeps the day count well inside 64 bits; 2^63 days, tried next with both signs,
  // would not fit a signed integer.
  EXPECT_EQ(date_label(1.1e12 * kDayMs), number_text(1.1e12 * kDayMs));
  EXPECT_EQ(date_label(std::ldexp(1.0, 63) * kDayMs), number_text(std::ldexp(1.0, 63) * kDayMs));
  EXPECT_EQ(date_label(-std::ldexp(1.0, 63) * kDayMs), number_text(-std::ldexp(1.0, 63) * kDayMs));
  EXPECT_EQ(date_label(std::nan("")), "0");
}

TEST(ScheduleText, DurationsAndFields) {
  // The length is rounded to whole minutes before it is split, and parts that are zero are
  // dropped. So 89.5 minutes become 90 and read "1h 30m", 1500 minutes are 1440 + 60 and read "1d
  // 1h", and 29 seconds read "0m".
  const std::pair<double, const char*> minutes[] = {{1500, "1d 1h"}, {90, "1h 30m"}, {1440, "1d"}, {0, "0m"},
                                                    {-5, "-5m"},     {89.5, "1h 30m"}, {0.5, "1m"}, {29.0 / 60, "0m"}};
  for (const auto& [m, text] : minutes) EXPECT_EQ(duration_label(TimeKind::DateTime, m * 60'000), text) << m;
  EXPECT_EQ(duration_label(TimeKind::Number, 2.5), "2.5");
  EXPECT_EQ(duration_label(TimeKind::Time, std::nan("")), "0");
  EXPECT_EQ(duration_label(TimeKind::Time, 1e300), "1.000e300");

  // The whole field has to be one finite number, apart from blanks around it and a single sign.
  // "2x" fails on its tail and "1e400" on overflow. Accepted text is rewritten in the form
  // number_text gives, so "1e6" comes back as "1.000e6".
  const std::pair<const char*, std::optional<std::string>> fields[] = {
      {"2.50", "2.5"}, {" 1e6 ", "1.000e6"}, {"8", "8"}, {"+3", "3"}, {"-0.5", "-0.5"},
      {"", std::nullopt}, {"abc", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt}, {"1e400", std::nullopt},
      {"2x", std::nullopt}, {"+-1", std::nullopt}};
  for (const auto& [text, want] : fields) EXPECT_EQ(number_field_text(text), want) << text;
}

TEST(ScheduleText, TimePointText) {
  // 2024-06-03 is day 19877.
  const double day = 19'877 * kDayMs;
  // 8 × 60 + 5 = 485 minutes into the day, hence 08:05.
  const double at805 = day + (8 * 60 + 5) * 60'000.0;
  EXPECT_EQ(time_point_text({at805, at805, TimeKind::DateTime}), "Mon 3 Jun 2024 08:05");
  EXPECT_EQ(time_point_text({0, at805 + 30'000, TimeKind::DateTime}), "Mon 3 Jun 2024 08:05:30");  // wall clock
  EXPECT_EQ(time_point_text({-60'000, -60'000, TimeKind::LocalDateTime}), "Wed 31 Dec 1969 23:59");
  // A date kind is written without year or time, unlike the date-time kinds above.
  EXPECT_EQ(time_point_text({day, day, TimeKind::Date}), "Mon 3 Jun");
  EXPECT_EQ(time_point_text({-60'000, -60'000, TimeKind::Time}), "23:59");
  EXPECT_EQ(time_point_text(num(2.5)), "2.5");
  EXPECT_EQ(time_point_text({std::ldexp(1.0, 63) * kDayMs, 0, TimeKind::Date}), "Thu 1 Jan");  // wall counts
  const double huge = std::ldexp(1.0, 63) * kDayMs;
  EXPECT_EQ(time_point_text({huge, huge, TimeKind::DateTime}), number_text(huge));
  EXPECT_EQ(time_point_text({-huge, -huge, TimeKind::LocalTime}), number_text(-huge));
}

TEST(ScheduleText, LoadsCountEveryListing) {
  constexpr double h = 3'600'000;
  Schedule s;
  Timeline windowed;
  windowed.units = 2;
  // The reversed third window adds nothing, so the windows total 4 + 6 = 10 hours, and two units
  // make that 20. Items "a" and "b" take 3 + 5 = 8 hours, a share of 8 / 20 = 0.4.
  windowed.windows = std::vector<TimeWindow>{{num(0), num(4 * h)}, {num(10 * h), num(16 * h)}, {num(5), num(1)}};
  Timeline empty_windows;
  empty_windows.windows = std::vector<TimeWindow>{{num(3), num(3)}};
  s.timelines = {windowed, Timeline{}, empty_windows};
  s.items = {{"a", "", {0, 1}, num(0), num(3 * h)}, {"b", "", {0}, num(10 * h), num(15 * h)},
             {"c", "", {1, 1}, num(0), num(h)},      {"back", "", {2}, num(2 * h), num(h)}};
  const auto loads = timeline_loads(s);
  ASSERT_EQ(loads.size(), 3u);
  EXPECT_DOUBLE_EQ(loads[0].busy, 8 * h);
  ASSERT_TRUE(loads[0].share);
  EXPECT_DOUBLE_EQ(*loads[0].share, 0.4);
  // 3 hours from "a", plus one hour for each of the two times "c" names this timeline.
  EXPECT_DOUBLE_EQ(loads[1].busy, 5 * h);  // listed twice by "c"
  EXPECT_FALSE(loads[1].share);            // no windows
  EXPECT_DOUBLE_EQ(loads[2].busy, -h);     // an end before its start subtracts
  EXPECT_FALSE(loads[2].share);            // windows without a positive total
}

TEST(ScheduleExtract, ScheduleValuesWinOverRows) {
  const BoltValue sched = M({{"_schedule", I(1)},
                             {"timelines", L({M({{"key", S("r")}}), S("not a map"), M({{"label", S("")}})})},
                             {"items", L({M({{"start", I(1)}, {"end", I(2)}, {"on", L({I(0), I(7), I(-1), S("0")})},
                                             {"task", S("t")}})})}});
  const std::vector<std::string> columns = {"schedule", "start", "end"};
  // Both rows also hold start and end values that would make a schedule by themselves. Once a
  // marked value is found in a cell, the rows are no longer read that way.
  const std::vector<Row> rows = {{sched, I(1), I(2)}, {BoltValue::null(), I(3), I(4)}};
  const ScheduleSet set = schedule_rows(columns, rows);
  ASSERT_EQ(set.schedules.size(), 1u);
  const Schedule& s = set.schedules[0];
  EXPECT_EQ(s.title, "Row 1.schedule");
  EXPECT_TRUE(s.from_value);
  // The entry that is not a map still takes its place as "Timeline 2". Dropping it would shift the
  // indexes that items use to name their timelines.
  EXPECT_EQ(titles(s), (std::vector<std::string>{"r", "Timeline 2", "Timeline 3"}));
  ASSERT_EQ(s.items.size(), 1u);
  // Of the four entries only the integer 0 is a valid index here: 7 is past the end, -1 is below
  // the start and "0" is text.
  EXPECT_EQ(s.items[0].timelines, (std::vector<std::size_t>{0}));
  EXPECT_EQ(s.items[0].label, "t");
  EXPECT_EQ(s.items[0].task_key, "t");
}

TEST(ScheduleExtract, SearchPathsAndDepth) {
  const BoltValue sched = M({{"_schedule", I(1)}});
  // The marker has to be an integer, so this map is not a schedule itself, but the search still
  // goes into it and finds the one under "inner".
  const BoltValue not_marked = M({{"_schedule", F(1.0)}, {"inner", sched}});
  const std::vector<Row> rows = {{S("x")}, {M({{"plan", M({{"variants", L({S("a"), sched})}})}}), not_marked, sched}};
  const ScheduleSet set = schedule_rows({"c", "d"}, rows);
  ASSERT_EQ(set.schedules.size(), 3u);
  // The title is the path to the value: rows count from 1, list positions from 0.
  EXPECT_EQ(set.schedules[0].title, "Row 2.c.plan.variants[1]");
  EXPECT_EQ(set.schedules[1].title, "Row 2.d.inner");
  EXPECT_EQ(set.schedules[2].title, "Row 2.2");  // a cell past the named columns

  const ScheduleSet deep = extract(load("depth_32_33.json"));
  ASSERT_EQ(deep.schedules.size(), 1u);
  EXPECT_EQ(deep.schedules[0].items.at(0).label, "found");

  // Every value searched counts, scalars too: a list cell and its n items
  // are n + 1 visits, and a map after 200,001 of them is not looked at.
  for (const std::size_t n : {199'999u, 200'000u}) {
    // With 199,999 items the list accounts for 200,000 visits, and the map in the next cell is the
    // 200,001st and still read. One item more pushes it past the limit.
    const std::vector<Row> many = {{L(BoltValue::List(n, I(0))), sched}};
    EXPECT_EQ(schedule_rows({"a", "b"}, many).schedules.size(), n == 199'999u ? 1u : 0u) << n;
  }
}

TEST(ScheduleExtract, ProcedureRows) {
  const ScheduleSet set = extract(load("procedure_rows.json"));
  ASSERT_EQ(set.schedules.size(), 1u);
  const Schedule& s = set.schedules[0];
  EXPECT_EQ(s.title, "Rows \u00b7 start \u2192 end by resources");
  // Lanes are sorted by title, while an item keeps its resources in the order the row listed them.
  // That is why "cut" points at saw, index 2, before bench, index 1.
  EXPECT_EQ(titles(s), (std::vector<std::string>{"[]", "bench", "saw"}));
  ASSERT_EQ(s.items.size(), 3u);
  EXPECT_EQ(s.items[0].label, "cut");
  EXPECT_EQ(s.items[0].timelines, (std::vector<std::size_t>{2, 1}));  // renumbered after the lane sort
  EXPECT_EQ(s.items[1].timelines, (std::vector<std::size_t>{1}));
  EXPECT_EQ(s.items[2].timelines, (std::vector<std::size_t>{0}));     // an empty list is itself a lane value
  EXPECT_EQ(s.unassigned, (std::vector<UnassignedTask>{{"paint", "NoFittingWindow"}, {"pack", ""}}));
  EXPECT_TRUE(set.notes.empty());
}

TEST(ScheduleExtract, ColumnRoles) {
  struct Case {
    std::vector<std::string> columns;
    const char* title;        // empty: no schedule
    const char* first_lane;   // of the single row
    const char* label;
  };
  // Start and end have to come as a matching pair, so startTime with end makes no schedule. Names
  // match whatever their case, as START and Finish show. resourceId is not taken as a lane, which
  // leaves the single lane "All". With two Lane columns the first gives the lane and the second
  // the label.
  const Case cases[] = {
      {{"taskId", "resourceId", "start", "end", "drift", "travelTime", "unassignedReason"}, "Rows \u00b7 start \u2192 end",
       "All", "v0"},
      {{"startsAt", "endsAt", "room"}, "Rows \u00b7 startsAt \u2192 endsAt by room", "v2", ""},
      {{"plannedStart", "plannedEnd", "name"}, "Rows \u00b7 plannedStart \u2192 plannedEnd", "All", "v2"},
      {{"startTime", "end"}, "", "", ""},
      {{"START", "Finish", "Lane", "Lane"}, "Rows \u00b7 START \u2192 Finish by Lane", "v2", "v3"},
      {{"from", "to"}, "Rows \u00b7 from \u2192 to", "All", ""},
  };
  for (const auto& c : cases) {
    Row row;
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
      const auto& n = c.columns[i];
      const bool time = n == "start" || n == "end" || n == "startsAt" || n == "endsAt" || n == "plannedStart" ||
                        n == "plannedEnd" || n == "START" || n == "Finish" || n == "from" || n == "to" || n == "startTime";
      // Each cell is filled from its own column number, so an expected "v2" shows that the third
      // column was the one chosen.
      row.push_back(time ? I(static_cast<std::int64_t>(i)) : S(fmt::format("v{}", i)));
    }
    const ScheduleSet set = schedule_rows(c.columns, {row});
    if (std::string_view(c.title).empty()) {
      EXPECT_TRUE(set.schedules.empty()) << c.columns[0];
      continue;
    }
    ASSERT_EQ(set.schedules.size(), 1u) << c.title;
    EXPECT_EQ(set.schedules[0].title, c.title);
    EXPECT_EQ(set.schedules[0].timelines.at(0).title, c.first_lane) << c.title;
    EXPECT_EQ(set.schedules[0].items.at(0).label, c.label) << c.title;
  }
}

TEST(ScheduleExtract, LaneOrderMissingLanesAndDroppedRows) {
  const std::vector<std::string> columns = {"label", "start", "end", "lane"};
  const std::vector<Row> rows = {
      {S("a"), I(0), I(1), S("Lane 10")}, {S("b"), I(0), I(1), S("lane 2")},  {S("c"), I(0), I(1), S("Lane 2")},
      {S("d"), I(0), I(1), BoltValue::null()}, {S("e"), I(0), I(1), L({BoltValue::null(), S("a01")})},
      {S("f"), I(0), I(1), S("a1")},      {S("g"), S("soon"), I(1), S("x")},  {S("h"), I(0), BoltValue::null(), S("x")},
      {S("i"), I(0)}};
  const ScheduleSet set = schedule_rows(columns, rows);
  ASSERT_EQ(set.schedules.size(), 1u);
  const Schedule& s = set.schedules[0];
  // 'a01' and 'a1' are equal and keep their first-met order; "(none)" is the
  // missing lane, "" the Null element of a list.
  EXPECT_EQ(titles(s), (std::vector<std::string>{"", "(none)", "a01", "a1", "lane 2", "Lane 2", "Lane 10"}));
  // Row g has text for a start, h has a null end, and i stops before its end column. The other six
  // stay, with e on two lanes because its cell is a list.
  EXPECT_EQ(s.items.size(), 6u);  // g, h and i vanish without a note
  EXPECT_TRUE(s.unassigned.empty());
  EXPECT_TRUE(set.notes.empty());
  EXPECT_EQ(natural_compare("a01", "a1"), std::strong_ordering::equal);
}

TEST(ScheduleExtract, RowAndLaneLimits) {
  const ScheduleSet set = extract(load("rows_25000_lanes_2500.json"));
  ASSERT_EQ(set.schedules.size(), 1u);
  const Schedule& s = set.schedules[0];
  EXPECT_EQ(s.items.size(), 20'000u);
  EXPECT_EQ(s.timelines.size(), 2'000u);
  // This is the whole list of notes, so the lanes refused past 2,000 are not reported.
  EXPECT_EQ(set.notes, (std::vector<std::string>{"Showing the first 20000 of 25000 rows"}));
  // Row 2000 wants lane 'L2000', which is refused: its bar has no lane; row
  // 2500 is back on 'L0'.
  EXPECT_TRUE(s.items[2000].timelines.empty());
  ASSERT_EQ(s.items[2500].timelines.size(), 1u);
  // Looked up through the item's index, because the sort gives lanes positions that differ from
  // the order they were met in.
  EXPECT_EQ(s.timelines[s.items[2500].timelines[0]].title, "L0");
}

TEST(ScheduleExtract, KindsAndNotes) {
  const ScheduleSet mixed = extract(load("mixed_kinds.json"));
  ASSERT_EQ(mixed.schedules.size(), 1u);
  // Mixing numbers with temporal values falls back to a number axis and leaves a note, rather than
  // giving up the schedule.
  EXPECT_EQ(mixed.schedules[0].axis, TimeKind::Number);
  EXPECT_EQ(mixed.notes, (std::vector<std::string>{"Rows \u00b7 start \u2192 end: numbers and temporal values are mixed"}));

  const BoltValue sched =
      M({{"_schedule", I(1)},
         {"items", L({M({{"start", I(1)}}), M({{"end", I(2)}}), M({{"end", I(3)}}), S("x"),
                      M({{"start", Date(1)}, {"end", Date(2)}, {"label", S("d")}})})}});
  const ScheduleSet set = schedule_rows({"s"}, {{sched}});
  ASSERT_EQ(set.schedules.size(), 1u);
  // The axis kind comes from the item that was kept. The plain numbers in the skipped items
  // neither set it nor count as a mixture.
  EXPECT_EQ(set.schedules[0].axis, TimeKind::Date);
  const std::string skipped = "Row 1.s: an item without a start and end was skipped";
  // One note for each skipped entry, repeated even when the text is the same: three maps lacking
  // an end or a start, and one string.
  EXPECT_EQ(set.notes, (std::vector<std::string>{skipped, skipped, skipped, skipped}));
}

TEST(ScheduleExtract, TimelineFieldsAndObjective) {
  const BoltValue sched = M({{"_schedule", I(1)},
                             {"timelines", L({M({{"key", S("a")}, {"units", F(0.5)}}), M({{"key", S("b")}, {"units", F(3.9)}}),
                                              M({{"key", S("c")}, {"units", S("2")}, {"kind", S("participant")}}),
                                              M({{"key", S("d")}, {"units", I(1LL << 40)}, {"windows", L({})}}),
                                              M({{"key", S("e")},
                                                 {"windows", L({L({I(0), I(5)}), M({{"start", I(6)}, {"end", I(9)}}),
                                                                L({I(1)}), M({{"start", I(1)}})})}})})}});
  const ScheduleSet set = schedule_rows({"s"}, {{sched}});
  ASSERT_EQ(set.schedules.size(), 1u);
  const auto& tl = set.schedules[0].timelines;
  ASSERT_EQ(tl.size(), 5u);
  // Units are whole and at least 1: 0.5 is raised to 1 and 3.9 is cut to 3. Text counts as no
  // number and gives 1, and 2^40 is held at the largest 32-bit value.
  EXPECT_EQ(tl[0].units, 1u);
  EXPECT_EQ(tl[1].units, 3u);
  EXPECT_EQ(tl[2].units, 1u);
  EXPECT_TRUE(tl[2].participant);
  EXPECT_EQ(tl[3].units, 4'294'967'295u);
  ASSERT_TRUE(tl[3].windows);
  // An empty list of windows is kept as such and differs from having none given, which leaves the
  // optional unset.
  EXPECT_TRUE(tl[3].windows->empty());
  EXPECT_FALSE(tl[0].windows);
  ASSERT_TRUE(tl[4].windows);
  // A window may be a pair or a map with start and end. The one-element list and the map without
  // an end are dropped.
  EXPECT_EQ(tl[4].windows->size(), 2u);

  const ScheduleSet obj = extract(load("objective_order.json"));
  ASSERT_EQ(obj.schedules.size(), 1u);
  std::vector<std::string> names;
  for (const auto& t : obj.schedules[0].objective) names.push_back(t.name);
  // Terms with a known place come first in that fixed order; "aa" would lead the list if it were
  // sorted by name.
  EXPECT_EQ(names, (std::vector<std::string>{"violations", "travel", "cost", "aa", "extra"}));
}

// The documents the scheduling procedures return in their schedule column:
// timelines with windows, items on them, the unassigned task and the
// objective; a participant the procedure leaves without a label is titled
// by its key.
TEST(ScheduleExtract, SolveDocuments) {
  const ScheduleSet set = extract(load("solve_stats_documents.json"));
  EXPECT_TRUE(set.notes.empty());
  ASSERT_EQ(set.schedules.size(), 2u);
  const Schedule& first = set.schedules[0];
  EXPECT_EQ(first.title, "Row 1.schedule");
  EXPECT_TRUE(first.from_value);
  EXPECT_EQ(first.axis, TimeKind::Number);
  EXPECT_EQ(titles(first), (std::vector<std::string>{"r1", "r2"}));
  // A resource given as a map has that map as compact JSON for its key, while its title is just
  // the name.
  EXPECT_EQ(first.timelines[0].key, R"({"end":480,"name":"r1","start":0})");
  ASSERT_TRUE(first.timelines[1].windows);
  EXPECT_EQ(*first.timelines[1].windows, (std::vector<TimeWindow>{{num(0), num(240)}, {num(300), num(480)}}));
  ASSERT_EQ(first.items.size(), 3u);
  // Task c needs two resources, so it is one item on timelines 0 and 1. It starts at its earliest
  // time, 100, and lasts 90.
  EXPECT_EQ(first.items[2], (ScheduleItem{"c", R"({"duration":90,"earliest":100,"name":"c","required":2})", {0, 1},
                                          num(100), num(190)}));
  EXPECT_EQ(first.unassigned, (std::vector<UnassignedTask>{{"d", "NoFittingWindow"}}));
  std::vector<std::string> names;
  for (const auto& t : first.objective) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"violations", "unassigned", "stability", "penalty", "drift", "travel",
                                             "cost", "affinity", "workload"}));
  const auto loads = timeline_loads(first);
  ASSERT_TRUE(loads[0].share && loads[1].share);
  EXPECT_EQ(load_share_text(*loads[0].share), "25%");  // 30 + 90 of 480
  EXPECT_EQ(load_share_text(*loads[1].share), "36%");  // 60 + 90 of 240 + 180

  const Schedule& second = set.schedules[1];
  EXPECT_EQ(titles(second), (std::vector<std::string>{"#room", "ann"}));
  EXPECT_FALSE(second.timelines[0].windows);  // null: always available
  EXPECT_TRUE(second.timelines[1].participant);
  EXPECT_EQ(visible_timelines(second, LaneGrouping::Participants), (std::vector<std::size_t>{1}));
}

TEST(ScheduleExtract, KeyTexts) {
  // 2^53 + 1 is the first whole number a double cannot hold. If ids passed through a double on the
  // way to text, it and 2^53 would share a key and two rooms would merge into one lane.
  const double big = std::ldexp(1.0, 53);
  EXPECT_EQ(timeline_key_text(Node(I((1LL << 53) + 1), "x")), "#9007199254740993");
  EXPECT_NE(timeline_key_text(Node(I((1LL << 53) + 1), "x")), timeline_key_text(Node(I(1LL << 53), "x")));
  EXPECT_EQ(timeline_key_text(Node(F(big), "x")), "#9007199254740992");
  EXPECT_EQ(timeline_key_text(Node(F(1e20), "x")), "#100000000000000000000");
  // An id that is NaN or absent is written as -1.
  EXPECT_EQ(timeline_key_text(Node(F(std::nan("")), "x")), "#-1");
  EXPECT_EQ(timeline_key_text(BoltValue::structure('N', {})), "#-1");
  EXPECT_EQ(timeline_key_text(M({{"a", I(1)}, {"b", L({S("x")})}})), R"({"a":1,"b":["x"]})");
  EXPECT_EQ(timeline_key_text(S("r1")), "r1");
  const BoltValue n = I(1234567);
  // Plain numbers used as task keys go through the display form, so 1234567 is shortened, while
  // node ids keep all their digits.
  EXPECT_EQ(task_key_text(&n), "1.235e6");
  const BoltValue inf = F(std::numeric_limits<double>::infinity());
  EXPECT_EQ(task_key_text(&inf), "0");
  const BoltValue null;
  EXPECT_EQ(task_key_text(&null), "");
  EXPECT_EQ(task_key_text(nullptr), "");
  const BoltValue node = Node(I((1LL << 53) + 1), "x");
  EXPECT_EQ(task_key_text(&node), "#9007199254740993");

  // Two nodes past 2^53 stay two lanes.
  const std::vector<Row> rows = {{I(0), I(1), Node(I((1LL << 53) + 1), "x")}, {I(0), I(1), Node(I(1LL << 53), "x")}};
  const ScheduleSet set = schedule_rows({"start", "end", "room"}, rows);
  ASSERT_EQ(set.schedules.size(), 1u);
  EXPECT_EQ(set.schedules[0].timelines.size(), 2u);
}

TEST(ScheduleView, StateResetsOnNewGeneration) {
  ScheduleViewStates states;
  // Creates the state for tab 7 if there is none, and returns a reference into the map. The
  // assignment below therefore changes the stored state.
  ScheduleViewState& s = schedule_view_state(states, 7, 3);
  ScheduleViewState fresh;
  fresh.generation = 3;
  EXPECT_EQ(s, fresh);
  s = {3, 1, LaneGrouping::Participants, BarColouring::FirstTimeline, ViewRange{1, 2}, 4};
  EXPECT_EQ(schedule_view_state(states, 7, 3).pick, 4u);
  // A new generation returns the second field to 0 and the grouping to Resources, and clears the
  // range and the pick, which would refer to the old result. The colouring expected is the one
  // that was set before.
  EXPECT_EQ(schedule_view_state(states, 7, 4),
            (ScheduleViewState{4, 0, LaneGrouping::Resources, BarColouring::FirstTimeline, std::nullopt, std::nullopt}));
}

TEST(ScheduleView, GroupingExtentAndUnassigned) {
  Timeline res, part;
  part.participant = true;
  Schedule all_part;
  all_part.timelines = {part, part};
  Schedule all_res;
  all_res.timelines = {res};
  Schedule both;
  both.timelines = {part, res, part};
  // A grouping that would leave no lanes to show is replaced: participants alone cannot be grouped
  // by resources, and resources alone cannot be grouped by participants.
  EXPECT_EQ(normalised_grouping(all_part, LaneGrouping::Resources), LaneGrouping::AllTimelines);
  EXPECT_EQ(normalised_grouping(Schedule{}, LaneGrouping::Participants), LaneGrouping::AllTimelines);
  EXPECT_EQ(normalised_grouping(all_res, LaneGrouping::Participants), LaneGrouping::Resources);
  EXPECT_EQ(normalised_grouping(both, LaneGrouping::Participants), LaneGrouping::Participants);
  EXPECT_EQ(visible_timelines(both, LaneGrouping::Participants), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(visible_timelines(both, LaneGrouping::Resources), (std::vector<std::size_t>{1}));
  EXPECT_EQ(visible_timelines(both, LaneGrouping::AllTimelines), (std::vector<std::size_t>{0, 1, 2}));

  Schedule instant;
  instant.axis = TimeKind::DateTime;
  const TimePoint t{5e11, 5e11, TimeKind::DateTime};
  instant.items = {{"a", "", {}, t, t}, {"b", "", {}, t, t}};
  const ViewRange r = fitted_range(instant);
  EXPECT_DOUBLE_EQ(r.end - r.start, 3'744'000);
  instant.axis = TimeKind::Number;
  instant.items = {{"a", "", {}, num(5), num(5)}};
  EXPECT_DOUBLE_EQ(fitted_range(instant).end - fitted_range(instant).start, 1.04);
  EXPECT_EQ(fitted_range(Schedule{}), (ViewRange{-0.02, 1.02}));
  Schedule windows;
  Timeline w;
  w.windows = std::vector<TimeWindow>{{num(-10), num(std::nan(""))}, {num(std::nan("")), num(30)}};
  windows.timelines = {w};
  windows.items = {{"a", "", {}, num(0), num(10)}};
  // NaN edges are passed over one by one, not window by window: -10 comes from the window whose
  // end is NaN and 30 from the one whose start is.
  EXPECT_EQ(schedule_extent(windows), (std::pair<double, double>{-10, 30}));

  Schedule un;
  // 41 tasks, one more than a group lists. The text stops at t39 with an ellipsis; with the last
  // one removed, all 40 fit and there is no mark.
  for (int i = 0; i < 41; ++i) un.unassigned.push_back({fmt::format("t{}", i), "NoFittingWindow"});
  un.unassigned.push_back({"x", ""});
  un.unassigned.push_back({"y", "EmptyTaskWindow"});
  const auto groups = unassigned_groups(un);
  ASSERT_EQ(groups.size(), 3u);
  // Groups are ordered by reason, not by which came first, and an empty reason is shown as
  // "Unplaced".
  EXPECT_EQ(groups[0].reason, "EmptyTaskWindow");
  EXPECT_EQ(groups[1].reason, "NoFittingWindow");
  EXPECT_EQ(groups[2].reason, "Unplaced");
  const std::string text = unassigned_group_text(groups[1]);
  EXPECT_TRUE(text.ends_with("t39 \u2026")) << text;
  UnassignedGroup forty = groups[1];
  forty.task_ids.pop_back();
  EXPECT_TRUE(unassigned_group_text(forty).ends_with("t38, t39")) << unassigned_group_text(forty);
}

TEST(ScheduleLanes, SubRowPacking) {
  Schedule s;
  Timeline three;
  three.units = 3;
  Timeline eight;
  eight.units = 8;
  s.timelines = {three, Timeline{}, eight};
  // Four items overlapping on lane 0, then one after them all; same starts
  // keep schedule order.
  s.items = {{"a", "", {0}, num(0), num(10)}, {"b", "", {0}, num(0), num(10)}, {"c", "", {0}, num(1), num(10)},
             {"d", "", {0}, num(2), num(10)}, {"e", "", {0}, num(10), num(12)}, {"f", "", {1}, num(5), num(5)},
             {"g", "", {2}, num(0), num(1)}, {"off", "", {0}, num(200), num(300)}};
  // The plot is 100 wide for a time range of 0 to 100, so one unit of time is one pixel. Each of
  // the three lanes is 26 high.
  const PlotRect plot{170, 28, 270, 28 + 3 * 26};
  const auto bars = layout_schedule_bars(s, {0, 1, 2}, plot, 0, 100);
  ASSERT_EQ(bars.size(), 7u);  // "off" lies past the plot's right edge
  const float h3 = 20.0f / 3;
  // The expected top: the plot's top at 28, 26 for each lane above, an inset of 3, then the
  // sub-rows above. The 20 left inside a lane is shared among its sub-rows, so three units give 20
  // / 3 each.
  const auto top = [&](std::size_t row, float h, std::size_t sub) { return 28 + 26.0f * row + 3 + h * sub; };
  // By start: a, b, g (0), c (1), d (2), f (5), e (10).
  std::vector<std::size_t> order;
  for (const auto& b : bars) order.push_back(b.item);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 6, 2, 3, 5, 4}));
  EXPECT_FLOAT_EQ(bars[0].top, top(0, h3, 0));
  EXPECT_FLOAT_EQ(bars[1].top, top(0, h3, 1));
  EXPECT_FLOAT_EQ(bars[3].top, top(0, h3, 2));
  EXPECT_FLOAT_EQ(bars[4].top, top(0, h3, 2));  // a fourth shares the last sub-row
  // A bar is one pixel shorter than its sub-row, which keeps stacked bars apart.
  EXPECT_NEAR(bars[4].bottom - bars[4].top, h3 - 1, 1e-4);
  EXPECT_NEAR(bars[2].top, top(2, 20.0f / 6, 0), 1e-4);  // 8 units: 6 sub-rows
  EXPECT_NEAR(bars[2].bottom - bars[2].top, 20.0f / 6 - 1, 1e-4);
  // This is the bar of item "f"; the item labelled "e" is placed last, at bars[6].
  const BarPlacement& e = bars[5];
  EXPECT_FLOAT_EQ(e.right - e.left, 2);  // no length: 2 wide
  EXPECT_FLOAT_EQ(e.bottom - e.top, 19);
  EXPECT_FLOAT_EQ(bars[6].top, top(0, h3, 0));  // "e" reuses the first sub-row that has ended
  EXPECT_EQ(layout_schedule_bars(s, {1}, plot, 0, 100).size(), 1u);

  // Picking searches from the last drawn, with a margin for clicks.
  EXPECT_EQ(placement_at(bars, e.left - 1, e.top, 1), 5u);
  // One pixel left of the bar hits it with a margin of 1 and misses with none. A NaN position hits
  // nothing.
  EXPECT_EQ(placement_at(bars, e.left - 1, e.top, 0), std::nullopt);
  EXPECT_EQ(placement_at(bars, std::nanf(""), e.top, 1), std::nullopt);
}

TEST(ScheduleLanes, AxisTicks) {
  constexpr double h = 3'600'000;
  // The third argument is how many steps are wanted: 10 hours over 5 gives 2 hours exactly.
  const AxisTicks t = axis_ticks(0, 10 * h, 550.0 / 110, TimeKind::DateTime, 0);
  EXPECT_EQ(t.step, 2 * h);
  EXPECT_EQ(t.ticks, (std::vector<double>{0, 2 * h, 4 * h, 6 * h, 8 * h, 10 * h}));
  EXPECT_EQ(axis_ticks(0, 10, 5, TimeKind::Number, 0).step, 2);
  // 10 / 4 = 2.5 is not a round step, so the next one up, 5, is used. A wanted count of 0 is
  // treated as 1 in the line after.
  EXPECT_EQ(axis_ticks(0, 10, 4, TimeKind::Number, 0).step, 5);
  EXPECT_EQ(axis_ticks(0, 10, 0, TimeKind::Number, 0).step, 10);
  // The longest time step is 365 days, however long the range, and the shortest is one minute, as
  // the next check shows.
  EXPECT_EQ(axis_ticks(0, 1e15, 1, TimeKind::Date, 0).step, 31'536'000'000.0);
  EXPECT_EQ(axis_ticks(0, 50, 1, TimeKind::Time, 0).step, 60'000);
  // Ticks fall on the wall clock: with a +1 h offset the first is at 23:00 UTC.
  const AxisTicks off = axis_ticks(-1.5 * h, 3 * h, 2, TimeKind::DateTime, h);
  // 4.5 hours over 2 gives 2.25, which goes up to 3. On the wall clock the range runs from -0.5 h
  // to 4 h and holds the multiples 0 and 3 h, which are -1 h and 2 h before the offset is added.
  EXPECT_EQ(off.step, 3 * h);
  EXPECT_EQ(off.ticks, (std::vector<double>{-h, 2 * h}));
  // A billion ticks were asked for; the list stops at 400. The next two checks cover a range
  // without length at a huge value and a NaN start, where stepping could otherwise go on without
  // progress.
  EXPECT_EQ(axis_ticks(0, 1e9, 1e9, TimeKind::Number, 0).ticks.size(), 400u);
  EXPECT_TRUE(axis_ticks(1e300, 1e300, 1, TimeKind::Number, 0).ticks.size() <= 1);
  EXPECT_TRUE(axis_ticks(std::nan(""), 1, 1, TimeKind::DateTime, 0).ticks.empty());
}

TEST(ScheduleLanes, ColoursAndTexts) {
  // The hash is 32-bit FNV-1a taken over UTF-16 units, with wrap-around on overflow.
  EXPECT_EQ(colour_hash("0"), 890'022'063u);
  Schedule s;
  s.timelines = {Timeline{}, Timeline{}};
  s.items = {{"", "", {1}, num(0), num(1)}, {"cut", "", {}, num(0), num(1)}, {"cut", "", {0}, num(0), num(1)}};
  // An item without a label is coloured by its index as text, so unnamed items do not all share
  // one colour. The two "cut" items share theirs although one has no timeline.
  EXPECT_EQ(colour_key(s, 0, BarColouring::Task), "0");
  EXPECT_EQ(bar_colour(s, 0, BarColouring::Task), kBarColours[3]);
  EXPECT_EQ(bar_colour(s, 1, BarColouring::Task), bar_colour(s, 2, BarColouring::Task));
  EXPECT_EQ(colour_key(s, 0, BarColouring::FirstTimeline), "1");
  EXPECT_EQ(colour_key(s, 1, BarColouring::FirstTimeline), "");
  // Outside the BMP a character is two UTF-16 units.
  EXPECT_EQ(colour_hash("\U0001F600"), ((((2'166'136'261u ^ 0xD83Du) * 16'777'619u) ^ 0xDE00u) * 16'777'619u));

  // Each channel, alpha included, is scaled and rounded to the nearest whole: 255 × 0.85 = 216.75
  // becomes 217. Results above 255 are held there.
  EXPECT_EQ(scale_colour({20, 213, 197, 255}, 0.85f), (Rgba{17, 181, 167, 217}));
  EXPECT_EQ(scale_colour({255, 255, 255, 255}, 2.0f), (Rgba{255, 255, 255, 255}));

  Timeline t;
  t.title = "abcdefghijklmnopq\u00e9s";  // 19 characters
  t.units = 2;
  // The name is cut to 18 characters and the ellipsis and unit count are added after that. One
  // unit shows no count.
  EXPECT_EQ(lane_name_text(t), "abcdefghijklmnopq\u00e9\u2026 \u00d72");
  t.title = "abcdefghijklmnopq\u00e9";
  t.units = 1;
  EXPECT_EQ(lane_name_text(t), "abcdefghijklmnopq\u00e9");
  // Room for 4 characters: a longer label keeps 3 and "…", cut at code points.
  EXPECT_EQ(bar_label_text("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 8 + 6.2f * 4 + 0.1f), "\u00e9\u00e9\u00e9\u2026");
  EXPECT_EQ(bar_label_text("abcd", 8 + 6.2f * 4 + 0.1f), "abcd");
  EXPECT_EQ(bar_label_text("abc", 1e30f), "abc");
  // Even a bar with no width gets one character and the mark.
  EXPECT_EQ(bar_label_text("abc", 0), "a\u2026");
  // 12.5 rounds up to 13, where plain formatting would give the even 12. A tiny negative share
  // reads "0%" without a minus sign.
  EXPECT_EQ(load_share_text(0.125), "13%");
  EXPECT_EQ(load_share_text(-0.001), "0%");
  EXPECT_EQ(load_share_text(1e300), fmt::format("{:.0f}%", 1e302));
}

TEST(ScheduleLanes, ZoomLimitsAndAnchor) {
  // The span may shrink to 1/20,000 of the full extent and grow to 50 times it, both limits
  // included.
  EXPECT_TRUE(zoom_span_allowed(100, 100.0 / 20'000));
  EXPECT_FALSE(zoom_span_allowed(100, 100.0 / 20'001));
  EXPECT_TRUE(zoom_span_allowed(100, 5000));
  EXPECT_FALSE(zoom_span_allowed(100, 5001));
  // The last argument is the point that stays fixed, as a fraction of the range. At 0 the start
  // stays at 10; at 0.5 the middle, 15, stays and a span of 20 reaches from 5 to 25; at 1 the end
  // stays at 20.
  EXPECT_EQ(zoomed_about({10, 20}, 5, 0), (ViewRange{10, 15}));
  EXPECT_EQ(zoomed_about({10, 20}, 20, 0.5), (ViewRange{5, 25}));
  EXPECT_EQ(zoomed_about({10, 20}, 20, 1), (ViewRange{0, 20}));
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
