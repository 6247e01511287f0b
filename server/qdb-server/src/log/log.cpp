/*
 * Formats log events as single JSON lines and hands each to an installed sink or, without one, to
 * standard output. The configuration is read from the environment once, by init_logging or by the
 * first event that arrives before it. log_event checks the threshold, formats the line and then
 * picks the destination. The process-wide slots are published through atomics, so logging threads
 * take a lock only to write to standard output.
 */
#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "text/unicode.h"
#include "util/clock.h"
#include "value/temporal.h"

namespace qdb::log {

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Error:
      return "error";
    case LogLevel::Critical:
      return "critical";
  }
  return "info";
}

namespace {

std::string lowered_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The process-wide slots: set once, never replaced, read without a lock after.
std::once_flag g_config_once;
std::unique_ptr<LogConfig> g_config;
// Mirrors g_config's threshold so that enabled() needs only an atomic load.
std::atomic<int> g_threshold{static_cast<int>(LogLevel::Info)};
std::atomic<bool> g_configured{false};

std::mutex g_sink_mutex;
std::unique_ptr<LogSink> g_sink_slot;
std::atomic<const LogSink*> g_sink{nullptr};

std::mutex g_stdout_mutex;

// The first caller fixes the service name for the life of the process: if an event is logged
// before init_logging, the name stays "unset". Threads arriving during the first call wait until
// it is done.
void install(std::string_view service) {
  std::call_once(g_config_once, [&] {
    g_config = std::make_unique<LogConfig>(LogConfig::from_env(service));
    g_threshold.store(static_cast<int>(g_config->threshold), std::memory_order_relaxed);
    // Stored last, with release order: a thread that sees true through an acquire load also sees
    // g_config and g_threshold, which is why the threshold itself can be relaxed.
    g_configured.store(true, std::memory_order_release);
  });
}

const LogConfig& config() {
  if (!g_configured.load(std::memory_order_acquire)) install("unset");
  return *g_config;
}

void write_stdout(std::string_view line) {
  // The lock spans the whole loop, because a line may need several writes and another thread's
  // line must not land between them.
  std::lock_guard lock(g_stdout_mutex);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write is dropped: logging never fails its caller
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void append_timestamp(std::uint64_t wall_nanos, std::string& out) {
  const auto secs = static_cast<std::int64_t>(wall_nanos / 1'000'000'000);
  // Milliseconds are cut, not rounded: 1,999,999,999 ns gives second 1 and 999 ms, so the fraction
  // never reaches 1000.
  const auto millis = (wall_nanos % 1'000'000'000) / 1'000'000;
  const auto c = civil_from_epoch_seconds(secs);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day,
                 c.hour, c.minute, c.second, millis);
}

}  // namespace

LogConfig LogConfig::from_env(std::string_view service, const Env& env) {
  LogConfig c;
  c.service_id = std::string(service);
  // Stays empty when QDB_LOG is unset or holds an unknown word, so both cases fall through to
  // QDB_TRACE.
  std::optional<LogLevel> level;
  if (const auto v = env.get("QDB_LOG")) {
    const auto w = lowered_trimmed(*v);
    if (w == "debug") level = LogLevel::Debug;
    if (w == "info") level = LogLevel::Info;
    if (w == "warn") level = LogLevel::Warn;
    if (w == "error") level = LogLevel::Error;
    if (w == "critical") level = LogLevel::Critical;
  }
  // A recognised QDB_LOG wins over QDB_TRACE. For QDB_TRACE only its presence counts, not its
  // value.
  c.threshold = level ? *level : (env.get("QDB_TRACE") ? LogLevel::Debug : LogLevel::Info);
  // An empty variable is treated like an unset one.
  if (auto v = env.get("QV_ENV"); v && !v->empty()) c.env = std::move(*v);
  if (auto v = env.get("QV_TENANT_ID"); v && !v->empty()) c.tenant_id = std::move(*v);
  return c;
}

void init_logging(std::string_view service) { install(service); }

bool set_log_sink(LogSink sink) {
  std::lock_guard lock(g_sink_mutex);
  // The first sink stays for good. log_event uses the raw pointer without a lock, so the object
  // behind it must never be replaced or freed while threads log.
  if (g_sink_slot) return false;
  g_sink_slot = std::make_unique<LogSink>(std::move(sink));
  g_sink.store(g_sink_slot.get(), std::memory_order_release);
  return true;
}

bool enabled(LogLevel level) {
  if (!g_configured.load(std::memory_order_acquire)) install("unset");
  // Relies on LogLevel being numbered in order of rising severity.
  return static_cast<int>(level) >= g_threshold.load(std::memory_order_relaxed);
}

void append_json_string(std::string_view text, std::string& out) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Copy a whole well-formed sequence, or write U+FFFD for a bad byte.
      std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      // The lead byte only suggests a length; the bounds test comes first so that a sequence cut
      // off by the end of the text is not accepted. A text ending in 0xE2 0x82 suggests 3 bytes
      // with 2 left, so each of the two becomes its own U+FFFD.
      if (n != 0 && i + n <= text.size() && utf8_valid(text.substr(i, n))) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        out += "\xEF\xBF\xBD";
        ++i;
      }
      continue;
    }
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string format_line(const LogConfig& cfg, LogLevel level, std::string_view message,
                        std::span<const LogField> fields, std::uint64_t wall_nanos) {
  std::string line;
  line.reserve(160);
  line += "{\"timestamp\":\"";
  append_timestamp(wall_nanos, line);
  line += "\",\"level\":\"";
  line += level_name(level);
  line += "\",\"service_id\":";
  append_json_string(cfg.service_id, line);
  if (cfg.env) {
    line += ",\"env\":";
    append_json_string(*cfg.env, line);
  }
  if (cfg.tenant_id) {
    line += ",\"tenant_id\":";
    append_json_string(*cfg.tenant_id, line);
  }
  for (const auto& f : fields) {
    line += ',';
    append_json_string(f.key, line);
    line += ':';
    // The case numbers follow the order of the alternatives in the field's value type. If that
    // order changes, these cases must change with it, or text, numbers and booleans are formatted
    // by the wrong branch.
    switch (f.value.index()) {
      case 0:
        append_json_string(std::get<0>(f.value), line);
        break;
      case 1:
        fmt::format_to(std::back_inserter(line), "{}", std::get<1>(f.value));
        break;
      case 2:
        fmt::format_to(std::back_inserter(line), "{}", std::get<2>(f.value));
        break;
      default:
        line += std::get<3>(f.value) ? "true" : "false";
    }
  }
  line += ",\"message\":";
  append_json_string(message, line);
  line += '}';
  return line;
}

void log_event(LogLevel level, std::string_view message, std::span<const LogField> fields) {
  // Tested before any formatting, so a suppressed event costs little.
  if (!enabled(level)) return;
  const auto& cfg = config();
  std::string line = format_line(cfg, level, message, fields, Clock::system().wall_nanos());
  // The sink takes the place of standard output and receives the line without a newline. It runs
  // on the logging thread with no lock held, so several threads may be inside it at once.
  if (const LogSink* sink = g_sink.load(std::memory_order_acquire)) {
    (*sink)(LogRecord{cfg.service_id, message, fields, line, level});
    return;
  }
  line += '\n';
  write_stdout(line);
}

}  // namespace qdb::log
