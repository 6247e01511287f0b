// projection.h: the body WITH and RETURN share (DISTINCT, items or `*`,
// ORDER BY, SKIP, LIMIT) and the YIELD list of a procedure call. Routines
// read at the cursor and give their value or the first Parse error.
#pragma once

#include <optional>
#include <vector>

#include "query/parser/ast.h"
#include "query/parser/cursor.h"

namespace qdb {

// The parts in their fixed order, each at most once; a part written out of
// order is left at the cursor for the caller to report.
Result<Projection> parse_projection(TokenCursor& c);
// expr [AS alias] {, expr [AS alias]}, appended to items.
Result<> parse_return_items(TokenCursor& c, std::vector<ReturnItem>& items);

// After the word YIELD: name [AS alias] {, ...} and an optional WHERE.
struct YieldList {
  std::vector<YieldItem> items;
  OptExpr where_;
};
Result<YieldList> parse_yield_list(TokenCursor& c);

}  // namespace qdb
