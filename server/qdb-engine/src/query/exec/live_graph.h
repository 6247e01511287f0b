// live_graph.h: the graph algorithms that run on the statement's view rather
// than a named projection: PageRank (qdb.pageRank), weighted shortest paths
// (qdb.dijkstra, qdb.astar) and the degree of one node (qdb.degree), with
// the argument readers they share. Inside an explicit transaction they see
// its uncommitted changes. Every search polls the thread's query control and
// is bounded in steps; runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/exec/tx_view.h"
#include "query/procedures/procedure_output.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

// The ids of every node the view sees, in the store's order.
std::vector<NodeId> view_node_ids(const TxView& view);

struct NodeScore {
  std::uint64_t node = 0;
  double score = 0;
};

// `iterations` rounds (at least 1) of PageRank with damping `damping` over
// the outgoing relationships (of `type` only, when given); a dangling node's
// mass is spread over every node. Higher scores first, NaN last; equal
// scores by ascending node id. The query control is polled per round and
// node.
Result<std::vector<NodeScore>> live_page_rank(const TxView& view, std::optional<RelTypeId> type,
                                              std::uint64_t iterations, double damping);

struct FoundPath {
  std::vector<std::uint64_t> node_ids;
  double total_cost = 0;
};

// "nodeIds", "totalCost", "path".
std::vector<std::string> shortest_path_columns();
// No rows without a path; else one: the ids, the cost, the node maps.
Result<std::vector<std::vector<Value>>> shortest_path_rows(const TxView& view, const std::optional<FoundPath>& path);

// ---- the procedures' arguments ---------------------------------------------------

enum class TraversalDirection : std::uint8_t { Out, In, Both };

// The relationship type filter: no filter for a missing, non-String or empty
// argument; `unknown` when the String names no type the database knows (the
// procedure then answers no rows).
struct RelTypeFilter {
  std::optional<RelTypeId> type;
  bool unknown = false;
};
RelTypeFilter rel_type_arg(const TxView& view, const std::vector<Value>& args, std::size_t index);
// A non-empty String naming a known key; none for anything else.
std::optional<PropKeyId> property_key_arg(const TxView& view, const std::vector<Value>& args, std::size_t index);
// "OUT"/"OUTGOING" and "IN"/"INCOMING" in any letter case; Both otherwise.
TraversalDirection direction_arg(const std::vector<Value>& args, std::size_t index);
// A node id: an Int, else the integer message; a negative id names no node.
Result<std::optional<NodeId>> node_id_arg(const std::vector<Value>& args, std::size_t index, std::string_view proc);

// ---- searches ---------------------------------------------------------------------

struct PathQuery {
  NodeId source;
  NodeId target;
  std::optional<RelTypeId> type;
  std::optional<PropKeyId> weight;
  TraversalDirection direction = TraversalDirection::Both;
  std::string_view proc;  // as written, for messages
};

// A weight is the relationship's Int or Float under the key, 1.0 without
// one; a negative or NaN weight fails the search. None when the target
// cannot be reached.
Result<std::optional<FoundPath>> dijkstra_search(const TxView& view, const PathQuery& q);
// The same, steered by a straight-line heuristic over the positions under
// `position` (points, or spatial values that are points), scaled so that it
// never overestimates: the same cost as dijkstra_search.
Result<std::optional<FoundPath>> astar_search(const TxView& view, const PathQuery& q,
                                              std::optional<PropKeyId> position);

// The relationship entries of the node in the direction (Both counts a
// self-loop twice); 0 for a node the view does not see.
Result<std::uint64_t> node_degree(const TxView& view, NodeId node, TraversalDirection direction);

// ---- the procedures -----------------------------------------------------------------

// The most rounds qdb.pageRank runs; a larger count is refused.
inline constexpr std::uint64_t kMaxPageRankIterations = 10'000;

Result<ProcedureOutput> dijkstra_procedure(const TxView& view, std::string_view name, const std::vector<Value>& args);
Result<ProcedureOutput> astar_procedure(const TxView& view, std::string_view name, const std::vector<Value>& args);
Result<ProcedureOutput> page_rank_procedure(const TxView& view, std::string_view name, const std::vector<Value>& args);
Result<ProcedureOutput> degree_procedure(const TxView& view, std::string_view name, const std::vector<Value>& args);

}  // namespace qdb::exec
