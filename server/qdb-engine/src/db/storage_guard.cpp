/*
 * Keeps a database's storage-failure state in two parts: an atomic flag that refuses work while
 * set, and a mutex-held text that is handed out once. The check asks the paged graph first, then
 * the flag, then the log's watermark, so a recorded read error is returned in its own words before
 * the general refusal applies.
 */
#include "db/storage_guard.h"

#include <fmt/format.h>

#include <string>

#include "paged/files.h"
#include "paged/paged_graph.h"
#include "storage/commit_log.h"

namespace qdb {

void StorageGuard::mark_failed(std::string_view what, const EngineError& cause) const {
  named_.with([&](Named& named) {
    if (named.refused || named.text) return;
    named.text = fmt::format("{} failed: {}", what, cause.to_string());
  });
  // Set after the text is stored, so a check that sees the flag through this call also finds the
  // cause.
  mark_failed();
}

void StorageGuard::adopt(const StorageGuard& other) {
  // Copied out under the other guard's lock and stored under this one's, so the two locks are
  // never held together.
  Named named = other.named_.with([](const Named& n) { return n; });
  named_.with([&](Named& mine) { mine = std::move(named); });
  failed_.store(other.failed(), std::memory_order_release);
}

Result<> StorageGuard::check(const PagedGraph* paged, const CommitLog* log) const {
  if (paged != nullptr) {
    if (auto e = paged->take_scan_error()) {
      mark_failed();
      return Unexpected(std::move(*e));
    }
    // A sync the store could not make durable (a flush, a collection, a
    // compaction) leaves what it wrote in doubt, whoever ran it.
    if (!failed()) {
      if (auto refused = paged->store()->check_writes(); !refused) {
        mark_failed("a write of the paged store", refused.error());
      }
    }
  }
  if (failed()) {
    std::optional<std::string> named = named_.with([](Named& n) {
      n.refused = true;
      return std::exchange(n.text, std::nullopt);
    });
    if (named) return Unexpected(EngineError::query(fmt::format("{}: {}", kStorageFailedMessage, *named)));
    return Unexpected(EngineError::query(std::string(kStorageFailedMessage)));
  }
  if (log != nullptr && log->watermark()->poisoned()) {
    return Unexpected(EngineError::query(std::string(kStorageFailedMessage)));
  }
  return {};
}

}  // namespace qdb
