// Property values from hand-built blocks and records: the examples of the
// format written out bit by bit, so they check the reader apart from the
// test store builder.
#include <gtest/gtest.h>

#include <cstring>

#include "neo4j/properties.h"

namespace qdb::neo4j {
namespace QDB_FILE_LOCAL {

constexpr std::uint64_t kKey = 0;  // key id of "k"

// Builds the first block of a property: the key id in the low 24 bits, the type in bits 24 to 27
// and the payload from bit 28 on. The shift keeps the low 36 bits of the payload. As kKey is 0, a
// case gets another key by OR-ing its id into the result, as in head(1, 1) | 2.
std::uint64_t head(std::uint64_t type, std::uint64_t payload) { return kKey | (type << 24) | (payload << 28); }

// Stores the high byte first, the byte order of the store files.
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// One property record holding the blocks, as record 0 of its store.
Neo4jStoreSet one_record(std::vector<std::uint64_t> blocks) {
  // 41 bytes: one leading byte, two four-byte links and four blocks of eight bytes, 1 + 4 + 4 +
  // 32.
  std::vector<std::uint8_t> r(41, 0);
  // All ones means no record: the first link is the previous record and the second the next, so
  // the chain consists of this record alone.
  put32(r.data() + 1, 0xFFFFFFFF);
  put32(r.data() + 5, 0xFFFFFFFF);
  // Unused blocks become zero. More than four would be cut off, since a record has room for no
  // more.
  blocks.resize(4, 0);
  for (std::size_t b = 0; b < 4; ++b) {
    // The high half of a block comes before its low half, so block 1 takes bytes 17 to 24 of the
    // record.
    put32(r.data() + 9 + 8 * b, static_cast<std::uint32_t>(blocks[b] >> 32));
    put32(r.data() + 13 + 8 * b, static_cast<std::uint32_t>(blocks[b]));
  }
  Neo4jStoreSet s;
  // The set has no other store, so only values that fit into the record's own blocks can be
  // decoded through this helper.
  s["neostore.propertystore.db"] = r;
  return s;
}

// Decodes the chain that starts at record 0. The owner bits and the budget are new for each call,
// so no case sees the record as already claimed by an earlier one. Key ids 0 to 3 are known; any
// other id is refused.
Result<std::map<std::string, Value>> decode_blocks(std::vector<std::uint64_t> blocks) {
  const Neo4jStoreSet stores = one_record(std::move(blocks));
  Neo4jStoreContext ctx{stores, false, {}, {}};
  const TokenTable keys{{0, "k"}, {1, "a"}, {2, "b"}, {3, "c"}};
  RecordBits owners;
  std::uint64_t budget = 0;
  return decode_neo4j_property_chain(ctx, true, 0, keys, owners, budget);
}

// Uses text(), so the expected strings lack the leading error kind that to_string() adds.
std::string error_of(std::vector<std::uint64_t> blocks) {
  auto r = decode_blocks(std::move(blocks));
  return r ? std::string("ok") : r.error().text();
}

// A failed decode is reported without ending the test. The placeholder returned then equals no
// expected value, and the loop goes on to the next case.
Value value_of(std::vector<std::uint64_t> blocks) {
  auto r = decode_blocks(std::move(blocks));
  EXPECT_TRUE(r) << r.error().to_string();
  if (!r || !r->contains("k")) return Value::string("<missing>");
  return r->at("k");
}

// An error inside a value is wrapped with its key and record. The inner error is put in with its
// kind, which is why "query error:" stands in the middle of the text.
std::string wrapped(std::string_view inner) {
  return fmt::format("Neo4j dump: property k in record 0: query error: Neo4j dump: {}", inner);
}

TEST(Neo4jPropertyValues, DecodeFromHandBuiltBlocks) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> blocks;
    Value expected;
  };
  // In "inline long 5" the payload is 1 | 10 = 11: the lowest bit says the value is inline, and
  // the bits above hold 5. With that bit clear the next block holds the value. The short arrays
  // give item type, count and bits per item, then the items from payload bit 16: 1 | 2 << 3 | 7 <<
  // 6. In "time -01:00" the stored 7,200 s are UTC, and adding the offset of -3,600 s gives the
  // expected local 3,600 s.
  const std::vector<Case> cases = {
      {"inline long 5", {head(6, 1 | (5 << 1))}, Value::integer(5)},
      {"long in a second block", {head(6, 0), 5}, Value::integer(5)},
      {"negative long", {head(6, 0), static_cast<std::uint64_t>(-7)}, Value::integer(-7)},
      {"byte -1", {head(2, 0xFF)}, Value::integer(-1)},
      {"short -2", {head(3, 0xFFFE)}, Value::integer(-2)},
      {"int -3", {head(5, 0xFFFFFFFD)}, Value::integer(-3)},
      {"char U+00E9", {head(4, 0x00E9)}, Value::string("\xC3\xA9")},
      {"float 3FC00000", {head(7, 0x3FC00000)}, Value::float64(1.5)},
      {"double", {head(8, 0), 0x400C000000000000}, Value::float64(3.5)},
      {"boolean true", {head(1, 1)}, Value::boolean(true)},
      {"short string 'hi '", {head(11, 4 | (3 << 5) | (std::uint64_t{8} << 11) | (std::uint64_t{9} << 16))},
       Value::string("hi ")},
      {"empty short string", {head(11, 0)}, Value::string("")},
      {"short array 1, 2, 7", {head(12, 5 | (3 << 4) | (3 << 10) | (1 << 16) | (2 << 19) | (7 << 22))},
       Value::list({Value::integer(1), Value::integer(2), Value::integer(7)})},
      {"short byte array 1, 2, 7", {head(12, 2 | (3 << 4) | (3 << 10) | (1 << 16) | (2 << 19) | (7 << 22))},
       Value::bytes(std::vector<std::uint8_t>{1, 2, 7})},
      {"date inline", {head(14, 1 | (1 << 4) | (std::uint64_t{19000} << 5))}, Value::date(DateVal{19000})},
      {"date before 1970", {head(14, 1), static_cast<std::uint64_t>(-5)}, Value::date(DateVal{-5})},
      {"local time", {head(14, 2), 3'600'000'000'000}, Value::local_time(LocalTimeVal{3'600'000'000'000})},
      {"local date-time", {head(14, 3 | (std::uint64_t{7} << 4)), 100}, Value::local_datetime({100, 7})},
      {"time -01:00",
       {head(14, 4 | (std::uint64_t{static_cast<std::uint32_t>(-3600)} << 4)), 7'200'000'000'000},
       Value::time(TimeVal{3'600'000'000'000, -3600})},
      {"date-time +01:00", {head(14, 5 | (1 << 4) | (std::uint64_t{9} << 5)), 1000, 3600},
       Value::datetime(DateTimeVal{1000, 9, 3600, std::nullopt})},
      {"duration", {head(14, 6 | (std::uint64_t{5} << 4)), 1, 2, static_cast<std::uint64_t>(-3)},
       Value::duration(DurationVal{1, 2, -3, 5})},
      {"point 4326",
       {head(13, 1 | (2 << 4) | (1 << 8) | (std::uint64_t{4326} << 12)), 0x3FF0000000000000, 0x4000000000000000},
       Value::point(GeoPoint{4326, {1.0, 2.0}})},
  };
  // The Value comparison also covers the type, so the short byte array must come out as bytes and
  // not as a list of integers.
  for (const Case& c : cases) EXPECT_EQ(value_of(c.blocks), c.expected) << c.what;
}

TEST(Neo4jPropertyValues, RefuseWithTheKeyAndRecord) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> blocks;
    std::string error;
  };
  // Cases with a leading boolean use it to take up a block. The point has three dimensions and
  // sits in the second block, so it needs blocks three to five, and a record has four. The
  // duration is short of a block in the same way. 68400 seconds are 19 hours. The last two cases
  // expect plain text, because a duplicate or unknown key is not reported as an error of a value.
  const std::vector<Case> cases = {
      {"boolean 2", {head(1, 2)}, wrapped("invalid boolean")},
      {"char D800", {head(4, 0xD800)}, wrapped("invalid UTF16 character")},
      {"type 0 with a key", {head(0, 1)}, wrapped("unknown property type 0")},
      {"type 15", {head(15, 0)}, wrapped("unknown property type 15")},
      {"point 4979 in two dimensions", {head(13, 1 | (2 << 4) | (1 << 8) | (std::uint64_t{4979} << 12)), 0, 0},
       wrapped("unsupported point encoding")},
      {"point without its third block",
       {head(1, 1) | 1, head(13, 1 | (3 << 4) | (1 << 8) | (std::uint64_t{4979} << 12)), 0, 0},
       wrapped("truncated point")},
      {"named-zone date-time", {head(14, 5), 0, 0},
       wrapped("named-zone datetime encoding is not supported; use a logical export")},
      {"offset time before midnight", {head(14, 4 | (std::uint64_t{static_cast<std::uint32_t>(-3600)} << 4)), 0},
       wrapped("invalid offset time")},
      {"time offset of 19 hours", {head(14, 4 | (std::uint64_t{68400} << 4)), 0}, wrapped("invalid time offset")},
      {"date past the calendar", {head(14, 1), 365'241'780'472}, wrapped("date outside Neo4j's supported calendar range")},
      {"duration without its blocks", {head(1, 1) | 1, head(14, 6), 1, 2}, wrapped("truncated temporal value")},
      {"temporal kind 7", {head(14, 7)}, wrapped("unsupported temporal encoding")},
      {"URI code 28", {head(11, 6 | (1 << 5) | (std::uint64_t{28} << 11))}, wrapped("invalid URI string code")},
      {"short string encoding 13", {head(11, 13)}, wrapped("unknown short string encoding")},
      {"UTF-8 byte FF", {head(11, 0 | (1 << 5) | (std::uint64_t{0xFF} << 11))}, wrapped("invalid UTF8 property")},
      {"duplicate key", {head(1, 1), head(1, 0)}, "Neo4j dump: duplicate property key"},
      {"unknown key", {head(1, 1) | 9}, "Neo4j dump: unknown property key token"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.blocks), c.error) << c.what;
  // A long in the fourth block without the inline bit: wrapped, its key and record named.
  auto r = decode_blocks({head(1, 1) | 1, head(1, 0) | 2, head(1, 1) | 3, head(6, 0)});
  ASSERT_FALSE(r);
  // The keys a, b and c fill three blocks and the head of the long takes the fourth, so its value
  // would have to come from a fifth.
  EXPECT_EQ(r.error().text(), wrapped("truncated property value"));
}

TEST(Neo4jPropertyValues, FirstBlockZeroEndsTheRecord) {
  // The second block is a valid boolean, but a zero block ends the record before it is read.
  auto r = decode_blocks({0, head(1, 1)});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->empty());
}

TEST(Neo4jPackedValues, ShortStringEncodings) {
  struct Case {
    unsigned encoding;
    std::vector<unsigned> codes;
    std::string expected;
  };
  // Bits per character, indexed by the encoding number from 0 to 12.
  const unsigned widths[] = {8, 4, 4, 5, 5, 5, 6, 6, 6, 7, 8, 4, 4};
  // Encoding 0 takes the UTF-8 bytes as they are, so é needs two codes, while encoding 10 takes
  // the single Latin-1 code E9 and must return the same two bytes. Encodings 11 and 12 differ only
  // in the case of the hex letter.
  const std::vector<Case> cases = {
      {7, {59}, "5"},      {8, {59}, "+"},          {9, {9}, "\xC3\x89"},   {9, {23}, "."},
      {0, {0xC3, 0xA9}, "\xC3\xA9"}, {1, {1, 10, 15}, "1 '"}, {2, {10, 14, 15}, " +,"}, {3, {26, 27, 31}, "Z_/"},
      {5, {0, 30, 31}, ",+@"}, {6, {32, 47, 63}, "0+="}, {10, {0xE9}, "\xC3\xA9"}, {11, {15}, "f"}, {12, {15}, "F"},
  };
  for (const Case& c : cases) {
    const unsigned w = widths[c.encoding];
    // The encoding goes to bit 28 and the character count to bit 33, which puts the first code at
    // bit 39.
    std::vector<std::uint64_t> words{(std::uint64_t{c.encoding} << 28) | (std::uint64_t{c.codes.size()} << 33), 0, 0, 0};
    for (std::size_t k = 0; k < c.codes.size(); ++k) {
      for (unsigned j = 0; j < w; ++j) {
        // Codes are packed without gaps, lowest bit first. With 5 bits each, the second code
        // starts at bit 44. The longest case here ends at bit 56, still in the first word.
        const std::uint64_t p = 39 + k * w + j;
        if ((c.codes[k] >> j) & 1) words[p / 64] |= std::uint64_t{1} << (p % 64);
      }
    }
    auto r = decode_neo4j_short_string(words, words[0]);
    ASSERT_TRUE(r) << c.encoding << ": " << r.error().to_string();
    EXPECT_EQ(r->value, Value::string(c.expected)) << "encoding " << c.encoding;
  }
  // Twenty Latin-1 characters fill four blocks: from the first block only.
  const std::uint64_t h20 = (std::uint64_t{10} << 28) | (std::uint64_t{20} << 33);
  std::vector<std::uint64_t> four{h20, 0, 0, 0};
  auto whole = decode_neo4j_short_string(four, h20);
  ASSERT_TRUE(whole);
  // 39 + 20 * 8 = 199 bits need four blocks of 64. With only three the string must be refused.
  EXPECT_EQ(whole->blocks, 4u);
  std::vector<std::uint64_t> three{h20, 0, 0};
  EXPECT_EQ(decode_neo4j_short_string(three, h20).error().text(), "Neo4j dump: truncated packed property");
}

TEST(Neo4jPackedValues, DynamicArrays) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
    std::string result;  // the value's text, or the error
  };
  // In "ints 1, 2, 7" the header gives type 5, one used bit in the last byte and 3 bits per item.
  // The two data bytes then hold 8 + 1 = 9 bits, or three items. Read with the low byte first they
  // are 0x1D1, whose groups of three from the lowest bit are 1, 2 and 7. Two used bits would make
  // 10, no multiple of 3. A string array has a four-byte count after its type, and a four-byte
  // length before each string.
  const std::vector<Case> cases = {
      {"empty", {}, "Neo4j dump: empty dynamic array"},
      {"temporal", {14, 8, 8}, "Neo4j dump: point/temporal arrays are not supported; use a logical export"},
      {"used bits 0", {5, 0, 8, 1}, "Neo4j dump: invalid numeric array header"},
      {"empty ints", {5, 8, 0}, "[]"},
      {"empty of type 12", {12, 8, 0}, "Neo4j dump: unsupported numeric array type"},
      {"ints 1, 2, 7 in 3 bits", {5, 1, 3, 0xD1, 0x01}, "[1, 2, 7]"},
      {"bits not a multiple", {5, 2, 3, 0xD1, 0x01}, "Neo4j dump: invalid numeric array bit length"},
      {"one empty string", {9, 0, 0, 0, 1, 0, 0, 0, 0}, "[\"\"]"},
      {"one empty string and a byte", {9, 0, 0, 0, 1, 0, 0, 0, 0, 7}, "Neo4j dump: trailing string array data"},
      {"count beyond the bytes", {9, 0, 0, 0, 2, 0, 0, 0, 0}, "Neo4j dump: invalid string array length"},
      {"item beyond the bytes", {9, 0, 0, 0, 1, 0, 0, 0, 3, 'a'}, "Neo4j dump: truncated string array value"},
      {"width above the type's", {3, 1, 17, 0, 0, 0}, "Neo4j dump: invalid or oversized numeric array"},
  };
  for (const Case& c : cases) {
    auto r = decode_neo4j_array(c.data);
    EXPECT_EQ(r ? r->to_text() : r.error().text(), c.result) << c.what;
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::neo4j
