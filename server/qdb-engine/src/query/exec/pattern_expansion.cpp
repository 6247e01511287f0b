#include "query/exec/pattern_expansion.h"

#include <algorithm>

#include "query/control/query_control.h"
#include "query/exec/element_map.h"
#include "query/exec/evaluate.h"

namespace qdb::exec {
namespace {

bool is_true(const Value& v) { return v.is(Value::Kind::Bool) && v.as_bool(); }

Result<> check_supported(const Pattern& p) {
  if (p.shortest) return Unexpected(EngineError::query("shortest-path patterns cannot be matched here"));
  for (const auto& [rel, node] : p.steps) {
    if (rel.quantified) return Unexpected(EngineError::query("quantified path patterns cannot be matched here"));
    if (rel.length) return Unexpected(EngineError::query("variable-length relationships cannot be matched here"));
  }
  return {};
}

// The id a map names as an element: a node map has a list under "_labels",
// a relationship map "_start", "_end" and "_type".
std::optional<std::uint64_t> element_map_id(const Value& v, bool node) {
  if (!v.is(Value::Kind::Map)) return std::nullopt;
  const ValueMap& m = v.as_map();
  const Value* id = m.find(kIdKey);
  if (id == nullptr || !id->is(Value::Kind::Int) || id->as_int() < 0) return std::nullopt;
  const Value* labels = m.find(kLabelsKey);
  const bool is_node = labels != nullptr && labels->is(Value::Kind::List);
  if (node != is_node) return std::nullopt;
  if (!node && (m.find(kStartKey) == nullptr || m.find(kEndKey) == nullptr || m.find(kTypeKey) == nullptr)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(id->as_int());
}

// Whether a bound cell stands for the element.
bool stands_for_node(const RowValue& cell, NodeId n) {
  if (cell.is_node()) return cell.node_id() == n;
  if (cell.is_rel()) return false;
  return element_map_id(cell.value(), true) == n.value;
}

bool stands_for_rel(const RowValue& cell, RelId r) {
  if (cell.is_rel()) return cell.rel_id() == r;
  if (cell.is_node()) return false;
  return element_map_id(cell.value(), false) == r.value;
}

// A binding made for the search and undone after it.
class TempBinding {
 public:
  TempBinding(Row& row, const std::optional<std::string>& var, RowValue value) : row_(row) {
    if (!var || row.bound_cell(*var) != nullptr) return;
    var_ = &*var;
    row.bind_str(*var, std::move(value));
  }
  ~TempBinding() {
    if (var_ != nullptr) row_.clear_cell(*row_.layout()->find(*var_));
  }
  TempBinding(const TempBinding&) = delete;
  TempBinding& operator=(const TempBinding&) = delete;

 private:
  Row& row_;
  const std::string* var_ = nullptr;
};

class Matcher {
 public:
  Matcher(const TxView& view, const Pattern& pattern, const Params& params, const Row& row, MatchCallback emit)
      : view_(view), pattern_(pattern), params_(params), row_(row), emit_(emit) {}

  Result<> run() {
    for (NodeId n : QDB_TRY(candidates())) {
      QDB_TRY(poll_query_control());
      if (!QDB_TRY(node_matches(n, pattern_.start))) continue;
      const TempBinding bound(row_, pattern_.start.var, RowValue::node(n));
      if (pattern_.path_var) path_.push_back(QDB_TRY(node_to_map(view_, n)));
      QDB_TRY(expand(0, n));
      path_.clear();
      if (stopped_) break;
    }
    return {};
  }

 private:
  Result<std::vector<NodeId>> candidates() {
    if (pattern_.start.var) {
      if (const RowValue* cell = row_.bound_cell(*pattern_.start.var)) {
        std::optional<std::uint64_t> id;
        if (cell->is_node()) id = cell->node_id().value;
        if (cell->is_value()) id = element_map_id(cell->value(), true);
        if (!id || !QDB_TRY(view_.node_exists(NodeId(*id)))) return std::vector<NodeId>();
        return std::vector<NodeId>{NodeId(*id)};
      }
    }
    return view_.store_view().all_node_ids();
  }

  // Labels, inline properties and an existing binding of the variable.
  Result<bool> node_matches(NodeId n, const NodePattern& np) {
    if (np.var) {
      if (const RowValue* cell = row_.bound_cell(*np.var); cell != nullptr && !stands_for_node(*cell, n)) {
        return false;
      }
    }
    if (!np.labels.empty()) {
      const std::vector<LabelId> labels = QDB_TRY(node_labels_of(view_, n));
      for (const std::string& name : np.labels) {
        const auto id = view_.label_id(name);
        if (!id || !std::ranges::binary_search(labels, *id)) return false;
      }
    }
    for (const auto& [key, expr] : np.props) {
      const auto id = view_.prop_key_id(key);
      if (!id) return false;
      const Value want = QDB_TRY(evaluate_expr(view_, *expr, row_, params_));
      const std::optional<Value> have = QDB_TRY(view_.node_property(n, *id));
      if (!have || !Value::identical(*have, want)) return false;
    }
    return true;
  }

  Result<bool> rel_matches(RelId r, const RelRecord& rec, const RelPattern& rp) {
    if (rp.var) {
      if (const RowValue* cell = row_.bound_cell(*rp.var); cell != nullptr && !stands_for_rel(*cell, r)) {
        return false;
      }
    }
    if (!rp.types.empty() && std::ranges::none_of(rp.types, [&](const std::string& t) {
          return view_.rel_type_id(t) == rec.type;
        })) {
      return false;
    }
    for (const auto& [key, expr] : rp.props) {
      const auto id = view_.prop_key_id(key);
      if (!id) return false;
      const Value want = QDB_TRY(evaluate_expr(view_, *expr, row_, params_));
      const std::optional<Value> have = QDB_TRY(view_.rel_property(r, *id));
      if (!have || !Value::identical(*have, want)) return false;
    }
    return true;
  }

  Result<> expand(std::size_t step, NodeId at) {
    if (step == pattern_.steps.size()) return complete();
    const auto& [rp, np] = pattern_.steps[step];
    for (RelId r : QDB_TRY(view_.node_rels(at, rp.dir))) {
      QDB_TRY(poll_query_control());
      if (std::ranges::find(used_, r) != used_.end()) continue;
      const auto rec = QDB_TRY(view_.rel_record(r));
      if (!rec || !QDB_TRY(rel_matches(r, *rec, rp))) continue;
      const NodeId other = rp.dir == Direction::Left ? rec->source : rec->source == at ? rec->target : rec->source;
      if (!QDB_TRY(node_matches(other, np))) continue;
      const TempBinding rel_bound(row_, rp.var, RowValue::rel(r));
      const TempBinding node_bound(row_, np.var, RowValue::node(other));
      used_.push_back(r);
      if (pattern_.path_var) {
        path_.push_back(QDB_TRY(rel_to_map(view_, r)));
        path_.push_back(QDB_TRY(node_to_map(view_, other)));
      }
      auto r_expand = expand(step + 1, other);
      used_.pop_back();
      if (pattern_.path_var) path_.resize(path_.size() - 2);
      QDB_TRY(std::move(r_expand));
      if (stopped_) break;
    }
    return {};
  }

  Result<> complete() {
    if (!pattern_.path_var) return deliver(row_);
    Row with_path = row_;
    with_path.bind_str(*pattern_.path_var, Value::list(path_));
    return deliver(with_path);
  }

  Result<> deliver(const Row& match) {
    if (!QDB_TRY(emit_(match))) stopped_ = true;
    return {};
  }

  const TxView& view_;
  const Pattern& pattern_;
  const Params& params_;
  Row row_;
  MatchCallback emit_;
  std::vector<RelId> used_;
  std::vector<Value> path_;
  bool stopped_ = false;
};

}  // namespace

Result<bool> check_pattern_predicates(const TxView& view, const Pattern& pattern, const Row& row,
                                      const Params& params) {
  const auto holds = [&](const OptExpr& where) -> Result<bool> {
    if (!where) return true;
    return is_true(QDB_TRY(evaluate_expr(view, **where, row, params)));
  };
  if (!QDB_TRY(holds(pattern.start.where_))) return false;
  for (const auto& [rel, node] : pattern.steps) {
    if (!QDB_TRY(holds(rel.where_)) || !QDB_TRY(holds(node.where_))) return false;
  }
  return true;
}

Result<> for_each_pattern_match(const TxView& view, const Pattern& pattern, const Params& params, const Row& row,
                                MatchCallback callback) {
  QDB_TRY(check_supported(pattern));
  auto filtered = [&](const Row& match) -> Result<bool> {
    if (!QDB_TRY(check_pattern_predicates(view, pattern, match, params))) return true;
    return callback(match);
  };
  return Matcher(view, pattern, params, row, filtered).run();
}

Result<> expand_pattern(const TxView& view, const Pattern& pattern, const Params& params, const Row& row,
                        const Expr*, const Expr* filter, std::vector<Row>& out) {
  QDB_TRY(check_supported(pattern));
  auto collect = [&](const Row& match) -> Result<bool> {
    if (!QDB_TRY(check_pattern_predicates(view, pattern, match, params))) return true;
    if (filter != nullptr && !is_true(QDB_TRY(evaluate_expr(view, *filter, match, params)))) return true;
    out.push_back(match);
    return true;
  };
  return Matcher(view, pattern, params, row, collect).run();
}

}  // namespace qdb::exec
