// thread_owned.h: per-thread objects that need a destructor, without a
// thread_local that has one.
//
// A thread_local with a destructor makes the C library record that
// destructor at the thread's first use of it, and glibc ends the process
// when it cannot allocate that record. A ThreadOwned<T> is a trivially
// destructible pointer instead: the first get() on a thread makes its T with
// operator new, which throws std::bad_alloc to the statement or connection
// that asked, and the thread's end destroys it through one thread key whose
// record needs no allocation.
#pragma once

#include <new>
#include <type_traits>

namespace qdb {

namespace detail {

// One object a thread owns, linked in that thread's list.
struct ThreadOwnedNode {
  ThreadOwnedNode* next = nullptr;
  void (*destroy)(ThreadOwnedNode*) = nullptr;
};

// Links `node` into the calling thread's list, destroyed when the thread
// ends; throws std::bad_alloc (after destroying `node`) when the thread's
// end cannot be arranged.
void adopt_thread_owned(ThreadOwnedNode* node);

}  // namespace detail

// Declared `constinit thread_local ThreadOwned<T> x;` where a
// `thread_local T x;` would be; x.get() or x-> is the calling thread's T,
// made on its first use.
template <class T>
class ThreadOwned {
 public:
  constexpr ThreadOwned() = default;
  ThreadOwned(const ThreadOwned&) = delete;
  ThreadOwned& operator=(const ThreadOwned&) = delete;

  T& get() {
    if (held_ == nullptr) [[unlikely]] make();
    return held_->value;
  }
  T& operator*() { return get(); }
  T* operator->() { return &get(); }
  // The calling thread's T if it has been made, else null: a read that
  // needs none made.
  T* find() { return held_ == nullptr ? nullptr : &held_->value; }

 private:
  struct Held : detail::ThreadOwnedNode {
    explicit Held(ThreadOwned* o) : owner(o) {}
    ThreadOwned* owner;
    T value{};
  };

  [[gnu::noinline]] void make() {
    auto* held = new Held(this);
    held->destroy = [](detail::ThreadOwnedNode* n) {
      auto* h = static_cast<Held*>(n);
      h->owner->held_ = nullptr;
      delete h;
    };
    detail::adopt_thread_owned(held);
    held_ = held;
  }

  Held* held_ = nullptr;
};

}  // namespace qdb
