/*
 * Builds each event into one JSON record and hands it either to the installed sink or, while there
 * is none, to standard error as a line of text. Tool calls take the same path after their
 * caller-supplied texts are shortened. The sink pointer is the only state shared between threads,
 * so records logged before it is installed go to standard error.
 */
#include "log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "format.h"

namespace qdb::mcp {
namespace {

// Set once, then only read: the pointer is published with release order and
// never freed, so a reader needs no lock.
std::atomic<const LogSink*> g_sink{nullptr};
std::once_flag g_sink_once;

// Seconds since the epoch with a fraction; a clock set before 1970 gives 0.
double wall_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// At most `limit` bytes, never ending inside a multi-byte character.
std::string_view cut_text(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // s[n] is the first byte dropped, so while it is a continuation byte the cut moves back: with
  // limit 256 and a two-byte character at 255 and 256, 255 bytes remain.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

void write_line(std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    // A signal may interrupt the write before any byte is taken, so it is retried; any other
    // failure drops the rest of the line, as logging has no one to report to.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

bool set_log_sink(LogSink sink) {
  bool installed = false;
  // Only the call that runs the lambda sets its own `installed`; later calls skip it and return
  // false.
  std::call_once(g_sink_once, [&] {
    g_sink.store(new LogSink(std::move(sink)), std::memory_order_release);
    installed = true;
  });
  return installed;
}

Json log_record(std::string_view level, std::string_view message, const Json& fields) {
  Json record{{"ts", wall_seconds()}, {"level", level}, {"msg", message}};
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) record[key] = value;
  }
  return record;
}

void mcp_log(std::string_view level, std::string_view message, const Json& fields) {
  const Json record = log_record(level, message, fields);
  if (const LogSink* sink = g_sink.load(std::memory_order_acquire)) {
    try {
      (*sink)(record);
    } catch (...) {
      // A failing sink must not take a worker down with it.
    }
    return;
  }
  write_line(compact(record));
}

void log_tool_call(std::string_view user, std::string_view tool, std::string_view database, std::string_view outcome,
                   std::uint64_t rows, std::chrono::nanoseconds elapsed) {
  // Whole milliseconds, rounded down: 1,999,999 ns is logged as 1, and a negative duration as 0
  // rather than wrapping to a huge unsigned value.
  const std::uint64_t ms = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count() / 1'000'000);
  mcp_log("info", "tool call",
          Json{{"user", cut_text(user, kLogFieldBytes)},
               {"tool", cut_text(tool, kLogFieldBytes)},
               {"database", cut_text(database, kLogFieldBytes)},
               {"outcome", outcome},
               {"rows", rows},
               {"duration_ms", ms}});
}

}  // namespace qdb::mcp
