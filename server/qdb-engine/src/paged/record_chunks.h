// record_chunks.h: the fixed-width records of node and relationship slots,
// kept in record chunks of the Nodes and Relationships stores, and the
// ChunkStore that puts an in-memory delta of whole records in front of them.
//
// Chunk c of a store (logical page c, one extent) holds records c × N to
// c × N + N - 1 (N = 8192 nodes, 4096 relationships), frame-of-reference bit
// packed, little endian:
//   0 field count (5) | per field i: 1 + 9i base u64, 9 + 9i width u8 |
//   46 packed records, R = sum of widths bits each | 16 zero bytes
// Record j starts at bit j × R of the packed area; its fields follow in order,
// each value - base in its width of bits, least significant bit first; bit k
// is bit k mod 8 of byte k / 8. A width-0 field is its base for every record.
// A record of five zero fields is a slot never used; a chunk of nothing else
// is not stored, and absent chunks read as zero records.
//
// Decoding works on shared immutable pages and takes no lock. A ChunkStore is
// changed only by its owner's writer (put, begin_flush, end_flush); readers
// share it with the flush thread, which works on a flush_copy.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "paged/files.h"
#include "paged/record_delta.h"

namespace qdb {

inline constexpr std::size_t kChunkFields = 5;
inline constexpr std::size_t kChunkHeaderSize = 46;
inline constexpr std::size_t kChunkTrailer = 16;
inline constexpr std::uint8_t kRecordLive = 0x01;
inline constexpr std::uint8_t kRecordRetired = 0x80;
// Only in a node delta, never stored: the entry's degrees are to be added to
// the record beneath it (the frozen delta's or the published one), whose
// other fields stand. It lets a new relationship raise its ends' degrees
// without reading their records.
inline constexpr std::uint8_t kRecordDegreesOnly = 0x40;
inline constexpr std::uint32_t kMaxIncarnation = (1u << 24) - 1;

using ChunkFields = std::array<std::uint64_t, kChunkFields>;

// A node slot's record. The graph's record reads call it NodeRecord.
struct PagedNodeRecord {
  static constexpr StoreKind kKind = StoreKind::Nodes;
  static constexpr std::uint64_t kPerChunk = 8192;
  static constexpr ChunkFields kDomain = {0xFF, kMaxIncarnation, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};

  std::uint8_t flags = 0;         // bit 0 live, bit 7 retired
  std::uint32_t incarnation = 0;  // 24 bits: how often the slot was freed
  std::uint32_t label_set = 0;    // label-set id of the token dictionary
  std::uint32_t out_degree = 0;
  std::uint32_t in_degree = 0;

  ChunkFields fields() const { return {flags, incarnation, label_set, out_degree, in_degree}; }
  static PagedNodeRecord from_fields(const ChunkFields& f) {
    return {static_cast<std::uint8_t>(f[0]), static_cast<std::uint32_t>(f[1]), static_cast<std::uint32_t>(f[2]),
            static_cast<std::uint32_t>(f[3]), static_cast<std::uint32_t>(f[4])};
  }
  bool live() const { return (flags & kRecordLive) != 0; }
  bool degrees_only() const { return (flags & kRecordDegreesOnly) != 0; }
  bool is_zero() const { return *this == PagedNodeRecord{}; }
  friend bool operator==(const PagedNodeRecord&, const PagedNodeRecord&) = default;
};

// A relationship slot's record. The graph's record reads call it RelRecord,
// with `start` and `end` for `source` and `target`.
struct PagedRelRecord {
  static constexpr StoreKind kKind = StoreKind::Relationships;
  static constexpr std::uint64_t kPerChunk = 4096;
  static constexpr ChunkFields kDomain = {0xFF, kMaxIncarnation, 0xFFFFFFFF, UINT64_MAX, UINT64_MAX};

  std::uint8_t flags = 0;
  std::uint32_t incarnation = 0;
  std::uint32_t rel_type = 0;
  std::uint64_t source = 0;  // start node id
  std::uint64_t target = 0;  // end node id

  ChunkFields fields() const { return {flags, incarnation, rel_type, source, target}; }
  static PagedRelRecord from_fields(const ChunkFields& f) {
    return {static_cast<std::uint8_t>(f[0]), static_cast<std::uint32_t>(f[1]), static_cast<std::uint32_t>(f[2]), f[3],
            f[4]};
  }
  bool live() const { return (flags & kRecordLive) != 0; }
  bool degrees_only() const { return false; }
  bool is_zero() const { return *this == PagedRelRecord{}; }
  friend bool operator==(const PagedRelRecord&, const PagedRelRecord&) = default;
};

template <class R>
concept ChunkRecord = std::same_as<R, PagedNodeRecord> || std::same_as<R, PagedRelRecord>;

// Lays a delta entry over the record beneath it: a whole record replaces it,
// a degrees-only one adds its degrees (a degrees-only entry beneath stays one).
template <ChunkRecord R>
void lay_over(R& under, const R& over) {
  if constexpr (std::same_as<R, PagedNodeRecord>) {
    if (over.degrees_only()) {
      under.out_degree += over.out_degree;
      under.in_degree += over.in_degree;
      return;
    }
  }
  under = over;
}

struct ChunkHeader {
  ChunkFields bases{};
  std::array<std::uint8_t, kChunkFields> widths{};
  std::uint32_t bits = 0;  // R, bits per record

  // Checks the 46 header bytes against the kind's field domains. Only the
  // header is looked at; see packed_bytes for the length.
  static Result<ChunkHeader> parse(StoreKind kind, std::span<const std::uint8_t> payload);
  // The packed bytes of a whole chunk of n records.
  std::uint64_t packed_bytes(std::uint64_t n) const { return n * bits / 8; }
};

// One record from `bytes`, which begin with the byte holding bit `first_bit`
// of the packed area (only first_bit mod 8 is used) and hold the whole
// record; bytes past the record are not needed.
template <ChunkRecord R>
R read_chunk_fields(const ChunkHeader& header, std::uint64_t first_bit, std::span<const std::uint8_t> bytes);

struct Chunk {
  // The N records of a chunk payload.
  template <ChunkRecord R>
  static Result<std::vector<R>> parse(std::span<const std::uint8_t> payload);
  // The same into `out`, which holds N records.
  template <ChunkRecord R>
  static Result<> decode(std::span<const std::uint8_t> payload, std::span<R> out);
};

struct EncodedChunk {
  std::vector<std::uint8_t> payload;
  std::uint16_t live_count = 0;  // live records, capped at 65,535
};

// Encodes the N records of a chunk; each field gets the smallest width that
// holds max - min and a base that keeps base + mask inside its domain.
template <ChunkRecord R>
EncodedChunk encode_record_chunk(std::span<const R> records);

template <ChunkRecord R>
using RecordVisitor = std::function<Result<WalkStep>(std::uint64_t id, const R& record)>;

// Pending records in ascending id order and the walk's place among them.
template <ChunkRecord R>
struct PendingCursor {
  typename std::vector<std::pair<std::uint64_t, R>>::const_iterator next, end;
};

// One chunk of a store walk: hands the visitor, in id order, the live pending
// records below the chunk, then every live record of the chunk, a pending
// record replacing the chunk's of the same id.
Result<WalkStep> visit_node_chunk(std::uint64_t chunk, std::span<const std::uint8_t> payload,
                                  PendingCursor<PagedNodeRecord>& pending,
                                  const RecordVisitor<PagedNodeRecord>& visitor);
Result<WalkStep> visit_relationship_chunk(std::uint64_t chunk, std::span<const std::uint8_t> payload,
                                          PendingCursor<PagedRelRecord>& pending,
                                          const RecordVisitor<PagedRelRecord>& visitor);

// The records of one kind: the store's chunks behind a delta of whole
// records (a record in the delta replaces the published one, deleted slots
// included) and, for nodes, degrees-only entries added to the record
// beneath. While a flush runs, the delta it took is frozen and shared; every
// read, the walk and the flush lay live over frozen over published.
template <ChunkRecord R>
class ChunkStore {
 public:
  using Delta = RecordDelta<R>;

  // Over the view's unnamed store of the record kind, if any.
  static ChunkStore open(const PageView& view);

  std::optional<std::uint32_t> store_id() const { return store_id_; }

  // Fails with a Query error, storing nothing, for an incarnation past 24 bits.
  Result<> put(std::uint64_t id, const R& record);
  // put, returning the live delta's record it replaced (none without one).
  Result<std::optional<R>> exchange(std::uint64_t id, const R& record);
  // Raises a live node's degrees without reading its record: the live
  // delta's record is raised in place, else a degrees-only entry is made or
  // raised. Returns what the live delta held before, as exchange does. The
  // caller has checked that the node is live and that no degree can pass
  // 32 bits.
  std::optional<R> add_degrees(std::uint64_t id, std::uint32_t out, std::uint32_t in)
    requires std::same_as<R, PagedNodeRecord>;

  // The live delta's record, else the frozen one's, else the published one;
  // the zero record for a slot never written.
  Result<R> read(const PageView& view, std::uint64_t id) const;
  // One past the last id the view's published store has a chunk for (0
  // without a store): no id at or past it has a published record. A store
  // whose last chunk holds the last id answers UINT64_MAX, which covers all.
  Result<std::uint64_t> published_end(const PageView& view) const;
  // read, for a caller that found published_end(view) before: an id at or
  // past it is answered from the deltas alone, with no page lookup (a
  // writer's creations read ids past the end, which cannot be live or
  // retired there).
  Result<R> read_below(const PageView& view, std::uint64_t id, std::uint64_t published_end) const {
    return read_over(view, id, id < published_end || published_end == UINT64_MAX);
  }
  // Asks for the cache lines of the live delta's record of an id, ahead of a
  // read and a put of it.
  void prefetch(std::uint64_t id) const { delta_.prefetch(id); }
  void prefetch_directory(std::uint64_t id) const { delta_.prefetch_directory(id); }
  // read for every id from `first` on, into out (one id per element): each
  // chunk's header is parsed once and its records decoded together.
  Result<> read_range(const PageView& view, std::uint64_t first, std::span<R> out) const;
  // Every live record in ascending id order until the visitor stops.
  Result<WalkStep> for_each(const PageView& view, const RecordVisitor<R>& visitor) const;
  // One past the highest id whose record is not all zero, published or pending.
  Result<std::uint64_t> high_water_mark(const PageView& view) const;

  // Freezes the delta for a flush; Query error while one is frozen.
  Result<> begin_flush();
  // The flush thread's own store: same store id, the frozen delta.
  ChunkStore flush_copy() const;
  // On a flush copy: rewrites every chunk the frozen delta touches (creating
  // the store when there is none) and returns the pages written. Chunks are
  // encoded on up to `threads` processors.
  Result<std::uint64_t> write_flush(GenerationBuilder& flush, std::size_t threads = 1);
  // Takes the copy's store id, drops the frozen delta on success, and on
  // failure gives its records back under newer live ones.
  void end_flush(const ChunkStore* copy, bool success);

  const Delta& live_delta() const { return delta_; }
  // The delta a running flush took; null while none runs.
  const Delta* frozen_delta() const { return frozen_.get(); }
  // The live delta's record of an id, for a writer that may have to undo a put.
  std::optional<R> live_entry(std::uint64_t id) const;
  // Puts back what live_entry returned: that record, or no entry at all.
  void restore(std::uint64_t id, const std::optional<R>& prior);


 private:
  // The published record of an id, no delta laid over it.
  Result<R> read_published(const PageView& view, std::uint64_t id) const;
  // read, the published store looked at only when `published` is true.
  Result<R> read_over(const PageView& view, std::uint64_t id, bool published) const;

  std::optional<std::uint32_t> store_id_;
  Delta delta_;
  std::shared_ptr<const Delta> frozen_;
};

using NodeChunkStore = ChunkStore<PagedNodeRecord>;
using RelChunkStore = ChunkStore<PagedRelRecord>;

// "{name} {ms} ms" per phase of a flush, for the storage trace line.
std::vector<std::string> format_phase_times(
    std::span<const std::pair<std::string_view, std::chrono::nanoseconds>> phases);

}  // namespace qdb
