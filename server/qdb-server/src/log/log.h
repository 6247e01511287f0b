// log.h: the server's JSON log: one object per line with a timestamp, level,
// service identity, the caller's fields and a message, written to standard
// output or to the sink the embedding application installs.
//
// Thread-safe. The configuration is fixed once per process (init_logging, or
// the first log_event) and the sink slot is filled at most once; a line below
// the threshold costs one comparison.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/env.h"

namespace qdb::log {

enum class LogLevel : std::uint8_t { Debug, Info, Warn, Error, Critical };
const char* level_name(LogLevel level);

struct LogField {
  LogField(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogField(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  LogField(std::string_view k, std::int64_t v) : key(k), value(v) {}
  LogField(std::string_view k, std::uint64_t v) : key(k), value(v) {}
  LogField(std::string_view k, bool v) : key(k), value(v) {}

  std::string key;
  std::variant<std::string, std::int64_t, std::uint64_t, bool> value;
};

struct LogConfig {
  std::string service_id;
  std::optional<std::string> env;
  std::optional<std::string> tenant_id;
  LogLevel threshold = LogLevel::Info;

  // QDB_LOG (debug..critical, trimmed, any case), else debug when QDB_TRACE
  // exists, else info; QV_ENV and QV_TENANT_ID when set and not empty.
  static LogConfig from_env(std::string_view service, const Env& env = Env::process());
};

struct LogRecord {
  std::string_view service_id;
  std::string_view message;
  std::span<const LogField> fields;
  std::string_view line;  // without the line end
  LogLevel level;
};

// Called from whichever thread logs, possibly several at once.
using LogSink = std::function<void(const LogRecord&)>;

// Installs LogConfig::from_env(service) unless a configuration is installed.
void init_logging(std::string_view service);
// Fills the sink slot when it is empty; false (and the sink dropped) otherwise.
bool set_log_sink(LogSink sink);

// Whether a line of this level would be written.
bool enabled(LogLevel level);

// Writes one line when the level reaches the threshold. Never fails.
void log_event(LogLevel level, std::string_view message, std::span<const LogField> fields);
inline void log_event(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {}) {
  if (!enabled(level)) return;
  log_event(level, message, std::span<const LogField>(fields.begin(), fields.size()));
}

// The line itself, for tests: what log_event writes at the given wall time.
std::string format_line(const LogConfig& config, LogLevel level, std::string_view message,
                        std::span<const LogField> fields, std::uint64_t wall_nanos);

// JSON string body escaping of the log (tab, line feed, carriage return,
// quote and backslash by name, other controls as \u00xx); invalid UTF-8 is
// replaced by U+FFFD so every line stays valid JSON.
void append_json_string(std::string_view text, std::string& out);

}  // namespace qdb::log
