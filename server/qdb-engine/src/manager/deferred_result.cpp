#include "manager/deferred_result.h"

#include <chrono>

#include "db/database.h"

namespace qdb {

namespace {

constexpr auto kRefusedWait = std::chrono::milliseconds(25);

EngineError poisoned() { return EngineError::query("the database lock was poisoned by an earlier failure"); }

}  // namespace

DeferredResult::DeferredResult(std::shared_ptr<DatabaseHandle> handle, SharedDatabase db, exec::PendingExec pending)
    : handle_(std::move(handle)), db_(std::move(db)), columns_(pending.columns), profile_(pending.profile) {
  state_.pending = std::move(pending);
}

std::shared_ptr<DeferredResult> DeferredResult::open(std::shared_ptr<DatabaseHandle> handle, SharedDatabase db,
                                                     exec::PendingExec pending) {
  auto result = std::make_shared<DeferredResult>(handle, std::move(db), std::move(pending));
  handle->register_write_listener(result);
  return result;
}

std::uint64_t DeferredResult::remaining() const {
  std::lock_guard lock(mu_);
  if (state_.pending) return state_.pending->remaining();
  return state_.queue.size() + (state_.error ? 1 : 0);
}

std::optional<std::vector<ProfileEntry>> DeferredResult::profile() const {
  std::lock_guard lock(mu_);
  if (!profile_ || state_.error || (state_.pending && state_.pending->remaining() != 0)) return std::nullopt;
  return profile_->entries();
}

std::vector<DeferredResult::Record> DeferredResult::deliver(State& s, std::uint64_t n) {
  std::vector<Record> out;
  const std::uint64_t take = std::min<std::uint64_t>(n, s.queue.size());
  out.reserve(static_cast<std::size_t>(take));
  for (std::uint64_t i = 0; i < take; ++i) {
    out.push_back(std::move(s.queue.front()));
    s.queue.pop_front();
  }
  return out;
}

void DeferredResult::materialize_rest(State& s) {
  if (!s.pending) return;
  Result<std::vector<Record>> rest = [&]() -> Result<std::vector<Record>> {
    const DatabaseReadGuard guard(db_);
    if (guard.failed()) return Unexpected(poisoned());
    return exec::materialize(*s.pending, *guard, UINT64_MAX);
  }();
  s.pending.reset();
  if (rest) {
    s.queue.assign(std::make_move_iterator(rest->begin()), std::make_move_iterator(rest->end()));
  } else {
    s.queue.clear();
    s.error = std::move(rest.error());
  }
}

void DeferredResult::before_write() {
  {
    std::lock_guard lock(mu_);
    materialize_rest(state_);
  }
  changed_.notify_all();
}

Result<std::vector<DeferredResult::Record>> DeferredResult::pull(std::uint64_t n, bool discard) {
  if (discard) {
    std::lock_guard lock(mu_);
    if (state_.pending) {
      exec::skip_pending(*state_.pending, n);
      return std::vector<Record>{};
    }
    if (state_.queue.empty() && state_.error) return Unexpected(*std::exchange(state_.error, std::nullopt));
    (void)deliver(state_, n);
    return std::vector<Record>{};
  }
  for (;;) {
    {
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
    if (!state_.pending) continue;  // finished meanwhile; delivered above
    Result<std::vector<Record>> page = [&]() -> Result<std::vector<Record>> {
      const DatabaseReadGuard guard(db_);
      if (guard.failed()) return Unexpected(poisoned());
      return exec::materialize(*state_.pending, *guard, n);
    }();
    if (!page) {
      state_.pending.reset();
      return Unexpected(std::move(page.error()));
    }
    if (state_.pending->remaining() == 0) state_.pending.reset();
    return page;
  }
}

}  // namespace qdb
