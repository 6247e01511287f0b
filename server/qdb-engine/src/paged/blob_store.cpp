/*
 * Keeps byte strings as runs of fixed-size segments, with edits held in memory until a flush
 * writes them to pages. A lookup tries delta_, then flushing_, then the view's pages, and the
 * first layer that knows the id decides, so a newer removal hides an older blob. For a flush,
 * begin_flush moves delta_ into flushing_, flush_copy hands that snapshot to a second object,
 * write_flush on the copy fills the generation, and end_flush on the live store closes the round.
 * An edit subtracts the bytes of the entry it replaces, so delta_bytes_ stays equal to what delta_
 * holds.
 */
#include "paged/blob_store.h"

#include <algorithm>
#include <map>

#include "util/bytes.h"
#include "paged/segments.h"

namespace qdb {

// With S = kSegmentBytes, a length of S - 8 gives 0 + 1 = 1 segment, S - 7 gives 0 + 2 = 2, and S
// gives 1 + 1 = 2. An empty blob still takes one segment, for its length prefix.
std::uint64_t blob_segments(std::uint64_t length) {
  // ceil((length + 8) / S) without forming length + 8, which may wrap.
  return length / kSegmentBytes + (length % kSegmentBytes + 8 > kSegmentBytes ? 2 : 1);
}

Result<BlobStore> BlobStore::open(const PageView& view) {
  BlobStore s;
  // Without the store, or while it has no pages, ids start at the constructor's 0.
  if (const StoreEntry* e = view.generation->find_store(StoreKind::Blobs, "")) {
    s.store_id_ = e->id;
    if (const auto last = QDB_TRY(PageStore::last_page(view, e->id))) s.next_id_->store(*last + 1);
  }
  return s;
}

std::uint64_t BlobStore::put(std::span<const std::uint8_t> bytes) {
  // Reserves one id per segment: a blob of three segments at id 40 moves the counter to 43.
  // Relaxed order is enough, as the counter only has to hand out ranges that do not overlap.
  const std::uint64_t id = next_id_->fetch_add(blob_segments(bytes.size()), std::memory_order_relaxed);
  std::optional<SlotBytes> entry = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  auto [it, inserted] = delta_.try_emplace(id, entry);
  if (!inserted) {
    delta_bytes_ -= value_bytes(it->second);
    it->second = std::move(entry);
  }
  delta_bytes_ += bytes.size();
  return id;
}

std::optional<std::optional<SlotBytes>> BlobStore::live_entry(std::uint64_t id) const {
  // The outer optional tells whether the delta has an entry, the inner one whether that entry is a
  // blob or a removal. flushing_ is not consulted, since an undo changes only the live delta.
  if (auto it = delta_.find(id); it != delta_.end()) return it->second;
  return std::nullopt;
}

void BlobStore::restore_entry(std::uint64_t id, const std::optional<std::optional<SlotBytes>>& prior) {
  // The present entry goes first, with its bytes; when there was no prior one, the id falls
  // through to flushing_ or the stored pages again.
  if (auto it = delta_.find(id); it != delta_.end()) {
    delta_bytes_ -= value_bytes(it->second);
    delta_.erase(it);
  }
  if (prior) {
    delta_bytes_ += value_bytes(*prior);
    delta_.emplace(id, *prior);
  }
}

void BlobStore::remove(std::uint64_t id) {
  // The removal stays in the delta as a marker: erasing the entry would let a blob in flushing_ or
  // on stored pages show through again.
  auto [it, inserted] = delta_.try_emplace(id, std::nullopt);
  if (!inserted) {
    delta_bytes_ -= value_bytes(it->second);
    it->second = std::nullopt;
  }
}

Result<std::optional<SlotBytes>> BlobStore::read(const PageView& view, std::uint64_t id) const {
  using Out = std::optional<SlotBytes>;
  if (auto it = delta_.find(id); it != delta_.end()) return it->second;
  if (flushing_) {
    if (auto it = flushing_->find(id); it != flushing_->end()) return it->second;
  }
  if (!store_id_) return Out{};
  const std::uint32_t store = *store_id_;
  const auto first = QDB_TRY(PageStore::locate_page(view, store, id));
  if (!first) return Out{};
  const PageHeader head = QDB_TRY(PageHeader::read_fields(first->head()->span()));
  // Only segment 0 starts with the length, so an id inside a blob would have payload bytes read as
  // its length.
  if (head.tag != kBlobHeadTag) return Unexpected(corrupt("blob id {} names the middle of a blob", id));
  if (QDB_TRY(extent_payload_length(*first)) < 8) return Unexpected(corrupt("blob segment is truncated"));
  std::uint8_t prefix[8];
  QDB_TRY(copy_extent_payload(*first, 0, 8, prefix));
  const std::uint64_t length = load_u64(prefix);
  const std::uint64_t k = blob_segments(length);
  if (k > 1) {
    // A stored length names at most the segments the store has: the buffer
    // grows segment by segment and never by what the length claims.
    const std::uint64_t last = QDB_TRY(PageStore::last_page(view, store)).value_or(id);
    // With id 10, last page 11 and k = 3, 1 < 2 holds and segment 2 is reported missing before any
    // further segment is read.
    if (last - id < k - 1) return Unexpected(corrupt("blob {} is missing segment {}", id, last - id + 1));
  }
  auto out = std::make_shared<std::vector<std::uint8_t>>();
  QDB_TRY(append_extent_payload(*first, *out, 8));
  for (std::uint64_t i = 1; i < k; ++i) {
    const auto segment = QDB_TRY(PageStore::locate_page(view, store, id + i));
    if (!segment) return Unexpected(corrupt("blob {} is missing segment {}", id, i));
    QDB_TRY(append_extent_payload(*segment, *out));
    // Stops once the segments exceed the stated length; the size check below then reports the
    // mismatch.
    if (out->size() > length) break;
  }
  if (out->size() != length) return Unexpected(corrupt("blob {} holds {} of its {} bytes", id, out->size(), length));
  return Out(std::move(out));
}

Result<std::shared_ptr<const BlobStore::Delta>> BlobStore::begin_flush() {
  if (flushing_) return Unexpected(query_error("a flush of this store is already running"));
  flushing_ = std::make_shared<const Delta>(std::move(delta_));
  // A moved-from map has no guaranteed content, so the live delta is set to a fresh one.
  delta_ = Delta{};
  flushing_bytes_ = std::exchange(delta_bytes_, 0);
  return flushing_;
}

BlobStore BlobStore::flush_copy() const {
  BlobStore c;
  c.store_id_ = store_id_;
  // The pointer is shared, not the number, so ids taken by either object are seen by both. The
  // copy's own delta starts empty.
  c.next_id_ = next_id_;
  c.flushing_ = flushing_;
  return c;
}

Result<std::uint64_t> BlobStore::write_flush(GenerationBuilder& flush) {
  std::map<std::uint64_t, std::optional<SlotBytes>> entries;
  // The snapshot goes in first so that the copy's own entries replace it where both name an id.
  if (flushing_) entries.insert(flushing_->begin(), flushing_->end());
  for (auto& [id, entry] : delta_) entries[id] = std::move(entry);
  delta_.clear();
  delta_bytes_ = 0;
  if (entries.empty()) return std::uint64_t{0};
  // An id the manifest does not hold counts like no id at all: the store is added and the id
  // replaced.
  if (!store_id_ || !flush.manifest().stores.contains(*store_id_)) {
    store_id_ = QDB_TRY(flush.add_named(StoreKind::Blobs, ""));
  }
  const std::uint32_t store = *store_id_;
  // A store absent from the base generation has no stored blobs, so removals in it need no page
  // changes.
  const bool published = flush.base().find_store(store) != nullptr;
  PageChanges changes;
  std::uint64_t pages = 0;
  std::vector<std::uint8_t> segment;
  for (const auto& [id, entry] : entries) {
    if (entry) {
      const std::vector<std::uint8_t>& bytes = **entry;
      const std::uint64_t k = blob_segments(bytes.size());
      std::uint64_t end;
      if (__builtin_add_overflow(id, k, &end)) return Unexpected(query_error("blob id {} is out of range", id));
      // The stream is the u64 length and the bytes; segment i holds stream
      // bytes [i × S, (i + 1) × S).
      for (std::uint64_t i = 0; i < k; ++i) {
        const std::uint64_t from = i * kSegmentBytes;
        // Offsets count the 8 prefix bytes, hence the - 8 when indexing the blob. For a blob of S
        // bytes, segment 0 takes the prefix and bytes [0, S - 8), and segment 1 takes stream [S, S
        // + 8), which is bytes [S - 8, S).
        const std::uint64_t to = std::min<std::uint64_t>(from + kSegmentBytes, bytes.size() + 8);
        segment.clear();
        if (i == 0) {
          segment.resize(8);
          store_u64(segment.data(), bytes.size());
          segment.insert(segment.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(to - 8));
        } else {
          segment.insert(segment.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from - 8),
                         bytes.begin() + static_cast<std::ptrdiff_t>(to - 8));
        }
        auto run = QDB_TRY(write_extent(store, extent_page_field(id + i), flush.watermark(),
                                        i == 0 ? kBlobHeadTag : std::uint16_t{0}, segment));
        pages += run.size();
        changes[id + i] = std::move(run);
      }
    } else if (published) {
      const auto first = QDB_TRY(PageStore::locate_page(flush.view(), store, id));
      // A blob put and removed before it was ever written has no page to drop.
      if (!first) continue;
      if (QDB_TRY(extent_payload_length(*first)) < 8) return Unexpected(corrupt("blob segment is truncated"));
      std::uint8_t prefix[8];
      QDB_TRY(copy_extent_payload(*first, 0, 8, prefix));
      const std::uint64_t k = blob_segments(load_u64(prefix));
      // Only pages the store has can be removed, whatever the length claims.
      const std::uint64_t last = QDB_TRY(PageStore::last_page(flush.view(), store)).value_or(id);
      for (std::uint64_t i = 0; i < k && id + i <= last; ++i) changes[id + i] = std::nullopt;
    }
  }
  if (!changes.empty()) QDB_TRY(flush.write_store_pages(store, changes));
  return pages;
}

void BlobStore::end_flush(const BlobStore* copy, bool success) {
  if (copy != nullptr && copy->store_id_) store_id_ = copy->store_id_;
  if (!flushing_) return;
  if (!success) {
    // try_emplace leaves newer live entries alone: if the snapshot has 100 bytes under id 5 and id
    // 5 was removed since, the removal stays. The bytes are then recounted, because adding the two
    // totals would count replaced entries too.
    for (const auto& [id, entry] : *flushing_) delta_.try_emplace(id, entry);
    delta_bytes_ = 0;
    for (const auto& [id, entry] : delta_) delta_bytes_ += value_bytes(entry);
  }
  flushing_.reset();
  flushing_bytes_ = 0;
}

}  // namespace qdb
