/*
 * Feeds parse_column_type() names already split into words, with their numbers apart, and checks
 * what comes back in two directions. A fixed table pins the spelling of accepted types and of
 * refusals, both compared as text. The second test starts from ColumnType values, renders each,
 * cuts the text into words and numbers again and expects an equal type from the parser. A change
 * to render() can therefore break both tests.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "value/column_type.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

struct Case {
  std::vector<std::string> words;
  std::vector<std::uint32_t> args;
  std::string_view result;  // the rendered type, or the error
};

TEST(ParseColumnType, NamesNumbersAndRefusals) {
  // Aliases render as the name of the type they stand for: TIMESTAMP is LOCAL DATETIME,
  // timestamptz is DATETIME. A missing scale counts as 0, so NUMERIC with 10 gives DECIMAL(10, 0).
  const Case cases[] = {
      {{"double", "precision"}, {}, "FLOAT"},
      {{"Double", "Precision"}, {}, "FLOAT"},
      {{"bigint"}, {}, "INTEGER"},
      {{"TIME"}, {}, "LOCAL TIME"},
      {{"time", "with", "time", "zone"}, {}, "ZONED TIME"},
      {{"TIMESTAMP"}, {}, "LOCAL DATETIME"},
      {{"timestamptz"}, {}, "DATETIME"},
      {{"VARCHAR"}, {}, "STRING"},
      {{"varchar"}, {10}, "VARCHAR(10)"},
      {{"DECIMAL"}, {}, "DECIMAL(38, 0)"},
      {{"NUMERIC"}, {10}, "DECIMAL(10, 0)"},
      {{"decimal"}, {5, 2}, "DECIMAL(5, 2)"},
      {{"json"}, {}, "MAP"},
      {{"VARCHAR"}, {0}, "VARCHAR takes one positive length"},
      {{"char"}, {10, 2}, "CHAR takes one positive length"},
      {{"DECIMAL"}, {0}, "DECIMAL precision must be between 1 and 38, got 0"},
      {{"DECIMAL"}, {39, 2}, "DECIMAL precision must be between 1 and 38, got 39"},
      {{"DECIMAL"}, {5, 6}, "DECIMAL scale 6 is larger than its precision 5"},
      {{"DECIMAL"}, {1, 2, 3}, "DECIMAL takes (precision[, scale])"},
      {{"INTEGER"}, {5}, "type INTEGER takes no arguments"},
      {{"uuid"}, {},
       "unknown column type UUID; use INTEGER, FLOAT, DECIMAL(p, s), BOOLEAN, STRING, VARCHAR(n), BYTES, DATE, TIME, "
       "ZONED TIME, TIMESTAMP, DATETIME, DURATION, POINT, LIST or MAP"},
  };
  for (const Case& c : cases) {
    const auto r = parse_column_type(c.words, c.args);
    // Type and error share one string, so a row that expects a refusal also fails when the parse
    // succeeds.
    const std::string got = r ? r->render() : r.error().text();
    EXPECT_EQ(got, c.result) << c.words[0];
    if (!r) {
      EXPECT_EQ(r.error().kind(), EngineError::Kind::Query);
    }
  }
}

TEST(ParseColumnType, EveryRenderedTypeParsesBack) {
  using K = ColumnType::Kind;
  const ColumnType types[] = {
      ColumnType::of(K::Integer), ColumnType::of(K::Float),    ColumnType::decimal(7, 3), ColumnType::of(K::Boolean),
      ColumnType::string(),       ColumnType::string(40),      ColumnType::of(K::Bytes),  ColumnType::of(K::Date),
      ColumnType::of(K::LocalTime), ColumnType::of(K::Time),   ColumnType::of(K::LocalDateTime),
      ColumnType::of(K::DateTime), ColumnType::of(K::Duration), ColumnType::of(K::Point), ColumnType::of(K::List),
      ColumnType::of(K::Map),
  };
  for (const ColumnType& ty : types) {
    // Split "DECIMAL(7, 3)" into its name and numbers, as the parser hands them over.
    const std::string text = ty.render();
    std::vector<std::string> words;
    std::vector<std::uint32_t> args;
    const auto paren = text.find('(');
    // Without a parenthesis `paren` is npos, and substr() then takes the whole text as the name.
    std::string name = text.substr(0, paren);
    // "ZONED TIME" has its blank at 5: the first turn takes "ZONED" and moves to 6, the second
    // finds no blank, takes "TIME" and ends the loop.
    for (std::size_t at = 0; at < name.size();) {
      const auto blank = name.find(' ', at);
      words.push_back(name.substr(at, blank - at));
      at = blank == std::string::npos ? name.size() : blank + 1;
    }
    if (paren != std::string::npos) {
      for (std::size_t at = paren + 1; at < text.size();) {
        args.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(at))));
        // The 2 skips a comma and its blank. In "DECIMAL(7, 3)" the number at 8 ends at the comma
        // at 9, so the next starts at 11; the closing parenthesis at 12 gives 14, past the end.
        at = text.find_first_of(",)", at) + 2;
      }
    }
    const auto r = parse_column_type(words, args);
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    EXPECT_EQ(*r, ty) << text;
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
