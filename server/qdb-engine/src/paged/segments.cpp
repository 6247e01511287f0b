/*
 * Cuts one byte stream into extents at logical pages 0, 1, 2 and so on when writing, and joins
 * their payloads back in that order when reading, where a gap in the numbering is an error.
 */
#include "paged/segments.h"

#include <algorithm>

namespace qdb {

Result<WalkStep> SegmentCollector::operator()(std::uint64_t page, const PageHandle& handle) {
  if (page != next_segment) return Unexpected(corrupt("store {} is missing segment {}", store_id, next_segment));
  const auto payload = QDB_TRY(ExtentHeader::parse(handle));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  ++next_segment;
  return WalkStep::Continue;
}

Result<SegmentCollector> read_store_segments(const PageView& view, std::uint32_t store) {
  SegmentCollector c;
  c.store_id = store;
  QDB_TRY(PageStore::for_each_page(view, store, 0, [&](std::uint64_t page, const PageHandle& h) { return c(page, h); }));
  return c;
}

Result<SegmentWrite> write_store_segments(GenerationBuilder& flush, std::uint32_t store,
                                          std::span<const std::uint8_t> bytes, std::uint64_t previous_segments) {
  SegmentWrite out;
  PageChanges changes;
  // 10,000,000 bytes give segments of 8,315,044 and 1,684,956 bytes.
  for (std::uint64_t at = 0; at < bytes.size(); at += kSegmentBytes) {
    const std::uint64_t take = std::min<std::uint64_t>(kSegmentBytes, bytes.size() - at);
    auto pages = QDB_TRY(write_extent(store, extent_page_field(out.segments), flush.watermark(), 0,
                                      bytes.subspan(at, take)));
    out.pages += pages.size();
    changes[out.segments++] = std::move(pages);
  }
  // Going from 3 segments to 1 marks pages 1 and 2 for removal; left in place, they would be
  // joined onto the next read.
  for (std::uint64_t k = out.segments; k < previous_segments; ++k) changes[k] = std::nullopt;
  if (!changes.empty()) QDB_TRY(flush.write_store_pages(store, changes));
  return out;
}

}  // namespace qdb
