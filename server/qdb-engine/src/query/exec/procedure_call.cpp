#include "query/exec/procedure_call.h"

#include <fmt/format.h>

#include "db/database.h"
#include "query/control/query_control.h"
#include "query/exec/anchors.h"
#include "query/exec/evaluate.h"
#include "query/exec/functions/dispatch.h"
#include "query/exec/gds/gds_procedures.h"
#include "query/exec/procedures/metadata.h"
#include "query/exec/procedures/interchange.h"
#include "query/exec/procedures/mutations.h"
#include "query/exec/procedures/neo4j_import.h"
#include "query/exec/procedures/traversal.h"
#include "query/gds/procedure_writes.h"
#include "query/procedures/procedure_errors.h"
#include "util/late_release.h"

namespace qdb::exec {
namespace {

// The arguments' values on the row, in order; the first failure ends it.
Result<std::vector<Value>> eval_argument_list(const TxView& view, std::span<const Expr> args, const Row& row,
                                              const Params& params) {
  std::vector<Value> out;
  out.reserve(args.size());
  for (const Expr& a : args) out.push_back(QDB_TRY(evaluate_expr(view, a, row, params)));
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Result<ProcedureOutput> route(const TxView& view, Database* writable, const Clause::Call& call,
                              const std::vector<Value>& args) {
  const std::string lower = ascii_lower(call.name);
  const std::string full = gds_procedure_full_name(lower);
  if (is_write_procedure(lower)) {
    if (writable == nullptr) return Unexpected(EngineError::query("write query is not allowed in read-only execution"));
    if (starts_with(full, "gds.")) return call_gds_write_procedure(view, *writable, full, args);
    if (is_mutation_procedure(lower)) return call_write_procedure(*writable, lower, args);
    if (lower == "apoc.import.json") return import_json_procedure(*writable, args);
    if (lower == "qdb.neo4j.import") {
      // Inside a larger statement (YIELD ... RETURN): the import joins its unit.
      QueryOutput imported = QDB_TRY(neo4j_import_procedure(*writable, args));
      return ProcedureOutput{std::move(imported.columns), std::move(imported.rows)};
    }
    return Unexpected(procedure_not_found_error(lower));
  }
  if (starts_with(full, "apoc.meta.")) return call_metadata_procedure(view, full, args);
  if (starts_with(full, "apoc.path.")) return call_traversal_procedure(full, view, args);
  if (starts_with(full, "apoc.export.") || starts_with(full, "apoc.load.")) {
    return call_interchange_procedure(view, full, args);
  }
  if (starts_with(full, "gds.")) return call_gds_procedure(view, full, args);
  if (starts_with(full, "apoc.")) return Unexpected(procedure_not_found_error(lower));
  return call_builtin_procedure(view, call.name, args);
}

}  // namespace

bool is_write_procedure(std::string_view lower) {
  if (lower == "apoc.merge.node" || lower == "apoc.create.node" || lower == "apoc.import.json" ||
      lower == "qdb.neo4j.import" || lower == "apoc.merge.relationship" || lower == "apoc.create.relationship" ||
      lower == "apoc.refactor.mergenodes") {
    return true;
  }
  return gds_procedure_writes(lower);
}

std::string gds_procedure_full_name(std::string_view lower) {
  if (starts_with(lower, "qdb.schedule.")) return "gds.schedule." + std::string(lower.substr(13));
  if (starts_with(lower, "qdb.shortestpath.hourglass.")) {
    return "gds.shortestpath.hourglass." + std::string(lower.substr(27));
  }
  return std::string(lower);
}

Result<CallOutput> call_procedure(const TxView& view, Database* writable, const Clause::Call& call,
                                  const Params& params, std::vector<Row> rows) {
  CallOutput out;
  if (call.yields) {
    for (const YieldItem& item : *call.yields) out.names.push_back(item.alias ? *item.alias : item.name);
  }
  for (Row& row : rows) {
    QDB_TRY(poll_query_control());
    std::vector<Value> args = QDB_TRY(eval_argument_list(view, call.args, row, params));
    ProcedureOutput produced = QDB_TRY(route(view, writable, call, args));
    // The columns not selected (paths, lists) of many rows, or all of them
    // when the statement stops, take milliseconds to free: they go to the
    // release thread.
    struct DropProduced {
      std::vector<std::vector<Value>>& rows;
      ~DropProduced() { release_vector_later(rows, 256); }
    } drop{produced.rows};
    // Per selected column: its position in the output and its variable.
    std::vector<std::pair<std::size_t, std::string>> selected;
    if (call.yields) {
      for (std::size_t i = 0; i < call.yields->size(); ++i) {
        const YieldItem& item = (*call.yields)[i];
        const auto it = std::ranges::find(produced.columns, item.name);
        if (it == produced.columns.end()) {
          return Unexpected(query_error("procedure `{}` does not yield `{}`", call.name, item.name));
        }
        selected.emplace_back(static_cast<std::size_t>(it - produced.columns.begin()), out.names[i]);
      }
    } else {
      for (std::size_t i = 0; i < produced.columns.size(); ++i) selected.emplace_back(i, produced.columns[i]);
      out.names = produced.columns;
    }
    // Every output row is the input row with the selected variables bound:
    // their positions are found once, on a first row, and each output row is
    // a copy of it with those cells written. A column selected once is moved.
    Row bound = row;
    std::vector<std::size_t> at;
    at.reserve(selected.size());
    for (const auto& [col, var] : selected) bound.bind_str(var, RowValue(Value::null()));
    for (const auto& [col, var] : selected) at.push_back(*bound.layout()->find(var));
    std::vector<bool> movable(selected.size(), true);
    for (std::size_t i = 0; i < selected.size(); ++i) {
      for (std::size_t j = 0; j < selected.size(); ++j) {
        if (i != j && selected[i].first == selected[j].first) movable[i] = false;
      }
    }
    for (auto& values : produced.rows) {
      QDB_TRY(poll_query_control());
      Row r = bound;
      for (std::size_t i = 0; i < selected.size(); ++i) {
        Value& v = values[selected[i].first];
        // A map naming an element the view does not show stays a map.
        Row::set_at(at, r, i, QDB_TRY(resolve_element_map(view, RowValue(movable[i] ? std::move(v) : v))));
      }
      if (call.where_) {
        const Value keep = QDB_TRY(evaluate_expr(view, **call.where_, r, params));
        if (!keep.is(Value::Kind::Bool) || !keep.as_bool()) continue;
      }
      out.rows.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace qdb::exec
