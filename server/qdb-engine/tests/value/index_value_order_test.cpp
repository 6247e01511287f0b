/*
 * Tests the order over values from three sides: tables of pairs with known outcomes, laws checked
 * on random triples, and sorts and maps built on that order. Each comparison is reduced to -1, 0
 * or 1, so that the laws can be written as arithmetic on results. MixedValues supplies the random
 * values, both for direct comparison and, once encoded, as tree keys. The tests that draw from
 * test_seed put the seed in the failure trace, and the same seed yields the same draws. Law checks
 * run before the sorts, because sorting relies on the laws.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "value/value_order.h"
#include "page_test_util.h"
#include "paged/index_tree.h"
#include "storage/value_codec.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// std::weak_ordering can be compared with a literal 0 but not negated, added or multiplied; the
// tests below need all three, hence the plain int.
int sign(std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

Value list(std::vector<Value> v) { return Value::list(std::move(v)); }
Value map(std::vector<MapEntry> e) { return Value::map(ValueMap(std::move(e))); }
// The value is coef divided by 10^scale, so dec(150, 2) and dec(15, 1) are both 1.5 with different
// representations.
Value dec(__int128 coef, std::uint8_t scale) { return Value::decimal(DecimalVal{coef, scale}); }
Value i64(std::int64_t i) { return Value::integer(i); }
Value f64(double f) { return Value::float64(f); }

// From 2^53 on, neighbouring doubles are 2 apart, so 2^53 + 1 is the first positive integer with
// no double of its own. Cases around it tell an exact comparison from one that goes through
// double.
constexpr std::int64_t k2p53 = std::int64_t{1} << 53;
constexpr double kF2p53 = 9007199254740992.0;

// Holds for n up to 38, the largest used here: 10^38 is below the __int128 limit of about 1.7 *
// 10^38, while 10^39 would overflow a signed type. For n = 0 the loop does not run and the result
// is 1.
__int128 pow10(int n) {
  __int128 v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

// The expected field is the sign of a against b: -1 when a sorts first, 0 when the two are
// equivalent.
struct Case {
  Value a, b;
  int expected;
};

TEST(ValueOrderTest, Cases) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // 0.1 as a double is 0.1000000000000000055511151231257827021181583...;
  // these decimals of 38 digits lie just below and just above it.
  const __int128 below_tenth = static_cast<__int128>(1000000000000000055ULL) * pow10(19) + 5111512312578270211LL;
  // No integer literal can hold 38 digits, so below_tenth is joined from two halves of 19 digits
  // each. At scale 38 it is the expansion of the double 0.1 cut off after 38 digits: the value
  // itself is therefore just below the double, and one more unit in the last place is just above
  // it.
  const Case cases[] = {
      // The 2^53 triple: compared as doubles Int 2^53 + 1 would equal Float
      // 2^53, which equals Int 2^53, which is below Int 2^53 + 1.
      {i64(k2p53), f64(kF2p53), 0},
      {i64(k2p53 + 1), f64(kF2p53), 1},
      {i64(k2p53 + 1), i64(k2p53), 1},
      {i64(k2p53 - 1), f64(kF2p53), -1},
      {i64(std::numeric_limits<std::int64_t>::max()), f64(9223372036854775808.0), -1},
      {i64(std::numeric_limits<std::int64_t>::min()), f64(-9223372036854775808.0), 0},
      {dec(k2p53 + 1, 0), f64(kF2p53), 1},
      {dec(k2p53 + 1, 0), i64(k2p53 + 1), 0},
      // NaN: after +infinity, equal only to NaN (whatever its payload).
      {f64(nan), f64(-std::nan("7")), 0},
      {f64(nan), f64(inf), 1},
      {f64(nan), i64(5), 1},
      {f64(nan), dec(5, 0), 1},
      {f64(nan), Value::string(""), -1},
      {f64(inf), dec(pow10(38) - 1, 0), 1},
      {f64(-inf), dec(-(pow10(38) - 1), 0), -1},
      // Zeros.
      {f64(-0.0), f64(0.0), 0},
      {f64(-0.0), i64(0), 0},
      {dec(0, 2), f64(-0.0), 0},
      {f64(-5e-324), f64(-0.0), -1},
      // Decimals: exact, whatever the scale; against a Float its binary value.
      {dec(150, 2), dec(15, 1), 0},
      {dec(150, 2), i64(1), 1},
      {dec(15, 1), f64(1.5), 0},
      {dec(1, 1), f64(0.1), -1},
      {dec(below_tenth, 38), f64(0.1), -1},
      {dec(below_tenth + 1, 38), f64(0.1), 1},
      {dec(-1, 1), f64(-0.1), 1},
      {dec(1, 0), f64(1e300), -1},
      {dec(1, 38), f64(5e-324), 1},
      {i64(1), f64(1.0), 0},
      {dec(100, 2), f64(1.0), 0},
      // Classes.
      {Value(), Value::boolean(false), -1},
      {Value::boolean(false), Value::boolean(true), -1},
      {i64(1000), Value::string(""), -1},
      {Value::string("b"), Value::string("ab"), 1},
      {Value::string("ab"), Value::string("abc"), -1},
      {Value::string("zz"), Value::bytes(std::vector<std::uint8_t>{0}), -1},
      // Lists and maps.
      {list({i64(1), i64(2)}), list({i64(1), i64(2), i64(0)}), -1},
      {list({i64(1), i64(2), i64(0)}), list({i64(1), i64(3)}), -1},
      {list({f64(nan)}), list({f64(nan)}), 0},
      {list({f64(nan)}), list({f64(inf), i64(9)}), 1},
      {list({i64(k2p53 + 1)}), list({f64(kF2p53), i64(9)}), 1},
      {list({dec(150, 2)}), list({dec(15, 1)}), 0},
      {map({{"a", i64(1)}}), map({{"a", i64(1)}, {"b", i64(0)}}), -1},
      {map({{"a", i64(1)}, {"b", i64(0)}}), map({{"b", i64(0)}}), -1},
      {map({{"a", f64(nan)}}), map({{"a", f64(inf)}}), 1},
      // Other classes.
      {Value::point({7203, {1, 2}}), Value::point({7203, {1, 2, 0}}), -1},
      {Value::point({7203, {nan, 2}}), Value::point({7203, {1, 2}}), 1},
      {Value::point({7203, {nan, 2}}), Value::point({7203, {nan, 2}}), 0},
      {Value::time(TimeVal{10LL * 3600 * 1000000000, 0}), Value::time(TimeVal{11LL * 3600 * 1000000000, 3600}), -1},
      {Value::duration(DurationVal{1, 0, 0, 0}), Value::duration(DurationVal{0, 400, 0, 0}), 1},
      {Value::duration(DurationVal{}), Value::spatial(SpatialValue{}), -1},
      {Value::table(TableVal{TableVal::OfType{"a"}}), Value::table(TableVal{TableVal::OfType{"b"}}), 0},
      {Value::datetime(DateTimeVal{5, 0, 0, std::nullopt}), Value::date(DateVal{0}), -1},
  };
  // Each pair is checked in both directions, so a row also covers its mirror image: a row
  // expecting 1 demands -1 with the sides swapped, and a row expecting 0 demands 0 both ways.
  for (const Case& c : cases) {
    EXPECT_EQ(sign(compare_values(c.a, c.b)), c.expected) << c.a.debug_string() << " vs " << c.b.debug_string();
    EXPECT_EQ(sign(compare_values(c.b, c.a)), -c.expected) << c.b.debug_string() << " vs " << c.a.debug_string();
  }
}

// Values that stress the order: integers around 2^53 and at the ends of the
// 64-bit range, floats next to them, NaNs, zeros, infinities, decimals equal
// or next to all of those, and lists and maps of such values.
class MixedValues {
 public:
  explicit MixedValues(std::uint64_t seed) : rng_(seed) {}

  // Lists and maps are the last two of nine choices and are offered only while depth is below 2,
  // which bounds the recursion: a list may hold a list, whose items are then scalars. Floats take
  // two of the choices and so come up twice as often as the other kinds.
  Value next(int depth = 0) {
    switch (rng_() % (depth < 2 ? 9 : 7)) {
      case 0: return integer();
      case 1:
      case 2: return floating();
      case 3: return decimal();
      case 4: return pick({Value(), Value::boolean(false), Value::boolean(true)});
      // Zero to two copies of one letter leave just five possible strings, so equal strings and
      // prefixes of one another occur often in a pool.
      case 5: return Value::string(std::string(rng_() % 3, static_cast<char>('a' + rng_() % 2)));
      // The braced list is built in full before pick chooses from it, so pick_double draws from
      // the engine even when another entry is returned.
      case 6: return pick({Value::bytes(std::vector<std::uint8_t>{}), Value::date(DateVal{1}),
                           Value::point({7203, {pick_double(), 1}}), Value::point({7203, {1}})});
      case 7: {
        std::vector<Value> items;
        for (std::uint64_t n = rng_() % 3; n > 0; --n) items.push_back(next(depth + 1));
        return Value::list(std::move(items));
      }
      default: {
        std::vector<MapEntry> entries;
        // With only two possible keys, both entries may carry the same one, so ValueMap is also
        // built from duplicates.
        for (std::uint64_t n = rng_() % 3; n > 0; --n) entries.push_back({std::string(1, 'a' + rng_() % 2), next(depth + 1)});
        return Value::map(ValueMap(std::move(entries)));
      }
    }
  }

 private:
  // The list must not be empty, since its size is the divisor. The chosen value is copied out,
  // because elements of an initializer_list are const.
  Value pick(std::initializer_list<Value> vs) { return *(vs.begin() + rng_() % vs.size()); }
  std::int64_t pick_int() {
    static constexpr std::int64_t kBases[] = {0, 1, -1, k2p53, -k2p53, std::numeric_limits<std::int64_t>::max(),
                                             std::numeric_limits<std::int64_t>::min()};
    const std::int64_t base = kBases[rng_() % std::size(kBases)];
    // Shifts the base by -2 to 2, which gives neighbours on both sides of every base.
    const auto delta = static_cast<std::int64_t>(rng_() % 5) - 2;
    std::int64_t out;
    // At the ends of the range the shift may not fit, and then the base itself is returned:
    // INT64_MAX + 1 gives INT64_MAX, while INT64_MAX - 1 is kept as computed.
    return __builtin_add_overflow(base, delta, &out) ? base : out;
  }
  double pick_double() {
    switch (rng_() % 6) {
      case 0: return std::nan("");
      // Setting some of the six lowest bits changes only the payload; the exponent and the quiet
      // bit stay, so the result is still a NaN. This yields NaNs with different bits that the
      // order must treat as equal.
      case 1: return std::bit_cast<double>(std::bit_cast<std::uint64_t>(std::nan("")) | (rng_() % 64));
      case 2: return rng_() % 2 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
      case 3: return rng_() % 2 ? 0.0 : -0.0;
      case 4: {
        static constexpr double kNear[] = {0.1, 1.5, 5e-324, 1e300, -0.1};
        return kNear[rng_() % std::size(kNear)];
      }
      default: {
        // The conversion rounds, so 2^53 + 1 lands on 2^53 and INT64_MAX on 2^63. Up to two steps,
        // each with its own direction, then move to adjacent doubles or back again.
        double d = static_cast<double>(pick_int());
        for (std::uint64_t n = rng_() % 3; n > 0; --n) d = std::nextafter(d, rng_() % 2 ? INFINITY : -INFINITY);
        return d;
      }
    }
  }
  Value integer() { return Value::integer(pick_int()); }
  Value floating() { return Value::float64(pick_double()); }
  Value decimal() {
    switch (rng_() % 3) {
      // The same integer written with two decimals: 5 becomes coefficient 500 at scale 2. Widening
      // comes before the multiplication, as INT64_MAX * 100 would not fit in 64 bits.
      case 0: return Value::decimal(DecimalVal{static_cast<__int128>(pick_int()) * 100, 2});
      case 1: {
        // Around 0.1 at 38 digits, or 1.5 at some scale.
        const __int128 tenth = static_cast<__int128>(1000000000000000055ULL) * pow10(19) + 5111512312578270211LL;
        // Adds -1, 0 or 1 in the last place. The first two results lie below the double 0.1 and
        // the third above it, so the three differ from it only past the digits a double can tell
        // apart.
        return Value::decimal(DecimalVal{tenth + static_cast<__int128>(rng_() % 3) - 1, 38});
      }
      default: {
        const auto scale = static_cast<std::uint8_t>(1 + rng_() % 5);
        // Always 1.5 or -1.5, whatever the scale: scale 3 gives 15 * 100 = 1500 over 1000. Pools
        // thus hold equal decimals with different coefficients.
        return Value::decimal(DecimalVal{15 * pow10(scale - 1) * (rng_() % 2 ? 1 : -1), scale});
      }
    }
  }

  // Every draw comes from this one engine, so adding, removing or reordering a draw changes all
  // later values for a given seed.
  std::mt19937_64 rng_;
};

// A decimal of a short coefficient and the same decimal with sixteen more
// zeros (a coefficient past 2^53, compared the long way) must meet every
// float the same way, at the decimal's nearest double and its neighbours.
TEST(ValueOrderTest, ShortDecimalsMeetFloatsAsTheirLongFormsDo) {
  // A fixed seed, so this test goes through the same draws on every run.
  std::mt19937_64 rng(3);
  const __int128 ten16 = pow10(16);
  int equal = 0;
  for (int i = 0; i < 20000; ++i) {
    // The bit width, 1 to 53, is itself random, so short coefficients are as frequent as long
    // ones. The magnitude stays below 2^53, which a double holds exactly.
    const auto coef = static_cast<__int128>(rng() % (std::uint64_t{1} << (1 + rng() % 53))) * (rng() % 2 ? 1 : -1);
    // Scales run from 0 to 22. 10^22 is the largest power of ten that a double represents exactly,
    // and the long form's scale then reaches at most 38.
    const auto scale = static_cast<std::uint8_t>(rng() % 23);
    const Value short_form = dec(coef, scale);
    // Numerator and denominator both grow by 10^16, so the value is unchanged. The largest
    // coefficient, just under 2^53 * 10^16 or about 9 * 10^31, fits easily in __int128; a zero
    // coefficient stays zero.
    const Value long_form = dec(coef * ten16, static_cast<std::uint8_t>(scale + 16));
    const double nearest = short_form.as_decimal().to_f64();
    for (const double f : {nearest, std::nextafter(nearest, -INFINITY), std::nextafter(nearest, INFINITY)}) {
      const int got = sign(compare_values(short_form, f64(f)));
      ASSERT_EQ(got, sign(compare_values(long_form, f64(f))))
          << short_form.debug_string() << " vs " << f64(f).debug_string();
      // Counts ties. Without any, the loop would have compared only unequal pairs, and the check
      // after it would fail.
      equal += got == 0;
    }
  }
  EXPECT_GT(equal, 0);  // the exact ties were reached
  // The loop shows only that the two forms agree, which they would also do if both were wrong.
  // These rows pin the actual outcome: the double 0.7 is slightly below seven tenths, so the
  // decimal is the greater one.
  const Case cases[] = {
      {dec(3, 1), f64(0.3), 1},      // 0.299999999999999988...
      {dec(7, 1), f64(0.7), 1},      // 0.699999999999999955...
      {dec(1, 2), f64(0.01), -1},    // 0.010000000000000000208...
      {dec(1, 22), f64(1e-22), -1},  // 1.00000000000000004859e-22
      {dec(k2p53 - 1, 0), f64(9007199254740991.0), 0},
      {dec(-25, 1), f64(-2.5), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(compare_values(c.a, c.b)), c.expected) << c.a.debug_string();
  }
}

TEST(ValueOrderTest, IsAStrictWeakOrderOverMixedValues) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(seed);
  MixedValues gen(seed);
  // 600 values allow 216 million ordered triples, so the loop below samples them rather than
  // trying them all.
  std::vector<Value> pool;
  for (int i = 0; i < 600; ++i) pool.push_back(gen.next());
  // Seeded differently from the generator, so the picks do not replay the stream that made the
  // values.
  std::mt19937_64 rng(seed ^ 0x5bd1e995);
  auto c = [](const Value& a, const Value& b) { return sign(compare_values(a, b)); };
  for (int i = 0; i < 200000; ++i) {
    const Value& a = pool[rng() % pool.size()];
    const Value& b = pool[rng() % pool.size()];
    const Value& d = pool[rng() % pool.size()];
    ASSERT_EQ(c(a, a), 0) << a.debug_string();
    ASSERT_EQ(c(a, b), -c(b, a)) << a.debug_string() << " / " << b.debug_string();
    const int ab = c(a, b);
    const int bd = c(b, d);
    // Less is transitive, and so is equivalence (incomparability).
    if (ab == bd) {
      // Covers three patterns at once: -1 and -1 must give -1, 0 and 0 must give 0, 1 and 1 must
      // give 1.
      ASSERT_EQ(c(a, d), ab) << a.debug_string() << " / " << b.debug_string() << " / " << d.debug_string();
    }
    // a < b and b == d (or a == b and b < d) give a < d.
    if (ab * bd == 0 && ab + bd != 0) {
      // A zero product with a nonzero sum means exactly one of the two is 0, and the sum is then
      // the other: ab = 0 and bd = 1 demand 1. The one remaining pattern, opposite signs, says
      // nothing about a against d.
      ASSERT_EQ(c(a, d), ab + bd) << a.debug_string() << " / " << b.debug_string() << " / " << d.debug_string();
    }
  }
  // Sorting and ordered containers behave: every value is found again, and
  // the map holds one entry per class of equal values.
  std::vector<Value> sorted = pool;
  // std::sort has undefined behaviour when its comparator is not a strict weak order. The ASSERTs
  // above return on the first broken law, so this point is reached only if none was seen.
  std::sort(sorted.begin(), sorted.end(), ValueLess{});
  for (std::size_t i = 1; i < sorted.size(); ++i) ASSERT_LE(c(sorted[i - 1], sorted[i]), 0);
  std::size_t classes = sorted.empty() ? 0 : 1;
  // Every strict step between neighbours starts a new class, on top of the one counted for the
  // first value: steps of 0, -1, 0 over four values make two classes.
  for (std::size_t i = 1; i < sorted.size(); ++i) classes += c(sorted[i - 1], sorted[i]) < 0;
  std::map<Value, int, ValueLess> m;
  // The first value of a class becomes the key; later equal ones only raise its count.
  for (const Value& v : pool) ++m[v];
  EXPECT_EQ(m.size(), classes);
  for (const Value& v : pool) {
    const auto it = m.find(v);
    ASSERT_NE(it, m.end()) << v.debug_string();
    // Compared by the order rather than by identity, since the key may be a different
    // representation, such as Int 1 found when looking up Float 1.0.
    EXPECT_EQ(c(it->first, v), 0);
  }
  std::size_t total = 0;
  for (const auto& [v, n] : m) total += static_cast<std::size_t>(n);
  EXPECT_EQ(total, pool.size());
}

// sort_values, sorting by nearest doubles read once, puts values where a
// stable sort by sort_cmp_values does: over mixes of numbers that meet at the
// same double, and with a value that is not a short number (the plain sort).
TEST(ValueOrderTest, SortValuesIsAStableSortBySortOrder) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(seed);
  // Several entries are one number in different forms, such as 1 as an Int, a Float and two
  // decimals, so ties are frequent and stability matters. Others, such as 2^53 and 2^53 + 1,
  // differ but round to the same double.
  const Value numbers[] = {
      i64(0), i64(-1), i64(1), i64(3), i64(k2p53), i64(k2p53 + 1), i64(-k2p53 - 1), i64(INT64_MAX), i64(INT64_MIN),
      f64(0.0), f64(-0.0), f64(1.0), f64(0.5), f64(0.1), f64(3.0), f64(kF2p53), f64(kF2p53 + 2), f64(-kF2p53 - 2),
      f64(INFINITY), f64(-INFINITY), f64(9223372036854775808.0), f64(-9223372036854775808.0),
      dec(1, 0), dec(10, 1), dec(5, 1), dec(1, 1), dec(3, 0), dec(k2p53 - 1, 0), dec(-25, 1), dec(1, 22),
      dec(-k2p53 + 1, 0)};
  // Each sends the whole list to the plain sort.
  const Value others[] = {f64(NAN),         Value::null(),       Value::string("a"), list({i64(1)}),
                          dec(k2p53, 0),    dec(1, 23),          dec(pow10(30), 2)};
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 400; ++round) {
    std::vector<Value> values;
    const std::size_t n = 1 + rng() % 80;
    for (std::size_t i = 0; i < n; ++i) values.push_back(numbers[rng() % std::size(numbers)]);
    // Rounds 3, 7, 11 and so on have one value replaced, so 100 of the 400 rounds take the plain
    // sort.
    if (round % 4 == 3) values[rng() % n] = others[rng() % std::size(others)];
    std::vector<Value> expected = values;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Value& a, const Value& b) { return sort_cmp_values(a, b) < 0; });
    sort_values(values);
    for (std::size_t i = 0; i < n; ++i) {
      // A check by the order would accept two equal values in swapped places, which is just what a
      // sort that is not stable would produce.
      ASSERT_TRUE(Value::identical(values[i], expected[i]))
          << round << " at " << i << ": " << values[i].debug_string() << " vs " << expected[i].debug_string();
    }
  }
}

// The key order of value-ordered trees is one too, over keys that decode and
// keys that do not.
TEST(ValueOrderTest, TreeKeyOrderIsAStrictWeakOrderIncludingDamagedKeys) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(seed);
  MixedValues gen(seed);
  std::mt19937_64 rng(seed);
  std::vector<std::string> keys;
  for (int i = 0; i < 400; ++i) {
    ByteBuf out;
    // Starting at depth 1 allows only one level of list or map inside a key. A key holds zero to
    // two encoded values.
    for (std::uint64_t n = rng() % 3; n > 0; --n) encode_value(out, gen.next(1));
    // Each key ends in eight bytes that are 0 or 1, so keys with the same values often differ only
    // in this tail.
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(rng() % 2));
    std::string k(key_text(out));
    switch (rng() % 8) {
      // Of eight equally likely outcomes two do damage. The insert position may be anywhere from
      // the front to just past the end, so the extra byte can fall inside a value, between values
      // or in the tail.
      case 0: k.insert(rng() % (k.size() + 1), 1, static_cast<char>(0xf0 + rng() % 16)); break;  // a bad tag
      // The key has at least its eight tail bytes here and the new size is at most 8, so this cuts
      // and does not pad.
      case 1: k.resize(rng() % 9); break;                                                        // too short
      default: break;
    }
    keys.push_back(std::move(k));
  }
  auto c = [](const std::string& a, const std::string& b) {
    return sign(compare_tree_keys(TreeKeyOrder::EncodedValues, key_bytes(a), key_bytes(b)));
  };
  for (int i = 0; i < 100000; ++i) {
    const std::string& a = keys[rng() % keys.size()];
    const std::string& b = keys[rng() % keys.size()];
    const std::string& d = keys[rng() % keys.size()];
    ASSERT_EQ(c(a, a), 0);
    ASSERT_EQ(c(a, b), -c(b, a));
    const int ab = c(a, b);
    const int bd = c(b, d);
    // The same two laws as for values; here they must also hold when one key decodes and another
    // does not.
    if (ab == bd) {
      ASSERT_EQ(c(a, d), ab);
    }
    if (ab * bd == 0 && ab + bd != 0) {
      ASSERT_EQ(c(a, d), ab + bd);
    }
  }
  std::sort(keys.begin(), keys.end(), TreeKeyLess{TreeKeyOrder::EncodedValues});
  for (std::size_t i = 1; i < keys.size(); ++i) ASSERT_LE(c(keys[i - 1], keys[i]), 0);
}

}  // namespace
}  // namespace qdb
