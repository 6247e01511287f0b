// plan_view.h: the Plan view of the result pane: the summary line of an
// EXPLAIN or PROFILE result and one card per operator in tree order,
// indented by depth, each with its statistics and its share of the db hits.
// Drawn every frame from the result's plan; keeps nothing.
// GUI thread only, between NewFrame and Render, inside a window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/plan.h"
#include "explore/outcome.h"

namespace qdb::app {

// "1 {noun}" for exactly one, else "{n} {noun}s".
std::string count_text(std::uint64_t n, std::string_view noun);
// "EXPLAIN · 3 operators · not run" or
// "PROFILE · 3 operators · 12 db hits · 1.2 ms".
std::string plan_summary_text(const Plan& plan, std::size_t operators, const PlanTotals& totals);
// The fraction of the db-hit strip an operator fills; 0 draws no strip.
float db_hit_fraction(const PlanNode& node, std::uint64_t db_hit_scale);
// Outer left margin of a card: min(depth, 5) × 22 points.
float plan_card_indent(std::size_t depth);

void plan_view(const PreparedResult& result);
void plan_cards(const std::vector<PlanRow>& rows, const Plan& plan, std::uint64_t db_hit_scale);
// The body of one card, `width` points wide.
void plan_operator_body(const PlanNode& node, const Plan& plan, std::uint64_t db_hit_scale, float width);

}  // namespace qdb::app
