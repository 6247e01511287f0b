/*
 * Checks that cypher_literal turns a Value into the exact Cypher text expected for it, and that it
 * refuses values that have no such text. Each test walks a table: the first compares the whole
 * output string, the second requires the same query error from every entry. The input's
 * debug_string goes into the failure message, so the failing row can be found.
 */
#include "value/cypher_literal.h"

#include <limits>

#include <gtest/gtest.h>

namespace qdb {
namespace QDB_FILE_LOCAL {

// Floats keep a fraction or an exponent, so 1.0 does not come out as the integer 1. The table pins
// where plain digits give way to an exponent: 9999999999999998.0 and 0.0001 stay plain, 1e16 and
// 1e-5 do not. Map keys come out sorted, with a backtick inside a key doubled.
TEST(CypherLiteral, Forms) {
  struct Case {
    Value value;
    std::string_view literal;
  };
  const Case cases[] = {
      {Value::null(), "null"},
      {Value::boolean(false), "false"},
      {Value::integer(-5), "-5"},
      {Value::float64(1.0), "1.0"},
      {Value::float64(-0.0), "-0.0"},
      {Value::float64(0.0001), "0.0001"},
      {Value::float64(123.456), "123.456"},
      {Value::float64(9999999999999998.0), "9999999999999998.0"},
      {Value::float64(1e16), "1e16"},
      {Value::float64(1.5e20), "1.5e20"},
      {Value::float64(1e-5), "1e-5"},
      {Value::float64(-2.5e-7), "-2.5e-7"},
      {Value::float64(1e300), "1e300"},
      {Value::string("O'Brien"), R"('O\'Brien')"},
      {Value::string("a\\n"), R"('a\\n')"},
      {Value::string("t\tl\nr\r\"q\""), R"('t\tl\nr\r"q"')"},
      {Value::list({}), "[]"},
      {Value::map(ValueMap()), "{}"},
      {Value::list({Value::integer(1), Value::string("x")}), "[1,'x']"},
      {Value::map(ValueMap({{"b", Value::integer(1)}, {"a", Value::integer(2)}, {"c`d", Value::null()}})),
       "{`a`:2,`b`:1,`c``d`:null}"},
      {Value::point(GeoPoint{7203, {1.5, 2}}), "point({x: 1.5, y: 2, crs: 'cartesian'})"},
      {Value::date(DateVal{0}), "date('1970-01-01')"},
      {Value::local_time(LocalTimeVal{0}), "localtime('00:00:00')"},
      {Value::time(TimeVal{0, 3600}), "time('00:00:00+01:00')"},
      {Value::local_datetime(LocalDateTimeVal{0, 0}), "localdatetime('1970-01-01T00:00:00')"},
      {Value::datetime(DateTimeVal{0, 0, 0, std::nullopt}), "datetime('1970-01-01T00:00:00Z')"},
      {Value::duration(DurationVal{0, 1, 0, 0}), "duration('P1D')"},
      {Value::spatial(SpatialValue{SpatialDomain::Geography, 4326, 2, SharedBytes(std::string_view("\x01\xAB", 2))}),
       "spatial.fromWKBHex('01ab', {domain:'geography', srid:4326})"},
  };
  for (const auto& c : cases) {
    const auto r = cypher_literal(c.value);
    ASSERT_TRUE(r) << c.value.debug_string();
    EXPECT_EQ(*r, c.literal);
  }
}

TEST(CypherLiteral, RefusesWhatCannotReadBack) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::uint8_t raw[] = {1, 2};
  // One unsupported value inside a list, a map or a point's coordinates must fail the whole
  // conversion instead of yielding partial text.
  const Value refused[] = {
      Value::bytes(raw),
      Value::float64(std::numeric_limits<double>::quiet_NaN()),
      Value::float64(-inf),
      Value::table(TableVal{TableVal::Stored{1, 1}}),
      Value::list({Value::integer(1), Value::float64(std::numeric_limits<double>::quiet_NaN())}),
      Value::map(ValueMap({{"k", Value::list({Value::bytes(raw)})}})),
      Value::point(GeoPoint{7203, {inf, 0}}),
  };
  for (const auto& v : refused) {
    const auto r = cypher_literal(v);
    ASSERT_FALSE(r) << v.debug_string();
    EXPECT_EQ(r.error(), EngineError::query("Cypher export cannot represent bytes or non-finite numbers"));
  }
}

}  // namespace
}  // namespace qdb
