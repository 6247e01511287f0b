// step_lists.h: StepLists, a read-only copy of a resident graph store's
// relationship lists laid out node after node, one direction at a time,
// each entry carrying its relationship's type and far end, so a walk over
// many nodes' steps reads a few contiguous arrays instead of a heap block per
// node and a table entry per step. StepListCache holds the copy of one graph store.
//
// StepLists never changes once built. StepListCache is thread-safe for its
// readers; the store drops the copy on every change of its lists, from its
// one writer, while no reader runs (the database's access rules).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "util/huge_alloc.h"
#include "util/mutex.h"

namespace qdb {

// The most a copy may take; a larger graph gets none.
inline constexpr std::uint64_t kMaxStepListBytes = std::uint64_t{256} << 20;

class StepLists {
 public:
  // A head's type when the node's list in that direction holds more than one.
  static constexpr std::uint32_t kMixed = UINT32_MAX;
  // Where a node's list of one direction starts in its Side (the next
  // node's head ends it), and the one type all its entries have, or kMixed:
  // a walk for some types takes or skips such a list whole, reading no
  // entry's type.
  struct Head {
    std::uint32_t begin;
    std::uint32_t type;
  };
  using Heads = std::vector<Head, HugePageAlloc<Head>>;
  using Column = std::vector<std::uint32_t, HugePageAlloc<std::uint32_t>>;
  // The lists of one direction, node after node, each entry's relationship,
  // other end seen from the node and type in a column of its own: a walk one
  // way reads neither the other direction nor a column it does not need.
  // 32 bits each; a graph whose ids pass them gets no copy.
  struct Side {
    Heads heads;  // one per node and one past them
    Column rels;
    Column ends;
    Column types;

    std::uint64_t node_count() const { return heads.empty() ? 0 : heads.size() - 1; }
    std::size_t memory_bytes() const {
      return heads.capacity() * sizeof(Head) +
             (rels.capacity() + ends.capacity() + types.capacity()) * sizeof(std::uint32_t);
    }
  };

  StepLists(Side outgoing, Side incoming) : outgoing_(std::move(outgoing)), incoming_(std::move(incoming)) {}

  std::uint64_t node_count() const { return outgoing_.node_count(); }
  const Side& outgoing() const { return outgoing_; }
  const Side& incoming() const { return incoming_; }
  // Starts loading a node's head, or its entries' relationships and ends
  // (whose head should have arrived by then), for a walk that reads them
  // soon.
  static void prefetch_head(const Side& side, std::uint64_t node) {
    if (node < side.node_count()) __builtin_prefetch(side.heads.data() + node);
  }
  static void prefetch_entries(const Side& side, std::uint64_t node) {
    if (node >= side.node_count()) return;
    const std::uint32_t at = side.heads[node].begin;
    __builtin_prefetch(side.rels.data() + at);
    __builtin_prefetch(side.ends.data() + at);
  }
  std::size_t memory_bytes() const { return outgoing_.memory_bytes() + incoming_.memory_bytes(); }

 private:
  // Huge pages: a walk crosses a 4 KiB page every few nodes, and the
  // hardware's prefetch stops at each.
  Side outgoing_;
  Side incoming_;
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
  // answer null: then none is tried again until the lists change). The copy
  // stays until the next drop(), which comes from the store's writer while
  // no reader runs; once built it is handed out without a lock, as every
  // walk of a block of anchors asks for it.
  template <class Make>
  const StepLists* get(std::uint64_t build_after, Make&& make) const {
    if (built_.load(std::memory_order_acquire)) return ready_.load(std::memory_order_acquire);
    if (walked_.load(std::memory_order_relaxed) < build_after) return nullptr;
    return lists_.with([&](std::shared_ptr<const StepLists>& lists) {
      if (!built_.load(std::memory_order_relaxed)) {
        lists = make();
        ready_.store(lists.get(), std::memory_order_release);
        built_.store(true, std::memory_order_release);
      }
      return lists.get();
    });
  }
  void note_walked(std::uint64_t n) const { walked_.fetch_add(n, std::memory_order_relaxed); }
  // After any change of the lists or the table.
  void drop() {
    walked_.store(0, std::memory_order_relaxed);
    if (!built_.load(std::memory_order_acquire)) return;
    lists_.with([&](std::shared_ptr<const StepLists>& lists) {
      ready_.store(nullptr, std::memory_order_release);
      lists.reset();
    });
    built_.store(false, std::memory_order_release);
  }
  std::size_t memory_bytes() const {
    return lists_.with([](const std::shared_ptr<const StepLists>& l) { return l ? l->memory_bytes() : 0; });
  }

 private:
  mutable Mutex<std::shared_ptr<const StepLists>> lists_;
  mutable std::atomic<std::uint64_t> walked_{0};
  mutable std::atomic<const StepLists*> ready_{nullptr};  // lists_ once built
  mutable std::atomic<bool> built_{false};
};

}  // namespace qdb
