// sql_row_query.h: the SQL compiler's entries for the table layer's SQL
// writes: a query over rows the caller supplies, and the table a change
// targets. One call per query, on the caller's thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "query/sql/sql_compile.h"

namespace qdb {

struct CompiledRowQuery {
  Query query;
  std::vector<std::string> columns;
  // The parameters of the query's outer values, with the values evaluated
  // while compiling; the caller binds them and its row sources' rows.
  std::vector<std::pair<std::string, Value>> bindings;
  // Set when the query only projects expressions of parameters (no FROM,
  // WHERE or paging): the caller may evaluate the items itself.
  std::optional<SqlPlan::Direct> direct;
};

Result<CompiledRowQuery> compile_row_query(const sql::Query& q, const SqlServices& services,
                                           std::vector<NamedRowSource> row_sources);

// The value the target of INSERT, UPDATE or DELETE names in the outer row.
Result<Value> compile_sql_write_statement(const sql::Target& target, const SqlServices& services);

// The key is the single first column `_row`, which the store numbers.
bool schema_has_row_key(const TableSchema& schema);

}  // namespace qdb
