/*
 * Drives the JSON layer from outside: raw text goes through parse_json_document, values go back
 * out through pretty_json, and the json_read functions turn one parsed value into a typed result.
 * Each of them returns a value or an error text, and most checks compare that text exactly, so a
 * reworded message fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "files/json.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

TEST(Json, RefusesWhatTheDomWouldTakeSilently) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Columns count from 1 and name the offending byte. In {"a":1,"a":2} the second key's opening
  // quote is the eighth character, hence column 8. When the input ends too early the column is one
  // past the last character: "[1," has three, so 4.
  const Case cases[] = {
      {"[]", ""},
      {"{\"a\":1}\n\n  \r\n\t", ""},
      {"{\"a\":1,\"b\":{\"a\":2}}", ""},  // the same key in different objects
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 8"},
      {"{\n  \"entries\": [],\n  \"entries\": []\n}", "duplicate field `entries` at line 3 column 3"},
      {"[] []", "syntax error while parsing value - unexpected '['; expected end of input at line 1 column 4"},
      {"[1,", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 4"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
      {"[\"\xff\"]", "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xff' at line 1 column 3"},
      {"[1] x", "syntax error while parsing value - invalid literal; last read: '1] x'; expected end of input at line 1 column 5"},
      {R"({"a\"b":1,"a\"b":2})", "duplicate field `a\"b` at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_document(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(Json, NestingIsCappedWithoutRecursion) {
  const std::string ok = std::string(kJsonDepthLimit, '[') + std::string(kJsonDepthLimit, ']');
  EXPECT_TRUE(parse_json_document(ok).has_value());
  // One bracket more than the limit. With a limit of 128, the 129th '[' is the first one refused,
  // which is the column in the message.
  const std::string deep = std::string(kJsonDepthLimit + 1, '[') + std::string(kJsonDepthLimit + 1, ']');
  auto r = parse_json_document(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "nesting deeper than 128 levels at line 1 column 129");
  // A hundred thousand levels stop at the cap, long before the stack.
  const std::string hostile(100000, '[');
  EXPECT_FALSE(parse_json_document(hostile).has_value());
}

TEST(Json, PrettyPrinterWritesTheFileForm) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so b stays before a in the output. Empty containers print
  // as {} and [] on one line.
  v["b"] = nlohmann::ordered_json::array({1, "x"});
  v["a"] = nlohmann::ordered_json::object();
  v["c"] = nlohmann::ordered_json::array();
  EXPECT_EQ(*pretty_json(v), "{\n  \"b\": [\n    1,\n    \"x\"\n  ],\n  \"a\": {},\n  \"c\": []\n}");
  EXPECT_FALSE(pretty_json(nlohmann::ordered_json("\xff")).has_value());
}

TEST(Json, FieldReadersNameWhatTheyExpected) {
  using namespace json_read;
  EXPECT_EQ(string(nlohmann::json(nullptr)).error(), "invalid type: null, expected a string");
  EXPECT_EQ(boolean(nlohmann::json(1)).error(), "invalid type: an integer, expected a boolean");
  EXPECT_EQ(*int64(nlohmann::json(-5)), -5);
  // The ULL literal is stored as unsigned, so int64 has to accept an unsigned value that fits. The
  // largest i64 passes and one more is refused.
  EXPECT_EQ(*int64(nlohmann::json(9223372036854775807ULL)), 9223372036854775807LL);
  EXPECT_EQ(int64(nlohmann::json(9223372036854775808ULL)).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(int64(nlohmann::json(1.5)).error(), "invalid type: a float, expected i64");
  EXPECT_EQ(uint64(nlohmann::json(-1)).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(expect_object(nlohmann::json::array(), "struct History").error(),
            "invalid type: a sequence, expected struct History");
}

}  // namespace
}  // namespace qdb::app
