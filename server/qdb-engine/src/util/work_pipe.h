// work_pipe.h: WorkPipe, a bounded line of work items between one producer,
// helper threads that work on them, and one consumer that takes them in the
// order they were put. Whoever waits does a step that is ready (the
// producer while the line is full, the consumer on the first item), so the
// line drains however few helpers could be started.
//
// The Stage says what the items go through. Under the pipe's lock,
// `pick(items, front_only)` claims the next step as a Job (none when there
// is nothing to do; with `front_only`, only a step of the first item) and
// `done(job)` ends it; `run(job)` does the work without the lock;
// `ready(item)` tells whether the first item can be taken.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qdb {

template <class Item, class Outcome, class Stage>
class WorkPipe {
 public:
  using Items = std::deque<std::unique_ptr<Item>>;

  WorkPipe(std::size_t capacity, Stage stage) : capacity_(capacity), stage_(std::move(stage)) {}

  // Blocks while the line is full; false once the consumer stopped.
  bool put(std::unique_ptr<Item> item) {
    std::unique_lock lock(mu_);
    while (!stopped_ && items_.size() >= capacity_) {
      if (!work_one(lock, false)) wait(lock);
    }
    if (stopped_) return false;
    items_.push_back(std::move(item));
    wake();
    return true;
  }
  // The producer ended with this answer; nothing is put after it.
  void close(Outcome outcome) {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
    wake();
  }
  // A helper's loop: until the producer ended and nothing is left to do, or
  // the consumer stopped.
  void work_all() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (work_one(lock, false)) continue;
      if (outcome_) return;
      wait(lock);
    }
  }
  // The next item in order once it is ready; none once the producer ended
  // and every item was taken.
  std::unique_ptr<Item> take() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (items_.empty()) {
        if (outcome_) return nullptr;
        wait(lock);
        continue;
      }
      if (stage_.ready(*items_.front())) break;
      if (!work_one(lock, true)) wait(lock);
    }
    std::unique_ptr<Item> item = std::move(items_.front());
    items_.pop_front();
    wake();
    return item;
  }
  // The consumer wants no more: the producer and helpers stop at their next
  // item.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    wake();
  }
  Outcome outcome() {
    std::lock_guard lock(mu_);
    return std::move(*outcome_);
  }
  // An item to fill: one given back when there is one.
  std::unique_ptr<Item> fresh() {
    std::lock_guard lock(mu_);
    if (spare_.empty()) return std::make_unique<Item>();
    std::unique_ptr<Item> item = std::move(spare_.back());
    spare_.pop_back();
    return item;
  }
  // An emptied item, kept with its storage for fresh().
  void give_back(std::unique_ptr<Item> item) {
    std::lock_guard lock(mu_);
    spare_.push_back(std::move(item));
  }

 private:
  bool work_one(std::unique_lock<std::mutex>& lock, bool front_only) {
    auto job = stage_.pick(items_, front_only);
    if (!job) return false;
    lock.unlock();
    stage_.run(*job);
    lock.lock();
    stage_.done(*job);
    wake();
    return true;
  }
  void wait(std::unique_lock<std::mutex>& lock) {
    ++waiting_;
    changed_.wait(lock);
    --waiting_;
  }
  void wake() {
    if (waiting_ != 0) changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;  // an item came, was worked on or taken; the end; a stop
  Items items_;
  std::vector<std::unique_ptr<Item>> spare_;
  std::optional<Outcome> outcome_;
  const std::size_t capacity_;
  Stage stage_;
  std::size_t waiting_ = 0;
  bool stopped_ = false;
};

}  // namespace qdb
