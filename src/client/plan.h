// plan.h: the execution plan a server attaches to the summary of an EXPLAIN
// or PROFILE statement, read into a tree of PlanNode, and the rewriting of a
// tab's text for the plan actions. Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bolt/packstream.h"

namespace qdb::app {

// One operator of a plan, with its inputs in the server's order.
struct PlanNode {
  std::string operator_type;
  std::string details;  // "args" → "Details"; empty when absent
  std::optional<std::int64_t> rows;
  std::optional<std::int64_t> db_hits;
  std::optional<std::int64_t> time;  // in the server's unit
  std::vector<PlanNode> children;

  bool operator==(const PlanNode&) const = default;
};

// A plan as a result carries it: profiled when it came from PROFILE.
struct Plan {
  PlanNode root;
  bool profiled = false;

  bool operator==(const Plan&) const = default;
};

// One operator of a flattened plan: its distance from the root passed in.
// Borrows the node; rebuilt whenever the plan is drawn.
struct PlanRow {
  std::size_t depth = 0;
  const PlanNode* node = nullptr;
};

// Appends the subtree of `node` in pre-order (a node before its children,
// children in order), the node at `depth`. Iterative, so a deep plan from a
// hostile server cannot exhaust the stack.
void flatten_plan(const PlanNode& node, std::size_t depth, std::vector<PlanRow>& rows);

// The sums of the operators' db hits and times; absent (or negative)
// counters add 0 and the sums stop at the largest value rather than wrap.
struct PlanTotals {
  std::uint64_t db_hits = 0;
  std::uint64_t time = 0;
  bool operator==(const PlanTotals&) const = default;
};
PlanTotals plan_totals(const std::vector<PlanRow>& rows);

// A Map with a text "operatorType"; children that do not read as nodes are
// dropped with their subtrees, their siblings stay.
std::optional<PlanNode> plan_node_from_map(const bolt::BoltValue& value);

// The plan of a pull's closing SUCCESS metadata: "profile" first (a
// "profile" that is no plan gives none, "plan" is then not looked at),
// else "plan".
std::optional<Plan> plan_from_summary(const bolt::BoltValue::Map& metadata);

// "explain" or "profile", in any ASCII case.
bool is_plan_keyword(std::string_view word);

// The tab's text for a plan action: the keyword, a blank, and the query
// without its leading white space and any plan keyword it began with.
std::string plan_query_text(std::string_view query, std::string_view keyword);

}  // namespace qdb::app
