// traversal.h: apoc.path.expandConfig, apoc.path.subgraphNodes and
// apoc.path.subgraphAll: a walk outward from start nodes under relationship
// and label filters, node lists, depth bounds and a uniqueness mode, read
// through the statement's view (so it sees the statement's own writes).
//
// The walk holds whole partial paths; queued and accepted paths together are
// capped, and the statement's control is polled while it runs, since
// NODE_PATH and RELATIONSHIP_PATH without a maxLevel grow exponentially.
#pragma once

#include <span>
#include <string_view>

#include "query/exec/tx_view.h"
#include "query/procedures/procedure_output.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

inline constexpr std::size_t kMaxTraversalPaths = 1'000'000;

Result<ProcedureOutput> call_traversal_procedure(std::string_view lower, const TxView& view,
                                                 std::span<const Value> args);

}  // namespace qdb::exec
