// scc.h: strongly connected components of a run's directed arcs by
// iterative Kosaraju (two depth-first passes on explicit stacks, so a long
// chain cannot exhaust the call stack). Arc weights are not read. Runs on the
// caller's thread and polls the run control per stack step.
#pragma once

#include <cstdint>
#include <vector>

#include "query/gds/algorithms/adjacency_view.h"
#include "util/error.h"

namespace qdb {

// Per node the raw label of its component: the dense index of the member the
// first pass finished last. Fails only with the run control's error or when
// the reverse adjacency does not fit the run's budget.
Result<std::vector<std::uint64_t>> scc_run(const AdjacencyView& view);

}  // namespace qdb
