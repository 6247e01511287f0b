// records.h: the node id scan of a paged graph, the storage layer's iterator
// over the live node ids in [first, end). It works a chunk at a time: the
// chunk's records are decoded once into a live-id bitmap, then the records of
// the delta (live over frozen) are laid over it. A chunk that cannot be read
// is offered to the graph's scan-error slot once and its stored records are
// passed over; ids that the delta holds there are still decided by the delta.
//
// A scan reads the graph it was made from, which must neither change nor go
// away while the scan is used (the storage layer's shared lock); one thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "paged/record_chunks.h"

namespace qdb {

class PagedGraph;

class NodeIdScan {
 public:
  NodeIdScan(const PagedGraph& graph, std::uint64_t first, std::uint64_t end);

  std::optional<std::uint64_t> next();
  // (lower bound, upper bound) of the ids still to come.
  std::pair<std::uint64_t, std::uint64_t> size_hint() const { return {0, next_ < end_ ? end_ - next_ : 0}; }
  // Skips n live ids; returns how many were left to skip when the range ended.
  std::uint64_t advance_by(std::uint64_t n);
  std::optional<std::uint64_t> nth(std::uint64_t n);

 private:
  static constexpr std::uint64_t kWords = PagedNodeRecord::kPerChunk / 64;
  void load(std::uint64_t chunk);
  void overlay(const NodeChunkStore::Delta& delta, std::uint64_t first);
  // After a chunk the store does not hold: the next chunk that the store
  // holds or the delta touches, so that a scan over a wide range of ids
  // does not visit every empty chunk.
  std::optional<std::uint64_t> next_candidate(std::uint64_t chunk);

  const PagedGraph* graph_;
  std::uint64_t next_;
  std::uint64_t end_;
  std::optional<std::uint64_t> chunk_;  // the chunk whose ids `live_` holds
  bool chunk_stored_ = false;           // whether the store holds it
  bool walk_failed_ = false;            // the store's pages can no longer be walked
  std::array<std::uint64_t, kWords> live_{};
  std::vector<PagedNodeRecord> records_;
};

}  // namespace qdb
