/*
 * Recognises a statement that is a lone CALL, decides whether its output is to be streamed, and
 * shapes the streamed result into one row. The steps feed each other: single_procedure_call
 * lower-cases the name and evaluates the arguments, streamed_procedure_of matches on that form,
 * and dump_chunk_row pairs the resulting request with the worker's output. No state is kept
 * between them.
 */
#include "query/exec/session_calls.h"

#include "query/exec/fold.h"
#include "query/exec/functions/dispatch.h"
#include "query/exec/maintenance.h"

namespace qdb::exec {

Result<std::optional<SingleProcedureCall>> single_procedure_call(const Query& statement, const Params& params) {
  if (statement.union_ || statement.clauses.size() != 1) return std::optional<SingleProcedureCall>();
  const auto* call = std::get_if<Clause::Call>(&statement.clauses[0].v);
  if (call == nullptr) return std::optional<SingleProcedureCall>();
  if (call->where_) return Unexpected(query_error("procedure `{}` does not support a WHERE filter", call->name));
  SingleProcedureCall out;
  out.args.reserve(call->args.size());
  // Stops at the first argument that fails to fold, in written order.
  for (const Expr& a : call->args) out.args.push_back(QDB_TRY(fold_constant(a, params)));
  out.yields = call->yields;
  out.name = ascii_lower(call->name);
  return std::optional<SingleProcedureCall>(std::move(out));
}

// Compares with lower-case names, so the call must come with its name already lower-cased.
std::optional<StreamedRequest> streamed_procedure_of(const SingleProcedureCall& call) {
  using K = StreamedRequest::Kind;
  if (call.name == "qdb.dump") {
    if (call.args.empty()) return StreamedRequest{K::DumpToClient, {}};
    if (call.args.size() == 1 && call.args[0].is(Value::Kind::String)) {
      return StreamedRequest{K::DumpToPath, std::string(call.args[0].as_string())};
    }
    // A qdb.dump with a non-String argument or several arguments is not an error here; it is
    // simply not a streamed call.
    return std::nullopt;
  }
  if (call.name == "qdb.dumptobackup" && call.args.empty()) return StreamedRequest{K::DumpToBackup, {}};
  // Arguments are not looked at, unlike for the dumps above.
  if (call.name == "qdb.replication.snapshot") return StreamedRequest{K::ReplicationSnapshot, {}};
  return std::nullopt;
}

Result<ProcedureOutput> dump_chunk_row(const StreamedRequest& request, const StreamedOutput& output) {
  using R = StreamedRequest::Kind;
  using O = StreamedOutput::Kind;
  // Each request kind accepts exactly one output kind, so the switch below can read that kind's
  // fields without further checks.
  const bool matches = (request.kind == R::DumpToClient && output.kind == O::Data) ||
                       (request.kind == R::DumpToPath && output.kind == O::Path) ||
                       (request.kind == R::DumpToBackup && output.kind == O::Backup) ||
                       (request.kind == R::ReplicationSnapshot && output.kind == O::Snapshot);
  if (!matches) return Unexpected(EngineError::query("dump produced the wrong kind of output"));
  ProcedureOutput out;
  switch (request.kind) {
    case R::DumpToClient:
      out.columns = {"data"};
      out.rows.push_back({Value::bytes(output.data)});
      break;
    case R::DumpToPath:
      out.columns = {"path"};
      // Echoes the path from the request, since output.path is filled only for backups and
      // snapshots.
      out.rows.push_back({Value::string(request.path)});
      break;
    case R::DumpToBackup: {
      // The same row shape as a snapshot's, without the position and epoch.
      std::vector<Value> row = snapshot_row(output.path, output.bytes, 0, std::nullopt);
      // Keeps path and bytes, the first two cells; the placeholder 0 and the empty epoch passed
      // above are cut off and never reach the client.
      row.resize(2);
      out.columns = {"path", "bytes"};
      out.rows.push_back(std::move(row));
      break;
    }
    case R::ReplicationSnapshot:
      out.columns = {"path", "bytes", "lsn", "epoch"};
      out.rows.push_back(snapshot_row(output.path, output.bytes, output.lsn, output.epoch));
      break;
  }
  return out;
}

}  // namespace qdb::exec
