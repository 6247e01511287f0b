// pattern_access.h: the glue between the executor and plan_node_seek. With a
// row at hand, plan_pattern_access turns everything the row and the
// parameters already know into literals before planning, so that seek sizes
// can be told; estimate_access_size gives every NodeAccess a size, by which
// the executor picks the end of a path to start from and the order of a
// clause's patterns.
//
// Planning never fails: an evaluation error during folding or substitution
// leaves the expression as written, and the executor meets the same error
// when it checks the condition itself. The caller's pattern and predicate are
// never changed. Runs on the thread that matches the pattern.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "query/plan/node_access.h"
#include "query/plan/plan_view.h"
#include "query/plan/row_context.h"

namespace qdb {

// The pattern's inline WHERE joined with an outer predicate: a new AND of
// copies of both (inline first), or the one that exists, borrowed.
class JoinedPredicate {
 public:
  const Expr* get() const { return owned_ ? &*owned_ : borrowed_; }
  explicit operator bool() const { return get() != nullptr; }

 private:
  friend JoinedPredicate conjoin_where(const NodePattern& pattern, const Expr* outer);
  std::optional<Expr> owned_;
  const Expr* borrowed_ = nullptr;
};

JoinedPredicate conjoin_where(const NodePattern& pattern, const Expr* outer);

// The planning entry with a row: fold the inline properties, substitute the
// row's values into the predicate, then plan_node_seek.
NodeAccess plan_pattern_access(const PlanView& view, const NodePattern& pattern, const Expr* outer,
                               const RowContext& row);
// Planning without a row (EXPLAIN, or before any row exists): the pattern as
// written, parameters unknown. `bound_with` names what the rest of the path
// pattern binds: a value reading one of them is not known before the node is
// matched, so it is no seek value.
NodeAccess plan_pattern_access_without_row(const PlanView& view, const NodePattern& pattern, const Expr* outer,
                                           std::span<const std::string> bound_with = {});
// Planning for every row bound like this one: the row only tells which
// values it can compute, and they stay the expressions that give them, so
// the plan holds for any row whose cells are bound alike (the executor
// computes the values when it seeks). Their sizes are unknown.
NodeAccess plan_pattern_access_for_rows(const PlanView& view, const NodePattern& pattern, const Expr* outer,
                                        const RowContext& row);

// Keeps, in order, the inline properties whose value is constant, or is
// evaluable in the row and evaluates without error.
void fold_bound_predicates(PropList& props, const RowContext& row);

// A copy of the predicate in which each operand of a comparison, IN or
// string predicate that the row can compute has become a literal.
Expr substitute_bound_values(const Expr& predicate, const RowContext& row);

// The size the executor orders anchors by: the seek estimate under the cap
// when one is known, else a size by kind.
std::uint64_t estimate_access_size(const PlanView& view, const NodeAccess& access, std::uint64_t cap);

}  // namespace qdb
