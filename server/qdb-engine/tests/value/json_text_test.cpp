/*
 * Checks the JSON reader and writer against each other, against nlohmann/json as an independent
 * strict reader, and against golden files. Reader cases come from a corpus whose marks say whether
 * both readers should accept an input, only ours, or not ours. Texts produced by the writer are
 * passed to nlohmann_read, so that a mistake shared by our reader and writer would still show. The
 * last tests cover line-separated JSON, where values reach a callback one at a time.
 */
#include "value/json_text.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "golden_file.h"
#include "value/decimal/decimal.h"
#include "spatial/spatial_make.h"
#include "value/spatial_json.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// nlohmann's reading of a text, as a value of ours; none when it refuses.
Value from_nlohmann(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value::null();
    case nlohmann::json::value_t::boolean: return Value::boolean(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value::integer(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      // nlohmann stores integers without a minus sign as unsigned, so ordinary positive numbers
      // arrive here. Up to INT64_MAX they become Int; 9223372036854775808, one more, becomes the
      // Float 2^63.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value::integer(static_cast<std::int64_t>(u));
      }
      return Value::float64(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float: return Value::float64(j.get<double>());
    case nlohmann::json::value_t::string: return Value::string(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      std::vector<Value> items;
      // Recurses once per nesting level, so the depth of the call stack follows the depth of the
      // text.
      for (const auto& e : j) items.push_back(from_nlohmann(e));
      return Value::list(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      std::vector<MapEntry> entries;
      for (const auto& [k, v] : j.items()) entries.push_back(MapEntry{k, from_nlohmann(v)});
      return Value::map(ValueMap(std::move(entries)));
    }
    // Binary and discarded are the kinds left, and a successful parse of JSON text yields neither.
    // Should one appear, the string shows up in the comparison's failure message.
    default: return Value::string("unexpected nlohmann kind");
  }
}

std::optional<Value> nlohmann_read(std::string_view text) {
  // The nullptr means no parser callback. With exceptions off a syntax error gives a discarded
  // value, turned into nullopt below; a valid JSON null stays a present Value, so the two are not
  // confused.
  const auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return from_nlohmann(j);
}

// A mark of = means both readers accept the input and agree on the value, ~ that only ours accepts
// it, ! that ours refuses it. The expected field is the exact error text for !, and the debug form
// of the value otherwise.
struct CorpusCase {
  int line;
  std::string input;
  char mark;  // '=', '~' or '!'
  std::string expected;
};

std::vector<CorpusCase> read_corpus() {
  std::ifstream f(qdb::testing::golden_path("json/reader_corpus.txt"));
  std::vector<CorpusCase> cases;
  std::string line;
  int n = 0;
  std::optional<CorpusCase> open;
  while (std::getline(f, line)) {
    // Counted before blank and comment lines are skipped, so the number matches the line in the
    // corpus file.
    ++n;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '<') {
      // Drops the mark and the character after it: \"< [1]\" gives [1], and a bare < gives empty
      // input. A second input line before any result replaces the first one.
      open = CorpusCase{n, line.size() > 2 ? line.substr(2) : "", 0, ""};
    } else if (open) {
      open->mark = line[0];
      open->expected = line.size() > 2 ? line.substr(2) : "";
      cases.push_back(std::move(*open));
      // Moving out of an optional leaves it engaged, so without the reset a stray result line
      // would be taken as another case.
      open.reset();
    }
  }
  return cases;
}

TEST(JsonReader, Corpus) {
  const auto cases = read_corpus();
  // A corpus that cannot be opened reads as no lines at all; without this check the loop would
  // then pass having tested nothing.
  ASSERT_GT(cases.size(), 60u);
  for (const CorpusCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "reader_corpus.txt line " << c.line);
    const JsonResult ours = parse_json_text(c.input);
    if (c.mark == '!') {
      ASSERT_FALSE(ours) << ours->debug_string();
      EXPECT_EQ(ours.error(), c.expected);
      continue;
    }
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(ours->debug_string(), c.expected);
    const auto theirs = nlohmann_read(c.input);
    if (c.mark == '=') {
      ASSERT_TRUE(theirs) << "a strict reader refuses it";
      EXPECT_TRUE(Value::identical(*ours, *theirs)) << theirs->debug_string();
    } else {
      // Guards the marks themselves: an input that nlohmann also accepts must be marked = so that
      // the two values get compared.
      EXPECT_FALSE(theirs) << "a strict reader accepts it: mark it =";
    }
    // What we write back is JSON any reader takes.
    const std::string written = value_to_json_string(*ours);
    // Only acceptance is checked here, not the value read back. The message is cut to 200
    // characters because corpus inputs can be long.
    EXPECT_TRUE(nlohmann_read(written)) << written.substr(0, 200);
  }
}

// The parts of the reader a caller drives itself: a value leaves the cursor
// just past it, and a literal is matched on its own characters only.
TEST(JsonReader, CursorStopsAfterTheValue) {
  JsonCursor cur{"trueabc"};
  const JsonResult v = json_to_value(cur);
  ASSERT_TRUE(v);
  EXPECT_TRUE(Value::identical(*v, Value::boolean(true)));
  EXPECT_EQ(cur.text.substr(cur.pos), "abc");
  // The first two characters agree and the third does not; a failed match must leave the position
  // at 4 rather than partway through.
  EXPECT_FALSE(match_json_literal(cur, "abd"));
  EXPECT_EQ(cur.pos, 4u);
  // Succeeds although a c follows, since the matcher does not ask for a word boundary.
  EXPECT_TRUE(match_json_literal(cur, "ab"));
  EXPECT_EQ(cur.pos, 6u);

  // Raw line breaks inside a string are taken as they are.
  const JsonResult s = parse_json_text("\"a\nb\"");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->as_string(), "a\nb");
  // The writer must escape what the reader tolerates: JSON forbids a raw line break inside a
  // string.
  EXPECT_EQ(value_to_json_string(*s), "\"a\\nb\"");
}

Value spatial_point(SpatialDomain domain, std::optional<std::int32_t> srid) {
  // Little-endian WKB of POINT (1 2).
  std::vector<std::uint8_t> wkb = {1, 1, 0, 0, 0};
  // The five bytes before the loop are the byte order mark and the 32-bit geometry type. Two
  // doubles of eight bytes follow, 21 bytes in all. They are copied in host order, which matches
  // the little-endian mark on a little-endian machine.
  for (double d : {1.0, 2.0}) {
    std::uint8_t b[8];
    std::memcpy(b, &d, 8);
    wkb.insert(wkb.end(), b, b + 8);
  }
  auto s = spatial_value_from_wkb(wkb, domain, srid);
  EXPECT_TRUE(s) << s.error().debug_string();
  return Value::spatial(*s);
}

// One line per value kind, pinned in a golden file; every line must parse.
TEST(JsonWriter, EveryKindGolden) {
  const std::uint8_t bytes3[] = {0xfb, 0xff, 0x00};
  const std::uint8_t bytes2[] = {'h', 'i'};
  // The label opens the row's line in the golden file, so renaming, adding or reordering rows
  // changes the expected text.
  const struct {
    const char* label;
    Value value;
  } cases[] = {
      {"null", Value::null()},
      {"bool", Value::boolean(false)},
      {"int min", Value::integer(std::numeric_limits<std::int64_t>::min())},
      {"int max", Value::integer(std::numeric_limits<std::int64_t>::max())},
      {"float whole", Value::float64(1.0)},
      {"float 1e21", Value::float64(1e21)},
      {"float small", Value::float64(1.5e-7)},
      {"float shortest", Value::float64(0.1)},
      {"float negative zero", Value::float64(-0.0)},
      {"float nan in list", Value::list({Value::float64(std::nan("")),
                                         Value::float64(std::numeric_limits<double>::infinity())})},
      {"string escapes", Value::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é😀")},
      {"bytes padded", Value::bytes(bytes3)},
      {"bytes two", Value::bytes(bytes2)},
      {"bytes empty", Value::bytes(std::span<const std::uint8_t>())},
      {"list", Value::list({Value::integer(1), Value::string("a"), Value::list({})})},
      {"map key order", Value::map(ValueMap({{"b", Value::integer(1)}, {"B", Value::integer(2)},
                                             {"a", Value::map(ValueMap())}}))},
      {"decimal", Value::decimal(*DecimalVal::parse("12.50"))},
      {"decimal negative", Value::decimal(*DecimalVal::parse("-0.001"))},
      {"point", Value::point(GeoPoint{7203, {1.0, 2.0}})},
      {"date", Value::date(DateVal{19727})},
      {"local time", Value::local_time(LocalTimeVal{(10 * 3600 + 30 * 60) * 1'000'000'000LL + 500})},
      {"time", Value::time(TimeVal{10LL * 3600 * 1'000'000'000LL, 5 * 3600 + 1800})},
      {"local datetime", Value::local_datetime(LocalDateTimeVal{1704448800, 500'000'000})},
      {"datetime", Value::datetime(DateTimeVal{1704448800, 0, 3600, std::nullopt})},
      {"duration", Value::duration(DurationVal{14, 3, 3661, 5})},
      {"geometry", spatial_point(SpatialDomain::Geometry, std::nullopt)},
      {"geography", spatial_point(SpatialDomain::Geography, 4326)},
  };
  std::string out;
  for (const auto& c : cases) {
    const std::string json = value_to_json_string(c.value);
    EXPECT_TRUE(nlohmann_read(json)) << c.label << ": " << json;
    // A line is the label, a tab, the JSON and a newline. All lines are gathered first and
    // compared with the golden file in one go.
    out += c.label;
    out += '\t';
    out += json;
    out += '\n';
  }
  qdb::testing::expect_golden("json/writer_kinds.txt",
                              std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
}

// The spatial JSON map is the wire map with its bytes as hexadecimal text.
TEST(JsonWriter, SpatialMapHasHexInsteadOfBytes) {
  const Value v = spatial_point(SpatialDomain::Geography, 4326);
  const Value m = spatial_value_json(v.as_spatial());
  // find returns a null pointer for a missing key, so this asserts that the raw bytes are gone.
  ASSERT_EQ(m.as_map().find("wkb"), nullptr);
  const Value* hex = m.as_map().find("wkbHex");
  ASSERT_NE(hex, nullptr);
  // Reads as 01 for byte order, 01000000 for the type, then 1.0 ending in f03f and 2.0 ending in
  // 0040, low bytes first.
  EXPECT_EQ(hex->as_string(), "0101000000000000000000f03f0000000000000040");
  EXPECT_EQ(m.as_map().find("model")->as_string(), "greatCircle");
}

// The kinds JSON has come back as they went out.
TEST(JsonWriter, NativeKindsRoundTrip) {
  // The first string passes its length, 16 bytes, because construction from the bare literal would
  // stop at the embedded NUL. It also holds a DEL and U+2028, a line separator outside ASCII.
  const Value cases[] = {
      Value::integer(std::numeric_limits<std::int64_t>::min()),
      Value::float64(0.1),
      Value::float64(-2.5e-300),
      Value::string(std::string("nul\0inside \x7f \xe2\x80\xa8", 16)),
      Value::list({Value::null(), Value::boolean(true), Value::list({Value::string("")})}),
      Value::map(ValueMap({{"", Value::integer(0)}, {"k\"ey", Value::map(ValueMap({{"x", Value::null()}}))}})),
  };
  for (const Value& v : cases) {
    const std::string json = value_to_json_string(v);
    const JsonResult back = parse_json_text(json);
    ASSERT_TRUE(back) << json << ": " << back.error();
    EXPECT_TRUE(Value::identical(*back, v)) << json;
    const auto theirs = nlohmann_read(json);
    ASSERT_TRUE(theirs) << json;
    // Reading back with our own reader alone would miss an error that writer and reader make
    // alike.
    EXPECT_TRUE(Value::identical(*theirs, v)) << json;
  }
}

TEST(JsonLines, LinesAndFailures) {
  // An empty error marks a row that must succeed. In rows with an error the values are not
  // compared.
  struct Case {
    std::string_view text;
    std::vector<std::string_view> values;  // debug forms
    std::string_view error;
  };
  // Lines of only white space, a no-break space included, are skipped, but a no-break space ahead
  // of a value is an error. A value may not run over a line end: \"[3,\" fails at the end of its
  // own line although more text follows.
  const Case cases[] = {
      {"{\"a\":1}\r\n\n   \n[2]", {"Map({\"a\": Int(1)})", "List([Int(2)])"}, ""},
      {"1\n2\n", {"Int(1)", "Int(2)"}, ""},
      {"\xc2\xa0\n\t\r\n1", {"Int(1)"}, ""},
      {"", {}, ""},
      {"1\n2\n[3,\n4", {}, "unexpected end of JSON"},
      {"1\r\n2\r\n{\"a\" 1}\r\n4", {}, "expected `:` in JSON object"},
      {"\xc2\xa0" "1", {}, "unexpected character `\xc2\xa0` in JSON"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    const Result<void> r = read_json_lines(c.text, [&](Value v) { got.push_back(v.debug_string()); });
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind(), EngineError::Kind::Query);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    // Asserted before the loop, which indexes both vectors by the same i.
    ASSERT_EQ(got.size(), c.values.size()) << c.text;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.values[i]) << c.text;
  }
}

// Values written one per line, with CR LF ends and blank lines between,
// read back as they were.
TEST(JsonLines, WrittenLinesReadBack) {
  // The CR LF inside the first value has to be written as escapes; raw, it would split the value
  // over two lines.
  const Value values[] = {
      Value::map(ValueMap({{"a", Value::list({Value::integer(1), Value::string("x\r\ny")})}})),
      Value::string("\u00a0 spaced \u3000"),
      Value::float64(-0.25),
      Value::null(),
  };
  std::string text;
  for (const Value& v : values) {
    text += value_to_json_string(v);
    // Ends the value's line, then adds a line of a space and a tab, then an empty one. None of
    // these may produce a value.
    text += "\r\n \t\r\n\n";
  }
  std::vector<Value> got;
  ASSERT_TRUE(read_json_lines(text, [&](Value v) { got.push_back(std::move(v)); }));
  ASSERT_EQ(got.size(), std::size(values));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(Value::identical(got[i], values[i])) << got[i].debug_string();
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
