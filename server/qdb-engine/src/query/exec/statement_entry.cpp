/*
 * Routes a parsed statement to whatever can answer it, trying special answers such as EXPLAIN and
 * the maintained counters before the general query run over a TxView. Writes go through
 * execute_statement, which joins the open unit or has the database run an auto-commit one. The
 * read paths refuse writes up front and run under a null WriteScope. A read at an older commit
 * position works through a ReadContext of kept versions, and a deferrable read may stop before its
 * RETURN and hand back unprojected rows.
 */
#include "query/exec/statement_entry.h"

#include <chrono>

#include "db/database.h"
#include "db/read_versions.h"
#include "query/exec/batched/batched.h"
#include "query/exec/clauses.h"
#include "query/exec/count_store.h"
#include "query/exec/deferred_rows.h"
#include "query/exec/explain.h"
#include "query/exec/expr_analysis.h"
#include "query/exec/functions/dispatch.h"
#include "query/exec/maintenance.h"
#include "query/exec/projection.h"
#include "query/exec/sql_write.h"
#include "query/exec/table_values.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/parser/scope_check.h"
#include "query/parser/statement_kind.h"
#include "query/profile/query_profile.h"
#include "store/tx_view.h"

namespace qdb::exec {
namespace {

StatementResult to_statement_result(QueryOutput out) {
  StatementResult r;
  r.columns = std::move(out.columns);
  r.rows = std::move(out.rows);
  return r;
}

// A table's rows never leave with it: a client gets its summary map.
Result<StatementResult> finish(const TxView& view, QueryOutput out) {
  // Has to come before the move below, because it rewrites the table values inside out.rows in
  // place.
  resolve_tables_in_rows(view, out.rows);
  return to_statement_result(std::move(out));
}

void record_since(const std::vector<std::string>& lines, std::uint64_t rows,
                  std::chrono::steady_clock::time_point since) {
  profile_record_operator(lines, rows, std::chrono::steady_clock::now() - since);
}

// The count-store answer, profiled or not: under PROFILE its one operator
// is the read of the maintained counter.
std::optional<QueryOutput> counted_answer(Database& db, const ParsedStatement& s) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<QueryOutput> counted = try_count_store_lookup(db, s);
  if (counted && profiling_active()) {
    record_since({"CountStoreLookup (maintained counters, no scan)"}, counted->rows.size(), started);
  }
  return counted;
}

Result<> refuse_writes(const Query& s) {
  // The parts of a UNION form a linked list, so the walk follows union_->next to the end; checking
  // s.clauses alone would let a write in a later part through.
  for (const Query* p = &s; p != nullptr; p = p->union_ ? &*p->union_->next : nullptr) {
    for (const Clause& c : p->clauses) {
      if (is_schema_clause(c) || qdb::clause_writes(c)) {
        return Unexpected(EngineError::query("write query is not allowed in read-only execution"));
      }
    }
  }
  // Callers that accept a dump handover try answer_dump_handover first, so a call it answers never
  // reaches this refusal.
  if (is_maintenance_call(s)) {
    return Unexpected(EngineError::query(
        "maintenance procedures (qdb.checkpoint/dump/restore/cypher.import) require exclusive execution; run them "
        "as an auto-commit statement"));
  }
  return {};
}

Result<StatementResult> run_read_only_view(const TxView& view, const Query& s, const Params& p) {
  QDB_TRY(refuse_writes(s));
  const WriteScope no_writes(nullptr);
  QueryOutput out = QDB_TRY(run_query(view, s, p));
  return finish(view, std::move(out));
}

}  // namespace

Result<StatementResult> CypherExecutor::execute_statement(Database& db, const ParsedStatement& s, const Params& p) {
  QDB_TRY(refuse_hidden_parameters(p));
  // EXPLAIN returns before any unit is opened or joined, so explaining a write changes nothing.
  if (s.explain) return to_statement_result(explain_query(TxView(db), s));
  if (std::optional<QueryOutput> counted = counted_answer(db, s)) return to_statement_result(std::move(*counted));
  // Batches commit units of their own; nothing else may hold one open.
  if (query_has_batched_subquery(s)) {
    QueryOutput out = QDB_TRY(run_batched_statement(db, s, p));
    return finish(TxView(db), std::move(out));
  }
  // Whole-database maintenance runs on the database itself, before any unit.
  if (std::optional<QueryOutput> out = QDB_TRY(answer_maintenance_call(db, s, p))) {
    return to_statement_result(std::move(*out));
  }
  // Tests for a unit with a view, not just an open one: a schema statement inside a unit without a
  // view still goes on to run_statement.
  if (db.unit_has_view() && has_schema_clause(s)) {
    return Unexpected(EngineError::query(
        "schema commands cannot run inside an explicit transaction; run them as an auto-commit statement"));
  }
  // With a unit already open the statement joins it, and ending that unit stays with whoever
  // opened it.
  if (db.unit_open()) return run_statement(db, s, p);
  return db.run_autocommit_unit(s, p);
}

Result<StatementResult> CypherExecutor::run_statement(Database& db, const ParsedStatement& s, const Params& p) {
  QDB_TRY(refuse_hidden_parameters(p));
  const WriteScope writes(&db);
  const TxView view(db);
  QueryOutput out = QDB_TRY(run_query(view, s, p));
  return finish(view, std::move(out));
}

Result<StatementResult> CypherExecutor::execute_read_only(Database& db, const ParsedStatement& s, const Params& p) {
  QDB_TRY(refuse_hidden_parameters(p));
  QDB_TRY(db.check_storage_healthy());
  const TxView view(db);
  // Answered ahead of refuse_writes, so a write statement can still be explained on a read-only
  // path.
  if (s.explain) return to_statement_result(explain_query(view, s));
  if (std::optional<QueryOutput> counted = counted_answer(db, s)) return to_statement_result(std::move(*counted));
  // Must precede run_read_only_view, whose refuse_writes turns maintenance calls away.
  if (std::optional<QueryOutput> out = QDB_TRY(answer_dump_handover(db, s, p))) {
    return to_statement_result(std::move(*out));
  }
  return run_read_only_view(view, s, p);
}

Result<StatementResult> CypherExecutor::execute_read_only_at(Database& db, std::uint64_t version,
                                                             const ParsedStatement& s, const Params& p) {
  QDB_TRY(refuse_hidden_parameters(p));
  QDB_TRY(db.check_storage_healthy());
  std::shared_ptr<const Versions> pending = db.read_versions().pending_view();
  // With version 7 and latest commit 9 this is true, and the read fails as too old unless versions
  // are kept. With version 9 it is false, and only pending entries keep the read off the live
  // state.
  const bool older = version < db.committed_version();
  const bool retained = !db.versions().empty();
  // Reading the live state for an older position would answer for commits
  // the reader must not see.
  if (older && !retained) {
    return Unexpected(EngineError::snapshot_too_old(fmt::format(
        "commit position {} is older than the latest commit {} and its record versions are no longer kept",
        version, db.committed_version())));
  }
  // The live path may use the maintained counters. The versioned path below skips them, since
  // counted_answer takes no version or view.
  if (!older && (!pending || pending->empty())) return execute_read_only(db, s, p);
  if (!s.explain) {
    if (std::optional<QueryOutput> out = QDB_TRY(answer_dump_handover(db, s, p))) {
      return to_statement_result(std::move(*out));
    }
  }
  // The view is given this context by address, so the context must be declared first and outlive
  // the run; pending is moved from here on.
  const ReadContext context = db.read_versions().read_context(version, std::move(pending));
  const TxView view(db, &context);
  if (s.explain) return to_statement_result(explain_query(view, s));
  return run_read_only_view(view, s, p);
}

// Runs the clauses ahead of RETURN, then decides by row count: with min_rows 1000, 999 rows are
// projected at once and 1000 come back as a PendingExec. A min_rows of 0 turns deferral off.
Result<std::variant<StatementResult, PendingExec>> run_deferrable_read(Database& db,
                                                                       std::shared_ptr<const Query> statement,
                                                                       const Params& params, std::uint64_t min_rows) {
  const Query& s = *statement;
  QDB_TRY(refuse_hidden_parameters(params));
  if (min_rows == 0 || !deferrable_statement(s)) return QDB_TRY(db.run_read_only(s, params));
  QDB_TRY(db.check_storage_healthy());
  if (std::optional<QueryOutput> counted = counted_answer(db, s)) return to_statement_result(std::move(*counted));
  QDB_TRY(refuse_writes(s));
  const TxView view(db);
  const WriteScope no_writes(nullptr);
  std::vector<Row> rows;
  mark_profile_top_level();
  // Seeded with one empty row for the first clause to extend; an empty list would give it no input
  // row to work from.
  QDB_TRY(execute_clauses(view, s, params, std::vector<Row>{Row()}, &rows));
  const Clause& last = s.clauses.back();
  // std::get throws unless the last clause is a RETURN, so this relies on deferrable_statement
  // admitting only such statements.
  const Projection& projection = std::get<Clause::Return>(last.v).projection;
  if (rows.size() < min_rows) {
    const auto started = std::chrono::steady_clock::now();
    QueryOutput out = QDB_TRY(project_return(view, projection, params, std::move(rows), false));
    record_since(describe_match_plan(view, last), out.rows.size(), started);
    return QDB_TRY(finish(view, std::move(out)));
  }
  PendingExec pending;
  // Profiled, the RETURN's entry closes once its rows are produced.
  if (ProfileRef profile = current_query_profile()) {
    pending.profile = std::move(profile);
    pending.produce_lines = describe_match_plan(view, last);
  }
  for (const ReturnItem& item : projection.items) {
    pending.columns.push_back(item.alias ? *item.alias : expr_display_text(item.expr));
  }
  // A raw pointer into the Query, valid only while pending.statement holds it. Moving the
  // shared_ptr below leaves the Query where it is, so the pointer stays good.
  pending.projection = &projection;
  pending.statement = std::move(statement);
  // Copied because the caller's params may be gone by the time the rows are projected.
  pending.params = params;
  pending.rows = std::move(rows);
  return pending;
}

bool CypherExecutor::clause_writes(const Clause& c) const { return qdb::clause_writes(c); }

Result<> CypherExecutor::check_variable_scopes(const ParsedStatement& s) const {
  return qdb::check_variable_scopes(s);
}

// Registers the executor and the function-name test together, so callers can reach both through
// the installed hooks.
void install_cypher_executor() {
  install_statement_executor(std::make_shared<CypherExecutor>());
  set_function_name_check(&is_core_function);
}

}  // namespace qdb::exec
