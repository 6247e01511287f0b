#include "query/exec/live_graph.h"

#include <cmath>
#include <limits>
#include <queue>
#include <unordered_map>

#include "db/database.h"
#include "query/control/query_control.h"
#include "query/exec/element_map.h"
#include "query/procedures/procedure_args.h"
#include "store/graph.h"
#include "store/property_store.h"
#include "util/huge_alloc.h"
#include "value/wkb.h"

namespace qdb::exec {
namespace {

// The algorithms' arrays by node or by relationship: large ones on huge
// pages, where a random index costs a cache miss without a page walk.
template <class T>
using BigArray = std::vector<T, HugePageAlloc<T>>;

// Higher score first, then NaN; equal scores, and NaNs among themselves, by
// ascending id.
bool ranks_before(const NodeScore& a, const NodeScore& b) {
  const bool a_nan = std::isnan(a.score);
  if (a_nan != std::isnan(b.score)) return !a_nan;
  if (a.score > b.score) return true;
  if (b.score > a.score) return false;
  return a.node < b.node;
}

void insertion_sort(std::vector<NodeScore>& v, std::size_t lo, std::size_t hi) {
  for (std::size_t i = lo + 1; i < hi; ++i) {
    const NodeScore x = v[i];
    std::size_t j = i;
    while (j > lo && ranks_before(x, v[j - 1])) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

// Bottom-up stable merge sort over runs of 20 sorted by insertion.
void rank_sort(std::vector<NodeScore>& v) {
  constexpr std::size_t kRun = 20;
  const std::size_t n = v.size();
  for (std::size_t lo = 0; lo < n; lo += kRun) insertion_sort(v, lo, std::min(n, lo + kRun));
  if (n <= kRun) return;
  std::vector<NodeScore> buf(n);
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(n, lo + width);
      const std::size_t hi = std::min(n, lo + 2 * width);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buf[k++] = ranks_before(v[j], v[i]) ? v[j++] : v[i++];
      while (i < mid) buf[k++] = v[i++];
      while (j < hi) buf[k++] = v[j++];
    }
    v.swap(buf);
  }
}

}  // namespace

std::vector<NodeId> view_node_ids(const TxView& view) { return view.store_view().all_node_ids(); }

Result<std::vector<NodeScore>> live_page_rank(const TxView& view, std::optional<RelTypeId> type,
                                              std::uint64_t iterations, double damping) {
  const std::vector<NodeId> nodes = view_node_ids(view);
  const std::size_t n = nodes.size();
  if (n == 0) return std::vector<NodeScore>{};
  // Node ids to dense positions once; the rounds then work on a compressed
  // adjacency (offsets into one array of targets), one entry per relationship.
  // Ids are mostly dense, so a table indexed by id serves unless they are
  // spread far beyond the node count.
  constexpr std::uint32_t kNoPosition = ~std::uint32_t{0};
  if (n >= kNoPosition) return Unexpected(query_error("qdb.pageRank: {} nodes are more than it can rank", n));
  const std::uint64_t top = nodes.back().value;  // all_node_ids is ascending
  const bool dense = top < 4 * static_cast<std::uint64_t>(n) + 1024;
  // Ascending distinct ids up to n - 1 are exactly 0 .. n - 1: each id is
  // its own position, with no table to look in.
  const bool identity = top + 1 == n;
  BigArray<std::uint32_t> by_id;
  std::unordered_map<std::uint64_t, std::uint32_t> by_hash;
  if (identity) {
    // nothing to build
  } else if (dense) {
    by_id.assign(static_cast<std::size_t>(top) + 1, kNoPosition);
    for (std::size_t i = 0; i < n; ++i) by_id[nodes[i].value] = static_cast<std::uint32_t>(i);
  } else {
    by_hash.reserve(n);
    for (std::size_t i = 0; i < n; ++i) by_hash.emplace(nodes[i].value, static_cast<std::uint32_t>(i));
  }
  const auto position_of = [&](NodeId id) -> std::uint32_t {
    if (identity) return id.value < n ? static_cast<std::uint32_t>(id.value) : kNoPosition;
    if (dense) return id.value <= top ? by_id[id.value] : kNoPosition;
    const auto it = by_hash.find(id.value);
    return it == by_hash.end() ? kNoPosition : it->second;
  };
  BigArray<std::uint64_t> offsets(n + 1, 0);
  BigArray<std::uint32_t> targets;
  const GraphStore* store = view.store_view().sources().graph;
  if (!view.has_read_context() && store != nullptr && view.store_view().sources().paged == nullptr) {
    // Without a context the store is what the statement sees. Its
    // relationship table is read front to back once into (start, end)
    // positions, which are then counted and placed as a compressed
    // adjacency; walking each node's lists instead would reach the table at
    // random.
    const PackedSlots& rels = store->rels();
    BigArray<std::pair<std::uint32_t, std::uint32_t>> edges;
    edges.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(rels.count(), std::uint64_t{1} << 26)));
    for (std::uint64_t i = 0; i < rels.count(); ++i) {
      if ((i & 0xFFFF) == 0) QDB_TRY(poll_query_control());
      const std::optional<RelRecord> rec = rels.get(i);
      if (!rec || (type && rec->type != *type)) continue;
      const std::uint32_t from = position_of(rec->source);
      const std::uint32_t to = position_of(rec->target);
      if (from != kNoPosition && to != kNoPosition) edges.emplace_back(from, to);
    }
    for (const auto& e : edges) ++offsets[e.first + 1];
    for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
    targets.resize(edges.size());
    BigArray<std::uint64_t> fill(offsets.begin(), offsets.end() - 1);
    for (const auto& e : edges) targets[fill[e.first]++] = e.second;
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      QDB_TRY(poll_query_control());
      const std::vector<RelId> rels = QDB_TRY(view.node_rels(nodes[i], Direction::Right));
      for (const RelId rel : rels) {
        const auto rec = QDB_TRY(view.rel_record(rel));
        if (!rec || rec->source != nodes[i] || (type && rec->type != *type)) continue;
        const std::uint32_t to = position_of(rec->target);
        if (to != kNoPosition) targets.push_back(to);
      }
      offsets[i + 1] = targets.size();
    }
  }
  const double nd = static_cast<double>(n);
  BigArray<double> score(n, 1.0 / nd);
  BigArray<double> next(n);
  for (std::uint64_t round = 0; round < std::max<std::uint64_t>(iterations, 1); ++round) {
    QDB_TRY(check_query_control());
    std::fill(next.begin(), next.end(), (1.0 - damping) / nd);
    double dangling = 0;
    for (std::size_t u = 0; u < n; ++u) {
      const std::uint64_t k = offsets[u + 1] - offsets[u];
      if (k == 0) {
        dangling += score[u];
        continue;
      }
      const double share = damping * score[u] / static_cast<double>(k);
      for (std::uint64_t e = offsets[u]; e < offsets[u + 1]; ++e) next[targets[e]] += share;
    }
    const double spread = dangling * damping / nd;
    for (double& s : next) s += spread;
    score.swap(next);
  }
  std::vector<NodeScore> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = NodeScore{nodes[i].value, score[i]};
  rank_sort(out);
  return out;
}

std::vector<std::string> shortest_path_columns() { return {"nodeIds", "totalCost", "path"}; }

Result<std::vector<std::vector<Value>>> shortest_path_rows(const TxView& view, const std::optional<FoundPath>& path) {
  std::vector<std::vector<Value>> rows;
  if (!path) return rows;
  std::vector<Value> ids;
  std::vector<Value> maps;
  ids.reserve(path->node_ids.size());
  maps.reserve(path->node_ids.size());
  for (const std::uint64_t id : path->node_ids) {
    ids.push_back(Value::integer(static_cast<std::int64_t>(id)));
    maps.push_back(QDB_TRY(node_to_map(view, NodeId{id})));
  }
  rows.push_back({Value::list(std::move(ids)), Value::float64(path->total_cost), Value::list(std::move(maps))});
  return rows;
}

}  // namespace qdb::exec

// ---- live searches ------------------------------------------------------------------

namespace qdb::exec {
namespace {

constexpr std::uint64_t kNoNode = ~std::uint64_t{0};
constexpr double kInfinity = std::numeric_limits<double>::infinity();

AdjDirection adjacency_of(TraversalDirection d) {
  switch (d) {
    case TraversalDirection::Out: return AdjDirection::Outgoing;
    case TraversalDirection::In: return AdjDirection::Incoming;
    case TraversalDirection::Both: break;
  }
  return AdjDirection::Both;
}

Direction pattern_direction(TraversalDirection d) {
  switch (d) {
    case TraversalDirection::Out: return Direction::Right;
    case TraversalDirection::In: return Direction::Left;
    case TraversalDirection::Both: break;
  }
  return Direction::Undirected;
}

// The end of the relationship a step from u reaches; none when u is not the
// end the direction leaves from.
std::optional<NodeId> other_end(const RelRecord& rec, NodeId u, TraversalDirection d) {
  switch (d) {
    case TraversalDirection::Out: return rec.source == u ? std::optional(rec.target) : std::nullopt;
    case TraversalDirection::In: return rec.target == u ? std::optional(rec.source) : std::nullopt;
    case TraversalDirection::Both: break;
  }
  if (rec.source == u) return rec.target;
  if (rec.target == u) return rec.source;
  return std::nullopt;
}

// Calls step(rel, other end) for each relationship of u that passes the type
// filter and the direction; the first error of a step ends the walk.
template <class Step>
Result<> for_each_step(const TxView& view, NodeId u, const PathQuery& q, std::vector<RelId>& scratch, Step&& step) {
  if (!view.has_read_context()) {
    // Without a context the store is what the statement sees; its adjacency
    // walk hands over each record without a second lookup.
    Result<> failed;
    view.store_view().sources().graph->for_each_rel(u, adjacency_of(q.direction), [&](RelId r, const RelRecord& rec) {
      if (!failed || (q.type && rec.type != *q.type)) return;
      if (const auto v = other_end(rec, u, q.direction)) failed = step(r, *v);
    });
    return failed;
  }
  QDB_TRY(view.node_rels_into(u, pattern_direction(q.direction), scratch));
  for (const RelId r : scratch) {
    const auto rec = QDB_TRY(view.rel_record(r));
    if (!rec || (q.type && rec->type != *q.type)) continue;
    if (const auto v = other_end(*rec, u, q.direction)) QDB_TRY(step(r, *v));
  }
  return {};
}

// The weights of relationships, 1 without a key. A statement without a read
// context sees the store itself; when the store holds every property in
// memory a weight is read in place, without the per-read checks and the copy
// of a general read (the storage check is made once, at the start).
class WeightReader {
 public:
  WeightReader(const TxView& view, std::optional<PropKeyId> key, std::string_view proc)
      : view_(view), key_(key), proc_(proc) {
    const ViewSources& s = view.store_view().sources();
    if (key && !view.has_read_context() && s.paged == nullptr && s.props != nullptr && !s.props->is_hybrid()) {
      resident_ = &s.props->resident();
    }
  }
  Result<> start() const {
    if (resident_ != nullptr) QDB_TRY(view_.database().check_storage_healthy());
    return {};
  }
  Result<double> operator()(RelId rel) const {
    if (!key_) return 1.0;
    if (resident_ != nullptr) return checked(rel, number(resident_->get(OwnerKind::Rel, rel.value, *key_)));
    const std::optional<Value> v = QDB_TRY(view_.rel_property(rel, *key_));
    return checked(rel, number(v ? &*v : nullptr));
  }
  // Weights are read in place (or there is no key): reading every one is
  // cheap.
  bool in_place() const { return !key_ || resident_ != nullptr; }
  // The weight as stored, not yet checked; only when in_place().
  double unchecked(RelId rel) const {
    return key_ ? number(resident_->get(OwnerKind::Rel, rel.value, *key_)) : 1.0;
  }

 private:
  static double number(const Value* v) {
    if (v != nullptr && v->is(Value::Kind::Float)) return v->as_float();
    if (v != nullptr && v->is(Value::Kind::Int)) return static_cast<double>(v->as_int());
    return 1.0;
  }
  Result<double> checked(RelId rel, double w) const {
    // A shortest path over negative weights is not what these searches find.
    if (std::isnan(w) || w < 0) [[unlikely]] {
      return Unexpected(query_error("{}: relationship {} has the weight {}; weights must be non-negative numbers",
                                    proc_, rel.value, w));
    }
    return w;
  }

  const TxView& view_;
  std::optional<PropKeyId> key_;
  std::string_view proc_;
  const PropTable<Value>* resident_ = nullptr;
};

// Distances, predecessors and settled flags by node id: dense arrays while
// ids stay close to the node count, with a hash map for the rest.
class SearchState {
 public:
  SearchState(std::uint64_t id_bound, std::uint64_t nodes) {
    if (id_bound <= 4 * nodes + 4096) {
      dense_ = static_cast<std::size_t>(id_bound);
      dist_.assign(dense_, kInfinity);
      pred_.assign(dense_, kNoNode);
      settled_.assign(dense_, 0);
    }
  }
  double dist(std::uint64_t n) const {
    if (n < dense_) return dist_[n];
    const auto it = sparse_.find(n);
    return it == sparse_.end() ? kInfinity : it->second.dist;
  }
  std::uint64_t pred(std::uint64_t n) const {
    if (n < dense_) return pred_[n];
    const auto it = sparse_.find(n);
    return it == sparse_.end() ? kNoNode : it->second.pred;
  }
  bool settled(std::uint64_t n) const {
    if (n < dense_) return settled_[n] != 0;
    const auto it = sparse_.find(n);
    return it != sparse_.end() && it->second.settled;
  }
  void relax(std::uint64_t n, double d, std::uint64_t from) {
    if (n < dense_) {
      dist_[n] = d;
      pred_[n] = from;
      return;
    }
    Entry& e = sparse_[n];
    e.dist = d;
    e.pred = from;
  }
  void settle(std::uint64_t n) {
    if (n < dense_) {
      settled_[n] = 1;
      return;
    }
    sparse_[n].settled = true;
  }

 private:
  struct Entry {
    double dist = kInfinity;
    std::uint64_t pred = kNoNode;
    bool settled = false;
  };
  std::size_t dense_ = 0;
  BigArray<double> dist_;
  BigArray<std::uint64_t> pred_;
  BigArray<std::uint8_t> settled_;
  std::unordered_map<std::uint64_t, Entry> sparse_;
};

// The whole store as one compressed adjacency for a search's type filter
// and direction: for each node id, the other ends of its steps and their
// weights as stored (checked where they are used). A long search walks it
// instead of the store's lists, whose relationship and property reads land
// at random.
struct SearchGraph {
  BigArray<std::uint64_t> offsets;  // by node id, one more than the ids
  BigArray<std::uint32_t> to;
  BigArray<double> weight;
};

// None when the view is not the store itself, the weights are not read in
// place or the node ids do not fit.
Result<std::optional<SearchGraph>> search_graph(const TxView& view, const PathQuery& q, const WeightReader& weight) {
  const ViewSources& s = view.store_view().sources();
  if (view.has_read_context() || s.paged != nullptr || s.graph == nullptr || !weight.in_place()) return std::nullopt;
  const std::uint64_t bound = view.database().node_id_bound();
  if (bound >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // The relationships first, then their weights in a pass of their own (the
  // reads are independent and overlap), then the placement.
  BigArray<std::pair<std::uint32_t, std::uint32_t>> ends;
  BigArray<std::uint64_t> rel_ids;
  ends.reserve(static_cast<std::size_t>(s.graph->rel_count()));
  rel_ids.reserve(static_cast<std::size_t>(s.graph->rel_count()));
  const PackedSlots& rels = s.graph->rels();
  for (std::uint64_t i = 0; i < rels.count(); ++i) {
    if ((i & 0xFFFF) == 0) QDB_TRY(poll_query_control());
    const std::optional<RelRecord> rec = rels.get(i);
    if (!rec || (q.type && rec->type != *q.type)) continue;
    if (rec->source.value >= bound || rec->target.value >= bound) continue;
    ends.emplace_back(static_cast<std::uint32_t>(rec->source.value), static_cast<std::uint32_t>(rec->target.value));
    rel_ids.push_back(i);
  }
  BigArray<double> weights(rel_ids.size());
  for (std::size_t i = 0; i < rel_ids.size(); ++i) weights[i] = weight.unchecked(RelId(rel_ids[i]));
  rel_ids = {};
  const bool out = q.direction != TraversalDirection::In;
  const bool in = q.direction != TraversalDirection::Out;
  SearchGraph g;
  g.offsets.assign(static_cast<std::size_t>(bound) + 1, 0);
  for (const auto& [a, b] : ends) {
    if (out) ++g.offsets[a + 1];
    if (in && a != b) ++g.offsets[b + 1];
  }
  for (std::size_t i = 0; i < bound; ++i) g.offsets[i + 1] += g.offsets[i];
  g.to.resize(static_cast<std::size_t>(g.offsets[bound]));
  g.weight.resize(g.to.size());
  BigArray<std::uint64_t> fill(g.offsets.begin(), g.offsets.end() - 1);
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const auto [a, b] = ends[i];
    if (out) {
      const std::uint64_t at = fill[a]++;
      g.to[at] = b;
      g.weight[at] = weights[i];
    }
    if (in && a != b) {
      const std::uint64_t at = fill[b]++;
      g.to[at] = a;
      g.weight[at] = weights[i];
    }
  }
  return std::optional<SearchGraph>(std::move(g));
}

// The best-first search both procedures run: a binary heap of (priority,
// node), stale entries skipped when popped. `heuristic` is 0 for Dijkstra.
template <class Heuristic>
Result<std::optional<FoundPath>> best_first(const TxView& view, const PathQuery& q, Heuristic&& heuristic) {
  if (!QDB_TRY(view.node_exists(q.source)) || !QDB_TRY(view.node_exists(q.target))) return std::nullopt;
  if (q.source == q.target) return FoundPath{{q.source.value}, 0.0};
  const Database& db = view.database();
  // Each node settles once and each relationship relaxes at most twice, so
  // more pops than this means the graph changed under the search.
  const std::uint64_t max_steps = 4 * (db.node_id_bound() + db.rel_id_bound()) + 1024;
  SearchState state(db.node_id_bound(), view.store_view().node_count());
  using Entry = std::pair<double, std::uint64_t>;
  std::priority_queue<Entry, BigArray<Entry>, std::greater<>> heap;
  state.relax(q.source.value, 0.0, kNoNode);
  heap.emplace(QDB_TRY(heuristic(q.source)), q.source.value);
  const WeightReader weight(view, q.weight, q.proc);
  QDB_TRY(weight.start());
  std::vector<RelId> scratch;
  struct Step {
    RelId rel;
    NodeId to;
    double weight;
  };
  std::vector<Step> steps_of_u;
  std::optional<SearchGraph> graph;
  bool tried_graph = false;
  std::uint64_t walked = 0;
  const std::uint64_t switch_after = std::max<std::uint64_t>(std::uint64_t{1} << 12, db.rel_id_bound() / 8);
  std::uint64_t steps = 0;
  while (!heap.empty()) {
    QDB_TRY(poll_query_control());
    if (++steps > max_steps) return Unexpected(query_error("{}: the search gave up after {} steps", q.proc, max_steps));
    const std::uint64_t u = heap.top().second;
    heap.pop();
    if (state.settled(u)) continue;
    if (u == q.target.value) break;
    state.settle(u);
    const double du = state.dist(u);
    if (graph && u < graph->offsets.size() - 1) {
      bool valid = true;
      for (std::uint64_t e = graph->offsets[u]; e < graph->offsets[u + 1]; ++e) {
        const std::uint32_t v = graph->to[e];
        if (state.settled(v)) continue;
        const double w = graph->weight[e];
        if (!(w >= 0)) [[unlikely]] {
          valid = false;  // the store's walk below names the relationship
          break;
        }
        const double nd = du + w;
        if (state.dist(v) > nd) {
          state.relax(v, nd, u);
          heap.emplace(nd + QDB_TRY(heuristic(NodeId(v))), v);
        }
      }
      if (valid) continue;
    }
    // The steps first, then their weights in one pass, then the
    // relaxations: weight reads of neighbouring steps do not wait on each
    // other that way.
    steps_of_u.clear();
    QDB_TRY(for_each_step(view, NodeId(u), q, scratch, [&](RelId rel, NodeId v) -> Result<> {
      if (!state.settled(v.value)) steps_of_u.push_back(Step{rel, v, 0});
      return {};
    }));
    for (Step& st : steps_of_u) st.weight = QDB_TRY(weight(st.rel));
    for (const Step& st : steps_of_u) {
      const double nd = du + st.weight;
      if (state.dist(st.to.value) > nd) {
        state.relax(st.to.value, nd, u);
        heap.emplace(nd + QDB_TRY(heuristic(st.to)), st.to.value);
      }
    }
    // A search that has walked an eighth of the relationships is likely to
    // walk most of them: from then on it reads the compressed copy.
    walked += steps_of_u.size();
    if (!tried_graph && walked > switch_after) {
      tried_graph = true;
      graph = QDB_TRY(search_graph(view, q, weight));
    }
  }
  const double total = state.dist(q.target.value);
  if (total == kInfinity) return std::nullopt;
  FoundPath path;
  path.total_cost = total;
  for (std::uint64_t n = q.target.value; n != kNoNode; n = state.pred(n)) {
    path.node_ids.push_back(n);
    if (path.node_ids.size() > steps + 1) return Unexpected(query_error("{}: the path does not lead back", q.proc));
  }
  std::ranges::reverse(path.node_ids);
  return path;
}

// A point value, or a spatial value whose shape is a point.
std::optional<GeoPoint> position_of(const Value& v) {
  if (v.is(Value::Kind::Point)) return v.as_point();
  if (!v.is(Value::Kind::Spatial)) return std::nullopt;
  const SpatialValue& s = v.as_spatial();
  auto shape = wkb_read(s.wkb.bytes());
  if (!shape || shape->shape.kind != Shape::Kind::Point || !shape->shape.point) return std::nullopt;
  const Coord c = *shape->shape.point;
  const bool three = s.dimensions == 3;
  std::int32_t srid = s.srid;
  if (srid == 0) srid = s.domain == SpatialDomain::Geography ? (three ? 4979 : 4326) : (three ? 9157 : 7203);
  GeoPoint p{srid, {c.x, c.y}};
  if (three) p.coords.push_back(c.z);
  return p;
}

class PositionTable {
 public:
  PositionTable(const TxView& view, PropKeyId key) : view_(view), key_(key) {}
  Result<const std::optional<GeoPoint>*> of(NodeId n) {
    auto it = table_.find(n.value);
    if (it == table_.end()) {
      const auto v = view_.node_property(n, key_);
      std::optional<GeoPoint> p;
      if (v && *v) p = position_of(**v);
      else if (!v && v.error().kind() != EngineError::Kind::NodeNotFound) return Unexpected(std::move(v.error()));
      it = table_.emplace(n.value, std::move(p)).first;
    }
    return &it->second;
  }

 private:
  const TxView& view_;
  PropKeyId key_;
  std::unordered_map<std::uint64_t, std::optional<GeoPoint>> table_;
};

}  // namespace

RelTypeFilter rel_type_arg(const TxView& view, const std::vector<Value>& args, std::size_t index) {
  if (index >= args.size() || !args[index].is(Value::Kind::String) || args[index].as_string().empty()) return {};
  if (const auto t = view.rel_type_id(args[index].as_string())) return RelTypeFilter{*t, false};
  return RelTypeFilter{std::nullopt, true};
}

std::optional<PropKeyId> property_key_arg(const TxView& view, const std::vector<Value>& args, std::size_t index) {
  if (index >= args.size() || !args[index].is(Value::Kind::String) || args[index].as_string().empty()) {
    return std::nullopt;
  }
  return view.prop_key_id(args[index].as_string());
}

TraversalDirection direction_arg(const std::vector<Value>& args, std::size_t index) {
  if (index >= args.size() || !args[index].is(Value::Kind::String)) return TraversalDirection::Both;
  std::string upper(args[index].as_string());
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "OUT" || upper == "OUTGOING") return TraversalDirection::Out;
  if (upper == "IN" || upper == "INCOMING") return TraversalDirection::In;
  return TraversalDirection::Both;
}

Result<std::optional<NodeId>> node_id_arg(const std::vector<Value>& args, std::size_t index, std::string_view proc) {
  const std::int64_t id = QDB_TRY(integer_argument(args, proc, index));
  // Refused here rather than turned into an unsigned id that names nothing
  // or, past the sign, something else.
  if (id < 0) return Unexpected(query_error("{}: a node id is not negative, got {}", proc, id));
  return NodeId(static_cast<std::uint64_t>(id));
}

Result<std::optional<FoundPath>> dijkstra_search(const TxView& view, const PathQuery& q) {
  return best_first(view, q, [](NodeId) -> Result<double> { return 0.0; });
}

Result<std::optional<FoundPath>> astar_search(const TxView& view, const PathQuery& q,
                                              std::optional<PropKeyId> position) {
  if (!position) return dijkstra_search(view, q);
  PositionTable positions(view, *position);
  // The largest factor by which straight-line distance may be scaled and
  // still never exceed a relationship's weight: then the heuristic never
  // overestimates the rest of a path.
  double scale = kInfinity;
  const WeightReader weight(view, q.weight, q.proc);
  QDB_TRY(weight.start());
  std::vector<RelWithEnds> rels;
  view.rel_triples(q.type, rels);
  for (const RelWithEnds& r : rels) {
    QDB_TRY(poll_query_control());
    const std::optional<GeoPoint>* a = QDB_TRY(positions.of(r.source));
    const std::optional<GeoPoint>* b = QDB_TRY(positions.of(r.target));
    const std::optional<double> d = *a && *b ? point_distance(**a, **b) : std::nullopt;
    if (!d) {
      scale = 0;
      break;
    }
    if (*d > 0) {
      const double ratio = QDB_TRY(weight(r.rel)) / *d;
      if (!std::isnan(ratio)) scale = std::min(scale, ratio);
    }
  }
  if (std::isinf(scale) || std::isnan(scale)) scale = 0;
  scale = std::max(scale, 0.0);
  const std::optional<GeoPoint>* goal = QDB_TRY(positions.of(q.target));
  return best_first(view, q, [&](NodeId n) -> Result<double> {
    if (scale <= 0 || !*goal) return 0.0;
    const std::optional<GeoPoint>* p = QDB_TRY(positions.of(n));
    if (!*p) return 0.0;
    const std::optional<double> d = point_distance(**p, **goal);
    return d && !std::isnan(*d) ? scale * *d : 0.0;
  });
}

Result<std::uint64_t> node_degree(const TxView& view, NodeId node, TraversalDirection direction) {
  if (!QDB_TRY(view.node_exists(node))) return 0;
  std::uint64_t n = 0;
  for (const TraversalDirection d : {TraversalDirection::Out, TraversalDirection::In}) {
    if (direction != TraversalDirection::Both && direction != d) continue;
    if (view.has_read_context()) {
      n += QDB_TRY(node_rel_iter(view, node, pattern_direction(d))).size();
    } else {
      n += view.store_view().sources().graph->node_rels(node, adjacency_of(d)).size();
    }
  }
  return n;
}

namespace {

Result<ProcedureOutput> path_output(const TxView& view, const Result<std::optional<FoundPath>>& found) {
  ProcedureOutput out;
  out.columns = shortest_path_columns();
  if (!found) return Unexpected(found.error());
  out.rows = QDB_TRY(shortest_path_rows(view, *found));
  return out;
}

Result<std::optional<PathQuery>> path_query(const TxView& view, std::string_view name, const std::vector<Value>& args,
                                            std::size_t direction_index) {
  const auto source = QDB_TRY(node_id_arg(args, 0, name));
  const auto target = QDB_TRY(node_id_arg(args, 1, name));
  const RelTypeFilter type = rel_type_arg(view, args, 2);
  if (!source || !target || type.unknown) return std::nullopt;
  return PathQuery{*source, *target, type.type, property_key_arg(view, args, 3), direction_arg(args, direction_index),
                   name};
}

}  // namespace

Result<ProcedureOutput> dijkstra_procedure(const TxView& view, std::string_view name, const std::vector<Value>& args) {
  const auto q = QDB_TRY(path_query(view, name, args, 4));
  if (!q) return ProcedureOutput{shortest_path_columns(), {}};
  return path_output(view, dijkstra_search(view, *q));
}

Result<ProcedureOutput> astar_procedure(const TxView& view, std::string_view name, const std::vector<Value>& args) {
  const auto q = QDB_TRY(path_query(view, name, args, 5));
  if (!q) return ProcedureOutput{shortest_path_columns(), {}};
  return path_output(view, astar_search(view, *q, property_key_arg(view, args, 4)));
}

Result<ProcedureOutput> page_rank_procedure(const TxView& view, std::string_view name, const std::vector<Value>& args) {
  ProcedureOutput out;
  out.columns = {"nodeId", "score"};
  const RelTypeFilter type = rel_type_arg(view, args, 0);
  std::uint64_t iterations = 20;
  if (const auto i = integer_argument(args, name, 1)) iterations = *i < 1 ? 1 : static_cast<std::uint64_t>(*i);
  // Ranks settle within a few dozen rounds; a count past this is a mistake
  // that would hold the statement for as many passes over the graph.
  if (iterations > kMaxPageRankIterations) {
    return Unexpected(
        query_error("{}: at most {} iterations are run, got {}", name, kMaxPageRankIterations, iterations));
  }
  double damping = 0.85;
  if (const auto d = third_number_argument(args, name)) damping = *d;
  if (!(damping >= 0 && damping <= 1)) {
    return Unexpected(query_error("{}: dampingFactor must be between 0 and 1, got {}", name, damping));
  }
  if (type.unknown) return out;
  const std::vector<NodeScore> scores = QDB_TRY(live_page_rank(view, type.type, iterations, damping));
  out.rows.reserve(scores.size());
  for (const NodeScore& s : scores) {
    out.rows.push_back({Value::integer(static_cast<std::int64_t>(std::min<std::uint64_t>(s.node, INT64_MAX))),
                        Value::float64(s.score)});
  }
  return out;
}

Result<ProcedureOutput> degree_procedure(const TxView& view, std::string_view name, const std::vector<Value>& args) {
  const auto node = QDB_TRY(node_id_arg(args, 0, name));
  const std::uint64_t n = node ? QDB_TRY(node_degree(view, *node, direction_arg(args, 1))) : 0;
  ProcedureOutput out;
  out.columns = {"degree"};
  out.rows.push_back({Value::integer(static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX)))});
  return out;
}

}  // namespace qdb::exec
