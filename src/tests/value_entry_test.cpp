/*
 * Passes rows of key, text and kind to parse_edit_rows and checks the map or the error message
 * that comes back, then checks how split_label_list cuts label text. The parser returns a variant
 * of BoltValue::Map and string, which two helpers unwrap: one() expects the map, failure() the
 * message. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "explore/value_entry.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;

EditRow row(std::string key, std::string text, ValueKind kind = ValueKind::String) {
  return EditRow{std::move(key), std::move(text), kind, std::nullopt};
}

// A successful parse comes back as "(parsed)", so an error that fails to appear shows as a plain
// string mismatch.
std::string failure(const std::vector<EditRow>& rows) {
  auto r = parse_edit_rows(rows);
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("(parsed)");
}

BoltValue one(ValueKind kind, std::string text) {
  auto r = parse_edit_rows({row("k", std::move(text), kind)});
  EXPECT_TRUE(std::holds_alternative<BoltValue::Map>(r)) << std::get<std::string>(r);
  // EXPECT_TRUE records a failure and carries on, so without this return the std::get below would
  // throw when the variant holds a message.
  if (!std::holds_alternative<BoltValue::Map>(r)) return {};
  return std::get<BoltValue::Map>(r).at(0).value;
}

TEST(ValueEntry, RowsReadByTheirKind) {
  using K = ValueKind;
  struct Case {
    K kind;
    const char* text;
    BoltValue value;
  };
  // Strings keep their outer spaces, while Boolean text is trimmed and its case ignored. 1e-400 is
  // too small for a double and becomes 0.0 without an error. 18446744073709551615 is 2^64-1, above
  // INT64_MAX, so the JSON reader yields a float for it.
  const Case cases[] = {
      {K::String, "  Ada  ", BoltValue::string("  Ada  ")},
      {K::String, "\xF0\x9F\x9A\x80", BoltValue::string("\xF0\x9F\x9A\x80")},
      {K::Integer, "+42", BoltValue::integer(42)},
      {K::Integer, "-0", BoltValue::integer(0)},
      {K::Integer, "007", BoltValue::integer(7)},
      {K::Integer, "9223372036854775807", BoltValue::integer(INT64_MAX)},
      {K::Integer, "-9223372036854775808", BoltValue::integer(INT64_MIN)},
      {K::Float, "1e308", BoltValue::float64(1e308)},
      {K::Float, ".5", BoltValue::float64(0.5)},
      {K::Float, "1e-400", BoltValue::float64(0.0)},
      {K::Boolean, " False ", BoltValue::boolean(false)},
      {K::Boolean, "TRUE", BoltValue::boolean(true)},
      {K::Json, R"([1, 2.5, "s", null, 18446744073709551615])",
       BoltValue::list({BoltValue::integer(1), BoltValue::float64(2.5), BoltValue::string("s"), BoltValue::null(),
                        BoltValue::float64(18446744073709551615.0)})},
      {K::Json, R"({"b": 1, "a": 2})", BoltValue::map({{"b", BoltValue::integer(1)}, {"a", BoltValue::integer(2)}})},
      {K::Bytes, "00ff10", BoltValue::bytes({0x00, 0xff, 0x10})},
      {K::Bytes, "0x00FF10", BoltValue::bytes({0x00, 0xff, 0x10})},
      {K::Bytes, "", BoltValue::bytes({})},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.kind, c.text), c.value) << c.text;
}

TEST(ValueEntry, FirstProblemIsReported) {
  using K = ValueKind;
  const std::string whole = "k: enter a whole number between \u22122\u2076\u00b3 and 2\u2076\u00b3\u22121";
  struct Case {
    std::vector<EditRow> rows;
    std::string message;
  };
  // A reader that recursed once per bracket could run out of stack on this text; the expected
  // message shows reading stops past 60 levels.
  const std::string deep(100000, '[');
  // A blank row is skipped but still counted: in the second case row 2 holds only spaces, and the
  // empty key after it is reported as row 3.
  const Case cases[] = {
      {{row("", "x", K::Null)}, "Row 1 needs a key."},
      {{row("a", "1"), row(" ", " "), row("", "y")}, "Row 3 needs a key."},
      {{row("age", "1"), row("age", "", K::Null)}, "The key age appears twice."},
      {{row("k", "9223372036854775808", K::Integer)}, whole},
      {{row("k", "1_000", K::Integer)}, whole},
      {{row("k", "1e3", K::Integer)}, whole},
      {{row("k", "0x10", K::Integer)}, whole},
      {{row("k", "4 2", K::Integer)}, whole},
      {{row("k", "+", K::Integer)}, whole},
      {{row("k", "+-5", K::Integer)}, whole},
      {{row("k", "1e309", K::Float)}, "k: enter a finite number"},
      {{row("k", "NaN", K::Float)}, "k: enter a finite number"},
      {{row("k", "abc", K::Float)}, "k: enter a number"},
      {{row("k", "yes", K::Boolean)}, "k: enter true or false"},
      {{row("k", "1", K::Boolean)}, "k: enter true or false"},
      {{row("k", "42", K::Json)}, "k: enter a JSON list or map"},
      {{row("k", deep, K::Json)}, "k: not valid JSON (nesting deeper than 60 levels)"},
      {{row("k", "0X00", K::Bytes)}, "k: enter hex pairs, like 00ff10"},
      {{row("k", "abc", K::Bytes)}, "k: enter hex pairs, like 00ff10"},
      {{row("k", "zz", K::Bytes)}, "k: enter hex pairs, like 00ff10"},
      {{row("k", "", K::Keep)}, "k: cannot be edited here"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.rows), c.message) << c.message;
  EXPECT_TRUE(failure({row("k", "[1,", K::Json)}).starts_with("k: not valid JSON (")) << failure({row("k", "[1,", K::Json)});
  EXPECT_EQ(failure({row("k", std::string(60, '[') + std::string(60, ']'), K::Json)}), "(parsed)");
}

TEST(ValueEntry, RemoveRowsAndTheLimit) {
  // The Null row adds no entry and does not claim its key, so the later "  age  " is trimmed to
  // age and accepted. In the opposite order, tested above, the same key counts as a duplicate.
  auto r = parse_edit_rows({row("age", "", ValueKind::Null), row("  age  ", "3")});
  ASSERT_TRUE(std::holds_alternative<BoltValue::Map>(r));
  EXPECT_EQ(std::get<BoltValue::Map>(r), (BoltValue::Map{{"age", BoltValue::string("3")}}));
  std::vector<EditRow> rows;
  for (int i = 0; i < 256; ++i) rows.push_back(row("k" + std::to_string(i), "v"));
  // The blank row does not count towards the limit: 256 named rows plus this one still parse, and
  // the 257th named row fails.
  rows.push_back(row("", ""));
  EXPECT_EQ(failure(rows), "(parsed)");
  rows.push_back(row("last", "v"));
  EXPECT_EQ(failure(rows), "An element can have at most 256 properties.");
  EXPECT_EQ(std::get<BoltValue::Map>(parse_edit_rows({})), BoltValue::Map{});
}

TEST(ValueEntry, LabelListsSplitAtCommasAndColons) {
  EXPECT_EQ(split_label_list(" , A :: B , "), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(split_label_list(""), std::vector<std::string>{});
  EXPECT_EQ(split_label_list("Person:Employee"), (std::vector<std::string>{"Person", "Employee"}));
  EXPECT_EQ(split_label_list(":Person, Employee"), (std::vector<std::string>{"Person", "Employee"}));
  // The no-break space and the ideographic space are trimmed too, although both take several bytes
  // in UTF-8.
  EXPECT_EQ(split_label_list("\u00a0Person\u3000"), std::vector<std::string>{"Person"});
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
