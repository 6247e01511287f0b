/*
 * Runs a best-first search over an adjacency view, ordering a heap by path cost so far plus the
 * heuristic's estimate. Improved nodes are pushed again rather than updated in place, so stale
 * heap entries are recognised and dropped when popped. Once the target is popped or the heap runs
 * dry, the predecessor array is walked back to build the path and its running costs.
 */
#include "query/gds/paths/target_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>

#include "query/gds/control/run_control.h"
#include "query/gds/similarity/scored_top_k.h"

namespace qdb {

namespace {

struct Estimate {
  double total = 0.0;
  std::uint64_t node = 0;
};

// The standard priority queue keeps its greatest element on top, so the comparison is reversed:
// the lowest total pops first, and equal totals pop the lower node index, which keeps the result
// repeatable.
struct LaterEstimate {
  bool operator()(const Estimate& a, const Estimate& b) const {
    const std::int64_t ka = total_order_key(a.total);
    const std::int64_t kb = total_order_key(b.total);
    if (ka != kb) return ka > kb;
    return a.node > b.node;
  }
};

}  // namespace

std::optional<WeightedPath> target_path_search(const AdjacencyView& view, std::uint64_t source, std::uint64_t target,
                                               const PathExclusions& excluded, const PathHeuristic& heuristic) {
  const std::uint64_t n = view.node_count();
  const auto h = [&](std::uint64_t v) { return heuristic ? heuristic(v) : 0.0; };
  std::vector<double> dist(n, std::numeric_limits<double>::infinity());
  std::vector<std::uint64_t> pred(n, kNoPredecessor);
  dist[source] = 0.0;
  std::priority_queue<Estimate, std::vector<Estimate>, LaterEstimate> queue;
  queue.push({h(source), source});
  while (!queue.empty()) {
    const Estimate top = queue.top();
    queue.pop();
    if (!check_run_control(RunCheck::Node)) return std::nullopt;
    const std::uint64_t u = top.node;
    // An entry queued before dist[u] was lowered carries a larger total and is skipped. This needs
    // the heuristic to give the same value each time for a node.
    if (top.total > dist[u] + h(u)) continue;
    if (u == target) break;
    for (const Arc& a : view.arcs(u)) {
      const std::uint64_t v = a.target;
      if (!excluded.nodes.empty() && std::ranges::binary_search(excluded.nodes, v)) continue;
      if (!excluded.arcs.empty() && std::ranges::binary_search(excluded.arcs, std::pair{u, v})) continue;
      const double nd = a.weight + dist[u];
      // The strict comparison keeps the first predecessor found among paths of equal cost.
      if (dist[v] > nd) {
        dist[v] = nd;
        pred[v] = u;
        queue.push({nd + h(v), v});
      }
    }
  }
  // An infinite distance means no arc chain reached the target, so the walk below would have no
  // predecessors to follow.
  if (!std::isfinite(dist[target])) return std::nullopt;
  WeightedPath path;
  path.nodes.push_back(target);
  while (path.nodes.back() != source) path.nodes.push_back(pred[path.nodes.back()]);
  std::ranges::reverse(path.nodes);
  path.costs.reserve(path.nodes.size());
  for (const std::uint64_t v : path.nodes) path.costs.push_back(dist[v]);
  return path;
}

double geo_heuristic(const GeoHeuristicContext& context, std::uint64_t v) {
  if (context.locations.empty()) return 0.0;
  const std::optional<GeoPoint>& from = context.locations[v];
  const std::optional<GeoPoint>& to = context.locations[context.target];
  if (!from || !to) return 0.0;
  const std::optional<double> d = point_distance(*from, *to);
  return d ? context.scale * *d : 0.0;
}

}  // namespace qdb
