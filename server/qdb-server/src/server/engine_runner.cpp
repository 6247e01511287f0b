#include "server/engine_runner.h"

#include <fmt/format.h>

#include "db/change_feed.h"
#include "db/database.h"
#include "db/read_versions.h"
#include "log/log.h"
#include "manager/database_calls.h"
#include "manager/deferred_result.h"
#include "query/exec/deferred_rows.h"
#include "query/exec/statement_authorizer.h"
#include "query/parser/ast.h"
#include "query/parser/statement_kind.h"
#include "security/requirements.h"
#include "session/open_transaction.h"
#include "session/runners.h"
#include "storage/durability.h"

namespace qdb::server {

using session::CommitRequest;
using session::CommitResult;
using session::StatementAnswer;
using session::StatementFailure;
using session::StatementOutcome;

namespace {

Params to_params(const ValueMap& map) {
  Params p;
  for (const auto& [k, v] : map) p.emplace(std::string(k), v);
  return p;
}

qdb::Principal engine_principal(const server::Principal& p) { return qdb::Principal{p.user, p.credential_stamp}; }

StatementFailure syntax_failure(EngineError e) { return StatementFailure::coded(status::kSyntaxError, std::move(e)); }

StatementFailure not_found(std::string_view database) {
  return StatementFailure::coded(status::kDatabaseNotFound, EngineError::database_not_found(std::string(database)));
}

// The parsed statement with its privileges checked on the database.
struct Checked {
  SharedStatement statement;
  Requirements requirements;
};

std::expected<Checked, StatementFailure> parse_and_check(DatabaseManager& manager, const session::StatementRequest& r) {
  Result<SharedStatement> parsed = manager.parse_cached(r.query);
  if (!parsed) return std::unexpected(syntax_failure(std::move(parsed.error())));
  Checked out{std::move(*parsed), {}};
  out.requirements = procedure_requirements(*out.statement);
  if (auto checked = manager.check_requirements(engine_principal(r.principal), r.database, out.requirements);
      !checked) {
    return std::unexpected(StatementFailure::general(std::move(checked.error())));
  }
  return out;
}

StatementOutcome answered(Result<StatementResult> out, StatementAnswer answer) {
  if (!out) return std::unexpected(StatementFailure::statement(std::move(out.error())));
  answer.result = session::ServerRows{std::move(out->columns), std::move(out->rows)};
  return answer;
}

// A statement inside a read transaction that is not a read: refused by
// read-only execution, under the database's write lock as any non-read.
StatementOutcome refuse_in_read_transaction(DatabaseHandle& handle, const SharedDatabase& db,
                                            const session::StatementRequest& r, const Checked& c) {
  Result<HandleLease> lease = handle.acquire_exclusive_until(*r.control);
  if (!lease) return std::unexpected(StatementFailure::statement(std::move(lease.error())));
  const ControlInstall installed(r.control);
  StatementAnswer answer;
  answer.requirements = c.requirements;
  DatabaseWriteGuard guard = handle.write_database(db);
  return answered(guard->run_refusing_writes(*c.statement, to_params(r.parameters)), std::move(answer));
}

// A write transaction. BEGIN takes no admission: until its first writing
// statement the transaction reads as statements outside a pinned snapshot
// do (a lease per statement, the latest committed version), so a client that
// never writes, or may not, holds no writer out. The first write, once its
// privileges are checked, waits for the exclusive admission and opens the
// unit there; it and every later statement read the latest state under that
// admission, so a commit made while the transaction only read is seen, never
// written over unseen (what the earlier reads returned may be older). The
// admission is then held until COMMIT or rollback.
class WriteTransaction final : public session::OpenTransaction {
 public:
  WriteTransaction(std::shared_ptr<DatabaseManager> manager, std::shared_ptr<DatabaseHandle> handle)
      : manager_(std::move(manager)), handle_(std::move(handle)) {}
  ~WriteTransaction() override { (void)rollback(); }

  bool holds_admission() const override { return lease_.held(); }

  Result<> rollback() override {
    if (ended_) return {};
    ended_ = true;
    if (!db_) return {};
    Result<> undone = [&] {
      DatabaseWriteGuard guard = handle_->write_database(db_);
      return guard->rollback_unit();
    }();
    lease_.release();
    return undone;
  }

  StatementOutcome run(const session::StatementRequest& r) override {
    if (ended_) return std::unexpected(StatementFailure::statement(EngineError::query("the transaction has ended")));
    auto checked = parse_and_check(*manager_, r);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (!db_) {
      if (!statement_kind(*checked->statement)) {
        session::StatementRequest read = r;
        read.transaction = nullptr;
        read.read_transaction = true;
        read.stream_min_rows = 0;
        return EngineRunner(manager_).run(read);
      }
      if (auto admitted = admit(r); !admitted) return std::unexpected(std::move(admitted.error()));
    }
    const Query& statement = *checked->statement;
    const Params params = to_params(r.parameters);
    StatementAnswer answer;
    answer.explain = statement.explain;
    answer.requirements = std::move(checked->requirements);
    const ControlInstall installed(r.control);
    DatabaseWriteGuard guard = handle_->write_database(db_);
    (void)guard->take_stats();
    guard->stream_seam().set_tx_metadata(std::string(r.user), std::nullopt);
    // Statements run on the caller's behalf are held to its grants here too.
    const exec::AuthorizerScope authorize([&](const Query& inner) {
      return manager_->check_requirements(engine_principal(r.principal), r.database, procedure_requirements(inner));
    });
    Result<StatementResult> out = session::run_on_worker(statement.profile, answer.profile,
                                                         [&] { return guard->run_in_transaction(statement, params); });
    answer.stats = guard->take_stats();
    return answered(std::move(out), std::move(answer));
  }

  CommitResult commit(const CommitRequest& r) override {
    using Kind = CommitResult::Kind;
    if (ended_) return {Kind::CommitFailed, EngineError::query("the transaction has ended")};
    std::optional<std::uint64_t> target;
    std::shared_ptr<DurabilityWatermark> watermark;
    {
      // Held until the outcome is decided, so a right revoked meanwhile
      // cannot slip between the check and the commit.
      const SecurityReadGuard security = manager_->read_security();
      if (r.database != "system") {
        if (auto allowed = security->check_requirements(r.requirements, engine_principal(r.principal), r.database,
                                                        manager_->default_database_name());
            !allowed) {
          return {Kind::Refused, std::move(allowed.error())};
        }
      }
      if (auto live = r.control.check(); !live) return {Kind::Expired, std::move(live.error())};
      ended_ = true;
      if (!db_) return {};  // it only read: nothing to commit
      DatabaseWriteGuard guard = handle_->write_database(db_);
      Result<> committed = guard->commit_unit();
      if (!committed) {
        lease_.release();
        return {Kind::CommitFailed, std::move(committed.error())};
      }
      if (auto cp = checkpoint_database_if_due(*guard); !cp) {
        log::log_event(log::LogLevel::Error, "checkpoint failed",
                       {{"conn_id", r.conn_id}, {"db", r.database}, {"error.message", cp.error().to_string()}});
      }
      target = guard->take_durability_barrier();
      if (target && guard->options().durability != qdb::Durability::Buffered) watermark = commit_log_watermark(*guard);
    }
    // Writers never wait for readers: the commit has bounded the versions
    // kept for read snapshots by giving the oldest up.
    lease_.release();
    if (watermark && target) {
      if (auto synced = watermark->make_durable(*target); !synced) return {Kind::SyncFailed, std::move(synced.error())};
    }
    return {};
  }

 private:
  // The exclusive admission and the unit, taken at the first write.
  std::expected<void, StatementFailure> admit(const session::StatementRequest& r) {
    Result<HandleLease> lease = handle_->acquire_exclusive_until(*r.control);
    if (!lease) return std::unexpected(StatementFailure::statement(std::move(lease.error())));
    auto found = manager_->lookup(r.database);
    if (!found) return std::unexpected(not_found(r.database));
    {
      DatabaseWriteGuard guard = handle_->write_database(*found);
      if (auto begun = guard->begin_unit(); !begun) {
        return std::unexpected(StatementFailure::coded(status::kStartFailed, std::move(begun.error())));
      }
    }
    db_ = std::move(*found);
    lease_ = std::move(*lease);
    return {};
  }

  std::shared_ptr<DatabaseManager> manager_;
  std::shared_ptr<DatabaseHandle> handle_;
  SharedDatabase db_;  // none until the first write
  HandleLease lease_;
  bool ended_ = false;
};

// A read transaction pinning a snapshot: its statements read the version it
// registered, beside writers, until the registration is given back.
class ReadSnapshot final : public session::OpenTransaction {
 public:
  ReadSnapshot(std::shared_ptr<DatabaseManager> manager, std::shared_ptr<DatabaseHandle> handle, SharedDatabase db,
               std::uint64_t version, std::uint64_t registration)
      : manager_(std::move(manager)),
        handle_(std::move(handle)),
        db_(std::move(db)),
        version_(version),
        registration_(registration) {}
  ~ReadSnapshot() override { (void)rollback(); }

  Result<> rollback() override {
    if (released_) return {};
    released_ = true;
    handle_->read_database(db_)->snapshots().release(registration_);
    return {};
  }

  StatementOutcome run(const session::StatementRequest& r) override {
    auto checked = parse_and_check(*manager_, r);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (statement_kind(*checked->statement)) return refuse_in_read_transaction(*handle_, db_, r, *checked);
    const Query& statement = *checked->statement;
    Result<HandleLease> lease = handle_->acquire_snapshot_until(*r.control);
    if (!lease) return std::unexpected(StatementFailure::statement(std::move(lease.error())));
    const Params params = to_params(r.parameters);
    StatementAnswer answer;
    answer.explain = statement.explain;
    answer.requirements = std::move(checked->requirements);
    const ControlInstall installed(r.control);
    Result<StatementResult> out = run_yielding_read(
        *handle_, db_, *r.control, reruns_unseen(answer.requirements),
        [&](DatabaseReadGuard& guard) -> Result<StatementResult> {
          if (released_ || !guard->snapshots().contains(registration_)) {
            if (!released_ && guard->snapshots().evicted(registration_)) {
              return Unexpected(EngineError::snapshot_too_old(fmt::format(
                  "the old versions kept for this read transaction passed QDB_SNAPSHOT_MAX_BYTES ({} bytes) "
                  "while others wrote, so its snapshot was given up; begin the transaction again",
                  guard->settings().snapshot_max_bytes.value_or(0))));
            }
            return Unexpected(EngineError::snapshot_too_old(
                "the transaction's snapshot was released (restore or replication); retry the transaction"));
          }
          return session::run_on_worker(statement.profile, answer.profile,
                                        [&] { return guard->run_read_only_at(version_, statement, params); });
        });
    return answered(std::move(out), std::move(answer));
  }

 private:
  std::shared_ptr<DatabaseManager> manager_;
  std::shared_ptr<DatabaseHandle> handle_;
  SharedDatabase db_;
  std::uint64_t version_;
  std::uint64_t registration_;
  bool released_ = false;
};

}  // namespace

session::BeginOutcome EngineRunner::begin(const session::BeginRequest& r) {
  const bool system = r.database == "system";
  const std::shared_ptr<DatabaseHandle> handle = manager_->handle(r.database);
  if (!r.read) {
    // The admission waits for the first write (WriteTransaction).
    auto found = manager_->lookup(r.database);
    if (!found) return std::unexpected(StatementFailure::coded(status::kDatabaseNotFound, std::move(found.error())));
    return std::make_unique<WriteTransaction>(manager_, handle);
  }
  // A reader of a pinned snapshot runs beside writers, so its BEGIN need not
  // wait for another session's open write transaction.
  const bool snapshot = r.read && r.mode_read && manager_->settings().snapshot_reads && !system;
  Result<HandleLease> lease =
      snapshot ? handle->acquire_snapshot_until(*r.control) : handle->acquire_exclusive_until(*r.control);
  if (!lease) {
    return std::unexpected(
        StatementFailure::coded(status::statement_failure_code(lease.error()), std::move(lease.error())));
  }
  auto found = manager_->lookup(r.database);
  if (!found) return std::unexpected(StatementFailure::coded(status::kDatabaseNotFound, std::move(found.error())));
  std::unique_ptr<session::OpenTransaction> tx;
  if (snapshot) {
    const auto [version, registration] = handle->read_database(*found)->read_versions().begin_read_snapshot();
    tx = std::make_unique<ReadSnapshot>(manager_, handle, *found, version, registration);
  }
  // A read transaction never keeps the gate.
  lease->release();
  return tx;
}

StatementOutcome EngineRunner::run(const session::StatementRequest& r) {
  if (r.transaction != nullptr) return r.transaction->run(r);
  const bool system = r.database == "system";
  const bool snapshot_reads = manager_->settings().snapshot_reads && !system;

  // Parsed first: the kind of statement decides the admission. A parse
  // error is reported only once the database is admitted and found.
  Result<SharedStatement> parsed = manager_->parse_cached(r.query);
  const bool read = parsed && !statement_kind(**parsed);

  const std::shared_ptr<DatabaseHandle> handle = manager_->handle(r.database);
  const Params params = parsed ? to_params(r.parameters) : Params{};
  if (parsed && !r.read_transaction) {
    if (std::optional<exec::StreamedProcedure> streamed = exec::streamed_procedure_of(**parsed, params)) {
      auto found = manager_->lookup(r.database);
      if (!found) return std::unexpected(not_found(r.database));
      if (auto checked = manager_->check_requirements(engine_principal(r.principal), r.database,
                                                      procedure_requirements(**parsed));
          !checked) {
        return std::unexpected(StatementFailure::general(std::move(checked.error())));
      }
      return session::run_streamed_procedure(*manager_, r, *streamed, handle, *found, params);
    }
  }
  Result<HandleLease> lease = !read               ? handle->acquire_exclusive_until(*r.control)
                              : snapshot_reads    ? handle->acquire_snapshot_until(*r.control)
                                                  : handle->acquire_shared_until(*r.control);
  if (!lease) return std::unexpected(StatementFailure::statement(std::move(lease.error())));

  auto found = manager_->lookup(r.database);
  if (!found) return std::unexpected(not_found(r.database));
  const SharedDatabase& db = *found;
  if (!parsed) return std::unexpected(syntax_failure(std::move(parsed.error())));
  const Query& statement = **parsed;

  Requirements requirements = procedure_requirements(statement);
  if (auto checked = manager_->check_requirements(engine_principal(r.principal), r.database, requirements);
      !checked) {
    return std::unexpected(StatementFailure::general(std::move(checked.error())));
  }
  if (r.read_transaction && !read) {
    lease->release();
    return refuse_in_read_transaction(*handle, db, r, Checked{*parsed, std::move(requirements)});
  }

  const ControlInstall installed(r.control);
  StatementAnswer answer;
  answer.explain = statement.explain;
  answer.requirements = std::move(requirements);

  if (read && snapshot_reads) {
    // Each attempt reads the version committed when it starts: the statement
    // has answered nothing yet, so a later commit may be seen whole.
    Result<StatementResult> out = run_yielding_read(
        *handle, db, *r.control, reruns_unseen(answer.requirements),
        [&](DatabaseReadGuard& guard) -> Result<StatementResult> {
          const std::uint64_t version = guard->settings().read_after_durable
                                            ? guard->read_versions().durable_read_version()
                                            : guard->committed_version();
          // Run before the answer is handed on: its profile slot is filled here.
          return session::run_on_worker(statement.profile, answer.profile,
                                        [&] { return guard->run_read_only_at(version, statement, params); });
        });
    return answered(std::move(out), std::move(answer));
  }
  if (read) {
    DatabaseReadGuard guard = handle->read_database(db);
    // Outside snapshot reads a large plain read may be produced as pulled.
    const std::uint64_t min_rows = system ? 0 : r.stream_min_rows;
    Result<std::variant<StatementResult, exec::PendingExec>> out = session::run_on_worker(
        statement.profile, answer.profile, [&] { return exec::run_deferrable_read(*guard, *parsed, params, min_rows); });
    if (!out) return std::unexpected(StatementFailure::statement(std::move(out.error())));
    if (auto* pending = std::get_if<exec::PendingExec>(&*out)) {
      auto opened = DeferredResult::open(handle, db, std::move(*pending), r.results_memory);
      if (!opened) return std::unexpected(StatementFailure::coded(status::kExecutionFailed, std::move(opened.error())));
      answer.deferred = std::move(*opened);
      answer.result.columns = answer.deferred->columns();
      // The profile is whole once the rows are produced: the result answers it.
      answer.profile.reset();
      return answer;
    }
    StatementResult& whole = std::get<StatementResult>(*out);
    answer.result = session::ServerRows{std::move(whole.columns), std::move(whole.rows)};
    return answer;
  }

  // An auto-commit write.
  std::optional<std::uint64_t> commit_target;
  std::shared_ptr<DurabilityWatermark> watermark;
  Result<StatementResult> out = [&]() -> Result<StatementResult> {
    DatabaseWriteGuard guard = handle->write_database(db);
    (void)guard->take_stats();
    guard->stream_seam().set_tx_metadata(std::string(r.user), std::nullopt);
    // A statement may run others on the caller's behalf (a script import):
    // each is held to the caller's grants like this one.
    const exec::AuthorizerScope authorize([&](const Query& inner) {
      return manager_->check_requirements(engine_principal(r.principal), r.database, procedure_requirements(inner));
    });
    Result<StatementResult> result = session::run_on_worker(statement.profile, answer.profile,
                                                            [&] { return guard->run_autocommit(statement, params); });
    answer.stats = guard->take_stats();
    commit_target = guard->take_durability_barrier();
    if (commit_target && guard->options().durability != qdb::Durability::Buffered) {
      watermark = commit_log_watermark(*guard);
    }
    if (result && answer.stats.has_updates()) {
      if (auto cp = checkpoint_database_if_due(*guard); !cp) {
        log::log_event(log::LogLevel::Error, "checkpoint failed",
                       {{"conn_id", r.conn_id}, {"db", r.database}, {"error.message", cp.error().to_string()}});
      }
    }
    return result;
  }();
  lease->release();
  if (watermark && commit_target) {
    if (auto synced = watermark->make_durable(*commit_target); !synced) {
      return std::unexpected(StatementFailure::coded(status::kCommitFailed, std::move(synced.error())));
    }
  }
  return answered(std::move(out), std::move(answer));
}

}  // namespace qdb::server
