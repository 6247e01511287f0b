/*
 * Tests the server side of WebSocket from the HTTP upgrade up to Bolt traffic. Most tests hold
 * both ends of a socket pair: the test writes raw client bytes, a PlainStream wraps the server
 * end, and WebSocket::upgrade or a WebSocket on top of it reads them. Incoming frames are expected
 * to merge into one byte stream, and Transport puts outgoing bytes into binary frames. The last
 * test starts a real server process and checks over TCP that a refused origin gets no further than
 * the HTTP answer. Large writes come from a second thread, since a socket buffer may not hold
 * them.
 */
#include "listener/websocket.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "bolt/message.h"
#include "listener/transport.h"
#include "server_process.h"
#include "temp_dir.h"
#include "wire_test_util.h"

namespace qdb::listener {
namespace QDB_FILE_LOCAL {

using bolt::testing::hex;
using bolt::testing::recv_n;
using bolt::testing::send_all;
using bolt::testing::SocketPair;

// A client frame with a mask, as browsers send them.
std::string client_frame(std::uint8_t opcode, std::string_view payload, bool masked = true) {
  std::string f;
  // The top bit is FIN and the low bits are the opcode, so a binary frame begins with 82.
  f += static_cast<char>(0x80 | opcode);
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  // Up to 125 the length sits in the second byte itself; 126 and 127 there announce a 16-bit or
  // 64-bit length. A masked payload of 126 bytes gives FE 00 7E.
  if (payload.size() <= 125) {
    f += static_cast<char>(mask_bit | payload.size());
  } else if (payload.size() <= 0xFFFF) {
    f += static_cast<char>(mask_bit | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  } else {
    f += static_cast<char>(mask_bit | 127);
    // Writes the length with the highest byte first: 65536 becomes 00 00 00 00 00 01 00 00. The
    // cast to 64 bits keeps the shift by 56 valid where size_t is narrower.
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> s) & 0xFF);
  }
  // A fixed key makes the frames repeatable. It is sent in the clear after the length, and the
  // reader undoes the mask by the same XOR.
  const std::uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  std::string body(payload);
  if (masked) {
    f.append(reinterpret_cast<const char*>(key), 4);
    // The key repeats every four bytes, counted from the start of this frame's payload, so each
    // frame starts again at key[0].
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ key[i % 4]);
  }
  return f + body;
}

TEST(WebSocket, AcceptValueOfTheRfcSample) {
  // This key and its answer are the worked example of RFC 6455, so the hash and the Base64 step
  // are checked against a value from outside the code.
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(is_sec_websocket_key("SEC-WEBSOCKET-KEY"));
  // The name has to match in full; a longer name that merely starts with it is a different header.
  EXPECT_FALSE(is_sec_websocket_key("Sec-WebSocket-Keys"));
}

TEST(WebSocket, UpgradeAnswersAndLeavesLaterBytes) {
  SocketPair p;
  PlainStream s(p.server);
  // Three things are tried at once: a header name in capitals, spaces on both sides of the key,
  // and two bytes after the blank line. The accept value is a hash of the key text, so spaces left
  // on it would change the answer.
  ASSERT_TRUE(send_all(p.client, "GET / HTTP/1.1\r\nHost: x\r\nSEC-WEBSOCKET-KEY:   dGhlIHNhbXBsZSBub25jZQ==  \r\n\r\nAB"));
  ASSERT_TRUE(WebSocket::upgrade(s, {}));
  const std::string expected =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  EXPECT_EQ(recv_n(p.client, expected.size()), expected);
  char rest[2];
  // Whatever the client sends right behind its headers already belongs to the frames. The upgrade
  // must leave it readable on the stream, or the first frame would lose its start.
  ASSERT_TRUE(s.read_exact(rest, 2));
  EXPECT_EQ(std::string_view(rest, 2), "AB");
}

TEST(WebSocket, UpgradeRefusals) {
  {
    SocketPair p;
    PlainStream s(p.server);
    ASSERT_TRUE(send_all(p.client, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(WebSocket::upgrade(s, {}).error().message, "missing Sec-WebSocket-Key");
    ::close(p.release_server());
    // The length 26 is the 25 characters of the message plus the newline.
    const std::string answer =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 26\r\n"
        "Connection: close\r\n\r\nmissing Sec-WebSocket-Key\n";
    // Asks for one byte more than expected so that trailing output would show. The server end is
    // closed before this, which ends the read instead of leaving it waiting.
    EXPECT_EQ(recv_n(p.client, answer.size() + 1), answer);
  }
  {
    SocketPair p;
    PlainStream s(p.server);
    // The request line and 17000 more bytes never reach a blank line, so the upgrade has to give
    // up on size. Sending from a thread keeps the test from blocking before the reader has
    // started.
    std::thread writer([&] { send_all(p.client, "GET / HTTP/1.1\r\n" + std::string(17000, 'h')); });
    EXPECT_EQ(WebSocket::upgrade(s, {}).error().message, "WS handshake headers too large");
    writer.join();
  }
  {
    SocketPair p;
    PlainStream s(p.server);
    ASSERT_TRUE(send_all(p.client, "GET / HTTP/1.1\r\n"));
    ::shutdown(p.client, SHUT_WR);
    // The client has shut down its writing side after one complete line, so the stream ends inside
    // the headers. This is reported as an unexpected end, not as a missing key.
    auto r = WebSocket::upgrade(s, {});
    EXPECT_EQ(r.error().message, "eof during WS handshake");
    EXPECT_EQ(r.error().kind, bolt::IoErrorKind::UnexpectedEof);
  }
}

// An upgrade carrying an Origin goes through only when the list holds that
// origin byte for byte, or "*"; one with two Origin headers never does,
// whichever is listed; one without Origin (a native client) always does.
TEST(WebSocket, UpgradesFromOriginsNotListedAreRefused) {
  const std::vector<std::string> none;
  const std::vector<std::string> app = {"https://app.example", "http://localhost:3000"};
  const std::vector<std::string> any = {"*"};
  // A null refusal marks an accepted case; the loop below compares the pointer, not any text.
  constexpr const char* kOk = nullptr;
  // Only the fixed start of the message is compared, because the refused origin follows the quote.
  constexpr const char* kNotListed = "WebSocket upgrade refused: origin '";
  constexpr const char* kTwo = "WebSocket upgrade refused: more than one Origin header";
  struct Case {
    // A reference, so the lists declared above have to outlive the table.
    const std::vector<std::string>& allowed;
    std::string headers;
    const char* refusal;  // the start of the error; none when accepted
  };
  // Header names ignore case and blanks around the value are trimmed, but the value itself is not
  // normalized: another case, a trailing slash or an explicit :443 makes it a different origin. An
  // empty Origin still counts as one, and X-Origin does not. Two headers are refused even when
  // both are equal and listed, or when the list is "*".
  const Case cases[] = {
      {none, "", kOk},
      {app, "", kOk},
      {none, "Origin: https://app.example\r\n", kNotListed},
      {none, "origin: null\r\n", kNotListed},
      {none, "ORIGIN:\r\n", kNotListed},
      {app, "Origin: https://app.example\r\n", kOk},
      {app, "oRiGiN: \t http://localhost:3000  \r\n", kOk},
      {app, "Origin: https://APP.example\r\n", kNotListed},
      {app, "Origin: https://app.example/\r\n", kNotListed},
      {app, "Origin: https://app.example:443\r\n", kNotListed},
      {app, "Origin: https://evil.example\r\nOrigin: https://app.example\r\n", kTwo},
      {app, "Origin: https://app.example\r\nOrigin: https://evil.example\r\n", kTwo},
      {app, "Origin: https://app.example\r\nX-Forwarded: 1\r\norigin: https://app.example\r\n", kTwo},
      {any, "Origin: https://app.example\r\nOrigin: https://evil.example\r\n", kTwo},
      {app, "X-Origin: https://evil.example\r\n", kOk},
      {any, "Origin: https://evil.example\r\n", kOk},
  };
  for (const Case& c : cases) {
    SocketPair p;
    PlainStream s(p.server);
    // Each request carries a valid key, so the origin is the only thing left to refuse.
    ASSERT_TRUE(send_all(p.client, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers +
                                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    const auto r = WebSocket::upgrade(s, c.allowed);
    if (c.refusal == kOk) {
      EXPECT_TRUE(r) << c.headers << r.error().message;
      EXPECT_EQ(recv_n(p.client, 12), "HTTP/1.1 101") << c.headers;
      continue;
    }
    ASSERT_FALSE(r) << c.headers;
    EXPECT_TRUE(r.error().message.starts_with(c.refusal)) << r.error().message;
    ::close(p.release_server());
    // Both kinds of refusal send this same answer; the detail stays in the returned error. The
    // length 19 is 18 characters plus the newline.
    const std::string answer =
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
        "Connection: close\r\n\r\norigin not allowed\n";
    EXPECT_EQ(recv_n(p.client, answer.size() + 1), answer) << c.headers;
  }
}

TEST(WebSocket, FramesReadAsOneByteStream) {
  SocketPair p;
  PlainStream s(p.server);
  WebSocket ws(s, 1 << 20);
  // A message split over three frames (one unmasked), a ping on the way.
  std::string payload = "0123456789";
  // The ten bytes arrive as 3 + 4 + 3, with the ping after the first three.
  ASSERT_TRUE(send_all(p.client, client_frame(kWsBinary, payload.substr(0, 3)) + client_frame(kWsPing, "ab") +
                                     client_frame(kWsContinuation, payload.substr(3, 4), false) +
                                     client_frame(kWsText, payload.substr(7))));
  char buf[10];
  // The count is in payload bytes, not frames: one call has to cross three data frames and deal
  // with the ping between them.
  ASSERT_TRUE(ws.read_frame(buf, 10));
  EXPECT_EQ(std::string_view(buf, 10), payload);
  // The pong (8A) echoes the ping's two bytes without a mask, as frames from a server must be. It
  // is sent during the read above, with no further call.
  EXPECT_EQ(hex(recv_n(p.client, 4)), "8A 02 61 62");
  // 126 bytes: the 16-bit length; 65536 bytes: the 64-bit length.
  const std::string mid(126, 'm');
  const std::string big(65536, 'b');
  std::thread writer([&] { send_all(p.client, client_frame(kWsBinary, mid) + client_frame(kWsBinary, big)); });
  std::string got(126 + 65536, '\0');
  // A single read spans both frames, so the second header has to be parsed in the middle of
  // filling the buffer.
  ASSERT_TRUE(ws.read_frame(got.data(), got.size()));
  writer.join();
  EXPECT_EQ(got, mid + big);
  // A close frame is the end of input.
  ASSERT_TRUE(send_all(p.client, client_frame(kWsClose, "")));
  // The close shows up as an error rather than as a short read, so a caller waiting for bytes
  // cannot mistake it for data.
  auto r = ws.read_frame(buf, 1);
  EXPECT_EQ(r.error().kind, bolt::IoErrorKind::UnexpectedEof);
}

// A data frame's payload goes to the reader as it arrives, never held
// whole: the first bytes of a 1 MiB frame are read before the rest is sent,
// unmasked across an odd split.
TEST(WebSocket, FramePayloadIsHandedOnAsItArrives) {
  SocketPair p;
  PlainStream s(p.server);
  WebSocket ws(s, 1 << 20);
  std::string payload(1 << 20, '\0');
  // Since 7 is odd, the low byte runs through all 256 values before repeating, so bytes that are
  // shifted or unmasked with the wrong key byte are noticed.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  const std::string frame = client_frame(kWsBinary, payload);
  // The header is 14 bytes here: 2 fixed, 8 of length and 4 of mask key.
  const std::size_t header = frame.size() - payload.size();
  // 1001 is 4 * 250 + 1, so the next read has to continue with key[1] instead of starting over at
  // key[0].
  ASSERT_TRUE(send_all(p.client, frame.substr(0, header + 1001)));
  // The rest is not on its way: a reader waiting for the whole frame fails.
  s.set_deadline(mono_now() + 2'000'000'000ull);
  std::string got(payload.size(), '\0');
  ASSERT_TRUE(ws.read_frame(got.data(), 1001));
  // The deadline was meant for the first part alone; it is lifted so that the remaining megabyte
  // is not held to it.
  s.set_deadline(std::nullopt);
  std::thread writer([&] { send_all(p.client, frame.substr(header + 1001)); });
  ASSERT_TRUE(ws.read_frame(got.data() + 1001, got.size() - 1001));
  writer.join();
  EXPECT_EQ(got, payload);
}

TEST(WebSocket, PayloadCapsAreCheckedBeforeThePayload) {
  SocketPair p;
  PlainStream s(p.server);
  WebSocket ws(s, 100);
  ASSERT_TRUE(send_all(p.client, client_frame(kWsBinary, std::string(100, 'x'))));
  char buf[100];
  // A payload of exactly the cap is accepted, so the limit is inclusive.
  ASSERT_TRUE(ws.read_frame(buf, 100));
  // One byte more: refused on the header alone (the payload is never sent).
  ASSERT_TRUE(send_all(p.client, client_frame(kWsBinary, std::string(101, 'x')).substr(0, 8)));
  // The 8 bytes sent are 2 of header, 4 of mask key and 2 of payload. A reader that waited for all
  // 101 would hang here instead of returning the error.
  EXPECT_EQ(ws.read_frame(buf, 1).error().message, "WebSocket frame exceeds maximum input bytes");
  // A fresh connection is needed because the first is left in the middle of a frame. Its cap is
  // large, so the ping can fail only on the limit of 125 for control frames.
  SocketPair q;
  PlainStream s2(q.server);
  WebSocket ws2(s2, 1 << 20);
  // Four bytes hold just the opcode and the 16-bit length, so the refusal must come before the
  // mask key is read.
  ASSERT_TRUE(send_all(q.client, client_frame(kWsPing, std::string(126, 'p')).substr(0, 4)));
  EXPECT_EQ(ws2.read_frame(buf, 1).error().message, "WebSocket control frame exceeds 125 bytes");
}

TEST(WebSocket, ServerFramesAndPendingOutput) {
  std::string h;
  // The function appends, which is why the string is cleared between the cases. The second byte
  // has no mask bit: 125 is plain 7D.
  append_ws_header(kWsBinary, 125, h);
  EXPECT_EQ(hex(h), "82 7D");
  h.clear();
  append_ws_header(kWsBinary, 126, h);
  EXPECT_EQ(hex(h), "82 7E 00 7E");
  h.clear();
  append_ws_header(kWsBinary, 65536, h);
  EXPECT_EQ(hex(h), "82 7F 00 00 00 00 00 01 00 00");

  SocketPair p;
  PlainStream s(p.server);
  WebSocket ws(s, 1 << 20);
  // The transport gets the stream and the WebSocket on top of it; with this kind its output has to
  // pass through the framing.
  Transport t(TransportKind::WebSocket, s, &ws);
  // The handshake answer travels as one binary frame.
  ASSERT_TRUE(t.send_bytes(std::string("\0\0\x04\x05", 4)));
  EXPECT_EQ(hex(recv_n(p.client, 6)), "82 04 00 00 04 05");
  // Buffered records and the message after them share one frame.
  t.buffer_output("RR");
  ASSERT_TRUE(t.send_message(bolt::ignored_message()));
  // The frame length 8 is the two buffered bytes (52 52) plus the six of the message: chunk length
  // 00 02, the body B0 7E and the end marker 00 00.
  EXPECT_EQ(hex(recv_n(p.client, 10)), "82 08 52 52 00 02 B0 7E 00 00");
}

TEST(WebSocket, UnmaskMatchesBytewiseXor) {
  const std::uint8_t key[4] = {1, 2, 3, 4};
  // The offset is how far into the payload the buffer begins, as when a frame arrives in pieces.
  // With offset 3 the first byte uses key[3] and the second key[0].
  for (std::size_t offset : {0u, 1u, 3u}) {
    // 37 is not a multiple of 4 or 8, so working in whole words would leave a tail that must be
    // handled too.
    std::vector<std::uint8_t> data(37);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    auto expected = data;
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] ^= key[(i + offset) % 4];
    ws_unmask(data.data(), data.size(), key, offset);
    EXPECT_EQ(data, expected);
  }
}

// The real server on 127.0.0.1: a page's upgrade (an Origin not listed)
// is answered 403 and closed, so no Bolt handshake can follow; a listed
// origin and a native client without Origin reach Bolt. By default no
// origin is listed.
TEST(WebSocketServer, ForeignOriginsNeverReachBolt) {
  qdb::testing::TempDir root;
  struct Attempt {
    // No value means that the header is left out altogether, which is not the same as sending it
    // empty.
    std::optional<std::string> origin;
    bool accepted;
  };
  struct Server {
    std::vector<std::string> settings;
    std::vector<Attempt> attempts;
  };
  // The first server runs without any setting and so covers the default; the second lists one
  // origin. Each also gets a client without Origin, which has to be accepted in both.
  const Server servers[] = {
      {{}, {{"https://app.example", false}, {std::nullopt, true}}},
      {{"--set", "QDB_WEBSOCKET_ALLOWED_ORIGINS=https://app.example"},
       {{"https://evil.example", false}, {"https://app.example", true}, {std::nullopt, true}}},
  };
  int n = 0;
  for (const Server& config : servers) {
    // The counter gives each server its own data directory, so the second does not start on what
    // the first left behind.
    std::vector<std::string> args = {"--data", root.path() + "/data" + std::to_string(++n), "--user", "admin",
                                     "--password", "admin-password-1"};
    args.insert(args.end(), config.settings.begin(), config.settings.end());
    qdb::testing::ServerProcess server(QDB_TEST_SERVER, args, root.path() + "/server.log");
    ASSERT_NE(server.port(), 0) << "qdb-test-server did not start";
    for (const Attempt& a : config.attempts) {
      const std::string what = a.origin.value_or("no origin");
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      // A server that wrongly keeps the connection open fails the test soon.
      const timeval wait{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
      if (a.origin) request += "Origin: " + *a.origin + "\r\n";
      request += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
      ASSERT_TRUE(send_all(fd, request));
      std::string head;
      // Reads one byte at a time to stop exactly after the blank line. A larger read could swallow
      // the refusal text, which is checked separately below. An empty result ends the loop, and
      // the status checks then report what had arrived.
      while (!head.ends_with("\r\n\r\n")) {
        const std::string c = recv_n(fd, 1);
        if (c.empty()) break;
        head += c;
      }
      // The Bolt preamble 60 60 B0 17 is followed by four version proposals of four bytes each:
      // 4.4 first, then three empty ones, 20 bytes in all.
      const std::string bolt_handshake = client_frame(kWsBinary, bolt::testing::unhex("60 60 B0 17 00 00 04 04") +
                                                                     std::string(12, '\0'));
      if (a.accepted) {
        EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << what << ": " << head;
        ASSERT_TRUE(send_all(fd, bolt_handshake));
        // The server answers with the version it chose, 4.4, in a binary frame of four bytes. This
        // shows that Bolt itself was reached, not just the upgrade.
        EXPECT_EQ(hex(recv_n(fd, 6)), "82 04 00 00 04 04") << what;
      } else {
        EXPECT_TRUE(head.starts_with("HTTP/1.1 403 Forbidden\r\n")) << what << ": " << head;
        // Asks for more than the 19 bytes of the body, so anything sent after it would make the
        // comparison fail.
        EXPECT_EQ(recv_n(fd, 64), "origin not allowed\n") << what;
        (void)send_all(fd, bolt_handshake);
        // The handshake is sent even though the connection was refused, and its send result is
        // ignored because the peer may be gone already. What counts is that nothing comes back.
        EXPECT_EQ(recv_n(fd, 6), "") << what << ": the refused connection answered";
      }
      ::close(fd);
    }
    EXPECT_EQ(server.stop(), 0);
  }
}

}  // namespace
}  // namespace qdb::listener
