// sql_exec.h: what the SQL language gives Cypher for one SQL block: the
// block compiled into a query part the Cypher executor runs, and the
// parameters that part needs. The block reaches the row it runs for only
// through the services the caller passes.
#pragma once

#include <memory>
#include <string_view>

#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "query/sql/sql_block.h"
#include "util/error.h"
#include "util/function_ref.h"
#include "value/value.h"

namespace qdb {

class TableStore;

struct SqlServices {
  // A row variable the block may read.
  FunctionRef<bool(std::string_view name)> name_visible;
  // A row variable the block's scope hides from it.
  FunctionRef<bool(std::string_view name)> name_hidden;
  // A Cypher expression evaluated against the row.
  FunctionRef<Result<Value>(const Expr& expr)> evaluate;
  // The database's tables, for the columns of stored tables and types;
  // null where none can be named.
  const TableStore* tables = nullptr;
  // The statement's parameters; null when it has none.
  const Params* params = nullptr;
};

struct SqlRunnable {
  std::shared_ptr<const Query> part;
  Params params;
};

// Fails, quoting the block, while this build carries no SQL compiler.
Result<SqlRunnable> execute_sql_block(const SqlBlock& block, const SqlServices& services);

}  // namespace qdb
