// community_ids.h: the identifiers and statistics of a partition (one raw
// label per node from components, label propagation, Louvain or Leiden), and
// value_distribution, the percentile summary of a list of numbers.
// Pure; runs on the caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "query/gds/projected_graph.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

// A run's statistics, keys in byte order; an insertion replaces.
using StatisticsMap = std::map<std::string, Value>;

// Per node of the projection, in dense order, the identifier of its raw
// label: the smallest database id among the selected nodes carrying it, or
// 0, 1, 2... in raw-label order with "consecutiveIds" true; 0 for a label no
// selected node carries. Adds "componentCount", "communityCount",
// "componentDistribution" and "communityDistribution" (sizes in raw-label
// order), then fails with "consecutiveIds must be boolean" for a non-boolean.
Result<std::vector<Value>> gds_component_stats(std::span<const std::uint64_t> raw_labels, const ProjectedGraph& graph,
                                               const SelectedNodes& selected, const ValueMap* config,
                                               StatisticsMap& stats);

// {"max", "mean", "min", "p50", "p75", "p90", "p95", "p99", "p999"}: the
// element at the truncated position q * (n - 1) of the values sorted in
// total order (no interpolation), the mean summed ascending from -0.0;
// nulls for no values.
Value value_distribution(std::span<const double> values);

}  // namespace qdb
