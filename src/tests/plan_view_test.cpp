// The plan's rows and sums, the Plan view's texts, and its cards drawn in a
// bare Dear ImGui context.
#include <gtest/gtest.h>

#include <string>

#include "imgui_fixture.h"
#include "ui/plan_view.h"
#include "ui/widgets.h"
#include "ui/window.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

// Hits and times left out stay absent, which is not the same as zero. The time comes last, so a
// node with a time but no children passes {} for them.
PlanNode op(std::string name, std::optional<std::int64_t> hits = std::nullopt, std::vector<PlanNode> children = {},
            std::optional<std::int64_t> time = std::nullopt) {
  PlanNode n;
  n.operator_type = std::move(name);
  n.db_hits = hits;
  n.time = time;
  n.children = std::move(children);
  return n;
}

// The rows hold pointers to nodes, which say little in a failure message. Pairs of name and depth
// can be compared and printed.
std::vector<std::pair<std::string, std::size_t>> names(const std::vector<PlanRow>& rows) {
  std::vector<std::pair<std::string, std::size_t>> v;
  for (const auto& r : rows) v.push_back({r.node->operator_type, r.depth});
  return v;
}

TEST(FlattenPlan, IsThePreOrderWithDepths) {
  const PlanNode root = op("root", 1, {op("A", 2, {op("C", 3)}), op("B")});
  std::vector<PlanRow> rows;
  flatten_plan(root, 0, rows);
  // The whole subtree of A comes before its sibling B, so C at depth 2 stands between them. The
  // hits add up to 1 + 2 + 3 = 6, with nothing from B, which has none.
  EXPECT_EQ(names(rows), (std::vector<std::pair<std::string, std::size_t>>{{"root", 0}, {"A", 1}, {"C", 2}, {"B", 1}}));
  EXPECT_EQ(plan_totals(rows), (PlanTotals{6, 0}));
  // Appends, counting depth from the node passed.
  const PlanNode one = op("one");  // the rows point into the plan
  flatten_plan(one, 4, rows);
  EXPECT_EQ(names(rows).back(), (std::pair<std::string, std::size_t>{"one", 4}));

  // A chain far deeper than any stack frame budget.
  PlanNode deep = op("leaf");
  // Each round moves the chain into a new parent; a copy would walk the whole depth every time.
  // The 100,000 parents and the leaf give 100,001 rows, the last at depth 100,000.
  for (int i = 0; i < 100000; ++i) {
    PlanNode parent = op("x");
    parent.children.push_back(std::move(deep));
    deep = std::move(parent);
  }
  std::vector<PlanRow> chain;
  flatten_plan(deep, 0, chain);
  ASSERT_EQ(chain.size(), 100001u);
  EXPECT_EQ(chain.back().depth, 100000u);
  // The nested destructor would recurse as deep: unwind it by hand.
  while (!deep.children.empty()) {
    // The child lives inside deep, so it is moved out first. The assignment below then frees a
    // level whose child has already been emptied, and no destructor goes deeper than one step.
    PlanNode child = std::move(deep.children.front());
    deep = std::move(child);
  }
}

TEST(PlanTotals, AbsentAndNegativeAddNothingAndSumsSaturate) {
  // Twice INT64_MAX is 2^64 - 2, which still fits. The -4 adds nothing, and the final 2 would
  // reach 2^64, so the sum stops at UINT64_MAX. Of the times 5 and -1 just the 5 counts.
  const PlanNode root = op("a", INT64_MAX, {op("b", INT64_MAX, {}, 5), op("c", -4, {}, -1), op("d", 2)});
  std::vector<PlanRow> rows;
  flatten_plan(root, 0, rows);
  EXPECT_EQ(plan_totals(rows), (PlanTotals{UINT64_MAX, 5}));
}

TEST(PlanTexts, SummaryCountsAndBars) {
  Plan explain{op("ProduceResults"), false};
  // A plan that was not profiled has no totals to show, so the text says "not run" even though
  // totals are passed.
  EXPECT_EQ(plan_summary_text(explain, 1, {}), "EXPLAIN \u00b7 1 operator \u00b7 not run");
  EXPECT_EQ(plan_summary_text(explain, 3, {}), "EXPLAIN \u00b7 3 operators \u00b7 not run");
  Plan profile{op("ProduceResults"), true};
  // The singular is used for exactly one; zero takes the plural. The duration is built with
  // format_nanos, so a change of its format does not break this test.
  EXPECT_EQ(plan_summary_text(profile, 2, {1, 0}), "PROFILE \u00b7 2 operators \u00b7 1 db hit \u00b7 " + format_nanos(0));
  EXPECT_EQ(plan_summary_text(profile, 2, {0, 1500}),
            "PROFILE \u00b7 2 operators \u00b7 0 db hits \u00b7 " + format_nanos(1500));
  EXPECT_EQ(count_text(0, "row"), "0 rows");
  EXPECT_EQ(count_text(1, "row"), "1 row");
  EXPECT_EQ(count_text(2, "db hit"), "2 db hits");

  EXPECT_FLOAT_EQ(db_hit_fraction(op("a", 10), 10), 1.0f);
  EXPECT_FLOAT_EQ(db_hit_fraction(op("a", 5), 10), 0.5f);
  EXPECT_FLOAT_EQ(db_hit_fraction(op("a"), 10), 0.0f);
  // A largest value of 0 must give an empty bar and not a division by zero.
  EXPECT_FLOAT_EQ(db_hit_fraction(op("a", 5), 0), 0.0f);

  EXPECT_FLOAT_EQ(plan_card_indent(0), 0.0f);
  // The step is 22 per level and stops growing at the fifth: 2 gives 44, while 5 and 9 both give
  // 110. Deep plans thus keep some width for their cards.
  EXPECT_FLOAT_EQ(plan_card_indent(2), 44.0f);
  EXPECT_FLOAT_EQ(plan_card_indent(5), 110.0f);
  EXPECT_FLOAT_EQ(plan_card_indent(9), 110.0f);
}

PreparedResult with_plan(std::optional<Plan> plan) {
  PreparedResult r;
  r.result.plan = std::move(plan);
  return r;
}

TEST(PlanView, DrawsTheSummaryAndIndentedCards) {
  test::ImGuiHarness ui;
  auto draw = [&](const PreparedResult& r) {
    // Recording is switched on for this one frame, so a later draw does not find cards of an
    // earlier one.
    record_widgets(true);
    ui.frame([&] { plan_view(r); });
    auto drawn = take_drawn_widgets();
    record_widgets(false);
    return drawn;
  };
  auto find = [](const std::vector<DrawnWidget>& drawn, std::string_view label) -> const DrawnWidget* {
    for (const auto& w : drawn) {
      if (w.label == label) return &w;
    }
    return nullptr;
  };
  // The list of drawn widgets is a temporary here, so the pointer found in it is compared with
  // null at once and not kept.
  EXPECT_NE(find(draw(with_plan(std::nullopt)), "empty:No plan"), nullptr);

  // Built from the bottom up: L7 with 0 hits is wrapped seven times by nodes of 1 hit each. That
  // makes 8 operators and 7 hits, with L0 at the top.
  PlanNode chain = op("L7", 0);
  for (int i = 6; i >= 0; --i) chain = op(fmt::format("L{}", i), 1, {std::move(chain)});
  // The pointers top and card look into this list, so it has to stay alive and unchanged until the
  // loop is done.
  const auto drawn = draw(with_plan(Plan{chain, true}));
  ASSERT_NE(find(drawn, "plan-summary:PROFILE \u00b7 8 operators \u00b7 7 db hits \u00b7 " + format_nanos(0)), nullptr);
  const DrawnWidget* top = find(drawn, "plan:L0");
  ASSERT_NE(top, nullptr);
  for (int depth = 1; depth <= 7; ++depth) {
    const DrawnWidget* card = find(drawn, fmt::format("plan:L{}", depth));
    ASSERT_NE(card, nullptr) << depth;
    // Measured from the top card, so the margin of the view cancels out. Depths 5, 6 and 7 share
    // the offset 110, which is the cap seen in the text tests.
    EXPECT_FLOAT_EQ(card->min.x - top->min.x, std::min(depth, 5) * 22.0f) << depth;
    EXPECT_GT(card->min.y, top->min.y);
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
