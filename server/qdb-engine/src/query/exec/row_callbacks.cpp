#include "query/exec/row_callbacks.h"

#include "query/exec/evaluate.h"

namespace qdb::exec {
namespace {

Result<bool> holds(const TxView& view, const Expr* where, const Row& match, const Params& params) {
  if (where == nullptr) return true;
  const Value v = QDB_TRY(evaluate_expr(view, *where, match, params));
  return v.is(Value::Kind::Bool) && v.as_bool();
}

}  // namespace

Result<bool> ExistsRowCallback::operator()(const Row& match) {
  if (!QDB_TRY(holds(view, where, match, params))) return true;
  found = true;
  return false;
}

Result<bool> CountRowCallback::operator()(const Row& match) {
  if (QDB_TRY(holds(view, where, match, params))) ++count;
  return true;
}

}  // namespace qdb::exec
