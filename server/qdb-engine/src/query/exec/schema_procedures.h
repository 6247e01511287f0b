// schema_procedures.h: the procedures that tell a database's vocabulary and
// shape: the token lists (db.labels, db.relationshipTypes,
// db.propertyKeys), the schema graph of db.schema.visualization, the
// storage figures of qdb.storage, and the compatibility procedures that
// answer without doing anything (db.awaitIndex, db.awaitIndexes,
// dbms.queryJmx). They read only and ignore their arguments.
#pragma once

#include <string>
#include <vector>

#include "query/exec/tx_view.h"
#include "query/procedures/procedure_output.h"

namespace qdb::exec {

// One column and one String row per name, in order.
ProcedureOutput single_column_output(std::string column, const std::vector<std::string>& names);

// One row: the label nodes and the relationship patterns between them.
ProcedureOutput schema_visualization(const TxView& view);

// One row of StorageDescription, counts capped at the largest Int.
ProcedureOutput storage_output(const TxView& view);

}  // namespace qdb::exec
