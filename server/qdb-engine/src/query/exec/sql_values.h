// sql_values.h: sql_block_value, the value of a SQL { ... } block inside a
// Cypher expression: the single value, whether it has rows, or its rows.
#pragma once

#include <memory>

#include "query/exec/binding/row.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "query/sql/sql_block.h"
#include "util/error.h"

namespace qdb::exec {

// Needs the SQL language; without it every block is refused with an error
// quoting its text.
Result<Value> sql_block_value(const TxView& view, SqlBlockKind kind, const SqlBlock& block, const Row& row,
                              const Params& params);

}  // namespace qdb::exec
