/*
 * Supplies the begin that a runner inherits unless it overrides it: each request is refused with
 * kStartFailed.
 */
#include "session/statement_runner.h"

#include "session/open_transaction.h"

namespace qdb::session {

BeginOutcome StatementRunner::begin(const BeginRequest&) {
  return std::unexpected(StatementFailure::coded(
      status::kStartFailed, EngineError::query("explicit transactions are not available on this server")));
}

}  // namespace qdb::session
