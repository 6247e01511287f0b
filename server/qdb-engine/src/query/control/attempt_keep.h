// attempt_keep.h: AttemptKeep, what one statement keeps from one attempt to
// the next while its runner runs it again after it gave way to a writer.
//
// A read that gives way starts again from its beginning. What it took from
// outside the database (the body of a remote LOAD CSV source) must be the
// same bytes on every attempt, and taken once: the runner makes a keep for
// the statement's run, hangs it on the statement's control, and drops it,
// with everything kept, when the statement's run ends.
//
// Thread-safe: entries are found or made under one lock; each entry guards
// its own state.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qdb {

class AttemptKeep {
 public:
  class Entry {
   public:
    virtual ~Entry() = default;
  };

  // The entry kept under `key`; made by `make` on the first call.
  std::shared_ptr<Entry> find_or_make(std::string_view key, const std::function<std::shared_ptr<Entry>()>& make) {
    const std::lock_guard lock(lock_);
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.emplace(std::string(key), make()).first;
    return it->second;
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

}  // namespace qdb
