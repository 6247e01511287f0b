// session_calls.h: a statement that is one CALL and nothing else, in the
// evaluated form the Bolt sessions need for the procedures they answer
// themselves (subscriptions, replication): the lower-cased name, the
// argument values folded with the parameters, and the YIELD items. Pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

struct SingleProcedureCall {
  std::string name;  // ASCII lower-cased
  std::vector<Value> args;
  std::optional<std::vector<YieldItem>> yields;  // none: no YIELD written
};

// None when the statement is not exactly one CALL clause (no UNION);
// a Query error "procedure `{}` does not support a WHERE filter" for a CALL
// with a WHERE (before any argument is evaluated), or the first argument's
// evaluation error.
Result<std::optional<SingleProcedureCall>> single_procedure_call(const Query& statement, const Params& params);

}  // namespace qdb::exec
