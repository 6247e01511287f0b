// statement_runner.h: how a session hands a statement to the engine, behind
// one interface: the engine runner (server/engine_runner.h) implements it
// over the database manager; tests implement it with fixed answers. Shared
// by every connection thread: thread-safe.
//
// The session has chosen the database, checked access, built the statement's
// control and registered it; the runner admits, parses, checks the
// statement's privileges, runs it, makes its commit durable and reports how
// the outcome is to be answered.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/options.h"
#include "query/control/query_control.h"
#include "query/procedures/procedure_requirements.h"
#include "query/profile/query_profile.h"
#include "server/manager_access.h"
#include "session/status_codes.h"
#include "util/byte_budget.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {
class DeferredResult;
}

namespace qdb::session {

class OpenTransaction;

// A result held whole: column names and rows of values in column order.
struct ServerRows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  // While a session holds the result: its share of the server's budget of
  // held results, given back with the rows, whichever way they are dropped.
  ByteCharge held = {};
};

struct StatementRequest {
  std::string_view conn_id;
  std::string_view user;
  const server::Principal& principal;
  std::string_view database;
  std::string_view query;
  const ValueMap& parameters;
  const std::shared_ptr<QueryControl>& control;
  // The open explicit transaction's engine side: a write transaction's unit
  // or a read transaction's pinned snapshot; none otherwise.
  OpenTransaction* transaction = nullptr;
  // Inside a read transaction (with or without a pinned snapshot): writes
  // are refused.
  bool read_transaction = false;
  // An auto-commit read finding at least this many rows may be read as it is
  // pulled; 0 holds every result whole.
  std::uint64_t stream_min_rows = 0;
  // The session's peer address, noted for a follower that takes a snapshot.
  std::string_view peer = {};
  // The server's budget of held results, which a result read as it is
  // pulled is charged to.
  std::shared_ptr<ByteBudget> results_memory = {};
};

struct StatementAnswer {
  ServerRows result;
  UpdateStats stats;
  // The statement was an EXPLAIN: its rows are the plan's lines.
  bool explain = false;
  // What the statement needed on its database; PULL and COMMIT check it
  // again, so a right revoked meanwhile stops the rows and the commit.
  Requirements requirements;
  // A read whose rows are produced as they are pulled; `result` then holds
  // the column names only.
  std::shared_ptr<DeferredResult> deferred;
  // PROFILE: one entry per top-level clause run.
  std::optional<std::vector<ProfileEntry>> profile;
};

// How a refused or failed statement is answered: through the statement
// path (logged and counted by kind), the general path (code by kind), or
// with a fixed code and the error's text.
struct StatementFailure {
  enum class Path : std::uint8_t { Statement, General, Coded };
  Path path = Path::Statement;
  EngineError error;
  status::StatusCode code{};

  static StatementFailure statement(EngineError e) { return {Path::Statement, std::move(e), {}}; }
  static StatementFailure general(EngineError e) { return {Path::General, std::move(e), {}}; }
  static StatementFailure coded(status::StatusCode c, EngineError e) { return {Path::Coded, std::move(e), c}; }
};

using StatementOutcome = std::expected<StatementAnswer, StatementFailure>;

// What BEGIN asks of the engine once the session checked the request.
struct BeginRequest {
  std::string_view conn_id;
  const server::Principal& principal;
  std::string_view database;
  // A read transaction ("mode" exactly "r", or the database "system").
  bool read = false;
  // "mode" was exactly "r": with snapshot reads the gate is left free.
  bool mode_read = false;
  const std::shared_ptr<QueryControl>& control;
};

// The begun transaction's engine side; none for a read transaction that
// pins no snapshot. A failure is always Coded.
using BeginOutcome = std::expected<std::unique_ptr<OpenTransaction>, StatementFailure>;

// What COMMIT of a write transaction hands to its engine side.
struct CommitRequest {
  std::string_view conn_id;
  const server::Principal& principal;
  std::string_view database;
  // Everything the transaction's statements needed.
  const Requirements& requirements;
  const QueryControl& control;
};

// How a write transaction's COMMIT ended. Refused and Expired leave the unit
// open for the session to roll back; every other kind has ended it and
// released its admission.
struct CommitResult {
  enum class Kind : std::uint8_t { Committed, Refused, Expired, NotFound, CommitFailed, SyncFailed };
  Kind kind = Kind::Committed;
  std::optional<EngineError> error;
};

class StatementRunner {
 public:
  virtual ~StatementRunner() = default;
  // Runs one statement to its end: auto-commit, or inside the request's
  // transaction; the request's control is the thread's control while it
  // runs.
  virtual StatementOutcome run(const StatementRequest& request) = 0;
  // Opens an explicit transaction: the database's admission (timed by the
  // request's control), then a unit of work or a pinned snapshot.
  virtual BeginOutcome begin(const BeginRequest& request);
};

}  // namespace qdb::session
