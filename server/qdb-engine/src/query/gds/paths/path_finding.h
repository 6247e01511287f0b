// path_finding.h: the branch of the algorithm dispatcher behind the
// shortest-path procedures (gds.shortestPath.dijkstra / astar / yens,
// gds.allShortestPaths.dijkstra and the hourglass search): the source and
// targets resolved against the projection, the optional node locations and
// the heuristic scale, the kernel per target, and the stream rows, the
// two-column summary and the (source, target, total cost) pairs.
//
// Runs on the calling thread; polls the run control once per target and
// inside the kernels. Nothing is returned after a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "query/gds/algorithms/adjacency_view.h"
#include "query/gds/algorithms/algorithm_result.h"
#include "query/gds/projected_graph.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

// One optional location per dense index; empty when the run has none.
using LocationTable = std::vector<std::optional<GeoPoint>>;

// `algorithm`: the lower-cased name without its mode.
Result<AlgorithmResult> run_path_finding(std::string_view algorithm, const ProjectedGraph& graph,
                                         const AdjacencyView& view, const SelectedNodes& selected,
                                         const ValueMap* config, bool stream);

// The dense index of each node argument, in list order, duplicates kept;
// each must be projected and selected.
Result<std::vector<std::uint64_t>> resolve_target_nodes(std::span<const Value> nodes, const ProjectedGraph& graph,
                                                        const SelectedNodes& selected);

// The cheapest cost per distance unit over the arcs whose two ends are
// located apart; 0 when there is none.
double astar_heuristic_scale(const AdjacencyView& view, std::uint64_t node_count, const LocationTable& locations);

// A point value, or a spatial value holding a non-empty POINT; none else.
std::optional<GeoPoint> node_point(const Value& v);

Value path_node_id_values(const ProjectedGraph& graph, std::span<const std::uint64_t> nodes);

}  // namespace qdb
