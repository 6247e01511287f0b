#include "db/storage_guard.h"

#include <string>

#include "paged/paged_graph.h"
#include "storage/commit_log.h"

namespace qdb {

Result<> StorageGuard::check(const PagedGraph* paged, const CommitLog* log) const {
  if (paged != nullptr) {
    if (auto e = paged->take_scan_error()) {
      mark_failed();
      return Unexpected(std::move(*e));
    }
  }
  if (failed()) return Unexpected(EngineError::query(std::string(kStorageFailedMessage)));
  if (log != nullptr && log->watermark()->poisoned()) {
    return Unexpected(EngineError::query(std::string(kStorageFailedMessage)));
  }
  return {};
}

}  // namespace qdb
