// spatial_scan.h: spatial_index_scan, the answer of db.index.spatial.intersects:
// the nodes of a spatial index whose current value intersects a query shape.
// The index narrows by boxes; every candidate's value is then read and
// tested exactly, with the statement's control polled per candidate (a
// geography index makes every entry a candidate).
//
// Reads the database as its stores stand; callers hold the database's
// shared gate, as for every read.
#pragma once

#include <string_view>
#include <vector>

#include "util/error.h"
#include "value/ids.h"
#include "value/spatial_value.h"

namespace qdb {

class Database;

// Matching node ids ascending; the storage guard, the index's query checks,
// property reads and the predicate fail it with their errors.
Result<std::vector<NodeId>> spatial_index_scan(Database& db, std::string_view name, const SpatialValue& query);

}  // namespace qdb
