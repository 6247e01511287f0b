// channel.h: Channel<T>, the ordered queue through which worker threads
// (the server supervisor, the log sink, query and task threads) report to
// the GUI thread, and through which the GUI thread commands the supervisor.
//
// Unbounded, except that a channel may cap the entries of one kind it holds
// pending (the server's log lines): past the cap such entries are counted,
// not kept, so a log flood cannot grow memory while the GUI is slow; other
// entries (phases) are never dropped. The GUI thread takes everything queued
// at once (take_all), so a frame drains what was there when it began and a
// sender racing it cannot keep the frame busy. Sending fails once the
// receiver is gone; the receiver sees the channel closed once every sender
// is gone. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "util/mutex.h"

namespace qdb::app {

template <class T>
class Channel {
 public:
  // Entries for which `capped` holds are dropped (and counted) while `cap`
  // of them are pending.
  struct Limit {
    std::function<bool(const T&)> capped;
    std::size_t cap = 0;
  };

  struct Batch {
    std::vector<T> items;     // in the order sent
    std::uint64_t dropped = 0;  // capped entries refused since the last take
  };

  class Receiver;

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& o) : shared_(o.shared_) { join(); }
    Sender& operator=(const Sender& o) {
      if (this != &o) {
        leave();
        shared_ = o.shared_;
        join();
      }
      return *this;
    }
    Sender(Sender&& o) noexcept : shared_(std::move(o.shared_)) {}
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        leave();
        shared_ = std::move(o.shared_);
      }
      return *this;
    }
    ~Sender() { leave(); }

    // False when the receiver is gone (the entry is dropped). A capped entry
    // over the cap is counted and still answers true: the receiver lives.
    bool send(T item) {
      if (!shared_) return false;
      bool ok = shared_->state.with([&](State& s) {
        if (!s.receiver_alive) return false;
        if (s.limit.capped && s.limit.capped(item)) {
          if (s.capped_pending >= s.limit.cap) {
            ++s.dropped;
            return true;
          }
          ++s.capped_pending;
        }
        s.items.push_back(std::move(item));
        return true;
      });
      if (ok) shared_->ready.notify_one();
      return ok;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<typename Channel::Shared> s) : shared_(std::move(s)) { join(); }
    void join() {
      if (shared_) shared_->state.with([](State& s) { ++s.senders; });
    }
    void leave() {
      if (!shared_) return;
      shared_->state.with([](State& s) { --s.senders; });
      shared_->ready.notify_all();
      shared_.reset();
    }
    std::shared_ptr<typename Channel::Shared> shared_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        close();
        shared_ = std::move(o.shared_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    // Everything pending, without waiting.
    Batch take_all() {
      Batch out;
      if (!shared_) return out;
      // The queue is swapped out and moved from outside the lock, so senders
      // wait for no more than the swap however much was queued.
      std::deque<T> taken;
      shared_->state.with([&](State& s) {
        taken.swap(s.items);
        s.capped_pending = 0;
        out.dropped = std::exchange(s.dropped, 0);
      });
      out.items.assign(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
      return out;
    }

    enum class Wait : std::uint8_t { Got, TimedOut, Closed };
    // The next entry, waiting up to `timeout`; Closed once no sender is left
    // and nothing is pending.
    Wait recv_for(std::chrono::milliseconds timeout, T& out) {
      auto guard = shared_->state.lock();
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      guard.wait_until(shared_->ready, deadline, [](State& s) { return !s.items.empty() || s.senders == 0; });
      if (!guard->items.empty()) {
        out = std::move(guard->items.front());
        guard->items.pop_front();
        if (guard->limit.capped && guard->limit.capped(out) && guard->capped_pending > 0) --guard->capped_pending;
        return Wait::Got;
      }
      return guard->senders == 0 ? Wait::Closed : Wait::TimedOut;
    }

    // Pending entries, for tests and benchmarks.
    std::size_t pending() const {
      return shared_ ? shared_->state.with([](const State& s) { return s.items.size(); }) : 0;
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<typename Channel::Shared> s) : shared_(std::move(s)) {}
    // Refuses later sends and frees what is pending.
    void close() {
      if (!shared_) return;
      std::deque<T> dropped;
      shared_->state.with([&](State& s) {
        s.receiver_alive = false;
        dropped.swap(s.items);
      });
      shared_.reset();
    }
    std::shared_ptr<typename Channel::Shared> shared_;
  };

  static std::pair<Sender, Receiver> make(Limit limit = {}) {
    auto shared = std::make_shared<Shared>();
    shared->state.with([&](State& s) { s.limit = std::move(limit); });
    return {Sender(shared), Receiver(shared)};
  }

 private:
  struct State {
    std::deque<T> items;
    Limit limit;
    std::size_t capped_pending = 0;
    std::uint64_t dropped = 0;
    std::size_t senders = 0;
    bool receiver_alive = true;
  };
  struct Shared {
    Mutex<State> state;
    std::condition_variable ready;
  };
};

}  // namespace qdb::app
