/*
 * Runs the Cypher lexer over small texts and compares what it yields, as one printed line, with an
 * expected line. The helper `lexed` folds success and failure into a single string, so token
 * tables, error tables and the fixture file are checked by the same comparison. Keyword checks
 * generate their words from the engine's own keyword list and take the expected token from a
 * lookup in it, so they follow the list as it changes. Integers and floats are measured against
 * the standard library's conversions. The bracket scanner for embedded SQL is called directly,
 * without the lexer.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "query/lexer.h"
#include "query/sql/sql_block.h"
#include "text/cypher_words.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// The tokens' printed forms joined by single spaces, or "error: <message>".
std::string lexed(std::string_view text) {
  auto r = lex_cypher(text);
  if (!r) return "error: " + r.error().text();
  std::string out;
  for (const Token& t : *r) {
    if (!out.empty()) out += ' ';
    // The printed form escapes control characters, so a string token holding a line break prints
    // as `Str("line\nbreak")` on one line. The fixture test depends on this, since it reads an
    // expected stream with a single getline.
    out += t.debug_string();
  }
  return out;
}

// The views point at string literals, which outlive the tables. In the error table `tokens` holds
// only the message, and the "error: " prefix is added at the comparison.
struct Case {
  std::string_view text;
  std::string_view tokens;
};

// Signs and arrows are left to the parser: `-5` is Dash Int(5) and `<-` is Lt Dash. A float needs
// digits on both sides of its point, so `1. .5` splits into Int(1) Dot Dot Int(5). A float out of
// range is no error: 1e400 reads as inf and 1e-400 as 0.0. The magnitude 9223372036854775808 keeps
// its digits as text, leading zeros included, because it doesn't fit a signed 64-bit integer.
TEST(CypherLexer, TokenStreams) {
  // The rows for `sql`, `check` and `using` pin when raw text is taken. The token carries what
  // stands between the outer brackets, and a nested or quoted bracket doesn't end it. After a dot
  // or colon the word stays a plain name, and so does `sql` before `{select: 1}`, which reads as a
  // map.
  const Case cases[] = {
      {"", "Eof"},
      {"`MATCH` with Null", "Ident(\"MATCH\") Ident(\"with\") Null Eof"},
      {"match Match MATCH", "Match Match Match Eof"},
      {"matc matchx nullS AnD sEt se o",
       "Ident(\"matc\") Ident(\"matchx\") Ident(\"nullS\") And Set Ident(\"se\") Ident(\"o\") Eof"},
      {"a<>b<=c>=d=~e", "Ident(\"a\") Ne Ident(\"b\") Le Ident(\"c\") Ge Ident(\"d\") RegexMatch Ident(\"e\") Eof"},
      {"a<-b", "Ident(\"a\") Lt Dash Ident(\"b\") Eof"},
      {"9223372036854775807", "Int(9223372036854775807) Eof"},
      {"-5", "Dash Int(5) Eof"},
      {"-9223372036854775808 - 009223372036854775808",
       "Dash MinIntMagnitude(\"9223372036854775808\") Dash MinIntMagnitude(\"009223372036854775808\") Eof"},
      {"1. .5 1e 12ab 0x1F",
       "Int(1) Dot Dot Int(5) Int(1) Ident(\"e\") Int(12) Ident(\"ab\") Int(0) Ident(\"x1F\") Eof"},
      {"1.5 2e3 1E-2 3e+1 007", "Float(1.5) Float(2000.0) Float(0.01) Float(30.0) Int(7) Eof"},
      {"1e400 1e-400", "Float(inf) Float(0.0) Eof"},
      {"$0 $name_1", "Param(\"0\") Param(\"name_1\") Eof"},
      {"'a\\qb' \"it's\" 'x\\'y' '\\n\\t\\\\'", "Str(\"aqb\") Str(\"it's\") Str(\"x'y\") Str(\"\\n\\t\\\\\") Eof"},
      {"'\\uD83D\\uDE00'", "Str(\"\U0001F600\") Eof"},
      {"'line\nbreak'", "Str(\"line\\nbreak\") Eof"},
      {"'caf\xc3\xa9 \\\xc3\xa9' \"\xe2\x82\xac\"", "Str(\"caf\xc3\xa9 \xc3\xa9\") Str(\"\xe2\x82\xac\") Eof"},
      {"`a``b` ``", "Ident(\"a`b\") Ident(\"\") Eof"},
      // Read as any name; the parser refuses it where it would name a variable.
      {"`\x01"
       "1.0`",
       "Ident(\"\\u{1}1.0\") Eof"},
      {"RETURN 1 // comment", "Return Int(1) Eof"},
      {"/*x*/", "Slash Star Ident(\"x\") Star Slash Eof"},
      {"CALL (c) SQL { SELECT 1 }", "Ident(\"CALL\") LParen Ident(\"c\") RParen Sql(\" SELECT 1 \") Eof"},
      {"SQL { SELECT '}' }", "Sql(\" SELECT '}' \") Eof"},
      {"sql{(1)}", "Sql(\"(1)\") Eof"},
      {"RETURN sql {select: 1}", "Return Ident(\"sql\") LBrace Ident(\"select\") Colon Int(1) RBrace Eof"},
      {"n.sql {", "Ident(\"n\") Dot Ident(\"sql\") LBrace Eof"},
      {":sql { SELECT 1 }", "Colon Ident(\"sql\") LBrace Ident(\"SELECT\") Int(1) RBrace Eof"},
      {"sql", "Ident(\"sql\") Eof"},
      {"CHECK (price > 0)", "SqlExpr(\"price > 0\", \"CHECK\") Eof"},
      {"using(a (b) ')')", "SqlExpr(\"a (b) ')'\", \"USING\") Eof"},
      {"x.check (1)", "Ident(\"x\") Dot Ident(\"check\") LParen Int(1) RParen Eof"},
      {"check", "Ident(\"check\") Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(lexed(c.text), c.tokens) << c.text;
}

TEST(CypherLexer, Errors) {
  const Case cases[] = {
      {"'abc", "unterminated string literal"},
      {"'abc\\", "unterminated string literal"},
      {"'\\u12'", "\\u escape needs 4 hex digits"},
      {"'\\u123", "\\u escape needs 4 hex digits"},
      {"'\\u12\xc3\xa9'", "invalid \\u escape '\\u12\xc3\xa9'"},
      {"'\\u00zz'", "invalid \\u escape '\\u00zz'"},
      {"'\\uD83D'", "\\uD83D high surrogate not followed by a low surrogate"},
      {"'\\uD83D\\u0041'", "\\uD83D high surrogate not followed by a low surrogate"},
      {"'\\uD83D\\uZZZZ'", "invalid \\u escape '\\uZZZZ'"},
      {"'\\ude00'", "invalid \\u escape '\\uDE00'"},
      {"`abc", "unterminated backtick-quoted identifier"},
      {"$", "expected parameter name after '$'"},
      {"$ x", "expected parameter name after '$'"},
      {"9223372036854775809", "invalid integer literal '9223372036854775809'"},
      {"18446744073709551616", "invalid integer literal '18446744073709551616'"},
      {"1.2.3", "invalid float literal '1.2.3'"},
      {"a != b", "unexpected character '!'"},
      {"a\fb", "unexpected character '\f'"},
      {"\xc3\xa9", "unexpected character '\xc3\xa9'"},
      {"a # b", "unexpected character '#'"},
      {"SQL { SELECT 1", "unterminated SQL { \u2026 } block"},
      {"SQL { SELECT '}", "unterminated SQL { \u2026 } block"},
      {"check(", "unterminated CHECK (\u2026)"},
      {"USING (a", "unterminated USING (\u2026)"},
      {"'\xff'", "statement text is not valid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(lexed(c.text), "error: " + std::string(c.tokens)) << c.text;
}

// What the word list says the word lexes to.
std::string word_token(std::string_view word) {
  // The index found in the word list selects from `kKeywordKinds`, so the two tables must keep the
  // same order. A word not in the list is expected as an identifier with its letter case kept.
  if (const auto i = cypher_keyword_index(word)) return kind_name(kKeywordKinds[*i]);
  return Token::ident(std::string(word)).debug_string();
}

TEST(CypherLexer, KeywordsFollowTheWordList) {
  // Near misses: keywords cut short, lengthened, or altered by a digit or underscore. Words such
  // as `check` or `using` can't be added here, because with `(1)` behind them they lex to SqlExpr
  // and not to a name and LParen.
  std::vector<std::string> words = {"a",     "as_",  "a_s", "_as", "n0",     "m0",      "or1",    "nul",
                                    "nulll", "sets", "se",  "o",   "detachx", "detac",  "creat",  "returns",
                                    "wher",  "fals", "tru", "anD", "NOT_",   "m4tch",   "KNOWS",  "Person"};
  for (const auto k : kCypherKeywords) {
    // Every letter case of the keyword, and the keyword one letter off.
    for (unsigned mask = 0; mask < (1u << k.size()); ++mask) {
      // Bit i of the mask lowers letter i: for AS, masks 0 to 3 give AS, aS, As and as. The
      // arithmetic needs keywords stored as capital letters A to Z, and the number of words
      // doubles with each letter.
      std::string w(k);
      for (std::size_t i = 0; i < w.size(); ++i) {
        if (mask & (1u << i)) w[i] = static_cast<char>(w[i] - 'A' + 'a');
      }
      words.push_back(w);
    }
    for (std::size_t i = 0; i < k.size(); ++i) {
      for (const char c : {'0', '_', 'Z', '9'}) {
        if (i == 0 && c <= '9') continue;  // a word starts with no digit
        std::string w(k);
        // The swap may give back the same keyword or form another one. That does no harm, since
        // the expected token is looked up for the finished word.
        w[i] = c;
        words.push_back(w);
      }
    }
  }
  for (const auto& w : words) {
    // At the end of the text and with more text after the word.
    EXPECT_EQ(lexed(w), word_token(w) + " Eof") << w;
    EXPECT_EQ(lexed(w + " x yz"), word_token(w) + " Ident(\"x\") Ident(\"yz\") Eof") << w;
    EXPECT_EQ(lexed(w + "(1)"), word_token(w) + " LParen Int(1) RParen Eof") << w;
  }
  // The word ends before the first non-ASCII byte, and the stray character then fails the whole
  // text, although `as` alone is a keyword.
  EXPECT_EQ(lexed("as\xc3\xa9xxxxxx"), "error: unexpected character '\xc3\xa9'");
}

TEST(CypherLexer, IntegersReadAsFromChars) {
  const std::string_view texts[] = {"0",
                                    "007",
                                    "99999999999999999",
                                    "999999999999999999",
                                    "1000000000000000000",
                                    "9223372036854775807",
                                    "9223372036854775808",
                                    "9223372036854775809",
                                    "99999999999999999999",
                                    "0000000000000000000042"};
  for (const auto t : texts) {
    // On overflow from_chars reports an error code and leaves `v` untouched, so `v` is used only
    // in the success branch. The last text has more digits than the largest integer yet reads as
    // 42, so length alone can't decide overflow.
    std::int64_t v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    // One past the largest is the smallest integer's magnitude, left for
    // the parser to read under a minus.
    const std::string want = r.ec == std::errc()            ? "Int(" + std::to_string(v) + ") Eof"
                             : t == "9223372036854775808"   ? "MinIntMagnitude(\"9223372036854775808\") Eof"
                                                            : "error: invalid integer literal '" + std::string(t) + "'";
    EXPECT_EQ(lexed(t), want) << t;
  }
}

TEST(CypherLexer, ErrorsAreParseErrors) {
  auto r = lex_cypher("'open");
  ASSERT_FALSE(r);
  // `lexed` keeps only the message text, so the kind of the error is checked here.
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Parse);
}

TEST(CypherLexer, FloatsReadExactly) {
  // The shortest text of a double reads back as the same double.
  for (const double d : {0.1, 1.7976931348623157e308, 4.9e-324, 2.2250738585072014e-308, 123456.789e-3}) {
    char buf[64];
    // Seventeen significant digits are enough to identify any double, which is why the comparison
    // below can be exact instead of approximate.
    std::snprintf(buf, sizeof buf, "%.17g", d);
    std::string text = buf;
    // Digits with neither point nor exponent would lex as Int, and `float_value` would then be
    // asked of the wrong kind of token.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    auto r = lex_cypher(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ((*r)[0].float_value(), d) << text;
  }
}

// Names written by quote_identifier read back as the one identifier.
TEST(CypherLexer, DoubledBacktickRoundTrip) {
  // Between the outer backticks each doubled pair stands for one, giving we`ird`. The second of
  // the two tokens is Eof.
  auto r = lex_cypher("`we``ird```");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].text(), "we`ird`");
}

TEST(CypherLexer, GoldenTokenStreams) {
  // Each statement of the fixture is one line; its token stream follows on
  // the next line.
  std::ifstream in(std::string(QDB_SOURCE_DIR) + "/server/qdb-engine/tests/golden/cypher_tokens.txt");
  ASSERT_TRUE(in) << "fixture missing";
  std::string text;
  std::string tokens;
  int n = 0;
  while (std::getline(in, text)) {
    // Blank and comment lines are skipped only where a statement is due. The line right after a
    // statement is taken as its tokens whatever it holds, so nothing may stand between the two.
    if (text.empty() || text[0] == '#') continue;
    ASSERT_TRUE(std::getline(in, tokens)) << text;
    EXPECT_EQ(lexed(text), tokens) << text;
    ++n;
  }
  // A fixture that is empty or all comments would otherwise pass without comparing anything.
  EXPECT_GE(n, 5);
}

TEST(FindSqlBlockEnd, NestingQuotesAndComments) {
  // `end` is the offset of the closing bracket itself, or nullopt when the text runs out first. In
  // `{ 'it''s }' }` the doubled quote keeps the string open past the brace at 9, so the answer is
  // 12. In `{ -- }` the comment swallows the only closer.
  struct BlockCase {
    std::string_view text;
    char open, close;
    std::optional<std::size_t> end;
  };
  const BlockCase cases[] = {
      {"{a}", '{', '}', 2},
      {"{ {x} }", '{', '}', 6},
      {"{ '}' }", '{', '}', 6},
      {"{ 'it''s }' }", '{', '}', 12},
      {"{ \"}\" `}` }", '{', '}', 10},
      {"{ -- }\n}", '{', '}', 7},
      {"{ /* } */ }", '{', '}', 10},
      {"( (a) ')' )", '(', ')', 10},
      {"{ -- }", '{', '}', std::nullopt},
      {"{ /* }", '{', '}', std::nullopt},
      {"{ ' }", '{', '}', std::nullopt},
      {"{ {", '{', '}', std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_sql_block_end(c.text, 0, c.open, c.close), c.end) << c.text;
}

}  // namespace
}  // namespace qdb
