// index_queries.h: IndexQueries, the guarded queries of a database's point,
// vector and full-text indexes, each answering nodes best first. A
// short-lived view of its database (`db.index_queries()`); a reader holds
// the database shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "value/ids.h"
#include "value/value.h"

namespace qdb {

class Database;
struct DatabaseContents;

// What the index queries answer: a node with its distance, similarity or
// score, best first.
struct IndexHit {
  NodeId node;
  double score = 0;
};

class IndexQueries {
 public:
  explicit IndexQueries(Database& db);

  // By index name (point and vector) or by label and property (full text),
  // best first; a missing index (or name) is a Query error naming it.
  Result<std::vector<IndexHit>> point_within_distance(std::string_view index, const GeoPoint& point,
                                                      double distance);
  Result<std::vector<IndexHit>> point_nearest(std::string_view index, const GeoPoint& point, std::uint64_t k);
  Result<std::vector<IndexHit>> vector_nearest(std::string_view index, std::uint64_t k,
                                               const std::vector<double>& query, std::optional<std::uint64_t> width);
  Result<std::vector<IndexHit>> fulltext_search_on(std::string_view label, std::string_view property,
                                                   std::string_view query, std::optional<std::uint64_t> limit);

 private:
  Database& db_;
  std::unique_ptr<DatabaseContents>& c_;
};

}  // namespace qdb
