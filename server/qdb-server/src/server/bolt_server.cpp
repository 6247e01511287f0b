/*
 * Brings a server up in an order that lets a failed step back out, and takes it down from the
 * outside in: listeners, connections, the metrics thread, then the engine manager. Start binds the
 * configured addresses before the first accept thread runs, and each listening descriptor belongs
 * to a local closer until a thread takes it over. The accept loops share one registry, shutdown
 * flag, wake signal and id counter through copies of AcceptShared. The stopped_ flag ties both
 * halves together, since it decides whether the destructor still has to run stop.
 */
#include "server/bolt_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "listener/tls.h"
#include "log/log.h"
#include "metrics/metrics_endpoint.h"
#include "query/exec/statement_entry.h"
#include "query/parallel/parallel_map.h"
#include "server/engine_runner.h"
#include "session/upload.h"

namespace qdb::server {

using log::LogLevel;

namespace {

// A message larger than this could only be hostile; the setting is held
// to it whatever it says.
constexpr std::uint64_t kMaxInputBytesCap = 1ull << 30;

// Splits "host:port" and "[v6]:port"; the brackets are removed.
std::optional<std::pair<std::string, std::string>> split_host_port(const std::string& text) {
  // "[::1]:7687" has its bracket at 4, giving "::1" and "7687". A bracket with no colon right
  // after it is refused, so "[::1]" alone yields nothing.
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    return std::pair{text.substr(1, close - 1), text.substr(close + 2)};
  }
  // The last colon splits the text, so an unbracketed "::1:7687" still gives "::1" and "7687". The
  // host may come out empty, as in ":7687".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

EngineError io_text(std::string text) { return EngineError::io(std::move(text)); }

// Fractions of a millisecond are cut off: 2 s and 500,999,999 ns give 2500. An unset duration
// gives 0, the same as one below a millisecond.
std::uint64_t whole_ms(const std::optional<DurationSetting>& d) {
  return d ? d->seconds * 1000 + d->nanos / 1'000'000 : 0;
}

}  // namespace

Result<int> bind_listener(const std::string& address) {
  const auto parts = split_host_port(address);
  if (!parts) return Unexpected(io_text(fmt::format("{}: expected host:port", address)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // An empty host is passed as null, which together with AI_PASSIVE resolves to the wildcard
  // address. AI_NUMERICSERV makes a service name such as "http" an error instead of a lookup.
  const int rc = ::getaddrinfo(parts->first.empty() ? nullptr : parts->first.c_str(), parts->second.c_str(), &hints,
                               &found);
  if (rc != 0) return Unexpected(io_text(fmt::format("could not resolve {}: {}", address, ::gai_strerror(rc))));
  std::optional<EngineError> last;
  int bound = -1;
  // A candidate that fails is closed and only remembered in `last`, so the caller sees an error
  // only when no candidate could be bound, and then the most recent one.
  for (addrinfo* a = found; a != nullptr && bound < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = EngineError::io_errno(errno);
      continue;
    }
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      // The error text is built before the close, because close may overwrite errno.
      last = io_text(fmt::format("could not listen on {}: {}", address, bolt::IoError::from_errno(errno).message));
      ::close(fd);
      continue;
    }
    bound = fd;
  }
  ::freeaddrinfo(found);
  if (bound >= 0) return bound;
  if (last) return Unexpected(std::move(*last));
  return Unexpected(io_text("could not resolve to any addresses"));
}

// Asks the socket itself, so a bind to port 0 shows the port the system picked. A family other
// than IPv6 is read as IPv4; the host buffer has the IPv6 length and so fits both.
Result<std::string> local_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Unexpected(EngineError::io_errno(errno));
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

std::string advertised_address(const std::string& configured, const std::string& local) {
  const auto want = split_host_port(configured);
  const auto got = split_host_port(local);
  if (!want || !got) return local;
  const bool v6 = want->first.find(':') != std::string::npos;
  return v6 ? fmt::format("[{}]:{}", want->first, got->second) : fmt::format("{}:{}", want->first, got->second);
}

Result<std::unique_ptr<BoltServer>> BoltServer::start(ServerSettings settings, bool embedded) {
  // Clamped before anything reads it, so the log line and the listener contexts below all carry
  // the limited value: a setting of 2 GiB becomes 1 GiB.
  settings.max_input_bytes = std::min(settings.max_input_bytes, kMaxInputBytesCap);
  const bool replication = settings.replication && !embedded;
  exec::install_cypher_executor();
  // stopped_ is still true here, so an early return destroys the server without running stop,
  // whose steps expect the shared parts to be set.
  std::unique_ptr<BoltServer> server(new BoltServer());
  // Opens the instance (the home database chosen there) with its sync and
  // flush threads; the server's failure after this point stops them again.
  server->manager_ = QDB_TRY(EngineManager::start(settings, embedded));
  const std::string home = server->manager_->default_database_name();
  if (settings.data_dir) session::remove_stale_uploads(*posix_file_system(), *settings.data_dir);
  if (settings.query_threads) {
    // The cap is applied while the number still has 64 bits; narrowing first would turn 2^32 + 1
    // into 1.
    set_query_worker_count(static_cast<std::uint32_t>(std::min<std::uint64_t>(*settings.query_threads, kMaxQueryThreads)));
  }

  std::optional<listener::ServerTls> tls;
  std::string tls_mode = "off";
  if (settings.tls_cert && settings.tls_key) {
    auto loaded = listener::load_tls_config(*settings.tls_cert, *settings.tls_key, settings.tls_required);
    if (!loaded) {
      log::log_event(LogLevel::Error, "invalid TLS configuration", {{"error.message", loaded.error()}});
      return Unexpected(io_text(loaded.error()));
    }
    tls = std::move(*loaded);
    tls_mode = settings.tls_required ? "required" : "optional";
  }

  server->state_ = ServerState::from_settings(settings, listener::mono_now());

  // Closes on an early return the descriptors that no thread has taken over. It is declared after
  // `server` and so is destroyed first: the leftover sockets are closed before the server's
  // destructor runs.
  struct Closer {
    std::vector<int> fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } listeners;
  int metrics_fd = -1;
  if (settings.metrics_bind) {
    metrics_fd = QDB_TRY(bind_listener(*settings.metrics_bind));
    // Recorded before the address is read, so that a failure of local_address still closes the
    // socket.
    listeners.fds.push_back(metrics_fd);
    server->metrics_addr_ = QDB_TRY(local_address(metrics_fd));
  }
  // binds, bolt_fds and local_addrs_ are filled in the same order, and the loop that starts the
  // listeners relies on one index fitting all three.
  std::vector<std::string> binds = {settings.bind};
  binds.insert(binds.end(), settings.extra_binds.begin(), settings.extra_binds.end());
  std::vector<int> bolt_fds;
  for (const std::string& b : binds) {
    const int fd = QDB_TRY(bind_listener(b));
    listeners.fds.push_back(fd);
    bolt_fds.push_back(fd);
    server->local_addrs_.push_back(QDB_TRY(local_address(fd)));
  }

  std::string joined;
  for (const auto& a : server->local_addrs_) joined += (joined.empty() ? "" : ",") + a;
  // The memory and slot limits are read back from the state, so the line shows the values in force
  // where they differ from the settings. Of the initial password only a yes or no is logged:
  // whether it equals the default.
  log::log_event(
      LogLevel::Info, "Bolt server listening",
      {{"bind", settings.bind},
       {"local_addrs", joined},
       {"data_dir", settings.data_dir.value_or("in-memory")},
       {"durable", settings.data_dir.has_value()},
       {"durability", durability_name(settings.durability)},
       {"read_after_durable", settings.read_after_durable},
       {"snapshot_reads", settings.snapshot_reads},
       {"snapshot_max_bytes", settings.snapshot_max_bytes.value_or(0)},
       {"change_streams", settings.change_streams},
       {"auto_upgrade", settings.auto_upgrade},
       {"replication", replication},
       {"property_shapes", settings.property_shapes},
       {"max_input_bytes", settings.max_input_bytes},
       {"messages_max_memory", server->state_->messages_memory->limit()},
       {"results_max_memory", server->state_->results_memory->limit()},
       {"query_max_memory", server->state_->query_memory},
       {"queries_max_memory", server->state_->queries_memory->limit()},
       {"tls", tls_mode},
       {"bolt_max_version", fmt::format("{}.{}", settings.bolt_max_version.major, settings.bolt_max_version.minor)},
       {"agent", agent_text(settings.neo4j_agent)},
       {"max_connections", settings.max_connections},
       {"max_connections_per_user", server->state_->slots.limits().per_user},
       {"admin_reserved_connections", server->state_->slots.limits().admin_reserved},
       {"greeting_timeout_ms", whole_ms(settings.greeting_timeout)},
       {"idle_timeout_ms", whole_ms(settings.idle_timeout)},
       {"stream_min_rows", settings.stream_min_rows},
       {"query_timeout_ms", whole_ms(settings.query_timeout)},
       {"metrics_bind", settings.metrics_bind.value_or("off")},
       {"default_db", home},
       {"query_threads", static_cast<std::uint64_t>(parallel_thread_count())},
       {"initial_user", settings.initial_user},
       {"default_password", settings.initial_password == kDefaultInitialPassword}});

  auto runner = std::make_shared<EngineRunner>(server->manager_->shared_engine());
  server->shared_.registry = std::make_shared<ConnectionRegistry>();
  // A thread for each listener's accept loop, and one to take the loop on
  // when the first client arrives.
  server->shared_.registry->prestart(bolt_fds.size() + 1);
  server->shared_.shutdown = std::make_shared<std::atomic<bool>>(false);
  server->shared_.wake = std::make_shared<WakeSignal>();
  server->shared_.next_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  if (server->shared_.wake->fd() < 0) return Unexpected(EngineError::io_errno(errno));

  if (metrics_fd >= 0) {
    server->metrics_wake_ = std::make_shared<WakeSignal>();
    std::shared_ptr<ManagerAccess> manager = server->manager_;
    auto state = server->state_;
    auto wake = server->metrics_wake_;
    // The thread captures its own shared pointers and not `server`, so what it uses stays alive
    // for as long as it runs.
    server->metrics_thread_ = std::thread([metrics_fd, manager, state, wake] {
      (void)pthread_setname_np(pthread_self(), "qdb-metrics");
      metrics::serve_metrics(metrics_fd, wake->fd(), manager, state);
    });
    // The metrics thread uses the descriptor from here on, so a later failure in start must not
    // close it underneath.
    std::erase(listeners.fds, metrics_fd);
  }
  for (std::size_t i = 0; i < bolt_fds.size(); ++i) {
    auto ctx = std::make_shared<listener::ListenerContext>();
    // Each listener advertises where it really listens: a bind to port 0
    // must not send routing drivers to ":0".
    ctx->bind = advertised_address(binds[i], server->local_addrs_[i]);
    ctx->tls = tls;
    ctx->manager = server->manager_;
    ctx->server_state = server->state_;
    ctx->runner = runner;
    ctx->max_input_bytes = settings.max_input_bytes;
    ctx->websocket_allowed_origins = settings.websocket_allowed_origins;
    // The copy shares the registry, flag, wake signal and id counter with the other listeners, so
    // connection ids are unique across the server; only the context and the thread name are the
    // listener's own.
    AcceptShared shared = server->shared_;
    shared.context = std::move(ctx);
    const int fd = bolt_fds[i];
    shared.accept_name = fmt::format("qdb-accept-{}", split_host_port(server->local_addrs_[i])->second);
    // On failure stop has to run even though start did not finish: it wakes and joins the accept
    // threads already running and the metrics thread, and destroying a std::thread that is still
    // joinable would terminate the process.
    if (!server->shared_.registry->start_listener([fd, shared] { bolt_accept_loop(fd, shared); })) {
      // What did start is stopped as a running server is.
      server->stopped_ = false;
      return Unexpected(EngineError::io("failed to start instance: the system refused an accept thread"));
    }
    // The accept loop closes its listener itself. A second close here could hit an unrelated
    // descriptor that had been given the same number.
    std::erase(listeners.fds, fd);
  }
  server->stopped_ = false;
  return server;
}

BoltServer::~BoltServer() {
  // A limit of zero gives connections no time to finish, but stop still joins their threads, so
  // destruction can block.
  if (!stopped_) (void)stop(std::chrono::seconds(0));
}

StopReport BoltServer::stop(std::chrono::nanoseconds drain_limit) {
  StopReport report;
  // A repeated call returns an empty report. The flag is a plain bool, so calls must not overlap.
  if (stopped_) return report;
  stopped_ = true;
  // The flag is set before the wake, so a woken accept thread finds it true.
  if (shared_.shutdown && !shared_.shutdown->exchange(true)) shared_.wake->raise();
  // Every listener is closed once this returns.
  if (shared_.registry) shared_.registry->wait_listeners_closed();
  if (shared_.registry) {
    // Counted only after the listeners have closed, when no connection can be added, so open is
    // never below left: 5 open and 2 left after the limit report 3 drained and 2 closed.
    const std::uint64_t open = shared_.registry->open_count();
    const std::uint64_t left = shared_.registry->wait_empty(drain_limit);
    if (left > 0) {
      shared_.registry->shutdown_all();
      // A statement still running holds its connection past the shutdown of
      // its socket; cancelling it lets the thread see the closed socket.
      state_->queries->cancel_all();
      (void)shared_.registry->wait_empty(std::chrono::seconds(2));
    }
    // Connections that ignore both keep stop waiting: no connection thread
    // may outlive the server it uses.
    shared_.registry->join_all();
    report.drained = open - left;
    report.closed = left;
  }
  if (metrics_wake_) {
    metrics_wake_->raise();
    if (metrics_thread_.joinable()) metrics_thread_.join();
  }
  // The manager stops last because the connection threads and the metrics thread use it until they
  // are joined.
  if (manager_) report.sync_failures = manager_->stop();
  log::log_event(LogLevel::Info, "Bolt server stopped",
                 {{"drained", report.drained},
                  {"closed", report.closed},
                  {"sync_failures", static_cast<std::uint64_t>(report.sync_failures.size())}});
  return report;
}

}  // namespace qdb::server
