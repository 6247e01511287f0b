// The nearest-neighbour query of the database's vector indexes (their
// definitions and upkeep are the vector index kind's).
#include "db/database.h"
#include "db/contents.h"
#include "db/index_queries.h"
#include "paged/paged_graph.h"

namespace qdb {
Result<std::vector<IndexHit>> IndexQueries::vector_nearest(std::string_view index, std::uint64_t k,
                                                           const std::vector<double>& query,
                                                           std::optional<std::uint64_t> width) {
  QDB_TRY(db_.check_storage_healthy());
  const auto hits = vector_index_query(c_->vector_indexes_, index, k, query, width);
  if (!hits) return Unexpected(no_vector_index_error(index));
  // A paged vector that could not be read is left out of the hits; the
  // answer must not pass for a complete one.
  QDB_TRY(db_.check_storage_healthy());
  std::vector<IndexHit> out;
  out.reserve(hits->size());
  for (const VectorHit& h : *hits) out.push_back(IndexHit{h.node, h.score});
  return out;
}

}  // namespace qdb
