// The database's vector indexes: definitions taking effect with their fill
// from existing nodes, the upkeep of each index on property, label and
// deletion changes, the nearest-neighbour query, and the repairs the index
// set made while loading from the page store.
#include "db/database.h"
#include "db/contents.h"
#include "paged/paged_graph.h"

namespace qdb {
void Database::collect_vector_repairs() {
  for (EngineError& e : c_->vector_indexes_.take_repairs()) c_->index_repairs_.push_back(std::move(e));
}

void Database::revector_node_prop(NodeId node, LabelId label, PropKeyId key, const std::optional<Value>& value) {
  if (c_->vector_indexes_.index_count() == 0) return;
  std::optional<std::vector<double>> vec;
  if (value) vec = vector_of(*value);
  if (vec) {
    vector_index_update(c_->vector_indexes_, label, key, node, std::span<const double>(*vec));
  } else {
    vector_index_update(c_->vector_indexes_, label, key, node, std::nullopt);
  }
}

Result<std::vector<IndexHit>> Database::vector_nearest(std::string_view index, std::uint64_t k,
                                                       const std::vector<double>& query,
                                                       std::optional<std::uint64_t> width) {
  QDB_TRY(check_storage_healthy());
  const auto hits = vector_index_query(c_->vector_indexes_, index, k, query, width);
  if (!hits) return Unexpected(no_vector_index_error(index));
  // A paged vector that could not be read is left out of the hits; the
  // answer must not pass for a complete one.
  QDB_TRY(check_storage_healthy());
  std::vector<IndexHit> out;
  out.reserve(hits->size());
  for (const VectorHit& h : *hits) out.push_back(IndexHit{h.node, h.score});
  return out;
}

}  // namespace qdb
