// Compiling patterns: what the syntax accepts, what it refuses and with which
// message and character offset, and the shape of what it compiles to.
#include <string>

#include <gtest/gtest.h>

#include "text/regex/regex.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// The message of a refused pattern, or "" when it compiles.
std::string error_of(std::string_view pattern) {
  // Going through the uncached entry point makes each call run the parser and compiler on the
  // pattern itself, so the message returned belongs to this call.
  auto r = Regex::compile_uncached(pattern);
  if (r) return "";
  // Every refusal that passes through this helper is also checked to be a Query error. The check
  // is non-fatal, so the text is still returned and the caller's comparison still runs.
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Query);
  return r.error().text();
}

// The result is compared whole, so punctuation and backticks are pinned too. A pattern such as
// `a{` can be passed as an argument because fmt interprets braces in the format string only.
std::string invalid(std::string_view pattern, std::string_view reason, std::size_t offset) {
  return fmt::format("invalid regular expression `{}`: {} (at offset {})", pattern, reason, offset);
}

// This form carries no offset, which is why rows that expect it leave theirs at 0.
std::string unsupported(std::string_view pattern, std::string_view construct) {
  return fmt::format("unsupported regular expression `{}`: {} cannot be matched in linear time and is not supported",
                     pattern, construct);
}

TEST(RegexSyntax, AcceptedPatterns) {
  // Several entries mark the accepted side of a rule whose refused side is in RefusedPatterns. A
  // `{` that opens a branch, as in `({)` or `a|{`, is a literal, while `a{` is refused. An anchor
  // may be repeated once it is wrapped, so `(?:^)*` compiles and `^*` does not. `a{2}{3}` may
  // stack counts, but `a**` may not stack stars.
  const char* accepted[] = {
      "", "{", "({)", "a|{", "}", "]", "a{1000}", "a{0}", "a{0,0}", "a{2,}", "a{1,3}?", "(?:^)*", "(?:\\b)+",
      "[]a]", "[^]]", "[a-]", "[-a]", "[\\d-z]", "[\\b]", "[a&b]", "\\x41", "\\x{41}", "\\u0041", "\\0101",
      "\\0400", "\\08", "\\Qa.b\\E", "\\Qab\\E+", "\\Q\\E", "\\Qunclosed", "(?x) a b # note\nc", "\\p{IsAlpha}",
      "\\p{InAlpha}", "\\pL", "\\PL", "[\\p{Lu}\\P{Ll}]", "\\p{javaWhitespace}", "(?<1a>x)", "(?P<name>x)",
      "(?)", "(?-)", "(?imsxUdu-imsx)", "(?i:a)b", "(?:a{1000}){49}", "\\.\\\\\\ \\-\\é", "a{2}{3}", "\\x{10FFFF}",
      "[\\x00-\\x{10FFFF}]", "(?i)(?-i)a", "a(?x)  b  ",
  };
  for (const char* p : accepted) EXPECT_EQ(error_of(p), "") << p;
}

TEST(RegexSyntax, RefusedPatterns) {
  struct Case {
    const char* pattern;
    const char* reason;  // nullptr: the construct is unsupported, see construct
    // Counted from the start of the pattern, and not always to the same side of the culprit: `a)`
    // reports 1, the position of the parenthesis, while `*` also reports 1, the position just
    // after the star. It is not read when reason is null.
    std::size_t offset;
    const char* construct;
  };
  // Neighbouring rows separate rules that are easy to merge. After `a*`, a second `*` has nothing
  // to repeat but a `+` makes a possessive quantifier. A count of 1001 is too large, whereas
  // 99999999999 is not taken as a count at all and the complaint is about the `{`. `\101` is a
  // backreference, since the accepted octal forms begin with `\0`.
  const Case cases[] = {
      {"a)", "unmatched `)`", 1, nullptr},
      {"é)", "unmatched `)`", 1, nullptr},  // offsets count characters, not bytes
      {"*", "nothing to repeat", 1, nullptr},
      {"a|+", "nothing to repeat", 3, nullptr},
      {"a**", "nothing to repeat", 2, nullptr},
      {"a*?*", "nothing to repeat", 3, nullptr},
      {"a+?+", "nothing to repeat", 3, nullptr},
      {"^*", "a quantifier cannot follow an anchor", 2, nullptr},
      {"\\b{2}", "a quantifier cannot follow an anchor", 5, nullptr},
      {"$?", "a quantifier cannot follow an anchor", 2, nullptr},
      {"a{", "`{` must be escaped or start a `{n,m}` quantifier", 1, nullptr},
      {"a{,3}", "`{` must be escaped or start a `{n,m}` quantifier", 1, nullptr},
      {"éé{", "`{` must be escaped or start a `{n,m}` quantifier", 2, nullptr},
      {"a{99999999999}", "`{` must be escaped or start a `{n,m}` quantifier", 1, nullptr},
      {"a{1,x}", "malformed `{n,m}` quantifier", 4, nullptr},
      {"a{1,", "malformed `{n,m}` quantifier", 4, nullptr},
      {"a{1", "unterminated `{n,m}` quantifier", 3, nullptr},
      {"a{1x}", "unterminated `{n,m}` quantifier", 3, nullptr},
      {"a{1,2", "unterminated `{n,m}` quantifier", 5, nullptr},
      {"a{1001}", "repetition count is too large (the limit is 1000)", 7, nullptr},
      {"a{2,1001}", "repetition count is too large (the limit is 1000)", 9, nullptr},
      {"a{3,2}", "`{n,m}` needs n <= m", 6, nullptr},
      {"\\", "trailing backslash", 1, nullptr},
      {"[a\\", "trailing backslash", 3, nullptr},
      {"\\q", "unknown escape sequence", 2, nullptr},
      {"ab\\G", "unknown escape sequence", 4, nullptr},
      {"[\\q]", "unknown escape sequence in a character class", 3, nullptr},
      {"[\\1]", "unknown escape sequence in a character class", 3, nullptr},
      {"[\\A]", "unknown escape sequence in a character class", 3, nullptr},
      {"\\xZ1", "malformed hexadecimal escape", 2, nullptr},
      {"\\x4", "malformed hexadecimal escape", 3, nullptr},
      {"\\u12G4", "malformed hexadecimal escape", 4, nullptr},
      {"\\x{}", "malformed hexadecimal escape", 3, nullptr},
      {"\\x{41", "malformed hexadecimal escape", 5, nullptr},
      {"\\x{4g}", "malformed hexadecimal escape", 4, nullptr},
      {"\\x{110000}", "escape is not a Unicode character", 9, nullptr},
      {"\\x{FFFFFFFFFFFF}", "escape is not a Unicode character", 15, nullptr},
      {"\\uD800", "escape is not a Unicode character", 6, nullptr},
      {"[\\x{DFFF}]", "escape is not a Unicode character", 8, nullptr},
      {"[", "missing `]`", 1, nullptr},
      {"[]", "missing `]`", 2, nullptr},
      {"[^]", "missing `]`", 3, nullptr},
      {"[a-", "missing `]`", 3, nullptr},
      {"[a-\\d]", "a class range needs a literal end", 5, nullptr},
      {"[a-\\p{L}]", "a class range needs a literal end", 8, nullptr},
      {"[z-a]", "character range is out of order", 4, nullptr},
      {"[a-\\x00]", "character range is out of order", 7, nullptr},
      {"(?", "unknown group flag", 2, nullptr},
      {"(?i", "unknown group flag", 3, nullptr},
      {"(?q)", "unknown group flag", 2, nullptr},
      {"(?i-q)", "unknown group flag", 4, nullptr},
      {"(?P=n)", "unknown group flag", 2, nullptr},
      {"(?<>a)", "malformed group name", 3, nullptr},
      {"(?<a-b>x)", "malformed group name", 4, nullptr},
      {"(?<ab", "malformed group name", 5, nullptr},
      {"(?<n>a)(?<n>b)", "duplicate group name", 12, nullptr},
      {"(?P<n>a)(?<n>b)", "duplicate group name", 13, nullptr},
      {"(a", "missing `)`", 2, nullptr},
      {"(?:a|b", "missing `)`", 6, nullptr},
      {"(?i:a", "missing `)`", 5, nullptr},
      {"\\p", "malformed `\\p`", 2, nullptr},
      {"[\\P", "malformed `\\p`", 3, nullptr},
      {"\\p{L", "unterminated `\\p{…}`", 4, nullptr},
      {"\\p{isAlpha}", "unknown character property", 11, nullptr},
      {"\\p{}", "unknown character property", 4, nullptr},
      {"\\pX", "unknown character property", 3, nullptr},
      {"\\p{IsIsAlpha}", "unknown character property", 13, nullptr},
      {"a*+", nullptr, 0, "a possessive quantifier"},
      {"a{2}+", nullptr, 0, "a possessive quantifier"},
      {"(?=a)", nullptr, 0, "lookahead"},
      {"(?!a)", nullptr, 0, "lookahead"},
      {"(?<=a)", nullptr, 0, "lookbehind"},
      {"(?<!a)", nullptr, 0, "lookbehind"},
      {"(?>a)", nullptr, 0, "an atomic group"},
      {"\\k<a>", nullptr, 0, "a named backreference"},
      {"(a)\\1", nullptr, 0, "a backreference"},
      {"\\101", nullptr, 0, "a backreference"},
      {"[a&&b]", nullptr, 0, "character class intersection (`&&`)"},
      {"[[a]]", nullptr, 0, "a nested character class"},
  };
  for (const auto& c : cases) {
    // Exactly one of reason and construct is set in each row. The test must come before either
    // helper is called, because building a string_view from a null pointer is undefined.
    if (c.reason != nullptr) {
      EXPECT_EQ(error_of(c.pattern), invalid(c.pattern, c.reason, c.offset)) << c.pattern;
    } else {
      EXPECT_EQ(error_of(c.pattern), unsupported(c.pattern, c.construct)) << c.pattern;
    }
  }
}

TEST(RegexSyntax, ProgramSize) {
  // The size error has no offset, so invalid() cannot build it.
  const std::string too_large = "invalid regular expression `(?:a{1000}){50}`: regular expression is too large";
  auto ok = Regex::compile_uncached("(?:a{1000}){49}");
  ASSERT_TRUE(ok);
  // 49 × 1000 copies of `a` give 49,000 instructions, and the two Saves and the Match that even an
  // empty pattern needs add 3.
  EXPECT_EQ((*ok)->program().size(), 49'003u);
  EXPECT_EQ(error_of("(?:a{1000}){50}"), too_large);
  // A count of nothing emits nothing, however deep: the body is not walked
  // once per repetition.
  auto empty = Regex::compile_uncached("(?:(?:(?:){1000}){1000}){1000}(?:(?:a{1000}){1000}){0}");
  ASSERT_TRUE(empty);
  // The first part repeats an empty group 1000 × 1000 × 1000 times and the second repeats a
  // million `a` zero times. Neither leaves an instruction, so only the fixed three remain, and the
  // discarded million does not count towards the size limit.
  EXPECT_EQ((*empty)->program().size(), 3u);
}

TEST(RegexSyntax, SlotTablesAreBounded) {
  // Both slot tables of a match hold program length × slot count positions.
  std::string ok, refused;
  // Each group adds both instructions and slots, so the product grows with the square of the group
  // count: going from 1600 to 1700 groups raises it by about 13%.
  for (int k = 0; k < 1600; ++k) ok += "(a)";
  for (int k = 0; k < 1700; ++k) refused += "(a)";
  EXPECT_EQ(error_of(ok), "");
  EXPECT_EQ(error_of(refused), fmt::format("invalid regular expression `{}`: regular expression is too large", refused));
}

TEST(RegexSyntax, NestingIsBounded) {
  const std::string deep_ok = std::string(500, '(') + "a" + std::string(500, ')');
  EXPECT_EQ(error_of(deep_ok), "");
  auto re = Regex::compile_uncached(deep_ok);
  ASSERT_TRUE(re);
  // Compiling is not enough here: the 500 nested groups must also survive a match.
  EXPECT_TRUE((*re)->find_at("a", 0, true, true, true));

  for (const std::size_t depth : {501, 100'000}) {
    const std::string opens(depth, '(');
    // Offset 500 is the 501st parenthesis, counting from 0. It is the same for both depths, and
    // the depth error wins over the missing `)` that these unclosed patterns also have.
    EXPECT_EQ(error_of(opens), invalid(opens, "groups are nested too deeply", 500)) << depth;
    // Non-capturing and flag groups count towards the same depth. Their openers are three and four
    // characters long, so only the reason is looked for, not an offset.
    const std::string mixed = [&] {
      std::string s;
      for (std::size_t k = 0; k < depth; ++k) s += k % 2 ? "(?:" : "(?i:";
      return s;
    }();
    EXPECT_NE(error_of(mixed).find("groups are nested too deeply"), std::string::npos);
  }
}

TEST(RegexSyntax, PatternMustBeUtf8) {
  // The byte 0xFF never occurs in UTF-8. Unlike the other messages, this one does not echo the
  // pattern.
  EXPECT_EQ(error_of("a\xFF"), "invalid regular expression: the pattern is not valid UTF-8");
}

TEST(RegexSyntax, EmptyPatternProgram) {
  auto re = Regex::compile_uncached("");
  ASSERT_TRUE(re);
  const auto& prog = (*re)->program();
  // This frame of Save 0, Save 1 and Match surrounds every other program in these tests: it is the
  // 3 added in ProgramSize, and the reason a pattern's first own instruction is at index 1.
  ASSERT_EQ(prog.size(), 3u);
  EXPECT_EQ(prog[0].op, InstOp::Save);
  EXPECT_EQ(prog[0].a, 0u);
  EXPECT_EQ(prog[1].op, InstOp::Save);
  EXPECT_EQ(prog[1].a, 1u);
  EXPECT_EQ(prog[2].op, InstOp::Match);
}

TEST(RegexSyntax, GroupsAreNumberedByOpeningParenthesis) {
  auto re = Regex::compile_uncached("(a)(?<zed>b(c))(?:d)(?P<alpha>e)");
  ASSERT_TRUE(re);
  // Group 0, the whole match, is included: 0, `(a)` 1, zed 2, `(c)` 3, alpha 4. `(?:d)` takes no
  // number.
  EXPECT_EQ((*re)->group_count(), 5u);
  const std::map<std::string, std::uint32_t> names{{"alpha", 4}, {"zed", 2}};
  EXPECT_EQ((*re)->group_names(), names);
}

TEST(RegexSyntax, CaseInsensitiveClassesAndLiterals) {
  auto outside = Regex::compile_uncached("(?i)\\p{Lu}");
  auto inside = Regex::compile_uncached("(?i)[\\p{Lu}]");
  ASSERT_TRUE(outside && inside);
  ASSERT_EQ((*outside)->compiled().classes.size(), 1u);
  // A property outside brackets still compiles to a class, but `(?i)` does not reach it. The same
  // property inside brackets does take the flag.
  EXPECT_FALSE((*outside)->compiled().classes[0].case_insensitive);
  EXPECT_TRUE((*inside)->compiled().classes[0].case_insensitive);

  // A folded literal stores the lowercase of the pattern's character.
  auto lit = Regex::compile_uncached("(?i)Q\\x{212A}");
  ASSERT_TRUE(lit);
  const auto& prog = (*lit)->program();
  EXPECT_EQ(prog[1].op, InstOp::Char);
  EXPECT_TRUE(prog[1].flag);
  EXPECT_EQ(prog[1].a, static_cast<std::uint32_t>('q'));
  // U+212A is the Kelvin sign, whose lowercase is the ASCII `k`, so folding follows Unicode rather
  // than ASCII alone.
  EXPECT_EQ(prog[2].a, static_cast<std::uint32_t>('k'));
}

TEST(RegexSyntax, ClassItemForms) {
  const auto range = ClassItem::range('a', 'z');
  EXPECT_FALSE(range.is_named());
  EXPECT_EQ(range.first(), U'a');
  EXPECT_EQ(range.last(), U'z');
  const auto named = ClassItem::named(NamedSet::Numeric, true);
  EXPECT_TRUE(named.is_named());
  EXPECT_EQ(named.set(), NamedSet::Numeric);
  EXPECT_TRUE(named.negated());

  auto re = Regex::compile_uncached("[]\\d\\W-]");
  ASSERT_TRUE(re);
  // A `]` in first place and a `-` in last place are literals, each stored as a range of one
  // character. `\W` becomes the negated word set. Vector equality also fixes the order: items stay
  // as written, neither sorted nor merged.
  const std::vector<ClassItem> items{ClassItem::range(']', ']'), ClassItem::named(NamedSet::AsciiDigit, false),
                                     ClassItem::named(NamedSet::AsciiWord, true), ClassItem::range('-', '-')};
  EXPECT_EQ((*re)->compiled().classes[0].items, items);
}

}  // namespace
}  // namespace qdb
