/*
 * Checks the PackStream encoder and decoder against fixed bytes, malformed input, memory budgets
 * and random data. encoded() and decoded() wrap the two directions for most tests; those that care
 * about where reading stopped, the nesting depth or the memory charged build a PackStreamReader
 * themselves and look at its fields afterwards. A decode yields either one whole value or an error
 * text. The random tests print their seed on failure, so that a failing run can be repeated.
 */
#include "bolt/packstream.h"

#include <gtest/gtest.h>

#include <random>

#include "golden_file.h"
#include "wire_test_util.h"

namespace qdb::bolt {
namespace QDB_FILE_LOCAL {

using testing::bytes_of;
using testing::hex;

std::string encoded(const BoltValue& v) {
  std::string out;
  encode(v, out);
  return out;
}

std::expected<BoltValue, std::string> decoded(std::string_view bytes) {
  // The reader only views the bytes, so they must stay alive until decode returns. No charge is
  // attached, hence no memory limit applies.
  PackStreamReader r{std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())};
  return decode(r);
}

TEST(PackStream, IntegersTakeTheSmallestForm) {
  struct Case {
    std::int64_t value;
    std::string_view hex;
  };
  // Values on both sides of each size limit. One byte holds -16 to 127, so the C8 form is needed
  // only for -128 to -17, and 128 goes straight to the two-byte C9 form.
  const Case cases[] = {
      {-16, "F0"},
      {-17, "C8 EF"},
      {127, "7F"},
      {128, "C9 00 80"},
      {-128, "C8 80"},
      {-129, "C9 FF 7F"},
      {32767, "C9 7F FF"},
      {32768, "CA 00 00 80 00"},
      {-32768, "C9 80 00"},
      {-32769, "CA FF FF 7F FF"},
      {2147483647, "CA 7F FF FF FF"},
      {2147483648, "CB 00 00 00 00 80 00 00 00"},
      {INT64_MIN, "CB 80 00 00 00 00 00 00 00"},
  };
  // Collects every encoding in case order, so one golden file pins them all; reordering or adding
  // cases changes that file.
  std::string all;
  for (const auto& c : cases) {
    const auto out = encoded(BoltValue::integer(c.value));
    EXPECT_EQ(hex(out), c.hex) << c.value;
    EXPECT_EQ(decoded(out).value(), BoltValue::integer(c.value)) << c.value;
    all += out;
  }
  qdb::testing::expect_golden("packstream_integers.bin", bytes_of(all));
}

TEST(PackStream, SizesAndEmptyForms) {
  // hex() prints two digits and a space per byte, so n bytes take 3n - 1 characters: 14 characters
  // are the marker and the four size bytes of D2. The lengths sit at the steps between forms: 15
  // fits in the marker, 16 needs one size byte, 256 two and 65536 four.
  EXPECT_EQ(hex(encoded(BoltValue::string(std::string(15, 'a')))).substr(0, 2), "8F");
  EXPECT_EQ(hex(encoded(BoltValue::string(std::string(16, 'a')))).substr(0, 5), "D0 10");
  EXPECT_EQ(hex(encoded(BoltValue::string(std::string(256, 'a')))).substr(0, 8), "D1 01 00");
  EXPECT_EQ(hex(encoded(BoltValue::string(std::string(65536, 'a')))).substr(0, 14), "D2 00 01 00 00");
  EXPECT_EQ(hex(encoded(BoltValue::string(""))), "80");
  // Byte strings have no form with the size inside the marker, so even an empty one takes two
  // bytes.
  EXPECT_EQ(hex(encoded(BoltValue::bytes({}))), "CC 00");
  EXPECT_EQ(hex(encoded(BoltValue::bytes(BoltValue::Bytes(256)))).substr(0, 8), "CD 01 00");
  EXPECT_EQ(hex(encoded(BoltValue::list({}))), "90");
  EXPECT_EQ(hex(encoded(BoltValue::map({}))), "A0");
  EXPECT_EQ(hex(encoded(BoltValue::list(BoltValue::List(16)))).substr(0, 5), "D4 10");
  EXPECT_EQ(hex(encoded(BoltValue::structure(0x71, {BoltValue::integer(1)}))), "B1 71 01");
  EXPECT_EQ(hex(encoded(BoltValue::float64(1.5))), "C1 3F F8 00 00 00 00 00 00");
  EXPECT_EQ(hex(encoded(BoltValue::boolean(true))), "C3");
  EXPECT_EQ(hex(encoded(BoltValue::null())), "C0");
}

TEST(PackStream, ReaderAcceptsLongerFormsThanNeeded) {
  // The encoder picks the shortest form, but other writers need not: 5 in eight bytes, or a
  // one-letter text with a separate size byte, must read as the same value.
  EXPECT_EQ(decoded(testing::unhex("CB 00 00 00 00 00 00 00 05")).value(), BoltValue::integer(5));
  EXPECT_EQ(decoded(testing::unhex("D0 01 61")).value(), BoltValue::string("a"));
  EXPECT_EQ(decoded(testing::unhex("D4 01 01")).value(), BoltValue::list({BoltValue::integer(1)}));
}

// Malformed input: each is refused with its message, never a partial value.
TEST(PackStream, MalformedCorpusIsRefused) {
  // 65 one-element lists around an empty one make 66 levels, past the limit of 64. The second
  // string has 63 around one, which is exactly 64 and is still accepted.
  std::string nest65(65, '\x91');
  nest65 += '\x90';
  std::string nest64(63, '\x91');
  nest64 += '\x90';
  struct Case {
    std::string bytes;
    std::string_view message;
  };
  // Declared counts are checked against the bytes left before any item is read: a list item takes
  // at least one byte and a map entry at least two. D6 FF FF FF FF announces over four billion
  // items with ten bytes behind it, so it fails on the count and not by running out later.
  const Case cases[] = {
      {"", "unexpected end of packstream"},
      {nest65, "packstream nesting exceeds 64 levels"},
      {testing::unhex("D6 FF FF FF FF 00 00 00 00 00 00 00 00 00 00"), "list count exceeds remaining packstream bytes"},
      {testing::unhex("DA FF FF FF FF 00 00"), "map count exceeds remaining packstream bytes"},
      {testing::unhex("82 C3 28"), "invalid utf-8 string"},
      {testing::unhex("82 ED A0"), "invalid utf-8 string"},  // a lone surrogate half
      {testing::unhex("85 61 62"), "unexpected end of packstream"},
      {testing::unhex("DC 01"), "unknown packstream marker 0xDC"},
      {testing::unhex("DD 00 01"), "unknown packstream marker 0xDD"},
      {testing::unhex("C4"), "unknown packstream marker 0xC4"},
      {testing::unhex("E5"), "unknown packstream marker 0xE5"},
      {testing::unhex("A1 01 01"), "map key must be a string, got Int(1)"},
      {testing::unhex("A1 90 01"), "map key must be a string, got List([])"},
      {testing::unhex("A1 C0 01"), "map key must be a string, got Null"},
      {testing::unhex("A1 82 C3 28 01"), "invalid utf-8 string"},
      // The bad byte past the first eight, and in a long form.
      {testing::unhex("8A 61 61 61 61 61 61 61 61 61 FF"), "invalid utf-8 string"},
      {testing::unhex("D0 11 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 80"), "invalid utf-8 string"},
      {testing::unhex("C9 01"), "unexpected end of packstream"},
      {testing::unhex("C1 00 00"), "unexpected end of packstream"},
      {testing::unhex("B2 4E 01"), "unexpected end of packstream"},
      {testing::unhex("B1"), "unexpected end of packstream"},
      {testing::unhex("CE FF FF FF FF"), "unexpected end of packstream"},
  };
  for (const auto& c : cases) {
    auto r = decoded(c.bytes);
    ASSERT_FALSE(r.has_value()) << hex(c.bytes);
    EXPECT_EQ(r.error(), c.message) << hex(c.bytes);
  }
  EXPECT_TRUE(decoded(nest64).has_value());
  // Exactly half the remaining bytes passes the map count check.
  EXPECT_EQ(decoded(testing::unhex("A1 80 01")).value(), BoltValue::map({{"", BoltValue::integer(1)}}));
  // A key in a longer form than needed reads like its tiny form.
  EXPECT_EQ(decoded(testing::unhex("A1 D0 01 6B 01")).value(), BoltValue::map({{"k", BoltValue::integer(1)}}));
}

TEST(PackStream, DuplicateKeysAreKeptAndTheFirstIsFound) {
  // Two entries, both with the key "a", holding 1 and 2.
  const std::string bytes = testing::unhex("A2 81 61 01 81 61 02");
  auto v = decoded(bytes).value();
  ASSERT_EQ(v.as_map().size(), 2u);
  EXPECT_EQ(*v.map_get("a"), BoltValue::integer(1));
  EXPECT_EQ(v.map_get("b"), nullptr);
  // Looking up a key in a value that is not a map gives null, just like a missing key.
  EXPECT_EQ(BoltValue::integer(1).map_get("a"), nullptr);
  // Encoding again gives the same bytes, so decoding lost neither the second entry nor the order.
  EXPECT_EQ(encoded(v), bytes);
}

TEST(PackStream, DebugRendering) {
  // The tag prints in decimal, and a quote inside a text is escaped.
  const auto v = BoltValue::structure(
      113, {BoltValue::list({BoltValue::null(), BoltValue::boolean(true), BoltValue::float64(1.5),
                             BoltValue::string("q\"")}),
            BoltValue::map({{"k", BoltValue::bytes({1, 2})}})});
  EXPECT_EQ(v.debug_string(),
            "Struct(113, [List([Null, Bool(true), Float(1.5), String(\"q\\\"\")]), Map([(\"k\", Bytes([1, 2]))])])");
}

TEST(PackStream, ReaderStopsAfterOneValue) {
  const std::string input = testing::unhex("01 02");
  PackStreamReader r{bytes_of(input)};
  EXPECT_EQ(decode(r).value(), BoltValue::integer(1));
  // The second byte is left alone: position points just behind the first value, which is where a
  // caller would read on.
  EXPECT_EQ(r.position, 1u);
  EXPECT_EQ(r.depth, 0u);
}

// What a client can send to make a message big in memory: each form decodes
// within 50 bytes for every byte of input, and a budget smaller than the
// value ends the reading before the rest is decoded.
TEST(PackStream, DecodedMemoryIsBoundedByTheInput) {
  const auto be32 = [](std::uint32_t n) {
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  };
  const auto repeat = [](std::string_view unit, std::size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  // The count is written as n, so unit has to encode exactly one value for the list to be well
  // formed.
  const auto list_of = [&](std::size_t n, std::string_view unit) { return "\xD6" + be32(n) + repeat(unit, n); };
  constexpr std::size_t n = 100'000;
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Shapes that cost far more memory than input, for example an empty list, which is one byte on
  // the wire but a whole value once decoded. The nested case reaches 61 levels with its outer
  // list, still within the limit of 64.
  const Case cases[] = {
      {"tiny integers", list_of(n, "\x01")},
      {"empty lists", list_of(n, "\x90")},
      {"one-element lists nested 60 deep", list_of(n / 60, std::string(60, '\x91') + "\x01")},
      {"a map of many entries", "\xDA" + be32(n) + repeat("\x81k\x01", n)},
      {"maps of one entry", list_of(n, "\xA1\x81k\x01")},
      {"long keys", list_of(n / 10, "\xA1\xD0\x10" + std::string(16, 'k') + "\x01")},
      {"long strings", list_of(n, "\xD0\x10" + std::string(16, 's'))},
      {"short strings", list_of(n, "\x81s")},
      {"byte strings", list_of(n, "\xCC\x01\x07")},
      {"structures", list_of(n, "\xB3\x01\x01\x02\x03")},
  };
  for (const auto& c : cases) {
    // A charge without a budget refuses nothing and only counts, which gives the true cost of the
    // value.
    ByteCharge counted;
    PackStreamReader whole{bytes_of(c.bytes), 0, 0, &counted};
    ASSERT_TRUE(decode(whole)) << c.name;
    EXPECT_LE(counted.bytes(), 50 * c.bytes.size()) << c.name;

    // Half of the measured cost, so that each shape must run out partway, whatever its size.
    auto budget = std::make_shared<ByteBudget>(counted.bytes() / 2, "QDB_MESSAGES_MAX_MEMORY");
    {
      ByteCharge charge(budget);
      PackStreamReader r{bytes_of(c.bytes), 0, 0, &charge};
      auto v = decode(r);
      ASSERT_FALSE(v) << c.name;
      EXPECT_TRUE(r.over_budget) << c.name;
      EXPECT_EQ(v.error(), over_budget_text(*budget)) << c.name;
      // Shows that decoding stops when the budget is spent: the refusal comes before three
      // quarters of the input have been read.
      EXPECT_LT(r.position, c.bytes.size() * 3 / 4) << c.name;
      EXPECT_LE(budget->used(), budget->limit()) << c.name;
    }
    // The charge and the partial reader went out of scope with the block above, so everything they
    // took must be back in the budget.
    EXPECT_EQ(budget->used(), 0u) << c.name;
  }
  // A declared count the input cannot fill is refused before anything is
  // charged or reserved; a list whose array alone passes the budget is
  // refused at its header.
  auto small = std::make_shared<ByteBudget>(1024, "QDB_MESSAGES_MAX_MEMORY");
  // Shared by both readers below; the first must leave it at 0 so that the second starts with the
  // full 1024 bytes.
  ByteCharge charge(small);
  const std::string huge = testing::unhex("D6 FF FF FF FF 01 01 01 01 01 01 01 01 01 01");
  PackStreamReader r{bytes_of(huge), 0, 0, &charge};
  EXPECT_EQ(decode(r).error(), "list count exceeds remaining packstream bytes");
  EXPECT_EQ(charge.bytes(), 0u);
  const std::string full = list_of(1000, "\x01");
  PackStreamReader header{bytes_of(full), 0, 0, &charge};
  EXPECT_FALSE(decode(header));
  EXPECT_TRUE(header.over_budget);
  // One marker byte and four count bytes: the array for 1000 items was refused before the first
  // item was read.
  EXPECT_EQ(header.position, 5u);
}

BoltValue random_value(std::mt19937_64& rng, int depth) {
  // Below depth 4 only the six scalar kinds remain, which ends the recursion and keeps nesting far
  // under the decoder's limit.
  const int kind = static_cast<int>(rng() % (depth > 4 ? 6 : 9));
  switch (kind) {
    case 0:
      return BoltValue::null();
    case 1:
      return BoltValue::boolean(rng() & 1);
    case 2: {
      const int shift = static_cast<int>(rng() % 64);
      // Shifting by 0 to 63 bits spreads the values over all integer sizes; unshifted, nearly all
      // would need the eight-byte form.
      return BoltValue::integer(static_cast<std::int64_t>(rng()) >> shift);
    }
    case 3:
      // Dividing a converted integer always gives a finite number. A NaN does not equal itself
      // under ordinary comparison and would spoil the round trip check.
      return BoltValue::float64(static_cast<double>(static_cast<std::int64_t>(rng())) / 7.0);
    case 4:
      // Lengths up to 299 cross the steps at 16 and 256, and plain letters keep the text valid
      // UTF-8.
      return BoltValue::string(std::string(rng() % 300, static_cast<char>('a' + rng() % 26)));
    case 5:
      return BoltValue::bytes(BoltValue::Bytes(rng() % 300, static_cast<std::uint8_t>(rng())));
    case 6: {
      BoltValue::List items(rng() % 20);
      for (auto& i : items) i = random_value(rng, depth + 1);
      return BoltValue::list(std::move(items));
    }
    case 7: {
      BoltValue::Map entries(rng() % 20);
      for (auto& e : entries) {
        // Only five different keys are possible, so larger maps nearly always hold duplicates,
        // which must survive the round trip too.
        e.key = std::string(rng() % 5, 'k');
        e.value = random_value(rng, depth + 1);
      }
      return BoltValue::map(std::move(entries));
    }
    default: {
      // At most 15 fields, since a structure's field count sits in the low four bits of its
      // marker.
      BoltValue::List fields(rng() % 16);
      for (auto& f : fields) f = random_value(rng, depth + 1);
      return BoltValue::structure(static_cast<std::uint8_t>(rng()), std::move(fields));
    }
  }
}

TEST(PackStream, RandomValuesRoundTrip) {
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 300; ++i) {
    const auto v = random_value(rng, 0);
    const auto bytes = encoded(v);
    ASSERT_EQ(decoded(bytes).value(), v) << "seed " << seed;
  }
}

// Corrupted encodings must be refused or read cleanly: never a crash, an
// overrun or an allocation the input could not fill (the sanitizer build
// watches the reads).
TEST(PackStream, CorruptedInputNeverOverruns) {
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = encoded(random_value(rng, 0));
    const int edits = 1 + static_cast<int>(rng() % 4);
    // A cut at offset 0 leaves nothing to edit, and the modulo below needs a size above zero, so
    // the loop ends there.
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const std::size_t at = rng() % bytes.size();
      switch (rng() % 3) {
        case 0:
          bytes[at] = static_cast<char>(rng());
          break;
        case 1:
          bytes.resize(at);
          break;
        default:
          // Bytes D0 to DF include the markers of the long string, list and map forms, so the
          // bytes that follow are often read as a false length or count.
          bytes.insert(at, 1, static_cast<char>(0xD0 + rng() % 16));
      }
    }
    // A copy of exactly the input's size, so any overrun leaves the heap block.
    std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
    PackStreamReader r{exact};
    auto v = decode(r);
    // Both outcomes are allowed: an edit may happen to give another valid value, or touch only
    // bytes after the point where reading ends.
    if (v) {
      EXPECT_LE(r.position, exact.size()) << "seed " << seed;
    } else {
      EXPECT_FALSE(v.error().empty()) << "seed " << seed;
    }
    // Must hold after a failure as well: each early return has to undo the levels it entered.
    EXPECT_EQ(r.depth, 0u) << "seed " << seed;
  }
}

}  // namespace
}  // namespace qdb::bolt
