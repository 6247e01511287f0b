/*
 * Runs compare_values over a table of value pairs and checks the sign of each result. Each pair is
 * compared in both directions, so a row also tests that swapping the operands flips the sign. An
 * expected 0 means the two rank as equivalent, which is looser than being identical.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "index/value_order.h"

namespace qdb {
namespace {

// A std::weak_ordering compares only with a literal 0; as an int it can be negated and printed
// when a check fails.
int sign(std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

Value list(std::vector<Value> v) { return Value::list(std::move(v)); }
Value map(std::vector<MapEntry> e) { return Value::map(ValueMap(std::move(e))); }

TEST(ValueOrderTest, Cases) {
  struct Case {
    Value a, b;
    int expected;
  };
  const double nan = std::nan("");
  // Several rows form chains: [1, 2] < [1, 2, 0] < [1, 3] shows that a prefix sorts first but a
  // larger element outweighs length, and {a: 1} < {a: 1, b: 0} < {b: 0} does the same for maps.
  // NaN ties with the number it meets, alone or as a point's coordinate, and two tables of
  // different types tie as well.
  const Case cases[] = {
      {Value::integer(1), Value::float64(1.0), 0},
      {Value::float64(nan), Value::integer(5), 0},
      {Value::decimal(DecimalVal{150, 2}), Value::integer(1), 1},
      {Value::decimal(DecimalVal{150, 2}), Value::decimal(DecimalVal{15, 1}), 0},
      {Value::decimal(DecimalVal{1, 1}), Value::float64(0.1), 0},  // through the shortest text
      {Value::decimal(DecimalVal{1, 0}), Value::float64(1e300), -1},
      {Value::float64(-0.0), Value::float64(0.0), 0},
      {Value::integer(-1), Value::integer(1), -1},
      {Value(), Value::boolean(false), -1},
      {Value::boolean(false), Value::boolean(true), -1},
      {Value::integer(1000), Value::string(""), -1},
      {Value::string("b"), Value::string("ab"), 1},
      {Value::string("ab"), Value::string("abc"), -1},
      {Value::string("zz"), Value::bytes(std::vector<std::uint8_t>{0}), -1},
      {list({Value::integer(1), Value::integer(2)}), list({Value::integer(1), Value::integer(2), Value::integer(0)}), -1},
      {list({Value::integer(1), Value::integer(2), Value::integer(0)}), list({Value::integer(1), Value::integer(3)}), -1},
      {map({{"a", Value::integer(1)}}), map({{"a", Value::integer(1)}, {"b", Value::integer(0)}}), -1},
      {map({{"a", Value::integer(1)}, {"b", Value::integer(0)}}), map({{"b", Value::integer(0)}}), -1},
      {Value::point({7203, {1, 2}}), Value::point({7203, {1, 2, 0}}), -1},
      {Value::point({7203, {nan, 2}}), Value::point({7203, {1, 2}}), 0},
      {Value::time(TimeVal{10LL * 3600 * 1000000000, 0}), Value::time(TimeVal{11LL * 3600 * 1000000000, 3600}), -1},
      {Value::duration(DurationVal{1, 0, 0, 0}), Value::duration(DurationVal{0, 400, 0, 0}), 1},
      {Value::duration(DurationVal{}), Value::spatial(SpatialValue{}), -1},
      {Value::table(TableVal{TableVal::OfType{"a"}}), Value::table(TableVal{TableVal::OfType{"b"}}), 0},
      {Value::datetime(DateTimeVal{5, 0, 0, std::nullopt}), Value::date(DateVal{0}), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(compare_values(c.a, c.b)), c.expected) << c.a.debug_string() << " vs " << c.b.debug_string();
    // For a tie -c.expected is still 0, so equivalence has to hold both ways.
    EXPECT_EQ(sign(compare_values(c.b, c.a)), -c.expected) << c.b.debug_string() << " vs " << c.a.debug_string();
  }
}

}  // namespace
}  // namespace qdb
