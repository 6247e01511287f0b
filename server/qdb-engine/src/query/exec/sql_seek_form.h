// sql_seek_form.h: a compiled SQL query of the seek form (SqlPlan::Seek:
// rows kept by filters and projected into plain items) evaluated directly,
// without the clause machinery. On the statement's thread.
#pragma once

#include "query/exec/query_output.h"
#include "query/exec/tx_view.h"
#include "query/plan/row_context.h"
#include "query/sql/sql_compile.h"
#include "util/error.h"

namespace qdb::exec {

// The form's answer over the given rows (a list of row maps, or one value
// taken as the one row), as its query would give it; without `filter`, for
// rows known to pass its filters.
Result<QueryOutput> run_seek_form(const TxView& view, const SqlPlan::Seek& form, const Value& rows,
                                  const Params& params, bool filter = true);

}  // namespace qdb::exec
