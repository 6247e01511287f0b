// segments.h: segmented stores, which keep one serialised byte stream (the
// token dictionary's stores, the graph's Meta and Schema) as extents at
// logical pages 0, 1, 2, ...: each segment holds the next 8,315,044 bytes,
// the largest payload one extent holds; an empty stream has no segment.
//
// SegmentCollector reads a store whole as a PageStore::for_each_page visitor;
// write_store_segments rewrites a store inside a flush. Both are plain
// functions over immutable pages; a flush is one thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "paged/extent.h"
#include "paged/files.h"

namespace qdb {

inline constexpr std::uint64_t kSegmentBytes = kExtentLimit;

struct SegmentCollector {
  std::uint64_t next_segment = 0;  // after the visit: the number of segments read
  std::uint32_t store_id = 0;
  std::vector<std::uint8_t> bytes;

  // Appends segment `page`'s payload; a gap is damage.
  Result<WalkStep> operator()(std::uint64_t page, const PageHandle& handle);
};

// The whole stream of a store; empty (no segment) when the view has no such
// store.
Result<SegmentCollector> read_store_segments(const PageView& view, std::uint32_t store);

struct SegmentWrite {
  std::uint64_t pages = 0;     // physical pages written
  std::uint64_t segments = 0;  // the store's segment count now
};

// Writes `bytes` as the store's segments and removes the old segments past
// the new ones (the caller passes the count it last read or wrote).
Result<SegmentWrite> write_store_segments(GenerationBuilder& flush, std::uint32_t store,
                                          std::span<const std::uint8_t> bytes, std::uint64_t previous_segments);

}  // namespace qdb
