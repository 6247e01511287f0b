// transport.h: Transport, the one interface every session operation uses,
// over the four kinds of connection: plain Bolt, WebSocket, Bolt over TLS
// and WebSocket over TLS. Each supplies reading exact bytes (the handshake
// and read_bolt_message), sending bytes and sending a message.
//
// Owned by the connection thread, like the stream under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bolt/packstream.h"
#include "listener/stream.h"
#include "listener/websocket.h"

namespace qdb::listener {

// The most output held back while a pipelined message waits to be read.
inline constexpr std::size_t kMaxHeldOutput = 64 * 1024;

enum class TransportKind : std::uint8_t { Bolt = 0, WebSocket = 1, BoltTls = 2, WebSocketTls = 3 };
// "bolt", "websocket", "bolt+tls", "websocket+tls".
const char* transport_name(TransportKind kind);

class Transport {
 public:
  // ws is present exactly for the two WebSocket kinds; both outlive this.
  Transport(TransportKind kind, ByteStream& stream, WebSocket* ws) : kind_(kind), stream_(stream), ws_(ws) {}

  TransportKind kind() const { return kind_; }
  int fd() const { return stream_.fd(); }
  bool is_websocket() const { return ws_ != nullptr; }
  // Input read from the socket and not yet taken, on plain Bolt the chunked
  // messages themselves (under TLS decrypted, under WebSocket still framed).
  std::string_view buffered_input() const { return stream_.buffered_bytes(); }

  // Held output goes out first when the read would wait on the peer.
  IoResult<> read_exact(void* buf, std::size_t n);
  // Waits, held output sent first, until input has arrived, taking none:
  // TimedOut then means the peer sent nothing of its next message. (On
  // WebSocket a control frame counts as input.)
  IoResult<> await_input();
  // Bytes written behind any buffered output (on WebSocket as one binary
  // frame), then pushed out. On plain Bolt and TLS, while the peer's next
  // message has already arrived, up to kMaxHeldOutput bytes are held to go
  // out with its answer: a driver's pipelined RUN and PULL then cost one
  // write and one wake-up of the peer, not two.
  IoResult<> send_bytes(std::string_view bytes);
  // Writes out whatever is held; the session calls it before it ends.
  IoResult<> flush_held();
  // Chunks the message and sends it as send_bytes does.
  IoResult<> send_message(const bolt::BoltValue& message);
  // Output held back to leave with the next send (records before their SUCCESS).
  void buffer_output(std::string_view bytes);

  // Every later read waits at most until this monotonic instant.
  void set_deadline(std::optional<std::uint64_t> mono_nanos) { stream_.set_deadline(mono_nanos); }
  // The largest WebSocket frame payload accepted (no effect on plain Bolt).
  void set_max_frame(std::uint64_t bytes) {
    if (ws_ != nullptr) ws_->set_max_input_bytes(bytes);
  }

 private:
  TransportKind kind_;
  ByteStream& stream_;
  WebSocket* ws_;
  std::string pending_;  // plain and TLS kinds; WebSocket keeps its own
};

}  // namespace qdb::listener
