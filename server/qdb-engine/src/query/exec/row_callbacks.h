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

// EXISTS { pattern WHERE ... }: stops at the first match whose WHERE (when
// given) is the boolean true, and records that one was found.
struct ExistsRowCallback {
  const TxView& view;
  const Expr* where;
  const Params& params;
  bool found = false;
  Result<bool> operator()(const Row& match);
};

// COUNT { pattern WHERE ... }: counts the matches whose WHERE (when given) is
// the boolean true; never stops.
struct CountRowCallback {
  const TxView& view;
  const Expr* where;
  const Params& params;
  std::int64_t count = 0;
  Result<bool> operator()(const Row& match);
};

}  // namespace qdb::exec
