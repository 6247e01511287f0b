/*
 * Runs the dump procedures a session streams itself and decides when freed heap pages go back to
 * the system. A run takes a snapshot lease, then installs the request's control. It picks the dump
 * by the procedure's kind and hands it an accessor that takes the read lock anew for each step.
 * The resulting values become the single row of the answer, and a failure at any stage becomes a
 * statement failure.
 */
#include "session/runners.h"

#include <algorithm>

#include "db/database.h"
#include "db/dumps.h"
#include "storage/commit_log.h"
#include "storage/durability.h"
#include "util/heap.h"

namespace qdb::session {

namespace {

using Kind = exec::StreamedProcedure::Kind;

// Where a follower's log reading starts before its snapshot exists: the last
// appended position (0 without one, or under buffered durability).
std::uint64_t follower_start(Database& db) {
  const CommitLog* log = db.commit_log();
  // The zero test also keeps the subtraction below from wrapping; with next_lsn 8 the result is 7.
  if (log == nullptr || log->durability() == Durability::Buffered || log->next_lsn() == 0) return 0;
  return log->next_lsn() - 1;
}

Result<std::vector<Value>> run_body(const exec::StreamedProcedure& p, const DatabaseAccessor& reach) {
  switch (p.kind) {
    case Kind::InlineDump: {
      const std::vector<std::uint8_t> bytes = QDB_TRY(Dumps::dump_bytes(reach));
      return std::vector<Value>{Value::bytes(bytes)};
    }
    case Kind::DumpToPath:
      QDB_TRY(Dumps::write_dump_file(reach, p.path));
      return std::vector<Value>{Value::string(p.path)};
    case Kind::DumpToBackup: {
      const BackupDump dump = QDB_TRY(Dumps::dump_to_backup(reach));
      std::vector<Value> row = exec::snapshot_row(dump.path, dump.bytes, 0, std::nullopt);
      row.resize(2);  // path and bytes
      return row;
    }
    case Kind::FollowerSnapshot: {
      const ReplicationSnapshot snap = QDB_TRY(Dumps::replication_snapshot(reach));
      std::optional<std::uint64_t> epoch;
      // Without a stream position the epoch stays empty.
      if (snap.stream_position) epoch = snap.stream_position->first;
      return exec::snapshot_row(snap.path, snap.bytes, snap.lsn, epoch);
    }
  }
  return Unexpected(EngineError::query("unknown streamed procedure"));
}

}  // namespace

bool give_back_memory_after(const QueryControl& control) {
  ByteBudget* budget = control.memory();
  // take_peak runs even when the answer is false, so a small statement resets the peak too; a peak
  // exactly at the threshold counts as large.
  if (budget == nullptr || budget->take_peak() < kReturnMemoryAfterBytes) return false;
  return_free_memory();
  return true;
}

StatementOutcome run_streamed_procedure(DatabaseManager& manager, const StatementRequest& r,
                                        const exec::StreamedProcedure& procedure,
                                        const std::shared_ptr<DatabaseHandle>& handle, const SharedDatabase& db,
                                        const Params&) {
  Result<HandleLease> lease = handle->acquire_snapshot_until(*r.control);
  if (!lease) return std::unexpected(StatementFailure::statement(std::move(lease.error())));
  const ControlInstall installed(r.control);
  if (procedure.follower) {
    const std::uint64_t from = follower_start(*handle->read_database(db));
    manager.note_follower(r.database, *procedure.follower, from, r.peer);
  }
  const DatabaseAccessor reach = [&](const std::function<Result<>(Database&)>& step) -> Result<> {
    // The guard lives for one step only, so the lock is free between steps while the lease stays
    // held.
    DatabaseReadGuard guard = handle->read_database(db);
    if (guard.failed()) return Unexpected(EngineError::query("the database lock was poisoned by an earlier failure"));
    return step(*guard);
  };
  Result<std::vector<Value>> row = run_body(procedure, reach);
  // Released on failure too, before the answer is built, so administration waits no longer than
  // the walk.
  lease->release();
  if (!row) return std::unexpected(StatementFailure::statement(std::move(row.error())));
  // Index 2 is the snapshot's lsn, which replaces the provisional position noted above; shorter
  // rows, such as the backup's two values, carry none.
  if (procedure.follower && row->size() >= 3 && (*row)[2].is(Value::Kind::Int)) {
    manager.note_follower(r.database, *procedure.follower, static_cast<std::uint64_t>((*row)[2].as_int()), r.peer);
  }
  StatementAnswer answer;
  answer.result.columns = exec::streamed_procedure_columns(procedure);
  answer.result.rows.push_back(std::move(*row));
  return answer;
}

}  // namespace qdb::session
