// target_search.h: one shortest path from a source to a single target that
// stops once the target settles, optionally avoiding nodes and arcs and
// guided by a heuristic of the remaining cost (A* with the geographic
// estimate; Yen's spur searches with none).
//
// Never fails: an unreachable target and a run stopped by its control both
// give none, and the caller checks the control after the call to tell them
// apart. Runs on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "query/gds/algorithms/adjacency_view.h"
#include "query/gds/paths/dijkstra.h"
#include "value/value.h"

namespace qdb {

// Ascending dense indices, and ascending (from, to) pairs; excluding a pair
// excludes every parallel arc from `from` to `to`.
struct PathExclusions {
  std::span<const std::uint64_t> nodes;
  std::span<const std::pair<std::uint64_t, std::uint64_t>> arcs;
};

// The remaining-cost estimate of a node; empty for none (zero).
using PathHeuristic = std::function<double(std::uint64_t)>;

// `source` and `target` are below the view's node count; the source is
// never tested against the excluded nodes.
std::optional<WeightedPath> target_path_search(const AdjacencyView& view, std::uint64_t source, std::uint64_t target,
                                               const PathExclusions& excluded = {},
                                               const PathHeuristic& heuristic = {});

struct GeoHeuristicContext {
  double scale = 0.0;
  std::vector<std::optional<GeoPoint>> locations;  // per dense index; empty when the run has none
  std::uint64_t target = 0;
};

// scale x the distance from v's location to the target's; 0 without both
// locations or when the two cannot be measured against each other.
double geo_heuristic(const GeoHeuristicContext& context, std::uint64_t v);

}  // namespace qdb
