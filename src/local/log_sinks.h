// log_sinks.h: how the embedded server's log reaches the log pane. The
// server hands each finished record to the one sink the application
// installs; the sink turns it into a LogLine and sends it, from the writing
// thread, to every registered event channel, asking the GUI for a frame
// after each. A sink whose receiver is gone is removed by the next line.
//
// The sink list is process-wide, behind one mutex that makes deliveries one
// at a time (each receiver sees lines in delivery order). The one-time
// set-up (init_log_sinks) runs on first use of the list, exactly once, and
// installs the server's sink only after the list exists. Sending never
// waits: the channel is unbounded but for its cap on pending log lines.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "local/local.h"
#include "log/log.h"

namespace qdb::app {

struct LogSinkEntry {
  EventChannel::Sender sender;
  Notifier notifier;
};

// Appends a sink, running the one-time set-up first when needed.
void register_log_sink(EventChannel::Sender sender, Notifier notifier);
// The server's logging for service "qdb", then the application's sink in its
// sink slot. Called once, by the first use of the list.
void init_log_sinks();
// Puts the application's sink into the server log's slot.
void install_log_sink();

// The message, then "  key=value" for each field; the time now; source
// server; debug DEBUG, info INFO, warn WARN, error and critical ERROR.
LogLine log_line_from_record(const log::LogRecord& record, std::int64_t now_ms);
// Sends a copy of the line to each sink in order, notifying after each
// successful send; a sink whose receiver is gone is removed.
void broadcast_log_line(std::vector<LogSinkEntry>& sinks, LogLine line);

// Sinks registered now, for tests.
std::size_t log_sink_count();

// An unbounded channel whose sender also asks the GUI for a frame.
template <class T>
struct WorkerChannel {
  typename Channel<T>::Sender sender;
  typename Channel<T>::Receiver receiver;
  Notifier notifier;
};

template <class T>
WorkerChannel<T> worker_channel(Notifier repaint) {
  auto [tx, rx] = Channel<T>::make();
  return WorkerChannel<T>{std::move(tx), std::move(rx), std::move(repaint)};
}

}  // namespace qdb::app
