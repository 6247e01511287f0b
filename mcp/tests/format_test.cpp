/*
 * Pins the exact text that driver values, dates and times, query rows and plan lines take when
 * they are prepared as JSON. Values go through format_value and then compact, and the result is
 * compared with literal strings, so a change in key order, padding or wording fails here. The row
 * tests add a byte budget taken from McpConfig and check which rows stay and which note explains
 * the cut. The tests share no state, and small builders supply their lists and results.
 */
#include "format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qdb::mcp {
namespace QDB_FILE_LOCAL {

using namespace driver;

std::string rendered(const ClientValue& v, bool vectors = false) { return compact(format_value(v, {vectors})); }

// Gives 0, 1, 2 and so on as integers, or 0.5, 1.5, 2.5 as floats. Halves are exact in binary, so
// no rounding noise gets into the text.
ClientList numbers(int n, bool floats) {
  ClientList out;
  for (int i = 0; i < n; ++i) out.push_back(floats ? ClientValue(i + 0.5) : ClientValue(std::int64_t{i}));
  return out;
}

TEST(FormatValue, EachKindHasItsForm) {
  const double inf = std::numeric_limits<double>::infinity();
  // Each appended pair of bytes is one UTF-8 character, so u4000 holds 4000 characters in 8000
  // bytes. It has to come back whole, which shows that the cut at 4000 counts characters, not
  // bytes.
  std::string u4000, u5000;
  for (int i = 0; i < 4000; ++i) u4000 += "\xC3\xA9";
  for (int i = 0; i < 5000; ++i) u5000 += "\xC3\xA9";
  // Forty items is past the length of 32 at which a list of numbers is omitted, but the one string
  // means it is no vector, so it must be written in full even without the vectors option.
  ClientList mixed = numbers(39, false);
  mixed.push_back(ClientValue::from_str("x"));
  struct Case {
    ClientValue value;
    std::string json;
  };
  // The pairs sit on both sides of the limits: 4000 characters stay and 4001 lose one, 31 numbers
  // are listed and 32 are replaced by a placeholder, also inside nested maps. A node property
  // named _id replaces the node's own id 7 but keeps its first place. The seconds of a DateTime
  // are printed as they stand: 86399 with offset 3600 gives 23:59:59+01:00, with no shift by the
  // hour.
  const Case cases[] = {
      {ClientValue(), "null"},
      {true, "true"},
      {-5, "-5"},
      {1.5, "1.5"},
      {std::nan(""), R"("NaN")"},
      {inf, R"("inf")"},
      {-inf, R"("-inf")"},
      {ClientValue::from_str(std::string(4000, 'a')), "\"" + std::string(4000, 'a') + "\""},
      {ClientValue::from_str(std::string(4001, 'a')), "\"" + std::string(4000, 'a') + "\u2026 <1 more characters>\""},
      {ClientValue::from_str(u4000), "\"" + u4000 + "\""},
      {ClientValue::from_str(u5000), "\"" + u4000 + "\u2026 <1000 more characters>\""},
      {ClientValue::Bytes{}, R"("<0 bytes>")"},
      {ClientValue::Bytes(70), R"("<70 bytes>")"},
      {numbers(32, true), R"("<vector of 32 numbers omitted; set include_vectors to return it>")"},
      {numbers(31, false), compact(Json(std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}))},
      {mixed, compact(format_value(mixed, {true}))},
      {ClientMap{{"b", numbers(40, false)}, {"a", ClientMap{{"v", numbers(32, true)}}}},
       R"({"a":{"v":"<vector of 32 numbers omitted; set include_vectors to return it>"},)"
       R"("b":"<vector of 40 numbers omitted; set include_vectors to return it>"})"},
      {ClientStruct{0x7F, {}}, R"("<structure 0x7F>")"},
      {ClientStruct{0x05, {}}, R"("<structure 0x05>")"},
      {Spatial{"geography", "XY", "greatCircle", ClientValue::Bytes(21), 4326},
       R"({"spatial":"geography","srid":4326,"layout":"XY",)"
       R"("wkb":"<21 bytes; use a spatial function such as spatial.asWKT() to read it>"})"},
      {Node{7, {ClientValue::from_str("A")}, {{"name", ClientValue::from_str("n")}, {"_id", ClientValue::from_str("mine")}}},
       R"({"_id":"mine","_labels":["A"],"name":"n"})"},
      {Relationship{1, 2, 3, "R", {{"w", 1}}}, R"({"_id":1,"_type":"R","_start":2,"_end":3,"w":1})"},
      {UnboundRelationship{1, "R", {}}, R"({"_id":1,"_type":"R"})"},
      {Path{{Node{1, {}, {}}}, {UnboundRelationship{2, "R", {}}}, {1, 1}},
       R"({"nodes":[{"_id":1,"_labels":[]}],"relationships":[{"_id":2,"_type":"R"}]})"},
      {Point2D{7203, 1, std::nan("")}, R"({"srid":7203,"x":1.0,"y":"NaN"})"},
      {Point3D{4979, 1, 2, -inf}, R"({"srid":4979,"x":1.0,"y":2.0,"z":"-inf"})"},
      {Time{0, 0}, R"("00:00:00Z")"},
      {Time{1, -5400}, R"("00:00:00.000000001-01:30")"},
      {DateTimeZoneId{0, 500'000'000, "Europe/Berlin"}, R"("1970-01-01T00:00:00.5[Europe/Berlin]")"},
      {DateTime{86399, 0, 3600}, R"("1970-01-01T23:59:59+01:00")"},
      {LocalDateTime{-1, 0}, R"("1969-12-31T23:59:59")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rendered(c.value), c.json) << c.json.substr(0, 60);
    // compact_size must equal the byte length of the text, so a two-byte character counts as two.
    // The messages are cut to 60 bytes because some cases run to thousands.
    EXPECT_EQ(compact_size(format_value(c.value, {})), c.json.size()) << c.json.substr(0, 60);
  }
  // The measure agrees with the writer on escapes and number forms too.
  const Json odd = {{"q\"\\\b\f\n\r\t\x01\x7F", {1e300, -1e-7, 0.1, 100.0, -0.0, std::uint64_t{18446744073709551615u},
                                                       std::int64_t{-9223372036854775807 - 1}, nullptr, false, Json::object(), Json::array()}}};
  // The braces build an object with one member, whose key is full of escapes and whose value is an
  // array. The expected size comes from the writer itself, so this checks agreement and not a
  // fixed text.
  EXPECT_EQ(compact_size(odd), compact(odd).size()) << compact(odd);
  EXPECT_EQ(compact(format_value(numbers(32, true), {true})).front(), '[');
}

TEST(FormatValue, TemporalTexts) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct DateCase {
    std::int64_t days;
    std::string_view text;
  };
  // Day 0 is 1970-01-01. Year 0 exists, so the day before 0000-01-01 falls in year -1, which is
  // not padded to four digits, while years above 9999 get a plus sign. The last two rows are the
  // ends of the 64-bit range, where adding an epoch shift to the day count in 64 bits could
  // overflow.
  for (const auto& c : std::initializer_list<DateCase>{{0, "1970-01-01"},
                                                       {-1, "1969-12-31"},
                                                       {-719528, "0000-01-01"},
                                                       {-719529, "-1-12-31"},
                                                       {2932896, "9999-12-31"},
                                                       {2932897, "+10000-01-01"},
                                                       {kMax, "+25252734927768524-07-27"},
                                                       {kMin, "-25252734927764585-06-07"}}) {
    EXPECT_EQ(date_text(c.days), c.text) << c.days;
  }
  EXPECT_EQ(time_text(0), "00:00:00");
  EXPECT_EQ(time_text(45'296'000'000'000), "12:34:56");
  EXPECT_EQ(time_text(500'000'000), "00:00:00.5");
  // Hours do not wrap at 24: 90000 seconds are 25 hours.
  EXPECT_EQ(time_text(90'000'000'000'000), "25:00:00");
  EXPECT_EQ(offset_text(3600), "+01:00");
  EXPECT_EQ(offset_text(-5400), "-01:30");
  // The magnitude of kMin, 2^63, does not fit a signed 64-bit integer, so it cannot simply be
  // negated. It is 2562047788015215 hours, 30 minutes and 8 seconds, and the seconds are left out
  // of the text.
  EXPECT_EQ(offset_text(kMin), "-2562047788015215:30");
  struct DurationCase {
    Duration d;
    std::string_view text;
  };
  // The fields are months, days, seconds and nanoseconds. Fourteen months split into 1Y2M, and a
  // negative count puts the sign on each part. 15000 nanoseconds print as 0.000015 with the
  // trailing zeros dropped.
  for (const auto& c : std::initializer_list<DurationCase>{{{0, 0, 0, 0}, "PT0S"},
                                                           {{14, 0, 0, 0}, "P1Y2M"},
                                                           {{-14, 0, 0, 0}, "P-1Y-2M"},
                                                           {{0, 0, 90, 500'000'000}, "PT90.5S"},
                                                           {{0, 1, 0, 0}, "P1D"},
                                                           {{0, 0, 0, 15'000}, "PT0.000015S"},
                                                           {{0, 0, kMax, 0}, "PT9223372036854775808S"}}) {
    EXPECT_EQ(duration_text(c.d), c.text) << c.text;
  }
  // Extreme wire values render without overflow.
  EXPECT_EQ(rendered(LocalDateTime{kMin, kMin}).substr(0, 21), "\"-292277022657-01-27T");
  EXPECT_EQ(rendered(DateTime{kMax, kMax, kMin}).back(), '"');
  // kMin nanoseconds are -9223372036.854775808 seconds, which is -9223372037 whole seconds plus
  // .145224192. The whole seconds split into -2562047 hours, -47 minutes and -17 seconds, each
  // with its own sign, and the positive fraction follows.
  EXPECT_EQ(rendered(LocalTime{kMin}), R"("-2562047:-47:-17.145224192")");
}

QueryResult result_of(std::vector<std::string> fields, std::vector<ClientMap> rows) {
  QueryResult r;
  r.fields = std::move(fields);
  r.records = std::move(rows);
  return r;
}

TEST(FormatRows, BudgetNotesAndColumns) {
  McpConfig config;
  config.byte_budget = 100;
  // {"t":"<52 characters>"} is 60 compact bytes.
  const ClientMap sixty{{"t", ClientValue::from_str(std::string(52, 'x'))}};
  // The first row uses 60 of the 100 bytes and a second would make 120, so one row stays. The true
  // argument alone would also mark the result as truncated, as the next block shows, but the
  // budget note wins when both apply.
  auto [cut, kept] = format_rows(config, result_of({"t"}, {sixty, sixty, sixty}), true, false);
  EXPECT_EQ(kept, 1u);
  EXPECT_EQ(cut["row_count"], 1);
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cut["note"],
            "Rows stopped at about 100 bytes to fit the context window. Return fewer or smaller columns, or page with "
            "SKIP and LIMIT.");

  // 60 + 60 = 120 meets the limit exactly, so the comma between rows is not charged to the budget.
  config.byte_budget = 120;  // two rows exactly on the budget stay
  auto [fits, both] = format_rows(config, result_of({"t"}, {sixty, sixty}), true, false);
  EXPECT_EQ(both, 2u);
  EXPECT_EQ(fits["note"],
            "More rows exist. Add an aggregation or LIMIT, page with SKIP, or raise max_rows (at most 1000).");

  auto [empty, none] = format_rows(config, result_of({"a"}, {}), false, false);
  EXPECT_EQ(none, 0u);
  // With nothing held back, the truncated and note keys are absent rather than false or empty.
  EXPECT_EQ(compact(empty), R"({"columns":["a"],"rows":[],"row_count":0})");

  // A missing column is null; a repeated name is listed twice but held once.
  auto [dup, n] = format_rows(McpConfig{}, result_of({"b", "a", "b"}, {ClientMap{{"b", 2}}}), false, false);
  // The keys of a row follow the order of the fields, here b before a, not alphabetical order.
  EXPECT_EQ(compact(dup), R"({"columns":["b","a","b"],"rows":[{"b":2,"a":null}],"row_count":1})");
}

TEST(FormatRows, PlanLines) {
  const std::vector<ClientMap> rows = {{{"operator", ClientValue::from_str("+Produce")}},
                                       {{"operator", 5}},
                                       {{"other", ClientValue::from_str("x")}},
                                       {{"operator", ClientValue::from_str("  +Scan")}}};
  // Rows whose operator is missing or is not a string are skipped, and the leading spaces of a
  // line are kept.
  EXPECT_EQ(compact(plan_lines(rows)), R"(["+Produce","  +Scan"])");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::mcp
