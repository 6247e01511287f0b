// procedure_writes.h: which graph-algorithm procedures change the graph or
// the projection catalog, so that read-only execution can refuse them before
// they run. Pure; thread-safe.
#pragma once

#include <string_view>

namespace qdb {

// gds.graph.drop, gds.graph.project, gds.graph.nodeProperties.write and any
// gds.* name ending in .write or .mutate; the qdb.schedule.* and
// qdb.shortestPath.hourglass.* aliases are judged as their gds.* names.
// Letter case never matters.
bool gds_procedure_writes(std::string_view name);

}  // namespace qdb
