/*
 * Evaluates an optional WHERE on one match; a null or non-boolean result rejects it, while an
 * evaluation error propagates.
 */
#include "query/exec/row_callbacks.h"

#include "query/exec/evaluate.h"

namespace qdb::exec {

Result<bool> match_where_holds(const TxView& view, const Expr* where, const Row& match, const Params& params) {
  if (where == nullptr) return true;
  const Value v = QDB_TRY(evaluate_expr(view, *where, match, params));
  return v.is(Value::Kind::Bool) && v.as_bool();
}

}  // namespace qdb::exec
