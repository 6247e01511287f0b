// aggregates.h: the aggregate functions a projection takes out of its items:
// count, collect, sum, avg, min, max, stDev, stDevP, percentileCont and
// percentileDisc, in any letter case.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qdb::exec {

enum class AggregateKind : std::uint8_t {
  Count,
  Collect,
  Sum,
  Avg,
  Min,
  Max,
  StDev,
  StDevP,
  PercentileCont,
  PercentileDisc
};

std::optional<AggregateKind> aggregate_kind(std::string_view name);

}  // namespace qdb::exec
