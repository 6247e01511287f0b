#include "bolt/message.h"

#include <gtest/gtest.h>

#include "bolt/handshake.h"
#include "golden_file.h"
#include "wire_test_util.h"

namespace qdb::bolt {
namespace QDB_FILE_LOCAL {

using testing::bytes_of;
using testing::hex;
using testing::unhex;

// A byte source over fixed input that counts what was read.
struct StringSource {
  explicit StringSource(std::string in) : input(std::move(in)) {}
  std::string input;
  std::size_t pos = 0;
  std::string sent;
  IoResult<> read_exact(void* buf, std::size_t n) {
    if (input.size() - pos < n) return std::unexpected(IoError::eof());
    std::memcpy(buf, input.data() + pos, n);
    pos += n;
    return {};
  }
  IoResult<> send_bytes(std::string_view b) {
    sent.append(b);
    return {};
  }
};

IoResult<BoltValue> read_from(std::string input, std::uint64_t cap = UINT64_MAX) {
  StringSource s{std::move(input)};
  return read_bolt_message(s, cap);
}

// A message whose encoding is exactly n bytes: a struct holding one string.
BoltValue message_of_encoded_size(std::size_t n) {
  // B1 01, then D1 and a 2-byte size: 5 bytes of framing around the text.
  return BoltValue::structure(0x01, {BoltValue::string(std::string(n - 5, 'x'))});
}

TEST(Chunking, MessagesAtTheChunkBoundary) {
  for (std::size_t size : {std::size_t{65535}, std::size_t{65536}}) {
    const auto msg = message_of_encoded_size(size);
    std::string out;
    write_chunked_message(msg, out);
    std::string encoded;
    encode(msg, encoded);
    ASSERT_EQ(encoded.size(), size);
    if (size == 65535) {
      EXPECT_EQ(out, unhex("FF FF") + encoded + unhex("00 00"));
      qdb::testing::expect_golden("chunks_65535.bin", bytes_of(out));
    } else {
      EXPECT_EQ(out, unhex("FF FF") + encoded.substr(0, 65535) + unhex("00 01") + encoded.substr(65535) + unhex("00 00"));
      qdb::testing::expect_golden("chunks_65536.bin", bytes_of(out));
    }
    EXPECT_EQ(read_from(out).value(), msg);
  }
}

// A record is split into chunks where it was encoded, or its large texts
// and bytes straight into their chunks; its bytes are those of the same
// message chunked from a separate encoding, behind what the buffer held
// before.
TEST(Chunking, ARecordIsChunkedWhereItLies) {
  struct Case {
    std::size_t bytes, text;
  };
  const Case cases[] = {{10, 0},         {65525, 0},     {65536, 0}, {200000, 0},
                        {0, 70000},      {65536, 65536}, {200000, 131000}, {65535, 65535}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> data(c.bytes);
    for (std::size_t i = 0; i < c.bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 7 % 251);
    std::string text(c.text, 'x');
    for (std::size_t i = 0; i < c.text; ++i) text[i] = static_cast<char>('a' + i % 26);
    const Value row[] = {Value::string("head"), Value::bytes(data), Value::string(text), Value::integer(7)};
    std::string out = "before";
    write_record(false, row, out);
    std::string expected = "before";
    write_chunked_message(BoltValue::structure(kRecord, {BoltValue::list({BoltValue::string("head"),
                                                                          BoltValue::bytes(BoltValue::Bytes(data)),
                                                                          BoltValue::string(text), BoltValue::integer(7)})}),
                          expected);
    EXPECT_EQ(hex(out.substr(0, 64)), hex(expected.substr(0, 64))) << c.bytes << "+" << c.text;
    EXPECT_TRUE(out == expected) << c.bytes << "+" << c.text;
  }
}

TEST(Chunking, OneByteChunksReadTheSame) {
  const auto msg = BoltValue::structure(0x10, {BoltValue::string("RETURN 1"), BoltValue::map({})});
  std::string encoded;
  encode(msg, encoded);
  std::string input;
  for (char c : encoded) input += std::string("\x00\x01", 2) + c;
  input += std::string("\0\0", 2);
  EXPECT_EQ(read_from(input).value(), msg);
}

TEST(Chunking, InputCapIsCheckedBeforeTheChunk) {
  const auto chunk = [](std::size_t n) {
    std::string c;
    c += static_cast<char>(n >> 8);
    c += static_cast<char>(n & 0xFF);
    c += std::string(n, '\x01');
    return c;
  };
  // 60 + 40 bytes fit a cap of 100: the message is the first byte's value.
  EXPECT_EQ(read_from(chunk(60) + chunk(40) + unhex("00 00"), 100).value(), BoltValue::integer(1));
  // 60 + 41: refused on the second chunk's size, before its data arrives.
  StringSource s{chunk(60) + unhex("00 29")};
  auto r = read_bolt_message(s, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().message, "Bolt message exceeds maximum input bytes");
}

// A message the budget refuses, whether at its input buffer or at its
// decoded value, is read to its end and dropped: the next message reads,
// and nothing of the refused one stays charged.
TEST(Chunking, AMessageTheBudgetRefusesIsReadWholeAndDropped) {
  BoltValue::List ints(4000, BoltValue::integer(1));
  const BoltValue big = BoltValue::structure(0x10, {BoltValue::list(std::move(ints))});
  std::string encoded_big;
  encode(big, encoded_big);
  std::string input;
  for (std::size_t at = 0; at < encoded_big.size(); at += 100) {
    const std::size_t n = std::min<std::size_t>(100, encoded_big.size() - at);
    input += static_cast<char>(n >> 8);
    input += static_cast<char>(n & 0xFF);
    input += encoded_big.substr(at, n);
  }
  input += unhex("00 00");
  const BoltValue next = BoltValue::structure(0x0F, {});
  write_chunked_message(next, input);

  struct Case {
    const char* refused_at;
    std::uint64_t limit;
  };
  // The input is 4 KB: 1 KiB refuses its buffer, 64 KiB its 160 KB value.
  for (const Case c : {Case{"the input buffer", 1024}, Case{"the decoded value", 64 << 10}}) {
    auto budget = std::make_shared<ByteBudget>(c.limit, "QDB_MESSAGES_MAX_MEMORY");
    StringSource s{input};
    {
      ByteCharge charge(budget);
      auto r = read_bolt_message(s, UINT64_MAX, &charge);
      ASSERT_FALSE(r) << c.refused_at;
      EXPECT_EQ(r.error().kind, IoErrorKind::Refused) << c.refused_at;
      EXPECT_EQ(r.error().message, over_budget_text(*budget)) << c.refused_at;
      EXPECT_EQ(charge.bytes(), 0u) << c.refused_at;
    }
    EXPECT_EQ(budget->used(), 0u) << c.refused_at;
    ByteCharge charge(budget);
    EXPECT_EQ(read_bolt_message(s, UINT64_MAX, &charge).value(), next) << c.refused_at;
  }
  // Within the budget the value stays charged and its buffer is given back.
  auto budget = std::make_shared<ByteBudget>(1 << 20, "QDB_MESSAGES_MAX_MEMORY");
  StringSource s{input};
  ByteCharge charge(budget);
  ASSERT_EQ(read_bolt_message(s, UINT64_MAX, &charge).value(), big);
  ByteCharge decoded_only;
  PackStreamReader alone{bytes_of(encoded_big), 0, 0, &decoded_only};
  ASSERT_TRUE(decode(alone));
  EXPECT_EQ(charge.bytes(), decoded_only.bytes());
}

TEST(Chunking, EmptyAndTrailingInput) {
  auto lone = read_from(unhex("00 00"));
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().message, "unexpected end of packstream");
  EXPECT_EQ(lone.error().kind, IoErrorKind::InvalidData);
  // Bytes after the first value inside the chunks are ignored.
  EXPECT_EQ(read_from(unhex("00 04 B0 0F 01 02 00 00")).value(), BoltValue::structure(0x0F, {}));
  auto cut = read_from(unhex("00 04 B0"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, IoErrorKind::UnexpectedEof);
}

TEST(Messages, IgnoredRecordAndFailureBytes) {
  std::string ignored;
  write_chunked_message(ignored_message(), ignored);
  EXPECT_EQ(hex(ignored), "00 02 B0 7E 00 00");
  qdb::testing::expect_golden("ignored.bin", bytes_of(ignored));

  std::string record;
  const Value row[] = {Value::integer(1), Value::string("a")};
  write_record(false, row, record);
  EXPECT_EQ(hex(record), "00 06 B1 71 92 01 81 61 00 00");
  std::string record5;
  write_record(true, row, record5);
  EXPECT_EQ(record5, record);
  qdb::testing::expect_golden("record.bin", bytes_of(record));

  const auto failure = failure_message("Neo.ClientError.Request.Invalid", "x");
  const auto& m = failure.as_struct().fields.at(0).as_map();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].key, "code");
  EXPECT_EQ(m[1].key, "message");
}

TEST(Messages, LargeRecordsAreCutIntoChunks) {
  const Value row[] = {Value::string(std::string(70000, 'r'))};
  std::string out;
  write_record(true, row, out);
  EXPECT_EQ(hex(out.substr(0, 2)), "FF FF");
  auto back = read_from(out).value();
  EXPECT_EQ(back.as_struct().fields.at(0).as_list().at(0).as_string().size(), 70000u);
}

TEST(Messages, SuccessWrittenDirectlyMatchesTheBuiltMessage) {
  const std::vector<std::vector<MetadataEntry>> cases = {
      {},
      {{"fields", BoltValue::list({BoltValue::string("1")})}, {"t_first", BoltValue::integer(0)}, {"qid", BoltValue::integer(300)}},
      {{"has_more", BoltValue::boolean(false)},
       {"stats", BoltValue::map({{"nodes-created", BoltValue::integer(2)}, {"x", BoltValue::float64(0.5)}})},
       {"db", BoltValue::null()}},
      // Above one chunk: the written form must be cut as the built one is.
      {{"plan", BoltValue::string(std::string(70000, 'p'))}, {"after", BoltValue::integer(-70000)}},
  };
  for (const auto& entries : cases) {
    std::string built;
    write_chunked_message(success_message(metadata_map(entries)), built);
    std::string written = "lead";
    write_success(entries, written);
    EXPECT_EQ(written, "lead" + built) << entries.size() << " entries";
  }
}

TEST(Messages, TruncateChars) {
  EXPECT_EQ(truncate_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(truncate_chars("abc", 200), "abc");
  EXPECT_EQ(truncate_chars("abc", 0), "");
}

std::array<std::uint8_t, 16> proposals(std::string_view text) {
  const auto b = unhex(text);
  std::array<std::uint8_t, 16> p{};
  std::memcpy(p.data(), b.data(), std::min<std::size_t>(b.size(), 16));
  return p;
}

TEST(Handshake, Negotiation) {
  struct Case {
    std::string_view proposals;
    BoltVersion max;
    std::string_view answer;  // 4 bytes as the server writes them
  };
  const BoltVersion v54{5, 4};
  const Case cases[] = {
      {"00 04 04 05 00 00 04 04", v54, "00 00 04 05"},
      {"00 04 04 05 00 00 04 04", {5, 2}, "00 00 02 05"},
      {"00 04 04 05 00 00 04 04", {4, 4}, "00 00 04 04"},
      {"00 00 04 04 00 04 04 05", v54, "00 00 04 04"},
      {"00 02 06 04", v54, "00 00 04 04"},
      {"00 08 08 05", v54, "00 00 04 05"},
      {"00 00 00 05 00 00 03 04", v54, "00 00 00 05"},
      // Refused: nothing offered that the server speaks.
      {"00 00 02 05", {5, 1}, "00 00 00 00"},
      {"00 00 08 05", v54, "00 00 00 00"},
      {"00 00 00 03", v54, "00 00 00 00"},
      {"00 00 03 04", v54, "00 00 00 00"},
      {"00 03 03 04", v54, "00 00 00 00"},
      {"00 00 07 04", v54, "00 00 00 00"},
      {"00 00 00 05 00 00 03 04", {4, 4}, "00 00 00 00"},
      {"", v54, "00 00 00 00"},
  };
  for (const auto& c : cases) {
    StringSource s{unhex("60 60 B0 17") + std::string(reinterpret_cast<const char*>(proposals(c.proposals).data()), 16)};
    auto r = server_handshake(s, c.max);
    EXPECT_EQ(hex(s.sent), c.answer) << c.proposals;
    if (c.answer == "00 00 00 00") {
      ASSERT_FALSE(r) << c.proposals;
      EXPECT_EQ(r.error().kind, IoErrorKind::Unsupported);
      EXPECT_EQ(r.error().message, "no acceptable Bolt version");
    } else {
      EXPECT_TRUE(r) << c.proposals;
    }
  }
}

TEST(Handshake, BadMagicGetsNoAnswer) {
  StringSource s{unhex("60 60 B0 18") + std::string(16, '\0')};
  auto r = server_handshake(s, BoltVersion{5, 4});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bad Bolt magic");
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  EXPECT_TRUE(s.sent.empty());
}

// The bytes neo4j-driver 6.3.0 opens every connection with (captured from
// the driver): a handshake manifest request, then 5.8 down to 5.0, 4.4 down
// to 4.2, and 3.0.
TEST(Handshake, TheDriversProposals) {
  const auto golden = qdb::testing::read_golden("driver_handshake.bin");
  ASSERT_EQ(golden.size(), 20u);
  StringSource s{std::string(golden.begin(), golden.end())};
  EXPECT_EQ(server_handshake(s, BoltVersion{5, 4}).value(), (BoltVersion{5, 4}));
  StringSource s44{std::string(golden.begin(), golden.end())};
  EXPECT_EQ(server_handshake(s44, BoltVersion{4, 4}).value(), (BoltVersion{4, 4}));
}

}  // namespace
}  // namespace qdb::bolt
