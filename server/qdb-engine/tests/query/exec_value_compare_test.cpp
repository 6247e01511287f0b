// Query equality, the partial order of comparisons, the total order of
// sorting, IN, and the kind names of messages.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "query/exec/value_compare.h"
#include "value/value_order.h"

namespace qdb::exec {
namespace QDB_FILE_LOCAL {

// Checks two comparison rules of the engine against each other's territory: query comparison,
// where values may be unequal to themselves or incomparable, and sorting, where any mix of kinds
// needs a definite place. The short builders make the values that tables of expected results and a
// random generator feed to both. The query side runs pair by pair through a table of cases, then
// covers list membership and kind names. The sort side goes through one less-than adapter, first
// on hand-ordered groups, then on random nested values tested for the properties std::sort relies
// on.
Value iv(std::int64_t i) { return Value::integer(i); }
Value fv(double f) { return Value::float64(f); }
Value sv(std::string_view s) { return Value::string(s); }
// The text has to be a valid decimal, because the parse result is dereferenced without a test.
Value dv(std::string_view text) { return Value::decimal(*DecimalVal::parse(text)); }
Value pt(std::int32_t srid, std::vector<double> c) { return Value::point(GeoPoint{srid, std::move(c)}); }
Value list(std::vector<Value> v) { return Value::list(std::move(v)); }
Value map(std::vector<MapEntry> e) { return Value::map(ValueMap(std::move(e))); }
Value dt(std::int64_t epoch, std::int32_t offset) { return Value::datetime(DateTimeVal{epoch, 0, offset, {}}); }
Value dur(std::int64_t months, std::int64_t days, std::int64_t seconds) {
  return Value::duration(DurationVal{months, days, seconds, 0});
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// equal: values_equal; order: "<", "=", ">" or "?" (incomparable).
struct Case {
  const char* what;
  Value a;
  Value b;
  // Independent of order: two nulls are equal here yet incomparable, while one instant at two
  // offsets is unequal yet ordered '='.
  bool equal;
  char order;
};

// The unordered case has to come first: an unordered result is neither below nor above zero, so
// the second line alone would report it as '='.
char order_char(std::partial_ordering o) {
  if (o == std::partial_ordering::unordered) return '?';
  return o < 0 ? '<' : o > 0 ? '>' : '=';
}

TEST(ValueCompareTest, EqualityAndOrderFollowTheQueryRules) {
  // Some rows worked out: 9007199254740993 is 2^53 + 1, which a double cannot hold, so as a float
  // it becomes 2^53 and equals the other side. The two times are 36000 - 7200 and 32400 - 3600
  // seconds, both 28800 in UTC, hence '=' although the offsets keep them unequal. Durations
  // compare months, then days, then seconds without converting, so one day is above 172800
  // seconds.
  const Case cases[] = {
      {"int float", iv(1), fv(1.0), true, '='},
      {"int below float", iv(1), fv(1.5), false, '<'},
      {"nan", fv(kNaN), fv(kNaN), false, '?'},
      {"nan against a number", fv(kNaN), iv(1), false, '?'},
      {"int to nearest float", iv(9007199254740993), fv(9007199254740992.0), true, '='},
      {"decimal float through the float's text", dv("0.1"), fv(0.1), true, '='},
      {"decimal int", dv("1.00"), iv(1), true, '='},
      {"decimal below int", iv(2), dv("2.5"), false, '<'},
      {"decimal nan", dv("1"), fv(kNaN), false, '?'},
      {"decimal infinity", dv("99999999999999999999999999999999999999"), fv(kInf), false, '<'},
      {"bytewise strings", sv("B"), sv("a"), false, '<'},
      {"prefix string", sv("ab"), sv("abc"), false, '<'},
      {"booleans", Value::boolean(false), Value::boolean(true), false, '<'},
      {"lists by element", list({iv(1), iv(2)}), list({iv(1), fv(2.0)}), true, '?'},
      {"lists of other length", list({iv(1)}), list({iv(1), iv(2)}), false, '?'},
      {"null in a list", list({Value()}), list({iv(1)}), false, '?'},
      {"null entries are equal", map({{"k", Value()}}), map({{"k", Value()}}), true, '?'},
      {"maps by key", map({{"a", iv(1)}, {"b", iv(2)}}), map({{"b", iv(2)}, {"a", iv(1)}}), true, '?'},
      {"maps of other size", map({{"a", iv(1)}}), map({{"a", iv(1)}, {"b", Value()}}), false, '?'},
      {"points of one srid", pt(7203, {1, 2}), pt(7203, {1, 3}), false, '<'},
      {"points of two srids", pt(4326, {1, 2}), pt(7203, {1, 2}), false, '?'},
      {"point with nan", pt(7203, {kNaN, 2}), pt(7203, {kNaN, 2}), false, '?'},
      {"fewer coordinates first", pt(9157, {1, 2}), pt(9157, {1, 2, 3}), false, '<'},
      {"instant at two offsets", dt(28800, 7200), dt(28800, 0), false, '='},
      {"times at two offsets",
       Value::time(TimeVal{36000 * std::int64_t{1000000000}, 7200}),
       Value::time(TimeVal{32400 * std::int64_t{1000000000}, 3600}), false, '='},
      {"month above forty days", dur(1, 0, 0), dur(0, 40, 0), false, '>'},
      {"day above 48 hours", dur(0, 1, 0), dur(0, 0, 172800), false, '>'},
      {"null null", Value(), Value(), true, '?'},
      {"kinds apart", iv(1), sv("1"), false, '?'},
      {"table not even itself", Value::table(TableVal{TypedTable{"t"}}), Value::table(TableVal{TypedTable{"t"}}),
       false, '?'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exec::values_equal(c.a, c.b), c.equal) << c.what;
    // Equality has to be symmetric, which matters for mixed kinds, where each side may take a
    // different conversion path.
    EXPECT_EQ(exec::values_equal(c.b, c.a), c.equal) << c.what << " (swapped)";
    // Checked from a to b only, so the expected character reads left to right.
    EXPECT_EQ(order_char(order_cmp_values(c.a, c.b)), c.order) << c.what;
  }
}

TEST(ValueCompareTest, InIsThreeValued) {
  // A null on the left gives null even for an empty list, where any other value gives false.
  EXPECT_TRUE(eval_in(Value(), list({}))->is_null());
  EXPECT_EQ(*eval_in(iv(1), list({})), Value::boolean(false));
  // No element matches, but the null might have, so the answer is unknown rather than false.
  EXPECT_TRUE(eval_in(iv(1), list({iv(2), Value()}))->is_null());
  // A match decides the result even after a null was passed, and 1 matches 1.0 by query equality.
  EXPECT_EQ(*eval_in(iv(1), list({Value(), fv(1.0)})), Value::boolean(true));
  // A null right-hand side gives null; only a non-null value that is not a list is an error.
  EXPECT_TRUE(eval_in(iv(1), Value())->is_null());
  EXPECT_EQ(eval_in(iv(1), sv("abc")).error().to_string(),
            "query error: IN expects a list on the right-hand side, found STRING");
}

TEST(ValueCompareTest, KindNamesOfMessages) {
  EXPECT_STREQ(value_type_name(Value()), "NULL");
  EXPECT_STREQ(value_type_name(fv(1)), "FLOAT");
  EXPECT_STREQ(value_type_name(dur(0, 0, 0)), "DURATION");
  // Both spatial values are of one kind; the domain alone picks the name.
  EXPECT_STREQ(value_type_name(Value::spatial(SpatialValue{SpatialDomain::Geography, 4326, 2, {}})), "GEOGRAPHY");
  EXPECT_STREQ(value_type_name(Value::spatial(SpatialValue{SpatialDomain::Geometry, 0, 2, {}})), "GEOMETRY");
}

// Turns the three-way result into the strict less-than std::sort needs: equal values give false in
// both directions.
bool sorts_before(const Value& a, const Value& b) { return sort_cmp_values(a, b) < 0; }

// The sort groups that must come out in this order; the members of a group
// are equal in the sort.
std::vector<std::vector<Value>> mixed_groups() {
  // At 2^53 doubles start to skip odd integers. Sorting must compare exactly here: 2^53 + 1 gets a
  // group of its own between 2^53 and 2^53 + 2, though query equality takes it as equal to the
  // float 2^53. Rounding in the sort would make equivalence intransitive.
  constexpr std::int64_t k53 = std::int64_t{1} << 53;
  return {
      {fv(-kInf)},
      {fv(-0.0), fv(0.0), iv(0), dv("0.000")},
      {iv(k53 - 1), dv("9007199254740991"), fv(9007199254740991.0)},
      {iv(k53), fv(9007199254740992.0), dv("9007199254740992")},
      {iv(k53 + 1), dv("9007199254740993")},
      {fv(9007199254740994.0)},
      {fv(kInf)},
      {fv(kNaN)},
      {sv("x")},
      {list({iv(1)})},
      {list({iv(1), fv(kNaN)})},
      {pt(4326, {1, 2})},
      {pt(7203, {0, 0})},
      {pt(7203, {kInf, 0})},
      {pt(7203, {kNaN, 0})},
      {Value()},
  };
}

TEST(SortOrderTest, TheMixedListSortsDeterministically) {
  const auto groups = mixed_groups();
  std::vector<Value> all;
  for (const auto& g : groups) all.insert(all.end(), g.begin(), g.end());
  // A fixed seed, so the rounds draw the same random numbers on each run.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::shuffle(all.begin(), all.end(), rng);
    std::vector<Value> sorted = all;
    std::sort(sorted.begin(), sorted.end(), sorts_before);
    std::size_t at = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (std::size_t k = 0; k < groups[g].size(); ++k, ++at) {
        // Compared with the group's first member, not the exact value, since std::sort may leave
        // equal members in any order.
        EXPECT_TRUE(sort_cmp_values(sorted[at], groups[g][0]) == 0)
            << "round " << round << " position " << at << " holds " << sorted[at].debug_string();
      }
    }
  }
  // Nulls last; the kind order of sorting.
  std::vector<Value> kinds = {Value(), sv("x"), iv(2), Value::boolean(true), list({iv(1)}), fv(1.5)};
  std::sort(kinds.begin(), kinds.end(), sorts_before);
  EXPECT_EQ(Value::list(kinds).to_text(), "[true, 1.5, 2, \"x\", [1], null]");
}

// Values of every kind, with the troublesome numbers often.
Value random_value(std::mt19937_64& rng, int depth = 0) {
  constexpr std::int64_t k53 = std::int64_t{1} << 53;
  // From depth 3 on, only cases 0 to 11 can come up, so lists and maps stop nesting and the
  // recursion ends.
  switch (rng() % (depth > 2 ? 12 : 14)) {
    case 0: return Value();
    case 1: return Value::boolean(rng() % 2 == 0);
    // From 2^53 - 2 to 2^53 + 2, where integers and their float forms part.
    case 2: return iv(k53 - 2 + static_cast<std::int64_t>(rng() % 5));
    case 3: return iv(static_cast<std::int64_t>(rng() % 7) - 3);
    case 4: {
      const double pick[] = {kNaN, -kNaN, 0.0, -0.0, kInf, -kInf, 9007199254740992.0, 9007199254740994.0, 0.1, -1.5};
      return fv(pick[rng() % std::size(pick)]);
    }
    case 5: {
      const char* pick[] = {"0.1", "0.10", "-1.5", "9007199254740993", "9007199254740991", "0", "1e30"};
      return dv(pick[rng() % std::size(pick)]);
    }
    case 6: return sv(std::string(1 + rng() % 2, static_cast<char>('a' + rng() % 3)));
    case 7: return pt(rng() % 2 == 0 ? 4326 : 7203, {rng() % 3 == 0 ? kNaN : static_cast<double>(rng() % 3), 1.0});
    case 8: return dt(static_cast<std::int64_t>(rng() % 3), static_cast<std::int32_t>(rng() % 2) * 3600);
    case 9: return dur(0, static_cast<std::int64_t>(rng() % 3), static_cast<std::int64_t>(rng() % 3));
    case 10:
      return Value::time(TimeVal{static_cast<std::int64_t>(rng() % 3) * 3600'000'000'000,
                                 static_cast<std::int32_t>(rng() % 2) * 3600});
    // Never equal to itself in a query, yet the sort must not place it before itself.
    case 11: return Value::table(TableVal{TypedTable{"t"}});
    case 12: {
      std::vector<Value> items;
      for (std::size_t i = rng() % 3; i > 0; --i) items.push_back(random_value(rng, depth + 1));
      return list(std::move(items));
    }
    default: {
      std::vector<MapEntry> entries;
      for (std::size_t i = rng() % 3; i > 0; --i) {
        // Only two keys are possible, so maps often share keys, and one entry list may repeat a
        // key.
        entries.push_back({std::string(1, static_cast<char>('a' + rng() % 2)), random_value(rng, depth + 1)});
      }
      return map(std::move(entries));
    }
  }
}

TEST(SortOrderTest, TheSortOrderIsAStrictWeakOrderOverRandomMixes) {
  // Differs on each run; the failure messages print it so that the same values can be drawn again.
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  std::vector<Value> values;
  for (int i = 0; i < 300; ++i) values.push_back(random_value(rng));
  // Every triple: irreflexive, asymmetric, transitive, and equivalence
  // transitive too.
  for (const Value& a : values) {
    ASSERT_FALSE(sorts_before(a, a)) << seed << " " << a.debug_string();
    for (const Value& b : values) {
      const bool ab = sorts_before(a, b);
      ASSERT_FALSE(ab && sorts_before(b, a)) << seed << " " << a.debug_string() << " " << b.debug_string();
      // Twenty random picks of c for each pair: 300 * 300 * 20 = 1.8 million triples.
      for (std::size_t k = 0; k < 20; ++k) {
        const Value& c = values[rng() % values.size()];
        const bool bc = sorts_before(b, c);
        if (ab && bc) {
          ASSERT_TRUE(sorts_before(a, c)) << seed;
        }
        // Equivalent means neither sorts before the other.
        const bool a_eq_b = !ab && !sorts_before(b, a);
        const bool b_eq_c = !bc && !sorts_before(c, b);
        if (a_eq_b && b_eq_c) {
          ASSERT_TRUE(sort_cmp_values(a, c) == 0) << seed;
        }
      }
    }
  }
  // And std::sort over large mixes ends sorted (the sanitizer build checks
  // that it stays in bounds).
  for (int round = 0; round < 20; ++round) {
    std::vector<Value> mix;
    for (int i = 0; i < 2000; ++i) mix.push_back(random_value(rng));
    std::sort(mix.begin(), mix.end(), sorts_before);
    ASSERT_TRUE(std::is_sorted(mix.begin(), mix.end(), sorts_before)) << seed;
  }
}

}  // namespace
}  // namespace qdb::exec
