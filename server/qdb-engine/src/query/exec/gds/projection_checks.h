// projection_checks.h: what the gds.* procedure layer checks before it
// writes results back (that the projected nodes are still the nodes the
// database has under those ids), the orientation test of a projection
// request, the size estimate of a collection of values, and the fixed
// messages of the layer. Reads the database; the caller's thread.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "query/gds/algorithms/algorithm_result.h"
#include "query/gds/projected_graph.h"
#include "query/gds/schedule/rows.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {
class Database;
}

namespace qdb::exec {

// "projected node was deleted or its id reused; reproject before writing" at
// the first dense index whose node was deleted (its deletion count moved) or
// is gone. Over 0..count-1, over explicit indices, and over the source then
// target of each pair.
Result<> check_projection_current(Database& db, const ProjectedGraph& graph, std::uint64_t count);
Result<> check_projection_current(Database& db, const ProjectedGraph& graph,
                                  std::span<const std::uint64_t> indices);
Result<> check_projection_current(Database& db, const ProjectedGraph& graph, std::span<const ScoredPair> pairs);
// Over the relationship records a schedule write-back writes: the start then
// the end node of each placement, then of each successor link.
Result<> check_projection_current(Database& db, const ProjectedGraph& graph,
                                  std::span<const PlacementRecord> placements,
                                  std::span<const SuccessorPair> successors);

// Every orientation exactly "UNDIRECTED" (true for none).
bool all_relationship_projections_undirected(std::span<const std::string_view> orientations);

// 64 per value plus its payload: a string's bytes, a list's elements, a
// map's entries (key bytes + 64 + value). Carried in 128 bits.
unsigned __int128 estimate_values_bytes(std::span<const Value> values);

EngineError stream_stats_only_error();
EngineError projection_relationship_count_overflow_error();
EngineError projection_estimate_size_error();
EngineError projection_estimate_overflow_error();
EngineError expected_algorithm_mode_error();
EngineError expected_algorithm_execution_mode_error();
EngineError memory_estimate_overflow_error();

}  // namespace qdb::exec
