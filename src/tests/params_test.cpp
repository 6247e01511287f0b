// The parameter literals of a query tab: values, maps, and the
// error texts with their lines.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "explore/params.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using qdb::bolt::BoltValue;

std::string read(std::string_view text) {
  auto v = parse_param_value(text);
  return v ? v->debug_string() : "error: " + v.error();
}

TEST(Params, ReadsTheValuesOfTheSyntax) {
  struct Case {
    const char* text;
    const char* value;
  };
  const Case cases[] = {
      {"null", "Null"},
      {"TRUE", "Bool(true)"},
      {"False", "Bool(false)"},
      {"42", "Int(42)"},
      {"-7", "Int(-7)"},
      {"+7", "Int(7)"},
      {"1_000_000", "Int(1000000)"},
      {"0x1F", "Int(31)"},
      {"-0xff", "Int(-255)"},
      {"'single'", "String(\"single\")"},
      {"\"dou\\\"ble\"", "String(\"dou\\\"ble\")"},
      {"'it\\'s'", "String(\"it's\")"},
      {"'\\u00e9\\/'", "String(\"\u00e9/\")"},
      {"[]", "List([])"},
      {"[1, 'a', [true]]", "List([Int(1), String(\"a\"), List([Bool(true)])])"},
      {"{}", "Map([])"},
      {"{a: 1, \"b c\": 2, `d``e`: 3}", "Map([(\"a\", Int(1)), (\"b c\", Int(2)), (\"d`e\", Int(3))])"},
      // A key written again goes to the end with its last value.
      {"{a: 1, b: 2, a: 3}", "Map([(\"b\", Int(2)), (\"a\", Int(3))])"},
      {"  // a comment\n  {x: // another\n 1}  // last", "Map([(\"x\", Int(1))])"},
      {"{na\u00efve: 'ok'}", "Map([(\"na\u00efve\", String(\"ok\"))])"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.value) << c.text;
}

TEST(Params, ReadsFloatsAndTheirWords) {
  auto f = [](std::string_view text) {
    auto v = parse_param_value(text);
    EXPECT_TRUE(v && v->is(BoltValue::Kind::Float)) << text;
    return v && v->is(BoltValue::Kind::Float) ? v->as_float() : 0.0;
  };
  EXPECT_EQ(f("1.5"), 1.5);
  EXPECT_EQ(f(".5"), 0.5);
  EXPECT_EQ(f("5."), 5.0);
  EXPECT_EQ(f("-2.5e3"), -2500.0);
  EXPECT_EQ(f("1E-2"), 0.01);
  // Too large for an integer: a float.
  EXPECT_EQ(f("99999999999999999999"), 1e20);
  EXPECT_TRUE(std::isinf(f("1e999")));
  EXPECT_EQ(f("1e-999"), 0.0);
  EXPECT_EQ(f("-inf"), -INFINITY);
  EXPECT_EQ(f("+Infinity"), INFINITY);
  EXPECT_EQ(f("infinity"), INFINITY);
  EXPECT_TRUE(std::isnan(f("NaN")));
  EXPECT_TRUE(std::isnan(f("-nan")));
}

TEST(Params, SaysWhatAndOnWhichLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "Parameters, line 1: expected a value."},
      {"[1,\n]", "Parameters, line 2: expected a value."},
      {"[1 2]", "Parameters, line 1: expected , or ]."},
      {"{a: 1,\n\n}", "Parameters, line 3: expected a key."},
      {"{: 1}", "Parameters, line 1: expected a key."},
      {"{a 1}", "Parameters, line 1: expected : after a key."},
      {"{a: 1\n b: 2}", "Parameters, line 2: expected , or }."},
      {"{a: 12abc}", "Parameters, line 1: 12abc is not a number."},
      {"0x", "Parameters, line 1: 0x is not a number."},
      {"0x8000000000000000", "Parameters, line 1: 0x8000000000000000 is not a number."},
      {"1_0.x", "Parameters, line 1: 10.x is not a number."},
      {"inf", "Parameters, line 1: inf is not a literal (use a quoted string)."},
      {"{a: Ada}", "Parameters, line 1: Ada is not a literal (use a quoted string)."},
      {"\n'\\u12'", "Parameters, line 2: bad \\u escape."},
      {"'\\ud800'", "Parameters, line 1: bad \\u escape."},
      {"'\\u'", "Parameters, line 1: bad \\u escape."},
      {"{a:\n 'open\n\n", "Parameters, line 2: unclosed string."},
      {"'ends in \\", "Parameters, line 1: unclosed string."},
      {"{`a: 1}", "Parameters, line 1: unclosed `."},
      {"1 2", "Parameters, line 1: unexpected text after the value."},
      {"{}\n\n}", "Parameters, line 3: unexpected text after the value."},
      {"@", "Parameters, line 1: expected a value."},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), std::string("error: ") + c.error) << c.text;
}

TEST(Params, TheParametersTextIsAMap) {
  auto count = [](std::string_view text) -> long {
    auto m = parse_params_text(text);
    return m ? static_cast<long>(m->size()) : -1;
  };
  EXPECT_EQ(count(""), 0);
  EXPECT_EQ(count(" \n\t\u00a0\u3000"), 0);
  EXPECT_EQ(count("{name: 'Ada', limit: 10, tags: ['a', 'b']}"), 3);
  EXPECT_EQ(count("\u00a0{a: 1}\u2028"), 1);
  EXPECT_EQ(count("{a: 1,"), -1);
  const auto not_a_map = parse_params_text("[1]");
  ASSERT_FALSE(not_a_map);
  EXPECT_EQ(not_a_map.error(), "Parameters are a map: {\"name\": value, \u2026}");
  const auto m = parse_params_text("{limit: 10, name: 'Ada'}");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[0].key, "limit");
  EXPECT_EQ((*m)[0].value, BoltValue::integer(10));
  EXPECT_EQ((*m)[1].key, "name");
  EXPECT_EQ((*m)[1].value, BoltValue::string("Ada"));
}

TEST(Params, ANestingDeeperThanTheReaderTakesIsRefused) {
  const std::string deep(100'000, '[');
  const auto v = parse_param_value(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "Parameters, line 1: values nested too deeply.");
  EXPECT_TRUE(parse_param_value(std::string(100, '[') + std::string(100, ']')));
}

}  // namespace
}  // namespace qdb::app
