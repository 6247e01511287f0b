#include "query/gds/algorithms/betweenness.h"

#include <cmath>
#include <limits>

#include "query/gds/control/run_control.h"

namespace qdb {

Result<std::vector<double>> betweenness_run(const AdjacencyView& view, const SelectedNodes& selected,
                                            bool undirected) {
  const std::uint64_t n = view.node_count();
  constexpr std::uint64_t kUnvisited = std::numeric_limits<std::uint64_t>::max();
  // dist, sigma, delta, the visiting order and the reverse adjacency.
  const BufferReservation reserved = QDB_TRY(reserve_gds_buffer(n * 40 + 8 + view.arc_count() * 8));
  std::vector<double> score(n, 0.0);
  // A node's predecessors on shortest paths are the sources of its incoming
  // arcs one hop nearer. Their order within one node does not matter: each
  // adds to its own dependency, and the nodes are taken in stack order.
  std::vector<std::uint64_t> in_offsets(n + 1, 0);
  for (std::uint64_t u = 0; u < n; ++u) {
    for (const Arc& a : view.arcs(u)) ++in_offsets[a.target + 1];
  }
  for (std::uint64_t v = 0; v < n; ++v) in_offsets[v + 1] += in_offsets[v];
  std::vector<std::uint64_t> in_sources(in_offsets[n]);
  {
    std::vector<std::uint64_t> fill(in_offsets.begin(), in_offsets.end() - 1);
    for (std::uint64_t u = 0; u < n; ++u) {
      for (const Arc& a : view.arcs(u)) in_sources[fill[a.target]++] = u;
    }
  }
  std::vector<std::uint64_t> dist(n, kUnvisited);
  std::vector<double> sigma(n, 0.0);
  std::vector<double> delta(n, 0.0);
  // The queue and the stack are one array: the visiting order.
  std::vector<std::uint64_t> order;
  order.reserve(n);
  for (const std::uint64_t s : selected.indices()) {
    QDB_TRY(check_run_control(RunCheck::Pass));
    for (const std::uint64_t v : order) {
      dist[v] = kUnvisited;
      sigma[v] = 0.0;
      delta[v] = 0.0;
    }
    order.clear();
    dist[s] = 0;
    sigma[s] = 1.0;
    order.push_back(s);
    for (std::size_t head = 0; head < order.size(); ++head) {
      QDB_TRY(check_run_control(RunCheck::Node));
      const std::uint64_t v = order[head];
      const std::uint64_t next = dist[v] + 1;
      for (const Arc& a : view.arcs(v)) {
        const std::uint64_t w = a.target;
        if (dist[w] == kUnvisited) {
          dist[w] = next;
          order.push_back(w);
        }
        if (dist[w] == next) {
          sigma[w] = sigma[v] + sigma[w];
          if (!std::isfinite(sigma[w])) return Unexpected(EngineError::query("betweenness path count overflow"));
        }
      }
    }
    for (std::size_t k = order.size(); k-- > 0;) {
      const std::uint64_t w = order[k];
      if (dist[w] == 0) continue;  // the source: no predecessors, no score
      const double dw = delta[w] + 1;
      for (std::uint64_t e = in_offsets[w]; e < in_offsets[w + 1]; ++e) {
        const std::uint64_t v = in_sources[e];
        if (dist[v] + 1 == dist[w]) delta[v] = dw * (sigma[v] / sigma[w]) + delta[v];
      }
      score[w] = delta[w] + score[w];
    }
  }
  if (undirected) {
    for (double& x : score) x *= 0.5;
  }
  return score;
}

}  // namespace qdb
