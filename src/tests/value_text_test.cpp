// The one-line texts of returned values, captions, the element editor's
// rows and timeline positions.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "explore/value_json.h"
#include "explore/value_text.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;
using M = BoltValue::Map;

BoltValue i(std::int64_t v) { return BoltValue::integer(v); }
BoltValue f(double v) { return BoltValue::float64(v); }
BoltValue s(std::string v) { return BoltValue::string(std::move(v)); }
BoltValue node(std::int64_t id, BoltValue::List labels, M props) {
  return BoltValue::structure(kNodeSignature, {i(id), BoltValue::list(std::move(labels)), BoltValue::map(std::move(props))});
}

TEST(ValueText, SummarizesValuesOnOneLine) {
  const BoltValue unbound = BoltValue::structure(kUnboundRelSignature, {i(5), s("R"), BoltValue::map({})});
  // Three index pairs cross the same relationship forwards, backwards and forwards again. The hop
  // count therefore follows the steps taken, not the single relationship in the list.
  const BoltValue three_hops = BoltValue::structure(
      kPathSignature, {BoltValue::list({node(1, {}, {}), node(2, {}, {})}), BoltValue::list({unbound}),
                       BoltValue::list({i(1), i(1), i(-1), i(0), i(1), i(1)})});
  struct Case {
    BoltValue value;
    const char* text;
  };
  // A node shows its first label and its caption; with no label and no text property it falls back
  // to "#" and the id. A node whose id is not an integer cannot be summarized that way and is
  // written as JSON.
  const Case cases[] = {
      {BoltValue::null(), "null"},
      {s("plain"), "plain"},
      {node(1, {s("Person"), s("Admin")}, {{"name", s("Ada")}}), ":Person Ada"},
      {node(42, {}, {{"n", i(1)}}), "#42"},
      {BoltValue::structure(kRelationshipSignature, {i(1), i(2), i(3), s("KNOWS")}), "[:KNOWS]"},
      {BoltValue::structure(kRelationshipSignature, {i(1), i(2)}), "[:]"},
      {three_hops, "path (3 hops)"},
      {BoltValue::bytes({0x0a, 0x0b}), "0x0a0b"},
      {BoltValue::boolean(true), "true"},
      {f(1.0), "1.0"},
      {f(std::nan("")), "null"},
      {BoltValue::list({i(1), i(2)}), "[1,2]"},
      {BoltValue::map({{"$qdbType", s("table")}, {"rows", i(3)}}), "TABLE \u00b7 3 rows"},
      {BoltValue::structure(kNodeSignature, {s("x")}), "{\"elementType\":\"node\",\"id\":\"x\",\"labels\":[],"
                                                      "\"properties\":{},\"propertyTypes\":{}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_summary(summarize_value(c.value)), c.text) << c.value.debug_string();
}

TEST(ValueText, CaptionsANode) {
  struct Case {
    M props;
    std::optional<std::string_view> chosen;
    const char* caption;
  };
  const Case cases[] = {
      {{{"name", s("")}, {"title", s("Dr")}}, std::nullopt, "Dr"},
      {{{"name", BoltValue::list({s("x")})}, {"email", s("a@b")}}, std::nullopt, "a@b"},
      {{{"name", s("Ada")}}, "missing", "Ada"},
      {{{"name", s("Ada")}, {"age", f(2.0)}}, "age", "2"},
      {{{"score", f(0.5)}, {"other", s("text")}}, "score", "0.5"},
      {{{"other", s("")}, {"z", s("zed")}}, std::nullopt, "zed"},
      {{}, std::nullopt, "#7"},
      {{{"name", s("\u00e9234567890123456789012")}}, std::nullopt, "\u00e9234567890123456789012"},
      {{{"name", s("\u00e92345678901234567890123")}}, std::nullopt, "\u00e923456789012345678901\u2026"},
  };
  for (const auto& c : cases) {
    GraphNode n;
    n.id = 7;
    n.properties = c.props;
    EXPECT_EQ(caption_property(n, c.chosen), c.caption) << BoltValue::map(c.props).debug_string();
  }
}

TEST(ValueText, GivesTheEditorsRows) {
  const BoltValue date = BoltValue::structure('D', {i(19000)});
  const auto rows = property_edit_rows({{"age", i(42)},
                                        {"score", f(1.5)},
                                        {"tags", BoltValue::list({s("a")})},
                                        {"pic", BoltValue::bytes({0x01, 0xab})},
                                        {"gone", BoltValue::null()},
                                        {"whole", f(2.0)},
                                        {"on", date}});
  // The float 2.0 becomes the text "2", so only the Float kind keeps it from being read back as an
  // integer. The date gets the Keep kind and carries its original value in the fourth field, since
  // its text is only for display.
  const std::vector<PropertyEditRow> want = {
      {"age", "42", EditKind::Integer, std::nullopt},
      {"score", "1.5", EditKind::Float, std::nullopt},
      {"tags", "[\"a\"]", EditKind::Json, std::nullopt},
      {"pic", "01ab", EditKind::Bytes, std::nullopt},
      {"gone", "", EditKind::Null, std::nullopt},
      {"whole", "2", EditKind::Float, std::nullopt},
      {"on", "{\"structure\":68,\"fields\":[19000]}", EditKind::Keep, date},
  };
  EXPECT_EQ(rows, want);
  EXPECT_EQ(edit_kind_label(EditKind::Json), "List/map (JSON)");
}

TEST(ValueText, PlacesValuesOnATimeline) {
  struct Case {
    BoltValue value;
    std::optional<TimePoint> point;
  };
  // The first number is milliseconds in UTC, where an offset is known, and the second adds that
  // offset. 'I' stores UTC seconds and 'F' local seconds, so 0 and 3600 with an offset of 3600
  // give the same point. A named zone is not resolved: 1 s plus 500,000 ns gives 1000.5 for both
  // numbers. Infinity, an 'F' without its offset and the 'E' structure have no place on the
  // timeline.
  const Case cases[] = {
      {i(5), TimePoint{5, 5, TimeKind::Number}},
      {f(std::numeric_limits<double>::infinity()), std::nullopt},
      {BoltValue::structure('D', {i(2)}), TimePoint{172'800'000, 172'800'000, TimeKind::Date}},
      {BoltValue::structure('I', {i(0), i(0), i(3600)}), TimePoint{0, 3'600'000, TimeKind::DateTime}},
      {BoltValue::structure('F', {i(3600), i(0), i(3600)}), TimePoint{0, 3'600'000, TimeKind::DateTime}},
      {BoltValue::structure('i', {i(1), i(500'000), s("Europe/Paris")}), TimePoint{1000.5, 1000.5, TimeKind::DateTime}},
      {BoltValue::structure('d', {i(1), i(0)}), TimePoint{1000, 1000, TimeKind::LocalDateTime}},
      {BoltValue::structure('T', {i(3'600'000'000'000), i(3600)}), TimePoint{0, 3'600'000, TimeKind::Time}},
      {BoltValue::structure('t', {i(2'000'000)}), TimePoint{2, 2, TimeKind::LocalTime}},
      {BoltValue::structure('F', {i(1), i(0)}), std::nullopt},
      {BoltValue::structure('E', {i(1), i(0), i(0), i(0)}), std::nullopt},
      {s("2020"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(value_as_time_point(c.value), c.point) << c.value.debug_string();
  EXPECT_EQ(list_number_at({s("a"), f(2.5)}, 1), 2.5);
  // Text at the index and an index past the end both give nullopt.
  EXPECT_EQ(list_number_at({s("a")}, 0), std::nullopt);
  EXPECT_EQ(list_number_at({}, 3), std::nullopt);
}

TEST(ValueText, WritesTimelineCells) {
  struct Case {
    BoltValue value;
    const char* text;
  };
  // Magnitudes from 0.001 up to but not including 1e6 are written with at most three decimals and
  // no trailing zeros; others use an exponent. The choice is made before rounding, so 999999.9996
  // stays below the bound and prints as 1000000, while 1e6 prints as 1.000e6. Unlike the one-line
  // summary, NaN gives 0, null gives empty text and bytes keep their JSON quotes.
  const Case cases[] = {
      {f(0.001), "0.001"},
      {f(0.0009), "9.000e-4"},
      {f(999999.9996), "1000000"},
      {f(1e6), "1.000e6"},
      {i(1234567), "1.235e6"},
      {f(-2.5e6), "-2.500e6"},
      {f(2.0004), "2"},
      {f(2.5), "2.5"},
      {f(1.0 / 3), "0.333"},
      {f(std::nan("")), "0"},
      {BoltValue::null(), ""},
      {s("x"), "x"},
      {node(3, {}, {{"name", s("Ada")}}), "Ada"},
      {BoltValue::structure(kNodeSignature, {s("no id")}), ""},
      {BoltValue::boolean(true), "true"},
      {BoltValue::bytes({0x01}), "\"0x01\""},
      {BoltValue::structure('D', {i(19000)}), "{\"structure\":68,\"fields\":[19000]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(schedule_cell_text(c.value), c.text) << c.value.debug_string();
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
