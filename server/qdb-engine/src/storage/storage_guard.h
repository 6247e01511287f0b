// storage_guard.h: the storage-failure guard. After a failed sync the kernel
// may already have dropped the dirty pages and reports the error only once, so
// nothing written since the last good sync can be trusted: the guard trips and
// every later write is refused until the store is reopened. A failed rename
// of CURRENT trips it too: it may have happened. Thread-safe.
#pragma once

#include <atomic>
#include <string>

#include "util/mutex.h"
#include "util/error.h"

namespace qdb {

class StorageFailureGuard {
 public:
  // Records the first failure ("sync of X", "rename of X over Y"); later
  // trips keep the first reason.
  void trip(const std::string& what);
  bool tripped() const { return tripped_.load(std::memory_order_acquire); }
  // Success while untripped, else the refusal naming the first failure.
  Result<> check() const;

 private:
  std::atomic<bool> tripped_{false};
  Mutex<std::string> reason_;
};

}  // namespace qdb
