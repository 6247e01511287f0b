/*
 * Carries server log records to the registered event channels. The installed callback turns a
 * record into a LogLine on the logging thread, then takes the list mutex and broadcasts it.
 * Registering and counting sinks go through the same list, whose first use also sets up logging.
 */
#include "local/log_sinks.h"

#include <mutex>

#include <fmt/format.h>

#include "util/clock.h"
#include "util/mutex.h"

namespace qdb::app {
namespace {

Mutex<std::vector<LogSinkEntry>>& sink_list() {
  // Created on first use; never destroyed, so a server thread logging during
  // process exit still finds it.
  static auto* list = new Mutex<std::vector<LogSinkEntry>>();
  static std::once_flag once;
  // Set-up must not come back to sink_list() on this thread: a nested call_once on the same flag
  // would deadlock. The callback it installs touches the list only when a record arrives.
  std::call_once(once, init_log_sinks);
  return *list;
}

LogLevel pane_level(log::LogLevel level) {
  switch (level) {
    case log::LogLevel::Debug: return LogLevel::Debug;
    case log::LogLevel::Info: return LogLevel::Info;
    case log::LogLevel::Warn: return LogLevel::Warn;
    case log::LogLevel::Error:
    case log::LogLevel::Critical: return LogLevel::Error;
  }
  return LogLevel::Error;
}

std::int64_t wall_ms() { return static_cast<std::int64_t>(Clock::system().wall_nanos() / 1'000'000); }

}  // namespace

void init_log_sinks() {
  log::init_logging("qdb");
  install_log_sink();
}

void install_log_sink() {
  log::set_log_sink([](const log::LogRecord& record) {
    // Built before the mutex is taken, so formatting does not hold up other logging threads.
    LogLine line = log_line_from_record(record, wall_ms());
    sink_list().with([&](std::vector<LogSinkEntry>& sinks) { broadcast_log_line(sinks, std::move(line)); });
  });
}

void register_log_sink(EventChannel::Sender sender, Notifier notifier) {
  sink_list().with([&](std::vector<LogSinkEntry>& sinks) {
    sinks.push_back(LogSinkEntry{std::move(sender), std::move(notifier)});
  });
}

std::size_t log_sink_count() {
  return sink_list().with([](const std::vector<LogSinkEntry>& sinks) { return sinks.size(); });
}

LogLine log_line_from_record(const log::LogRecord& record, std::int64_t now_ms) {
  std::string text(record.message);
  for (const log::LogField& f : record.fields) {
    text += "  ";
    text += f.key;
    text += '=';
    // Strings go in unquoted: message "opened" with db "a" and n 3 gives "opened  db=a  n=3".
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            text += v;
          } else if constexpr (std::is_same_v<V, bool>) {
            text += v ? "true" : "false";
          } else {
            text += fmt::format("{}", v);
          }
        },
        f.value);
  }
  return LogLine{std::move(text), now_ms, LogSource::Server, pane_level(record.level)};
}

void broadcast_log_line(std::vector<LogSinkEntry>& sinks, LogLine line) {
  // The last sink takes the line itself; only the others need copies.
  std::size_t left = sinks.size();
  std::erase_if(sinks, [&](LogSinkEntry& sink) {
    // Counts down for dead sinks too: with three entries, left goes 2, 1, 0 and only the third may
    // move the line. Moving earlier would leave later sinks an empty text.
    const bool last = --left == 0;
    if (!sink.sender.send(last ? ServerEvent{std::move(line)} : ServerEvent{line})) return true;
    if (sink.notifier) sink.notifier();
    return false;
  });
}

}  // namespace qdb::app
