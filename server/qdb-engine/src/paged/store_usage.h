// store_usage.h: where the bytes of one generation of a page store go, store
// by store: the logical pages, the physical pages they take (heads,
// continuations, map pages) and the payload the heads declare, so that the
// slack left in partly filled pages shows beside what the data needs; and
// per generation the pages that packs hold but no longer reference.
//
// A measurement reads every page of every store once, through the view's
// cache as scan reads; it changes nothing and may run beside readers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "paged/generation.h"
#include "paged/manifest.h"
#include "util/error.h"

namespace qdb {

struct StoreUsage {
  std::string name;
  StoreKind kind = StoreKind::Dictionary;
  std::uint32_t id = 0;
  std::uint64_t logical_pages = 0;
  std::uint64_t head_pages = 0;
  std::uint64_t continuation_pages = 0;
  std::uint64_t map_pages = 0;
  std::uint64_t payload_bytes = 0;

  std::uint64_t physical_pages() const { return head_pages + continuation_pages + map_pages; }
  std::uint64_t physical_bytes() const { return physical_pages() * kPageSize; }
};

struct GenerationUsage {
  std::vector<StoreUsage> stores;  // ascending store id
  std::uint64_t pack_pages = 0;    // pages the published packs hold
  std::uint64_t live_pages = 0;    // pages the generation references
};

Result<GenerationUsage> measure_generation(const PageView& view);

}  // namespace qdb
