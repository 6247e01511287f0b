#include "query/exec/session_calls.h"

#include "query/exec/fold.h"
#include "query/exec/functions/dispatch.h"

namespace qdb::exec {

Result<std::optional<SingleProcedureCall>> single_procedure_call(const Query& statement, const Params& params) {
  if (statement.union_ || statement.clauses.size() != 1) return std::optional<SingleProcedureCall>();
  const auto* call = std::get_if<Clause::Call>(&statement.clauses[0].v);
  if (call == nullptr) return std::optional<SingleProcedureCall>();
  if (call->where_) return Unexpected(query_error("procedure `{}` does not support a WHERE filter", call->name));
  SingleProcedureCall out;
  out.args.reserve(call->args.size());
  for (const Expr& a : call->args) out.args.push_back(QDB_TRY(fold_constant(a, params)));
  out.yields = call->yields;
  out.name = ascii_lower(call->name);
  return std::optional<SingleProcedureCall>(std::move(out));
}

}  // namespace qdb::exec
