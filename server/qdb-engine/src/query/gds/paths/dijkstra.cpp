/*
 * Grows a shortest-path tree from one source with a priority queue, then reads single paths out of
 * it by walking predecessors back from a target. dijkstra_run has to finish first;
 * dijkstra_path_to then only reads the tree and must be given the same source, because its walk
 * ends there.
 */
#include "query/gds/paths/dijkstra.h"

#include <algorithm>
#include <cmath>
#include <queue>

#include "query/gds/control/run_control.h"
#include "query/gds/similarity/scored_top_k.h"

namespace qdb {

namespace {

struct QueueEntry {
  double distance = 0.0;
  std::uint64_t node = 0;
};

// std::priority_queue keeps the greatest first: "greater" puts the smallest
// distance, then the smallest node, at the top.
struct LaterEntry {
  bool operator()(const QueueEntry& a, const QueueEntry& b) const {
    const std::int64_t ka = total_order_key(a.distance);
    const std::int64_t kb = total_order_key(b.distance);
    if (ka != kb) return ka > kb;
    return a.node > b.node;
  }
};

}  // namespace

Result<ShortestPathTree> dijkstra_run(const AdjacencyView& view, std::uint64_t source) {
  const std::uint64_t n = view.node_count();
  const BufferReservation reserved = QDB_TRY(reserve_gds_buffer(n * 16));
  ShortestPathTree tree;
  tree.distances.assign(n, std::numeric_limits<double>::infinity());
  tree.predecessors.assign(n, kNoPredecessor);
  tree.distances[source] = 0.0;
  std::priority_queue<QueueEntry, std::vector<QueueEntry>, LaterEntry> queue;
  queue.push({0.0, source});
  while (!queue.empty()) {
    const QueueEntry top = queue.top();
    queue.pop();
    QDB_TRY(check_run_control(RunCheck::Node));
    const std::uint64_t u = top.node;
    // A node is pushed again at each improvement, so older entries stay queued: pushed at 7 and
    // then at 5, it settles at 5, and the 7 is dropped here because 7 > 5.
    if (top.distance > tree.distances[u]) continue;
    for (const Arc& a : view.arcs(u)) {
      const double nd = a.weight + top.distance;
      // Strict, so with non-negative weights nothing replaces the source's 0 and predecessor
      // chains end at the source.
      if (tree.distances[a.target] > nd) {
        tree.distances[a.target] = nd;
        tree.predecessors[a.target] = u;
        queue.push({nd, a.target});
      }
    }
  }
  return tree;
}

std::optional<WeightedPath> dijkstra_path_to(const ShortestPathTree& tree, std::uint64_t source,
                                             std::uint64_t target) {
  // Has to come before the walk: an unreached node's predecessor is kNoPredecessor, which is no
  // valid index.
  if (!std::isfinite(tree.distances[target])) return std::nullopt;
  WeightedPath path;
  path.nodes.push_back(target);
  while (path.nodes.back() != source) path.nodes.push_back(tree.predecessors[path.nodes.back()]);
  std::ranges::reverse(path.nodes);
  path.costs.reserve(path.nodes.size());
  for (const std::uint64_t v : path.nodes) path.costs.push_back(tree.distances[v]);
  return path;
}

}  // namespace qdb
