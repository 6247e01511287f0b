/*
 * Each listing has the view fill a new vector and sorts it in place, so the caller owns the
 * result.
 */
#include "query/exec/procedures/id_listings.h"

#include <algorithm>

namespace qdb::exec {

std::vector<NodeId> all_node_ids_sorted(const TxView& view) {
  std::vector<NodeId> ids;
  view.node_ids(ids);
  std::ranges::sort(ids);
  return ids;
}

std::vector<RelId> all_rel_ids_sorted(const TxView& view) {
  std::vector<RelId> ids;
  view.rel_ids(ids);
  std::ranges::sort(ids);
  return ids;
}

}  // namespace qdb::exec
