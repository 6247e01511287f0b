/*
 * Carries an accepted socket from its first peeked bytes to the end of its session.
 * classify_connection peeks, fills in the session, chooses a TLS or plain stream and passes both
 * to run_session, which completes a WebSocket upgrade where one was asked for and then enters the
 * session loop. One deadline, taken on entry, bounds the peek, the TLS handshake, the first
 * decrypted bytes and the upgrade together.
 */
#include "listener/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "log/log.h"
#include "session/session.h"

namespace qdb::listener {

namespace {

// Up to 4 bytes, not consumed; waits for the first ones until the deadline.
// A failure counts as nothing peeked.
std::string peek_first_bytes(int fd, std::uint64_t deadline) {
  char buf[4];
  for (;;) {
    const auto now = mono_now();
    if (now >= deadline) return {};
    pollfd p{fd, POLLIN, 0};
    // Rounded up to whole milliseconds: with 1 ns left this gives 1, where rounding down would
    // give 0 and make poll return at once.
    const int timeout_ms = static_cast<int>((deadline - now + 999'999) / 1'000'000);
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    // MSG_PEEK leaves the bytes in the socket, so the TLS handshake or the plain stream still
    // reads its input from the first byte.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
}

IoResult<> run_session(const ListenerContext& ctx, session::Session& s, TransportKind kind, ByteStream& stream) {
  log_connection_accepted(s.conn_id, s.peer, kind);
  const bool ws = kind == TransportKind::WebSocket || kind == TransportKind::WebSocketTls;
  // Declared outside the branch because the Transport gets a pointer to it, which must stay valid
  // until run_loop returns.
  std::optional<WebSocket> socket;
  if (ws) {
    // Set here for both stream kinds: a plain stream starts without a deadline, and
    // classify_connection has cleared the one of a TLS stream.
    stream.set_deadline(s.greeting_deadline);
    if (auto u = WebSocket::upgrade(stream, ctx.websocket_allowed_origins); !u) return u;
    socket.emplace(stream, s.max_input_bytes);
  }
  Transport t(kind, stream, socket ? &*socket : nullptr);
  return s.run_loop(t);
}

}  // namespace

std::string peer_text(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return {};
}

void log_connection_accepted(const std::string& conn_id, const std::string& peer, TransportKind transport) {
  // Checked first, so the fields are not built when debug logging is off.
  if (!log::enabled(log::LogLevel::Debug)) return;
  log::log_event(log::LogLevel::Debug, "connection accepted",
                 {{"conn_id", conn_id}, {"peer", peer}, {"transport", transport_name(transport)}});
}

IoResult<> classify_connection(const ListenerContext& ctx, int fd, const std::string& conn_id,
                               std::optional<std::uint64_t> slot) {
  // Closes the socket on every return path. Being declared before the streams, it is destroyed
  // after them, so the descriptor is still open while a TLS stream is torn down.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // No idle socket may hold a connection slot for ever: the whole greeting,
  // from the first byte on, shares one deadline.
  const std::uint64_t greeting_deadline = mono_now() + ctx.server_state->greeting_nanos.load(std::memory_order_relaxed);
  const std::string first = peek_first_bytes(fd, greeting_deadline);
  // 0x16 is the content type of a TLS handshake record, which a ClientHello arrives in. An empty
  // peek counts as plaintext.
  const bool tls_record = !first.empty() && static_cast<unsigned char>(first[0]) == 0x16;

  session::Session s(conn_id, ctx.manager, ctx.bind);
  s.server_state = ctx.server_state;
  s.max_input_bytes = ctx.max_input_bytes;
  s.runner = ctx.runner;
  s.peer = peer_text(fd);
  s.greeting_deadline = greeting_deadline;
  s.slot_id = slot;

  if (tls_record) {
    if (!ctx.tls) {
      return std::unexpected(IoError::other(
          "TLS connection refused: no certificate is configured (QDB_TLS_CERT / QDB_TLS_KEY)"));
    }
    // The earlier limit wins: with 4 s of the greeting left the handshake gets 4 s, not its usual
    // 10.
    const std::uint64_t handshake_deadline = std::min(greeting_deadline, mono_now() + kTlsHandshakeNanos);
    auto tls = TlsStream::accept(ctx.tls->config, fd, handshake_deadline);
    if (!tls) {
      ctx.server_state->metrics.tls_handshake_failures.fetch_add(1, std::memory_order_relaxed);
      // A handshake cut short is a failure too, not a client that went away.
      if (tls.error().kind == bolt::IoErrorKind::UnexpectedEof) tls.error().kind = bolt::IoErrorKind::Other;
      return std::unexpected(std::move(tls.error()));
    }
    auto& stream = **tls;
    // The handshake hands the stream back with its deadline cleared, so the greeting deadline is
    // set again for the first decrypted bytes.
    stream.set_deadline(greeting_deadline);
    char head[4];
    if (auto r = stream.read_exact(head, 4); !r) {
      stream.shutdown();
      return r;
    }
    stream.set_deadline(std::nullopt);
    // Decrypted bytes cannot be peeked from the socket, so the four are read and put back; the
    // upgrade or the session then sees the input whole.
    stream.unread(std::string_view(head, 4));
    const bool ws = std::string_view(head, 4) == "GET ";
    auto result = run_session(ctx, s, ws ? TransportKind::WebSocketTls : TransportKind::BoltTls, stream);
    // Sends the close alert, which has to happen before closer closes the descriptor.
    stream.shutdown();
    return result;
  }
  if (ctx.tls && ctx.tls->required) {
    return std::unexpected(IoError::other("plaintext connection refused: this server requires TLS"));
  }
  PlainStream stream(fd);
  return run_session(ctx, s, first == "GET " ? TransportKind::WebSocket : TransportKind::Bolt, stream);
}

}  // namespace qdb::listener
