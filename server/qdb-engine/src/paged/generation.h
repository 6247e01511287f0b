// generation.h: a published generation of a page store and the read view
// over it. A PublishedGeneration is immutable once published and shared by
// reference; a PageView keeps one alive, and with it every page it names.
// Views are cheap to copy and may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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

// What one kind of reader keeps beside a pinned store's pages, derived from
// them (an index tree's checked nodes).
class PinnedDigest {
 public:
  virtual ~PinnedDigest() = default;
};

// The pages of a pinned store by logical page; empty handles are holes.
// Filled before it is published, never changed after. A digest is made once,
// by the first reader that asks, and shared by every view of the list; a
// copy (the next generation's list) starts without one.
class PinnedPages : public std::vector<PageHandle> {
 public:
  PinnedPages() = default;
  PinnedPages(const PinnedPages& o) : std::vector<PageHandle>(o) {}
  PinnedPages& operator=(const PinnedPages&) = delete;

  // The list's digest, made by `make` (returning a std::unique_ptr<D>) if it
  // has none yet; null when another kind of reader made it.
  template <class D, class Make>
  const D* digest(Make&& make) const {
    std::call_once(digest_made_, [&] { digest_ = make(); });
    return dynamic_cast<const D*>(digest_.get());
  }

 private:
  mutable std::once_flag digest_made_;
  mutable std::unique_ptr<const PinnedDigest> digest_;
};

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
