// anchors.h: where the matching of a path pattern starts. Chooses the end of
// the pattern to anchor at (the cheaper of its first and last node, by the
// planner's estimates) and produces that node's candidate ids for one input
// row: the bound node, an id seek, a hash index seek, a label scan or every
// node. Candidates are tested again against the node pattern when the
// expansion starts from them, so a seek may give too many nodes (a label
// scan standing in for an index it cannot use), never too few. Reads through
// the view only; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "query/exec/binding/row.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/plan/node_access.h"
#include "query/plan/row_context.h"
#include "util/error.h"

namespace qdb::exec {

struct AnchorChoice {
  bool reverse = false;
  std::optional<NodeAccess> plan;  // none: planned later, or the anchor is bound
};

// The node pattern's variable is bound to a node (or an element map naming
// one) in the row.
bool row_binds_node(const Row& row, const NodePattern& node);
// The column exists and holds something.
bool row_binds_name(const Row& row, std::string_view name);

// A node reference for a map the engine made for a node or relationship:
// "_id" a non-negative Int, "_labels" a list for a node, "_start", "_end"
// and "_type" for a relationship.
std::optional<RowValue> element_ref_from_map(const Value& value);
// The node a row cell stands for: a node reference, or a map that
// element_ref_from_map reads as a node; none for anything else.
std::optional<NodeId> slot_node_id(const RowValue& cell);
// element_ref_from_map, checked against the view: a map naming an element
// the view does not show stays a map, so user data cannot alias an unrelated
// element by carrying an "_id" key.
Result<RowValue> resolve_element_map(const TxView& view, RowValue cell);

// Row contexts for planning with a row.
class ExecRowContext final : public RowContext {
 public:
  ExecRowContext(const TxView& view, const Row& row, const Params& params) : view_(view), row_(row), params_(params) {}
  bool expr_is_evaluable_in(const Expr& e) const override;
  Result<Value> evaluate_expr(const Expr& e) const override;

 private:
  const TxView& view_;
  const Row& row_;
  const Params& params_;
};

// The access plans of node patterns kept for a run of rows: a pattern matched
// once per input row (an import's MATCH of both ends by id) is planned for
// its first row, and the plan, its values left as the expressions that give
// them, serves every later row bound alike, without folding, planning and
// estimating each row again. A plan is kept only when it is the one planning
// with the first row's values chose, only for index and id seeks, and only
// when its size cannot steer a choice of anchor or pattern order (it seeks
// at most one node, or its pattern is a clause's only node pattern).
//
// Plans are found by the address of the pattern and predicate, so only those
// allowed, which outlive the memo, are kept: no other pattern can take their
// addresses while it is installed. A memo is installed on one thread for a
// scope (PlanMemoScope) and used by that thread alone.
class PlanMemo {
 public:
  // The start and end nodes of the clause's patterns, under its predicate.
  void allow(const std::vector<Pattern>& patterns, const Expr* where);
  bool covers(const std::vector<Pattern>& patterns, const Expr* where) const;

  struct Entry {
    const NodePattern* node;
    const Expr* where;
    bool sizes_matter;
    LayoutRef layout;                 // kept alive: compared by address
    std::vector<std::uint8_t> kinds;  // of the row's cells when planned
    std::optional<NodeAccess> plan;
    std::uint32_t misses = 0;
  };
  Entry* entry(const NodePattern* node, const Expr* where);

 private:
  std::vector<Entry> entries_;
};

// Installs a memo on this thread for its lifetime; the previous one comes
// back after.
class PlanMemoScope {
 public:
  PlanMemoScope() : prev_(installed()) { installed() = &memo_; }
  ~PlanMemoScope() { installed() = prev_; }
  PlanMemoScope(const PlanMemoScope&) = delete;
  PlanMemoScope& operator=(const PlanMemoScope&) = delete;
  PlanMemo& memo() { return memo_; }
  static PlanMemo*& installed();

 private:
  PlanMemo memo_;
  PlanMemo* prev_;
};

// With params none (EXPLAIN) the planner is asked without a row.
AnchorChoice choose_pattern_anchor(const TxView& view, const Pattern& pattern, const Row& row, const Expr* where,
                                   const Params* params);

// The plan of a node pattern with (params given) or without a row.
NodeAccess plan_anchor_node(const TxView& view, const NodePattern& node, const Expr* where, const Row& row,
                            const Params* params);
// The plan without a row of one node of a path pattern: a value reading
// what the rest of the pattern binds is no seek value.
NodeAccess plan_anchor_node_in(const TxView& view, const NodePattern& node, const Expr* where, const Pattern& within);
std::uint64_t estimate_anchor(const TxView& view, const NodeAccess& access, std::uint64_t cap);
std::string seek_operator_text(const TxView& view, const NodeAccess& access);

// A label's scan cut into ascending node id ranges, so that each worker reads
// the ids of the ranges it matches instead of one thread reading them all
// first. The ranges' ids in range order are the scan's.
struct LabelScanRanges {
  std::unique_ptr<NodeIdIter> scan;   // never advanced; answers drain_ids
  std::vector<std::uint64_t> bounds;  // range i holds the ids in [bounds[i], bounds[i + 1])
  std::uint64_t count = 0;            // the label's nodes
  std::size_t size() const { return bounds.size() - 1; }
  // Appends range i's ids.
  void drain(std::size_t i, std::vector<NodeId>& out) const;
  // Every range's ids, in order.
  std::vector<NodeId> all() const;
};
// The ranges of a label's scan, when the view reads the live store and the
// label holds enough nodes for several workers; else none.
std::shared_ptr<const LabelScanRanges> label_scan_ranges(const TxView& view, LabelId label);
// Tests: off answers no ranges, so scans read their ids on one thread first.
void set_label_scan_ranges_enabled(bool on);

// `scanned`, when given, is set to the label whose scan the nodes are: every
// node the view shows with it, so matching need not read their labels again.
// `ranges`, when given, may be set to the scan's ranges instead of reading
// the ids of a plain label scan: the nodes answered are then none.
Result<std::vector<NodeId>> seek_anchor_nodes(const TxView& view, const NodePattern& node, const Params& params,
                                              const Row& row, const Expr* where, const NodeAccess* plan,
                                              std::optional<LabelId>* scanned = nullptr,
                                              std::shared_ptr<const LabelScanRanges>* ranges = nullptr);

// A relationship index seek that anchors the pattern at its first (or, with
// reverse, its last) relationship: chosen when the index finds fewer
// relationships than either end node's own access finds nodes.
struct RelAnchor {
  std::vector<RelId> rels;
  RelTypeId type;
  PropKeyId key;
  bool reverse = false;
};
// params none (EXPLAIN): only literal values count.
std::optional<RelAnchor> plan_rel_index_anchor(const TxView& view, const Pattern& pattern, const Params* params,
                                               const Row& row, const Expr* where);

// Every node the view shows, in the store's order.
std::vector<NodeId> all_nodes_scan(const TxView& view);

}  // namespace qdb::exec
