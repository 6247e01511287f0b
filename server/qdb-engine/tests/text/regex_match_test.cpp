// Matching: whole-text and anywhere matches, positions and groups,
// assertions, case-insensitive matching, and that the time is linear.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "text/regex/backtrack.h"
#include "text/regex/dfa.h"
#include "text/regex/literal.h"
#include "text/regex/pike.h"
#include "text/regex/regex.h"
#include "text/unicode.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

SharedRegex re(std::string_view pattern) {
  auto r = Regex::compile_uncached(pattern);
  EXPECT_TRUE(r) << pattern << ": " << (r ? "" : r.error().text());
  return r ? *r : nullptr;
}

// What Cypher's =~ asks: the whole text.
bool whole(std::string_view pattern, std::string_view text) {
  auto r = re(pattern);
  return r && r->find_at(text, 0, true, true, false).has_value();
}

// What SQL's regexp asks: a match anywhere.
bool anywhere(std::string_view pattern, std::string_view text) {
  auto r = re(pattern);
  return r && r->find_at(text, 0, false, false, true).has_value();
}

// The match as "s-e", group spans after it as "s-e" or "-", or "none".
std::string spans(std::string_view pattern, std::string_view text, std::size_t start = 0, bool anchored = false,
                  bool to_end = false) {
  auto r = re(pattern);
  if (!r) return "bad pattern";
  const auto m = r->find_at(text, start, anchored, to_end, true);
  if (!m) return "none";
  std::string out;
  for (std::size_t k = 0; k < m->size(); k += 2) {
    if (k) out += ' ';
    out += (*m)[k] && (*m)[k + 1] ? fmt::format("{}-{}", *(*m)[k], *(*m)[k + 1]) : "-";
  }
  return out;
}

TEST(RegexMatch, WholeTextAndAnywhere) {
  struct Case {
    const char* pattern;
    const char* text;
    bool whole;
    bool anywhere;
  };
  const Case cases[] = {
      {"", "", true, true},
      {"", "a", false, true},
      {"b", "abc", false, true},
      {"a|ab", "ab", true, true},
      {"(?i)\\p{Lu}", "a", false, false},
      {"(?i)[\\p{Lu}]", "a", true, true},
      {"(?i)k", "\u212A", true, true},         // Kelvin sign
      {"(?i)\u212A", "K", true, true},
      {"(?i)ß", "\u1E9E", true, true},          // capital sharp s
      {"(?i)\u1E9E", "ß", true, true},
      {".", "\n", false, false},
      {".", "\r", true, true},
      {"(?s).", "\n", true, true},
      {"[^a]", "\n", true, true},
      {"b$", "ab\n", false, true},
      {"b$", "ab\nc", false, false},
      {"b\\z", "ab\n", false, false},
      {"b\\Z", "ab\n", false, true},
      {"(?m)b$", "ab\nc", false, true},
      {"(?m)^c", "ab\nc", false, true},
      {"^c", "ab\nc", false, false},
      {"\\Ac", "ab\nc", false, false},
      {"\\bé", "é", false, false},  // only ASCII letters are word characters
      {"\\Bé", "é", true, true},
      {"\\bfoo\\b", "a foo.", false, true},
      {"\\bfoo\\b", "afoo", false, false},
      {"(a*)*", "aaaa", true, true},
      {"(a*)*", "b", false, true},
      {"(?:^)*", "xyz", false, true},
      {"(?:a|)*b", "aab", true, true},
      {"\\d", "\u0663", false, false},     // ARABIC-INDIC DIGIT THREE is no ASCII digit
      {"\\p{N}", "\u0663", true, true},
      {"\\p{Nd}", "\u2165", true, true},   // ROMAN NUMERAL SIX, category Nl
      {"\\p{L}", "\u00E9", true, true},
      {"\\P{L}", "\u00E9", false, false},
      {"\\p{Alnum}+", "x\u0663\u00E9", true, true},
      {"\\p{P}", "\u00BF", false, false},  // punctuation is ASCII only
      {"\\p{Z}", "\u3000", true, true},
      {"\\s", "\u3000", false, false},
      {"\\p{Cc}", "\u0085", true, true},
      {"\\p{ASCII}+", "az~", true, true},
      {"\\p{Lower}", "\u00DF", true, true},
      {"\\w+", "ab_9", true, true},
      {"\\W", "é", true, true},
      {"(?i)[a-c]+", "AbC", true, true},
      {"(?i)[^a]", "A", false, false},
      {"[a-c&]+", "a&b", true, true},
      {"(?x) a b # note\nc", "abc", true, true},
      {"(?x)a[ ]b", "a b", true, true},
      {"\\Qa.b\\E", "a.b", true, true},
      {"\\Qa.b\\E", "axb", false, false},
      {"\\Qab\\E+", "abbb", true, true},
      {"\\Qab\\E+", "abab", false, true},
      {"\\x41\\x{42}\\u0043\\0104", "ABCD", true, true},
      {"\\0400", " 0", true, true},
      {"a{2,3}", "aaaa", false, true},
      {"a{2,3}", "aaa", true, true},
      {"(?i:a)b", "Ab", true, true},
      {"(?i:a)b", "AB", false, false},
      {"a(?i)b|c", "aC", false, true},  // the flag stays on in later alternatives
      {"a(?i)b|c", "C", true, true},
      {"x*", "", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole(c.pattern, c.text), c.whole) << c.pattern << " =~ " << c.text;
    EXPECT_EQ(anywhere(c.pattern, c.text), c.anywhere) << c.pattern << " in " << c.text;
  }
}

TEST(RegexMatch, NulAndEight) {
  EXPECT_TRUE(whole("\\08", std::string_view("\0" "8", 2)));
  EXPECT_TRUE(whole("\\0", std::string_view("\0", 1)));
}

TEST(RegexMatch, PositionsAndGroups) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* spans;
  };
  const Case cases[] = {
      {"a|ab", "ab", "0-1"},         // leftmost-first, not longest
      {"ab|a", "ab", "0-2"},
      {"a+", "baaa", "1-4"},
      {"a+?", "baaa", "1-2"},
      {"a*?", "baaa", "0-0"},
      {"(a+)(a*)", "aaa", "0-3 0-3 3-3"},
      {"(a+?)(a*)", "aaa", "0-3 0-1 1-3"},
      {"(a)|b", "b", "0-1 -"},
      {"(a)|(b)", "xb", "1-2 - 1-2"},
      // The way out of a loop takes the slots from before its last turn.
      {"(a*)*", "b", "0-0 -"},
      {"(a*)+", "aa", "0-2 0-2"},
      {"(a|b)*", "abab", "0-4 3-4"},
      {"(?<y>\\d{4})-(?<m>\\d\\d)", "on 2024-05", "3-10 3-7 8-10"},
      {"é+", "xéé", "1-5"},
      {"(é)(.)", "aéz", "1-4 1-3 3-4"},
      {"$", "ab\n", "2-2"},
      {"(?m)$", "a\nb", "1-1"},
      {"\\b", "  ab", "2-2"},
      {"x*", "", "0-0"},
      {"(x)?y", "y", "0-1 -"},
      {"(a){2}", "aaa", "0-2 1-2"},
      {"(?:(a)|b)+", "ab", "0-2 0-1"},
      {"(?:(a)|(b))+", "ab", "0-2 0-1 1-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(spans(c.pattern, c.text), c.spans) << c.pattern << " in " << c.text;
}

TEST(RegexMatch, StartAnchoredAndToEnd) {
  // Characters before start are seen by assertions.
  EXPECT_EQ(spans("^b", "ab", 1), "none");
  EXPECT_EQ(spans("\\bb", "ab", 1), "none");
  EXPECT_EQ(spans("\\Bb", "ab", 1), "1-2");
  EXPECT_EQ(spans("(?m)^b", "a\nb", 2), "2-3");
  EXPECT_EQ(spans("ab", "xab", 1, true), "1-3");
  EXPECT_EQ(spans("ab", "xxab", 1, true), "none");
  EXPECT_EQ(spans("a", "aXa", 0, false, true), "2-3");
  EXPECT_EQ(spans("a+", "aXaa", 0, false, true), "2-4");
  EXPECT_EQ(spans("a|ab", "ab", 0, true, true), "0-2");  // a match short of the end cuts nothing
  EXPECT_EQ(spans("", "abc", 3), "3-3");
  EXPECT_EQ(spans("", "abc", 0, false, true), "3-3");
  EXPECT_EQ(spans("a", "abc", 4), "none");
  // A start inside a character moves to the next boundary.
  EXPECT_EQ(spans(".", "éa", 1), "2-3");
  // Without want_groups only group 0 comes back.
  auto r = re("(a)(b)");
  const auto m = r->find_at("ab", 0, false, false, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(r->find_at("ab", 0, false, false, true)->size(), 6u);
}

TEST(RegexMatch, CaseMappingSpecialCases) {
  // U+0130 lowercases to two characters and U+1F80 uppercases to two, so
  // each maps to itself that way.
  EXPECT_EQ(simple_lowercase(0x0130), 0x0130u);
  EXPECT_EQ(simple_uppercase(0x0130), 0x0130u);
  EXPECT_EQ(simple_uppercase(0x1F80), 0x1F80u);
  EXPECT_EQ(simple_lowercase(0x1F88), 0x1F80u);
  EXPECT_EQ(simple_lowercase(0x212A), U'k');
  EXPECT_EQ(simple_uppercase(U'k'), U'K');
  EXPECT_EQ(simple_lowercase(0x1E9E), 0x00DFu);
  EXPECT_EQ(simple_uppercase(0x00DF), 0x00DFu);  // "SS" is two characters
  EXPECT_EQ(simple_uppercase(0x017F), U'S');     // long s

  struct Case {
    const char* pattern;
    const char* text;
    bool whole;
  };
  const Case cases[] = {
      {"(?i)k", "\u212A", true},
      {"(?i)[k]", "\u212A", true},
      {"(?i)[\u212A]", "k", false},  // neither k nor K is in the class
      {"(?i)[\u212A]", "\u212A", true},
      {"(?i)ß", "\u1E9E", true},
      {"(?i)[ß]", "\u1E9E", true},
      {"(?i)i", "\u0130", false},
      {"(?i)\u0130", "i", false},
      {"(?i)\u0130", "\u0130", true},
      {"(?i)[i]", "\u0130", false},
      {"(?i)\u1F88", "\u1F80", true},
      {"(?i)\u1F80", "\u1F88", true},
      {"(?i)[\u1F80]", "\u1F88", true},   // lower(U+1F88) is in
      {"(?i)[\u1F88]", "\u1F80", false},  // upper(U+1F80) is itself, lower too
      {"(?i)s", "\u017F", true},
      {"(?i)\u017F", "s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(whole(c.pattern, c.text), c.whole) << c.pattern << " =~ " << c.text;
}

TEST(RegexMatch, PropertiesAreTheDerivedOnes) {
  // The derived properties take in more than the letter categories.
  EXPECT_TRUE(is_uppercase(0x2160));   // ROMAN NUMERAL ONE, Other_Uppercase
  EXPECT_TRUE(is_lowercase(0x00AA));   // FEMININE ORDINAL INDICATOR, Other_Lowercase
  EXPECT_TRUE(is_alphabetic(0x0345));  // a combining mark with Other_Alphabetic
  EXPECT_FALSE(is_alphabetic(0x0300));
  EXPECT_FALSE(is_uppercase(0x01C5));  // titlecase letters are neither
  EXPECT_FALSE(is_lowercase(0x01C5));
  EXPECT_TRUE(whole("\\p{Lu}\\p{Ll}\\p{L}", "\u2160\u00AA\u0345"));
}

TEST(RegexMatch, ExponentialForBacktrackingIsLinearHere) {
  auto r = re("(a*)*b");
  const Program& prog = r->compiled();
  std::uint64_t previous = 0;
  for (const std::size_t n : {10'000, 20'000, 40'000}) {
    const std::string text(n, 'a');
    PikeStats stats;
    EXPECT_FALSE(pike_search(prog, text, 0, false, false, true, SIZE_MAX, &stats));
    // At most every instruction entered and stepped once per position.
    EXPECT_LE(stats.steps, 2 * (n + 1) * prog.insts.size()) << n;
    if (previous != 0) {
      EXPECT_LE(stats.steps, 2 * previous + 2 * prog.insts.size()) << n;
      EXPECT_GE(stats.steps, 2 * previous - 2 * prog.insts.size()) << n;
    }
    previous = stats.steps;
    EXPECT_FALSE(r->find_at(text, 0, false, false, true));
    EXPECT_FALSE(r->find_at(text, 0, true, true, false));
  }
  // The lazy DFA needs only a few states for the same search.
  DfaCache dfa(prog);
  const std::string text(100'000, 'a');
  EXPECT_EQ(dfa.search(text, 0, false, false).outcome, DfaCache::Outcome::NoMatch);
  EXPECT_LE(dfa.stats().states, 8u);
}

TEST(RegexMatch, CountedRepeatOverShortText) {
  // Exponential for backtracking engines; a few thousand steps here.
  auto r = re("(a?){30}a{30}");
  const std::string text(30, 'a');
  PikeStats stats;
  const auto m = pike_search(r->compiled(), text, 0, false, false, true, SIZE_MAX, &stats);
  ASSERT_TRUE(m);
  EXPECT_EQ(*(*m)[1], 30u);
  EXPECT_LE(stats.steps, 2 * 31 * r->program().size());
  EXPECT_TRUE(r->find_at(text, 0, true, true, false));
}

// A random pattern over a small alphabet, built from the constructs that
// change how matching proceeds.
std::string random_pattern(std::mt19937& rng, int depth = 0) {
  static const char* const kAtoms[] = {"a", "b", "A", ".", "(?s:.)", "[ab]", "[^a]", "(?i)a", "(?i:[a])", "\\b",
                                       "\\B", "^", "$", "\\A", "\\z", "(?m:^)", "(?m:$)", "é", "\\n", "\\w",
                                       "", "x"};
  std::uniform_int_distribution<int> pick(0, 9);
  std::string out;
  const int parts = 1 + pick(rng) % 3;
  for (int k = 0; k < parts; ++k) {
    const int kind = pick(rng);
    std::string atom;
    if (kind < 6 || depth > 2) {
      atom = kAtoms[std::uniform_int_distribution<std::size_t>(0, std::size(kAtoms) - 1)(rng)];
      if (atom == "\\b" || atom == "\\B" || atom == "^" || atom == "$" || atom == "\\A" || atom == "\\z") {
        out += atom;  // assertions take no quantifier
        continue;
      }
      if (atom.empty()) continue;
    } else if (kind < 8) {
      atom = "(" + random_pattern(rng, depth + 1) + ")";
    } else if (kind < 9) {
      atom = "(?:" + random_pattern(rng, depth + 1) + "|" + random_pattern(rng, depth + 1) + ")";
    } else {
      atom = "(" + random_pattern(rng, depth + 1) + "|" + random_pattern(rng, depth + 1) + ")";
    }
    static const char* const kQuants[] = {"", "", "", "*", "+", "?", "{0,2}", "*?", "+?", "??", "{2}"};
    out += atom + kQuants[std::uniform_int_distribution<std::size_t>(0, std::size(kQuants) - 1)(rng)];
  }
  return out;
}

// The DFA, the literal search, the prefix jumps and the backtracker must
// agree with the thread-list matcher, which follows the matching rules step
// by step.
TEST(RegexMatch, FastPathsAgreeWithThreadListMatcher) {
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  static const char* const kLetters[] = {"a", "b", "A", "\n", "é", " ", "x"};
  int compared = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string pattern = random_pattern(rng);
    auto compiled = Regex::compile_uncached(pattern);
    if (!compiled) continue;
    const Regex& r = **compiled;
    for (int t = 0; t < 6; ++t) {
      std::string text;
      const int len = std::uniform_int_distribution<int>(0, 10)(rng);
      for (int k = 0; k < len; ++k) text += kLetters[std::uniform_int_distribution<std::size_t>(0, 6)(rng)];
      ASSERT_EQ(r.is_match(text), pike_search(r.compiled(), text, 0, false, false, false).has_value())
          << "seed " << seed << " pattern " << pattern << " text " << ::testing::PrintToString(text);
      const std::size_t start = std::uniform_int_distribution<std::size_t>(0, text.size())(rng);
      if (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;
      for (int mode = 0; mode < 8; ++mode) {
        const bool anchored = mode & 1, to_end = mode & 2, groups = mode & 4;
        const auto fast = r.find_at(text, start, anchored, to_end, groups);
        const auto slow = pike_search(r.compiled(), text, start, anchored, to_end, groups);
        ASSERT_EQ(fast, slow) << "seed " << seed << " pattern " << pattern << " text "
                              << ::testing::PrintToString(text) << " start " << start << " mode " << mode;
        ASSERT_TRUE(backtrack_fits(r.compiled(), start, text.size()));
        ASSERT_EQ(backtrack_search(r.compiled(), text, start, anchored, to_end, groups, text.size()), slow)
            << "seed " << seed << " pattern " << pattern << " text " << ::testing::PrintToString(text) << " start "
            << start << " mode " << mode;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 10'000);
}

TEST(RegexMatch, DfaOutOfMemoryFallsBackToThreadList) {
  // The DFA of this pattern needs a state for every recent run of 16 letters.
  auto r = re("(a|b)*a(a|b){15}c");
  std::mt19937 rng(7);
  std::string text;
  for (int k = 0; k < 100'000; ++k) text += (rng() & 1) ? 'a' : 'b';
  text += "abbbbbbbbbbbbbbbc";
  DfaCache dfa(r->compiled());
  EXPECT_EQ(dfa.search(text, 0, false, false).outcome, DfaCache::Outcome::GaveUp);
  const auto expected = pike_search(r->compiled(), text, 0, false, false, true);
  ASSERT_TRUE(expected);
  EXPECT_EQ(*(*expected)[1], text.size());
  for (int k = 0; k < 5; ++k) EXPECT_EQ(r->find_at(text, 0, false, false, true), expected) << k;
}

TEST(RegexMatch, SkipsToWhereAMatchCanStart) {
  auto r = re("needle\\d+");
  EXPECT_EQ(r->compiled().prefix, "needle");
  std::string hay(100'000, 'x');
  hay += "needle needle42 x";
  const auto m = r->find_at(hay, 0, false, false, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(*(*m)[0], 100'007u);
  EXPECT_EQ(*(*m)[1], 100'015u);
  // Assertions after a jump see the real character before it.
  auto b = re("\\bfoo");
  EXPECT_EQ(b->compiled().prefix, "foo");
  EXPECT_EQ(spans("\\bfoo", "xfoo foo"), "5-8");
  auto lit = re("needle");
  EXPECT_TRUE(lit->compiled().pure_literal);
  EXPECT_EQ(spans("needle", hay), fmt::format("{}-{}", 100'000, 100'006));

  // Without a prefix, a search skips to the bytes a match can begin with.
  auto icase = re("(?i)\\b[qxz]{2}");
  EXPECT_TRUE(icase->compiled().use_start_bytes);
  EXPECT_FALSE(re("(?i)[a-z]{2}")->compiled().use_start_bytes);  // common letters
  EXPECT_FALSE(re("x*")->compiled().use_start_bytes);            // matches empty
  const std::string text = "the quiz axe XQ \u212Aq";  // U+212A folds to k, not one of them
  EXPECT_EQ(spans("(?i)\\b[qxz]{2}", text), "13-15");
  EXPECT_EQ(spans("(?i)[qxz\u212A]{2}", text), "13-15");
  EXPECT_EQ(spans("(?i)[\u212A][qxz]", text), "16-20");
  EXPECT_EQ(spans("(?i)[k]q", text), "16-20");
}


// The shift-and form takes folded sets that hold none of these letters as
// taking no character beyond ASCII.
TEST(RegexMatch, OnlyTheseAsciiLettersHaveCasesBeyondAscii) {
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    for (const char32_t m : {simple_lowercase(c), simple_uppercase(c), simple_lowercase(simple_uppercase(c))}) {
      if (m < 0x80) {
        EXPECT_NE(kAsciiFoldTargets.find(static_cast<char>(m)), std::string_view::npos)
            << fmt::format("U+{:04X} maps to {}", static_cast<std::uint32_t>(c), static_cast<char>(m));
      }
    }
  }
}

// The literal scans (sixteen places at a time below 256 bytes, memchr above),
// the automaton alone below 64 bytes and the jumps above it, and the thread's
// DFA kept between patterns, against the thread-list matcher: texts of every
// length around those edges, matches at block edges and at the end.
TEST(RegexMatch, ScansAndJumpsAgreeAcrossLengths) {
  static const char* const kPatterns[] = {
      "ab+c[de]", "b", "ab", "abc", "needle\\d+", "ébc", "^ab", "ab$", "\\bab", "ab\\b", "(?m)^ab", "(?i)ab",
      "(?i)É", "\\p{Lu}b", "[a-c]{2}x", "a*", "x?", "(?:ab|ba)c", "ab|cd", "\\Aab", "ab\\z", "[é]b",
      // The shift-and form, and near misses that must not take it.
      "a+b+", "(a+){2}c", "a{2,}b", "[ab]+[cd]+x", "\\d", "[\\w]+ ", "(?:a)b{3}", "[^a]b", "(?i)ab", "[a-c]+é",
      "a+b?", "(?i)[a-d]+x", "(?i)[a-z]b", "(?i)kb", "(?i)É", "colou?r", "ab*c", "a?b", "\\d{1,3}x", "a*b*c",
      "x?y?z", "(?:a)?b", "[ab]*c?d", "a{0,2}b{2,}", "a?b?", "(a?)+b", "(a+)?c", "b?a*b?c*d",
  };
  static const char* const kPieces[] = {"a", "b", "c", "d", "x", " ", "\n", "é", "É", "needle7", "A", "ab"};
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  // Searched between the others on the same thread: the thread's DFA moves
  // from pattern to pattern and must not mix them up.
  const SharedRegex other = re("[cd]a+b");
  int compared = 0;
  for (const char* pattern : kPatterns) {
    const SharedRegex r = re(pattern);
    ASSERT_TRUE(r);
    for (const std::size_t len : {0, 1, 2, 15, 16, 17, 18, 31, 32, 33, 47, 63, 64, 65, 100, 255, 256, 257, 300}) {
      for (int t = 0; t < 4; ++t) {
        // Exactly len bytes of whole characters (the first six pieces are
        // single bytes), with an occurrence at the end or across the first
        // sixteen-byte boundary in two of the four.
        std::string text;
        const auto fill = [&](std::size_t to) {
          while (text.size() < to) {
            std::string_view piece = kPieces[std::uniform_int_distribution<std::size_t>(0, 11)(rng)];
            if (text.size() + piece.size() > to) piece = kPieces[std::uniform_int_distribution<std::size_t>(0, 5)(rng)];
            text += piece;
          }
        };
        if (t == 2 && len >= 20) {
          fill(15);
          text += "abd";
        }
        fill(t == 1 && len >= 4 ? len - 4 : len);
        if (t == 1 && len >= 4) text += "abce";
        const std::string ctx =
            fmt::format("seed {} pattern {} text {}", seed, pattern, ::testing::PrintToString(text));
        ASSERT_EQ(r->is_match(text), pike_search(r->compiled(), text, 0, false, false, false).has_value()) << ctx;
        ASSERT_EQ(other->is_match(text), pike_search(other->compiled(), text, 0, false, false, false).has_value())
            << ctx;
        for (int mode = 0; mode < 8; ++mode) {
          const bool anchored = mode & 1, to_end = mode & 2, groups = mode & 4;
          std::size_t start = static_cast<std::size_t>(mode) * text.size() / 16;
          while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
          ASSERT_EQ(r->find_at(text, start, anchored, to_end, groups),
                    pike_search(r->compiled(), text, start, anchored, to_end, groups))
              << ctx << " start " << start << " mode " << mode;
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 10'000);
  for (const char* pattern :
       {"ab+c[de]", "a+b+", "(a+){2}c", "a{2,}b", "\\d", "[\\w]+ ", "(?i)ab", "(?i)[a-d]+x", "colou?r", "a*b*c"}) {
    EXPECT_TRUE(re(pattern)->compiled().use_shift_and) << pattern;
  }
  // Folded k and [a-z] also take U+212A, the Kelvin sign; a?b? matches the
  // empty text.
  for (const char* pattern : {"[^a]b", "[a-c]+é", "ab|cd", "\\bab", "a*", "a?b?", ".b", "\\p{Lu}b", "(?i)kb",
                              "(?i)[a-z]b", "(?:ab)?c"}) {
    EXPECT_FALSE(re(pattern)->compiled().use_shift_and) << pattern;
  }
  EXPECT_TRUE(re("(?i)[a-z]b")->is_match("\u212Ab"));
  EXPECT_TRUE(re("(?i)kb")->is_match("x\u212AB"));

  // The literal search alone, at every start, against std::string_view::find.
  std::string hay;
  while (hay.size() < 300) hay += kPieces[std::uniform_int_distribution<std::size_t>(0, 11)(rng)];
  for (const std::string_view needle : {"a", "ab", "ba", "abc", "needle7", "é", "x\n", "zz"}) {
    const std::size_t rare = rarest_byte(needle);
    for (std::size_t size = 0; size <= hay.size(); size += 7) {
      const std::string_view h(hay.data(), size);
      for (std::size_t from = 0; from <= size; from += 3) {
        const std::size_t want = h.find(needle, from);
        ASSERT_EQ(find_literal(h, from, needle, rare), want == std::string_view::npos ? SIZE_MAX : want)
            << "seed " << seed << " needle " << needle << " size " << size << " from " << from;
      }
    }
  }
}

}  // namespace
}  // namespace qdb
