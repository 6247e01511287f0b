/*
 * Finds the candidate nodes a pattern match starts from, and chooses which end, or which
 * relationship index, to start with. The planner is run over a view's tokens, graph and index sets
 * and gives a NodeAccess; seek_anchor_nodes then carries out such a plan, handed in or made from
 * the row. The results are candidates that may be too wide, and the matcher tests them again. Rows
 * bound alike can share one plan through the PlanMemo installed on the thread. Indexes answer for
 * the live store, so their hits are corrected when the view has a read context.
 */
#include "query/exec/anchors.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <unordered_set>

#include "db/database.h"
#include "index/composite_index.h"
#include "index/composite_range_index.h"
#include "index/element_index.h"
#include "index/hash_index.h"
#include "index/range_index.h"
#include "index/index_keys.h"
#include "index/rel_index.h"
#include "paged/bitmap_store.h"
#include "value/value_order.h"
#include "query/control/query_control.h"
#include "query/exec/element_map.h"
#include "query/exec/evaluate.h"
#include "query/exec/match.h"
#include "query/exec/property_scan.h"
#include "query/exec/value_compare.h"
#include "query/parallel/parallel_map.h"
#include "query/plan/pattern_access.h"
#include "query/plan/plan_graph.h"
#include "query/plan/seek_choice.h"
#include "query/plan/seek_predicates.h"
#include "query/plan/seek_text.h"
#include "store/label_scan.h"
#include "store/tx_view.h"

namespace qdb::exec {
namespace {

// Gives the planner its name and id lookups straight from the view. The view is held by reference,
// so an object of this class must not outlive it, and the names it returns point into strings the
// view hands out.
class ViewTokens final : public DatabaseTokens {
 public:
  explicit ViewTokens(const TxView& view) : view_(view) {}
  std::optional<LabelId> label_id(std::string_view name) const override { return view_.label_id(name); }
  std::optional<PropKeyId> prop_key_id(std::string_view name) const override { return view_.prop_key_id(name); }
  std::optional<std::string_view> label_name(LabelId id) const override {
    const std::string* n = view_.label_name(id);
    return n ? std::optional<std::string_view>(*n) : std::nullopt;
  }
  std::optional<std::string_view> prop_key_name(PropKeyId id) const override {
    const std::string* n = view_.prop_key_name(id);
    return n ? std::optional<std::string_view>(*n) : std::nullopt;
  }

 private:
  const TxView& view_;
};

// The planner's inputs over the view's database, alive for one call.
struct Planning {
  explicit Planning(const TxView& view)
      : tokens(view), graph(view.store_view()), plan(graph, tokens, indexes_of(view.database())) {}
  static SeekIndexSets indexes_of(const Database& db) {
    return SeekIndexSets{db.hash_indexes(),    db.range_indexes(),   db.composite_indexes(),
                         db.composite_range_indexes(), db.element_indexes(), db.constraints()};
  }
  // Members are built in the order declared, and plan is built from the two before it, so tokens
  // and graph must stay above it.
  ViewTokens tokens;
  TxViewGraph graph;
  PlanView plan;
};

// Whether the pattern may be matched from its last node back to its first. Shortest-path patterns,
// patterns with a path variable and quantified steps are refused; a variable-length step is
// accepted as long as no variable holds it. So (a)-[:T*1..3]->(b) can be turned round and
// (a)-[r:T*1..3]->(b) cannot.
bool reversal_allowed(const Pattern& p) {
  if (p.steps.empty() || p.shortest || p.path_var) return false;
  return std::ranges::all_of(p.steps, [](const auto& s) {
    return !s.first.quantified && (!s.first.length || !s.first.var);
  });
}

// The label is found by member name at compile time: a variant with a label member gives it, one
// without gives none. A new variant that names its label otherwise would end up in
// seek_anchor_nodes as a scan of all nodes.
std::optional<LabelId> label_of(const NodeAccess& a) {
  return std::visit(
      [](const auto& x) -> std::optional<LabelId> {
        if constexpr (requires { x.label; }) {
          return x.label;
        } else {
          return std::nullopt;
        }
      },
      a.v);
}

Result<std::vector<NodeId>> label_scan_nodes(const TxView& view, LabelId label) {
  std::vector<NodeId> out;
  // A missing iterator counts as a label with no nodes, not as an error.
  std::unique_ptr<NodeIdIter> it = open_label_scan(view.store_view(), label);
  if (!it) return out;
  // Without a read context the count is the label source's, kept by it.
  if (!view.has_read_context()) out.reserve(view.store_view().label_count(label));
  it->drain(out);
  return out;
}

// Relaxed order is enough because the flag guards no other data. Ranges already handed out are not
// affected by a change.
std::atomic<bool> g_ranges_enabled{true};

}  // namespace

void set_label_scan_ranges_enabled(bool on) { g_ranges_enabled.store(on, std::memory_order_relaxed); }

void LabelScanRanges::drain(std::size_t i, std::vector<NodeId>& out) const {
  // Room for the most the range can hold, once: a thread's buffer is then
  // reused range after range without growing. Ids already in `out` are the
  // label's too, so the range holds at most the rest of the count.
  const std::uint64_t most = std::min(bounds[i + 1] - bounds[i], count - std::min<std::uint64_t>(count, out.size()));
  // With a count of 1000, 900 ids in out and a range 256 wide, most is 100. The inner min keeps
  // the subtraction from wrapping below zero when out already holds more than count.
  if (out.capacity() - out.size() < most) out.reserve(out.size() + most);
  scan->drain_ids(bounds[i], bounds[i + 1], out);
}

// The ranges cover the id space from 0 without gaps, so draining them in turn gives the whole
// label.
std::vector<NodeId> LabelScanRanges::all() const {
  std::vector<NodeId> out;
  out.reserve(count);
  for (std::size_t i = 0; i < size(); ++i) drain(i, out);
  return out;
}

// Splits a label scan into id ranges that threads can take one by one. Null tells the caller to
// scan as one list: the view has a read context, ranges are switched off, the count does not
// warrant two threads, or the scan cannot drain by id.
std::shared_ptr<const LabelScanRanges> label_scan_ranges(const TxView& view, LabelId label) {
  if (view.has_read_context() || !g_ranges_enabled.load(std::memory_order_relaxed)) return nullptr;
  const std::uint64_t count = view.store_view().label_count(label);
  const std::size_t threads = parallel_chunks_for(count);
  if (threads < 2) return nullptr;
  std::unique_ptr<NodeIdIter> scan = open_label_scan(view.store_view(), label);
  if (!scan || !scan->drains_by_id()) return nullptr;
  auto out = std::make_shared<LabelScanRanges>();
  out->scan = std::move(scan);
  out->count = count;
  // Equal id widths, several per thread, so a thread whose ranges hold more
  // of the label leaves later ones to the others; the last is open-ended.
  const std::uint64_t bound = view.store_view().sources().graph->next_node_id().value;
  const std::uint64_t ranges = threads * kChunksPerThread;
  std::uint64_t width = bound / ranges + 1;
  // Rounds the width up to a multiple of the slice, so that no slice is split between two ranges.
  // If the slice were 64, with 1000 as the next id and 8 ranges asked for, the width 126 becomes
  // 128 and the inner bounds run from 128 to 896. Rounding can leave fewer ranges than asked for;
  // the + 1 above keeps the width from being 0.
  width = (width + kBitmapCursorSlice - 1) / kBitmapCursorSlice * kBitmapCursorSlice;
  out->bounds.push_back(0);
  for (std::uint64_t at = width; at < bound; at += width) out->bounds.push_back(at);
  out->bounds.push_back(UINT64_MAX);
  return out;
}

namespace {

// Finds the nodes whose key equals one of the values. Nulls are skipped, as nothing equals null.
// When a value has no key forms, or the index gives no answer, whatever was gathered is dropped
// and the label's whole node list is returned, which is wider than the matches.
Result<std::vector<NodeId>> hash_seek_values(const TxView& view, LabelId label, PropKeyId key,
                                             std::span<const Value> values) {
  // Each seek answers ascending ids; the first list that finds any is kept
  // as it is, and only a second one makes the union sort.
  std::vector<NodeId> out;
  bool joined = false;
  for (const Value& v : values) {
    if (v.is(Value::Kind::Null)) continue;
    std::optional<std::vector<Value>> forms = v.numeric_key();
    if (!forms) return label_scan_nodes(view, label);
    for (const Value& f : *forms) {
      auto hits = QDB_TRY(view.database().hash_indexes().hash_seek(label, key, f));
      if (!hits) return label_scan_nodes(view, label);
      if (hits->empty()) continue;
      if (out.empty()) {
        out = std::move(*hits);
      } else {
        // The same node can turn up twice, for example when an IN list repeats a value, as [3, 3]
        // does. The second list is appended and joined is set, so the sort and unique below drop
        // the repeats.
        out.insert(out.end(), hits->begin(), hits->end());
        joined = true;
      }
    }
  }
  if (joined) {
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

std::vector<NodeId> ids_of(std::optional<std::vector<NodeId>> found) {
  return found ? std::move(*found) : std::vector<NodeId>{};
}

Result<std::optional<Bound>> eval_bound(const TxView& view, const std::optional<SeekBound>& b, const Row& row,
                                        const Params& params) {
  // An absent bound and a failed evaluation are kept apart: the first gives an empty optional,
  // which leaves that side open, and the second is returned as an error.
  if (!b) return std::optional<Bound>();
  return std::optional<Bound>(Bound{QDB_TRY(evaluate_expr(view, b->value, row, params)), b->inclusive});
}

Result<std::vector<Value>> eval_all(const TxView& view, const std::vector<Expr>& exprs, const Row& row,
                                    const Params& params) {
  std::vector<Value> out;
  out.reserve(exprs.size());
  for (const Expr& e : exprs) out.push_back(QDB_TRY(evaluate_expr(view, e, row, params)));
  return out;
}

// The index variants of an access plan; the ids answer for the store's
// state. A value without key forms falls back to the label's nodes.
Result<std::vector<NodeId>> index_seek_nodes(const TxView& view, const NodeAccess& plan, LabelId label,
                                             const Row& row, const Params& params) {
  const Database& db = view.database();
  if (const auto* s = std::get_if<NodeAccess::NodeIndexSeek>(&plan.v)) {
    const Value v = QDB_TRY(evaluate_expr(view, s->value, row, params));
    // Equality with null is never true, so there is nothing to seek.
    if (v.is(Value::Kind::Null)) return std::vector<NodeId>{};
    return hash_seek_values(view, s->label, s->key, std::span<const Value>(&v, 1));
  }
  if (const auto* s = std::get_if<NodeAccess::NodeIndexMultiSeek>(&plan.v)) {
    const Value v = QDB_TRY(evaluate_expr(view, s->list, row, params));
    if (v.is(Value::Kind::Null)) return std::vector<NodeId>{};
    if (!v.is(Value::Kind::List)) {
      // Runs the IN over something that is not a list just to pass on an error from eval_in. Its
      // answer is dropped, and without an error there are no matches.
      QDB_TRY(eval_in(Value::integer(0), v));
      return std::vector<NodeId>{};
    }
    return hash_seek_values(view, s->label, s->key, v.as_list());
  }
  if (const auto* s = std::get_if<NodeAccess::NodeIndexSeekByRange>(&plan.v)) {
    const std::optional<Bound> lower = QDB_TRY(eval_bound(view, s->lower, row, params));
    const std::optional<Bound> upper = QDB_TRY(eval_bound(view, s->upper, row, params));
    return ids_of(QDB_TRY(db.range_indexes().range_seek(s->label, s->key, lower, upper)));
  }
  if (const auto* s = std::get_if<NodeAccess::NodeElementIndexSeek>(&plan.v)) {
    const Value v = QDB_TRY(evaluate_expr(view, s->value, row, params));
    std::vector<NodeId> out;
    if (auto holders = QDB_TRY(db.element_indexes().element_seek(s->label, s->key, v))) {
      for (const ElementHolder& h : *holders) out.push_back(h.node);
    }
    return out;
  }
  if (const auto* s = std::get_if<NodeAccess::NodeElementIndexPositionSeek>(&plan.v)) {
    const Value v = QDB_TRY(evaluate_expr(view, s->value, row, params));
    std::vector<NodeId> out;
    if (auto holders = QDB_TRY(db.element_indexes().element_seek(s->label, s->key, v))) {
      for (const ElementHolder& h : *holders) {
        // The seek finds nodes that hold the value somewhere in the list, and this keeps those
        // that have it at the wanted position. A node with the value at positions 0 and 2 is kept
        // for position 2 and dropped for position 1.
        if (std::ranges::find(h.positions, s->position) != h.positions.end()) out.push_back(h.node);
      }
    }
    return out;
  }
  if (const auto* s = std::get_if<NodeAccess::NodeElementIndexSeekByRange>(&plan.v)) {
    const std::optional<Bound> lower = QDB_TRY(eval_bound(view, s->lower, row, params));
    const std::optional<Bound> upper = QDB_TRY(eval_bound(view, s->upper, row, params));
    return ids_of(QDB_TRY(db.element_indexes().element_seek_range(s->label, s->key, lower, upper)));
  }
  if (const auto* s = std::get_if<NodeAccess::NodeCompositeIndexSeek>(&plan.v)) {
    const std::vector<Value> values = QDB_TRY(eval_all(view, s->values, row, params));
    const auto tuples = composite_seek_keys(values);
    if (!tuples) return label_scan_nodes(view, label);
    // The values can give more than one key tuple, and the hits of two tuples may overlap; the
    // ordered set makes the ids unique and ascending.
    std::set<std::uint64_t> ids;
    for (const std::vector<Value>& t : *tuples) {
      if (auto hits = QDB_TRY(db.composite_indexes().composite_seek(s->label, s->keys, t))) {
        for (NodeId n : *hits) ids.insert(n.value);
      }
    }
    std::vector<NodeId> out;
    out.reserve(ids.size());
    for (std::uint64_t i : ids) out.push_back(NodeId(i));
    return out;
  }
  if (const auto* s = std::get_if<NodeAccess::NodeCompositeIndexSeekByRange>(&plan.v)) {
    const std::vector<Value> prefix = QDB_TRY(eval_all(view, s->prefix, row, params));
    const std::optional<Bound> lower = QDB_TRY(eval_bound(view, s->lower, row, params));
    const std::optional<Bound> upper = QDB_TRY(eval_bound(view, s->upper, row, params));
    return ids_of(
        QDB_TRY(db.composite_range_indexes().composite_range_seek(s->label, s->keys, prefix, lower, upper)));
  }
  return label_scan_nodes(view, label);
}

// An index answers for the store's state: a view with an overlay drops the
// ids it does not show and takes every node its kept versions name as a
// further candidate (ascending, after the index's), for the expansion's
// checks to decide.
Result<std::vector<NodeId>> with_overlay_candidates(const TxView& view, std::vector<NodeId> found) {
  // For example, with 3, 7 and 9 found, 7 not visible, and 12, 7 and 3 as versioned ids, the first
  // loop keeps 3 and 9. The second skips 3, adds 7 back as a candidate and adds 12, giving 3, 9,
  // 7, 12. A hidden id must therefore not enter have in the first loop.
  std::vector<NodeId> out;
  out.reserve(found.size());
  std::unordered_set<std::uint64_t> have;
  for (NodeId n : found) {
    if (QDB_TRY(view.node_exists(n)) && have.insert(n.value).second) out.push_back(n);
  }
  std::vector<NodeId> extra = view.store_view().versioned_node_ids();
  std::ranges::sort(extra);
  for (NodeId n : extra) {
    if (have.insert(n.value).second) out.push_back(n);
  }
  return out;
}

}  // namespace

bool row_binds_name(const Row& row, std::string_view name) { return row.bound_cell(name) != nullptr; }

// Recognises a map that spells out a node or a relationship. The id must be an integer of 0 or
// more. Start, end and type keys together make a relationship, and a list under the labels key
// makes a node; a map with both, or with neither, gives none. Whether the element exists is not
// looked up here.
std::optional<RowValue> element_ref_from_map(const Value& value) {
  if (!value.is(Value::Kind::Map)) return std::nullopt;
  const ValueMap& m = value.as_map();
  const Value* id = m.find(kIdKey);
  if (id == nullptr || !id->is(Value::Kind::Int) || id->as_int() < 0) return std::nullopt;
  const Value* labels = m.find(kLabelsKey);
  const bool has_labels = labels != nullptr && labels->is(Value::Kind::List);
  const auto n = static_cast<std::uint64_t>(id->as_int());
  if (m.find(kStartKey) && m.find(kEndKey) && m.find(kTypeKey)) {
    if (has_labels) return std::nullopt;
    return RowValue::rel(RelId(n));
  }
  if (has_labels) return RowValue::node(NodeId(n));
  return std::nullopt;
}

// Takes the node id from a reference or from a map that describes a node. No lookup is made, so an
// id taken from a map may belong to a node that is gone, and callers that care must test it.
std::optional<NodeId> slot_node_id(const RowValue& cell) {
  if (cell.is_node()) return cell.node_id();
  if (!cell.is_value()) return std::nullopt;
  const auto ref = element_ref_from_map(cell.value());
  if (!ref || !ref->is_node()) return std::nullopt;
  return ref->node_id();
}

// Swaps a map for the element it names, but only when the view can see that element; otherwise the
// cell comes back as it was, still a map. A failed lookup is returned as an error and not taken
// for absence.
Result<RowValue> resolve_element_map(const TxView& view, RowValue cell) {
  if (!cell.is_value()) return cell;
  std::optional<RowValue> ref = element_ref_from_map(cell.value());
  if (!ref) return cell;
  if (ref->is_node()) {
    if (!QDB_TRY(view.node_exists(ref->node_id()))) return cell;
  } else if (!QDB_TRY(view.rel_record(ref->rel_id()))) {
    return cell;
  }
  return *ref;
}

// A variable bound to something else, such as a number, gives false here, while seek_anchor_nodes
// answers such a cell with no candidates.
bool row_binds_node(const Row& row, const NodePattern& node) {
  if (!node.var) return false;
  const RowValue* cell = row.bound_cell(*node.var);
  return cell != nullptr && slot_node_id(*cell).has_value();
}

// Tells the planner whether an expression can be computed from this row before the pattern is
// matched. The callback answers true or false where it can, and an empty optional leaves the
// decision to expr_evaluable_over. Computed forms recurse into their parts, so toInteger(n.x) is
// evaluable once n is bound.
bool ExecRowContext::expr_is_evaluable_in(const Expr& e) const {
  return expr_evaluable_over(e, [&](const Expr& x) -> std::optional<bool> {
    if (const auto* v = std::get_if<Expr::Variable>(&x.v)) {
      const RowValue* c = row_.bound_cell(v->name);
      // A bare variable must hold a plain value. A bound node or relationship can be read through
      // a property or id(), but is not itself accepted here.
      return c != nullptr && c->is_value();
    }
    if (const auto* p = std::get_if<Expr::Property>(&x.v)) {
      // A property of a bound node or relationship is read from the graph.
      if (const auto* base = std::get_if<Expr::Variable>(&p->base->v)) return row_binds_name(row_, base->name);
      return std::nullopt;
    }
    if (const auto* f = std::get_if<Expr::FunctionCall>(&x.v)) {
      const auto* arg = f->args.size() == 1 ? std::get_if<Expr::Variable>(&f->args[0].v) : nullptr;
      if (arg != nullptr && f->name.size() == 2 && (f->name[0] | 0x20) == 'i' && (f->name[1] | 0x20) == 'd') {
        return row_binds_name(row_, arg->name);
      }
    }
    if (x.is<Expr::Literal>() || x.is<Expr::Param>()) return std::nullopt;
    // A value computed from the row by any plain form (toInteger(row.id),
    // CASE, indexing, ...) is a seek value once computed, so a pattern
    // matched per input row seeks rather than scans.
    return all_parts_of_plain_form(x, [&](const Expr& part) { return expr_is_evaluable_in(part); });
  });
}

Result<Value> ExecRowContext::evaluate_expr(const Expr& e) const { return exec::evaluate_expr(view_, e, row_, params_); }

namespace {

// 0 is unbound, 2 a node, 3 a relationship and 1 any other content. What a cell holds decides
// which expressions are evaluable and so which plans are possible, which is why the memo records
// it.
std::uint8_t cell_kind(const RowCell& c) {
  if (!c) return 0;
  if (c->is_node()) return 2;
  if (c->is_rel()) return 3;
  return 1;
}

// A kept plan fits a row with the same layout and the same kind in each cell; the values may
// differ. A row that leaves n unbound must not reuse a plan made while n was bound to a node.
bool same_cells(const PlanMemo::Entry& e, const Row& row) {
  if (e.layout != row.layout() || e.kinds.size() != row.size()) return false;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (e.kinds[i] != cell_kind(row.cell(i))) return false;
  }
  return true;
}

// The same seek of the same index: what a plan for the row's values and one
// for their expressions must agree on for the second to stand for the first.
bool same_seek(const NodeAccess& a, const NodeAccess& b) {
  // Checked first because std::get below throws when b holds another alternative.
  if (a.v.index() != b.v.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.v);
        if constexpr (requires { x.label; }) {
          if (!(x.label == y.label)) return false;
        }
        if constexpr (requires { x.key; }) {
          if (!(x.key == y.key)) return false;
        }
        if constexpr (requires { x.keys; }) {
          if (x.keys != y.keys) return false;
        }
        if constexpr (requires { x.position; }) {
          if (x.position != y.position) return false;
        }
        // For a prefix only the length is compared, and for bounds only which sides exist, since
        // one plan may hold values where the other holds expressions. A range seek above 5 agrees
        // with one above row.x, but not with one that also has an upper bound.
        if constexpr (requires { x.prefix; }) {
          if (x.prefix.size() != y.prefix.size()) return false;
        }
        if constexpr (requires { x.lower; }) {
          if (x.lower.has_value() != y.lower.has_value() || x.upper.has_value() != y.upper.has_value()) return false;
        }
        // Id seeks are left out: an id that a later row cannot give must
        // fail as its own plan would have it.
        return !std::is_same_v<T, NodeAccess::NodeByIdSeek> && !std::is_same_v<T, NodeAccess::NodeByLabelScan> && !std::is_same_v<T, NodeAccess::AllNodesScan> &&
               !std::is_same_v<T, NodeAccess::EmptyResult>;
      },
      a.v);
}

// Rows of one shape whose first-row plan could not be kept are planned row
// by row after this many tries.
constexpr std::uint32_t kMemoTries = 4;

// The plan with the row, and the memo's plan for rows bound alike when one is
// kept; `from_memo` tells which was given.
NodeAccess plan_with_row(const TxView& view, const NodePattern& node, const Expr* where, const Row& row,
                         const Params& params, bool* from_memo) {
  if (from_memo != nullptr) *from_memo = false;
  PlanMemo* memo = PlanMemoScope::installed();
  PlanMemo::Entry* e = memo != nullptr ? memo->entry(&node, where) : nullptr;
  if (e != nullptr && e->plan && same_cells(*e, row)) {
    if (from_memo != nullptr) *from_memo = true;
    return *e->plan;
  }
  // No kept plan fits, so the row is planned with its own values. With a memo entry a second plan
  // is made that can serve other rows, and it is stored when it names the same seek. This row
  // still gets the first plan.
  Planning p(view);
  const ExecRowContext ctx(view, row, params);
  if (e == nullptr) return plan_pattern_access(p.plan, node, where, ctx);
  NodeAccess planned = plan_pattern_access(p.plan, node, where, ctx);
  // Each failed try adds a miss, so after four of them the fifth row and later ones skip the
  // second plan and its cost. Scans and id seeks do not pass same_seek, so a pattern planned as
  // one of those uses up its tries this way.
  if (e->misses >= kMemoTries) return planned;
  NodeAccess for_rows = plan_pattern_access_for_rows(p.plan, node, where, ctx);
  // Where sizes steer the choice of end, a plan is kept only if it is estimated at 0 or 1 nodes,
  // because choose_pattern_anchor accepts a start that small without looking at the other end. A
  // larger estimate could change from row to row and with it the winning end.
  const bool sized = !e->sizes_matter || estimate_access_size(p.plan, planned, 2) < 2;
  if (sized && same_seek(planned, for_rows)) {
    e->layout = row.layout();
    e->kinds.clear();
    for (const RowCell& c : row.cells()) e->kinds.push_back(cell_kind(c));
    e->plan = std::move(for_rows);
  } else {
    ++e->misses;
  }
  return planned;
}

}  // namespace

// Registers the nodes a match may start from: the first of each pattern and, when there are steps,
// the last. Entries hold the addresses of these nodes and of the where expression, so the patterns
// must stay in place while the memo is used.
void PlanMemo::allow(const std::vector<Pattern>& patterns, const Expr* where) {
  // Only a lone node pattern's size steers nothing: no other end or pattern
  // competes with it.
  const bool lone = patterns.size() == 1 && patterns[0].steps.empty();
  for (const Pattern& p : patterns) {
    entries_.push_back(Entry{&p.start, where, !lone, nullptr, {}, std::nullopt, 0});
    if (!p.steps.empty()) entries_.push_back(Entry{&p.steps.back().second, where, true, nullptr, {}, std::nullopt, 0});
  }
}

bool PlanMemo::covers(const std::vector<Pattern>& patterns, const Expr* where) const {
  return std::ranges::all_of(patterns, [&](const Pattern& p) {
    return std::ranges::any_of(entries_, [&](const Entry& e) { return e.node == &p.start && e.where == where; });
  });
}

// Compares addresses, not contents: an equal pattern stored elsewhere has no entry, and on null
// plan_with_row plans without the memo.
PlanMemo::Entry* PlanMemo::entry(const NodePattern* node, const Expr* where) {
  for (Entry& e : entries_) {
    if (e.node == node && e.where == where) return &e;
  }
  return nullptr;
}

// Returns a reference to the calling thread's slot, so that it can be assigned as well as read.
// Each thread starts with null and does not see a memo installed on another one.
PlanMemo*& PlanMemoScope::installed() {
  thread_local PlanMemo* t_memo = nullptr;
  return t_memo;
}

// With null params the row is ignored and the plan comes from the pattern and condition alone;
// with params the row takes part, and the thread's memo if there is one.
NodeAccess plan_anchor_node(const TxView& view, const NodePattern& node, const Expr* where, const Row& row,
                            const Params* params) {
  if (params == nullptr) {
    Planning p(view);
    return plan_pattern_access_without_row(p.plan, node, where);
  }
  return plan_with_row(view, node, where, row, *params, nullptr);
}

// Plans one end without a row, telling the planner which other variables the pattern has. For
// (a)-[r]->(b) planned at a, those are r and b.
NodeAccess plan_anchor_node_in(const TxView& view, const NodePattern& node, const Expr* where, const Pattern& within) {
  std::vector<std::string> others;
  for (std::string& n : pattern_variables_with_path(within)) {
    if (!node.var || n != *node.var) others.push_back(std::move(n));
  }
  Planning p(view);
  return plan_pattern_access_without_row(p.plan, node, where, others);
}

std::uint64_t estimate_anchor(const TxView& view, const NodeAccess& access, std::uint64_t cap) {
  Planning p(view);
  return estimate_access_size(p.plan, access, cap);
}

std::string seek_operator_text(const TxView& view, const NodeAccess& access) {
  return format_seek_operator(access, ViewTokens(view));
}

// Chooses the end to start from; true in the result means the last node. An end the row already
// binds is taken without a plan, the first node before the last. Otherwise estimates decide: a
// start of 0 or 1 nodes wins before the other end is planned, and a tie keeps the start. With 500
// at the start and 20 at the end the match runs from the end; with 500 at both it runs from the
// start.
AnchorChoice choose_pattern_anchor(const TxView& view, const Pattern& pattern, const Row& row, const Expr* where,
                                   const Params* params) {
  if (!reversal_allowed(pattern)) return {};
  if (row_binds_node(row, pattern.start)) return {};
  const NodePattern& last = pattern.steps.back().second;
  if (row_binds_node(row, last)) return AnchorChoice{true, std::nullopt};
  const auto plan_end = [&](const NodePattern& node) {
    return params == nullptr ? plan_anchor_node_in(view, node, where, pattern)
                             : plan_anchor_node(view, node, where, row, params);
  };
  NodeAccess start = plan_end(pattern.start);
  const std::uint64_t start_size = estimate_anchor(view, start, kNoCap);
  if (start_size < 2) return AnchorChoice{false, std::move(start)};
  NodeAccess end = plan_end(last);
  // The start's size serves as the cap, since an end estimate that reaches it loses anyway and
  // need not be exact.
  const std::uint64_t end_size = estimate_anchor(view, end, start_size);
  if (end_size < start_size) return AnchorChoice{true, std::move(end)};
  return AnchorChoice{false, std::move(start)};
}

namespace {

struct RangeBounds {
  std::optional<Bound> lower;
  std::optional<Bound> upper;
};

// Tightens the bounds with one comparison `property op value`.
void narrow_range_bounds(RangeBounds& b, BinaryOp op, const Value& v) {
  // An absent bound counts as looser than any value, so the first comparison on a side sets it.
  const auto above = [&](const std::optional<Bound>& x) { return !x || compare_values(v, x->value) > 0; };
  const auto below = [&](const std::optional<Bound>& x) { return !x || compare_values(v, x->value) < 0; };
  const auto equal = [&](const std::optional<Bound>& x) { return x && compare_values(v, x->value) == 0; };
  switch (op) {
    case BinaryOp::Eq:
      // Equality closes the range to a single point. Two different equalities cross the bounds: 3
      // and then 7 leave lower 7 and upper 3, a range no value satisfies.
      if (above(b.lower)) b.lower = Bound{v, true};
      if (below(b.upper)) b.upper = Bound{v, true};
      break;
    case BinaryOp::Lt:
      // At the same value the exclusive bound is the tighter one: x <= 5 followed by x < 5 leaves
      // 5 exclusive. In the other order the Le case sees that 5 is not below 5 and keeps the
      // exclusive bound.
      if (below(b.upper) || (equal(b.upper) && b.upper->inclusive)) b.upper = Bound{v, false};
      break;
    case BinaryOp::Gt:
      if (above(b.lower) || (equal(b.lower) && b.lower->inclusive)) b.lower = Bound{v, false};
      break;
    case BinaryOp::Le:
      if (below(b.upper)) b.upper = Bound{v, true};
      break;
    case BinaryOp::Ge:
      if (above(b.lower)) b.lower = Bound{v, true};
      break;
    // Ne ends up here. It cuts out one point, which a single range cannot express, so the bounds
    // stay as they are.
    default:
      break;
  }
}

// Gives the operator for swapped operands: 5 < r.x reads as r.x > 5, so the property can be
// treated as the left side. Eq and Ne are their own mirror.
BinaryOp mirrored(BinaryOp op) {
  switch (op) {
    case BinaryOp::Lt: return BinaryOp::Gt;
    case BinaryOp::Gt: return BinaryOp::Lt;
    case BinaryOp::Le: return BinaryOp::Ge;
    case BinaryOp::Ge: return BinaryOp::Le;
    default: return op;
  }
}

bool is_comparison(BinaryOp op) {
  return op == BinaryOp::Eq || op == BinaryOp::Ne || op == BinaryOp::Lt || op == BinaryOp::Gt ||
         op == BinaryOp::Le || op == BinaryOp::Ge;
}

// True for a property read directly from the variable, such as r.since; in r.a.b the base is
// itself a property, so it does not count.
bool is_var_key(const Expr& e, const std::string& var, const std::string& key) {
  const auto* p = std::get_if<Expr::Property>(&e.v);
  return p && p->key == key && p->base->is<Expr::Variable>() && p->base->as<Expr::Variable>().name == var;
}

// The value of an expression the row (or, without params, the text alone)
// can compute; none for anything else, a null or an error.
std::optional<Value> known_value(const TxView& view, const Expr& e, const Row& row, const Params* params) {
  static const Params kNone;
  if (params == nullptr && !e.is<Expr::Literal>()) return std::nullopt;
  const ExecRowContext ctx(view, row, params ? *params : kNone);
  if (!ctx.expr_is_evaluable_in(e)) return std::nullopt;
  auto v = ctx.evaluate_expr(e);
  // An evaluation error becomes none here, so an expression that cannot be computed merely gives
  // no bound and does not fail the planning.
  if (!v || v->is(Value::Kind::Null)) return std::nullopt;
  return std::move(*v);
}

// The comparisons of an AND chain; the chain is taken in a loop, each
// operand (an AND only inside parentheses) by recursion.
void walk_conjuncts(const Expr& e, const std::function<void(const Expr::Binary&)>& f) {
  const auto* b = std::get_if<Expr::Binary>(&e.v);
  if (b == nullptr) return;
  if (b->op == BinaryOp::And) {
    // A chain such as a AND b AND c nests on its left side, so taking it in a loop keeps the
    // recursion shallow however long it is.
    const BinaryChain chain(*b, [](const Expr& lhs) { return lhs.as<Expr::Binary>().op == BinaryOp::And; });
    for (std::size_t i = 0; i < chain.operands(); ++i) walk_conjuncts(chain.operand(i), f);
    return;
  }
  // Other binary operators arrive here too, OR among them, so the callback has to pick out the
  // ones it can use.
  f(*b);
}

}  // namespace

// Looks for a relationship index that starts the match with fewer candidates than either end node
// would. There is none to use when the row already binds an end, or when neither inline properties
// nor the where condition bound the indexed key. If the cheaper end is estimated at 200 nodes, a
// seek estimated at 50 is taken and one at 200 is not.
std::optional<RelAnchor> plan_rel_index_anchor(const TxView& view, const Pattern& pattern, const Params* params,
                                               const Row& row, const Expr* where) {
  const RelIndexSet& indexes = view.database().rel_indexes();
  if (indexes.index_count() == 0 || pattern.steps.empty() || pattern.shortest) return std::nullopt;
  const NodePattern& last = pattern.steps.back().second;
  if (row_binds_node(row, pattern.start) || row_binds_node(row, last)) return std::nullopt;
  // A single step is listed once, as index 0. A candidate other than 0 is thus the last step of a
  // reversible pattern, which is what lets step != 0 serve as the reverse flag below.
  std::vector<std::size_t> candidates{0};
  if (pattern.steps.size() > 1 && reversal_allowed(pattern)) candidates.push_back(pattern.steps.size() - 1);
  const std::uint64_t threshold =
      std::min(estimate_anchor(view, plan_anchor_node(view, pattern.start, where, row, params), kNoCap),
               estimate_anchor(view, plan_anchor_node(view, last, where, row, params), kNoCap));
  struct Best {
    std::uint64_t estimate;
    RelTypeId type;
    PropKeyId key;
    RangeBounds bounds;
    bool reverse;
  };
  std::optional<Best> best;
  for (std::size_t step : candidates) {
    const RelPattern& rel = pattern.steps[step].first;
    // A step can be sought only when it stands for one relationship of one type; variable-length
    // and quantified steps stand for a run of them.
    if (rel.length || rel.quantified || rel.types.size() != 1) continue;
    if (rel.var && row_binds_name(row, *rel.var)) continue;
    const std::optional<RelTypeId> type = view.rel_type_id(rel.types[0]);
    if (!type) continue;
    indexes.for_each_index_key([&](const auto& k) {
      if (k.type != *type) return;
      const std::string* key_name = view.prop_key_name(k.prop);
      if (key_name == nullptr) return;
      RangeBounds bounds;
      for (const auto& [key, expr] : rel.props) {
        if (key != *key_name) continue;
        std::optional<Value> v = known_value(view, *expr, row, params);
        // Leaves the lambda and so passes over this index, even if the where condition could bound
        // it. An unknown value in that condition is treated more mildly and just adds no bound.
        if (!v) return;
        narrow_range_bounds(bounds, BinaryOp::Eq, *v);
      }
      if (rel.var && where != nullptr) {
        // Comparisons joined by AND must each hold for a match, so each may narrow the range.
        // Leaving one out only widens it, which costs extra candidates but loses none.
        walk_conjuncts(*where, [&](const Expr::Binary& b) {
          if (!is_comparison(b.op)) return;
          const bool left = is_var_key(*b.lhs, *rel.var, *key_name);
          if (!left && !is_var_key(*b.rhs, *rel.var, *key_name)) return;
          std::optional<Value> v = known_value(view, left ? *b.rhs : *b.lhs, row, params);
          if (v) narrow_range_bounds(bounds, left ? b.op : mirrored(b.op), *v);
        });
      }
      if (!bounds.lower && !bounds.upper) return;
      const auto estimate = indexes.rel_seek_estimate(*type, k.prop, bounds.lower, bounds.upper, threshold);
      if (!estimate) return;
      if (!best || *estimate < best->estimate) best = Best{*estimate, *type, k.prop, bounds, step != 0};
    });
  }
  if (!best || best->estimate >= threshold) return std::nullopt;
  RelAnchor out{{}, best->type, best->key, best->reverse};
  auto found = indexes.rel_seek(best->type, best->key, best->bounds.lower, best->bounds.upper);
  if (found && *found) out.rels = std::move(**found);
  if (view.has_read_context()) {
    // The index answers for the live state: every relationship a pinned view
    // may see differently becomes a candidate; the expansion re-tests them.
    std::vector<RelId> live;
    for (RelId r : out.rels) {
      if (view.store_view().rel_exists(r)) live.push_back(r);
    }
    std::unordered_set<std::uint64_t> have;
    for (RelId r : live) have.insert(r.value);
    std::vector<RelId> extra = view.store_view().versioned_rel_ids();
    std::sort(extra.begin(), extra.end());
    extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
    for (RelId r : extra) {
      // With hits 4 and 8, of which 8 is hidden, and versioned ids 8 and 6, the list becomes 4, 6,
      // 8: a hidden hit returns as a candidate if a version names it.
      if (have.insert(r.value).second) live.push_back(r);
    }
    out.rels = std::move(live);
  }
  return out;
}

std::vector<NodeId> all_nodes_scan(const TxView& view) { return view.store_view().all_node_ids(); }

// The scanned nodes that carry the pattern's inline properties, tested side
// by side when there are many: a scan of a label with a property no index
// covers read every node's property on one thread. The matcher tests each
// kept node again, so the list only loses nodes that cannot match; a value
// that does not evaluate keeps the scan whole, for the matcher to report.
// The values of a node pattern's inline properties, in written order; none
// when one does not evaluate (the matcher reports it), and `no_node` set at
// a key no node has.
struct InlineValues {
  std::vector<WantedProperty> wanted;
  bool no_node = false;
};
static std::optional<InlineValues> inline_values(const TxView& view, const NodePattern& node,
                                                 const Params& params, const Row& row) {
  InlineValues out;
  for (const auto& [key, expr] : node.props) {
    // Values written after an unknown key are not evaluated, so an error in one of them does not
    // come up here.
    const std::optional<PropKeyId> id = view.prop_key_id(key);
    if (!id) {
      out.no_node = true;
      return out;
    }
    auto value = evaluate_expr(view, *expr, row, params);
    if (!value) return std::nullopt;
    out.wanted.push_back(WantedProperty{*id, std::move(*value)});
  }
  return out;
}

// Tries nodes_with on the whole list first, then a test spread over threads, and leaves the list
// untested when it does not warrant two threads. Returning it whole is allowed, because candidates
// may be too many but must not lack a match.
static Result<std::vector<NodeId>> keep_inline_matches(const TxView& view, const NodePattern& node,
                                                       const Params& params, const Row& row,
                                                       std::vector<NodeId> ids) {
  if (node.props.empty()) return ids;
  const std::optional<InlineValues> values = inline_values(view, node, params, row);
  if (!values) return ids;
  if (values->no_node) return std::vector<NodeId>{};
  if (auto kept = QDB_TRY(nodes_with(view, ids, values->wanted))) return std::move(*kept);
  const std::size_t threads = parallel_chunks_for(ids.size());
  if (threads < 2) return ids;
  const auto keep = [&](std::span<const NodeId> chunk) -> Result<std::vector<NodeId>> {
    const TxView local = view;  // one view per worker: views cache token names
    std::vector<NodeId> kept;
    for (NodeId n : chunk) {
      // Polled for each node, so that a stopped query ends inside a long chunk and not after it.
      QDB_TRY(poll_query_control());
      bool all = true;
      for (const WantedProperty& w : values->wanted) {
        const std::optional<Value> have = QDB_TRY(local.node_property(n, w.key));
        // A missing property counts as a mismatch, and the first mismatch ends the loop, so the
        // remaining properties of that node are not read.
        all = have && Value::identical(*have, w.value);
        if (!all) break;
      }
      if (all) kept.push_back(n);
    }
    return kept;
  };
  std::vector<std::vector<NodeId>> parts = QDB_TRY(balanced_parallel_map(std::span<const NodeId>(ids), threads, keep));
  std::vector<NodeId> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Gives the candidates for one end of a pattern. A variable the row binds settles it with one node
// or none; otherwise the given plan, or one made here, is run. scanned receives the label when the
// plan is a label scan. When ranges is filled, the list returned with it is empty although the
// label may have nodes, so a caller that passes ranges must look there first.
Result<std::vector<NodeId>> seek_anchor_nodes(const TxView& view, const NodePattern& node, const Params& params,
                                              const Row& row, const Expr* where, const NodeAccess* given,
                                              std::optional<LabelId>* scanned,
                                              std::shared_ptr<const LabelScanRanges>* ranges) {
  if (node.var && row.layout() && row.layout()->find(*node.var)) {
    if (const RowValue* cell = row.bound_cell(*node.var)) {
      const std::optional<NodeId> n = slot_node_id(*cell);
      if (!n) return std::vector<NodeId>{};
      // A map names a node that may be gone; a reference is the row's own.
      if (cell->is_node() || QDB_TRY(view.node_exists(*n))) return std::vector<NodeId>{*n};
      return std::vector<NodeId>{};
    }
  }
  std::optional<NodeAccess> planned;
  bool from_memo = false;
  if (given == nullptr) planned = plan_with_row(view, node, where, row, params, &from_memo);
  // Refers either to the caller's plan or to planned above, so planned has to live until the
  // function ends.
  const NodeAccess& plan = given ? *given : *planned;
  const bool overlay = view.has_read_context();
  if (const auto* s = std::get_if<NodeAccess::NodeByIdSeek>(&plan.v)) {
    // Shared by the id expressions of the seek, so that an id given by two of them is listed once.
    // Visibility is settled while collecting, so this branch returns without the overlay step.
    std::unordered_set<std::uint64_t> seen;
    std::vector<NodeId> out;
    for (const Expr& e : s->ids) {
      const Value v = QDB_TRY(evaluate_expr(view, e, row, params));
      QDB_TRY(collect_visible_node_ids(view, v, seen, out));
    }
    return out;
  }
  if (plan.is<NodeAccess::EmptyResult>()) return std::vector<NodeId>{};
  if (plan.is<NodeAccess::AllNodesScan>()) return keep_inline_matches(view, node, params, row, all_nodes_scan(view));
  const std::optional<LabelId> label = label_of(plan);
  if (!label) return keep_inline_matches(view, node, params, row, all_nodes_scan(view));
  if (plan.is<NodeAccess::NodeByLabelScan>()) {
    if (scanned != nullptr) *scanned = *label;
    // The label's nodes tested as the scan reads them, when the properties
    // can be read in place.
    if (!node.props.empty()) {
      if (const std::optional<InlineValues> values = inline_values(view, node, params, row)) {
        if (values->no_node) return std::vector<NodeId>{};
        if (auto kept = QDB_TRY(label_nodes_with(view, *label, values->wanted))) return std::move(*kept);
      }
    } else if (ranges != nullptr) {
      // The assignment is also the test: on null the scan goes on to the plain list below. Ranges
      // are offered only for a node without inline properties, as nothing here would test the ids
      // inside them.
      if ((*ranges = label_scan_ranges(view, *label))) return std::vector<NodeId>{};
    }
    return keep_inline_matches(view, node, params, row, QDB_TRY(label_scan_nodes(view, *label)));
  }
  Result<std::vector<NodeId>> seeked = index_seek_nodes(view, plan, *label, row, params);
  if (!seeked) {
    // An error under a plan that was handed in or made for this row is final. One under a kept
    // plan may come from a value that this row alone lacks, so it gets a second chance.
    if (!from_memo) return Unexpected(std::move(seeked.error()));
    // A value this row cannot give: planned with the row, the condition
    // stays for the executor's checks as a row planned alone would have it.
    const NodeAccess alone = plan_pattern_access(Planning(view).plan, node, where, ExecRowContext(view, row, params));
    // The plan is now passed in, so from_memo stays false in that call and a second failure is
    // returned; the recursion goes one level deep.
    return seek_anchor_nodes(view, node, params, row, where, &alone, scanned);
  }
  std::vector<NodeId> found = std::move(*seeked);
  // Without a read context the index and the view answer for the same state, so the hits need no
  // correction.
  if (!overlay) return found;
  return with_overlay_candidates(view, std::move(found));
}

}  // namespace qdb::exec
