// state_fixture.h: the application state as the window builds it, without a
// window: a no-op repaint, the given data folder, store and clock, and a
// supervisor over a server on real loopback sockets (socket_server.h) with
// every bind host on loopback.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell/state.h"
#include "socket_server.h"

namespace qdb::app::test {

inline std::unique_ptr<AppState> make_state(const std::string& data_folder, std::shared_ptr<SecretStore> store,
                                            const Clock* clock, std::optional<std::string> prefs = std::nullopt) {
  StartupContext ctx;
  ctx.stored_prefs = std::move(prefs);
  ctx.repaint = [] {};
  ctx.fs = posix_file_system();
  ctx.data_folder = data_folder;
  ctx.secret_store = std::move(store);
  ctx.launcher = &SocketServer::start;
  ctx.bind_hosts = BindHosts{"127.0.0.1", "127.0.0.1", "127.0.0.2"};
  ctx.clock = clock;
  auto made = AppState::create(std::move(ctx));
  if (!made) return nullptr;
  // The stand-in server speaks no Bolt: a query thread would wait on it.
  // Tests of the workers start them against a real server.
  (*made)->spawn_query_thread = nullptr;
  return std::move(*made);
}

}  // namespace qdb::app::test
