/*
 * Runs the scheduling procedures in two forms. schedule_solve takes a call map; the graph
 * functions take a projection and its config. Both build a ScheduleModel first: an audit reports
 * violations straight from it, while the others pass it to schedule_run and shape the result as
 * rows, statistics or write records. schedule_write_back is the step that stores a plan, as
 * relationships or as arcs of a projection copy. Label and element functions keep references to
 * the view, so they are used within the call that made them.
 */
#include "query/exec/gds/schedule_procedures.h"

#include <algorithm>
#include <vector>

#include "db/database.h"
#include "query/exec/binding/standalone.h"
#include "query/exec/element_map.h"
#include "query/exec/gds/gds_procedures.h"
#include "query/exec/gds/projection_checks.h"
#include "query/exec/gds/schedule_input.h"
#include "query/gds/control/run_control.h"
#include "query/gds/memory_estimate.h"
#include "query/procedures/procedure_args.h"
#include "util/clock.h"

namespace qdb::exec {
namespace {

constexpr std::string_view kDefaultLabel = "coalesce(x.name, x.title, x.id)";

// Captures `label` by reference, so the label must outlive the returned function.
ElementValueFn label_fn(const ScheduleLabel& label) {
  return [&label](const ScheduleElement& e) { return label_value(label, e); };
}

// Lets callers look up options without a null check. The empty map is static because a reference
// to it is returned.
const ValueMap& options_of(const ValueMap* config) {
  static const ValueMap empty;
  return config ? *config : empty;
}

Result<ProcedureOutput> stats_output(const ScheduleRun& run, const ScheduleLabel& label) {
  StatisticsMap extra;
  extra["schedule"] = schedule_document(run, element_id_value, label_fn(label));
  return schedule_summary_row(run, extra);
}

}  // namespace

ElementValueFn element_map_value(const TxView& view) {
  return [&view](const ScheduleElement& e) -> Value {
    if (!e.is_node()) return e.value();
    auto m = node_to_map(view, e.node());
    return m ? std::move(*m) : Value::null();
  };
}

// The text is a view into `config` or the default, so it is compiled before returning. Only `x`
// may be named as a variable. The result stores the address of `view`, which must therefore
// outlive the label.
Result<ScheduleLabel> schedule_label(const TxView& view, const ValueMap* config, Params params) {
  std::string_view text = kDefaultLabel;
  if (const Value* v = config ? config->find("label") : nullptr) text = QDB_TRY(expect_string_arg(*v));
  const std::vector<std::string> allowed{"x"};
  Expr expr = QDB_TRY(compile_standalone_expression(text, allowed));
  return ScheduleLabel{std::make_shared<const Expr>(std::move(expr)), &view, std::move(params)};
}

Value label_value(const ScheduleLabel& label, const ScheduleElement& element) {
  const ExprBinding b[] = {element.is_node() ? ExprBinding::of_node("x", element.node())
                                             : ExprBinding::of_value("x", element.value())};
  auto v = eval_with_bindings(*label.expr, *label.view, b, label.params);
  return v ? std::move(*v) : Value::null();
}

// `guard` is declared before any model work and lives to the end of the function, so the run
// control covers the build, the search and the output rows. An audit returns before schedule_run:
// it needs the model but no plan. Any name other than audit or solve.stats gets the solve rows.
Result<ProcedureOutput> schedule_solve(const TxView& view, std::string_view name, std::span<const Value> args) {
  QDB_TRY(check_arity(args.size(), 1, 1));
  const ValueMap* call = QDB_TRY(expect_map_arg(args[0]));
  const RunControlGuard guard = QDB_TRY(RunControl::from_config(view.database().gds_job_state(), call));
  if (name == "gds.schedule.audit") {
    const ScheduleModel model = QDB_TRY(schedule_model_from_maps(view, *call));
    return schedule_violation_rows(model, element_map_value(view));
  }
  // Read before the model build, so a duration measured from it includes evaluating the map's
  // expressions.
  const std::uint64_t started = Clock::system().mono_nanos();
  ScheduleModel model = QDB_TRY(schedule_model_from_maps(view, *call));
  const Clock& clock = *view.database().gds_job_state()->clock;
  const ScheduleRun run = QDB_TRY(schedule_run(std::move(model), started, clock));
  if (name == "gds.schedule.solve.stats") {
    // The parameters are taken from run.model because `model` has been moved into schedule_run by
    // now.
    const ScheduleLabel label = QDB_TRY(schedule_label(view, call, params_from_map(run.model->parameters)));
    return stats_output(run, label);
  }
  return solve_rows(run, element_map_value(view));
}

// Shared by stream, stats and write. `parameters` that is missing or not a map counts as empty
// rather than as an error. The context is a local that must live through schedule_model_build,
// which compiles constraint conditions through it. The node lists are moved out of `in` last and
// travel with the run, since the output functions need them beside the plan.
Result<GraphScheduleRun> solve_from_graph(const TxView& view, const ProjectedGraph& graph, const ValueMap* config) {
  const std::uint64_t started = Clock::system().mono_nanos();
  GraphScheduleInput in = QDB_TRY(schedule_graph_input(graph, config));
  const ValueMap& options = options_of(config);
  ValueMap parameters;
  if (const Value* p = options.find("parameters"); p != nullptr && p->is(Value::Kind::Map)) parameters = p->as_map();
  const StatementScheduleContext context(view, parameters);
  ScheduleModel model = QDB_TRY(schedule_model_build(&context, std::move(in.input), options, in.axis));
  GraphScheduleRun out;
  out.run = QDB_TRY(schedule_run(std::move(model), started, *view.database().gds_job_state()->clock));
  out.task_nodes = std::move(in.task_nodes);
  out.timeline_nodes = std::move(in.timeline_nodes);
  return out;
}

Result<ProcedureOutput> schedule_stream(const TxView& view, const ProjectedGraph& graph, const ValueMap* config,
                                        bool stream) {
  const GraphScheduleRun g = QDB_TRY(solve_from_graph(view, graph, config));
  if (stream) return stream_rows(g.run, graph, g.task_nodes, g.timeline_nodes);
  const ScheduleLabel label = QDB_TRY(schedule_label(view, config, {}));
  return stats_output(g.run, label);
}

// Follows the input and model steps of solve_from_graph but stops before the search, and shows
// elements through element_id_value instead of as element maps.
Result<ProcedureOutput> schedule_audit(const TxView& view, const ProjectedGraph& graph, const ValueMap* config) {
  GraphScheduleInput in = QDB_TRY(schedule_graph_input(graph, config));
  const ValueMap& options = options_of(config);
  ValueMap parameters;
  if (const Value* p = options.find("parameters"); p != nullptr && p->is(Value::Kind::Map)) parameters = p->as_map();
  const StatementScheduleContext context(view, parameters);
  const ScheduleModel model = QDB_TRY(schedule_model_build(&context, std::move(in.input), options, in.axis));
  return schedule_violation_rows(model, element_id_value);
}

// Solves and prepares the records without storing anything; schedule_write_back does that, after
// its own checks.
Result<ScheduleWrite> schedule_write(const TxView& view, const ProjectedGraph& graph, const ValueMap* config) {
  const GraphScheduleRun g = QDB_TRY(solve_from_graph(view, graph, config));
  ScheduleWrite out;
  out.records = write_records(g.run, g.task_nodes, g.timeline_nodes);
  out.summary = schedule_summary_row(g.run, {});
  return out;
}

// `resource` and `task` are positions in graph.node_ids, not store ids, so each is translated
// first. A failure midway returns at once with the earlier relationships already created; the
// statement's rollback removes them.
Result<> write_placements(Database& db, const ProjectedGraph& graph, std::span<const PlacementRecord> placements,
                          const std::string& type) {
  for (const PlacementRecord& p : placements) {
    QDB_TRY(check_run_control(RunCheck::Node));
    QDB_TRY(db.create_rel(type, graph.node_ids[p.resource], graph.node_ids[p.task],
                          {{"start", p.start}, {"end", p.end}}));
  }
  return {};
}

Result<ProcedureOutput> schedule_write_back(const TxView& view, Database& db, const ProjectedGraph& graph,
                                            const std::string& graph_name, const ValueMap* config,
                                            std::string_view mode) {
  // Comes before the solve, so a call that fails the estimate costs no search.
  QDB_TRY(check_memory_estimate(graph, "gds.schedule", config));
  ScheduleWrite w = QDB_TRY(schedule_write(view, graph, config));
  // An empty name means that no successor links are wanted.
  const std::string next = QDB_TRY(config_string(config, "nextRelationshipType", ""));
  QDB_TRY(check_run_control());
  const bool mutate = mode == "mutate";
  const std::string type = QDB_TRY(config_string(config, mutate ? "mutateRelationshipType" : "writeRelationshipType", ""));
  if (type.empty()) return Unexpected(EngineError::query("writeRelationshipType/mutateRelationshipType is required"));
  // Started after the solve, so the reported milliseconds cover the projection check and the
  // writing alone.
  const std::uint64_t started = Clock::system().mono_nanos();
  const auto& placements = w.records.placements;
  // Both branches yield a temporary vector, a copy when `next` is set, and the reference keeps it
  // alive to the end of the function.
  const auto& successors = next.empty() ? std::vector<SuccessorPair>{} : w.records.successors;
  // Every node written to or linked must still be the projected one; checked
  // for mutate too, since its arcs name the same nodes and a later write of
  // the projection would otherwise land on a stranger.
  QDB_TRY(check_projection_current(db, graph, placements, successors));
  if (mutate) {
    // The caller's projection stays untouched. The copy enters the catalog only after every arc
    // has been added, so an error in the loop leaves the catalog as it was.
    auto copy = std::make_shared<ProjectedGraph>(copy_projected_graph(graph));
    copy->arcs.reserve(copy->arcs.size() + placements.size() + successors.size());
    for (const PlacementRecord& p : placements) {
      QDB_TRY(check_run_control(RunCheck::Node));
      ProjectedArc arc;
      arc.type = type;
      // Arcs keep projection positions; the store branch below needs node_ids instead.
      arc.source = p.resource;
      arc.target = p.task;
      arc.properties.emplace("start", p.start);
      arc.properties.emplace("end", p.end);
      copy->arcs.push_back(std::move(arc));
    }
    for (const SuccessorPair& s : successors) {
      ProjectedArc arc;
      arc.type = next;
      arc.source = s.earlier;
      arc.target = s.later;
      copy->arcs.push_back(std::move(arc));
    }
    // The copy has more arcs than the source graph, so it gets a fresh adjacency cell of its own.
    copy->natural_adjacency = std::make_shared<NaturalAdjacencyCell>();
    db.set_graph_projection(graph_name, std::move(copy));
  } else {
    QDB_TRY(write_placements(db, graph, placements, type));
    for (const SuccessorPair& s : successors) {
      QDB_TRY(check_run_control(RunCheck::Node));
      QDB_TRY(db.create_rel(next, graph.node_ids[s.earlier], graph.node_ids[s.later], {}));
    }
  }
  // Moves only the summary; `placements` still refers to w.records and is read below. The two
  // values must be pushed in the order of the two columns, and the summary must already hold a
  // row.
  ProcedureOutput out = std::move(w.summary);
  out.columns.emplace_back("relationshipsWritten");
  out.columns.emplace_back(mutate ? "mutateMillis" : "writeMillis");
  out.rows[0].push_back(Value::integer(static_cast<std::int64_t>(placements.size())));
  out.rows[0].push_back(
      Value::integer(static_cast<std::int64_t>((Clock::system().mono_nanos() - started) / 1'000'000)));
  return out;
}

}  // namespace qdb::exec
