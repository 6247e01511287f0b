// step_lists.h: StepLists, a read-only copy of a resident graph store's
// relationship lists laid out node after node, each entry carrying its
// relationship's type and far end, so a walk over many nodes' steps reads one
// contiguous array instead of a heap block per node and a table entry per
// step. StepListCache holds the copy of one graph store.
//
// StepLists never changes once built. StepListCache is thread-safe for its
// readers; the store drops the copy on every change of its lists, from its
// one writer, while no reader runs (the database's access rules).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "util/huge_alloc.h"
#include "util/mutex.h"

namespace qdb {

// The most a copy may take; a larger graph gets none.
inline constexpr std::uint64_t kMaxStepListBytes = std::uint64_t{256} << 20;

class StepLists {
 public:
  // One listed relationship: its id, its other end seen from the node, its
  // type. 32 bits each keeps an entry to 12 bytes; a graph whose ids pass
  // them gets no copy.
  struct Entry {
    std::uint32_t rel;
    std::uint32_t end;
    std::uint32_t type;
  };

  // at[2n] and at[2n+1] start node n's outgoing and incoming entries in
  // `entries`, at[2n+2] ends them; at holds 2n+1 offsets for n nodes.
  using Offsets = std::vector<std::uint64_t, HugePageAlloc<std::uint64_t>>;
  using Entries = std::vector<Entry, HugePageAlloc<Entry>>;
  StepLists(Offsets at, Entries entries)
      : at_(std::move(at)), entries_(std::move(entries)) {}

  std::uint64_t node_count() const { return (at_.size() - 1) / 2; }
  // A node's outgoing and incoming entries, in list order; empty for a node
  // past the copy.
  std::span<const Entry> outgoing(std::uint64_t node) const {
    return node < node_count() ? range(2 * node) : std::span<const Entry>();
  }
  std::span<const Entry> incoming(std::uint64_t node) const {
    return node < node_count() ? range(2 * node + 1) : std::span<const Entry>();
  }
  // Starts loading a node's offsets, or its entries (whose offsets should
  // have arrived by then), for a walk that reads them soon.
  void prefetch_offsets(std::uint64_t node) const {
    if (node < node_count()) __builtin_prefetch(at_.data() + 2 * node);
  }
  void prefetch_entries(std::uint64_t node) const {
    if (node < node_count()) __builtin_prefetch(entries_.data() + at_[2 * node]);
  }
  std::size_t memory_bytes() const { return at_.capacity() * sizeof(std::uint64_t) + entries_.capacity() * sizeof(Entry); }

 private:
  std::span<const Entry> range(std::uint64_t k) const {
    return std::span<const Entry>(entries_).subspan(at_[k], at_[k + 1] - at_[k]);
  }

  // Huge pages: a walk crosses a 4 KiB page every few nodes, and the
  // hardware's prefetch stops at each.
  Offsets at_;
  Entries entries_;
};

// The StepLists of one store, built once the walks since the lists' last
// change have read as many entries as the store asks for (enough that the
// build costs no more than the walks already made), so a store that changes
// between queries pays at most that share again.
class StepListCache {
 public:
  StepListCache() = default;
  // A copy is derived data: a moved store builds its own again.
  StepListCache(StepListCache&&) noexcept {}
  StepListCache& operator=(StepListCache&& o) noexcept {
    if (this != &o) drop();
    return *this;
  }

  // The copy when one stands; else, once `build_after` entries have been
  // walked without one (note_walked), a copy built by `make` (which may
  // answer null: then none is tried again until the lists change).
  template <class Make>
  std::shared_ptr<const StepLists> get(std::uint64_t build_after, Make&& make) const {
    if (!built_.load(std::memory_order_acquire) && walked_.load(std::memory_order_relaxed) < build_after) return nullptr;
    return lists_.with([&](std::shared_ptr<const StepLists>& lists) {
      if (!built_.load(std::memory_order_relaxed)) {
        lists = make();
        built_.store(true, std::memory_order_release);
      }
      return lists;
    });
  }
  void note_walked(std::uint64_t n) const { walked_.fetch_add(n, std::memory_order_relaxed); }
  // After any change of the lists or the table.
  void drop() {
    walked_.store(0, std::memory_order_relaxed);
    if (!built_.load(std::memory_order_acquire)) return;
    lists_.with([](std::shared_ptr<const StepLists>& lists) { lists.reset(); });
    built_.store(false, std::memory_order_release);
  }
  std::size_t memory_bytes() const {
    return lists_.with([](const std::shared_ptr<const StepLists>& l) { return l ? l->memory_bytes() : 0; });
  }

 private:
  mutable Mutex<std::shared_ptr<const StepLists>> lists_;
  mutable std::atomic<std::uint64_t> walked_{0};
  mutable std::atomic<bool> built_{false};
};

}  // namespace qdb
