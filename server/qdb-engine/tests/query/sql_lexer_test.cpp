/*
 * Turns SQL texts into tokens, prints them as one line and compares that with an exact expected
 * string, so both the token stream and the wording of each error are pinned down. Further tests
 * look at what the printed form hides: source spans, exact float values and the lifetime of token
 * texts. The rest covers code that works on SQL text: identifier quoting, column renaming, the
 * search for a block's closing brace, and the reading and naming of CHECK constraints. Tests share
 * the printing helper but no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "query/lexer.h"
#include "query/parser/statement.h"
#include "query/sql/check_constraints.h"
#include "query/sql/sql_block.h"
#include "query/sql/sql_cursor.h"
#include "query/sql/sql_parser.h"
#include "query/sql/sql_rename.h"
#include "query/sql/sql_token.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Each token as Kind or Kind(payload), joined by spaces, or "error: <message>".
std::string lexed(std::string_view text) {
  auto r = tokenize_sql(text);
  if (!r) return "error: " + r.error().text();
  // Indexed by the numeric value of the token's kind, so the names must stand in the enum's
  // declaration order. A kind added in the middle of the enum needs its name at the same place
  // here, or each later token prints under a wrong name.
  static constexpr const char* kNames[] = {
      "Word",  "Quoted",  "Str",    "Int", "Float", "Param", "LParen", "RParen", "Comma",
      "Dot",   "Semicolon", "Star", "Plus", "Minus", "Slash", "Percent", "Concat", "Eq",
      "Ne",    "Lt",      "Le",     "Gt",  "Ge",    "DoubleColon", "Eof"};
  std::string out;
  for (const SqlToken& t : r->tokens) {
    if (!out.empty()) out += ' ';
    out += kNames[static_cast<int>(t.kind)];
    switch (t.kind) {
      case SqlTokenKind::Word:
      case SqlTokenKind::Quoted:
      case SqlTokenKind::Str:
      case SqlTokenKind::Param: out += "(" + std::string(t.text()) + ")"; break;
      case SqlTokenKind::Int: out += "(" + std::to_string(t.int_value) + ")"; break;
      // Floats go through the renderer, so the tables hold its spelling and not the source's: 5.
      // prints as 5, and 1e999, which overflows a double, as inf.
      case SqlTokenKind::Float: out += "(" + render_sql_token(t) + ")"; break;
      // Punctuation and Eof carry no payload and print as the bare kind.
      default: break;
    }
  }
  return out;
}

// Each stream ends in Eof, even for empty text. A sign is a token of its own, so -1 is Minus
// Int(1). Different spellings of one operator share a kind: = and == are both Eq, <> and != both
// Ne. A dot followed by a digit starts a number, so t.5 is a Word and a Float with no Dot.
TEST(SqlLexer, TokenStreams) {
  struct Case {
    std::string_view text;
    std::string_view tokens;
  };
  const Case cases[] = {
      {"", "Eof"},
      {"SELECT 1;", "Word(SELECT) Int(1) Semicolon Eof"},
      {"'it''s' \"a\"\"b\" `c``d` [e\"f]", "Str(it's) Quoted(a\"b) Quoted(c`d) Quoted(e\"f) Eof"},
      {".5 5. 1e5 2.5E-3 1e999", "Float(0.5) Float(5) Float(100000) Float(0.0025) Float(inf) Eof"},
      {"9223372036854775807 -1", "Int(9223372036854775807) Minus Int(1) Eof"},
      // Either side of the longest integer read without an overflow check.
      {"123456789012345678 1234567890123456789 007,8)", "Int(123456789012345678) Int(1234567890123456789) Int(7) Comma "
                                                       "Int(8) RParen Eof"},
      {"1e-400 1.5e+2", "Float(0) Float(150) Eof"},
      {"a<>b!=c==d=e<=f>=g<h>i||j::k", "Word(a) Ne Word(b) Ne Word(c) Eq Word(d) Eq Word(e) Le Word(f) Ge Word(g) Lt "
                                       "Word(h) Gt Word(i) Concat Word(j) DoubleColon Word(k) Eof"},
      {"( ) , . ; * + - / %", "LParen RParen Comma Dot Semicolon Star Plus Minus Slash Percent Eof"},
      {"$p.x $1_a _w9", "Param(p) Dot Word(x) Param(1_a) Word(_w9) Eof"},
      {"a -- c\nb // d\nc /* e */ d -- last", "Word(a) Word(b) Word(c) Word(d) Eof"},
      {"t.5", "Word(t) Float(0.5) Eof"},
      {"'\x01' \"\xc3\xa9\"", "Str(\x01) Quoted(\xc3\xa9) Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(lexed(c.text), c.tokens) << c.text;
}

TEST(SqlLexer, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // 9223372036854775808 is one above the largest signed 64-bit integer. A malformed number is
  // echoed up to and including the first character that does not fit, so 12abc reports 12a.
  // Brackets have no doubled escape: in [a]]b] the name ends at the first ], and the second one is
  // the unexpected character. A character of several bytes is echoed whole, as the two bytes of
  // the accented e show.
  const Case cases[] = {
      {"'abc", "SQL: unterminated string"},
      {"\"abc", "SQL: unterminated quoted name"},
      {"`a``", "SQL: unterminated quoted name"},
      {"[abc", "SQL: unterminated [name]"},
      {"a /* b", "SQL: unterminated /* comment"},
      {"$ x", "SQL: expected a parameter name after '$'"},
      {"9223372036854775808", "SQL: integer '9223372036854775808' is too large"},
      {"1e", "SQL: invalid number '1e'"},
      {"12abc", "SQL: invalid number '12a'"},
      {"0x1F", "SQL: invalid number '0x'"},
      {"1.5_", "SQL: invalid number '1.5_'"},
      {"a | b", "SQL: unexpected character '|'"},
      {"a ! b", "SQL: unexpected character '!'"},
      {"a : b", "SQL: unexpected character ':'"},
      {"a : b", "SQL: unexpected character ':'"},
      {"[a]]b]", "SQL: unexpected character ']'"},
      {"caf\xc3\xa9", "SQL: unexpected character '\xc3\xa9'"},
      {"a\fb", "SQL: unexpected character '\f'"},
      // Invalid UTF-8 is shown as U+FFFD, so the message stays text.
      {"a \xff b", "SQL: unexpected character '\xef\xbf\xbd'"},
      {"a \xc3", "SQL: unexpected character '\xef\xbf\xbd'"},
      {"a \xed\xa0\x80", "SQL: unexpected character '\xef\xbf\xbd'"},
      {"{", "SQL: unexpected character '{'"},
      {"?", "SQL: unexpected character '?'"},
      {"\"\x01x\"", "SQL: a quoted name cannot begin with the character U+0001"},
      {"`\x01`", "SQL: a quoted name cannot begin with the character U+0001"},
      {"[\x01]", "SQL: a quoted name cannot begin with the character U+0001"},
  };
  // lexed() puts "error: " before a message, so a text that is wrongly accepted fails here with
  // its token stream shown.
  for (const auto& c : cases) EXPECT_EQ(lexed(c.text), "error: " + std::string(c.error)) << c.text;
}

// Quoted names that begin with U+0001 are refused by both languages where
// they would name a variable: the names the compilers generate begin with
// that byte. (Cypher reads one as a key, which data may hold.)
TEST(SqlLexer, GeneratedNamesCannotBeForgedInCypherEither) {
  // An alias names a variable, which is the position where Cypher refuses such a name. Its message
  // has no "SQL: " prefix, unlike the SQL lexer's.
  auto r = parse_query("RETURN 1 AS `\x01owner`");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "a quoted name cannot begin with the character U+0001");
}

TEST(SqlLexer, SpansCoverTheTokensAndTheirQuotes) {
  // The second argument asks for the spans, which come back in a list parallel to the tokens.
  auto r = tokenize_sql("SELECT \"a b\", 'x'; ", true);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->spans.size(), r->tokens.size());
  // Byte offsets, with the end exclusive. The quoted name covers 7 to 12, both quotes included,
  // although its text is only the three characters a b. Eof is an empty span at the text's length,
  // 19, after the trailing space.
  const std::pair<std::size_t, std::size_t> want[] = {{0, 6}, {7, 12}, {12, 13}, {14, 17}, {17, 18}, {19, 19}};
  // The loop indexes both lists by the size of want, so a different length has to stop the test
  // first.
  ASSERT_EQ(r->spans.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(r->spans[i].begin, want[i].first) << i;
    EXPECT_EQ(r->spans[i].end, want[i].second) << i;
  }
}

TEST(SqlLexer, IdentifiersAreQuotedOnlyWhenTheyMustBe) {
  // Reserved words are recognised in any case, so Select needs quotes, while replace can stay
  // bare. 2x would lex as a bad number, and an accented letter is refused outside quotes. A quote
  // inside the name is doubled. The empty name comes back empty, without quotes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"price", "price"},     {"_x1", "_x1"},         {"Select", "\"Select\""}, {"order", "\"order\""},
      {"2x", "\"2x\""},       {"a b", "\"a b\""},     {"a-b", "\"a-b\""},       {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"", ""},               {"replace", "replace"}, {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& [name, written] : cases) EXPECT_EQ(quote_sql_identifier(name), written) << name;
}

TEST(SqlLexer, ErrorsEchoAtMostSixtyFourCharacters) {
  // A million digits, of which the message repeats 64 and then an ellipsis, so the error stays
  // short however long the input is.
  const std::string digits(1'000'000, '7');
  auto r = tokenize_sql(digits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "SQL: integer '" + std::string(64, '7') + "\u2026' is too large");
  // Characters, not bytes: a cut never splits one.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";
  std::string want_accents;
  for (int i = 0; i < 64; ++i) want_accents += "\xc3\xa9";
  // 100 accented letters take 200 bytes. The cut falls after 64 letters, at byte 128, and not at
  // byte 64.
  EXPECT_EQ(sql_echo(accents), want_accents + "\u2026");
  // Exactly 64 characters are within the limit, so no ellipsis is added.
  EXPECT_EQ(sql_echo(std::string(64, 'a')), std::string(64, 'a'));
}

// Short decimal fractions are read without from_chars; every one must be
// the double from_chars gives for the same digits.
TEST(SqlLexer, DecimalFractionsAreTheNearestDouble) {
  // Chosen for the edges: no digits after the dot, many leading zeros, more digits than a double
  // can hold, and a tie. Doubles just above 4503599627370496 (2 to the 52nd) are 1 apart, so
  // 4503599627370497.5 lies halfway between two of them and must round to the even one,
  // 4503599627370498.
  std::vector<std::string> texts = {"0.1", "2.5", "0.3", "1.", "123456789012345.", "99999999999999.9",
                                    "0.000000000000001", "9.999999999999999", "4503599627370497.5",
                                    "0.1234567890123456789", "1.7976931348623157", "00000000000000.1"};
  std::uint64_t x = 88172645463325252ULL;  // xorshift: the same digits each run
  for (int i = 0; i < 3000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The remainder is below 10 to the 16th, so a text has 1 to 16 digits.
    const std::string digits = std::to_string(x % 10'000'000'000'000'000ULL);
    // The dot may fall anywhere from before the first digit to after the last, which yields forms
    // such as .123 and 123. as well. There is always at least one digit beside it.
    const std::size_t dot = (x >> 20) % (digits.size() + 1);
    texts.push_back(digits.substr(0, dot) + "." + digits.substr(dot));
  }
  for (const std::string& text : texts) {
    auto r = tokenize_sql(text);
    ASSERT_TRUE(r) << text;
    // One number and Eof: the dot must not split the text into several tokens.
    ASSERT_EQ(r->tokens.size(), 2u) << text;
    ASSERT_EQ(r->tokens[0].kind, SqlTokenKind::Float) << text;
    double want = 0;
    std::from_chars(text.data(), text.data() + text.size(), want);
    // Exact equality on purpose: a result one representable step away from the nearest double is a
    // failure.
    EXPECT_EQ(r->tokens[0].float_value, want) << text;
  }
}

// Texts rebuilt from doubled quotes live in the list's own store: they must
// survive its growth over many blocks and a move of the list.
TEST(SqlLexer, RebuiltTextsOutliveGrowthAndMoves) {
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < 2000; ++i) {
    // Bodies run from 0 to 299 characters. The doubled quote after each body means that the
    // token's text is not a plain slice of the source and has to be rebuilt: for i = 2 the source
    // is 'cc''2' and the text is cc'2.
    const std::string body(static_cast<std::size_t>(i % 300), static_cast<char>('a' + i % 26));
    text += "'" + body + "''" + std::to_string(i) + "' ";
    want.push_back(body + "'" + std::to_string(i));
  }
  // A single text of 3 MiB, far larger than the ones before it.
  const std::string huge(3 << 20, 'h');
  text += "\"" + huge + "\"\"x\"";
  want.push_back(huge + "\"x");
  auto r = tokenize_sql(text);
  ASSERT_TRUE(r);
  // Moved twice, into a local list and then into the cursor. Texts that pointed into storage left
  // behind by either move would no longer match below.
  SqlLexed moved = std::move(*r);
  SqlCursor c(std::move(moved));
  // The extra token is Eof.
  ASSERT_EQ(c.tokens.size(), want.size() + 1);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(c.tokens[i].text(), want[i]) << i;
  }
}

TEST(SqlRename, RewritesOnlyTheColumnsReferences) {
  struct Case {
    std::string_view text;
    std::string_view renamed;  // old name price, new name cost
  };
  // Besides the two spellings of price, the list holds names that are also SQL words or a table's
  // alias, to show that their presence does not disturb the rename.
  const std::vector<std::string> columns = {"price", "PRICE", "year", "date", "text", "leading", "for", "t"};
  // Price equals neither column exactly and resolves to price, without regard to case. A quoted
  // reference is replaced quotes and all, so "price" becomes a bare cost. Function names, strings,
  // comments, parameters and the key after $price. are not column references and keep their text
  // byte for byte.
  const Case cases[] = {
      {"price > 0 AND max(price) < 10", "cost > 0 AND max(cost) < 10"},
      // PRICE is a column of its own: the exact match wins.
      {"price > PRICE", "cost > PRICE"},
      {"Price > 0", "cost > 0"},
      {"\"price\" > 0 AND t.price < 1", "cost > 0 AND t.cost < 1"},
      {"price(x) > 0 AND 'price' = 'price' -- price\n/* price */", "price(x) > 0 AND 'price' = 'price' -- price\n/* price */"},
      {"$price.price = price", "$price.price = cost"},
  };
  for (const auto& c : cases) {
    auto r = rename_sql_column(c.text, "price", "cost", columns);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.renamed) << c.text;
  }
  // The new name is written as an identifier must be.
  auto quoted = rename_sql_column("price > 0", "price", "unit price", columns);
  ASSERT_TRUE(quoted);
  EXPECT_EQ(*quoted, "\"unit price\" > 0");
}

TEST(SqlRename, SyntaxWordsStayWhenTheyNameAColumnToo) {
  struct Case {
    std::string_view text;
    std::string_view old_name;
    std::string_view renamed;
  };
  // Each old name tested below is in this list. year and a also appear in upper case, so an exact
  // match has to be told from one that ignores case.
  const std::vector<std::string> columns = {"year", "YEAR", "date", "text", "int", "leading", "for",
                                            "current_date", "a", "A", "zone"};
  // One word can play both parts in one text. In EXTRACT(year FROM date) = year the first year
  // names the field to extract and stays, and only the last one is the column. In CAST(text AS
  // TEXT) = text::text the type names stay and the two operands change. current_date() is not read
  // as the column even though one has that name, so that text comes back unchanged.
  const Case cases[] = {
      {"EXTRACT(year FROM date) = year", "year", "EXTRACT(year FROM date) = n"},
      {"DATE '2024-01-01' < date", "date", "DATE '2024-01-01' < n"},
      {"CAST(text AS TEXT) = text::text", "text", "CAST(n AS TEXT) = n::text"},
      {"CAST(int AS INT) > int::INT", "int", "CAST(n AS INT) > n::INT"},
      {"x::TIME WITH TIME ZONE = zone", "zone", "x::TIME WITH TIME ZONE = n"},
      {"TRIM(LEADING 'x' FROM leading) = leading", "leading", "TRIM(LEADING 'x' FROM n) = n"},
      {"substr(a FROM 1 FOR for) = 'x'", "for", "substr(a FROM 1 FOR n) = 'x'"},
      {"CURRENT_DATE > current_date()", "current_date", "CURRENT_DATE > current_date()"},
      {"a > A", "a", "n > A"},
      {"a > A", "A", "a > n"},
  };
  for (const auto& c : cases) {
    auto r = rename_sql_column(c.text, c.old_name, "n", columns);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.renamed) << c.text;
  }
}

TEST(SqlRename, RefusesARewriteThatChangesTheTree) {
  const std::vector<std::string> columns = {"price", "x"};
  // Inside a subquery the column may be another table's: refused, not guessed.
  const std::string_view text = "x IN (SELECT price FROM t)";
  // The refusal is an error for the whole text, so a caller never receives one that is only partly
  // renamed.
  auto r = rename_sql_column(text, "price", "cost", columns);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "SQL: renaming column price to cost would change more than its references in `x IN (SELECT price FROM t)`");
  // A text the lexer refuses keeps its error.
  auto bad = rename_sql_column("price > 'x", "price", "cost", columns);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "SQL: unterminated string");
  // Nothing to rename: the text comes back as it was.
  auto same = rename_sql_column("x > 0 /* price */", "price", "cost", columns);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "x > 0 /* price */");
}

TEST(SqlBlockEnd, SkipsBracketedNamesAndAnyBytes) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> end;
  };
  // The result is the offset of the closing brace itself: in the first text the brace at 11 sits
  // inside [a}b] and is passed over, and the one at 15 ends the block. An unclosed bracket
  // swallows the brace, which leaves no end. Bytes that are not valid UTF-8 are stepped over, both
  // inside and outside a string, although the lexer would refuse them outside one.
  const Case cases[] = {
      {"{ SELECT [a}b] }", 15},
      {"{ SELECT [a{b] }", 15},
      {"{ SELECT [a }", std::nullopt},
      {"{ SELECT '\xff}' \xc3 }", 16},
      {"{ SELECT \xff }", 11},
  };
  for (const auto& c : cases) EXPECT_EQ(find_sql_block_end(c.text, 0, '{', '}'), c.end) << c.text;
}

// CHECK texts: the columns each reads, once and in order, the refusals of
// what reads more than one row, and the names given to unnamed checks.
TEST(SqlCheckConstraintsTest, ChecksReadOnlyTheirRowsColumns) {
  // Only the constraint compiler below receives these columns. The row check just collects names,
  // so a + b + c > d passes there with columns that do not exist.
  const std::vector<Column> columns = {Column{"price", ColumnType::of(ColumnType::Kind::Float), false, {}},
                                       Column{"qty", ColumnType::of(ColumnType::Kind::Integer), false, {}}};
  struct Case {
    std::string_view text;
    std::string_view result;  // the columns read, or the error
  };
  static constexpr Case kCases[] = {
      {"  price * qty > 0 ", "price qty"},
      {"qty > 0 AND qty < 10", "qty"},
      {"a + b + c > d", "a b c d"},
      {"length(name) > 0 AND price IS NOT NULL", "name price"},
      {"coalesce(qty, 1) BETWEEN 1 AND max(price)", "error: SQL: max() aggregates rows; the expression reads one row"},
      {"count(*) > 1", "error: SQL: count() aggregates rows; the expression reads one row"},
      {"qty < $limit", "error: SQL: $limit cannot be read here: the expression reads only the row's columns"},
      {"EXISTS (SELECT 1)", "error: SQL: a subquery cannot be used here: the expression reads only the row's columns"},
      {"qty IN (SELECT 1)", "error: SQL: a subquery cannot be used here: the expression reads only the row's columns"},
  };
  for (const Case& c : kCases) {
    auto e = parse_sql_expression(c.text);
    // Each text must parse, which shows that the refusals in the table come from the row check and
    // not from the parser.
    ASSERT_TRUE(e) << c.text << ": " << e.error().text();
    std::vector<std::string> names;
    auto r = check_row_expression(*e, names);
    std::string got;
    if (!r) {
      got = "error: " + r.error().text();
    } else {
      for (const std::string& n : names) got += (got.empty() ? "" : " ") + n;
    }
    EXPECT_EQ(got, c.result) << c.text;
  }

  // Unnamed checks must avoid the names of existing checks and the other names in use. With
  // check_2 and check_3 gone, the first unnamed one becomes check_4 and the next check_5; the
  // named check between them uses up no number.
  const std::vector<Check> existing = {Check{std::string("check_2"), "qty > 0"}};
  const std::vector<std::string> taken = {"check_3"};
  const std::vector<CheckDecl> decls = {CheckDecl{std::nullopt, " PRICE > 0 "}, CheckDecl{"positive", "qty >= 0"},
                                        CheckDecl{std::nullopt, "price < 100"}};
  auto checks = compile_check_constraints(decls, columns, existing, taken);
  ASSERT_TRUE(checks) << checks.error().text();
  // The stored text is trimmed but keeps its spelling: PRICE stays in upper case although it
  // matched the column price.
  const std::vector<Check> want = {Check{std::string("check_4"), "PRICE > 0"}, Check{std::string("positive"), "qty >= 0"},
                                   Check{std::string("check_5"), "price < 100"}};
  EXPECT_EQ(*checks, want);

  struct Bad {
    CheckDecl decl;
    std::string_view error;
  };
  // A clash with an existing check and one with another name in use give the same message. Errors
  // about the expression itself start with the trimmed CHECK text, so that the user can tell which
  // constraint failed.
  const Bad kBad[] = {
      {CheckDecl{std::nullopt, " weight > 0"}, "CHECK (weight > 0): there is no column `weight`"},
      {CheckDecl{"check_2", "qty > 1"}, "constraint name `check_2` is used twice"},
      {CheckDecl{"check_3", "qty > 1"}, "constraint name `check_3` is used twice"},
      {CheckDecl{std::nullopt, "qty > $m"},
       "CHECK (qty > $m): SQL: $m cannot be read here: the expression reads only the row's columns"},
  };
  for (const Bad& b : kBad) {
    // Each declaration is compiled alone, as a span of one, so one refusal cannot hide another.
    auto r = compile_check_constraints(std::span(&b.decl, 1), columns, existing, taken);
    ASSERT_FALSE(r) << b.decl.expr;
    EXPECT_EQ(r.error().text(), b.error);
  }
  auto unparsed = compile_check_constraints(std::vector<CheckDecl>{CheckDecl{std::nullopt, "qty >"}}, columns, {}, {});
  ASSERT_FALSE(unparsed);
  // Only the start is compared: the CHECK text, then the parser's own message, whose wording is
  // left open here.
  EXPECT_TRUE(unparsed.error().text().starts_with("CHECK (qty >): SQL: ")) << unparsed.error().text();
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
