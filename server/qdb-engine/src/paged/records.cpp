/*
 * Walks the live node ids of a graph in ascending order, one chunk's bitmap at a time. next() has
 * load() build the bitmap when its cursor enters another chunk, then looks for the next set bit.
 * Once a chunk without a stored page runs out, next_candidate() picks where to go on; after a
 * stored one, the chunk right behind it follows. advance_by() and nth() go through next() and so
 * move the same cursor.
 */
#include "paged/records.h"

#include <algorithm>

#include "paged/paged_graph.h"

namespace qdb {

NodeIdScan::NodeIdScan(const PagedGraph& graph, std::uint64_t first, std::uint64_t end)
    : graph_(&graph), next_(first), end_(end) {}

void NodeIdScan::overlay(const NodeChunkStore::Delta& delta, std::uint64_t first) {
  auto mark = [&](std::uint64_t index, const PagedNodeRecord& r) {
    if (r.degrees_only()) return;  // the node is as live as beneath
    const std::uint64_t bit = std::uint64_t{1} << (index % 64);
    // A record that is not live clears the bit, which hides a stored node that the delta has
    // deleted.
    live_[index / 64] = r.live() ? live_[index / 64] | bit : live_[index / 64] & ~bit;
  };
  delta.for_each_in(first, PagedNodeRecord::kPerChunk,
                    [&](std::uint64_t id, const PagedNodeRecord& r) { mark(id - first, r); });
}

void NodeIdScan::load(std::uint64_t chunk) {
  chunk_ = chunk;
  chunk_stored_ = false;
  live_.fill(0);
  const NodeChunkStore& store = graph_->node_records();
  const std::uint64_t first = chunk * PagedNodeRecord::kPerChunk;
  if (const auto id = store.store_id()) {
    auto read = [&]() -> Result<> {
      const auto handle = QDB_TRY(PageStore::locate_page(graph_->view(), *id, chunk));
      // A missing page is no error: chunk_stored_ stays false, which lets next() jump over the
      // gap.
      if (!handle) return {};
      chunk_stored_ = true;
      const auto payload = QDB_TRY(ExtentHeader::parse(*handle));
      records_.resize(PagedNodeRecord::kPerChunk);
      QDB_TRY(Chunk::decode<PagedNodeRecord>(payload, std::span<PagedNodeRecord>(records_)));
      for (std::uint64_t i = 0; i < PagedNodeRecord::kPerChunk; ++i) {
        // The masked flag is shifted as it is, so this relies on kRecordLive being bit 0.
        live_[i / 64] |= static_cast<std::uint64_t>(records_[i].flags & kRecordLive) << (i % 64);
      }
      return {};
    };
    if (auto r = read(); !r) {
      // The read may fail before the page is located, so the flag is set here too; next() then
      // steps to the following chunk instead of searching.
      chunk_stored_ = true;
      // Once per chunk: its stored records are unknown, so none is yielded.
      live_.fill(0);
      graph_->note_scan_error(std::move(r.error()));
    }
  }
  // The frozen delta goes first because the later overlay wins for an id that both hold.
  if (const auto* frozen = store.frozen_delta(); frozen != nullptr && !frozen->empty()) overlay(*frozen, first);
  if (!store.live_delta().empty()) overlay(store.live_delta(), first);
}

std::optional<std::uint64_t> NodeIdScan::next_candidate(std::uint64_t chunk) {
  constexpr std::uint64_t kLastChunk = UINT64_MAX / PagedNodeRecord::kPerChunk;
  // Keeps (chunk + 1) * kPerChunk below from wrapping round to low ids.
  if (chunk >= kLastChunk) return std::nullopt;
  std::optional<std::uint64_t> best;
  const NodeChunkStore& store = graph_->node_records();
  if (const auto id = store.store_id(); id && !walk_failed_) {
    auto r = PageStore::for_each_page(graph_->view(), *id, chunk + 1, [&](std::uint64_t page, const PageHandle&) {
      best = page;
      // Stopping at the first page reported spares a walk over the rest of the store.
      return Result<WalkStep>(WalkStep::Stop);
    });
    if (!r) {
      // Only the delta is left to scan.
      walk_failed_ = true;
      graph_->note_scan_error(std::move(r.error()));
    }
  }
  const std::uint64_t from = (chunk + 1) * PagedNodeRecord::kPerChunk;
  auto consider = [&](const NodeChunkStore::Delta& delta) {
    const auto id = delta.first_at_or_after(from);
    if (id && (!best || *id / PagedNodeRecord::kPerChunk < *best)) best = *id / PagedNodeRecord::kPerChunk;
  };
  if (const auto* frozen = store.frozen_delta()) consider(*frozen);
  consider(store.live_delta());
  return best;
}

std::optional<std::uint64_t> NodeIdScan::next() {
  while (next_ < end_) {
    const std::uint64_t chunk = next_ / PagedNodeRecord::kPerChunk;
    if (chunk_ != chunk) load(chunk);
    const std::uint64_t first = chunk * PagedNodeRecord::kPerChunk;
    std::uint64_t index = next_ - first;
    std::uint64_t word = index / 64;
    // Masks off the ids before the cursor: index 5 drops bits 0 to 4 of word 0.
    std::uint64_t bits = live_[word] & (~std::uint64_t{0} << (index % 64));
    while (bits == 0 && ++word < kWords) bits = live_[word];
    if (bits != 0) {
      const std::uint64_t id = first + word * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits));
      // The bitmap covers the whole chunk, so a set bit can lie past the range.
      if (id >= end_) break;
      next_ = id + 1;  // id < end_, so no overflow
      return id;
    }
    std::uint64_t following = chunk + 1;
    if (!chunk_stored_) {
      const auto candidate = next_candidate(chunk);
      if (!candidate) break;
      following = *candidate;
    }
    // The last chunk's end is 2^64: the range ends with it.
    if (__builtin_mul_overflow(following, PagedNodeRecord::kPerChunk, &next_)) next_ = end_;
  }
  // Pins the cursor at the end, so later calls return nothing without loading a chunk.
  next_ = end_;
  return std::nullopt;
}

std::uint64_t NodeIdScan::advance_by(std::uint64_t n) {
  for (; n > 0; --n) {
    // With two ids left, advance_by(5) fails on its third step, where n is 3, and returns 3.
    if (!next()) return n;
  }
  return 0;
}

std::optional<std::uint64_t> NodeIdScan::nth(std::uint64_t n) {
  if (advance_by(n) != 0) return std::nullopt;
  return next();
}

}  // namespace qdb
