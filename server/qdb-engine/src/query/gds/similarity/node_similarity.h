// node_similarity.h: pairwise similarity of the out-neighbour sets of a run's
// selected nodes (JACCARD, OVERLAP or COSINE), each node keeping its "topK"
// most similar others.
//
// Scores are exact. The exhaustive pass compares every pair of eligible
// nodes; with a positive "similarityCutoff" on a sparse graph the
// shared-neighbour pass visits only pairs with a common neighbour, which give
// the same pairs since zero scores fall below the cutoff anyway. Runs on the
// calling thread; polls the run control per node.
#pragma once

#include <vector>

#include "query/gds/algorithms/adjacency_view.h"
#include "query/gds/projected_graph.h"
#include "query/gds/similarity/scored_top_k.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

// Picks the pass and runs it; the pairs after select_similarity_pairs.
Result<std::vector<ScoredPair>> node_similarity(const AdjacencyView& view, const SelectedNodes& selected,
                                                const ValueMap* config);
// Every pair of eligible nodes.
Result<std::vector<ScoredPair>> node_similarity_run(const AdjacencyView& view, const SelectedNodes& selected,
                                                    const ValueMap* config);
// Only pairs sharing a neighbour.
Result<std::vector<ScoredPair>> node_similarity_sparse(const AdjacencyView& view, const SelectedNodes& selected,
                                                       const ValueMap* config);

}  // namespace qdb
