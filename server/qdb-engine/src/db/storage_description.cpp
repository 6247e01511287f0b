// Database::storage_description: what qdb.storage reports of one database.
#include "db/storage_description.h"
#include "db/contents.h"

#include "db/database.h"
#include "paged/cache.h"
#include "paged/files.h"
#include "paged/paged_graph.h"
#include "storage/storage_meta.h"

namespace qdb {
namespace {

}  // namespace

StorageDescription Database::storage_description() const {
  StorageDescription d;
  // A volatile database has no engine of its own on disk.
  d.engine = storage_engine_setting_name(options_.path ? options_.engine : StorageEngine::Resident);
  d.format = storage_format_name(c_->paged_ != nullptr ? StorageFormat::Nimbrel : StorageFormat::V1x);
  if (options_.path) {
    // A missing or unreadable record only leaves the releases out.
    if (auto meta = StorageMeta::read(*fs_, *options_.path); meta && *meta) {
      if ((*meta)->writer_release) d.written_by = (*meta)->writer_release->to_string();
      if ((*meta)->minimum_release) d.minimum_reader = (*meta)->minimum_release->to_string();
    }
  }
  d.server = engine_release_version().to_string();
  if (c_->paged_ != nullptr) {
    const StoreListing listing = c_->paged_->store()->list_stores();
    d.generation = listing.generation;
    d.page_bytes = listing.pack_bytes;
    d.live_page_bytes = listing.live_bytes;
    if (auto cache = PageCache::shared()) {
      const CacheUsage u = (*cache)->usage();
      d.cache_capacity_bytes = u.capacity;
      d.cache_bytes = u.cache_bytes;
      d.pinned_bytes = u.pinned_bytes;
      if (u.hits + u.misses != 0) d.cache_hit_ratio = u.hit_ratio();
    }
  }
  if (c_->commit_log_ != nullptr) d.log_bytes = c_->commit_log_->log_bytes();
  return d;
}

}  // namespace qdb
