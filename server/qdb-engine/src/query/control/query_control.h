// query_control.h: QueryControl, the cancellation flag and deadline of one
// running statement, and the thread's current control that long loops test.
//
// A control is created once per statement and shared by reference count
// between the thread running the statement, every worker helping it and the
// server's registry of running statements. After creation only the flag
// changes: cancel() may be called from any thread, at any time, and is never
// undone. A control may carry the statement's memory budget, which every
// thread working for it charges (query_memory.h). The deadline is an instant of the control's clock (a Clock passed
// in, so tests can move time), which must outlive the control.
//
// Each thread has a current control in thread-local storage, installed for a
// scope (ControlInstall, parallel_worker_main). Per-row loops call
// poll_query_control (one thread-local access and one byte test; the clock is
// read on one poll in 64), coarse loops check_query_control (the clock on
// every call). A stopped statement fails with Terminated or Timeout, and the
// control stays stopped.
//
// A read that runs beside writers may also be asked to yield (YieldingRead,
// manager/database_handle.h): a writer waits for the database it reads, and
// the statement's polls then give up as if terminated, so its runner can
// step aside and run it again. Unlike cancellation, a yield is taken back
// when the runner's attempt ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "query/control/attempt_keep.h"
#include "util/byte_budget.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/function_ref.h"

namespace qdb {

// A statement's time limit; nanos below 10^9 once normalised.
struct QueryTimeout {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const QueryTimeout&) const = default;
};

// An instant of the monotonic clock.
struct MonoInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0..999,999,999
  bool operator==(const MonoInstant&) const = default;
};

// Cache-line aligned: every row of a statement polls the stop flag while its
// workers take and drop references, whose counts sit just before the object
// in a make_shared block; sharing their line made each poll a miss.
class alignas(64) QueryControl {
 public:
  // No deadline.
  QueryControl() = default;
  // A deadline `timeout` after now on the clock; none without a timeout.
  // Nanoseconds of 10^9 or more carry into the seconds. A deadline beyond
  // the range of the clock's seconds leaves the statement without a time
  // limit (and without a timeout to report).
  QueryControl(const Clock& clock, std::optional<QueryTimeout> timeout);
  QueryControl(const Clock& clock, std::uint64_t timeout_nanos)
      : QueryControl(clock, QueryTimeout{timeout_nanos / 1'000'000'000,
                                         static_cast<std::uint32_t>(timeout_nanos % 1'000'000'000)}) {}

  static std::shared_ptr<QueryControl> create(std::optional<QueryTimeout> timeout,
                                              const Clock& clock = Clock::system()) {
    return std::make_shared<QueryControl>(clock, timeout);
  }
  // The same, with a memory budget of its own (null: none).
  static std::shared_ptr<QueryControl> create(std::optional<QueryTimeout> timeout,
                                              std::shared_ptr<ByteBudget> memory) {
    auto control = create(timeout);
    control->memory_ = std::move(memory);
    return control;
  }

  void cancel() { stop_.fetch_or(kCancelledBit, std::memory_order_relaxed); }
  bool cancelled() const { return (stop_.load(std::memory_order_relaxed) & kCancelledBit) != 0; }
  // Cancelled, or asked to yield: what a poll tests first.
  bool stop_requested() const { return stop_.load(std::memory_order_relaxed) != 0; }
  // Asks the statement's polls to give up for a waiting writer; called only
  // for a statement whose runner runs it again (YieldingRead). Thread-safe.
  void request_yield() const { stop_.fetch_or(kYieldBit, std::memory_order_acq_rel); }
  bool yield_requested() const { return (stop_.load(std::memory_order_acquire) & kYieldBit) != 0; }
  // Whether a poll gave up for a yield since the last clear_yield: the
  // attempt's outcome, success or failure, is then not the statement's.
  bool yielded() const { return yielded_.load(std::memory_order_acquire); }
  void note_yielded() const { yielded_.store(true, std::memory_order_release); }
  // Takes back the request and the note, for the runner's next attempt.
  void clear_yield() const {
    stop_.fetch_and(static_cast<std::uint8_t>(~kYieldBit), std::memory_order_acq_rel);
    yielded_.store(false, std::memory_order_release);
  }
  bool has_deadline() const { return clock_ != nullptr; }
  std::optional<MonoInstant> deadline() const {
    return has_deadline() ? std::optional<MonoInstant>(deadline_) : std::nullopt;
  }
  std::optional<QueryTimeout> timeout() const {
    return has_deadline() ? std::optional<QueryTimeout>(timeout_) : std::nullopt;
  }
  // Terminated when cancelled (whatever the clock says); Timeout, naming the
  // timeout, once the clock has reached the deadline. Reads the clock.
  Result<> check() const;
  // Timeout once the clock has reached the deadline; nothing else.
  Result<> check_clock() const;
  // The deadline in nanoseconds of the clock's monotonic time (saturating);
  // none without a deadline. Waits outside the statement (an idle connection
  // holding a transaction) are bounded by it.
  std::optional<std::uint64_t> deadline_nanos() const;
  // What the values, states and rows the statement builds may hold; null
  // when it has no budget. Thread-safe: the budget is one atomic count.
  ByteBudget* memory() const { return memory_.get(); }
  const std::shared_ptr<ByteBudget>& memory_budget() const { return memory_; }
  // What the statement keeps between attempts while its runner runs it
  // again after a yield (attempt_keep.h); null outside such a run. Set by
  // that runner, which owns the keep, before the first attempt and cleared
  // after the last.
  AttemptKeep* attempt_keep() const { return keep_.load(std::memory_order_acquire); }
  void set_attempt_keep(AttemptKeep* keep) const { keep_.store(keep, std::memory_order_release); }

 private:
  static constexpr std::uint8_t kCancelledBit = 1;
  static constexpr std::uint8_t kYieldBit = 2;
  // Cancelled (never undone) and the yield request; mutable since a writer
  // asks a running statement to yield through the statement's const control.
  mutable std::atomic<std::uint8_t> stop_{0};
  mutable std::atomic<bool> yielded_{false};
  mutable std::atomic<AttemptKeep*> keep_{nullptr};
  std::shared_ptr<ByteBudget> memory_;
  const Clock* clock_ = nullptr;  // null: no deadline
  MonoInstant deadline_;
  QueryTimeout timeout_;
};

using ControlRef = std::shared_ptr<const QueryControl>;

// The test of the given control (Terminated, then Timeout), reading the
// clock; the statement's runner calls it right after creating the control.
inline Result<> check_deadline(const QueryControl& control) { return control.check(); }

// Puts the control (or none) into the thread's slot and answers the one that
// was there. It leaves the thread's installed flag alone: ControlInstall and
// parallel_worker_main set both.
ControlRef install_query_control(ControlRef control);
// A new reference to the thread's control; none unless one is installed.
ControlRef current_query_control();

// The thread's control, tested with the clock read: OK when none is installed.
// For loops whose steps are coarse (algorithms, the clause executor). A
// requested yield stops the statement here too.
Result<> check_query_control();

namespace detail {
// What a poll reads, in one trivially destructible thread-local so that the
// inline test below is a few loads: the thread's control (kept alive by its
// slot), the stop flag of the parallel map it works for, the poll count.
struct PollState {
  const QueryControl* control = nullptr;
  const std::atomic<bool>* stop = nullptr;
  std::uint32_t polls = 0;
  bool stopped = false;
};
extern constinit thread_local PollState t_poll;
inline constexpr std::uint32_t kPollClockEvery = 64;
// Terminated when cancelled; else, asked to yield, the same error with the
// yield noted; else nothing.
Result<> poll_stop(const QueryControl& control);
Result<> poll_clock(const QueryControl& control);
Result<> poll_chunk_stopped();
}  // namespace detail

// The cheap test for per-row loops. Cancellation (and a yield) on every call; the deadline
// on every 64th call of this thread that had one to test, since reading the
// clock costs more than a loop step. Inside a parallel map a sibling chunk's
// failure also ends the work. The thread-local is named at each use: GCC's
// null check misreads a reference bound to it inside hot loops.
inline Result<> poll_query_control() {
  if (const QueryControl* c = detail::t_poll.control) {
    if (c->stop_requested()) [[unlikely]] {
      if (auto stopped = detail::poll_stop(*c); !stopped) return stopped;
    }
    if (c->has_deadline() && ++detail::t_poll.polls % detail::kPollClockEvery == 0) [[unlikely]] {
      return detail::poll_clock(*c);
    }
  }
  if (const std::atomic<bool>* stop = detail::t_poll.stop; stop != nullptr && stop->load(std::memory_order_relaxed))
      [[unlikely]] {
    return detail::poll_chunk_stopped();
  }
  return {};
}

// The thread's count of polls that had a deadline to test (wrapping, never
// reset); for tests.
std::uint32_t query_control_polls();

// Installs a control, sets the installed flag, and puts both back as they
// were when the scope ends, also when it is left by an exception.
class ControlInstall {
 public:
  explicit ControlInstall(ControlRef control);
  ~ControlInstall();
  ControlInstall(const ControlInstall&) = delete;
  ControlInstall& operator=(const ControlInstall&) = delete;

 private:
  ControlRef previous_;
};

// The body of every worker of the parallel map: the inherited control is
// installed for the chunk (nothing is touched without one) and the thread's
// slot and flag are restored afterwards, also on unwinding.
void parallel_worker_main(const ControlRef& inherited, FunctionRef<void()> chunk);

// The stop flag of the parallel map this thread works for: set by the first
// failing chunk so the others give up early.
class ChunkStop {
 public:
  explicit ChunkStop(const std::atomic<bool>* stop);
  ~ChunkStop();
  ChunkStop(const ChunkStop&) = delete;
  ChunkStop& operator=(const ChunkStop&) = delete;
  // Whether a poll on this thread gave up because of the flag.
  bool stopped() const;

 private:
  const std::atomic<bool>* previous_;
  bool previous_stopped_;
};

}  // namespace qdb
