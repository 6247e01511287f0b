// dijkstra.h: the single-source shortest-path tree over a run's
// AdjacencyView (finite, non-negative weights) and the read-out of one
// target's path from it, so many targets cost one search.
//
// Lazy deletion instead of decrease-key; among entries of equal distance the
// lower node index settles first, and a node keeps the predecessor of its
// last strict improvement, so results do not depend on the heap. Runs on the
// calling thread and polls the run control per settled entry.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "query/gds/algorithms/adjacency_view.h"
#include "util/error.h"

namespace qdb {

inline constexpr std::uint64_t kNoPredecessor = std::numeric_limits<std::uint64_t>::max();

struct ShortestPathTree {
  std::vector<double> distances;            // +inf when unreached
  std::vector<std::uint64_t> predecessors;  // kNoPredecessor for the source and unreached nodes
};

// A path: its nodes source first, and the cumulative cost at each.
struct WeightedPath {
  std::vector<std::uint64_t> nodes;
  std::vector<double> costs;
};

// `source` is below the view's node count.
Result<ShortestPathTree> dijkstra_run(const AdjacencyView& view, std::uint64_t source);

// None when the search did not reach `target`.
std::optional<WeightedPath> dijkstra_path_to(const ShortestPathTree& tree, std::uint64_t source,
                                             std::uint64_t target);

}  // namespace qdb
