// Long chains of one operator, of property reads and of null tests, as
// generated statements write them: each is read, checked, planned, evaluated
// and named in a loop, whatever its length, and gives what the nested nodes
// give step by step.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "exec_test_util.h"
#include "query/exec/statement_entry.h"

namespace qdb::exec {
namespace QDB_FILE_LOCAL {

constexpr std::size_t kTerms = 100'000;

// first, then `op` and term(i) for i in 1..n-1.
std::string chain(std::string_view first, std::string_view op, std::size_t n,
                  const std::function<std::string(std::size_t)>& term) {
  std::string out(first);
  for (std::size_t i = 1; i < n; ++i) {
    out += op;
    out += term(i);
  }
  return out;
}

std::string same(std::string_view t, std::string_view op, std::size_t n) {
  return chain(t, op, n, [&](std::size_t) { return std::string(t); });
}

Value int_list(std::size_t n) {
  std::vector<Value> items;
  for (std::size_t i = 0; i < n; ++i) items.push_back(Value::integer(static_cast<std::int64_t>(i)));
  return Value::list(std::move(items));
}

std::string alternating(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i % 2 == 0 ? 'a' : 'b';
  return out;
}

class OperatorChainTest : public ::testing::Test {
 protected:
  void SetUp() override { install_cypher_executor(); }
  void TearDown() override { install_statement_executor(nullptr); }

  Result<StatementResult> run(const std::string& text) { return db_.db().query_rows(text, params_); }

  testing::ExecDb db_;
  Params params_{{"one", Value::integer(1)}};
};

struct ValueCase {
  std::string prefix;  // before the expression, which is the one column
  std::string expr;
  Value want;
};

std::vector<ValueCase> value_cases() {
  const std::size_t n = kTerms;
  const auto num = [](std::size_t i) { return std::to_string(i); };
  return {
      // Three-valued logic over every term: no short cut, null where no
      // term decides.
      {"WITH " + num(n - 1) + " AS x ", chain("x = 0", " OR ", n, [&](std::size_t i) { return "x = " + num(i); }),
       Value::boolean(true)},
      {"WITH -1 AS x ", chain("x = 0", " OR ", n, [&](std::size_t i) { return "x = " + num(i); }),
       Value::boolean(false)},
      {"", "false OR " + same("null", " OR ", n), Value()},
      {"WITH -1 AS x ", chain("x <> 0", " AND ", n, [&](std::size_t i) { return "x <> " + num(i); }),
       Value::boolean(true)},
      {"", "true AND " + same("null", " AND ", n) + " AND false", Value::boolean(false)},
      {"", same("true", " AND ", n) + " AND null", Value()},
      {"", same("true", " XOR ", n), Value::boolean(n % 2 == 1)},
      {"", same("true", " XOR ", n + 1), Value::boolean((n + 1) % 2 == 1)},
      {"", same("true", " XOR ", n) + " XOR null", Value()},
      // Arithmetic, with parameters and a mixed-type + that turns to text
      // part way and stays text.
      {"", same("1", " + ", n), Value::integer(n)},
      {"", same("$one", " + ", n), Value::integer(n)},
      {"", "0" + same(" - 1", "", n - 1), Value::integer(-static_cast<std::int64_t>(n - 1))},
      {"", "1" + same(" * -1", "", n - 1), Value::integer(n % 2 == 0 ? -1 : 1)},
      {"", "7" + same(" * 1", "", n) + " / 2 % 2", Value::integer(1)},
      {"", "1 + 2 + '|'" + same(" + 7", "", n - 3) + " + 0.5 + true",
       Value::string("3|" + std::string(n - 3, '7') + "0.5true")},
      {"", same("1", " + ", n) + " + null", Value()},
      // Text and list concatenation, and appending elements to a list.
      {"", chain("'a'", " + ", n, [](std::size_t i) { return i % 2 == 0 ? "'a'" : "'b'"; }),
       Value::string(alternating(n))},
      {"", chain("[0]", " + ", n, [&](std::size_t i) { return "[" + num(i) + "]"; }), int_list(n)},
      {"", chain("[] + 0", " + ", n, num), int_list(n)},
      {"", same("[1]", " + ", n / 2) + " + null" + same(" + [1]", "", n / 2), Value()},
      {"", same("'a'", " + ", n / 2) + " + null" + same(" + 'a'", "", n / 2), Value()},
  };
}

// One statement per case: each is a whole statement of 10^5 terms.
class OperatorChainValueTest : public OperatorChainTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(OperatorChainValueTest, ChainsGiveWhatTheStepsGive) {
  const ValueCase c = value_cases().at(GetParam());
  auto r = run(c.prefix + "RETURN " + c.expr);
  ASSERT_TRUE(r) << c.expr.substr(0, 60) << ": " << r.error().to_string();
  ASSERT_EQ(r->rows.size(), 1u) << c.expr.substr(0, 60);
  EXPECT_TRUE(Value::identical(r->rows[0][0], c.want))
      << c.expr.substr(0, 60) << ": " << r->rows[0][0].to_text().substr(0, 60);
  // An unaliased item is named by its text, written as the chain is (a text
  // literal in double quotes).
  std::string name = c.expr;
  std::ranges::replace(name, '\'', '"');
  ASSERT_EQ(r->columns.size(), 1u);
  EXPECT_EQ(r->columns[0], name) << c.expr.substr(0, 60);
}

INSTANTIATE_TEST_SUITE_P(Cases, OperatorChainValueTest, ::testing::Range<std::size_t>(0, value_cases().size()));

TEST_F(OperatorChainTest, AChainFailsAtTheStepThatFails) {
  const std::size_t n = kTerms;
  const struct {
    std::string expr;
    std::string error;
  } cases[] = {
      {"9223372036854775807 - " + std::to_string(n) + same(" + 1", "", n + 1), "integer overflow in arithmetic"},
      {same("1", " * ", n) + " * 9223372036854775807 * 2", "integer overflow in arithmetic"},
      {same("1", " + ", n) + " / 0", "/ by zero"},
      {same("'a'", " + ", n) + " + [1]", "cannot apply '+' to STRING and LIST"},
      {same("[1]", " + ", n) + " + 'a'", "cannot apply '+' to LIST and STRING"},
      {same("1", " - ", n) + " - 'a'", "cannot apply '-' to INTEGER and STRING"},
  };
  for (const auto& c : cases) {
    auto r = run("RETURN " + c.expr);
    ASSERT_FALSE(r) << c.expr.substr(0, 60);
    EXPECT_EQ(r.error().text(), c.error) << c.expr.substr(0, 60);
  }
}

// The walks before evaluation: the scope check, aggregate detection, seek
// predicates and index planning, constant folding of LIMIT, EXPLAIN.
TEST_F(OperatorChainTest, ChainsPassEveryStageOfAStatement) {
  const std::size_t n = kTerms / 10;
  ASSERT_TRUE(run("CREATE INDEX FOR (p:P) ON (p.k)"));
  ASSERT_TRUE(run("UNWIND range(0, 9) AS k CREATE (:P {k: k})"));
  const auto num = [](std::size_t i) { return std::to_string(i); };
  const struct {
    std::string text;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"MATCH (p:P) WHERE " + chain("p.k = 3", " OR ", n, [&](std::size_t i) { return "p.k = " + num(i + 10); }) +
           " RETURN p.k",
       {3}},
      {"MATCH (p:P) WHERE " + chain("p.k <> 3", " AND ", n, [&](std::size_t i) { return "p.k <> " + num(i + 10); }) +
           " AND p.k < 2 RETURN p.k ORDER BY p.k",
       {0, 1}},
      {"MATCH (p:P {k: 1" + same(" + 0", "", n) + "}) RETURN p.k", {1}},
      {"MATCH (p:P) WHERE p.k = 2" + same(" + 0", "", n) + " AND p.k >= 0" + same(" * 1", "", n) + " RETURN p.k",
       {2}},
      {"MATCH (p:P) WITH p.k AS k, 1 AS one WHERE k < 2 RETURN k" + same(" + one", "", n) + " AS s ORDER BY s",
       {static_cast<std::int64_t>(n), static_cast<std::int64_t>(n + 1)}},
      {"MATCH (p:P) RETURN count(p)" + same(" + 1", "", n) + " AS c", {static_cast<std::int64_t>(10 + n)}},
      {"MATCH (p:P) RETURN p.k ORDER BY p.k LIMIT 1" + same(" + 0", "", n), {0}},
  };
  for (const auto& c : cases) {
    auto r = run(c.text);
    ASSERT_TRUE(r) << c.text.substr(0, 60) << ": " << r.error().to_string();
    std::vector<std::int64_t> got;
    for (const auto& row : r->rows) got.push_back(row.at(0).as_int());
    EXPECT_EQ(got, c.want) << c.text.substr(0, 60);
  }
  auto plan = run("EXPLAIN MATCH (p:P) WHERE " + same("p.k = 1", " OR ", n) + " RETURN p");
  EXPECT_TRUE(plan) << plan.error().to_string();
  auto unbound = run("WITH 1 AS a RETURN a" + same(" + a", "", n) + " + b");
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().text(), "Variable `b` not defined");
}

// Each link keeps its own kind: a UNION removes duplicates from all the rows
// before it, those of earlier UNION ALL links too.
TEST_F(OperatorChainTest, UnionsOfManyParts) {
  const std::size_t n = kTerms;
  const auto part = [](std::size_t i) { return "RETURN " + std::to_string(i % (kTerms / 2)) + " AS x"; };
  const auto first_half = [](const StatementResult& r) {
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
      if (r.rows[i][0].as_int() != static_cast<std::int64_t>(i % (kTerms / 2))) return false;
    }
    return true;
  };
  for (const char* link : {" UNION ", " UNION ALL "}) {
    auto r = run(chain(part(0), link, n, part));
    ASSERT_TRUE(r) << link << ": " << r.error().to_string();
    EXPECT_EQ(r->rows.size(), std::string_view(link) == " UNION ALL " ? n : n / 2) << link;
    EXPECT_TRUE(first_half(*r)) << link;
  }
  // Duplicates kept by UNION ALL up to the last link, which removes them.
  auto mixed = run(chain(part(0), " UNION ALL ", n - 1, part) + " UNION RETURN -1 AS x");
  ASSERT_TRUE(mixed) << mixed.error().to_string();
  ASSERT_EQ(mixed->rows.size(), n / 2 + 1);
  EXPECT_EQ(mixed->rows.back()[0].as_int(), -1);
  mixed->rows.pop_back();
  EXPECT_TRUE(first_half(*mixed));
}

// x.y.y ... and x IS NULL IS NOT NULL ...: every stage of a statement
// takes them in a loop, and each gives what its links give one by one.
TEST_F(OperatorChainTest, PropertyAndNullTestChains) {
  const std::size_t n = kTerms;
  const auto reads = [](std::size_t k) {
    std::string out;
    for (std::size_t i = 0; i < k; ++i) out += ".y";
    return out;
  };
  const auto tests = [](std::size_t k) {
    std::string out;
    for (std::size_t i = 0; i < k; ++i) out += i % 2 == 0 ? " IS NOT NULL" : " IS NULL";
    return out;
  };
  ASSERT_TRUE(run("CREATE INDEX FOR (p:P) ON (p.k)"));
  ASSERT_TRUE(run("UNWIND range(0, 9) AS k CREATE (:P {k: k, m: {y: {y: k}}})"));
  params_["m"] = Value::map(ValueMap({{"y", Value::map(ValueMap({{"y", Value::integer(3)}}))}}));
  const struct {
    std::string text;
    std::vector<Value> want;
  } cases[] = {
      // Evaluated link by link: a read past the maps is null.
      {"WITH {y: {y: 7}} AS x RETURN x" + reads(2), {Value::integer(7)}},
      {"WITH {y: {y: 7}} AS x RETURN x" + reads(n), {Value()}},
      {"RETURN $m" + reads(2) + ", $m" + reads(n), {Value::integer(3), Value()}},
      {"MATCH (p:P {k: $m" + reads(2) + "}) RETURN p.m" + reads(2), {Value::integer(3)}},
      {"MATCH (p:P) WHERE p.m" + reads(2) + " = 4 AND p.m" + reads(n) + " IS NULL RETURN p.k", {Value::integer(4)}},
      // A test of a test is never of a null: the top link decides.
      {"RETURN null" + tests(n) + ", null" + tests(n - 1) + ", 1" + tests(1),
       {Value::boolean(false), Value::boolean(true), Value::boolean(true)}},
      {"MATCH (p:P) WHERE p.k" + tests(n - 1) + " AND p.k < 2 RETURN p.k ORDER BY p.k",
       {Value::integer(0), Value::integer(1)}},
      // Grouped, aggregated, sorted and folded.
      {"MATCH (p:P) RETURN count(p.m" + reads(n) + ") + sum(p.m" + reads(2) + ")", {Value::integer(45)}},
      {"MATCH (p:P) WITH p.m AS m ORDER BY m" + reads(2) + " DESC LIMIT 1 RETURN m" + reads(2), {Value::integer(9)}},
      {"MATCH (p:P) RETURN p.k ORDER BY p.k SKIP 9 * size([null" + tests(n) + "])", {Value::integer(9)}},
      {"UNWIND [{y: {y: 1}}, {y: 2}] AS x WITH x WHERE x" + reads(2) + " IS NOT NULL RETURN x" + reads(2),
       {Value::integer(1)}},
  };
  for (const auto& c : cases) {
    auto r = run(c.text);
    ASSERT_TRUE(r) << c.text.substr(0, 60) << ": " << r.error().to_string();
    std::vector<Value> got;
    for (const auto& row : r->rows) got.insert(got.end(), row.begin(), row.end());
    ASSERT_EQ(got.size(), c.want.size()) << c.text.substr(0, 60);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(Value::identical(got[i], c.want[i])) << c.text.substr(0, 60) << ": " << got[i].debug_string();
    }
  }
  // An unaliased chain of tests is named by its text.
  auto named = run("RETURN null" + tests(n));
  ASSERT_TRUE(named) << named.error().to_string();
  EXPECT_EQ(named->columns, std::vector<std::string>{"null" + tests(n)});
  auto plan = run("EXPLAIN MATCH (p:P) WHERE p.m" + reads(n) + tests(n) + " RETURN p");
  EXPECT_TRUE(plan) << plan.error().to_string();
  auto unbound = run("WITH 1 AS a RETURN b" + reads(n) + tests(n));
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().text(), "Variable `b` not defined");
}

// The smallest integer is a literal under a unary minus; the largest plus
// one is refused anywhere else.
TEST_F(OperatorChainTest, TheSmallestIntegerLiteral) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    const char* expr;
    std::optional<std::int64_t> want;
    const char* error;
  } cases[] = {
      {"-9223372036854775808", kMin, ""},
      {"- 9223372036854775808", kMin, ""},
      {"-0009223372036854775808", kMin, ""},
      {"[-9223372036854775808, 1][0]", kMin, ""},
      {"-9223372036854775808 + 1", kMin + 1, ""},
      {"+-9223372036854775808", kMin, ""},
      {"-9223372036854775807 - 1", kMin, ""},
      {"- -9223372036854775808", std::nullopt, "integer overflow negating"},
      {"1 - -9223372036854775808", std::nullopt, "integer overflow in arithmetic"},
      {"9223372036854775808", std::nullopt, "invalid integer literal '9223372036854775808'"},
      {"1-9223372036854775808", std::nullopt, "invalid integer literal '9223372036854775808'"},
      {"-(9223372036854775808)", std::nullopt, "invalid integer literal '9223372036854775808'"},
      {"+9223372036854775808", std::nullopt, "invalid integer literal '9223372036854775808'"},
      {"-9223372036854775808.x", std::nullopt, "invalid integer literal '9223372036854775808'"},
      {"-9223372036854775809", std::nullopt, "invalid integer literal '9223372036854775809'"},
  };
  for (const auto& c : cases) {
    auto r = run(std::string("RETURN ") + c.expr);
    if (!c.want) {
      ASSERT_FALSE(r) << c.expr;
      EXPECT_EQ(r.error().text(), c.error) << c.expr;
      continue;
    }
    ASSERT_TRUE(r) << c.expr << ": " << r.error().to_string();
    EXPECT_TRUE(Value::identical(r->rows.at(0).at(0), Value::integer(*c.want))) << c.expr;
  }
  auto named = run("RETURN -9223372036854775808");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->columns, std::vector<std::string>{"-9223372036854775808"});
  // Outside expressions the literal is refused as before, with the lexer's
  // message.
  for (const char* text : {"MATCH ()-[*9223372036854775808]->() RETURN 1", "RETURN 1 9223372036854775808",
                           "MATCH (n) RETURN n LIMIT -9223372036854775808 9223372036854775808"}) {
    auto r = run(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), "invalid integer literal '9223372036854775808'") << text;
  }
}

}  // namespace
}  // namespace qdb::exec
