// run_control.h: RunControl, the time, memory and cancellation limits of one
// graph-algorithm run, and the thread's current control that kernels poll.
//
// A run takes its limits from the procedure's configuration ("timeoutMillis",
// "memoryLimitBytes") and the database's GdsJobState (the cancellation
// generation and the count of live runs). RunControl::from_config makes the
// new control current on the calling thread until its guard is dropped; runs
// nest, the guard putting back whatever was current before. Worker threads
// carry a copy (enter_worker / restore_thread_control) and share the run's
// budget, generation and deadline; they never touch active_jobs.
//
// The slot is thread-local and lock-free. The budget counts only explicit
// reservations (reserve_gds_buffer), made before a large buffer is allocated;
// each also takes its bytes from the statement's memory budget.
// The deadline is an instant of the clock given at creation (tests move it),
// which must outlive the control.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "query/control/query_control.h"
#include "util/clock.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

// One per open database, shared by every run on it.
struct GdsJobState {
  // A run expires once this differs from the value it began with.
  std::atomic<std::uint64_t> cancel_generation{0};
  // Runs whose RunControlGuard is alive.
  std::atomic<std::uint64_t> active_jobs{0};
  // What the procedures' deadlines are read from; tests move their own.
  const Clock* clock = &Clock::system();
};

// One per run, shared by the run's threads and reservations.
struct MemoryBudget {
  explicit MemoryBudget(std::uint64_t limit) : limit_bytes(limit) {}
  const std::uint64_t limit_bytes;  // 0: no limit
  std::atomic<std::uint64_t> reserved_bytes{0};
};

class RunControlGuard;

class RunControl {
 public:
  // Reads "timeoutMillis" and "memoryLimitBytes" (config may be null) and
  // makes the new control current; nothing is installed or counted on an
  // error.
  static Result<RunControlGuard> from_config(std::shared_ptr<GdsJobState> jobs, const ValueMap* config,
                                             const Clock& clock);
  // The same on the job state's clock.
  static Result<RunControlGuard> from_config(std::shared_ptr<GdsJobState> jobs, const ValueMap* config);

  // For a worker thread: makes the copy (or none) current and answers what
  // the slot held, to give back to restore_thread_control.
  static std::optional<RunControl> enter_worker(std::optional<RunControl> copy);

  std::uint64_t generation() const { return generation_; }
  const std::shared_ptr<GdsJobState>& jobs() const { return jobs_; }
  const std::shared_ptr<MemoryBudget>& budget() const { return budget_; }
  std::optional<MonoInstant> deadline() const { return deadline_; }

  // Whether the generation moved or the deadline has passed (the clock read).
  bool expired() const;
  // The same with the clock read only when `read_clock`.
  bool expired(bool read_clock) const;

 private:
  friend class RunControlGuard;
  std::uint64_t generation_ = 0;
  std::shared_ptr<GdsJobState> jobs_;
  std::shared_ptr<MemoryBudget> budget_;
  std::optional<MonoInstant> deadline_;
  const Clock* clock_ = nullptr;
};

// Ends a run on this thread when dropped: the previous control is current
// again and active_jobs is one lower. Move-only.
class RunControlGuard {
 public:
  RunControlGuard(RunControlGuard&& o) noexcept;
  RunControlGuard& operator=(RunControlGuard&&) = delete;
  RunControlGuard(const RunControlGuard&) = delete;
  ~RunControlGuard();

 private:
  friend class RunControl;
  explicit RunControlGuard(std::optional<RunControl> previous) : previous_(std::move(previous)), live_(true) {}
  std::optional<RunControl> previous_;
  bool live_;
};

// A copy of the thread's current control; none when no run is current.
std::optional<RunControl> current_run_control();
// Puts back what enter_worker answered; the worker's copy is dropped.
void restore_thread_control(std::optional<RunControl> previous);

// True when the thread's current control has expired; false without one.
bool run_control_expired();

// Where a kernel checks: before a pass or after a kernel (the clock read at
// every check), or inside a per-node loop (the run's and the statement's
// deadlines read on one call in 64; cancellation and the generation on
// every call), since a clock read costs more than an arc step.
enum class RunCheck : std::uint8_t { Pass, Node };

namespace detail {
// What a per-node check reads, in one trivially destructible thread-local:
// the current run's job state (null without a run), its generation, whether
// it has a deadline, and the count of checks that had one.
struct RunPoll {
  const GdsJobState* jobs = nullptr;
  std::uint64_t generation = 0;
  bool has_deadline = false;
  std::uint32_t clock_checks = 0;
};
extern constinit thread_local RunPoll t_run_poll;
inline constexpr std::uint32_t kRunClockEvery = 64;
Result<> run_control_pass_check();
Result<> run_control_clock_check();
EngineError run_control_expired_error();
}  // namespace detail

// The statement's own control first (Terminated / Timeout unchanged), then
// the run's: "GDS computation cancelled or timed out".
inline Result<> check_run_control(RunCheck at = RunCheck::Pass) {
  if (at == RunCheck::Pass) return detail::run_control_pass_check();
  // One poll of the statement's control: a second, as the pass check makes,
  // could only fail if the statement stopped between the two, which the
  // next check reports anyway.
  QDB_TRY(poll_query_control());
  if (const GdsJobState* jobs = detail::t_run_poll.jobs) {
    if (jobs->cancel_generation.load(std::memory_order_relaxed) != detail::t_run_poll.generation) [[unlikely]] {
      return Unexpected(detail::run_control_expired_error());
    }
    if (detail::t_run_poll.has_deadline && ++detail::t_run_poll.clock_checks % detail::kRunClockEvery == 0)
        [[unlikely]] {
      return detail::run_control_clock_check();
    }
  }
  return {};
}

// A share of a run's budget and of the statement's memory budget, given
// back when dropped. Move-only.
class BufferReservation {
 public:
  BufferReservation() = default;
  BufferReservation(std::shared_ptr<MemoryBudget> budget, std::uint64_t bytes, ByteCharge statement = {})
      : budget_(std::move(budget)), bytes_(bytes), statement_(std::move(statement)) {}
  BufferReservation(BufferReservation&& o) noexcept
      : budget_(std::move(o.budget_)), bytes_(o.bytes_), statement_(std::move(o.statement_)) {
    o.bytes_ = 0;
  }
  BufferReservation& operator=(BufferReservation&& o) noexcept;
  BufferReservation(const BufferReservation&) = delete;
  ~BufferReservation() { release(); }
  std::uint64_t bytes() const { return bytes_; }

  // Takes n more bytes of both budgets, refused as reserve_gds_buffer
  // refuses; a refused request takes nothing. For a structure charged as it
  // grows.
  Result<> grow(std::uint64_t n);
  // Gives up to n of the bytes back to both budgets.
  void shrink(std::uint64_t n);

 private:
  void release();
  std::shared_ptr<MemoryBudget> budget_;
  std::uint64_t bytes_ = 0;
  ByteCharge statement_;
};

// Reserves n bytes of the current run's budget: "GDS buffer reservation
// exceeds memoryLimitBytes" when they do not fit (exactly the bytes left
// fit). The same bytes are charged to the statement's memory budget
// (query_memory.h), which refuses with its own message (naming
// QDB_QUERY_MAX_MEMORY or QDB_QUERIES_MAX_MEMORY) when they do not fit
// there. Without a current run it charges the statement alone; without
// either it always succeeds and counts nothing. The reservation stays bound
// to the run and statement current when it was made, also for grow().
Result<BufferReservation> reserve_gds_buffer(std::uint64_t bytes);

// The worker count for a kernel's work size: 1 unless "concurrency" is not 1
// and the work is at least 32768, else the least of it, the processors
// available and 64. "concurrency must be positive" below 1.
Result<unsigned> gds_concurrency(const ValueMap* config, std::uint64_t work);

}  // namespace qdb
