// column_reads.h: ColumnReads, the guarded reads of many nodes' property
// values at once from the paged graph's property chunks, for a scan that
// reads them ahead of its rows. A short-lived view of its database
// (`db.column_reads()`); a reader holds the database shared.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/error.h"
#include "value/ids.h"

namespace qdb {

class Database;
struct DatabaseContents;
struct PropertyValueRefs;

class ColumnReads {
 public:
  explicit ColumnReads(Database& db);

  // The keys' values of each node (ascending ids), node by node in `out`
  // (keys.size() references per node), as node_property answers each,
  // reading each property chunk of the paged graph once (or its kept
  // column) instead of one record at a time. covered[i] is cleared for a
  // node node_property would refuse (one the graph no longer holds). False,
  // with nothing read, where the properties are not kept in pages.
  Result<bool> node_property_columns(std::span<const NodeId> nodes, std::span<const PropKeyId> keys,
                                     std::shared_ptr<PropertyValueRefs>& out, std::vector<bool>& covered);
  // The positions of the nodes (ascending) that a kept column of the paged
  // graph's property chunks does not show holding an integer of the key at
  // or past `bound` (PropertyChunkReader::kept_ints_past): the nodes to be
  // read the usual way. False, with nothing read, where the properties are
  // not kept in pages.
  Result<bool> node_kept_ints_past(std::span<const NodeId> nodes, PropKeyId key, std::int64_t bound,
                                   bool descending, std::vector<std::uint32_t>& rest);

 private:
  Database& db_;
  std::unique_ptr<DatabaseContents>& c_;
};

}  // namespace qdb
