// Pattern access planning: row values folded in before planning, joined
// predicates, and the sizes anchors are ordered by.
#include <gtest/gtest.h>

#include "plan_test_util.h"
#include "query/parallel/parallel_map.h"
#include "query/plan/pattern_access.h"
#include "query/plan/seek_choice.h"
#include "query/plan/seek_predicates.h"
#include "query/plan/seek_text.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::parse_match;
using testing::parse_predicate;

Value str(std::string_view s) { return Value::string(s); }
Value map_of(std::string key, Value v) { return Value::map(ValueMap({MapEntry{std::move(key), std::move(v)}})); }

class PatternAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    const LabelId person = db_.label("Person");
    db_.counts.labels[person.value] = 500;
    db_.counts.nodes = 700;
    db_.hash_index("Person", "id");
    db_.hash_index("Person", "email");
    db_.range_index("Person", "age");
    for (std::uint64_t i = 0; i < 500; ++i) {
      db_.hash_put("Person", "id", Value::integer(static_cast<std::int64_t>(i % 250)), i);
      db_.hash_put("Person", "email", str(fmt::format("e{}", i)), i);
      db_.range_put("Person", "age", Value::integer(static_cast<std::int64_t>(i % 100)), i);
    }
  }

  testing::PlanDb db_;
  Params params_;
};

TEST_F(PatternAccess, RowValuesBecomeLiterals) {
  const auto m = parse_match("MATCH (a:Person {id: b.pid}) RETURN a");
  const ValueRow row({{"b", map_of("pid", Value::integer(7))}}, params_);
  const NodeAccess with_row = plan_pattern_access(db_.view(), m.node(), m.where(), row);
  ASSERT_TRUE(with_row.is<NodeAccess::NodeIndexSeek>());
  EXPECT_EQ(debug_string(with_row.as<NodeAccess::NodeIndexSeek>().value), "Literal(Int(7))");
  EXPECT_EQ(estimate_access_size(db_.view(), with_row, kNoCap), 2u);
  // The caller's pattern is left as written.
  EXPECT_TRUE(m.node().props[0].second->is<Expr::Property>());

  // Without the row the same seek has an unknown size and is chosen at once.
  const NodeAccess without = plan_pattern_access_without_row(db_.view(), m.node(), m.where());
  ASSERT_TRUE(without.is<NodeAccess::NodeIndexSeek>());
  EXPECT_TRUE(without.as<NodeAccess::NodeIndexSeek>().value.is<Expr::Property>());
  EXPECT_EQ(estimate_access_size(db_.view(), without, kNoCap), 1u);
}

TEST_F(PatternAccess, FailingInlineValueIsLeftOut) {
  // 'x' + [] cannot be computed: the entry is dropped from planning, and the
  // executor meets the error when it checks the pattern.
  const auto m = parse_match("MATCH (a:Person {id: b.pid - 1}) RETURN a");
  const ValueRow row({{"b", map_of("pid", str("x"))}}, params_);
  const NodeAccess a = plan_pattern_access(db_.view(), m.node(), m.where(), row);
  EXPECT_EQ(format_seek_operator(a, db_.tokens), "NodeByLabelScan(:Person)");
  EXPECT_TRUE(m.node().props[0].second->is<Expr::Binary>());
}

TEST_F(PatternAccess, FoldKeepsConstantAndComputableEntries) {
  auto m = parse_match("MATCH (a {p: 1, q: b.x, r: c.x, s: $p, t: b.x / 0, u: a.y}) RETURN a");
  const ValueRow row({{"b", map_of("x", Value::integer(3))}}, params_);
  PropList props = m.node().props;
  fold_bound_predicates(props, row);
  std::vector<std::string> keys;
  for (const auto& [k, v] : props) keys.push_back(k);
  // $p is constant even when missing: folding keeps constants as written.
  EXPECT_EQ(keys, (std::vector<std::string>{"p", "q", "s"}));
}

TEST_F(PatternAccess, InlineAndClauseWhereAreJoined) {
  const auto m = parse_match("MATCH (p:Person WHERE p.age > 30) WHERE p.email = 'e3' RETURN p");
  const JoinedPredicate joined = conjoin_where(m.node(), m.where());
  ASSERT_TRUE(joined);
  const auto& both = joined.get()->as<Expr::Binary>();
  EXPECT_EQ(both.op, BinaryOp::And);
  EXPECT_EQ(debug_string(*both.lhs), debug_string(**m.node().where_));
  EXPECT_EQ(debug_string(*both.rhs), debug_string(*m.where()));
  EXPECT_EQ(format_seek_operator(plan_pattern_access_without_row(db_.view(), m.node(), m.where()), db_.tokens),
            "NodeIndexSeek(:Person .email)");

  // One side only: borrowed, not copied.
  const auto inline_only = parse_match("MATCH (p:Person WHERE p.age > 30) RETURN p");
  EXPECT_EQ(conjoin_where(inline_only.node(), nullptr).get(), &**inline_only.node().where_);
  const auto none = parse_match("MATCH (p:Person) RETURN p");
  EXPECT_FALSE(conjoin_where(none.node(), nullptr));
}

TEST_F(PatternAccess, SubstituteBoundValues) {
  params_["e"] = str("e5");
  const ValueRow row({{"m", map_of("age", Value::integer(42))}, {"x", Value::integer(1)}}, params_);
  struct Case {
    std::string_view predicate;
    std::string_view rewritten;
  };
  const Case kCases[] = {
      {"n.email = $e AND n.age > m.age", "n.email = 'e5' AND n.age > 42"},
      {"n.email STARTS WITH $e", "n.email STARTS WITH 'e5'"},
      // A failing evaluation leaves the condition as written.
      {"n.age > m.age / 0", "n.age > m.age / 0"},
      {"NOT n.age = m.age", "NOT n.age = m.age"},
      // The list predicate's own x is not the row's x.
      {"any(x IN n.tags WHERE x = m.age AND x > x + 1)", "any(x IN n.tags WHERE x = 42 AND x > x + 1)"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(debug_string(substitute_bound_values(parse_predicate(c.predicate), row)),
              debug_string(parse_predicate(c.rewritten)))
        << c.predicate;
  }
  // An operand is folded as a whole.
  EXPECT_EQ(debug_string(substitute_bound_values(parse_predicate("n.age IN [m.age, 1]"), row)),
            "In { item: Property(Variable(\"n\"), \"age\"), list: Literal(List([Int(42), Int(1)])) }");

  // Folded values make sizes known: e5 is one node.
  const auto m = parse_match("MATCH (n:Person) WHERE n.email = $e AND n.age > m.age RETURN n");
  const NodeAccess a = plan_pattern_access(db_.view(), m.node(), m.where(), row);
  ASSERT_TRUE(a.is<NodeAccess::NodeIndexSeek>());
  EXPECT_EQ(estimate_access_size(db_.view(), a, kNoCap), 1u);
}

TEST_F(PatternAccess, SizesByKind) {
  const PlanView v = db_.view();
  const LabelId person = *db_.tokens.label_id("Person");
  const PropKeyId age = *db_.tokens.prop_key_id("age");
  // Planned with a row, as the executor plans: the id lists are folded.
  const ValueRow row({}, params_);
  const auto id_seek = [&](std::string_view where) {
    const auto m = parse_match(fmt::format("MATCH (n) WHERE {} RETURN n", where));
    return plan_pattern_access(v, m.node(), m.where(), row);
  };
  using A = NodeAccess;
  struct Case {
    NodeAccess access;
    std::uint64_t size;
  };
  const Case kCases[] = {
      {id_seek("id(n) IN [1, 2, -3, 'x']"), 2},
      {id_seek("id(n) = $p"), 1},
      {id_seek("id(n) IN [1, [2, [3, -1]], 'x']"), 3},
      {NodeAccess::NodeByIdSeek{collect_id_seeks(parse_predicate("id(n) IN [1, $q, -2]"), "n")}, 3},
      {A::NodeIndexSeekByRange{SeekBound{Expr::Param{"p"}, true}, std::nullopt, person, age}, 16},
      {A::NodeIndexSeekByRange{SeekBound{Expr::Literal{Value::integer(98)}, true}, std::nullopt, person, age}, 10},
      {A::NodeIndexSeek{Expr::Literal{Value::map(ValueMap{})}, person, age}, 500},
      {A::NodeIndexMultiSeek{Expr::Param{"l"}, person, age}, 1},
      {A::NodeByLabelScan{person}, 500},
      {A::AllNodesScan{}, 700},
      {A::EmptyResult{}, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(estimate_access_size(v, c.access, kNoCap), c.size) << format_seek_operator(c.access, db_.tokens);
  }
}

TEST_F(PatternAccess, PlansOnParallelWorkers) {
  // Planning runs on whichever thread matches a row, chunk workers included;
  // it only reads the shared index sets.
  const auto m = parse_match("MATCH (a:Person {id: b.pid}) RETURN a");
  std::vector<std::int64_t> rows(6'000);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::int64_t>(i % 300);
  auto out = parallel_map(rows, 4, [&](std::span<const std::int64_t> chunk) -> Result<std::uint64_t> {
    std::uint64_t total = 0;
    for (std::int64_t pid : chunk) {
      const ValueRow row({{"b", map_of("pid", Value::integer(pid))}}, params_);
      total += estimate_access_size(db_.view(), plan_pattern_access(db_.view(), m.node(), m.where(), row), kNoCap);
    }
    return total;
  });
  ASSERT_TRUE(out);
  std::uint64_t total = 0;
  for (std::uint64_t t : *out) total += t;
  // ids 0..249 hold two nodes each; 250..299 none.
  EXPECT_EQ(total, 6'000u / 300u * 250u * 2u);
}

TEST_F(PatternAccess, IdListsFromParametersNestDeeply) {
  // A client can send a list nested as deep as the value reader allows; the
  // count walks it without recursion.
  Value nested = Value::integer(5);
  for (std::size_t i = 0; i < kMaxValueDepth - 1; ++i) nested = Value::list({nested, Value::integer(1)});
  NodeAccess a = NodeAccess::NodeByIdSeek{{Expr::Literal{nested}}};
  EXPECT_EQ(estimate_access_size(db_.view(), a, kNoCap), kMaxValueDepth);
}

}  // namespace
}  // namespace qdb
