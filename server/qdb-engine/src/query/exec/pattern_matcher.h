// pattern_matcher.h: the matcher that lays one path pattern onto the graph
// from a list of anchor nodes for one row (pattern_expansion.h), and the
// bindings it makes and undoes as it goes. Its jobs stand in files of their
// own: fixed, variable-length and quantified steps (pattern_expansion.cpp),
// shortest paths (pattern_shortest.cpp) and matches delivered as batches of
// rows (pattern_batches.cpp). For those files alone; a matcher belongs to one
// search on one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "query/exec/anchors.h"
#include "query/exec/binding/row.h"
#include "query/exec/element_map.h"
#include "query/exec/evaluate.h"
#include "query/exec/match.h"
#include "query/exec/pattern_expansion.h"
#include "query/exec/row_batch.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"

namespace qdb::exec::matching {

// Whether a bound cell stands for the element.
inline bool stands_for_node(const RowValue& cell, NodeId n) { return slot_node_id(cell) == n; }

inline bool stands_for_rel(const RowValue& cell, RelId r) {
  if (cell.is_rel()) return cell.rel_id() == r;
  if (cell.is_node()) return false;
  const auto ref = element_ref_from_map(cell.value());
  return ref && ref->is_rel() && ref->rel_id() == r;
}

// Whether a bound cell holds the same elements as a list of element maps:
// maps that name elements compare by element, other values by identity.
inline bool element_lists_equal(const RowValue& bound, const std::vector<Value>& list) {
  if (!bound.is_value() || !bound.value().is(Value::Kind::List)) return false;
  const auto& items = bound.value().as_list();
  if (items.size() != list.size()) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto a = element_ref_from_map(items[i]);
    const auto b = element_ref_from_map(list[i]);
    if (a.has_value() != b.has_value()) return false;
    if (!a) {
      if (!Value::identical(items[i], list[i])) return false;
    } else if (a->is_node() != b->is_node() || a->is_rel() != b->is_rel() ||
               (a->is_node() && a->node_id() != b->node_id()) || (a->is_rel() && a->rel_id() != b->rel_id())) {
      return false;
    }
  }
  return true;
}

// not, and when recorded the content, an empty cell standing for unbound.
struct SavedBinding {
  bool recorded = false;
  RowCell content;
};

// The content to put back after a binding replaces it (a copy: a node or
// relationship reference is copied as it is, any other value cloned).
inline SavedBinding remember_binding(const RowCell& current) { return SavedBinding{true, current}; }

// Puts back what remember_binding saved: nothing when nothing was recorded,
// an unbound column emptied, any other content bound again. Never fails.
inline void restore_binding(Row& row, std::size_t column, SavedBinding saved) {
  if (!saved.recorded) return;
  if (!saved.content) {
    row.clear_cell(column);
  } else {
    row.set_cell(column, std::move(*saved.content));
  }
}

// A binding made for the search and undone after it. A variable already

// rebind() binds the element even then, and puts the content back after.
class TempBinding {
 public:
  // The name must outlive the binding.
  TempBinding(Row& row, const std::optional<std::string>& var, RowValue value)
      : TempBinding(row, var ? &*var : nullptr, std::move(value)) {}
  TempBinding(Row& row, const std::string* var, RowValue value) : row_(row) {
    if (var == nullptr) return;
    at_ = row.bind_if_empty(*var, std::move(value));
    if (at_) saved_ = remember_binding(RowCell());
  }
  // The same for a variable whose column is known: filled only when empty.
  TempBinding(Row& row, std::size_t column, RowValue value) : row_(row) {
    if (row.cell(column)) return;
    saved_ = remember_binding(row.cell(column));
    row.set_cell(column, std::move(value));
    at_ = column;
  }
  // Binds the column to the value whatever it held.
  static TempBinding rebind(Row& row, std::size_t column, RowValue value) {
    TempBinding b(row);
    b.saved_ = remember_binding(row.cell(column));
    row.set_cell(column, std::move(value));
    b.at_ = column;
    return b;
  }
  // The column the binding filled, if it filled one.
  std::optional<std::size_t> column() const { return at_; }
  ~TempBinding() {
    if (at_) restore_binding(row_, *at_, std::move(saved_));
  }
  TempBinding(TempBinding&& o) noexcept
      : row_(o.row_), at_(std::exchange(o.at_, std::nullopt)), saved_(std::move(o.saved_)) {}
  TempBinding(const TempBinding&) = delete;
  TempBinding& operator=(const TempBinding&) = delete;

 private:
  explicit TempBinding(Row& row) : row_(row) {}
  Row& row_;
  std::optional<std::size_t> at_;
  SavedBinding saved_;
};

// The type ids a relationship pattern allows: none allows every type.
struct StepTypes {
  bool any = true;
  std::vector<RelTypeId> ids;
  bool allows(RelTypeId t) const { return any || std::ranges::find(ids, t) != ids.end(); }
};

class Matcher {
 public:
  Matcher(const TxView& view, const Pattern& pattern, const Params& params, const Row& row, const UsedRels& used,
          UsedMatchCallback emit);

  void set_options(MatchOptions options) { options_ = options; }

  // Whether a pattern's matches may go as batches (match_anchor_slice).
  static bool batches_possible(const Pattern& p);

  // Completed matches go to the sink as batches: per variable the search
  // binds (not bound in the row already), in binding order, a column of
  // its elements.
  void deliver_batches(const MatchBatchSink& sink);

  // A predicate that reads only the start node and the row: an anchor for
  // which it is not true is passed over. An error leaves the anchor to the
  // caller's own evaluation on each match.
  void filter_starts(const Expr* start_filter) { start_filter_ = start_filter; }

  // The anchors are every node the view shows with this label. Matching
  // runs to its end before any clause after it writes, so a start whose
  // only label is this one needs no read of its labels.
  void starts_scanned(std::optional<LabelId> label) {
    const auto known = std::ranges::find(node_labels_, &pattern_.start, &NodeLabels::pattern);
    start_labels_scanned_ = label && known != node_labels_.end() && known->all_known && known->ids.size() == 1 &&
                            known->ids.front() == *label;
  }

  // Matches delivered as batches are held until a batch fills; the ones
  // held when the search ends, or fails, go before its end, so the caller
  // sees every match the row path would have handed it before the failure.
  Result<> run(std::span<const NodeId> anchors);

 private:
  Result<> search(std::span<const NodeId> anchors);

 public:
  // shortestPath and allShortestPaths of a one-step pattern: per start, a
  // breadth-first search grown level by level as the targets ask for it,
  // recording each node's first depth and its predecessors there; the paths
  // are read off that layered graph in the order a level-by-level frontier of
  // paths would list them. Below the minimum length a node may sit on several
  // levels, so paths of those levels are checked for repeated nodes.
  Result<> run_shortest(std::span<const NodeId> starts, const Expr* planning);

 private:
  // The layered graph of a search for every shortest path (defined with
  // the search).
  struct Layers;

  // The breadth-first tree of a shortest-path search from one start: each
  // node reached once, at its first depth, with the relationship and the
  // node it was first reached by. Nodes are kept in the order reached, so a
  // level is a run of `reached` and the order is that of the layered
  // search's first paths. `index` maps a node id to its place in `reached`;
  // only the entries of the reached nodes are set, and reset by restart.
  //
  // The tree grows node by node, and stops as soon as it holds the target
  // asked for: a node's first arrival does not depend on the nodes of its
  // level taken after it. A later target resumes the growth where it
  // stopped.
  struct BfsTree {
    static constexpr std::uint32_t kNone = UINT32_MAX;
    struct Reached {
      NodeId node;
      RelId via;
      std::uint32_t from;
    };
    void restart(NodeId s) {
      for (const Reached& r : reached) index[r.node.value] = kNone;
      reached.clear();
      at(s) = 0;
      reached.push_back(Reached{s, RelId(), kNone});
      next = 0;
      level_end = 1;
      depth = 0;
    }
    std::uint32_t& at(NodeId n) {
      if (n.value >= index.size()) index.resize(std::max<std::size_t>(n.value + 1, index.size() * 2), kNone);
      return index[n.value];
    }
    std::uint32_t find(NodeId n) const { return n.value < index.size() ? index[n.value] : kNone; }
    void prefetch(NodeId n) const {
      if (n.value < index.size()) __builtin_prefetch(&index[n.value]);
    }
    std::vector<std::uint32_t> index;
    std::vector<Reached> reached;
    // The level being taken is reached[.., level_end), its nodes at `depth`;
    // reached[next] is the next of them whose steps are taken.
    std::size_t next = 0;
    std::size_t level_end = 0;
    std::uint64_t depth = 0;
    // A block of a level's nodes, their relationships, where each node's
    // end in them, and each relationship's far end; reused.
    std::vector<NodeId> block;
    std::vector<RelStep> rels;
    std::vector<std::size_t> ends;
    std::vector<NodeId> far;
    TypedSteps steps;  // the block's steps of the types, when no more is tested
  };

  // Takes the steps of the next block of nodes of the level being taken,
  // stopping after the node whose steps reach `target`; false when no node
  // is left within the depth limit.
  Result<bool> grow_tree(NodeId target, std::uint64_t max);

  // grow_tree's block when a step is tested for its type alone: the steps
  // of the types come with their far ends, read a block at a time. A
  // self-loop's far end is its node, reached already, so the one listing
  // of it that an undirected walk takes changes nothing.
  Result<bool> grow_tree_typed(std::size_t first, NodeId target);

  Result<> shortest_in_tree(NodeId t);
  std::uint64_t min_length() const;
  std::uint64_t max_length() const;
  static std::optional<std::uint32_t> settled_state(const Layers& l, NodeId n, std::uint64_t min);

  // Builds the level below the deepest; false when it is empty.
  Result<bool> grow(Layers& l, std::uint64_t min);

  Result<> shortest_to(Layers& l, NodeId t);
  Result<> emit_shortest(NodeId s, const std::vector<RelId>& rels, const std::vector<NodeId>& nodes);

 private:
  Result<bool> props_match(const PropList& props, bool node, std::uint64_t id) {
    for (const auto& [key, expr] : props) {
      const PropKeyId* key_id = prop_key(key);
      if (key_id == nullptr) return false;
      Value computed;
      const Value* want = QDB_TRY(constant_of(*expr));
      if (want == nullptr) {
        computed = QDB_TRY(evaluate_expr(view_, *expr, row_, params_));
        want = &computed;
      }
      const std::optional<Value> have = node ? QDB_TRY(view_.node_property(NodeId(id), *key_id))
                                             : QDB_TRY(view_.rel_property(RelId(id), *key_id));
      if (!have || !Value::identical(*have, *want)) return false;
    }
    return true;
  }

  // A key once defined keeps its id, so only a key not yet found is looked
  // up again. Null for a key no element has.
  const PropKeyId* prop_key(const std::string& name) {
    for (const auto& [n, id] : key_ids_) {
      if (n == &name) return &id;
    }
    const auto id = view_.prop_key_id(name);
    if (!id) return nullptr;
    key_ids_.emplace_back(&name, *id);
    return &key_ids_.back().second;
  }

  // The value of a literal or parameter, evaluated once per matcher; null
  // for any other expression, which may read the row.
  Result<const Value*> constant_of(const Expr& expr) {
    if (const auto* lit = std::get_if<Expr::Literal>(&expr.v)) return &lit->value;
    if (!expr.is<Expr::Param>()) return nullptr;
    for (const auto& [e, v] : constants_) {
      if (e == &expr) return &v;
    }
    constants_.emplace_back(&expr, QDB_TRY(evaluate_expr(view_, expr, row_, params_)));
    return &constants_.back().second;
  }

  std::optional<std::size_t> column_of(const std::string& name) {
    for (const auto& [n, at] : columns_) {
      if (n == &name) return at;
    }
    const std::optional<std::size_t> at = row_.layout() ? row_.layout()->find(name) : std::nullopt;
    if (at) columns_.emplace_back(&name, *at);
    return at;
  }

  // The cell bound to a variable of the pattern, none when it is unbound.
  const RowValue* bound(const std::string& name) {
    const std::optional<std::size_t> at = column_of(name);
    if (!at) return nullptr;
    const RowCell& c = row_.cell(*at);
    return c ? &*c : nullptr;
  }

  // The start's binding: a start variable bound before the pattern (to the
  // node, or to a map that stands for it) is bound to the node reference
  // for the search, so the match reads the node afresh, and gets its
  // content back after.
  TempBinding bind_start(NodeId n) {
    const std::optional<std::string>& var = pattern_.start.var;
    if (var) {
      if (const std::optional<std::size_t> at = column_of(*var); at && row_.cell(*at)) {
        return TempBinding::rebind(row_, *at, RowValue::node(n));
      }
    }
    return bind(var, RowValue::node(n));
  }

  // A search binding of a variable of the pattern (the name lives in it).
  TempBinding bind(const std::optional<std::string>& var, RowValue value) {
    if (!var) return TempBinding(row_, static_cast<const std::string*>(nullptr), std::move(value));
    if (const std::optional<std::size_t> at = column_of(*var)) return TempBinding(row_, *at, std::move(value));
    TempBinding b(row_, &*var, std::move(value));
    if (b.column()) columns_.emplace_back(&*var, *b.column());
    return b;
  }

  // Labels (unless the caller knows the node has them), inline properties
  // and an existing binding of the variable.
  Result<bool> node_matches(NodeId n, const NodePattern& np, bool labels_known = false) {
    if (np.var) {
      if (const RowValue* cell = bound(*np.var); cell != nullptr && !stands_for_node(*cell, n)) {
        return false;
      }
    }
    if (!np.labels.empty() && !labels_known) {
      // The pattern's label ids, looked up once per matcher.
      const auto known = std::ranges::find(node_labels_, &np, &NodeLabels::pattern);
      if (known != node_labels_.end()) {
        // Read before the verdict, so that a node the view does not see
        // fails as it would when its labels are read.
        const bool has = QDB_TRY(view_.node_has_labels(n, known->ids));
        if (!known->all_known || !has) return false;
      } else {
        const std::vector<LabelId> labels = QDB_TRY(node_labels_of(view_, n));
        for (const std::string& name : np.labels) {
          const auto id = view_.label_id(name);
          if (!id || !std::ranges::binary_search(labels, *id)) return false;
        }
      }
    }
    return props_match(np.props, true, n.value);
  }

  Result<bool> rel_matches(std::size_t step, RelId r, const RelRecord& rec, bool check_var) {
    const RelPattern& rp = pattern_.steps[step].first;
    if (check_var && rp.var) {
      if (const RowValue* cell = bound(*rp.var); cell != nullptr && !stands_for_rel(*cell, r)) {
        return false;
      }
    }
    if (!types_[step].allows(rec.type)) return false;
    return props_match(rp.props, false, r.value);
  }

  // An undirected step lists a self-loop twice, outgoing then incoming; the
  // loop is one relationship, so only its first listing counts.
  static bool repeated_self_loop(Direction dir, std::span<const RelStep> rels, std::size_t i) {
    const RelRecord& rec = rels[i].rec;
    if (dir != Direction::Undirected || rec.source != rec.target) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (rels[j].rel == rels[i].rel) return true;
    }
    return false;
  }

  static NodeId other_end(const RelRecord& rec, Direction dir, NodeId at) {
    if (dir == Direction::Left) return rec.source;
    if (dir == Direction::Right) return rec.target;
    return rec.source == at ? rec.target : rec.source;
  }

  // Whether a step's matches are its relationships of the allowed types and
  // nothing more: no other condition on the relationship or its far end, and
  // no relationship already used that the step would have to pass over. An
  // undirected step lists a self-loop twice, so it is not counted this way.
  bool counts_by_type(std::size_t step);

  Result<> expand(std::size_t step, NodeId at);

  // One way of the walk, ending at `end` after the relationships of `hops`.
  Result<> continue_after_walk(std::size_t step, NodeId end, const std::vector<RelId>& hops,
                               const std::vector<NodeId>& nodes);

  // The walks of *min..max from `at`, depth first with an explicit stack;
  // each relationship at most once per match.
  Result<> expand_variable_length(std::size_t step, NodeId at);

  bool end_is_ordered() const;

  // Each end node of the step's walks from `at` once, breadth first. A node
  // other than `at` reached by a walk is reached by a shortest one, a path;
  // `at` itself, past *0, by a shortest directed cycle: trails both, so the
  // walks the trail rule allows reach the same nodes.
  Result<> reach_var_length(std::size_t step, NodeId at, std::uint64_t min, std::uint64_t max);

  Result<> expand_group(std::size_t step, NodeId at);

  Result<> expand_quantified(std::size_t step, const QuantifiedPath& group, const std::vector<std::string>& names,
                             NodeId at, std::size_t count, std::vector<std::vector<Value>>& lists);

  Result<> complete();

  Result<> emit_match(const Row& match) {
    if (!QDB_TRY(emit_(match, used_))) stopped_ = true;
    return {};
  }

  // Whether the matches from an anchor are its steps of the types and
  // nothing more: one direct step (deliver_batches) from a start with no
  // test of its own (no properties, its labels those of the scan that found
  // the anchors, its variable bound afresh).
  bool bulk_possible() const;

  // The matches of every anchor as batches, in the order search and
  // expand_into_batch would put them in the batch's columns: the anchors'
  // steps are read a block at a time, and their lists are the columns.
  Result<> search_in_bulk(std::span<const NodeId> anchors);

  // The last step's matches from `at` into the batch's columns, as
  // expand and capture_match would put them there one by one.
  Result<> expand_into_batch(std::size_t step, NodeId at);

  // The match's elements into the batch's columns.
  Result<> capture_match();

  Result<> flush_batch();

  const TxView& view_;
  const Pattern& pattern_;
  const Params& params_;
  Row row_;
  UsedRels used_;
  UsedMatchCallback emit_;
  std::vector<StepTypes> types_;
  std::vector<std::vector<RelStep>> rel_lists_;
  // Per variable-length step, the relationship lists of its walk by depth.
  std::vector<std::vector<std::vector<RelStep>>> var_lists_;
  // The row's column of each pattern variable found so far, by the name's
  // address in the pattern: bindings only empty their cells, so the layout
  // of row_ only grows and a position once found stays right.
  std::vector<std::pair<const std::string*, std::size_t>> columns_;
  struct NodeLabels {
    const NodePattern* pattern;
    std::vector<LabelId> ids;
    bool all_known;  // false: a label no node carries, so nothing matches
  };
  std::vector<NodeLabels> node_labels_;
  BfsTree bfs_;
  std::vector<std::pair<const std::string*, PropKeyId>> key_ids_;
  std::vector<std::pair<const Expr*, Value>> constants_;
  const Expr* start_filter_ = nullptr;
  bool start_labels_scanned_ = false;
  MatchOptions options_;
  std::vector<Value> path_;
  bool stopped_ = false;
  // Delivery as batches: the row before the search's bindings and the
  // columns of the matches held.
  struct Capture {
    const std::string* name;
    ColumnKind kind;
    std::optional<std::size_t> at;  // the variable's column in row_, once bound
    std::vector<std::uint64_t> ids;  // kBatchRows entries, the first `rows` of them held
  };
  struct Batches {
    MatchBatchSink sink;
    Row base;
    std::vector<Capture> columns;
    std::size_t rows = 0;
    // The columns of the last step's relationship and node, when it binds
    // them; the ones before (`prefix`) are bound when the step is taken.
    std::optional<std::size_t> rel_column;
    std::optional<std::size_t> node_column;
    std::size_t prefix = 0;
    std::vector<std::uint64_t> prefix_ids;
    bool direct = false;  // see deliver_batches
    TypedSteps steps;     // a block of anchors' steps (search_in_bulk)
  };
  std::optional<Batches> batches_;
};

}  // namespace qdb::exec::matching
