#include "query/exec/anchors.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "db/database.h"
#include "index/hash_index.h"
#include "query/control/query_control.h"
#include "query/exec/element_map.h"
#include "query/exec/evaluate.h"
#include "query/exec/value_compare.h"
#include "query/plan/pattern_access.h"
#include "query/plan/plan_graph.h"
#include "query/plan/seek_choice.h"
#include "query/plan/seek_text.h"
#include "store/label_scan.h"
#include "store/tx_view.h"

namespace qdb::exec {
namespace {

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
  ViewTokens tokens;
  TxViewGraph graph;
  PlanView plan;
};

bool reversal_allowed(const Pattern& p) {
  if (p.steps.empty() || p.shortest || p.path_var) return false;
  return std::ranges::all_of(p.steps, [](const auto& s) {
    return !s.first.quantified && (!s.first.length || !s.first.var);
  });
}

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
  std::unique_ptr<NodeIdIter> it = open_label_scan(view.store_view(), label);
  if (!it) return out;
  NodeId id;
  while (it->next(id)) out.push_back(id);
  return out;
}

Result<std::vector<NodeId>> hash_seek_values(const TxView& view, LabelId label, PropKeyId key,
                                             std::span<const Value> values) {
  std::set<std::uint64_t> ids;
  std::vector<const Value*> seen;
  for (const Value& v : values) {
    if (v.is(Value::Kind::Null)) continue;
    std::optional<std::vector<Value>> forms = v.numeric_key();
    if (!forms) return label_scan_nodes(view, label);
    for (const Value& f : *forms) {
      auto hits = QDB_TRY(view.database().hash_indexes().hash_seek(label, key, f));
      if (!hits) return label_scan_nodes(view, label);
      for (NodeId n : *hits) ids.insert(n.value);
    }
  }
  std::vector<NodeId> out;
  out.reserve(ids.size());
  for (std::uint64_t i : ids) out.push_back(NodeId(i));
  return out;
}

}  // namespace

bool row_binds_name(const Row& row, std::string_view name) { return row.bound_cell(name) != nullptr; }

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

bool row_binds_node(const Row& row, const NodePattern& node) {
  if (!node.var) return false;
  const RowValue* cell = row.bound_cell(*node.var);
  if (cell == nullptr) return false;
  if (cell->is_node()) return true;
  if (!cell->is_value()) return false;
  const auto ref = element_ref_from_map(cell->value());
  return ref && ref->is_node();
}

bool ExecRowContext::expr_is_evaluable_in(const Expr& e) const {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Expr::Literal> || std::is_same_v<T, Expr::Param>) {
          return true;
        } else if constexpr (std::is_same_v<T, Expr::Variable>) {
          const RowValue* c = row_.bound_cell(x.name);
          return c != nullptr && c->is_value();
        } else if constexpr (std::is_same_v<T, Expr::Property>) {
          if (x.base->template is<Expr::Variable>()) {
            return row_binds_name(row_, x.base->template as<Expr::Variable>().name);
          }
          return expr_is_evaluable_in(*x.base);
        } else if constexpr (std::is_same_v<T, Expr::Binary>) {
          const bool arith = x.op == BinaryOp::Add || x.op == BinaryOp::Sub || x.op == BinaryOp::Mul ||
                             x.op == BinaryOp::Div || x.op == BinaryOp::Mod;
          return arith && expr_is_evaluable_in(*x.lhs) && expr_is_evaluable_in(*x.rhs);
        } else if constexpr (std::is_same_v<T, Expr::Unary>) {
          return expr_is_evaluable_in(*x.operand);
        } else if constexpr (std::is_same_v<T, Expr::List>) {
          return std::ranges::all_of(x.items, [&](const Expr& i) { return expr_is_evaluable_in(i); });
        } else if constexpr (std::is_same_v<T, Expr::Map>) {
          return std::ranges::all_of(x.entries, [&](const auto& kv) { return expr_is_evaluable_in(*kv.second); });
        } else if constexpr (std::is_same_v<T, Expr::FunctionCall>) {
          return x.args.size() == 1 && x.name.size() == 2 && (x.name[0] | 0x20) == 'i' &&
                 (x.name[1] | 0x20) == 'd' && x.args[0].template is<Expr::Variable>() &&
                 row_binds_name(row_, x.args[0].template as<Expr::Variable>().name);
        } else {
          return false;
        }
      },
      e.v);
}

Result<Value> ExecRowContext::evaluate_expr(const Expr& e) const { return exec::evaluate_expr(view_, e, row_, params_); }

NodeAccess plan_anchor_node(const TxView& view, const NodePattern& node, const Expr* where, const Row& row,
                            const Params* params) {
  Planning p(view);
  if (params == nullptr) return plan_pattern_access_without_row(p.plan, node, where);
  return plan_pattern_access(p.plan, node, where, ExecRowContext(view, row, *params));
}

std::uint64_t estimate_anchor(const TxView& view, const NodeAccess& access, std::uint64_t cap) {
  Planning p(view);
  return estimate_access_size(p.plan, access, cap);
}

std::string seek_operator_text(const TxView& view, const NodeAccess& access) {
  return format_seek_operator(access, ViewTokens(view));
}

AnchorChoice choose_pattern_anchor(const TxView& view, const Pattern& pattern, const Row& row, const Expr* where,
                                   const Params* params) {
  if (!reversal_allowed(pattern)) return {};
  if (row_binds_node(row, pattern.start)) return {};
  const NodePattern& last = pattern.steps.back().second;
  if (row_binds_node(row, last)) return AnchorChoice{true, std::nullopt};
  NodeAccess start = plan_anchor_node(view, pattern.start, where, row, params);
  const std::uint64_t start_size = estimate_anchor(view, start, kNoCap);
  if (start_size < 2) return AnchorChoice{false, std::move(start)};
  NodeAccess end = plan_anchor_node(view, last, where, row, params);
  const std::uint64_t end_size = estimate_anchor(view, end, start_size);
  if (end_size < start_size) return AnchorChoice{true, std::move(end)};
  return AnchorChoice{false, std::move(start)};
}

std::vector<NodeId> all_nodes_scan(const TxView& view) { return view.store_view().all_node_ids(); }

Result<std::vector<NodeId>> seek_anchor_nodes(const TxView& view, const NodePattern& node, const Params& params,
                                              const Row& row, const Expr* where, const NodeAccess* given) {
  if (node.var && row.layout() && row.layout()->find(*node.var)) {
    if (const RowValue* cell = row.bound_cell(*node.var)) {
      if (cell->is_node()) return std::vector<NodeId>{cell->node_id()};
      if (cell->is_value()) {
        if (auto ref = element_ref_from_map(cell->value()); ref && ref->is_node()) {
          if (QDB_TRY(view.node_exists(ref->node_id()))) return std::vector<NodeId>{ref->node_id()};
        }
      }
      return std::vector<NodeId>{};
    }
  }
  std::optional<NodeAccess> planned;
  if (given == nullptr) planned = plan_anchor_node(view, node, where, row, &params);
  const NodeAccess& plan = given ? *given : *planned;
  const bool overlay = view.has_read_context();
  if (const auto* s = std::get_if<NodeAccess::NodeByIdSeek>(&plan.v)) {
    std::unordered_set<std::uint64_t> seen;
    std::vector<NodeId> out;
    for (const Expr& e : s->ids) {
      const Value v = QDB_TRY(evaluate_expr(view, e, row, params));
      QDB_TRY(collect_visible_node_ids(view, v, seen, out));
    }
    return out;
  }
  if (plan.is<NodeAccess::EmptyResult>()) return std::vector<NodeId>{};
  if (plan.is<NodeAccess::AllNodesScan>()) return all_nodes_scan(view);
  const std::optional<LabelId> label = label_of(plan);
  if (!label) return all_nodes_scan(view);
  // An index answers for the live state only; a pinned view scans the label
  // as it sees it.
  if (!overlay) {
    if (const auto* s = std::get_if<NodeAccess::NodeIndexSeek>(&plan.v)) {
      const Value v = QDB_TRY(evaluate_expr(view, s->value, row, params));
      if (v.is(Value::Kind::Null)) return std::vector<NodeId>{};
      return hash_seek_values(view, s->label, s->key, std::span<const Value>(&v, 1));
    }
    if (const auto* s = std::get_if<NodeAccess::NodeIndexMultiSeek>(&plan.v)) {
      const Value v = QDB_TRY(evaluate_expr(view, s->list, row, params));
      if (v.is(Value::Kind::Null)) return std::vector<NodeId>{};
      if (!v.is(Value::Kind::List)) {
        QDB_TRY(eval_in(Value::integer(0), v));
        return std::vector<NodeId>{};
      }
      return hash_seek_values(view, s->label, s->key, v.as_list());
    }
  }
  return label_scan_nodes(view, *label);
}

}  // namespace qdb::exec
