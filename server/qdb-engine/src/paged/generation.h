// generation.h: a published generation of a page store and the read view
// over it. A PublishedGeneration is immutable once published and shared by
// reference; a PageView keeps one alive, and with it every page it names.
// Views are cheap to copy and may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "paged/cache.h"
#include "paged/manifest.h"
#include "paged/pack.h"
#include "paged/page_handle.h"

namespace qdb {

// How a store's pages are cached, as the cache's insert classes: dictionary-
// like stores kept, records and indexes hot, properties warm, blobs cold.
using CacheClass = InsertClass;
CacheClass cache_class_of(StoreKind kind);
// The class of a store that a generation does not contain.
inline constexpr CacheClass kAbsentStoreClass = CacheClass::Warm;

// The pages of a pinned store by logical page; empty handles are holes.
using PinnedPages = std::vector<PageHandle>;

struct PublishedGeneration {
  Manifest manifest;
  // Only for pinned stores, by store id. Sparse: store ids only grow, so a
  // dense vector indexed by id could grow without bound.
  std::unordered_map<std::uint32_t, std::shared_ptr<const PinnedPages>> pinned;

  const StoreEntry* find_store(std::uint32_t id) const;
  // The first store (ascending id) of that kind and name.
  const StoreEntry* find_store(StoreKind kind, std::string_view name) const;
  const PinnedPages* pinned_pages(std::uint32_t id) const;
};

struct PageView {
  std::shared_ptr<const PublishedGeneration> generation;
  std::shared_ptr<const PackFiles> packs;
  std::shared_ptr<PageCache> cache;
  std::uint32_t cache_id = 0;
  // Set on the views of flushes and compaction: their reads enter the cache
  // cold, so a pass over a store does not flush the cache.
  bool scan = false;
};

}  // namespace qdb
