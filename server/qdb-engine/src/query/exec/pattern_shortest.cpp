// shortestPath and allShortestPaths of a one-step pattern (Matcher::
// run_shortest): a breadth-first tree of first arrivals for one shortest
// path from the first length on, else a layered graph grown level by level
// as the targets ask for it, the paths read off it in level order.
#include "query/exec/pattern_matcher.h"

#include <unordered_set>

#include "query/control/query_control.h"
#include "query/exec/anchors.h"

namespace qdb::exec::matching {
namespace {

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

}  // namespace

// The layered graph in flat lists: a state's outgoing edges are one run
// of `edges` (a level is built state by state), its predecessors a chain
// through `prev_links`, and a node's states a chain through `same_node`.
struct Matcher::Layers {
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

Result<> Matcher::run_shortest(std::span<const NodeId> starts, const Expr* planning) {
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

Result<bool> Matcher::grow_tree(NodeId target, std::uint64_t max) {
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

Result<bool> Matcher::grow_tree_typed(std::size_t first, NodeId target) {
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

Result<> Matcher::shortest_in_tree(NodeId t) {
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

std::uint64_t Matcher::min_length() const {
  const RelPattern& rp = pattern_.steps.front().first;
  return rp.length ? rp.length->min.value_or(1) : 1;
}

std::uint64_t Matcher::max_length() const {
  const RelPattern& rp = pattern_.steps.front().first;
  return rp.length ? rp.length->max.value_or(4294967295U) : 1;
}

std::optional<std::uint32_t> Matcher::settled_state(const Layers& l, NodeId n, std::uint64_t min) {
  const std::uint32_t* head = l.of_node.find(n.value);
  if (head == nullptr) return std::nullopt;
  for (std::uint32_t st = *head; st != Layers::kNone; st = l.states[st].same_node) {
    if (l.states[st].depth >= min) return st;
  }
  return std::nullopt;
}

Result<bool> Matcher::grow(Layers& l, std::uint64_t min) {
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

Result<> Matcher::shortest_to(Layers& l, NodeId t) {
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

Result<> Matcher::emit_shortest(NodeId s, const std::vector<RelId>& rels, const std::vector<NodeId>& nodes) {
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

}  // namespace qdb::exec::matching
