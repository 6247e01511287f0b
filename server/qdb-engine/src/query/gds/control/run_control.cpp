/*
 * Keeps the control of the current GDS run per thread and enforces its cancellation, deadline and
 * memory limit. from_config builds a control from the call's options and installs it; the guard it
 * returns puts the previous one back, so runs can nest. Workers install a copy through
 * enter_worker and share the run's job state and budget. The checks read the installed control,
 * while buffer reservations charge both the run's budget and the statement's memory.
 */
#include "query/gds/control/run_control.h"

#include <sched.h>

#include <algorithm>

#include "query/control/query_memory.h"
#include "query/procedures/procedure_args.h"
#include "util/thread_owned.h"

namespace qdb {
namespace {

// The slot, and a plain pointer into it for the per-node check.
constinit thread_local ThreadOwned<std::optional<RunControl>> t_slot;
// Points into the slot, so the slot must be changed only through swap_slot, which refreshes this
// pointer.
constinit thread_local const RunControl* t_current = nullptr;

// Installing, entering a worker and restoring all pass through here, which keeps the slot, the
// pointer and the poll state in agreement.
std::optional<RunControl> swap_slot(std::optional<RunControl> next) {
  std::optional<RunControl>* slot = t_slot.find();
  if (slot == nullptr && !next) return std::nullopt;  // nothing to make
  if (slot == nullptr) slot = &*t_slot;
  std::optional<RunControl> previous = std::move(*slot);
  *slot = std::move(next);
  // Taken after the assignment, because the control now lives inside the slot.
  t_current = *slot ? &**slot : nullptr;
  // A raw pointer is enough here, as the control in the slot holds shared ownership of the job
  // state.
  detail::t_run_poll.jobs = t_current != nullptr ? t_current->jobs().get() : nullptr;
  detail::t_run_poll.generation = t_current != nullptr ? t_current->generation() : 0;
  detail::t_run_poll.has_deadline = t_current != nullptr && t_current->deadline().has_value();
  return previous;
}

MonoInstant now_of(const Clock& clock) {
  const std::uint64_t n = clock.mono_nanos();
  return {static_cast<std::int64_t>(n / 1'000'000'000), static_cast<std::uint32_t>(n % 1'000'000'000)};
}

EngineError expired_error() { return EngineError::query("GDS computation cancelled or timed out"); }

}  // namespace

namespace detail {

constinit thread_local RunPoll t_run_poll;

EngineError run_control_expired_error() { return expired_error(); }

Result<> run_control_pass_check() {
  // On a thread with neither a statement's control (the poll state mirrors
  // the installed one) nor a run's, every check below passes untouched.
  if (t_poll.control == nullptr && t_current == nullptr) return {};
  // A failure of the statement's control is returned with its own error, ahead of the run's.
  QDB_TRY(check_query_control());
  if (!check_query_control() || run_control_expired()) return Unexpected(expired_error());
  return {};
}

Result<> run_control_clock_check() {
  if (t_current != nullptr && t_current->expired(true)) return Unexpected(expired_error());
  return {};
}

}  // namespace detail

Result<RunControlGuard> RunControl::from_config(std::shared_ptr<GdsJobState> jobs, const ValueMap* config) {
  // Bound before `jobs` is moved away. The control stores only a pointer to the clock, so the
  // clock must outlive the run.
  const Clock& clock = jobs != nullptr && jobs->clock != nullptr ? *jobs->clock : Clock::system();
  return from_config(std::move(jobs), config, clock);
}

// The steps that can fail come before the job count is raised and the slot changed, so an error
// leaves both as they were.
Result<RunControlGuard> RunControl::from_config(std::shared_ptr<GdsJobState> jobs, const ValueMap* config,
                                                const Clock& clock) {
  const std::int64_t timeout = QDB_TRY(config_integer(config, "timeoutMillis", 0));
  const std::int64_t limit = QDB_TRY(config_integer(config, "memoryLimitBytes", 0));
  if (limit < 0) return Unexpected(EngineError::query("memoryLimitBytes must be non-negative"));
  if (timeout < 0) return Unexpected(EngineError::query("timeoutMillis must be non-negative"));
  RunControl run;
  if (timeout != 0) {
    const MonoInstant now = now_of(clock);
    MonoInstant deadline;
    // The sum stays below two billion and fits 32 bits, so one carry is enough. At 5.7 s a timeout
    // of 1500 ms gives 1.2 billion nanoseconds, which becomes 200 million with a carry, and a
    // deadline of 7.2 s.
    std::uint32_t nanos = now.nanos + static_cast<std::uint32_t>(timeout % 1000) * 1'000'000;
    std::int64_t carry = 0;
    if (nanos >= 1'000'000'000) {
      nanos -= 1'000'000'000;
      carry = 1;
    }
    if (__builtin_add_overflow(now.seconds, timeout / 1000, &deadline.seconds) ||
        __builtin_add_overflow(deadline.seconds, carry, &deadline.seconds)) {
      return Unexpected(EngineError::query("timeoutMillis is too large"));
    }
    deadline.nanos = nanos;
    run.deadline_ = deadline;
    run.clock_ = &clock;
  }
  // Remembers the cancel generation at the start: a later change ends this run, while a run begun
  // afterwards takes the new value.
  run.generation_ = jobs->cancel_generation.load();
  // A limit of 0 means unlimited, though reservations are still counted.
  run.budget_ = std::make_shared<MemoryBudget>(static_cast<std::uint64_t>(limit));
  run.jobs_ = std::move(jobs);
  // Paired with the decrement in the guard's destructor.
  run.jobs_->active_jobs.fetch_add(1);
  return RunControlGuard(swap_slot(std::move(run)));
}

// Returns what the thread had before, for restore_thread_control. The job count is left alone, so
// it counts runs and not threads.
std::optional<RunControl> RunControl::enter_worker(std::optional<RunControl> copy) { return swap_slot(std::move(copy)); }

bool RunControl::expired(bool read_clock) const {
  // Cancellation is tested first and needs no clock, so it is noticed even when `read_clock` is
  // false.
  if (jobs_->cancel_generation.load() != generation_) return true;
  if (!deadline_ || !read_clock) return false;
  const MonoInstant now = now_of(*clock_);
  // Reaching the deadline exactly already counts as expired.
  return now.seconds > deadline_->seconds || (now.seconds == deadline_->seconds && now.nanos >= deadline_->nanos);
}

bool RunControl::expired() const { return expired(true); }

RunControlGuard::RunControlGuard(RunControlGuard&& o) noexcept : previous_(std::move(o.previous_)), live_(o.live_) {
  // Leaves the source inert; otherwise both destructors would restore the slot and lower the job
  // count.
  o.live_ = false;
}

RunControlGuard::~RunControlGuard() {
  if (!live_) return;
  // The slot is per thread, so the guard must end on the thread that created it, and nested guards
  // in reverse order.
  std::optional<RunControl> taken = swap_slot(std::move(previous_));
  if (taken) taken->jobs_->active_jobs.fetch_sub(1);
}

std::optional<RunControl> current_run_control() {
  const std::optional<RunControl>* slot = t_slot.find();
  return slot == nullptr ? std::nullopt : *slot;
}

void restore_thread_control(std::optional<RunControl> previous) { swap_slot(std::move(previous)); }

bool run_control_expired() { return t_current != nullptr && t_current->expired(true); }

BufferReservation& BufferReservation::operator=(BufferReservation&& o) noexcept {
  if (this != &o) {
    // Gives back what this object held before taking over the other's bytes; zeroing the source
    // then prevents a second release.
    release();
    budget_ = std::move(o.budget_);
    bytes_ = o.bytes_;
    statement_ = std::move(o.statement_);
    o.bytes_ = 0;
  }
  return *this;
}

void BufferReservation::release() {
  if (budget_) budget_->reserved_bytes.fetch_sub(bytes_);
  budget_.reset();
  bytes_ = 0;
  statement_.reset();
}

// Charges the run's budget, then the statement, and records the bytes only when both accept.
Result<> BufferReservation::grow(std::uint64_t n) {
  // The run's own limit first: a call that names memoryLimitBytes is told
  // so when its buffers pass it.
  if (budget_) {
    std::uint64_t r = budget_->reserved_bytes.load();
    for (;;) {
      std::uint64_t sum;
      // A sum that wraps is refused like one over the limit. With a limit of 100 and 80 reserved,
      // 20 more passes and 30 does not.
      if (__builtin_add_overflow(r, n, &sum) || (budget_->limit_bytes != 0 && sum > budget_->limit_bytes)) {
        return Unexpected(EngineError::query("GDS buffer reservation exceeds memoryLimitBytes"));
      }
      // On failure `r` is reloaded and the limit tested again, so threads sharing the budget
      // cannot pass it together.
      if (budget_->reserved_bytes.compare_exchange_weak(r, sum)) break;
    }
  }
  if (auto charged = charge_query_memory(statement_, n); !charged) {
    // Undone by hand, because bytes_ does not include this amount yet and release() would not
    // return it.
    if (budget_) budget_->reserved_bytes.fetch_sub(n);
    return charged;
  }
  bytes_ += n;
  return {};
}

void BufferReservation::shrink(std::uint64_t n) {
  // Clamped so that no more is returned than this reservation holds.
  n = std::min(n, bytes_);
  if (budget_) budget_->reserved_bytes.fetch_sub(n);
  statement_.remove(n);
  bytes_ -= n;
}

Result<BufferReservation> reserve_gds_buffer(std::uint64_t bytes) {
  // Outside a run there is no budget, and only the statement is charged.
  BufferReservation reservation(t_current != nullptr ? t_current->budget() : nullptr, 0, query_memory_charge());
  QDB_TRY(reservation.grow(bytes));
  return reservation;
}

Result<unsigned> gds_concurrency(const ValueMap* config, std::uint64_t work) {
  const std::int64_t wanted = QDB_TRY(config_integer(config, "concurrency", 1));
  if (wanted < 1) return Unexpected(query_error("{} must be positive", "concurrency"));
  // Small work stays on one thread, but an invalid setting has already been refused by then.
  if (wanted == 1 || work < 32768) return 1u;
  // The processors this process may run on, which a container or taskset can
  // make fewer than the machine has.
  cpu_set_t set;
  CPU_ZERO(&set);
  // Falls back to one processor if the affinity cannot be read. A request for 100 on 8 usable
  // processors yields 8.
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
  return static_cast<unsigned>(std::min<std::int64_t>({wanted, std::int64_t{cpus}, 64}));
}

}  // namespace qdb
