// yen.h: up to k shortest loopless paths from one node to another by Yen's
// method: the shortest path, then spur paths from every node of the last
// path found that avoid the paths already taken, the best candidate becoming
// the next path.
//
// Candidates are kept in a heap in yen_candidate_order with a hash set of
// their node sequences, and are charged to the run's budget. A stopped run
// control ends the search with the paths so far dropped (an empty list); the
// caller checks the control afterwards. Single-threaded.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "query/gds/algorithms/adjacency_view.h"
#include "query/gds/paths/dijkstra.h"
#include "query/gds/paths/target_search.h"
#include "util/error.h"

namespace qdb {

// a before b: the lower total cost (IEEE total order), then the node
// sequence in lexicographic order (a prefix first).
bool yen_candidate_order(const WeightedPath& a, const WeightedPath& b);

// The zero-heuristic target search with exclusions.
std::optional<WeightedPath> spur_search(const AdjacencyView& view, std::uint64_t start, std::uint64_t goal,
                                        const PathExclusions& excluded);

// Best first; empty when the target cannot be reached or the run stopped.
// The only error is the budget's, when the candidates outgrow it.
Result<std::vector<WeightedPath>> yen_k_shortest_paths(const AdjacencyView& view, std::uint64_t source,
                                                       std::uint64_t target, std::uint64_t k);

}  // namespace qdb
