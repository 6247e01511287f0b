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

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
