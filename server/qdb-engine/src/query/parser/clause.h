// clause.h: the clause grammar. parse_clause reads one clause of a query
// part: reading and updating clauses, projections, every CALL form with the
// batched subqueries, LOAD CSV, FOREACH, SEARCH, and the SHOW, DROP and ALTER
// TABLE commands; CREATE and its schema forms are definition.h's.
#pragma once

#include <optional>

#include "query/parser/ast.h"
#include "query/parser/cursor.h"

namespace qdb {

// One clause, or none (nothing consumed) when no clause starts here: the
// part ends and the caller looks for UNION or the end of the text.
Result<std::optional<Clause>> parse_clause(TokenCursor& c);

}  // namespace qdb
