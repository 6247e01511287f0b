// result_memory.h: the memory an open result holds, estimated from its
// values, and the caps a session keeps it under: a result is held whole
// until it is pulled, so one statement or many parked ones could otherwise
// hold any amount. Pure.
#pragma once

#include <cstdint>

#include "session/statement_runner.h"

namespace qdb::session {

// The most one result may hold, and all the open results of one session.
inline constexpr std::uint64_t kMaxResultBytes = 512ull << 20;
inline constexpr std::uint64_t kMaxSessionResultBytes = 1ull << 30;

// Bytes of the values with their payloads, saturating; the estimate errs
// high for small values and counts a shared payload once per reference.
std::uint64_t result_bytes(const ServerRows& rows);

}  // namespace qdb::session
