/*
 * Looks each YIELD item up among the procedure's columns by exact match and records its position
 * and output name at the same index of two parallel vectors.
 */
#include "query/exec/yield_resolution.h"

#include <algorithm>

namespace qdb::exec {

Result<YieldSelection> resolve_yields(std::string_view procedure, std::span<const std::string> columns,
                                      std::span<const YieldItem> items) {
  YieldSelection out;
  out.positions.reserve(items.size());
  out.names.reserve(items.size());
  for (const YieldItem& item : items) {
    const auto it = std::find(columns.begin(), columns.end(), item.name);
    if (it == columns.end()) return Unexpected(query_error("procedure `{}` does not yield `{}`", procedure, item.name));
    out.positions.push_back(static_cast<std::size_t>(it - columns.begin()));
    // With columns {a, b}, the item b with alias x gives position 1 and name x.
    out.names.push_back(item.alias ? *item.alias : item.name);
  }
  return out;
}

}  // namespace qdb::exec
