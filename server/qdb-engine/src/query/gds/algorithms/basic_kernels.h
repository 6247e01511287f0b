// basic_kernels.h: degree centrality, weakly connected components by
// union-find, triangle counting and the local clustering coefficients, over
// a run's AdjacencyView. Each polls the run control (per node) and reserves
// its working arrays against the run's budget. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "query/gds/algorithms/adjacency_view.h"
#include "query/gds/projected_graph.h"
#include "util/error.h"

namespace qdb {

// Per node the weights of its arcs summed in list order from 0.0.
Result<std::vector<double>> degree_scores(const AdjacencyView& view);

// The union-find forest: arcs lighter than `threshold` are skipped, the
// smaller root wins, so every root is its component's smallest index.
Result<std::vector<std::uint64_t>> wcc_union_find(const AdjacencyView& view, double threshold);
// Each node's root (path halving on the way): the raw labels.
std::vector<std::uint64_t> component_roots(std::vector<std::uint64_t> parent);

struct TriangleCounts {
  std::vector<std::uint64_t> triangles;
  // Distinct neighbours per node (a self-loop counts one); empty when the run
  // was stopped, in which case the triangle counts are partial.
  std::vector<std::uint64_t> degrees;
};
// Every triangle {a, b, c} once per member; parallel arcs and self-loops add
// none. A failed run-control check stops it early (the caller checks again
// and fails); only a failed reservation is an error.
Result<TriangleCounts> triangle_count_run(const AdjacencyView& view);

// 0.0 below two neighbours, else 2T / (D (D - 1)).
std::vector<double> local_clustering_coefficients(std::span<const std::uint64_t> triangles,
                                                  std::span<const std::uint64_t> degrees);
// The selected nodes' values summed ascending from -0.0.
double sum_selected(std::span<const double> values, const SelectedNodes& selected);

}  // namespace qdb
