// websocket.h: Bolt over WebSocket (RFC 6455): the HTTP upgrade, client
// frames read as one byte stream, and server frames, with a pending output
// buffer so several Bolt messages leave in one binary frame.
//
// One connection thread owns a WebSocket. Frame payloads are capped before
// anything is reserved, and a data frame's payload goes straight to the
// reader's buffer, never held a second time; control frames beyond 125
// bytes are refused. An upgrade that carries an Origin header (a browser's
// page) is refused with 403 unless QDB_WEBSOCKET_ALLOWED_ORIGINS lists that
// origin or "*": any web page could otherwise sign in to a server on this
// machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "listener/stream.h"

namespace qdb::listener {

inline constexpr std::uint8_t kWsContinuation = 0x0;
inline constexpr std::uint8_t kWsText = 0x1;
inline constexpr std::uint8_t kWsBinary = 0x2;
inline constexpr std::uint8_t kWsClose = 0x8;
inline constexpr std::uint8_t kWsPing = 0x9;
inline constexpr std::uint8_t kWsPong = 0xA;

// Whether a header name is Sec-WebSocket-Key, ASCII case ignored.
bool is_sec_websocket_key(std::string_view name);
// Whether an upgrade whose Origin header holds `origin` may proceed: the
// list holds "*" or an entry equal to it byte for byte.
bool origin_allowed(const std::vector<std::string>& allowed, std::string_view origin);
// Base64 of SHA-1 over the key and the protocol's GUID.
std::string websocket_accept(std::string_view key);
// XORs data with the 4-byte key, the key index starting at offset % 4.
void ws_unmask(std::uint8_t* data, std::size_t n, const std::uint8_t key[4], std::size_t offset = 0);
// The frame header the server writes: FIN, the opcode, the length, no mask.
void append_ws_header(std::uint8_t opcode, std::size_t length, std::string& out);

class WebSocket {
 public:
  WebSocket(ByteStream& stream, std::uint64_t max_input_bytes) : stream_(stream), max_input_bytes_(max_input_bytes) {}

  // Reads the HTTP request up to its blank line (at most 16384 bytes) and
  // answers 101 with the accept value of its Sec-WebSocket-Key; or, when its
  // first Origin header is not allowed, answers 403 "origin not allowed"
  // and fails, so the connection ends before any Bolt byte is read.
  static IoResult<> upgrade(ByteStream& stream, const std::vector<std::string>& allowed_origins);

  // Exactly n payload bytes of data frames, answering pings on the way; a
  // close frame is the end of input.
  IoResult<> read_frame(void* buf, std::size_t n);
  // One frame with the whole payload.
  IoResult<> write_frame(std::uint8_t opcode, std::string_view payload);
  void buffer_output(std::string_view bytes) { pending_.append(bytes); }
  // Sends the pending output as one binary frame, when there is any.
  IoResult<> flush_pending();

  void set_max_input_bytes(std::uint64_t n) { max_input_bytes_ = n; }
  ByteStream& stream() { return stream_; }

 private:
  // Reads the next frame's header: a data frame's payload is left for
  // read_frame, a control frame is read and answered here.
  IoResult<> read_frame_header();

  ByteStream& stream_;
  std::uint64_t max_input_bytes_;
  // The data frame being read: payload bytes left, bytes read, its mask.
  std::uint64_t frame_left_ = 0;
  std::uint64_t frame_offset_ = 0;
  bool frame_masked_ = false;
  std::uint8_t frame_key_[4] = {0, 0, 0, 0};
  std::string pending_;
};

}  // namespace qdb::listener
