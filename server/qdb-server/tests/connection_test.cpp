// TLS configuration from PEM files, and the connection entry over real
// loopback sockets: plain Bolt, WebSocket, TLS and WebSocket over TLS on
// one port, and the refusals.
#include "listener/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "listener/tls.h"
#include "test_instance.h"
#include "tls_fixture.h"

namespace qdb::listener {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;
using qdb::testing::auth_map;
using qdb::testing::msg;
using qdb::testing::PemSet;
using qdb::testing::signature_of;
using qdb::testing::TlsClient;

TEST(TlsConfig, LoadsEachKeyEncoding) {
  const auto& p = PemSet::get();
  for (std::string name : {"rsa", "ec", "p8"}) {
    auto tls = load_tls_config(p.path(name + ".crt"), p.path(name + ".key"), true);
    EXPECT_TRUE(tls) << name << ": " << (tls ? "" : tls.error());
  }
  // One combined file named by both settings.
  EXPECT_TRUE(load_tls_config(p.path("combined.pem"), p.path("combined.pem"), false));
  // A key file with two keys: the first is used (and matches ec.crt).
  EXPECT_TRUE(load_tls_config(p.path("ec.crt"), p.path("two_keys.key"), false));
  auto chain = read_pem_certificates(p.path("chain.pem"));
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->size(), 3u);
  EXPECT_TRUE(load_tls_config(p.path("chain.pem"), p.path("leaf.key"), false));
}

TEST(TlsConfig, RefusalsNameTheFile) {
  const auto& p = PemSet::get();
  const auto err = [](std::expected<ServerTls, std::string> r) { return r ? std::string("accepted") : r.error(); };
  EXPECT_EQ(err(load_tls_config(p.path("rsa.key"), p.path("rsa.key"), true)),
            "TLS certificate file " + p.path("rsa.key") + " contains no certificate");
  EXPECT_EQ(err(load_tls_config("/nonexistent/c.pem", "/nonexistent/k.pem", true)),
            "cannot read TLS certificate /nonexistent/c.pem: I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(err(load_tls_config(p.path("rsa.crt"), p.path("ec.crt"), true)),
            "cannot read TLS private key " + p.path("ec.crt") + ": no items found");
  EXPECT_TRUE(err(load_tls_config(p.path("rsa.crt"), p.path("ec.key"), true))
                  .starts_with("TLS certificate and key are not usable together: "));
  // A block without its end marker.
  const std::string cut = p.path("cut.pem");
  {
    std::ofstream(cut) << "-----BEGIN CERTIFICATE-----\nMIIB\n";
  }
  EXPECT_EQ(err(load_tls_config(cut, cut, true)),
            "cannot read TLS certificate " + cut + ": missing section end marker: -----END CERTIFICATE-----");
}

// A listener on 127.0.0.1 port 0 and one connection to it.
struct Loopback {
  int server = -1;
  int client = -1;
  Loopback() {
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l, 4);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(l);
  }
  ~Loopback() { ::close(client); }
};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manager = std::make_shared<qdb::testing::TestManager>();
    manager->add_user("alice", "secret-1");
    ctx.bind = "127.0.0.1:0";
    ctx.manager = manager;
    ctx.server_state = server::ServerState::from_settings(server::ServerSettings::defaults(), mono_now());
    ctx.runner = std::make_shared<qdb::testing::LiteralRunner>();
  }
  void with_tls(bool required) {
    auto tls = load_tls_config(PemSet::get().path("ec.crt"), PemSet::get().path("ec.key"), required);
    ASSERT_TRUE(tls);
    ctx.tls = *tls;
  }
  // Runs the entry on the accepted socket, on a thread of its own.
  void serve() {
    thread = std::thread([this] { result = classify_connection(ctx, link.server, "qdb-1"); });
  }
  void TearDown() override {
    if (thread.joinable()) thread.join();
  }

  // Handshake, HELLO and RUN/PULL of RETURN 1 over any byte pipe.
  template <class Send, class Recv>
  void speak_bolt(Send send, Recv recv) {
    send(bolt::testing::unhex("60 60 B0 17 00 00 04 04") + std::string(12, '\0'));
    ASSERT_EQ(bolt::testing::hex(recv(4)), "00 00 04 04");
    std::string out;
    bolt::write_chunked_message(msg(bolt::kHello, {auth_map("alice", "secret-1")}), out);
    bolt::write_chunked_message(msg(bolt::kRun, {BoltValue::string("RETURN 1")}), out);
    bolt::write_chunked_message(msg(bolt::kPull, {BoltValue::map({})}), out);
    bolt::write_chunked_message(msg(bolt::kGoodbye), out);
    send(out);
    struct Source {
      Recv& recv;
      bolt::IoResult<> read_exact(void* b, std::size_t n) {
        const auto s = recv(n);
        if (s.size() < n) return std::unexpected(bolt::IoError::eof());
        std::memcpy(b, s.data(), n);
        return {};
      }
    } source{recv};
    std::vector<std::uint8_t> sigs;
    for (int i = 0; i < 4; ++i) {
      auto m = bolt::read_bolt_message(source, UINT64_MAX);
      ASSERT_TRUE(m);
      sigs.push_back(m->as_struct().signature);
    }
    EXPECT_EQ(sigs, (std::vector<std::uint8_t>{bolt::kSuccess, bolt::kSuccess, bolt::kRecord, bolt::kSuccess}));
  }

  std::string ws_upgrade_request() {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  }
  // The payload of server frames as one stream, over any byte pipe.
  template <class Recv>
  static std::string ws_payload(Recv& recv, std::string& buffered, std::size_t n) {
    while (buffered.size() < n) {
      const auto head = recv(2);
      if (head.size() < 2) break;
      std::size_t len = static_cast<unsigned char>(head[1]) & 0x7F;
      if (len == 126) {
        const auto e = recv(2);
        len = (static_cast<std::size_t>(static_cast<unsigned char>(e[0])) << 8) | static_cast<unsigned char>(e[1]);
      }
      buffered += recv(len);
    }
    std::string out = buffered.substr(0, n);
    buffered.erase(0, n);
    return out;
  }
  static std::string ws_frame(std::string_view payload) {
    std::string f = "\x82";
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
    f += std::string(4, '\0');  // a zero mask
    return f + std::string(payload);
  }

  ListenerContext ctx;
  Loopback link;
  std::thread thread;
  IoResult<> result;
};

TEST_F(ConnectionTest, PlainBolt) {
  serve();
  speak_bolt([&](std::string_view b) { bolt::testing::send_all(link.client, b); },
             [&](std::size_t n) { return bolt::testing::recv_n(link.client, n); });
  thread.join();
  EXPECT_TRUE(result);
}

TEST_F(ConnectionTest, TlsAndPlainShareThePortWhenTlsIsOptional) {
  with_tls(false);
  serve();
  speak_bolt([&](std::string_view b) { bolt::testing::send_all(link.client, b); },
             [&](std::size_t n) { return bolt::testing::recv_n(link.client, n); });
  thread.join();
  EXPECT_TRUE(result);
}

TEST_F(ConnectionTest, BoltOverTlsSendsTheCloseAlert) {
  with_tls(true);
  serve();
  TlsClient tls(link.client);
  ASSERT_TRUE(tls.handshake());
  speak_bolt([&](std::string_view b) { tls.send(b); }, [&](std::size_t n) { return tls.recv_n(n); });
  EXPECT_TRUE(tls.close_notify_received());
  thread.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(ctx.server_state->metrics.tls_handshake_failures.load(), 0u);
}

// The chain reaches the client, which verifies the leaf against its CA.
TEST_F(ConnectionTest, ChainVerifiesAgainstTheCa) {
  auto tls = load_tls_config(PemSet::get().path("chain.pem"), PemSet::get().path("leaf.key"), true);
  ASSERT_TRUE(tls);
  ctx.tls = *tls;
  serve();
  TlsClient client(link.client, PemSet::get().path("ca.crt"));
  ASSERT_TRUE(client.handshake());
  EXPECT_EQ(SSL_get_verify_result(client.ssl()), X509_V_OK);
  speak_bolt([&](std::string_view b) { client.send(b); }, [&](std::size_t n) { return client.recv_n(n); });
  thread.join();
  EXPECT_TRUE(result);
}

TEST_F(ConnectionTest, WebSocketPlainAndOverTls) {
  serve();
  bolt::testing::send_all(link.client, ws_upgrade_request());
  std::string answer;
  while (!answer.ends_with("\r\n\r\n")) answer += bolt::testing::recv_n(link.client, 1);
  EXPECT_NE(answer.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  auto recv = [&](std::size_t n) { return bolt::testing::recv_n(link.client, n); };
  std::string buffered;
  speak_bolt([&](std::string_view b) { bolt::testing::send_all(link.client, ws_frame(b)); },
             [&](std::size_t n) { return ws_payload(recv, buffered, n); });
  thread.join();
  EXPECT_TRUE(result);

  TearDown();
  Loopback second;
  std::swap(link.server, second.server);
  std::swap(link.client, second.client);
  with_tls(true);
  serve();
  TlsClient tls(link.client);
  ASSERT_TRUE(tls.handshake());
  tls.send(ws_upgrade_request());
  std::string tls_answer;
  while (!tls_answer.ends_with("\r\n\r\n")) tls_answer += tls.recv_n(1);
  auto tls_recv = [&](std::size_t n) { return tls.recv_n(n); };
  std::string tls_buffered;
  speak_bolt([&](std::string_view b) { tls.send(ws_frame(b)); },
             [&](std::size_t n) { return ws_payload(tls_recv, tls_buffered, n); });
  thread.join();
  EXPECT_TRUE(result);
}

TEST_F(ConnectionTest, Refusals) {
  // A plaintext client while TLS is required: closed without a byte.
  with_tls(true);
  serve();
  bolt::testing::send_all(link.client, bolt::testing::unhex("60 60 B0 17"));
  EXPECT_EQ(bolt::testing::recv_n(link.client, 1), "");
  thread.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "plaintext connection refused: this server requires TLS");

  // A TLS client without a certificate configured: not a handshake failure.
  TearDown();
  ctx.tls.reset();
  Loopback second;
  std::swap(link.server, second.server);
  std::swap(link.client, second.client);
  serve();
  TlsClient tls(link.client);
  EXPECT_FALSE(tls.handshake());
  thread.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "TLS connection refused: no certificate is configured (QDB_TLS_CERT / QDB_TLS_KEY)");
  EXPECT_EQ(ctx.server_state->metrics.tls_handshake_failures.load(), 0u);
}

TEST_F(ConnectionTest, MalformedTlsRecordsCountAsHandshakeFailures) {
  with_tls(true);
  serve();
  bolt::testing::send_all(link.client, bolt::testing::unhex("16 03 01 00 05 FF FF FF FF FF"));
  thread.join();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().kind, bolt::IoErrorKind::UnexpectedEof);
  EXPECT_EQ(ctx.server_state->metrics.tls_handshake_failures.load(), 1u);
}

// A TLS peer that resets the connection while the server writes to it ends
// that connection with an error. The writes must not raise a signal that
// ends the whole process, as they would when OpenSSL writes to the socket.
// Long writes through a small socket buffer, read slowly: every queued
// record, partial send and retry must keep the bytes whole and in order.
// The writes step their start by 64 bytes modulo a page, so one of them
// meets the record buffer at the distance that splits a write in two.
TEST_F(ConnectionTest, BulkTlsWritesArriveWholeAndInOrder) {
  with_tls(true);
  constexpr std::size_t kPiece = 20 * 1024 + 64;
  constexpr std::size_t kPieces = 64;
  constexpr std::size_t kSmall[] = {1, 300, 16384, 4097};
  // The tail is longer than one SSL_write takes.
  constexpr std::size_t kTail = 600 * 1024 + 999;
  std::string payload(1 + 300 + 16384 + 4097 + kPiece * kPieces + kTail, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + i / 4099);
  const int small = 16 * 1024;
  ::setsockopt(link.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(link.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string received;
  std::thread peer([&] {
    TlsClient tls(link.client);
    ASSERT_TRUE(tls.handshake());
    while (received.size() < payload.size()) {
      const std::string part = tls.recv_n(std::min<std::size_t>(7000, payload.size() - received.size()));
      if (part.empty()) break;
      received += part;
      if (received.size() % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto stream = TlsStream::accept(ctx.tls->config, link.server, mono_now() + 10'000'000'000ull);
  ASSERT_TRUE(stream) << stream.error().message;
  std::string_view rest(payload);
  // Small writes first, then the long ones, then a tail: a mix of queued and
  // overflowing records.
  for (std::size_t n : kSmall) {
    ASSERT_TRUE((*stream)->write_all(rest.substr(0, n)));
    rest.remove_prefix(n);
  }
  ASSERT_TRUE((*stream)->flush());
  for (std::size_t i = 0; i < kPieces; ++i) {
    ASSERT_TRUE((*stream)->write_all(rest.substr(0, kPiece)));
    rest.remove_prefix(kPiece);
  }
  ASSERT_TRUE((*stream)->write_all(rest));
  ASSERT_TRUE((*stream)->flush());
  peer.join();
  ASSERT_EQ(received.size(), payload.size());
  EXPECT_TRUE(received == payload);
  ::close(link.server);
}

TEST_F(ConnectionTest, WritesToAResetTlsPeerFailWithoutEndingTheProcess) {
  with_tls(true);
  std::promise<void> accepted;
  std::thread peer([&] {
    TlsClient tls(link.client);
    EXPECT_TRUE(tls.handshake());
    // Reset only once the server's side of the handshake is done.
    accepted.get_future().wait();
    const linger reset{1, 0};
    ::setsockopt(link.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(link.client);
    link.client = -1;
  });
  auto stream = TlsStream::accept(ctx.tls->config, link.server, mono_now() + 10'000'000'000ull);
  accepted.set_value();
  peer.join();
  ASSERT_TRUE(stream) << stream.error().message;
  pollfd p{link.server, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  const std::string block(64 * 1024, 'x');
  bool failed = false;
  for (int i = 0; i < 8 && !failed; ++i) failed = !(*stream)->write_all(block) || !(*stream)->flush();
  EXPECT_TRUE(failed);
  ::close(link.server);
}

// Two bytes "GE" at the peek are not a WebSocket request: plain Bolt, whose
// handshake then finds no magic.
TEST_F(ConnectionTest, ShortPeekIsPlainBolt) {
  bolt::testing::send_all(link.client, "GE");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  serve();
  // The rest must arrive after the server's first peek; a loaded machine can
  // take a while to run the serving thread that far.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  bolt::testing::send_all(link.client, "T / HTTP/1.1\r\n\r\n" + std::string(20, 'x'));
  thread.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "bad Bolt magic");
}

}  // namespace
}  // namespace qdb::listener
