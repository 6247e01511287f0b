/*
 * Walks each store of a generation once and adds up its logical, head and continuation pages and
 * payload bytes, with map pages from the manifest entry and pack totals from the manifest.
 */
#include "paged/store_usage.h"

#include "paged/extent.h"
#include "paged/files.h"

namespace qdb {

Result<GenerationUsage> measure_generation(const PageView& view) {
  GenerationUsage usage;
  PageView scan = view;
  scan.scan = true;  // one pass over everything must not push the working set out
  const Manifest& manifest = view.generation->manifest;
  for (const auto& [id, entry] : manifest.stores) {
    StoreUsage s;
    s.name = entry.name;
    s.kind = entry.kind;
    s.id = id;
    s.map_pages = entry.map_pages;
    QDB_TRY(PageStore::for_each_page(scan, id, 0, [&](std::uint64_t, const PageHandle& handle) -> Result<WalkStep> {
      ++s.logical_pages;
      // A logical page has one head however many continuations follow it, so both counts rise
      // together.
      ++s.head_pages;
      s.continuation_pages += handle.continuations();
      s.payload_bytes += QDB_TRY(extent_payload_length(handle));
      return WalkStep::Continue;
    }));
    usage.stores.push_back(std::move(s));
  }
  const auto [pages, live] = manifest.pack_totals();
  usage.pack_pages = pages;
  usage.live_pages = live;
  return usage;
}

}  // namespace qdb
