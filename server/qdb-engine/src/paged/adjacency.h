// adjacency.h: the adjacency reads of a paged graph. A node's relationships
// come from its complete list in the adjacency delta when it has one (the
// live lists, then those a running flush took), else from the published
// sparse chunk or dense directory and segments (layouts: paged_adjacency.h);
// entries appended in the delta are merged into either in list order.
// The delta's edits are AdjacencyDelta's (paged_adjacency.h, adjacency.cpp).
//
// Reads change nothing and may run together under the graph's shared access.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "paged/files.h"
#include "paged/paged_adjacency.h"

namespace qdb {

inline constexpr std::uint8_t kOutgoing = 0;
inline constexpr std::uint8_t kIncoming = 1;
inline constexpr std::uint8_t kBothDirections = 2;

// Which relationships a read wants: a direction (0 outgoing, 1 incoming,
// 2 both) and, optionally, one type.
struct RelFilter {
  std::uint8_t direction = kBothDirections;
  std::optional<std::uint32_t> rel_type;

  bool passes(std::uint8_t d, std::uint32_t t) const {
    return (direction == kBothDirections || direction == d) && (!rel_type || *rel_type == t);
  }
};

// Appends the ids of the node's relationships that pass the filter; ids read
// before a failure may stay appended.
Result<> read_dense_adjacency(const PageView& view, const AdjacencyDelta& delta, const AdjacencyStores& stores,
                              std::uint64_t node, const RelFilter& filter, std::vector<std::uint64_t>& out);

// The same entries whole, in the same order.
Result<> read_adjacency_entries(const PageView& view, const AdjacencyDelta& delta, const AdjacencyStores& stores,
                                std::uint64_t node, const RelFilter& filter, AdjacencyList& out);

}  // namespace qdb
