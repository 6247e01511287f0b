/*
 * Keeps sparse slots in 64-slot chunks and lays in-memory changes over the stored ones. put fills
 * the delta; begin_flush moves it into a shared snapshot, flush_copy carries that snapshot to
 * write_flush, and end_flush drops it or merges it back. Reads ask the delta first, then the
 * snapshot, then the chunk in the given view, so a change stays visible while a flush runs. A
 * pending entry without bytes is a cleared slot and hides the stored content, which is why it is
 * kept and not just erased.
 */
#include "paged/slot_table.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "util/bytes.h"

namespace qdb {
namespace {

// Offsets are u32 and the last one equals the chunk's total, so a larger total could not be
// written down.
constexpr std::uint64_t kMaxSlotChunkData = 4294967295ULL;

// The range [begin, end) of slot i in a chunk payload, after checking it in
// 64 bits against the payload, so no offset pair can wrap. The caller has
// checked that the payload holds the offset table.
struct SlotRange {
  std::uint64_t begin, end;
};
// Slot i lies between offsets i and i + 1, which is why 64 slots need 65 offsets. With offsets 3
// and 8 the slot is payload bytes 263 to 267; equal offsets mean an empty slot.
Result<SlotRange> slot_range(std::span<const std::uint8_t> offsets, std::uint64_t payload_size, std::uint64_t i,
                             const char* invalid) {
  const std::uint64_t lo = load_u32(offsets.data() + 4 * i);
  const std::uint64_t hi = load_u32(offsets.data() + 4 * i + 4);
  if (hi < lo || kSlotChunkHeader + hi > payload_size) return Unexpected(EngineError::corrupt(invalid));
  return SlotRange{kSlotChunkHeader + lo, kSlotChunkHeader + hi};
}

// The last chunk that fits is 2^58 - 1; 2^58 times 64 is 2^64, which would wrap to slot 0.
Result<std::uint64_t> first_slot(std::uint64_t chunk) {
  std::uint64_t s;
  if (__builtin_mul_overflow(chunk, kSlotsPerChunk, &s)) {
    return Unexpected(corrupt("slot table chunk {} lies past the last slot", chunk));
  }
  return s;
}

std::vector<std::uint64_t> as_words(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint64_t> out;
  out.reserve(bytes.size() / 8);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) out.push_back(load_u64(bytes.data() + i));
  return out;
}

}  // namespace

// A rough memory cost per entry: 10 bytes count as 42, a cleared slot as 16. put and end_flush
// must both use it, or delta_bytes_ would drift.
std::uint64_t SlotTable::estimate(const std::optional<SlotBytes>& entry) { return entry ? (*entry)->size() + 32 : 16; }

std::pair<SlotTable, bool> SlotTable::open(const PageView& view, std::string_view name) {
  SlotTable t{std::string(name)};
  const StoreEntry* e = view.generation->find_store(StoreKind::Column, name);
  if (e != nullptr) t.store_id_ = e->id;
  return {std::move(t), e != nullptr};
}

void SlotTable::put(std::uint64_t slot, std::span<const std::uint8_t> bytes) {
  std::optional<SlotBytes> entry;
  if (!bytes.empty()) entry = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  // try_emplace copies the entry, so it is still whole for the replacement below, where the old
  // entry's cost comes off before it is overwritten.
  auto [it, inserted] = delta_.try_emplace(slot, entry);
  if (!inserted) {
    delta_bytes_ -= estimate(it->second);
    it->second = std::move(entry);
  }
  delta_bytes_ += estimate(it->second);
}

// The outer optional says whether the slot has a pending change, the inner one whether that change
// holds bytes. read must tell the two apart: no change sends it to the store, a cleared slot ends
// the search.
std::optional<std::optional<SlotBytes>> SlotTable::lookup(std::uint64_t slot) const {
  if (auto it = delta_.find(slot); it != delta_.end()) return it->second;
  if (flushing_) {
    if (auto it = flushing_->find(slot); it != flushing_->end()) return it->second;
  }
  return std::nullopt;
}

Result<std::optional<std::vector<std::uint8_t>>> SlotTable::read(const PageView& view, std::uint64_t slot) const {
  using Out = std::optional<std::vector<std::uint8_t>>;
  if (const auto pending = lookup(slot)) {
    if (!*pending) return Out{};
    return Out(std::vector<std::uint8_t>((**pending)->begin(), (**pending)->end()));
  }
  if (!store_id_) return Out{};
  const std::uint64_t chunk = slot / kSlotsPerChunk;
  const std::uint64_t i = slot % kSlotsPerChunk;
  // If pinned_pages answers for this store, the slot is cut out of the whole located payload;
  // otherwise just the offsets and the slot's range are read from the extent.
  if (view.generation->pinned_pages(*store_id_) != nullptr) {
    const auto handle = QDB_TRY(PageStore::locate_page(view, *store_id_, chunk));
    if (!handle) return Out{};
    const auto payload = QDB_TRY(ExtentHeader::parse(*handle));
    if (payload.size() < kSlotChunkHeader) return Unexpected(EngineError::corrupt("chunk is truncated"));
    const SlotRange r = QDB_TRY(slot_range(payload, payload.size(), i, "chunk offsets are invalid"));
    if (r.begin == r.end) return Out{};
    return Out(std::vector<std::uint8_t>(payload.begin() + r.begin, payload.begin() + r.end));
  }
  const auto extent = QDB_TRY(read_extent(view, *store_id_, chunk));
  if (!extent) return Out{};
  if (extent->length < kSlotChunkHeader) return Unexpected(EngineError::corrupt("chunk is truncated"));
  std::uint8_t offsets[8];
  // Slot 200 is in chunk 3 at i = 8, so bytes 32 to 39 are fetched. They start with the slot's own
  // offset, hence index 0 in the slot_range call.
  QDB_TRY(copy_extent_range(*extent, 4 * i, 4 * i + 8, offsets));
  const SlotRange r = QDB_TRY(slot_range(offsets, extent->length, 0, "chunk offsets are invalid"));
  if (r.begin == r.end) return Out{};
  const ExtentBytes bytes = QDB_TRY(read_extent_bytes(*extent, r.begin, r.end));
  return Out(std::vector<std::uint8_t>(bytes.bytes().begin(), bytes.bytes().end()));
}

Result<std::optional<std::vector<std::uint64_t>>> SlotTable::read_entry(const PageView& view,
                                                                        std::uint64_t slot) const {
  const auto bytes = QDB_TRY(read(view, slot));
  if (!bytes) return std::optional<std::vector<std::uint64_t>>{};
  return std::optional<std::vector<std::uint64_t>>(as_words(*bytes));
}

Result<> SlotTable::for_each(const PageView& view, const Visitor& visitor) const {
  std::map<std::uint64_t, std::optional<SlotBytes>> pending;
  if (flushing_) pending.insert(flushing_->begin(), flushing_->end());
  // The delta is laid over the snapshot because its entries are newer.
  for (const auto& [slot, entry] : delta_) pending[slot] = entry;
  auto next = pending.begin();
  bool stopped = false;
  // Hands over a pending entry; false when the visitor stopped.
  auto emit = [&](std::uint64_t slot, const std::optional<SlotBytes>& entry) {
    if (!entry) return true;
    stopped = !visitor(slot, **entry);
    return !stopped;
  };
  if (store_id_) {
    QDB_TRY(PageStore::for_each_page(
        view, *store_id_, 0, [&](std::uint64_t chunk, const PageHandle& handle) -> Result<WalkStep> {
          const std::uint64_t first = QDB_TRY(first_slot(chunk));
          // Pending slots below this chunk belong to chunks that are not stored. If chunk 5 is
          // being visited, first is 320 and the pending slots up to 319 go out now.
          for (; next != pending.end() && next->first < first; ++next) {
            if (!emit(next->first, next->second)) return WalkStep::Stop;
          }
          const auto payload = QDB_TRY(ExtentHeader::parse(handle));
          if (payload.size() < kSlotChunkHeader) return Unexpected(EngineError::corrupt("slot table chunk is truncated"));
          for (std::uint64_t i = 0; i < kSlotsPerChunk; ++i) {
            // The pending entry replaces the stored slot even when it is a clear, so the stored
            // bytes are skipped either way.
            if (next != pending.end() && next->first == first + i) {
              const bool go_on = emit(next->first, next->second);
              ++next;
              if (!go_on) return WalkStep::Stop;
              continue;
            }
            const SlotRange r =
                QDB_TRY(slot_range(payload, payload.size(), i, "slot table chunk offsets are invalid"));
            if (r.begin == r.end) continue;
            if (!visitor(first + i, payload.subspan(r.begin, r.end - r.begin))) {
              stopped = true;
              return WalkStep::Stop;
            }
          }
          return WalkStep::Continue;
        }));
  }
  // A stop inside the walk also ends it without an error, so the flag is needed to keep the
  // remaining pending entries from the visitor.
  if (stopped) return {};
  for (; next != pending.end(); ++next) {
    if (!emit(next->first, next->second)) return {};
  }
  return {};
}

Result<> SlotTable::begin_flush() {
  if (flushing_) return Unexpected(query_error("a flush of this store is already running"));
  flushing_ = std::make_shared<const Delta>(std::move(delta_));
  delta_ = Delta{};
  flushing_bytes_ = std::exchange(delta_bytes_, 0);
  return {};
}

SlotTable SlotTable::flush_copy() const {
  SlotTable c{name_};
  c.store_id_ = store_id_;
  c.flushing_ = flushing_;
  return c;
}

// A changed slot means its whole chunk is rewritten, with the untouched slots carried over from
// the stored payload.
Result<std::uint64_t> SlotTable::write_flush(GenerationBuilder& flush) {
  if (!flushing_ || flushing_->empty()) return std::uint64_t{0};
  // end_flush takes over the copy's id even after a failure, so an id alone does not prove that
  // this manifest has the store.
  if (!store_id_ || !flush.manifest().stores.contains(*store_id_)) {
    store_id_ = QDB_TRY(flush.add_named(StoreKind::Column, name_));
  }
  const std::uint32_t store = *store_id_;
  std::set<std::uint64_t> chunks;
  for (const auto& [slot, entry] : *flushing_) chunks.insert(slot / kSlotsPerChunk);
  PageChanges changes;
  std::uint64_t pages = 0;
  for (const std::uint64_t chunk : chunks) {
    const std::uint64_t first = chunk * kSlotsPerChunk;  // below 2^64: it came from a slot
    std::span<const std::uint8_t> old;
    const auto handle = QDB_TRY(PageStore::locate_page(flush.view(), store, chunk));
    if (handle) {
      old = QDB_TRY(ExtentHeader::parse(*handle));
      if (old.size() < kSlotChunkHeader) return Unexpected(EngineError::corrupt("slot table chunk is truncated"));
    }
    // Each slot's new bytes, and their total, before anything is copied.
    std::array<std::span<const std::uint8_t>, kSlotsPerChunk> parts{};
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < kSlotsPerChunk; ++i) {
      if (auto it = flushing_->find(first + i); it != flushing_->end()) {
        if (it->second) parts[i] = **it->second;
      } else if (!old.empty()) {
        const SlotRange r = QDB_TRY(slot_range(old, old.size(), i, "slot table chunk offsets are invalid"));
        parts[i] = old.subspan(r.begin, r.end - r.begin);
      }
      total += parts[i].size();
    }
    if (total > kMaxSlotChunkData) return Unexpected(query_error("a slot table chunk exceeds 4 GiB"));
    std::vector<std::uint8_t> payload(kSlotChunkHeader);
    payload.reserve(kSlotChunkHeader + total);
    std::uint16_t count = 0;
    for (std::uint64_t i = 0; i < kSlotsPerChunk; ++i) {
      // The offset is taken before the slot's bytes are appended. Lengths 3, 0 and 5 give offsets
      // 0, 3, 3 and then 8.
      store_u32(payload.data() + 4 * i, static_cast<std::uint32_t>(payload.size() - kSlotChunkHeader));
      payload.insert(payload.end(), parts[i].begin(), parts[i].end());
      count += parts[i].empty() ? 0 : 1;
    }
    store_u32(payload.data() + 4 * kSlotsPerChunk, static_cast<std::uint32_t>(total));
    if (count == 0) {
      changes[chunk] = std::nullopt;
      continue;
    }
    auto run = QDB_TRY(write_extent(store, extent_page_field(chunk), flush.watermark(), count, payload));
    pages += run.size();
    changes[chunk] = std::move(run);
  }
  QDB_TRY(flush.write_store_pages(store, changes));
  return pages;
}

void SlotTable::end_flush(const SlotTable* copy, bool success) {
  if (copy != nullptr && copy->store_id_) store_id_ = copy->store_id_;
  if (!flushing_) return;
  if (!success) {
    // A slot put again during the flush keeps its newer entry, as try_emplace does not overwrite.
    // The byte count is then summed afresh, since the discarded snapshot entries must not count.
    for (const auto& [slot, entry] : *flushing_) delta_.try_emplace(slot, entry);
    delta_bytes_ = 0;
    for (const auto& [slot, entry] : delta_) delta_bytes_ += estimate(entry);
  }
  flushing_.reset();
  flushing_bytes_ = 0;
}

// Stores are kept by id, not by name: a fresh table that shares a retired name has no id yet, so
// the old store is dropped first and write_flush then adds a new one.
Result<std::uint64_t> ColumnFlushParticipant::write(GenerationBuilder& flush) {
  if (retire) {
    std::set<std::uint32_t> kept;
    for (const SlotTable& t : tables) {
      if (t.store_id()) kept.insert(*t.store_id());
    }
    std::vector<std::uint32_t> doomed;
    for (const auto& [id, s] : flush.base().manifest.stores) {
      if (s.kind != StoreKind::Column || kept.contains(id)) continue;
      if (std::find(retire->begin(), retire->end(), s.name) != retire->end()) doomed.push_back(id);
    }
    for (const std::uint32_t id : doomed) QDB_TRY(flush.drop_store(id));
  }
  std::uint64_t pages = 0;
  for (SlotTable& t : tables) pages += QDB_TRY(t.write_flush(flush));
  return pages;
}

}  // namespace qdb
