// The scalar-function families, one table each: values, nulls and errors.
//
// A case is an expression text and what it gives: another expression text
// (literals and the parameters below) whose value must be identical, or "!"
// and the error's message.
#include <chrono>
#include <cmath>
#include <limits>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/exec/functions/dispatch.h"
#include "query/profile/query_profile.h"
#include "value/decimal/decimal.h"

namespace qdb::exec {
namespace {

using testing::eval_text;
using testing::ExecDb;
using testing::iv;
using testing::sv;

struct Case {
  const char* expr;
  const char* want;
};

Value dec(std::string_view text) { return Value::decimal(*DecimalVal::parse(text)); }

class FunctionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Value a = Value::map(ValueMap({{"_id", iv(1)}, {"_labels", Value::list({sv("A")})}, {"name", sv("a")}}));
    const Value b = Value::map(ValueMap({{"_id", iv(2)}, {"_labels", Value::list({})}}));
    const Value r = Value::map(
        ValueMap({{"_id", iv(9)}, {"_type", sv("R")}, {"_start", iv(1)}, {"_end", iv(2)}, {"w", iv(3)}}));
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
    };
  }

  Result<Value> eval(std::string_view text) { return eval_text(db_.view(), text, {}, params_); }

  void check(const Case& c) {
    SCOPED_TRACE(c.expr);
    const auto got = eval(c.expr);
    const std::string_view want = c.want;
    if (want.starts_with('!')) {
      ASSERT_FALSE(got) << "gave " << got->debug_string();
      std::string msg = got.error().to_string();
      if (msg.starts_with("query error: ")) msg.erase(0, 13);
      EXPECT_EQ(msg, want.substr(1));
      return;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    const auto expected = eval(want);
    ASSERT_TRUE(expected) << want;
    EXPECT_TRUE(Value::identical(*got, *expected)) << got->debug_string() << " but wanted " << expected->debug_string();
  }
  void check_all(std::span<const Case> cases) {
    for (const Case& c : cases) check(c);
  }

  ExecDb db_;
  Params params_;
};

TEST_F(FunctionTest, Numeric) {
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
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->as_float()));
}

TEST_F(FunctionTest, RoundingAndDecimals) {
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

TEST_F(FunctionTest, TextsAndLists) {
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
      {"range(null, 5)", "!range() requires integer bounds"},
      {"range(1.0, 5)", "!range() requires integer bounds"},
      {"range($max - 1, $max)", "[$max - 1, $max]"},
      {"range(0, $max)", "!range() would make 9223372036854775808 values, more than the 67108864 a list may hold"},
      {"coalesce(null, 1, 2)", "1"},
  };
  check_all(cases);
}

TEST_F(FunctionTest, ReplaceRefusesAHugeResult) {
  params_["big"] = Value::string(std::string(1 << 20, 'a'));
  params_["rep"] = Value::string(std::string(2048, 'b'));
  const auto got = eval("replace($big, '', $rep)");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().to_string().find("replace() would build a text longer than"), std::string::npos);
  const auto also = eval("replace($big, 'a', $rep)");
  ASSERT_FALSE(also);
}

TEST_F(FunctionTest, Conversions) {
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
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->as_float()));
}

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

TEST_F(FunctionTest, ClockAndRandom) {
  const Case cases[] = {
      {"rand(1)", "!rand() takes 0 argument(s), got 1"},
      {"randomUUID(1)", "!randomUUID() takes 0 argument(s), got 1"},
      {"datetime(1, 2)", "!datetime() takes 1 argument(s), got 2"},
      {"time().offsetSeconds", "0"},
  };
  check_all(cases);

  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto u = eval("randomUUID()");
    ASSERT_TRUE(u);
    const std::string text(u->as_string());
    EXPECT_TRUE(std::regex_match(text, uuid)) << text;
    seen.insert(text);
    const auto r = eval("rand()");
    ASSERT_TRUE(r);
    EXPECT_GE(r->as_float(), 0.0);
    EXPECT_LT(r->as_float(), 1.0);
  }
  EXPECT_EQ(seen.size(), 64u);

  // A seeded thread replays its sequence; rand and randomUUID share it.
  seed_thread_random(42);
  const auto first = eval("[rand(), randomUUID(), rand()]");
  seed_thread_random(42);
  const auto again = eval("[rand(), randomUUID(), rand()]");
  ASSERT_TRUE(first && again);
  EXPECT_TRUE(Value::identical(*first, *again));
  seed_thread_random(0);
  const auto zero = eval("randomUUID()");
  ASSERT_TRUE(zero);
  // splitmix64 from state 0: its first two outputs, shaped into version 4.
  EXPECT_EQ(zero->as_string(), "e220a839-7b1d-4daf-ae78-9e6aa1b965f4");

  const auto ts = eval("timestamp()");
  ASSERT_TRUE(ts);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LE(std::llabs(ts->as_int() - now_ms), 5000);
}

}  // namespace
}  // namespace qdb::exec
