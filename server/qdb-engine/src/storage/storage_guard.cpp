/*
 * Latches the first storage failure: trip stores the reason before raising the flag, so a check
 * that sees the flag finds the reason already recorded.
 */
#include "storage/storage_guard.h"

namespace qdb {

void StorageFailureGuard::trip(const std::string& what) {
  reason_.with([&](std::string& r) {
    if (r.empty()) r = what;
  });
  tripped_.store(true, std::memory_order_release);
}

Result<> StorageFailureGuard::check() const {
  if (!tripped()) return {};
  const std::string reason = reason_.with([](const std::string& r) { return r; });
  return Unexpected(EngineError::io(
      fmt::format("writes are refused after a failed {}; reopen the store", reason)));
}

}  // namespace qdb
