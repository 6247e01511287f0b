// connection.h: the entry of one accepted connection: its first bytes decide
// TLS, WebSocket or plain Bolt; what the TLS settings forbid is refused; the
// TLS handshake and the WebSocket upgrade are completed; then the session
// runs to its end on the connection's own thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "listener/tls.h"
#include "listener/transport.h"
#include "server/manager_access.h"
#include "server/server_state.h"
#include "session/statement_runner.h"

namespace qdb::listener {

inline constexpr std::uint64_t kTlsHandshakeNanos = 10ull * 1'000'000'000;

// What the accept threads and connections of one server share (read only).
struct ListenerContext {
  std::string bind;
  std::optional<ServerTls> tls;
  std::shared_ptr<server::ManagerAccess> manager;
  std::shared_ptr<server::ServerState> server_state;
  std::shared_ptr<session::StatementRunner> runner;
  std::uint64_t max_input_bytes = 64ull << 20;
  // QDB_WEBSOCKET_ALLOWED_ORIGINS: the browser origins whose pages may open
  // a WebSocket ("*": any); empty refuses every upgrade with an Origin.
  std::vector<std::string> websocket_allowed_origins;
};

// Runs the connection on the socket, which it owns and closes, to its end.
// The error carries the refusal, the TLS or upgrade error or the session's;
// an UnexpectedEof error is a client that simply went away. `slot` is the
// connection's id in the server state's slots, when it holds one.
IoResult<> classify_connection(const ListenerContext& ctx, int fd, const std::string& conn_id,
                               std::optional<std::uint64_t> slot = std::nullopt);

// The debug line "connection accepted" {conn_id, peer, transport}.
void log_connection_accepted(const std::string& conn_id, const std::string& peer, TransportKind transport);

// "127.0.0.1:7687", "[::1]:7687"; empty when the address cannot be read.
std::string peer_text(int fd);

}  // namespace qdb::listener
