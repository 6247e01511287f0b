// The parameter literals of a query tab: values, maps, and the
// error texts with their lines.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "explore/params.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using qdb::bolt::BoltValue;

// Folds both outcomes into one string so that a table row can expect either a value or an error
// text. The "error: " prefix keeps them apart: a refused text cannot pass for a value.
std::string read(std::string_view text) {
  auto v = parse_param_value(text);
  return v ? v->debug_string() : "error: " + v.error();
}

TEST(Params, ReadsTheValuesOfTheSyntax) {
  struct Case {
    const char* text;
    const char* value;
  };
  // The signs of hexadecimal numbers are applied to the value, so -0xff is -255, and underscores
  // between digits are dropped. In a key quoted with backticks a doubled backtick stands for one,
  // so `d``e` becomes d`e. The words null, true and false are read in either case, while a plain
  // key may hold letters outside ASCII.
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
  // Uses EXPECT, since ASSERT needs a function that returns void. After a failed check it returns
  // 0.0 instead of calling as_float on a missing value or one of another kind, and the remaining
  // rows still run.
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
  // A number beyond the range of a double is no error: too large gives infinity, and too small, as
  // in the next check, gives zero.
  EXPECT_TRUE(std::isinf(f("1e999")));
  EXPECT_EQ(f("1e-999"), 0.0);
  // The short word inf is read here with a sign. The table of errors below has a bare inf refused
  // as an unquoted word, while infinity is read without a sign.
  EXPECT_EQ(f("-inf"), -INFINITY);
  EXPECT_EQ(f("+Infinity"), INFINITY);
  EXPECT_EQ(f("infinity"), INFINITY);
  // NaN is unequal even to itself, so EXPECT_EQ could not confirm it.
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
      {"0X1F", "Parameters, line 1: 0X1F is not a number."},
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
  // Reduces a text to its number of entries, with -1 for a refused one, a count that no map can
  // have. An empty map and an error therefore stay distinct.
  auto count = [](std::string_view text) -> long {
    auto m = parse_params_text(text);
    return m ? static_cast<long>(m->size()) : -1;
  };
  EXPECT_EQ(count(""), 0);
  EXPECT_EQ(count(" \n\t\u00a0\u3000"), 0);
  EXPECT_EQ(count("{name: 'Ada', limit: 10, tags: ['a', 'b']}"), 3);
  // Only ASCII blanks are skipped around values: a no-break space before
  // the map is a word, though a text of such spaces alone counts as empty.
  EXPECT_EQ(count("\u00a0{a: 1}\u2028"), -1);
  EXPECT_EQ(count("\n{a: 1}\n"), 1);
  EXPECT_EQ(count("{a: 1,"), -1);
  // The list is a well-formed value, so the refusal concerns its kind and the message carries no
  // line number.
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
  // None of the brackets is closed. The depth limit must stop the reader long before the end of
  // the text, where it would otherwise complain of a missing value, and before 100,000 nested
  // calls could use up the stack.
  const std::string deep(100'000, '[');
  const auto v = parse_param_value(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "Parameters, line 1: values nested too deeply.");
  // Sixty levels fit the RUN message's PackStream nesting; the sixty-first
  // is refused on its line.
  EXPECT_TRUE(parse_param_value(std::string(60, '[') + std::string(60, ']')));
  const auto over = parse_params_text("{a:\n" + std::string(60, '[') + std::string(60, ']') + "}");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Parameters, line 2: values nested too deeply.");
}

TEST(Params, ReadsTheWholeTextForItsLines) {
  struct Case {
    const char* text;
    const char* result;
  };
  const Case cases[] = {
      {"\n\n{a 1}", "Parameters, line 3: expected : after a key."},
      {"\u00a0{a: 1}", "Parameters, line 1: \u00a0 is not a literal (use a quoted string)."},
      {"\u00a0\n ", "map of 0"},
      {"// nothing", "Parameters, line 1: expected a value."},
      {"{a: 1, b: 2, a: 3}", "map of 2, b first"},
  };
  for (const auto& c : cases) {
    const auto m = parse_params_text(c.text);
    std::string got = m ? "map of " + std::to_string(m->size()) : m.error();
    // Adds the order to the result, since the count alone would not show which of the two entries
    // for a was kept in place.
    if (m && m->size() == 2 && (*m)[0].key == "b") got += ", b first";
    EXPECT_EQ(got, c.result) << c.text;
  }
}

TEST(Params, WritesAMapBackAsJson) {
  // An empty map is written as no text at all, not as {}. That matches the reader, which takes an
  // empty text for an empty map.
  EXPECT_EQ(write_params_text({}), "");
  const auto m = parse_params_text("{b: [1, 2.5], a: {}, n: nan, s: '\u00e9\\n'}");
  ASSERT_TRUE(m);
  const std::string text = write_params_text(*m);
  // The keys keep the map's order, b before a, and are not sorted. JSON has no NaN, so n is
  // written as null. Hence the third entry is compared with null below, while its neighbours are
  // compared with the originals.
  EXPECT_EQ(text, "{\n  \"b\": [\n    1,\n    2.5\n  ],\n  \"a\": {},\n  \"n\": null,\n  \"s\": \"\u00e9\\n\"\n}");
  const auto back = parse_params_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0], (*m)[0]);
  EXPECT_EQ((*back)[2].value, BoltValue::null());
  EXPECT_EQ((*back)[3], (*m)[3]);
}

// The text a script leaves of the parameters "{a: 1, b: 2}", compact.
std::string after_script(std::string_view script, std::string_view params = "{a: 1, b: 2}") {
  // The result has two layers. An empty outer layer means that the text is no script at all; the
  // inner one holds the commands or an error text. Both must be checked before the double
  // dereference below.
  auto commands = parse_param_script(script);
  if (!commands) return "not a script";
  if (!*commands) return commands->error();
  auto text = apply_param_commands(params, **commands);
  if (!text) return text.error();
  std::string flat;
  // Blanks go everywhere, inside strings and keys too. The key "two words" therefore appears as
  // "twowords" in the table of expected results.
  for (char c : *text) {
    if (c != ' ' && c != '\n') flat.push_back(c);
  }
  return flat;
}

TEST(ParamCommands, ApplyScriptsToTheParameters) {
  struct Case {
    const char* script;
    const char* result;
  };
  // Setting a name that exists moves it to the end, as a => 3 shows, and a command word is read in
  // either case. A bare :params changes nothing, while CLEAR leaves the empty text of an empty
  // map. One unknown command makes the whole script an error, so the valid line before :nope
  // yields no result. A line of plain query text, or a text with nothing but comments, is not a
  // script.
  const Case cases[] = {
      {":param a => 3", R"({"b":2,"a":3})"},
      {":param c: 'Ada'", R"({"a":1,"b":2,"c":"Ada"})"},
      {":PARAM c => 1;;", R"({"a":1,"b":2,"c":1})"},
      {":param `two words` => 1", R"({"a":1,"b":2,"twowords":1})"},
      {":param m => {x: 1}", R"({"a":1,"b":2,"m":{"x":1}})"},
      {":param m: {x: 1}", R"({"a":1,"b":2,"m":{"x":1}})"},
      {":param => 1", "Write :param name => value"},
      {":param x", "Write :param name => value"},
      {":param x => [1, 2", "Parameters, line 1: expected , or ]."},
      {":params {z: 1}", R"({"z":1})"},
      {":params CLEAR", ""},
      {":params", R"({"a":1,"b":2})"},
      {":params [1]", "Parameters are a map: {\"name\": value, \u2026}"},
      {":Foo bar", ":foo is not a command here; Corvane understands :param and :params."},
      {":param a => 7\n\n  // note\r\n:param c => 8", R"({"b":2,"a":7,"c":8})"},
      {":param a => 7\n:nope", ":nope is not a command here; Corvane understands :param and :params."},
      {":param a => 1\nRETURN $a", "not a script"},
      {"\n// only a comment\n", "not a script"},
  };
  for (const auto& c : cases) EXPECT_EQ(after_script(c.script), c.result) << c.script;
  // The current parameters must be readable before a command can change them. In "{broken" the
  // word is taken for a key, so what is missing is the colon after it.
  EXPECT_EQ(after_script(":param a => 1", "{broken"), "Parameters, line 1: expected : after a key.");
}

TEST(ParamCommands, ListTheParametersAQueryLacks) {
  struct Case {
    const char* query;
    const char* params;
    const char* missing;
  };
  // A name used twice is listed once, in the order of first use, and names differ by case: $id and
  // $Id are two. Names in strings, in comments and in an SQL block with its nested braces are
  // passed over, yet the word sql without a brace hides nothing. A doubled backtick stays doubled
  // here, unlike in the keys of a parameter map. A $ with no name after it adds nothing.
  const Case cases[] = {
      {"MATCH (n {id: $id}) WHERE n.x = $x OR n.y = $id RETURN $Id", "{x: 1}", "id Id "},
      {"RETURN '$a', $b // $c\n /* $d */", "", "b "},
      {"RETURN $`a b`, $, $`x``y`", "", "a b x``y "},
      {"MATCH (n) SQL { SELECT $inner { $deeper } } RETURN $after", "", "after "},
      {"RETURN sql, $x", "", "x "},
  };
  for (const auto& c : cases) {
    const auto map = parse_params_text(c.params);
    ASSERT_TRUE(map);
    std::string got;
    // Each name ends with a space, so "a b x``y " stands for two names, the first of which holds a
    // space itself.
    for (const auto& n : query_parameter_names(c.query, *map)) got += n + " ";
    EXPECT_EQ(got, c.missing) << c.query;
  }
}

}  // namespace
}  // namespace qdb::app
