/*
 * Recognises a statement that is one CALL of a dump, restore, compaction, checkpoint, snapshot or
 * import procedure and answers it directly against the Database, with arguments folded to
 * constants and a single row as the result. The entry points share that recognition:
 * answer_maintenance_call takes every procedure known here, answer_dump_handover only the chunk
 * read, and streamed_procedure_of runs nothing but describes a dump whose result can be streamed.
 * An empty optional means the statement is not one for that entry point; an error means it was
 * recognised and failed.
 */
#include "query/exec/maintenance.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/checkpoint.h"
#include "db/database.h"
#include "db/dumps.h"
#include "db/restore.h"
#include "query/exec/fold.h"
#include "query/exec/procedures/neo4j_import.h"
#include "query/exec/script_import.h"
#include "query/exec/functions/dispatch.h"
#include "query/exec/value_compare.h"
#include "storage/commit_log.h"

namespace qdb::exec {
namespace {

// A new procedure needs its name in maintenance_proc and a case in answer, and a place in answer's
// transaction tests if it cannot run inside an explicit transaction. If its result can be
// streamed, streamed_procedure_of needs a case as well.
enum class Proc : std::uint8_t {
  Dump,
  Compact,
  Restore,
  DumpChunk,
  Checkpoint,
  DumpDelete,
  DumpToBackup,
  CypherImport,
  ReplicationSnapshot,
  Neo4jImport,
};

// Takes a name already lowered by the caller, so the literals must be all lower case:
// `qdb.dumpChunk` arrives as "qdb.dumpchunk", and a literal in camel case would never match.
std::optional<Proc> maintenance_proc(std::string_view lower) {
  if (lower == "qdb.dump") return Proc::Dump;
  if (lower == "qdb.compact") return Proc::Compact;
  if (lower == "qdb.restore") return Proc::Restore;
  if (lower == "qdb.dumpchunk") return Proc::DumpChunk;
  if (lower == "qdb.checkpoint") return Proc::Checkpoint;
  if (lower == "qdb.dumpdelete") return Proc::DumpDelete;
  if (lower == "qdb.dumptobackup") return Proc::DumpToBackup;
  if (lower == "qdb.cypher.import") return Proc::CypherImport;
  if (lower == "qdb.replication.snapshot") return Proc::ReplicationSnapshot;
  if (lower == "qdb.neo4j.import") return Proc::Neo4jImport;
  return std::nullopt;
}

// The one CALL a qualifying statement consists of.
const Clause::Call* single_call(const Query& s) {
  // A UNION or a second clause, such as a RETURN after the CALL, gives null, as does a lone clause
  // of another type. The pointer reaches into the statement and is valid only as long as that is.
  if (s.union_ || s.clauses.size() != 1) return nullptr;
  return std::get_if<Clause::Call>(&s.clauses[0].v);
}

// Query integers are signed 64-bit, so a larger count is held at the maximum instead of turning
// negative: 2^63 becomes 9223372036854775807.
Value capped(std::uint64_t n) { return Value::integer(static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX))); }

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// A procedure with one column: YIELD may only rename it.
Result<QueryOutput> single_column(const Clause::Call& call, std::string column, Value value) {
  QueryOutput out;
  if (call.yields) {
    if (call.yields->size() != 1 || !ascii_equal_ignoring_case((*call.yields)[0].name, column)) {
      return Unexpected(query_error("procedure `{}` yields a single column `{}`", call.name, column));
    }
    const YieldItem& item = (*call.yields)[0];
    // Without an alias the column takes the spelling used in the YIELD, not the procedure's own:
    // `YIELD PATH` names it PATH.
    column = item.alias ? *item.alias : item.name;
  }
  out.columns.push_back(std::move(column));
  out.rows.push_back({std::move(value)});
  return out;
}

// `index` counts from zero and must lie within call.args, which the caller checks first; the
// message counts from one. Null, floats and negative numbers are refused, so the cast to unsigned
// keeps the value exact.
Result<std::uint64_t> non_negative_argument(const Clause::Call& call, const Params& params, std::size_t index) {
  const Value v = QDB_TRY(fold_constant(call.args[index], params));
  if (!v.is(Value::Kind::Int) || v.as_int() < 0) {
    return Unexpected(query_error("procedure `{}` expects a non-negative integer for argument {}, got {}", call.name,
                                  index + 1, value_type_name(v)));
  }
  return static_cast<std::uint64_t>(v.as_int());
}

Result<QueryOutput> dump_chunk(Database& db, const Clause::Call& call, const Params& params) {
  if (call.args.size() != 3) {
    return Unexpected(query_error(
        "procedure `{}` takes exactly three arguments: a dump path, an offset and a length", call.name));
  }
  const Value path = QDB_TRY(fold_constant(call.args[0], params));
  if (!path.is(Value::Kind::String)) {
    return Unexpected(query_error("procedure `{}` expects a string path, got {}", call.name, value_type_name(path)));
  }
  const std::uint64_t offset = QDB_TRY(non_negative_argument(call, params, 1));
  const std::uint64_t length = QDB_TRY(non_negative_argument(call, params, 2));
  DumpChunk chunk = QDB_TRY(db.dumps().read_dump_chunk(path.as_string(), offset, length));
  // The offset answered is the one asked for, and `total` lets the client work out what is left:
  // 1000 bytes received at offset 1000 of a total of 2500 leave 500 to fetch from offset 2000.
  return yield_single_row(call.name, {"data", "offset", "total"},
                          {Value::bytes(std::move(chunk.bytes)), capped(offset), capped(chunk.total_size)}, call.yields);
}

Result<QueryOutput> dump_delete(Database& db, const Clause::Call& call, const Params& params) {
  const std::string path = QDB_TRY(file_path_argument(call, params));
  QDB_TRY(db.dumps().delete_backup_dump(path));
  return yield_single_row(call.name, {"path"}, {Value::string(path)}, call.yields);
}

// The type of the one argument picks both the source and the result column: a string is a path and
// answers `path`, bytes are the snapshot itself and answer `bytesRestored`, the size of what was
// passed in.
Result<QueryOutput> restore(Database& db, const Clause::Call& call, const Params& params) {
  if (call.args.size() != 1) {
    return Unexpected(
        query_error("procedure `{}` takes exactly one argument: a file path or snapshot bytes", call.name));
  }
  const Value v = QDB_TRY(fold_constant(call.args[0], params));
  if (v.is(Value::Kind::String)) {
    const std::string path(v.as_string());
    QDB_TRY(db.restores().restore(path));
    return single_column(call, "path", Value::string(path));
  }
  if (v.is(Value::Kind::Bytes)) {
    const auto bytes = v.as_bytes();
    QDB_TRY(db.restores().restore_from_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
    return single_column(call, "bytesRestored", capped(bytes.size()));
  }
  return Unexpected(
      query_error("procedure `{}` expects a string path or snapshot bytes, got {}", call.name, value_type_name(v)));
}

Result<QueryOutput> checkpoint(Database& db, const Clause::Call& call) {
  const CommitLog* log = db.commit_log();
  const std::uint64_t before = log != nullptr ? log->log_bytes() : 0;
  QDB_TRY(db.checkpoints().checkpoint());
  // The log is asked for again rather than reusing the pointer from before the checkpoint, so the
  // second size comes from the log the database has now.
  log = db.commit_log();
  const std::uint64_t after = log != nullptr ? log->log_bytes() : 0;
  // These are unsigned sizes, so a log that grew meanwhile must count as zero instead of wrapping:
  // 5000 before and 800 after give 4200, while 100 before and 160 after give 0. Without a log the
  // answer is 0 too.
  const std::uint64_t reclaimed = log != nullptr && before > after ? before - after : 0;
  return single_column(call, "walBytesReclaimed", capped(reclaimed));
}

Result<QueryOutput> compact(Database& db) {
  const auto [before, after] = QDB_TRY(db.restores().compact());
  QueryOutput out;
  out.columns = {"bytesBefore", "bytesAfter", "bytesReclaimed"};
  out.rows.push_back({capped(before), capped(after), capped(before > after ? before - after : 0)});
  return out;
}

// Gives paths in answers one form on every platform: `backups\a.dump` is reported as
// `backups/a.dump`.
std::string slashed(std::string_view path) {
  std::string out(path);
  std::ranges::replace(out, '\\', '/');
  return out;
}

Result<QueryOutput> answer(Database& db, Proc proc, const Clause::Call& call, const Params& params) {
  if (call.where_) return Unexpected(query_error("procedure `{}` does not support a WHERE filter", call.name));
  // Tested before an argument is folded or storage is touched, so a refused call has no effect.
  // Only the four procedures named in the two tests are refused; the dumps, the chunk read, the
  // deletion, the replication snapshot and qdb.neo4j.import go on to the switch.
  if (db.unit_has_view()) {
    if (proc == Proc::Checkpoint || proc == Proc::Compact || proc == Proc::Restore) {
      return Unexpected(query_error(
          "`{}` must run as an auto-commit statement, not inside an explicit transaction (it re-bases durable "
          "storage and cannot be rolled back). In the Neo4j Browser or cypher-shell prefix it with `:auto`; in a "
          "driver use an auto-commit query (e.g. `session.run`) rather than a managed transaction",
          call.name));
    }
    if (proc == Proc::CypherImport) {
      return Unexpected(query_error(
          "`{}` must run as an auto-commit statement, not inside an explicit transaction (it replays a script as a "
          "sequence of autocommit statements). In the Neo4j Browser or cypher-shell prefix it with `:auto`; in a "
          "driver use an auto-commit query (e.g. `session.run`) rather than a managed transaction",
          call.name));
    }
  }
  switch (proc) {
    case Proc::Dump: {
      // Without an argument the whole dump is built in memory and becomes the `data` value; with a
      // path it goes to that file and the answer holds only the path.
      if (call.args.empty()) {
        const std::vector<std::uint8_t> bytes = QDB_TRY(db.dumps().dump_bytes());
        return single_column(call, "data", Value::bytes(bytes));
      }
      const std::string path = QDB_TRY(file_path_argument(call, params));
      QDB_TRY(db.dumps().dump_to_path(path));
      return single_column(call, "path", Value::string(path));
    }
    case Proc::Compact:
      return compact(db);
    case Proc::Restore:
      return restore(db, call, params);
    case Proc::Checkpoint:
      return checkpoint(db, call);
    case Proc::DumpChunk:
      return dump_chunk(db, call, params);
    case Proc::DumpDelete:
      return dump_delete(db, call, params);
    case Proc::DumpToBackup: {
      if (!call.args.empty()) return Unexpected(query_error("procedure `{}` takes no arguments", call.name));
      const BackupDump dump = QDB_TRY(db.dumps().dump_to_backup());
      return yield_single_row(call.name, {"path", "bytes"}, {Value::string(slashed(dump.path)), capped(dump.bytes)},
                              call.yields);
    }
    case Proc::ReplicationSnapshot: {
      if (call.args.size() > 1) {
        return Unexpected(query_error("procedure `{}` takes at most a follower id", call.name));
      }
      // Comes before the snapshot is taken, so a server without replication refuses at no such
      // cost. The follower id is only counted on this route; streamed_procedure_of is what hands
      // it on.
      QDB_TRY(db.check_replication_enabled());
      const ReplicationSnapshot snap = QDB_TRY(db.dumps().replication_snapshot());
      // The epoch is the first half of the stream position; a snapshot without a position leaves
      // it empty, and the column is then null.
      std::optional<std::uint64_t> epoch;
      if (snap.stream_position) epoch = snap.stream_position->first;
      return yield_single_row(call.name, {"path", "bytes", "lsn", "epoch"},
                              snapshot_row(snap.path, snap.bytes, snap.lsn, epoch), call.yields);
    }
    case Proc::Neo4jImport: {
      // The target's emptiness is checked again there, under the write lock
      // the statement holds: an upload found it empty at begin, but anyone
      // may have written to it while the dump was being sent.
      std::vector<Value> args;
      // All arguments are folded before the import starts, so one that cannot be folded ends the
      // call with nothing imported.
      for (const auto& a : call.args) args.push_back(QDB_TRY(fold_constant(a, params)));
      QueryOutput out = QDB_TRY(neo4j_import_procedure(db, args));
      return yield_single_row(call.name, out.columns, std::move(out.rows[0]), call.yields);
    }
    case Proc::CypherImport: {
      const std::string path = QDB_TRY(file_path_argument(call, params));
      const ScriptImportResult r = QDB_TRY(import_cypher_script(db, path));
      // Script statements that failed are reported in the row, not as an error of the CALL: the
      // call can succeed with `failed` at 2 and the first message in `firstError`, which is null
      // when there was none.
      return yield_single_row(call.name, {"statementsRun", "failed", "firstError"},
                              {capped(r.statements_run), capped(r.failed),
                               r.first_error ? Value::string(*r.first_error) : Value::null()},
                              call.yields);
    }
  }
  // Each case above returns, so this is reached only by a value outside the enumerators; it keeps
  // the function from running off its end.
  return Unexpected(query_error("procedure `{}` is not a maintenance procedure", call.name));
}

}  // namespace

Result<std::optional<QueryOutput>> answer_maintenance_call(Database& db, const Query& statement,
                                                           const Params& params) {
  const Clause::Call* call = single_call(statement);
  if (call == nullptr) return std::nullopt;
  const std::optional<Proc> proc = maintenance_proc(ascii_lower(call->name));
  if (!proc) return std::nullopt;
  return QDB_TRY(answer(db, *proc, *call, params));
}

Result<std::optional<QueryOutput>> answer_dump_handover(Database& db, const Query& statement, const Params& params) {
  const Clause::Call* call = single_call(statement);
  if (call == nullptr) return std::nullopt;
  const std::optional<Proc> proc = maintenance_proc(ascii_lower(call->name));
  // qdb.dumpDelete removes a file: it runs on the writable path only.
  if (proc != Proc::DumpChunk) return std::nullopt;
  return QDB_TRY(answer(db, *proc, *call, params));
}

// Decides from the statement alone and runs nothing. A YIELD or WHERE rules streaming out, because
// the streamed columns are the fixed ones of streamed_procedure_columns. Wrong arguments give an
// empty optional too, not an error; it is answer that words such errors.
std::optional<StreamedProcedure> streamed_procedure_of(const Query& statement, const Params& params) {
  const Clause::Call* call = single_call(statement);
  if (call == nullptr || call->yields || call->where_) return std::nullopt;
  const std::optional<Proc> proc = maintenance_proc(ascii_lower(call->name));
  if (!proc) return std::nullopt;
  StreamedProcedure out;
  switch (*proc) {
    case Proc::Dump:
      // No kind is set here: a dump without a path is described by StreamedProcedure's default
      // state, so changing that type's default kind would change this case.
      if (call->args.empty()) return out;
      if (auto path = file_path_argument(*call, params)) {
        out.kind = StreamedProcedure::Kind::DumpToPath;
        out.path = std::move(*path);
        return out;
      }
      return std::nullopt;
    case Proc::DumpToBackup:
      if (!call->args.empty()) return std::nullopt;
      out.kind = StreamedProcedure::Kind::DumpToBackup;
      return out;
    case Proc::ReplicationSnapshot: {
      if (call->args.size() > 1) return std::nullopt;
      out.kind = StreamedProcedure::Kind::FollowerSnapshot;
      if (!call->args.empty()) {
        auto v = fold_constant(call->args[0], params);
        if (!v) return std::nullopt;
        // An id that is not a string is passed over instead of refused:
        // qdb.replication.snapshot(7) is still streamed, with no follower set. Only an argument
        // that cannot be folded rules streaming out.
        if (v->is(Value::Kind::String)) out.follower = std::string(v->as_string());
      }
      return out;
    }
    default:
      return std::nullopt;
  }
}

// These lists repeat the names and order that answer gives the same procedures, so that a client
// sees the same columns by either route; change both together.
std::vector<std::string> streamed_procedure_columns(const StreamedProcedure& p) {
  switch (p.kind) {
    case StreamedProcedure::Kind::InlineDump:
      return {"data"};
    case StreamedProcedure::Kind::DumpToPath:
      return {"path"};
    case StreamedProcedure::Kind::DumpToBackup:
      return {"path", "bytes"};
    case StreamedProcedure::Kind::FollowerSnapshot:
      return {"path", "bytes", "lsn", "epoch"};
  }
  return {};
}

// `columns` and `row` run in parallel, row[k] being the value of columns[k], and must be equally
// long. A YIELD selects, reorders and renames: from {path, bytes}, `YIELD bytes AS b, path` gives
// the columns {b, path} with the values in that order. One unknown name fails the whole call.
Result<QueryOutput> yield_single_row(std::string_view procedure, std::vector<std::string> columns,
                                     std::vector<Value> row, const std::optional<std::vector<YieldItem>>& yields) {
  QueryOutput out;
  if (!yields) {
    out.columns = std::move(columns);
    out.rows.push_back(std::move(row));
    return out;
  }
  std::vector<Value> picked;
  for (const YieldItem& item : *yields) {
    const auto it = std::ranges::find_if(columns, [&](const std::string& c) {
      return ascii_equal_ignoring_case(c, item.name);
    });
    if (it == columns.end()) {
      return Unexpected(query_error("procedure `{}` does not yield a column named `{}`", procedure, item.name));
    }
    out.columns.push_back(item.alias ? *item.alias : item.name);
    // Copied, not moved, because a YIELD may name the same column twice under different aliases.
    picked.push_back(row[static_cast<std::size_t>(it - columns.begin())]);
  }
  out.rows.push_back(std::move(picked));
  return out;
}

// The values stand in the order path, bytes, lsn, epoch, which the caller's column list must
// follow. The epoch is text of 16 hex digits, so all 64 bits survive where an integer would be
// capped: 255 becomes "00000000000000ff".
std::vector<Value> snapshot_row(std::string_view path, std::uint64_t bytes, std::uint64_t lsn,
                                std::optional<std::uint64_t> epoch) {
  return {Value::string(slashed(path)), capped(bytes), capped(lsn),
          epoch ? Value::string(fmt::format("{:016x}", *epoch)) : Value::null()};
}

}  // namespace qdb::exec
