/*
 * Checks the property type parser against its renderer, and the rule that decides which values a
 * type admits. Texts are parsed, rendered in canonical form and parsed again, with refusals tested
 * in the same table. The acceptance checks build their types directly, so they do not depend on
 * parsing.
 */
#include "index/property_type.h"

#include <gtest/gtest.h>

#include "value/value.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

TEST(PropertyType, ReadsSynonymsAndRendersCanonically) {
  struct Case {
    std::string_view text;
    std::string_view name;  // empty: no type
  };
  const Case cases[] = {
      {"list < integer >", "LIST<INTEGER NOT NULL>"},
      {"Array<integer not null>", "LIST<INTEGER NOT NULL>"},
      {"timestamp   with   time zone", "ZONED DATETIME"},
      {"time without time zone", "LOCAL TIME"},
      {"varchar", "STRING"},
      {"numeric", "DECIMAL"},
      {"Signed Integer", "INTEGER"},
      {"TABLE", "TABLE"},
      {"table Orders", "TABLE Orders"},
      {"DATETIME", ""},
      {"TIME", ""},
      {"DOUBLE", ""},
      {"MAP", ""},
      {"NULL", ""},
      {"", ""},
      {"LIST<LIST<INTEGER>>", ""},
      {"LIST<TABLE orders>", ""},
      {"array < array<int> >", ""},
      {"LIST<table>", ""},
      {"list< local  datetime not null >", "LIST<LOCAL DATETIME NOT NULL>"},
      {"LIST<>", ""},
      {"LIST<INTEGER> NOT NULL", ""},
      {"LIST<INTEGER", ""},
      {"TABLE a b", ""},
      {"TABLE my-orders", ""},
  };
  for (const auto& c : cases) {
    const auto t = parse_property_type(c.text);
    // A refused text folds to the empty string, so one comparison covers both outcomes: "TIME"
    // gives no type and matches its empty name.
    EXPECT_EQ(t ? property_type_name(*t) : "", c.name) << c.text;
    // The canonical text reads back as the same type.
    if (t) {
      // Both sides are optionals, so a canonical text that failed to parse would also be caught
      // here.
      EXPECT_EQ(parse_property_type(property_type_name(*t)), t) << c.text;
    }
  }
}

// One nested list is already refused, so the depth of 100000 tests how the parser gets there: a
// call per level could exhaust the stack before any answer.
TEST(PropertyType, DeepListsAreRefusedWithoutRecursion) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "LIST<";
  text += "INTEGER";
  for (int i = 0; i < 100000; ++i) text += ">";
  EXPECT_FALSE(parse_property_type(text));
}

TEST(PropertyType, Accepts) {
  const auto ints = PropertyType::list(PropertyType::Kind::Integer);
  EXPECT_TRUE(property_type_accepts(ints, Value::list({})));
  EXPECT_TRUE(property_type_accepts(ints, Value::list({Value::integer(1)})));
  // One null element is enough to refuse the whole list, while the empty list above passes.
  EXPECT_FALSE(property_type_accepts(ints, Value::list({Value::integer(1), Value::null()})));
  EXPECT_FALSE(property_type_accepts(ints, Value::list({Value::float64(1)})));
  EXPECT_FALSE(property_type_accepts(PropertyType::scalar(PropertyType::Kind::Integer), Value::null()));
  EXPECT_TRUE(
      property_type_accepts(PropertyType::scalar(PropertyType::Kind::Point), Value::point(GeoPoint{4326, {1.0, 2.0}})));
  // Kinds are matched without widening: an integer is no Float here, just as 1.0 is no list
  // element for Integer above.
  EXPECT_FALSE(property_type_accepts(PropertyType::scalar(PropertyType::Kind::Float), Value::integer(1)));
  EXPECT_NE(PropertyType::table(), PropertyType::table("Orders"));
}

}  // namespace
}  // namespace qdb
