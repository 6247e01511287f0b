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
#include <string>
#include <string_view>
#include <vector>

#include "db/options.h"
#include "query/control/query_control.h"
#include "server/manager_access.h"
#include "session/status_codes.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::session {

// A result held whole: column names and rows of values in column order.
struct ServerRows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

struct StatementRequest {
  std::string_view conn_id;
  std::string_view user;
  const server::Principal& principal;
  std::string_view database;
  std::string_view query;
  const ValueMap& parameters;
  const std::shared_ptr<QueryControl>& control;
};

struct StatementAnswer {
  ServerRows result;
  UpdateStats stats;
  // The statement was an EXPLAIN: its rows are the plan's lines.
  bool explain = false;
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

class StatementRunner {
 public:
  virtual ~StatementRunner() = default;
  // Runs one auto-commit statement to its end; the request's control is
  // the thread's control while it runs.
  virtual StatementOutcome run(const StatementRequest& request) = 0;
};

}  // namespace qdb::session
