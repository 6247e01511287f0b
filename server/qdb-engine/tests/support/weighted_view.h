// A test graph as an AdjacencyView, from weighted arcs given in any order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "query/gds/algorithms/adjacency_view.h"

namespace qdb::testing {

// Groups arcs by source with a counting sort, then sorts each node's range; every `s` must be
// below the node count.
struct WeightedEdge {
  std::uint64_t s = 0;
  std::uint64_t t = 0;
  double w = 1.0;
};

inline AdjacencyView weighted_view(std::uint64_t n, const std::vector<WeightedEdge>& edges) {
  std::vector<std::uint64_t> offsets(n + 1, 0);
  for (const WeightedEdge& e : edges) ++offsets[e.s + 1];
  // Turns counts into starts: with three nodes and sources 0, 0, 2 the offsets become 0, 2, 2, 3.
  for (std::uint64_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  std::vector<Arc> arcs(edges.size());
  // Separate write positions, since the offsets are still needed.
  std::vector<std::uint64_t> fill(offsets.begin(), offsets.end() - 1);
  for (const WeightedEdge& e : edges) arcs[fill[e.s]++] = {e.t, e.w};
  for (std::uint64_t u = 0; u < n; ++u) {
    sort_arcs(std::span<Arc>(arcs.data() + offsets[u], offsets[u + 1] - offsets[u]));
  }
  return AdjacencyView(std::move(offsets), std::move(arcs));
}

}  // namespace qdb::testing
