// The Base64 codec: RFC 4648's vectors, and every length through the
// four-symbol fast path and the tail, read back.
#include <gtest/gtest.h>

#include "text/base64.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

std::string encoded(std::string_view bytes) {
  std::string out;
  base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), out);
  return out;
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(encoded(plain), text);
    std::string back = "kept:";
    ASSERT_TRUE(base64_decode(text, back)) << text;
    EXPECT_EQ(back, std::string("kept:") + plain);
  }
}

TEST(Base64, EveryLengthReadsBack) {
  std::string bytes;
  for (int n = 0; n < 300; ++n) {
    const std::string text = encoded(bytes);
    ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    std::string back;
    ASSERT_TRUE(base64_decode(text, back)) << n;
    ASSERT_EQ(back, bytes) << n;
    bytes += static_cast<char>((n * 151 + 7) & 0xFF);
  }
}

TEST(Base64, RefusalLeavesTheOutputAsItWas) {
  for (const char* text : {"Zm9v*", "Zm9vYmFy-", "\x0bZg", "Zm9v\xc3\xa9"}) {
    std::string out = "before";
    EXPECT_FALSE(base64_decode(text, out)) << text;
    EXPECT_EQ(out, "before");
  }
  // Lenient: a padding symbol ends the input, and leftover bits are dropped.
  std::string out;
  ASSERT_TRUE(base64_decode("Zm9v YmE\n=garbage*", out));
  EXPECT_EQ(out, "fooba");
}

// The wide paths take blocks of 16 symbols; a space or a bad byte at any
// place of a block must hand over to the careful path, with the same answer.
TEST(Base64, EveryPlaceOfABlockHandsOverOnSpaceOrBadByte) {
  std::string bytes;
  for (int n = 0; n < 120; ++n) bytes += static_cast<char>((n * 97 + 13) & 0xFF);
  const std::string text = encoded(bytes);
  for (std::size_t at = 0; at <= text.size(); ++at) {
    std::string spaced = text;
    spaced.insert(at, 1, '\n');
    std::string back;
    ASSERT_TRUE(base64_decode(spaced, back)) << at;
    ASSERT_EQ(back, bytes) << at;
    std::string bad = text;
    bad.insert(at, 1, at % 2 ? '*' : '\x80');
    std::string out = "x";
    ASSERT_FALSE(base64_decode(bad, out)) << at;
    ASSERT_EQ(out, "x") << at;
  }
}

// Each byte value inside a wide block against a plain bit-by-bit reader.
TEST(Base64, EveryByteValueInsideABlockAgreesWithAPlainReader) {
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto plain = [&](std::string_view text, std::string& out) {
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '=') break;
      const std::size_t v = alphabet.find(c);
      if (v == std::string_view::npos) return false;
      bits = bits << 6 | static_cast<std::uint32_t>(v);
      held += 6;
      if (held >= 8) {
        held -= 8;
        out += static_cast<char>(bits >> held);
        bits &= (1u << held) - 1;
      }
    }
    return true;
  };
  for (int b = 0; b < 256; ++b) {
    std::string text = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY+/+/";
    text[5] = static_cast<char>(b);
    std::string ours, theirs;
    const bool read = base64_decode(text, ours);
    ASSERT_EQ(read, plain(text, theirs)) << b;
    ASSERT_EQ(ours, read ? theirs : "") << b;
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
