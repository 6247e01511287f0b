// attempt_keep.h: AttemptKeep, what one statement keeps from one attempt to
// the next while its runner runs it again after it gave way to a writer.
//
// A read that gives way starts again from its beginning. What it took from
// outside the database (the body of a remote LOAD CSV or apoc.load.json
// source, keyed by its URL) must be the same bytes on every attempt, and
// taken once; what it leaves outside (an export's file) must appear once,
// from the attempt that answers. The runner makes a keep for the
// statement's run, hangs it on the statement's control, tells it when an
// attempt starts, and when the run ends well has each entry finish (an
// export publishes its staged file); then it drops the keep, with
// everything kept, and each entry undoes what was not finished (a staged
// file is removed).
//
// Thread-safe: entries are found or made under one lock; each entry guards
// its own state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qdb {

class AttemptKeep {
 public:
  class Entry {
   public:
    virtual ~Entry() = default;
    // The statement's run ended well: make its outcome visible. An error
    // fails the statement. Called once, on the runner's thread.
    virtual Result<> finish() { return {}; }
  };

  AttemptKeep() = default;
  AttemptKeep(const AttemptKeep&) = delete;
  AttemptKeep& operator=(const AttemptKeep&) = delete;
  // Entries go in the reverse of their making, so one made while another
  // was used never outlives it.
  ~AttemptKeep() {
    while (!order_.empty()) {
      entries_.erase(order_.back());
      order_.pop_back();
    }
  }

  // The entry kept under `key`; made by `make` on the first call.
  std::shared_ptr<Entry> find_or_make(std::string_view key, const std::function<std::shared_ptr<Entry>()>& make) {
    const std::lock_guard lock(lock_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      it = entries_.emplace(std::string(key), make()).first;
      order_.push_back(it);
    }
    return it->second;
  }

  // The attempt now running, from 0; the runner moves it on before each
  // attempt after the first.
  std::uint64_t attempt() const {
    const std::lock_guard lock(lock_);
    return attempt_;
  }
  void next_attempt() {
    const std::lock_guard lock(lock_);
    ++attempt_;
  }

  // Finishes every entry in the order they were made; the first error
  // stops and is the statement's.
  Result<> finish() {
    std::vector<std::shared_ptr<Entry>> entries;
    {
      const std::lock_guard lock(lock_);
      for (const auto& it : order_) entries.push_back(it->second);
    }
    for (const auto& e : entries) QDB_TRY(e->finish());
    return {};
  }

 private:
  using Entries = std::map<std::string, std::shared_ptr<Entry>, std::less<>>;
  mutable std::mutex lock_;
  Entries entries_;
  std::vector<Entries::iterator> order_;
  std::uint64_t attempt_ = 0;
};

}  // namespace qdb
