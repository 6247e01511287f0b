// local.h: the local server as the application runs it. The status the
// application keeps (ServerStatus) advances only through the phases the
// supervisor reports, by one transition table; the supervisor thread
// "qdbcorvane-server" owns the running server, takes start, stop and quit
// commands and reports phases, listening addresses and connection counts on
// the event channel, which the log sink (log_sinks.h) shares. Also the
// translation of an instance into the server's settings and the free-port
// search of the port-conflict help.
//
// The GUI thread owns the ServerHandle and the status and never waits on the
// server; the supervisor shares nothing with it but the two channels.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "files/json.h"
#include "local/instances.h"
#include "local/log_buffer.h"
#include "local/server_launch.h"
#include "platform/channel.h"
#include "server/settings.h"

namespace qdb::app {

struct ServerPhase {
  struct Start {};
  struct Ready {
    std::int64_t at_ms = 0;  // Unix milliseconds
  };
  struct Stop {};
  struct Stopped {};
  struct Failed {
    std::string message;  // shown to the user
  };
  std::variant<Start, Ready, Stop, Stopped, Failed> phase;

  // "Ready { at_ms: 5 }", "Failed { message: \"...\" }", "Stop".
  std::string debug_text() const;
};

struct ServerStatus {
  struct Stopped {};
  struct Starting {};
  struct Running {
    std::int64_t since_ms = 0;  // Unix milliseconds, when the server said it was ready
  };
  struct Stopping {};
  struct Error {
    std::string message;
  };

  std::variant<Stopped, Starting, Running, Stopping, Error> state;

  bool is_running() const { return std::holds_alternative<Running>(state); }
  bool is_stopped_or_error() const {
    return std::holds_alternative<Stopped>(state) || std::holds_alternative<Error>(state);
  }
  bool is_starting_or_running() const {
    return std::holds_alternative<Starting>(state) || std::holds_alternative<Running>(state);
  }
  std::string debug_text() const;

  // The new status, or "{status} cannot handle {phase}" when the table
  // refuses the phase.
  Fallible<ServerStatus> apply_phase(const ServerPhase& phase) const;
};

struct ServerEvent {
  struct Listening {
    std::vector<std::string> addresses;
  };
  struct Connections {
    std::uint64_t count = 0;
  };
  std::variant<ServerPhase, LogLine, Listening, Connections> event;

  bool is_log() const { return std::holds_alternative<LogLine>(event); }
};

// Server log lines the event channel holds pending at most; the rest are
// counted as dropped until the GUI drains it. Phases are never dropped.
inline constexpr std::size_t kPendingLogLimit = 10000;

using EventChannel = Channel<ServerEvent>;
// A callable that asks the GUI for a new frame; it never blocks.
using Notifier = std::function<void()>;

// The event channel with its cap on pending log lines.
std::pair<EventChannel::Sender, EventChannel::Receiver> make_event_channel();

// What a start needs: the instance, its data folder and its password.
struct StartRequest {
  Instance instance;
  std::string data_folder;
  std::string password;
};

// The hosts the listening addresses use; tests put loopback addresses in
// place of every interface and the container bridge.
struct BindHosts {
  std::string loopback = "127.0.0.1";
  std::string network = "0.0.0.0";
  std::string bridge = "172.17.0.1";
};

struct BindAddresses {
  std::string primary;
  std::vector<std::string> further;
};

// ThisComputer: loopback; Network: every interface; ThisComputerAndDocker:
// loopback, plus the container bridge when a listener can be bound there.
BindAddresses bind_addresses(InstanceAccess access, std::uint16_t port, const BindHosts& hosts = {});

inline constexpr std::string_view kNetworkPasswordRule = "Network access needs a password of at least 12 characters.";

// The server's settings for a start: its defaults, with the listening
// addresses, data folder, initial user, password and database and the
// durability from the instance. The first check that fails gives the text.
Fallible<server::ServerSettings> server_settings(const StartRequest& request, const BindHosts& hosts = {});

// The first port from `start` to start + 200 (at most 65535, 0 skipped) on
// which a listener can be bound on `host`.
std::optional<std::uint16_t> find_free_port(std::uint16_t start, const std::string& host = "127.0.0.1");

struct ServerCommand {
  struct Start {
    StartRequest request;
  };
  struct Stop {
    std::chrono::nanoseconds drain{std::chrono::seconds(5)};
  };
  struct Quit {};
  std::variant<Start, Stop, Quit> command;
};

inline constexpr std::chrono::seconds kStopDrain{5};
inline constexpr std::chrono::milliseconds kCommandWait{500};

// The GUI thread's end of the supervisor: the command sender, the event
// receiver and the thread. Dropping it quits the supervisor (stopping a
// running server with a 5-second drain) and joins the thread.
class ServerHandle {
 public:
  ServerHandle() = default;
  ServerHandle(ServerHandle&&) noexcept = default;
  ServerHandle& operator=(ServerHandle&& o) noexcept;
  ~ServerHandle() { shutdown(); }

  void start(StartRequest request);
  void stop();
  // Sends Quit and waits until the thread has ended.
  void shutdown();

  EventChannel::Receiver& events() { return events_; }
  bool alive() const { return thread_.joinable(); }

 private:
  friend Fallible<ServerHandle> spawn_server_supervisor(Notifier, ServerLauncher, BindHosts);
  Channel<ServerCommand>::Sender commands_;
  EventChannel::Receiver events_;
  std::thread thread_;
};

// Creates both channels, registers the event sender with the notifier as a
// log sink and starts "qdbcorvane-server". The error is "spawn the server
// supervisor: {os error}" when the thread cannot be made.
Fallible<ServerHandle> spawn_server_supervisor(Notifier notifier, ServerLauncher launcher = embedded_server_launcher(),
                                               BindHosts hosts = {});

// Stops the server, reports each commit-log sync failure as an ERROR line
// of source app, then Stopped and a count of 0.
void server_stop(LocalServer& server, std::chrono::nanoseconds drain, EventChannel::Sender& events,
                 const Notifier& notifier);

}  // namespace qdb::app
