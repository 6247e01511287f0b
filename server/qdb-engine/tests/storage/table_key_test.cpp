/*
 * Checks that a table key is a byte string whose plain byte order is the order of the values in
 * it, and that it can be split and read back. Fixed cases pin exact bytes, the encoder's refusals
 * and the decoder's errors. A randomised case then encodes values of eleven column types and
 * compares sampled pairs twice, by their bytes and by model_cmp, which states the order without
 * using the encoder. A change to the encoding has to be matched in the pinned bytes, in the golden
 * file and in model_cmp.
 */
#include "storage/table_key.h"

#include <bit>
#include <cmath>
#include <compare>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "golden_file.h"
#include "test_seed.h"
#include "value/temporal.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using K = ColumnType::Kind;

// Each byte is taken as unsigned char: as a signed char, 0xFE >> 4 would be negative and index
// outside kDigits.
std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// encode_key_int writes into a string the caller owns. Keys of several parts are made below by
// joining such results, as in int_key(0) + int_key(19 * 3600).
std::string int_key(__int128 x) {
  std::string out;
  encode_key_int(out, x);
  return out;
}

// The shift is unsigned because 2^127 does not fit the signed type; the cast wraps it to -2^127,
// and the complement of that is 2^127 - 1.
constexpr __int128 kInt128Min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
constexpr __int128 kInt128Max = ~kInt128Min;

struct IntCase {
  __int128 value;
  std::string_view bytes;
};
// The first byte carries sign and length: 14 is zero, 14 + n announces n big-endian bytes, 14 - n
// a negative number of n bytes. Magnitudes of negatives are complemented so that larger ones sort
// first: 256 is 01 00, so -256 becomes 12 FE FF, below -255 with its 13 00.
const IntCase kIntCases[] = {
    {0, "14"},
    {1, "15 01"},
    {127, "15 7F"},
    {128, "15 80"},
    {255, "15 FF"},
    {256, "16 01 00"},
    {65535, "16 FF FF"},
    {65536, "17 01 00 00"},
    {-1, "13 FE"},
    {-128, "13 7F"},
    {-129, "13 7E"},
    {-255, "13 00"},
    {-256, "12 FE FF"},
    {-65536, "11 FE FF FF"},
    {static_cast<__int128>(~std::uint64_t{0}), "1C FF FF FF FF FF FF FF FF"},
    {kInt128Min, "04 7F FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"},
    {kInt128Max, "24 7F FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"},
};

TEST(TableKey, IntegerVectorsRoundTripAndArePinned) {
  std::string all;
  for (const IntCase& c : kIntCases) {
    const std::string k = int_key(c.value);
    EXPECT_EQ(hex(k), c.bytes);
    // The extra 0x99 is not part of the key: the decoder has to take the length from the first
    // byte and report k.size(), not the size of its input.
    const auto back = decode_key_int(key_view(k + "\x99"));
    ASSERT_TRUE(back) << c.bytes << ": " << back.error().text();
    EXPECT_TRUE(back->first == c.value) << c.bytes;
    EXPECT_EQ(back->second, k.size());
    // The golden file holds the keys joined in table order, so adding or moving a case changes it.
    all += k;
  }
  testing::expect_golden("table/key_ints.bin", key_view(all));
}

// Equal values must have equal bytes, so a second spelling is refused: 16 00 05 would be 5 with a
// leading zero, properly 15 05, and 13 FF a negative number of magnitude 0. First bytes 25 and 03
// announce 17 bytes, one more than a 128-bit integer has, and count as truncated although all 17
// are present.
TEST(TableKey, MalformedIntegersAreCorrupt) {
  struct Case {
    std::string bytes;
    std::string_view error;
  };
  // Cases with a zero byte inside give a length or append a std::string, since a plain literal
  // would end at the zero.
  const Case cases[] = {
      {"", "truncated table key"},
      {"\x15", "truncated table key"},
      {std::string("\x25") + std::string(17, '\x01'), "truncated table key"},  // 17 bytes
      {std::string("\x03") + std::string(17, '\x01'), "truncated table key"},
      {std::string("\x16\x00\x05", 3), "a non-canonical integer in a table key"},
      {"\x13\xFF", "a non-canonical integer in a table key"},
      {"\x24\x80" + std::string(15, '\0'), "truncated table key"},       // above 2^127 - 1
      {"\x04\x7E" + std::string(15, '\xFF'), "truncated table key"},     // below -2^127
  };
  for (const Case& c : cases) {
    const auto r = decode_key_int(key_view(c.bytes));
    ASSERT_FALSE(r) << hex(c.bytes);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupt);
    EXPECT_EQ(r.error().text(), c.error) << hex(c.bytes);
  }
}

// 00 marks a null and 01 a string, boolean or float that is present; integers need no marker, as
// their lowest first byte, 04, is already above 00. A zero byte inside a string becomes 00 FF and
// the string ends in 00 00, so "a" (61 00 00) sorts before "a\0" (61 00 FF), and both before "ab"
// (61 62).
TEST(TableKey, ComponentsOfTheDocumentedExamples) {
  struct Case {
    ColumnType ty;
    Value v;
    std::string_view bytes;
  };
  // A decimal key holds the coefficient alone: -1.50 is -150, magnitude 96, complement 69. The
  // time is 01:00 at offset +3600, so its first part is 0 UTC nanoseconds, byte 14, and its second
  // the offset 0x0E10. Both float zeros share one key.
  const Case cases[] = {
      {ColumnType::string(), Value::string("a"), "01 61 00 00"},
      {ColumnType::string(), Value::string(std::string_view("a\0", 2)), "01 61 00 FF 00 00"},
      {ColumnType::string(), Value::string("ab"), "01 61 62 00 00"},
      {ColumnType::of(K::Integer), Value::null(), "00"},
      {ColumnType::of(K::Boolean), Value::boolean(true), "01 01"},
      {ColumnType::of(K::Float), Value::float64(-0.0), "01 80 00 00 00 00 00 00 00"},
      {ColumnType::of(K::Float), Value::float64(0.0), "01 80 00 00 00 00 00 00 00"},
      {ColumnType::decimal(5, 2), Value::decimal(DecimalVal{-150, 2}), "13 69"},
      {ColumnType::of(K::Time), Value::time(TimeVal{3600'000'000'000LL, 3600}), "14 16 0E 10"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(encode_key_value(out, c.ty, c.v)) << c.bytes;
    EXPECT_EQ(hex(out), c.bytes);
  }
}

// The encoder does not convert: the integer 3 is refused for a FLOAT column, not widened. DURATION
// and LIST values are refused even for columns of their own type. The error is of kind Query,
// while bad key bytes give Corrupt.
TEST(TableKey, RefusalsNameTheValueAndTheColumn) {
  struct Case {
    ColumnType ty;
    Value v;
    std::string_view error;
  };
  const Case cases[] = {
      {ColumnType::of(K::Duration), Value::duration(DurationVal{1, 0, 0, 0}), "a DURATION value cannot be a key of a DURATION column"},
      {ColumnType::of(K::Integer), Value::string("7"), "a STRING value cannot be a key of a INTEGER column"},
      {ColumnType::of(K::Float), Value::integer(3), "a INTEGER value cannot be a key of a FLOAT column"},
      {ColumnType::of(K::List), Value::list({}), "a LIST value cannot be a key of a LIST column"},
  };
  for (const Case& c : cases) {
    std::string out;
    const auto r = encode_key_value(out, c.ty, c.v);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Query);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(TableKey, ReadingBackRefusesWhatNoEncoderWrites) {
  struct Case {
    ColumnType ty;
    std::string bytes;
    std::string_view error;
  };
  // In 61 00 05 the zero is followed neither by FF, an escaped zero, nor by 00, the end. 2^63 is a
  // valid 128-bit integer but too large for an INTEGER column; 10^38 also fits 128 bits but has 39
  // digits. A DATETIME key lacks the offset, so even the well-formed 14 14 is refused. Offsets end
  // at 18 hours and nanoseconds at 999,999,999.
  const Case cases[] = {
      {ColumnType::string(), "\x01\x61\x00", "truncated table key"},
      {ColumnType::string(), std::string("\x01\x61\x00\x05\x00\x00", 6), "truncated table key"},
      {ColumnType::string(), std::string("\x01\xFF\x00\x00", 4), "truncated table key"},  // not UTF-8
      {ColumnType::of(K::Integer), int_key(static_cast<__int128>(1) << 63), "an out-of-range integer in a table key"},
      {ColumnType::of(K::DateTime), std::string("\x14\x14", 2), "a DATETIME key cannot be read back"},
      {ColumnType::of(K::Duration), "\x14", "a DURATION column cannot be part of a key"},
      {ColumnType::of(K::Float), "\x01\x80", "truncated table key"},
      // 25 hours of UTC nanoseconds at offset 0: not a time of day.
      {ColumnType::of(K::Time), int_key(25 * 3600'000'000'000LL) + int_key(0), "an out-of-range integer in a table key"},
      {ColumnType::of(K::Time), int_key(0) + int_key(19 * 3600), "truncated table key"},
      {ColumnType::of(K::LocalDateTime), int_key(0) + int_key(1'000'000'000), "truncated table key"},
      {ColumnType::decimal(38, 0), int_key(static_cast<__int128>(1e19) * static_cast<__int128>(1e19)),
       "an invalid decimal in a table key: decimal out of range: needs more than 38 digits"},
  };
  for (const Case& c : cases) {
    const auto r = decode_key_value(key_view(c.bytes), c.ty);
    ASSERT_FALSE(r) << hex(c.bytes);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupt) << hex(c.bytes);
    EXPECT_EQ(r.error().text(), c.error) << hex(c.bytes);
  }
  // The length of a DATETIME component is still known.
  EXPECT_EQ(*key_component_length(key_view(int_key(5) + int_key(7) + "x"), ColumnType::of(K::DateTime)), 4u);
}

// The key order, written out per type: what the bytes must agree with.
std::strong_ordering model_cmp(const ColumnType& ty, const Value& a, const Value& b) {
  // false sorts before true, so a null comes below any other value and equals another null.
  if (a.is_null() || b.is_null()) return !a.is_null() <=> !b.is_null();
  switch (ty.kind) {
    case K::Integer: return a.as_int() <=> b.as_int();
    // Comparing coefficients is enough only because both values have the column's scale, which
    // random_value sees to.
    case K::Decimal: return a.as_decimal().coef <=> b.as_decimal().coef;
    case K::Date: return a.as_date().days <=> b.as_date().days;
    case K::LocalTime: return a.as_local_time().nanos_of_day <=> b.as_local_time().nanos_of_day;
    case K::Boolean: return a.as_bool() <=> b.as_bool();
    case K::String: return a.as_string() <=> b.as_string();
    case K::Bytes: {
      const auto x = a.as_bytes();
      const auto y = b.as_bytes();
      // string_view compares chars as unsigned bytes, so 0xFF sorts above 0x01 whether or not char
      // is signed.
      return std::string_view(reinterpret_cast<const char*>(x.data()), x.size()) <=>
             std::string_view(reinterpret_cast<const char*>(y.data()), y.size());
    }
    case K::Float: {
      // Negative NaNs, -inf, negatives, zero (one key), positives, +inf, positive NaNs.
      auto rank = [](double f) -> std::pair<int, double> {
        // The rank is compared before the number, so fa < fb is never asked about a NaN, where
        // both tests would be false and report equality.
        if (std::isnan(f)) return {std::signbit(f) ? -2 : 2, 0.0};
        return {0, f == 0.0 ? 0.0 : f};
      };
      const auto [ra, fa] = rank(a.as_float());
      const auto [rb, fb] = rank(b.as_float());
      if (ra != rb) return ra <=> rb;
      if (ra != 0) {
        // NaNs of one sign order by their payload bits, as the key bytes do.
        const auto ba = std::bit_cast<std::uint64_t>(a.as_float());
        const auto bb = std::bit_cast<std::uint64_t>(b.as_float());
        // Key bytes of negatives run backwards, so among negative NaNs the larger bit pattern
        // sorts first.
        return ra < 0 ? bb <=> ba : ba <=> bb;
      }
      // <=> on doubles gives a partial_ordering, which does not convert to the strong_ordering
      // returned here.
      return fa < fb ? std::strong_ordering::less : fa > fb ? std::strong_ordering::greater : std::strong_ordering::equal;
    }
    case K::Time: {
      const auto x = a.as_time();
      const auto y = b.as_time();
      const auto ux = __int128{x.nanos_of_day} - __int128{x.offset_seconds} * 1'000'000'000;
      const auto uy = __int128{y.nanos_of_day} - __int128{y.offset_seconds} * 1'000'000'000;
      // The UTC instant decides first: 01:00 at +3600 and 00:00 at 0 both give 0, and then the
      // smaller offset puts the second one first.
      if (ux != uy) return ux <=> uy;
      return x.offset_seconds <=> y.offset_seconds;
    }
    case K::LocalDateTime: {
      const auto x = a.as_local_datetime();
      const auto y = b.as_local_datetime();
      if (x.epoch_seconds != y.epoch_seconds) return x.epoch_seconds <=> y.epoch_seconds;
      return x.nanos <=> y.nanos;
    }
    case K::DateTime: {
      const auto& x = a.as_datetime();
      const auto& y = b.as_datetime();
      // The offset is left out: date-times that differ in it alone have the same key bytes and
      // must compare equal.
      if (x.epoch_seconds != y.epoch_seconds) return x.epoch_seconds <=> y.epoch_seconds;
      return x.nanos <=> y.nanos;
    }
    default: break;
  }
  // A type without a case above fails the test here; the equality returned afterwards only
  // completes the function.
  ADD_FAILURE() << "no key order for " << ty.render();
  return std::strong_ordering::equal;
}

Value random_value(const ColumnType& ty, std::mt19937_64& rng) {
  // n must not be 0; the result is in 0 to n - 1.
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  auto small_int = [&]() -> std::int64_t {
    // Four mixes: any 64 bits, -300 to 299 around the one-byte lengths, the two extremes, and a
    // random right shift that spreads values over every byte length.
    switch (pick(4)) {
      case 0: return static_cast<std::int64_t>(rng());
      case 1: return static_cast<std::int64_t>(pick(600)) - 300;
      case 2: return pick(2) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
      default: return static_cast<std::int64_t>(rng() >> pick(64));
    }
  };
  auto text = [&]() {
    std::string s;
    const std::size_t n = pick(6);
    // The literal is split because \x01ab would be read as one hex escape. The five bytes include
    // 00 and FF, which the escaping gives a meaning, and lengths of 0 to 5 make shared prefixes
    // and duplicates common.
    for (std::size_t i = 0; i < n; ++i) s.push_back("\0\x01" "ab\xFF"[pick(5)]);
    return s;
  };
  if (pick(10) == 0) return Value::null();
  switch (ty.kind) {
    case K::Integer: return Value::integer(small_int());
    case K::Decimal: {
      // The product stays below 9.3 * 10^36 in magnitude, inside the 38 digits a decimal may have,
      // yet needs more than 64 bits.
      __int128 c = static_cast<__int128>(small_int()) * (pick(2) ? 1 : static_cast<__int128>(1e18));
      return Value::decimal(DecimalVal{c, ty.scale});
    }
    case K::Date: return Value::date(DateVal{small_int() / 1'000'000});
    case K::LocalTime: return Value::local_time(LocalTimeVal{static_cast<std::int64_t>(pick(86'400'000'000'000ULL))});
    case K::Boolean: return Value::boolean(pick(2) == 1);
    case K::String: {
      std::string s = text();
      for (char& c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) c = 'z';  // keep it UTF-8
      }
      return Value::string(s);
    }
    case K::Bytes: {
      const std::string s = text();
      return Value::bytes(key_view(s));
    }
    case K::Float: {
      static const double kSpecial[] = {0.0, -0.0, 1.5, -1.5, std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(), std::nan(""), -std::nan(""),
                                        std::numeric_limits<double>::denorm_min(), -1e300};
      // Random bit patterns would hardly ever hit a zero or an infinity, so a third of the draws
      // come from the list.
      if (pick(3) == 0) return Value::float64(kSpecial[pick(std::size(kSpecial))]);
      return Value::float64(std::bit_cast<double>(rng()));
    }
    case K::Time: {
      // pick gives 0 to 129,600, so the offset covers -18 to +18 hours with both ends included.
      const auto offset = static_cast<std::int32_t>(pick(2 * 18 * 3600 + 1)) - 18 * 3600;
      return Value::time(TimeVal{static_cast<std::int64_t>(pick(86'400'000'000'000ULL)), offset});
    }
    case K::LocalDateTime:
      return Value::local_datetime(LocalDateTimeVal{small_int() / 4, static_cast<std::uint32_t>(pick(1'000'000'000))});
    case K::DateTime: {
      DateTimeVal d;
      d.epoch_seconds = small_int() / 4;
      d.nanos = static_cast<std::uint32_t>(pick(1'000'000'000));
      d.offset_seconds = static_cast<std::int32_t>(pick(7)) * 1800;
      return Value::datetime(d);
    }
    default: return Value::null();
  }
}

TEST(TableKey, RandomValuesOfEveryKeyTypeCompareAsTheirBytesAndRoundTrip) {
  const std::uint64_t seed = testing::test_seed();
  // A failure prints the seed, which is what it takes to replay the same values.
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const ColumnType types[] = {
      ColumnType::of(K::Integer),  ColumnType::decimal(38, 4),        ColumnType::of(K::Date),
      ColumnType::of(K::LocalTime), ColumnType::of(K::Boolean),       ColumnType::string(),
      ColumnType::of(K::Bytes),    ColumnType::of(K::Float),          ColumnType::of(K::Time),
      ColumnType::of(K::LocalDateTime), ColumnType::of(K::DateTime),
  };
  for (const ColumnType& ty : types) {
    SCOPED_TRACE(ty.render());
    std::vector<std::pair<Value, std::string>> keys;
    for (int i = 0; i < 300; ++i) {
      Value v = random_value(ty, rng);
      std::string k;
      ASSERT_TRUE(encode_key_value(k, ty, v));
      // The added byte shows that the length is found from the component itself, not from the end
      // of the input.
      const auto len = key_component_length(key_view(k + "\x07"), ty);
      ASSERT_TRUE(len);
      ASSERT_EQ(*len, k.size());
      if (ty.kind != K::DateTime) {
        const auto back = decode_key_value(key_view(k), ty);
        ASSERT_TRUE(back) << back.error().text();
        Value want = v;
        // -0.0 and 0.0 share a key, so the sign of a zero is lost and 0.0 comes back for both.
        if (ty.kind == K::Float && !v.is_null() && v.as_float() == 0.0) want = Value::float64(0.0);
        EXPECT_TRUE(Value::identical(back->first, want)) << v.debug_string() << " read back as "
                                                        << back->first.debug_string();
      }
      keys.emplace_back(std::move(v), std::move(k));
    }
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      // The step of 7 checks about one in seven of the 44,850 pairs for each type, always
      // including the direct neighbour.
      for (std::size_t j = i + 1; j < keys.size(); j += 7) {
        const auto want = model_cmp(ty, keys[i].first, keys[j].first);
        const auto got = keys[i].second <=> keys[j].second;
        ASSERT_EQ(got, want) << keys[i].first.debug_string() << " vs " << keys[j].first.debug_string();
      }
    }
  }
}

// A table's keys start with its id as an integer key, then 00 for its record, 01 for rows and 02
// for indexes, so one table's entries form one run. Index ids are two big-endian bytes, 258 being
// 01 02. A drop mark starts with the integer key of 2^64 - 1, and the table id comes after it.
TEST(TableKey, StorePrefixesKeepATablesEntriesTogetherInOrder) {
  EXPECT_EQ(hex(table_record_key(7)), "15 07 00");
  EXPECT_EQ(hex(row_key_prefix(7)), "15 07 01");
  EXPECT_EQ(hex(index_key_prefix(7, 258)), "15 07 02 01 02");
  EXPECT_EQ(hex(drop_mark_key(7)), "1C FF FF FF FF FF FF FF FF 15 07");
  EXPECT_LT(table_record_key(7), row_key_prefix(7));
  // Appended FF bytes stand for the highest keys under a prefix: they must still sort below the
  // next section and, after the last index, below table 8.
  EXPECT_LT(row_key_prefix(7) + "\xFF\xFF", index_key_prefix(7, 0));
  EXPECT_LT(index_key_prefix(7, 65535) + "\xFF", table_record_key(8));
  EXPECT_LT(table_record_key(kMaxTableId) + "\xFF", reserved_prefix(kTypeIndexId));
  // -3 is a well-formed integer key, 13 FC, so the refusal comes from the table id check and not
  // from the integer decoder.
  const auto neg = decode_table_id(key_view(int_key(-3)));
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().text(), "a negative table id");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
