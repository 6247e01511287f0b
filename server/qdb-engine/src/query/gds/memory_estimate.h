// memory_estimate.h: the planning estimate of the memory a graph-algorithm
// run needs (the .estimate procedures answer it, and every run is refused
// before it starts when the estimate passes "memoryLimitBytes"), and the
// size model of one value that the projection estimate shares.
//
// Estimates model the whole projection whatever "nodeLabels" selects; the
// upper bound is twice the lower. Sums are carried in 128 bits with every
// step checked. Reads the projection only; the caller's thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "query/gds/projected_graph.h"
#include "query/procedures/procedure_output.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

using U128 = unsigned __int128;

// 64 per value; a string adds its bytes, a list its elements' sizes, a map
// per entry its key's bytes, 64 and its value's size.
U128 estimate_value_bytes(const Value& value);

struct MemoryEstimate {
  std::uint64_t bytes_min = 0;
  std::uint64_t bytes_max = 0;  // 2 x bytes_min
};

// `algorithm`: the lower-cased name without mode and ".estimate"
// ("gds.knn"). The configuration is checked first (gds_common_config).
// "GDS memory estimate overflow" when the sum leaves 127 bits, "GDS memory
// estimate exceeds addressable size" when the upper bound reaches 2^63.
Result<MemoryEstimate> estimate_algorithm_memory(const ProjectedGraph& graph, std::string_view algorithm,
                                                 const ValueMap* config);

// The gate before a run: "GDS estimated workspace {} exceeds
// memoryLimitBytes {}" above a non-zero limit, then one check of the
// statement's and the run's controls.
Result<> check_memory_estimate(const ProjectedGraph& graph, std::string_view algorithm, const ValueMap* config);

// The one row of an .estimate procedure: nodeCount (as "nodeLabels"
// selects), relationshipCount, bytesMin, bytesMax, requiredMemory,
// heapPercentageMin, heapPercentageMax (null).
Result<ProcedureOutput> estimate_rows(const ProjectedGraph& graph, std::string_view algorithm, const ValueMap* config);

// "[{min} ... {max}] Bytes".
std::string required_memory_text(std::uint64_t bytes_min, std::uint64_t bytes_max);

}  // namespace qdb
