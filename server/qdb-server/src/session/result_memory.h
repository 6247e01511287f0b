// result_memory.h: the memory an open result holds, counted as the heap holds
// it, and the caps a session keeps it under: a result is held whole until it
// is pulled, so one statement, many parked ones, or many sessions could
// otherwise hold any amount. Beside the two caps of one session, every held
// result takes its bytes from the server's budget of held results
// (QDB_RESULTS_MAX_MEMORY, ServerRows::held). Pure.
#pragma once

#include <cstdint>

#include "session/statement_runner.h"

namespace qdb::session {

// The most one result may hold, and all the open results of one session
// (the session's max_result_bytes and max_session_result_bytes).
inline constexpr std::uint64_t kMaxResultBytes = 512ull << 20;
inline constexpr std::uint64_t kMaxSessionResultBytes = 1ull << 30;

// The bytes the result's rows occupy: the rows of the array of rows, each
// row's array of values, every value's payloads (value_footprint: a payload
// shared by several values counted once) and the column names.
std::uint64_t result_bytes(const ServerRows& rows);

}  // namespace qdb::session
