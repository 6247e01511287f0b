// The apoc.* functions as queries call them: through the expression
// evaluator, with node and relationship variables arriving as element maps.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/apoc/apoc_functions.h"
#include "value/spatial_make.h"

namespace qdb::exec {
namespace QDB_FILE_LOCAL {

using testing::eval_text;
using testing::ExecDb;
using testing::iv;
using testing::sv;

struct Case {
  const char* expr;
  const char* want;  // a Cypher expression of the answer, or "!" and the message
};

Value point_shape(SpatialDomain domain) {
  std::vector<std::uint8_t> wkb = {1, 1, 0, 0, 0};
  for (double d : {1.0, 2.0}) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&d);
    wkb.insert(wkb.end(), b, b + 8);
  }
  return Value::spatial(*spatial_value_from_wkb(wkb, domain, std::nullopt));
}

class ApocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const NodeId a = db_.node({"Person"}, {{"name", sv("Ada")}, {"age", iv(36)}, {"_secret", iv(1)}});
    const NodeId b = db_.node({"Other"});
    const RelId r = db_.rel("KNOWS", a, b, {{"since", iv(2001)}});
    row_.bind_str("n", RowValue::node(a));
    row_.bind_str("r", RowValue::rel(r));
    const std::uint8_t bytes[] = {1, 2};
    params_ = {
        {"bytes", Value::bytes(bytes)},
        {"geom", point_shape(SpatialDomain::Geometry)},
        {"geog", point_shape(SpatialDomain::Geography)},
        {"table", Value::table(TableVal{TypedTable{"orders"}})},
        {"nan", Value::float64(std::nan(""))},
        {"big", Value::float64(1e30)},
        {"dec", Value::decimal(*DecimalVal::parse("1.5"))},
        {"max", iv(std::numeric_limits<std::int64_t>::max())},
    };
  }

  void check(std::span<const Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.expr);
      const auto got = eval_text(db_.view(), c.expr, row_, params_);
      const std::string_view want = c.want;
      if (want.starts_with('!')) {
        ASSERT_FALSE(got) << "gave " << got->debug_string();
        EXPECT_EQ(got.error().kind(), EngineError::Kind::Query);
        EXPECT_EQ(got.error().text(), want.substr(1));
        continue;
      }
      ASSERT_TRUE(got) << got.error().to_string();
      const auto expected = eval_text(db_.view(), want, row_, params_);
      ASSERT_TRUE(expected) << want;
      EXPECT_TRUE(Value::identical(*got, *expected))
          << got->debug_string() << " but wanted " << expected->debug_string();
    }
  }

  ExecDb db_;
  Row row_;
  Params params_;
};

TEST_F(ApocTest, DispatchMatchesWholeNamesInAnyAsciiCase) {
  const Case cases[] = {
      {"APOC.Text.UpperCase('a')", "'A'"},
      {"apoc.COLL.sortDesc([1, 2])", "[2, 1]"},
      {"APOC.Text.Split('a', 'b', 1.5)", "!APOC.Text.Split() expects an integer count, got FLOAT"},
      {"Apoc.Coll.Sum([1], 2)", "!Apoc.Coll.Sum() takes 1 argument(s), got 2"},
      {"apoc.text.foo(1)",
       "!unknown function `apoc.text.foo` — QDB implements a subset of APOC (see wiki/apoc/functions.md). "
       "Namespaces covered: `apoc.util.*` (hashing), `apoc.text.*`, `apoc.coll.*`, `apoc.map.*`, "
       "`apoc.convert.*` (incl. JSON), `apoc.number.*`, `apoc.meta.*`, `apoc.any.*`. Big-decimal "
       "(`apoc.number.exact.*`) is not yet implemented here; graph procedures are documented in "
       "wiki/apoc/README.md."},
      // The NULL argument reaches the body, whose rule answers.
      {"apoc.coll.sum(null)", "null"},
      {"apoc.meta.type(null)", "'NULL'"},
      // Second names run the same body.
      {"apoc.meta.cypher.istype(1, 'INTEGER')", "true"},
      {"apoc.text.toUpperCase('ß')", "'SS'"},
      {"apoc.convert.toSet([1, 1])", "[1]"},
      {"apoc.text.regreplace('abc', 'b', '-')", "'a-c'"},
  };
  check(cases);
}

// Near misses of real names are unknown: no prefix, trimming or folding
// beyond ASCII.
TEST(ApocDispatch, OnlyExactNamesAreKnown) {
  const struct {
    std::string_view lower;
    bool known;
  } cases[] = {
      {"apoc.text.join", true},
      {"apoc.coll.duplicateswithcount", true},
      {"apoc.text.levenshteinsimilarity", true},
      {"apoc.text.sorensendicesimilarity", true},
      {"apoc.util.md5", true},
      {"apoc.text.join ", false},
      {"apoc.text.joi", false},
      {"apoc.text.jöin", false},
      {"apoc.text", false},
      {"apoc.number.exact.add", false},
      {"apoc.coll.duplicateswithcoun", false},
      {"apoc.text.sorensendicesimilarityx", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(apoc_function_known(c.lower), c.known) << c.lower;
}

TEST(ApocDispatch, NodeIdRule) {
  auto map = [](std::vector<MapEntry> e) { return Value::map(ValueMap(std::move(e))); };
  const Value labels = Value::list({Value::string("A")});
  const struct {
    Value value;
    std::optional<std::uint64_t> id;
    std::string_view error;
  } cases[] = {
      {iv(7), 7, ""},
      {Value::float64(7.0), 7, ""},
      {Value::float64(-0.0), 0, ""},
      {iv(std::numeric_limits<std::int64_t>::max()), 9223372036854775807ull, ""},
      {Value::float64(9223372036854774784.0), 9223372036854774784ull, ""},
      {Value::float64(7.5), std::nullopt, "expected an integer"},
      {Value::float64(std::nan("")), std::nullopt, "expected an integer"},
      {Value::float64(INFINITY), std::nullopt, "expected an integer"},
      {Value::float64(1e19), std::nullopt, "expected an integer"},
      {Value::float64(9223372036854775808.0), std::nullopt, "expected an integer"},
      {Value::float64(-9223372036854777856.0), std::nullopt, "expected an integer"},
      {Value::float64(-9223372036854775808.0), std::nullopt, "node id must be non-negative"},
      {Value::float64(-3.0), std::nullopt, "node id must be non-negative"},
      {iv(-1), std::nullopt, "node id must be non-negative"},
      {Value::null(), std::nullopt, "expected an integer"},
      {sv("7"), std::nullopt, "expected an integer"},
      {Value::list({iv(7)}), std::nullopt, "expected an integer"},
      {map({{"_id", iv(7)}, {"_labels", labels}}), 7, ""},
      {map({{"_id", Value::float64(7.0)}, {"_labels", labels}}), 7, ""},
      {map({{"_id", sv("7")}, {"_labels", labels}}), std::nullopt, "expected an integer"},
      {map({{"_id", iv(-2)}, {"_labels", labels}}), std::nullopt, "node id must be non-negative"},
      {map({{"_labels", labels}}), std::nullopt, "node has no id"},
      {map({{"_id", iv(7)}, {"_labels", labels}, {"_type", sv("T")}}), std::nullopt, "expected a node"},
      {map({{"_id", iv(7)}, {"_type", sv("T")}, {"_start", iv(1)}, {"_end", iv(2)}}), std::nullopt,
       "expected a node"},
      {map({{"_id", iv(7)}}), std::nullopt, "expected a node"},
  };
  for (const auto& c : cases) {
    const Result<NodeId> r = expect_node_id(c.value);
    if (c.id) {
      ASSERT_TRUE(r) << c.value.debug_string() << ": " << r.error().text();
      EXPECT_EQ(r->value, *c.id) << c.value.debug_string();
    } else {
      ASSERT_FALSE(r) << c.value.debug_string();
      EXPECT_EQ(r.error().kind(), EngineError::Kind::Query);
      EXPECT_EQ(r.error().text(), c.error) << c.value.debug_string();
    }
  }
}

TEST(ApocDispatch, ValueTestsOfTheProcedures) {
  EXPECT_FALSE(value_ne_empty_string(sv("")));
  EXPECT_TRUE(value_ne_empty_string(Value::null()));
  EXPECT_TRUE(value_ne_empty_string(Value::list({})));
  EXPECT_TRUE(value_ne_empty_string(sv(" ")));
  const Value nan = Value::float64(std::nan(""));
  EXPECT_TRUE(values_equal_numeric(iv(1), Value::float64(1.0)));
  EXPECT_TRUE(values_equal_numeric(Value::float64(1.0), iv(1)));
  EXPECT_FALSE(values_equal_numeric(iv(1), sv("1")));
  EXPECT_FALSE(values_equal_numeric(iv(1), nan));
  EXPECT_TRUE(values_equal_numeric(nan, nan));
  EXPECT_FALSE(values_equal_numeric(Value::float64(0.0), Value::float64(-0.0)));
}

TEST_F(ApocTest, ArgumentRules) {
  const Case cases[] = {
      // Numbers and booleans are taken as their text where a string is read.
      {"apoc.text.upperCase(7)", "'7'"},
      {"apoc.text.upperCase(2.0)", "'2'"},
      {"apoc.text.upperCase(0.1)", "'0.1'"},
      {"apoc.text.upperCase(true)", "'TRUE'"},
      {"apoc.text.upperCase($dec)", "'1.5'"},
      {"apoc.text.upperCase(1e21)", "'1000000000000000000000'"},
      {"apoc.text.upperCase($nan)", "'NAN'"},
      {"apoc.text.upperCase(null)", "null"},
      {"apoc.text.upperCase($bytes)", "!apoc.text.upperCase() expects a string, got BYTES"},
      {"apoc.text.upperCase([1])", "!apoc.text.upperCase() expects a string, got LIST"},
      {"apoc.text.upperCase({})", "!apoc.text.upperCase() expects a string, got MAP"},
      {"apoc.text.upperCase(datetime('2024-01-05T10:00:00Z'))",
       "!apoc.text.upperCase() expects a string, got DATETIME"},
      {"apoc.text.upperCase(date('2024-01-05'))", "!apoc.text.upperCase() expects a string, got DATE"},
      {"apoc.text.upperCase(duration('P1D'))", "!apoc.text.upperCase() expects a string, got DURATION"},
      {"apoc.text.upperCase(point({x: 1, y: 2}))", "!apoc.text.upperCase() expects a string, got POINT"},
      {"apoc.text.upperCase($geom)", "!apoc.text.upperCase() expects a string, got GEOMETRY"},
      {"apoc.text.upperCase($table)", "!apoc.text.upperCase() expects a string, got TABLE"},
      {"apoc.text.upperCase($geog)", "!apoc.text.upperCase() expects a string, got GEOGRAPHY"},
      {"apoc.text.upperCase(time('10:00Z'))", "!apoc.text.upperCase() expects a string, got TIME"},
      {"apoc.text.upperCase(localtime('10:00'))", "!apoc.text.upperCase() expects a string, got LOCALTIME"},
      {"apoc.text.upperCase(localdatetime('2024-01-05T10:00'))",
       "!apoc.text.upperCase() expects a string, got LOCALDATETIME"},
      {"apoc.text.upperCase('a', 'b')", "!apoc.text.upperCase() takes 1 argument(s), got 2"},
      {"apoc.text.upperCase()", "!apoc.text.upperCase() takes 1 argument(s), got 0"},
      // NULL where a count, a key or a key list is wanted is refused, naming NULL.
      {"apoc.coll.partition([1], null)", "!apoc.coll.partition() expects an integer count, got NULL"},
      {"apoc.any.property({}, null)", "!apoc.any.property(): map keys must be strings, got NULL"},
      {"apoc.coll.sort('x')", "!apoc.coll.sort() expects a list, got STRING"},
      {"apoc.meta.types(1)", "!apoc.meta.types() expects a map, got INTEGER"},
      {"apoc.Text.Split('a')", "!apoc.Text.Split() takes 2 or 3 argument(s), got 1"},
  };
  check(cases);
}

TEST_F(ApocTest, DispatcherEvaluatedFunctions) {
  const Case cases[] = {
      {"apoc.map.get({a: 1}, 'a')", "1"},
      {"apoc.map.get({a: 1}, 'b')", "null"},
      {"apoc.map.get({a: 1}, 'b', 5)", "5"},
      {"apoc.map.get({a: 1}, 'b', 5, true)", "!apoc.map.get(): key `b` not found"},
      {"apoc.map.get({a: 1}, 'b', 5, false)", "5"},
      {"apoc.map.get({a: 1}, 'b', null, true)", "!apoc.map.get(): key `b` not found"},
      {"apoc.map.get({a: 1}, 'b', 5, 'yes', 9)", "5"},
      {"apoc.map.get({a: null}, 'a', 5, true)", "null"},
      {"apoc.map.get(null, 1)", "null"},
      {"apoc.map.get({a: 1}, 1)", "!apoc.map.get(): map keys must be strings, got INTEGER"},
      {"apoc.map.get({a: 1})", "!apoc.map.get() takes 2 to 4 arguments, got 1"},
      {"apoc.map.get(n, 'name')", "'Ada'"},
      {"apoc.text.split('a,b,,c', ',')", "['a', 'b', '', 'c']"},
      {"apoc.text.split('a,b,,', ',')", "['a', 'b']"},
      {"apoc.text.split('a,b,,', ',', -1)", "['a', 'b', '', '']"},
      {"apoc.text.split('a,b,c', ',', 2)", "['a', 'b,c']"},
      {"apoc.text.split('abc', '')", "['a', 'b', 'c']"},
      {"apoc.text.split('', ',')", "['']"},
      {"apoc.text.split(null, ',')", "null"},
      {"apoc.text.split('a', null, 'x')", "null"},
      {"apoc.text.split(1.5, '\\\\.')", "['1', '5']"},
      {"apoc.text.split('a', ',', 1.5)", "!apoc.text.split() expects an integer count, got FLOAT"},
      {"apoc.text.split('a', '(')",
       "!apoc.text.split(): invalid regular expression `(`: missing `)` (at offset 1)"},
      {"apoc.text.replace('abc', 'b', '[$0]')", "'a[b]c'"},
      {"apoc.text.replace('ab', '(a)(b)', '$2$1')", "'ba'"},
      {"apoc.text.replace('ab', '(a)(b)', '$10')", "'a0'"},
      {"apoc.text.replace('ab', '(a)(b)', '$3')", "!apoc.text.replace(): no group 3 in the pattern"},
      {"apoc.text.replace('ab', 'a', '$x')",
       "!apoc.text.replace(): `$` in a replacement must be followed by a group"},
      {"apoc.text.replace('ab', 'z', 'x\\\\')", "'ab'"},
      {"apoc.text.replace('ab', 'a', 'x\\\\')", "!apoc.text.replace(): replacement ends with a backslash"},
      {"apoc.text.replace('abc', '', '-')", "'-a-b-c-'"},
      {"apoc.text.replace('ab', null, 'x')", "null"},
      {"apoc.text.replace('ab', 'a')", "!apoc.text.replace() takes 3 argument(s), got 2"},
      {"apoc.convert.toJson({b: 1, a: 'x'})", "'{\"a\":\"x\",\"b\":1}'"},
      {"apoc.convert.toJson(null)", "'null'"},
      {"apoc.convert.toJson(1.0)", "'1'"},
      {"apoc.convert.toJson([$nan])", "'[null]'"},
      {"apoc.convert.toJson(n)", "'{\"_id\":0,\"_labels\":[\"Person\"],\"_secret\":1,\"age\":36,\"name\":\"Ada\"}'"},
      {"apoc.convert.toJson()", "!apoc.convert.toJson() takes 1 argument(s), got 0"},
  };
  check(cases);
}

TEST_F(ApocTest, MetaTypeNames) {
  const Case cases[] = {
      {"apoc.meta.type(1)", "'INTEGER'"},
      {"apoc.meta.type(1.0)", "'FLOAT'"},
      {"apoc.meta.type(null)", "'NULL'"},
      {"apoc.meta.type(true)", "'BOOLEAN'"},
      {"apoc.meta.type('s')", "'STRING'"},
      {"apoc.meta.type($bytes)", "'BYTES'"},
      {"apoc.meta.type([1, 2])", "'LIST'"},
      {"apoc.meta.type({})", "'MAP'"},
      {"apoc.meta.type(n)", "'NODE'"},
      {"apoc.meta.type(r)", "'RELATIONSHIP'"},
      {"apoc.meta.type({_id: 1, _labels: []})", "'NODE'"},
      {"apoc.meta.type({_id: 1})", "'MAP'"},
      {"apoc.meta.type({_id: 'x', _start: 1, _end: 2, _type: 'T', _labels: []})", "'RELATIONSHIP'"},
      {"apoc.meta.type($geom)", "'GEOMETRY'"},
      {"apoc.meta.type($geog)", "'GEOGRAPHY'"},
      {"apoc.meta.type($table)", "'TABLE'"},
      {"apoc.meta.type($dec)", "'DECIMAL'"},
      {"apoc.meta.type(localtime('10:00'))", "'LOCALTIME'"},
      {"apoc.meta.type(time('10:00Z'))", "'TIME'"},
      {"apoc.meta.type(localdatetime('2024-01-05T10:00'))", "'LOCALDATETIME'"},
      {"apoc.meta.type(point({x: 1, y: 2}))", "'POINT'"},
      {"apoc.meta.type(1, 2)", "!apoc.meta.type() takes 1 argument(s), got 2"},
      {"apoc.meta.types(n)", "{age: 'INTEGER', name: 'STRING'}"},
      {"apoc.meta.types(r)", "{since: 'INTEGER'}"},
      {"apoc.meta.types({_x: 1, a: [1]})", "{_x: 'INTEGER', a: 'LIST'}"},
      {"apoc.meta.types(null)", "null"},
      {"apoc.meta.types(1)", "!apoc.meta.types() expects a map, got INTEGER"},
      {"apoc.meta.types()", "!apoc.meta.types() takes 1 argument(s), got 0"},
      {"apoc.meta.isType(1, 'integer')", "true"},
      {"apoc.meta.isType(1, 'Integer')", "true"},
      {"apoc.meta.isType(1, 'INT')", "false"},
      {"apoc.meta.isType(1, ' INTEGER')", "false"},
      {"apoc.meta.isType(null, 'null')", "true"},
      {"apoc.meta.isType(n, 'node')", "true"},
      {"apoc.meta.isType(1, null)", "!apoc.meta.isType() type must be a string, got NULL"},
      {"apoc.meta.isType(1)", "!apoc.meta.isType() takes 2 argument(s), got 1"},
  };
  check(cases);
}

TEST_F(ApocTest, ElementProperties) {
  const Case cases[] = {
      {"apoc.any.property(n, '_id')", "0"},
      {"apoc.any.property(n, 'name')", "'Ada'"},
      {"apoc.any.property(n, 'missing')", "null"},
      {"apoc.any.property(null, 5)", "null"},
      {"apoc.any.property(1, 'a')", "!apoc.any.property() expects a map, got INTEGER"},
      {"apoc.any.property({a: 1}, 5)", "!apoc.any.property(): map keys must be strings, got INTEGER"},
      {"apoc.any.property({a: 1})", "!apoc.any.property() takes 2 argument(s), got 1"},
      {"apoc.any.properties(n)", "{age: 36, name: 'Ada'}"},
      {"apoc.any.properties(r)", "{since: 2001}"},
      {"apoc.any.properties({a: 1, _b: 2, ``: 3})", "{a: 1, ``: 3}"},
      {"apoc.any.properties({a: 1, b: 2}, ['a', 1, 'z', 'a'])", "{a: 1}"},
      {"apoc.any.properties({a: 1, _b: 2}, ['_b'])", "{}"},
      {"apoc.any.properties({a: 1, b: 2}, null)", "{a: 1, b: 2}"},
      {"apoc.any.properties({a: 1}, 'a')", "!apoc.any.properties() keys must be a list, got STRING"},
      {"apoc.any.properties(null, 'a')", "null"},
      {"apoc.any.properties({a: 1}, ['a'], 'ignored')", "{a: 1}"},
      {"apoc.any.properties()", "!apoc.any.properties() takes 1 or 2 arguments, got 0"},
  };
  check(cases);
}

TEST_F(ApocTest, TextCaseAndForms) {
  const Case cases[] = {
      {"apoc.text.camelCase('a b')", "'aB'"},
      {"apoc.text.upperCamelCase('a b')", "'AB'"},
      {"apoc.text.snakeCase('a b')", "'a_b'"},
      {"apoc.text.camelCase('hello_world-again')", "'helloWorldAgain'"},
      {"apoc.text.snakeCase('helloWorld')", "'hello_world'"},
      {"apoc.text.snakeCase('XMLParserTest')", "'xmlparser_test'"},
      {"apoc.text.upperCamelCase('abc1Def')", "'Abc1Def'"},
      {"apoc.text.camelCase('  --  ')", "''"},
      {"apoc.text.snakeCase('')", "''"},
      {"apoc.text.camelCase('ÉCOLE normale')", "'écoleNormale'"},
      // Words across scripts and digits: a capital after a digit or a small
      // letter of any script starts a word, not one after a caseless letter;
      // numerals of other scripts count as digits, and ⅷ is a small letter.
      {"apoc.text.snakeCase('straßeÖl 2Ab')", "'straße_öl_2_ab'"},
      {"apoc.text.camelCase('ΟΔΟΣ καλή')", "'οδοςΚαλή'"},
      {"apoc.text.snakeCase('日本語Text٣X')", "'日本語text٣_x'"},
      {"apoc.text.upperCamelCase('x²y ⅷz')", "'X²yⅧz'"},
      {"apoc.text.capitalize('ßa')", "'SSa'"},
      {"apoc.text.decapitalize('ABC')", "'aBC'"},
      {"apoc.text.capitalize('')", "''"},
      {"apoc.text.decapitalize('Σ')", "'σ'"},
      {"apoc.text.decapitalize('İx')", "'i̇x'"},
      {"apoc.text.capitalizeAll('hello  big\tworld')", "'Hello  Big\tWorld'"},
      {"apoc.text.capitalizeAll('o\\'neil mc-do')", "'O\\'neil Mc-do'"},
      {"apoc.text.decapitalizeAll('AB\u3000CD')", "'aB\u3000cD'"},
      {"apoc.text.swapCase('Hello Wörld ß')", "'hELLO wÖRLD SS'"},
      {"apoc.text.swapCase('ǅ')", "'ǅ'"},
      {"apoc.text.lowerCase('ΟΔΟΣ')", "'οδος'"},
      {"apoc.text.lowerCase('ΣΑ Σ')", "'σα σ'"},
      {"apoc.text.toLowerCase('İ')", "'i̇'"},
      {"apoc.text.upperCase('ǅ straße')", "'Ǆ STRASSE'"},
      {"apoc.text.upperCase(12)", "'12'"},
      {"apoc.text.upperCase([1])", "!apoc.text.upperCase() expects a string, got LIST"},
      {"apoc.text.trim('\u00a0 x \u3000')", "'x'"},
      {"apoc.text.trim('a  b')", "'a  b'"},
      {"apoc.text.slug('  Hello   World!  ')", "'Hello-World!'"},
      {"apoc.text.slug('a b', '')", "'ab'"},
      {"apoc.text.slug('a b', null)", "'a-b'"},
      {"apoc.text.slug('a\t\u00a0b', '_', 'ignored')", "'a_b'"},
      {"apoc.text.slug(null)", "null"},
      {"apoc.text.slug('Ünïcode Text', '_')", "'Ünïcode_Text'"},
      {"apoc.text.slug()", "!apoc.text.slug() takes 1 or 2 arguments, got 0"},
      {"apoc.text.slug('a b', [1])", "!apoc.text.slug() expects a string, got LIST"},
      // No normalisation: a decomposed é stays decomposed, so it does not
      // equal the composed one after a case change.
      {"apoc.text.upperCase('e\u0301') = 'É'", "false"},
      {"apoc.text.upperCase('e\u0301')", "'E\u0301'"},
  };
  check(cases);
}

TEST_F(ApocTest, ListFunctions) {
  const Case cases[] = {
      {"apoc.coll.contains([1, 2], 1.0)", "false"},
      {"apoc.coll.indexOf([1, 1.0], 1.0)", "1"},
      {"apoc.coll.contains([null], null)", "true"},
      {"apoc.coll.indexOf([], 3)", "-1"},
      {"apoc.coll.contains(null, 1)", "null"},
      {"apoc.coll.contains(1, 1)", "!apoc.coll.contains() expects a list, got INTEGER"},
      {"apoc.coll.contains([1])", "!apoc.coll.contains() takes 2 argument(s), got 1"},
      {"apoc.coll.contains([$nan], $nan)", "true"},
      {"apoc.coll.contains([0.0], -0.0)", "false"},
      {"apoc.coll.contains([n], n)", "true"},
      {"apoc.coll.reverse([1, 'a', null])", "[null, 'a', 1]"},
      {"apoc.coll.reverse(null)", "null"},
      {"apoc.coll.flatten([1, [2, [3]], null, []])", "[1, 2, [3], null]"},
      {"apoc.coll.flatten([1], true)", "!apoc.coll.flatten() takes 1 argument(s), got 2"},
      {"apoc.coll.partition([1, 2, 3, 4, 5], 2)", "[[1, 2], [3, 4], [5]]"},
      {"apoc.coll.partition([], 3)", "[]"},
      {"apoc.coll.partition([1], 0)", "!apoc.coll.partition(): batch size must be >= 1"},
      {"apoc.coll.partition([1], 1.5)", "!apoc.coll.partition() expects an integer count, got FLOAT"},
      {"apoc.coll.partition(null, 0)", "null"},
      {"apoc.coll.partition([1, 2], $max)", "[[1, 2]]"},
      {"apoc.coll.pairs([1, 2, 3])", "[[1, 2], [2, 3], [3, null]]"},
      {"apoc.coll.pairsMin([1, 2, 3])", "[[1, 2], [2, 3]]"},
      {"apoc.coll.pairs([7])", "[[7, null]]"},
      {"apoc.coll.pairsMin([7])", "[]"},
      {"apoc.coll.pairs([])", "[]"},
      {"apoc.coll.pairsMin([])", "[]"},
      {"apoc.coll.zip([1, 2, 3], ['a'])", "[[1, 'a']]"},
      {"apoc.coll.zip([1], null)", "null"},
      {"apoc.coll.zip(null, 5)", "!apoc.coll.zip() expects a list, got INTEGER"},
      {"apoc.coll.zip([1], [2], [3])", "!apoc.coll.zip() takes 2 argument(s), got 3"},
      {"apoc.coll.containsAll([1, 2, 2], [2, 1, 1])", "true"},
      {"apoc.coll.containsAll([], [])", "true"},
      {"apoc.coll.containsAll([], [1])", "false"},
      {"apoc.coll.containsAll([1], [1.0])", "false"},
      {"apoc.coll.containsAll(null, 'x')", "!apoc.coll.containsAll() expects a list, got STRING"},
      {"apoc.coll.isEqualCollection([1, 2, 2], [2, 1, 2])", "true"},
      {"apoc.coll.isEqualCollection([1, 2, 2], [1, 1, 2])", "false"},
      {"apoc.coll.isEqualCollection([], [])", "true"},
      {"apoc.coll.isEqualCollection([1], [1.0])", "false"},
      {"apoc.coll.isEqualCollection([[1], {a: 1}], [{a: 1}, [1]])", "true"},
  };
  check(cases);
}

TEST_F(ApocTest, SetAndCountingFunctions) {
  const Case cases[] = {
      {"apoc.coll.union([1, 2, 2], [2, 3, 1.0])", "[1, 2, 3, 1.0]"},
      {"apoc.coll.union([], [])", "[]"},
      {"apoc.coll.union(null, [1])", "null"},
      {"apoc.coll.union([1], 'x')", "!apoc.coll.union() expects a list, got STRING"},
      {"apoc.coll.union([1])", "!apoc.coll.union() takes 2 argument(s), got 1"},
      {"apoc.coll.intersection([3, 1, 3, 2], [2, 3])", "[3, 2]"},
      {"apoc.coll.intersection([1], [])", "[]"},
      {"apoc.coll.intersection([1], [1.0])", "[]"},
      {"apoc.coll.intersection([[1, 2], null], [null, [1, 2]])", "[[1, 2], null]"},
      {"apoc.coll.subtract([3, 1, 3, 2], [2])", "[3, 1]"},
      {"apoc.coll.removeAll([3, 1, 3, 2], [2])", "[3, 1, 3]"},
      {"apoc.coll.disjunction([1, 2, 2, 3], [3, 4, 4])", "[1, 2, 4]"},
      {"apoc.coll.toSet([2, 1, 2, null, null, 1.0])", "[2, 1, null, 1.0]"},
      {"apoc.coll.toSet([0.0, -0.0, $nan, $nan])", "[0.0, -0.0, $nan]"},
      {"apoc.convert.toSet(5)", "!apoc.convert.toSet() expects a list, got INTEGER"},
      {"apoc.convert.toSet(null)", "null"},
      {"apoc.coll.toSet([1], [2])", "!apoc.coll.toSet() takes 1 argument(s), got 2"},
      {"apoc.coll.duplicates([1, 2, 1, 3, 2, 1])", "[1, 2]"},
      {"apoc.coll.duplicates([1, 2])", "[]"},
      {"apoc.coll.duplicatesWithCount([1, 2, 1, 3, 2, 1])", "[{item: 1, count: 3}, {item: 2, count: 2}]"},
      {"apoc.coll.frequencies(['b', 'a', 'b'])", "[{item: 'b', count: 2}, {item: 'a', count: 1}]"},
      {"apoc.coll.frequenciesAsMap(['b', 'a', 'b', null])", "{a: 1, b: 2, null: 1}"},
      {"apoc.coll.frequenciesAsMap([1, 1, '1'])", "{`1`: 1}"},
      {"apoc.coll.frequenciesAsMap(['1', 1, 1])", "{`1`: 2}"},
      {"apoc.coll.occurrences([1, null, 1.0, 1], 1)", "2"},
      {"apoc.coll.occurrences([null, null], null)", "2"},
      {"apoc.coll.occurrences(null, 1)", "null"},
      {"apoc.coll.occurrences([1])", "!apoc.coll.occurrences() takes 2 argument(s), got 1"},
  };
  check(cases);
}

TEST_F(ApocTest, Sorting) {
  const Case cases[] = {
      {"apoc.coll.sort([3, null, 'b', 1.5, true, 'a', 2])", "[true, 1.5, 2, 3, 'a', 'b', null]"},
      {"apoc.coll.sortDesc([3, null, 'b', 1.5, true, 'a', 2])", "[null, 'b', 'a', 3, 2, 1.5, true]"},
      {"apoc.coll.sort([1, 1.0])", "[1, 1.0]"},
      {"apoc.coll.sort([1.0, 1])", "[1.0, 1]"},
      {"apoc.coll.sortDesc([1, 1.0])", "[1.0, 1]"},
      // Lists order by their contents.
      {"apoc.coll.sort([[2], [1, 5], [1]])", "[[1], [1, 5], [2]]"},
      {"apoc.coll.sort(null)", "null"},
      {"apoc.coll.sort(5)", "!apoc.coll.sort() expects a list, got INTEGER"},
      {"apoc.coll.sort([])", "[]"},
      {"apoc.coll.sortMaps([{n: 1}, {n: 3}, {}, {n: 2}], 'n')", "[{}, {n: 3}, {n: 2}, {n: 1}]"},
      {"apoc.coll.sortMaps([{n: 1}, {n: 3}, {}, {n: 2}], '^n')", "[{n: 1}, {n: 2}, {n: 3}, {}]"},
      {"apoc.coll.sortMaps([{n: 1, k: 'a'}, {n: 1, k: 'b'}], 'n')", "[{n: 1, k: 'a'}, {n: 1, k: 'b'}]"},
      {"apoc.coll.sortMaps([{``: 2}, {``: 1}], '^')", "[{``: 1}, {``: 2}]"},
      {"apoc.coll.sortMaps([{n: 1}, 5], 'n')", "!apoc.coll.sortMaps expects a list of maps"},
      {"apoc.coll.sortMaps([{n: 1}], 7)", "!sort property must be a string"},
      {"apoc.coll.sortMaps([{n: 1}])", "!invalid arguments to apoc.coll.sortMaps"},
      {"apoc.coll.sortMaps(null, 7)", "null"},
      {"apoc.coll.sortMulti([{a: 1, b: 2}, {a: 1, b: 1}, {a: 2, b: 0}], ['a', '^b'])",
       "[{a: 2, b: 0}, {a: 1, b: 1}, {a: 1, b: 2}]"},
      {"apoc.coll.sortMulti([{a: 3}, {a: 1}, {a: 2}], ['^a'], 2, 1)", "[{a: 2}, {a: 3}]"},
      {"apoc.coll.sortMulti([{a: 3}, {a: 1}], ['^a'], 0)", "[]"},
      {"apoc.coll.sortMulti([{a: 3}, {a: 1}], ['^a'], -1, 0)", "[{a: 1}, {a: 3}]"},
      {"apoc.coll.sortMulti([{a: 3}, {a: 1}], ['^a'], -1, 5)", "[]"},
      {"apoc.coll.sortMulti([{a: 1}], 'a')", "!sort fields must be a list"},
      {"apoc.coll.sortMulti([{a: 1}], [1])", "!sort fields must be strings"},
      {"apoc.coll.sortMulti([{a: 1}], ['a'], 1.5)", "!limit and skip must be integers"},
      {"apoc.coll.sortMulti([{a: 1}], ['a'], 1, null)", "!limit and skip must be integers"},
      {"apoc.coll.sortMulti([{a: 1}], ['a'], -2)", "!limit must be >= -1 and skip >= 0"},
      {"apoc.coll.sortMulti([{a: 1}], ['a'], 1, -1)", "!limit must be >= -1 and skip >= 0"},
      {"apoc.coll.sortMulti([{a: 1}], ['a'], 1, 0, 0)", "!invalid arguments to apoc.coll.sortMulti"},
      {"apoc.coll.sortMulti([{b: 1}, {a: 1}])", "[{b: 1}, {a: 1}]"},
      {"apoc.coll.sortMulti([1], 'a')", "!apoc.coll.sortMulti expects a list of maps"},
  };
  check(cases);
}

TEST_F(ApocTest, NumericFunctions) {
  const Case cases[] = {
      {"apoc.coll.sum([1, 2, 3])", "6"},
      {"apoc.coll.sum([1, 2.5])", "3.5"},
      {"apoc.coll.sum([1, null, 2])", "3"},
      {"apoc.coll.sum([])", "0"},
      {"apoc.coll.sum([null])", "0"},
      {"apoc.coll.sum([1, '2'])", "!apoc.coll.sum() cannot add a STRING"},
      {"apoc.coll.sum([true])", "!apoc.coll.sum() cannot add a BOOLEAN"},
      {"apoc.coll.sum([$dec])", "!apoc.coll.sum() cannot add a DECIMAL"},
      {"apoc.coll.sum([$max, 1])", "-9223372036854775807 - 1"},
      {"apoc.coll.sumLongs([$max, 1])", "-9223372036854775807 - 1"},
      {"apoc.coll.sumLongs([1, 2.9, -2.9])", "1"},
      {"apoc.coll.sumLongs([$big])", "9223372036854775807"},
      {"apoc.coll.sumLongs([$nan])", "0"},
      {"apoc.coll.sumLongs([null])", "0"},
      {"apoc.coll.sumLongs(['1'])", "!apoc.coll.sumLongs() cannot add a STRING"},
      {"apoc.coll.avg([1, 2])", "1.5"},
      {"apoc.coll.avg([null])", "null"},
      {"apoc.coll.avg([])", "null"},
      {"apoc.coll.avg(['x'])", "!apoc.coll.avg() cannot average a STRING"},
      {"apoc.coll.stdev([2, 4, 4, 4, 5, 5, 7, 9], false)", "2.0"},
      {"apoc.coll.stdev([2, 4, 4, 4, 5, 5, 7, 9]) > 2.138 AND apoc.coll.stdev([2, 4, 4, 4, 5, 5, 7, 9]) < 2.139",
       "true"},
      {"apoc.coll.stdev([5])", "null"},
      {"apoc.coll.stdev([5], false)", "0.0"},
      {"apoc.coll.stdev([1, 'a', 3]) = apoc.coll.stdev([1, 3])", "true"},
      {"apoc.coll.stdev([1, 3], null)", "1.0"},
      {"apoc.coll.stdev([1, 3], true, 'ignored')", "sqrt(2.0)"},
      {"apoc.coll.stdev(null)", "null"},
      {"apoc.coll.stdev()", "!apoc.coll.stdev() takes 1 or 2 arguments, got 0"},
      {"apoc.coll.runningTotal([1, 2, 3.5, 4])", "[1, 3, 6.5, 10.5]"},
      {"apoc.coll.runningTotal([1, null])", "!apoc.coll.runningTotal() cannot add a NULL"},
      {"apoc.coll.runningTotal([])", "[]"},
      {"apoc.coll.max([1, 'a', null])", "'a'"},
      {"apoc.coll.min([1, 'a', null])", "1"},
      {"apoc.coll.max([null, null])", "null"},
      {"apoc.coll.max([1, 1.0])", "1"},
      {"apoc.coll.max([1.0, 1])", "1.0"},
      {"apoc.coll.max([[1], [2]])", "[2]"},
      {"apoc.coll.min([true, 0])", "true"},
      {"apoc.coll.max(null)", "null"},
      {"apoc.coll.max(1)", "!apoc.coll.max() expects a list, got INTEGER"},
      {"apoc.coll.max([1], [2])", "!apoc.coll.max() takes 1 argument(s), got 2"},
  };
  check(cases);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::exec
