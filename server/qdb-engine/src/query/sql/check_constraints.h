// check_constraints.h: the CHECK constraints of a table definition: each
// text parsed as one SQL expression, held to the columns of the one row it
// is evaluated on, and named. Pure computation over the texts and columns.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/sql/sql_ast.h"
#include "util/error.h"
#include "value/table_schema.h"

namespace qdb {

// Whether a call of the name, with that many arguments (or written f(*)),
// aggregates rows.
bool is_sql_aggregate_name(std::string_view name, std::size_t args, bool star);

// An expression that may read only the columns of one row: appends the
// column names it reads, as written and each once, to `names`; refuses a
// parameter, a subquery, an aggregate and DEFAULT.
Result<> check_row_expression(const SqlExpr& e, std::vector<std::string>& names);

// The checks of the declarations, in order, each with its trimmed text and
// a name: the declared one, or check_{n} after the existing checks and those
// compiled before it. `taken` are names no check may reuse (the table's
// declared index names).
Result<std::vector<Check>> compile_check_constraints(std::span<const CheckDecl> decls, std::span<const Column> columns,
                                                     std::span<const Check> existing,
                                                     std::span<const std::string> taken);

}  // namespace qdb
