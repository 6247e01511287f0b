#include "query/exec/pattern_expansion.h"

#include <algorithm>

#include "query/control/query_control.h"
#include "query/exec/anchors.h"
#include "query/exec/element_map.h"
#include "query/exec/evaluate.h"
#include "query/exec/expr_analysis.h"
#include "query/exec/match.h"
#include "query/exec/row_callbacks.h"
#include "query/parallel/parallel_map.h"
#include "query/profile/query_profile.h"
#include "util/dense_id_set.h"

namespace qdb::exec {
namespace {

constexpr std::size_t kUsedListMax = 32;
// Repetitions of one quantified group in one match; each nests a call, so
// a longer walk is refused rather than running the stack out (2,048 nested
// repetitions overflowed an 8 MiB stack in the sanitizer build).
constexpr std::size_t kMaxRepetitions = 512;

bool is_true(const Value& v) { return v.is(Value::Kind::Bool) && v.as_bool(); }

// Names beginning with U+0001 are the parser's for unnamed elements.
bool is_group_variable(const std::string& name) { return !name.empty() && name[0] != '\x01'; }

Result<> check_supported(const Pattern& p) {
  if (p.shortest && (p.steps.size() != 1 || p.steps.front().first.quantified)) {
    return Unexpected(EngineError::query("shortestPath/allShortestPaths require a single relationship between two nodes"));
  }
  return {};
}

// Whether a bound cell stands for the element.
bool stands_for_node(const RowValue& cell, NodeId n) { return slot_node_id(cell) == n; }

bool stands_for_rel(const RowValue& cell, RelId r) {
  if (cell.is_rel()) return cell.rel_id() == r;
  if (cell.is_node()) return false;
  const auto ref = element_ref_from_map(cell.value());
  return ref && ref->is_rel() && ref->rel_id() == r;
}

// Whether a bound cell holds the same elements as a list of element maps:
// maps that name elements compare by element, other values by identity.
bool element_lists_equal(const RowValue& bound, const std::vector<Value>& list) {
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

// A column's content as it stood before a search bound it: recorded or
// not, and when recorded the content, an empty cell standing for unbound.
struct SavedBinding {
  bool recorded = false;
  RowCell content;
};

// The content to put back after a binding replaces it (a copy: a node or
// relationship reference is copied as it is, any other value cloned).
SavedBinding remember_binding(const RowCell& current) { return SavedBinding{true, current}; }

// Puts back what remember_binding saved: nothing when nothing was recorded,
// an unbound column emptied, any other content bound again. Never fails.
void restore_binding(Row& row, std::size_t column, SavedBinding saved) {
  if (!saved.recorded) return;
  if (!saved.content) {
    row.clear_cell(column);
  } else {
    row.set_cell(column, std::move(*saved.content));
  }
}

// A binding made for the search and undone after it. A variable already
// bound keeps its content: the match has checked it stands for the element.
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

// Node id to a state index with no allocation per entry: open addressing
// over a power-of-two table, grown at half full.
class NodeStateMap {
 public:
  const std::uint32_t* find(std::uint64_t key) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = hash(key) & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (!slots_[i].used) return nullptr;
      if (slots_[i].key == key) return &slots_[i].value;
    }
  }
  // The key's value, set to `value` when the key was absent; second tells.
  std::pair<std::uint32_t*, bool> emplace(std::uint64_t key, std::uint32_t value) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    for (std::size_t i = hash(key) & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = Slot{key, value, true};
        ++size_;
        return {&s.value, true};
      }
      if (s.key == key) return {&s.value, false};
    }
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t value = 0;
    bool used = false;
  };
  static std::size_t hash(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xFF51AFD7ED558CCDULL;
    return static_cast<std::size_t>(k ^ (k >> 33));
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    size_ = 0;
    for (const Slot& s : old) {
      if (s.used) emplace(s.key, s.value);
    }
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

class Matcher {
 public:
  Matcher(const TxView& view, const Pattern& pattern, const Params& params, const Row& row, const UsedRels& used,
          UsedMatchCallback emit)
      : view_(view), pattern_(pattern), params_(params), row_(row), used_(used), emit_(emit) {
    for (const auto& [rel, node] : pattern.steps) {
      StepTypes t;
      t.any = rel.types.empty();
      for (const std::string& name : rel.types) {
        if (auto id = view.rel_type_id(name)) t.ids.push_back(*id);
      }
      types_.push_back(std::move(t));
    }
    rel_lists_.resize(pattern.steps.size());
    var_lists_.resize(pattern.steps.size());
    const auto resolve = [&](const NodePattern& np) {
      NodeLabels l{&np, {}, true};
      for (const std::string& name : np.labels) {
        const auto id = view.label_id(name);
        if (!id) l.all_known = false;
        if (id) l.ids.push_back(*id);
      }
      node_labels_.push_back(std::move(l));
    };
    resolve(pattern.start);
    for (const auto& step : pattern.steps) resolve(step.second);
  }

  void set_options(MatchOptions options) { options_ = options; }

  // Whether a pattern's matches may go as batches (match_anchor_slice).
  static bool batches_possible(const Pattern& p) {
    if (p.path_var || p.shortest || p.start.where_) return false;
    return std::ranges::none_of(p.steps, [](const auto& step) {
      const auto& [rel, node] = step;
      return rel.quantified || rel.where_ || node.where_ || (rel.length && rel.var);
    });
  }

  // Completed matches go to the sink as batches: per variable the search
  // binds (not bound in the row already), in binding order, a column of
  // its elements.
  void deliver_batches(const MatchBatchSink& sink) {
    Batches b{sink, row_, {}, 0, std::nullopt, std::nullopt, 0, {}, false, {}};
    const auto capture = [&](const std::optional<std::string>& var, ColumnKind kind) {
      if (!var || row_.bound_cell(*var) != nullptr) return;
      if (std::ranges::any_of(b.columns, [&](const Capture& c) { return *c.name == *var; })) return;
      b.columns.push_back(Capture{&*var, kind, std::nullopt, std::vector<std::uint64_t>(kBatchRows)});
    };
    capture(pattern_.start.var, ColumnKind::Nodes);
    for (std::size_t i = 0; i < pattern_.steps.size(); ++i) {
      const auto& [rel, node] = pattern_.steps[i];
      const std::size_t before = b.columns.size();
      capture(rel.var, ColumnKind::Rels);
      if (b.columns.size() > before) b.rel_column = b.columns.size() - 1;
      capture(node.var, ColumnKind::Nodes);
      if (b.columns.size() > before + (b.rel_column ? 1 : 0)) b.node_column = b.columns.size() - 1;
      if (i + 1 < pattern_.steps.size()) {
        b.rel_column.reset();
        b.node_column.reset();
      }
    }
    // The last step goes straight into the columns when its matches are its
    // relationships of the types: nothing to test on the relationship or the
    // far node, whose variables (if any) the step binds afresh.
    if (!pattern_.steps.empty() && options_.count_matches == nullptr) {
      const auto& [rel, node] = pattern_.steps.back();
      b.direct = !rel.length && !rel.quantified && rel.props.empty() && node.labels.empty() && node.props.empty() &&
                 (!rel.var || b.rel_column) && (!node.var || b.node_column);
    }
    b.prefix = b.columns.size() - (b.rel_column ? 1 : 0) - (b.node_column ? 1 : 0);
    b.prefix_ids.resize(b.prefix);
    batches_.emplace(std::move(b));
  }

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
  Result<> run(std::span<const NodeId> anchors) {
    Result<> searched = search(anchors);
    if (batches_) QDB_TRY(flush_batch());
    return searched;
  }

 private:
  Result<> search(std::span<const NodeId> anchors) {
    if (batches_ && bulk_possible()) return search_in_bulk(anchors);
    const bool profiling = profiling_active();
    // The lists of the anchors a few ahead start loading while this one is
    // expanded: one anchor's lists are mostly one cache miss.
    constexpr std::size_t kAhead = 8;
    const bool steps = !pattern_.steps.empty();
    for (std::size_t a = 0; a < anchors.size(); ++a) {
      const NodeId n = anchors[a];
      if (steps && a + kAhead < anchors.size()) view_.prefetch_steps(anchors[a + kAhead]);
      QDB_TRY(poll_query_control());
      if (profiling) profile_count_candidate();
      if (!QDB_TRY(node_matches(n, pattern_.start, start_labels_scanned_))) continue;
      const TempBinding bound = bind_start(n);
      if (start_filter_ != nullptr) {
        auto holds = evaluate_expr(view_, *start_filter_, row_, params_);
        if (holds && !is_true(*holds)) continue;
      }
      path_.clear();
      if (pattern_.path_var) path_.push_back(QDB_TRY(node_to_map(view_, n)));
      QDB_TRY(expand(0, n));
      if (stopped_) break;
    }
    return {};
  }

 public:
  // shortestPath and allShortestPaths of a one-step pattern: per start, a
  // breadth-first search grown level by level as the targets ask for it,
  // recording each node's first depth and its predecessors there; the paths
  // are read off that layered graph in the order a level-by-level frontier of
  // paths would list them. Below the minimum length a node may sit on several
  // levels, so paths of those levels are checked for repeated nodes.
  Result<> run_shortest(std::span<const NodeId> starts, const Expr* planning) {
    const NodePattern& np = pattern_.steps.front().second;
    for (NodeId s : starts) {
      QDB_TRY(poll_query_control());
      if (!QDB_TRY(node_matches(s, pattern_.start))) continue;
      const TempBinding bound = bind_start(s);
      const std::vector<NodeId> targets = QDB_TRY(seek_anchor_nodes(view_, np, params_, row_, planning, nullptr));
      // One shortest path from the first length on needs no layered graph:
      // the breadth-first tree of first arrivals gives the same path.
      const bool tree = !*pattern_.shortest && min_length() == 1 && used_.size() == 0;
      std::optional<Layers> layers;
      if (tree) {
        bfs_.restart(s);
      } else {
        layers.emplace(s);
      }
      for (NodeId t : targets) {
        QDB_TRY(poll_query_control());
        if (!QDB_TRY(node_matches(t, np))) continue;
        QDB_TRY(tree ? shortest_in_tree(t) : shortest_to(*layers, t));
        if (stopped_) return {};
      }
    }
    return {};
  }

 private:
  // The layered graph in flat lists: a state's outgoing edges are one run
  // of `edges` (a level is built state by state), its predecessors a chain
  // through `prev_links`, and a node's states a chain through `same_node`.
  struct Layers {
    static constexpr std::uint32_t kNone = UINT32_MAX;
    struct State {
      NodeId node;
      std::uint64_t depth;
      std::uint32_t next_begin = 0;  // in adjacency order
      std::uint32_t next_end = 0;
      std::uint32_t prev_head = kNone;
      std::uint32_t same_node = kNone;
    };
    struct PrevLink {
      std::uint32_t state;
      std::uint32_t next;
    };
    explicit Layers(NodeId s) : start(s) {
      states.push_back(State{s, 0});
      level.push_back(0);
      of_node.emplace(s.value, 0);
    }
    std::uint32_t add_state(NodeId n, std::uint64_t d) {
      const auto v = static_cast<std::uint32_t>(states.size());
      State st{n, d};
      auto [at, fresh] = of_node.emplace(n.value, v);
      if (!fresh) {
        st.same_node = *at;
        *at = v;
      }
      states.push_back(st);
      return v;
    }
    void add_prev(std::uint32_t v, std::uint32_t u) {
      prev_links.push_back(PrevLink{u, states[v].prev_head});
      states[v].prev_head = static_cast<std::uint32_t>(prev_links.size() - 1);
    }
    NodeId start;
    std::vector<State> states;
    std::vector<std::pair<RelId, std::uint32_t>> edges;
    std::vector<PrevLink> prev_links;
    std::vector<std::uint32_t> level;  // the states of the deepest level built
    std::uint64_t depth = 0;
    // Each node's latest state: several only on the levels below the
    // minimum; from the minimum on a node is kept at its first depth only.
    NodeStateMap of_node;
    std::vector<std::uint32_t> mark;
    std::uint32_t stamp = 0;
    std::vector<RelStep> rels;  // one node's relationships, reused
  };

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
  Result<bool> grow_tree(NodeId target, std::uint64_t max) {
    QDB_TRY(check_query_control());
    if (bfs_.next == bfs_.level_end) {
      // The level is done; the one it reached is next.
      if (bfs_.reached.size() == bfs_.level_end) return false;
      bfs_.level_end = bfs_.reached.size();
      ++bfs_.depth;
    }
    if (bfs_.depth >= max) return false;
    const RelPattern& rp = pattern_.steps.front().first;
    // A block of the level's nodes at a time: their steps are read
    // together, and the mark of a step's far end is asked for a few steps
    // before it is tested, so the cache misses of scattered nodes overlap.
    constexpr std::size_t kBlock = 256;
    constexpr std::size_t kAhead = 16;
    const std::size_t first = bfs_.next;
    bfs_.block.clear();
    for (std::size_t u = first; u < std::min(bfs_.level_end, first + kBlock); ++u) {
      bfs_.block.push_back(bfs_.reached[u].node);
    }
    if (rp.props.empty()) return grow_tree_typed(first, target);
    // Steps read before a failure are taken first, as one node at a time
    // would take them.
    const Result<> read = view_.node_steps_of(bfs_.block, rp.dir, bfs_.rels, bfs_.ends);
    bfs_.far.clear();
    for (std::size_t k = 0, at = 0; k < bfs_.ends.size(); ++k) {
      for (; at < bfs_.ends[k]; ++at) bfs_.far.push_back(other_end(bfs_.rels[at].rec, rp.dir, bfs_.block[k]));
    }
    for (std::size_t k = 0, at = 0; k < bfs_.ends.size(); ++k) {
      const std::size_t u = first + k;
      for (; at < bfs_.ends[k]; ++at) {
        if (at + kAhead < bfs_.far.size()) bfs_.prefetch(bfs_.far[at + kAhead]);
        const RelStep& st = bfs_.rels[at];
        const NodeId n = bfs_.far[at];
        if (bfs_.find(n) != BfsTree::kNone) continue;
        if (!QDB_TRY(rel_matches(0, st.rel, st.rec, false))) continue;
        if (bfs_.reached.size() >= BfsTree::kNone) {
          return Unexpected(EngineError::query("shortest path search too large"));
        }
        bfs_.at(n) = static_cast<std::uint32_t>(bfs_.reached.size());
        bfs_.reached.push_back(BfsTree::Reached{n, st.rel, static_cast<std::uint32_t>(u)});
      }
      bfs_.next = u + 1;
      QDB_TRY(poll_query_control());
      if (bfs_.find(target) != BfsTree::kNone) return true;
    }
    QDB_TRY(read);
    return true;
  }

  // grow_tree's block when a step is tested for its type alone: the steps
  // of the types come with their far ends, read a block at a time. A
  // self-loop's far end is its node, reached already, so the one listing
  // of it that an undirected walk takes changes nothing.
  Result<bool> grow_tree_typed(std::size_t first, NodeId target) {
    const RelPattern& rp = pattern_.steps.front().first;
    const StepTypes& types = types_.front();
    constexpr std::size_t kAhead = 16;
    TypedSteps& steps = bfs_.steps;
    steps.clear();
    steps.want_starts = true;
    steps.want_rels = true;
    const Result<> read =
        !types.any && types.ids.empty() ? Result<>() : view_.typed_steps_of(bfs_.block, rp.dir, types.ids, steps);
    // The steps come node by node, in the block's order; each node ends
    // once the next step's start is another one.
    std::size_t k = 0;
    const auto end_node = [&]() -> Result<bool> {
      bfs_.next = first + ++k;
      QDB_TRY(poll_query_control());
      return bfs_.find(target) != BfsTree::kNone;
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
      while (bfs_.block[k].value != steps.starts[i]) {
        if (QDB_TRY(end_node())) return true;
      }
      if (i + kAhead < steps.size()) bfs_.prefetch(NodeId(steps.ends[i + kAhead]));
      const NodeId n(steps.ends[i]);
      if (bfs_.find(n) != BfsTree::kNone) continue;
      if (bfs_.reached.size() >= BfsTree::kNone) return Unexpected(EngineError::query("shortest path search too large"));
      bfs_.at(n) = static_cast<std::uint32_t>(bfs_.reached.size());
      bfs_.reached.push_back(BfsTree::Reached{n, RelId(steps.rels[i]), static_cast<std::uint32_t>(first + k)});
    }
    QDB_TRY(read);
    while (k < bfs_.block.size()) {
      if (QDB_TRY(end_node())) return true;
    }
    return true;
  }

  Result<> shortest_in_tree(NodeId t) {
    const StepTypes& types = types_.front();
    if (!types.any && types.ids.empty()) return {};
    // The start is at depth 0, below the least length: never a target.
    if (t == bfs_.reached.front().node) return {};
    const std::uint64_t max = max_length();
    while (bfs_.find(t) == BfsTree::kNone) {
      if (!QDB_TRY(grow_tree(t, max))) break;
    }
    std::uint32_t v = bfs_.find(t);
    if (v == BfsTree::kNone) return {};
    std::vector<RelId> rels;
    std::vector<NodeId> nodes;
    for (; v != 0; v = bfs_.reached[v].from) {
      rels.push_back(bfs_.reached[v].via);
      nodes.push_back(bfs_.reached[v].node);
    }
    std::ranges::reverse(rels);
    std::ranges::reverse(nodes);
    return emit_shortest(bfs_.reached.front().node, rels, nodes);
  }

  std::uint64_t min_length() const {
    const RelPattern& rp = pattern_.steps.front().first;
    return rp.length ? rp.length->min.value_or(1) : 1;
  }
  std::uint64_t max_length() const {
    const RelPattern& rp = pattern_.steps.front().first;
    return rp.length ? rp.length->max.value_or(4294967295U) : 1;
  }

  static std::optional<std::uint32_t> settled_state(const Layers& l, NodeId n, std::uint64_t min) {
    const std::uint32_t* head = l.of_node.find(n.value);
    if (head == nullptr) return std::nullopt;
    for (std::uint32_t st = *head; st != Layers::kNone; st = l.states[st].same_node) {
      if (l.states[st].depth >= min) return st;
    }
    return std::nullopt;
  }

  // Builds the level below the deepest; false when it is empty.
  Result<bool> grow(Layers& l, std::uint64_t min) {
    QDB_TRY(check_query_control());
    const RelPattern& rp = pattern_.steps.front().first;
    const std::uint64_t d = l.depth + 1;
    std::vector<std::uint32_t> next_level;
    for (std::uint32_t u : l.level) {
      const NodeId at = l.states[u].node;
      if (l.edges.size() >= UINT32_MAX - 1) return Unexpected(EngineError::query("shortest path search too large"));
      l.states[u].next_begin = static_cast<std::uint32_t>(l.edges.size());
      QDB_TRY(view_.node_steps_into(at, rp.dir, l.rels));
      for (const RelStep& st : l.rels) {
        QDB_TRY(poll_query_control());
        const RelId r = st.rel;
        if (used_.contains(r)) continue;
        // A path never revisits a node: self-loops and the start are out.
        if (st.rec.source == st.rec.target) continue;
        if (!QDB_TRY(rel_matches(0, r, st.rec, false))) continue;
        const NodeId n = other_end(st.rec, rp.dir, at);
        if (n == l.start) continue;
        // A node's latest state is the one on this level when it has one.
        std::uint32_t v;
        if (const std::uint32_t* head = l.of_node.find(n.value); head != nullptr && l.states[*head].depth == d) {
          v = *head;
        } else {
          if (d >= min && settled_state(l, n, min)) continue;
          if (l.states.size() >= UINT32_MAX) return Unexpected(EngineError::query("shortest path search too large"));
          v = l.add_state(n, d);
          next_level.push_back(v);
        }
        l.edges.emplace_back(r, v);
        l.add_prev(v, u);
      }
      l.states[u].next_end = static_cast<std::uint32_t>(l.edges.size());
    }
    l.level = std::move(next_level);
    l.depth = d;
    return !l.level.empty();
  }

  Result<> shortest_to(Layers& l, NodeId t) {
    const std::uint64_t min = min_length();
    const std::uint64_t max = max_length();
    const StepTypes& types = types_.front();
    if (!types.any && types.ids.empty()) return {};
    std::optional<std::uint32_t> target = settled_state(l, t, min);
    while (!target && l.depth < max && !l.level.empty()) {
      if (!QDB_TRY(grow(l, min))) break;
      target = settled_state(l, t, min);
    }
    if (!target) return {};
    // Mark the states that lead to the target.
    if (l.mark.size() < l.states.size()) l.mark.resize(l.states.size(), 0);
    const std::uint32_t stamp = ++l.stamp;
    std::vector<std::uint32_t> todo{*target};
    l.mark[*target] = stamp;
    while (!todo.empty()) {
      const std::uint32_t v = todo.back();
      todo.pop_back();
      for (std::uint32_t link = l.states[v].prev_head; link != Layers::kNone; link = l.prev_links[link].next) {
        const std::uint32_t u = l.prev_links[link].state;
        if (l.mark[u] != stamp) {
          l.mark[u] = stamp;
          todo.push_back(u);
        }
      }
    }
    // Depth first from the start over the marked states, with an explicit
    // stack: paths may be as long as the graph.
    const bool all = *pattern_.shortest;
    const bool may_repeat = min >= 2;
    std::vector<std::pair<std::uint32_t, std::size_t>> stack{{0, 0}};
    std::vector<RelId> rels;
    std::vector<NodeId> nodes;
    std::unordered_set<std::uint64_t> on_path;
    if (may_repeat) on_path.insert(l.start.value);
    while (!stack.empty() && !stopped_) {
      auto& [st, i] = stack.back();
      if (st == *target) {
        QDB_TRY(emit_shortest(l.start, rels, nodes));
        if (!all) return {};
      } else {
        const std::span<const std::pair<RelId, std::uint32_t>> next(
            l.edges.data() + l.states[st].next_begin, l.states[st].next_end - l.states[st].next_begin);
        while (i < next.size() && (l.mark[next[i].second] != stamp ||
                                   (may_repeat && on_path.contains(l.states[next[i].second].node.value)))) {
          ++i;
        }
        if (i < next.size()) {
          const auto [r, v] = next[i++];
          rels.push_back(r);
          nodes.push_back(l.states[v].node);
          if (may_repeat) on_path.insert(l.states[v].node.value);
          stack.emplace_back(v, 0);
          continue;
        }
      }
      stack.pop_back();
      if (!rels.empty()) {
        if (may_repeat) on_path.erase(nodes.back().value);
        rels.pop_back();
        nodes.pop_back();
      }
    }
    return {};
  }

  Result<> emit_shortest(NodeId s, const std::vector<RelId>& rels, const std::vector<NodeId>& nodes) {
    QDB_TRY(poll_query_control());
    const auto& [rp, np] = pattern_.steps.front();
    const NodeId end = nodes.empty() ? s : nodes.back();
    std::optional<TempBinding> rel_bound;
    if (rp.var) {
      std::vector<Value> maps;
      maps.reserve(rels.size());
      for (RelId r : rels) maps.push_back(QDB_TRY(rel_to_map(view_, r)));
      if (const RowValue* cell = row_.bound_cell(*rp.var); cell != nullptr && !element_lists_equal(*cell, maps)) {
        return {};
      }
      rel_bound.emplace(row_, rp.var, RowValue(Value::list(std::move(maps))));
    }
    const TempBinding node_bound(row_, np.var, RowValue::node(end));
    std::optional<Row> with_path;
    if (pattern_.path_var) {
      std::vector<Value> path;
      path.reserve(2 * rels.size() + 1);
      path.push_back(QDB_TRY(node_to_map(view_, s)));
      for (std::size_t i = 0; i < rels.size(); ++i) {
        path.push_back(QDB_TRY(rel_to_map(view_, rels[i])));
        path.push_back(QDB_TRY(node_to_map(view_, nodes[i])));
      }
      const RowValue* cell = row_.bound_cell(*pattern_.path_var);
      if (cell != nullptr && !element_lists_equal(*cell, path)) return {};
      with_path = row_;
      if (cell == nullptr) with_path->bind_str(*pattern_.path_var, Value::list(std::move(path)));
    }
    for (RelId r : rels) used_.push(r);
    auto done = emit_match(with_path ? *with_path : row_);
    for (std::size_t i = 0; i < rels.size(); ++i) used_.pop();
    return done;
  }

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
  bool counts_by_type(std::size_t step) {
    const auto& [rp, np] = pattern_.steps[step];
    if (rp.dir == Direction::Undirected || !rp.props.empty() || used_.size() != 0) return false;
    if (!np.labels.empty() || !np.props.empty()) return false;
    if (rp.var && bound(*rp.var) != nullptr) return false;
    return !np.var || bound(*np.var) == nullptr;
  }

  Result<> expand(std::size_t step, NodeId at) {
    if (step == pattern_.steps.size()) return complete();
    const auto& [rp, np] = pattern_.steps[step];
    if (rp.quantified) return expand_group(step, at);
    if (rp.length) return expand_variable_length(step, at);
    if (batches_ && batches_->direct && step + 1 == pattern_.steps.size()) return expand_into_batch(step, at);
    // Only counted, a match of the last step needs none of its bindings.
    const bool count_here = options_.count_matches != nullptr && step + 1 == pattern_.steps.size();
    if (count_here && counts_by_type(step)) {
      const StepTypes& types = types_[step];
      if (types.any || !types.ids.empty()) {
        *options_.count_matches += QDB_TRY(view_.count_node_steps(at, rp.dir, types.ids));
      }
      return {};
    }
    // One list per step, kept across the nodes the step is taken from.
    std::vector<RelStep>& rels = rel_lists_[step];
    QDB_TRY(view_.node_steps_into(at, rp.dir, rels));
    for (std::size_t i = 0; i < rels.size(); ++i) {
      const RelId r = rels[i].rel;
      const RelRecord& rec = rels[i].rec;
      QDB_TRY(poll_query_control());
      if (used_.contains(r)) continue;
      if (repeated_self_loop(rp.dir, rels, i)) continue;
      if (!QDB_TRY(rel_matches(step, r, rec, true))) continue;
      const NodeId other = other_end(rec, rp.dir, at);
      if (!QDB_TRY(node_matches(other, np))) continue;
      if (count_here) {
        ++*options_.count_matches;
        continue;
      }
      const TempBinding rel_bound = bind(rp.var, RowValue::rel(r));
      const TempBinding node_bound = bind(np.var, RowValue::node(other));
      used_.push(r);
      if (pattern_.path_var) {
        path_.push_back(QDB_TRY(rel_to_map(view_, r)));
        path_.push_back(QDB_TRY(node_to_map(view_, other)));
      }
      auto r_expand = expand(step + 1, other);
      used_.pop();
      if (pattern_.path_var) path_.resize(path_.size() - 2);
      QDB_TRY(std::move(r_expand));
      if (stopped_) break;
    }
    return {};
  }

  // One way of the walk, ending at `end` after the relationships of `hops`.
  Result<> continue_after_walk(std::size_t step, NodeId end, const std::vector<RelId>& hops,
                               const std::vector<NodeId>& nodes) {
    const auto& [rp, np] = pattern_.steps[step];
    if (!QDB_TRY(node_matches(end, np))) return {};
    std::optional<TempBinding> rel_bound;
    if (rp.var) {
      std::vector<Value> rels;
      rels.reserve(hops.size());
      for (RelId r : hops) rels.push_back(QDB_TRY(rel_to_map(view_, r)));
      if (const RowValue* cell = bound(*rp.var); cell != nullptr && !element_lists_equal(*cell, rels)) {
        return {};
      }
      rel_bound.emplace(row_, rp.var, RowValue(Value::list(std::move(rels))));
    }
    const TempBinding node_bound = bind(np.var, RowValue::node(end));
    const std::size_t path_len = path_.size();
    if (pattern_.path_var) {
      for (std::size_t i = 0; i < hops.size(); ++i) {
        path_.push_back(QDB_TRY(rel_to_map(view_, hops[i])));
        path_.push_back(QDB_TRY(node_to_map(view_, nodes[i])));
      }
    }
    auto r = expand(step + 1, end);
    path_.resize(path_len);
    return r;
  }

  // The walks of *min..max from `at`, depth first with an explicit stack;
  // each relationship at most once per match.
  Result<> expand_variable_length(std::size_t step, NodeId at) {
    const RelPattern& rp = pattern_.steps[step].first;
    const std::uint64_t min = rp.length->min.value_or(1);
    const std::uint64_t max = rp.length->max ? *rp.length->max : UINT64_MAX;
    // An empty range (*2..1, *..0) matches no walk.
    if (min > max) return {};
    if (options_.distinct_ends && pattern_.steps.size() == 1 && !rp.var && !pattern_.path_var && !rp.where_ &&
        rp.dir != Direction::Undirected && min <= 1 && used_.size() == 0 && !end_is_ordered()) {
      return reach_var_length(step, at, min, max);
    }
    std::vector<RelId> hops;
    std::vector<NodeId> nodes;
    if (min == 0) {
      QDB_TRY(continue_after_walk(step, at, hops, nodes));
      if (stopped_ || max == 0) return {};
    }
    // A frame per depth, its relationship list kept for the next walk that
    // reaches the depth; the lists of this step are the step's own.
    struct Frame {
      NodeId node;
      std::size_t next = 0;
    };
    std::vector<std::vector<RelStep>>& lists = var_lists_[step];
    std::vector<Frame> stack;
    const auto enter = [&](NodeId n) -> Result<> {
      if (lists.size() <= stack.size()) lists.emplace_back();
      QDB_TRY(view_.node_steps_into(n, rp.dir, lists[stack.size()]));
      stack.push_back(Frame{n, 0});
      return {};
    };
    QDB_TRY(enter(at));
    while (!stack.empty() && !stopped_) {
      QDB_TRY(poll_query_control());
      Frame& f = stack.back();
      const std::vector<RelStep>& frame_rels = lists[stack.size() - 1];
      if (f.next == frame_rels.size()) {
        stack.pop_back();
        if (!hops.empty()) {
          used_.pop();
          hops.pop_back();
          nodes.pop_back();
        }
        continue;
      }
      const std::size_t i = f.next++;
      const RelId r = frame_rels[i].rel;
      if (used_.contains(r)) continue;
      if (repeated_self_loop(rp.dir, frame_rels, i)) continue;
      if (!QDB_TRY(rel_matches(step, r, frame_rels[i].rec, false))) continue;
      const NodeId other = other_end(frame_rels[i].rec, rp.dir, f.node);
      used_.push(r);
      hops.push_back(r);
      nodes.push_back(other);
      if (hops.size() >= min) QDB_TRY(continue_after_walk(step, other, hops, nodes));
      if (hops.size() < max && !stopped_) {
        QDB_TRY(enter(other));
      } else {
        used_.pop();
        hops.pop_back();
        nodes.pop_back();
      }
    }
    return {};
  }

  bool end_is_ordered() const {
    const std::optional<std::string>& end = pattern_.steps.back().second.var;
    return end && options_.ordered != nullptr && std::ranges::find(*options_.ordered, *end) != options_.ordered->end();
  }

  // Each end node of the step's walks from `at` once, breadth first. A node
  // other than `at` reached by a walk is reached by a shortest one, a path;
  // `at` itself, past *0, by a shortest directed cycle: trails both, so the
  // walks the trail rule allows reach the same nodes.
  Result<> reach_var_length(std::size_t step, NodeId at, std::uint64_t min, std::uint64_t max) {
    const RelPattern& rp = pattern_.steps[step].first;
    const std::vector<RelId> no_hops;
    const std::vector<NodeId> no_nodes;
    DenseIdSet seen;
    if (min == 0) {
      seen.insert(at.value);
      QDB_TRY(continue_after_walk(step, at, no_hops, no_nodes));
    }
    std::vector<NodeId> level{at};
    std::vector<NodeId> next;
    std::vector<RelStep>& rels = rel_lists_[step];
    for (std::uint64_t depth = 1; depth <= max && !level.empty() && !stopped_; ++depth) {
      QDB_TRY(check_query_control());
      next.clear();
      for (NodeId u : level) {
        QDB_TRY(view_.node_steps_into(u, rp.dir, rels));
        for (const RelStep& st : rels) {
          QDB_TRY(poll_query_control());
          if (!QDB_TRY(rel_matches(step, st.rel, st.rec, false))) continue;
          const NodeId v = other_end(st.rec, rp.dir, u);
          if (!seen.insert(v.value)) continue;
          next.push_back(v);
          QDB_TRY(continue_after_walk(step, v, no_hops, no_nodes));
          if (stopped_) return {};
        }
      }
      std::swap(level, next);
    }
    return {};
  }

  Result<> expand_group(std::size_t step, NodeId at) {
    const QuantifiedPath& group = **pattern_.steps[step].first.quantified;
    const std::vector<std::string> names = quantified_group_slots(group);
    for (const std::string& n : names) {
      if (is_group_variable(n) && row_.bound_cell(n) != nullptr) {
        return Unexpected(
            query_error("variable `{}` is already bound outside the quantified path pattern that declares it", n));
      }
    }
    // Per element position, the element maps of the repetitions so far: the
    // lists the group variables are bound to, grown and cut as the walk goes.
    std::vector<std::vector<Value>> lists(names.size());
    return expand_quantified(step, group, names, at, 0, lists);
  }

  Result<> expand_quantified(std::size_t step, const QuantifiedPath& group, const std::vector<std::string>& names,
                             NodeId at, std::size_t count, std::vector<std::vector<Value>>& lists) {
    QDB_TRY(poll_query_control());
    const NodePattern& after = pattern_.steps[step].second;
    if (count >= group.min && QDB_TRY(node_matches(at, after))) {
      std::vector<std::unique_ptr<TempBinding>> bound;
      for (std::size_t pos = 0; pos < names.size(); ++pos) {
        const std::string& n = names[pos];
        if (!is_group_variable(n) || row_.bound_cell(n) != nullptr) continue;
        bound.push_back(std::make_unique<TempBinding>(row_, &n, RowValue(Value::list(lists[pos]))));
      }
      const TempBinding node_bound(row_, after.var, RowValue::node(at));
      QDB_TRY(expand(step + 1, at));
      while (!bound.empty()) bound.pop_back();
      if (stopped_) return {};
    }
    if (group.max && count >= *group.max) return {};
    if (count >= kMaxRepetitions) {
      return Unexpected(query_error("a quantified path pattern repeated more than {} times; give it an upper bound",
                                    kMaxRepetitions));
    }
    struct Repetition {
      Row row;
      std::vector<RelId> rels;
    };
    std::vector<Repetition> found;
    const std::size_t used_before = used_.size();
    auto collect = [&](const Row& m, const UsedRels& u) -> Result<bool> {
      found.push_back(Repetition{m, std::vector<RelId>(u.ids().begin() + used_before, u.ids().end())});
      return true;
    };
    const NodeId anchor[] = {at};
    QDB_TRY(Matcher(view_, group.pattern, params_, row_, used_, collect).run(anchor));
    for (const Repetition& r : found) {
      if (!QDB_TRY(check_pattern_predicates(view_, group.pattern, r.row, params_))) continue;
      if (group.where_ && !is_true(QDB_TRY(evaluate_expr(view_, **group.where_, r.row, params_)))) continue;
      std::vector<RowValue> elements;
      for (const std::string& n : names) {
        const RowValue* c = n.empty() ? nullptr : r.row.bound_cell(n);
        if (c == nullptr) return Unexpected(EngineError::query("a quantified path element was not bound"));
        elements.push_back(*c);
      }
      if (elements.empty() || !elements.back().is_node()) {
        return Unexpected(EngineError::query("a quantified path must end on a node"));
      }
      const std::size_t path_len = path_.size();
      for (RelId rel : r.rels) used_.push(rel);
      if (pattern_.path_var) {
        for (std::size_t i = 1; i < elements.size(); ++i) path_.push_back(QDB_TRY(element_to_map(view_, elements[i])));
      }
      for (std::size_t pos = 0; pos < names.size(); ++pos) {
        if (!is_group_variable(names[pos])) continue;
        lists[pos].push_back(QDB_TRY(element_to_map(view_, elements[pos])));
      }
      auto next = expand_quantified(step, group, names, elements.back().node_id(), count + 1, lists);
      for (std::size_t pos = 0; pos < names.size(); ++pos) {
        if (is_group_variable(names[pos])) lists[pos].pop_back();
      }
      path_.resize(path_len);
      for (std::size_t i = 0; i < r.rels.size(); ++i) used_.pop();
      QDB_TRY(std::move(next));
      if (stopped_) return {};
    }
    return {};
  }

  Result<> complete() {
    if (options_.count_matches != nullptr) {
      ++*options_.count_matches;
      return {};
    }
    if (batches_) return capture_match();
    if (!pattern_.path_var) return emit_match(row_);
    Row with_path = row_;
    with_path.bind_str(*pattern_.path_var, Value::list(path_));
    return emit_match(with_path);
  }

  Result<> emit_match(const Row& match) {
    if (!QDB_TRY(emit_(match, used_))) stopped_ = true;
    return {};
  }

  // Whether the matches from an anchor are its steps of the types and
  // nothing more: one direct step (deliver_batches) from a start with no
  // test of its own (no properties, its labels those of the scan that found
  // the anchors, its variable bound afresh).
  bool bulk_possible() const {
    const Batches& b = *batches_;
    const NodePattern& start = pattern_.start;
    if (pattern_.steps.size() != 1 || !b.direct || start_filter_ != nullptr || used_.size() != 0) return false;
    if (!start.props.empty() || (!start.labels.empty() && !start_labels_scanned_)) return false;
    return !start.var || (b.prefix == 1 && *b.columns.front().name == *start.var);
  }

  // The matches of every anchor as batches, in the order search and
  // expand_into_batch would put them in the batch's columns: the anchors'
  // steps are read a block at a time, and their lists are the columns.
  Result<> search_in_bulk(std::span<const NodeId> anchors) {
    const RelPattern& rp = pattern_.steps.front().first;
    const StepTypes& types = types_.front();
    if (!types.any && types.ids.empty()) return {};
    const bool profiling = profiling_active();
    Batches& b = *batches_;
    b.steps.want_starts = b.prefix == 1;
    b.steps.want_rels = b.rel_column.has_value();
    constexpr std::size_t kBlock = 256;
    for (std::size_t first = 0; first < anchors.size() && !stopped_; first += kBlock) {
      QDB_TRY(poll_query_control());
      const std::span<const NodeId> block = anchors.subspan(first, std::min(kBlock, anchors.size() - first));
      if (profiling) {
        for (std::size_t i = 0; i < block.size(); ++i) profile_count_candidate();
      }
      b.steps.clear();
      // The steps read before a failure go on first, as one anchor at a
      // time would have delivered them.
      const Result<> read = view_.typed_steps_of(block, rp.dir, types.ids, b.steps);
      for (std::size_t at = 0; at < b.steps.size() && !stopped_; at += kBatchRows) {
        const std::size_t n = std::min(kBatchRows, b.steps.size() - at);
        RowBatch batch(b.base, n);
        const auto add = [&](const Capture& c, const std::vector<std::uint64_t>& ids) {
          BatchColumn column;
          column.name = *c.name;
          column.kind = c.kind;
          column.ids = std::span<const std::uint64_t>(ids).subspan(at, n);
          batch.add(column);
        };
        if (b.prefix == 1) add(b.columns.front(), b.steps.starts);
        if (b.rel_column) add(b.columns[*b.rel_column], b.steps.rels);
        if (b.node_column) add(b.columns[*b.node_column], b.steps.ends);
        if (!QDB_TRY(b.sink(batch))) stopped_ = true;
      }
      QDB_TRY(read);
    }
    return {};
  }

  // The last step's matches from `at` into the batch's columns, as
  // expand and capture_match would put them there one by one.
  Result<> expand_into_batch(std::size_t step, NodeId at) {
    const RelPattern& rp = pattern_.steps[step].first;
    const StepTypes& types = types_[step];
    if (!types.any && types.ids.empty()) return {};
    std::vector<RelStep>& rels = rel_lists_[step];
    QDB_TRY(view_.node_steps_into(at, rp.dir, rels));
    Batches& b = *batches_;
    for (std::size_t c = 0; c < b.prefix; ++c) {
      Capture& cap = b.columns[c];
      if (!cap.at) cap.at = row_.layout()->find(*cap.name);
      const RowValue& cell = *row_.cell(*cap.at);
      b.prefix_ids[c] = cap.kind == ColumnKind::Nodes ? cell.node_id().value : cell.rel_id().value;
    }
    std::uint64_t* rel_ids = b.rel_column ? b.columns[*b.rel_column].ids.data() : nullptr;
    std::uint64_t* node_ids = b.node_column ? b.columns[*b.node_column].ids.data() : nullptr;
    for (std::size_t i = 0; i < rels.size(); ++i) {
      if (i % kBatchRows == 0) QDB_TRY(poll_query_control());
      const RelStep& st = rels[i];
      if (!types.allows(st.rec.type)) continue;
      if (used_.size() != 0 && used_.contains(st.rel)) continue;
      if (repeated_self_loop(rp.dir, rels, i)) continue;
      for (std::size_t c = 0; c < b.prefix; ++c) b.columns[c].ids[b.rows] = b.prefix_ids[c];
      if (rel_ids != nullptr) rel_ids[b.rows] = st.rel.value;
      if (node_ids != nullptr) node_ids[b.rows] = other_end(st.rec, rp.dir, at).value;
      if (++b.rows == kBatchRows) {
        QDB_TRY(flush_batch());
        if (stopped_) return {};
      }
    }
    return {};
  }

  // The match's elements into the batch's columns.
  Result<> capture_match() {
    Batches& b = *batches_;
    for (Capture& c : b.columns) {
      if (!c.at) c.at = row_.layout()->find(*c.name);
      const RowValue& cell = *row_.cell(*c.at);
      c.ids[b.rows] = c.kind == ColumnKind::Nodes ? cell.node_id().value : cell.rel_id().value;
    }
    if (++b.rows == kBatchRows) return flush_batch();
    return {};
  }

  Result<> flush_batch() {
    Batches& b = *batches_;
    if (b.rows == 0) return {};
    RowBatch batch(b.base, b.rows);
    for (const Capture& c : b.columns) {
      BatchColumn column;
      column.name = *c.name;
      column.kind = c.kind;
      column.ids = std::span<const std::uint64_t>(c.ids).first(b.rows);
      batch.add(column);
    }
    const bool go = QDB_TRY(b.sink(batch));
    b.rows = 0;
    if (!go) stopped_ = true;
    return {};
  }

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

// The name an unnamed anchoring relationship is bound under while matching.
const std::string kAnchorRelName = "\x01anchor";

struct Anchored {
  std::optional<Pattern> reversed;
  std::vector<NodeId> anchors;
  // With a relationship index anchor: one run per relationship, its first
  // step's relationship bound to it under `rel_var`.
  std::optional<std::vector<RelId>> rels;
  std::string rel_var;
  std::optional<LabelId> scanned_label;  // as in PatternAnchors
  std::shared_ptr<const LabelScanRanges> ranges;  // as in PatternAnchors
};

Result<Anchored> anchor_pattern(const TxView& view, const Pattern& pattern, const Params& params, const Row& row,
                                const Expr* planning, bool by_range = false) {
  Anchored a;
  if (std::optional<RelAnchor> ra = plan_rel_index_anchor(view, pattern, &params, row, planning)) {
    Pattern p = ra->reverse ? reverse_pattern(pattern) : pattern;
    RelPattern& first = p.steps.front().first;
    if (!first.var) first.var = kAnchorRelName;
    a.rel_var = *first.var;
    a.reversed = std::move(p);
    a.rels = std::move(ra->rels);
    return a;
  }
  AnchorChoice choice = choose_pattern_anchor(view, pattern, row, planning, &params);
  if (choice.reverse) {
    a.reversed = reverse_pattern(pattern);
    a.anchors = QDB_TRY(seek_anchor_nodes(view, a.reversed->start, params, row, planning,
                                          choice.plan ? &*choice.plan : nullptr, &a.scanned_label));
  } else {
    a.anchors = QDB_TRY(seek_anchor_nodes(view, pattern.start, params, row, planning,
                                          choice.plan ? &*choice.plan : nullptr, &a.scanned_label,
                                          by_range ? &a.ranges : nullptr));
  }
  return a;
}

}  // namespace

namespace {

// The planning predicate when it reads nothing of a match but its start
// node and what the row binds already: it then has one value for every
// match from an anchor, and the callers keep only matches for which it is
// true. None for an expression holding what the analysis does not look
// into (subqueries, pattern expressions).
const Expr* start_filter(const Expr* planning, const Pattern& p, const Row& row) {
  if (planning == nullptr || !p.start.var || expr_mentions_variable(*planning, "\x01")) return nullptr;
  std::vector<std::string> scope{*p.start.var};
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row.cell(i)) scope.emplace_back(row.layout()->name(i));
  }
  return first_unbound_variable(*planning, scope) ? nullptr : planning;
}

// Runs the matcher over the anchors; for a relationship anchor once per
// relationship, from its end on the pattern's first node.
Result<> run_anchored(const TxView& view, const Anchored& a, const Pattern& p, const Params& params, const Row& row,
                      const Expr* planning, const UsedRels& used, UsedMatchCallback sink, MatchOptions options) {
  if (!a.rels) {
    Matcher m(view, p, params, row, used, sink);
    m.set_options(options);
    m.filter_starts(start_filter(planning, p, row));
    m.starts_scanned(a.scanned_label);
    return m.run(a.anchors);
  }
  const Direction dir = p.steps.front().first.dir;
  for (RelId r : *a.rels) {
    QDB_TRY(poll_query_control());
    if (used.contains(r)) continue;
    const std::optional<RelRecord> rec = QDB_TRY(view.rel_record(r));
    if (!rec) continue;
    Row bound = row;
    bound.bind_str(a.rel_var, RowValue::rel(r));
    std::vector<NodeId> ends;
    if (dir != Direction::Left) ends.push_back(rec->source);
    if (dir != Direction::Right && (dir == Direction::Left || rec->target != rec->source)) ends.push_back(rec->target);
    bool stop = false;
    auto forward = [&](const Row& m, const UsedRels& u) -> Result<bool> {
      const bool go = QDB_TRY(sink(m, u));
      if (!go) stop = true;
      return go;
    };
    QDB_TRY(Matcher(view, p, params, bound, used, forward).run(ends));
    if (stop) break;
  }
  return {};
}

// Shortest paths start from the pattern's first node, never reversed; the
// search runs on the calling thread.
Result<> run_shortest_pattern(const TxView& view, const Pattern& p, const Params& params, const Row& row,
                              const Expr* planning, const UsedRels& used, UsedMatchCallback sink) {
  const std::vector<NodeId> starts = QDB_TRY(seek_anchor_nodes(view, p.start, params, row, planning, nullptr));
  return Matcher(view, p, params, row, used, sink).run_shortest(starts, planning);
}

}  // namespace

std::vector<std::string> quantified_group_slots(const QuantifiedPath& group) {
  std::vector<std::string> out;
  out.push_back(group.pattern.start.var.value_or(""));
  for (const auto& [rel, node] : group.pattern.steps) {
    out.push_back(rel.var.value_or(""));
    out.push_back(node.var.value_or(""));
  }
  return out;
}

std::vector<std::string> quantified_group_variables(const QuantifiedPath& group) {
  std::vector<std::string> out;
  for (std::string& n : quantified_group_slots(group)) {
    if (is_group_variable(n) && std::ranges::find(out, n) == out.end()) out.push_back(std::move(n));
  }
  return out;
}

bool UsedRels::contains(RelId r) const {
  if (!set_.empty()) return set_.contains(r.value);
  return std::ranges::find(ids_, r) != ids_.end();
}

void UsedRels::push(RelId r) {
  ids_.push_back(r);
  if (!set_.empty()) {
    set_.insert(r.value);
  } else if (ids_.size() > kUsedListMax) {
    for (RelId id : ids_) set_.insert(id.value);
  }
}

void UsedRels::pop() {
  if (!set_.empty()) set_.erase(ids_.back().value);
  ids_.pop_back();
  if (ids_.size() <= kUsedListMax) set_.clear();
}

Pattern reverse_pattern(const Pattern& p) {
  Pattern out;
  out.start = p.steps.back().second;
  for (std::size_t i = p.steps.size(); i-- > 0;) {
    RelPattern rel = p.steps[i].first;
    if (rel.dir == Direction::Right) {
      rel.dir = Direction::Left;
    } else if (rel.dir == Direction::Left) {
      rel.dir = Direction::Right;
    }
    out.steps.emplace_back(std::move(rel), i == 0 ? p.start : p.steps[i - 1].second);
  }
  return out;
}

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

namespace {

// A match passed on to `inner` when the pattern's inline predicates hold on
// it, its error passed up; skipped otherwise.
template <class Inner>
auto pattern_predicate_filter(const TxView& view, const Pattern& pattern, const Params& params, Inner& inner) {
  return [&view, &pattern, &params, &inner](const Row& match, const UsedRels& u) -> Result<bool> {
    if (!QDB_TRY(check_pattern_predicates(view, pattern, match, params))) return true;
    return inner(match, u);
  };
}

// A copy of each match on which the inline predicates and then the WHERE
// (when given) hold, appended to `out`; their errors passed up.
auto match_row_callback(const TxView& view, const Pattern& pattern, const Params& params, const Expr* where,
                        std::vector<Row>& out) {
  return [&view, &pattern, &params, where, &out](const Row& match, const UsedRels&) -> Result<bool> {
    if (!QDB_TRY(check_pattern_predicates(view, pattern, match, params))) return true;
    if (!QDB_TRY(match_where_holds(view, where, match, params))) return true;
    out.push_back(match);
    return true;
  };
}

}  // namespace

Result<> match_pattern_used(const TxView& view, const Pattern& pattern, const Params& params, const Row& row,
                            const Expr* planning, const UsedRels& used, UsedMatchCallback callback,
                            MatchOptions options) {
  QDB_TRY(check_supported(pattern));
  auto filtered = pattern_predicate_filter(view, pattern, params, callback);
  if (pattern.shortest) return run_shortest_pattern(view, pattern, params, row, planning, used, filtered);
  const Anchored a = QDB_TRY(anchor_pattern(view, pattern, params, row, planning));
  return run_anchored(view, a, a.reversed ? *a.reversed : pattern, params, row, planning, used, filtered, options);
}

Result<PatternAnchors> anchor_pattern_for_row(const TxView& view, const Pattern& pattern, const Params& params,
                                              const Row& row, const Expr* planning, bool by_range) {
  QDB_TRY(check_supported(pattern));
  PatternAnchors out;
  if (pattern.shortest) return out;
  Anchored a = QDB_TRY(anchor_pattern(view, pattern, params, row, planning, by_range));
  if (a.rels) return out;
  out.reversed = std::move(a.reversed);
  out.nodes = std::move(a.anchors);
  out.sliceable = true;
  out.scanned_label = a.scanned_label;
  out.ranges = std::move(a.ranges);
  return out;
}

Result<> match_anchor_slice(const TxView& view, const Pattern& pattern, const PatternAnchors& anchors,
                            const Params& params, const Row& row, const Expr* planning,
                            std::span<const NodeId> slice, UsedMatchCallback callback, MatchOptions options,
                            const MatchBatchSink* batches) {
  auto filtered = pattern_predicate_filter(view, pattern, params, callback);
  const Pattern& p = anchors.reversed ? *anchors.reversed : pattern;
  Matcher m(view, p, params, row, UsedRels{}, filtered);
  m.set_options(options);
  if (batches != nullptr && planning == nullptr && Matcher::batches_possible(p)) m.deliver_batches(*batches);
  m.filter_starts(start_filter(planning, p, row));
  m.starts_scanned(anchors.scanned_label);
  return m.run(slice);
}

Result<> for_each_pattern_match(const TxView& view, const Pattern& pattern, const Params& params, const Row& row,
                                MatchCallback callback) {
  auto plain = [&](const Row& match, const UsedRels&) { return callback(match); };
  return match_pattern_used(view, pattern, params, row, nullptr, UsedRels{}, plain);
}

Result<> expand_pattern(const TxView& view, const Pattern& pattern, const Params& params, const Row& row,
                        const Expr* planning, const Expr* filter, std::vector<Row>& out) {
  QDB_TRY(check_supported(pattern));
  if (pattern.shortest) {
    auto sink = match_row_callback(view, pattern, params, filter, out);
    return run_shortest_pattern(view, pattern, params, row, planning, UsedRels{}, sink);
  }
  const Anchored a = QDB_TRY(anchor_pattern(view, pattern, params, row, planning));
  const Pattern& p = a.reversed ? *a.reversed : pattern;
  const std::size_t chunks = a.rels ? 1 : parallel_chunks_for(a.anchors.size());
  if (chunks < 2) {
    auto sink = match_row_callback(view, pattern, params, filter, out);
    return run_anchored(view, a, p, params, row, planning, UsedRels{}, sink, {});
  }
  using Part = std::vector<Row>;
  auto parts = QDB_TRY(balanced_parallel_map(a.anchors, chunks, [&](std::span<const NodeId> chunk) -> Result<Part> {
    // Each worker reads through a view of its own (views cache token names).
    const TxView local = view;
    std::vector<Row> rows;
    auto sink = match_row_callback(local, pattern, params, filter, rows);
    Matcher m(local, p, params, row, UsedRels{}, sink);
    m.filter_starts(start_filter(planning, p, row));
    QDB_TRY(m.run(chunk));
    return rows;
  }));
  std::size_t total = out.size();
  for (const auto& part : parts) total += part.size();
  out.reserve(total);
  for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(out));
  return {};
}

}  // namespace qdb::exec
