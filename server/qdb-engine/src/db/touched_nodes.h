// touched_nodes.h: TouchedNodes, the nodes the open unit wrote, which the
// commit's existence and node-key checks read back. Writing is the hot side
// (every label and property write of a unit adds its node) and only appends;
// reading, at most once per commit and only under such a constraint, sorts
// and deduplicates first.
//
// Not thread-safe: the database's single writer owns it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "value/ids.h"

namespace qdb {

class TouchedNodes {
 public:
  void add(NodeId node) {
    // A node's writes come one after another (a create with its labels and
    // properties), so most repeats are of the last one.
    if (!ids_.empty() && ids_.back() == node) return;
    ids_.push_back(node);
    sorted_ = false;
    // A unit that keeps writing the same few nodes must not grow without
    // bound; settling at twice the distinct count keeps the appends
    // amortised constant.
    if (ids_.size() >= settle_at_) {
      settle();
      settle_at_ = std::max(kFirstSettle, 2 * ids_.size());
    }
  }

  bool empty() const { return ids_.empty(); }

  // The nodes, ascending and each once.
  std::span<const NodeId> settled() {
    settle();
    return ids_;
  }
  // Only after settled(), with no add since.
  bool contains(NodeId node) const { return std::binary_search(ids_.begin(), ids_.end(), node); }

  // A large unit's buffer is given back rather than kept for every later
  // small commit.
  void clear() {
    if (ids_.capacity() > kKeptCapacity) {
      std::vector<NodeId>().swap(ids_);
    } else {
      ids_.clear();
    }
    sorted_ = true;
    settle_at_ = kFirstSettle;
  }

 private:
  static constexpr std::size_t kFirstSettle = 4096;
  static constexpr std::size_t kKeptCapacity = std::size_t{1} << 16;

  void settle() {
    if (sorted_) return;
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    sorted_ = true;
  }

  std::vector<NodeId> ids_;
  bool sorted_ = true;
  std::size_t settle_at_ = kFirstSettle;
};

}  // namespace qdb
