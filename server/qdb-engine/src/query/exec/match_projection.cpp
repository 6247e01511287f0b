// The fused read of MATCH (one node) RETURN ... LIMIT: the label's nodes
// matched in bounded batches only until the page is full.
#include "query/exec/projection.h"

#include <algorithm>
#include <memory>

#include "query/exec/anchors.h"
#include "query/exec/evaluate.h"
#include "query/exec/expr_analysis.h"
#include "query/exec/match.h"
#include "query/exec/pattern_expansion.h"
#include "query/exec/projection_state.h"
#include "store/label_scan.h"

namespace qdb::exec {
namespace {

// Built from literals, parameters, variables, property reads, NOT, IS NULL
// and comparisons or boolean operators over such expressions.
bool simple_tree(const Expr& e) {
  if (e.is<Expr::Literal>() || e.is<Expr::Param>() || e.is<Expr::Variable>()) return true;
  if (const auto* x = std::get_if<Expr::Property>(&e.v)) return simple_tree(*chain_bottom(*x).base);
  if (const auto* x = std::get_if<Expr::Not>(&e.v)) return simple_tree(*x->operand);
  if (const auto* x = std::get_if<Expr::IsNull>(&e.v)) return simple_tree(*chain_bottom(*x).expr);
  if (const auto* x = std::get_if<Expr::Binary>(&e.v)) {
    const BinaryChain chain(*x);
    for (std::size_t i = 0; i < chain.steps(); ++i) {
      // Relies on the order of BinaryOp: comparisons and boolean operators come before Add, so
      // everything from Add on is arithmetic and refused.
      if (chain.step(i).op >= BinaryOp::Add) return false;
    }
    for (std::size_t i = 0; i < chain.operands(); ++i) {
      if (!simple_tree(chain.operand(i))) return false;
    }
    return true;
  }
  return false;
}

// Candidates of the fused read's label scan taken at a time.
constexpr std::size_t kFusedBatch = 256;

}  // namespace

// None means the query does not have this shape and has to run the ordinary way. MATCH (n:User)
// WHERE n.age > 30 RETURN n.name SKIP 20 LIMIT 10 has it, and reading stops at the 30th match.
Result<std::optional<QueryOutput>> execute_match_projection(const TxView& view, const Query& part,
                                                            const Params& params, const std::vector<Row>& rows) {
  const std::optional<QueryOutput> no;
  if (part.clauses.size() != 2 || part.union_ || rows.size() != 1) return no;
  const auto* m = std::get_if<Clause::Match>(&part.clauses[0].v);
  const auto* r = std::get_if<Clause::Return>(&part.clauses[1].v);
  if (m == nullptr || r == nullptr || m->optional || m->patterns.size() != 1) return no;
  const Projection& p = r->projection;
  // With DISTINCT or ORDER BY the first matches do not tell what the page holds, so the scan could
  // not stop early.
  if (!p.limit || p.distinct || p.star || !p.order_by.empty()) return no;
  // Only a start row with nothing bound qualifies; a bound name could already fix the pattern's
  // node.
  if (std::ranges::any_of(rows[0].cells(), [](const RowCell& c) { return c.has_value(); })) return no;
  const auto literal_or_param = [](const Expr& e) { return e.is<Expr::Literal>() || e.is<Expr::Param>(); };
  if (!literal_or_param(**p.limit) || (p.skip && !literal_or_param(**p.skip))) return no;
  const Pattern& pattern = m->patterns[0];
  if (!pattern.steps.empty() || pattern.path_var || pattern.shortest) return no;
  // An aggregate needs every match, not the first page of them.
  if (std::ranges::any_of(p.items, [](const ReturnItem& i) { return expr_has_aggregate(i.expr); })) return no;
  for (const auto& kv : pattern.start.props) {
    if (!simple_tree(*kv.second)) return no;
  }
  if (pattern.start.where_ && !simple_tree(**pattern.start.where_)) return no;
  if (m->where_ && !simple_tree(**m->where_)) return no;
  // A LIMIT or SKIP that gives no valid count is not reported here; answering none leaves it to
  // the ordinary path.
  auto limit = eval_count_argument(**p.limit, params, "LIMIT");
  if (!limit) return no;
  std::uint64_t skip = 0;
  if (p.skip) {
    auto s = eval_count_argument(**p.skip, params, "SKIP");
    if (!s) return no;
    skip = *s;
  }
  // The skipped rows must be collected too. The sum is capped because a LIMIT of UINT64_MAX with
  // SKIP 5 would wrap around to 4 and pass the check below as a small page.
  const std::uint64_t page = *limit > UINT64_MAX - skip ? UINT64_MAX : *limit + skip;
  // The rows found are all held until they are projected; this bounds them.
  if (page > 4096) return no;
  const Expr* where = m->where_ ? &**m->where_ : nullptr;
  std::vector<Row> found;
  // LIMIT 0 without SKIP reads no node but still goes through project_return for its empty result.
  if (page > 0) {
    auto sink = [&](const Row& match, const UsedRels&) -> Result<bool> {
      if (where != nullptr && !projecting::is_true(QDB_TRY(evaluate_expr(view, *where, match, params)))) return true;
      found.push_back(match);
      // False once the page is full, which ends the matching even in the middle of a batch.
      return found.size() < page;
    };
    const NodeAccess plan = plan_anchor_node(view, pattern.start, where, rows[0], &params);
    const auto* scan = std::get_if<NodeAccess::NodeByLabelScan>(&plan.v);
    // A reader's scan is lazy too, so a page costs what it reads at any
    // snapshot.
    std::unique_ptr<NodeIdIter> ids = scan != nullptr ? open_label_scan(view.store_view(), scan->label) : nullptr;
    // For any other access the matcher finds the start nodes itself, and the same sink stops it.
    if (ids == nullptr) {
      QDB_TRY(match_pattern_used(view, pattern, params, rows[0], where, UsedRels{}, sink));
    } else {
      // The label's nodes in bounded batches, read only as far as the page
      // needs them.
      PatternAnchors anchors;
      anchors.sliceable = true;
      anchors.scanned_label = scan->label;
      std::vector<NodeId> batch;
      NodeId id;
      // more turns false when the label's nodes run out, yet the last, shorter batch is still
      // matched before the loop ends. For a page of 10 whose matches lie among the first 256
      // nodes, one batch is all that is read.
      for (bool more = true; more && found.size() < page;) {
        batch.clear();
        while (batch.size() < kFusedBatch && (more = ids->next(id))) batch.push_back(id);
        QDB_TRY(match_anchor_slice(view, pattern, anchors, params, rows[0], where, batch, sink));
      }
    }
  }
  return std::optional<QueryOutput>(QDB_TRY(project_return(view, p, params, std::move(found), false)));
}

}  // namespace qdb::exec
