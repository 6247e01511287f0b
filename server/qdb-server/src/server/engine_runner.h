// engine_runner.h: the statement runner over the engine's DatabaseManager:
// admission to the database (shared for reads, exclusive otherwise), the
// open database, parsing, the statement's privileges, the run itself (a
// read at the latest version, or an auto-commit write), the checkpoint and
// back-pressure after a write, and the commit's durability once every lock
// is released, so concurrent committers share one sync.
//
// Thread-safe: every connection thread calls it; all state is the manager's.
#pragma once

#include <memory>

#include "manager/database_manager.h"
#include "session/statement_runner.h"

namespace qdb::server {

class EngineRunner final : public session::StatementRunner {
 public:
  explicit EngineRunner(std::shared_ptr<DatabaseManager> manager) : manager_(std::move(manager)) {}
  session::StatementOutcome run(const session::StatementRequest& request) override;
  session::BeginOutcome begin(const session::BeginRequest& request) override;

 private:
  std::shared_ptr<DatabaseManager> manager_;
};

}  // namespace qdb::server
