/*
 * Checks the two ends of asking for a query plan: the query text is rewritten to start with the
 * wanted keyword, and the plan tree is read from the summary map that answers it. The trees are
 * built here from BoltValue maps, so no server is needed. Together the tables fix how odd input is
 * treated: a bad child is dropped, a bad field stays empty, and a bad root gives no plan.
 */
#include <gtest/gtest.h>

#include "client/plan.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;

BoltValue str(std::string s) { return BoltValue::string(std::move(s)); }

// The extra entries follow operatorType, and children come last. The map is a plain sequence of
// pairs, so passing operatorType again makes a real duplicate key, which one test relies on.
// Without children the key is left out, not written as an empty list.
BoltValue node(std::string op, BoltValue::Map extra = {}, BoltValue::List children = {}) {
  BoltValue::Map m{{"operatorType", str(std::move(op))}};
  for (auto& e : extra) m.push_back(std::move(e));
  if (!children.empty()) m.push_back({"children", BoltValue::list(std::move(children))});
  return BoltValue::map(std::move(m));
}

TEST(PlanQueryText, RewritesTheFirstWordOnly) {
  struct Case {
    std::string_view query, keyword, out;
  };
  // The first word is replaced only if it is whole: explainer and explain1 go on with a letter or
  // digit, so the keyword is put in front of them. Blanks before the word and after it shrink to
  // one space, and a lone PROFILE becomes "EXPLAIN " with that space kept.
  const Case cases[] = {
      {"profile MATCH (n) RETURN n", "EXPLAIN", "EXPLAIN MATCH (n) RETURN n"},
      {"EXPLAIN MATCH (n) RETURN n", "EXPLAIN", "EXPLAIN MATCH (n) RETURN n"},
      {"  \n\tExPlAiN \n  RETURN 1", "PROFILE", "PROFILE RETURN 1"},
      {"explainer RETURN 1", "EXPLAIN", "EXPLAIN explainer RETURN 1"},
      {"explain1 RETURN 1", "PROFILE", "PROFILE explain1 RETURN 1"},
      {"", "EXPLAIN", "EXPLAIN "},
      {"\u3000RETURN 1", "EXPLAIN", "EXPLAIN RETURN 1"},  // ideographic space is White_Space
      {"PROFILE", "EXPLAIN", "EXPLAIN "},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_query_text(c.query, c.keyword), c.out) << c.query;
  // Rewriting twice must not stack the keyword, so a query that has been through once can be
  // passed again.
  EXPECT_EQ(plan_query_text(plan_query_text("RETURN 1", "EXPLAIN"), "EXPLAIN"), "EXPLAIN RETURN 1");
}

TEST(PlanFromSummary, ReadsTheTreeAndItsSource) {
  // Four children go in and two come out. The string and the map without operatorType are dropped,
  // and the rest of the tree is still read.
  const BoltValue tree = node("ProduceResults",
                              {{"args", BoltValue::map({{"Details", str("n")}})},
                               {"rows", BoltValue::integer(3)},
                               {"dbHits", BoltValue::integer(7)},
                               {"time", BoltValue::float64(1.5)}},
                              {node("AllNodesScan", {{"rows", BoltValue::float64(3)}}), str("not a node"),
                               BoltValue::map({{"rows", BoltValue::integer(1)}}),  // no operatorType: dropped
                               node("Argument", {{"operatorType", str("second wins not")}})});
  auto plan = plan_from_summary({{"plan", tree}});
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->profiled);
  const PlanNode& root = plan->root;
  EXPECT_EQ(root.operator_type, "ProduceResults");
  EXPECT_EQ(root.details, "n");
  EXPECT_EQ(root.rows, 3);
  EXPECT_EQ(root.db_hits, 7);
  EXPECT_EQ(root.time, std::nullopt);  // a float is no count
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.children[0].operator_type, "AllNodesScan");
  EXPECT_EQ(root.children[0].rows, std::nullopt);
  EXPECT_EQ(root.children[1].operator_type, "Argument");  // the first entry of a key counts

  struct Case {
    const char* name;
    BoltValue::Map summary;
    std::optional<std::string> root;
    bool profiled;
  };
  // A profile wins over a plan, even when the plan comes first. If the profile is there but
  // unreadable, the plan is not used in its place and the result is empty. Arguments that are not
  // a map cost the node its details, not its place in the tree.
  const Case cases[] = {
      {"both", {{"plan", node("A")}, {"profile", node("B")}}, "B", true},
      {"profile unreadable", {{"profile", str("x")}, {"plan", node("A")}}, std::nullopt, false},
      {"neither", {{"t_last", BoltValue::integer(1)}}, std::nullopt, false},
      {"args not a map", {{"plan", node("A", {{"args", str("Details")}})}}, "A", false},
  };
  for (const auto& c : cases) {
    auto p = plan_from_summary(c.summary);
    ASSERT_EQ(p.has_value(), c.root.has_value()) << c.name;
    // The assertion above has shown that both sides agree, so from here on the expected root can
    // be dereferenced too.
    if (!p) continue;
    EXPECT_EQ(p->root.operator_type, *c.root) << c.name;
    EXPECT_EQ(p->root.details, "") << c.name;
    EXPECT_EQ(p->profiled, c.profiled) << c.name;
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
