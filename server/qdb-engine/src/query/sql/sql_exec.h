// sql_exec.h: what the SQL language gives Cypher for one SQL block: the
// block compiled into a query part the Cypher executor runs, and the
// parameters that part needs. The block reaches the row it runs for only
// through the services the caller passes.
#pragma once

#include <memory>
#include <vector>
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

// A plan ready to run: its query runs from one empty row under `params`.
struct SqlRunnable {
  std::shared_ptr<const SqlPlan> plan;
  Params params;
};

// The block's cached plan when it still fits the row and the database
// (table types, how each $name resolves, the shapes of the FROM sources),
// else a fresh compilation, which replaces the cache. Writes are refused:
// they run only in CALL (...) SQL { ... }.
Result<SqlRunnable> execute_sql_block(const SqlBlock& block, const SqlServices& services);

// Runs f on the block's cached plan and its parameters when the plan still
// fits (the checks of execute_sql_block); false, f not run, when there is
// none or it is stale. Takes no lock while the cache is unchanged.
Result<bool> with_reusable_sql_plan(const SqlBlock& block, const SqlServices& services,
                                    FunctionRef<Result<>(const SqlPlan& plan, const Params& params)> f);

// The statement's parameters, then each inject's parameter bound to its
// value (pairwise, to the shorter list).
Params build_block_params(const std::vector<Inject>& injects, const Params* params, std::vector<Value> values);

}  // namespace qdb
