/*
 * Maps a function name, in any letter case, to its aggregate kind, or to none when the name is no
 * aggregate.
 */
#include "query/exec/aggregates.h"

#include "query/exec/functions/dispatch.h"

namespace qdb::exec {

std::optional<AggregateKind> aggregate_kind(std::string_view name) {
  // The shortest name, sum, has 3 letters and the longest, percentilecont, has 14, so other
  // lengths skip the lowercase copy. A longer new name needs a wider limit.
  if (name.size() < 3 || name.size() > 14) return std::nullopt;
  const std::string lower = ascii_lower(name);
  if (lower == "count") return AggregateKind::Count;
  if (lower == "collect") return AggregateKind::Collect;
  if (lower == "sum") return AggregateKind::Sum;
  if (lower == "avg") return AggregateKind::Avg;
  if (lower == "min") return AggregateKind::Min;
  if (lower == "max") return AggregateKind::Max;
  if (lower == "stdev") return AggregateKind::StDev;
  if (lower == "stdevp") return AggregateKind::StDevP;
  if (lower == "percentilecont") return AggregateKind::PercentileCont;
  if (lower == "percentiledisc") return AggregateKind::PercentileDisc;
  return std::nullopt;
}

}  // namespace qdb::exec
