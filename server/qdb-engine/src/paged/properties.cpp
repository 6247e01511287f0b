#include "paged/properties.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <utility>

#include "paged/page_tree.h"
#include "paged/varint.h"
#include "util/bytes.h"
#include "util/function_ref.h"
#include "util/hash.h"
#include "storage/codec.h"
#include "storage/value_codec.h"
#include "util/thread_owned.h"

namespace qdb {

PropertyRecords PropertyRecords::open(const PageView& view, EntityKind kind) {
  PropertyRecords r;
  r.kind_ = kind;
  const std::string_view name = kind == EntityKind::Node ? kNodePropertiesStore : kRelPropertiesStore;
  if (const StoreEntry* e = view.generation->find_store(StoreKind::Properties, name)) {
    r.store_id_ = e->id;
    r.stored_bound_ = UINT64_MAX;
  }
  return r;
}

PendingSet PropertyRecords::find(std::uint64_t id) const {
  // A map stands over a fresh set of the same entity; the live delta over
  // the frozen one.
  if (live_ids_.holds(id)) {
    if (auto it = live_.find(id); it != live_.end()) return PendingSet(it->second);
  }
  if (const FreshProperties::Entry* e = fresh_.find(id)) return PendingSet(fresh_.slots_of(*e));
  if (frozen_ && frozen_ids_.holds(id)) {
    if (auto it = frozen_->find(id); it != frozen_->end()) return PendingSet(it->second);
  }
  if (frozen_fresh_) {
    if (const FreshProperties::Entry* e = frozen_fresh_->find(id)) return PendingSet(frozen_fresh_->slots_of(*e));
  }
  return PendingSet();
}

namespace {

// Hands a cached page to `read` where it lies (PageCache::peek) when it
// carries the checksum; false when it is not cached or carries another.
bool peek_page(const PageView& view, PageLoc loc, std::uint64_t checksum, FunctionRef<void(const PageBuf&)> read) {
  bool carries = false;
  view.cache->peek({loc.pack, loc.page, view.cache_id}, [&](const PageBuf& page) {
    carries = stored_checksum(page) == checksum;
    if (carries) read(page);
  });
  return carries;
}

enum class PeekedRecord : std::uint8_t { Unread, Absent, Copied };

// A short record of an unpinned chunk, copied from the cached pages where
// they lie: its two offsets from the head, its bytes from the page they are
// on. Taking no hold on a page spares two reference counts per page, which
// every thread reading the chunk would write. Unread when the chunk's pages
// are not cached, the record is long or spans pages, or the pages disagree
// with what names them: the full read then reads them and reports that.
Result<PeekedRecord> peek_record(const PageView& view, std::uint32_t store, std::uint64_t chunk, std::uint64_t index,
                                 std::span<std::uint8_t> scratch, std::optional<StoredPropertyRecord>& out) {
  if (scratch.empty()) return PeekedRecord::Unread;
  const StoreEntry* entry = view.generation->find_store(store);
  if (entry == nullptr) return PeekedRecord::Absent;
  const auto ref = QDB_TRY(PageTree::lookup(view, cache_class_of(entry->kind), entry->root, entry->levels, chunk));
  if (!ref) return PeekedRecord::Absent;
  const std::uint64_t n = ref->extra_pages;
  if (n > kMostContinuations) return PeekedRecord::Unread;
  std::uint64_t size = 0;
  std::uint64_t page = 0;  // the continuation the record lies on; 0 when copied or none
  std::uint64_t at = 0;
  std::uint64_t checksum = 0;
  PeekedRecord peeked = PeekedRecord::Unread;
  peek_page(view, ref->loc, ref->checksum, [&](const PageBuf& head) {
    const std::uint64_t length = load_u32(head.data() + kExtentLengthAt);
    if (extent_continuations(length) != n || length == 0) return;
    const std::uint8_t* payload = head.data() + kExtentChecksumsAt + 8 * n;
    const PropertyChunkTable t = PropertyChunkTable::of(payload[0]);
    if (length < t.size) return;
    if (extent_byte_at(length, n, t.offset_at(index + 2) - 1).first != 0) return;
    const std::uint64_t a = t.load(payload + t.offset_at(index));
    const std::uint64_t b = t.load(payload + t.offset_at(index + 1));
    if (a > b || b > length - t.size) return;
    if (a == b) {
      peeked = PeekedRecord::Absent;
      return;
    }
    size = b - a;
    if (size > scratch.size()) return;
    const auto [first, first_at] = extent_byte_at(length, n, t.size + a);
    if (extent_byte_at(length, n, t.size + b - 1).first != first) return;
    if (first == 0) {
      std::memcpy(scratch.data(), head.data() + first_at, size);
      peeked = PeekedRecord::Copied;
      return;
    }
    page = first;
    at = first_at;
    checksum = load_u64(head.data() + kExtentChecksumsAt + 8 * (first - 1));
  });
  if (page != 0 && ref->loc.page + page <= UINT32_MAX) {
    const PageLoc loc{ref->loc.pack, static_cast<std::uint32_t>(ref->loc.page + page)};
    peek_page(view, loc, checksum, [&](const PageBuf& p) {
      std::memcpy(scratch.data(), p.data() + at, size);
      peeked = PeekedRecord::Copied;
    });
  }
  if (peeked == PeekedRecord::Copied) out.emplace(StoredPropertyRecord::Borrowed{}, scratch.first(size));
  return peeked;
}

}  // namespace

Result<bool> PropertyRecords::locate(const PageView& view, const BlobStore& blobs, std::uint64_t id,
                                     std::optional<StoredPropertyRecord>& out, std::span<std::uint8_t> scratch) const {
  out.reset();
  // An entity created since the store was last written has no record.
  if (!store_id_ || id >= stored_bound_) return false;
  const std::uint64_t chunk = id / kPropertyChunkEntities;
  const std::uint64_t index = id % kPropertyChunkEntities;
  const bool pinned = view.generation->pinned_pages(*store_id_) != nullptr;
  auto handle = pinned ? QDB_TRY(PageStore::locate_page(view, *store_id_, chunk))
                       : QDB_TRY(PageStore::recent_page(view, *store_id_, chunk));
  if (pinned && !handle) return false;
  if (handle) {
    const auto payload = QDB_TRY(ExtentHeader::parse(*handle));
    const auto record = QDB_TRY(property_chunk_record(payload, index));
    if (record.empty()) return false;
    out.emplace(std::move(*handle), record);
  } else if (const PeekedRecord peeked = QDB_TRY(peek_record(view, *store_id_, chunk, index, scratch, out));
             peeked != PeekedRecord::Unread) {
    if (peeked == PeekedRecord::Absent) return false;
  } else {
    // Only the record's two offsets and its bytes are read, not the chunk.
    auto extent = QDB_TRY(read_extent(view, *store_id_, chunk));
    if (!extent) return false;
    if (extent->length == 0) return Unexpected(EngineError::corrupt("chunk is truncated"));
    std::uint8_t form = 0;
    QDB_TRY(copy_extent_range(*extent, 0, 1, &form));
    const PropertyChunkTable t = PropertyChunkTable::of(form);
    if (extent->length < t.size) return Unexpected(EngineError::corrupt("chunk is truncated"));
    std::uint8_t offsets[8];
    QDB_TRY(copy_extent_range(*extent, t.offset_at(index), t.offset_at(index + 2), offsets));
    const std::uint64_t start = t.load(offsets);
    const std::uint64_t end = t.load(offsets + t.width);
    if (start > end || end > extent->length - t.size) {
      return Unexpected(EngineError::corrupt("chunk offsets are invalid"));
    }
    if (start == end) return false;
    out.emplace(QDB_TRY(read_extent_bytes(std::move(*extent), t.size + start, t.size + end)));
  }
  const auto spilled = QDB_TRY(read_spill_reference(out->bytes()));
  if (!spilled) return true;
  auto blob = QDB_TRY(blobs.read(view, *spilled));
  if (!blob) return Unexpected(corrupt("property record names missing blob {}", *spilled));
  out.emplace(std::move(*blob));
  return !out->bytes().empty();
}

Result<PropertyMap*> PropertyRecords::materialise(const PageView& view, const SetTable& shapes, const BlobStore& blobs,
                                                  std::uint64_t id, DeltaJournal* journal) {
  if (auto it = live_.find(id); it != live_.end()) return &it->second;
  PropertyMap map;
  const FreshProperties* sets = &fresh_;
  const FreshProperties::Entry* set = fresh_.find(id);
  if (set == nullptr && frozen_fresh_) {
    sets = frozen_fresh_.get();
    set = sets->find(id);
  }
  if (frozen_ && frozen_->contains(id)) {
    map = frozen_->at(id);  // the running flush keeps its own copy
  } else if (set != nullptr) {
    // Copied, not taken: the map stands over the set, and an undone map
    // leaves the set in force again.
    for (const auto& [key, slot] : sets->slots_of(*set)) map.emplace_hint(map.end(), key, slot);
  } else if (id < stored_bound_) {
    RecordScratch scratch;
    std::optional<StoredPropertyRecord> record;
    if (QDB_TRY(locate(view, blobs, id, record, scratch))) {
      map = QDB_TRY(parse_property_record(shapes, record->bytes()));
    }
  }
  if (journal != nullptr) journal->record(DeltaJournal::MapCreated{kind_, id});
  live_ids_.widen(id);
  return &live_.emplace(id, std::move(map)).first->second;
}

namespace {

// Scalars and strings well short of the limit encode inline whatever their
// bytes (a tag, a length of at most ten bytes, the text): measuring them by
// encoding would cost a pass over every value set.
bool surely_inline(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Float: return true;
    case Value::Kind::String: return v.as_string().size() + 11 <= kMaxInlineValue;
    default: return false;
  }
}

void drop_blob(BlobStore& blobs, const PropertySlot& slot, DeltaJournal* journal) {
  const BlobRef* b = std::get_if<BlobRef>(&slot);
  if (b == nullptr) return;
  if (journal != nullptr) journal->record(DeltaJournal::BlobChanged{b->id, blobs.live_entry(b->id)});
  blobs.remove(b->id);
}

}  // namespace

Result<> PropertyRecords::set(const PageView& view, const SetTable& shapes, BlobStore& blobs, std::uint64_t id,
                              std::uint32_t key, const Value& value, DeltaJournal* journal) {
  if (set_fresh(blobs, id, key, value, journal)) return {};
  PropertyMap& map = *QDB_TRY(materialise(view, shapes, blobs, id, journal));
  set_in(map, blobs, id, key, value, journal);
  return {};
}

Result<> PropertyRecords::set_all(const PageView& view, const SetTable& shapes, BlobStore& blobs, std::uint64_t id,
                                  std::span<const std::pair<std::uint32_t, Value>> values, DeltaJournal* journal) {
  PropertyMap& map = *QDB_TRY(materialise(view, shapes, blobs, id, journal));
  for (const auto& [key, value] : values) set_in(map, blobs, id, key, value, journal);
  return {};
}

bool PropertyRecords::fresh_eligible(std::uint64_t id) const {
  // Past the stored records, every map and every set: the entity has no
  // properties anywhere.
  const auto past = [&](const IdRange& r) { return r.lo > r.hi || id > r.hi; };
  if (id < stored_bound_ || stored_bound_ == UINT64_MAX || !past(live_ids_) || (frozen_ && !past(frozen_ids_))) {
    return false;
  }
  if (!fresh_.empty() && id <= fresh_.entries.back().id) return false;
  return !(frozen_fresh_ && !frozen_fresh_->empty() && id <= frozen_fresh_->entries.back().id);
}

bool PropertyRecords::set_fresh(BlobStore& blobs, std::uint64_t id, std::uint32_t key, const Value& value,
                                DeltaJournal* journal) {
  const bool last = !fresh_.empty() && fresh_.entries.back().id == id && !(live_ids_.holds(id) && live_.contains(id));
  if (!last && !fresh_eligible(id)) return false;
  std::vector<std::vector<FreshProperties::Slot>>& blocks = fresh_.blocks;
  if (!last && (blocks.size() >= UINT32_MAX || (!blocks.empty() && blocks.back().size() >= UINT32_MAX))) return false;
  // A roll-back may leave a newer block after the last entity's.
  const bool room = !blocks.empty() && blocks.back().size() < blocks.back().capacity() &&
                    (!last || fresh_.entries.back().block + 1 == blocks.size());
  if (!room) {
    // The entity's slots stay side by side: the last one's move with it.
    std::vector<FreshProperties::Slot> next;
    next.reserve(FreshProperties::kBlockSlots);
    if (last) {
      FreshProperties::Entry& e = fresh_.entries.back();
      std::vector<FreshProperties::Slot>& from = blocks[e.block];
      next.reserve(std::max<std::size_t>(FreshProperties::kBlockSlots, 2 * (e.end - e.begin) + 1));
      std::move(from.begin() + e.begin, from.end(), std::back_inserter(next));
      from.erase(from.begin() + e.begin, from.end());
      e = FreshProperties::Entry{id, static_cast<std::uint32_t>(blocks.size()), 0,
                                 static_cast<std::uint32_t>(next.size())};
    }
    blocks.push_back(std::move(next));
  }
  std::vector<FreshProperties::Slot>& slots = blocks.back();
  if (!last) {
    fresh_.entries.push_back(FreshProperties::Entry{id, static_cast<std::uint32_t>(blocks.size() - 1),
                                                    static_cast<std::uint32_t>(slots.size()),
                                                    static_cast<std::uint32_t>(slots.size())});
  }
  FreshProperties::Entry& e = fresh_.entries.back();
  const auto begin = slots.begin() + e.begin;
  auto at = slots.end();
  if (slots.size() > e.begin && slots.back().first >= key) {
    at = std::partition_point(begin, slots.end(), [&](const auto& s) { return s.first < key; });
  }
  std::optional<PropertySlot> prior;
  if (at != slots.end() && at->first == key) prior = at->second;
  if (journal != nullptr) journal->record(DeltaJournal::FreshKeySet{kind_, id, key, prior, !last});
  if (prior) {
    drop_blob(blobs, *prior, journal);
    at->second = make_slot(blobs, value, journal);
  } else {
    slots.emplace(at, key, make_slot(blobs, value, journal));
    ++e.end;
  }
  return true;
}

void PropertyRecords::undo_fresh_key(std::uint64_t id, std::uint32_t key, const std::optional<PropertySlot>& prior,
                                     bool entered) {
  if (fresh_.empty() || fresh_.entries.back().id != id) return;
  FreshProperties::Entry& e = fresh_.entries.back();
  std::vector<FreshProperties::Slot>& slots = fresh_.blocks[e.block];
  const auto at = std::partition_point(slots.begin() + e.begin, slots.begin() + e.end,
                                       [&](const auto& s) { return s.first < key; });
  if (at != slots.begin() + e.end && at->first == key) {
    if (prior) {
      at->second = *prior;
    } else {
      slots.erase(at);
      --e.end;
    }
  }
  if (entered) fresh_.entries.pop_back();
}

bool PropertyRecords::add_fresh(BlobStore& blobs, std::uint64_t id, std::span<std::pair<std::uint32_t, Value>> values) {
  if (!fresh_eligible(id)) return false;
  // The entity's slots go into one block, with room reserved for them all.
  std::vector<std::vector<FreshProperties::Slot>>& blocks = fresh_.blocks;
  if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < values.size()) {
    if (blocks.size() >= UINT32_MAX || values.size() >= UINT32_MAX) return false;
    blocks.emplace_back().reserve(std::max(FreshProperties::kBlockSlots, values.size()));
  }
  auto& slots = blocks.back();
  const std::size_t begin = slots.size();
  for (auto& [key, value] : values) {
    // A dump gives each key once, in ascending order; anything else is
    // sorted in, the later value of a key winning as set_in's does.
    auto at = slots.end();
    if (slots.size() > begin && slots.back().first >= key) {
      at = std::partition_point(slots.begin() + static_cast<std::ptrdiff_t>(begin), slots.end(),
                                [&](const auto& s) { return s.first < key; });
    }
    PropertySlot slot = make_slot(blobs, std::move(value), nullptr);
    if (at != slots.end() && at->first == key) {
      drop_blob(blobs, at->second, nullptr);
      at->second = std::move(slot);
    } else {
      slots.emplace(at, key, std::move(slot));
    }
  }
  fresh_.entries.push_back(FreshProperties::Entry{id, static_cast<std::uint32_t>(blocks.size() - 1),
                                                  static_cast<std::uint32_t>(begin),
                                                  static_cast<std::uint32_t>(slots.size())});
  return true;
}

PropertySlot PropertyRecords::make_slot(BlobStore& blobs, Value value, DeltaJournal* journal) {
  if (surely_inline(value)) return PropertySlot(std::move(value));
  ByteBuf& encoded = encoded_;
  encoded.clear();
  encode_value(encoded, value);
  PropertySlot slot = std::move(value);
  if (encoded.size() > kMaxInlineValue) {
    const std::uint64_t blob = blobs.put(std::span<const std::uint8_t>(encoded.data(), encoded.size()));
    // A fresh id has no entry to restore: undoing drops the blob.
    if (journal != nullptr) journal->record(DeltaJournal::BlobChanged{blob, std::nullopt});
    slot = BlobRef{blob};
  }
  // A huge value's buffer is not kept for the next small one.
  if (encoded.capacity() > kMaxInlineValue * 4) encoded = ByteBuf();
  return slot;
}

void PropertyRecords::set_in(PropertyMap& map, BlobStore& blobs, std::uint64_t id, std::uint32_t key,
                             const Value& value, DeltaJournal* journal) {
  std::optional<PropertySlot> prior;
  if (auto it = map.find(key); it != map.end()) prior = it->second;
  if (journal != nullptr) journal->record(DeltaJournal::KeyChanged{kind_, id, key, prior});
  if (prior) drop_blob(blobs, *prior, journal);
  map.insert_or_assign(key, make_slot(blobs, value, journal));
}

Result<> PropertyRecords::remove(const PageView& view, const SetTable& shapes, BlobStore& blobs, std::uint64_t id,
                                 std::uint32_t key, DeltaJournal* journal) {
  PropertyMap& map = *QDB_TRY(materialise(view, shapes, blobs, id, journal));
  auto it = map.find(key);
  if (it == map.end()) return {};
  if (journal != nullptr) journal->record(DeltaJournal::KeyChanged{kind_, id, key, it->second});
  drop_blob(blobs, it->second, journal);
  map.erase(it);
  return {};
}

Result<> PropertyRecords::clear(const PageView& view, const SetTable& shapes, BlobStore& blobs, std::uint64_t id,
                                DeltaJournal* journal) {
  PropertyMap& map = *QDB_TRY(materialise(view, shapes, blobs, id, journal));
  if (map.empty()) return {};
  PropertyMap old = std::exchange(map, PropertyMap{});
  for (const auto& [key, slot] : old) drop_blob(blobs, slot, journal);
  if (journal != nullptr) journal->record(DeltaJournal::MapCleared{kind_, id, std::move(old)});
  return {};
}

void PropertyRecords::undo_key(std::uint64_t id, std::uint32_t key, const std::optional<PropertySlot>& prior) {
  auto it = live_.find(id);
  if (it == live_.end()) return;
  if (prior) {
    it->second.insert_or_assign(key, *prior);
  } else {
    it->second.erase(key);
  }
}

Result<std::shared_ptr<const PendingProperties>> PropertyRecords::begin_flush() {
  if (frozen_) return Unexpected(EngineError::query("a flush of this store is already running"));
  frozen_ = std::make_shared<const PendingProperties>(std::move(live_));
  live_ = PendingProperties{};
  frozen_ids_ = std::exchange(live_ids_, IdRange{});
  frozen_fresh_ = std::make_shared<const FreshProperties>(std::move(fresh_));
  fresh_ = FreshProperties{};
  return frozen_;
}

void PropertyRecords::finish_flush(bool success) {
  std::shared_ptr<const PendingProperties> taken = std::exchange(frozen_, nullptr);
  const IdRange taken_ids = std::exchange(frozen_ids_, IdRange{});
  std::shared_ptr<const FreshProperties> taken_fresh = std::exchange(frozen_fresh_, nullptr);
  if (taken && success && stored_bound_ != UINT64_MAX) {
    for (const auto& [id, map] : *taken) stored_bound_ = std::max(stored_bound_, id == UINT64_MAX ? id : id + 1);
    if (taken_fresh && !taken_fresh->empty()) {
      const std::uint64_t last = taken_fresh->entries.back().id;
      stored_bound_ = std::max(stored_bound_, last == UINT64_MAX ? last : last + 1);
    }
  }
  if (taken_fresh && !taken_fresh->empty() && !success) {
    // The sets go back ahead of the newer ones, whose ids all lie past them.
    FreshProperties back = *taken_fresh;
    const auto shift = static_cast<std::uint32_t>(back.blocks.size());
    for (auto& block : fresh_.blocks) back.blocks.push_back(std::move(block));
    for (const FreshProperties::Entry& e : fresh_.entries) back.entries.push_back({e.id, e.block + shift, e.begin, e.end});
    fresh_ = std::move(back);
  }
  if (!taken || success) return;
  live_ids_.widen(taken_ids);
  for (const auto& [id, map] : *taken) live_.try_emplace(id, map);  // newer maps win
}

Result<> PropertyChunkReader::load_chunk(std::uint32_t store, std::uint64_t chunk) {
  chunk_ = std::nullopt;
  chunk_present_ = false;
  page_ = PageHandle();
  extent_ = ExtentBytes();
  payload_ = {};
  if (buffer_.capacity() > kKeptChunkBuffer) std::vector<std::uint8_t>().swap(buffer_);
  if (view_.generation->pinned_pages(store) != nullptr) {
    auto handle = QDB_TRY(PageStore::locate_page(view_, store, chunk));
    if (handle) {
      page_ = std::move(*handle);
      payload_ = QDB_TRY(ExtentHeader::parse(page_));
      chunk_present_ = true;
    }
  } else {
    const auto extent = QDB_TRY(read_extent(view_, store, chunk));
    if (extent && extent->continuations() == 0) {
      extent_ = QDB_TRY(read_extent_bytes(std::move(*extent), 0, extent->length));
      payload_ = extent_.bytes();
      chunk_present_ = true;
    } else if (extent) {
      // Grown only, never shrunk while kept: a resize to a smaller chunk and
      // back would zero the bytes again.
      if (buffer_.size() < extent->length) buffer_.resize(extent->length);
      QDB_TRY(copy_extent_range(*extent, 0, extent->length, buffer_.data()));
      payload_ = std::span<const std::uint8_t>(buffer_.data(), extent->length);
      chunk_present_ = true;
    }
  }
  chunk_ = chunk;
  return {};
}

Result<std::span<const std::uint8_t>> PropertyChunkReader::stored_record(std::uint64_t id) {
  const std::optional<std::uint32_t> store = records_.store_id();
  if (!store) return std::span<const std::uint8_t>();
  const std::uint64_t chunk = id / kPropertyChunkEntities;
  if (chunk_ != chunk) QDB_TRY(load_chunk(*store, chunk));
  if (!chunk_present_) return std::span<const std::uint8_t>();
  return property_chunk_record(payload_, id % kPropertyChunkEntities);
}

Result<std::span<const std::uint8_t>> PropertyChunkReader::inline_record(std::uint64_t id) {
  return unspilled(QDB_TRY(stored_record(id)));
}

Result<std::span<const std::uint8_t>> PropertyChunkReader::unspilled(std::span<const std::uint8_t> record) {
  if (record.empty()) return record;
  if (const auto spilled = QDB_TRY(read_spill_reference(record))) {
    auto blob = QDB_TRY(blobs_.read(view_, *spilled));
    if (!blob) return Unexpected(corrupt("property record names missing blob {}", *spilled));
    spilled_ = std::make_unique<StoredPropertyRecord>(std::move(*blob));
    record = spilled_->bytes();
  }
  return record;
}

Result<> PropertyChunkReader::read_encoded(std::uint64_t id, std::vector<EncodedProperty>& out) {
  out.clear();
  if (const PendingSet set = records_.find(id)) {
    out.reserve(set.size());
    Result<> resolved;
    set.for_each([&](std::uint32_t key, const PropertySlot& slot) {
      if (const Value* held = std::get_if<Value>(&slot)) {
        out.push_back(EncodedProperty{key, {}, held, Value()});
      } else if (resolved) {
        auto value = resolve_property_slot(blobs_, view_, slot);
        if (!value) {
          resolved = Unexpected(std::move(value.error()));
          return;
        }
        out.push_back(EncodedProperty{key, {}, nullptr, std::move(*value)});
      }
    });
    return resolved;
  }
  const std::span<const std::uint8_t> record = QDB_TRY(inline_record(id));
  if (record.empty()) return {};
  std::uint64_t pos = 0;
  const std::span<const std::uint32_t> keys = QDB_TRY(read_record_shape(shapes_, record, pos));
  out.reserve(keys.size());
  for (std::uint32_t key : keys) {
    const std::span<const std::uint8_t> rest = record.subspan(std::min<std::uint64_t>(pos, record.size()));
    if (const std::size_t n = plain_encoding_length(rest); n > 0) {
      out.push_back(EncodedProperty{key, rest.first(n), nullptr, Value()});
      pos += n;
      continue;
    }
    PropertyValue slot = QDB_TRY(read_property_value(record, pos));
    Value* inline_value = std::get_if<Value>(&slot);
    out.push_back(EncodedProperty{key, {}, nullptr,
                                  inline_value != nullptr ? std::move(*inline_value)
                                                          : QDB_TRY(resolve_property_slot(blobs_, view_, slot))});
  }
  if (pos != record.size()) return Unexpected(corrupt("property record of entity {} has trailing bytes", id));
  return {};
}

namespace {

// Steps over a value written in one of encode_value's inline forms; false
// (nothing moved) for any other, which skip_property_value then reads.
bool skip_plain_value(std::span<const std::uint8_t> record, std::uint64_t& pos) {
  if (pos >= record.size()) return false;
  Reader in(record.subspan(pos));
  const std::uint8_t tag = record[pos];
  std::uint64_t n = 0;
  if (tag == 0) {
    pos += 1;
    return true;
  }
  if (tag == 1 && in.remaining() >= 2) {
    pos += 2;
    return true;
  }
  if (tag != 2 && tag != 4) return false;
  in.advance(1);
  if (!in.next_varint(n)) return false;
  if (tag == 4) {
    if (n > in.remaining()) return false;
    in.advance(n);
  }
  pos += in.position();
  return true;
}

}  // namespace

Result<> PropertyChunkReader::read_values(std::uint64_t id, std::span<const std::uint32_t> keys,
                                          std::span<std::optional<Value>> out) {
  for (std::optional<Value>& v : out) v.reset();
  if (const PendingSet set = records_.find(id)) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (const PropertySlot* slot = set.find(keys[i])) out[i] = QDB_TRY(resolve_property_slot(blobs_, view_, *slot));
    }
    return {};
  }
  // The chunk held already, the common case, is read here without a call.
  const std::uint64_t chunk = id / kPropertyChunkEntities;
  const std::span<const std::uint8_t> record =
      chunk_ == chunk && chunk_present_ ? QDB_TRY(property_chunk_record(payload_, id % kPropertyChunkEntities))
                                        : QDB_TRY(stored_record(id));
  return record_values(record, keys, out);
}

Result<> PropertyChunkReader::record_values(std::span<const std::uint8_t> record, std::span<const std::uint32_t> keys,
                                            std::span<std::optional<Value>> out, bool* blob_met) {
  if (record.empty()) return {};
  std::uint64_t pos = 0;
  std::uint64_t shape_id = 0;
  if (record[0] < 0x80 && record[0] < shapes_.size()) {
    // A one-byte shape id, the common case: no spill marker, no long number.
    shape_id = record[0];
    pos = 1;
  } else {
    record = QDB_TRY(unspilled(record));
    if (record.empty()) return {};
    QDB_TRY(read_record_shape(shapes_, record, pos));
    shape_id = QDB_TRY(UvarintReader(record).uvarint());
  }
  // Records of one shape follow one another: where each wanted key stands
  // in the shape is worked out once per shape.
  bool same_keys = plan_.keys.size() == keys.size();
  for (std::size_t i = 0; same_keys && i < keys.size(); ++i) same_keys = plan_.keys[i] == keys[i];
  if (plan_.shape != shape_id || !same_keys) {
    const TokenSet& shape = shapes_.set(static_cast<std::uint32_t>(shape_id));
    plan_.shape = shape_id;
    plan_.keys.assign(keys.begin(), keys.end());
    plan_.slots.assign(shape.size(), -1);
    plan_.used = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      const auto wanted = std::ranges::find(keys, shape[i]);
      if (wanted == keys.end()) continue;
      plan_.slots[i] = static_cast<std::int32_t>(wanted - keys.begin());
      plan_.used = i + 1;
    }
  }
  // The values stand in the shape's key order, up to the last wanted one.
  for (std::size_t i = 0; i < plan_.used; ++i) {
    const std::int32_t slot = plan_.slots[i];
    if (slot < 0) {
      if (!skip_plain_value(record, pos)) QDB_TRY(skip_property_value(record, pos));
      continue;
    }
    std::optional<Value>& into = out[static_cast<std::size_t>(slot)];
    if (pos < record.size()) {
      Reader in(record.subspan(pos));
      if (decode_plain_value(in, into)) {
        pos += in.position();
        continue;
      }
    }
    PropertyValue value = QDB_TRY(read_property_value(record, pos));
    if (Value* inline_value = std::get_if<Value>(&value)) {
      into = std::move(*inline_value);
    } else if (blob_met != nullptr) {
      *blob_met = true;
    } else {
      into = QDB_TRY(resolve_property_slot(blobs_, view_, value));
    }
  }
  return {};
}

Result<std::shared_ptr<const PropertyColumnCache::Column>> PropertyChunkReader::column(std::uint64_t chunk,
                                                                                   std::uint32_t key) {
  using Column = PropertyColumnCache::Column;
  const std::optional<std::uint32_t> store = records_.store_id();
  if (!store) return std::shared_ptr<const Column>();
  PropertyColumnCache& cache = records_.column_cache();
  if (auto found = cache.find(view_, chunk, key)) return std::move(*found);
  if (chunk_ != chunk) QDB_TRY(load_chunk(*store, chunk));
  auto built = std::make_shared<Column>();
  built->values.resize(kPropertyChunkEntities);
  built->ints.assign(kPropertyChunkEntities, 0);
  built->is_int.assign(kPropertyChunkEntities, 0);
  bool kept = true;
  std::uint64_t ints = 0;
  for (std::uint64_t i = 0; chunk_present_ && kept && i < kPropertyChunkEntities; ++i) {
    const std::span<const std::uint8_t> record = QDB_TRY(property_chunk_record(payload_, i));
    std::optional<Value>& into = built->values[i];
    // A value in a blob is never one a column keeps, and its blob is not
    // read: a record the deltas' maps stand over may name one those maps
    // have since removed, which the blob store then reports missing.
    bool blob = false;
    QDB_TRY(record_values(record, std::span<const std::uint32_t>(&key, 1), std::span<std::optional<Value>>(&into, 1),
                          &blob));
    if (blob) kept = false;
    if (!into) continue;
    switch (into->kind()) {
      case Value::Kind::Int: {
        const std::int64_t v = into->as_int();
        built->ints[i] = v;
        built->is_int[i] = 1;
        built->least = ints == 0 ? v : std::min(built->least, v);
        built->greatest = ints == 0 ? v : std::max(built->greatest, v);
        ++ints;
        break;
      }
      case Value::Kind::Null: case Value::Kind::Bool: case Value::Kind::Float: break;
      case Value::Kind::String: {
        const std::size_t n = into->as_string().size();
        if (n > PropertyColumnCache::kKeptTextBytes) kept = false;
        // The payload's header and bytes, rounded as an allocator would.
        built->text_bytes += (n + 32 + 15) & ~std::uint64_t{15};
        break;
      }
      default: kept = false;
    }
  }
  built->all_int = ints == kPropertyChunkEntities;
  std::shared_ptr<const Column> column = kept ? std::move(built) : nullptr;
  cache.insert(view_, chunk, key, column);
  return column;
}

namespace {

// The end of the run of ascending ids from `begin` that lie in its chunk:
// found by halving, not by a step per id, as a scan's runs are long.
template <class Id, class IdValue>
std::size_t chunk_run_end(std::span<const Id> ids, std::size_t begin, IdValue value) {
  const std::uint64_t next = (value(ids[begin]) / kPropertyChunkEntities + 1) * kPropertyChunkEntities;
  const auto at = std::partition_point(ids.begin() + static_cast<std::ptrdiff_t>(begin), ids.end(),
                                       [&](const Id& id) { return value(id) < next; });
  return static_cast<std::size_t>(at - ids.begin());
}

}  // namespace

Result<> PropertyChunkReader::read_values_of(std::span<const std::uint64_t> ids, std::span<const std::uint32_t> keys,
                                             PropertyValueRefs& out) {
  const std::size_t width = keys.size();
  out.refs.assign(ids.size() * width, nullptr);
  out.own.clear();
  out.held.clear();
  // The kept columns of each chunk first: values read here go into `own`,
  // sized once before any reference into it is taken.
  struct Run {
    std::size_t begin, end, held;
    bool kept;
  };
  std::vector<Run> runs;
  bool any_read = false;
  for (std::size_t begin = 0, end = 0; begin < ids.size(); begin = end) {
    const std::uint64_t chunk = ids[begin] / kPropertyChunkEntities;
    end = chunk_run_end(ids, begin, [](std::uint64_t id) { return id; });
    Run run{begin, end, out.held.size(), width != 0};
    for (std::size_t k = 0; k < width; ++k) {
      out.held.push_back(QDB_TRY(column(chunk, keys[k])));
      run.kept = run.kept && out.held.back() != nullptr;
    }
    any_read = any_read || !run.kept;
    runs.push_back(run);
  }
  for (const Run& run : runs) {
    for (std::size_t i = run.begin; i < run.end && run.kept; ++i) {
      const std::uint64_t at = ids[i] % kPropertyChunkEntities;
      for (std::size_t k = 0; k < width; ++k) out.refs[i * width + k] = &(*out.held[run.held + k])[at];
    }
  }
  // The delta's maps stand over the stored records.
  const auto in_delta = [&](std::uint64_t id) { return records_.may_hold(id) && records_.find(id); };
  for (std::size_t i = 0; i < ids.size() && !any_read; ++i) any_read = in_delta(ids[i]);
  if (!any_read) return {};
  out.own.resize(ids.size() * width);
  for (const Run& run : runs) {
    for (std::size_t i = run.begin; i < run.end; ++i) {
      if (run.kept && !in_delta(ids[i])) continue;
      const std::span<std::optional<Value>> row(out.own.data() + i * width, width);
      QDB_TRY(read_values(ids[i], keys, row));
      for (std::size_t k = 0; k < width; ++k) out.refs[i * width + k] = &row[k];
    }
  }
  return {};
}

Result<> PropertyChunkReader::kept_ints_past(std::span<const NodeId> ids, std::uint32_t key, std::int64_t bound,
                                             bool descending, std::vector<std::uint32_t>& rest) {
  rest.clear();
  for (std::size_t begin = 0, end = 0; begin < ids.size(); begin = end) {
    const std::uint64_t chunk = ids[begin].value / kPropertyChunkEntities;
    end = chunk_run_end(ids, begin, [](NodeId id) { return id.value; });
    std::shared_ptr<const PropertyColumnCache::Column> kept = QDB_TRY(column(chunk, key));
    if (!kept) {
      for (std::size_t i = begin; i < end; ++i) rest.push_back(static_cast<std::uint32_t>(i));
      continue;
    }
    const PropertyColumnCache::Column& c = *kept;
    const bool delta = records_.may_hold_any(ids[begin].value, ids[end - 1].value);
    if (!delta && c.all_int && (descending ? c.greatest <= bound : c.least >= bound)) continue;
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t id = ids[i].value;
      const std::uint64_t at = id % kPropertyChunkEntities;
      const std::int64_t v = c.ints[at];
      const bool past = c.is_int[at] != 0 && (descending ? v <= bound : v >= bound) &&
                        !(delta && records_.may_hold(id) && records_.find(id));
      if (!past) rest.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return {};
}

std::optional<std::shared_ptr<const PropertyColumnCache::Column>> PropertyColumnCache::find(const PageView& view,
                                                                                          std::uint64_t chunk,
                                                                                          std::uint32_t key) const {
  return state_.with([&](const State& s) -> std::optional<std::shared_ptr<const Column>> {
    if (!same_generation(s, view)) return std::nullopt;
    const auto it = s.columns.find({chunk, key});
    if (it == s.columns.end()) return std::nullopt;
    return it->second;
  });
}

void PropertyColumnCache::insert(const PageView& view, std::uint64_t chunk, std::uint32_t key,
                                 std::shared_ptr<const Column> column) {
  constexpr std::uint64_t kColumnBytes =
      kPropertyChunkEntities * (sizeof(std::optional<Value>) + sizeof(std::int64_t) + 1) + sizeof(Column) + 64;
  // A column that cannot be kept is remembered as such at the cost of its
  // entry alone.
  const std::uint64_t bytes = column != nullptr ? kColumnBytes + column->text_bytes : 64;
  State dropped;  // an older generation's columns, freed after the lock is let go
  state_.with([&](State& s) {
    if (!same_generation(s, view)) {
      dropped = std::move(s);
      s = State{};
      s.generation = view.generation;
    }
    // Once full, a column is not kept rather than the oldest dropped: a scan
    // larger than the cache reads its chunks in the same order every time,
    // so dropping the oldest would drop each column just before the next
    // scan asks for it, and no scan would find any. The columns kept go
    // with their generation.
    if (s.bytes + bytes > kColumnCacheBytes) return;
    if (s.columns.try_emplace({chunk, key}, std::move(column)).second) s.bytes += bytes;
  });
}

Result<PropertyMap> parse_property_record(const SetTable& shapes, std::span<const std::uint8_t> record) {
  return read_record_properties(shapes, record);
}

Result<Value> resolve_property_slot(const BlobStore& blobs, const PageView& view, const PropertySlot& slot) {
  if (const Value* v = std::get_if<Value>(&slot)) return *v;
  const std::uint64_t id = std::get<BlobRef>(slot).id;
  const auto bytes = QDB_TRY(blobs.read(view, id));
  if (!bytes) return Unexpected(corrupt("property names missing blob {}", id));
  Reader in{std::span<const std::uint8_t>(**bytes)};
  Value v = QDB_TRY(decode_value(in));
  if (!in.at_end()) return Unexpected(corrupt("blob {} holds more than one value", id));
  return v;
}

namespace {

// Point lookups that keep coming back to the same chunks (a load's endpoint
// checks, the probes of a join) read the chunk's kept column once the
// calling thread has looked one key of the chunk up kLookupsBeforeColumn
// times in one generation: a single lookup never pays for the whole chunk.
// One slot per (store, chunk, key), by a hash; a colliding lookup takes the
// slot over. The slots hold their columns alive, at most kLookupSlots per
// thread (6 MiB), and a lookup under a generation the thread has not seen
// before empties them all, so the columns of older generations go.
constexpr std::uint32_t kLookupsBeforeColumn = 8;
constexpr std::size_t kLookupSlots = 256;

struct LookupSlot {
  std::weak_ptr<const PublishedGeneration> generation;
  // The store within that generation: its bytes never change. Not the
  // records' column cache by address: a graph opened again over the same
  // generation may put another store's cache where a freed one was.
  std::uint32_t store = 0;
  std::uint64_t chunk = 0;
  std::uint32_t key = 0;
  std::uint32_t lookups = 0;  // UINT32_MAX: the column cannot be kept
  std::shared_ptr<const PropertyColumnCache::Column> column;
};

struct LookupSlots {
  std::weak_ptr<const PublishedGeneration> latest;  // the generation last looked up under
  std::array<LookupSlot, kLookupSlots> slots;
};

constinit thread_local ThreadOwned<LookupSlots> t_lookup_slots;

// The kept column to answer the lookup from, null when the record is to be read.
Result<const PropertyColumnCache::Column*> lookup_column(const PropertyRecords& records, const PageView& view,
                                                         const SetTable& shapes, const BlobStore& blobs,
                                                         std::uint64_t id, std::uint32_t key) {
  const auto same_generation = [&](const std::weak_ptr<const PublishedGeneration>& g) {
    return !g.owner_before(view.generation) && !view.generation.owner_before(g);
  };
  LookupSlots& all = *t_lookup_slots;
  if (!same_generation(all.latest)) {
    // Another graph's lookups swap it back and forth: rare, and cheap.
    all.slots.fill(LookupSlot{});
    all.latest = view.generation;
  }
  const std::uint32_t store = *records.store_id();
  const std::uint64_t chunk = id / kPropertyChunkEntities;
  const std::uint64_t h = hash_combine(hash_combine(store, chunk), key);
  LookupSlot& slot = all.slots[h % kLookupSlots];
  const bool same = slot.store == store && slot.chunk == chunk && slot.key == key && same_generation(slot.generation);
  if (!same) {
    slot = LookupSlot{view.generation, store, chunk, key, 1, nullptr};
    return nullptr;
  }
  if (slot.column) return slot.column.get();
  if (slot.lookups == UINT32_MAX || ++slot.lookups < kLookupsBeforeColumn) return nullptr;
  PropertyChunkReader reader(records, view, shapes, blobs);
  slot.column = QDB_TRY(reader.column(chunk, key));
  if (!slot.column) slot.lookups = UINT32_MAX;
  return slot.column.get();
}

}  // namespace

Result<std::optional<Value>> lookup_property_value(const PropertyRecords& records, const PageView& view,
                                                   const SetTable& shapes, const BlobStore& blobs, std::uint64_t id,
                                                   std::uint32_t key) {
  if (const PendingSet set = records.find(id)) {
    const PropertySlot* slot = set.find(key);
    if (slot == nullptr) return std::optional<Value>{};
    return std::optional(QDB_TRY(resolve_property_slot(blobs, view, *slot)));
  }
  if (records.store_id() && id < records.stored_bound()) {
    if (const PropertyColumnCache::Column* column = QDB_TRY(lookup_column(records, view, shapes, blobs, id, key))) {
      return (*column)[id % kPropertyChunkEntities];
    }
  }
  PropertyRecords::RecordScratch scratch;
  std::optional<StoredPropertyRecord> record;
  if (!QDB_TRY(records.locate(view, blobs, id, record, scratch))) return std::optional<Value>{};
  auto slot = QDB_TRY(read_record_property(shapes, record->bytes(), key));
  if (!slot) return std::optional<Value>{};
  // A value decoded from the record is this read's own: moved, not copied.
  if (Value* v = std::get_if<Value>(&*slot)) return std::optional<Value>(std::move(*v));
  return std::optional(QDB_TRY(resolve_property_slot(blobs, view, *slot)));
}

Result<std::vector<std::uint32_t>> lookup_property_keys(const PropertyRecords& records, const PageView& view,
                                                        const SetTable& shapes, const BlobStore& blobs,
                                                        std::uint64_t id) {
  std::vector<std::uint32_t> keys;
  if (const PendingSet set = records.find(id)) {
    keys.reserve(set.size());
    set.for_each([&](std::uint32_t key, const PropertySlot&) { keys.push_back(key); });
    return keys;
  }
  PropertyRecords::RecordScratch scratch;
  std::optional<StoredPropertyRecord> record;
  if (!QDB_TRY(records.locate(view, blobs, id, record, scratch))) return keys;
  std::uint64_t pos = 0;
  const auto shape = QDB_TRY(read_record_shape(shapes, record->bytes(), pos));
  keys.assign(shape.begin(), shape.end());
  return keys;
}

}  // namespace qdb
