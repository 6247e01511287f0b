// log.h: the endpoint's structured log records ("ts", "level", "msg", then
// the event's fields, in that order). One process-wide sink, set at most
// once (the desktop application turns "tool call" records into audit rows);
// without one, each record is one line of compact JSON on standard error,
// written with a single write so lines from several workers never interleave.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "access.h"

namespace qdb::mcp {

using LogSink = std::function<void(const Json& record)>;

// True when this call installed the sink; false when one was already there
// (this handler is then dropped).
bool set_log_sink(LogSink sink);

// `level` is "info" or "warn". A member of `fields` whose name is already in
// the record replaces that value in place; a non-object adds nothing.
void mcp_log(std::string_view level, std::string_view message, const Json& fields = Json::object());

// Texts the caller chose before the server has vouched for them are cut to
// this many bytes in a record, on a character boundary.
inline constexpr std::size_t kLogFieldBytes = 256;

void log_tool_call(std::string_view user, std::string_view tool, std::string_view database, std::string_view outcome,
                   std::uint64_t rows, std::chrono::nanoseconds elapsed);

// The record without emitting it, for tests of its layout.
Json log_record(std::string_view level, std::string_view message, const Json& fields);

}  // namespace qdb::mcp
