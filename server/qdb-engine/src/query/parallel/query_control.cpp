/*
 * Keeps a query control, a poll counter and a stop flag for each thread and turns them into the
 * error that ends a statement. poll_query_control tests cancellation first, then at intervals the
 * clock, then the stop flag a ChunkStop installed for the running chunk. A ChunkStop puts the
 * earlier flag back when it is destroyed, so guards on one thread must nest.
 */
#include "query/parallel/query_control.h"

namespace qdb {
namespace {

thread_local ControlRef t_control;
thread_local std::uint32_t t_polls = 0;
thread_local const std::atomic<bool>* t_stop = nullptr;
thread_local bool t_stopped = false;

constexpr std::uint32_t kClockEvery = 64;
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

QueryControl::QueryControl(const Clock& clock, std::uint64_t timeout_nanos)
    : clock_(&clock), timeout_(timeout_nanos) {
  const std::uint64_t now = clock.mono_nanos();
  // When now + timeout does not fit in 64 bits, the deadline becomes the largest value instead of
  // wrapping to a time already past.
  if (__builtin_add_overflow(now, timeout_nanos, &deadline_)) deadline_ = UINT64_MAX;
}

Result<> QueryControl::check() const {
  if (cancelled()) return Unexpected(EngineError::terminated());
  if (clock_ != nullptr && clock_->mono_nanos() >= deadline_) {
    return Unexpected(EngineError::timeout(timeout_ / kNanosPerSecond,
                                           static_cast<std::uint32_t>(timeout_ % kNanosPerSecond)));
  }
  return {};
}

ControlRef install_query_control(ControlRef control) {
  ControlRef previous = std::move(t_control);
  t_control = std::move(control);
  return previous;
}

ControlRef current_query_control() { return t_control; }

Result<> poll_query_control() {
  if (const QueryControl* c = t_control.get()) {
    if (c->cancelled()) return Unexpected(EngineError::terminated());
    // The clock is read on one poll in 64.
    if (++t_polls % kClockEvery == 0) QDB_TRY(c->check());
  }
  if (t_stop != nullptr && t_stop->load(std::memory_order_relaxed)) {
    t_stopped = true;
    return Unexpected(EngineError::terminated());
  }
  return {};
}

ChunkStop::ChunkStop(const std::atomic<bool>* stop) : previous_(t_stop), previous_stopped_(t_stopped) {
  t_stop = stop;
  t_stopped = false;
}

ChunkStop::~ChunkStop() {
  t_stop = previous_;
  t_stopped = previous_stopped_;
}

bool ChunkStop::stopped() const { return t_stopped; }

}  // namespace qdb
