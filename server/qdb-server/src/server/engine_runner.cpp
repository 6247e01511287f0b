#include "server/engine_runner.h"

#include "db/database.h"
#include "log/log.h"
#include "manager/database_calls.h"
#include "query/exec/statement_authorizer.h"
#include "query/parser/ast.h"
#include "query/parser/statement_kind.h"
#include "security/requirements.h"
#include "session/back_pressure.h"
#include "storage/durability.h"
#include "util/clock.h"

namespace qdb::server {

using session::StatementAnswer;
using session::StatementFailure;
using session::StatementOutcome;

namespace {

Params to_params(const ValueMap& map) {
  Params p;
  for (const auto& [k, v] : map) p.emplace(std::string(k), v);
  return p;
}

std::uint64_t now() { return Clock::system().mono_nanos(); }

}  // namespace

StatementOutcome EngineRunner::run(const session::StatementRequest& r) {
  const qdb::Principal principal{r.principal.user, r.principal.credential_stamp};
  const bool system = r.database == "system";
  const bool snapshot_reads = manager_->settings().snapshot_reads && !system;

  // Parsed first: the kind of statement decides the admission. A parse
  // error is reported only once the database is admitted and found.
  Result<SharedStatement> parsed = manager_->parse_cached(r.query);
  const bool read = parsed && !statement_kind(**parsed);

  const std::shared_ptr<DatabaseHandle> handle = manager_->handle(r.database);
  Result<HandleLease> lease = !read               ? handle->acquire_exclusive_until(*r.control)
                              : snapshot_reads    ? handle->acquire_snapshot_until(*r.control)
                                                  : handle->acquire_shared_until(*r.control);
  if (!lease) return std::unexpected(StatementFailure::statement(std::move(lease.error())));

  auto found = manager_->lookup(r.database);
  if (!found) {
    return std::unexpected(StatementFailure::coded(status::kDatabaseNotFound,
                                                   EngineError::database_not_found(std::string(r.database))));
  }
  const SharedDatabase& db = *found;
  if (!parsed) return std::unexpected(StatementFailure::coded(status::kSyntaxError, std::move(parsed.error())));
  const Query& statement = **parsed;

  if (auto checked = manager_->check_requirements(principal, r.database, procedure_requirements(statement));
      !checked) {
    return std::unexpected(StatementFailure::general(std::move(checked.error())));
  }

  const Params params = to_params(r.parameters);
  const ControlInstall installed(r.control);
  StatementAnswer answer;
  answer.explain = statement.explain;

  if (read) {
    DatabaseReadGuard guard = handle->read_database(db);
    Result<StatementResult> out = snapshot_reads
                                      ? guard->run_read_only_at(guard->settings().read_after_durable
                                                                    ? guard->durable_read_version()
                                                                    : guard->committed_version(),
                                                                statement, params)
                                      : guard->run_read_only(statement, params);
    if (!out) return std::unexpected(StatementFailure::statement(std::move(out.error())));
    answer.result = session::ServerRows{std::move(out->columns), std::move(out->rows)};
    return answer;
  }

  // An auto-commit write.
  const std::uint64_t started = now();
  std::optional<std::uint64_t> commit_target;
  std::shared_ptr<DurabilityWatermark> watermark;
  session::BackPressurePlan plan;
  Result<StatementResult> out = [&]() -> Result<StatementResult> {
    DatabaseWriteGuard guard = handle->write_database(db);
    (void)guard->take_stats();
    guard->set_tx_metadata(std::string(r.user), std::nullopt);
    // A statement may run others on the caller's behalf (a script import):
    // each is held to the caller's grants like this one.
    const exec::AuthorizerScope authorize([&](const Query& inner) {
      return manager_->check_requirements(principal, r.database, procedure_requirements(inner));
    });
    Result<StatementResult> result = guard->run_autocommit(statement, params);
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
    if (answer.stats.has_updates()) plan = session::fill_level(*guard);
    return result;
  }();
  if (plan.kind != session::BackPressurePlan::Kind::None) session::write_backoff(plan, now() - started, db, *r.control);
  lease->release();
  if (watermark && commit_target) {
    if (auto synced = watermark->make_durable(*commit_target); !synced) {
      return std::unexpected(StatementFailure::coded(status::kCommitFailed, std::move(synced.error())));
    }
  }
  if (!out) return std::unexpected(StatementFailure::statement(std::move(out.error())));
  answer.result = session::ServerRows{std::move(out->columns), std::move(out->rows)};
  return answer;
}

}  // namespace qdb::server
