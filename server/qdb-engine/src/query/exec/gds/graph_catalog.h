// graph_catalog.h: the graph catalog as the gds.* procedures see it (the
// database's named projections, looked up by exact name), the catalog row,
// and the two readers of a projection request over the statement's view:
// project_graph, which builds a projection, and estimate_projection, which
// only sizes one. Neither changes the database or the catalog; storing a
// projection is the caller's, through Database::set_graph_projection.
// Runs on the statement's thread.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "query/exec/tx_view.h"
#include "query/gds/projected_graph.h"
#include "query/gds/projection_entries.h"
#include "query/procedures/procedure_output.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {
class Database;
}

namespace qdb::exec {

struct GraphCatalog {
  // The first argument names the graph: "graph name is required" without
  // one, "expected a string", "projected graph `{}` does not exist".
  static Result<std::pair<std::shared_ptr<const ProjectedGraph>, std::string>> get(const Database& db,
                                                                                   std::span<const Value> args);
};

// graphName, nodeCount, relationshipCount, nodeProjection,
// relationshipProjection.
std::vector<std::string> graph_catalog_columns();
std::vector<Value> graph_catalog_row(std::string_view name, const ProjectedGraph& graph);

// The arguments of gds.graph.project (name, node projection, relationship
// projection, optional configuration): a projection of what the view shows.
Result<ProjectedGraph> project_graph(const TxView& view, std::span<const Value> args);

// The position of a database id in ascending ids (a projection's node_ids),
// none when it is not there. Where the ids run without gaps the offset from
// the first is the position; otherwise a binary search.
std::optional<std::uint64_t> dense_index(std::span<const NodeId> ids, NodeId id);

// The arcs of one relationship (start and end as dense indices) under one
// entry that selects its stored type: NATURAL start to end, REVERSE end to
// start, UNDIRECTED both, the forward one first. The arc type is the entry's
// name, or the stored type under "*".
void append_projected_arcs(std::vector<ProjectedArc>& arcs, const ProjectionEntry& entry, std::string_view stored,
                           std::uint64_t start, std::uint64_t end, PropertyValues properties);

// gds.graph.project.estimate (node projection, relationship projection,
// optional configuration): the counts and bytes a projection would take,
// without building it.
Result<ProcedureOutput> estimate_projection(const TxView& view, std::span<const Value> args);

// The estimate's row from its byte total: "projection estimate exceeds
// addressable size" from 2^63, "projection estimate overflow" from 2^62
// (where the upper bound, twice the total, would not fit).
Result<ProcedureOutput> projection_estimate_output(unsigned __int128 total, std::int64_t nodes, std::int64_t arcs);

}  // namespace qdb::exec
