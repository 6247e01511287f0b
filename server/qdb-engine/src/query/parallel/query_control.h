// query_control.h: QueryControl, the cancellation flag and deadline of one
// running statement, and the thread's current control that long loops poll.
// A control is shared by the statement's thread and its parallel workers;
// cancel() may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "util/clock.h"
#include "util/error.h"

namespace qdb {

class QueryControl {
 public:
  // No deadline.
  QueryControl() = default;
  // A deadline timeout_nanos after now on the clock's monotonic time; the
  // clock must outlive the control.
  QueryControl(const Clock& clock, std::uint64_t timeout_nanos);

  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
  // Terminated when cancelled; Timeout (naming the timeout) once the
  // deadline has passed.
  Result<> check() const;
  // The monotonic instant of the control's clock at which the deadline
  // passes; none without a deadline. Waits outside the statement (an idle
  // connection holding a transaction) are bounded by it.
  std::optional<std::uint64_t> deadline_nanos() const {
    return clock_ != nullptr ? std::optional<std::uint64_t>(deadline_) : std::nullopt;
  }

 private:
  std::atomic<bool> cancelled_{false};
  const Clock* clock_ = nullptr;
  std::uint64_t deadline_ = 0;
  std::uint64_t timeout_ = 0;
};

using ControlRef = std::shared_ptr<const QueryControl>;

// Makes the control the thread's current one; answers the previous one.
ControlRef install_query_control(ControlRef control);
ControlRef current_query_control();

// Checks the thread's current control: cancellation at every call, the
// deadline every 64th, since reading the clock costs more than the loop step.
// Inside a parallel map a sibling chunk's failure also ends the work.
Result<> poll_query_control();

// Installs a control for its lifetime.
class ControlInstall {
 public:
  explicit ControlInstall(ControlRef control) : previous_(install_query_control(std::move(control))) {}
  ~ControlInstall() { install_query_control(std::move(previous_)); }
  ControlInstall(const ControlInstall&) = delete;
  ControlInstall& operator=(const ControlInstall&) = delete;

 private:
  ControlRef previous_;
};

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
