// schema_listings.h: the listings of a database's index and constraint
// declarations: SHOW INDEXES and SHOW CONSTRAINTS (label, property, type)
// and the catalogue shape of db.indexes (name, type, entityType,
// labelsOrTypes, properties) and db.constraints (name, description). Every
// listing is sorted on all its columns, so the order in which the sets are
// read never shows; a token id without a name is shown as "?". Pure reads of
// the catalogue under the database's shared access; they cannot fail.
#pragma once

#include "query/exec/query_output.h"
#include "query/exec/tx_view.h"
#include "query/procedures/procedure_output.h"

namespace qdb::exec {

QueryOutput show_indexes_rows(const TxView& view);
QueryOutput show_constraints_rows(const TxView& view);

ProcedureOutput db_indexes_output(const TxView& view);
ProcedureOutput db_constraints_output(const TxView& view);

}  // namespace qdb::exec
