// The hashing functions against published vectors, committed here, and
// against coreutils' own implementations of the five digests at test time.
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "query/apoc/apoc_functions.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Each row pairs a query function with a program that computes the same digest independently, so a
// test can loop over all five without naming them.
struct Function {
  const char* name;  // as the query writes it
  const char* tool;  // the coreutils program of the same digest
  // Two characters per digest byte, so MD5's 16 bytes give 32. A tool that cannot run yields an
  // empty text, and this length tells that apart from a wrong digest.
  std::size_t hex_length;
};

constexpr Function kFunctions[] = {
    {"apoc.util.md5", "md5sum", 32},       {"apoc.util.sha1", "sha1sum", 40},
    {"apoc.util.sha256", "sha256sum", 64}, {"apoc.util.sha384", "sha384sum", 96},
    {"apoc.util.sha512", "sha512sum", 128},
};

// Folds only A to Z, by adding 32 ('A' is 65, 'a' is 97). Bytes of multi-byte UTF-8 characters
// pass through unchanged, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  return out;
}

// The name goes in twice, as written and lowered. Error texts repeat the written form, which the
// last check of Refusals depends on.
Result<Value> call(std::string_view name, std::vector<Value> args) {
  return call_apoc_function(name, lower(name), std::move(args));
}

// Wraps the items in the single list argument these functions take. A failed call is recorded here
// and gives "", so the caller carries on to its own comparison instead of reading a missing value.
std::string hash_of(std::string_view name, std::vector<Value> items) {
  const auto r = call(name, {Value::list(std::move(items))});
  EXPECT_TRUE(r) << r.error().to_string();
  if (!r || !r->is(Value::Kind::String)) return "";
  return std::string(r->as_string());
}

// The digest that a coreutils program prints for the file's bytes.
std::string tool_digest(const char* tool, const std::string& path) {
  // The quotes keep a path with spaces one word for the shell.
  const std::string command = std::string(tool) + " '" + path + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "";
  // Only the first word is used, and the longest digest has 128 characters, so it does not matter
  // if a long path is cut off at 255 bytes.
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  const std::string out(buf, n);
  // The program prints the digest, then spaces and the path. With no space in the output, find
  // gives npos and the whole text is returned.
  return out.substr(0, out.find(' '));
}

TEST(ApocDigests, PublishedVectors) {
  // 56 bytes, or 448 bits. With the marker byte and the 8-byte length that makes 65, one more than
  // a 64-byte block holds.
  const std::string a448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // 112 bytes, or 896 bits: the same edge for the 128-byte blocks of SHA-384 and SHA-512, whose
  // length field takes 16 bytes (112 + 1 + 16 = 129).
  const std::string a896 =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
  const struct {
    const char* function;
    std::string message;
    const char* digest;
  } cases[] = {
      // RFC 1321, appendix A.5.
      {"apoc.util.md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"apoc.util.md5", "a", "0cc175b9c0f1b6a831c399e269772661"},
      {"apoc.util.md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"apoc.util.md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"apoc.util.md5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"apoc.util.md5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"apoc.util.md5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // FIPS 180-4 examples: "abc" and the two-block messages.
      {"apoc.util.sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"apoc.util.sha1", a448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"apoc.util.sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"apoc.util.sha256", a448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"apoc.util.sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"apoc.util.sha384", "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"apoc.util.sha384", a896,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
      {"apoc.util.sha512", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
       "80e2a9ac94fa54ca49f"},
      {"apoc.util.sha512", a896,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd"
       "26545e96e55b874be909"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " of " + c.message);
    EXPECT_EQ(hash_of(c.function, {Value::string(c.message)}), c.digest);
  }
}

// Lengths either side of where the padding spills into another block.
TEST(ApocDigests, BlockBoundariesAgreeWithCoreutils) {
  testing::TempDir dir;
  // Padding adds at least 9 bytes to a 64-byte block, so 55 still fits (55 + 9 = 64) and 56
  // spills. With 128-byte blocks it adds at least 17, so 111 fits and 112 spills. The others
  // surround a full block.
  for (const std::size_t length : {0, 55, 56, 63, 64, 111, 112, 127, 128}) {
    std::string message;
    // Gives printable characters from '!' (33) to 'z' (122). As 7 and 90 share no factor, the
    // pattern repeats only after 90 bytes, so neighbouring blocks differ.
    for (std::size_t i = 0; i < length; ++i) message += static_cast<char>('!' + (i * 7) % 90);
    const std::string path = dir.path() + "/m" + std::to_string(length);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a tool reads it.
    std::ofstream(path, std::ios::binary) << message;
    for (const Function& f : kFunctions) {
      SCOPED_TRACE(std::string(f.name) + " of " + std::to_string(length) + " bytes");
      const std::string want = tool_digest(f.tool, path);
      ASSERT_EQ(want.size(), f.hex_length) << f.tool << " did not answer";
      EXPECT_EQ(hash_of(f.name, {Value::string(message)}), want);
    }
  }
}

// Elements are hashed as their texts joined without a separator.
TEST(ApocDigests, ListsAreJoinedIntoOneText) {
  const struct {
    std::vector<Value> items;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{Value::string("ab"), Value::integer(1)}, "ab1"},
      {{Value::null()}, "null"},
      {{Value::float64(1.0)}, "1"},
      {{Value::string("x"), Value::list({Value::integer(1), Value::string("a")}), Value::boolean(true)},
       "x[1, a]true"},
      {{Value::map(ValueMap({{"k", Value::list({Value::string("v"), Value::null()})}}))}, "{k: [v, null]}"},
  };
  for (const Function& f : kFunctions) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(f.name) + " joined " + c.text);
      const std::string got = hash_of(f.name, c.items);
      // Comparing with the hash of one ready-joined String avoids writing out digests for five
      // functions.
      EXPECT_EQ(got, hash_of(f.name, {Value::string(c.text)}));
      // Two failed calls would both give "" and compare equal; the length check catches that.
      ASSERT_EQ(got.size(), f.hex_length);
      EXPECT_EQ(got.find_first_not_of("0123456789abcdef"), std::string::npos) << got;
    }
  }
  // A String argument is not hashed.
  EXPECT_NE(hash_of("apoc.util.md5", {Value::string("null")}), hash_of("apoc.util.md5", {Value::string("")}));
}

// NULL is answered with NULL, while a wrong type or count is an error. Both arguments of the
// two-list call are valid lists, so only their number can be refused.
TEST(ApocDigests, Refusals) {
  for (const Function& f : kFunctions) {
    SCOPED_TRACE(f.name);
    const auto null = call(f.name, {Value::null()});
    ASSERT_TRUE(null);
    EXPECT_TRUE(null->is_null());
    const auto text = call(f.name, {Value::string("abc")});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), std::string(f.name) + "() expects a list, got STRING");
    const auto two = call(f.name, {Value::list({}), Value::list({})});
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().text(), std::string(f.name) + "() takes 1 argument(s), got 2");
  }
  const auto written = call("APOC.Util.SHA256", {Value::integer(1)});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "APOC.Util.SHA256() expects a list, got INTEGER");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
