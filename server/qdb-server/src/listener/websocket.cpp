/*
 * Turns an HTTP upgrade request into a WebSocket connection, then presents the payloads of
 * incoming data frames as one continuous byte stream. upgrade runs first on the raw stream;
 * afterwards read_frame pulls payload bytes and calls read_frame_header whenever the current frame
 * is used up. The frame_ fields carry the position inside a frame from one read to the next, so a
 * read may end anywhere in a payload. Output collects in pending_ until flush_pending wraps it in
 * a frame, while pongs bypass that buffer.
 */
#include "listener/websocket.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

namespace qdb::listener {

namespace {
constexpr std::size_t kMaxUpgradeRequest = 16384;
constexpr std::size_t kMaxControlPayload = 125;
// Content-Length is written by hand in both refusals: 19 and 26 count the body with its final
// newline, so a changed text needs a new number.
constexpr std::string_view kOriginRefused =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
    "Connection: close\r\n\r\norigin not allowed\n";
constexpr std::string_view kKeyMissing =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 26\r\n"
    "Connection: close\r\n\r\nmissing Sec-WebSocket-Key\n";

bool is_origin(std::string_view name) {
  static constexpr std::string_view kName = "origin";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}
}  // namespace

// An empty list refuses every origin. Since the comparison is exact, an entry without a port does
// not match the same host with one.
bool origin_allowed(const std::vector<std::string>& allowed, std::string_view origin) {
  for (const std::string& entry : allowed) {
    if (entry == "*" || entry == origin) return true;
  }
  return false;
}

bool is_sec_websocket_key(std::string_view name) {
  static constexpr std::string_view kName = "sec-websocket-key";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

std::string websocket_accept(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 turns the 20 digest bytes into 4 * 7 = 28 characters; the extra byte holds the NUL that
  // EVP_EncodeBlock appends and its return value leaves out.
  char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64), digest, SHA_DIGEST_LENGTH);
  return std::string(b64, static_cast<std::size_t>(n));
}

// Sixteen bytes at a time in four independent lanes: the key repeats every
// four bytes, so one 16-byte pattern of it lines up with every step. Built
// for AVX2 as well, picked at run time where the processor has it.
__attribute__((target_clones("avx2", "default"))) void ws_unmask(std::uint8_t* data, std::size_t n,
                                                                  const std::uint8_t key[4], std::size_t offset) {
  typedef std::uint8_t v16 __attribute__((vector_size(16)));
  std::uint8_t k[16];
  // Rotates the key to the caller's position in the frame: with offset 5 the pattern starts
  // key[1], key[2], key[3], key[0].
  for (int i = 0; i < 16; ++i) k[i] = key[(offset + static_cast<std::size_t>(i)) & 3];
  v16 pattern;
  std::memcpy(&pattern, k, 16);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    v16 a, b, c, d;
    // memcpy is used because data may have any alignment, which a direct vector load would not
    // allow.
    std::memcpy(&a, data + i, 16);
    std::memcpy(&b, data + i + 16, 16);
    std::memcpy(&c, data + i + 32, 16);
    std::memcpy(&d, data + i + 48, 16);
    a ^= pattern;
    b ^= pattern;
    c ^= pattern;
    d ^= pattern;
    std::memcpy(data + i, &a, 16);
    std::memcpy(data + i + 16, &b, 16);
    std::memcpy(data + i + 32, &c, 16);
    std::memcpy(data + i + 48, &d, 16);
  }
  for (; i + 16 <= n; i += 16) {
    v16 a;
    std::memcpy(&a, data + i, 16);
    a ^= pattern;
    std::memcpy(data + i, &a, 16);
  }
  // i is a multiple of 16 when this loop starts, so i & 15 enters the pattern at its beginning.
  // For n = 100, one 64-byte step and two 16-byte steps leave 4 bytes for it.
  for (; i < n; ++i) data[i] ^= k[i & 15];
}

// The length takes the shortest of three forms: one byte up to 125, the marker 126 with two bytes,
// or 127 with eight, high byte first. A binary frame of 300 bytes starts 0x82, 0x7E, 0x01, 0x2C.
void append_ws_header(std::uint8_t opcode, std::size_t length, std::string& out) {
  out += static_cast<char>(0x80 | opcode);
  if (length <= 125) {
    out += static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((static_cast<std::uint64_t>(length) >> shift) & 0xFF);
  }
}

IoResult<> WebSocket::upgrade(ByteStream& stream, const std::vector<std::string>& allowed_origins) {
  std::string request;
  for (;;) {
    if (request.size() > 3 && request.ends_with("\r\n\r\n")) break;
    char c;
    // Taking one byte at a time stops exactly at the blank line, so frame bytes that follow it
    // stay in the stream for read_frame_header.
    auto r = stream.read_some(&c, 1);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r == 0) return std::unexpected(IoError::eof("eof during WS handshake"));
    request += c;
    // The blank line is tested at the top of the loop, after this check, so a request of exactly
    // 16384 bytes still passes.
    if (request.size() > kMaxUpgradeRequest) {
      return std::unexpected(IoError::invalid_data("WS handshake headers too large"));
    }
  }
  std::optional<std::string> key;
  std::optional<std::string> origin;
  // A browser sends one Origin; a second one is someone hoping a check
  // reads the other.
  std::size_t origins = 0;
  std::size_t start = 0;
  while (start < request.size()) {
    std::size_t end = request.find('\n', start);
    if (end == std::string::npos) end = request.size();
    const std::string_view line(request.data() + start, end - start);
    start = end + 1;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
      return s;
    };
    const std::string_view name = trim(line.substr(0, colon));
    // The first key header wins; later ones are ignored.
    if (!key && is_sec_websocket_key(name)) key = std::string(trim(line.substr(colon + 1)));
    if (is_origin(name) && ++origins == 1) origin = std::string(trim(line.substr(colon + 1)));
  }
  // Browsers send Origin on every WebSocket upgrade and a page cannot
  // suppress it; native clients send none.
  if (origins > 1) {
    if (auto w = stream.write_all(kOriginRefused); !w) return w;
    (void)stream.flush();
    return std::unexpected(IoError::other("WebSocket upgrade refused: more than one Origin header"));
  }
  // The origin is judged before the key, so a refused page gets the 403 even when its key is
  // missing too. A request without Origin passes this test.
  if (origin && !origin_allowed(allowed_origins, *origin)) {
    if (auto w = stream.write_all(kOriginRefused); !w) return w;
    (void)stream.flush();
    // The header value comes from the peer, so at most 256 bytes of it reach the error text.
    constexpr std::size_t kShown = 256;
    return std::unexpected(IoError::other(fmt::format(
        "WebSocket upgrade refused: origin '{}' is not in QDB_WEBSOCKET_ALLOWED_ORIGINS",
        origin->size() > kShown ? origin->substr(0, kShown) + "..." : *origin)));
  }
  if (!key) {
    // Answered, so the client reads why rather than a closed socket.
    if (auto w = stream.write_all(kKeyMissing); !w) return w;
    (void)stream.flush();
    return std::unexpected(IoError::invalid_data("missing Sec-WebSocket-Key"));
  }
  const std::string answer = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      websocket_accept(*key));
  if (auto w = stream.write_all(answer); !w) return w;
  return stream.flush();
}

IoResult<> WebSocket::read_frame_header() {
  std::uint8_t head[2];
  if (auto r = stream_.read_exact(head, 2); !r) return r;
  // The mask drops the FIN bit: read_frame joins payloads without regard to message boundaries, so
  // fragments need no special handling.
  const std::uint8_t opcode = head[0] & 0x0F;
  const bool masked = (head[1] & 0x80) != 0;
  std::uint64_t length = head[1] & 0x7F;
  if (length == 126) {
    std::uint8_t ext[2];
    if (auto r = stream_.read_exact(ext, 2); !r) return r;
    length = (std::uint64_t{ext[0]} << 8) | ext[1];
  } else if (length == 127) {
    std::uint8_t ext[8];
    if (auto r = stream_.read_exact(ext, 8); !r) return r;
    length = 0;
    // The high byte comes first, as in the two-byte form, where 0x01 0x2C gives 300.
    for (auto b : ext) length = (length << 8) | b;
  }
  if (opcode >= kWsClose && length > kMaxControlPayload) {
    return std::unexpected(IoError::invalid_data("WebSocket control frame exceeds 125 bytes"));
  }
  // The limit applies to one frame, not to a message split over several. On failure the payload
  // stays unread, so the stream no longer stands at a frame boundary.
  if (length > max_input_bytes_) {
    return std::unexpected(IoError::invalid_data("WebSocket frame exceeds maximum input bytes"));
  }
  std::uint8_t key[4] = {0, 0, 0, 0};
  if (masked) {
    if (auto r = stream_.read_exact(key, 4); !r) return r;
  }
  if (opcode == kWsContinuation || opcode == kWsText || opcode == kWsBinary) {
    // A data frame's payload is read as it is asked for: the Bolt reader
    // above holds (and charges) the message, so the frame is not held twice.
    frame_left_ = length;
    // Each frame brings its own key, applied from index 0, so the offset must restart here.
    frame_offset_ = 0;
    frame_masked_ = masked;
    std::memcpy(frame_key_, key, 4);
    return {};
  }
  std::uint8_t control[kMaxControlPayload];
  const auto n = static_cast<std::size_t>(length);
  if (auto r = stream_.read_exact(control, n); !r) return r;
  if (masked) ws_unmask(control, n, key);
  if (opcode == kWsPing) {
    // Answered at once, so pushed past any buffering of the stream.
    if (auto w = write_frame(kWsPong, std::string_view(reinterpret_cast<const char*>(control), n)); !w) return w;
    return stream_.flush();
  }
  // The error travels up through read_frame, so a reader in the middle of a message sees the input
  // end.
  if (opcode == kWsClose) return std::unexpected(IoError::eof());
  return {};  // pongs and reserved opcodes are dropped
}

// Reading 10 bytes over frames of 3 and 20 takes 3, reads the next header, then takes 7. That
// leaves frame_left_ at 13 and frame_offset_ at 7, so the next call unmasks from key[3]. On an
// error the front of buf may already be filled.
IoResult<> WebSocket::read_frame(void* buf, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    if (frame_left_ == 0) {
      // The header may have belonged to a control frame or an empty data frame. frame_left_ is
      // then still 0, and the loop reads another header.
      if (auto r = read_frame_header(); !r) return r;
      continue;
    }
    // The minimum is taken in 64 bits, before narrowing, so a large frame length is never cut off.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, frame_left_));
    if (auto r = stream_.read_exact(out, take); !r) return r;
    if (frame_masked_) ws_unmask(out, take, frame_key_, frame_offset_);
    frame_offset_ += take;
    frame_left_ -= take;
    out += take;
    n -= take;
  }
  return {};
}

IoResult<> WebSocket::write_frame(std::uint8_t opcode, std::string_view payload) {
  std::string frame;
  // Ten bytes is the longest header: two fixed bytes and an eight-byte length.
  frame.reserve(payload.size() + 10);
  append_ws_header(opcode, payload.size(), frame);
  frame.append(payload);
  // Header and payload go out in one call, but nothing is flushed here; the callers do that.
  return stream_.write_all(frame);
}

IoResult<> WebSocket::flush_pending() {
  if (!pending_.empty()) {
    // Taken out first: a failed send drops it.
    std::string out = std::move(pending_);
    // A moved-from string has unspecified contents, so it is cleared before new output is
    // appended.
    pending_.clear();
    if (auto w = write_frame(kWsBinary, out); !w) return w;
  }
  // This runs even with nothing pending, to push out bytes the stream itself may hold.
  return stream_.flush();
}

}  // namespace qdb::listener
