/*
 * Checks UTF-8 validation, decoding, encoding and counting, and the trimming of Unicode white
 * space, against literal byte strings. Validation is driven by a table of well formed and
 * malformed input, while the decoder and encoder are checked together by a round trip.
 */
#include "text/unicode.h"

#include <gtest/gtest.h>

namespace qdb {
namespace {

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
  for (const auto& c : cases) EXPECT_EQ(utf8_valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, DecodeEncodeAndCount) {
  // One character each of one, two, three and four bytes: 10 bytes, but a length of 4.
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  // decode_utf8 moves this offset past each character, which is what ends the loop.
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
}

}  // namespace
}  // namespace qdb
