/*
 * Pins the PackStream codec of the client from several sides: golden files of the server, the
 * smallest form of a value, the exact error for malformed bytes, memory use under huge claimed
 * counts, and UTF-8 checking. Two layers are under test. encoded and decoded drive PackValue, the
 * plain wire value, while client and client_bytes go through decode_message and encode_message to
 * ClientValue, which also checks the shape of structures. Most checks run in both directions, so
 * that a reader and a writer sharing one mistake still differ from the fixed bytes.
 */
#include "value/pack_value.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <random>
#include <iterator>

#include "driver_test_util.h"
#include "golden_file.h"
#include "lib/connection.h"
#include "value/client_value.h"

namespace qdb::driver {
namespace QDB_FILE_LOCAL {

using testing::hex;
using testing::unhex;

// A file that can't be opened reads as an empty string, so callers check for that or compare with
// bytes that aren't empty. The name is joined to the folder as it stands, with no separator added.
std::string server_golden(const std::string& name) {
  std::ifstream f(std::string(QDB_SERVER_GOLDEN_DIR) + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string encoded(const PackValue& v) {
  std::string out;
  v.encode(out);
  return out;
}

// Bytes left after the value count as a failure, so a decoder that stops early can't pass for a
// correct one.
std::expected<PackValue, std::string> decoded(std::string_view bytes) {
  PackReader r(bytes);
  auto v = PackValue::decode(r);
  if (v && r.remaining() != 0) return std::unexpected("bytes left");
  return v;
}

// A failed decode is recorded without ending the test; the default value returned then lets the
// caller's comparison run.
ClientValue client(std::string_view bytes) {
  auto v = decode_message(bytes);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().describe());
  return v ? std::move(*v) : ClientValue();
}

// value() throws when the encode failed, which gtest reports as a failure of the running test.
std::string client_bytes(const ClientValue& v) { return encode_message(v).value(); }

// The server pins its wire format with these files; the client must read
// each to the value it stands for and write the same bytes back.
TEST(PackValue, ServerGoldensDecodeAndEncodeBack) {
  struct Case {
    std::string file;
    ClientValue value;
  };
  const Case cases[] = {
      {"node_44.bin", Node{1, {ClientValue::from_str("A")}, {{"name", ClientValue::from_str("x")}}}},
      {"relationship_44.bin", Relationship{7, 1, 2, "R", {{"w", ClientValue::integer(3)}}}},
      {"datetime_2024_plus1_44.bin", DateTime{0x65920080, 0, 3600}},
      {"point_4326.bin", Point2D{4326, 1.5, 2.5}},
  };
  for (const auto& c : cases) {
    const std::string bytes = server_golden(c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    EXPECT_TRUE(client(bytes) == c.value) << c.file;
    EXPECT_EQ(hex(client_bytes(c.value)), hex(bytes)) << c.file;
  }
  // The integers file is a run of values, smallest form each.
  const std::string ints = server_golden("packstream_integers.bin");
  // encode appends, so the values read one by one build up the whole file again in `again`. The
  // count of 13 catches a file that is missing or cut short, where two equal empty strings would
  // otherwise pass.
  PackReader r(ints);
  std::string again;
  int count = 0;
  while (r.remaining() > 0) {
    auto v = PackValue::decode(r);
    ASSERT_TRUE(v.has_value()) << v.error();
    ASSERT_EQ(v->kind(), PackValue::Kind::Int);
    v->encode(again);
    ++count;
  }
  EXPECT_EQ(count, 13);
  EXPECT_EQ(again, ints);
  // Bolt 5 forms of the same values: plain PackStream the codec keeps byte
  // for byte, but field counts a 4.4 client refuses.
  for (const char* file : {"node_5.bin", "relationship_5.bin"}) {
    const std::string bytes = server_golden(file);
    // decoded accepts a structure with whatever number of fields it has; the field count is judged
    // one layer up, in decode_message.
    auto v = decoded(bytes);
    ASSERT_TRUE(v.has_value()) << file;
    EXPECT_EQ(encoded(*v), bytes) << file;
    EXPECT_EQ(decode_message(bytes).error().describe(), "invalid structure field count") << file;
  }
  // Framed messages: a RECORD, IGNORED, and bodies at the chunk boundary.
  EXPECT_EQ(hex(frame_message(client_bytes(ClientStruct{0x71, {ClientList{1, ClientValue::from_str("a")}}}))),
            hex(server_golden("record.bin")));
  EXPECT_EQ(hex(frame_message(unhex("B0 7E"))), hex(server_golden("ignored.bin")));
  // The body is 2 bytes of structure marker and tag, 3 bytes of string header (D1 and a 16-bit
  // length) and n characters. So 65530 gives 65535 bytes, which just fill one chunk, and 65531
  // gives 65536, which need a second chunk of one byte.
  for (const auto& [file, n] : {std::pair{"chunks_65535.bin", 65530}, std::pair{"chunks_65536.bin", 65531}}) {
    const std::string body = client_bytes(ClientStruct{0x01, {ClientValue::from_str(std::string(n, 'x'))}});
    EXPECT_EQ(frame_message(body), server_golden(file)) << file;
  }
}

TEST(PackValue, WriterTakesTheSmallestForm) {
  struct Case {
    PackValue value;
    std::string_view hex_prefix;
  };
  // The integers sit on both sides of a change of form. 127 is the last positive one-byte value;
  // 128 skips C8, whose signed byte ends at 127, and takes C9. Likewise -16 is the byte F0 itself,
  // -17 needs C8, and -129 no longer fits a signed byte, giving C9 FF 7F.
  const Case cases[] = {
      {PackValue::integer(127), "7F"},
      {PackValue::integer(128), "C9 00 80"},
      {PackValue::integer(-16), "F0"},
      {PackValue::integer(-17), "C8 EF"},
      {PackValue::integer(-129), "C9 FF 7F"},
      {PackValue::integer(32768), "CA 00 00 80 00"},
      {PackValue::integer(2147483648), "CB 00 00 00 00 80 00 00 00"},
      {PackValue::integer(INT64_MIN), "CB 80 00 00 00 00 00 00 00"},
      {PackValue::string(std::string(15, 'a')), "8F"},
      {PackValue::string(std::string(16, 'a')), "D0 10"},
      {PackValue::string(std::string(256, 'a')), "D1 01 00"},
      {PackValue::string(std::string(65536, 'a')), "D2 00 01 00 00"},
      {PackValue::bytes({}), "CC 00"},
      {PackValue::bytes(PackValue::Bytes(256)), "CD 01 00"},
      {PackValue::bytes(PackValue::Bytes(65536)), "CE 00 01 00 00"},
      {PackValue::list({}), "90"},
      {PackValue::list(PackValue::List(16)), "D4 10"},
      {PackValue::list(PackValue::List(256)), "D5 01 00"},
      {PackValue::list(PackValue::List(65536)), "D6 00 01 00 00"},
      {PackValue::map({}), "A0"},
      {PackValue::map(PackValue::Map(16, {"k", PackValue()})), "D8 10"},
      {PackValue::map(PackValue::Map(256, {"k", PackValue()})), "D9 01 00"},
      {PackValue::map(PackValue::Map(65536, {"k", PackValue()})), "DA 00 01 00 00"},
      {PackValue::structure(0x4E, {PackValue(), PackValue(), PackValue()}), "B3 4E"},
      {PackValue::float64(1.5), "C1 3F F8 00 00 00 00 00 00"},
      {PackValue::boolean(false), "C2"},
      {PackValue::boolean(true), "C3"},
      {PackValue::null(), "C0"},
  };
  std::string all;
  for (const auto& c : cases) {
    const std::string out = encoded(c.value);
    // Only the header is compared here, cut to the length of the expected text. The payload is
    // covered by the decode and the comparison that follow.
    EXPECT_EQ(hex(out).substr(0, c.hex_prefix.size()), c.hex_prefix) << c.value.text().substr(0, 40);
    auto back = decoded(out);
    ASSERT_TRUE(back.has_value()) << c.hex_prefix;
    EXPECT_TRUE(*back == c.value) << c.hex_prefix;
    // The large forms by their headers.
    all += out.size() < 300 ? out : out.substr(0, 8);
  }
  // The 256-character string takes 3 + 256 = 259 bytes and goes into the golden file whole; the
  // 65536-item forms add their first 8 bytes. The order of the cases is therefore part of the
  // file, and moving one changes it.
  qdb::testing::expect_golden("pack_markers.bin", bytes_of(all));
}

TEST(PackValue, MalformedCorpusIsRefused) {
  // 0x91 opens a list of one item, so 64 of them put the closing null at level 65, one past the
  // limit.
  std::string nest65(64, '\x91');
  nest65 += '\xC0';
  struct Case {
    std::string bytes;
    std::string_view message;
  };
  // A list item takes at least 1 byte and a map entry at least 2. D4 E8 claims 232 items with 10
  // bytes left and is refused at the count. A6 claims 6 entries: 11 bytes are too few, while 12
  // pass the count check and fail at the first key, since 00 is the integer 0. The last case
  // claims 0x00400001 = 4194305 items and brings enough bytes for them, so that the cap on values
  // has to stop it.
  std::vector<Case> cases = {
      {"", "unexpected end of packstream"},
      {nest65, "packstream nesting exceeds 64 levels"},
      {unhex("D6 FF FF FF FF 00 00 00 00 00 00 00 00"), "list count exceeds remaining packstream bytes"},
      {unhex("D4 E8") + std::string(10, '\0'), "list count exceeds remaining packstream bytes"},
      {unhex("D5 03 E8") + std::string(10, '\0'), "list count exceeds remaining packstream bytes"},
      {unhex("A6") + std::string(11, '\0'), "map count exceeds remaining packstream bytes"},
      {unhex("A6") + std::string(12, '\0'), "map key must be a string, got Int(0)"},
      {unhex("DA FF FF FF FF 00 00"), "map count exceeds remaining packstream bytes"},
      {unhex("82 C3 28"), "invalid utf-8 string"},
      {unhex("82 ED A0"), "invalid utf-8 string"},
      {unhex("83 E0 80 80"), "invalid utf-8 string"},
      {unhex("84 F4 90 80 80"), "invalid utf-8 string"},
      {unhex("8A 61 61 61 61 61 61 61 61 61 FF"), "invalid utf-8 string"},
      {unhex("D0 05 61 62 63"), "unexpected end of packstream"},
      {unhex("A1 01 01"), "map key must be a string, got Int(1)"},
      {unhex("A1 C0 01"), "map key must be a string, got Null"},
      {unhex("A1 C3 01"), "map key must be a string, got Bool(true)"},
      {unhex("A1 C1 3F F8 00 00 00 00 00 00 01"), "map key must be a string, got Float(1.5)"},
      {unhex("A1 CC 02 01 FF 01"), "map key must be a string, got Bytes([1, 255])"},
      {unhex("A1 92 01 C0 01"), "map key must be a string, got List([Int(1), Null])"},
      {unhex("A1 A1 81 61 01 01"), "map key must be a string, got Map([(\"a\", Int(1))])"},
      {unhex("A1 B1 4E 01 01"), "map key must be a string, got Struct(78, [Int(1)])"},
      {unhex("A1 91 84 61 22 5C 0A 01"), R"(map key must be a string, got List([String("a\"\\\u000a")]))"},
      {unhex("C9 01"), "unexpected end of packstream"},
      {unhex("C1 00 00"), "unexpected end of packstream"},
      {unhex("B1"), "unexpected end of packstream"},
      {unhex("B2 4E 01"), "unexpected end of packstream"},
      {unhex("CE FF FF FF FF"), "unexpected end of packstream"},
      {unhex("D2 FF FF FF"), "unexpected end of packstream"},
      {unhex("D6 00 40 00 01") + std::string(kMaxPackValues + 1, '\0'), "packstream holds more than 4194304 values"},
  };
  // An empty message stands for the unknown-marker error, whose text is built in the loop below
  // from the first byte.
  for (int m : {0xC4, 0xC5, 0xC6, 0xC7, 0xCF, 0xD3, 0xD7}) {
    cases.push_back({std::string(1, static_cast<char>(m)), ""});
  }
  // The extra 0x01 gives the decoder something to read after the marker, so the refusal can't come
  // from running out of input.
  for (int m = 0xDB; m <= 0xEF; ++m) cases.push_back({std::string(1, static_cast<char>(m)) + '\x01', ""});
  for (const auto& c : cases) {
    auto r = decoded(c.bytes);
    ASSERT_FALSE(r.has_value()) << hex(c.bytes);
    const std::string want =
        c.message.empty() ? fmt::format("unknown packstream marker 0x{:02X}", static_cast<unsigned char>(c.bytes[0]))
                          : std::string(c.message);
    EXPECT_EQ(r.error(), want) << hex(c.bytes);
  }
  // The deepest item at level 64 is fine; a map of 6 entries in 12 bytes too.
  std::string nest64(63, '\x91');
  nest64 += '\xC0';
  EXPECT_TRUE(decoded(nest64).has_value());
  std::string six = unhex("A6");
  // An entry is 81, the letter and 01, so the six entries take 18 bytes after the A6 marker.
  for (char k = 'a'; k < 'g'; ++k) six += std::string{'\x81', k} + '\x01';
  EXPECT_TRUE(decoded(six).has_value());
}

// Headers may claim counts that the bytes left could just hold; room must
// grow with what arrives, not with what the headers claim.
TEST(PackValue, NestedHugeCountsStayBounded) {
  constexpr std::size_t kBody = 3u << 20;
  std::string body;
  // 0x2F0000 is 3080192 items. The body has 3145728 bytes, and the 63 headers of 5 bytes leave
  // 3145413, so the count check passes at each level and can't be what ends the decode.
  for (int i = 0; i < 63; ++i) body += unhex("D6 00 2F 00 00");
  body.resize(kBody, '\0');
  // The address space limit can't be raised again without privileges, so it is set in a child,
  // which reports through its exit code. AddressSanitizer reserves far more address space than 4
  // GiB, hence no limit in its builds.
  const pid_t child = ::fork();
  if (child == 0) {
#ifndef __SANITIZE_ADDRESS__
    // 63 reservations of 3 Mi items each would need about 7 GiB.
    rlimit lim{4ull << 30, 4ull << 30};
    ::setrlimit(RLIMIT_AS, &lim);
#endif
    // The innermost list takes 3080192 of the zero bytes as integers. The list around it gets the
    // remaining 65221 and then runs dry, which gives the expected error.
    PackReader r(body);
    auto v = PackValue::decode(r);
    ::_exit(!v && v.error() == "unexpected end of packstream" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal fails here too, since WIFEXITED is then false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(PackValue, WhatIsWrittenReadsBackEqual) {
  // The map holds "b" twice and out of order on purpose: entries must come back as they were
  // written, neither sorted nor merged.
  const PackValue v = PackValue::list({
      PackValue::null(), PackValue::boolean(true), PackValue::integer(-1234567890123),
      PackValue::float64(-0.25), PackValue::string("grüße \xF0\x9F\x98\x80"), PackValue::bytes({0, 1, 255}),
      PackValue::map({{"b", PackValue::integer(1)}, {"a", PackValue::integer(2)}, {"b", PackValue::integer(3)}}),
      PackValue::structure(0x51, {PackValue::string("x"), PackValue::list({})}),
  });
  auto back = decoded(encoded(v));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(*back == v);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::driver

namespace qdb::driver {
namespace QDB_FILE_LOCAL {

// The vector check against the byte-at-a-time one, on texts built from
// valid characters with random damage at random places, block edges
// included.
TEST(PackValue, Utf8ChecksAgree) {
  // Characters of one to four bytes, up to U+10FFFF, the last code point. The damage bytes include
  // some that UTF-8 has no use for (C0, C1, F5, FF), lead bytes that narrow the range of the
  // second byte (E0, ED, F0, F4), and the edges of those ranges.
  const char* pieces[] = {"a", "é", "日", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\x7F"};
  const unsigned char damage[] = {0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0x90};
  std::mt19937 rng(testing::seed());
  int invalid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    // Whole pieces are added until len is reached, so the text may run up to 3 bytes past it.
    const std::size_t len = rng() % 80;
    while (s.size() < len) s += pieces[rng() % std::size(pieces)];
    const int hits = static_cast<int>(rng() % 3);
    for (int h = 0; h < hits && !s.empty(); ++h) s[rng() % s.size()] = static_cast<char>(damage[rng() % std::size(damage)]);
    // Dropping the last byte in about a quarter of the rounds cuts a multi-byte character short at
    // the very end of the text.
    if (rng() % 4 == 0 && !s.empty()) s.pop_back();
    const bool want = valid_utf8_scalar(s);
    invalid += want ? 0 : 1;
    ASSERT_EQ(valid_utf8(s), want) << "seed " << testing::seed() << ": " << hex(s);
  }
  // Agreement on valid texts alone would prove little, so the damage must have produced a fair
  // number of invalid ones.
  EXPECT_GT(invalid, 1000);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::driver
