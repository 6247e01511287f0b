#include "index/index_catalog.h"

#include <random>

namespace qdb {

Result<std::uint64_t> IndexFlushJob::write(GenerationBuilder& builder) {
  // Dropped trees go first: a tree created again under the same name since
  // has no store yet and is written into a new one below.
  std::vector<std::uint32_t> dropped;
  for (const auto& [id, store] : builder.manifest().stores) {
    if (store.kind == StoreKind::Index &&
        std::find(pending_free_.begin(), pending_free_.end(), store.name) != pending_free_.end()) {
      dropped.push_back(id);
    }
  }
  for (std::uint32_t id : dropped) QDB_TRY(builder.drop_store(id));
  std::uint64_t written = 0;
  for (IndexTree& copy : trees_) {
    if (!copy.flushing_delta()) continue;
    const auto delta = copy.flushing_delta();
    written += QDB_TRY(copy.write_delta(builder, delta));
  }
  return written;
}

}  // namespace qdb
