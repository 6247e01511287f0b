// schedule_procedures.h: the gds.schedule.* procedures (also reached as
// qdb.schedule.*): the map form (solve, solve.stats, audit with a map), the
// graph form over a catalog projection (stream, stats, audit, and the write
// and mutate modes), and the labels of the schedule document.
//
// Every call runs on its statement's thread and reads through the
// statement's view; only schedule_write_back changes anything, through the
// statement's unit of work (relationships) or the catalog (a projection
// copy), both undone by the statement's rollback. The search itself is
// single-threaded and polls the statement and run controls.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "query/exec/tx_view.h"
#include "query/gds/projected_graph.h"
#include "query/gds/schedule/graph.h"
#include "query/gds/schedule/rows.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "query/procedures/procedure_output.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {
class Database;
}

namespace qdb::exec {

// A node element as its element map (null when it cannot be read), any
// other element as its value.
ElementValueFn element_map_value(const TxView& view);

// The label expression of the document over `x`, with its read view and
// parameters; "coalesce(x.name, x.title, x.id)" when the map has no `label`.
struct ScheduleLabel {
  std::shared_ptr<const Expr> expr;
  const TxView* view = nullptr;
  Params params;
};
Result<ScheduleLabel> schedule_label(const TxView& view, const ValueMap* config, Params params);
// An evaluation error gives null.
Value label_value(const ScheduleLabel& label, const ScheduleElement& element);

// gds.schedule.solve, gds.schedule.solve.stats, and gds.schedule.audit with a
// map first argument. Installs the run control of the call map.
Result<ProcedureOutput> schedule_solve(const TxView& view, std::string_view name, std::span<const Value> args);

struct GraphScheduleRun {
  ScheduleRun run;
  std::vector<std::uint64_t> task_nodes;
  std::vector<std::uint64_t> timeline_nodes;
};
Result<GraphScheduleRun> solve_from_graph(const TxView& view, const ProjectedGraph& graph, const ValueMap* config);

// The graph form with the caller's run control in force.
Result<ProcedureOutput> schedule_stream(const TxView& view, const ProjectedGraph& graph, const ValueMap* config,
                                        bool stream);
Result<ProcedureOutput> schedule_audit(const TxView& view, const ProjectedGraph& graph, const ValueMap* config);

struct ScheduleWrite {
  WriteRecords records;
  ProcedureOutput summary;
};
Result<ScheduleWrite> schedule_write(const TxView& view, const ProjectedGraph& graph, const ValueMap* config);

// The placement relationships of a plan in the statement's unit: resource
// node to task node, with `start` then `end`; the controls checked before
// each.
Result<> write_placements(Database& db, const ProjectedGraph& graph, std::span<const PlacementRecord> placements,
                          const std::string& type);

// gds.schedule.write (`mode` "write") and gds.schedule.mutate ("mutate").
Result<ProcedureOutput> schedule_write_back(const TxView& view, Database& db, const ProjectedGraph& graph,
                                            const std::string& graph_name, const ValueMap* config,
                                            std::string_view mode);

}  // namespace qdb::exec
