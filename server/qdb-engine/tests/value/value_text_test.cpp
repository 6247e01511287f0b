/*
 * Pins the two text forms of a value: the readable one from to_text and the structural one from
 * debug_string. Small builders turn literals into values, and the table-driven tests pair a value
 * with its exact expected text, so a change of one character in the output shows up as a failure.
 * Later tests cover the appending form of to_text, string escaping, a table definition and deep
 * nesting. The tests share no state, so they can run in any order.
 */
#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "value/table_schema.h"
#include "value/value.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

Value str(std::string_view s) { return Value::string(s); }
Value list(std::vector<Value> v) { return Value::list(std::move(v)); }
// The number of coordinates is not tied to the SRID here, which lets the cases build points with
// none or with four.
Value point(std::int32_t srid, std::vector<double> c) { return Value::point(GeoPoint{srid, std::move(c)}); }
// The span borrows the initializer list's array, which lives until the end of the full expression
// that makes the call.
Value bytes(std::initializer_list<std::uint8_t> b) { return Value::bytes(std::span<const std::uint8_t>(b.begin(), b.size())); }

// Little-endian WKB of a point, as stored values hold it.
SharedBytes wkb_point(double x, double y) {
  // The length of 5 is needed because the literal contains zero bytes; without it the string would
  // end after the second byte. The bytes are the little-endian marker 1 followed by the 32-bit
  // type 1, a point.
  std::string b("\x01\x01\x00\x00\x00", 5);
  // Copies the in-memory bytes of x and then y, so the marker above holds where doubles are stored
  // little-endian. The result is 5 + 2 * 8 = 21 bytes.
  for (double d : {x, y}) b.append(reinterpret_cast<const char*>(&d), 8);
  return SharedBytes(std::string_view(b));
}

TEST(ValueText, EveryPlainVariant) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value value;
    // Owns its text, since some expectations are concatenated at run time and a view of such a
    // temporary would dangle.
    std::string text;
  };
  // Floats are written in full without an exponent, using the fewest digits that identify the
  // double: 5e-324 needs 323 zeros after the point before its 5, and the largest double is 17
  // digits plus 292 zeros. Map entries come out in byte order of their keys, so B (0x42) precedes
  // a (0x61), and keys stay unquoted even with a space in them. A point's crs name follows its
  // SRID and not its coordinate count: 7203 with three coordinates still says cartesian. A fourth
  // coordinate has no axis name and is labelled with a question mark.
  const Case cases[] = {
      {Value::null(), "null"},
      {Value::boolean(true), "true"},
      {Value::boolean(false), "false"},
      {Value::integer(0), "0"},
      {Value::integer(-42), "-42"},
      {Value::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value::float64(1.0), "1"},
      {Value::float64(-0.0), "-0"},
      {Value::float64(0.1), "0.1"},
      {Value::float64(-2.5), "-2.5"},
      {Value::float64(nan), "NaN"},
      {Value::float64(inf), "inf"},
      {Value::float64(-inf), "-inf"},
      {Value::float64(1e21), "1000000000000000000000"},
      {Value::float64(1.5e-7), "0.00000015"},
      {Value::float64(0.1 + 0.2), "0.30000000000000004"},
      {Value::float64(5e-324), "0." + std::string(323, '0') + "5"},
      // Shortest digits, not the exact binary expansion.
      {Value::float64(1e23), "1" + std::string(23, '0')},
      {Value::float64(1.7976931348623157e308), "17976931348623157" + std::string(292, '0')},
      {Value::float64(123456.789), "123456.789"},
      {Value::float64(-1e-5), "-0.00001"},
      {str(""), "\"\""},
      {str("it's"), "\"it's\""},
      {bytes({}), "0x"},
      {bytes({0x00, 0xAB}), "0x00ab"},
      {list({}), "[]"},
      {Value::map(ValueMap()), "{}"},
      {list({str("a"), str("b")}), "[\"a\", \"b\"]"},
      {Value::map(ValueMap({{"b", Value::integer(1)}, {"a", Value::integer(2)}, {"B", Value::integer(3)}})),
       "{B: 3, a: 2, b: 1}"},
      {list({list({Value::integer(1), Value::null()}),
             Value::map(ValueMap({{"k y", list({str("v\"")})}, {"n", Value::map(ValueMap())}}))}),
       "[[1, null], {k y: [\"v\\\"\"], n: {}}]"},
      {point(7203, {1.5, 2}), "point({x: 1.5, y: 2, crs: 'cartesian'})"},
      {point(7203, {1, 2, 3}), "point({x: 1, y: 2, z: 3, crs: 'cartesian'})"},
      {point(9157, {1, 2, -0.5}), "point({x: 1, y: 2, z: -0.5, crs: 'cartesian-3d'})"},
      {point(4326, {12.5, -3}), "point({longitude: 12.5, latitude: -3, crs: 'wgs-84'})"},
      {point(4979, {1, 2, 3, 4}), "point({longitude: 1, latitude: 2, height: 3, ?: 4, crs: 'wgs-84-3d'})"},
      {point(0, {1, 2}), "point({x: 1, y: 2, crs: 'unknown'})"},
      {point(7203, {}), "point({crs: 'cartesian'})"},
      {Value::spatial(SpatialValue{SpatialDomain::Geometry, 7203, 2, wkb_point(1, 2)}),
       "geometry(SRID=7203;POINT (1 2))"},
      {Value::spatial(SpatialValue{SpatialDomain::Geography, 4326, 2, wkb_point(-0.5, 51)}),
       "geography(SRID=4326;POINT (-0.5 51))"},
      {Value::table(TableVal{TableVal::Stored{17, 3}}), "TABLE #17"},
      {Value::table(TableVal{TableVal::OfType{"Order"}}), "TABLE Order"},
  };
  // Streams the debug form on failure, so the message still identifies the value when its text is
  // what went wrong.
  for (const auto& c : cases) EXPECT_EQ(c.value.to_text(), c.text) << c.value.debug_string();
}

TEST(ValueText, TemporalValuesAndDecimals) {
  struct Case {
    Value value;
    std::string_view text;
  };
  // Day -719528 is 60 days before 0000-03-01, because January has 31 days and February of the leap
  // year 0 has 29. Years are padded to four characters with the sign counted, giving -001, and
  // longer years are not cut. A local time of -1 wraps to the last nanosecond of the day. An
  // offset is appended without shifting the clock: 36,000 seconds reads 10:00:00 with offset 0 and
  // with 19800, which is 5 h 30 min. In the duration, 14 months become 1Y2M and 9000 seconds
  // 2H30M. A decimal keeps its scale, so 150 at scale 2 is 1.50.
  const Case cases[] = {
      {Value::date(DateVal{0}), "1970-01-01"},
      {Value::date(DateVal{-1}), "1969-12-31"},
      {Value::date(DateVal{-719468}), "0000-03-01"},
      // The days before 0000-03-01 fall in the era before: floor division, not truncation.
      {Value::date(DateVal{-719469}), "0000-02-29"},
      {Value::date(DateVal{-719528}), "0000-01-01"},
      {Value::date(DateVal{-719529}), "-001-12-31"},
      {Value::date(DateVal{-719528 + 5 * 365 + 2}), "0005-01-01"},
      {Value::date(DateVal{3789391}), "12345-01-01"},
      {Value::local_time(LocalTimeVal{0}), "00:00:00"},
      {Value::local_time(LocalTimeVal{-1}), "23:59:59.999999999"},
      {Value::local_time(LocalTimeVal{(10 * 3600 + 5) * 1'000'000'000LL + 500'000'000}), "10:00:05.5"},
      {Value::time(TimeVal{36'000'000'000'000, 0}), "10:00:00Z"},
      {Value::time(TimeVal{36'000'000'000'000, 19800}), "10:00:00+05:30"},
      {Value::local_datetime(LocalDateTimeVal{1704448800, 500'000'000}), "2024-01-05T10:00:00.5"},
      {Value::datetime(DateTimeVal{1704412800, 0, 0, std::nullopt}), "2024-01-05T00:00:00Z"},
      {Value::duration(DurationVal{14, 10, 9000, 0}), "P1Y2M10DT2H30M"},
      {Value::duration(DurationVal{}), "PT0S"},
      {Value::decimal(DecimalVal{150, 2}), "1.50"},
      {Value::decimal(DecimalVal{-5, 2}), "-0.05"},
      {list({Value::date(DateVal{0}), Value::local_time(LocalTimeVal{0})}), "[1970-01-01, 00:00:00]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.to_text(), c.text) << c.value.debug_string();
}

TEST(ValueText, AppendsToWhatIsThere) {
  std::string out = "x=";
  // This overload writes into the caller's string and must leave the existing prefix alone;
  // clearing the buffer first would lose the "x=".
  list({Value::integer(1)}).to_text(out);
  EXPECT_EQ(out, "x=[1]");
}

TEST(ValueText, QuotedStringEscapes) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"a\"b\\c\td\ne", R"("a\"b\\c\td\ne")"},
      {std::string_view("\0\r", 2), R"("\0\r")"},
      {"'single'", R"("'single'")"},
      {"a\xC2\xA0" "b", R"("a\u{a0}b")"},                 // no-break space (Zs)
      {" spaces  stay ", R"(" spaces  stay ")"},
      {"e\xCC\x81", R"("e\u{301}")"},                     // combining acute (Grapheme_Extend)
      {"zero\xE2\x80\x8Bwidth", R"("zero\u{200b}width")"}, // zero-width space (Cf)
      {"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},         // controls
      {"\xC2\x85", R"("\u{85}")"},                        // next line (Cc)
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},  // line and paragraph separators
      {"\xE3\x80\x80", R"("\u{3000}")"},                  // ideographic space (Zs)
      {"\xEE\x80\x80", R"("\u{e000}")"},                  // private use (Co)
      {"\xCD\xB8", R"("\u{378}")"},                       // unassigned (Cn)
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},            // noncharacter (Cn)
      {"\xEF\xBB\xBF", R"("\u{feff}")"},                  // byte order mark (Cf)
      {"\xF3\xA0\x84\x80", R"("\u{e0100}")"},             // variation selector (Mn, Grapheme_Extend)
      {"\xE2\x80\x8C", R"("\u{200c}")"},                  // zero-width non-joiner (Cf)
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE4\xB8\xAD", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE4\xB8\xAD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.text).to_text(), c.quoted) << c.quoted;
}

TEST(ValueText, DefinedTableShowsItsDefinition) {
  auto schema = std::make_shared<TableSchema>();
  schema->columns.push_back(Column{"_row", ColumnType::of(ColumnType::Kind::Integer), true, std::nullopt});
  // The key holds column positions, so 0 refers to the _row column pushed just above.
  schema->key = {0};
  const Value t = Value::table(TableVal{TableVal::Define{schema}});
  // Only the row-number column, which the definition never shows.
  EXPECT_EQ(t.to_text(), "TABLE ()");
}

TEST(ValueText, DebugString) {
  struct Case {
    Value value;
    std::string_view text;
  };
  // This form names the variant and its fields instead of formatting them for reading. Whole
  // floats keep a ".0", so Float(1.0) cannot be confused with an integer, whereas to_text gives 1.
  // Dates and times show their raw counts, and spatial bytes are printed as hex without being
  // decoded, which is why a single byte that is no complete shape is enough here. The coefficient
  // of -1 shifted left by 127 is the smallest 128-bit integer, whose magnitude has no positive
  // counterpart in that type, so digits cannot be produced by simply negating it.
  const Case cases[] = {
      {Value::null(), "Null"},
      {Value::boolean(true), "Bool(true)"},
      {Value::integer(-5), "Int(-5)"},
      {Value::float64(1.0), "Float(1.0)"},
      {Value::float64(0.25), "Float(0.25)"},
      {Value::float64(std::numeric_limits<double>::quiet_NaN()), "Float(NaN)"},
      {str("a\"b"), R"(String("a\"b"))"},
      {bytes({0xAB}), "Bytes(0xab)"},
      {list({Value::integer(1), str("x")}), R"(List([Int(1), String("x")]))"},
      {Value::map(ValueMap({{"k", Value::null()}})), R"(Map({"k": Null}))"},
      {point(7203, {1, 2.5}), "Point(GeoPoint { srid: 7203, coords: [1.0, 2.5] })"},
      {Value::date(DateVal{-1}), "Date(DateVal { days: -1 })"},
      {Value::local_time(LocalTimeVal{5}), "LocalTime(LocalTimeVal { nanos_of_day: 5 })"},
      {Value::time(TimeVal{7, -3600}), "Time(TimeVal { nanos_of_day: 7, offset_seconds: -3600 })"},
      {Value::local_datetime(LocalDateTimeVal{-2, 9}), "LocalDateTime(LocalDateTimeVal { epoch_seconds: -2, nanos: 9 })"},
      {Value::datetime(DateTimeVal{1, 2, 3600, std::nullopt}),
       "DateTime(DateTimeVal { epoch_seconds: 1, nanos: 2, offset_seconds: 3600, zone: None })"},
      {Value::duration(DurationVal{1, -2, 3, -4}), "Duration(DurationVal { months: 1, days: -2, seconds: 3, nanos: -4 })"},
      {Value::decimal(DecimalVal{-12345, 2}), "Decimal(DecimalVal { coef: -12345, scale: 2 })"},
      {Value::decimal(DecimalVal{static_cast<__int128>(-1) << 127, 0}),
       "Decimal(DecimalVal { coef: -170141183460469231731687303715884105728, scale: 0 })"},
      {Value::table(TableVal{TableVal::Stored{17, 3}}), "Table(Stored { id: 17, schema: 3 })"},
      {Value::table(TableVal{TableVal::OfType{"T"}}), R"(Table(OfType("T")))"},
      {Value::spatial(SpatialValue{SpatialDomain::Geography, 4326, 2, SharedBytes(std::string_view("\x01", 1))}),
       "Spatial(SpatialValue { domain: Geography, srid: 4326, dimensions: 2, wkb: 0x01 })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.debug_string(), c.text);
}

TEST(ValueText, DeepNestingWithinTheReadersLimit) {
  Value v = Value::integer(7);
  // Wraps the previous value in a one-element list, so after the loop the 7 sits inside exactly
  // kMaxValueDepth lists.
  for (std::size_t i = 0; i < kMaxValueDepth; ++i) v = list({std::move(v)});
  const std::string text = v.to_text();
  // One bracket pair is expected per level, which shows that the writer neither shortens the value
  // nor gives up at the greatest permitted depth.
  EXPECT_EQ(text, std::string(kMaxValueDepth, '[') + "7" + std::string(kMaxValueDepth, ']'));
}

}  // namespace
}  // namespace qdb
