// blob_store.h: the blob store of a paged graph, byte strings of any length
// (property values too large for a property record) in the unnamed Blobs
// store. A blob of L bytes is the stream u64 L | the L bytes, cut into
// k = ceil((L + 8) / 8,315,044) segments, each one extent on consecutive
// logical pages from the blob's id; segment 0 carries tag 1 in its head, the
// others tag 0. Ids advance by k, so blobs never share a page.
//
// New and removed blobs collect in a delta that readers see at once; a flush
// freezes it (begin_flush), writes it from a flush_copy while the live store
// takes more, and end_flush drops it or gives it back under newer entries.
// `next_id` is one atomic counter shared with every flush copy, so blobs the
// flush itself creates never take a live blob's id. The owner serialises put,
// remove, begin_flush and end_flush against readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "paged/files.h"
#include "paged/slot_table.h"

namespace qdb {

inline constexpr std::uint16_t kBlobHeadTag = 1;

class BlobStore {
 public:
  // Per blob id: the new blob, or none for a removal.
  using Delta = std::unordered_map<std::uint64_t, std::optional<SlotBytes>>;

  // Over the view's unnamed Blobs store; the next id is one past its last page.
  static Result<BlobStore> open(const PageView& view);

  std::optional<std::uint32_t> store_id() const { return store_id_; }
  std::uint64_t next_id() const { return next_id_->load(std::memory_order_relaxed); }
  std::uint64_t delta_bytes() const { return delta_bytes_; }
  std::uint64_t flushing_bytes() const { return flushing_bytes_; }

  // Stores a new blob and returns its id.
  std::uint64_t put(std::span<const std::uint8_t> bytes);
  void remove(std::uint64_t id);
  // The live delta's entry of an id (a blob, or a removal), none without one;
  // for a writer that may have to undo a put or a remove.
  std::optional<std::optional<SlotBytes>> live_entry(std::uint64_t id) const;
  // Puts back what live_entry returned.
  void restore_entry(std::uint64_t id, const std::optional<std::optional<SlotBytes>>& prior);
  // The blob's bytes, or none when no blob has this id.
  Result<std::optional<SlotBytes>> read(const PageView& view, std::uint64_t id) const;

  // Freezes the delta; Query error while a flush runs. Returns the snapshot.
  Result<std::shared_ptr<const Delta>> begin_flush();
  BlobStore flush_copy() const;
  // On a flush copy: writes the snapshot with the copy's own new blobs over
  // it (creating the store when there is none) and returns the pages written.
  Result<std::uint64_t> write_flush(GenerationBuilder& flush);
  void end_flush(const BlobStore* copy, bool success);

 private:
  BlobStore() : next_id_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
  static std::uint64_t value_bytes(const std::optional<SlotBytes>& entry) { return entry ? (*entry)->size() : 0; }

  std::optional<std::uint32_t> store_id_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_id_;
  Delta delta_;
  std::shared_ptr<const Delta> flushing_;
  std::uint64_t delta_bytes_ = 0;
  std::uint64_t flushing_bytes_ = 0;
};

// The number of segments of a blob of `length` bytes.
std::uint64_t blob_segments(std::uint64_t length);

}  // namespace qdb
