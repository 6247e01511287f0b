// label_propagation.h: label propagation over a run's AdjacencyView. Every
// node starts with its own label; the selected nodes, in ascending order and
// in place, take the label of greatest vote weight among their outgoing
// neighbours (the current label kept among the heaviest, else the smallest),
// until a pass changes nothing or "maxIterations" passes are made. Fully
// deterministic. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <vector>

#include "query/gds/algorithms/adjacency_view.h"
#include "query/gds/projected_graph.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

struct LabelPropagationResult {
  std::vector<std::uint64_t> labels;  // raw labels, per dense index
  std::uint64_t ran_iterations = 0;
  bool did_converge = false;
};

// "maxIterations must be positive" (default 10), "label propagation weight
// sum overflow" for a vote that is not finite, the run control's errors.
Result<LabelPropagationResult> label_propagation_run(const AdjacencyView& view, const SelectedNodes& selected,
                                                     const ValueMap* config);

}  // namespace qdb
