/*
 * Pins the byte form of index keys and the decisions a range walk takes from them. Keys and tree
 * names are rendered as text and compared with a golden file, while equality tests show which
 * values share a key. The size tests tie the computed key size to the length of real keys, and the
 * bound tests check whether a value is returned, passed over or ends the walk. The small builders
 * at the top keep the case tables readable; the tests share no state.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "golden_file.h"
#include "index/index_keys.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

Value i(std::int64_t v) { return Value::integer(v); }
// The value is coef divided by ten to the power of scale, so dec(250, 2) is 2.50.
Value dec(__int128 coef, std::uint8_t scale) { return Value::decimal(DecimalVal{coef, scale}); }
// The flag says whether the bound itself belongs to the range.
std::optional<Bound> incl(Value v) { return Bound{std::move(v), true}; }
std::optional<Bound> excl(Value v) { return Bound{std::move(v), false}; }

std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (std::uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// The key forms of every tree kind, pinned as hex lines.
TEST(IndexKeysTest, GoldenKeysOfEveryTreeKind) {
  struct Case {
    std::string what;
    ByteBuf key;
  };
  const std::vector<PropKeyId> keys{PropKeyId(7), PropKeyId(9)};
  const Value tuple[] = {i(1), dec(250, 2)};
  const Value nulls[] = {dec(250, 2), Value()};
  // Pairs of cases show where a decimal's scale is dropped and where it is kept: 1.50 becomes 1.5
  // in a hash key but stays 1.50 in a relationship key. Id 258 is 0x0102, so its bytes also reveal
  // their order.
  const Case cases[] = {
      {"hash Int 5 / 9", hash_tree_key(i(5), NodeId(9))},
      {"hash Decimal 1.50 / 1 (as 1.5)", hash_tree_key(dec(150, 2), NodeId(1))},
      {"hash Float -0.0 / 1", hash_tree_key(Value::float64(-0.0), NodeId(1))},
      {"hash String ab / 258", hash_tree_key(Value::string("ab"), NodeId(258))},
      {"hash List [1.50, 1] / 2", hash_tree_key(Value::list({dec(150, 2), i(1)}), NodeId(2))},
      {"range Int -1 / 1", range_tree_key(i(-1), NodeId(1))},
      {"range Decimal 0.00 / 3 (as 0)", range_tree_key(dec(0, 2), NodeId(3))},
      {"rel Decimal 1.50 / 1 (kept)", rel_tree_key(dec(150, 2), RelId(1))},
      {"rel Float 1.0 / 2", rel_tree_key(Value::float64(1.0), RelId(2))},
      {"composite [1, 2.50] / 7 (as 2.5)", composite_tree_key(tuple, NodeId(7))},
      {"composite [2.50, null] / 1", composite_tree_key(nulls, NodeId(1))},
      {"composite-range [1, 2.50] / 7 (kept)", composite_range_tree_key(tuple, NodeId(7))},
      {"element x at 0 / 5", element_tree_key(Value::string("x"), 0, NodeId(5))},
      {"element [1, 2] at 3 / 1", element_tree_key(Value::list({i(1), i(2)}), 3, NodeId(1))},
      {"element 7 at 4294967295 / 1", element_tree_key(i(7), 4294967295u, NodeId(1))},
  };
  std::string text;
  for (const Case& c : cases) text += c.what + ": " + hex(c.key) + "\n";
  for (const std::string& name :
       {hash_tree_name(LabelId(3), PropKeyId(7)), range_tree_name(LabelId(3), PropKeyId(7)),
        rel_tree_name(RelTypeId(2), PropKeyId(7)), element_tree_name(LabelId(3), PropKeyId(7)),
        composite_tree_name("composite", LabelId(3), keys), composite_tree_name("composite-range", LabelId(3), keys)}) {
    // Tree names share the golden text, so a renamed tree fails the test just as a changed key
    // byte does.
    text += "tree " + name + "\n";
  }
  testing::expect_golden("index_keys/keys.txt",
                         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(IndexKeysTest, NormalisationJoinsOnlyDecimalScales) {
  EXPECT_EQ(value_key(dec(150, 2)), value_key(dec(15, 1)));
  EXPECT_EQ(value_key(dec(0, 5)), value_key(dec(0, 0)));
  EXPECT_EQ(value_key(Value::map(ValueMap({{"a", dec(100, 2)}}))), value_key(Value::map(ValueMap({{"a", dec(1, 0)}}))));
  // Equal numbers of different types keep separate keys; only the scale of a decimal is levelled,
  // also inside lists and maps.
  EXPECT_NE(value_key(i(1)), value_key(Value::float64(1.0)));
  EXPECT_NE(value_key(Value::float64(-0.0)), value_key(Value::float64(0.0)));
  EXPECT_NE(value_key(dec(15, 1)), value_key(dec(15, 0)));
  const Value tuple[] = {dec(150, 2), i(1)};
  const Value normal[] = {dec(15, 1), i(1)};
  EXPECT_EQ(values_key(tuple), values_key(normal));
  // Trailing zeros go together with their scale: 1000 at scale 3 becomes 1 at scale 0.
  EXPECT_EQ(normalise_key_value(dec(1000, 3)).as_decimal(), (DecimalVal{1, 0}));
}

TEST(IndexKeysTest, KeySizesAreCountedAsTheTreesWouldStoreThem) {
  for (const Value& v : {i(-300), Value::float64(1.5), Value::string(std::string(200, 'x')), Value::boolean(true),
                         Value(), dec(150, 2), Value::list({dec(150, 2), Value::string("abc")})}) {
    const Value one[] = {v};
    // The flag asks for the size after normalisation, as hash keys have it; false measures the
    // value as given, as relationship keys store it. The id's bytes are part of both sizes.
    EXPECT_EQ(index_key_size(one, true), hash_tree_key(v, NodeId(1)).size()) << v.debug_string();
    EXPECT_EQ(index_key_size(one, false), rel_tree_key(v, RelId(1)).size()) << v.debug_string();
  }
  // The limit is inclusive: a key of exactly kMaxIndexKey bytes passes and one byte more is
  // refused.
  EXPECT_TRUE(check_index_key_size("hash:1:2", kMaxIndexKey));
  auto refused = check_index_key_size("hash:1:2", kMaxIndexKey + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Constraint);
}

TEST(IndexKeysTest, BoundChecks) {
  // From 2^53 on, doubles no longer hold each integer: 2^53 + 1 rounds to 2^53. The cases below
  // use that pair to tell exact from rounded comparison.
  const double kF2p53 = 9007199254740992.0;
  const std::int64_t k2p53 = std::int64_t{1} << 53;
  struct Case {
    Value v;
    std::optional<Bound> lo, hi;
    BoundCheck expected;
  };
  // Stop ends the walk, so it appears only for a value beyond the upper bound, such as 6 against
  // 5. A value equal to an excluded upper bound gives Skip, as 5.00 does against 5.0.
  const Case cases[] = {
      {i(5), incl(i(5)), incl(i(5)), BoundCheck::Inside},
      {Value::float64(5.0), excl(i(5)), std::nullopt, BoundCheck::Skip},
      {dec(500, 2), std::nullopt, excl(Value::float64(5.0)), BoundCheck::Skip},
      {i(6), std::nullopt, incl(i(5)), BoundCheck::Stop},
      {i(4), incl(i(5)), std::nullopt, BoundCheck::Skip},
      // Same nearest double, unequal exact values: inside either bound.
      {i(k2p53 + 1), excl(Value::float64(kF2p53)), excl(Value::float64(kF2p53)), BoundCheck::Inside},
      {Value::float64(kF2p53), incl(i(k2p53 + 1)), incl(i(k2p53 + 1)), BoundCheck::Inside},
      {i(k2p53 + 2), std::nullopt, incl(i(k2p53 + 1)), BoundCheck::Stop},
      // Other classes by the value order.
      {Value::string("a"), incl(i(10)), std::nullopt, BoundCheck::Inside},
      {Value::boolean(true), incl(i(10)), std::nullopt, BoundCheck::Skip},
      {Value::string("a"), std::nullopt, incl(i(10)), BoundCheck::Stop},
      {Value::list({i(2)}), incl(Value::list({i(1)})), excl(Value::list({i(2)})), BoundCheck::Skip},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_bounds(c.v, c.lo, c.hi), c.expected) << c.v.debug_string();
  }
  EXPECT_TRUE(range_is_empty(excl(i(7)), incl(i(7))));
  EXPECT_TRUE(range_is_empty(incl(i(7)), excl(Value::float64(7.0))));
  EXPECT_TRUE(range_is_empty(incl(i(8)), incl(i(7))));
  EXPECT_FALSE(range_is_empty(incl(i(7)), incl(dec(700, 2))));
  // The lower bound is larger by exact value, but both share the nearest double, for which
  // check_bounds answers Inside; calling the range empty would lose those values.
  EXPECT_FALSE(range_is_empty(incl(i(k2p53 + 1)), incl(Value::float64(kF2p53))));
  EXPECT_FALSE(range_is_empty(std::nullopt, excl(i(7))));
  // Walks for a numeric lower bound start just below its nearest double.
  EXPECT_EQ(scan_start_value(i(k2p53 + 1)).as_float(), std::nextafter(kF2p53, 0.0));
  // Nothing lies below negative infinity, so the start stays where it is.
  EXPECT_EQ(scan_start_value(Value::float64(-std::numeric_limits<double>::infinity())).as_float(),
            -std::numeric_limits<double>::infinity());
  EXPECT_EQ(scan_start_value(Value::string("a")).as_string(), "a");
}

}  // namespace
}  // namespace qdb
