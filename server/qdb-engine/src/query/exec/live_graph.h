// live_graph.h: what the live-graph procedures compute over the statement's
// view rather than a named projection: PageRank for qdb.pageRank and the
// rows of a found shortest path for qdb.dijkstra and qdb.astar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/exec/tx_view.h"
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
// mass is spread over every node. Higher scores first; equal scores and NaN
// by ascending node id. The query control is polled per round and node.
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

}  // namespace qdb::exec
