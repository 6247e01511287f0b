// open_transaction.h: the engine's side of an explicit transaction that a
// session holds across messages: a write transaction's unit of work (with
// its exclusive admission, from its first write on) or a read transaction's
// snapshot registration.
// Dropping it releases what it holds (an open unit is rolled back); owned by
// the session's thread.
#pragma once

#include "session/statement_runner.h"
#include "util/error.h"

namespace qdb::session {

class OpenTransaction {
 public:
  virtual ~OpenTransaction() = default;
  // Undoes a write transaction's unit of work, or gives a read
  // transaction's snapshot registration back.
  virtual Result<> rollback() = 0;
  // One statement inside the transaction.
  virtual StatementOutcome run(const StatementRequest& request) = 0;
  // Ends a write transaction (see CommitResult); a read transaction has
  // nothing to commit and answers Committed.
  virtual CommitResult commit(const CommitRequest&) { return {}; }
  // The database's exclusive admission is held (a write transaction that
  // has written); other writers of the database wait for its end.
  virtual bool holds_admission() const { return false; }
};

}  // namespace qdb::session
