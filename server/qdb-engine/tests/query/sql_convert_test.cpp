// CAST and the value conversions of SQL: each case the value, the type as
// the compiler passes it and the result's display text or the error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/sql/sql_convert.h"
#include "table/table_value.h"
#include "value/decimal/decimal.h"
#include "value/table_schema.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Runs SQL casts and the smaller conversion helpers on literal values and compares the outcome as
// text. cast() lays out the arguments as sql_cast() expects them and folds value and error into
// one string, so tables of successes and failures can be checked by the same comparison. The
// helpers for texts, arity and single arguments are called directly, and shape() plays the part of
// cast() for FROM values. Each test builds its own values and shares no state with the others.
Value str(std::string_view s) { return Value::string(s); }

// The argument order is value, type name, then the type's numbers, so a cast to DECIMAL {3, 1}
// passes four arguments. The type name in front of the result keeps INTEGER 42 from passing for
// STRING 42.
std::string cast(const Value& v, std::string_view type, std::vector<std::int64_t> nums = {}) {
  std::vector<Value> args{v, str(type)};
  for (std::int64_t n : nums) args.push_back(Value::integer(n));
  auto r = sql_cast(args);
  if (!r) return "error: " + r.error().text();
  return std::string(sql_type_name(*r)) + " " + (r->is(Value::Kind::String) ? std::string(r->as_string()) : r->to_text());
}

// The parse result is dereferenced unchecked, so the text must be a valid decimal.
Value decimal(std::string_view text) { return Value::decimal(*DecimalVal::parse(text)); }

TEST(SqlCast, Conversions) {
  // nums holds the numbers in the type's parentheses and is empty for a bare type. want is the
  // whole result in the first table, but only the part after the common error prefix in the
  // second.
  struct Case {
    Value value;
    std::string_view type;
    std::vector<std::int64_t> nums;
    std::string_view want;
  };
  const std::string failed = "error: Quarvel.ClientError.Statement.SqlCastFailed: cannot cast ";
  // Casts to INTEGER cut toward zero (12.7 gives 12, -7.9 gives -7), while casts to a DECIMAL
  // scale round halves away from zero (1.25 gives 1.3, -1.25 gives -1.3). Lengths count
  // characters: CHAR(2) keeps two of three two-byte letters, four bytes in all.
  const Case cases[] = {
      {Value::null(), "INTEGER", {}, "NULL null"},
      {Value::null(), "LIST", {}, "NULL null"},
      {str(" 42 "), "INTEGER", {}, "INTEGER 42"},
      {str("12.7"), "INT", {}, "INTEGER 12"},
      {str("-12.7"), "BIGINT", {}, "INTEGER -12"},
      {str("1e3"), "INTEGER", {}, "INTEGER 1000"},
      {Value::float64(9.1e18), "INTEGER", {}, "INTEGER 9100000000000000000"},
      {Value::boolean(true), "INTEGER", {}, "INTEGER 1"},
      {decimal("-7.9"), "INTEGER", {}, "INTEGER -7"},
      {str(" 1e3 "), "FLOAT", {}, "FLOAT 1000"},
      {str("\u00a02.5\u2003"), "DOUBLE PRECISION", {}, "FLOAT 2.5"},
      {Value::integer(3), "REAL", {}, "FLOAT 3"},
      {str("1.25"), "DECIMAL", {3, 1}, "DECIMAL 1.3"},
      {str("-1.25"), "NUMERIC", {3, 1}, "DECIMAL -1.3"},
      {Value::integer(5), "DECIMAL", {5, 2}, "DECIMAL 5.00"},
      {str("Yes"), "BOOLEAN", {}, "BOOLEAN true"},
      {str(" OFF "), "BOOL", {}, "BOOLEAN false"},
      {Value::float64(0.0), "BOOLEAN", {}, "BOOLEAN false"},
      {Value::integer(-2), "BOOLEAN", {}, "BOOLEAN true"},
      {Value::float64(1.0), "VARCHAR", {}, "STRING 1"},
      {Value::boolean(true), "STRING", {}, "STRING true"},
      {str("abcdef"), "VARCHAR", {3}, "STRING abc"},
      {str("\xc3\xa9\xc3\xa9\xc3\xa9"), "CHAR", {2}, "STRING \xc3\xa9\xc3\xa9"},
      {Value::list({Value::integer(1)}), "LIST", {}, "LIST [1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(cast(c.value, c.type, c.nums), c.want) << c.value.to_text() << " " << c.type;

  // DECIMAL(3, 1) leaves two digits before the point, so 123.4 does not fit. The string 2 is no
  // BOOLEAN word, although the integer -2 casts to true above.
  const Case failures[] = {
      {str("abc"), "INTEGER", {}, "STRING abc to INTEGER"},
      {Value::float64(9.21e18), "INTEGER", {}, "FLOAT 9210000000000000000 to INTEGER"},
      {str("0x10"), "FLOAT", {}, "STRING 0x10 to FLOAT"},
      {str("1,5"), "FLOAT", {}, "STRING 1,5 to FLOAT"},
      {Value::boolean(true), "DECIMAL", {5, 2}, "BOOLEAN true to DECIMAL(5, 2)"},
      {str("123.4"), "DECIMAL", {3, 1}, "STRING 123.4 to DECIMAL(3, 1)"},
      {str("2"), "BOOLEAN", {}, "STRING 2 to BOOLEAN"},
      {decimal("1"), "BOOLEAN", {}, "DECIMAL 1 to BOOLEAN"},
      {Value::integer(1), "LIST", {}, "INTEGER 1 to LIST"},
      {str("x"), "BYTES", {}, "STRING x to BYTES"},
      {decimal("99999999999999999999"), "INTEGER", {}, "DECIMAL 99999999999999999999 to INTEGER"},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(cast(c.value, c.type, c.nums), failed + std::string(c.want)) << c.value.to_text() << " " << c.type;
  }
  // This error lacks the SqlCastFailed prefix, so it cannot be a row of the failures table.
  EXPECT_EQ(cast(Value::integer(1), "WIDGET"),
            "error: unknown column type WIDGET; use INTEGER, FLOAT, DECIMAL(p, s), BOOLEAN, STRING, "
            "VARCHAR(n), BYTES, DATE, TIME, ZONED TIME, TIMESTAMP, DATETIME, DURATION, POINT, LIST or MAP");
  // Called directly because cast() always supplies a type.
  auto missing = sql_cast(std::vector<Value>{Value::integer(1)});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "cast(): missing type");
}

TEST(SqlConvert, TextsNamesAndArgumentChecks) {
  // NULL yields no text at all rather than the word null, so callers must test the optional before
  // reading it.
  EXPECT_EQ(sql_value_text(Value::null()), std::nullopt);
  EXPECT_EQ(*sql_value_text(Value::float64(1e21)), "1000000000000000000000");
  EXPECT_EQ(*sql_value_text(Value::float64(0.1)), "0.1");
  EXPECT_EQ(*sql_value_text(decimal("0.050")), "0.050");
  EXPECT_EQ(sql_type_name(Value::date(DateVal{0})), "DATE");

  // The message follows the bounds: a range for 1 to 3, a single number when both are equal, and
  // "at least" when the upper bound is absent.
  auto arity = sql_check_arity("f", 4, 1, 3);
  ASSERT_FALSE(arity);
  EXPECT_EQ(arity.error().text(), "f(): takes 1 to 3 argument(s), got 4");
  EXPECT_EQ(sql_check_arity("g", 0, 2, 2).error().text(), "g(): takes 2 argument(s), got 0");
  EXPECT_EQ(sql_check_arity("h", 1, 2, std::nullopt).error().text(), "h(): takes at least 2 argument(s), got 1");
  EXPECT_TRUE(sql_check_arity("h", 9, 2, std::nullopt));

  // The first star unwraps the result, the second what it holds. Numbers are accepted as text, but
  // the string 1 is not accepted as a number.
  EXPECT_EQ(**sql_text_arg("f", Value::integer(12)), "12");
  EXPECT_EQ(sql_text_arg("f", Value::date(DateVal{0})).error().text(), "f(): expects a string, not a DATE");
  EXPECT_EQ(**sql_number_arg("f", decimal("2.5")), 2.5);
  EXPECT_EQ(sql_number_arg("f", str("1")).error().text(), "f(): expects a number, not a STRING");

  // The limits are exact: INT64_MIN parses, one above INT64_MAX gives nullopt instead of wrapping.
  // Unlike a cast, which accepts " 42 ", this parser refuses surrounding space.
  const std::pair<std::string_view, std::optional<std::int64_t>> ints[] = {
      {"12", 12}, {"+7", 7}, {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt},
      {"", std::nullopt}, {"-", std::nullopt}, {" 1", std::nullopt}, {"1.0", std::nullopt}};
  for (const auto& [t, want] : ints) EXPECT_EQ(parse_integer_text(t), want) << t;
}

std::string shape(const Value& v) {
  auto r = sql_rows_source(v, nullptr);
  return r ? debug_string(*r) : "error: " + r.error().text();
}

TEST(SqlRowsSource, ShapesOfFromValues) {
  // The keys go in as b, a and are expected as a, b, so the shape does not follow insertion order.
  // The integer after the map is tolerated, whereas a list holding just an integer is an error.
  std::vector<MapEntry> first;
  first.push_back(MapEntry{"b", Value::integer(1)});
  first.push_back(MapEntry{"a", Value::integer(2)});
  const Value rows = Value::list({Value::map(ValueMap(std::move(first))), Value::integer(3)});
  EXPECT_EQ(shape(Value::null()), "Unknown");
  EXPECT_EQ(shape(Value::list({})), "Unknown");
  EXPECT_EQ(shape(rows), "Keys([\"a\", \"b\"])");
  EXPECT_EQ(shape(Value::list({Value::integer(1)})),
            "error: SQL: FROM needs a table or a list of maps, but the list holds INTEGER");
  EXPECT_EQ(shape(str("t")), "error: SQL: FROM needs a table or a list of maps, not STRING");

  // The key is column index 0, _row, and the expected shape leaves that column out.
  auto schema = std::make_shared<TableSchema>();
  schema->columns.push_back(Column{"_row", ColumnType::of(ColumnType::Kind::Integer), false, std::nullopt});
  schema->columns.push_back(Column{"qty", ColumnType::of(ColumnType::Kind::Integer), false, std::nullopt});
  schema->key = {0};
  EXPECT_EQ(shape(Value::table(TableVal{DefinedTable{schema}})), "Table(None, [\"qty\"])");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
