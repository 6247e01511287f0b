// yield_resolution.h: which output columns a procedure call's YIELD items
// select and the names they take, for the procedures a session answers
// itself. An item names a column exactly (letter case matters); a column
// may be selected more than once. Pure.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/parser/ast.h"
#include "util/error.h"

namespace qdb::exec {

struct YieldSelection {
  std::vector<std::size_t> positions;  // per item, the column it selects
  std::vector<std::string> names;      // per item, its alias or its name
};

// Query error "procedure `{}` does not yield `{}`" for the first item that
// names no column.
Result<YieldSelection> resolve_yields(std::string_view procedure, std::span<const std::string> columns,
                                      std::span<const YieldItem> items);

}  // namespace qdb::exec
