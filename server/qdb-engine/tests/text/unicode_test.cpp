#include "text/unicode.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "test_seed.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

TEST(Utf8, Validity) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},              // é
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xC3", false},                 // truncated
      {"\xC0\xAF", false},             // overlong
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\x80", false},                 // stray continuation
      {"\xE2\x82", false},             // truncated three-byte form
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_valid(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

// Long ASCII runs are checked many bytes at a time: a sequence anywhere in
// them, across those steps' edges, is still checked whole.
TEST(Utf8, SequencesAtEveryPlaceOfAnAsciiRun) {
  const std::string run(40, 'q');
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case inserts[] = {{"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true}, {"\x80", false},
                          {"\xC0\xAF", false}, {"\xED\xA0\x80", false}, {"\xFF", false}};
  for (const Case& c : inserts) {
    for (std::size_t at = 0; at <= run.size(); ++at) {
      const std::string text = run.substr(0, at) + std::string(c.bytes) + run.substr(at);
      EXPECT_EQ(utf8_valid(text), c.valid) << ::testing::PrintToString(text);
    }
  }
  for (std::size_t len = 0; len <= run.size(); ++len) {
    EXPECT_FALSE(utf8_valid(run.substr(0, len) + "\xE2\x82")) << len;  // truncated at the end
    EXPECT_TRUE(utf8_valid(run.substr(0, len)));
  }
}

// Text of ASCII and two-byte sequences mixed is checked without a branch
// per kind: random mixes of every kind of byte, against a plain decoder.
TEST(Utf8, MixedTextAgreesWithAPlainDecoder) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(seed);
  std::mt19937_64 rng(seed);
  auto plain = [](std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : (c & 0xF0) == 0xE0 ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
      if (n == 0 || s.size() - i < n) return false;
      char32_t cp = n == 1 ? c : c & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        cp = cp << 6 | (b & 0x3F);
      }
      if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return false;
      }
      i += n;
    }
    return true;
  };
  // Mostly well formed pieces, now and then a stray byte of any kind.
  const std::array<std::string_view, 9> pieces = {"a", "bc", "\xC3\xA9", "\xD0\x96", "\xDF\xBF", "\xC2\x80",
                                                  "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "0123456789abcdefg"};
  int valid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const std::size_t n = rng() % 24;
    for (std::size_t i = 0; i < n; ++i) {
      if (rng() % 40 == 0) {
        s.push_back(static_cast<char>(rng() % 256));
      } else {
        s += pieces[rng() % pieces.size()];
      }
    }
    if (!s.empty() && rng() % 10 == 0) s.pop_back();  // cut at the end
    const bool want = plain(s);
    valid += want ? 1 : 0;
    ASSERT_EQ(utf8_valid(s), want) << ::testing::PrintToString(s);
  }
  // Both answers are common, so both paths were taken.
  EXPECT_GT(valid, 2000);
  EXPECT_LT(valid, 18000);
}

TEST(Utf8, DecodeEncodeAndCount) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::size_t pos = 0;
  std::string back;
  std::u32string cps;
  while (pos < s.size()) cps += decode_utf8(s, pos);
  EXPECT_EQ(cps, U"a\u00E9\u20AC\U0001F600");
  for (char32_t c : cps) append_utf8(c, back);
  EXPECT_EQ(back, s);
  EXPECT_EQ(utf8_length(s), 4u);
}

TEST(Unicode, TrimWhiteSpace) {
  EXPECT_EQ(trim_white_space("  \t1.5\n "), "1.5");
  EXPECT_EQ(trim_white_space("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("a b"), "a b");
  // Malformed bytes are not white space and never read past the end.
  EXPECT_EQ(trim_white_space("\xF0\x89"), "\xF0\x89");
  EXPECT_EQ(trim_white_space(" \xE2\x80"), "\xE2\x80");
  EXPECT_EQ(trim_white_space("\x89 "), "\x89");
}

TEST(Unicode, GeneralCategory) {
  using GC = GeneralCategory;
  struct Case {
    char32_t c;
    GC gc;
  };
  const Case cases[] = {
      {U'\0', GC::Cc},     {U'A', GC::Lu},        {U'z', GC::Ll},        {U' ', GC::Zs},
      {U'0', GC::Nd},       {U'_', GC::Pc},        {0x7F, GC::Cc},        {0xA0, GC::Zs},
      {0xAD, GC::Cf},       {0x01C5, GC::Lt},      {0x0301, GC::Mn},      {0x0378, GC::Cn},
      {0x200B, GC::Cf},     {0x2028, GC::Zl},      {0x2029, GC::Zp},      {0x3400, GC::Lo},
      {0x4DBF, GC::Lo},     {0xAC01, GC::Lo},      {0xD800, GC::Cs},      {0xE000, GC::Co},
      {0xFDD0, GC::Cn},     {0xFEFF, GC::Cf},      {0xFFFF, GC::Cn},      {0x1F600, GC::So},
      {0xE0001, GC::Cf},    {0x10FFFD, GC::Co},    {0x10FFFF, GC::Cn},    {0x110000, GC::Cn},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(general_category_name(general_category(c.c)), general_category_name(c.gc))
        << std::hex << static_cast<std::uint32_t>(c.c);
  }
}

TEST(Unicode, BinaryProperties) {
  EXPECT_FALSE(is_grapheme_extend(U'a'));
  EXPECT_TRUE(is_grapheme_extend(0x0300));   // combining grave, first of its block
  EXPECT_TRUE(is_grapheme_extend(0x036F));   // last of the same range
  EXPECT_FALSE(is_grapheme_extend(0x0370));
  EXPECT_TRUE(is_grapheme_extend(0x200C));   // zero-width non-joiner: Other_Grapheme_Extend
  EXPECT_FALSE(is_grapheme_extend(0x200B));
  EXPECT_TRUE(is_grapheme_extend(0xE0100));  // variation selector 17
  EXPECT_FALSE(is_grapheme_extend(0x10FFFF));
  for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {0x08, 0x0E, 0x21, 0x200B, 0x180E, 0xFEFF, 0x10FFFF}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Unicode, AlphanumericIsAlphabeticOrANumber) {
  // U+00AA is the first non-ASCII letter, U+00B2 the first non-ASCII number;
  // U+2162 (Nl) and U+0660 (Nd) count, marks without Alphabetic do not.
  for (char32_t c : {U'a', U'Z', U'7', U'\u00AA', U'\u00B2', U'\u00C4', U'\u2162', U'\u216B', U'\u0660', U'\u0345'}) {
    EXPECT_TRUE(is_alphanumeric(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'_', U'\'', U' ', U'\u00A9', U'\u00B7', U'\u0301', U'\u2019', U'\U0001F600'}) {
    EXPECT_FALSE(is_alphanumeric(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Unicode, FullLowercaseWithFinalSigma) {
  struct Case {
    std::string_view text;
    std::string_view lower;
  };
  const Case cases[] = {
      {"HeLLo", "hello"},
      {"\u00C4\u00D6", "\u00E4\u00F6"},
      {"\u0130", "i\u0307"},                          // one character becomes two
      {"\u00DF", "\u00DF"},                           // its full uppercase is two; lowercase is itself
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
      {"\u03A3", "\u03C3"},                           // no letter before it
      {"\u03A3\u0391", "\u03C3\u03B1"},              // a letter after it
      {"\u0391\u03A3\u0391", "\u03B1\u03C3\u03B1"},
      {"\u0391\u0345\u03A3", "\u03B1\u0345\u03C2"},  // U+0345 is cased: the sigma follows a cased character
      {"\u0391\u00B7\u03A3", "\u03B1\u00B7\u03C2"},  // U+00B7 is case-ignorable: skipped
      {"\u0391\u03A3\u00B7\u0392", "\u03B1\u03C3\u00B7\u03B2"},
      {"1\u03A3", "1\u03C3"},                         // a digit is not cased
  };
  for (const auto& c : cases) {
    std::string out;
    append_lowercase_text(c.text, out);
    EXPECT_EQ(out, c.lower) << c.text;
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The committed tables must be exactly what the generator writes from the
// installed Unicode data, so a hand edit or a stale table cannot slip in.
TEST(Unicode, GeneratedTablesMatchTheGenerator) {
  const std::filesystem::path source = QDB_SOURCE_DIR;
  if (!std::filesystem::exists("/usr/share/unicode/UnicodeData.txt") ||
      std::system("command -v python3 >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 or the Unicode data files are missing";
  }
  const auto committed = source / "server/qdb-engine/src/text/unicode_data.cpp";
  const auto fresh = std::filesystem::temp_directory_path() /
                     ("qdb-unicode-data-" + std::to_string(::getpid()) + ".cpp");
  const std::string cmd = "python3 '" + (source / "tools/gen_unicode.py").string() +
                          "' --ucd /usr/share/unicode --out '" + fresh.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string expected = read_file(fresh);
  std::filesystem::remove(fresh);
  EXPECT_FALSE(expected.empty());
  EXPECT_TRUE(read_file(committed) == expected) << "regenerate with tools/gen_unicode.py";
  EXPECT_NE(expected.find("from Unicode " + std::string(unicode_version()) + ";"), std::string::npos);
}

}  // namespace
}  // namespace qdb
