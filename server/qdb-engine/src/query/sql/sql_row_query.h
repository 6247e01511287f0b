// sql_row_query.h: the SQL compiler's entries for the table layer's SQL
// writes: a query over rows the caller supplies, and the table a change
// targets. One call per query, on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/sql/sql_compile.h"

namespace qdb {

// The key or index read a WHERE allows over the caller's rows' table: the
// index ordinal (-1 the primary key) and the seven arguments of the hidden
// seek after it, compiled in the query's scope.
struct RowSeek {
  std::int64_t index = -1;
  std::vector<Expr> args;
};

struct CompiledRowQuery {
  Query query;
  std::vector<std::string> columns;
  // The parameters of the query's outer values, with the values evaluated
  // while compiling; the caller binds them and its row sources' rows.
  std::vector<std::pair<std::string, Value>> bindings;
  // Set when the query only projects expressions of parameters (no FROM,
  // WHERE or paging): the caller may evaluate the items itself.
  std::optional<SqlPlan::Direct> direct;
  // Set when the query reads one row source's rows, keeps them by filters
  // and projects plain items (see sql_rows_form): the caller may evaluate
  // them itself over the rows it would bind.
  std::optional<SqlPlan::Seek> rows_form;
  // The facts the compilation depended on (injects, resolution, shapes,
  // table types; no query), which a reuse checks (rebind_row_query).
  SqlPlan facts;
  std::optional<RowSeek> seek;
};

// Where a write's WHERE may seek: the schema of the table whose rows the
// row source `rows_param` holds, and the name that qualifies its columns.
struct RowSeekTarget {
  const TableSchema* schema = nullptr;
  std::string binding;
  std::string rows_param;
};

Result<CompiledRowQuery> compile_row_query(const sql::Query& q, const SqlServices& services,
                                           std::vector<NamedRowSource> row_sources,
                                           const RowSeekTarget* seek = nullptr);

// The query's bindings for another outer row, when what it was compiled
// against still holds there; none when it must be compiled again.
Result<std::optional<std::vector<std::pair<std::string, Value>>>> rebind_row_query(const CompiledRowQuery& q,
                                                                                   const SqlServices& services);

// The value the target of INSERT, UPDATE or DELETE names in the outer row.
Result<Value> compile_sql_write_statement(const sql::Target& target, const SqlServices& services);

// The key is the single first column `_row`, which the store numbers.
bool schema_has_row_key(const TableSchema& schema);

}  // namespace qdb
