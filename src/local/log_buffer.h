// log_buffer.h: the lines of the log pane: LogLine, the bounded store that
// keeps the newest of them and counts what it pushed out, and the pane's
// filter settings. Lines enter the store only through push(), on the GUI
// thread; a plain value otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>

namespace qdb::app {

enum class LogSource : std::uint8_t { Server = 0, Mcp = 1, App = 2 };

// The pane's levels (not the server's): TRACE 0 to ERROR 4.
enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct LogLine {
  std::string text;
  std::int64_t time_ms = 0;  // Unix milliseconds
  LogSource source = LogSource::App;
  LogLevel level = LogLevel::Info;

  bool operator==(const LogLine&) const = default;
};

inline constexpr std::uint64_t kLogLimit = 10000;

struct LogBuffer {
  std::deque<LogLine> lines;  // oldest first
  std::uint64_t max_lines = kLogLimit;
  std::uint64_t dropped = 0;  // lines pushed out by the limit; only grows
  // Counts every push and every clear, so a view can tell what changed:
  // the line at index i is the (pushed - lines.size() + i)th line pushed
  // since the last clear.
  std::uint64_t pushed = 0;
  std::uint64_t generation = 0;

  // Appends the line; when the store already holds max_lines, the oldest
  // goes first and is counted in `dropped`. Never fails.
  void push(LogLine line);
  // Removes every line; `dropped` keeps its value.
  void clear();
};

struct LogFilter {
  std::string text;                         // shown lines contain it, ignoring case
  std::array<bool, 3> show = {true, true, true};  // by LogSource
  LogLevel min_level = LogLevel::Info;
};

}  // namespace qdb::app
