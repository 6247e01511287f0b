// fifo_semaphore.h: FifoSemaphore, a counting semaphore that grants its
// permits in the order they were asked for, waking one waiter per release.
// Thread-safe. A Permit gives its grant back when it is destroyed; it must
// not outlive its semaphore.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <utility>

#include "util/mutex.h"

namespace qdb {

class FifoSemaphore {
 public:
  class [[nodiscard]] Permit {
   public:
    Permit(Permit&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_ != nullptr) owner_->release();
    }

   private:
    friend class FifoSemaphore;
    explicit Permit(FifoSemaphore* owner) : owner_(owner) {}
    FifoSemaphore* owner_;
  };

  // At least one permit.
  explicit FifoSemaphore(std::size_t permits) : capacity_(permits == 0 ? 1 : permits), state_(State{capacity_, {}}) {}
  FifoSemaphore(const FifoSemaphore&) = delete;
  FifoSemaphore& operator=(const FifoSemaphore&) = delete;

  // Waits until every earlier caller has had its turn and a permit is free.
  Permit acquire() {
    auto s = state_.lock();
    if (s->free > 0 && s->waiters.empty()) {
      --s->free;
      return Permit(this);
    }
    Waiter me;
    s->waiters.push_back(&me);
    // release() hands the permit over directly and takes the waiter out of
    // the queue, so no later arrival can take it first.
    s.wait(me.cv, [&](State&) { return me.granted; });
    return Permit(this);
  }

  std::size_t capacity() const { return capacity_; }
  // Callers waiting for a permit now.
  std::size_t waiting() {
    return state_.with([](State& s) { return s.waiters.size(); });
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;  // guarded by state_
  };
  struct State {
    std::size_t free;
    std::deque<Waiter*> waiters;  // oldest first
  };

  void release() {
    auto s = state_.lock();
    if (s->waiters.empty()) {
      ++s->free;
      return;
    }
    Waiter* next = s->waiters.front();
    s->waiters.pop_front();
    next->granted = true;
    // Notified under the lock: the waiter's condition variable lives on its
    // stack and is gone as soon as it sees the grant.
    next->cv.notify_one();
  }

  const std::size_t capacity_;
  Mutex<State> state_;
};

}  // namespace qdb
