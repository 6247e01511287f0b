// algorithm_dispatch.h: run_gds_algorithm, the one entry of every
// gds.<algorithm>.<mode> run over a projection: the configuration check,
// the selected nodes, the adjacency view, the named kernel, and the result
// in all its shapes (stream rows when wanted, the summary, write-back data).
//
// The caller has made the run's RunControl current. Runs on the caller's
// thread; the projection is only read (its natural-view cell aside).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "query/gds/algorithms/algorithm_result.h"
#include "query/gds/algorithms/community_ids.h"
#include "query/gds/projected_graph.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

// The configuration check, the memory gate (check_memory_estimate), the
// kernel, then the controls once more. `procedure`: the whole lower-cased
// name; its first `algorithm_length` bytes are the algorithm ("gds.wcc" of
// "gds.wcc.stream"). A computed result is dropped when the run control fails
// after the kernel.
Result<AlgorithmResult> run_gds_algorithm(const ProjectedGraph& graph, std::string_view procedure,
                                          std::size_t algorithm_length, const ValueMap* config, bool stream);

// The same without the configuration check and the final control check.
// "unknown GDS algorithm `{}`" for a name no branch runs.
Result<AlgorithmResult> dispatch_gds_algorithm(const ProjectedGraph& graph, std::string_view procedure,
                                               std::size_t algorithm_length, const ValueMap* config, bool stream);

// The summary: "nodeCount", "computeMillis", "preProcessingMillis" and
// "postProcessingMillis" (0) inserted, columns in byte order.
ProcedureOutput gds_timing_stats(std::uint64_t node_count, std::int64_t compute_millis, StatisticsMap& stats);

// For each selected index ascending: it and a copy of its value.
NodeValues selected_node_values(std::span<const Value> values, const SelectedNodes& selected);

}  // namespace qdb
