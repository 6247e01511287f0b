// properties.h: the property reads of a paged graph and its property delta.
// One PropertyRecords per entity kind sits in front of the Properties store
// "node" (or "rel"): a live delta of complete property maps of the entities
// changed since the last flush, and the delta a running flush took (frozen,
// shared with it). A map in either delta is the entity's whole property set;
// otherwise the entity's record in the store's chunks is read (byte layout:
// property_records.h). Values encoded in more than 4096 bytes live in the
// graph's BlobStore and the map or record names the blob.
//
// Reads change nothing and may run together; materialise, set, remove,
// clear and the flush hooks need the graph's writer.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "paged/blob_store.h"
#include "value/ids.h"
#include "paged/delta_journal.h"
#include "paged/extent.h"
#include "paged/files.h"
#include "paged/property_records.h"
#include "paged/token_dictionary.h"
#include "storage/codec.h"
#include "util/mutex.h"
#include "value/value.h"

namespace qdb {

// An inline value, or the blob holding a value's encoding.
using PropertySlot = PropertyValue;

// Bytes of one stored record: a range of its chunk, or a whole-record blob.
class StoredPropertyRecord {
 public:
  StoredPropertyRecord() = default;
  explicit StoredPropertyRecord(ExtentBytes bytes) : range_(std::move(bytes)), span_(range_.bytes()) {}
  StoredPropertyRecord(PageHandle page, std::span<const std::uint8_t> bytes) : page_(std::move(page)), span_(bytes) {}
  explicit StoredPropertyRecord(SlotBytes blob) : blob_(std::move(blob)), span_(*blob_) {}
  // Bytes that outlive the record (a copy in the reader's scratch buffer).
  struct Borrowed {};
  StoredPropertyRecord(Borrowed, std::span<const std::uint8_t> bytes) : span_(bytes) {}
  StoredPropertyRecord(StoredPropertyRecord&&) = delete;

  std::span<const std::uint8_t> bytes() const { return span_; }

 private:
  ExtentBytes range_;
  PageHandle page_;
  SlotBytes blob_;
  std::span<const std::uint8_t> span_;
};

// Decoded columns of the stored chunks of one Properties store: per (chunk,
// key), the key's value in each of the chunk's records, as read from one
// published generation. Only a column whose every value is a null, boolean,
// integer, float or a short text is kept: the scalars share no payload, and
// a text's shared payload is read in place by the scans that group or
// compare it (a copy of one touches its count). A scan over a label reads a
// kept column instead of decoding the chunk's records again. A lookup under
// another generation finds nothing, and the first column kept for it drops
// the older ones; past kColumnCacheBytes no more are kept.
// Thread-safe.
class PropertyColumnCache {
 public:
  struct Column {
    std::vector<std::optional<Value>> values;  // kPropertyChunkEntities values
    // The integers among them side by side, so a scan comparing them with a
    // bound reads a byte and eight bytes a record: ints[i] is values[i]'s
    // where is_int[i], else 0. all_int when every record holds an integer,
    // with the least and greatest of them (0 and 0 when none does).
    std::vector<std::int64_t> ints;
    std::vector<std::uint8_t> is_int;
    bool all_int = false;
    std::int64_t least = 0;
    std::int64_t greatest = 0;
    // The bytes of the texts held, counted against kColumnCacheBytes.
    std::uint64_t text_bytes = 0;

    const std::optional<Value>& operator[](std::size_t i) const { return values[i]; }
  };
  // Room for three keys of a million entities (two integers and a short
  // text, about 150 MB): a label scan's common reads (a key, a sort key, a
  // grouping key) all stay kept instead of the first one filling the cache
  // and the others decoding their chunks on every scan.
  static constexpr std::uint64_t kColumnCacheBytes = std::uint64_t{192} << 20;
  // Longer texts leave their chunk's column unkept: a column stays a small
  // share of the cache.
  static constexpr std::size_t kKeptTextBytes = 64;

  // None when nothing is known; a null column when it cannot be kept.
  std::optional<std::shared_ptr<const Column>> find(const PageView& view, std::uint64_t chunk,
                                                    std::uint32_t key) const;
  void insert(const PageView& view, std::uint64_t chunk, std::uint32_t key, std::shared_ptr<const Column> column);

 private:
  struct State {
    std::weak_ptr<const PublishedGeneration> generation;
    std::map<std::pair<std::uint64_t, std::uint32_t>, std::shared_ptr<const Column>> columns;
    std::uint64_t bytes = 0;
  };
  static bool same_generation(const State& s, const PageView& view) {
    return !s.generation.owner_before(view.generation) && !view.generation.owner_before(s.generation);
  }
  mutable Mutex<State> state_;
};

// An entity's property set in a delta, as a read sees it: its map, or its
// fresh set's slots; empty (false) when the delta holds neither.
class PendingSet {
 public:
  PendingSet() = default;
  explicit PendingSet(const PropertyMap& map) : map_(&map), held_(true) {}
  explicit PendingSet(std::span<const FreshProperties::Slot> slots) : slots_(slots), held_(true) {}

  explicit operator bool() const { return held_; }
  std::size_t size() const { return map_ != nullptr ? map_->size() : slots_.size(); }
  // The key's slot, null when the set lacks it.
  const PropertySlot* find(std::uint32_t key) const {
    if (map_ != nullptr) {
      const auto it = map_->find(key);
      return it == map_->end() ? nullptr : &it->second;
    }
    const auto it = std::partition_point(slots_.begin(), slots_.end(), [&](const auto& s) { return s.first < key; });
    return it != slots_.end() && it->first == key ? &it->second : nullptr;
  }
  // f(key, slot) in ascending key order.
  template <class F>
  void for_each(F&& f) const {
    if (map_ != nullptr) {
      for (const auto& [key, slot] : *map_) f(key, slot);
    } else {
      for (const auto& [key, slot] : slots_) f(key, slot);
    }
  }

 private:
  const PropertyMap* map_ = nullptr;
  std::span<const FreshProperties::Slot> slots_;
  bool held_ = false;
};

class PropertyRecords {
 public:
  // Over the view's Properties store of the kind ("node" or "rel").
  static PropertyRecords open(const PageView& view, EntityKind kind);

  EntityKind kind() const { return kind_; }
  std::optional<std::uint32_t> store_id() const { return store_id_; }
  // No entity at or past this has a stored record.
  std::uint64_t stored_bound() const { return stored_bound_; }
  std::optional<std::uint32_t>& store_id_for_flush() { return store_id_; }
  const PendingProperties& live_delta() const { return live_; }
  std::shared_ptr<const PendingProperties> frozen_delta() const { return frozen_; }
  std::shared_ptr<const FreshProperties> frozen_fresh() const { return frozen_fresh_; }
  // Entities with a live map or fresh set, for the delta's weight.
  std::size_t live_entities() const { return live_.size() + fresh_.entries.size(); }

  // The entity's set in the live delta (its map, else its fresh set), else
  // in the frozen one, else none.
  PendingSet find(std::uint64_t id) const;
  // False when neither delta can hold a set of the id: find would answer
  // none without a probe.
  bool may_hold(std::uint64_t id) const {
    return live_ids_.holds(id) || fresh_.may_hold(id) || (frozen_ != nullptr && frozen_ids_.holds(id)) ||
           (frozen_fresh_ != nullptr && frozen_fresh_->may_hold(id));
  }
  // The same for any id in [lo, hi].
  bool may_hold_any(std::uint64_t lo, std::uint64_t hi) const {
    const auto meets = [&](const FreshProperties& f) {
      return !f.empty() && lo <= f.entries.back().id && hi >= f.entries.front().id;
    };
    return live_ids_.meets(lo, hi) || meets(fresh_) || (frozen_ != nullptr && frozen_ids_.meets(lo, hi)) ||
           (frozen_fresh_ != nullptr && meets(*frozen_fresh_));
  }

  // The entity's stored record into `out`; false when it has none (no
  // store, chunk or bytes). A whole-record blob is read in its place. A
  // record that fits `scratch` may be copied there from cached pages, which
  // is cheaper than holding them; `out` then borrows it.
  Result<bool> locate(const PageView& view, const BlobStore& blobs, std::uint64_t id,
                      std::optional<StoredPropertyRecord>& out, std::span<std::uint8_t> scratch = {}) const;
  // A scratch buffer for locate, left uninitialised.
  using RecordScratch = std::array<std::uint8_t, 256>;

  // The entity's live map, copied there first from the frozen delta or parsed
  // from its stored record. A failure leaves no entry behind.
  Result<PropertyMap*> materialise(const PageView& view, const SetTable& shapes, const BlobStore& blobs,
                                   std::uint64_t id, DeltaJournal* journal = nullptr);

  // The writer's edits (materialise first). A value encoded in more than
  // 4096 bytes goes into a new blob; a replaced or removed blob value leaves
  // the blob delta. Each step is journaled when a journal is given.
  Result<> set(const PageView& view, const SetTable& shapes, BlobStore& blobs, std::uint64_t id, std::uint32_t key,
               const Value& value, DeltaJournal* journal = nullptr);
  // set for each (key, value) in order, the entity's map found once.
  Result<> set_all(const PageView& view, const SetTable& shapes, BlobStore& blobs, std::uint64_t id,
                   std::span<const std::pair<std::uint32_t, Value>> values, DeltaJournal* journal = nullptr);
  // The same for an entity past every id with properties anywhere (a bulk
  // load's next one), as a fresh set rather than a map; the values are moved
  // from. False, changing nothing, for any other id: set_all is for it.
  // Unjournaled.
  bool add_fresh(BlobStore& blobs, std::uint64_t id, std::span<std::pair<std::uint32_t, Value>> values);
  Result<> remove(const PageView& view, const SetTable& shapes, BlobStore& blobs, std::uint64_t id, std::uint32_t key,
                  DeltaJournal* journal = nullptr);
  Result<> clear(const PageView& view, const SetTable& shapes, BlobStore& blobs, std::uint64_t id,
                 DeltaJournal* journal = nullptr);

  // Journal undo steps.
  void undo_map_created(std::uint64_t id) { live_.erase(id); }
  void undo_key(std::uint64_t id, std::uint32_t key, const std::optional<PropertySlot>& prior);
  void undo_fresh_key(std::uint64_t id, std::uint32_t key, const std::optional<PropertySlot>& prior, bool entered);
  void undo_clear(std::uint64_t id, PropertyMap map) {
    live_ids_.widen(id);
    live_[id] = std::move(map);
  }

  // Flush hooks: freeze the live delta (Query error while one is frozen),
  // then drop it (success) or give it back under newer live maps.
  Result<std::shared_ptr<const PendingProperties>> begin_flush();
  void finish_flush(bool success);

  // The decoded columns of the stored chunks, shared by the readers.
  PropertyColumnCache& column_cache() const { return *columns_; }

 private:
  std::optional<std::uint32_t> store_id_;
  // The slot a value is kept in: inline, or a new blob past 4096 bytes.
  PropertySlot make_slot(BlobStore& blobs, Value value, DeltaJournal* journal);
  // set() into the live fresh sets, when the entity has no map and either
  // is their last or has no properties anywhere: true when it did.
  bool set_fresh(BlobStore& blobs, std::uint64_t id, std::uint32_t key, const Value& value, DeltaJournal* journal);
  // Whether the entity has no properties anywhere and may enter the fresh
  // sets after all of theirs.
  bool fresh_eligible(std::uint64_t id) const;
  // One set() on the entity's materialised map.
  void set_in(PropertyMap& map, BlobStore& blobs, std::uint64_t id, std::uint32_t key, const Value& value,
              DeltaJournal* journal);

  // No record of an id at or past this was ever stored: an entity created
  // since has nothing to look up (UINT64_MAX when the store came with the view).
  std::uint64_t stored_bound_ = 0;
  // The ids a delta's maps lie within: widened as maps are added, reset
  // only with the delta. A look-up outside them (most of a dump's, when the
  // delta holds recent entities) costs no hash probe.
  struct IdRange {
    std::uint64_t lo = UINT64_MAX;
    std::uint64_t hi = 0;
    void widen(std::uint64_t id) {
      lo = std::min(lo, id);
      hi = std::max(hi, id);
    }
    void widen(const IdRange& r) {
      lo = std::min(lo, r.lo);
      hi = std::max(hi, r.hi);
    }
    bool holds(std::uint64_t id) const { return id >= lo && id <= hi; }
    bool meets(std::uint64_t from, std::uint64_t to) const { return from <= hi && to >= lo; }
  };

  PendingProperties live_;
  std::shared_ptr<const PendingProperties> frozen_;
  FreshProperties fresh_;
  std::shared_ptr<const FreshProperties> frozen_fresh_;
  IdRange live_ids_;
  IdRange frozen_ids_;
  ByteBuf encoded_;  // set()'s scratch
  EntityKind kind_ = EntityKind::Node;
  std::shared_ptr<PropertyColumnCache> columns_ = std::make_shared<PropertyColumnCache>();
};

// What PropertyChunkReader::read_values_of answers: per id and key a
// pointer to the value (none: the entity lacks the key), valid while this
// lives; the columns it points into are held here.
struct PropertyValueRefs {
  std::vector<const std::optional<Value>*> refs;
  std::vector<std::optional<Value>> own;
  std::vector<std::shared_ptr<const PropertyColumnCache::Column>> held;
};

// One property as PropertyChunkReader::read_encoded gives it: `plain` holds
// the value's stored encoding where plain_encoding_length takes it whole
// (borrowed from the reader until its next read), else `held` the value in
// a pending map (borrowed while the records stay unchanged), else `value`.
struct EncodedProperty {
  std::uint32_t key = 0;
  std::span<const std::uint8_t> plain;
  const Value* held = nullptr;
  Value value;

  const Value& decoded() const { return held != nullptr ? *held : value; }
};

// Whole property sets of entities read in ascending id order, as a dump reads
// them: each stored chunk is read once, whole, and kept until the walk leaves
// it, so a record costs no page-tree descent of its own. Borrows the records,
// view, shapes and blobs, which must outlive it and stay unchanged.
class PropertyChunkReader {
 public:
  PropertyChunkReader(const PropertyRecords& records, const PageView& view, const SetTable& shapes,
                      const BlobStore& blobs)
      : records_(records), view_(view), shapes_(shapes), blobs_(blobs) {}

  // The entity's properties in ascending key order, replacing `out`'s; the
  // plain values are left in their stored encoding.
  Result<> read_encoded(std::uint64_t id, std::vector<EncodedProperty>& out);
  // The values of `keys` (distinct, any order): out[i] is key i's value,
  // none when the entity lacks it; what lookup_property_value answers for
  // each. out.size() must equal keys.size().
  Result<> read_values(std::uint64_t id, std::span<const std::uint32_t> keys, std::span<std::optional<Value>> out);
  // The same for each of `ids` (ascending), id by id (keys.size() each),
  // as references: into a chunk's column in the records' column cache
  // where one can be kept (no value copied), else into values read for
  // the call.
  Result<> read_values_of(std::span<const std::uint64_t> ids, std::span<const std::uint32_t> keys,
                          PropertyValueRefs& out);
  // Which of the nodes `ids` (ascending; a node reader) a kept column of
  // their chunk shows holding an integer of the key that sorts at or after
  // `bound` (at or below it when `descending`, else at or above): `rest`
  // gets the positions in `ids` of all the others, ascending — those whose
  // value is anything else, whose record the delta's maps stand over, or
  // whose chunk's column cannot be kept. A chunk whose every integer is
  // past the bound costs no step per node.
  Result<> kept_ints_past(std::span<const NodeId> ids, std::uint32_t key, std::int64_t bound, bool descending,
                          std::vector<std::uint32_t>& rest);
  // The chunk's kept column of the key, decoded and offered to the cache
  // first when the cache knows nothing of it; null when it cannot be kept.
  Result<std::shared_ptr<const PropertyColumnCache::Column>> column(std::uint64_t chunk, std::uint32_t key);

 private:
  // The stored record of the entity, empty when it has none.
  Result<std::span<const std::uint8_t>> stored_record(std::uint64_t id);
  Result<> load_chunk(std::uint32_t store, std::uint64_t chunk);
  // The same with a whole-record blob read in its place.
  Result<std::span<const std::uint8_t>> inline_record(std::uint64_t id);
  Result<std::span<const std::uint8_t>> unspilled(std::span<const std::uint8_t> record);
  // The keys' values in a stored record (spilled or not), none for a key it
  // lacks; `out` was emptied by the caller. With `blob_met`, a value held in
  // a blob is not read but left none, and *blob_met set.
  Result<> record_values(std::span<const std::uint8_t> record, std::span<const std::uint32_t> keys,
                         std::span<std::optional<Value>> out, bool* blob_met = nullptr);

  const PropertyRecords& records_;
  const PageView& view_;
  const SetTable& shapes_;
  const BlobStore& blobs_;
  std::optional<std::uint64_t> chunk_;  // the chunk held, when one is
  bool chunk_present_ = false;
  PageHandle page_;       // a pinned chunk's page
  ExtentBytes extent_;    // an unpinned one-page chunk's payload
  // An unpinned chunk spanning pages is assembled here; the buffer is kept
  // from chunk to chunk to spare an allocation per chunk, unless it grew
  // past kKeptChunkBuffer.
  std::vector<std::uint8_t> buffer_;
  static constexpr std::size_t kKeptChunkBuffer = std::size_t{1} << 20;
  std::span<const std::uint8_t> payload_;
  std::unique_ptr<StoredPropertyRecord> spilled_;
  // read_values' reading of the last shape met for the last key list: per
  // shape key, the wanted key's place (-1: skipped), up to the last wanted.
  struct ShapePlan {
    std::uint64_t shape = UINT64_MAX;
    std::vector<std::uint32_t> keys;
    std::vector<std::int32_t> slots;
    std::size_t used = 0;
  };
  ShapePlan plan_;
};

// A whole stored record as a map; blob references stay unresolved.
Result<PropertyMap> parse_property_record(const SetTable& shapes, std::span<const std::uint8_t> record);
// A slot's value: an inline one as it is, a blob's decoded from its bytes,
// which must hold exactly one value.
Result<Value> resolve_property_slot(const BlobStore& blobs, const PageView& view, const PropertySlot& slot);

// One property of an entity, none when it lacks it.
Result<std::optional<Value>> lookup_property_value(const PropertyRecords& records, const PageView& view,
                                                   const SetTable& shapes, const BlobStore& blobs, std::uint64_t id,
                                                   std::uint32_t key);
// An entity's property keys, ascending.
Result<std::vector<std::uint32_t>> lookup_property_keys(const PropertyRecords& records, const PageView& view,
                                                        const SetTable& shapes, const BlobStore& blobs,
                                                        std::uint64_t id);

}  // namespace qdb
