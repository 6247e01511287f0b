/*
 * Answers a spatial query in two steps: the named index supplies candidate nodes and the property
 * key, then each node's stored value decides whether it stays.
 */
#include "db/spatial_scan.h"

#include "db/database.h"
#include "index/secondary_index.h"
#include "index/spatial_index.h"
#include "query/control/query_control.h"
#include "spatial/spatial_ops.h"

namespace qdb {

Result<std::vector<NodeId>> spatial_index_scan(Database& db, std::string_view name, const SpatialValue& query) {
  QDB_TRY(db.check_storage_healthy());
  const SpatialIndexSet* set = db.index_kinds().find_set<SpatialIndexSet>();
  if (set == nullptr) return Unexpected(no_spatial_index(name));
  const SpatialCandidates candidates =
      QDB_TRY(set->spatial_index_query(name, query, [] { return poll_query_control(); }));
  std::vector<NodeId> out;
  for (const NodeId node : candidates.nodes) {
    QDB_TRY(check_query_control());
    const std::optional<Value> v = QDB_TRY(db.node_property(node, candidates.key));
    // A candidate whose property is absent or no longer spatial is passed over, not reported as an
    // error.
    if (!v || v->kind() != Value::Kind::Spatial) continue;
    if (QDB_TRY(spatial_predicate(v->as_spatial(), "intersects", query))) out.push_back(node);
  }
  return out;
}

}  // namespace qdb
