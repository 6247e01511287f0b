// id_bound.h: the refusal of ids that would drive allocation far past what a
// store holds. Replayed logs and replicated transactions name the ids that
// size the slot vectors and the property tables; an id this far beyond the
// current bound is the work of a damaged or hostile input, and growing to it
// would exhaust memory.
#pragma once

#include <cstdint>

namespace qdb {

constexpr std::uint64_t kMaxIdGap = std::uint64_t{1} << 32;

constexpr bool far_beyond(std::uint64_t id, std::uint64_t bound) { return id > bound && id - bound > kMaxIdGap; }

}  // namespace qdb
