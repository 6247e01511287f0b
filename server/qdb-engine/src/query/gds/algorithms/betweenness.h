// betweenness.h: exact unweighted betweenness centrality (Brandes): one
// breadth-first search per selected source over every arc of the view, then
// the back-propagation of dependencies. Runs on the caller's thread, polling
// the run control per source and per node taken.
#pragma once

#include <cstdint>
#include <vector>

#include "query/gds/algorithms/adjacency_view.h"
#include "query/gds/projected_graph.h"
#include "util/error.h"

namespace qdb {

// The score per dense index, halved when `undirected` (each path was counted
// from both ends). "betweenness path count overflow" when a count of
// shortest paths is no longer finite (a 600 x 600 grid has more than
// 1.8e308), the run control's and the reservation's errors.
Result<std::vector<double>> betweenness_run(const AdjacencyView& view, const SelectedNodes& selected,
                                            bool undirected);

}  // namespace qdb
