#include "query/exec/live_graph.h"

#include <unordered_map>

#include "query/control/query_control.h"
#include "query/exec/element_map.h"
#include "store/graph.h"

namespace qdb::exec {
namespace {

// Higher score first; equal scores and those that do not compare (NaN) by
// ascending id. Not a strict weak order with NaNs, so the sorts below are
// our own, insertion and merge, which agree on any input.
bool ranks_before(const NodeScore& a, const NodeScore& b) {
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
  const std::uint64_t top = nodes.back().value;  // all_node_ids is ascending
  const bool dense = top < 4 * static_cast<std::uint64_t>(n) + 1024;
  std::vector<std::uint32_t> by_id;
  std::unordered_map<std::uint64_t, std::uint32_t> by_hash;
  if (dense) {
    by_id.assign(static_cast<std::size_t>(top) + 1, kNoPosition);
    for (std::size_t i = 0; i < n; ++i) by_id[nodes[i].value] = static_cast<std::uint32_t>(i);
  } else {
    by_hash.reserve(n);
    for (std::size_t i = 0; i < n; ++i) by_hash.emplace(nodes[i].value, static_cast<std::uint32_t>(i));
  }
  const auto position_of = [&](NodeId id) -> std::uint32_t {
    if (dense) return id.value <= top ? by_id[id.value] : kNoPosition;
    const auto it = by_hash.find(id.value);
    return it == by_hash.end() ? kNoPosition : it->second;
  };
  std::vector<std::uint64_t> offsets(n + 1, 0);
  std::vector<std::uint32_t> targets;
  const auto add = [&](const RelRecord& rec) {
    if (type && rec.type != *type) return;
    const std::uint32_t to = position_of(rec.target);
    if (to != kNoPosition) targets.push_back(to);
  };
  const GraphStore* store = view.store_view().sources().graph;
  for (std::size_t i = 0; i < n; ++i) {
    QDB_TRY(poll_query_control());
    if (!view.has_read_context() && store != nullptr) {
      // Without a context the store is what the statement sees: its
      // relationship records come with the adjacency walk.
      store->for_each_rel(nodes[i], AdjDirection::Outgoing, [&](RelId, const RelRecord& rec) { add(rec); });
    } else {
      const std::vector<RelId> rels = QDB_TRY(view.node_rels(nodes[i], Direction::Right));
      for (const RelId rel : rels) {
        const auto rec = QDB_TRY(view.rel_record(rel));
        if (rec && rec->source == nodes[i]) add(*rec);
      }
    }
    offsets[i + 1] = targets.size();
  }
  const double nd = static_cast<double>(n);
  std::vector<double> score(n, 1.0 / nd);
  std::vector<double> next(n);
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
