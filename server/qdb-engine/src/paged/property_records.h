// property_records.h: the property records of a paged graph, kept in two
// Properties stores named "node" and "rel". Chunk c (logical page c, one
// extent) holds the records of entities c × 1024 to c × 1024 + 1023, after
// an offset table in one of two widths:
//   wide:   1025 u32 offsets (record i spans 4100 + offset i .. 4100 +
//           offset i+1) | the records back to back
//   narrow: the byte 1 | 1025 u16 offsets (from 2051) | the records
// A wide table begins with offset 0, which is 0, so the first byte tells the
// widths apart. Chunks whose records take fewer than 65536 bytes are written
// narrow: the few small properties of relationships would otherwise leave
// the table the larger half of the chunk, and the chunk one page too long.
// Record forms: empty (no properties); inline: uvarint shape id, then one
// value per key of the shape in ascending key order, each 0x80 + uvarint blob
// id (a value whose encoding is longer than 4096 bytes) or a value encoding;
// spilled (an inline record longer than 4096 bytes moved into a blob):
// 80 80 80 80 10 (the uvarint 2^32) + uvarint blob id.
//
// The flush phase rebuilds every chunk with pending changes: a parallel pass
// that touches no blob and no shape it did not find, then a serial pass for
// the chunks that need blob work. While the parallel pass runs, the calling
// thread writes the chunks already encoded, in chunk order. Decoders read
// shared immutable bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "paged/blob_store.h"
#include "paged/files.h"
#include "paged/scoped_chunks.h"
#include "paged/token_dictionary.h"
#include "storage/codec.h"
#include "util/bytes.h"
#include "value/value.h"

namespace qdb {

inline constexpr std::uint64_t kPropertyChunkEntities = 1024;
inline constexpr std::size_t kPropertyOffsetTable = 4 * (kPropertyChunkEntities + 1);
inline constexpr std::uint8_t kNarrowPropertyChunk = 1;
inline constexpr std::size_t kNarrowPropertyOffsetTable = 1 + 2 * (kPropertyChunkEntities + 1);
inline constexpr std::size_t kMaxInlineRecord = 4096;
inline constexpr std::size_t kMaxInlineValue = 4096;
inline constexpr std::uint64_t kSpillMarker = std::uint64_t{1} << 32;
inline constexpr std::uint8_t kBlobValueByte = 0x80;
inline constexpr std::string_view kNodePropertiesStore = "node";
inline constexpr std::string_view kRelPropertiesStore = "rel";

// A value held in a blob because its encoding is longer than 4096 bytes.
struct BlobRef {
  std::uint64_t id = 0;
  friend bool operator==(const BlobRef&, const BlobRef&) = default;
};
using PropertyValue = std::variant<Value, BlobRef>;

// An entity's complete new properties: key id to value or blob.
using PropertyMap = std::map<std::uint32_t, PropertyValue>;
using PendingProperties = std::unordered_map<std::uint64_t, PropertyMap>;

// Whole property sets of entities that had none anywhere, side by side in
// ascending id order: what a load adds without building a map per entity
// (a bulk load's whole sets, or a committed unit's sets of new entities, the
// last of which may still take keys). A map of the same id in the delta
// beside it stands over the set. The slots sit in blocks that never move
// once reserved, so a growing load copies nothing and touches each page once;
// only the last entity's slots move, to a new block, when its block is full.
struct FreshProperties {
  using Slot = std::pair<std::uint32_t, PropertyValue>;
  struct Entry {
    std::uint64_t id = 0;
    std::uint32_t block = 0;  // the entity's slots, ascending keys
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
  };
  static constexpr std::size_t kBlockSlots = 8192;
  std::deque<Entry> entries;  // ascending ids
  std::vector<std::vector<Slot>> blocks;

  bool empty() const { return entries.empty(); }
  // Whether an entry of the id may exist: the ids lie between the first and
  // the last entry's.
  bool may_hold(std::uint64_t id) const {
    return !entries.empty() && id >= entries.front().id && id <= entries.back().id;
  }
  const Entry* find(std::uint64_t id) const {
    if (!may_hold(id)) return nullptr;
    if (entries.back().id == id) return &entries.back();  // a load's common look-up
    const auto it = std::partition_point(entries.begin(), entries.end(), [&](const Entry& e) { return e.id < id; });
    return it != entries.end() && it->id == id ? &*it : nullptr;
  }
  std::span<const Slot> slots_of(const Entry& e) const {
    return std::span<const Slot>(blocks[e.block]).subspan(e.begin, e.end - e.begin);
  }
};

// Blob work of the encoder. The parallel pass declines everything.
class SpillHandler {
 public:
  virtual ~SpillHandler() = default;
  // The id of a new blob holding the bytes; none declines.
  virtual std::optional<std::uint64_t> store(std::span<const std::uint8_t> bytes) = 0;
  // Releases a blob; false declines.
  virtual bool release(std::uint64_t blob) = 0;
};

class ShapeHandler {
 public:
  virtual ~ShapeHandler() = default;
  virtual Result<std::uint32_t> shape(std::span<const std::uint32_t> keys) = 0;
};

struct PropertyChunkResult {
  bool deferred = false;
  std::uint16_t count = 0;  // non-empty records
};

// Encodes chunk `chunk` into `out`: records of entities with pending maps
// (else fresh sets) from them, the others copied from the old payload.
Result<PropertyChunkResult> encode_property_chunk(const PendingProperties& pending,
                                                  std::optional<std::span<const std::uint8_t>> old,
                                                  std::uint64_t chunk, ByteBuf& out, SpillHandler& spill,
                                                  ShapeHandler& shapes, const FreshProperties* fresh = nullptr);

// The blob id of a spilled record, none for another record.
Result<std::optional<std::uint64_t>> read_spill_reference(std::span<const std::uint8_t> record);
// The key list of an inline record's shape; moves `pos` past the shape id.
Result<std::span<const std::uint32_t>> read_record_shape(const SetTable& shapes, std::span<const std::uint8_t> record,
                                                         std::uint64_t& pos);
// One value or blob reference at `pos`; moves past it.
Result<PropertyValue> read_property_value(std::span<const std::uint8_t> record, std::uint64_t& pos);
// Moves past the value or blob reference at `pos` without decoding it.
Result<> skip_property_value(std::span<const std::uint8_t> record, std::uint64_t& pos);
// A key's value in an inline record, none when the record lacks the key.
Result<std::optional<PropertyValue>> read_record_property(const SetTable& shapes, std::span<const std::uint8_t> record,
                                                          std::uint32_t key);
// Every property of an inline record, checking that no byte follows the last value.
Result<PropertyMap> read_record_properties(const SetTable& shapes, std::span<const std::uint8_t> record);

// The offset table of a chunk, as its first payload byte names it.
struct PropertyChunkTable {
  std::size_t first = 0;                     // where offset 0 lies
  std::size_t width = 4;                     // bytes per offset
  std::size_t size = kPropertyOffsetTable;   // where the records begin

  static PropertyChunkTable of(std::uint8_t first_byte) {
    if (first_byte == kNarrowPropertyChunk) return {1, 2, kNarrowPropertyOffsetTable};
    return {};
  }
  // Where offset `index` lies in the payload.
  std::size_t offset_at(std::uint64_t index) const { return first + width * index; }
  std::uint64_t load(const std::uint8_t* p) const { return width == 2 ? load_u16(p) : load_u32(p); }
};

// Record `index` (0 to 1023) of a chunk payload, checked against the table.
// Inline: scans read every record of a chunk through it.
QDB_HOT Result<std::span<const std::uint8_t>> property_chunk_record(std::span<const std::uint8_t> payload,
                                                                    std::uint64_t index) {
  if (payload.empty()) [[unlikely]] return Unexpected(EngineError::corrupt("chunk is truncated"));
  const PropertyChunkTable t = PropertyChunkTable::of(payload[0]);
  if (payload.size() < t.size) [[unlikely]] return Unexpected(EngineError::corrupt("chunk is truncated"));
  const std::uint8_t* at = payload.data() + t.offset_at(index);
  const std::uint64_t a = t.load(at);
  const std::uint64_t b = t.load(at + t.width);
  if (a > b || b > payload.size() - t.size) [[unlikely]] {
    return Unexpected(EngineError::corrupt("chunk offsets are invalid"));
  }
  return payload.subspan(t.size + a, b - a);
}

// One Properties store's part of a flush.
struct PropertyFlush {
  GenerationBuilder& builder;
  std::string_view name;                     // "node" or "rel"
  std::optional<std::uint32_t>& store_id;    // created when missing
  const PendingProperties& pending;          // frozen at the flush's start
  SetTable& shapes;                          // the flush copy's shape table
  BlobStore& blobs;                          // the flush copy's blob store
  std::size_t threads = available_threads();
  // Set when every shape of the pending maps is in the table already (the
  // graph's flush interns them when it starts); the pass then only looks
  // shapes up, and a missing one is Corrupt.
  bool shapes_interned = false;
  const FreshProperties* fresh = nullptr;    // frozen with `pending`, when any
};

struct PropertyChunkTask {
  std::uint64_t chunk = 0;
  enum class Kind : std::uint8_t { Written, Removed, Deferred } kind = Kind::Removed;
  PageRun pages;
};

// The parallel pass's task for one chunk.
Result<PropertyChunkTask> property_chunk_task(const PropertyFlush& flush, std::uint64_t chunk);

// The "properties" phase for one store: interns every pending key list,
// rebuilds the changed chunks and writes the store's pages. The pages written.
Result<std::uint64_t> flush_properties(PropertyFlush& flush);

// A stored property of an entity read through a view: spilled records and
// blob values resolved through the blob store.
Result<std::optional<Value>> read_stored_property(const PageView& view, std::uint32_t store, const SetTable& shapes,
                                                  const BlobStore& blobs, std::uint64_t entity, std::uint32_t key);
// Every stored property of an entity.
Result<std::map<std::uint32_t, Value>> read_stored_properties(const PageView& view, std::uint32_t store,
                                                              const SetTable& shapes, const BlobStore& blobs,
                                                              std::uint64_t entity);

}  // namespace qdb
