// Spec fields of scheduling calls: constants, expression texts with their
// defaults, and resources or participants read as timelines with windows.
#include <gtest/gtest.h>

#include <cmath>

#include "exec_test_util.h"
#include "query/exec/gds/spec_field.h"

namespace qdb::exec {
namespace QDB_FILE_LOCAL {

using testing::ExecDb;
using testing::eval_text;
using testing::fv;
using testing::iv;

// Evaluates a Cypher text to a value. A failure is recorded but doesn't stop the test: the caller
// then gets a default Value, so a bad literal shows up here first.
Value lit(ExecDb& t, std::string_view text) {
  auto v = eval_text(t.view(), text);
  EXPECT_TRUE(v) << v.error().to_string();
  return v ? *v : Value();
}

// Drops the 13 characters of "query error: " so that expected texts can be written bare. An error
// of another kind keeps its prefix and so fails an exact comparison.
std::string message(const EngineError& e) {
  std::string m = e.to_string();
  if (m.starts_with("query error: ")) m.erase(0, 13);
  return m;
}

// The timeline of `element` under the attribute map given as a Cypher literal.
Result<TimelineInput> timeline(ExecDb& t, std::string_view specText, const ScheduleElement& element,
                               bool isResource = true) {
  // The compile step takes a pointer into this map, so the value is held in a local that lives
  // until the evaluation is done.
  const Value spec = lit(t, specText);
  auto compiled = compile_timeline_spec(&spec.as_map(), isResource ? "r" : "p", isResource);
  // Errors of compiling and of evaluating leave by the same Result, so a caller can't tell which
  // step refused the spec.
  if (!compiled) return Unexpected(compiled.error());
  TimeAxis axis;
  return eval_timeline_spec(*compiled, element, isResource ? "r" : "p", isResource, axis, t.view(), {});
}

// Wraps a plain value such as a map as the element; tests that want a node build ScheduleElement
// from its NodeId instead.
ScheduleElement of(Value v) { return ScheduleElement{std::move(v)}; }

TEST(ScheduleSpecFieldTest, TextsAreExpressionsNullSwitchesDefaultsOff) {
  ExecDb t;
  const std::vector<std::string> vars{"t"};
  const Value spec = lit(t, "{a: 3, b: 't.x * 2', c: null, d: 'word'}");
  const ScheduleElement e = of(lit(t, "{x: 21, a: 9}"));
  // The binding points at e, which must outlive every evaluation below.
  const SpecBinding b[] = {{"t", &e}};
  auto field = [&](std::string_view attr, std::optional<std::string_view> def) {
    return compile_spec_field(&spec.as_map(), attr, def, vars);
  };
  // The attribute wins over the default: the constant 3 is read, although t.a would give 9.
  EXPECT_EQ(*eval_spec_field(*field("a", "t.a"), t.view(), b, {}), iv(3));
  // The text is evaluated with t bound to the element, so x = 21 gives 42.
  EXPECT_EQ(*eval_spec_field(*field("b", std::nullopt), t.view(), b, {}), iv(42));
  // An explicit null beats the default, whereas the missing attribute e below falls back to t.a
  // and is absent only when no default is given.
  EXPECT_TRUE(field("c", "t.a")->is_absent());
  EXPECT_TRUE(field("e", std::nullopt)->is_absent());
  EXPECT_EQ(*eval_spec_field(*field("e", "t.a"), t.view(), b, {}), iv(9));
  // A bare word is an undefined variable, refused at compilation.
  EXPECT_FALSE(field("d", std::nullopt));
  // No attribute map at all reads the default.
  EXPECT_EQ(*eval_spec_field(*compile_spec_field(nullptr, "a", "t.a", vars), t.view(), b, {}), iv(9));
}

TEST(ScheduleSpecFieldTest, DefaultsReadNodeProperties) {
  ExecDb t;
  // There is no windows property here, so start and end together make the single window 10 to 20,
  // and the fractional units 2.7 are cut to 2.
  const NodeId both = t.node({"R"}, {{"start", iv(10)}, {"end", iv(20)}, {"units", fv(2.7)}});
  const NodeId none = t.node({"R"}, {});
  const NodeId onlyStart = t.node({"R"}, {{"start", iv(10)}, {"windows", lit(t, "[[1, 2], [3, 4]]")}});
  const auto a = timeline(t, "{}", ScheduleElement{both});
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(a->windows);
  ASSERT_EQ(a->windows->size(), 1u);
  EXPECT_EQ((*a->windows)[0].start, 10);
  EXPECT_EQ((*a->windows)[0].end, 20);
  EXPECT_EQ(a->units, 2u);
  EXPECT_TRUE(a->travels);
  EXPECT_TRUE(std::isinf(a->maxWork));
  EXPECT_EQ(a->costRate, 0);
  EXPECT_EQ(a->fixedCost, 0);
  EXPECT_TRUE(a->element.is_node());

  // Read as a participant, a node without properties has no windows and one unit. It doesn't
  // travel, while the resource above does, though neither node says anything about it.
  const auto b = timeline(t, "{}", ScheduleElement{none}, false);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->windows);
  EXPECT_FALSE(b->travels);
  EXPECT_FALSE(b->isResource);
  EXPECT_EQ(b->units, 1u);

  // The windows property supplies both windows; the lone start of 10 adds none.
  const auto c = timeline(t, "{}", ScheduleElement{onlyStart});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->windows);
  EXPECT_EQ(c->windows->size(), 2u);
  EXPECT_EQ((*c->windows)[1].start, 3);

  // A null in the attribute map switches the default off even where the node has windows.
  const auto d = timeline(t, "{windows: null}", ScheduleElement{onlyStart});
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->windows);
}

TEST(ScheduleSpecFieldTest, ValuesAreClampedAndWindowsRead) {
  ExecDb t;
  const ScheduleElement e = of(lit(t, "{name: 'x'}"));
  // Units of 0 are raised to 1 and a changeover of -5 to 0. The quoted 'null' is an expression
  // giving null, which turns travels off for a resource that would otherwise travel. The unknown
  // key note is accepted.
  const auto a = timeline(t,
                          "{units: 0, changeover: -5, costRate: 1.5, fixedCost: 7, travels: 'null', "
                          "windows: [[0, 480], {start: 600, end: 900, costRate: 2, note: 'extra'}]}",
                          e);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->units, 1u);
  EXPECT_EQ(a->changeover, 0);
  EXPECT_EQ(a->costRate, 1.5);
  EXPECT_EQ(a->fixedCost, 7);
  EXPECT_FALSE(a->travels);
  ASSERT_EQ(a->windows->size(), 2u);
  // A window without its own rate holds NaN rather than a copy of the timeline's 1.5, so code
  // reading it must test for NaN before calculating.
  EXPECT_TRUE(std::isnan((*a->windows)[0].costRate));
  EXPECT_EQ((*a->windows)[1].costRate, 2);
  EXPECT_EQ((*a->windows)[1].end, 900);

  // Units beyond the unsigned 32-bit range stop at its maximum, 4294967295, instead of wrapping,
  // and a single map stands for a list of one window.
  const auto big = timeline(t, "{units: 1e12, windows: {start: 1, end: 2}, maxWork: 60}", e);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->units, 4294967295u);
  EXPECT_EQ(big->windows->size(), 1u);
  EXPECT_EQ(big->maxWork, 60);
  // An empty list is no windows at all, unlike none.
  const auto empty = timeline(t, "{windows: []}", e);
  ASSERT_TRUE(empty && empty->windows);
  EXPECT_TRUE(empty->windows->empty());
}

TEST(ScheduleSpecFieldTest, HostileValuesAreRefusedByAttribute) {
  ExecDb t;
  const ScheduleElement e = of(lit(t, "{name: 'x'}"));
  // Quoted values are expressions evaluated against the element, so '0.0 / 0' yields NaN and
  // 'true' a boolean, and both are refused as numbers. In [0, 480] each entry is taken as a window
  // of its own, so the bare 0 is refused.
  const struct {
    const char* spec;
    const char* error;
  } cases[] = {
      {"{windows: [0, 480]}", "a window is a {start, end} map or a [start, end] pair"},
      {"{windows: 5}", "windows must be a list of {start, end} maps or [start, end] pairs"},
      {"{windows: [{start: 1}]}", "a window needs `end`"},
      {"{windows: [{end: 1}]}", "a window needs `start`"},
      {"{windows: [{start: 1, end: 2, costRate: 'x'}]}", "expected a number"},
      {"{windows: [{start: 1, end: 2, costRate: 1.0 / 0}]}", "expected a finite number"},
      {"{location: 3}", "location must be a point"},
      {"{units: '0.0 / 0'}", "units must be a number"},
      {"{units: 'true'}", "units must be a number"},
      {"{costRate: '1.0 / 0'}", "costRate must be a number"},
      {"{fixedCost: [1]}", "fixedCost must be a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const auto got = timeline(t, c.spec, e);
    // A spec that is wrongly accepted ends the whole test here, leaving the later cases unrun; a
    // wrong message only records a failure.
    ASSERT_FALSE(got);
    EXPECT_EQ(message(got.error()), c.error);
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::exec
