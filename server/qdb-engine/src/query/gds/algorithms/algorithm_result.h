// algorithm_result.h: what one graph-algorithm run gives back at once: the
// stream rows (only when asked for), the one-row summary and the data the
// mutate and write modes store.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "query/procedures/procedure_output.h"
#include "value/value.h"

namespace qdb {

// A (source, target, score) entry: a similarity pair, or a path's ends and
// total cost; dense indices.
struct ScoredPair {
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  double score = 0;
};

// Per selected node, ascending dense index, the value its stream row shows.
using NodeValues = std::vector<std::pair<std::uint64_t, Value>>;
using Pairs = std::vector<ScoredPair>;
using WriteBackData = std::variant<NodeValues, Pairs>;

struct AlgorithmResult {
  ProcedureOutput stream;
  ProcedureOutput summary;
  WriteBackData write_back;
};

}  // namespace qdb
