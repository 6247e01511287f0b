// mutex.h: Mutex<T> and SharedMutex<T>, locks that hold the data they guard,
// so the data cannot be reached without the lock.
// Use with() for short critical sections; lock() gives a movable guard for a
// section that outlives one call (a builder holding the writer lock), or
// that waits on a condition variable over the data.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qdb {

template <class T>
class Mutex {
 public:
  // A held lock with access to the data; movable, released on destruction.
  class Guard {
   public:
    Guard(std::unique_lock<std::mutex> lock, T* value) : lock_(std::move(lock)), value_(value) {}
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }
    bool owns_lock() const { return lock_.owns_lock(); }

    // Waits on `cv`, the lock released meanwhile, until pred(data) holds.
    template <class Pred>
    void wait(std::condition_variable& cv, Pred pred) {
      cv.wait(lock_, [&] { return pred(*value_); });
    }
    // The same with a deadline; false when it passed with pred still false.
    template <class Clock, class Duration, class Pred>
    bool wait_until(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline,
                    Pred pred) {
      return cv.wait_until(lock_, deadline, [&] { return pred(*value_); });
    }
    // Runs f with the lock released (I/O that must not hold it) and takes
    // the lock again before returning; the data may have changed meanwhile.
    template <class F>
    decltype(auto) unlocked(F&& f) {
      struct Relock {
        std::unique_lock<std::mutex>& lock;
        ~Relock() { lock.lock(); }
      };
      lock_.unlock();
      const Relock relock{lock_};
      return std::forward<F>(f)();
    }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  // constexpr, so that a global over a constexpr-constructible value is
  // initialised before any code runs (mark it constinit).
  template <class... A>
  constexpr explicit Mutex(A&&... args) : value_(std::forward<A>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  Guard lock() { return Guard(std::unique_lock(mutex_), &value_); }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// Readers share the lock; writers take it alone.
template <class T>
class SharedMutex {
 public:
  template <class... A>
  explicit SharedMutex(A&&... args) : value_(std::forward<A>(args)...) {}
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace qdb
