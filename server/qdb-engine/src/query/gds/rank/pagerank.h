// pagerank.h: weighted PageRank over a run's AdjacencyView, ordinary or
// personalised ("sourceNodes"), serial or on worker threads.
//
// Every selected node receives (1 - dampingFactor) x its base value in each
// iteration and passes dampingFactor x its score to its arcs in proportion to
// their weights; a sink's share is lost. Scores are not normalised. The serial
// push kernel and the pull kernel add the same terms in the same order, so
// their scores are bit-identical whatever the worker count. Both refuse an
// outgoing weight sum or a score that is not finite rather than return inf or
// NaN. Runs on the caller's thread (the pull kernel's passes aside).
#pragma once

#include <cstdint>
#include <vector>

#include "query/gds/algorithms/adjacency_view.h"
#include "query/gds/projected_graph.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

struct PageRankResult {
  std::vector<double> scores;  // per dense index of the projection
  std::uint64_t ran_iterations = 0;
  bool did_converge = false;
};

struct PageRankOptions {
  double damping_factor = 0.85;
  double tolerance = 1e-7;
  std::uint64_t max_iterations = 20;
};

// Per node the weights of its arcs added in arc order from -0.0.
std::vector<double> out_weight_sums(const AdjacencyView& view);

// The largest |next[v] - score[v]| over the selected nodes, from 0.0, a NaN
// difference skipped.
double pagerank_delta(const SelectedNodes& selected, const std::vector<double>& next,
                      const std::vector<double>& score);

// The serial push kernel; options already checked.
Result<PageRankResult> pagerank_run(const AdjacencyView& view, std::uint64_t n, const SelectedNodes& selected,
                                    const PageRankOptions& options);

// The pull kernel: reads its options and "sourceNodes" from the configuration,
// reserves n x 80 + arcs x 16 bytes and runs on gds_concurrency's workers.
Result<PageRankResult> pagerank_pull_run(const ProjectedGraph& graph, const AdjacencyView& view, std::uint64_t n,
                                         const SelectedNodes& selected, const ValueMap* config);

// The pull kernel's iterations from the given base values on `workers`
// threads (tests pin the count); reserves as pagerank_pull_run.
Result<PageRankResult> pagerank_pull_kernel(const AdjacencyView& view, const SelectedNodes& selected,
                                            std::vector<double> base, const PageRankOptions& options,
                                            unsigned workers);

}  // namespace qdb
