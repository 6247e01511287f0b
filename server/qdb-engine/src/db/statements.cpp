// The guarded statement entry points and the units that statements and
// batches of CALL { ... } IN TRANSACTIONS run in.
#include "db/statements.h"
#include "db/contents.h"

#include <utility>

#include "db/database.h"
#include "db/checkpoint.h"
#include "util/mutex.h"

namespace qdb {
namespace {

constinit Mutex<std::shared_ptr<StatementExecutor>> g_executor;

Result<std::shared_ptr<StatementExecutor>> require_executor() {
  auto e = statement_executor();
  if (!e) return Unexpected(EngineError::query("no statement executor is installed"));
  return e;
}

}  // namespace

void install_statement_executor(std::shared_ptr<StatementExecutor> executor) {
  g_executor.with([&](auto& e) { e = std::move(executor); });
}

std::shared_ptr<StatementExecutor> statement_executor() {
  return g_executor.with([](const auto& e) { return e; });
}

Result<StatementResult> Database::run_autocommit(const ParsedStatement& s, const Params& p) {
  QDB_TRY(check_storage_healthy());
  if (c_->unit_has_view_) {
    return Unexpected(EngineError::query("cannot run an autocommit statement while a transaction is open"));
  }
  auto exec = QDB_TRY(require_executor());
  // The batches of CALL { ... } IN TRANSACTIONS may leave their syncs to
  // run beside the next batch; no reader can take the database before this
  // returns, nor is the statement answered, so none sees a batch before it
  // is durable.
  // The count goes back down even when the statement throws (an allocation
  // failure the session survives): left raised, it would keep every later
  // statement from waiting for its last batch's sync.
  struct Settling {
    Database& db;
    bool left = false;
    Result<> leave() {
      left = true;
      if (--db.settling_statements_ != 0 || !std::exchange(db.synced_behind_, false)) return {};
      return db.settle_sync_behind();
    }
    ~Settling() {
      if (!left) (void)leave();
    }
  } settling{*this};
  ++settling_statements_;
  const std::uint64_t batch_flushes = c_->batch_flushes_started_;
  Result<StatementResult> out = exec->execute_statement(*this, s, p);
  // A failed sync fails the next batch's commit (an I/O error, which ends
  // the statement whatever its ON ERROR), or the statement here.
  QDB_TRY(settling.leave());
  // A bulk load whose batches started background flushes returns once the
  // last of them is in the store, as a load that checkpoints at its end:
  // the generation it replaced leaves the disk now (the flush in flight
  // otherwise holds a second copy of the rewritten pages) and the frozen
  // changes' memory goes back. A failed flush marks the storage failed for
  // the statements after this one; this one's batches are committed and
  // stand.
  if (c_->batch_flushes_started_ != batch_flushes) {
    const auto flushed = [&]() -> Result<> {
      QDB_TRY(checkpoints().finish_background_flush(true));
      // What the batches wrote after that flush began goes in too once it
      // is due a flush of its own: the checkpoint after the statement would
      // start that flush as the load returns, and while it ran the folder
      // would hold the pages it rewrites twice.
      if (QDB_TRY(checkpoints().flush_paged_if_due())) QDB_TRY(checkpoints().finish_background_flush(true));
      return {};
    }();
    if (!flushed) guard_.mark_failed("a flush after a statement's commits", flushed.error());
  }
  return out;
}

Result<> Database::settle_sync_behind() {
  if (c_->commit_log_ == nullptr) return {};
  if (auto settled = c_->commit_log_->settle_sync_behind(); !settled) {
    guard_.mark_failed();
    return Unexpected(std::move(settled.error()));
  }
  return {};
}

Result<StatementResult> Database::run_in_transaction(const ParsedStatement& s, const Params& p) {
  QDB_TRY(check_storage_healthy());
  if (!c_->unit_has_view_) return Unexpected(EngineError::query("no transaction is open"));
  auto exec = QDB_TRY(require_executor());
  return exec->execute_statement(*this, s, p);
}

Result<StatementResult> Database::run_refusing_writes(const ParsedStatement& s, const Params& p) {
  QDB_TRY(check_storage_healthy());
  auto exec = QDB_TRY(require_executor());
  const auto refusal = [] { return Unexpected(EngineError::query("write query is not allowed in read-only execution")); };
  if (statement_has_schema_clause(s) || statement_has_writing_clause(s, *exec)) return refusal();
  return exec->execute_statement(*this, s, p);
}

Result<StatementResult> Database::run_read_only(const ParsedStatement& s, const Params& p) {
  QDB_TRY(check_storage_healthy());
  auto exec = QDB_TRY(require_executor());
  return exec->execute_read_only(*this, s, p);
}

Result<StatementResult> Database::run_read_only_at(std::uint64_t version, const ParsedStatement& s, const Params& p) {
  QDB_TRY(check_storage_healthy());
  auto exec = QDB_TRY(require_executor());
  return exec->execute_read_only_at(*this, version, s, p);
}

Result<StatementResult> Database::query_rows(std::string_view text, const Params& p) {
  QDB_TRY(check_storage_healthy());
  const auto s = QDB_TRY(parse_statement_text(text));
  auto exec = QDB_TRY(require_executor());
  QDB_TRY(exec->check_variable_scopes(*s));
  return run_autocommit(*s, p);
}

template <class T>
Result<T> Database::run_unit_of_own(const std::function<Result<T>()>& body) {
  QDB_TRY(check_storage_healthy());
  // A run that throws (an allocation failure the session survives) is undone
  // like one that fails: an implicit unit left open would take every later
  // statement's writes and never commit them.
  if (c_->unit_open_) {
    // Inside a unit that is already open: undo only this run on failure and
    // leave the commit to the unit.
    const UndoMark mark = take_mark();
    Result<T> r = [&] {
      try {
        return body();
      } catch (...) {
        (void)rollback_to_mark(mark);
        throw;
      }
    }();
    if (!r) {
      if (auto undone = rollback_to_mark(mark); !undone) return Unexpected(undone.error());
    }
    return r;
  }
  open_implicit_unit();
  Result<T> r = [&] {
    try {
      return body();
    } catch (...) {
      (void)rollback_unit();
      throw;
    }
  }();
  if (!r) {
    (void)rollback_unit();  // the run's error is the one to report
    return r;
  }
  if (auto committed = commit_unit(); !committed) {
    // A commit refused by the guard leaves the unit open; this unit is ours
    // to end.
    (void)rollback_unit();
    return Unexpected(committed.error());
  }
  return r;
}

Result<StatementResult> Database::run_autocommit_unit(const ParsedStatement& s, const Params& p) {
  auto exec = QDB_TRY(require_executor());
  return run_unit_of_own<StatementResult>([&] { return exec->run_statement(*this, s, p); });
}

Result<std::vector<std::vector<Value>>> Database::run_batch_unit(const BatchRows& run_rows) {
  // Put back even when the batch throws: left set, every later commit
  // would leave its sync behind.
  struct InBatch {
    bool& flag;
    bool outer;
    ~InBatch() { flag = outer; }
  } in_batch{in_batch_unit_, in_batch_unit_};
  in_batch_unit_ = true;
  return run_unit_of_own<std::vector<std::vector<Value>>>(run_rows);
}

}  // namespace qdb
