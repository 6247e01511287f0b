/*
 * Checks the parsers for size and duration settings, the keyword lookup, identifier quoting and
 * the printed form and equality of tokens, mostly through tables of input and expected result.
 * Refused input is expected as an empty optional. Quoting is also tested as a round trip:
 * read_identifier undoes what quote_identifier_if_needed writes, itself relying on
 * keyword_or_ident to tell names from keywords.
 */
#include "query/token.h"
#include "value/settings.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qdb {
namespace QDB_FILE_LOCAL {

TEST(Settings, ByteSize) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> bytes;
  };
  // Units ignore case; kb, mb and tb count in powers of 1000, kib, mib and tib in powers of 1024,
  // so 16 tib is 16 * 2^40 = 17592186044416. The result must fit in 64 bits: 16777216tib is 2^24 *
  // 2^40 = 2^64, one past the largest value. Zero is refused like malformed text.
  const Case cases[] = {
      {"1", 1},
      {"1b", 1},
      {"1kb", 1000},
      {"1KiB", 1024},
      {"64MiB", 64ull << 20},
      {"64MIB", 64ull << 20},
      {"64 mb", 64'000'000},
      {" \t64mb\n", 64'000'000},
      {"\xC2\xA0" "2gib\xE3\x80\x80", 2ull << 30},  // Unicode white space around
      {"16 tib", 17592186044416},
      {"3tb", 3'000'000'000'000},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},  // the number alone overflows
      {"20000000000 tb", std::nullopt},        // the product overflows
      {"16777216tib", std::nullopt},
      {"0", std::nullopt},
      {"0mb", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"mb", std::nullopt},
      {"+5mb", std::nullopt},
      {"-5mb", std::nullopt},
      {"5 m b", std::nullopt},
      {"5k", std::nullopt},
      {"5mbs", std::nullopt},
      {"1.5mb", std::nullopt},
      {"5\xC2\xA0mb", 5'000'000},  // white space between is trimmed like around
  };
  // Both sides compare as optionals, so a refusal does not equal any number, not even 0.
  for (const auto& c : cases) EXPECT_EQ(parse_byte_size(c.text), c.bytes) << c.text;
}

TEST(Settings, Duration) {
  struct Case {
    std::string_view text;
    std::optional<DurationSetting> duration;
  };
  // The two fields are whole seconds and the remaining nanoseconds: 1500ms is 1 and 500'000'000. A
  // bare number counts seconds. The limit is 2^64 - 1 milliseconds, so the largest 64-bit number
  // passes with ms and fails with s. 213503982335d is the first whole number of days beyond it, at
  // 86'400'000 ms a day.
  const Case cases[] = {
      {"30", DurationSetting{30, 0}},
      {"30s", DurationSetting{30, 0}},
      {"30 S", DurationSetting{30, 0}},
      {"1500ms", DurationSetting{1, 500'000'000}},
      {"1ms", DurationSetting{0, 1'000'000}},
      {"2m", DurationSetting{120, 0}},
      {"2h", DurationSetting{7200, 0}},
      {"7d", DurationSetting{604800, 0}},
      {" 24H ", DurationSetting{86400, 0}},
      {"18446744073709551615ms", DurationSetting{18446744073709551, 615'000'000}},
      {"18446744073709551615s", std::nullopt},  // overflows in milliseconds
      {"213503982335d", std::nullopt},
      {"0", std::nullopt},
      {"0s", std::nullopt},
      {"0ms", std::nullopt},
      {"1.5s", std::nullopt},
      {"-5s", std::nullopt},
      {"10 min", std::nullopt},
      {"1w", std::nullopt},
      {"s", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration_setting(c.text), c.duration) << c.text;
}

TEST(Settings, KeywordOrIdent) {
  struct Case {
    std::string_view word;
    Token token;
  };
  // Keywords match in any case but only as whole words, so matc and MATCHMATCH are identifiers. An
  // identifier keeps its spelling, as Matches shows, and with is an ordinary name here.
  const Case cases[] = {
      {"match", Token(Token::Kind::Match)},   {"Match", Token(Token::Kind::Match)},
      {"MATCH", Token(Token::Kind::Match)},   {"create", Token(Token::Kind::Create)},
      {"return", Token(Token::Kind::Return)}, {"where", Token(Token::Kind::Where)},
      {"Set", Token(Token::Kind::Set)},       {"delete", Token(Token::Kind::Delete)},
      {"DeTaCh", Token(Token::Kind::Detach)}, {"as", Token(Token::Kind::As)},
      {"and", Token(Token::Kind::And)},       {"or", Token(Token::Kind::Or)},
      {"not", Token(Token::Kind::Not)},       {"true", Token(Token::Kind::True)},
      {"False", Token(Token::Kind::False)},   {"Null", Token(Token::Kind::Null)},
      {"with", Token::ident("with")},         {"Matches", Token::ident("Matches")},
      {"matc", Token::ident("matc")},         {"", Token::ident("")},
      {"n_1", Token::ident("n_1")},           {"MATCHMATCH", Token::ident("MATCHMATCH")},
  };
  for (const auto& c : cases) EXPECT_EQ(keyword_or_ident(c.word), c.token) << c.word;
}

// The reader's side of the quoting: a bare name is read through
// keyword_or_ident, a quoted one up to the closing backtick, a doubled
// backtick standing for one. None when the text is not exactly one name.
std::optional<std::string> read_identifier(std::string_view text) {
  // An empty name can only be written quoted, as two backticks, so empty text is not a name.
  if (text.empty()) return std::nullopt;
  if (text[0] != '`') {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
      // A digit is allowed from the second character on: n_1 is a name, 9lives is not.
      if (!letter && !(i > 0 && c >= '0' && c <= '9')) return std::nullopt;
    }
    const Token t = keyword_or_ident(text);
    // A bare keyword would be read as that keyword and not as a name, so it counts as a failure to
    // read one.
    if (!t.is(Token::Kind::Ident)) return std::nullopt;
    return t.text();
  }
  std::string name;
  std::size_t i = 1;
  while (true) {
    if (i >= text.size()) return std::nullopt;  // unterminated
    if (text[i] == '`') {
      // Looks one character ahead to tell a doubled backtick from the closing one. In `a``b` the
      // pair at 2 and 3 adds one backtick, then b follows, and the backtick at 5 closes the name
      // a`b.
      if (i + 1 < text.size() && text[i + 1] == '`') {
        name += '`';
        i += 2;
        continue;
      }
      // The closing backtick must be the last character; anything after it means the text holds
      // more than one name.
      return i + 1 == text.size() ? std::optional(name) : std::nullopt;
    }
    name += text[i++];
  }
}

TEST(Settings, QuoteIdentifierIfNeeded) {
  struct Case {
    std::string_view name;
    std::string_view written;
  };
  // Quotes appear only where a bare name would not read back: keywords in any case, an empty name,
  // a leading digit, or other characters. A single backtick becomes four, two as delimiters and
  // two for the doubled content.
  const Case cases[] = {
      {"orders", "orders"},
      {"_x9", "_x9"},
      {"Order_Total", "Order_Total"},
      {"order total", "`order total`"},
      {"match", "`match`"},
      {"Null", "`Null`"},
      {"a`b", "`a``b`"},
      {"`", "````"},
      {"", "``"},
      {"9lives", "`9lives`"},
      {"caf\xC3\xA9", "`caf\xC3\xA9`"},
      {"a-b", "`a-b`"},
      {"with", "with"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_identifier_if_needed(c.name), c.written) << c.name;

  // Whatever the name, its written form reads back as that one identifier.
  const std::string_view names[] = {"orders", "match", "MATCH", "true", "a`b", "``", "`a`", "x` AS y",
                                    "", " ", "a b`c``d", "\xE2\x82\xAC", "return`", "0", "_"};
  // Some names look quoted already, such as `a`. They must be treated as raw text and quoted
  // again, or they would come back without their backticks. In x` AS y an undoubled backtick would
  // end the name early.
  for (std::string_view n : names) {
    const std::string written = quote_identifier_if_needed(n);
    EXPECT_EQ(read_identifier(written), std::optional<std::string>(n)) << written;
  }
}

TEST(Token, PrintedForm) {
  struct Case {
    Token token;
    std::string_view printed;
  };
  // A whole Float keeps its .0, which tells it from an Int in the output. Quotes, backslashes and
  // control characters in text are escaped, an apostrophe is not, and the spaces around SQL text
  // are kept.
  const Case cases[] = {
      {Token::ident("n"), R"(Ident("n"))"},
      {Token::param("0"), R"(Param("0"))"},
      {Token::integer(42), "Int(42)"},
      {Token::integer(-7), "Int(-7)"},
      {Token::float64(1.0), "Float(1.0)"},
      {Token::float64(2.5), "Float(2.5)"},
      {Token::str("it's"), R"(Str("it's"))"},
      {Token::str("a\"b\\c\td\r\n\x01"), R"(Str("a\"b\\c\td\r\n\u{1}"))"},
      {Token::sql(" SELECT 1 "), R"(Sql(" SELECT 1 "))"},
      {Token::sql_expr("x > 0", Token::SqlExprKind::Check), R"(SqlExpr("x > 0", "CHECK"))"},
      {Token::sql_expr("true", Token::SqlExprKind::Using), R"(SqlExpr("true", "USING"))"},
      {Token(Token::Kind::Match), "Match"},
      {Token(Token::Kind::RegexMatch), "RegexMatch"},
      {Token(Token::Kind::Pipe), "Pipe"},
      {Token(Token::Kind::Eof), "Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.token.debug_string(), c.printed);
}

TEST(Token, EqualityLooksAtThePayload) {
  EXPECT_EQ(Token::integer(1), Token::integer(1));
  EXPECT_NE(Token::integer(1), Token::integer(2));
  // The text is the same and only the kind differs; the next line likewise changes only the kind
  // of SQL expression.
  EXPECT_NE(Token::ident("a"), Token::str("a"));
  EXPECT_NE(Token::sql_expr("x", Token::SqlExprKind::Using), Token::sql_expr("x", Token::SqlExprKind::Check));
  EXPECT_NE(Token::float64(1.5), Token::float64(2.5));
}

}  // namespace
}  // namespace qdb
