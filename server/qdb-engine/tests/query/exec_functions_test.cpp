// The scalar-function families, one table each: values, nulls and errors.
//
// A case is an expression text and what it gives: another expression text
// (literals and the parameters below) whose value must be identical, or "!"
// and the error's message.
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/exec/functions/dispatch.h"
#include "query/profile/query_profile.h"
#include "value/decimal/decimal.h"

namespace qdb::exec {
namespace QDB_FILE_LOCAL {

using testing::eval_text;
using testing::ExecDb;
using testing::iv;
using testing::sv;

// The members point at string literals, so the arrays of cases need no cleanup and can be passed
// on as a span.
struct Case {
  const char* expr;
  const char* want;
};

// Keeps the digits as written, so "2.50" and "2.5" differ in scale; `decimal.precision($d250)`
// counts 3 digits. The text must be a valid decimal, as the parse result is dereferenced
// unchecked.
Value dec(std::string_view text) { return Value::decimal(*DecimalVal::parse(text)); }

// Cases here see parameters and literals but no variables. Nodes, relationships and paths are
// therefore passed as the maps and lists that stand for them, and the one test that needs stored
// elements builds rows of its own.
class FunctionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A node in map form: `_id` and `_labels` describe the element and the remaining key is a
    // property. `b` has an empty label list and no properties.
    const Value a = Value::map(ValueMap({{"_id", iv(1)}, {"_labels", Value::list({sv("A")})}, {"name", sv("a")}}));
    const Value b = Value::map(ValueMap({{"_id", iv(2)}, {"_labels", Value::list({})}}));
    // `_start` and `_end` name the ids of `a` and `b`, so that the relationship fits between them
    // in `$path`, where nodes and relationships alternate. Path functions rely on that order: [a,
    // r, b] has two nodes, one relationship and length 1.
    const Value r = Value::map(
        ValueMap({{"_id", iv(9)}, {"_type", sv("R")}, {"_start", iv(1)}, {"_end", iv(2)}, {"w", iv(3)}}));
    // Holds values that have no direct literal, such as NaN, empty bytes and exact decimals.
    // `$dur_1_m250` keeps 1 second and -250000000 nanoseconds apart, so that a case can show that
    // such parts are not merged when a duration is built.
    params_ = {
        {"min", iv(std::numeric_limits<std::int64_t>::min())},
        {"max", iv(std::numeric_limits<std::int64_t>::max())},
        {"nan", Value::float64(std::nan(""))},
        {"inf", Value::float64(INFINITY)},
        {"a", a},
        {"b", b},
        {"r", r},
        {"path", Value::list({a, r, b})},
        {"d_neg", dec("-12.345")},
        {"d250", dec("2.50")},
        {"d25", dec("2.5")},
        {"d3", dec("3")},
        {"d2", dec("2")},
        {"d0", dec("0")},
        {"d2500", dec("2.5000")},
        {"dm250", dec("-2.50")},
        {"dm3", dec("-3")},
        {"dm2", dec("-2")},
        {"d150", dec("1.50")},
        {"dm19", dec("-1.9")},
        {"dbig", dec("123456789012345678901234567890")},
        {"dmax", dec("99999999999999999999999999999999999999")},
        {"dtiny", dec("0.00000000000000000000000000000000000001")},
        {"date", Value::date(DateVal{*days_from_civil(2024, 3, 15)})},
        {"bytes", Value::bytes(std::span<const std::uint8_t>())},
        {"dur_1_m250", Value::duration(DurationVal{0, 0, 1, -250000000})},
    };
  }

  // The row is empty, so a bare name in a case would not be bound to anything.
  Result<Value> eval(std::string_view text) { return eval_text(db_.view(), text, {}, params_); }

  // Both texts of a case go through the same evaluator, so parameters may be used on either side.
  void check(const Case& c) {
    testing::check_expression_case([&](std::string_view t) { return eval(t); }, c.expr, c.want);
  }
  // Takes a span, so a table of any length can be passed without copying it.
  void check_all(std::span<const Case> cases) {
    for (const Case& c : cases) check(c);
  }

  ExecDb db_;
  // Filled anew before each test, so a test may add entries of its own, as the one for huge
  // replacements does.
  Params params_;
};

// The functions differ in whether they keep the kind of number: `abs(-3)` stays the integer 3,
// while `ceil(2)` is the float 2.0. `sign` always gives an integer, and 0 for NaN. The lowest
// integer has no positive counterpart, so `abs($min)` is an error. In `atan2(null, 'x')` the wrong
// type is reported although the other argument is null, so types are checked before null decides.
TEST_F(FunctionTest, Numeric) {
  // `vector.normalize` leaves a zero vector as it is instead of dividing by its length of 0. The
  // norm of an empty vector is expected as -0.0, so a sum that started from plain 0.0 would come
  // out with the other sign. `sqrt` also takes decimals: 2.5 * 2.5 is 6.25, adding and taking away
  // 2 changes nothing, and the root is the float 2.5.
  const Case cases[] = {
      {"ceil(2)", "2.0"},
      {"floor(-2.5)", "-3.0"},
      {"ceil(null)", "null"},
      {"exp(1000)", "$inf"},
      {"log(0)", "-$inf"},
      {"sqrt(4)", "2.0"},
      {"degrees(pi())", "180.0"},
      {"haversin(0)", "0.0"},
      {"sqrt($d25 * $d25 + $d2 - $d2)", "2.5"},
      {"sin('1')", "!sin() expects a number, got STRING"},
      {"sin()", "!sin() takes 1 argument"},
      {"abs(-0.0)", "0.0"},
      {"abs(-3)", "3"},
      {"abs(null)", "null"},
      {"abs($min)", "!integer overflow negating in abs()"},
      {"abs('x')", "!abs() expects a number, got STRING"},
      {"abs(1, 2)", "!abs() takes 1 argument"},
      {"sign(2.5)", "1"},
      {"sign(-0.0)", "0"},
      {"sign($nan)", "0"},
      {"sign(-7)", "-1"},
      {"sign(true)", "!sign() expects a number, got BOOLEAN"},
      {"isNaN(1)", "false"},
      {"isNaN($nan)", "true"},
      {"isNaN(null)", "null"},
      {"isNaN('x')", "!isNaN() expects a number, got STRING"},
      {"atan2(null, 1)", "null"},
      {"atan2(null, 'x')", "!atan2() expects numbers, got STRING"},
      {"atan2(1, 0)", "pi() / 2"},
      {"e()", "exp(1)"},
      {"decimal.precision($d_neg)", "5"},
      {"decimal.scale($d_neg)", "3"},
      {"decimal.precision($d250)", "3"},
      {"decimal.precision($d0)", "1"},
      {"decimal.scale(1.5)", "!decimal.scale() expects a DECIMAL, got FLOAT"},
      {"decimal.scale(null)", "null"},
      {"vector.normalize([3, 4])", "[0.6, 0.8]"},
      {"vector.normalize([0, 0])", "[0.0, 0.0]"},
      {"vector.norm.euclidean([])", "-0.0"},
      {"vector.norm.euclidean([3, 4])", "5.0"},
      {"vector.norm.euclidean([1, null])", "null"},
      {"vector.norm.euclidean(null)", "null"},
  };
  check_all(cases);
  const auto nan = eval("sqrt(-1)");
  // The square root of a negative number is a value and not an error. A NaN cannot stand in the
  // table as an expected value, so it is tested with std::isnan.
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->as_float()));
}

// The default for ties depends on the precision. With none or 0, a tie goes up, so -2.5 becomes
// -2.0; with a higher one it goes away from zero, so `round(-2.55, 1)` is -2.6. Naming HALF_UP
// gives -3.0 for -2.5. Floats are rounded by their decimal digits and not by their exact binary
// value: the double written 2.675 lies slightly below that number, yet it rounds to 2.68.
TEST_F(FunctionTest, RoundingAndDecimals) {
  // Without a mode and with precision 0, a float is limited to the integer range: 1.0e20 becomes
  // 9223372036854775807.0, while an explicit mode or a precision of 2 leaves it at 1.0e20. A
  // fractional precision is cut for floats, so 2.7 means 2, but is refused for decimals. A
  // negative precision is an error for floats, while for decimals it rounds to the left of the
  // point, where 2.50 at -1 becomes 0. A decimal also gains digits: 2.50 at 4 is 2.5000, and 39
  // exceeds the 38 digits allowed.
  const Case cases[] = {
      {"round(2.5)", "3.0"},
      {"round(-2.5)", "-2.0"},
      {"round(-2.5, 0)", "-2.0"},
      {"round(-2.5, 0, 'HALF_UP')", "-3.0"},
      {"round(-2.5, 0, 'HALF_EVEN')", "-2.0"},
      {"round(-2.55, 1)", "-2.6"},
      {"round(2.675, 2)", "2.68"},
      {"round(2.665, 2, 'HALF_EVEN')", "2.66"},
      {"round(1.005, 2)", "1.01"},
      {"round(3)", "3.0"},
      {"round(null)", "null"},
      {"round(1.5, null)", "null"},
      {"round(null, 'x')", "!round() precision must be a number, got STRING"},
      {"round(1.5, 1, null)", "null"},
      {"round(1.25, 1, 'half_up')",
       "!Quarvel.ClientError.Statement.ArgumentError: unknown rounding mode 'half_up' in round(); use one of "
       "CEILING, FLOOR, UP, DOWN, HALF_EVEN, HALF_UP, HALF_DOWN, UNNECESSARY"},
      {"round(1.5, 1, 2)", "!round() mode must be a string, got INTEGER"},
      {"round(0.004, 2)", "0.0"},
      {"round(-0.004, 2)", "0.0"},
      {"round(0.004, 2, 'UP')", "0.01"},
      {"round(0.5, 0)", "1.0"},
      {"round(9.99, 1)", "10.0"},
      {"round(-1.25, 1, 'CEILING')", "-1.2"},
      {"round(-1.25, 1, 'FLOOR')", "-1.3"},
      {"round(1.25, 1, 'HALF_DOWN')", "1.2"},
      {"round(1.5, 2.7)", "1.5"},
      {"round(1.2345, 2.7)", "1.23"},
      {"round(1.5, -1)", "!Quarvel.ClientError.Statement.ArgumentError: round() precision cannot be negative, got -1"},
      {"round(1.5, 2147483648)",
       "!Quarvel.ClientError.Statement.ArgumentError: round() precision must be at most 2147483647, got 2147483648"},
      {"round(1.25, 1, 'UNNECESSARY')", "!Quarvel.ClientError.Statement.ArgumentError: round(): rounding necessary"},
      {"round(1.5, 1, 'UNNECESSARY')", "1.5"},
      {"round($inf, 3)", "$inf"},
      {"round(1.0e20)", "9223372036854775807.0"},
      {"round(1.0e20, 0)", "9223372036854775807.0"},
      {"round(1.0e20, 0, 'HALF_UP')", "1.0e20"},
      {"round(1.0e20, 2)", "1.0e20"},
      {"round(1e-300, 2, 'UP')", "0.01"},
      {"round('x')", "!round() expects a number, got STRING"},
      {"round(1, 2, 'UP', 4)", "!round() takes 1 to 3 arguments"},
      // DECIMAL arguments round exactly.
      {"round($d250)", "$d3"},
      {"round($d250, 1)", "$d25"},
      {"round($d250, 4)", "$d2500"},
      {"round($d250, -1)", "$d0"},
      {"round($dmax, -39, 'UP')", "$d0"},
      {"round($dmax, $min)", "$d0"},
      {"round($dmax, -38, 'UNNECESSARY')",
       "!Quarvel.ClientError.Statement.ArgumentError: round(): rounding necessary"},
      {"round($d250, 39)", "!round(): decimal has more than 38 significant digits"},
      {"round($d250, 9223372036854775807)", "!round(): decimal has more than 38 significant digits"},
      {"round($d250, 1.0)", "!round() precision must be an integer, got FLOAT"},
      {"round($d250, null)", "null"},
      {"round($d250, 0, 'HALF_EVEN')", "$d2"},
      {"floor($dm250)", "$dm3"},
      {"ceil($dm250)", "$dm2"},
      {"abs($dm250)", "$d250"},
      {"sign($dm250)", "-1"},
      {"ABS($dm250, 1)", "!abs() takes 1 argument"},
      {"ceil($dtiny)", "decimal(1)"},
  };
  check_all(cases);
}

// Positions and lengths count characters, not bytes: 'añb' has size 3, and its last two characters
// are 'ñb'. Changing case may change the length, as 'straße' becomes 'STRASSE', or depend on the
// position, as the sigma at the end of a word gets its final form. A value that is not a text
// gives null in `toUpper(1)`, where `head('abc')` and `size({a: 1})` are errors.
TEST_F(FunctionTest, TextsAndLists) {
  // An empty search text matches before, between and after the characters, so 'ab' becomes '-a-b-'
  // and splitting 'abc' leaves an empty text at both ends. Matches are taken from the left without
  // overlap: 'aaa' with 'aa' replaced gives 'ba'. In `substring` a null start means the beginning,
  // but a null length means nothing. A range step that is not an integer is read as 1, while 0 is
  // refused. The values from 0 to `$max` number 2^63, one more than an integer can hold, and are
  // still counted correctly.
  const Case cases[] = {
      {"toUpper(1)", "null"},
      {"trim(null)", "null"},
      {"replace('a', null, 'b')", "null"},
      {"split(null, ',')", "null"},
      {"left('x', null)", "null"},
      {"toUpper('straße')", "'STRASSE'"},
      {"toLower('ΑΣ')", "'ας'"},
      {"toUpper('ǆ')", "'Ǆ'"},
      {"trim('\u00a0 x\t')", "'x'"},
      {"ltrim('  x ')", "'x '"},
      {"rtrim('  x ')", "'  x'"},
      {"trim('   ')", "''"},
      {"ltrim('   ')", "''"},
      {"replace('a.b.c', '.', '-')", "'a-b-c'"},
      {"replace('ab', '', '-')", "'-a-b-'"},
      {"replace('añ', '', '-')", "'-a-ñ-'"},
      {"replace('aaa', 'aa', 'b')", "'ba'"},
      {"replace('one two one', 'one', 'three')", "'three two three'"},
      {"split('a,b,,c,', ',')", "['a', 'b', '', 'c', '']"},
      {"split(',', ',')", "['', '']"},
      {"split('abc', '')", "['', 'a', 'b', 'c', '']"},
      {"split('a::b', '::')", "['a', 'b']"},
      {"substring('graph', 1, 3)", "'rap'"},
      {"substring('graph', -2)", "'graph'"},
      {"substring('graph', 10)", "''"},
      {"substring('graph', 1, null)", "''"},
      {"substring('graph', null)", "'graph'"},
      {"substring(null, 1)", "null"},
      {"substring('añb', 1, 1)", "'ñ'"},
      {"substring('a', 1, 2, 3)", "!substring() takes 2 or 3 arguments"},
      {"left('graph', 2)", "'gr'"},
      {"left('graph', -1)", "''"},
      {"right('graph', 10)", "'graph'"},
      {"right('añb', 2)", "'ñb'"},
      {"size('añb')", "3"},
      {"reverse('añb')", "'bña'"},
      {"reverse([1, 2, 3])", "[3, 2, 1]"},
      {"reverse(null)", "null"},
      {"size({a: 1})", "!size() does not accept a MAP"},
      {"reverse({a: 1})", "!reverse() does not accept a MAP"},
      {"head('abc')", "!head() expects a list, got STRING"},
      {"head([])", "null"},
      {"last([])", "null"},
      {"tail([1])", "[]"},
      {"range(1, 5)", "[1, 2, 3, 4, 5]"},
      {"range(5, 1, -2)", "[5, 3, 1]"},
      {"range(5, 1)", "[]"},
      {"range(1, 5, null)", "[1, 2, 3, 4, 5]"},
      {"range(1, 5, 0)", "!range() step must not be zero"},
      {"range(1, 5, 1.5)", "[1, 2, 3, 4, 5]"},
      {"range(1, 5, 'x')", "[1, 2, 3, 4, 5]"},
      {"range(null, 5)", "!range() requires integer bounds"},
      {"range(1.0, 5)", "!range() requires integer bounds"},
      {"range($max - 1, $max)", "[$max - 1, $max]"},
      {"range(0, $max)", "!range() would make 9223372036854775808 values, more than the 67108864 a list may hold"},
      {"coalesce(null, 1, 2)", "1"},
  };
  check_all(cases);
}

// Both replacements would yield about 2 GiB from inputs of 1 MiB and 2 KiB. An empty search text
// has 1048577 places in a text of 1048576 characters, and each would receive 2048 bytes. Replacing
// every 'a' would give 1048576 * 2048 = 2147483648 bytes.
TEST_F(FunctionTest, ReplaceRefusesAHugeResult) {
  params_["big"] = Value::string(std::string(1 << 20, 'a'));
  params_["rep"] = Value::string(std::string(2048, 'b'));
  const auto got = eval("replace($big, '', $rep)");
  ASSERT_FALSE(got);
  // Only part of the message is searched for, so the limit named after it can change without
  // touching this test.
  EXPECT_NE(got.error().to_string().find("replace() would build a text longer than"), std::string::npos);
  const auto also = eval("replace($big, 'a', $rep)");
  // The second call covers the branch with a search text that is not empty, and only the failure
  // itself is checked.
  ASSERT_FALSE(also);
}

// A text that does not parse gives null, whereas a value of an unsupported kind is an error:
// `toInteger('1.5')` is null, but `toInteger(true)` fails. `toBoolean(1)` is the exception and
// gives null. A number is cut toward zero, so -2.9 becomes -2, even though the text '1.5' is not
// accepted as an integer.
TEST_F(FunctionTest, Conversions) {
  // Values too large for an integer are handled by kind: the float 1e30 becomes `$max`, the
  // decimal `$dbig` is an error, and a text with too many digits is null. For floats, '1e999'
  // becomes infinity and '1e-999' becomes 0.0. Texts made from floats avoid exponents, so 1e-7 is
  // written '0.0000001', and the sign of negative zero is kept as '-0'.
  const Case cases[] = {
      {"toString(1.0)", "'1'"},
      {"toString(2.5)", "'2.5'"},
      {"toString(1e21)", "'1000000000000000000000'"},
      {"toString(1e-7)", "'0.0000001'"},
      {"toString(-0.0)", "'-0'"},
      {"toString($nan)", "'NaN'"},
      {"toString(-$inf)", "'-inf'"},
      {"toString(true)", "'true'"},
      {"toString(-12)", "'-12'"},
      {"toString(null)", "null"},
      {"toString([1])", "!toString() does not accept a LIST"},
      {"toString($bytes)", "!toString() does not accept a BYTES"},
      {"toString($d150)", "'1.50'"},
      {"toString($date)", "'2024-03-15'"},
      {"toInteger('42')", "42"},
      {"toInteger(' +7 ')", "7"},
      {"toInteger('-007')", "-7"},
      {"toInteger('1.5')", "null"},
      {"toInteger('1e3')", "null"},
      {"toInteger('')", "null"},
      {"toInteger('99999999999999999999')", "null"},
      {"toInteger(2.9)", "2"},
      {"toInteger(-2.9)", "-2"},
      {"toInteger(1e30)", "$max"},
      {"toInteger($nan)", "0"},
      {"toInteger(true)", "!toInteger() does not accept a BOOLEAN"},
      {"toInteger($dm19)", "-1"},
      {"toInteger($dbig)", "!toInteger(): 123456789012345678901234567890 is out of the INTEGER range"},
      {"toFloat('3.14')", "3.14"},
      {"toFloat('.5')", "0.5"},
      {"toFloat('5.')", "5.0"},
      {"toFloat(' -1e3 ')", "-1000.0"},
      {"toFloat('-Infinity')", "-$inf"},
      {"toFloat('1e999')", "$inf"},
      {"toFloat('1e-999')", "0.0"},
      {"toFloat('abc')", "null"},
      {"toFloat('')", "null"},
      {"toFloat('.')", "null"},
      {"toFloat('1e')", "null"},
      {"toFloat('0x10')", "null"},
      {"toFloat(3)", "3.0"},
      {"toFloat($d150)", "1.5"},
      {"toFloat(true)", "!toFloat() does not accept a BOOLEAN"},
      {"toBoolean('TRUE')", "true"},
      {"toBoolean(' false ')", "false"},
      {"toBoolean('yes')", "null"},
      {"toBoolean(1)", "null"},
      {"toBoolean(null)", "null"},
      {"toBoolean(false)", "false"},
  };
  check_all(cases);
  const auto nan = eval("toFloat('NaN')");
  // Guards the dereference below; 'NaN' is a text that `toFloat` accepts, so null would not be a
  // valid outcome either.
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->as_float()));
}

// Elements are recognised by their reserved keys: `type` needs `_type` and `labels` needs
// `_labels`, and without them the answer is null. `id` returns whatever `_id` holds, even the text
// 'x', while `elementId` gives null for that. `keys` sorts its result and drops `_id`, but an
// underscore alone does not hide a key, so `_x` stays. A wrong argument is null for `id` and
// `nodes`, but an error for `keys`, `properties` and `length`.
TEST_F(FunctionTest, ElementsAndPaths) {
  const Case cases[] = {
      {"id($a)", "1"},
      {"elementId($a)", "'1'"},
      {"labels($a)", "['A']"},
      {"type($a)", "null"},
      {"type($r)", "'R'"},
      {"labels($r)", "null"},
      {"id(1)", "null"},
      {"id(null)", "null"},
      {"id({a: 1})", "null"},
      {"id({_id: 'x'})", "'x'"},
      {"elementId({_id: 'x'})", "null"},
      {"keys({b: 1, a: 2, _x: 3, _id: 7})", "['_x', 'a', 'b']"},
      {"keys({})", "[]"},
      {"keys([1])", "!keys() expects a node/relationship/map, got LIST"},
      {"keys(null)", "null"},
      {"properties($r)", "{w: 3}"},
      {"properties(1)", "!properties() expects a node/relationship/map, got INTEGER"},
      {"nodes($path)", "[$a, $b]"},
      {"relationships($path)", "[$r]"},
      {"length($path)", "1"},
      {"length([])", "0"},
      {"length('abc')", "!length() expects a path, got STRING"},
      {"nodes(null)", "null"},
      {"nodes('x')", "null"},
  };
  check_all(cases);
}

// A function of one element field over a variable bound to a stored node or
// relationship answers what it answers over that element's map (reached
// through an expression, which makes the map); an element that is gone
// fails alike.
TEST_F(FunctionTest, ElementFieldsOfBoundElementsAsOfTheirMaps) {
  // The stored property is called `_id`, like the reserved key of the element map. It makes the
  // two routes collide on purpose: whichever value wins, 77 or the real id, must win on both.
  const NodeId a = db_.node({"B", "A"}, {{"name", sv("a")}, {"_id", iv(77)}});
  // A node with neither labels nor properties, for the empty answers.
  const NodeId b = db_.node({});
  // The property `_type` with the value X competes in the same way with the real type R.
  const RelId r = db_.rel("R", a, b, {{"_type", sv("X")}});
  // The ids 999 belong to nothing in this store, so `gone` and `lost` are bound variables whose
  // elements cannot be read.
  const std::pair<std::string, RowValue> bound[] = {
      {"n", RowValue::node(a)},       {"m", RowValue::node(b)},        {"r", RowValue::rel(r)},
      {"gone", RowValue::node(NodeId(999))}, {"lost", RowValue::rel(RelId(999))},
  };
  // Function names are matched without regard to case, so different spellings are included to see
  // that each takes the same path. The 8 names over the 5 bindings make 40 comparisons.
  for (const char* fn : {"id", "ID", "elementId", "ELEMENTID", "labels", "Labels", "type", "TYPE"}) {
    for (const auto& [name, cell] : bound) {
      // The row holds just the one variable, so no other binding can affect the answer.
      const exec::Row row = exec::Row::from_pairs({{name, cell}});
      const std::string direct = fmt::format("{}({})", fn, name);
      // Putting the variable in a list and taking it out again yields the map instead of the bound
      // element: `id(n)` is compared with `id(head([n]))`.
      const std::string via_map = fmt::format("{}(head([{}]))", fn, name);
      SCOPED_TRACE(direct);
      const auto got = eval_text(db_.view(), direct, row);
      const auto want = eval_text(db_.view(), via_map, row);
      // Both routes must agree on success before either value or error is read. An assertion is
      // needed here, as continuing after a mismatch would dereference a result that failed.
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!want) {
        // An element that cannot be read must give the same message on both routes, not just fail
        // on both.
        EXPECT_EQ(got.error().to_string(), want.error().to_string());
        continue;
      }
      EXPECT_TRUE(Value::identical(*got, *want)) << got->debug_string() << " but the map gives " << want->debug_string();
    }
  }
}

// A date read from a text with an offset is the one written there: 23:30 at -02:00 is already the
// next day in UTC, but the 15th stays. Week 1 of 2024 begins on Monday, January 1, so week 3
// begins on the 15th. Day 91 of the first quarter is March 31 in 2024 (31 + 29 + 31) but does not
// exist in 2023. The base date 2024-05-17 is a Friday and day 47 of its quarter, so week 1 gives
// January 5 and quarter 1 gives February 16.
TEST_F(FunctionTest, TemporalConstructors) {
  // A map entry that is not an integer counts as absent: the month 'x' falls back to January, and
  // the year 2024.0 leads to the error for a missing year. Fractions of a second are added up, so
  // 5 ms, 6 us and 7 ns make .005006007, and a sum of a whole second is refused. Naming any of
  // them replaces the whole fraction of a base time, while changing only the second keeps it. When
  // an offset is converted, 23:30 at +01:00 is 22:30 UTC and thus 21:30 at -01:00.
  const Case cases[] = {
      {"toString(date('2024-03-15'))", "'2024-03-15'"},
      {"date('2024-03-15T10:00:00+05:00')", "date('2024-03-15')"},
      {"date('2024-03-15T23:30:00-02:00')", "date('2024-03-15')"},
      {"date('next tuesday')", "null"},
      {"date({year: 2024})", "date('2024-01-01')"},
      {"date({year: 2024, month: 2, day: 29})", "date('2024-02-29')"},
      {"date({year: 2024, month: 2, day: 30})", "!date(): day 30 is out of range for month 2 of 2024"},
      {"date({year: 2023, month: 2, day: 29})", "!date(): day 29 is out of range for month 2 of 2023"},
      {"date({year: 2024, month: 13})", "!date(): month 13 is out of range"},
      {"date({year: 2024, week: 3})", "date('2024-01-15')"},
      {"date({year: 2020, week: 53, dayOfWeek: 7})", "date('2021-01-03')"},
      {"date({year: 2021, week: 53})", "!date(): week 53 is out of range for 2021"},
      {"date({year: 2024, week: 1, dayOfWeek: 8})", "!date(): dayOfWeek 8 is out of range"},
      {"date({year: 2024, quarter: 2})", "date('2024-04-01')"},
      {"date({year: 2024, quarter: 1, dayOfQuarter: 91})", "date('2024-03-31')"},
      {"date({year: 2023, quarter: 1, dayOfQuarter: 91})", "!date(): dayOfQuarter 91 is out of range for quarter 1 of 2023"},
      {"date({year: 2024, quarter: 5})", "!date(): quarter 5 is out of range"},
      {"date({year: 2024, ordinalDay: 40})", "date('2024-02-09')"},
      {"date({year: 2023, ordinalDay: 366})", "!date(): ordinalDay 366 is out of range for 2023"},
      {"date({year: 2024, month: 2, week: 3})", "!date() map cannot combine 'month' with 'week'"},
      {"date({date: date('2024-05-17'), day: 1})", "date('2024-05-01')"},
      {"date({date: localdatetime('2024-05-17T10:00'), year: 2023})", "date('2023-05-17')"},
      // A base date lends its day of the week to a new week, and its day of
      // the quarter to a new quarter.
      {"date({date: datetime('2024-05-17T23:30-02:00'), week: 1})", "date('2024-01-05')"},
      {"date({date: date('2024-05-17'), quarter: 1})", "date('2024-02-16')"},
      {"date({date: 5, year: 2024})", "date('2024-01-01')"},
      {"date({year: 9223372036854775807})", "!date(): the value is out of range"},
      {"date({month: 5})", "!date() map needs a 'year'"},
      {"date({})", "!date() map needs a 'year'"},
      {"date({year: 2024, month: 'x'})", "date('2024-01-01')"},
      {"date({year: 2024.0})", "!date() map needs a 'year'"},
      {"date(localdatetime('1969-12-31T23:00'))", "date('1969-12-31')"},
      {"date(null)", "null"},
      {"date(time())", "!date() does not accept a TIME"},
      {"time('10:15:30+01:00').offsetSeconds", "3600"},
      {"time('10:15:30+01:00')", "time({hour: 10, minute: 15, second: 30, timezone: '+01:00'})"},
      {"time('10:15Z').offsetSeconds", "0"},
      {"time('10:15:30+1')", "null"},
      {"time({hour: 10, timezone: 'Europe/Paris'})",
       "!unsupported timezone 'Europe/Paris' (use an offset like '+05:00' or 'Z')"},
      {"time({})", "time('00:00Z')"},
      {"time({timezone: 5})", "time('00:00Z')"},
      {"time({nanosecond: 5000000000})", "!time(): nanosecond 5000000000 is out of range"},
      {"time({nanosecond: 1000000000})", "!time(): nanosecond 1000000000 is out of range"},
      {"localtime({nanosecond: -1})", "!localtime(): nanosecond -1 is out of range"},
      {"time({hour: 9223372036854775807})", "!time(): the value is out of range"},
      {"time(datetime())", "!time() does not accept a DATETIME"},
      {"localtime(time())", "!localtime() does not accept a TIME"},
      {"localtime('10:15:30+01:00')", "null"},
      {"localtime({hour: 10, minute: 15})", "localtime('10:15')"},
      {"datetime({epochMillis: -1})", "datetime('1969-12-31T23:59:59.999Z')"},
      {"datetime({epochSeconds: 0, nanosecond: -5})", "datetime('1970-01-01T00:00Z')"},
      {"datetime({epochSeconds: 0, nanosecond: 5000000000})", "!datetime(): nanosecond 5000000000 is out of range"},
      {"datetime({datetime: datetime('2024-01-01T12:00Z'), timezone: '+02:00'})", "datetime('2024-01-01T14:00+02:00')"},
      {"datetime({timezone: ' utc '})",
       "!datetime() map must give a 'year', an 'epochSeconds'/'epochMillis', or a 'datetime' to re-zone"},
      {"datetime({year: 2024, timezone: 'Mars/Olympus'})",
       "!unknown timezone 'Mars/Olympus' (use an offset like '+05:00'/'Z' or an IANA name like 'Europe/London')"},
      {"datetime({year: 2024, month: 4, day: 31})", "!datetime(): day 31 is out of range for month 4 of 2024"},
      {"datetime({year: 300000000000})", "!datetime(): the value is out of range"},
      {"datetime(date('2024-01-01'))", "!datetime() does not accept a DATE"},
      {"datetime({year: 2024, month: 6, day: 1, hour: 12, timezone: '+02:00'})", "datetime('2024-06-01T12:00+02:00')"},
      {"localdatetime({year: 2024, month: 1, day: 5, hour: 10, nanosecond: 500000000})",
       "localdatetime('2024-01-05T10:00:00.5')"},
      {"localdatetime({month: 1})", "!localdatetime() map needs a 'year'"},
      {"localdatetime({year: 2024, hour: 9223372036854775807})", "!localdatetime(): the value is out of range"},
      {"localdatetime(date('2024-01-01'))", "!localdatetime() does not accept a DATE"},
      {"datetime.fromepoch(416779, 999999999)", "datetime('1970-01-05T19:46:19.999999999Z')"},
      {"datetime.fromepochmillis(-1)", "datetime('1969-12-31T23:59:59.999Z')"},
      {"datetime.fromepoch(1, 1000000000)", "!datetime.fromepoch(): nanosecond 1000000000 is out of range"},
      {"datetime.fromepoch(1, null)", "null"},
      {"datetime.fromepochmillis('1')", "!datetime.fromepochmillis() expects INTEGER arguments, got STRING"},
      {"datetime.statement('+05:00').offsetSeconds", "18000"},
      {"time.transaction('-02:30').offsetSeconds", "-9000"},
      {"datetime.realtime('Europe/London').timezone", "'Europe/London'"},
      {"date.transaction(null)", "null"},
      {"date.realtime('Mars/Olympus')",
       "!unknown timezone 'Mars/Olympus' (use an offset like '+05:00'/'Z' or an IANA name like 'Europe/London')"},
      {"localtime.statement(5)", "!localtime.statement() expects a time zone as a STRING, got INTEGER"},
      {"localdatetime.transaction('Z', 1)", "!localdatetime.transaction() takes 1 argument(s), got 2"},
      {"localdatetime({date: date('2024-05-17'), time: localtime('10:15:30.5'), second: 0})",
       "localdatetime('2024-05-17T10:15:00.5')"},
      {"localdatetime({datetime: localdatetime('2024-05-17T10:15'), day: 1})", "localdatetime('2024-05-01T10:15')"},
      {"localdatetime({datetime: datetime('2024-05-17T10:15+05:00'), time: localtime('08:00')})",
       "localdatetime('2024-05-17T08:00')"},
      {"localdatetime({year: 2024, week: 10, dayOfWeek: 3, hour: 12, millisecond: 645})",
       "localdatetime('2024-03-06T12:00:00.645')"},
      // A time read in an offset of its own keeps it, or is converted to the
      // zone the map names; a local time takes the zone as it is.
      {"datetime({date: date('2024-01-01'), time: time('10:00+01:00')})", "datetime('2024-01-01T10:00+01:00')"},
      {"datetime({year: 2024, month: 1, day: 1, time: time('10:00+01:00'), timezone: '+03:00'})",
       "datetime('2024-01-01T12:00+03:00')"},
      {"datetime({year: 2024, month: 1, day: 1, time: localtime('10:00'), timezone: '+03:00'})",
       "datetime('2024-01-01T10:00+03:00')"},
      {"datetime({date: date('2024-07-01'), time: datetime('2024-01-01T10:00[Europe/Berlin]')})",
       "datetime('2024-07-01T10:00[Europe/Berlin]')"},
      {"datetime({date: localdatetime('2024-01-01T23:00'), hour: 1})", "datetime('2024-01-01T01:00Z')"},
      {"datetime({datetime: datetime('2024-01-01T12:00Z'), timezone: '+02:00', day: 5})",
       "datetime('2024-01-05T14:00+02:00')"},
      {"datetime({datetime: localdatetime('2024-01-01T12:00'), timezone: '+02:00'})",
       "datetime('2024-01-01T12:00+02:00')"},
      {"datetime({time: localtime('10:00')})",
       "!datetime() map must give a 'year', an 'epochSeconds'/'epochMillis', or a 'datetime' to re-zone"},
      {"time({time: time('10:00+01:00'), timezone: '+03:00'})", "time('12:00+03:00')"},
      {"time({time: time('23:30+01:00'), timezone: '-01:00'})", "time('21:30-01:00')"},
      {"time({time: localtime('10:00'), timezone: '+03:00'})", "time('10:00+03:00')"},
      {"time({time: datetime('2024-01-01T10:00+05:00'), second: 7})", "time('10:00:07+05:00')"},
      {"localtime({time: datetime('2024-01-01T10:11:12.5Z'), minute: 0})", "localtime('10:00:12.5')"},
      {"localtime({time: localtime('10:11:12.5'), microsecond: 3})", "localtime('10:11:12.000003')"},
      {"time({hour: 10, millisecond: 5, microsecond: 6, nanosecond: 7})", "time('10:00:00.005006007Z')"},
      {"localtime({millisecond: 1000})", "!localtime(): millisecond 1000 is out of range"},
      {"localtime({microsecond: 999999, nanosecond: 1000})",
       "!localtime(): millisecond, microsecond and nanosecond add up to a second or more"},
  };
  // The cases that read the clock look only at the zone, the offset or the kind of the result, so
  // the outcome does not depend on the moment of the run.
  check_all(cases);
}

// An epoch names one moment, so it can reach the later of the two 02:30 readings, which the
// calendar fields do not select: 1729992600 is 01:30 UTC and prints with +01:00. The fields give
// the earlier one, 00:30 UTC. Cutting 02:45 to the hour yields 02:00, again on summer time, and
// cutting noon of March 31 to the day changes the offset from +02:00 to +01:00, as midnight came
// before the jump.
TEST_F(FunctionTest, ZoneGapAndOverlap) {
  // Europe/Berlin springs forward at 02:00 on 2024-03-31 (02:30 does not
  // exist: it reads as 03:30 summer time) and falls back at 03:00 on
  // 2024-10-27 (02:30 happens twice: the earlier, summer time, wins).
  const Case cases[] = {
      {"toString(datetime({year: 2024, month: 3, day: 31, hour: 2, minute: 30, timezone: 'Europe/Berlin'}))",
       "'2024-03-31T03:30:00+02:00[Europe/Berlin]'"},
      {"datetime({year: 2024, month: 3, day: 31, hour: 2, minute: 30, timezone: 'Europe/Berlin'}).epochSeconds",
       "datetime('2024-03-31T01:30Z').epochSeconds"},
      {"toString(datetime({year: 2024, month: 10, day: 27, hour: 2, minute: 30, timezone: 'Europe/Berlin'}))",
       "'2024-10-27T02:30:00+02:00[Europe/Berlin]'"},
      {"datetime({year: 2024, month: 10, day: 27, hour: 2, minute: 30, timezone: 'Europe/Berlin'}).epochSeconds",
       "datetime('2024-10-27T00:30Z').epochSeconds"},
      // Truncation resolves the cut wall time in the zone again.
      {"toString(datetime.truncate('day', datetime({year: 2024, month: 3, day: 31, hour: 12, "
       "timezone: 'Europe/Berlin'})))",
       "'2024-03-31T00:00:00+01:00[Europe/Berlin]'"},
      {"toString(datetime.truncate('hour', datetime({year: 2024, month: 10, day: 27, hour: 2, minute: 45, "
       "timezone: 'Europe/Berlin'})))",
       "'2024-10-27T02:00:00+02:00[Europe/Berlin]'"},
      {"toString(datetime({epochSeconds: 1729992600, timezone: 'Europe/Berlin'}))",
       "'2024-10-27T02:30:00+01:00[Europe/Berlin]'"},
  };
  check_all(cases);
}

// Larger units are folded into months, days and seconds: 1 year, 1 quarter and 1 month are 12 + 3
// + 1 = 16 months, 2 weeks less a day are 13 days, and 4 h 5 min 6 s are 14706 seconds. No folding
// crosses between these groups. Each conversion is checked for overflow: 922337203685477581 years
// fit an integer, but twelve times as many months do not, and the message names the unit that
// failed.
TEST_F(FunctionTest, Durations) {
  // `duration.between` answers in seconds, so two neighbouring dates are PT86400S apart and not
  // one day, and a reversed pair is negative. `duration.inDays` also gives seconds here: 06:00
  // less midnight is 21600. Values without a common basis, such as a time and a date, give null.
  // The last pair lies almost 2^64 seconds apart, and the difference has to be caught although
  // both ends are valid. An entry that is not an integer, such as 1.5 hours, counts as absent.
  const Case cases[] = {
      {"duration({years: 1, quarters: 1, months: 1})", "duration('P16M')"},
      {"duration({weeks: 2, days: -1})", "duration('P13D')"},
      {"duration({hours: 1, minutes: 30})", "duration('PT5400S')"},
      {"duration({milliseconds: 1500})", "duration('PT1.5S')"},
      {"duration({milliseconds: 5000})", "duration('PT5S')"},
      {"duration({seconds: 1, milliseconds: -250})", "$dur_1_m250"},
      {"duration({seconds: 1, milliseconds: -250}).seconds", "1"},
      // Seconds and fraction of opposite signs mean what they add up to.
      {"duration({seconds: 2, milliseconds: -1}) = duration('PT1.999S')", "true"},
      {"duration({seconds: 2, milliseconds: -1}) < duration('PT1.9991S')", "true"},
      {"duration({seconds: -2, milliseconds: 1}) = duration('PT-1.999S')", "true"},
      {"duration({hours: 1.5})", "duration('PT0S')"},
      {"duration({})", "duration('PT0S')"},
      {"duration(null)", "null"},
      {"duration('P1Y2M3DT4H5M6.5S')", "duration({months: 14, days: 3, seconds: 14706, milliseconds: 500})"},
      {"duration('-P1D')", "duration({days: -1})"},
      {"duration('1 day')", "null"},
      {"duration(5)", "!duration() does not accept a INTEGER"},
      {"duration({years: 922337203685477581})", "!duration(): 'years' is out of range"},
      {"duration({hours: 9223372036854775807})", "!duration(): 'hours' is out of range"},
      {"duration({seconds: 9223372036854775807, milliseconds: 1000})", "!duration(): 'seconds' is out of range"},
      {"duration.between(date('2024-01-01'), date('2024-01-02'))", "duration('PT86400S')"},
      {"duration.between(date('2024-01-02'), date('2024-01-01'))", "duration('PT-86400S')"},
      {"duration.between(datetime('2024-01-01T00:00:01.5Z'), datetime('2024-01-01T00:00Z'))", "duration('PT-1.5S')"},
      // A date against a date-time is its midnight on the date-time's clock.
      {"duration.inDays(date('2024-01-01'), datetime('2024-01-01T06:00+02:00'))", "duration('PT21600S')"},
      {"duration.between(localtime('10:00'), localtime('09:00'))", "duration('PT-3600S')"},
      {"duration.between(time(), date())", "null"},
      {"duration.between(null, date())", "null"},
      {"duration.between(datetime({epochSeconds: -9223372036854775807, nanosecond: 999999999}), "
       "datetime({epochSeconds: 9223372036854775807}))",
       "!duration.between(): the interval in seconds is out of range"},
  };
  check_all(cases);
}

// Units round down, also below year 0: the decade of year -5 starts at -10, where cutting toward
// zero would give 0. A week begins on Monday, so Sunday, May 19 goes back to the 13th and Monday
// the 13th stays. The unit is matched without regard to case and appears in lower case in the
// error. A null argument decides before the unit is examined, so even the unknown 'fortnight'
// gives null beside a null value.
TEST_F(FunctionTest, Truncation) {
  // The optional map is applied after the cut. With unit 'millisecond' its nanosecond is added to
  // what remains, so .645876123 first becomes .645 and then .645000002. A timezone in the map
  // relabels the clock time instead of converting it: 10:31 at -01:00 becomes 10:31 at +01:00.
  // Times accept no unit longer than a day, and a value without a time of day, such as a date, is
  // refused by `time.truncate`.
  const Case cases[] = {
      {"date.truncate('month', date('2024-05-17'))", "date('2024-05-01')"},
      {"date.truncate('quarter', date('2024-05-17'))", "date('2024-04-01')"},
      {"date.truncate('millennium', date('2024-05-17'))", "date('2000-01-01')"},
      {"date.truncate('decade', date({year: -5}))", "date({year: -10})"},
      {"date.truncate('week', date('2024-05-19'))", "date('2024-05-13')"},
      {"date.truncate('week', date('2024-05-13'))", "date('2024-05-13')"},
      // The calendar year, although the week-based year of that Sunday is 2020.
      {"date.truncate('weekYear', date('2021-01-03'))", "date('2021-01-01')"},
      {"datetime.truncate('day', datetime('2024-05-17T10:30:00+02:00'))", "datetime('2024-05-17T00:00:00+02:00')"},
      {"datetime.truncate('hour', date('2024-05-17'))", "datetime('2024-05-17T00:00Z')"},
      {"localdatetime.truncate('millisecond', localdatetime('2024-01-01T10:00:00.123456789'))",
       "localdatetime('2024-01-01T10:00:00.123')"},
      {"localdatetime.truncate('microsecond', localdatetime('2024-01-01T10:00:00.123456789'))",
       "localdatetime('2024-01-01T10:00:00.123456')"},
      {"date.truncate('day')", "!truncate() takes 2 or 3 arguments"},
      {"date.truncate('day', date('2024-05-17'), {day: 5})", "date('2024-05-05')"},
      {"date.truncate('DAY', date('2024-05-17'))", "date('2024-05-17')"},
      {"date.truncate('Fortnight', date('2024-05-17'))",
       "!truncate(): unknown unit `fortnight` (expected one of year, quarter, month, week, day, hour, minute, second, "
       "\u2026)"},
      {"date.truncate(5, date('2024-05-17'))", "!truncate() unit must be a string, got INTEGER"},
      {"date.truncate('day', time())", "!truncate() expects a temporal value, got TIME"},
      {"date.truncate(null, 5)", "null"},
      {"date.truncate('fortnight', null)", "null"},
      {"time.truncate('hour', datetime('2024-01-01T10:31:14.5-01:00'))", "time('10:00-01:00')"},
      {"time.truncate('day', localtime('10:31'))", "time('00:00Z')"},
      {"time.truncate('millisecond', time('10:31:14.645876123+01:00'), {nanosecond: 2})",
       "time('10:31:14.645000002+01:00')"},
      {"time.truncate('minute', time('10:31:14-01:00'), {timezone: '+01:00'})", "time('10:31+01:00')"},
      {"localtime.truncate('second', localdatetime('2024-01-01T10:31:14.5'), {minute: 5})", "localtime('10:05:14')"},
      {"localtime.truncate('microsecond', localtime('10:31:14.645876123'))", "localtime('10:31:14.645876')"},
      {"localtime.truncate('year', localtime('10:31'))",
       "!truncate(): unit `year` does not apply to a time (expected one of day, hour, minute, second, millisecond, "
       "microsecond)"},
      {"time.truncate('hour', date('2024-01-01'))", "!truncate() expects a value with a time of day, got DATE"},
      {"time.truncate('hour', null)", "null"},
  };
  check_all(cases);
}

// The keys choose the reference system unless `srid` or `crs` is given. An incomplete x/y pair is
// passed over in favour of longitude and latitude, and a height that is not a number is dropped,
// which leaves a flat point. The name in `crs` ignores case but not spaces: 'WGS-84' gives 4326,
// while 'wgs-84 ' with a trailing blank ends up as 7203. An unfamiliar `srid` such as 1234 is
// kept, and its name reads 'unknown'.
TEST_F(FunctionTest, Points) {
  // Coordinates are stored as floats, so the integer 1 reads back as 1.0, and `latitude` on a
  // cartesian point is its second coordinate. A flat and a spatial cartesian point are measured by
  // x and y alone, so (0, 0) to (3, 4, 12) is 5.0; a geographic and a cartesian point give null.
  // One degree of latitude on a sphere with a radius of 6378137 m is 111319.49 m, rounded to two
  // places because the exact digits depend on the trigonometry.
  const Case cases[] = {
      {"point({x: 1, y: 2}).srid", "7203"},
      {"point({x: 1, y: 2, z: 3}).srid", "9157"},
      {"point({longitude: 12.5, latitude: 41.9}).srid", "4326"},
      {"point({longitude: 12.5, latitude: 41.9, height: 20}).srid", "4979"},
      {"point({x: 1, y: 2, z: 'up'})", "point({x: 1, y: 2})"},
      {"point({x: 1, latitude: 2, longitude: 3})", "point({longitude: 3, latitude: 2})"},
      {"point({x: 1, y: 2, srid: 4326})", "point({longitude: 1, latitude: 2})"},
      {"point({longitude: 1, latitude: 2, crs: 'WGS-84'}).srid", "4326"},
      {"point({longitude: 1, latitude: 2, crs: 'wgs-84 '}).srid", "7203"},
      {"point({x: 1, y: 2, crs: 'cartesian-3d'}).crs", "'cartesian-3d'"},
      {"point({x: 1})", "!point() requires {x, y[, z]} (cartesian) or {longitude, latitude[, height]} (wgs-84)"},
      {"point({})", "!point() requires {x, y[, z]} (cartesian) or {longitude, latitude[, height]} (wgs-84)"},
      {"point('1,2')", "!point() expects a map, got STRING"},
      {"point(null)", "null"},
      {"point({x: 1.5, y: 2}).x", "1.5"},
      {"point({x: 1, y: 2}).x", "1.0"},
      {"point({x: 1, y: 2, srid: 1234}).crs", "'unknown'"},
      {"point({x: 1, y: 2}).z", "null"},
      {"point({x: 1, y: 2}).latitude", "2.0"},
      {"point({x: 1, y: 2}).m", "null"},
      {"round(distance(point({longitude: 0, latitude: 0}), point({longitude: 0, latitude: 1})), 2)", "111319.49"},
      {"distance(point({longitude: 0, latitude: 0}), point({x: 0, y: 0}))", "null"},
      {"point.distance(point({x: 0, y: 0}), point({x: 3, y: 4, z: 12}))", "5.0"},
      {"distance(point({x: 0, y: 0}), null)", "null"},
      {"distance(point({x: 0, y: 0}))", "!distance() takes 2 argument(s), got 1"},
  };
  check_all(cases);
}

// The two families scale differently. With the vectors at distance 5,
// `vector.similarity.euclidean` is 1 / (1 + 25) and the `gds` one is 1 / (1 + 5). The `vector`
// cosine is moved from -1..1 into 0..1, so a right angle gives 0.5 instead of 0.0. A null element
// makes most results null, but `euclideanDistance` reads it as 0, hence |0 - 2| = 2.0, and
// `jaccard` leaves it out.
TEST_F(FunctionTest, VectorSimilarity) {
  // Jaccard and overlap work on sets, so a repeated 2 counts once: {1, 2, 3} and {2, 3, 4} share 2
  // of 4 values. Overlap divides by the smaller set, 1 of 2 in its case. The ranges 1..100 and
  // 51..150 share 50 of 150 values. A NaN never matches but still counts toward the size, which
  // gives 100 of 101. The Pearson value 0.9999999999999998 is compared exactly, so reordering the
  // float operations could change it.
  const Case cases[] = {
      {"vector.similarity.cosine([1, 0], [0, 1])", "0.5"},
      {"vector.similarity.cosine([1, 0], [1, 0])", "1.0"},
      {"vector.similarity.cosine([1, 0], [-1, 0])", "0.0"},
      {"gds.similarity.cosine([1, 0], [0, 1])", "0.0"},
      {"gds.similarity.cosine([1, 0], [-1, 0])", "-1.0"},
      {"vector.similarity.cosine([0, 0], [1, 1])", "null"},
      {"vector.similarity.euclidean([0, 0], [3, 4])", "1.0 / 26"},
      {"gds.similarity.euclidean([0, 0], [3, 4])", "1.0 / 6"},
      {"gds.similarity.euclideanDistance([0, 0], [3, 4])", "5.0"},
      {"gds.similarity.dotProduct([1, 2, 3], [4, 5, 6])", "32.0"},
      {"gds.similarity.euclideandistance([1, null], [1, 2])", "2.0"},
      {"vector.similarity.euclidean([1, null], [1, 2])", "null"},
      {"gds.similarity.dotproduct([1, null], [1, 2])", "null"},
      {"gds.similarity.cosine([1, 2], [1, 2, 3])", "null"},
      {"gds.similarity.cosine([], [])", "null"},
      {"gds.similarity.pearson([1, 2, 3], [2, 4, 6])", "0.9999999999999998"},
      {"gds.similarity.pearson([1, 1, 1], [1, 2, 3])", "null"},
      {"gds.similarity.jaccard([1, 2, 2, 3], [2, 3, 4])", "0.5"},
      {"gds.similarity.jaccard([1, null], [1])", "1.0"},
      {"gds.similarity.jaccard([], [])", "null"},
      {"gds.similarity.jaccard([], [1])", "0.0"},
      {"gds.similarity.jaccard([1.0], [1])", "1.0"},
      {"gds.similarity.jaccard([0.0], [-0.0])", "1.0"},
      {"gds.similarity.overlap([1, 2], [2, 3, 4, 5])", "0.5"},
      {"gds.similarity.overlap([], [1])", "null"},
      {"gds.similarity.cosine('abc', [1])", "null"},
      {"gds.similarity.cosine(['a'], [1])", "null"},
      {"gds.similarity.cosine([1])", "!similarity functions take 2 arguments"},
      {"gds.similarity.dotproduct([$d150], [2])", "3.0"},
      // Lists of floats take a loop of their own; any other element, even
      // the last, sends the lists through the general one.
      {"vector.similarity.cosine([1.0, 0.0], [0.0, 1.0])", "0.5"},
      {"gds.similarity.euclideanDistance([0.0, 0.0], [3.0, 4.0])", "5.0"},
      {"gds.similarity.dotProduct([1.5, 2.0, 3.0], [4.0, 5.0, 6])", "34.0"},
      {"vector.similarity.cosine([1.0, 0.0], [1.0, null])", "null"},
      {"gds.similarity.euclideandistance([1.0, null], [1.0, 2.0])", "2.0"},
      {"gds.similarity.dotproduct([2.0, 'x'], [1.0, 2.0])", "null"},
      // Above the linear-scan size the sets are hashed, with the same ==:
      // 0.0 and -0.0 are one value, a NaN matches nothing.
      {"gds.similarity.jaccard(range(1, 100), range(51, 150))", "50.0 / 150"},
      {"gds.similarity.jaccard(range(1, 100) + [0.0, -0.0], range(1, 100) + [-0.0])", "1.0"},
      {"gds.similarity.overlap(range(1, 100) + [$nan], range(1, 100) + [$nan])", "100.0 / 101"},
      {"gds.similarity.jaccard([$nan], [$nan])", "0.0"},
  };
  check_all(cases);
}

TEST_F(FunctionTest, ClockAndRandom) {
  // The argument count is checked even for functions that take none, and the clock functions
  // default to an offset of 0.
  const Case cases[] = {
      {"rand(1)", "!rand() takes 0 argument(s), got 1"},
      {"randomUUID(1)", "!randomUUID() takes 0 argument(s), got 1"},
      {"datetime(1, 2)", "!datetime() takes 1 argument(s), got 2"},
      {"time().offsetSeconds", "0"},
      {"datetime().offsetSeconds", "0"},
      {"date() = date(datetime()) OR date() = date(datetime()) + duration('P1D')", "true"},
  };
  check_all(cases);

  // xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx in lower-case hex, Y one of 8, 9, a, b.
  const auto is_uuid_v4 = [](std::string_view t) {
    // The length is settled first, which keeps the fixed positions 14 and 19 inside the text
    // below.
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      const bool hex = (t[i] >= '0' && t[i] <= '9') || (t[i] >= 'a' && t[i] <= 'f');
      // A dash is required at its four positions and refused everywhere else, and an upper-case
      // digit fails as well.
      if (dash ? t[i] != '-' : !hex) return false;
    }
    // Position 14 carries the version digit and position 19 the variant, the only two digits that
    // are not free.
    return t[14] == '4' && std::string_view("89ab").find(t[19]) != std::string_view::npos;
  };
  std::set<std::string> seen;
  // Drawn alternately with `rand`, since the two functions advance the same generator.
  for (int i = 0; i < 64; ++i) {
    const auto u = eval("randomUUID()");
    ASSERT_TRUE(u);
    const std::string text(u->as_string());
    EXPECT_TRUE(is_uuid_v4(text)) << text;
    seen.insert(text);
    const auto r = eval("rand()");
    ASSERT_TRUE(r);
    EXPECT_GE(r->as_float(), 0.0);
    // The upper end is excluded, so a result of exactly 1.0 is a failure.
    EXPECT_LT(r->as_float(), 1.0);
  }
  // A set keeps equal texts once, so any repetition among the 64 identifiers lowers the size.
  EXPECT_EQ(seen.size(), 64u);

  // A seeded thread replays its sequence; rand and randomUUID share it.
  seed_thread_random(42);
  // The identifier stands between two numbers on purpose: the second number repeats only if
  // `randomUUID` takes the same amount from the sequence each time.
  const auto first = eval("[rand(), randomUUID(), rand()]");
  seed_thread_random(42);
  const auto again = eval("[rand(), randomUUID(), rand()]");
  ASSERT_TRUE(first && again);
  // Compares all three values at once, and exactly, without a tolerance for the floats.
  EXPECT_TRUE(Value::identical(*first, *again));
  seed_thread_random(0);
  // The outputs are e220a8397b1dcdaf and 6e789e6aa1b965f4. The version digit replaces the c of
  // `cdaf`, giving `4daf`, and the variant sets the top two bits of the second number to 10, which
  // turns `6e78` into `ae78`. All other digits pass through, so a change in byte order or in the
  // number of draws shows up here.
  const auto zero = eval("randomUUID()");
  ASSERT_TRUE(zero);
  // splitmix64 from state 0: its first two outputs, shaped into version 4.
  EXPECT_EQ(zero->as_string(), "e220a839-7b1d-4daf-ae78-9e6aa1b965f4");

  // Evaluated before the system clock is read below, so the two differ by at least the time spent
  // in between.
  const auto ts = eval("timestamp()");
  ASSERT_TRUE(ts);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Both sides are milliseconds since the epoch. Five seconds leave room for a slow machine, and
  // the absolute value also covers a clock that is set back in between.
  EXPECT_LE(std::llabs(ts->as_int() - now_ms), 5000);
}

}  // namespace
}  // namespace qdb::exec
