// row_callbacks.h: the small functions that drivers of execution hand each
// enumerated row to (a pattern match, here): they answer whether to go on,
// or fail.
#pragma once

#include <cstdint>

#include "query/exec/binding/row.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"

namespace qdb::exec {

// Whether a match passes its WHERE: absent, or the boolean true.
Result<bool> match_where_holds(const TxView& view, const Expr* where, const Row& match, const Params& params);

// EXISTS { pattern WHERE ... }: stops at the first match that passes, and
// records that one was found.
inline auto exists_row_callback(const TxView& view, const Expr* where, const Params& params, bool& found) {
  return [&view, where, &params, &found](const Row& match) -> Result<bool> {
    if (!QDB_TRY(match_where_holds(view, where, match, params))) return true;
    found = true;
    return false;
  };
}

// COUNT { pattern WHERE ... }: counts the matches that pass; never stops.
inline auto count_row_callback(const TxView& view, const Expr* where, const Params& params, std::int64_t& counter) {
  return [&view, where, &params, &counter](const Row& match) -> Result<bool> {
    if (QDB_TRY(match_where_holds(view, where, match, params))) ++counter;
    return true;
  };
}

}  // namespace qdb::exec
