// change_id.h: ChangeId, a point in one database's change stream (one event
// of one commit, or with index kWholeCommit the whole commit), its 40-digit
// text, the errors of reads whose cursor does not fit the stream, and the
// draw of a new stream history's epoch.
//
// Ids of different epochs are never ordered against each other; within an
// epoch they order by position, then index. Plain values, pure functions;
// new_stream_epoch is thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qdb {

inline constexpr std::uint32_t kWholeCommit = 0xFFFFFFFF;
// The retention floor when no reader holds one.
inline constexpr std::uint64_t kNoFloor = ~std::uint64_t{0};

struct ChangeId {
  std::uint64_t epoch = 0;
  std::uint64_t position = 0;  // the commit-log LSN of the commit
  std::uint32_t index = 0;     // the event within the commit; kWholeCommit: all of it

  // 16 + 16 + 8 lower-case hexadecimal digits, zero-padded.
  std::string text() const;
  friend auto operator<=>(const ChangeId&, const ChangeId&) = default;
};

// The inverse of text(): exactly 40 ASCII bytes, each part hexadecimal of
// either case, optionally led by one '+'; else Stream/InvalidCursor
// "malformed change id".
Result<ChangeId> parse_change_id(std::string_view text);

// Hexadecimal digits of either case, optionally led by a single '+', of at
// most `bits` bits (a multiple of 4, at most 64); none otherwise. The
// number form of change ids and delivery ids.
std::optional<std::uint64_t> parse_hex_number(std::string_view text, unsigned bits);

// A non-zero epoch for a new history: a keyed hash of the wall clock and
// the process id, keyed afresh for every draw.
std::uint64_t new_stream_epoch();

// Stream/CursorExpired: the cursor points into changes retention removed.
EngineError stream_position_expired_error();
// Stream/EpochMismatch: the cursor belongs to another history.
EngineError stream_epoch_mismatch_error();

// Wall-clock milliseconds since 1970 of nanoseconds since 1970 (0 before).
inline std::uint64_t millis_of(std::uint64_t wall_nanos) { return wall_nanos / 1000000; }

}  // namespace qdb
