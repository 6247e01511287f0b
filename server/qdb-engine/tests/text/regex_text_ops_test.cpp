// All matches, replace all and split, and the replacement template.
#include <string>

#include <gtest/gtest.h>

#include "text/regex/regex.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

SharedRegex re(std::string_view pattern) {
  auto r = Regex::compile_uncached(pattern);
  EXPECT_TRUE(r) << pattern;
  return *r;
}

// Each match's group spans joined: "0-0 | 1-4".
std::string all(std::string_view pattern, std::string_view text) {
  std::string out;
  for (const auto& m : re(pattern)->captures(text)) {
    if (!out.empty()) out += " | ";
    for (std::size_t k = 0; k < m.size(); k += 2) {
      if (k) out += ' ';
      out += m[k] ? fmt::format("{}-{}", *m[k], *m[k + 1]) : "-";
    }
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (std::size_t k = 0; k < pieces.size(); ++k) out += (k ? "|" : "") + std::string(pieces[k]);
  return "[" + out + "]";
}

TEST(RegexTextOps, Captures) {
  EXPECT_EQ(all("a*", "baaa"), "0-0 | 1-4 | 4-4");
  EXPECT_EQ(all("", "ab"), "0-0 | 1-1 | 2-2");
  EXPECT_EQ(all("", "é"), "0-0 | 2-2");  // one character on is two bytes
  EXPECT_EQ(all("([a-z])([0-9]+)", "a1b22"), "0-2 0-1 1-2 | 2-5 2-3 3-5");
  EXPECT_EQ(all("a(x)?", "ab"), "0-1 -");
  EXPECT_EQ(all("z", "abc"), "");
  EXPECT_EQ(all("a|", "ab"), "0-1 | 1-1 | 2-2");
  EXPECT_EQ(all("\\b", "ab cd"), "0-0 | 2-2 | 3-3 | 5-5");
  EXPECT_EQ(all("^a", "aaa"), "0-1");  // later searches see the characters before them
}

TEST(RegexTextOps, ReplaceAll) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* replacement;
    const char* result;  // or the error
    bool ok;
  };
  const Case cases[] = {
      {"a*", "baaa", "-", "-b--", true},
      {"", "abc", "-", "-a-b-c-", true},
      {"b", "abc", "[$0]", "a[b]c", true},
      {"(a)(b)", "ab", "$2$1", "ba", true},
      {"(a)(b)", "ab", "$10", "a0", true},   // $1 then the text 0: group 10 does not exist
      {"(a)(b)", "ab", "$3", "no group 3 in the pattern", false},
      {"(a)(b)", "ab", "$9", "no group 9 in the pattern", false},
      {"(?<x>a)", "ab", "<${x}>", "<a>b", true},
      {"(?<x>a)", "ab", "${y}", "no group named `y` in the pattern", false},
      {"(?<x>a)", "ab", "${x", "ab", true},         // the name runs to the end
      {"(?<x>a)", "ab", "${xy", "no group named `xy` in the pattern", false},
      {"(?<1>a)", "ab", "${1}", "ab", true},        // a group called 1
      {"(a)", "ab", "${1}", "no group named `1` in the pattern", false},
      {"a", "ab", "a$", "`$` in a replacement must be followed by a group", false},
      {"a", "ab", "$x", "`$` in a replacement must be followed by a group", false},
      {"a", "ab", "\\$1", "$1b", true},
      {"a", "ab", "\\\\", "\\b", true},
      {"a", "ab", "\\é", "éb", true},
      {"a", "ab", "x\\", "replacement ends with a backslash", false},
      {"z", "ab", "x\\", "ab", true},               // expanded only for a match
      {"z", "ab", "$9", "ab", true},
      {"(a)|b", "ab", "[$1]", "[a][]", true},       // a group that took no part gives nothing
      {"é", "aéb", "e", "aeb", true},
  };
  for (const auto& c : cases) {
    const auto r = re(c.pattern)->replace_all(c.text, c.replacement);
    if (c.ok) {
      ASSERT_TRUE(r) << c.pattern << " / " << c.replacement << ": " << r.error().text();
      EXPECT_EQ(*r, c.result) << c.pattern << " / " << c.replacement;
    } else {
      ASSERT_FALSE(r) << c.pattern << " / " << c.replacement;
      EXPECT_EQ(r.error().kind(), EngineError::Kind::Query);
      EXPECT_EQ(r.error().text(), c.result) << c.pattern << " / " << c.replacement;
    }
  }
}

TEST(RegexTextOps, Split) {
  struct Case {
    const char* pattern;
    const char* text;
    std::int64_t limit;
    const char* pieces;
  };
  const Case cases[] = {
      {",", "a,b,,", 0, "[a|b]"},
      {",", "a,b,,", -1, "[a|b||]"},
      {",", "a,b,,", 2, "[a|b,,]"},
      {",", "a,b,,", 1, "[a,b,,]"},
      {",", "a,b,,c", 0, "[a|b||c]"},
      {",", "a,b,c", 2, "[a|b,c]"},
      {",", "", 0, "[]"},
      {",", "", -1, "[]"},
      {",", ",", 0, "[]"},       // both pieces empty: one stays
      {",", ",", -1, "[|]"},
      {",", ",a", 0, "[|a]"},
      {"", "abc", 0, "[a|b|c]"},  // empty matches at 0 and at the end are passed over
      {"x*", "axb", 0, "[a||b]"},  // the empty match just after x makes an empty piece
      {"\\s+", "  a  b ", -1, "[|a|b|]"},
      {"é", "aébéc", 0, "[a|b|c]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joined(re(c.pattern)->split(c.text, c.limit)), c.pieces)
        << c.pattern << " over " << c.text << " limit " << c.limit;
  }
}

TEST(RegexTextOps, QuadraticCaseKeepsItsResults) {
  // Each search runs to the end of the text for the `.*z` branch; the
  // results are still one match per `a`.
  const std::string text(2000, 'a');
  const auto r = re(".*z|a");
  EXPECT_EQ(r->captures(text).size(), 2000u);
  EXPECT_EQ(*r->replace_all(text, "b"), std::string(2000, 'b'));
  EXPECT_EQ(r->split(text, -1).size(), 2001u);
}

}  // namespace
}  // namespace qdb
