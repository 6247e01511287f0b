// The apoc.* functions as queries call them: through the expression
// evaluator, with node and relationship variables arriving as element maps.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/apoc/apoc_functions.h"
#include "spatial/spatial_make.h"

namespace qdb::exec {
namespace QDB_FILE_LOCAL {

using testing::eval_text;
using testing::ExecDb;
using testing::iv;
using testing::sv;

// Both texts are run by ApocTest::check, so an expected value is itself a query expression and may
// use `n`, `r` and the `$` parameters of the fixture.
struct Case {
  const char* expr;
  const char* want;  // a Cypher expression of the answer, or "!" and the message
};

// Builds the point (1, 2) as well-known binary: byte order 1 for little-endian, a four-byte type 1
// for a point, then two 8-byte doubles, 21 bytes in all. The doubles are copied as they lie in
// memory, so the header matches them only on a little-endian machine. The domain alone decides
// between GEOMETRY and GEOGRAPHY.
Value point_shape(SpatialDomain domain) {
  std::vector<std::uint8_t> wkb = {1, 1, 0, 0, 0};
  for (double d : {1.0, 2.0}) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&d);
    wkb.insert(wkb.end(), b, b + 8);
  }
  return Value::spatial(*spatial_value_from_wkb(wkb, domain, std::nullopt));
}

// Holds one small graph, a row binding its elements to `n` and `r`, and the parameters. GoogleTest
// builds a new fixture for each test, so ids start over every time and no test sees another's
// changes. Tests hand their tables to check.
class ApocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Created first because cases spell out its id as 0. `_secret` is a stored property with a
    // leading underscore: toJson shows it, while apoc.any.properties and apoc.meta.types on the
    // node leave it out.
    const NodeId a = db_.node({"Person"}, {{"name", sv("Ada")}, {"age", iv(36)}, {"_secret", iv(1)}});
    const NodeId b = db_.node({"Other"});
    const RelId r = db_.rel("KNOWS", a, b, {{"since", iv(2001)}});
    row_.bind_str("n", RowValue::node(a));
    row_.bind_str("r", RowValue::rel(r));
    const std::uint8_t bytes[] = {1, 2};
    // These supply values that a case cannot write as a plain literal, such as bytes, tables,
    // shapes and NaN. `$big` is beyond the 64-bit integers and `$max` is the largest of them, for
    // the clamping and overflow cases.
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

  // Runs each expression and judges it by the form of `want`: after "!" the call must fail with
  // exactly that message, otherwise `want` is evaluated against the same row and parameters and
  // the two values are compared. An ASSERT returns from this helper and skips the rest of the
  // table, whereas an EXPECT lets the next case run. The trace names the expression that failed.
  void check(std::span<const Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.expr);
      const auto got = eval_text(db_.view(), c.expr, row_, params_);
      const std::string_view want = c.want;
      // The mark cannot clash with an expected string, since a string literal in the query
      // language begins with a quote.
      if (want.starts_with('!')) {
        ASSERT_FALSE(got) << "gave " << got->debug_string();
        EXPECT_EQ(got.error().kind(), EngineError::Kind::Query);
        // The whole text is compared, so rewording a message in the engine means changing its
        // cases here.
        EXPECT_EQ(got.error().text(), want.substr(1));
        continue;
      }
      ASSERT_TRUE(got) << got.error().to_string();
      const auto expected = eval_text(db_.view(), want, row_, params_);
      // A failure here means the table's own expected expression is wrong, not the function under
      // test, so that expression is printed.
      ASSERT_TRUE(expected) << want;
      // Uses identical and not the query language's `=`, under which null = null is null and NaN
      // differs from itself. Cases that want `null` or `$nan` could not be stated with it.
      EXPECT_TRUE(Value::identical(*got, *expected))
          << got->debug_string() << " but wanted " << expected->debug_string();
    }
  }

  ExecDb db_;
  Row row_;
  Params params_;
};

// A name is found whatever its ASCII case, but the error repeats it as the query wrote it, hence
// `APOC.Text.Split()` in the message. The text for an unknown name lists the covered namespaces
// and is compared in full, so it must change together with the engine's list.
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
  // Names are given already lowered. The misses differ from real names by one trailing space, one
  // letter short, one letter extra or an ö for an o, which a lookup by prefix or by length alone
  // would let through. Two of them are variants of the longest names, and the empty name must be
  // refused as well.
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

// An id may be an integer, a whole float or a node's map. The float cases sit on the edges of the
// 64-bit range: 9223372036854774784 is the largest double below 2^63 and is accepted, while 2^63
// itself does not fit. On the other side -2^63 fits, so it is refused for its sign, but the next
// double down, -9223372036854777856, is "expected an integer". The range must therefore be tested
// before the cast, and the sign after it.
TEST(ApocDispatch, NodeIdRule) {
  auto map = [](std::vector<MapEntry> e) { return Value::map(ValueMap(std::move(e))); };
  const Value labels = Value::list({Value::string("A")});
  // A set `id` means success and `error` is then not looked at. For maps, `_id` with `_labels`
  // makes a node and `_labels` alone gives "node has no id". A `_type` rules a node out even
  // beside `_labels`, and `_id` alone is not enough. The `_id` inside a map follows the same
  // number rules as a bare value, so the String "7" is refused in both places.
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
  // `c.id` is tested for presence, not for truth, so the -0.0 case with id 0 still counts as a
  // success.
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

// Two small predicates are checked directly, without the evaluator, so the expectations are plain
// C++ calls.
TEST(ApocDispatch, ValueTestsOfTheProcedures) {
  // Only a String of length zero is false here. NULL, an empty list and a single space all count
  // as different from the empty string.
  EXPECT_FALSE(value_ne_empty_string(sv("")));
  EXPECT_TRUE(value_ne_empty_string(Value::null()));
  EXPECT_TRUE(value_ne_empty_string(Value::list({})));
  EXPECT_TRUE(value_ne_empty_string(sv(" ")));
  const Value nan = Value::float64(std::nan(""));
  // An integer and a float are compared by number, in either order, but a String is not converted.
  // Two floats follow a stricter rule: NaN equals itself and 0.0 differs from -0.0, the reverse of
  // what C++ `==` gives for both.
  EXPECT_TRUE(values_equal_numeric(iv(1), Value::float64(1.0)));
  EXPECT_TRUE(values_equal_numeric(Value::float64(1.0), iv(1)));
  EXPECT_FALSE(values_equal_numeric(iv(1), sv("1")));
  EXPECT_FALSE(values_equal_numeric(iv(1), nan));
  EXPECT_TRUE(values_equal_numeric(nan, nan));
  EXPECT_FALSE(values_equal_numeric(Value::float64(0.0), Value::float64(-0.0)));
}

// One function, apoc.text.upperCase, stands in for all that read a string, so the table shows the
// conversion rule and not the case mapping. Numbers become their plain text first: 2.0 gives '2',
// 1e21 is written out in full without an exponent, and NaN turns into 'NaN' and then 'NAN'.
TEST_F(ApocTest, ArgumentRules) {
  // NULL as the text itself gives NULL. Every type without a plain text is refused under its own
  // type name, so a newly added type needs a row here and a decision whether it converts.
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
  // apoc.text.split drops empty pieces at the end but keeps those in between; a limit of -1 keeps
  // them all, and 2 leaves the rest in the second piece. The four backslashes shrink to two in the
  // query and to one in the pattern, so 1.5 is read as text and split at its dot. In a
  // replacement, `$10` with two groups means group 1 followed by a 0. The replacement is read only
  // at a match, so a trailing backslash is no error when nothing matches.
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
  // toJson answers NULL with the text 'null', unlike most functions here, and writes NaN as null
  // because JSON has no form for it.
  check(cases);
}

// Nodes and relationships reach the functions as maps, so their type is told from the keys. `_id`
// with `_labels` reads as NODE, `_id` alone stays MAP, and the relationship keys win even when
// `_labels` is there too. A map written by hand with the right keys therefore passes for an
// element.
TEST_F(ApocTest, MetaTypeNames) {
  // apoc.meta.types leaves out underscore keys for a node or relationship but keeps `_x` in a
  // plain map. isType ignores case and nothing else: 'INT' is no alias and a leading space is not
  // trimmed. Its first argument may be NULL, since 'null' is a type name like the others, but a
  // NULL type name is an error.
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

// apoc.any.property reads any key, including `_id`, whereas apoc.any.properties drops keys that
// begin with an underscore, even from a plain map and even when the key list asks for them.
TEST_F(ApocTest, ElementProperties) {
  // In a key list the integer 1 and the missing 'z' are skipped without an error, and 'a' named
  // twice appears once. A NULL list means no filter. The empty key has no first character to test
  // and must be kept. A NULL map answers before the list's type is checked, so `(null, 'a')` gives
  // null.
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

// A capital starts a new word only after a small letter or a digit, never after another capital.
// In 'XMLParserTest' the run XMLP holds together, so the words are 'XMLParser' and 'Test', giving
// 'xmlparser_test'. Text with only separators has no words and gives ''.
TEST_F(ApocTest, TextCaseAndForms) {
  // Case mapping may change the length: ß becomes SS and İ becomes i with a combining dot, so
  // results cannot be written over the input in place. A capital sigma at the end of a word
  // becomes ς, but one standing alone becomes σ. The titlecase ǅ is neither upper nor lower, and
  // swapCase leaves it as it is.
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
  // The capitalizeAll and decapitalizeAll cases split at whitespace only and keep it unchanged, so
  // the letters after an apostrophe or hyphen stay small. Whitespace includes U+00A0 and U+3000.
  // Those escapes are read by C++, so the query text holds the characters themselves. In slug an
  // empty delimiter joins the words directly, while NULL means the default '-'.
  check(cases);
}

// Elements are matched strictly: 1 is not 1.0 and 0.0 is not -0.0, but NULL matches NULL and NaN
// matches NaN. This is why `indexOf([1, 1.0], 1.0)` is 1 and not 0. Replacing the match with the
// query language's `=` would break the NULL and NaN rows.
TEST_F(ApocTest, ListFunctions) {
  // The order of checks shows in the NULL cases. `zip(null, 5)` complains about the 5, so both
  // lists are type-checked before NULL is answered, while `partition(null, 0)` gives null before
  // the size is looked at. With `$max` as batch size, adding the size to a position would
  // overflow; the expected answer is one batch of two.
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
  // flatten opens one level only, so [2, [3]] leaves [3] as an element, and an empty inner list
  // vanishes. containsAll ignores how often an element occurs, but isEqualCollection counts: [1,
  // 2, 2] and [1, 1, 2] have equal lengths and the same distinct elements, yet differ.
  check(cases);
}

// Results keep the order of first appearance, with the first list leading. `intersection([3, 1, 3,
// 2], [2, 3])` is therefore [3, 2], and a set type that sorts or hashes could not be returned
// directly. Equality is as strict as in contains, so a union of 1 and 1.0 keeps both.
TEST_F(ApocTest, SetAndCountingFunctions) {
  // subtract and removeAll differ in duplicates only: from [3, 1, 3, 2] without 2 the first gives
  // [3, 1] and the second [3, 1, 3]. disjunction keeps what occurs in just one of the lists, so
  // [1, 2, 2, 3] and [3, 4, 4] give [1, 2, 4].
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
      {"apoc.coll.frequenciesAsMap([['a', 1], ['a', 1], {k: 'v'}])", "{`[a, 1]`: 2, `{k: v}`: 1}"},
      {"apoc.coll.occurrences([1, null, 1.0, 1], 1)", "2"},
      {"apoc.coll.occurrences([null, null], null)", "2"},
      {"apoc.coll.occurrences(null, 1)", "null"},
      {"apoc.coll.occurrences([1])", "!apoc.coll.occurrences() takes 2 argument(s), got 1"},
  };
  // frequenciesAsMap counts elements first and only then turns them into text keys. In [1, 1, '1']
  // the integer has count 2 and the string count 1; both become key `1`, and the later entry
  // replaces the earlier, leaving 1. With '1' first the same elements give 2. The counts are not
  // added up.
  check(cases);
}

// Mixed types have a fixed order: booleans, numbers, strings, then NULL last. Ties keep their
// input order in sort. sortDesc is the ascending result read backwards, which also turns ties
// round: [1, 1.0] becomes [1.0, 1]. A stable descending sort would fail that row.
TEST_F(ApocTest, Sorting) {
  // In sortMaps a bare key sorts descending and a leading `^` ascending; a lone `^` names the
  // empty key. A missing key counts as NULL, so {} comes first when descending and last when
  // ascending. Ties keep their input order in both directions, unlike in sortDesc.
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
  // sortMulti applies its fields in turn: 'a' descending puts a: 2 first, then '^b' orders the two
  // maps with a: 1. Skip is applied before the limit, so limit 2 and skip 1 on 1, 2, 3 leave 2 and
  // 3. A limit of -1 means none, 0 gives an empty list, and a skip past the end is no error. The
  // elements are checked before the fields, as `sortMulti([1], 'a')` shows.
  check(cases);
}

// sum stays an integer until it meets a float and wraps on overflow, so `$max` + 1 is the smallest
// integer. That value is written as -9223372036854775807 - 1 because 9223372036854775808 does not
// fit an integer before the minus is applied.
TEST_F(ApocTest, NumericFunctions) {
  // sumLongs cuts each element towards zero before adding, so [1, 2.9, -2.9] is 1 + 2 - 2 = 1. A
  // float beyond the range is clamped to the nearest end and NaN counts as 0. So conversion
  // clamps, but addition wraps.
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
  // For the eight stdev values the mean is 5 and the squared deviations add up to 32. Dividing by
  // 8 gives 4 and a result of 2.0; the default divides by 7 and gives about 2.138. One value has
  // no sample deviation, hence null, but a population deviation of 0.0. A NULL flag selects the
  // population form. max and min keep the first of equal values and skip NULL, while runningTotal
  // refuses it.
  check(cases);
}

// Where two entries claim one key the later wins, in fromPairs as in merge. A short pair or an odd
// last key gets NULL as its value, and fromLists stops at the shorter list. merge and mergeList
// treat NULL as an empty map, while setKey on a NULL map gives NULL even if the key is invalid.
TEST_F(ApocTest, MapFunctions) {
  // In submap the defaults match the keys by position: for ['a', 'x'] and [0, 9] the map has its
  // own `a`, so 0 goes unused and `x` gets 9. Without a default a missing key is an error unless
  // the fourth argument is given and is not true. values just leaves missing keys out, and only
  // the boolean true, not 'true', puts NULL in their place. clean compares strictly, so 1 does not
  // remove 1.0.
  const Case cases[] = {
      {"apoc.map.fromPairs([['b', 1], ['a', 2], ['b', 3]])", "{a: 2, b: 3}"},
      {"apoc.map.fromPairs([['a']])", "{a: null}"},
      {"apoc.map.fromPairs([['a', 1, 2]])", "{a: 1}"},
      {"apoc.map.fromPairs(null)", "null"},
      {"apoc.map.fromPairs([[]])", "!apoc.map.fromPairs() expects [key, value] pairs, got LIST"},
      {"apoc.map.fromPairs([null])", "!apoc.map.fromPairs() expects [key, value] pairs, got NULL"},
      {"apoc.map.fromPairs([[1, 2]])", "!apoc.map.fromPairs(): map keys must be strings, got INTEGER"},
      {"apoc.map.fromLists(['a', 'b', 'c'], [1, 2])", "{a: 1, b: 2}"},
      {"apoc.map.fromLists(null, 5)", "!apoc.map.fromLists() expects a list, got INTEGER"},
      {"apoc.map.fromLists(['a'], null)", "null"},
      {"apoc.map.fromValues(['a', 1, 'b'])", "{a: 1, b: null}"},
      {"apoc.map.fromValues([1, 'a'])", "!apoc.map.fromValues(): map keys must be strings, got INTEGER"},
      {"apoc.map.merge(null, {a: 1})", "{a: 1}"},
      {"apoc.map.merge(null, null)", "{}"},
      {"apoc.map.merge({a: 1, b: 1}, {a: 2})", "{a: 2, b: 1}"},
      {"apoc.map.merge({}, {}, {})", "!apoc.map.merge() takes 2 argument(s), got 3"},
      {"apoc.map.mergeList([{a: 1}, null, {a: 2, b: 3}])", "{a: 2, b: 3}"},
      {"apoc.map.mergeList([])", "{}"},
      {"apoc.map.mergeList([{a: 1}, 5])", "!apoc.map.mergeList() expects a list of maps, got a INTEGER"},
      {"apoc.map.setKey({a: 1}, 'b', null)", "{a: 1, b: null}"},
      {"apoc.map.setKey({a: {b: 1}}, 'b', 2)", "{a: {b: 1}, b: 2}"},
      {"apoc.map.setKey({a: 1}, null, 2)", "!apoc.map.setKey(): map keys must be strings, got NULL"},
      {"apoc.map.setKey(null, 5, 2)", "null"},
      {"apoc.map.removeKey({a: 1, b: 2}, 'a')", "{b: 2}"},
      {"apoc.map.removeKey({a: 1})", "!apoc.map.removeKey() takes 2 or 3 arguments, got 1"},
      {"apoc.map.removeKeys({a: 1, b: {a: 2}}, ['x', 'a'], {recursive: true})", "{b: {a: 2}}"},
      {"apoc.map.removeKeys({a: 1}, ['x'])", "{a: 1}"},
      {"apoc.map.removeKeys({a: 1}, [1])", "!apoc.map.removeKeys(): keys must be strings, got INTEGER"},
      {"apoc.map.clean({a: 1, b: 1.0, c: 'x', d: 2}, ['d'], [1])", "{b: 1.0, c: 'x'}"},
      {"apoc.map.clean({a: null, b: 2}, [], [null])", "{b: 2}"},
      {"apoc.map.clean({a: 1}, [], null)", "{a: 1}"},
      {"apoc.map.values({a: 1}, ['a', 'x', 'a'])", "[1, 1]"},
      {"apoc.map.values({a: 1}, ['a', 'x', 'a'], true)", "[1, null, 1]"},
      {"apoc.map.values({a: 1}, ['a', 'x'], 'true')", "[1]"},
      {"apoc.map.submap({a: 1}, ['a', 'x'])", "!apoc.map.submap(): key `x` not found"},
      {"apoc.map.submap({a: 1}, ['a', 'x'], [0, 9])", "{a: 1, x: 9}"},
      {"apoc.map.submap({a: 1}, ['a', 'x'], null, false)", "{a: 1}"},
      {"apoc.map.submap({a: 1}, ['a', 'x'], null, null)", "{a: 1}"},
      {"apoc.map.submap({a: 1}, ['x'], null, true, 'extra')", "!apoc.map.submap(): key `x` not found"},
      {"apoc.map.submap({a: 1})", "!apoc.map.submap() takes 2 to 4 arguments, got 1"},
      {"apoc.map.flatten({a: {b: 1, c: {d: 2}}, e: {}})", "{`a.b`: 1, `a.c.d`: 2}"},
      {"apoc.map.flatten({a: {b: 1}}, null)", "{`a.b`: 1}"},
      {"apoc.map.flatten({a: {b: 1}}, '')", "{ab: 1}"},
      {"apoc.map.flatten({a: {b: 1}}, '/')", "{`a/b`: 1}"},
      {"apoc.map.flatten({a: {b: 1}, `a.b`: 2})", "{`a.b`: 2}"},
      {"apoc.map.flatten({a: [{b: 1}]})", "{a: [{b: 1}]}"},
      {"apoc.map.flatten()", "!apoc.map.flatten() takes 1 or 2 arguments, got 0"},
      {"apoc.map.sortedProperties({b: 1, B: 2, a: 3})", "[['B', 2], ['a', 3], ['b', 1]]"},
      {"apoc.map.sortedProperties({b: 1, B: 2, a: 3}, true)", "[['a', 3], ['B', 2], ['b', 1]]"},
      {"apoc.map.sortedProperties(null)", "null"},
      {"apoc.map.groupBy([{k: 1, v: 'a'}, {k: '1', v: 'b'}, {k: null, v: 'c'}, {v: 'd'}, 5], 'k')",
       "{`1`: {k: '1', v: 'b'}, null: {k: null, v: 'c'}}"},
      {"apoc.map.groupBy(null, 5)", "null"},
      {"apoc.map.groupBy([{k: ['a', null], v: 1}], 'k')", "{`[a, null]`: {k: ['a', null], v: 1}}"},
      {"apoc.map.groupByMulti([{k: {x: 'y'}, v: 1}, {k: {x: 'y'}, v: 2}], 'k')",
       "{`{x: y}`: [{k: {x: 'y'}, v: 1}, {k: {x: 'y'}, v: 2}]}"},
      {"apoc.map.groupByMulti([{k: 'x', v: 1}, {k: 'y'}, {k: 'x', v: 2}, {k: null}, {v: 3}], 'k')",
       "{x: [{k: 'x', v: 1}, {k: 'x', v: 2}], y: [{k: 'y'}]}"},
      {"apoc.map.groupByMulti([{k: 1}, null], 'k')", "!groupByMulti expects maps"},
  };
  // flatten joins the key path, so d inside c inside a becomes `a.c.d`; the empty map under `e`
  // leaves nothing and lists are not entered. A NULL delimiter means '.', but '' really joins
  // without one. Group keys are texts, so 1 and '1' share a group: groupBy keeps the later map,
  // groupByMulti both. A NULL key is filed under `null` by the first and dropped by the second,
  // and only the second refuses elements that are not maps.
  check(cases);
}

// Text that cannot be converted gives NULL and not an error, and errors are kept for a wrong
// shape, such as toMap of a scalar. toBoolean takes only the words true and false, trimmed and in
// any case, and the integers 0 and 1; even 1.0 gives NULL.
TEST_F(ApocTest, ConvertFunctions) {
  // toInteger cuts towards zero, so '-12.7' is -12, and clamps to the 64-bit range, so twenty
  // nines give `$max`. toFloat must use the whole text: '1e', '1,5' and '0x10' all give NULL. The
  // wanted infinity is written as 1e308 * 10, a product too large for a double.
  const Case cases[] = {
      {"apoc.convert.toBoolean('  TRUE ')", "true"},
      {"apoc.convert.toBoolean('False')", "false"},
      {"apoc.convert.toBoolean('yes')", "null"},
      {"apoc.convert.toBoolean('1')", "null"},
      {"apoc.convert.toBoolean('')", "null"},
      {"apoc.convert.toBoolean(1)", "true"},
      {"apoc.convert.toBoolean(0)", "false"},
      {"apoc.convert.toBoolean(2)", "null"},
      {"apoc.convert.toBoolean(-1)", "null"},
      {"apoc.convert.toBoolean(1.0)", "null"},
      {"apoc.convert.toBoolean(false)", "false"},
      {"apoc.convert.toInteger(' 42 ')", "42"},
      {"apoc.convert.toInteger('+42')", "42"},
      {"apoc.convert.toInteger('+-42')", "null"},
      {"apoc.convert.toInteger('- 42')", "null"},
      {"apoc.convert.toInteger('12.7')", "12"},
      {"apoc.convert.toInteger('-12.7')", "-12"},
      {"apoc.convert.toInteger('1e3')", "1000"},
      {"apoc.convert.toInteger('99999999999999999999')", "$max"},
      {"apoc.convert.toInteger('inf')", "$max"},
      {"apoc.convert.toInteger('-inf')", "-9223372036854775807 - 1"},
      {"apoc.convert.toInteger(3.99)", "3"},
      {"apoc.convert.toInteger(-3.99)", "-3"},
      {"apoc.convert.toInteger($nan)", "0"},
      {"apoc.convert.toInteger(1e300)", "$max"},
      {"apoc.convert.toInteger(true)", "1"},
      {"apoc.convert.toInteger('abc')", "null"},
      {"apoc.convert.toInteger('')", "null"},
      {"apoc.convert.toInteger($dec)", "null"},
      {"apoc.convert.toFloat(3)", "3.0"},
      {"apoc.convert.toFloat(true)", "null"},
      {"apoc.convert.toFloat($dec)", "null"},
      {"apoc.convert.toFloat('.5')", "0.5"},
      {"apoc.convert.toFloat(' 2.5 ')", "2.5"},
      {"apoc.convert.toFloat('7')", "7.0"},
      {"apoc.convert.toFloat('nan')", "$nan"},
      {"apoc.convert.toFloat('Infinity')", "1e308 * 10"},
      {"apoc.convert.toFloat('1,5')", "null"},
      {"apoc.convert.toFloat('0x10')", "null"},
      {"apoc.convert.toFloat('1e')", "null"},
      {"apoc.convert.toFloat('')", "null"},
      {"apoc.convert.toString(1.0)", "'1'"},
      {"apoc.convert.toString(true)", "'true'"},
      // Strings stand bare inside lists and maps, as at the top.
      {"apoc.convert.toString([1, 'a', 2.0])", "'[1, a, 2]'"},
      {"apoc.convert.toString([1, 'a', null])", "'[1, a, null]'"},
      {"apoc.convert.toString({k: ['x\"y', {z: ''}], n: null})", "'{k: [x\"y, {z: }], n: null}'"},
      {"apoc.convert.toString(null)", "null"},
      {"apoc.convert.toList(5)", "[5]"},
      {"apoc.convert.toList(null)", "null"},
      {"apoc.convert.toList([1, [2]])", "[1, [2]]"},
      {"apoc.convert.toMap([['a', 1]])", "{a: 1}"},
      {"apoc.convert.toMap({b: 2})", "{b: 2}"},
      {"apoc.convert.toMap(null)", "null"},
      {"apoc.convert.toMap(5)", "!apoc.convert.toMap() cannot convert a INTEGER to a map"},
      {"apoc.convert.toMap('a')", "!apoc.convert.toMap() cannot convert a STRING to a map"},
      {"apoc.convert.toMap([[1, 2]])", "!apoc.convert.toMap(): map keys must be strings, got INTEGER"},
      {"apoc.convert.toMap([5])", "!apoc.convert.toMap() expects [key, value] pairs, got INTEGER"},
      {"apoc.convert.fromJsonMap('{\"a\": 1, \"b\": [2, 3]}')", "{a: 1, b: [2, 3]}"},
      {"apoc.convert.fromJsonMap('[1]')", "!apoc.convert.fromJsonMap(): JSON is not an object"},
      {"apoc.convert.fromJsonMap('null')", "!apoc.convert.fromJsonMap(): JSON is not an object"},
      {"apoc.convert.fromJsonMap(1)", "!apoc.convert.fromJsonMap() expects a JSON string, got INTEGER"},
      {"apoc.convert.fromJsonMap(null)", "null"},
      {"apoc.convert.fromJsonList('[1, {\"a\": null}]')", "[1, {a: null}]"},
      {"apoc.convert.fromJsonList('{}')", "!apoc.convert.fromJsonList(): JSON is not an array"},
      {"apoc.convert.fromJsonList('[1,2')",
       "!apoc.convert.fromJsonList(): expected `,` or `]` in JSON array"},
      {"apoc.convert.fromJsonList('[1,]')", "!apoc.convert.fromJsonList(): unexpected character `]` in JSON"},
      {"apoc.convert.fromJsonList('[1]', 2)", "!apoc.convert.fromJsonList() takes 1 argument(s), got 2"},
      {"apoc.convert.toBoolean()", "!apoc.convert.toBoolean() takes 1 argument(s), got 0"},
  };
  // toString keeps a top-level NULL as NULL but writes it as `null` inside a list or map. Nested
  // strings get no quotes or escapes, so the empty string in {z: ''} leaves just `{z: }`, and the
  // text cannot be read back reliably. The JSON readers also check the outermost value: an array
  // passed to fromJsonMap is refused although it is valid JSON.
  check(cases);
}

// Widths count characters, not bytes: 'äö' takes four bytes but needs only one '-' to reach 3. The
// pad text is repeated and cut to fit, so five places filled from 'äöü' give 'äöüäö'. An empty pad
// cannot fill anything and leaves the text as it is, whereas NULL means a space.
TEST_F(ApocTest, TextPaddingJoiningAndFormatting) {
  // The limit is 16 MiB inclusive: 8388608 copies of two bytes are exactly 16777216 and pass, one
  // copy more is refused. With a count of 9000000000000000000 the product exceeds a signed 64-bit
  // integer, so the size test must not rely on a plain signed multiplication.
  const Case cases[] = {
      {"apoc.text.lpad('5', 3, '0')", "'005'"},
      {"apoc.text.rpad('ab', 5, 'xy')", "'abxyx'"},
      {"apoc.text.lpad('ab', 7, 'äöü')", "'äöüäöab'"},
      {"apoc.text.lpad('abc', 2)", "'abc'"},
      {"apoc.text.lpad('abc', -1)", "'abc'"},
      {"apoc.text.lpad('ab', 4)", "'  ab'"},
      {"apoc.text.lpad('ab', 4, null)", "'  ab'"},
      {"apoc.text.lpad('ab', 4, '')", "'ab'"},
      {"apoc.text.lpad('äö', 3, '-')", "'-äö'"},
      {"apoc.text.rpad(7, 3, 0)", "'700'"},
      {"apoc.text.lpad(null, 'x')", "null"},
      {"apoc.text.lpad('a', '3')", "!apoc.text.lpad() expects an integer count, got STRING"},
      {"apoc.text.lpad('a', null)", "!apoc.text.lpad() expects an integer count, got NULL"},
      {"apoc.text.lpad('a')", "!apoc.text.lpad() takes 2 or 3 arguments, got 1"},
      {"apoc.text.repeat('ab', 3)", "'ababab'"},
      {"apoc.text.repeat('ab', 0)", "''"},
      {"apoc.text.repeat('ab', -2)", "''"},
      {"apoc.text.repeat(null, 2)", "null"},
      {"apoc.text.repeat('ab', 2.0)", "!apoc.text.repeat() expects an integer count, got FLOAT"},
      {"apoc.text.repeat('ab')", "!apoc.text.repeat() takes 2 argument(s), got 1"},
      // Refused from the sizes alone, before anything is allocated.
      {"apoc.text.repeat('ab', 9000000000000000000)",
       "!apoc.text.repeat(): the result would be longer than 16 MiB"},
      {"apoc.text.repeat('ab', 8388609)", "!apoc.text.repeat(): the result would be longer than 16 MiB"},
      {"size(apoc.text.repeat('ab', 8388608))", "16777216"},
      {"apoc.text.lpad('x', 2147483648)", "!apoc.text.lpad(): the result would be longer than 16 MiB"},
      {"apoc.text.rpad('x', $max, 'abc')", "!apoc.text.rpad(): the result would be longer than 16 MiB"},
      {"apoc.text.join(['a', 1, null, 2.5], '-')", "'a-1-null-2.5'"},
      {"apoc.text.join([['a', 'b'], {k: 'v'}, 'c'], '-')", "'[a, b]-{k: v}-c'"},
      {"apoc.text.join([], ',')", "''"},
      {"apoc.text.join(['a', 'b'], null)", "'ab'"},
      {"apoc.text.join(null, ',')", "null"},
      {"apoc.text.join('a', ',')", "!apoc.text.join() expects a list, got STRING"},
      {"apoc.text.join(null, [1])", "!apoc.text.join() expects a string, got LIST"},
      {"apoc.text.format(null, 5)", "null"},
      {"apoc.text.format('x', 5)", "!apoc.text.format() params must be a list, got INTEGER"},
      {"apoc.text.format('x', null)", "'x'"},
      {"apoc.text.format('x')", "!apoc.text.format() takes 2 or 3 arguments, got 1"},
      {"apoc.text.format('%s', ['a'], 1, 2)", "'a'"},
      {"apoc.text.format('%s|%s', [['a', null], {k: 'v'}])", "'[a, null]|{k: v}'"},
  };
  // In join a NULL element becomes the text 'null' but a NULL delimiter becomes ''. Both types are
  // checked before a NULL list is answered, so `join(null, [1])` is an error. A NULL parameter
  // list in format counts as empty.
  check(cases);
}

// The template goes in as parameter `$t`, so its percent signs and special characters need no
// escaping in the query, while the arguments are pasted in as query text. `want` is the plain
// result here, not an expression, which is why this test does not use check.
TEST_F(ApocTest, TextFormatPatterns) {
  const struct {
    const char* tmpl;
    const char* params;
    const char* want;
  } cases[] = {
      {"%s is %d years", "['Bob', 42]", "Bob is 42 years"},
      {"%s and %s", "['a']", "a and null"},
      {"%.2f", "[3.14159]", "3.14"},
      {"%f", "[1]", "1.000000"},
      {"%.0f", "[2.5]", "2"},
      {"%.0f", "[3.5]", "4"},
      {"%.1f", "[0.25]", "0.2"},
      {"%.f", "[1.5]", "1.500000"},
      {"%.99999999999999999999f", "[1.5]", "1.500000"},
      {"%.3f", "[' 2.5 ']", "2.500"},
      {"%.1f", "['1,5']", "0.0"},
      {"%.1f", "[true]", "0.0"},
      {"%f %f %f", "[0.0 / 0.0, 1e308 * 10, -1e308 * 10]", "NaN inf -inf"},
      {"%.1f", "[-0.0]", "-0.0"},
      {"%.2f", "[1e20]", "100000000000000000000.00"},
      {"%x %X", "[255, -1]", "ff FFFFFFFFFFFFFFFF"},
      {"%x", "[0]", "0"},
      {"%d", "['12']", "12"},
      {"%d", "[2.9]", "2"},
      {"%d", "[[1]]", "0"},
      {"%b %b %b", "[true, 1, null]", "true false false"},
      {"100%", "[]", "100%"},
      {"50%% done%n", "[]", "50% done\n"},
      {"%q %s", "['a', 'b']", "%q b"},
      {"%5.1", "[1]", "%5.1"},
      {"%5s|%-5s|%,d|%+d", "['a', 'b', 1000, 3]", "a|b|1000|3"},
      {"%é%s", "['a', 'b']", "%éb"},
  };
  // Halves round to the even neighbour: 2.5 gives 2, 3.5 gives 4 and 0.25 gives 0.2. A precision
  // that is missing after the dot or too long to read falls back to six places. An argument that
  // does not fit a numeric conversion counts as 0, and %x shows -1 as an unsigned 64-bit number,
  // hence sixteen F's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    // Copied for each case, so every template gets its own `t` and the fixture's parameters stay
    // as SetUp made them.
    Params params = params_;
    params.emplace("t", Value::string(c.tmpl));
    const auto got = eval_text(db_.view(), std::string("apoc.text.format($t, ") + c.params + ")", row_, params);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(got->is(Value::Kind::String)) << got->debug_string();
    EXPECT_EQ(got->as_string(), c.want);
  }
  const auto huge = eval_text(db_.view(), "apoc.text.format('%.65536f', [1])", row_, params_);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "apoc.text.format(): a %f precision above 65535 is refused");
  const auto wide = eval_text(db_.view(), "size(apoc.text.format('%.65535f', [1]))", row_, params_);
  ASSERT_TRUE(wide) << wide.error().to_string();
  // One digit, the point and 65535 decimals. Together with the refusal above it fixes both sides
  // of the limit.
  EXPECT_EQ(wide->as_int(), 65537);
}

// The search window runs from the start up to but not including the end, counted in characters. In
// 'hello world' the second o is at 7, so an end of 7 misses it and 8 finds it. A negative start
// counts as 0 and an end past the text is cut to its length, but an explicit NULL end leaves
// nothing to find.
TEST_F(ApocTest, TextSearchWindows) {
  // An empty needle matches between characters and at both ends, so 'abc' has matches 0 to 3 and a
  // start of 3 still succeeds. When the end lies before the start the two functions part:
  // indexOf('abc', '', 2, 1) gives 1, while indexesOf gives []. Sharing one window routine between
  // them would have to keep that difference.
  const Case cases[] = {
      {"apoc.text.indexOf('hello world', 'o')", "4"},
      {"apoc.text.indexOf('hello world', 'o', 5)", "7"},
      {"apoc.text.indexOf('hello world', 'o', 5, 7)", "-1"},
      {"apoc.text.indexOf('hello world', 'o', 5, 8)", "7"},
      {"apoc.text.indexOf('hello', 'x')", "-1"},
      {"apoc.text.indexOf('héllo', 'l')", "2"},
      {"apoc.text.indexOf('ééé', 'é', 1)", "1"},
      {"apoc.text.indexOf('abc', '')", "0"},
      {"apoc.text.indexOf('abc', '', 2)", "2"},
      {"apoc.text.indexOf('abc', '', 3)", "3"},
      {"apoc.text.indexOf('abc', '', 2, 1)", "1"},
      {"apoc.text.indexOf('abc', '', 5)", "-1"},
      {"apoc.text.indexOf('abc', 'b', -4)", "1"},
      {"apoc.text.indexOf('abc', 'c', '1')", "2"},
      {"apoc.text.indexOf('abc', 'c', 3)", "-1"},
      {"apoc.text.indexOf('abc', 'c', 4)", "-1"},
      {"apoc.text.indexOf('abc', 'a', 0, null)", "-1"},
      {"apoc.text.indexOf('abc', 'c', 0, 99)", "2"},
      {"apoc.text.indexOf('abc', 'c', 0, -5)", "-1"},
      {"apoc.text.indexOf('abc', 'abcd')", "-1"},
      {"apoc.text.indexOf(null, 'a')", "null"},
      {"apoc.text.indexOf('a', null)", "null"},
      {"apoc.text.indexOf('a')", "!apoc.text.indexOf() takes 2 to 4 arguments, got 1"},
      {"apoc.text.indexOf(['a'], 'a')", "!apoc.text.indexOf() expects a string, got LIST"},
      {"apoc.text.indexOf('a', 'a', 0, 1, 'ignored')", "0"},
      {"apoc.text.indexesOf('aaaa', 'aa')", "[0, 2]"},
      {"apoc.text.indexesOf('abcabc', 'c')", "[2, 5]"},
      {"apoc.text.indexesOf('abcabc', 'c', 3)", "[5]"},
      {"apoc.text.indexesOf('abcabc', 'c', 0, 5)", "[2]"},
      {"apoc.text.indexesOf('abcabc', 'c', 0, 6)", "[2, 5]"},
      {"apoc.text.indexesOf('äbcäbc', 'bc')", "[1, 4]"},
      {"apoc.text.indexesOf('abc', 'x')", "[]"},
      {"apoc.text.indexesOf('abc', 'a', 9)", "[]"},
      {"apoc.text.indexesOf('abc', 'a', 3)", "[]"},
      {"apoc.text.indexesOf('abc', 'a', null, null)", "[]"},
      {"apoc.text.indexesOf('abc', '')", "[0, 1, 2, 3]"},
      {"apoc.text.indexesOf('abc', '', 1)", "[1, 2, 3]"},
      {"apoc.text.indexesOf('abcd', '', 1, 2)", "[1, 2]"},
      {"apoc.text.indexesOf('abc', '', 3)", "[3]"},
      {"apoc.text.indexesOf('abc', '', 4)", "[]"},
      {"apoc.text.indexesOf('abc', '', 2, 1)", "[]"},
      {"apoc.text.indexesOf(null, '')", "null"},
  };
  // Matches do not overlap: after 'aa' at 0 in 'aaaa' the search goes on at 2 and not at 1, so the
  // answer is [0, 2].
  check(cases);
}

// Each match yields a list with the whole match first and then its groups, where a group that took
// no part is NULL. A NULL argument gives an empty list here, not NULL as in most text functions.
TEST_F(ApocTest, RegexGroups) {
  // Empty matches must move the search on by hand, or it would never end. For 'a*' on 'ab' the
  // matches are 'a' at 0, then empty ones at 1 and 2, hence three lists. The step is a whole
  // character, so é is never split.
  const Case cases[] = {
      {"apoc.text.regexGroups('a1b22', '([a-z])([0-9]+)')", "[['a1', 'a', '1'], ['b22', 'b', '22']]"},
      {"apoc.text.regexGroups('ab', 'a(x)?')", "[['a', null]]"},
      {"apoc.text.regexGroups('abc', 'z')", "[]"},
      {"apoc.text.regexGroups(null, 'a')", "[]"},
      {"apoc.text.regexGroups('a', null)", "[]"},
      {"apoc.text.regexGroups('ab', '')", "[[''], [''], ['']]"},
      {"apoc.text.regexGroups('ab', 'a*')", "[['a'], [''], ['']]"},
      {"apoc.text.regexGroups('éa', '(.)')", "[['é', 'é'], ['a', 'a']]"},
      {"apoc.text.regexGroups('a', '(')",
       "!apoc.text.regexGroups(): invalid regular expression `(`: missing `)` (at offset 1)"},
      {"apoc.text.regexGroups('a')", "!apoc.text.regexGroups() takes 2 argument(s), got 1"},
      {"apoc.text.regexGroups([1], 'a')", "!apoc.text.regexGroups() expects a string, got LIST"},
      {"apoc.text.regexGroupsByName('k=v', '(?<key>[a-z]+)=(?<val>[a-z]+)')",
       "[{group: 'k=v', matches: {key: 'k', val: 'v'}}]"},
      {"apoc.text.regexGroupsByName('a1 b', '(?P<w>[a-z])(?<d>[0-9])?')",
       "[{group: 'a1', matches: {d: '1', w: 'a'}}, {group: 'b', matches: {d: null, w: 'b'}}]"},
      {"apoc.text.regexGroupsByName('ab', 'a(b)')", "[{group: 'ab', matches: {}}]"},
      {"apoc.text.regexGroupsByName(null, 'a')", "[]"},
      {"apoc.text.regexGroupsByName('a', 'a', 'b')", "!apoc.text.regexGroupsByName() takes 2 argument(s), got 3"},
  };
  // By name, only named groups appear in `matches`: 'a(b)' gives an empty map although a group
  // matched. Both spellings, `(?<d>...)` and `(?P<w>...)`, are accepted, and a named group that
  // did not match is present with NULL.
  check(cases);
}

// Encoding works on the UTF-8 bytes, so é gives two bytes and 'w6k='. Decoding is lenient about
// layout but strict about letters: blanks, tabs and line ends are skipped, and padding may be
// missing. Everything after the first '=' is ignored, so 'aGVsbG8=!!' passes while 'aGVsbG8*' does
// not. The URL alphabet's '-' and '_' are refused.
TEST_F(ApocTest, TextEncodingsAndCharacters) {
  // Escapes with two backslashes reach the query parser, which turns them into the character. A
  // lone 'Q' carries six bits, too few for a byte, so it decodes to ''. A vertical tab is not
  // among the skipped blanks.
  const Case cases[] = {
      {"apoc.text.base64Encode('hello')", "'aGVsbG8='"},
      {"apoc.text.base64Encode('ab')", "'YWI='"},
      {"apoc.text.base64Encode('abc')", "'YWJj'"},
      {"apoc.text.base64Encode('é')", "'w6k='"},
      {"apoc.text.base64Encode(123)", "'MTIz'"},
      {"apoc.text.base64Encode('')", "''"},
      {"apoc.text.base64Encode(null)", "null"},
      {"apoc.text.base64Encode()", "!apoc.text.base64Encode() takes 1 argument(s), got 0"},
      {"apoc.text.base64Decode('aGVsbG8=')", "'hello'"},
      {"apoc.text.base64Decode('aGVsbG8')", "'hello'"},
      {"apoc.text.base64Decode('aGVs bG8=')", "'hello'"},
      {"apoc.text.base64Decode('aGVsbG8=!!')", "'hello'"},
      {"apoc.text.base64Decode('aGVs\\nbG8=')", "'hello'"},
      {"apoc.text.base64Decode('a\\tG\\rVsbG8')", "'hello'"},
      {"apoc.text.base64Decode('YWJjZGVm')", "'abcdef'"},
      {"apoc.text.base64Decode('YQ=*')", "'a'"},
      {"apoc.text.base64Decode('QQ')", "'A'"},
      {"apoc.text.base64Decode('Q')", "''"},
      {"apoc.text.base64Decode('')", "''"},
      {"apoc.text.base64Decode('/w==')", "'\\uFFFD'"},
      // One replacement per maximal ill-formed part: E2 82 is one part, the
      // lone continuation byte another; the valid é between stays.
      {"apoc.text.base64Decode('eOKCw6mA')", "'x\\uFFFDé\\uFFFD'"},
      {"apoc.text.base64Decode('aGVsbG8*')", "!apoc.text.base64Decode(): invalid Base64 input"},
      {"apoc.text.base64Decode('a-b_')", "!apoc.text.base64Decode(): invalid Base64 input"},
      {"apoc.text.base64Decode('aGVs\\u000BbG8=')", "!apoc.text.base64Decode(): invalid Base64 input"},
      {"apoc.text.base64Decode('aGVsbG8é')", "!apoc.text.base64Decode(): invalid Base64 input"},
      {"apoc.text.base64Decode(null)", "null"},
      {"apoc.text.code(65)", "'A'"},
      {"apoc.text.code(233)", "'é'"},
      {"apoc.text.code(128512)", "'😀'"},
      {"size(apoc.text.code(0))", "1"},
      {"apoc.text.code(-1)", "null"},
      {"apoc.text.code(55296)", "null"},
      {"apoc.text.code(57343)", "null"},
      {"apoc.text.charAt(apoc.text.code(1114111), 0)", "1114111"},
      {"apoc.text.code(1114112)", "null"},
      {"apoc.text.code($max)", "null"},
      {"apoc.text.code(null)", "null"},
      {"apoc.text.code('65')", "!apoc.text.code() expects an integer, got STRING"},
      {"apoc.text.code(65.0)", "!apoc.text.code() expects an integer, got FLOAT"},
      {"apoc.text.charAt('héllo', 1)", "233"},
      {"apoc.text.charAt('abc', 0)", "97"},
      {"apoc.text.charAt('abc', 3)", "null"},
      {"apoc.text.charAt('abc', -1)", "null"},
      {"apoc.text.charAt(null, 'x')", "null"},
      {"apoc.text.charAt('abc', '1')", "!apoc.text.charAt() expects an integer count, got STRING"},
      {"apoc.text.charAt('abc', null)", "!apoc.text.charAt() expects an integer count, got NULL"},
      {"apoc.text.byteCount('héllo')", "6"},
      {"apoc.text.byteCount('')", "0"},
      {"apoc.text.byteCount('a', 'ISO-8859-1')", "1"},
      {"apoc.text.byteCount(12.5)", "4"},
      {"apoc.text.byteCount(null)", "null"},
      {"apoc.text.byteCount()", "!apoc.text.byteCount() takes 1 or 2 arguments, got 0"},
  };
  // code gives NULL for numbers that are no character: negatives, the surrogates 55296 to 57343,
  // and all above 1114111. Code 0 is a real character of size 1, so the result may not be handled
  // as a zero-terminated string. charAt is the inverse and returns the number, counting by
  // character, while byteCount gives 6 for 'héllo' because é takes two bytes.
  check(cases);
}

// All measures count characters, so é against e is one change although their byte lengths differ.
// Levenshtein similarity is one minus the distance over the longer length: 'saturday' and 'sunday'
// are 3 apart, and 1 - 3/8 is 0.625. Two empty texts are set to 1.0, which avoids dividing by
// zero.
TEST_F(ApocTest, TextDistancesAndSimilarities) {
  // jaroWinklerDistance returns a likeness, with 1.0 for equal texts. MARTHA and MARHTA share six
  // letters with one swap, giving (1 + 1 + 5/6) / 3 = 0.9444; the common prefix of 3 adds 0.3 of
  // the remaining gap, making 0.9611. The wanted doubles are compared exactly, down to
  // 0.8400000000000001, so even regrouping the arithmetic can fail a row.
  const Case cases[] = {
      {"apoc.text.levenshteinDistance('saturday', 'sunday')", "3"},
      {"apoc.text.distance('kitten', 'sitting')", "3"},
      {"apoc.text.distance('', 'abc')", "3"},
      {"apoc.text.distance('abc', '')", "3"},
      {"apoc.text.distance('', '')", "0"},
      {"apoc.text.distance('é', 'e')", "1"},
      {"apoc.text.distance(null, 'a')", "null"},
      {"apoc.text.distance('a')", "!apoc.text.distance() takes at least 2 arguments, got 1"},
      {"apoc.text.distance([1], null)", "!apoc.text.distance() expects a string, got LIST"},
      {"apoc.text.distance(1, 12)", "1"},
      {"apoc.text.levenshteinSimilarity('saturday', 'sunday')", "0.625"},
      {"apoc.text.levenshteinSimilarity('flaw', 'lawn')", "0.5"},
      {"apoc.text.levenshteinSimilarity('', 'abc')", "0.0"},
      {"apoc.text.levenshteinSimilarity('', '')", "1.0"},
      {"apoc.text.hammingDistance('karolin', 'kathrin')", "3"},
      {"apoc.text.hammingDistance('é', 'e')", "1"},
      {"apoc.text.hammingDistance('', '')", "0"},
      {"apoc.text.hammingDistance('a', 'ab')", "!apoc.text.hammingDistance(): strings must be the same length"},
      {"apoc.text.jaroWinklerDistance('MARTHA', 'MARHTA')", "0.9611111111111111"},
      {"apoc.text.jaroWinklerDistance('DWAYNE', 'DUANE')", "0.8400000000000001"},
      {"apoc.text.jaroWinklerDistance('DIXON', 'DICKSONX')", "0.8133333333333332"},
      {"apoc.text.jaroWinklerDistance('abc', 'xyz')", "0.0"},
      {"apoc.text.jaroWinklerDistance('', '')", "1.0"},
      {"apoc.text.jaroWinklerDistance('', 'a')", "0.0"},
      {"apoc.text.jaroWinklerDistance('a', '')", "0.0"},
      {"apoc.text.jaroWinklerDistance('a', 'a')", "1.0"},
      {"apoc.text.jaroWinklerDistance(null, null)", "null"},
      {"apoc.text.sorensenDiceSimilarity('night', 'nacht')", "0.25"},
      {"apoc.text.sorensenDiceSimilarity('AB', 'ab')", "1.0"},
      {"apoc.text.sorensenDiceSimilarity('aaa', 'aa')", "0.6666666666666666"},
      {"apoc.text.sorensenDiceSimilarity('a', 'b')", "0.0"},
      {"apoc.text.sorensenDiceSimilarity('a', 'a')", "1.0"},
      {"apoc.text.sorensenDiceSimilarity('', 'x')", "0.0"},
      {"apoc.text.sorensenDiceSimilarity('night', 'nacht', 'en')", "0.25"},
      {"apoc.text.sorensenDiceSimilarity('ΣΑ', 'σα')", "1.0"},
  };
  // The Dice measure counts shared pairs of letters, ignoring case. 'night' and 'nacht' have four
  // pairs each and share 'ht', so 2 * 1 / 8 = 0.25. Repeated pairs count singly: 'aaa' holds 'aa'
  // twice but 'aa' only once, giving 2 * 1 / 3. Texts of one letter have no pairs and score 1.0
  // only when equal.
  check(cases);
}

// Elements are chosen by position, so [1, 1] taken one at a time gives two lists. The third
// argument is the largest size and defaults to the second. Size 0 is skipped rather than giving an
// empty list, sizes above the list's length are cut, and a minimum above the maximum gives [].
// Smaller sizes come first, each in positional order.
TEST_F(ApocTest, Combinations) {
  const Case cases[] = {
      {"apoc.coll.combinations(['a', 'b', 'c'], 2)", "[['a', 'b'], ['a', 'c'], ['b', 'c']]"},
      {"apoc.coll.combinations(['a', 'b', 'c'], 1, 2)", "[['a'], ['b'], ['c'], ['a', 'b'], ['a', 'c'], ['b', 'c']]"},
      {"apoc.coll.combinations([1, 2, 3, 4], 3)", "[[1, 2, 3], [1, 2, 4], [1, 3, 4], [2, 3, 4]]"},
      {"apoc.coll.combinations([1, 2, 3], 0, 1)", "[[1], [2], [3]]"},
      {"apoc.coll.combinations([1, 2, 3], 0)", "[]"},
      {"apoc.coll.combinations([1, 2, 3], -2, -1)", "[]"},
      {"apoc.coll.combinations([1, 2, 3], 2, 10)", "[[1, 2], [1, 3], [2, 3], [1, 2, 3]]"},
      {"apoc.coll.combinations([1, 2, 3], 3, 2)", "[]"},
      {"apoc.coll.combinations([], 1)", "[]"},
      {"apoc.coll.combinations([1, 2, 3], 4)", "[]"},
      {"apoc.coll.combinations([1, 1], 1)", "[[1], [1]]"},
      {"apoc.coll.combinations(null, 'x')", "null"},
      {"apoc.coll.combinations('x', 1)", "!apoc.coll.combinations() expects a list, got STRING"},
      {"apoc.coll.combinations([1], 1.0)", "!apoc.coll.combinations() expects an integer count, got FLOAT"},
      {"apoc.coll.combinations([1], 1, null)", "!apoc.coll.combinations() expects an integer count, got NULL"},
      {"apoc.coll.combinations([1])", "!apoc.coll.combinations() takes 2 or 3 arguments, got 1"},
      {"size(apoc.coll.combinations(range(1, 20), 10))", "184756"},
      // About 10^17 lists: refused from the count alone.
      {"apoc.coll.combinations(range(1, 60), 30)",
       "!apoc.coll.combinations(): the combinations would hold more than 16777216 elements"},
      {"apoc.coll.combinations(range(1, 100), 1, $max)",
       "!apoc.coll.combinations(): the combinations would hold more than 16777216 elements"},
      // 4097 * 4096 elements in pairs, just past 2^24.
      {"apoc.coll.combinations(range(1, 4097), 2)",
       "!apoc.coll.combinations(): the combinations would hold more than 16777216 elements"},
  };
  // The limit counts elements, not lists: 184756 lists of ten hold 1847560 elements and pass. For
  // 100 items up to size `$max` the total is near 2^100 lists, so the count itself must stop or
  // clamp before it overflows, and the size must be cut to 100 first.
  check(cases);
}

// Just two things are read from a pattern: whether it has a comma, which groups by thousands, and
// how many 0 and # follow the dot. Since # counts like 0, '0.###' prints 12 as '12.000', and in
// '0.0x0%' the x and % are ignored, leaving two decimals.
TEST_F(ApocTest, NumberFormatPatterns) {
  // No dot keeps the number's own decimals, so 1234.56 stays whole under '#,##0', while a dot with
  // nothing behind it rounds to an integer. Halves go to the even neighbour: 2.5 gives '2', 3.5
  // gives '4' and 0.125 gives '0.12'. A pattern that is not a string is ignored.
  const Case cases[] = {
      {"apoc.number.format(1234567)", "'1234567'"},
      {"apoc.number.format(1234567, '#,##0')", "'1,234,567'"},
      {"apoc.number.format(123, '#,##0')", "'123'"},
      {"apoc.number.format(1234, ',')", "'1,234'"},
      {"apoc.number.format(-1234, '#,###.00')", "'-1,234.00'"},
      {"apoc.number.format(12, '0.###')", "'12.000'"},
      {"apoc.number.format(12, '0.')", "'12'"},
      {"apoc.number.format(12, '0.0x0%')", "'12.00'"},
      {"apoc.number.format(-9223372036854775807 - 1, ',')", "'-9,223,372,036,854,775,808'"},
      {"apoc.number.format(1234.5, '#,##0.00')", "'1,234.50'"},
      {"apoc.number.format(1234.5, '#,##0.##')", "'1,234.50'"},
      {"apoc.number.format(1234.56, '#,##0')", "'1,234.56'"},
      {"apoc.number.format(2.5, '0.')", "'2'"},
      {"apoc.number.format(3.5, '0.')", "'4'"},
      {"apoc.number.format(0.125, '0.00')", "'0.12'"},
      {"apoc.number.format(1.0)", "'1'"},
      {"apoc.number.format(1e21, ',')", "'1,000,000,000,000,000,000,000'"},
      {"apoc.number.format(1e-7)", "'0.0000001'"},
      {"apoc.number.format(-0.5, '0.0')", "'-0.5'"},
      {"apoc.number.format(-1234567.25, '#,##0.0')", "'-1,234,567.2'"},
      {"apoc.number.format($nan, '#,##0.00')", "'NaN'"},
      {"apoc.number.format(1e308 * 10, ',')", "'inf'"},
      {"apoc.number.format(null)", "null"},
      {"apoc.number.format(12, 5)", "'12'"},
      {"apoc.number.format(12.5, null, 'de')", "'12.5'"},
      {"apoc.number.format('12')", "!apoc.number.format() expects a number, got STRING"},
      {"apoc.number.format(true)", "!apoc.number.format() expects a number, got BOOLEAN"},
      {"apoc.number.format($dec)", "!apoc.number.format() expects a number, got DECIMAL"},
      {"apoc.number.format()", "!apoc.number.format() takes at least 1 argument, got 0"},
      {"size(apoc.number.format(1.5, '.' + apoc.text.repeat('0', 65535)))", "65537"},
      {"apoc.number.format(1.5, '.' + apoc.text.repeat('#', 65536))",
       "!apoc.number.format(): more than 65535 decimals are refused"},
  };
  // The smallest integer is in the table because negating it to print its digits would overflow.
  // NaN and infinity must skip the grouping step, which expects digits. At the limit the text has
  // one digit, the point and 65535 decimals, 65537 characters in all.
  check(cases);
}

// apoc.number.parseInt differs from apoc.convert.toInteger: it drops commas, allows a space after
// the sign, refuses a fraction instead of cutting it, and gives NULL on overflow where the other
// clamps. The two cannot share one parser without keeping these differences. parseFloat lets
// '1e999' become infinity.
TEST_F(ApocTest, NumberParsingAndRomanNumerals) {
  // arabicToRoman cuts a float, so 4.9 is IV, but a text must be a whole number, so '1.5' is
  // refused. 1e300 is clamped before the range check, which is why the message names
  // 9223372036854775807.
  const Case cases[] = {
      {"apoc.number.parseInt('1,234')", "1234"},
      {"apoc.number.parseInt(' 42 ')", "42"},
      {"apoc.number.parseInt('- 5')", "-5"},
      {"apoc.number.parseInt('+7')", "7"},
      {"apoc.number.parseInt('1.5')", "null"},
      {"apoc.number.parseInt('')", "null"},
      {"apoc.number.parseInt('abc')", "null"},
      {"apoc.number.parseInt('+-1')", "null"},
      {"apoc.number.parseInt('99999999999999999999')", "null"},
      {"apoc.number.parseInt(null)", "null"},
      {"apoc.number.parseInt(12)", "12"},
      {"apoc.number.parseInt(12.5)", "null"},
      {"apoc.number.parseInt('12', '#', 'en')", "12"},
      {"apoc.number.parseInt()", "!apoc.number.parseInt() takes at least 1 argument, got 0"},
      {"apoc.number.parseFloat('1,234.5')", "1234.5"},
      {"apoc.number.parseFloat('1e3')", "1000.0"},
      {"apoc.number.parseFloat('.5')", "0.5"},
      {"apoc.number.parseFloat('1.')", "1.0"},
      {"apoc.number.parseFloat('-Infinity')", "-1e308 * 10"},
      {"apoc.number.parseFloat('NaN')", "$nan"},
      {"apoc.number.parseFloat('1e999')", "1e308 * 10"},
      {"apoc.number.parseFloat('1.2.3')", "null"},
      {"apoc.number.parseFloat('0x10')", "null"},
      {"apoc.number.parseFloat('1e')", "null"},
      {"apoc.number.parseFloat(null)", "null"},
      {"apoc.number.arabicToRoman(1994)", "'MCMXCIV'"},
      {"apoc.number.arabicToRoman(3999)", "'MMMCMXCIX'"},
      {"apoc.number.arabicToRoman(4.9)", "'IV'"},
      {"apoc.number.arabicToRoman(' 12 ')", "'XII'"},
      {"apoc.number.arabicToRoman(0)", "!apoc.number.arabicToRoman(): 0 out of range (1..3999)"},
      {"apoc.number.arabicToRoman(4000)", "!apoc.number.arabicToRoman(): 4000 out of range (1..3999)"},
      {"apoc.number.arabicToRoman(-3)", "!apoc.number.arabicToRoman(): -3 out of range (1..3999)"},
      {"apoc.number.arabicToRoman(1e300)",
       "!apoc.number.arabicToRoman(): 9223372036854775807 out of range (1..3999)"},
      {"apoc.number.arabicToRoman('XII')", "!apoc.number.arabicToRoman(): not a number"},
      {"apoc.number.arabicToRoman('1.5')", "!apoc.number.arabicToRoman(): not a number"},
      {"apoc.number.arabicToRoman(true)", "!apoc.number.arabicToRoman() expects a number, got BOOLEAN"},
      {"apoc.number.arabicToRoman(null)", "null"},
      {"apoc.number.arabicToRoman(1, 2)", "!apoc.number.arabicToRoman() takes 1 argument(s), got 2"},
      {"apoc.number.romanToArabic('MCMXCIV')", "1994"},
      {"apoc.number.romanToArabic('mcmxciv')", "1994"},
      {"apoc.number.romanToArabic(' XII ')", "12"},
      {"apoc.number.romanToArabic('IIII')", "4"},
      {"apoc.number.romanToArabic('IIV')", "3"},
      {"apoc.number.romanToArabic('IM')", "999"},
      {"apoc.number.romanToArabic('')", "0"},
      {"apoc.number.romanToArabic('X I')", "!apoc.number.romanToArabic(): ` ` is not a Roman numeral"},
      {"apoc.number.romanToArabic('XIZ')", "!apoc.number.romanToArabic(): `Z` is not a Roman numeral"},
      {"apoc.number.romanToArabic('Xé')", "!apoc.number.romanToArabic(): `é` is not a Roman numeral"},
      {"apoc.number.romanToArabic(12)", "!apoc.number.romanToArabic(): `1` is not a Roman numeral"},
      {"apoc.number.romanToArabic(null)", "null"},
      // Every numeral of the range reads back as its number.
      {"[n IN range(1, 3999) WHERE apoc.number.romanToArabic(apoc.number.arabicToRoman(n)) <> n]", "[]"},
      {"size(apoc.number.arabicToRoman(3888))", "15"},
  };
  check(cases);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::exec
