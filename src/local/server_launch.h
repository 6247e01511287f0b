// server_launch.h: the one place where the application starts and stops the
// embedded Bolt server. The supervisor holds a ServerLauncher and the
// LocalServer it returns; nothing else in the application names the
// server's own types, so the supervisor and its tests run over any server
// that binds real sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/settings.h"

namespace qdb::app {

// Why a start failed; the kind is the operating system's for a bind.
struct StartFailure {
  enum class Kind : std::uint8_t { AddressInUse, PermissionDenied, Other };
  Kind kind = Kind::Other;
  std::string text;
};

// What a stop reports: the databases whose commit log could not be synced.
struct StopReport {
  std::vector<std::pair<std::string, std::string>> sync_failures;  // database name, error text
};

// A running server. Owned by the supervisor thread; open_connections may be
// called while its connection threads run.
class LocalServer {
 public:
  virtual ~LocalServer() = default;
  // The socket addresses actually bound, in the order of the listening
  // addresses ("127.0.0.1:7687").
  virtual std::vector<std::string> local_addrs() const = 0;
  // Open Bolt connections, read under the server's connection registry lock.
  virtual std::uint64_t open_connections() const = 0;
  // Stops accepting, lets open connections finish within the drain, closes
  // the rest and syncs every database's commit log.
  virtual StopReport stop(std::chrono::nanoseconds drain) = 0;
};

using ServerLauncher =
    std::function<std::expected<std::unique_ptr<LocalServer>, StartFailure>(const server::ServerSettings&)>;

// The embedded Bolt server, started as embedded (its log goes to the
// installed sink, not standard output).
ServerLauncher embedded_server_launcher();

}  // namespace qdb::app
