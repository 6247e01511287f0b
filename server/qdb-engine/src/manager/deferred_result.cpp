/*
 * Serves an open result in one of two modes. While rows are pending, a pull takes the handle's
 * shared gate and evaluates one page under the database's read lock. Once a writer, or a pull that
 * sees one waiting, has evaluated the rest, pulls are served from the queue and need neither the
 * gate nor the database. The switch happens under mu_ and goes one way, so a pull has to look at
 * the mode again each time it has let go of mu_.
 */
#include "manager/deferred_result.h"

#include <chrono>

#include <fmt/format.h>

#include "db/database.h"
#include "value/value_footprint.h"

namespace qdb {

namespace {

// Bounds one wait in pull, which then tries the gate again even if no notification came.
constexpr auto kRefusedWait = std::chrono::milliseconds(25);

EngineError poisoned() { return EngineError::query("the database lock was poisoned by an earlier failure"); }

EngineError over_budget(std::string_view what, std::uint64_t bytes, const ByteBudget& budget) {
  return EngineError::query(fmt::format("{} holds {} bytes, and the results held open on this server would pass {} ({} "
                                        "bytes); pull or discard open results first, or return fewer or smaller rows",
                                        what, bytes, budget.setting(), budget.limit()));
}

// The array of a record and the payloads of its values.
std::uint64_t record_bytes(const DeferredResult::Record& r, FootprintCounter& values) {
  for (const Value& v : r) values.add(v);
  // Capacity is counted, not size, because unused slots are allocated too. The payloads stay in
  // the caller's counter, which must be added once after the last record.
  return r.capacity() != 0 ? allocation_bytes(r.capacity() * sizeof(Value)) : 0;
}

// The input rows: the rows of their array in use, each row's cells and the
// values bound in them.
std::uint64_t pending_bytes(const exec::PendingExec& p) {
  FootprintCounter values;
  std::uint64_t n = p.rows.empty() ? 0 : allocation_bytes(p.rows.size() * sizeof(exec::Row));
  for (const exec::Row& row : p.rows) {
    if (row.cells().capacity() != 0) n += allocation_bytes(row.cells().capacity() * sizeof(exec::RowCell));
    for (const exec::RowCell& cell : row.cells()) {
      if (cell && cell->is_value()) values.add(cell->value());
    }
  }
  return n + values.bytes();
}

// A queued record: its slot in the queue and what record_bytes counts.
constexpr std::uint64_t kQueueSlotBytes = sizeof(DeferredResult::Record);

}  // namespace

// The columns and the profile are copied in the initializer list, before the body moves pending
// away, and so outlive the pending rows.
DeferredResult::DeferredResult(std::shared_ptr<DatabaseHandle> handle, SharedDatabase db, exec::PendingExec pending)
    : handle_(std::move(handle)), db_(std::move(db)), columns_(pending.columns), profile_(pending.profile) {
  state_.pending = std::move(pending);
}

Result<std::shared_ptr<DeferredResult>> DeferredResult::open(std::shared_ptr<DatabaseHandle> handle, SharedDatabase db,
                                                             exec::PendingExec pending,
                                                             std::shared_ptr<ByteBudget> budget) {
  const std::uint64_t bytes = budget ? pending_bytes(pending) : 0;
  ByteCharge held(budget);
  if (!held.add(bytes)) return Unexpected(over_budget("the result", bytes, *budget));
  // The handle is copied here, not moved, because the registration below still needs it.
  // Registration comes last, so a writer calling before_write finds the charge already in place.
  auto result = std::make_shared<DeferredResult>(handle, std::move(db), std::move(pending));
  result->state_.held = std::move(held);
  handle->register_write_listener(result);
  return result;
}

std::uint64_t DeferredResult::remaining() const {
  std::lock_guard lock(mu_);
  if (state_.pending) return state_.pending->remaining();
  // A stored error counts as one item, so a result whose evaluation failed reports 1 until a pull
  // has returned the error, then 0.
  return state_.queue.size() + (state_.error ? 1 : 0);
}

std::uint64_t DeferredResult::held_bytes() const {
  std::lock_guard lock(mu_);
  return state_.held.bytes();
}

std::optional<std::vector<ProfileEntry>> DeferredResult::profile() const {
  std::lock_guard lock(mu_);
  if (!profile_ || state_.error || (state_.pending && state_.pending->remaining() != 0)) return std::nullopt;
  return profile_->entries();
}

std::vector<DeferredResult::Record> DeferredResult::deliver(State& s, std::uint64_t n) {
  std::vector<Record> out;
  // Clamping first keeps the reserve small: n = UINT64_MAX with 3 queued records takes 3.
  const std::uint64_t take = std::min<std::uint64_t>(n, s.queue.size());
  out.reserve(static_cast<std::size_t>(take));
  FootprintCounter values;
  std::uint64_t given = 0;
  for (std::uint64_t i = 0; i < take; ++i) {
    // The record has to be measured before the move below empties it.
    if (s.held.budget() != nullptr) given += kQueueSlotBytes + record_bytes(s.queue.front(), values);
    out.push_back(std::move(s.queue.front()));
    s.queue.pop_front();
  }
  s.held.remove(given + values.bytes());
  return out;
}

void DeferredResult::materialize_rest(State& s) {
  // Makes repeated calls harmless: a second writer, or a writer after a pull that finished the
  // rest, finds nothing to do.
  if (!s.pending) return;
  Result<std::vector<Record>> rest = [&]() -> Result<std::vector<Record>> {
    // The guard lives only inside the lambda, so the database lock is released before the records
    // are counted and queued.
    const DatabaseReadGuard guard(db_);
    if (guard.failed()) return Unexpected(poisoned());
    return exec::materialize(*s.pending, *guard, UINT64_MAX);
  }();
  s.pending.reset();
  // The pending rows are gone; what is held now is the records.
  s.held.remove(s.held.bytes());
  if (rest && s.held.budget() != nullptr) {
    FootprintCounter values;
    std::uint64_t bytes = 0;
    for (const Record& r : *rest) bytes += kQueueSlotBytes + record_bytes(r, values);
    bytes += values.bytes();
    if (!s.held.add(bytes)) rest = Unexpected(over_budget("the rest of the result", bytes, *s.held.budget()));
  }
  if (rest) {
    s.queue.assign(std::make_move_iterator(rest->begin()), std::make_move_iterator(rest->end()));
  } else {
    // Failure keeps no partial rows: the queue stays empty and the error alone is left for the
    // next pull.
    s.queue.clear();
    s.error = std::move(rest.error());
  }
}

void DeferredResult::before_write() {
  {
    // The block ends before notify_all, so a woken pull can take mu_ at once.
    std::lock_guard lock(mu_);
    materialize_rest(state_);
  }
  changed_.notify_all();
}

Result<std::vector<DeferredResult::Record>> DeferredResult::pull(std::uint64_t n, bool discard) {
  if (discard) {
    std::lock_guard lock(mu_);
    if (state_.pending) {
      // Pending rows are dropped without being evaluated, so discarding needs neither the gate nor
      // the database lock.
      exec::skip_pending(*state_.pending, n);
      return std::vector<Record>{};
    }
    // The exchange clears the stored error, so it is reported once and later calls see an
    // exhausted result.
    if (state_.queue.empty() && state_.error) return Unexpected(*std::exchange(state_.error, std::nullopt));
    (void)deliver(state_, n);
    return std::vector<Record>{};
  }
  for (;;) {
    {
      // This lock ends before the gate is tried, which keeps the order of gate first, then state.
      std::lock_guard lock(mu_);
      if (!state_.pending) {
        if (state_.queue.empty() && state_.error) return Unexpected(*std::exchange(state_.error, std::nullopt));
        return deliver(state_, n);
      }
    }
    std::optional<DatabaseHandle::TryShared> got = handle_->try_acquire_shared();
    if (!got) {
      // A writer holds the gate: it finishes this result before it writes.
      std::unique_lock lock(mu_);
      // Pending is tested again under mu_ because the writer may have finished and notified since
      // the check above; waiting then would miss that wake-up and sit out the full timeout.
      if (state_.pending) changed_.wait_for(lock, kRefusedWait);
      continue;
    }
    if (got->exclusive_waiting) {
      // Finish now, so the waiting writer finds nothing left to wait for.
      {
        std::lock_guard lock(mu_);
        materialize_rest(state_);
      }
      got->lease.release();
      continue;
    }
    std::lock_guard lock(mu_);
    // Another pull or a writer may have evaluated the rest while mu_ was free, and dereferencing
    // pending would then be undefined.
    if (!state_.pending) continue;  // finished meanwhile; delivered above
    Result<std::vector<Record>> page = [&]() -> Result<std::vector<Record>> {
      const DatabaseReadGuard guard(db_);
      if (guard.failed()) return Unexpected(poisoned());
      return exec::materialize(*state_.pending, *guard, n);
    }();
    if (!page) {
      // The error goes straight to the caller and is not stored, so later pulls return no records
      // instead of repeating it.
      state_.pending.reset();
      return Unexpected(std::move(page.error()));
    }
    // After the last row, later pulls skip the gate and a later writer has nothing to evaluate.
    if (state_.pending->remaining() == 0) state_.pending.reset();
    return page;
  }
}

}  // namespace qdb
