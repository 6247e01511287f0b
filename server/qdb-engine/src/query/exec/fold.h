// fold.h: fold_constant, the value of an expression that must be known
// before any row exists (SKIP and LIMIT counts, arguments of statement-level
// procedures, batch sizes, the constant vector of a cosine item). Only the
// parameters are available: literals, parameters, arithmetic, signs, IS NULL,
// IN, the string predicates, lists, maps and calls of the core function
// library fold; anything that needs a row or the graph, and comparisons,
// logic, NOT and CASE, are refused, naming the innermost refused part. Pure.
#pragma once

#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

Result<Value> fold_constant(const Expr& expr, const Params& params);

}  // namespace qdb::exec
