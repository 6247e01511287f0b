// knn.h: gds.knn, the topK most similar other selected nodes of every
// selected node by projected property values (knn_properties.h): an
// exhaustive pass for small runs or on request, else sampled neighbour
// descent from random starting lists, proposing neighbours of neighbours
// (forward and reservoir-bounded reverse lists) and random joins until few
// kept lists change.
//
// One SplitMix64 from "randomSeed" makes every draw, so a fixed seed
// replays a run. Runs on the calling thread; polls the run control per node,
// per candidate and every 1,024 draws.
#pragma once

#include <vector>

#include "query/gds/algorithms/community_ids.h"
#include "query/gds/projected_graph.h"
#include "query/gds/similarity/scored_top_k.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

// The pairs after select_similarity_pairs; adds "ranIterations",
// "didConverge", "nodePairsConsidered" and "exact" to `stats` on success.
Result<std::vector<ScoredPair>> knn_run(const ProjectedGraph& graph, const ValueMap* config,
                                        const SelectedNodes& selected, StatisticsMap& stats);

}  // namespace qdb
