#include "server_launch.h"

namespace qdb::app {

// The Bolt server's public start and stop are joining the server library;
// until then a start fails with a text the Server page shows.
ServerLauncher embedded_server_launcher() {
  return [](const server::ServerSettings&) -> std::expected<std::unique_ptr<LocalServer>, StartFailure> {
    return std::unexpected(
        StartFailure{StartFailure::Kind::Other, "The embedded Bolt server is not part of this build."});
  };
}

}  // namespace qdb::app
