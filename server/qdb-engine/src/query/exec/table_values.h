// table_values.h: where table values meet expressions: a Table in list
// position becomes the list of its rows as maps, and an inline table
// definition becomes a Table value.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "util/error.h"
#include "util/function_ref.h"
#include "value/value.h"

namespace qdb::exec {

// A Table value becomes the list of its rows (column name to value); any
// other value is returned unchanged. A definition or a table of a named type
// holds no rows. The rows of a stored table need the table store; without it
// reading one is refused with an error naming the table.
Result<Value> table_to_list(const TxView& view, Value value);

// The Table value an inline definition defines; its expressions are
// evaluated through the callback. Needs the table layer's schema builder;
// without it a definition is refused with an error.
using TableExprEval = FunctionRef<Result<Value>(const Expr&)>;
Result<Value> build_table_schema(const TableDef& def, TableExprEval eval);

// The table-layer functions offered every call before the core library:
// none declines the call, letting it go on.
// sql.value (the lower-cased name) is the value of a SQL text; it needs the
// SQL language and is refused without it. Every other name is declined.
Result<std::optional<Value>> call_sql_text_function(const TxView& view, std::string_view lower_name,
                                                    std::vector<Value>& args);
// size of one TABLE argument (its row count), and every name beginning
// "sql." (the table-function library: a name it does not know fails with
// "unknown function {}"); every other call is declined.
Result<std::optional<Value>> call_table_function(const TxView& view, std::string_view name,
                                                 std::vector<Value>& args);

}  // namespace qdb::exec
