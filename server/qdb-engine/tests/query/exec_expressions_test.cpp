// Expressions and their values: every operator with its null rules, the
// evaluator's own cases, index and slice, comprehensions and quantifiers,
// the function dispatcher, constant folding.
//
// A case is an expression text and what it gives: another expression text
// (literals and the parameters below) whose value must be identical, or
// "!" and the error's message.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/exec/fold.h"
#include "query/exec/value_compare.h"

namespace qdb::exec {
namespace QDB_FILE_LOCAL {

using testing::eval_text;
using testing::ExecDb;
using testing::iv;
using testing::parse_expr;
using testing::sv;

// Both members point at string literals, so a table of cases can be copied or iterated without
// owning anything.
struct Case {
  const char* expr;
  // An expected text is evaluated against the same row and parameters as the expression, so it can
  // name values that have no literal, such as `$min` or `$inf`.
  const char* want;
};

// The day count is dereferenced unchecked, so the arguments must form a date that exists in the
// calendar.
Value date(std::int64_t y, std::int64_t m, std::int64_t d) { return Value::date(DateVal{*days_from_civil(y, m, d)}); }
// The four parts are stored as given, with no carrying between them. A half second below zero is
// therefore 0 seconds with -500'000'000 nanoseconds, which is how `$minus_half` is built.
Value dur(std::int64_t months, std::int64_t days, std::int64_t seconds, std::int32_t nanos = 0) {
  return Value::duration(DurationVal{months, days, seconds, nanos});
}
// The text must parse, since the result is dereferenced at once. Its trailing zeros matter:
// `$d150` is made from "1.50", and `'a' + $d150` is expected to give 'a1.50'.
Value dec(std::string_view text) { return Value::decimal(*DecimalVal::parse(text)); }

// Every case of this fixture runs against one row and one parameter table. The name `n` exists in
// both: the variable `n` is the Person node, while the parameter `$n` is the integer 5.
class ExpressionTest : public ::testing::Test {
 protected:
  // Runs before each test, so relationships added by one test do not reach another. The name
  // `missing` must stay out of the parameters and `y` out of the row, because the null cases rely
  // on both being absent.
  void SetUp() override {
    // This node has to be created first: the cases expect it under id 0, both in
    // `gds.util.asNode(0) = n` and in the printed element map.
    person_ = db_.node({"Person", "Admin"}, {{"name", sv("Ada")}, {"a", iv(2)}, {"b", iv(3)}});
    other_ = db_.node({"Other"});
    row_.bind_str("x", iv(10));
    row_.bind_str("n", RowValue::node(person_));
    row_.bind_str("s", sv("text"));
    // `empty` is bound and then has its cell cleared, which leaves a name the row's layout knows
    // but which holds no value. That is a different path from `y`, which the layout does not know
    // at all, and both must read as null. Binding comes first because the clearing needs the
    // position that the layout gives for the name.
    row_.bind_str("empty", iv(0));
    row_.clear_cell(*row_.layout()->find("empty"));
    // New York moved its clocks forward on 2024-03-10, so `$dst_before` and `$dst_after` are noon
    // on both sides of the change. They are one calendar day but only 23 hours apart, which tells
    // adding a day from adding 24 hours.
    const auto ny = *TzId::from_name("America/New_York");
    params_ = {
        {"min", iv(std::numeric_limits<std::int64_t>::min())},
        {"max", iv(std::numeric_limits<std::int64_t>::max())},
        {"nan", Value::float64(std::nan(""))},
        {"inf", Value::float64(INFINITY)},
        {"d1", dec("1")},
        {"d25", dec("2.5")},
        {"d35", dec("3.5")},
        {"d150", dec("1.50")},
        {"jan31_2024", date(2024, 1, 31)},
        {"feb29_2024", date(2024, 2, 29)},
        {"mar01_2024", date(2024, 3, 1)},
        {"jan31_2023", date(2023, 1, 31)},
        {"feb28_2023", date(2023, 2, 28)},
        {"jan01_2024", date(2024, 1, 1)},
        {"p1m", dur(1, 0, 0)},
        {"p3m", dur(3, 0, 0)},
        {"p0m", dur(0, 0, 0)},
        {"p1m1d", dur(1, 1, 0)},
        {"pt36h", dur(0, 0, 36 * 3600)},
        {"pt1s", dur(0, 0, 1)},
        {"pt15s", dur(0, 0, 1, 500'000'000)},
        {"minus_half", dur(0, 0, 0, -500'000'000)},
        {"pt90m", dur(0, 0, 5400)},
        {"maxsec", dur(0, 0, std::numeric_limits<std::int64_t>::max())},
        {"maxmonths", dur(std::numeric_limits<std::int64_t>::max(), 0, 0)},
        {"lt", Value::local_time(LocalTimeVal{(23 * 3600 + 59 * 60 + 59) * std::int64_t{1000000000}})},
        {"ldt_far", Value::local_datetime(LocalDateTimeVal{std::numeric_limits<std::int64_t>::max() / 100, 0})},
        {"dst_before", Value::datetime(*DateTimeVal::from_civil_zone(2024, 3, 9, 12, 0, 0, 0, ny))},
        {"dst_after", Value::datetime(*DateTimeVal::from_civil_zone(2024, 3, 10, 12, 0, 0, 0, ny))},
        {"p1d", dur(0, 1, 0)},
        {"labels_map", Value::map(ValueMap({{"_labels", Value::list({sv("A")})}}))},
        {"m", Value::map(ValueMap({{"k", iv(1)}}))},
        {"pt", Value::point(GeoPoint{7203, {1.5, 2.5}})},
        {"big", Value::list(std::vector<Value>(3, iv(1)))},
        {"n", iv(5)},
        {"table", Value::table(TableVal{TypedTable{"orders"}})},
    };
  }

  // Each call parses and evaluates afresh, over the store's view at that moment, so a test may add
  // relationships first and query them afterwards.
  Result<Value> eval(std::string_view text) { return eval_text(db_.view(), text, row_, params_); }

  // The evaluator is handed over as a callable so that the shared helper can run both texts of a
  // case in this fixture's row and parameters.
  void check(const Case& c) {
    testing::check_expression_case([&](std::string_view t) { return eval(t); }, c.expr, c.want);
  }

  ExecDb db_;
  NodeId person_;
  NodeId other_;
  // The cell for `n` refers to a node of db_, so this row only makes sense together with that
  // store's view.
  Row row_;
  Params params_;
};

// Null wins over the other checks: `null / 0` is null and not a division error, and `null IN []`
// is null although the list is empty. In logic a deciding operand wins over null, so `false AND
// null` is false and `true OR null` is true. An operand that is neither boolean nor null counts as
// false, hence `1 AND true` is false, `NOT 1` is true and `1 XOR true` is true.
TEST_F(ExpressionTest, NullPropagatesAndLogicIsThreeValued) {
  const Case cases[] = {
      {"null + 1", "null"},          {"1 - null", "null"},         {"null * null", "null"},
      {"null / 0", "null"},          {"null % 0", "null"},         {"-null", "null"},
      {"+null", "null"},             {"null = null", "null"},      {"null <> 1", "null"},
      {"null < 1", "null"},          {"1 >= null", "null"},        {"false AND null", "false"},
      {"true AND null", "null"},     {"null AND null", "null"},    {"true OR null", "true"},
      {"false OR null", "null"},     {"null XOR true", "null"},    {"true XOR false", "true"},
      {"true XOR true", "false"},    {"1 AND true", "false"},      {"'x' OR false", "false"},
      {"1 XOR true", "true"},        {"NOT null", "null"},         {"NOT 1", "true"},
      {"NOT 'x'", "true"},           {"NOT true", "false"},        {"null IS NULL", "true"},
      {"null IS NOT NULL", "false"}, {"1 IS NULL", "false"},       {"$missing", "null"},
      {"$missing IS NULL", "true"},  {"y", "null"},                {"y.k", "null"},
      {"empty", "null"},             {"empty.k", "null"},          {"null IN [1]", "null"},
      {"null IN []", "null"},        {"1 IN null", "null"},        {"null[0]", "null"},
      {"[1][null]", "null"},         {"null[0..1]", "null"},
      // Both operands of AND are always evaluated.
      {"false AND (1 / 0 = 1)", "!/ by zero"},
      {"true OR 1 / 0 = 1", "!/ by zero"},
  };
  for (const Case& c : cases) check(c);
}

// Integer results outside 64 bits are errors rather than wrapped values. `$min / -1` would be
// 2^63, one more than `$max`; `$min % -1` is refused in the same way although its mathematical
// result is 0. Integer division cuts toward zero, so `-7 / 2` is -3, and the remainder takes the
// sign of the left operand, so `-7 % 3` is -1 and `7 % -3` is 1.
TEST_F(ExpressionTest, ArithmeticOnNumbers) {
  // The kind of the operands decides what a zero divisor does: integers and decimals fail, while a
  // float on the left gives an infinity. An integer mixed with a decimal gives the decimal `$d35`,
  // but a float mixed with a decimal gives the float 3.5. The lowest integer is written as
  // `-9223372036854775807 - 1`, because its digits without the sign exceed the largest integer.
  const Case cases[] = {
      {"9223372036854775807 + 1", "!integer overflow in arithmetic"},
      {"$min - 1", "!integer overflow in arithmetic"},
      {"$max * 2", "!integer overflow in arithmetic"},
      {"$min / -1", "!integer overflow in arithmetic"},
      {"$min % -1", "!integer overflow in arithmetic"},
      {"7 / 2", "3"},
      {"-7 / 2", "-3"},
      {"-7 % 3", "-1"},
      {"7 % -3", "1"},
      {"7 / 0", "!/ by zero"},
      {"7 % 0", "!% by zero"},
      {"7.0 / 0", "$inf"},
      {"-7.0 / 0", "-$inf"},
      {"-7.5 % 2", "-1.5"},
      {"1 + 2.5", "3.5"},
      {"2 * 1.5", "3.0"},
      {"1 + $d25", "$d35"},
      {"$d25 + 1", "$d35"},
      {"2.5 + $d1", "3.5"},
      {"$d1 * $d25", "$d25"},
      {"$d25 - $d1 - $d1", "$d1 / 2"},
      {"$d25 / 0", "!/ by zero"},
      {"$d25 % 0", "!% by zero"},
      {"-$d25", "$d25 * -1"},
      {"-9223372036854775807 - 1", "$min"},
      {"-$min", "!integer overflow negating"},
      {"-'a'", "!cannot apply unary sign to STRING"},
      {"+[1]", "!cannot apply unary sign to LIST"},
      {"-0.0", "-(0.0)"},
      {"true + 1", "!cannot apply '+' to BOOLEAN and INTEGER"},
      {"{a: 1} * 2", "!cannot apply '*' to MAP and INTEGER"},
      {"'a' - 1", "!cannot apply '-' to STRING and INTEGER"},
      {"'a' % 'b'", "!cannot apply '%' to STRING and STRING"},
  };
  for (const Case& c : cases) check(c);
  // NaN results: checked by kind, since a NaN is identical only to itself.
  const auto nan = eval("7 % 0.0");
  // The float divisor makes `7 % 0.0` a value, where the integer `7 % 0` is an error. The
  // assertion has to come before the dereference below.
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->as_float()));
}

// A list on either side takes the other operand as an element: `[1] + 2` appends, `0 + [1]`
// prepends, and even a duration is prepended in `$p1m + [1]`. Two lists are joined. The exceptions
// are a text, which is refused beside a list, and null, which makes the whole result null instead
// of becoming an element.
TEST_F(ExpressionTest, TextsAndLists) {
  // Numbers are joined to a text in plain notation: 1.0 loses its fraction and gives 'a1', and
  // 1e21 is written with all its digits.
  const Case cases[] = {
      {"'a' + 1", "'a1'"},
      {"'a' + 1.0", "'a1'"},
      {"'a' + 2.5", "'a2.5'"},
      {"1 + 'a'", "'1a'"},
      {"'a' + true", "'atrue'"},
      {"'a' + $d150", "'a1.50'"},
      {"'a' + 1e21", "'a1000000000000000000000'"},
      {"'a' + null", "null"},
      {"'a' + [1]", "!cannot apply '+' to STRING and LIST"},
      {"[1] + 'a'", "!cannot apply '+' to LIST and STRING"},
      {"$jan01_2024 + 'a'", "!cannot apply '+' to DATE and STRING"},
      {"[1, 2] + [3]", "[1, 2, 3]"},
      {"[1] + 2", "[1, 2]"},
      {"0 + [1]", "[0, 1]"},
      {"[1] + null", "null"},
      {"[1] + {a: 1}", "[1, {a: 1}]"},
      {"$p1m + [1]", "[$p1m, 1]"},
  };
  for (const Case& c : cases) check(c);
}

// Adding months clamps to the end of the month: January 31 plus one month is February 29 in 2024
// and February 28 in 2023. Months are applied before days, which shows when subtracting: March 1
// less P1M1D goes to February 1 and then to January 31, while taking the day first would reach
// February 29 and end on January 29. A plain date ignores the seconds part, so adding 36 hours
// leaves it unchanged.
TEST_F(ExpressionTest, TemporalValuesAndDurations) {
  // `$pt90m` has 1 hour but 90 minutes, because each component is the whole length in that unit
  // and not a remainder. In the error texts the largest second count, 9223372036854775807, appears
  // as 2562047788015215 hours, 30 minutes and 7 seconds, and the same number of months as
  // 768614336404564650 years and 7 months. An unknown component name is null, not an error.
  const Case cases[] = {
      {"$jan31_2024 + $p1m", "$feb29_2024"},
      {"$jan31_2023 + $p1m", "$feb28_2023"},
      {"$jan31_2024 + $p1m1d", "$mar01_2024"},
      {"$p1m + $jan31_2024", "$feb29_2024"},
      {"$jan01_2024 + $pt36h", "$jan01_2024"},
      {"$mar01_2024 - $p1m1d", "$jan31_2024"},
      // A zoned date-time keeps its wall-clock time across a clock change
      // and takes the new offset.
      {"$dst_before + $p1d", "$dst_after"},
      {"($dst_before + $p1d).offset", "'-04:00'"},
      {"$dst_before.offset", "'-05:00'"},
      {"$lt + $pt36h", "!cannot apply '+' to LOCALTIME and DURATION"},
      {"$jan01_2024 - $jan01_2024", "!cannot apply '-' to DATE and DATE"},
      {"($pt1s - $pt15s) = $minus_half", "true"},
      {"($pt1s - $pt15s).seconds", "0"},
      {"$p1m * 3", "$p3m"},
      {"3 * $p1m", "$p3m"},
      {"$p1m / 2", "$p0m"},
      {"$p1m / 0", "!cannot apply '/' to DURATION and INTEGER"},
      {"$p1m * 1.5", "!cannot apply '*' to DURATION and FLOAT"},
      {"$p1m + 1", "!cannot apply '+' to DURATION and INTEGER"},
      // Nothing overflows silently.
      {"$maxsec + $pt1s", "!PT2562047788015215H30M7S + PT1S is out of range"},
      {"$maxmonths * 2", "!P768614336404564650Y7M * 2 is out of range"},
      {"$jan01_2024 + $maxmonths", "!2024-01-01 + P768614336404564650Y7M is out of range"},
      {"$maxsec.nanoseconds", "!nanoseconds of PT2562047788015215H30M7S is out of range"},
      {"$maxsec.milliseconds", "!milliseconds of PT2562047788015215H30M7S is out of range"},
      {"$ldt_far.epochMillis", "!epochMillis of 2922772216-04-09T00:09:18 is out of range"},
      // Components.
      {"$feb29_2024.epochDays", "19782"},
      {"$feb29_2024.dayOfYear", "60"},
      {"$lt.hour", "23"},
      {"$pt90m.hours", "1"},
      {"$pt90m.minutes", "90"},
      {"$p1m.days", "0"},
      {"$p1m.unknown", "null"},
      {"$pt.x", "1.5"},
      {"$pt.crs", "'cartesian'"},
      {"$pt.z", "null"},
      {"$m.k", "1"},
      {"$m.other", "null"},
      {"'text'.k", "null"},
  };
  for (const Case& c : cases) check(c);
}

// Equality between unlike kinds is false, but ordering them is null: compare `1 = 'a'` with `1 <
// 'a'`. Nulls inside a list or map are compared as ordinary values, so `{k: null} = {k: null}` is
// true, although a bare `null = null` is null. For IN, a match wins over a null element (`1 IN
// [null, 1.0]` is true), and without a match the null leaves the answer open. The operator `=~`
// has to match the whole text, so 'b' does not match 'abc'.
TEST_F(ExpressionTest, ComparisonsAndTheirDifferencesFromOpenCypher) {
  const Case cases[] = {
      {"1 = 1.0", "true"},
      {"1 < 1.5", "true"},
      {"$nan = $nan", "false"},
      {"$nan < 1", "null"},
      {"$nan > 1", "null"},
      {"'B' < 'a'", "true"},
      {"2 >= 2.0", "true"},
      {"$d1 = 1.0", "true"},
      {"[1, 2] = [1, 2.0]", "true"},
      {"[1] < [2]", "null"},
      {"[null] = [1]", "false"},
      {"{k: null} = {k: null}", "true"},
      {"{a: 1} = {a: 1, b: null}", "false"},
      {"1 = 'a'", "false"},
      {"1 < 'a'", "null"},
      {"1 IN [1, 2]", "true"},
      {"1 IN [2, null]", "null"},
      {"1 IN [null, 1.0]", "true"},
      {"1 IN 'abc'", "!IN expects a list on the right-hand side, found STRING"},
      {"'abc' STARTS WITH ''", "true"},
      {"'abc' CONTAINS ''", "true"},
      {"'abc' ENDS WITH 'bc'", "true"},
      {"'abc' CONTAINS 'd'", "false"},
      {"'abc' STARTS WITH null", "null"},
      {"1 CONTAINS '1'", "null"},
      {"'abc' =~ 'b'", "false"},
      {"'abc' =~ '.*b.*'", "true"},
      {"'abc' =~ null", "null"},
  };
  for (const Case& c : cases) check(c);
  // Checked apart from the table because only the start of this message is fixed here, and a table
  // case compares the whole text.
  const auto bad = eval("'abc' =~ '('");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), EngineError::Kind::Query);
  EXPECT_TRUE(bad.error().text().starts_with("invalid regular expression `(`")) << bad.error().text();
}

// CASE evaluates only as far as it needs, so the `1 / 0` in its second branch is never reached,
// unlike the right operand of OR. A CASE with a subject compares by `=`, so `CASE null WHEN null`
// falls through to ELSE, while 2 matches 2.0. When a map literal repeats a key, the last value
// stays.
TEST_F(ExpressionTest, TheEvaluatorsOwnCases) {
  // A label test accepts a map that carries `_labels`, which is why `$labels_map:A` is true and
  // `$m:A` fails. In a map projection a key that is not found still gets an entry with null, even
  // when the subject itself is null, while `.*` on a node leaves out `_id` and `_labels`.
  const Case cases[] = {
      {"x", "10"},
      {"x + n.a * 2", "14"},
      {"n.name", "'Ada'"},
      {"n.unknownKey", "null"},
      {"n:Person", "true"},
      {"n:Person:Admin", "true"},
      {"n:Person:Other", "false"},
      {"$missing:A", "null"},
      {"$labels_map:A", "true"},
      {"s:A", "!label predicate `:Label` expects a node"},
      {"$m:A", "!label predicate `:Label` expects a node"},
      {"count(*)", "!count(*) cannot be used here"},
      {"CASE null WHEN null THEN 1 ELSE 2 END", "2"},
      {"CASE WHEN 1 THEN 'a' END", "null"},
      {"CASE WHEN true THEN 1 WHEN 1 / 0 = 1 THEN 2 END", "1"},
      {"CASE 2 WHEN 1 THEN 'a' WHEN 2.0 THEN 'b' END", "'b'"},
      {"CASE 3 WHEN 1 THEN 'a' END", "null"},
      {"{b: 1, a: 2, b: 3}", "{a: 2, b: 3}"},
      {"n {.name, .missing, k: x}", "{k: 10, missing: null, name: 'Ada'}"},
      {"n {.*}", "{a: 2, b: 3, name: 'Ada'}"},
      {"$m {.*, x}", "{k: 1, x: 10}"},
      {"$missing {.k}", "{k: null}"},
      {"[x, n.a]", "[10, 2]"},
      {"$table IN [1]", "false"},
      {"[t IN $table | t]", "[]"},
      {"{a: 1}['a']", "1"},
      {"TABLE orders", "$table"},
  };
  for (const Case& c : cases) check(c);
  // The element map of a node variable.
  const auto map = eval("n");
  ASSERT_TRUE(map);
  // Labels keep the order in which the node was given them, while the keys come out sorted, so
  // `name` follows `a` and `b` although it was set first.
  EXPECT_EQ(map->to_text(), "{_id: 0, _labels: [\"Person\", \"Admin\"], a: 2, b: 3, name: \"Ada\"}");
}

// SetUp makes no relationships, so this test adds its own: one from the Person to the Other node
// and one from the Person to itself. The loop makes the two-step pattern possible: it is walked
// first and the edge to Other second, which gives the count of 1 for `[*2]`.
TEST_F(ExpressionTest, PatternsInExpressions) {
  // Only this relationship has `since`, so the WHERE in the count keeps one of the two, as the
  // loop's missing property compares to null.
  db_.rel("KNOWS", person_, other_, {{"since", iv(2000)}});
  db_.rel("KNOWS", person_, person_);
  const Case cases[] = {
      {"exists { (n)-[:KNOWS]->(:Other) }", "true"},
      {"exists { (n)-[:LIKES]->() }", "false"},
      {"count { (n)-[:KNOWS]->() }", "2"},
      {"count { (n)-[r:KNOWS]->() WHERE r.since = 2000 }", "1"},
      // Undirected, the self-loop is one relationship and counts once.
      {"count { (n)-[:KNOWS]-() }", "2"},
      {"[(n)-[r:KNOWS]->(o:Other) | r.since]", "[2000]"},
      {"[(n)-[:KNOWS]->(o) WHERE o:Other | o.name]", "[null]"},
      {"count { (a:Person) }", "1"},
      {"exists { (n)-[*]->() }", "true"},
      {"count { (n)-[*2]->(:Other) }", "1"},
  };
  for (const Case& c : cases) check(c);
}

// A negative index counts from the end, and an index outside the list gives null, even for `$min`
// and `$max`. A float is accepted when it is a whole number that fits an integer: 1.0 works, while
// 1.5 and 1e300 are refused.
TEST_F(ExpressionTest, IndexAndSlice) {
  // Slices include the lower bound and exclude the upper one, and bounds outside the list are
  // moved to its ends. For four elements, `-2..` starts at 4 - 2 = 2 and gives [3, 4], and
  // `-100..1` gives [1]. Crossed bounds give an empty list, and a null bound counts as left out.
  const Case cases[] = {
      {"[10, 20, 30][0]", "10"},
      {"[10, 20, 30][-1]", "30"},
      {"[10, 20, 30][3]", "null"},
      {"[10, 20, 30][-4]", "null"},
      {"[10, 20, 30][1.0]", "20"},
      {"[10, 20, 30][1.5]", "!list index must be an integer, got FLOAT"},
      {"[10, 20, 30]['a']", "!list index must be an integer, got STRING"},
      {"[10, 20, 30][$max]", "null"},
      {"[10, 20, 30][$min]", "null"},
      {"[10, 20, 30][1e300]", "!list index must be an integer, got FLOAT"},
      {"{a: 1}['a']", "1"},
      {"{a: 1}['b']", "null"},
      {"{a: 1}[0]", "!cannot index a MAP with a INTEGER"},
      {"'abc'[0]", "!cannot index a STRING with a INTEGER"},
      {"[1, 2, 3, 4][1..3]", "[2, 3]"},
      {"[1, 2, 3, 4][-2..]", "[3, 4]"},
      {"[1, 2, 3, 4][..-1]", "[1, 2, 3]"},
      {"[1, 2, 3, 4][3..1]", "[]"},
      {"[1, 2, 3, 4][null..2]", "[1, 2]"},
      {"[1, 2, 3, 4][0..100]", "[1, 2, 3, 4]"},
      {"[1, 2, 3, 4][-100..1]", "[1]"},
      {"[1, 2, 3, 4][$min..$max]", "[1, 2, 3, 4]"},
      {"'abc'[0..1]", "!cannot slice a STRING"},
      {"[1, 2][0.5..1]", "!slice bound must be an integer, got FLOAT"},
  };
  for (const Case& c : cases) check(c);
}

// The quantifiers are three-valued. `single` over [1, null] is null because the null might be a
// second match, while [1, 1] is already false. `any` does not stop at its first match: with [1, 0]
// the predicate holds for 1, yet the division for 0 still fails the expression. A predicate that
// is not a boolean counts as false.
TEST_F(ExpressionTest, ComprehensionsReduceAndQuantifiers) {
  // In `reduce(x = 1, x IN [5] | x)` both names are x and the element hides the accumulator, so
  // the result is 5. For the depth limit, counting the empty list as one level, 999 wraps make
  // 1000 levels and are accepted, while 1001 wraps go past the limit.
  const Case cases[] = {
      {"[x IN null | x]", "null"},
      {"[x IN 5 | x]", "!a list comprehension expects a list, got INTEGER"},
      {"[x IN [1, null, 3] WHERE x > 1]", "[3]"},
      {"[x IN [1, 2] | null]", "[null, null]"},
      {"[x IN [1, 2] | x * 2]", "[2, 4]"},
      {"[y IN [1, 2] | y + x]", "[11, 12]"},
      {"reduce(s = 0, x IN [] | s + x)", "0"},
      {"reduce(s = 0, x IN null | s + x)", "null"},
      {"reduce(s = '', x IN ['a', 'b'] | s + x)", "'ab'"},
      {"reduce(x = 1, x IN [5] | x)", "5"},
      {"reduce(s = 0, x IN 'ab' | s)", "!reduce() expects a list, got STRING"},
      {"any(x IN [null, 2] WHERE x > 1)", "true"},
      {"any(x IN [null] WHERE x > 1)", "null"},
      {"all(x IN [1, null] WHERE x > 0)", "null"},
      {"all(x IN [1, -1, null] WHERE x > 0)", "false"},
      {"none(x IN [] WHERE true)", "true"},
      {"single(x IN [1, 1] WHERE x = 1)", "false"},
      {"single(x IN [1, null] WHERE x = 1)", "null"},
      {"single(x IN [1, 2] WHERE x = 1)", "true"},
      {"any(x IN [] WHERE true)", "false"},
      {"single(x IN [] WHERE true)", "false"},
      {"all(x IN [1, 2] WHERE 7)", "false"},
      {"any(x IN [1, 0] WHERE 1 / x > 0)", "!/ by zero"},
      {"all(x IN 'abc' WHERE true)", "!all() expects a list, got STRING"},
      // Values built by a query nest no deeper than any value may.
      {"size(reduce(acc = [], x IN range(1, 999) | [acc]))", "1"},
      {"reduce(acc = [], x IN range(1, 1001) | [acc])", "!value nesting is deeper than 1000 levels"},
      {"reduce(acc = {}, x IN range(1, 1001) | {a: acc})", "!value nesting is deeper than 1000 levels"},
  };
  for (const Case& c : cases) check(c);
  // Neither WHERE nor a map: the elements themselves.
  Expr bare = Expr::ListComprehension{"x", parse_expr("[1, 2, 3]"), std::nullopt, std::nullopt};
  // Built as a tree and passed straight to evaluate_expr, with only the source list taken from
  // parsed text.
  EXPECT_EQ(evaluate_expr(db_.view(), bare, row_, params_)->to_text(), "[1, 2, 3]");
  // The local variable shadows x only inside the comprehension.
  ASSERT_TRUE(eval("[x IN [1, 2] | x * 2]"));
  // Read from the fixture's row after the comprehension has run: it must still hold 10 and not an
  // element of [1, 2].
  EXPECT_EQ(row_.bound_cell("x")->value(), iv(10));
}

// Argument counts are checked per function, and the message repeats the name as the query spelled
// it, such as TOUPPER(). Arguments are evaluated before the call, so `coalesce(1, 1 / 0)` fails
// although its first argument would do. A node id that is not stored gives null, while a negative
// one is an error.
TEST_F(ExpressionTest, TheFunctionDispatcher) {
  // The range from `$min` to `$max` has 2^64 values, a count that itself does not fit in 64 bits,
  // yet the message must state it exactly. The range ending at `$max` must stop there without
  // stepping past the largest integer.
  const Case cases[] = {
      {"toUpper()", "!toUpper() takes 1 argument(s), got 0"},
      {"TOUPPER()", "!TOUPPER() takes 1 argument(s), got 0"},
      {"e(1)", "!e() takes 0 argument(s), got 1"},
      {"sqrt(1, 2)", "!sqrt() takes 1 argument"},
      {"date(1, 2)", "!date() takes 1 argument(s), got 2"},
      {"substring('a')", "!substring() takes 2 or 3 arguments"},
      {"coalesce()", "null"},
      {"coalesce(null, 1, 2)", "1"},
      {"coalesce(null)", "null"},
      {"COALESCE(null, 'x')", "'x'"},
      {"coalesce(1, 1 / 0)", "!/ by zero"},
      {"foo(1)", "!unknown function `foo`"},
      {"toupperr('a')", "!unknown function `toupperr`"},
      {"count(1)", "!unknown function `count`"},
      {"qdb.foo()", "!unknown function `qdb.foo`"},
      {"apoc.text.nothing(1)", "!unknown function `apoc.text.nothing` — QDB implements a subset of APOC (see wiki/apoc/functions.md). Namespaces covered: `apoc.util.*` (hashing), `apoc.text.*`, `apoc.coll.*`, `apoc.map.*`, `apoc.convert.*` (incl. JSON), `apoc.number.*`, `apoc.meta.*`, `apoc.any.*`. Big-decimal (`apoc.number.exact.*`) is not yet implemented here; graph procedures are documented in wiki/apoc/README.md."},
      {"`spatial.`()", "!Spatial.UnsupportedOperation: spatial."},
      {"sql.foo(1)", "!sql.foo() expects a TABLE, not a INTEGER"},
      {"sql.value('SELECT 1')", "1"},
      {"size($table)", "0"},
      {"gds.util.asNode(1, 2)", "!expected 1..=1 arguments, got 2"},
      {"gds.util.asNode(null)", "null"},
      {"gds.util.asNode(-1)", "!node id must be non-negative"},
      {"gds.util.asNode(99)", "null"},
      {"gds.util.asNode(0) = n", "true"},
      {"gds.util.asNodes(null)", "!expected a list"},
      {"size(gds.util.asNodes([0, null]))", "2"},
      {"range(1, 5)", "[1, 2, 3, 4, 5]"},
      {"range(5, 1, -2)", "[5, 3, 1]"},
      {"range(5, 1)", "[]"},
      {"range(1, 5, null)", "[1, 2, 3, 4, 5]"},
      {"range(1, 5, 0)", "!range() step must not be zero"},
      {"range(null, 5)", "!range() requires integer bounds"},
      {"range(1.0, 5)", "!range() requires integer bounds"},
      {"range(1)", "!range() takes 2 or 3 arguments"},
      {"range($max - 1, $max)", "[$max - 1, $max]"},
      {"range($min, $max)", "!range() would make 18446744073709551616 values, more than the 67108864 a list may hold"},
      {"size('a\u00f1b')", "3"},
      {"size([1, 2])", "2"},
      {"size({a: 1})", "!size() does not accept a MAP"},
      {"head([])", "null"},
      {"head([1, 2])", "1"},
      {"last([1, 2])", "2"},
      {"head('abc')", "!head() expects a list, got STRING"},
      {"tail([1])", "[]"},
      {"tail([1, 2, 3])", "[2, 3]"},
      {"toInteger('42')", "42"},
      {"toInteger(' +7 ')", "7"},
      {"toInteger('1.5')", "null"},
      {"toInteger('99999999999999999999')", "null"},
      {"toInteger(-2.9)", "-2"},
      {"toInteger(1e30)", "$max"},
      {"toInteger(true)", "!toInteger() does not accept a BOOLEAN"},
      {"decimal('2.5') = $d25", "true"},
      {"vector.similarity.cosine([1, 0], [0, 1])", "0.5"},
      {"vector.similarity.cosine([1, 0], [-1, 0])", "0.0"},
      {"gds.similarity.cosine([1, 0], [-1, 0])", "-1.0"},
      {"vector.similarity.cosine([0, 0], [1, 1])", "null"},
      {"vector.similarity.euclidean([0, 0], [3, 4])", "1.0 / 26"},
      {"gds.similarity.euclidean([0, 0], [3, 4])", "1.0 / 6"},
      {"gds.similarity.euclideanDistance([1, null], [1, 2])", "2.0"},
      {"vector.similarity.euclidean([1, null], [1, 2])", "null"},
      {"gds.similarity.dotProduct([1, 2, 3], [4, 5, 6])", "32.0"},
      {"gds.similarity.cosine([1, 2], [1, 2, 3])", "null"},
      {"gds.similarity.pearson([1, 2, 3], [2, 4, 6])", "0.9999999999999998"},
      {"gds.similarity.pearson([1, 1, 1], [1, 2, 3])", "null"},
      {"gds.similarity.jaccard([1, 2, 2, 3], [2, 3, 4])", "0.5"},
      {"gds.similarity.jaccard([1.0], [1])", "1.0"},
      {"gds.similarity.jaccard([], [])", "null"},
      {"gds.similarity.overlap([1, 2], [2, 3, 4, 5])", "0.5"},
      {"gds.similarity.overlap('abc', [1])", "null"},
      {"gds.similarity.overlap([1])", "!similarity functions take 2 arguments"},
  };
  for (const Case& c : cases) check(c);
}

TEST(ConstantFoldingTest, OnlyWhatNeedsNoRowFolds) {
  ExecDb t;
  // `$table` shows where folding and evaluation part: `size($table)` is 0 in the evaluator but an
  // error here.
  const Params params{{"n", iv(5)}, {"table", Value::table(TableVal{TypedTable{"orders"}})}};
  // Folding covers only some expression forms. `1 IN [1]` folds, while `1 = 1` and `NOT false` are
  // refused although they name no variable. Functions that the evaluator does know,
  // `gds.util.asNode` and `sql.value`, count as unknown here.
  const Case cases[] = {
      {"$n", "5"},
      {"2 + 3", "5"},
      {"toInteger('5')", "5"},
      {"$missing", "null"},
      {"-$n", "-5"},
      {"1 IN [1]", "true"},
      {"'a' STARTS WITH 'a'", "true"},
      {"$missing IS NULL", "true"},
      {"{a: 1, a: 2}", "{a: 2}"},
      {"[1, $n]", "[1, 5]"},
      {"n", "!expected a constant in this position, found Variable(\"n\")"},
      {"1 + x", "!expected a constant in this position, found Variable(\"x\")"},
      {"1 = 1", "!expected a constant in this position, found Binary(Eq, Literal(Int(1)), Literal(Int(1)))"},
      {"NOT false", "!expected a constant in this position, found Not(Literal(Bool(false)))"},
      {"[1][0]", "!expected a constant in this position, found Index { base: List([Literal(Int(1))]), index: "
                 "Literal(Int(0)) }"},
      {"gds.util.asNode(1)", "!unknown function `gds.util.asNode`"},
      {"sql.value('x')", "!unknown function `sql.value`"},
      {"size($table)", "!size() does not accept a TABLE"},
      {"1 / 0", "!/ by zero"},
  };
  for (const Case& c : cases) {
    // Names the expression in a failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.expr);
    const auto got = fold_constant(parse_expr(c.expr), params);
    const std::string_view want = c.want;
    if (want.starts_with('!')) {
      ASSERT_FALSE(got) << got->debug_string();
      EXPECT_EQ(got.error().text(), want.substr(1));
      // A case that expects an error ends here; the comparison below would dereference a value
      // that does not exist.
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    // The expected text is folded too, so it must itself be a constant. Value::identical is used
    // because the language's `=` could not confirm an expected null: `null = null` is null, not
    // true.
    EXPECT_TRUE(Value::identical(*got, *fold_constant(parse_expr(want), params))) << got->debug_string();
  }
  // The rest of the message prints the whole expression tree, so only its beginning is compared.
  const auto refused = fold_constant(parse_expr("CASE WHEN true THEN 1 END"), params);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("expected a constant in this position, found Case")) << refused.error().text();
}

}  // namespace
}  // namespace qdb::exec
