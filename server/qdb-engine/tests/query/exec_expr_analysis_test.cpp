// Walks over expressions (aggregates, unbound variables, display texts),
// standalone expressions, and projection items prepared for cosine scores.
#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/exec/binding/standalone.h"
#include "query/exec/expr_analysis.h"

namespace qdb::exec {
namespace QDB_FILE_LOCAL {

using testing::ExecDb;
using testing::iv;
using testing::parse_expr;

// Table-driven checks cover three walks over parsed expressions, then the compiling and evaluating
// of standalone expressions, then cosine scoring prepared ahead of the rows. The walks need only
// the parsed expression, while evaluation and scoring also take a view from an ExecDb. In the
// cosine test each prepared score is compared with ordinary evaluation of the same expression, so
// the shortcut may not change a result.
TEST(ExprAnalysisTest, AggregatesAreFoundWhereProjectionMustGroup) {
  const struct {
    const char* expr;
    // An aggregate in the list that a comprehension or reduce runs over counts, since that list
    // belongs to the outer row. One in a comprehension's body, a map projection's entry or an
    // exists subquery does not.
    bool aggregates;
  } cases[] = {
      {"count(n) + 1", true},
      {"1 + sum(x)", true},
      {"COUNT(n)", true},
      {"coalesce(count(n), 0)", true},
      {"[x IN collect(n) | x]", true},
      {"reduce(s = 0, x IN collect(n) | s + x)", true},
      {"count(*)", true},
      {"-max(x)", true},
      {"[x IN list | count(x)]", false},
      {"n {.name, total: count(*)}", false},
      {"exists { MATCH (m) RETURN count(m) }", false},
      {"toUpper(n.name)", false},
      {"CASE WHEN true THEN avg(x) END", true},
  };
  for (const auto& c : cases) EXPECT_EQ(expr_has_aggregate(parse_expr(c.expr)), c.aggregates) << c.expr;
}

TEST(ExprAnalysisTest, TheFirstUnboundVariableRespectsLocalScopes) {
  const struct {
    const char* expr;
    // The first name in reading order is expected: `a + b * c` reports b and not c, and
    // `a[lo..hi]` reports lo. Parameters such as $p are not variables and are passed over.
    const char* unbound;  // null: none
  } cases[] = {
      {"a + b * c", "b"},
      {"[x IN b WHERE x > c]", "b"},
      {"[x IN a WHERE x > 0]", nullptr},
      {"[x IN a WHERE x > c | x]", "c"},
      {"reduce(s = 0, x IN a | s + x + y)", "y"},
      {"a {.name, other}", "other"},
      {"EXISTS { MATCH (z) }", nullptr},
      {"any(v IN a WHERE v > w)", "w"},
      {"CASE a WHEN 1 THEN q END", "q"},
      {"a[lo..hi]", "lo"},
      {"f(a, $p, g)", "g"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> scope{"a"};
    const auto got = first_unbound_variable(parse_expr(c.expr), scope);
    EXPECT_EQ(got, c.unbound ? std::optional<std::string>(c.unbound) : std::nullopt) << c.expr;
    // The scope must be restored even when the walk stops early, as in `[x IN a WHERE x > c | x]`,
    // where c is found while x is still local.
    EXPECT_EQ(scope, std::vector<std::string>{"a"}) << c.expr;  // back at its length
  }
  // The comprehension's variable shadows nothing outside it.
  std::vector<std::string> scope{"a"};
  EXPECT_EQ(first_unbound_variable(parse_expr("[x IN a | x] + x"), scope), "x");
}

// The text is a label and not source that can be parsed back. Parentheses are dropped, so `(a + b)
// * c` reads like a different sum, DISTINCT disappears from count, a property chain keeps only its
// last name, and bodies shrink to dots. Do not use it to tell two expressions apart.
TEST(ExprAnalysisTest, DisplayTexts) {
  const struct {
    const char* expr;
    const char* text;
  } cases[] = {
      {"n.name", "n.name"},
      {"a.b.c", "c"},
      {"(a + b) * c", "a + b * c"},
      {"'x'", "\"x\""},
      {"$p", "$p"},
      {"x IS NOT NULL", "x IS NOT NULL"},
      {"x IS NULL", "x IS NULL"},
      {"any(v IN list WHERE v > 1)", "any(v IN list WHERE ...)"},
      {"{b: 1, a: 2}", "{b: 1, a: 2}"},
      {"list[1..]", "list[1..]"},
      {"list[..2]", "list[..2]"},
      {"toUpper(a, 1)", "toUpper(a, 1)"},
      {"count(DISTINCT x)", "count(x)"},
      {"count(*)", "count(*)"},
      {"NOT a <> b", "NOT a <> b"},
      {"-x", "-x"},
      {"a STARTS WITH 'b'", "a STARTS WITH \"b\""},
      {"a =~ 'b'", "a =~ \"b\""},
      {"n:A:B", "n:A:B"},
      {"x IN [1, 2]", "x IN [1, 2]"},
      {"CASE WHEN a THEN 1 END", "case"},
      {"[x IN l | x]", "[x IN l | ...]"},
      {"reduce(s = 0, x IN l | s + x)", "reduce(s = ..., x IN l | ...)"},
      {"n {.a}", "n{...}"},
      {"exists { (n)-->() }", "exists { ... }"},
      {"count { (n)-->() }", "count { ... }"},
      {"[(n)-->(m) | m]", "[pattern | ...]"},
      {"a % b XOR c", "a % b XOR c"},
  };
  for (const auto& c : cases) EXPECT_EQ(expr_display_text(parse_expr(c.expr)), c.text) << c.expr;
}

TEST(StandaloneExpressionTest, OnlyOneExpressionOverTheAllowedNames) {
  const std::vector<std::string> none;
  const std::vector<std::string> task{"task"};
  const std::vector<std::string> two{"task", "resource"};
  EXPECT_TRUE(compile_standalone_expression("1 + 1", none));
  // Only tasks has to be allowed; t is local to the comprehension.
  EXPECT_TRUE(compile_standalone_expression("[t IN tasks | t.x]", std::vector<std::string>{"tasks"}));
  const struct {
    const char* text;
    const std::vector<std::string>* allowed;
    // Messages are compared in full, including how the allowed names are listed: none, one, or two
    // joined by "and". In the last case task is allowed, so the refusal comes from the aggregate
    // and not from the name.
    const char* message;
  } cases[] = {
      {"x.duration", &task,
       "expression `x.duration` uses `x`, which is not defined here; it can use `task`"},
      {"x.duration", &none, "expression `x.duration` uses `x`, which is not defined here; it can use no variables"},
      {"x.duration", &two,
       "expression `x.duration` uses `x`, which is not defined here; it can use `task` and `resource`"},
      {"1 AS x", &none, "`1 AS x` must be a single expression"},
      {"1, 2", &none, "`1, 2` must be a single expression"},
      {"DISTINCT 1", &none, "`DISTINCT 1` must be a single expression"},
      {"1 ORDER BY 1", &none, "`1 ORDER BY 1` must be a single expression"},
      {"1 UNION RETURN 2", &none, "`1 UNION RETURN 2` must be a single expression"},
      {"count(task)", &task, "expression `count(task)` cannot use an aggregate"},
  };
  for (const auto& c : cases) {
    const auto got = compile_standalone_expression(c.text, *c.allowed);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().text(), c.message);
  }
  const auto bad = compile_standalone_expression("1 +", none);
  ASSERT_FALSE(bad);
  // Only the prefix is fixed here; the detail after it may vary.
  EXPECT_TRUE(bad.error().text().starts_with("invalid expression `1 +`: ")) << bad.error().text();
}

TEST(StandaloneExpressionTest, BindingsOfValuesAndNodes) {
  ExecDb t;
  const NodeId n = t.node({"Task"}, {{"hours", iv(3)}});
  const Expr expr = *compile_standalone_expression("task.hours * k", std::vector<std::string>{"task", "k"});
  const Value two = iv(2);
  const Value ten = iv(10);
  // With k bound twice the result tells which one was used: 3 * 10 = 30, where the first binding
  // would give 6.
  const ExprBinding bindings[] = {ExprBinding::of_node("task", n), ExprBinding::of_value("k", two),
                                  ExprBinding::of_value("k", ten)};
  // The later binding of k wins.
  EXPECT_EQ(*eval_with_bindings(expr, t.view(), bindings, {}), iv(30));
  // A name allowed at compile time need not be bound at evaluation. Without task, task.hours is
  // null, and null times 2 is null, not an error.
  const ExprBinding missing[] = {ExprBinding::of_value("k", two)};
  EXPECT_TRUE(eval_with_bindings(expr, t.view(), missing, {})->is_null());
}

TEST(CosineItemTest, PreparedItemsScoreAsTheFunctionDoes) {
  ExecDb t;
  const struct {
    Value v;
    // The scaled score maps the cosine c to (1 + c) / 2, so the perpendicular [0, 3] against [1,
    // 0] gives 0.5 here and 0 unscaled. The two also differ on a null element: the scaled form
    // answers null, while the unscaled one still gives 1 for [1, null].
    const char* scaled;    // vector.similarity.cosine
    const char* unscaled;  // gds.similarity.cosine
  } rows[] = {
      {Value::list({iv(2), iv(0)}), "1", "1"},
      {Value::list({iv(0), iv(3)}), "0.5", "0"},
      {Value::list({iv(1), iv(0), iv(0)}), "null", "null"},
      {Value::list({iv(1), Value()}), "null", "1"},
      {Value::list({iv(0), iv(0)}), "null", "null"},
      {Value::string("x"), "null", "null"},
  };
  // The constant may stand on either side, come from a literal or a parameter, and the function
  // name may be in any case.
  const char* items[] = {"vector.similarity.cosine(n.v, [1, 0])", "vector.similarity.cosine([1, 0], n.v)",
                         "VECTOR.SIMILARITY.COSINE(n.v, $q)", "gds.similarity.cosine(n.v, [1, 0])",
                         "gds.similarity.cosine([1, 0], n.v)"};
  const Params params{{"q", Value::list({iv(1), iv(0)})}};
  for (const char* item : items) {
    const Expr expr = parse_expr(item);
    const auto prepared = cosine_query_of(expr, params);
    ASSERT_TRUE(prepared) << item;
    const bool scaled = std::string_view(item).substr(0, 6) != "gds.si";
    EXPECT_EQ(prepared->scaled, scaled);
    for (const auto& r : rows) {
      Row row;
      // n is bound to a plain map, so n.v is read from the row and no node has to be stored.
      row.bind_str("n", Value::map(ValueMap({{"v", r.v}})));
      const Value got = *cosine_score_for_row(*prepared, t.view(), row, params);
      const Value direct = *evaluate_expr(t.view(), expr, row, params);
      EXPECT_TRUE(Value::identical(got, direct)) << item << " " << r.v.to_text();
      // The written text is checked as well as the direct evaluation, because both paths could
      // agree on the same wrong score.
      EXPECT_EQ(got.to_text(), scaled ? r.scaled : r.unscaled) << item << " " << r.v.to_text();
    }
  }
  // Not prepared: no constant argument, a constant that is not a list of
  // numbers, another function, another arity.
  for (const char* item : {"vector.similarity.cosine(n.v, n.w)", "vector.similarity.cosine(n.v, [1, 'a'])",
                           "vector.similarity.euclidean(n.v, [1, 0])", "gds.similarity.cosine([1, 0])"}) {
    EXPECT_FALSE(cosine_query_of(parse_expr(item), params)) << item;
  }
  // A constant vector of zeros scores every row Null.
  const auto zero = cosine_query_of(parse_expr("vector.similarity.cosine(n.v, [0, 0])"), params);
  // A zero vector is still a list of numbers, so preparing it succeeds; having no direction, it
  // turns into null only when a row is scored.
  ASSERT_TRUE(zero);
  Row row;
  row.bind_str("n", Value::map(ValueMap({{"v", Value::list({iv(1), iv(1)})}})));
  EXPECT_TRUE(cosine_score_for_row(*zero, t.view(), row, params)->is_null());
}

}  // namespace
}  // namespace qdb::exec
