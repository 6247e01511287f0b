// id_bound.h: the refusal of ids that would drive allocation far past what a
// store holds. Replayed logs and replicated transactions name the ids that
// size the slot vectors and the property tables; an id this far beyond the
// current bound is the work of a damaged or hostile input, and growing to it
// would exhaust memory.
#pragma once

#include <cstdint>

#include "util/huge_alloc.h"

namespace qdb {

constexpr std::uint64_t kMaxIdGap = std::uint64_t{1} << 32;

constexpr bool far_beyond(std::uint64_t id, std::uint64_t bound) { return id > bound && id - bound > kMaxIdGap; }

// Room in an id-indexed list for the ids below `end` that are about to be
// filled, grown by the rule its inserts grow by, ahead of them. Ids an
// insert would refuse reserve nothing.
template <class List>
void reserve_ids_below(List& list, std::uint64_t end) {
  if (end <= list.capacity() || end > list.max_size() || far_beyond(end - 1, list.size())) return;
  list.reserve(grown_capacity(list, end));
}

}  // namespace qdb
