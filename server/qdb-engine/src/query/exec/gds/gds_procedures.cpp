/*
 * Routes a gds.* call by its name to a catalog operation, a scheduling procedure or a graph
 * algorithm, and shapes the outcome as rows. Named graphs are held by the database as shared
 * pointers: a call looks its graph up, works on that pointer, and changes the catalog only by
 * storing a new graph or a null one under the name. Algorithm calls split their name into a prefix
 * and a mode, install a run control guard, and then run. Results that are written back pass their
 * checks against the projection before the first database write.
 */
#include "query/exec/gds/gds_procedures.h"

#include <memory>
#include <variant>

#include "db/database.h"
#include "query/control/query_control.h"
#include "query/exec/gds/graph_catalog.h"
#include "query/exec/gds/projection_checks.h"
#include "query/exec/gds/schedule_procedures.h"
#include "query/gds/algorithms/algorithm_config.h"
#include "query/gds/algorithms/algorithm_dispatch.h"
#include "query/gds/control/run_control.h"
#include "query/gds/memory_estimate.h"
#include "query/procedures/procedure_args.h"
#include "query/procedures/procedure_errors.h"
#include "util/clock.h"

namespace qdb::exec {
namespace {

// Counted in single property writes, not nodes: with two property names the query control is
// looked at after every 512 nodes.
constexpr std::uint64_t kControlStride = 1024;
constexpr std::string_view kEstimateSuffix = ".estimate";

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Integer division drops the rest, so 1'999'999 ns is reported as 1 ms. `started` has to come from
// the same monotonic clock, or the unsigned subtraction would wrap.
std::int64_t millis_since(std::uint64_t started) {
  return static_cast<std::int64_t>((Clock::system().mono_nanos() - started) / 1'000'000);
}

// A missing argument gives a null pointer, which means "no options" to the callers; an argument
// that is present goes through the map test, so the two cases stay apart.
Result<const ValueMap*> optional_config(std::span<const Value> args, std::size_t position) {
  if (args.size() <= position) return static_cast<const ValueMap*>(nullptr);
  return expect_map_arg(args[position]);
}

// The option test of the graph-form scheduling procedures: the common GDS
// keys, the graph vocabulary and the model options.
Result<> schedule_config_check(const ValueMap* config) {
  // Built on the first call and kept for the life of the process, so later calls pay nothing for
  // joining the three groups of keys.
  static const std::vector<std::string_view> allowed = [] {
    std::vector<std::string_view> keys = {"timeoutMillis",      "memoryLimitBytes",      "nodeLabels",
                                          "relationshipTypes",  "writeProperty",         "mutateProperty",
                                          "writeRelationshipType", "mutateRelationshipType"};
    for (std::string_view k : schedule_graph_keys()) keys.push_back(k);
    for (std::string_view k : schedule_model_keys()) keys.push_back(k);
    return keys;
  }();
  return reject_unknown_options(config, allowed);
}

ProcedureOutput catalog_output() {
  ProcedureOutput out;
  out.columns = graph_catalog_columns();
  return out;
}

Result<ProcedureOutput> graph_list(const Database& db, std::span<const Value> args) {
  QDB_TRY(check_arity(args.size(), 0, 1));
  std::optional<std::string_view> only;
  if (!args.empty()) only = QDB_TRY(expect_string_arg(args[0]));
  ProcedureOutput out = catalog_output();
  for (const auto& [name, graph] : db.graph_projections()) {
    // A name that matches nothing leaves the output with its columns and no rows; it is not an
    // error, unlike in the procedures that go through GraphCatalog::get.
    if (!only || *only == name) out.rows.push_back(graph_catalog_row(name, *graph));
  }
  return out;
}

Result<ProcedureOutput> graph_exists(const Database& db, std::span<const Value> args) {
  QDB_TRY(check_arity(args.size(), 1, 1));
  const std::string_view name = QDB_TRY(expect_string_arg(args[0]));
  const GraphProjections catalog = db.graph_projections();
  ProcedureOutput out;
  out.columns = {"graphName", "exists"};
  out.rows.push_back({args[0], Value::boolean(catalog.find(std::string(name)) != catalog.end())});
  return out;
}

Result<ProcedureOutput> node_property_stream(const Database& db, std::span<const Value> args) {
  QDB_TRY(check_arity(args.size(), 2, 2));
  const auto [graph, name] = QDB_TRY(GraphCatalog::get(db, args));
  const std::string_view property = QDB_TRY(expect_string_arg(args[1]));
  // Tested once before the rows are built, so a null in a row means that this node lacks the
  // property, not that the property was left out of the projection.
  QDB_TRY(check_property_projected(*graph, property));
  ProcedureOutput out;
  out.columns = {"nodeId", "propertyValue"};
  out.rows.reserve(graph->node_count());
  for (std::uint64_t i = 0; i < graph->node_count(); ++i) {
    const auto& props = graph->node_properties[i];
    const auto it = props.find(property);
    // Rows carry the database id of the node; `i` is only its position in the projection's
    // parallel lists.
    out.rows.push_back({Value::integer(static_cast<std::int64_t>(graph->node_ids[i].value)),
                        it == props.end() ? Value::null() : it->second});
  }
  return out;
}

Result<ProcedureOutput> graph_drop(Database& db, std::span<const Value> args) {
  QDB_TRY(check_arity(args.size(), 1, 2));
  const std::string name(QDB_TRY(expect_string_arg(args[0])));
  // Without the second argument a missing graph is an error. Passing false turns that case into an
  // empty result with the usual columns.
  bool fail_if_missing = true;
  if (args.size() == 2) {
    if (!args[1].is(Value::Kind::Bool)) return Unexpected(EngineError::query("failIfMissing must be boolean"));
    fail_if_missing = args[1].as_bool();
  }
  ProcedureOutput out = catalog_output();
  const GraphProjections catalog = db.graph_projections();
  const auto it = catalog.find(name);
  if (it == catalog.end()) {
    if (fail_if_missing) return Unexpected(query_error("projected graph `{}` does not exist", name));
    return out;
  }
  // The row is taken from the graph while it is still in the catalog; storing null under the name
  // is what removes it.
  out.rows.push_back(graph_catalog_row(name, *it->second));
  db.set_graph_projection(name, nullptr);
  return out;
}

Result<ProcedureOutput> graph_project(const TxView& view, Database& db, std::span<const Value> args) {
  // Counted before the name is read, so that no call reads past its list.
  QDB_TRY(check_arity(args.size(), 3, 4));
  const std::string name(QDB_TRY(expect_string_arg(args[0])));
  const GraphProjections catalog = db.graph_projections();
  // Tested before the projection starts, so a name that is taken fails at once instead of after a
  // scan of the whole database. An existing graph is not replaced here; it has to be dropped
  // first.
  if (name.empty() || catalog.contains(name)) {
    return Unexpected(EngineError::query("graph name is empty or already exists"));
  }
  const std::uint64_t started = Clock::system().mono_nanos();
  auto graph = std::make_shared<const ProjectedGraph>(QDB_TRY(project_graph(view, args)));
  ProcedureOutput out = catalog_output();
  out.columns.emplace_back("projectMillis");
  // The row must be built before the pointer is moved into the catalog below, since `graph` is
  // null after that move.
  std::vector<Value> row = graph_catalog_row(name, *graph);
  row.push_back(Value::integer(millis_since(started)));
  out.rows.push_back(std::move(row));
  db.set_graph_projection(name, std::move(graph));
  return out;
}

Result<ProcedureOutput> node_properties_write(Database& db, std::span<const Value> args) {
  QDB_TRY(check_arity(args.size(), 2, 2));
  const auto [graph, graph_name] = QDB_TRY(GraphCatalog::get(db, args));
  std::vector<std::string> names;
  // One string stands for a list of one name. A list may hold strings only, and its first other
  // element ends the call before anything is written.
  if (args[1].is(Value::Kind::String)) {
    names.emplace_back(args[1].as_string());
  } else {
    for (const Value& v : QDB_TRY(expect_list_arg(args[1]))) names.emplace_back(QDB_TRY(expect_string_arg(v)));
  }
  // All names, then the projection as a whole, are checked ahead of the loop, so neither test can
  // fail with some nodes already written.
  for (const std::string& n : names) QDB_TRY(check_property_projected(*graph, n));
  QDB_TRY(check_projection_current(db, *graph, graph->node_count()));
  std::uint64_t steps = 0;
  for (std::uint64_t i = 0; i < graph->node_count(); ++i) {
    const auto& props = graph->node_properties[i];
    for (const std::string& n : names) {
      if (++steps % kControlStride == 0) QDB_TRY(check_query_control());
      const auto it = props.find(n);
      // A node without the property is not skipped: null is handed to the database for it, and it
      // counts in the total below.
      QDB_TRY(db.set_node_prop(graph->node_ids[i], n, it == props.end() ? Value::null() : it->second));
    }
  }
  ProcedureOutput out;
  out.columns = {"writeMillis", "propertiesWritten"};
  // The count is names times nodes, nulls included: two names over three nodes report 6. A name
  // given twice in the list is counted twice.
  out.rows.push_back(
      {Value::integer(0), Value::integer(static_cast<std::int64_t>(names.size() * graph->node_count()))});
  return out;
}

// The map and projection forms of gds.schedule.audit.
Result<ProcedureOutput> schedule_audit_call(const TxView& view, std::string_view name, std::span<const Value> args) {
  // A map as first argument is a request without a projected graph, so it has to branch off before
  // GraphCatalog::get, which demands a graph name there.
  if (!args.empty() && args[0].is(Value::Kind::Map)) return schedule_solve(view, name, args);
  QDB_TRY(check_arity(args.size(), 1, 2));
  const auto [graph, graph_name] = QDB_TRY(GraphCatalog::get(view.database(), args));
  const ValueMap* config = QDB_TRY(optional_config(args, 1));
  QDB_TRY(schedule_config_check(config));
  // The guard needs a name so that it lives until the return; a temporary would be gone before the
  // audit starts.
  const RunControlGuard guard = QDB_TRY(RunControl::from_config(view.database().gds_job_state(), config));
  return schedule_audit(view, *graph, config);
}

// Adds the count and the elapsed time to the first row of a summary. A summary without rows gets
// an empty one first, so the two values have a row to go in. Columns and values are appended in
// the same order and must stay so.
ProcedureOutput with_columns(ProcedureOutput out, std::string_view count_column, std::uint64_t count,
                             std::string_view mode, std::uint64_t started) {
  out.columns.emplace_back(count_column);
  out.columns.emplace_back(mode == "write" ? "writeMillis" : "mutateMillis");
  if (out.rows.empty()) out.rows.emplace_back();
  out.rows[0].push_back(Value::integer(static_cast<std::int64_t>(count)));
  out.rows[0].push_back(Value::integer(millis_since(started)));
  return out;
}

// Picks the option that belongs to the mode. The empty default lets the caller see that nothing
// was given and either refuse or fall back to a name of its own.
Result<std::string> write_back_option(const ValueMap* config, std::string_view mode, std::string_view write_key,
                                      std::string_view mutate_key) {
  return config_string(config, mode == "write" ? write_key : mutate_key, "");
}

}  // namespace

ProjectedGraph copy_projected_graph(const ProjectedGraph& graph) { return graph; }

// Runs the algorithm, then stores what it found according to the kind of result: values per node
// become properties, scored pairs become relationships. In mutate mode the changes go to a private
// copy that enters the catalog as the last step, so an error on the way leaves the stored graph as
// it was. `algorithm_length` is the length of `name` without the dot and the mode.
Result<ProcedureOutput> algorithm_write_back(Database& db, const std::string& graph_name, const ProjectedGraph& graph,
                                             std::string_view name, std::size_t algorithm_length,
                                             std::string_view mode, const ValueMap* config) {
  // The last argument is the stream flag; false asks for the summary form, to which the write-back
  // figures are added.
  AlgorithmResult result = QDB_TRY(run_gds_algorithm(graph, name, algorithm_length, config, false));
  // Started after the run, so the reported milliseconds cover the write-back alone.
  const std::uint64_t started = Clock::system().mono_nanos();
  const bool mutate = mode == "mutate";
  // Which options are required depends on the kind of result, so they are read only once the
  // result is there.
  if (const auto* values = std::get_if<NodeValues>(&result.write_back)) {
    const std::string property = QDB_TRY(write_back_option(config, mode, "writeProperty", "mutateProperty"));
    if (property.empty()) return Unexpected(EngineError::query("writeProperty/mutateProperty is required"));
    if (mutate) {
      // Properties are held per node, so every node has to be looked at; a single one that has the
      // name is enough to refuse. This keeps mutate from replacing a projected value.
      for (const auto& props : graph.node_properties) {
        if (props.contains(property)) return Unexpected(EngineError::query("mutateProperty already exists"));
      }
      // Others may hold the same shared graph, so it is copied and not changed in place. They go
      // on reading the old one after the catalog points to the copy.
      auto copy = std::make_shared<ProjectedGraph>(copy_projected_graph(graph));
      for (const auto& [i, v] : *values) {
        QDB_TRY(check_run_control(RunCheck::Node));
        copy->node_properties[i].insert_or_assign(property, v);
      }
      db.set_graph_projection(graph_name, std::move(copy));
    } else {
      // Only nodes that get a value are tested against the database; the rest of the projection
      // does not matter to this write.
      std::vector<std::uint64_t> indices;
      indices.reserve(values->size());
      for (const auto& [i, v] : *values) indices.push_back(i);
      QDB_TRY(check_projection_current(db, graph, indices));
      for (const auto& [i, v] : *values) {
        QDB_TRY(check_run_control(RunCheck::Node));
        QDB_TRY(db.set_node_prop(graph.node_ids[i], property, v));
      }
    }
    return with_columns(std::move(result.summary), "nodePropertiesWritten", values->size(), mode, started);
  }
  const std::string type =
      QDB_TRY(write_back_option(config, mode, "writeRelationshipType", "mutateRelationshipType"));
  if (type.empty()) {
    return Unexpected(EngineError::query("writeRelationshipType/mutateRelationshipType is required"));
  }
  const std::string_view algorithm = name.substr(0, algorithm_length);
  // The name of the score property when the options give none: path algorithms store a cost, all
  // others a score. The search relies on the name being lower-cased already.
  const std::string fallback = algorithm.find("shortestpath") != std::string_view::npos ? "totalCost" : "score";
  const std::string property = QDB_TRY(write_back_option(config, mode, "writeProperty", "mutateProperty"));
  // Refers to one of the two strings above, so both must outlive the loops below.
  const std::string& key = property.empty() ? fallback : property;
  const auto* pairs = std::get_if<Pairs>(&result.write_back);
  // A result that is neither node values nor pairs has nothing to store, so such an algorithm is
  // refused in both modes.
  if (pairs == nullptr) return Unexpected(stream_stats_only_error());
  if (mutate) {
    auto copy = std::make_shared<ProjectedGraph>(copy_projected_graph(graph));
    // Room for the old and new arcs together, so the loop does not reallocate the list as it
    // appends.
    copy->arcs.reserve(copy->arcs.size() + pairs->size());
    for (const ScoredPair& p : *pairs) {
      QDB_TRY(check_run_control(RunCheck::Node));
      ProjectedArc arc;
      arc.type = type;
      arc.source = p.source;
      arc.target = p.target;
      arc.properties.emplace(key, Value::float64(p.score));
      copy->arcs.push_back(std::move(arc));
    }
    // The arcs changed: the copy builds its own natural view when asked.
    copy->natural_adjacency = std::make_shared<NaturalAdjacencyCell>();
    db.set_graph_projection(graph_name, std::move(copy));
  } else {
    // Run over all pairs before the first relationship is created, so a stale projection is
    // noticed while nothing has been written.
    QDB_TRY(check_projection_current(db, graph, std::span<const ScoredPair>(*pairs)));
    for (const ScoredPair& p : *pairs) {
      QDB_TRY(check_run_control(RunCheck::Node));
      // Pairs hold positions in the projection; node_ids turns them back into database ids. The
      // mutate branch keeps the positions, since projected arcs use them too.
      QDB_TRY(db.create_rel(type, graph.node_ids[p.source], graph.node_ids[p.target],
                            {{key, Value::float64(p.score)}}));
    }
  }
  return with_columns(std::move(result.summary), "relationshipsWritten", pairs->size(), mode, started);
}

// Fixed names are compared first because the general split would misread them:
// "gds.graph.project.estimate" would yield the mode "project" and be reported as not found.
Result<ProcedureOutput> call_gds_procedure(const TxView& view, std::string_view name, std::span<const Value> args) {
  const Database& db = view.database();
  if (name == "gds.graph.list") return graph_list(db, args);
  if (name == "gds.graph.exists") return graph_exists(db, args);
  if (name == "gds.graph.nodeproperty.stream") return node_property_stream(db, args);
  if (name == "gds.graph.project.estimate") {
    QDB_TRY(check_arity(args.size(), 2, 3));
    return estimate_projection(view, args);
  }
  if (name == "gds.schedule.solve" || name == "gds.schedule.solve.stats") return schedule_solve(view, name, args);
  if (name == "gds.schedule.audit") return schedule_audit_call(view, name, args);

  // The strict comparison means that a name consisting of the suffix alone is not taken for an
  // estimate, so `base` is never empty because of the cut.
  const bool estimate = name.size() > kEstimateSuffix.size() && ends_with(name, kEstimateSuffix);
  const std::string_view base = estimate ? name.substr(0, name.size() - kEstimateSuffix.size()) : name;
  // For "gds.x.stream.estimate" the base is "gds.x.stream", the prefix "gds.x" and the mode
  // "stream". A name such as "gds.stream" leaves the prefix "gds", which has no dot, and is
  // rejected below.
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return Unexpected(procedure_not_found_error(name));
  const std::string_view prefix = base.substr(0, dot);
  const std::string_view mode = base.substr(dot + 1);
  if (prefix.find('.') == std::string_view::npos ||
      (mode != "stream" && mode != "stats" && mode != "write" && mode != "mutate")) {
    return Unexpected(procedure_not_found_error(name));
  }
  QDB_TRY(check_arity(args.size(), 1, 2));
  const auto [graph, graph_name] = QDB_TRY(GraphCatalog::get(db, args));
  const ValueMap* config = QDB_TRY(optional_config(args, 1));
  // Estimates accept all four modes and return here, before the run control is installed, because
  // no algorithm is run.
  if (estimate) return estimate_rows(*graph, prefix, config);
  // Write and mutate passed the name test only for the sake of their estimates; running them needs
  // the writing entry point.
  if (mode != "stream" && mode != "stats") return Unexpected(query_error("unknown GDS procedure `{}`", name));
  const bool stream = mode == "stream";
  if (prefix == "gds.schedule") {
    QDB_TRY(schedule_config_check(config));
    const RunControlGuard guard = QDB_TRY(RunControl::from_config(db.gds_job_state(), config));
    // Comes before the schedule is computed, so a failed memory check ends the call without that
    // work.
    QDB_TRY(check_memory_estimate(*graph, prefix, config));
    return schedule_stream(view, *graph, config, stream);
  }
  const RunControlGuard guard = QDB_TRY(RunControl::from_config(db.gds_job_state(), config));
  // `name` equals `base` from here on, because estimates have returned; the prefix length
  // therefore marks the end of the algorithm's name within it.
  AlgorithmResult result = QDB_TRY(run_gds_algorithm(*graph, name, prefix.size(), config, stream));
  return stream ? std::move(result.stream) : std::move(result.summary);
}

// The catalog changes are matched by name; anything else is taken as an algorithm with a mode.
// Here the configuration map is mandatory, hence exactly two arguments, whereas the reading entry
// point lets it be left out.
Result<ProcedureOutput> call_gds_write_procedure(const TxView& view, Database& db, std::string_view name,
                                                 std::span<const Value> args) {
  if (name == "gds.graph.drop") return graph_drop(db, args);
  if (name == "gds.graph.project") return graph_project(view, db, args);
  if (name == "gds.graph.nodeproperties.write") return node_properties_write(db, args);
  QDB_TRY(check_arity(args.size(), 2, 2));
  const auto [graph, graph_name] = QDB_TRY(GraphCatalog::get(db, args));
  const ValueMap* config = QDB_TRY(expect_map_arg(args[1]));
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return Unexpected(expected_algorithm_mode_error());
  const std::string_view prefix = name.substr(0, dot);
  const std::string_view mode = name.substr(dot + 1);
  const RunControlGuard guard = QDB_TRY(RunControl::from_config(db.gds_job_state(), config));
  if (mode != "write" && mode != "mutate") return Unexpected(expected_algorithm_execution_mode_error());
  // Scheduling has its own write-back and does not go through algorithm_write_back.
  if (prefix == "gds.schedule") return schedule_write_back(view, db, *graph, graph_name, config, mode);
  return algorithm_write_back(db, graph_name, *graph, name, prefix.size(), mode, config);
}

}  // namespace qdb::exec
