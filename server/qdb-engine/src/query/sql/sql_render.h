// sql_render.h: SQL expressions written back as short SQL text, for the
// names of result columns and for messages. Meant for people: no
// parentheses are added, names are not quoted, and subqueries, CASE and
// ESCAPE are abbreviated, so the text need not parse back to the tree.
// Pure; thread-safe.
#pragma once

#include <string>

#include "query/sql/sql_ast.h"
#include "util/error.h"

namespace qdb {

// The text of the expression. Fails only past the nesting limit, with
// "SQL: query nested too deeply"; an operator chain of any length renders
// in a loop.
Result<std::string> sql_expr_to_text(const SqlExpr& e);

}  // namespace qdb
