/*
 * Checks how values become decimals and how typed columns accept, convert or refuse what is stored
 * in them. Each test walks a table of cases: decimal_function() on argument lists, render() on
 * column types, and check_typed_column_value() on pairs of type and value. The two tests that
 * yield values pass their results through outcome(), which turns a value or an error into one text
 * to compare. Refusals must also be of the Query kind.
 */
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "value/column_type.h"
#include "value/decimal/decimal_value.h"
#include "value/value.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using CK = ColumnType::Kind;

// The parse result is dereferenced unchecked, so `text` must be a valid decimal.
Value dec(std::string_view text) { return Value::decimal(*DecimalVal::parse(text)); }
// The tables need these two only for their kind names in refusals, so both carry the same bytes
// and differ in domain and reference system number.
Value geometry() { return Value::spatial(SpatialValue{SpatialDomain::Geometry, 0, 2, SharedBytes(std::string_view("\x01\x01"))}); }
Value geography() {
  return Value::spatial(SpatialValue{SpatialDomain::Geography, 4326, 2, SharedBytes(std::string_view("\x01\x01"))});
}

// The outcome as one comparable text: the decimal's text (with its scale),
// "null", "int N", "float X", or the error's message.
std::string outcome(const Result<Value>& r) {
  // The error comes first because the result may be dereferenced only when it holds a value.
  if (!r) return r.error().text();
  const Value& v = *r;
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Decimal: return v.as_decimal().to_text();
    case Value::Kind::Int: return "int " + std::to_string(v.as_int());
    // std::to_string() writes six decimals, hence "float 3.000000" in the tables.
    case Value::Kind::Float: return "float " + std::to_string(v.as_float());
    // Other kinds give only their name: "kept LIST" shows that a list came back, not that its
    // elements are unchanged.
    default: return std::string("kept ") + value_kind_name(v);
  }
}

TEST(DecimalFunction, Cases) {
  struct Case {
    std::vector<Value> args;
    std::string want;
  };
  // A null first argument, or a string that is no number, gives null before the scale is judged:
  // "x" with scale 99 is null, not an error. A string that is a number but too large is an error.
  // Ties round away from zero, -2.345 to -2.35, and a float rounds by its decimal text: 1.005
  // gives 1.01 although the nearest double lies just below it. The integer 2 at scale 38 would
  // need 39 digits, one too many.
  const Case kCases[] = {
      {{}, "decimal() takes 1 or 2 arguments"},
      {{Value::integer(1), Value::integer(1), Value::integer(1)}, "decimal() takes 1 or 2 arguments"},
      {{Value::null()}, "null"},
      {{Value::null(), Value::string("not a scale")}, "null"},
      {{Value::integer(-42)}, "-42"},
      {{dec("1.50")}, "1.50"},
      {{Value::float64(0.1)}, "0.1"},
      {{Value::float64(-INFINITY)}, "decimal(): -inf cannot be represented as a DECIMAL"},
      {{Value::float64(NAN)}, "decimal(): NaN cannot be represented as a DECIMAL"},
      {{Value::string("x")}, "null"},
      {{Value::string("x"), Value::integer(99)}, "null"},
      {{Value::string(" 1.5 ")}, "1.5"},
      {{Value::string("1e40")}, "decimal(): decimal out of range: needs more than 38 digits"},
      {{Value::string(std::string(39, '1'))}, "decimal(): decimal has more than 38 significant digits"},
      {{Value::boolean(true)}, "decimal() does not accept a BOOLEAN"},
      {{geography()}, "decimal() does not accept a GEOGRAPHY"},
      {{Value::list({})}, "decimal() does not accept a LIST"},
      {{Value::date(DateVal{1})}, "decimal() does not accept a DATE"},
      {{Value::float64(1.005), Value::integer(2)}, "1.01"},
      {{Value::string("-2.345"), Value::integer(2)}, "-2.35"},
      {{Value::string("-2.344"), Value::integer(2)}, "-2.34"},
      {{Value::integer(2), Value::integer(3)}, "2.000"},
      {{Value::integer(2), Value::integer(38)}, "decimal(): decimal out of range: needs more than 38 digits"},
      {{dec("0.5"), Value::integer(0)}, "1"},
      {{Value::integer(1), Value::null()}, "null"},
      {{Value::integer(1), Value::integer(39)}, "decimal() scale must be an integer from 0 to 38, got 39"},
      {{Value::integer(1), Value::integer(-1)}, "decimal() scale must be an integer from 0 to 38, got -1"},
      {{Value::integer(1), Value::float64(1.5)}, "decimal() scale must be an integer from 0 to 38, got 1.5"},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto r = decimal_function(kCases[i].args);
    // The index names the failing row, so a row inserted in the middle shifts the numbers after
    // it.
    EXPECT_EQ(outcome(r), kCases[i].want) << "case " << i;
    if (!r) {
      EXPECT_EQ(r.error().kind(), EngineError::Kind::Query) << "case " << i;
    }
  }
}

TEST(ColumnType, Render) {
  struct Case {
    ColumnType ty;
    std::string_view text;
  };
  // A column type's text can differ from the kind name of its values: CK::Time renders as ZONED
  // TIME, while a refused value of that kind is called TIME in the table of the next test.
  const Case kCases[] = {
      {ColumnType::of(CK::Integer), "INTEGER"},
      {ColumnType::of(CK::Float), "FLOAT"},
      {ColumnType::decimal(5, 2), "DECIMAL(5, 2)"},
      {ColumnType::of(CK::Boolean), "BOOLEAN"},
      {ColumnType::string(), "STRING"},
      {ColumnType::string(10), "VARCHAR(10)"},
      {ColumnType::of(CK::Bytes), "BYTES"},
      {ColumnType::of(CK::Date), "DATE"},
      {ColumnType::of(CK::LocalTime), "LOCAL TIME"},
      {ColumnType::of(CK::Time), "ZONED TIME"},
      {ColumnType::of(CK::LocalDateTime), "LOCAL DATETIME"},
      {ColumnType::of(CK::DateTime), "DATETIME"},
      {ColumnType::of(CK::Duration), "DURATION"},
      {ColumnType::of(CK::Point), "POINT"},
      {ColumnType::of(CK::List), "LIST"},
      {ColumnType::of(CK::Map), "MAP"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.ty.render(), c.text);
}

TEST(ColumnType, CheckedValues) {
  // Most refusals share this beginning, so their rows hold only what follows "is ".
  const std::string code = "Quarvel.ClientError.Statement.TypeError: column `c` is ";
  struct Case {
    ColumnType ty;
    Value value;
    std::string want;  // outcome(); an error is code + the rest
    bool error = false;
  };
  // Decimals are rounded to the column's scale before the room is checked. DECIMAL(5, 2) leaves
  // three digits before the point: 999.994 becomes 999.99 and fits, -999.995 becomes -1000.00 and
  // does not. An integer widens to FLOAT, but 3.0 is refused for INTEGER although it is whole.
  // VARCHAR counts characters, not bytes: the three umlauts take six bytes in UTF-8 and still fit
  // VARCHAR(3). For DECIMAL(38, 2), 37 nines plus two decimals make 39 digits.
  const Case kCases[] = {
      {ColumnType::of(CK::Integer), Value::null(), "null"},
      {ColumnType::decimal(5, 2), Value::null(), "null"},
      {ColumnType::of(CK::Integer), Value::integer(7), "int 7"},
      {ColumnType::of(CK::Integer), Value::float64(3.0), "INTEGER, but the value is FLOAT", true},
      {ColumnType::of(CK::Integer), Value::string("7"), "INTEGER, but the value is STRING", true},
      {ColumnType::of(CK::Float), Value::integer(3), "float 3.000000"},
      {ColumnType::of(CK::Float), Value::float64(2.5), "float 2.500000"},
      {ColumnType::of(CK::Float), dec("2.5"), "FLOAT, but the value is DECIMAL", true},
      {ColumnType::decimal(5, 2), Value::float64(123.456), "123.46"},
      {ColumnType::decimal(5, 2), dec("123.456"), "123.46"},
      {ColumnType::decimal(5, 2), dec("-123.455"), "-123.46"},
      {ColumnType::decimal(5, 2), Value::float64(1.005), "1.01"},
      {ColumnType::decimal(5, 2), Value::integer(12), "12.00"},
      {ColumnType::decimal(5, 2), Value::integer(0), "0.00"},
      {ColumnType::decimal(5, 2), dec("999.994"), "999.99"},
      {ColumnType::decimal(5, 2), Value::float64(1234.5), "DECIMAL(5, 2), which has no room for 1234.50", true},
      {ColumnType::decimal(5, 2), dec("-999.995"), "DECIMAL(5, 2), which has no room for -1000.00", true},
      {ColumnType::decimal(1, 0), dec("0.4"), "0"},
      {ColumnType::decimal(5, 2), Value::string("1"), "DECIMAL(5, 2), but the value is STRING", true},
      {ColumnType::decimal(5, 2), Value::float64(INFINITY), "DECIMAL(5, 2), but the value is FLOAT", true},
      {ColumnType::decimal(5, 2), Value::float64(1e300), "DECIMAL(5, 2), but the value is FLOAT", true},
      {ColumnType::decimal(38, 2), dec(std::string(37, '9')), "decimal out of range: needs more than 38 digits", true},
      {ColumnType::decimal(38, 39), Value::integer(1), "decimal has more than 38 significant digits", true},
      {ColumnType::string(3), Value::string("\u00e4\u00f6\u00fc"), "kept STRING"},
      {ColumnType::string(3), Value::string("abcd"), "VARCHAR(3), and the value has 4 characters", true},
      {ColumnType::string(), Value::string(std::string(5000, 'x')), "kept STRING"},
      {ColumnType::string(), Value::integer(1), "STRING, but the value is INTEGER", true},
      {ColumnType::of(CK::Point), Value::point(GeoPoint{7203, {1, 2}}), "kept POINT"},
      {ColumnType::of(CK::Point), geometry(), "POINT, but the value is GEOMETRY", true},
      {ColumnType::of(CK::Point), geography(), "POINT, but the value is GEOGRAPHY", true},
      {ColumnType::of(CK::LocalTime), Value::time(TimeVal{1, 3600}), "LOCAL TIME, but the value is TIME", true},
      {ColumnType::of(CK::Time), Value::local_time(LocalTimeVal{1}), "ZONED TIME, but the value is LOCALTIME", true},
      {ColumnType::of(CK::Time), Value::time(TimeVal{1, 3600}), "kept TIME"},
      {ColumnType::of(CK::LocalDateTime), Value::datetime(DateTimeVal{}),
       "LOCAL DATETIME, but the value is DATETIME", true},
      {ColumnType::of(CK::DateTime), Value::local_datetime(LocalDateTimeVal{}),
       "DATETIME, but the value is LOCALDATETIME", true},
      {ColumnType::of(CK::Date), Value::date(DateVal{3}), "kept DATE"},
      {ColumnType::of(CK::Duration), Value::duration(DurationVal{}), "kept DURATION"},
      {ColumnType::of(CK::Boolean), Value::boolean(false), "kept BOOLEAN"},
      {ColumnType::of(CK::Boolean), Value::integer(0), "BOOLEAN, but the value is INTEGER", true},
      {ColumnType::of(CK::Bytes), Value::string("ab"), "BYTES, but the value is STRING", true},
      {ColumnType::of(CK::List), Value::list({Value::integer(1)}), "kept LIST"},
      {ColumnType::of(CK::Map), Value::list({}), "MAP, but the value is LIST", true},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    const auto r = check_typed_column_value(c.ty, "c", c.value);
    // Stops the test on a mismatch, since error() below may be read only when the result holds
    // one.
    ASSERT_EQ(r.has_value(), !c.error) << "case " << i << ": " << outcome(r);
    if (!c.error) {
      EXPECT_EQ(outcome(r), c.want) << "case " << i;
      continue;
    }
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Query) << "case " << i;
    // The match depends on case. Rows in lower case, such as "decimal out of range", carry the
    // decimal code's own message and follow "column `c`: " without "is"; rows that begin with the
    // type name DECIMAL(5, 2) take the common beginning.
    const bool value_error = c.want.starts_with("decimal");
    EXPECT_EQ(r.error().text(), value_error ? "Quarvel.ClientError.Statement.TypeError: column `c`: " + c.want
                                             : code + c.want)
        << "case " << i;
  }
}

}  // namespace
}  // namespace qdb
