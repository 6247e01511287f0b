// index_listings.h: the SHOW listings of the full-text, vector, point and
// spatial index declarations, read from the database's catalogue at the
// moment of the call, ids shown as names ("?" for an id without one).
#pragma once

#include <map>
#include <string>
#include <utility>

#include "query/exec/tx_view.h"
#include "query/procedures/procedure_output.h"

namespace qdb::exec {

// label, property, language ("" without one); sorted by all three.
ProcedureOutput list_fulltext_indexes(const TxView& view);
// name, label, property, dimensions (INTEGER), similarityFunction; sorted by
// all five.
ProcedureOutput list_vector_indexes(const TxView& view);
// name, label, property; sorted by all three.
ProcedureOutput list_point_indexes(const TxView& view);
// name, label, property, in the order of the declarations' map (by name).
ProcedureOutput list_spatial_indexes(const TxView& view);

// The spatial declarations by name. The database holds none yet, so the
// listing above passes an empty map; the rows are built here.
using SpatialIndexDeclarations = std::map<std::string, std::pair<LabelId, PropKeyId>, std::less<>>;
ProcedureOutput spatial_index_listing(const TxView& view, const SpatialIndexDeclarations& declarations);

}  // namespace qdb::exec
