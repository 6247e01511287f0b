/*
 * Checks the byte reader and the matching write functions against fixed byte sequences, against
 * each other and against a simple decoder written in the test. A Reader walks a buffer from front
 * to back, so values must be read in the order they were written, and a second look at the same
 * bytes needs a new Reader. Varints hold seven bits per byte, lowest group first, with the top bit
 * set while more bytes follow. Failures are compared by their exact text, so rewording an error
 * breaks these tests. The last test covers hexadecimal fields taken from a string.
 */
#include "storage/codec.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qdb {
namespace QDB_FILE_LOCAL {

using B = std::vector<std::uint8_t>;

// Success becomes "<ok>", so a read that should have failed shows up as a text mismatch and
// error() is not called on a result that holds a value.
std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().text(); }

// Reading and skipping must stop at the same position, or whatever follows the varint would be
// misread.
TEST(CodecTest, VarintReads) {
  struct Case {
    B bytes;
    std::uint64_t value;
    std::uint64_t consumed;
  };
  // In {0x80, 0x01} the first byte gives 0 and the second 1 << 7, which makes 128 from two bytes.
  // Nine bytes cover bits 0 to 62, which leaves a single bit for the tenth.
  const Case cases[] = {
      {{0x00}, 0, 1},
      {{0x7F}, 127, 1},
      {{0x80, 0x01}, 128, 2},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, UINT64_MAX, 10},
      // Only the lowest bit of the tenth byte counts.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, UINT64_MAX, 10},
      // Non-minimal forms read as their value.
      {{0x80, 0x80, 0x00}, 0, 3},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    auto v = r.read_varint();
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, c.value);
    EXPECT_EQ(r.position(), c.consumed);
    Reader s(c.bytes);
    ASSERT_TRUE(s.skip_varint());
    EXPECT_EQ(s.position(), c.consumed);
  }
}

// The error depends on what follows ten continuation bytes: if the buffer stops there it ended too
// early, and if an eleventh byte exists the varint is too long.
TEST(CodecTest, VarintFailures) {
  B ten(10, 0xFF);
  Reader r1(ten);
  EXPECT_EQ(error_of(r1.read_varint()), "unexpected end of buffer");
  Reader s1(ten);
  EXPECT_EQ(error_of(s1.skip_varint()), "unexpected end of buffer");
  B eleven = ten;
  eleven.push_back(0x00);
  eleven.insert(eleven.end(), 8, 0x00);  // room for the word-wide skip
  Reader r2(eleven);
  EXPECT_EQ(error_of(r2.read_varint()), "varint too long");
  // The eleventh byte counts as consumed even though the read fails.
  EXPECT_EQ(r2.position(), 11u);
  Reader s2(eleven);
  EXPECT_EQ(error_of(s2.skip_varint()), "varint too long");
  const B cut{0x80};
  Reader r3(cut);
  EXPECT_EQ(error_of(r3.read_varint()), "unexpected end of buffer");
}

// Signed values are zigzag coded: an even n stands for n / 2 and an odd n for -(n + 1) / 2, so 3
// reads as -2. Small negative numbers therefore stay short, and the two largest codes are the ends
// of the 64-bit range.
TEST(CodecTest, SignedAndU32) {
  struct Case {
    B bytes;
    std::int64_t value;
  };
  const Case cases[] = {
      {{0x00}, 0},
      {{0x01}, -1},
      {{0x02}, 1},
      {{0x03}, -2},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, std::numeric_limits<std::int64_t>::min()},
      {{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    EXPECT_EQ(*r.read_i64(), c.value);
    ByteBuf out;
    write_i64(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
  }
  // The largest 32-bit value and the one after it. The second must be refused, because cutting it
  // to 32 bits would give 0.
  ByteBuf max32, over32;
  write_varint(max32, 4294967295u);
  write_varint(over32, 4294967296u);
  Reader a(max32), b(over32);
  EXPECT_EQ(*a.read_u32(), 4294967295u);
  EXPECT_EQ(error_of(b.read_u32()), "u32 varint out of range");
}

TEST(CodecTest, WritersRoundTrip) {
  ByteBuf out;
  // The byte check further down relies on this list. The varints take 1+1+1+2+2+2+3+6+10 = 28
  // bytes and the single byte after them one more, so the 64-bit value starts at offset 29.
  // Changing the list moves that offset.
  const std::uint64_t varints[] = {0, 1, 127, 128, 300, 16383, 16384, 1ull << 35, UINT64_MAX};
  for (auto v : varints) write_varint(out, v);
  write_u8(out, 0xAB);
  write_u64(out, 0x0102030405060708ull);
  write_u32_le(out, 0xA1B2C3D4u);
  write_f64(out, -0.0);
  write_bytes(out, B{1, 2, 3});
  write_string(out, "h\xC3\xA9");
  write_string(out, "");

  Reader r(out);
  for (auto v : varints) EXPECT_EQ(*r.read_varint(), v);
  EXPECT_EQ(*r.read_u8(), 0xAB);
  EXPECT_EQ(*r.read_u64(), 0x0102030405060708ull);
  EXPECT_EQ(*r.read_u32_le(), 0xA1B2C3D4u);
  const double z = *r.read_f64();
  // Negative zero equals 0.0, so only the sign bit shows that the exact bits survived.
  EXPECT_TRUE(z == 0.0 && std::signbit(z));
  EXPECT_EQ(*r.read_bytes(), (B{1, 2, 3}));
  EXPECT_EQ(*r.read_string(), "h\xC3\xA9");
  EXPECT_EQ(*r.read_string(), "");
  EXPECT_TRUE(r.at_end());

  // Little endian, least significant byte first.
  EXPECT_EQ(B(out.begin() + 29, out.begin() + 37), (B{8, 7, 6, 5, 4, 3, 2, 1}));
  ByteBuf top;
  write_varint(top, UINT64_MAX);
  EXPECT_EQ(top.size(), 10u);
  EXPECT_EQ(top.back(), 0x01);
  ByteBuf le;
  write_u32_le(le, 4);
  EXPECT_EQ(le, (B{4, 0, 0, 0}));
}

TEST(CodecTest, VarintOfEveryLength) {
  // Both sides of every length boundary, in the middle of a buffer so that
  // the writer's wide stores cannot hide behind its end.
  for (unsigned k = 1; k <= 9; ++k) {
    // For k = 1 these are 127, the last value that fits one byte, and 128, the first that needs
    // two. For k = 9 the second value is 2^63, which takes all ten bytes.
    for (std::uint64_t v : {(std::uint64_t{1} << (7 * k)) - 1, std::uint64_t{1} << (7 * k)}) {
      ByteBuf out{0xEE};
      write_varint(out, v);
      write_u8(out, 0xDD);
      const std::size_t expected = v == (std::uint64_t{1} << (7 * k)) ? k + 1 : k;
      ASSERT_EQ(out.size(), expected + 2) << v;
      Reader r(out);
      ASSERT_EQ(*r.read_u8(), 0xEE);
      EXPECT_EQ(*r.read_varint(), v);
      // The byte after the varint is intact only if the writer advanced by exactly the encoded
      // length.
      EXPECT_EQ(*r.read_u8(), 0xDD) << v;
      // The slow path, with fewer than ten bytes left, agrees.
      Reader tail(std::span<const std::uint8_t>(out.data() + 1, expected));
      EXPECT_EQ(*tail.read_varint(), v);
    }
  }
}

TEST(CodecTest, VarintReadsAgreeWithAPlainDecodeAtEveryCut) {
  // The inline reads take a varint that ends within what is left, whatever
  // its length; cut anywhere, each must answer as a byte-at-a-time decode.
  struct Plain {
    // The value in decimal or the error text, so that one string comparison covers success and
    // failure.
    std::string outcome;
    std::uint64_t position;
  };
  // The reference decoder. For {0xFF, 0x7F} it adds 127 and 127 << 7 to get 16383 at position 2.
  // In the tenth byte the shift is 63, which drops all but the lowest bit. Its position is 0 on
  // failure and is not compared then.
  const auto plain = [](std::span<const std::uint8_t> b) -> Plain {
    std::uint64_t v = 0;
    for (unsigned k = 0; k < 10; ++k) {
      if (k >= b.size()) return {"unexpected end of buffer", 0};
      v |= static_cast<std::uint64_t>(b[k] & 0x7F) << (7 * k);
      if (b[k] < 0x80) return {std::to_string(v), k + 1u};
    }
    return {b.size() > 10 ? "varint too long" : "unexpected end of buffer", 0};
  };
  const B cases[] = {
      {0x05},
      {0x85, 0x01},
      {0xFF, 0x7F},
      {0x80, 0x00},
      {0x80, 0x80, 0x01},
      {0xC0, 0x9A, 0x0C},
      {0xFF, 0xFF, 0xFF, 0x0F},
      {0xFF, 0xFF, 0xFF, 0xFF, 0x1F},
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
  };
  for (const B& c : cases) {
    // After a byte already read, and with one more byte behind the varint.
    B bytes{0xEE};
    bytes.insert(bytes.end(), c.begin(), c.end());
    bytes.push_back(0x33);
    // Cuts start at 1 so that the leading byte can be read each time. The last cut keeps the
    // trailing byte too, which must stay unread.
    for (std::size_t cut = 1; cut <= bytes.size(); ++cut) {
      const std::span<const std::uint8_t> in(bytes.data(), cut);
      const Plain want = plain(in.subspan(1));
      Reader r(in);
      ASSERT_TRUE(r.read_u8());
      const auto got = r.read_varint();
      EXPECT_EQ(got ? std::to_string(*got) : got.error().text(), want.outcome) << c.size() << " cut " << cut;
      if (got) {
        EXPECT_EQ(r.position(), 1 + want.position) << c.size() << " cut " << cut;
        Reader u(in), s(in);
        ASSERT_TRUE(u.read_u8() && s.read_u8());
        const auto as_u32 = u.read_u32();
        // The 32-bit read must agree with the 64-bit one up to 0xFFFFFFFF and refuse anything
        // above. The bytes FF FF FF FF 1F hold 2^33 - 1 and are refused.
        EXPECT_EQ(as_u32 ? std::to_string(*as_u32) : as_u32.error().text(),
                  *got > 0xFFFFFFFFu ? "u32 varint out of range" : want.outcome);
        const auto as_i64 = s.read_i64();
        ASSERT_TRUE(as_i64);
        // Zigzag decoding in unsigned arithmetic: the right-hand term is all ones for an odd code
        // and zero for an even one. Code 5 gives 2 with all bits flipped, which is -3.
        EXPECT_EQ(static_cast<std::uint64_t>(*as_i64), (*got >> 1) ^ (~(*got & 1) + 1));
      }
    }
  }
}

TEST(CodecTest, ByteStringBounds) {
  // A count larger than what is left: nothing is allocated for it.
  ByteBuf big;
  write_varint(big, 1000000);
  big.push_back(0x41);
  Reader r1(big);
  EXPECT_EQ(error_of(r1.read_bytes()), "unexpected end of buffer");
  // A count whose end lies past 2^64.
  ByteBuf huge{0x00};
  // The count ends at position 11, and 11 plus 2^64 - 1 does not fit in 64 bits. A bounds check
  // that let the sum wrap would see a small end and accept it.
  write_varint(huge, UINT64_MAX);
  Reader r2(huge);
  ASSERT_TRUE(r2.read_u8());
  EXPECT_EQ(error_of(r2.read_bytes()), "length overflow");
  // The length 2 is right, so only the content can fail: 0xC3 opens a two-byte sequence and 0x28
  // cannot continue it.
  const B bad_utf8{0x02, 0xC3, 0x28};
  Reader r3(bad_utf8);
  EXPECT_EQ(error_of(r3.read_string()), "invalid utf-8");
  const B one{0x01};
  Reader r4(one);
  EXPECT_EQ(error_of(r4.skip(2)), "unexpected end of buffer");
}

// Each read gets a new Reader, so no result depends on an earlier failure.
TEST(CodecTest, EmptyInputFailsEveryRead) {
  const B empty;
  EXPECT_EQ(error_of(Reader(empty).read_u8()), "unexpected end of buffer");
  EXPECT_EQ(error_of(Reader(empty).read_u64()), "unexpected end of buffer");
  EXPECT_EQ(error_of(Reader(empty).read_u32_le()), "unexpected end of buffer");
  EXPECT_EQ(error_of(Reader(empty).read_f64()), "unexpected end of buffer");
  EXPECT_EQ(error_of(Reader(empty).read_varint()), "unexpected end of buffer");
  EXPECT_EQ(error_of(Reader(empty).read_i64()), "unexpected end of buffer");
  EXPECT_EQ(error_of(Reader(empty).read_u32()), "unexpected end of buffer");
  EXPECT_EQ(error_of(Reader(empty).read_bytes()), "unexpected end of buffer");
  EXPECT_EQ(error_of(Reader(empty).read_string()), "unexpected end of buffer");
  EXPECT_EQ(error_of(Reader(empty).read_slice(1)), "unexpected end of buffer");
  Reader r(empty);
  // Taking zero bytes succeeds even with nothing left.
  auto s = r.read_slice(0);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->empty());
  const auto err = Reader(empty).read_u8().error();
  EXPECT_EQ(err.kind(), EngineError::Kind::Corrupt);
  EXPECT_EQ(err.to_string(), "corrupt data: unexpected end of buffer");
}

// Fields are half-open ranges of characters, and both letter cases are accepted.
TEST(CodecTest, HexFields) {
  const std::string id = "00000000000000ff00000000000000FF0000000g";
  EXPECT_EQ(*parse_hex_field(id, 0, 16), 255u);
  EXPECT_EQ(*parse_hex_field(id, 16, 32), 255u);
  EXPECT_EQ(*parse_hex_field("ffffffffffffffff", 0, 16), UINT64_MAX);
  // The limit is on the value, not the digit count: seventeen digits pass when the first is zero.
  EXPECT_EQ(*parse_hex_field("0ffffffffffffffff", 0, 17), UINT64_MAX);
  // Three refusals with the same error: a character that is not a hex digit, an empty range, and a
  // value of 2^65 - 1 that overflows 64 bits.
  for (auto r : {parse_hex_field(id, 32, 40), parse_hex_field(id, 5, 5), parse_hex_field("1ffffffffffffffff", 0, 17)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Stream);
    EXPECT_EQ(r.error().stream_kind(), StreamErrorKind::InvalidCursor);
    EXPECT_EQ(r.error().text(), "malformed change id");
  }
}

}  // namespace
}  // namespace qdb
