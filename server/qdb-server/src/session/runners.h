// runners.h: the runners statements execute under on the connection's
// thread. run_on_worker wraps a statement body with PROFILE recording when
// the statement asks for it; the body itself installs the statement's
// control (ControlInstall). run_streamed_procedure runs the dumps a session
// streams itself: the dump returned as data, to a path, into the backup
// folder and a follower's starting snapshot, reaching the database anew for
// every block of 1024 ids so writers of other sessions commit meanwhile.
//
// Both leave the thread as they found it: the previous control and profile
// are back when they return or unwind. A body whose allocation the heap
// refuses fails with the statement's memory error instead of unwinding
// further.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "manager/database_handle.h"
#include "manager/database_manager.h"
#include "query/control/query_memory.h"
#include "query/exec/maintenance.h"
#include "query/profile/query_profile.h"
#include "session/statement_runner.h"

namespace qdb::session {

// With `profile`, a fresh profile records the body's clauses and its entries
// replace the slot's contents; without, the body runs directly and the slot
// is left as it was. The profile keeps its entries: a result produced as it
// is pulled adds its last one later.
template <class F>
auto run_on_worker(bool profile, std::optional<std::vector<ProfileEntry>>& slot, F&& body) -> decltype(body()) {
  if (!profile) return contain_allocation_failure(body);
  StatementProfile recording;
  auto out = contain_allocation_failure(body);
  slot = recording.profile()->entries();
  return out;
}

// After a statement whose memory peaked past kReturnMemoryAfterBytes, the
// heap's free pages go back to the system, so one large statement does not
// leave the process large. Resets the peak for the next statement of the
// same control (a transaction's). True when the peak was that large: what
// the statement left held (its rows, a transaction's changes) is worth
// giving back too once it is dropped.
bool give_back_memory_after(const QueryControl& control);

// The streamed procedure's body under the request's control, answered as the
// procedure's one row. The database is held by a snapshot lease for the
// whole walk (only administration waits for it) and read-locked one block at
// a time.
StatementOutcome run_streamed_procedure(DatabaseManager& manager, const StatementRequest& request,
                                        const exec::StreamedProcedure& procedure,
                                        const std::shared_ptr<DatabaseHandle>& handle, const SharedDatabase& db,
                                        const Params& params);

}  // namespace qdb::session
