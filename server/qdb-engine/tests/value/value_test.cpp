/*
 * Checks the in-memory Value: how copies share or duplicate their payload, and what its equality,
 * hash, map, distance, size and naming functions return. Lists and strings are counted references,
 * which the tests watch through share_count(), while points and large decimals are duplicated by
 * each copy. Equality here is structural, not numeric, and hashing must agree with it for values
 * to work as keys of an unordered set.
 */
#include "value/value.h"

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <thread>
#include <unordered_set>

#include <gtest/gtest.h>

#include "value/table_schema.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

Value str(std::string_view s) { return Value::string(s); }
Value list(std::vector<Value> v) { return Value::list(std::move(v)); }
Value point(std::int32_t srid, std::vector<double> c) { return Value::point(GeoPoint{srid, std::move(c)}); }

TEST(Value, CopySharesThePayloadAndOutlivesItsSource) {
  auto original = std::make_unique<Value>(list({str("alpha"), Value::integer(2)}));
  Value copy = *original;
  EXPECT_EQ(copy.share_count(), 2u);
  EXPECT_EQ(copy.as_list().data(), original->as_list().data());  // same payload, not a copy
  // Destroying the source drops one reference and must not free the list, which the copy still
  // reads below.
  original.reset();
  EXPECT_EQ(copy.share_count(), 1u);
  ASSERT_EQ(copy.as_list().size(), 2u);
  EXPECT_EQ(copy.as_list()[0].as_string(), "alpha");
}

TEST(Value, OwnedRecordsAreDuplicated) {
  // A decimal is kept in the value while its coefficient fits 64 bits, in a
  // record of its own beyond; copies are equal either way (and the
  // sanitizer build sees each record freed once).
  const __int128 big = static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 1;
  for (const DecimalVal& v : {DecimalVal{12345, 2}, DecimalVal{big - 1, 0}, DecimalVal{-big, 5}, DecimalVal{big, 0},
                              DecimalVal{-big - 1, 38}}) {
    const Value d = Value::decimal(v);
    Value copy = d;
    EXPECT_EQ(copy.as_decimal(), v);
    EXPECT_EQ(d.as_decimal(), v);
    Value moved = std::move(copy);
    // Assigns back into the value just moved from, which must accept a new payload, while moved
    // keeps its own record.
    copy = moved;
    EXPECT_EQ(copy.as_decimal(), v);
  }
  const Value p = point(7203, {1.5, 2});
  Value pc = p;
  // Points have no shared payload. Both are alive here, so different addresses mean two separate
  // arrays.
  EXPECT_NE(pc.as_point().coords.data(), p.as_point().coords.data());
  EXPECT_EQ(pc.as_point().coords, p.as_point().coords);
}

TEST(Value, AssignmentAndMoveReleaseExactlyOnce) {
  Value a = str("one");
  Value b = str("two");
  Value keep = b;
  a = b;  // "one" freed, "two" shared three ways
  EXPECT_EQ(keep.share_count(), 3u);
  a = std::move(b);  // a gives up its reference, takes b's
  EXPECT_TRUE(b.is_null());
  EXPECT_EQ(keep.share_count(), 2u);
  a = a;  // self-assignment keeps the payload
  EXPECT_EQ(a.as_string(), "two");
  // Replaces a value with one of another kind, so the old payload has to be released as a duration
  // before the datetime takes its place.
  Value owned = Value::duration(DurationVal{1, 2, 3, 4});
  owned = Value::datetime(DateTimeVal{5, 6, 7, std::nullopt});
  EXPECT_EQ(owned.as_datetime().offset_seconds, 7);
}

TEST(Value, InlineKindsRoundTrip) {
  EXPECT_EQ(Value::time(TimeVal{123, -3600}).as_time(), (TimeVal{123, -3600}));
  EXPECT_EQ(Value::local_datetime(LocalDateTimeVal{-5, 999999999}).as_local_datetime(),
            (LocalDateTimeVal{-5, 999999999}));
  EXPECT_EQ(Value::date(DateVal{-719528}).as_date().days, -719528);
  EXPECT_EQ(Value::integer(std::numeric_limits<std::int64_t>::min()).as_int(), std::numeric_limits<std::int64_t>::min());
}

// The estimate is a fixed sum: 24 for each list item or map entry, plus the characters of strings
// and keys. Two empty strings give 48, and {"ab": 1} gives 24 + 2 = 26. A point counts 64 with two
// coordinates or three, and a small decimal counts 0.
TEST(Value, HeapSizeEstimate) {
  EXPECT_EQ(value_heap_size(list({str(""), str("")})), 48u);
  EXPECT_EQ(value_heap_size(Value::map(ValueMap({{"ab", Value::integer(1)}}))), 26u);
  EXPECT_EQ(value_heap_size(point(4326, {1, 2})), 64u);
  EXPECT_EQ(value_heap_size(point(9157, {1, 2, 3})), 64u);
  EXPECT_EQ(value_heap_size(str("hello")), 5u);
  EXPECT_EQ(value_heap_size(Value::decimal(DecimalVal{1, 0})), 0u);
  EXPECT_EQ(value_heap_size(list({list({str("abc")})})), 24u + 24u + 3u);
}

TEST(Value, StorageTest) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Value table = Value::table(TableVal{TableVal::Stored{17, 1}});
  struct Case {
    Value v;
    bool nan_free;
  };
  // More than NaN is tested: a table passes alone but fails inside a list or a map. NaN is found
  // at any depth, including in a point's coordinates.
  const Case cases[] = {
      {Value::float64(nan), false},
      {Value::float64(1.0), true},
      {list({}), true},
      {list({list({Value::float64(nan)})}), false},
      {list({table}), false},
      {table, true},
      {Value::map(ValueMap({{"p", point(7203, {1, nan})}})), false},
      {Value::map(ValueMap({{"t", table}})), false},
      {Value::map(ValueMap({{"p", point(7203, {1, 2})}})), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.is_nan_free(), c.nan_free) << kind_name(c.v.kind());
}

TEST(Value, PointDistance) {
  const auto geo = [](double lon, double lat) { return GeoPoint{4326, {lon, lat}}; };
  // One degree is pi / 180 of the radius, or pi / 360 of the diameter, hence 12756274 * pi / 360,
  // about 111319.49. Longitude comes first in the coordinates.
  EXPECT_NEAR(*point_distance(geo(0, 0), geo(0, 1)), 12756274.0 * std::numbers::pi / 360, 1e-6);
  EXPECT_NEAR(*point_distance(geo(0, 0), geo(0, 1)), 111319.49, 0.01);
  EXPECT_FALSE(point_distance(geo(0, 0), GeoPoint{7203, {0, 0}}));
  // A flat point and one with height can be compared, and the 100 is left out: 3 and 4 give 5.
  // With height on both sides, 2, 3 and 6 give the root of 49, which is 7.
  EXPECT_DOUBLE_EQ(*point_distance(GeoPoint{7203, {0, 0}}, GeoPoint{9157, {3, 4, 100}}), 5.0);
  EXPECT_DOUBLE_EQ(*point_distance(GeoPoint{9157, {0, 0, 0}}, GeoPoint{9157, {2, 3, 6}}), 7.0);
  // Height counts only when both points have one.
  EXPECT_DOUBLE_EQ(*point_distance(GeoPoint{4979, {0, 0, 0}}, GeoPoint{4979, {0, 0, 30}}), 30.0);
  EXPECT_DOUBLE_EQ(*point_distance(GeoPoint{4979, {0, 0, 0}}, GeoPoint{4326, {0, 0}}), 0.0);
  // A decoded point short of coordinates has no great-circle distance.
  EXPECT_FALSE(point_distance(GeoPoint{4326, {1}}, geo(0, 0)));
  // Antipodes: the sine of the half-angle rounds past 1 and must be clamped.
  EXPECT_FALSE(std::isnan(*point_distance(geo(0, 0), geo(180, 0))));
}

// Keys sort by byte, so "B" (0x42) comes before "a" (0x61). The second "a" replaces the first,
// leaving three entries from four.
TEST(Value, MapKeepsKeysSortedAndUnique) {
  const ValueMap m({{"b", Value::integer(1)}, {"a", Value::integer(2)}, {"B", Value::integer(3)},
                    {"a", Value::integer(4)}});
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.entries()[0].key, "B");
  EXPECT_EQ(m.entries()[1].key, "a");
  EXPECT_EQ(m.entries()[2].key, "b");
  EXPECT_EQ(m.find("a")->as_int(), 4);
  EXPECT_EQ(m.find("c"), nullptr);
}

TEST(Value, StructuralEqualityAndHashAgree) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value a, b;
    bool equal;
  };
  // Kind matters, so integer 1 differs from float 1.0. Floats go against numeric rules: NaN equals
  // itself and the two zeros differ. Decimals compare by amount, so 1.5 equals 1.50. The lists
  // ("ab", "c") and ("a", "bc") hold the same letters but split them differently.
  const Case cases[] = {
      {Value::integer(1), Value::float64(1.0), false},
      {Value::float64(0.0), Value::float64(-0.0), false},
      {Value::float64(nan), Value::float64(nan), true},
      {Value::decimal(DecimalVal{15, 1}), Value::decimal(DecimalVal{150, 2}), true},
      {Value::decimal(DecimalVal{15, 1}), Value::decimal(DecimalVal{151, 2}), false},
      {list({str("a"), Value::null()}), list({str("a"), Value::null()}), true},
      {list({str("ab"), str("c")}), list({str("a"), str("bc")}), false},
      {Value::map(ValueMap({{"k", Value::integer(1)}})), Value::map(ValueMap({{"k", Value::integer(1)}})), true},
      {point(7203, {1, 2}), point(7203, {1, 2}), true},
      {point(7203, {1, 2}), point(4326, {1, 2}), false},
      {Value::time(TimeVal{1, 60}), Value::time(TimeVal{1, 0}), false},
      {Value::null(), Value::null(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value::identical(c.a, c.b), c.equal) << kind_name(c.a.kind());
    // Only equal pairs must share a hash; unequal ones may collide, so nothing is asserted for
    // them.
    if (c.equal) {
      EXPECT_EQ(hash_value(c.a, 99), hash_value(c.b, 99)) << kind_name(c.a.kind());
    }
  }
  std::unordered_set<Value, ValueHash, ValueEq> set;
  set.insert(Value::integer(1));
  set.insert(Value::float64(1.0));
  set.insert(Value::integer(1));
  EXPECT_EQ(set.size(), 2u);
}

TEST(Value, ValuesCrossThreadsSafely) {
  const Value shared = list({str("x"), str("y")});
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each pass takes and drops one reference. If the counter were not atomic, updates from four
    // threads would be lost and the final count would drift from 1.
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        Value c = shared;
        EXPECT_EQ(c.as_list().size(), 2u);
      }
    });
  }
  // Destroying a jthread joins it, so all the copies are gone before the count is read.
  threads.clear();
  EXPECT_EQ(shared.share_count(), 1u);
}

// A spatial value is named by its domain, and a default one is GEOMETRY. value_kind_name takes a
// value and gives upper-case names, while kind_name takes the Kind and gives the enumerator's
// spelling.
TEST(Value, KindNames) {
  EXPECT_STREQ(value_kind_name(Value::spatial(SpatialValue{SpatialDomain::Geography, 4326, 2, {}})), "GEOGRAPHY");
  EXPECT_STREQ(value_kind_name(Value::spatial(SpatialValue{})), "GEOMETRY");
  EXPECT_STREQ(value_kind_name(Value::local_time({})), "LOCALTIME");
  EXPECT_STREQ(value_kind_name(Value::boolean(true)), "BOOLEAN");
  EXPECT_STREQ(kind_name(Value::Kind::LocalDateTime), "LocalDateTime");
}

}  // namespace
}  // namespace qdb
