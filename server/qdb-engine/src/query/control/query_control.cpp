/*
 * Gives a running statement its deadline and gives each thread the control that its loops test.
 * The constructor turns a timeout into an instant of the clock, and the checks compare the clock
 * with it after looking for cancellation. ControlInstall puts a control into the thread's slot for
 * a scope, and the slot keeps it alive while t_poll holds a plain pointer to it for the inline
 * poll. The two must therefore change together, which install_query_control sees to. ChunkStop
 * adds a second reason to stop, the flag shared by the chunks of a parallel map.
 */
#include "query/control/query_control.h"
#include "util/thread_owned.h"

#include <limits>

namespace qdb {
namespace {

constinit thread_local ThreadOwned<ControlRef> t_control;
thread_local bool t_installed = false;

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

MonoInstant mono_now(const Clock& clock) {
  const std::uint64_t n = clock.mono_nanos();
  return MonoInstant{static_cast<std::int64_t>(n / kNanosPerSecond), static_cast<std::uint32_t>(n % kNanosPerSecond)};
}

// The deadline itself counts as reached, so a timeout of zero expires at the first reading of the
// clock.
bool reached(const MonoInstant& now, const MonoInstant& deadline) {
  if (now.seconds != deadline.seconds) return now.seconds > deadline.seconds;
  return now.nanos >= deadline.nanos;
}

}  // namespace

namespace detail {
constinit thread_local PollState t_poll;

// Cancellation is tested first, so a statement both cancelled and asked to yield notes no yield.
// The error is the same in both cases; only the note tells them apart.
Result<> poll_stop(const QueryControl& control) {
  if (control.cancelled()) return Unexpected(EngineError::terminated());
  if (control.yield_requested()) {
    control.note_yielded();
    return Unexpected(EngineError::terminated());
  }
  return {};
}

Result<> poll_clock(const QueryControl& control) {
  QDB_TRY(control.check_clock());
  // The stop flag of the parallel map is tested on this poll too.
  PollState& s = t_poll;
  // poll_query_control returns this function's result directly and skips its own flag test, so
  // without this line one poll in 64 would miss the flag.
  if (s.stop != nullptr && s.stop->load(std::memory_order_relaxed)) return poll_chunk_stopped();
  return {};
}

Result<> poll_chunk_stopped() {
  // Lets ChunkStop::stopped() tell this error from a real cancellation, which looks the same.
  t_poll.stopped = true;
  return Unexpected(EngineError::terminated());
}
}  // namespace detail

// The early returns leave clock_ null, which means no deadline. A timeout of 1 second and
// 2,500,000,000 nanoseconds is first normalised to 3 seconds and 500,000,000.
QueryControl::QueryControl(const Clock& clock, std::optional<QueryTimeout> timeout) {
  if (!timeout) return;
  QueryTimeout t = *timeout;
  if (t.nanos >= kNanosPerSecond) {
    // A carry past the largest count of seconds is beyond any clock: no limit.
    if (__builtin_add_overflow(t.seconds, t.nanos / kNanosPerSecond, &t.seconds)) return;
    t.nanos %= kNanosPerSecond;
  }
  const MonoInstant now = mono_now(clock);
  std::uint64_t seconds = 0;
  if (__builtin_add_overflow(static_cast<std::uint64_t>(now.seconds), t.seconds, &seconds)) return;
  // Both parts are below 10^9, so the sum fits 32 bits and carries at most one second: 700,000,000
  // + 600,000,000 leaves 300,000,000 and a carry.
  std::uint32_t nanos = now.nanos + t.nanos;
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    if (__builtin_add_overflow(seconds, 1, &seconds)) return;
  }
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return;
  clock_ = &clock;
  deadline_ = MonoInstant{static_cast<std::int64_t>(seconds), nanos};
  timeout_ = t;
}

Result<> QueryControl::check_clock() const {
  if (clock_ != nullptr && reached(mono_now(*clock_), deadline_)) {
    return Unexpected(EngineError::timeout(timeout_.seconds, timeout_.nanos));
  }
  return {};
}

Result<> QueryControl::check() const {
  if (cancelled()) return Unexpected(EngineError::terminated());
  return check_clock();
}

std::optional<std::uint64_t> QueryControl::deadline_nanos() const {
  if (clock_ == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  // A deadline too large for 64-bit nanoseconds is given as the largest value, not as a wrapped,
  // early one.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(deadline_.seconds), std::uint64_t{kNanosPerSecond}, &n) ||
      __builtin_add_overflow(n, std::uint64_t{deadline_.nanos}, &n)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return n;
}

ControlRef install_query_control(ControlRef control) {
  ControlRef* held = t_control.find();
  if (held == nullptr && control == nullptr) return nullptr;  // nothing to make
  if (held == nullptr) held = &*t_control;
  // The old control is moved out to the caller, so replacing the slot does not drop its reference
  // while t_poll still points to it.
  ControlRef previous = std::move(*held);
  *held = std::move(control);
  detail::t_poll.control = held->get();
  return previous;
}

ControlRef current_query_control() {
  ControlRef* held = t_control.find();
  if (!t_installed || held == nullptr) return nullptr;
  return *held;
}

Result<> check_query_control() {
  const QueryControl* control = detail::t_poll.control;
  if (!t_installed || control == nullptr) return {};
  // check() covers cancellation and the clock but not a yield, which poll_stop adds. A passed
  // deadline is thus reported before a yield.
  QDB_TRY(control->check());
  return detail::poll_stop(*control);
}

std::uint32_t query_control_polls() { return detail::t_poll.polls; }

ControlInstall::ControlInstall(ControlRef control) {
  previous_ = install_query_control(std::move(control));
  t_installed = true;
}

ControlInstall::~ControlInstall() {
  // Must be read before the next line moves previous_ away, or the flag would always end up false.
  t_installed = previous_ != nullptr;
  install_query_control(std::move(previous_));
}

void parallel_worker_main(const ControlRef& inherited, FunctionRef<void()> chunk) {
  if (inherited == nullptr) {
    chunk();
    return;
  }
  ControlInstall installed(inherited);
  chunk();
}

// Saves the outer flag and its outcome, so that a nested map starts with stopped unset and the
// outer one gets its own state back.
ChunkStop::ChunkStop(const std::atomic<bool>* stop)
    : previous_(detail::t_poll.stop), previous_stopped_(detail::t_poll.stopped) {
  detail::t_poll.stop = stop;
  detail::t_poll.stopped = false;
}

ChunkStop::~ChunkStop() {
  detail::t_poll.stop = previous_;
  detail::t_poll.stopped = previous_stopped_;
}

bool ChunkStop::stopped() const { return detail::t_poll.stopped; }

}  // namespace qdb
