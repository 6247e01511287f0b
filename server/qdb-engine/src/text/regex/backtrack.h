// backtrack.h: a bounded backtracker for short stretches of text, used for
// the groups of a match once the DFA has told where it ends. It explores
// threads depth first in priority order and marks each (instruction,
// position) it enters, so it enters none twice: the same matches as the
// thread-list matcher (pike.h) in the same bounded time, without copying
// slot vectors from thread to thread.
// Stateless; each call allocates its own bitmap.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "text/regex/pike.h"
#include "text/regex/program.h"

namespace qdb {

// The most (instruction, position) marks a call may keep.
constexpr std::size_t kMaxBacktrackMarks = std::size_t{128} << 10;

// True when backtrack_search over [start, stop] stays within the marks.
bool backtrack_fits(const Program& prog, std::size_t start, std::size_t stop);

// As pike_search, for a stretch that fits; stop is the last position examined.
std::optional<Slots> backtrack_search(const Program& prog, std::string_view text, std::size_t start, bool anchored,
                                      bool to_end, bool want_groups, std::size_t stop);

}  // namespace qdb
