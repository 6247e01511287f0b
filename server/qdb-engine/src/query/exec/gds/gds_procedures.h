// gds_procedures.h: where every gds.* call lands (the qdb.schedule.* and
// qdb.shortestPath.hourglass.* aliases already mapped, the name
// lower-cased): the catalog procedures, the projection estimate, the
// algorithms in their four modes and their .estimate forms.
//
// call_gds_procedure is the read context: it reads through the statement's
// view and changes nothing. call_gds_write_procedure is the write context,
// reached only from writing execution: projections are stored or removed
// through Database::set_graph_projection and results written as ordinary
// mutations of the statement's unit, so its rollback undoes both. Every
// argument count is checked before an argument is read. Runs on the
// statement's thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "query/exec/tx_view.h"
#include "query/gds/projected_graph.h"
#include "query/procedures/procedure_output.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {
class Database;
}

namespace qdb::exec {

Result<ProcedureOutput> call_gds_procedure(const TxView& view, std::string_view name, std::span<const Value> args);
Result<ProcedureOutput> call_gds_write_procedure(const TxView& view, Database& db, std::string_view name,
                                                 std::span<const Value> args);

// The write and mutate modes of an algorithm (`mode` is "write" or
// "mutate"), with the run control installed by the caller: the run, then
// node properties or relationships written into the database (write) or
// into a copy of the projection that replaces it in the catalog (mutate).
Result<ProcedureOutput> algorithm_write_back(Database& db, const std::string& graph_name, const ProjectedGraph& graph,
                                             std::string_view name, std::size_t algorithm_length,
                                             std::string_view mode, const ValueMap* config);

// A copy of every field; it shares the natural adjacency of the original.
ProjectedGraph copy_projected_graph(const ProjectedGraph& graph);

}  // namespace qdb::exec
