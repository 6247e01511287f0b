/*
 * Runs the local server from a supervisor thread and reports its life as events. A ServerHandle
 * puts commands on one channel; the supervisor turns a start request into settings, launches the
 * server, polls its connection count and sends phases, addresses and counts back on the other
 * channel, calling the notifier after each. The server object stays with that thread, so no lock
 * guards it. ServerStatus::apply_phase checks the phases against the allowed order, so the order
 * in which they are sent matters.
 */
#include "local/local.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "local/log_sinks.h"
#include "platform/secrets.h"
#include "util/clock.h"
#include "util/thread_name.h"

namespace qdb::app {
namespace {

// A text value in its debug form: quoted, with quotes, backslashes and
// control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those from 0x80 up, the parts of UTF-8 sequences, are
  // not negative and do not fall under the control character test below.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Nanoseconds to milliseconds, rounded down.
std::int64_t wall_ms() { return static_cast<std::int64_t>(Clock::system().wall_nanos() / 1'000'000); }

// Binds a TCP listener on host:port and closes it at once.
bool can_bind(const std::string& host, std::uint16_t port) {
  // The answer holds only for the moment of the call: the socket is closed again, and another
  // program can take the port before the server binds it.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Takes IPv4 addresses in dotted form only; a host name gives false.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // As the server binds: a port whose last connections linger in TIME_WAIT
  // (the application's own query threads, just closed) is still free to it.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Listening is part of the test, because with SO_REUSEADDR a bind can succeed on a port where
  // the listen then fails.
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

std::size_t utf8_chars(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are left out, so each character counts once by
  // its lead byte. The two bytes C3 A9 count as 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

void send(EventChannel::Sender& events, const Notifier& notifier, ServerEvent event) {
  // The event is queued before the notifier runs, so a reader woken by it finds the event there.
  // An empty notifier is allowed.
  events.send(std::move(event));
  if (notifier) notifier();
}

void send_phase(EventChannel::Sender& events, const Notifier& notifier, ServerPhase phase) {
  send(events, notifier, ServerEvent{std::move(phase)});
}

std::string start_failure_text(const StartFailure& f) {
  switch (f.kind) {
    case StartFailure::Kind::AddressInUse: return "The Bolt port is already in use by another program.";
    case StartFailure::Kind::PermissionDenied: return fmt::format("Permission denied: {}", f.text);
    case StartFailure::Kind::Other: break;
  }
  // Reached for Other, whose text is shown unchanged.
  return f.text;
}

// The supervisor loop; owns the running server.
void server_supervisor(Channel<ServerCommand>::Receiver commands, EventChannel::Sender events, Notifier notifier,
                       ServerLauncher launcher, BindHosts hosts) {
  name_this_thread("qdbcorvane-server");
  std::unique_ptr<LocalServer> server;
  std::optional<std::uint64_t> reported;  // none: no count equals it
  for (;;) {
    ServerCommand cmd;
    // The wait is bounded so that the loop also comes round without a command and can report a
    // changed connection count at the bottom.
    const auto got = commands.recv_for(kCommandWait, cmd);
    // A closed channel is treated like Quit, so the thread also ends when the sending side is
    // gone. A running server is stopped first, with the same events as for a Stop command.
    if (got == Channel<ServerCommand>::Receiver::Wait::Closed ||
        (got == Channel<ServerCommand>::Receiver::Wait::Got && std::holds_alternative<ServerCommand::Quit>(cmd.command))) {
      if (server) {
        send_phase(events, notifier, ServerPhase{ServerPhase::Stop{}});
        server_stop(*server, kStopDrain, events, notifier);
        server.reset();
      }
      return;
    }
    if (got == Channel<ServerCommand>::Receiver::Wait::Got) {
      if (auto* start = std::get_if<ServerCommand::Start>(&cmd.command)) {
        // A start while a server is running is dropped without an event, and so is a stop while
        // none is.
        if (!server) {
          // Start goes out before the settings are checked, because apply_phase accepts Failed
          // only once the status has left Stopped or Error.
          send_phase(events, notifier, ServerPhase{ServerPhase::Start{}});
          auto settings = server_settings(start->request, hosts);
          if (!settings) {
            send_phase(events, notifier, ServerPhase{ServerPhase::Failed{settings.error()}});
          } else if (auto started = launcher(*settings); !started) {
            send_phase(events, notifier, ServerPhase{ServerPhase::Failed{start_failure_text(started.error())}});
          } else {
            server = std::move(*started);
            // The addresses are sent before Ready, so a reader already has them when the status
            // turns to running.
            send(events, notifier, ServerEvent{ServerEvent::Listening{server->local_addrs()}});
            send_phase(events, notifier, ServerPhase{ServerPhase::Ready{wall_ms()}});
          }
        }
      } else if (auto* stop = std::get_if<ServerCommand::Stop>(&cmd.command)) {
        if (server) {
          // Moving the server out empties the pointer at once, so the count below is skipped. The
          // object itself lives until the end of this block, after server_stop has finished with
          // it.
          auto taken = std::move(server);
          send_phase(events, notifier, ServerPhase{ServerPhase::Stop{}});
          server_stop(*taken, stop->drain, events, notifier);
          // server_stop has already sent a count of 0, so the next server does not report 0 again
          // until its count has changed.
          reported = 0;
        }
      }
    }
    if (server) {
      const std::uint64_t open = server->open_connections();
      // An empty optional differs from every number, so the first server's count is sent even when
      // it is 0.
      if (reported != open) {
        send(events, notifier, ServerEvent{ServerEvent::Connections{open}});
        reported = open;
      }
    }
  }
}

}  // namespace

std::string ServerPhase::debug_text() const {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Start>) return "Start";
        // Doubled braces are literal in fmt: at_ms 5 gives "Ready { at_ms: 5 }".
        if constexpr (std::is_same_v<P, Ready>) return fmt::format("Ready {{ at_ms: {} }}", p.at_ms);
        if constexpr (std::is_same_v<P, Stop>) return "Stop";
        if constexpr (std::is_same_v<P, Stopped>) return "Stopped";
        if constexpr (std::is_same_v<P, Failed>) return fmt::format("Failed {{ message: {} }}", debug_quoted(p.message));
      },
      phase);
}

std::string ServerStatus::debug_text() const {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Stopped>) return "Stopped";
        if constexpr (std::is_same_v<S, Starting>) return "Starting";
        if constexpr (std::is_same_v<S, Running>) return fmt::format("Running {{ since_ms: {} }}", s.since_ms);
        if constexpr (std::is_same_v<S, Stopping>) return "Stopping";
        if constexpr (std::is_same_v<S, Error>) return fmt::format("Error {{ message: {} }}", debug_quoted(s.message));
      },
      state);
}

// Leaves this status as it is and returns the next one, or an error when the phase does not fit.
// The usual round is Start, Ready, Stop, Stopped; Failed leads to Error from Starting or Running.
Fallible<ServerStatus> ServerStatus::apply_phase(const ServerPhase& phase) const {
  using P = ServerPhase;
  const auto& p = phase.phase;
  std::optional<ServerStatus> next;
  // An error is left the same way as a stop, by a new start.
  if (std::holds_alternative<Stopped>(state) || std::holds_alternative<Error>(state)) {
    if (std::holds_alternative<P::Start>(p)) next = ServerStatus{Starting{}};
  } else if (std::holds_alternative<Starting>(state)) {
    if (auto* r = std::get_if<P::Ready>(&p)) next = ServerStatus{Running{r->at_ms}};
    if (std::holds_alternative<P::Stop>(p)) next = ServerStatus{Stopping{}};
    if (auto* f = std::get_if<P::Failed>(&p)) next = ServerStatus{Error{f->message}};
  } else if (std::holds_alternative<Running>(state)) {
    if (std::holds_alternative<P::Stop>(p)) next = ServerStatus{Stopping{}};
    if (auto* f = std::get_if<P::Failed>(&p)) next = ServerStatus{Error{f->message}};
  } else if (std::holds_alternative<Stopping>(state)) {
    // A start that failed after the stop began still ends stopped.
    if (std::holds_alternative<P::Stopped>(p) || std::holds_alternative<P::Failed>(p)) next = ServerStatus{Stopped{}};
  }
  // next is still empty when no rule matched, for example "Stopped cannot handle Stop".
  if (!next) return std::unexpected(fmt::format("{} cannot handle {}", debug_text(), phase.debug_text()));
  return *next;
}

std::pair<EventChannel::Sender, EventChannel::Receiver> make_event_channel() {
  // The predicate singles out log events for the limit, since a lost phase would break the
  // sequence apply_phase expects.
  return EventChannel::make(EventChannel::Limit{[](const ServerEvent& e) { return e.is_log(); }, kPendingLogLimit});
}

BindAddresses bind_addresses(InstanceAccess access, std::uint16_t port, const BindHosts& hosts) {
  switch (access) {
    case InstanceAccess::ThisComputer: return {fmt::format("{}:{}", hosts.loopback, port), {}};
    case InstanceAccess::Network: return {fmt::format("{}:{}", hosts.network, port), {}};
    case InstanceAccess::ThisComputerAndDocker: {
      BindAddresses out{fmt::format("{}:{}", hosts.loopback, port), {}};
      // Port 0 lets the kernel choose, so this tests whether the bridge address exists on this
      // machine, not whether the port is free. Without the bridge the server still starts, on
      // loopback alone.
      if (can_bind(hosts.bridge, 0)) out.further.push_back(fmt::format("{}:{}", hosts.bridge, port));
      return out;
    }
  }
  // Reached only for a value outside the enum; loopback is the narrowest choice.
  return {fmt::format("{}:{}", hosts.loopback, port), {}};
}

Fallible<server::ServerSettings> server_settings(const StartRequest& request, const BindHosts& hosts) {
  const Instance& in = request.instance;
  // Comes first, so the addresses below are built from ports already known to be nonzero and
  // different.
  if (auto ok = in.validate(); !ok) return std::unexpected(ok.error());
  server::ServerSettings s = server::ServerSettings::defaults();
  auto addrs = bind_addresses(in.access, in.bolt_port, hosts);
  s.bind = std::move(addrs.primary);
  s.extra_binds = std::move(addrs.further);
  s.data_dir = request.data_folder;
  // Server-side dumps and file imports stay inside the instance's folder.
  s.dump_root = path_join(request.data_folder, "backups");
  s.import_root = path_join(request.data_folder, "import");
  s.initial_user = in.user;
  s.initial_password = request.password;
  // User, password and database are handed over together as the server's initial ones.
  s.initial_database = in.database;
  // The MCP endpoint of this window signs its callers in with it.
  if (const std::string& key = forwarded_sign_in_key(); !key.empty()) s.forwarded_sign_in_key = key;
  // The setting takes lowercase words, unlike the names in instances.json, so durability_variant
  // cannot be used here.
  std::string_view durability = in.durability == InstanceDurability::Sync    ? "sync"
                                : in.durability == InstanceDurability::Group ? "group"
                                                                             : "buffered";
  if (auto ok = s.apply("QDB_DURABILITY", "durability", durability); !ok) return std::unexpected(ok.error());
  // A local server never starts on the built-in password: the request
  // carries the stored or generated one, or no start is asked for.
  if (request.password.empty()) return std::unexpected(std::string("The server needs a password to start."));
  // The minimum counts characters, not bytes: six two-byte letters fill 12 bytes but count as 6
  // and are refused. The rule applies only when the server listens on the network.
  if (in.access == InstanceAccess::Network && utf8_chars(request.password) < 12) {
    return std::unexpected(std::string(kNetworkPasswordRule));
  }
  return s;
}

std::optional<std::uint16_t> find_free_port(std::uint16_t start, const std::string& host) {
  // Tries the start port and up to 200 after it: 7687 goes up to 7887, while 65500 stops at 65535.
  // The counter is 32 bits wide because a 16-bit one would wrap from 65535 to 0 and never pass the
  // end.
  const std::uint32_t last = std::min<std::uint32_t>(std::uint32_t{start} + 200, 65535);
  for (std::uint32_t p = start; p <= last; ++p) {
    // Binding port 0 makes the kernel choose one, so it would look free without being a usable
    // answer.
    if (p == 0) continue;
    if (can_bind(host, static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
  }
  return std::nullopt;
}

void server_stop(LocalServer& server, std::chrono::nanoseconds drain, EventChannel::Sender& events,
                 const Notifier& notifier) {
  StopReport report = server.stop(drain);
  // Sync failures go out as error lines before Stopped, so they are already queued when the reader
  // sees the server as stopped.
  for (const auto& [db, error] : report.sync_failures) {
    send(events, notifier,
         ServerEvent{LogLine{fmt::format("{}: commit log sync failed: {}", db, error), wall_ms(), LogSource::App,
                             LogLevel::Error}});
  }
  send_phase(events, notifier, ServerPhase{ServerPhase::Stopped{}});
  // The supervisor relies on this 0 and does not send one of its own after a stop.
  send(events, notifier, ServerEvent{ServerEvent::Connections{0}});
}

ServerHandle& ServerHandle::operator=(ServerHandle&& o) noexcept {
  if (this != &o) {
    // The old thread must be joined before thread_ is replaced, since assigning to a joinable
    // std::thread ends the program. It must also come before commands_ is replaced, because Quit
    // has to reach the old supervisor.
    shutdown();
    commands_ = std::move(o.commands_);
    events_ = std::move(o.events_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

void ServerHandle::start(StartRequest request) {
  // Only queues the request; whether the start worked arrives later as events.
  commands_.send(ServerCommand{ServerCommand::Start{std::move(request)}});
}

void ServerHandle::stop() { commands_.send(ServerCommand{ServerCommand::Stop{kStopDrain}}); }

void ServerHandle::shutdown() {
  // A handle without a thread returns here, so a second shutdown, or one on a moved-from handle,
  // does nothing.
  if (!thread_.joinable()) return;
  commands_.send(ServerCommand{ServerCommand::Quit{}});
  // Blocks until the supervisor has returned, which includes stopping a running server and its
  // drain time.
  thread_.join();
}

Fallible<ServerHandle> spawn_server_supervisor(Notifier notifier, ServerLauncher launcher, BindHosts hosts) {
  auto [cmd_tx, cmd_rx] = Channel<ServerCommand>::make();
  auto [ev_tx, ev_rx] = make_event_channel();
  // Has to run before the thread is created, because that call moves both the sender and the
  // notifier away.
  register_log_sink(ev_tx, notifier);
  ServerHandle handle;
  handle.commands_ = std::move(cmd_tx);
  handle.events_ = std::move(ev_rx);
  try {
    // The supervisor takes its arguments by value, so the thread owns them and needs nothing from
    // this function once it has returned.
    handle.thread_ = std::thread(server_supervisor, std::move(cmd_rx), std::move(ev_tx), std::move(notifier),
                                 std::move(launcher), std::move(hosts));
  } catch (const std::system_error& e) {
    // std::thread throws when the system cannot create a thread; the caller gets that as an
    // ordinary error.
    return std::unexpected(fmt::format("spawn the server supervisor: {}", e.code().message()));
  }
  return handle;
}

}  // namespace qdb::app
