// sql_values.h: the Cypher side of SQL blocks. run_sql_block hands a block to
// the SQL language with the current row, the statement's parameters and the
// evaluator, runs the query part it compiles to and answers its columns and
// rows; sql_block_value turns those into the one value of SQL { }, EXISTS
// SQL { } or COLLECT SQL { }.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/binding/row.h"
#include "query/exec/query_output.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "query/sql/sql_block.h"
#include "util/error.h"

namespace qdb::exec {

// scope: the variables a CALL (...) SQL { } imports; none lets the block see
// every bound variable of the row.
Result<QueryOutput> run_sql_block(const TxView& view, const SqlBlock& block, const Row& row, const Params& params,
                                  const std::optional<std::vector<std::string>>& scope);

Result<Value> sql_block_value(const TxView& view, SqlBlockKind kind, const SqlBlock& block, const Row& row,
                              const Params& params);

// The value a block's output gives: the single value (null without rows),
// whether there are rows, or the rows as a list of at most max_list_rows.
Result<Value> sql_output_value(SqlBlockKind kind, const QueryOutput& out, std::uint64_t max_list_rows);

// The names a block may read: non-empty columns of the row, within the scope
// when one is given; and those the scope hides from it.
bool sql_name_visible(const Row& row, const std::optional<std::vector<std::string>>& scope, std::string_view name);
bool sql_name_visible_outer(const Row& outer, const Row& inner, const std::optional<std::vector<std::string>>& scope,
                            std::string_view name);

}  // namespace qdb::exec
