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
// The flush rewrites every chunk with a pending change: a parallel pass that
// declines dense work, then a serial pass that alone touches the dense store.
// A node with only appended entries has its stored list read, merged with
// them and encoded there, once per flush.
// Readers work on shared immutable pages.
#pragma once

#include <algorithm>
#include <array>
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

// A node's appended entries, in the order they came. The first two sit in
// the list itself, since most nodes take no more between two flushes: an
// append costs no allocation until a node's third entry, and past that the
// entries move to the heap, first room for eight (a node past two takes
// several more), then doubling.
class AppendedList {
 public:
  static constexpr std::uint32_t kInline = 2;
  static constexpr std::uint32_t kFirstHeap = 8;

  AppendedList() = default;
  explicit AppendedList(std::span<const AdjacencyEntry> entries) { append(entries); }
  AppendedList(const AppendedList& o) { append(o.entries()); }
  AppendedList(AppendedList&& o) noexcept { take(o); }
  AppendedList& operator=(const AppendedList& o) {
    if (this != &o) {
      size_ = 0;
      append(o.entries());
    }
    return *this;
  }
  AppendedList& operator=(AppendedList&& o) noexcept {
    if (this != &o) take(o);
    return *this;
  }
  ~AppendedList() = default;

  std::span<const AdjacencyEntry> entries() const { return {data(), size_}; }
  const AdjacencyEntry* data() const { return heap_ ? heap_.get() : inline_.data(); }
  const AdjacencyEntry* begin() const { return data(); }
  const AdjacencyEntry* end() const { return data() + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push_back(const AdjacencyEntry& e) {
    if (size_ == capacity_) grow(heap_ ? std::size_t{capacity_} * 2 : std::size_t{kFirstHeap});
    mutable_data()[size_++] = e;
  }
  void pop_back() { --size_; }
  void append(std::span<const AdjacencyEntry> more) {
    if (size_ + more.size() > capacity_) grow(std::max<std::size_t>(size_ + more.size(), std::size_t{capacity_} * 2));
    std::copy(more.begin(), more.end(), mutable_data() + size_);
    size_ += static_cast<std::uint32_t>(more.size());
  }
  // Puts older entries ahead of these.
  void prepend(std::span<const AdjacencyEntry> older) {
    AdjacencyList all(older.begin(), older.end());
    all.insert(all.end(), begin(), end());
    size_ = 0;
    append(all);
  }
  AdjacencyList to_list() const { return AdjacencyList(begin(), end()); }

 private:
  AdjacencyEntry* mutable_data() { return heap_ ? heap_.get() : inline_.data(); }
  void grow(std::size_t capacity) {
    auto wider = std::make_unique<AdjacencyEntry[]>(capacity);
    std::copy(begin(), end(), wider.get());
    heap_ = std::move(wider);
    capacity_ = static_cast<std::uint32_t>(capacity);
  }
  void take(AppendedList& o) {
    heap_ = std::move(o.heap_);
    size_ = o.size_;
    capacity_ = o.capacity_;
    if (!heap_) std::copy(o.inline_.begin(), o.inline_.begin() + size_, inline_.begin());
    o.size_ = 0;
    o.capacity_ = kInline;
  }

  std::array<AdjacencyEntry, kInline> inline_{};
  std::unique_ptr<AdjacencyEntry[]> heap_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = kInline;
};
using AppendedLists = U64Map<AppendedList>;

// What a flush takes of the delta. A changed node has either a complete new
// list in `lists`, or, when relationships were only added to it, just the
// added entries in `appended` (in the order they came, unsorted), to be
// merged into the list below it when it is read or written. A node is in at
// most one of the two.
struct AdjacencyPending {
  AdjacencyLists lists;
  AppendedLists appended;

  bool empty() const { return lists.empty() && appended.empty(); }
};

// The pending lists of the graph. An append costs the same whatever the
// node's degree: the stored list is not read for it, and a hub's list is
// merged and encoded once per flush instead of moved once per relationship.
struct AdjacencyDelta {
  AdjacencyLists lists;
  AppendedLists appended;
  std::shared_ptr<const AdjacencyPending> frozen;
  // The lists the last installed flush wrote, as the published generation
  // holds them until a later flush is installed: reads and edits take a
  // node's list from here instead of decoding its pages again. Kept only
  // when that flush wrote complete lists alone, up to kWrittenEntries
  // entries; not part of the delta.
  std::shared_ptr<const AdjacencyLists> written;
  static constexpr std::uint64_t kWrittenEntries = std::uint64_t{4} << 20;
  // Entries held by `lists` and `appended`.
  std::uint64_t entry_count = 0;

  // Replaces the node's list by a complete one (the bulk builder's).
  void put_list(std::uint64_t node, AdjacencyList list);

  // The graph's edits and lookups (adjacency.cpp). Every step is journaled
  // when a journal is given.
  // The node's complete list in `lists`, else in `frozen`, else in
  // `written`; none also when appended entries lie above it.
  const AdjacencyList* find_list(std::uint64_t node) const;
  // Whether the delta (live or frozen) holds a change of the node.
  bool has_changes(std::uint64_t node) const;
  // The node's complete list in `lists`, built first from the layers below
  // (frozen, written, the published pages) and the appended entries. Nothing
  // is entered unless the whole list was read.
  Result<AdjacencyList*> list_for_edit(const PageView& view, const AdjacencyStores& stores, std::uint64_t node,
                                       DeltaJournal* journal = nullptr);
  // Whether the list changed.
  Result<bool> insert_entry(const PageView& view, const AdjacencyStores& stores, std::uint64_t node,
                            const AdjacencyEntry& entry, DeltaJournal* journal = nullptr);
  Result<bool> remove_entry(const PageView& view, const AdjacencyStores& stores, std::uint64_t node,
                            const AdjacencyEntry& entry, DeltaJournal* journal = nullptr);
  // Adds an entry the node cannot hold yet (its relationship is new): into
  // its complete list when it has one, else onto its appended entries.
  void append_entry(std::uint64_t node, const AdjacencyEntry& entry, DeltaJournal* journal = nullptr);
  // The outgoing entry at the start node, then the incoming one at the end;
  // the relationship must be new.
  void add_relationship(std::uint64_t rel, std::uint32_t type, std::uint64_t start, std::uint64_t end,
                        DeltaJournal* journal = nullptr);
  // Asks for the map slots of both ends of a new relationship, so that their
  // cache misses overlap instead of coming one after another; then, once
  // those have had time to arrive (prefetch_tails), for the places past the
  // ends' appended entries that the appends write.
  void prefetch_ends(std::uint64_t start, std::uint64_t end) const;
  void prefetch_tails(std::uint64_t start, std::uint64_t end) const;
  // Empties a node's entered list at once (a deleted node's).
  void clear_list(std::uint64_t node, DeltaJournal* journal = nullptr);
  // Journal undo steps.
  void undo_loaded(std::uint64_t node, AdjacencyList appended);
  void undo_inserted(std::uint64_t node, const AdjacencyEntry& entry);
  void undo_appended(std::uint64_t node);
  void undo_removed(std::uint64_t node, const AdjacencyEntry& entry);
  void undo_cleared(std::uint64_t node, AdjacencyList list);
  // Freezes the delta for a flush; Query error while one runs.
  Result<std::shared_ptr<const AdjacencyPending>> begin_flush();
  // Keeps the frozen lists as `written` when the flush was installed; else
  // gives them back under newer changes.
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
  // The list of an old dense entry, for merging entries into it; none declines.
  virtual Result<std::optional<AdjacencyList>> read(std::span<const std::uint8_t> entry);
};

struct AdjacencyChunkResult {
  bool deferred = false;
  std::uint16_t count = 0;  // non-empty entries
};

Result<AdjacencyChunkResult> encode_adjacency_chunk(const AdjacencyPending& pending,
                                                    std::optional<std::span<const std::uint8_t>> old,
                                                    std::uint64_t chunk, ByteBuf& out, DenseHandler& dense);
// The same with complete lists only.
Result<AdjacencyChunkResult> encode_adjacency_chunk(const AdjacencyLists& pending,
                                                    std::optional<std::span<const std::uint8_t>> old,
                                                    std::uint64_t chunk, ByteBuf& out, DenseHandler& dense);
// Sorts `added` and merges it into the sorted `list`.
void merge_appended(AdjacencyList& list, AdjacencyList added);
inline void merge_appended(AdjacencyList& list, std::span<const AdjacencyEntry> added) {
  merge_appended(list, AdjacencyList(added.begin(), added.end()));
}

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
// The list of a stored dense entry (0xFF and its directory number).
Result<AdjacencyList> read_dense_entry(const PageView& view, const AdjacencyStores& stores,
                                       std::span<const std::uint8_t> entry);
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
// changes; the pages written.
Result<std::uint64_t> flush_adjacency(AdjacencyStores& stores, GenerationBuilder& builder,
                                      const AdjacencyPending& frozen, std::size_t threads = available_threads());
Result<std::uint64_t> flush_adjacency(AdjacencyStores& stores, GenerationBuilder& builder,
                                      const AdjacencyLists& frozen, std::size_t threads = available_threads());

}  // namespace qdb
