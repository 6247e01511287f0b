// id_listings.h: every node or relationship id a view shows, ascending, for
// procedures that scan the whole graph and must answer in a fixed order.
// Pure reads through the view; any thread.
#pragma once

#include <vector>

#include "query/exec/tx_view.h"

namespace qdb::exec {

std::vector<NodeId> all_node_ids_sorted(const TxView& view);
std::vector<RelId> all_rel_ids_sorted(const TxView& view);

}  // namespace qdb::exec
