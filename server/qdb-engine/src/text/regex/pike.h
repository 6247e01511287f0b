// pike.h: the thread-list matcher (Pike's simulation of a Thompson
// automaton). It steps through the text once, keeping at most one thread per
// instruction, so its time is text length × program length for any pattern.
// It is the matcher of record: every match with groups comes from it.
// Stateless; each call allocates its own lists and slot tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "text/regex/program.h"

namespace qdb {

// Byte positions of group starts and ends: slot 2k starts group k, 2k + 1 ends it.
using Slots = std::vector<std::optional<std::size_t>>;

// Work done by one call, for tests that pin down the cost.
struct PikeStats {
  std::uint64_t steps = 0;  // instructions entered while adding threads, plus threads stepped
};

// The leftmost-first match at or after start (a character boundary). With
// anchored it must start at start, with to_end end at the text's end. The
// result has 2 × group_count slots when want_groups, else the two of group 0.
// stop, when given, is the last position examined: a caller that already
// knows where the match ends passes it so the walk ends there.
std::optional<Slots> pike_search(const Program& prog, std::string_view text, std::size_t start, bool anchored,
                                 bool to_end, bool want_groups, std::size_t stop = SIZE_MAX,
                                 PikeStats* stats = nullptr);

}  // namespace qdb
