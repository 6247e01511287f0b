// deferred_result.h: DeferredResult, an open read result whose rows are
// produced while a client pulls them: it holds a PendingExec (the rows its
// matching found) and evaluates one page per pull against its database.
//
// The client sees the database as it was when the statement ran: the result
// registers itself with the database's handle as a write listener, and the
// first writer admitted afterwards makes it evaluate everything left into
// memory before it may write. A slow reader thus costs a writer time and
// memory, never a block. Pulls that meet a waiting writer finish the rest
// themselves, so the writer finds nothing to wait for.
//
// What it holds (the pending input rows, then the records a writer made it
// evaluate) is charged to a budget of held results when one is given: a
// result that cannot be held fails with an error naming the budget's
// setting, instead of growing past it.
//
// Shared: the session holds it, the handle only a weak reference. Thread-
// safe; lock order: the handle's gate, then the result's state, then the
// database's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/database_handle.h"
#include "query/exec/deferred_rows.h"
#include "util/byte_budget.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

class DeferredResult final : public WriteListener, public std::enable_shared_from_this<DeferredResult> {
 public:
  using Record = std::vector<Value>;

  // Opens the result over the pending rows, charged to the budget when one is
  // given, and registers it with the handle. Fails when the budget cannot
  // hold the pending rows.
  static Result<std::shared_ptr<DeferredResult>> open(std::shared_ptr<DatabaseHandle> handle, SharedDatabase db,
                                                      exec::PendingExec pending,
                                                      std::shared_ptr<ByteBudget> budget = nullptr);

  const std::vector<std::string>& columns() const { return columns_; }
  // Up to n records (n may be UINT64_MAX for all); with discard, up to n are
  // dropped and none returned. An evaluation error is returned once, after
  // the records produced before it.
  Result<std::vector<Record>> pull(std::uint64_t n, bool discard);
  // What is left to deliver: the unevaluated rows while pending; afterwards
  // the records not yet handed out, plus one for an error still to report.
  // 0 means the result is exhausted.
  std::uint64_t remaining() const;
  // A PROFILE's entries, the RETURN's last, once every row was produced or
  // dropped; none before, after a failure, and for a statement not profiled.
  std::optional<std::vector<ProfileEntry>> profile() const;
  // What the result holds now, as charged to the budget of held results.
  std::uint64_t held_bytes() const;

  void before_write() override;

  explicit DeferredResult(std::shared_ptr<DatabaseHandle> handle, SharedDatabase db, exec::PendingExec pending);

 private:
  struct State {
    std::optional<exec::PendingExec> pending;  // none once done
    std::deque<Record> queue;
    std::optional<EngineError> error;
    // What the pending rows, then the queued records, hold.
    ByteCharge held;
  };
  // With the state locked: evaluates all that is left into the queue.
  void materialize_rest(State& s);
  std::vector<Record> deliver(State& s, std::uint64_t n);

  std::shared_ptr<DatabaseHandle> handle_;
  SharedDatabase db_;
  std::vector<std::string> columns_;
  ProfileRef profile_;
  mutable std::mutex mu_;
  State state_;  // guarded by mu_
  std::condition_variable changed_;
};

}  // namespace qdb
