// bolt_server.h: BoltServer, one running Bolt server of one instance, and
// its start and stop. Start opens the instance's databases, starts the
// background threads the settings ask for, loads TLS, binds every listening
// address (and the metrics address), logs the effective settings and starts
// one accept thread per listener. Stop stops accepting, lets connections
// finish within a time limit, shuts the rest down, waits until every
// connection thread has ended, stops the background threads and syncs the
// commit logs.
//
// Start and stop run on the caller's thread; a server is stopped once (the
// destructor stops a server that was not).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/accept_loop.h"
#include "server/engine_manager.h"
#include "server/settings.h"

namespace qdb::server {

struct StopReport {
  std::vector<std::pair<std::string, EngineError>> sync_failures;
  std::uint64_t drained = 0;  // connections that ended by themselves in time
  std::uint64_t closed = 0;   // connections stop shut down
};

// One listening TCP socket bound to the first address of the text
// ("host:port", "[v6]:port") that binds; address reuse on, backlog 128.
Result<int> bind_listener(const std::string& address);
// "127.0.0.1:7687", "[::1]:7687": the socket's own address.
Result<std::string> local_address(int fd);
// The address a listener advertises (ROUTE): the configured text with the
// port the listener actually got.
std::string advertised_address(const std::string& configured, const std::string& local);

class BoltServer {
 public:
  // `embedded`: the server runs inside the desktop application
  // (replication to other instances stays off).
  static Result<std::unique_ptr<BoltServer>> start(ServerSettings settings, bool embedded);
  ~BoltServer();
  BoltServer(const BoltServer&) = delete;
  BoltServer& operator=(const BoltServer&) = delete;

  StopReport stop(std::chrono::nanoseconds drain_limit);

  // The bound addresses, `bind` first, then `extra_binds`.
  const std::vector<std::string>& local_addrs() const { return local_addrs_; }
  // The metrics endpoint's bound address, when one is configured.
  const std::optional<std::string>& metrics_addr() const { return metrics_addr_; }
  const std::shared_ptr<ServerState>& state() const { return state_; }
  const std::shared_ptr<EngineManager>& manager() const { return manager_; }
  // Connections whose threads have not ended yet.
  std::uint64_t open_connections() const { return shared_.registry ? shared_.registry->open_count() : 0; }
  // Connection threads alive: serving a connection or parked for the next.
  std::uint64_t connection_threads() const { return shared_.registry ? shared_.registry->thread_count() : 0; }

 private:
  BoltServer() = default;

  std::vector<std::string> local_addrs_;
  std::optional<std::string> metrics_addr_;
  std::shared_ptr<EngineManager> manager_;
  std::shared_ptr<ServerState> state_;
  AcceptShared shared_;
  std::shared_ptr<WakeSignal> metrics_wake_;
  std::thread metrics_thread_;
  // True until start has finished: a server whose start failed has nothing
  // to stop but what its members end themselves.
  bool stopped_ = true;
};

}  // namespace qdb::server
