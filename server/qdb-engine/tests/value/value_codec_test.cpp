/*
 * Checks the stored byte form of values, of property mutations that carry them and of table
 * schemas. The values from samples() feed the round trips, the golden file and the corruption
 * test; encode() turns each into bytes, and a fresh Reader is made for each decode or skip because
 * a Reader keeps its position. Hand-written bytes and golden files pin the layout itself, which a
 * round trip cannot do: a writer and a reader that changed together would still agree. Damaged
 * bytes go to the decoder and the skipper side by side, since skipping checks less than decoding
 * but must stop at the same place when both succeed.
 */
#include "storage/value_codec.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec_samples.h"
#include "golden_file.h"
#include "storage/mutation_codec.h"
#include "storage/table_schema_codec.h"
#include "storage/table_schema_codec.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using B = std::vector<std::uint8_t>;
using testing::expect_golden;

// Starts from an empty buffer, so the result is one value's tag and payload with nothing before
// it. Tests also join these results to build the expected bytes of lists and mutations.
B encode(const Value& v) {
  ByteBuf out;
  encode_value(out, v);
  return out.to_vector();
}

// Success becomes "<ok>", so a table of cases can hold expected errors and expected successes in
// one string column. It is a template because decoding and skipping return different result types.
std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().text(); }

// Decodes and skips the bytes; both must consume exactly them.
void expect_round_trip(const Value& v, const std::string& label) {
  const B bytes = encode(v);
  Reader r(bytes);
  auto back = decode_value(r);
  // A failed ASSERT returns from this helper only, not from the calling test, so a loop over
  // samples goes on to the next one. The label is what tells the failures apart.
  ASSERT_TRUE(back) << label << ": " << back.error().text();
  EXPECT_EQ(*back, v) << label << ": " << back->debug_string() << " vs " << v.debug_string();
  EXPECT_TRUE(r.at_end()) << label;
  // Equality alone can hide a change of form: Value::identical takes 15 at scale 1 and 150 at
  // scale 2 as the same, yet their scale bytes differ. Comparing the bytes catches that.
  EXPECT_EQ(encode(*back), bytes) << label;
  Reader s(bytes);
  ASSERT_TRUE(skip_value(s)) << label;
  EXPECT_TRUE(s.at_end()) << label;
}

Value list(std::vector<Value> items) { return Value::list(std::move(items)); }

struct Sample {
  std::string name;
  Value value;
};

// The order is part of the golden file, which holds these values back to back: inserting, removing
// or moving one shifts all the bytes after it. The extremes are deliberate, such as both ends of
// int64, negative zero, NaN, empty containers and decimals at 38 digits.
std::vector<Sample> samples() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ValueMap m;
  m.set("b", Value::integer(1));
  m.set("a", list({Value::string("x"), Value()}));
  return {
      {"null", Value()},
      {"bool_false", Value::boolean(false)},
      {"bool_true", Value::boolean(true)},
      {"int_min", Value::integer(std::numeric_limits<std::int64_t>::min())},
      {"int_max", Value::integer(std::numeric_limits<std::int64_t>::max())},
      {"int_zero", Value::integer(0)},
      {"float_neg_zero", Value::float64(-0.0)},
      {"float_nan", Value::float64(nan)},
      {"float_inf", Value::float64(-std::numeric_limits<double>::infinity())},
      {"string_empty", Value::string("")},
      {"string_unicode", Value::string("caf\xC3\xA9 \xF0\x9F\x98\x80")},
      {"bytes", Value::bytes(B{0, 0xFF, 0x80})},
      {"list_empty", list({})},
      {"list_nested", list({Value::integer(1), list({Value::float64(2.5), list({})})})},
      {"map", Value::map(m)},
      {"map_empty", Value::map(ValueMap())},
      {"point_2d", Value::point(GeoPoint{4326, {12.5, -45.25}})},
      {"point_3d", Value::point(GeoPoint{9157, {1, 2, 3}})},
      {"point_no_coords", Value::point(GeoPoint{-7, {}})},
      {"spatial_point", testing::spatial_point(3, 4)},
      {"spatial_geography_square", testing::spatial_square(SpatialDomain::Geography)},
      {"datetime_offset", Value::datetime(DateTimeVal{-86400, 999999999, -18000, std::nullopt})},
      {"datetime_zone", testing::zoned(1719835200, "Europe/London")},
      {"date", Value::date(DateVal{-719528})},
      {"local_time", Value::local_time(LocalTimeVal{86399999999999})},
      {"time", Value::time(TimeVal{3600000000000, 19800})},
      {"local_datetime", Value::local_datetime(LocalDateTimeVal{1700000000, 123})},
      {"duration", Value::duration(DurationVal{-14, 3, std::numeric_limits<std::int64_t>::min(), -999999999})},
      {"decimal_short", Value::decimal(DecimalVal{12345, 2})},
      {"decimal_long", Value::decimal(DecimalVal{testing::pow10(20), 0})},
      {"decimal_most_negative", Value::decimal(DecimalVal{1 - testing::pow10(38), 38})},
      {"table_stored", Value::table(TableVal{TableVal::Stored{300, 7}})},
      {"table_define", testing::table_define(testing::sample_schema())},
      {"table_of_type", Value::table(TableVal{TableVal::OfType{"invoice"}})},
  };
}

TEST(ValueCodecTest, EveryVariantRoundTrips) {
  for (const auto& s : samples()) expect_round_trip(s.value, s.name);
}

// A list's runs of integers and a property mutation's value beside its head
// are written by paths of their own; their bytes are those of each value
// written alone, after the list's count or the mutation's head.
TEST(ValueCodecTest, FastPathsWriteWhatEachValueWritesAlone) {
  std::vector<Value> values;
  for (const auto& s : samples()) values.push_back(s.value);
  // 300 characters need a two-byte length, since one varint byte reaches only 127.
  values.push_back(Value::string(std::string(300, 's')));
  // Both sides of every varint length, of either sign.
  for (unsigned k = 1; k <= 9; ++k) {
    // Integers are zigzag varints, so k bytes hold 7k bits including the sign. For k = 1 the pair
    // is 63 and 64: 63 becomes 126 and takes one byte, 64 becomes 128 and takes two. On the
    // negative side -64 becomes 127, still one byte, and -65 becomes 129, two bytes.
    for (const std::int64_t m : {(std::int64_t{1} << (7 * k - 1)) - 1, std::int64_t{1} << (7 * k - 1)}) {
      values.push_back(Value::integer(m));
      values.push_back(Value::integer(-m - 1));
      values.push_back(Value::integer(-m));
    }
  }
  // The integers in one run longer than the writer's chunk, then mixed in
  // with the other kinds.
  std::vector<Value> ints;
  for (const Value& v : values) {
    if (v.is(Value::Kind::Int)) ints.push_back(v);
  }
  while (ints.size() < 150) ints.push_back(ints[ints.size() % 40]);
  for (const std::vector<Value>& items : {ints, values}) {
    ByteBuf count;
    write_varint(count, items.size());
    // 6 is the list tag. The expected bytes are the tag, the count and then each item encoded
    // alone, so a shortcut in the list writer that differs in a single byte shows up here.
    B expected{6};
    expected.insert(expected.end(), count.begin(), count.end());
    for (const Value& v : items) {
      const B one = encode(v);
      expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_EQ(encode(list(items)), expected);
    // The same list as the only item of an outer list, so the inner one is written as an element
    // instead of at the top: tag 6, count 1, then the bytes just built.
    B nested{6, 1};
    nested.insert(nested.end(), expected.begin(), expected.end());
    EXPECT_EQ(encode(list({list(items)})), nested);
  }
  // Ids on both sides of the one-byte and two-byte varint limits, then 2^56, the first to need
  // nine bytes, and the largest, which needs ten.
  for (const std::uint64_t element : {std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{128}, std::uint64_t{16383},
                                      std::uint64_t{16384}, std::uint64_t{1} << 56, UINT64_MAX}) {
    for (const Value& v : values) {
      // Even ids go with key 5 and odd ids with key 300, so the head is tried with a one-byte and
      // a two-byte key.
      const std::uint32_t key = element % 2 == 0 ? 5 : 300;
      ByteBuf head;
      write_varint(head, element);
      write_u32(head, key);
      for (const bool node : {true, false}) {
        B expected{static_cast<std::uint8_t>(node ? 7 : 11)};
        expected.insert(expected.end(), head.begin(), head.end());
        const B one = encode(v);
        expected.insert(expected.end(), one.begin(), one.end());
        const Mutation m = node ? Mutation{Mutation::SetNodeProp{NodeId{element}, PropKeyId{key}, v}}
                                : Mutation{Mutation::SetRelProp{RelId{element}, PropKeyId{key}, v}};
        // The buffer already holds a byte, so the mutation must be appended after existing
        // content. A writer that assumed it began at offset 0 would fail; the comparison skips
        // that first byte.
        ByteBuf out{0xEE};
        encode_mutation(out, m);
        ASSERT_EQ(B(out.begin() + 1, out.end()), expected) << element << " " << v.debug_string();
      }
    }
  }
}

// Each row is a tag followed by its payload. Decimal 12345 at scale 2 is tag 0x11, scale 02, form
// 00, then the zigzag varint of 12345: 24690, which is F2 C0 01. 10^20 does not fit 64 bits, so it
// takes form 01 with the coefficient as 16 little-endian bytes.
TEST(ValueCodecTest, KnownEncodings) {
  ValueMap ba;
  ba.set("b", Value::integer(1));
  ba.set("a", Value::integer(2));
  struct Case {
    Value value;
    B bytes;
  };
  const Case cases[] = {
      {Value(), {0x00}},
      {Value::boolean(true), {0x01, 0x01}},
      {Value::integer(-1), {0x02, 0x01}},
      {Value::string("ab"), {0x04, 0x02, 0x61, 0x62}},
      // Keys in ascending order, whatever order they were set in.
      {Value::map(ba), {0x07, 0x02, 0x01, 0x61, 0x02, 0x04, 0x01, 0x62, 0x02, 0x02}},
      {Value::decimal(DecimalVal{12345, 2}), {0x11, 0x02, 0x00, 0xF2, 0xC0, 0x01}},
      {Value::decimal(DecimalVal{testing::pow10(20), 0}),
       {0x11, 0x00, 0x01, 0x00, 0x00, 0x10, 0x63, 0x2D, 0x5E, 0xC7, 0x6B, 0x05, 0, 0, 0, 0, 0, 0, 0}},
      {Value::decimal(DecimalVal{-1, 1}), {0x11, 0x01, 0x00, 0x01}},
      {Value::table(TableVal{TableVal::Stored{5, 2}}), {0x12, 0x00, 0x05, 0x02}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.value), c.bytes) << c.value.debug_string();
}

// Every sample, encoded one after another.
TEST(ValueCodecTest, GoldenFile) {
  ByteBuf all;
  for (const auto& s : samples()) encode_value(all, s.value);
  expect_golden("codec/values.bin", all);
  // The reader works from the stored file, not from the buffer just written. Nothing separates the
  // values, so a decode that stops early or late breaks the ones after it, and at_end() proves the
  // last one stops exactly at the end.
  const B golden = testing::read_golden("codec/values.bin");
  Reader r(golden);
  for (const auto& s : samples()) {
    auto v = decode_value(r);
    ASSERT_TRUE(v) << s.name << ": " << v.error().text();
    EXPECT_EQ(*v, s.value) << s.name;
  }
  EXPECT_TRUE(r.at_end());
}

TEST(ValueCodecTest, ZonesAreStoredByName) {
  const B bytes = encode(testing::zoned(1719835200, "Europe/London"));
  ASSERT_EQ(bytes[0], 15);
  // The last 14 bytes are the length, 13, and the 13 characters of the name.
  const std::string tail(bytes.end() - 14, bytes.end());
  // The literal is split on purpose: E is a hex digit, so "\x0DEurope" would read the E as part of
  // the escape.
  EXPECT_EQ(tail, std::string("\x0D") + "Europe/London");

  // A stored offset of 0 for a summer instant reads back as the zone's +3600.
  ByteBuf in{15};
  write_i64(in, 1719835200);
  write_u32(in, 0);
  write_i64(in, 0);
  write_string(in, "Europe/London");
  Reader r(in);
  const Value v = *decode_value(r);
  EXPECT_EQ(v.as_datetime().offset_seconds, 3600);
  EXPECT_EQ(v.as_datetime().zone, TzId::from_name("Europe/London"));

  // A zone this build does not know: no zone, the stored offset.
  ByteBuf unknown{15};
  write_i64(unknown, 1719835200);
  write_u32(unknown, 7);
  write_i64(unknown, 7200);
  write_string(unknown, "Mars/Olympus_Mons");
  Reader u(unknown);
  const Value w = *decode_value(u);
  // An unknown name does not fail the decode: the instant, the nanoseconds and the offset survive,
  // and only the zone is dropped.
  EXPECT_EQ(w.as_datetime(), (DateTimeVal{1719835200, 7, 7200, std::nullopt}));
}

TEST(ValueCodecTest, RepeatedMapKeyKeepsTheLastValue) {
  // Three entries: a = 1, b = null, a = 2. The count says 3 but the map ends with 2 keys, and the
  // repeat is not next to the first a, so comparing neighbours would not find it.
  const B bytes{0x07, 0x03, 0x01, 0x61, 0x02, 0x02, 0x01, 0x62, 0x00, 0x01, 0x61, 0x02, 0x04};
  Reader r(bytes);
  const Value v = *decode_value(r);
  ASSERT_EQ(v.as_map().size(), 2u);
  EXPECT_EQ(*v.as_map().find("a"), Value::integer(2));
}

// Writes a coefficient in the 16-byte form whatever its size, so out-of-range coefficients can be
// tested as raw bytes without building a decimal value. The cast to unsigned keeps the two's
// complement bits of a negative number, which then go out lowest byte first.
B decimal_form1(__int128 coef, std::uint8_t scale = 0) {
  B b{0x11, scale, 0x01};
  const auto u = static_cast<unsigned __int128>(coef);
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  return b;
}

TEST(ValueCodecTest, RefusesDamagedValues) {
  const std::string newer = ": written by a newer Quarvel DB release, or damaged";
  B wkb_limit{0x10, 0x01, 0x00, 0x00};
  // One more than 2^24, with no bytes behind it. Decoding refuses the length before looking for
  // the data, while skipping has no such limit and runs out of buffer.
  testing::append_varint(wkb_limit, 16777217);
  B big_list{0x06};
  testing::append_varint(big_list, 1000000);
  // The count takes three bytes after the tag, so resizing to 10 leaves six zero bytes, read as
  // six nulls. The list then ends far short of its million items.
  big_list.resize(10, 0x00);
  B huge_list{0x06};
  // No buffer could hold this many items, so memory must not be reserved on the word of the count.
  testing::append_varint(huge_list, std::uint64_t{1} << 62);
  B huge_point{0x08, 0x00};
  // At 8 bytes a coordinate, 2^61 of them make 2^64 bytes, which wraps to 0 in 64 bits. Skipping
  // multiplies and reports the overflow; decoding reports the missing bytes.
  testing::append_varint(huge_point, std::uint64_t{1} << 61);
  B huge_string{0x04};
  // Added to the current position, this length wraps past 2^64 to a small number, so a plain
  // "position + length <= size" test would accept it.
  testing::append_varint(huge_string, UINT64_MAX - 3);
  // Its magnitude has no positive __int128, so a range check that negates the coefficient first
  // would overflow here.
  const __int128 int128_min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  // The two errors differ because skipping mostly follows tags and lengths, while decoding also
  // judges contents. Bad UTF-8 or a decimal scale of 39 (0x27) stops the decoder but can still be
  // stepped over.
  struct Case {
    B bytes;
    std::string decode_error;
    std::string skip_error;  // "<ok>" when skipping succeeds
  };
  const Case cases[] = {
      {{}, "unexpected end of buffer", "unexpected end of buffer"},
      {{0x13}, "unknown value tag 19" + newer, "unknown value tag 19" + newer},
      {{0xFF}, "unknown value tag 255" + newer, "unknown value tag 255" + newer},
      {{0x11, 0x27, 0x00, 0x02}, "invalid stored decimal: decimal has more than 38 significant digits", "<ok>"},
      {decimal_form1(testing::pow10(38)), "invalid stored decimal: decimal out of range: needs more than 38 digits",
       "<ok>"},
      {decimal_form1(-testing::pow10(38)), "invalid stored decimal: decimal out of range: needs more than 38 digits",
       "<ok>"},
      {decimal_form1(int128_min), "invalid stored decimal: decimal out of range: needs more than 38 digits", "<ok>"},
      // The scale is judged before the coefficient.
      {decimal_form1(testing::pow10(38), 39), "invalid stored decimal: decimal has more than 38 significant digits",
       "<ok>"},
      {{0x11, 0x00, 0x02, 0x00}, "unknown decimal form 2", "unknown decimal form 2"},
      {{0x12, 0x03}, "unknown table value form 3", "unknown table value form 3"},
      {{0x10, 0x02, 0x00, 0x00, 0x00}, "unsupported spatial format version", "<ok>"},
      {{0x10, 0x01, 0x02, 0x00, 0x00}, "unsupported spatial domain/model", "<ok>"},
      {{0x10, 0x01, 0x00, 0x80, 0x80, 0x80, 0x80, 0x10, 0x00}, "spatial SRID overflow", "<ok>"},
      {wkb_limit, "spatial WKB byte limit exceeded", "unexpected end of buffer"},
      {{0x10, 0x01, 0x00, 0x00, 0x01, 0x02}, "query error: Spatial.InvalidWkb: invalid byte order", "<ok>"},
      {big_list, "unexpected end of buffer", "unexpected end of buffer"},
      {huge_list, "unexpected end of buffer", "unexpected end of buffer"},
      {huge_point, "unexpected end of buffer", "length overflow"},
      {huge_string, "length overflow", "length overflow"},
      {{0x04, 0x02, 0xC3, 0x28}, "invalid utf-8", "<ok>"},
      {{0x07, 0x01, 0x01, 0xFF, 0x00}, "invalid utf-8", "<ok>"},
      {{0x0F, 0x00, 0x00, 0x00, 0x01, 0xC0}, "invalid utf-8", "<ok>"},
      {{0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, "varint too long", "varint too long"},
      {{0x09, 0x00, 0x80, 0x80, 0x80, 0x80, 0x10, 0x00}, "u32 varint out of range", "<ok>"},
      {{0x12, 0x01, 0x01, 0x02}, "unknown table schema format", "<ok>"},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    auto v = decode_value(r);
    EXPECT_EQ(error_of(v), c.decode_error) << ::testing::PrintToString(c.bytes);
    if (!v) {
      EXPECT_EQ(v.error().kind(), EngineError::Kind::Corrupt);
    }
    Reader s(c.bytes);
    auto k = skip_value(s);
    EXPECT_EQ(error_of(k), c.skip_error) << ::testing::PrintToString(c.bytes);
    // A successful skip must use up the whole buffer, so any row expecting "<ok>" has to be given
    // without spare bytes at its end.
    if (k) {
      EXPECT_TRUE(s.at_end()) << ::testing::PrintToString(c.bytes);
    }
  }
}

// Each level is a list of one item, tag 06 and count 01, around a final null: two levels give 06
// 01 06 01 00. Building bytes instead of a Value allows 100000 levels without recursing to create
// or destroy them.
B nested_lists(std::size_t levels) {
  B b;
  for (std::size_t i = 0; i < levels; ++i) {
    b.push_back(0x06);
    b.push_back(0x01);
  }
  b.push_back(0x00);
  return b;
}

TEST(ValueCodecTest, NestingIsBounded) {
  const std::string too_deep = "value nesting is deeper than 1000 levels";
  // The limit is inclusive: kMaxValueDepth lists around a null still pass, and one more fails.
  const B deepest = nested_lists(kMaxValueDepth);
  Reader r1(deepest);
  EXPECT_TRUE(decode_value(r1));
  Reader s1(deepest);
  EXPECT_TRUE(skip_value(s1));
  // One level past the limit checks the boundary; 100000 checks that the depth is tested on the
  // way down, before recursion can use up the stack.
  for (std::size_t levels : {kMaxValueDepth + 1, std::size_t{100000}}) {
    const B deeper = nested_lists(levels);
    Reader r2(deeper);
    EXPECT_EQ(error_of(decode_value(r2)), too_deep);
    Reader s2(deeper);
    EXPECT_EQ(error_of(skip_value(s2)), too_deep);
  }

  // Tables whose defaults hold tables count toward the same depth.
  Value v = Value::integer(1);
  for (int i = 0; i < 1100; ++i) {
    TableSchema s;
    // The previous value moves into the new column's default and v is then assigned the new table,
    // so each pass adds one level. After 1100 passes v can still be encoded; it is decoding that
    // refuses it.
    s.columns.push_back(Column{"c", ColumnType::of(ColumnType::Kind::Integer), false, std::move(v)});
    s.key = {0};
    v = testing::table_define(std::move(s));
  }
  const B tables = encode(v);
  Reader r3(tables);
  EXPECT_EQ(error_of(decode_value(r3)), too_deep);
}

// Both questions look through lists and maps at any level. A point does not count as spatial, and
// a string that merely spells DECIMAL does not count as a decimal.
TEST(ValueCodecTest, ContainsDecimalAndSpatial) {
  ValueMap with_decimal;
  with_decimal.set("d", Value::decimal(DecimalVal{1, 0}));
  const Value nested = list({Value::integer(1), Value::map(with_decimal)});
  EXPECT_TRUE(nested.contains_decimal());
  EXPECT_FALSE(nested.contains_spatial());
  EXPECT_TRUE(Value::decimal(DecimalVal{}).contains_decimal());
  EXPECT_FALSE(Value::point(GeoPoint{7203, {1, 2}}).contains_spatial());
  EXPECT_TRUE(list({list({testing::spatial_point(1, 2)})}).contains_spatial());
  EXPECT_FALSE(testing::spatial_point(1, 2).contains_decimal());
  EXPECT_FALSE(Value::string("DECIMAL").contains_decimal());
}

// What plain_encoding_length takes, decoding reads whole and encoding gives
// back byte for byte; another form of the same value is left to the decoder.
TEST(ValueCodecTest, PlainEncodingsAreWhatEncodingGivesBack) {
  struct Case {
    B bytes;
    std::size_t length;
  };
  // Nine FF bytes give 63 set bits and the final 01 gives the last one: all 64 set, which zigzag
  // turns into the smallest int64. With the tag that is 11 bytes.
  const B ten_bytes_min{0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  B ten_bytes_wide = ten_bytes_min;
  ten_bytes_wide.back() = 0x03;  // bits past bit 63, dropped by the decoder
  // The length covers the first value only, so 02 54 09 gives 2: 0x54 is 84, zigzag for 42, and
  // the 09 is left alone. D4 00 also means 42 but would be written back as 54, so it gives 0.
  const Case cases[] = {
      {{}, 0},
      {{0x00, 0x07}, 1},
      {{0x01, 0x01}, 2},
      {{0x01, 0x02}, 0},  // decodes as true, encoded as 01 01
      {{0x01}, 0},
      {{0x02, 0x54, 0x09}, 2},
      {{0x02, 0xD4, 0x00}, 0},  // 42 in a longer varint
      {{0x02, 0x80}, 0},
      {ten_bytes_min, 11},
      {ten_bytes_wide, 0},
      {{0x03, 1, 2, 3, 4, 5, 6, 7, 8}, 9},
      {{0x03, 1, 2, 3}, 0},
      {{0x04, 0x02, 'h', 'i', 'x'}, 4},
      {{0x04, 0x00}, 2},
      {{0x04, 0x03, 'h', 'i'}, 0},
      {{0x04, 0x82, 0x00, 'h', 'i'}, 0},  // the length in a longer varint
      {{0x04, 0x02, 0xC3, 0xA9}, 0},      // not ASCII: the decoder checks its UTF-8
      {{0x05, 0x01, 0x41}, 0},
      {{0x80, 0x01}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    ASSERT_EQ(plain_encoding_length(c.bytes), c.length);
    // 0 does not mean damaged. 01 02 still decodes, as true, so nothing is asserted about the
    // decoder for these rows.
    if (c.length == 0) continue;
    Reader r(c.bytes);
    auto v = decode_value(r);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(r.position(), c.length);
    EXPECT_EQ(encode(*v), B(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(c.length)));
  }
}

TEST(ValueCodecTest, RandomValuesRoundTrip) {
  const std::uint64_t seed = testing::test_seed();
  // The seed is attached to each failure, so a failing run can be repeated with the same values.
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  testing::ValueGen gen(seed);
  for (int i = 0; i < 2000; ++i) expect_round_trip(gen.value(4), "value " + std::to_string(i));
}

// Damaged encodings: every outcome is an error or a value, never a crash or
// a huge allocation; whatever decodes, skip_value steps over to the same end.
TEST(ValueCodecTest, CorruptionNeverCrashes) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  testing::ValueGen gen(seed);
  std::vector<B> bases;
  for (const auto& s : samples()) bases.push_back(encode(s.value));
  for (int i = 0; i < 300; ++i) bases.push_back(encode(gen.value(4)));
  int decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    // A copy, because the same base is picked again in later rounds and must stay intact.
    B bytes = bases[gen.below(bases.size())];
    // Four kinds of damage: flip one bit, overwrite one byte, cut the end off, or insert one to
    // eight random bytes. Some rounds change nothing, as when a byte is overwritten with itself,
    // so a successful decode is a normal outcome.
    switch (gen.below(4)) {
      case 0:
        if (!bytes.empty()) bytes[gen.below(bytes.size())] ^= static_cast<std::uint8_t>(1u << gen.below(8));
        break;
      case 1:
        if (!bytes.empty()) bytes[gen.below(bytes.size())] = static_cast<std::uint8_t>(gen.u64());
        break;
      case 2: bytes.resize(gen.below(bytes.size() + 1)); break;
      default:
        for (auto n = gen.below(8) + 1; n > 0; --n) bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(gen.below(bytes.size() + 1)), static_cast<std::uint8_t>(gen.u64()));
        break;
    }
    Reader r(bytes);
    auto v = decode_value(r);
    Reader s(bytes);
    auto k = skip_value(s);
    // A nonzero length is a promise made without decoding, so on damaged bytes too it has to mean
    // that decoding succeeds, ends there and encodes back to the same bytes.
    if (const std::size_t n = plain_encoding_length(bytes); n > 0) {
      ASSERT_TRUE(v) << "round " << round;
      EXPECT_EQ(r.position(), n) << "round " << round;
      EXPECT_EQ(encode(*v), B(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n))) << "round " << round;
    }
    // The rule runs one way only. When decoding fails, skipping may still succeed, because it does
    // not look at everything the decoder checks.
    if (v) {
      ++decoded;
      ASSERT_TRUE(k) << "round " << round << ": " << k.error().text();
      EXPECT_EQ(s.position(), r.position()) << "round " << round;
    } else {
      EXPECT_EQ(v.error().kind(), EngineError::Kind::Corrupt) << "round " << round;
    }
  }
  // Without this the test would also pass if every round failed to decode, and the checks on
  // skipping would never have run.
  EXPECT_GT(decoded, 0);
}

TEST(TableSchemaCodecTest, KnownEncodings) {
  TableSchema one;
  one.columns.push_back(Column{"id", ColumnType::of(ColumnType::Kind::Integer), false, std::nullopt});
  one.key = {0};
  // Format 01, one column, name length 02 and "id", type 01, two zero bytes for the false flag and
  // the absent default, then one key column, number 0. The next zero is the count of indexes.
  const B one_bytes{0x01, 0x01, 0x02, 0x69, 0x64, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(encode_table_schema(one), one_bytes);
  EXPECT_EQ(*decode_table_schema(one_bytes), one);

  TableSchema dec = one;
  dec.columns[0].ty = ColumnType::decimal(10, 2);
  const B dec_bytes = encode_table_schema(dec);
  // The type begins at offset 5, after the format, the column count, the name length and two
  // letters. It is code 03 followed by 10 and 2.
  EXPECT_EQ(B(dec_bytes.begin() + 5, dec_bytes.begin() + 8), (B{0x03, 0x0A, 0x02}));

  // No limit and a stored limit of 0 both read as no limit.
  TableSchema str = one;
  str.columns[0].ty = ColumnType::string(std::nullopt);
  B str_bytes = encode_table_schema(str);
  EXPECT_EQ(B(str_bytes.begin() + 5, str_bytes.begin() + 7), (B{0x05, 0x00}));
  EXPECT_FALSE(decode_table_schema(str_bytes)->columns[0].ty.max_chars.has_value());
  str.columns[0].ty = ColumnType::string(0);
  // A limit of 0 therefore does not survive a round trip: it comes back as no limit.
  EXPECT_FALSE(decode_table_schema(encode_table_schema(str))->columns[0].ty.max_chars.has_value());

  expect_golden("codec/table-schema-sample.bin", encode_table_schema(testing::sample_schema()));
  EXPECT_EQ(*decode_table_schema(testing::read_golden("codec/table-schema-sample.bin")), testing::sample_schema());
}

// Flags 0x07 are the two known bits plus 0x04. Decoding must succeed and ignore the extra bit
// instead of refusing the schema.
TEST(TableSchemaCodecTest, IndexFlags) {
  // One column, key (0), one index "i" with flags 0x03 (and an unknown bit).
  const B bytes{0x01, 0x01, 0x01, 0x63, 0x01, 0x00, 0x00, 0x01, 0x00,
                0x01, 0x01, 0x69, 0x07, 0x01, 0x00, 0x00};
  auto s = decode_table_schema(bytes);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->indexes.size(), 1u);
  EXPECT_TRUE(s->indexes[0].unique);
  EXPECT_TRUE(s->indexes[0].global);
}

TEST(TableSchemaCodecTest, RefusesDamagedSchemas) {
  // Column "c" INTEGER, then the given tail.
  const auto with = [](B tail) {
    B b{0x01, 0x01, 0x01, 0x63, 0x01, 0x00, 0x00};
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  B three{0x01, 0x03};
  for (char c : std::string("abc")) {
    three.insert(three.end(), {0x01, static_cast<std::uint8_t>(c), 0x01, 0x00, 0x00});
  }
  // The key names column 3 while the columns are numbered 0 to 2, the first number out of range.
  three.insert(three.end(), {0x01, 0x03, 0x00, 0x00});
  B many{0x01};
  testing::append_varint(many, 65537);
  // 65536 columns pass the limit and fail only because no column follows; 65537 is refused on the
  // count alone.
  B many_ok{0x01};
  testing::append_varint(many_ok, 65536);
  struct Case {
    B bytes;
    std::string error;
  };
  // In the row ending 80 80 04 the key column is 65536. Cut down to 16 bits that would be 0, a
  // column that exists, so the range must be checked before any narrowing.
  const Case cases[] = {
      {{}, "unexpected end of buffer"},
      {{0x02}, "unknown table schema format"},
      {three, "table schema names a missing column"},
      {with({0x00, 0x00, 0x00}), "table schema has no key"},
      {with({0x01, 0x00, 0x00, 0x00, 0x00}), "trailing bytes after a table schema"},
      {{0x01, 0x01, 0x01, 0x63, 0x10, 0x00, 0x00}, "unknown column type code 16"},
      {{0x01, 0x01, 0x01, 0x63, 0x00, 0x00, 0x00}, "unknown column type code 0"},
      {with({0x01, 0x00, 0x01, 0x01, 0x69, 0x00, 0x01, 0x01, 0x00}), "table schema names a missing column"},
      {with({0x01, 0x80, 0x80, 0x04}), "table schema names a missing column"},
      {many, "table schema has more than 65536 columns"},
      {many_ok, "unexpected end of buffer"},
      {{0x01, 0x01, 0x01, 0x63, 0x01, 0x00, 0x01, 0x13}, "unknown value tag 19: written by a newer Quarvel DB release, or damaged"},
      {{0x01, 0x01, 0x02, 0xC3, 0x28}, "invalid utf-8"},
  };
  for (const auto& c : cases) {
    auto s = decode_table_schema(c.bytes);
    EXPECT_EQ(error_of(s), c.error) << ::testing::PrintToString(c.bytes);
    if (!s) {
      EXPECT_EQ(s.error().kind(), EngineError::Kind::Corrupt);
    }
  }
}

}  // namespace
}  // namespace qdb
