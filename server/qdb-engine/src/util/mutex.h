// mutex.h: Mutex<T> and SharedMutex<T>, locks that hold the data they guard,
// so the data cannot be reached without the lock.
// Use with() for short critical sections; lock() gives a movable guard for a
// section that outlives one call (a builder holding the writer lock).
#pragma once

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

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  template <class... A>
  explicit Mutex(A&&... args) : value_(std::forward<A>(args)...) {}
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
