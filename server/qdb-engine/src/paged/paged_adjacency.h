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
// The flush rewrites every chunk with a pending change: a parallel pass
// encodes them, leaving each node whose dense list is written or released to
// a serial pass, which alone touches the dense store and numbers the lists in
// chunk and node order. A node with only appended entries has them merged
// into its stored groups once per flush, the stored bytes between them kept.
// Readers work on shared immutable pages.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <utility>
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

// The entries appended to nodes since the last flush, in one pool in the
// order they came, each node's chained newest first from a head word per
// node. A load appends to nodes all over the id range: the heads, four bytes
// a node, stay in the cache where a map slot and a list per node did not,
// and the pool is written in order. Heads sit in a plain array over the ids
// from 0 while those are dense; an id far past them has its head in a map,
// so that a stray large id cannot make the array large.
// Not thread-safe; a frozen one is only read, by any number of threads.
class AppendedLists {
 public:
  AppendedLists() = default;
  AppendedLists(AppendedLists&& o) noexcept { *this = std::move(o); }
  AppendedLists& operator=(AppendedLists&& o) noexcept {
    if (this != &o) {
      heads_ = std::exchange(o.heads_, {});
      far_ = std::exchange(o.far_, {});
      pool_ = std::exchange(o.pool_, {});
      nodes_ = std::exchange(o.nodes_, 0);
      entries_ = std::exchange(o.entries_, 0);
    }
    return *this;
  }
  AppendedLists(const AppendedLists&) = delete;
  AppendedLists& operator=(const AppendedLists&) = delete;

  // Nodes with appended entries, and their entries in all.
  std::size_t size() const { return nodes_; }
  std::uint64_t entries() const { return entries_; }
  bool empty() const { return nodes_ == 0; }
  bool contains(std::uint64_t node) const { return head(node) != 0; }
  // The node's entry count.
  std::size_t count(std::uint64_t node) const {
    std::size_t n = 0;
    for (std::uint32_t at = head(node); at != 0; at = pool_[at - 1].next) ++n;
    return n;
  }
  // Appends the node's entries to `out` in the order they came.
  void append_to(std::uint64_t node, AdjacencyList& out) const {
    const std::size_t from = out.size();
    for (std::uint32_t at = head(node); at != 0; at = pool_[at - 1].next) out.push_back(pool_[at - 1].entry);
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
  }
  // f(entry) for the node's entries, newest first.
  template <class F>
  void for_each_entry(std::uint64_t node, F&& f) const {
    for (std::uint32_t at = head(node); at != 0; at = pool_[at - 1].next) f(pool_[at - 1].entry);
  }
  // f(node) for every node with entries, in no particular order.
  template <class F>
  void for_each_node(F&& f) const {
    for (std::size_t i = 0; i < heads_.size(); ++i) {
      if (heads_[i] != 0) f(std::uint64_t{i});
    }
    far_.for_each([&](std::uint64_t node, std::uint32_t at) {
      if (at != 0) f(node);
    });
  }

  void push_back(std::uint64_t node, const AdjacencyEntry& e) {
    std::uint32_t& h = head_slot(node);
    const bool first = h == 0;
    h = add_cell(node, e, h);  // may throw; the counts follow only a cell made
    if (first) ++nodes_;
    ++entries_;
  }
  // Drops the node's newest entry. Undoing a unit drops the entries it
  // appended newest first, so each is the pool's last and its room is reused.
  void pop_back(std::uint64_t node) {
    const std::uint32_t at = head(node);
    if (at == 0) return;
    set_head(node, pool_[at - 1].next);
    if (at == pool_.size()) {
      pool_.pop_back();
    } else {
      pool_[at - 1].node = kDropped;
    }
    --entries_;
  }
  // Drops the node's entries; their cells stay in the pool until the flush
  // takes it.
  void erase(std::uint64_t node) {
    std::size_t n = 0;
    for (std::uint32_t at = head(node); at != 0; at = pool_[at - 1].next) {
      pool_[at - 1].node = kDropped;
      ++n;
    }
    if (n == 0) return;
    set_head(node, 0);
    entries_ -= n;
  }
  // Puts older entries (in the order they came) beneath the node's own.
  void prepend(std::uint64_t node, std::span<const AdjacencyEntry> older) {
    if (older.empty()) return;
    std::uint32_t below = 0;
    for (const AdjacencyEntry& e : older) below = add_cell(node, e, below);
    entries_ += older.size();
    std::uint32_t at = head(node);
    if (at == 0) {
      set_head(node, below);
      return;
    }
    while (pool_[at - 1].next != 0) at = pool_[at - 1].next;
    pool_[at - 1].next = below;
  }
  // f(node, entry) for every entry held, in the order they came into the
  // pool (not each node's: prepend puts older ones after newer). One pass in
  // memory order, where following each node's chain misses the cache at
  // every entry.
  template <class F>
  void for_each_in_pool(F&& f) const {
    for (const Cell& c : pool_) {
      if (c.node != kDropped) f(c.node, c.entry);
    }
  }
  // Asks for the cache line of the node's head, ahead of an append.
  void prefetch(std::uint64_t node) const {
    if (node < heads_.size()) __builtin_prefetch(&heads_[node]);
  }

 private:
  struct Cell {
    AdjacencyEntry entry;
    std::uint32_t next = 0;  // pool index + 1 of the older entry, 0 for none
    // The node whose chain holds the cell, kDropped once it is left out of
    // it: a pass over the pool in its order then needs no chain.
    std::uint64_t node = 0;
  };
  static constexpr std::uint64_t kDropped = UINT64_MAX;
  // Ids past the array's end it may grow to cover.
  static constexpr std::uint64_t kSlackIds = std::uint64_t{1} << 16;

  std::uint32_t head(std::uint64_t node) const {
    if (node < heads_.size()) return heads_[node];
    if (far_.empty()) return 0;
    const std::uint32_t* at = far_.get(node);
    return at == nullptr ? 0 : *at;
  }
  std::uint32_t& head_slot(std::uint64_t node) {
    if (node < heads_.size()) return heads_[node];
    // Grown geometrically, over at most 64 ids per node with entries beyond
    // the slack (a load into the high ids of a large graph fills the array
    // from its first appends on).
    if (node <= std::max<std::uint64_t>(2 * heads_.size(), 64 * (nodes_ + 1)) + kSlackIds) {
      heads_.resize(static_cast<std::size_t>(std::max<std::uint64_t>(node + 1, 2 * heads_.size())), 0);
      std::vector<std::uint64_t> moved;
      far_.for_each([&](std::uint64_t n, std::uint32_t) {
        if (n < heads_.size()) moved.push_back(n);
      });
      for (const std::uint64_t n : moved) {
        heads_[n] = *far_.get(n);
        far_.erase(n);
      }
      return heads_[node];
    }
    return far_[node];
  }
  void set_head(std::uint64_t node, std::uint32_t at) {
    const bool had = head(node) != 0;
    if (had && at == 0) --nodes_;
    if (!had && at != 0) ++nodes_;
    if (node < heads_.size()) {
      heads_[node] = at;
    } else if (at == 0) {
      far_.erase(node);
    } else {
      far_[node] = at;
    }
  }
  std::uint32_t add_cell(std::uint64_t node, const AdjacencyEntry& e, std::uint32_t next) {
    // Four billion entries between two flushes would take 160 GiB.
    if (pool_.size() >= UINT32_MAX) throw std::length_error("too many appended adjacency entries");
    pool_.push_back(Cell{e, next, node});
    return static_cast<std::uint32_t>(pool_.size());
  }

  std::vector<std::uint32_t> heads_;  // node -> pool index + 1 of its newest entry, 0 for none
  U64Map<std::uint32_t> far_;         // the same for nodes past heads_
  std::vector<Cell> pool_;
  std::size_t nodes_ = 0;
  std::uint64_t entries_ = 0;
};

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
  // Asks for the heads and map slots of both ends of a new relationship, so
  // that their cache misses overlap instead of coming one after another.
  void prefetch_ends(std::uint64_t start, std::uint64_t end) const;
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

// One segment of a dense list, its pairs encoded.
struct DenseSegment {
  std::uint8_t direction = 0;
  std::uint32_t rel_type = 0;
  std::uint16_t count = 0;
  std::vector<std::uint8_t> pairs;
};

// A node of a chunk left for the serial pass: its old dense entry to release
// (empty when the old entry was not dense), then its new entry: the sparse
// groups, or the segments to number and write into the dense store (encoded
// by the parallel pass, which leaves only the numbering serial).
struct DenseWork {
  std::uint16_t index = 0;  // in the chunk
  std::vector<std::uint8_t> old;
  bool dense = false;
  std::vector<std::uint8_t> sparse;
  std::vector<DenseSegment> segments;
};

struct AdjacencyChunkTask {
  std::uint64_t chunk = 0;
  enum class Kind : std::uint8_t { Written, Removed, Deferred } kind = Kind::Removed;
  PageRun pages;
  // A deferred chunk, encoded but for the nodes in `dense`.
  ByteBuf partial;
  std::vector<DenseWork> dense;
};

// The "adjacency" phase: rewrites every chunk holding a node of the frozen
// changes; the pages written.
Result<std::uint64_t> flush_adjacency(AdjacencyStores& stores, GenerationBuilder& builder,
                                      const AdjacencyPending& frozen, std::size_t threads = available_threads());
Result<std::uint64_t> flush_adjacency(AdjacencyStores& stores, GenerationBuilder& builder,
                                      const AdjacencyLists& frozen, std::size_t threads = available_threads());

}  // namespace qdb
