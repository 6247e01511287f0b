// paged_adjacency.h: each node's relationships in both directions, kept in
// the pages of a paged graph so that expansion never scans relationship
// records.
//
// Adjacency store (kind Adjacency): chunk c (logical page c, one extent)
// holds the entries of nodes c × 512 to c × 512 + 511:
//   513 u32 offsets (entry i spans 2052 + offset i .. 2052 + offset i+1) | entries
// Entry forms: empty; sparse: groups back to back, one per (direction, type)
// in list order: u8 direction | uvarint type | uvarint count | uvarint L |
// L bytes of pairs, per entry zvarint(neighbor - previous) and
// zvarint(rel - previous), both previous values 0 at the group's start,
// differences wrapping in 64 bits; dense (a sparse form over 8192 bytes):
// 0xFF | uvarint directory number in the DenseAdjacency store.
// Dense store: segments of up to 8192 pairs of one direction and type (an
// extent whose count field is its entry count), then a directory extent:
// uvarint segments | per segment u8 direction, uvarint type, uvarint count,
// uvarint segment number. One number sequence per dense store.
//
// The flush rewrites every chunk with a pending list: a parallel pass that
// declines dense work, then a serial pass that alone touches the dense store.
// Readers work on shared immutable pages.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "paged/files.h"
#include "paged/scoped_chunks.h"
#include "storage/codec.h"
#include "util/u64_map.h"
#include "util/error.h"

namespace qdb {

struct AdjacencyStores;
struct DeltaJournal;

inline constexpr std::uint64_t kAdjacencyChunkNodes = 512;
inline constexpr std::size_t kAdjacencyOffsetTable = 4 * (kAdjacencyChunkNodes + 1);
inline constexpr std::size_t kMaxSparseEntry = 8192;
inline constexpr std::size_t kDenseSegmentEntries = 8192;
inline constexpr std::uint8_t kDenseMarker = 0xFF;

// One relationship seen from one end. A list is sorted by the members in
// this order, without repeats.
struct AdjacencyEntry {
  std::uint8_t direction = 0;  // 0 outgoing (the node is the source), 1 incoming
  std::uint32_t rel_type = 0;
  std::uint64_t neighbor = 0;
  std::uint64_t rel = 0;

  friend auto operator<=>(const AdjacencyEntry&, const AdjacencyEntry&) = default;
};
using AdjacencyList = std::vector<AdjacencyEntry>;
using AdjacencyLists = U64Map<AdjacencyList>;

// The pending lists of the graph: complete new lists of changed nodes.
struct AdjacencyDelta {
  AdjacencyLists lists;
  std::shared_ptr<const AdjacencyLists> frozen;
  // The lists the last installed flush wrote, as the published generation
  // holds them until a later flush is installed: reads and edits take a
  // node's list from here instead of decoding its pages again (a load edits
  // the same nodes after every flush). Kept only up to kWrittenEntries
  // entries; not part of the delta.
  std::shared_ptr<const AdjacencyLists> written;
  static constexpr std::uint64_t kWrittenEntries = std::uint64_t{4} << 20;
  std::uint64_t entry_count = 0;

  void put_list(std::uint64_t node, AdjacencyList list);

  // The graph's edits and lookups (adjacency.cpp). Each edit of a node first
  // enters its complete list into `lists`; every step is journaled when a
  // journal is given.
  // The node's list in `lists`, else in `frozen`, else in `written`, else
  // none.
  const AdjacencyList* find_list(std::uint64_t node) const;
  // The node's list in `lists`, entered first from `frozen` or `written`,
  // else from the published layouts, else empty. Nothing is entered unless
  // the whole list was read.
  Result<AdjacencyList*> list_for_edit(const PageView& view, const AdjacencyStores& stores, std::uint64_t node,
                                       DeltaJournal* journal = nullptr);
  // Whether the list changed.
  Result<bool> insert_entry(const PageView& view, const AdjacencyStores& stores, std::uint64_t node,
                            const AdjacencyEntry& entry, DeltaJournal* journal = nullptr);
  Result<bool> remove_entry(const PageView& view, const AdjacencyStores& stores, std::uint64_t node,
                            const AdjacencyEntry& entry, DeltaJournal* journal = nullptr);
  // The outgoing entry at the start node, then the incoming one at the end.
  Result<> add_relationship(const PageView& view, const AdjacencyStores& stores, std::uint64_t rel,
                            std::uint32_t type, std::uint64_t start, std::uint64_t end,
                            DeltaJournal* journal = nullptr);
  // Asks for the map slots and the entered lists of both ends of a new
  // relationship, so that their cache misses overlap instead of coming one
  // after another.
  void prefetch_ends(std::uint64_t start, std::uint64_t end) const;
  // Empties a node's entered list at once (a deleted node's).
  void clear_list(std::uint64_t node, DeltaJournal* journal = nullptr);
  // Journal undo steps.
  void undo_loaded(std::uint64_t node);
  void undo_inserted(std::uint64_t node, const AdjacencyEntry& entry);
  void undo_removed(std::uint64_t node, const AdjacencyEntry& entry);
  void undo_cleared(std::uint64_t node, AdjacencyList list);
  // Freezes the lists for a flush; Query error while one runs.
  Result<std::shared_ptr<const AdjacencyLists>> begin_flush();
  // Keeps the frozen lists as `written` when the flush was installed; else
  // gives them back under newer lists.
  void finish_flush(bool installed);
};

// Store ids and the dense numbering, kept by the graph across flushes.
struct AdjacencyStores {
  std::optional<std::uint64_t> next_dense_number;
  std::optional<std::uint32_t> adjacency_store;
  std::optional<std::uint32_t> dense_store;
};

// Appends the groups of a sorted list.
void encode_adjacency_groups(std::span<const AdjacencyEntry> list, ByteBuf& out);
// The list of a sparse entry (its groups to the end).
Result<AdjacencyList> decode_adjacency_groups(std::span<const std::uint8_t> entry);

// Dense work of the chunk encoder; the parallel pass declines it.
class DenseHandler {
 public:
  virtual ~DenseHandler() = default;
  // Releases an old dense entry (0xFF and its number); false declines.
  virtual Result<bool> release(std::span<const std::uint8_t> entry) = 0;
  // Writes a list into the dense store; its directory number, or none to decline.
  virtual Result<std::optional<std::uint64_t>> write(std::span<const AdjacencyEntry> list) = 0;
};

struct AdjacencyChunkResult {
  bool deferred = false;
  std::uint16_t count = 0;  // non-empty entries
};

Result<AdjacencyChunkResult> encode_adjacency_chunk(const AdjacencyLists& pending,
                                                    std::optional<std::span<const std::uint8_t>> old,
                                                    std::uint64_t chunk, ByteBuf& out, DenseHandler& dense);

// Entry `index` of a chunk payload, checked against the offset table.
Result<std::span<const std::uint8_t>> adjacency_chunk_entry(std::span<const std::uint8_t> payload, std::uint64_t index);

struct DenseSegmentRef {
  std::uint8_t direction = 0;
  std::uint32_t rel_type = 0;
  std::uint64_t count = 0;
  std::uint64_t segment = 0;
  friend bool operator==(const DenseSegmentRef&, const DenseSegmentRef&) = default;
};

// A directory of the published dense store.
Result<std::vector<DenseSegmentRef>> read_dense_directory(const PageView& view, const AdjacencyStores& stores,
                                                          std::uint64_t number);
// A node's stored list (sparse or dense), empty without one.
Result<AdjacencyList> read_node_adjacency(const PageView& view, const AdjacencyStores& stores, std::uint64_t node);
// Appends the ids of the node's stored relationships in that direction and of
// that type (none: any); ids read before a failure stay appended.
Result<> expand_node(const PageView& view, const AdjacencyStores& stores, std::uint64_t node,
                     std::optional<std::uint8_t> direction, std::optional<std::uint32_t> rel_type,
                     std::vector<std::uint64_t>& rels);
// The same entries whole (direction, type, neighbour, relationship), in the
// same order: an expansion needs no relationship record beside them.
Result<> expand_node_entries(const PageView& view, const AdjacencyStores& stores, std::uint64_t node,
                             std::optional<std::uint8_t> direction, std::optional<std::uint32_t> rel_type,
                             AdjacencyList& out);
// Appends the relationship ids of `count` pairs (neighbors discarded).
Result<> decode_pair_rels(std::span<const std::uint8_t> pairs, std::uint64_t count, std::vector<std::uint64_t>& rels);

struct AdjacencyChunkTask {
  std::uint64_t chunk = 0;
  enum class Kind : std::uint8_t { Written, Removed, Deferred } kind = Kind::Removed;
  PageRun pages;
};

// The "adjacency" phase: rewrites every chunk holding a node of the frozen
// lists; the pages written.
Result<std::uint64_t> flush_adjacency(AdjacencyStores& stores, GenerationBuilder& builder,
                                      const AdjacencyLists& frozen, std::size_t threads = available_threads());

}  // namespace qdb
