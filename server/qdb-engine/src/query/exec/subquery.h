// subquery.h: run_subquery, one query part run over given input rows, as
// the EXISTS, COUNT and COLLECT subqueries of expressions ask for it.
#pragma once

#include <vector>

#include "query/exec/binding/row.h"
#include "query/exec/query_output.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"

namespace qdb::exec {

// Runs the query (with its UNION parts) once over the input rows, each part
// on its own copy; the parts are joined as UNION joins them (clauses.cpp).
Result<QueryOutput> run_subquery(const TxView& view, const Query& query, const Params& params,
                                 std::vector<Row> input);

}  // namespace qdb::exec
